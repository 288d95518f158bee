// How an emission treats a document's mark: whether an answer says the
// authority may hold the document already (the mark then lapses for the
// status query instead of going back with a refusal), and how an emission
// that finds a lapsed mark asks first and takes it over.

#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"

#include "Core/uJson.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmar;

TEST(MarcaTransmissao, AnswersThatTheAuthorityMayHoldTheSend) {
  const struct {
    const TDocumentoMarcado& Doc;
    int32_t cStat;
    bool retomada;  // a resend after a send whose outcome was unknown
    bool naAutoridade;
  } cases[] = {
      // clang-format off
      {kMarcaMDFe, 204, false, true},   // a duplicate, whenever it comes
      {kMarcaMDFe, 204, true,  true},
      {kMarcaCTe,  204, false, true},
      {kMarcaMDFe, 539, true,  true},   // the number under another key: maybe the first send's
      {kMarcaMDFe, 539, false, false},  // on a first send, the number is another document's
      {kMarcaCTe,  539, true,  false},  // resent under the first send's key: another document's
      {kMarcaMDFe, 215, true,  false},
      {kMarcaMDFe, 301, true,  false},
      {kMarcaMDFe, 217, true,  false},
      {kMarcaMDFe, 100, true,  false},
      {kMarcaMDFe, 0,   true,  false},
      // clang-format on
  };
  for (const auto& c : cases)
    EXPECT_EQ(EnvioJaNaAutoridade(c.Doc, c.cStat, c.retomada), c.naAutoridade)
        << c.Doc.Rotulo << " " << c.cStat << " retomada=" << c.retomada;
}

// The start of an emission: what it answers instead of sending, which
// marcar/consultar calls it makes, and whether the send takes an earlier one
// over.
TEST(MarcaTransmissao, AnEmissionAsksFirstAndTakesOverOnlyOnNotThere) {
  using C = TCodigoAutoridade;
  const struct {
    const char* Nome;
    bool Recusa;           // the first marcar refuses
    bool Lapsada;          // it finds a lapsed mark of a send that may have arrived
    C Consultado;          // what the status query says of the document
    bool RecusaRetomar;    // the takeover's marcar refuses
    const char* Resposta;  // what the emission answers; nullptr: it sends
    const char* Chamadas;  // m: marcar(false), c: consultarAntes, r: marcar(true)
    bool Retomada;
  } cases[] = {
      // clang-format off
      {"livre",                false, false, C::Nenhum,      false, nullptr,    "m",   false},
      {"recusado",             true,  false, C::Nenhum,      false, "recusa",   "m",   false},
      {"lapsada, autorizado",  false, true,  C::Autorizado,  false, "consulta", "mc",  false},
      {"lapsada, denegado",    false, true,  C::Denegado,    false, "consulta", "mc",  false},
      {"lapsada, 656",         false, true,  C::SemSituacao, false, "consulta", "mc",  false},
      {"lapsada, não consta",  false, true,  C::NaoConsta,   false, nullptr,    "mcr", true},
      {"retomada recusada",    false, true,  C::NaoConsta,   true,  "recusa",   "mcr", true},
      // clang-format on
  };
  for (const auto& c : cases) {
    std::string chamadas;
    auto resposta = [](const char* texto) { return Reply(TRequestStatus::rsError, texto); };
    bool retomada = !c.Retomada;
    TServerResponsePtr r = IniciarEnvio(
        [&](bool reenviar, bool& consultar) -> TServerResponsePtr {
          chamadas += reenviar ? "r" : "m";
          consultar = !reenviar && c.Lapsada;
          if (reenviar ? c.RecusaRetomar : c.Recusa) return resposta("recusa");
          return nullptr;
        },
        [&](TCodigoAutoridade& codigo) {
          chamadas += "c";
          codigo = c.Consultado;
          return resposta("consulta");
        },
        retomada);
    EXPECT_EQ(r ? r->Message : std::string("(envia)"), c.Resposta ? c.Resposta : "(envia)") << c.Nome;
    EXPECT_EQ(chamadas, c.Chamadas) << c.Nome;
    EXPECT_EQ(retomada, c.Retomada) << c.Nome;
  }
}

// The key an answer names other than the document's: its key member, and in
// its XML texts the document's own Id and the key of each protocol and event;
// never a key the document only cites.
TEST(MarcaTransmissao, AnAnswerNamesAnotherKeyWhereverItSaysWhoseItIs) {
  const std::string nossa(44, '1');
  const std::string outra(44, '2');
  // A JSON text's complete CT-e, its protocol's key to follow.
  const std::string proc = "<cteProc><CTe><infCte Id=\\\"CTe" + nossa + "\\\"><infDoc><infNFe><chave>" + outra +
                           "</chave></infNFe></infDoc></infCte></CTe><protCTe><infProt><chCTe>";
  const struct {
    const char* Nome;
    std::string Json;
    const char* Membro;
    std::string Outra;
  } cases[] = {
      {"membro", R"({"chCTe":" )" + outra + R"( "})", "chCTe", outra},
      {"membro nosso", R"({"chCTe":")" + nossa + R"("})", "chCTe", ""},
      {"sem chave", R"({"cStat":100,"xml":"<cteProc/>"})", "chCTe", ""},
      {"xml nosso", R"({"xmlCompleto":")" + proc + nossa + R"(</chCTe></infProt></protCTe></cteProc>"})", "chCTe", ""},
      {"protocolo de outra",
       R"({"chCTe":")" + nossa + R"(","xmlCompleto":")" + proc + outra + R"(</chCTe></infProt></protCTe></cteProc>"})",
       "chCTe", outra},
      {"Id de outra", R"({"xml":" <NFe><infNFe Id=\"NFe)" + outra + R"(\"/></NFe>"})", "chNFe", outra},
      {"evento de outra",
       R"({"x":"<procEventoNFe><evento><infEvento><chNFe>)" + outra +
           R"(</chNFe></infEvento></evento></procEventoNFe>"})",
       "chNFe", outra},
      {"MDF-e citando NF-e",
       R"({"xml":"<MDFe><infMDFe Id=\"MDFe)" + nossa + R"(\"><infNFe><chNFe>)" + outra +
           R"(</chNFe></infNFe></infMDFe></MDFe>"})",
       "chMDFe", ""},
      {"xml mal formado", R"({"xml":"<NFe><infNFe Id=\"NFe)" + outra + R"(\"></NFe>"})", "chNFe", ""},
  };
  for (const auto& c : cases) {
    const json::value v = JsonParse(c.Json);
    EXPECT_EQ(OutraChaveNomeada(v.as_object(), c.Membro, nossa), c.Outra) << c.Nome;
  }
}
