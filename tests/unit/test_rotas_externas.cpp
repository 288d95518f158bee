// Which request lines leave the request workers for the outside-call pool.

#include "uCommandProcessor.h"
#include "SQLDBComandos/uCommandRegistry.h"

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

TEST(ChamadasExternas, NomeDoComando) {
  EXPECT_TRUE(CommandCallsOutside("pedido.gerardocumento"));
  EXPECT_TRUE(CommandCallsOutside("nfce.assinar"));
  EXPECT_FALSE(CommandCallsOutside("pedido.gerardocumento.x"));
  EXPECT_FALSE(CommandCallsOutside("pedido"));
  EXPECT_FALSE(CommandCallsOutside(""));
}

}  // namespace
}  // namespace velmar
