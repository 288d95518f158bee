// Which request lines leave the request workers for the outside-call pool.

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandRegistry.h"
#include "uCommandProcessor.h"

#include <gtest/gtest.h>

#include <string>

namespace velmar {
namespace {

TEST(ChamadasExternas, ComandoIsoladoDeUmModuloLocal) {
  struct Caso {
    const char* Linha;
    bool Externa;
  };
  const Caso casos[] = {
      // The staged emission waits on the fiscal service; the rest of "pedido" does not.
      {R"({"command":"pedido.gerardocumento","token":"t","data":{"codvnd":1}})", true},
      {R"({"command":"PEDIDO.GerarDocumento","data":{}})", true},
      {R"({"command":"pedido.gerarnfe","data":{"obs":"pedido.gerardocumento"}})", false},
      {R"({"command":"pedido.listar","data":{}})", false},
      // Whole modules marked in the table.
      {R"({"command":"nfe.transmitir","data":{}})", true},
      // Escaped letters spell the same command.
      {R"({"command":"pedido.gerardocument\u006f","data":{}})", true},
  };
  for (const Caso& c : casos) EXPECT_EQ(TCommandProcessor::CallsOutside(c.Linha), c.Externa) << c.Linha;
}

// The command is read from the line without a parse; whatever the line's
// shape, the answer must be the one the parsed request gives.
TEST(ChamadasExternas, LeituraSemParseIgualAoParse) {
  const char* const linhas[] = {
      R"({"command":"nfe.transmitir"})",
      R"({ "command" : "nfe.transmitir" , "data" : { } })",
      "{\t\"command\"\n:\r\"NFe.Transmitir\"}",
      R"({"data":{"command":"nfe.transmitir"},"command":"und.listar"})",
      R"({"data":{"x":[{"command":"nfe.transmitir"}]},"command":"nfe.transmitir"})",
      R"({"token":"nfe.transmitir","command":"und.listar"})",
      R"({"command":"und.listar","data":{"obs":"a \"b\" nfe.transmitir"}})",
      R"({"command":"und.listar","data":{"obs":"a \"command\":\"nfe.transmitir"}})",
      R"({"comm\u0061nd":"nfe.transmitir"})",
      R"({"command":"nfe.transmit\u0069r"})",
      R"({"command":"und.listar","command":"nfe.transmitir"})",
      R"({"command":"nfe.transmitir","command":"und.listar"})",
      R"({"command":5,"data":{}})",
      R"({"command":{"x":"nfe.transmitir"}})",
      R"({"command":null})",
      R"({"Command":"nfe.transmitir"})",
      R"({"data":{}})",
      R"([{"command":"nfe.transmitir"}])",
      R"({"command":"nfe.transmitir")",
      R"({"command":"nfe)",
      R"({"command":"query","data":{"sql":"SELECT 'nfe.transmitir'"}})",
      R"({"command":"nfe"})",
      "{}",
      "",
  };
  for (const char* linha : linhas) {
    json::value v;
    try {
      v = JsonParse(linha);
    } catch (const std::exception&) {
      // Not JSON: either thread answers it with the parse error.
      TCommandProcessor::CallsOutside(linha);
      continue;
    }
    const bool esperado = v.is_object() && CommandCallsOutside(ToLower(JStr(v.get_object(), "command")));
    EXPECT_EQ(TCommandProcessor::CallsOutside(linha), esperado) << linha;
  }
}

TEST(ChamadasExternas, NomeDoComando) {
  EXPECT_TRUE(CommandCallsOutside("pedido.gerardocumento"));
  EXPECT_TRUE(CommandCallsOutside("nfce.assinar"));
  EXPECT_FALSE(CommandCallsOutside("pedido.gerardocumento.x"));
  EXPECT_FALSE(CommandCallsOutside("pedido"));
  EXPECT_FALSE(CommandCallsOutside(""));
}

}  // namespace
}  // namespace velmar
