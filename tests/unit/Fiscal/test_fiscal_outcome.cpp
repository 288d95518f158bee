// The outcome of a call that sends a document to the authority, decided from
// what the HTTP client knows: one table of real exchanges with a loopback
// server (a refused port, closes, error pages, unreadable bodies, a time-out
// after sending, the authority's codes), each through the fiscal client.

#include "Core/uFiscalOutcome.h"
#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "support_http_stub.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <string>

using namespace velmar;
using velmar::test::TLoopbackHttpStub;
using velmar::test::TStubAnswer;
using velmar::test::TStubRequest;

namespace {

// The code of the answer as the emissions read it: a number or a text.
int32_t CodigoDe(const TServerResponse& r) {
  const json::value* v = r.Data.if_contains("cStat");
  if (!v) return 0;
  if (v->is_int64()) return static_cast<int32_t>(v->as_int64());
  if (v->is_string()) return std::atoi(std::string(v->as_string()).c_str());
  return 0;
}

struct Case {
  const char* name;
  bool refusedPort;  // nothing listens: the request never leaves
  TStubAnswer answer;
  TFiscalOutcome outcome;
};

}  // namespace

TEST(FiscalOutcome, FromWhatTheClientKnows) {
  const std::string autorizado = R"({"status":"ok","message":"","data":{"cStat":"100","chCTe":"1"}})";
  const std::string rejeitado = R"({"status":"ok","message":"","data":{"cStat":539,"xMotivo":"Duplicidade"}})";
  const std::string recusaComCodigo = R"({"status":"error","message":"r","data":{"cStat":"215"}})";
  const std::string semCodigo = R"({"status":"ok","message":"feito","data":{}})";
  const std::string erroDoServico = R"({"status":"error","message":"Falha interna"})";
  const std::string pagina504 = "<html><body><h1>504 Gateway Time-out</h1></body></html>";
  using O = TFiscalOutcome;
  const Case cases[] = {
      // clang-format off
      {"refused_connect",        true,  {},                                   O::NaoEnviado},
      {"written_then_closed",    false, {200, "", 0, true},                   O::Desconhecido},
      {"http_500",               false, {500, erroDoServico},                 O::Desconhecido},
      {"http_500_with_code",     false, {500, autorizado},                    O::Desconhecido},
      {"http_502",               false, {502, "Bad Gateway"},                 O::Desconhecido},
      {"http_504_page",          false, {504, pagina504},                     O::Desconhecido},
      {"empty_200",              false, {200, ""},                            O::Desconhecido},
      {"unreadable_200",         false, {200, "{\"status\":\"ok\",\"da"},     O::Desconhecido},
      {"html_200",               false, {200, pagina504},                     O::Desconhecido},
      {"timeout_after_sending",  false, {200, autorizado, 3000},              O::Desconhecido},
      {"readable_without_code",  false, {200, semCodigo},                     O::Desconhecido},
      {"service_refusal_4xx",    false, {400, erroDoServico},                 O::Desconhecido},
      {"authorised",             false, {200, autorizado},                    O::Respondido},
      {"rejected",               false, {200, rejeitado},                     O::Respondido},
      {"refused_with_code_4xx",  false, {422, recusaComCodigo},               O::Respondido},
      // clang-format on
  };
  TTordixProfile quick = TordixProfileCTe();
  quick.ConnectTimeoutMs = 1000;
  for (const Case& c : cases) {
    std::unique_ptr<TLoopbackHttpStub> stub;
    std::string base;
    if (c.refusedPort) {
      TLoopbackHttpStub gone([](const TStubRequest&) { return TStubAnswer{}; });
      base = gone.Url();
    } else {
      stub = std::make_unique<TLoopbackHttpStub>([&c](const TStubRequest&) { return c.answer; });
      base = stub->Url();
    }
    TFiscalChamada chamada;
    TServerResponsePtr r = TTordixClient(quick, base, 500).Post("/cte/enviar", {}, &chamada);
    EXPECT_EQ(FiscalOutcomeName(FiscalOutcome(chamada, CodigoDe(*r))), FiscalOutcomeName(c.outcome)) << c.name;
    if (stub) EXPECT_EQ(stub->Requests().size(), 1u) << c.name;
  }
}

// The same rules on the bare facts: the code decides only an answer read whole below 500.
TEST(FiscalOutcome, FactsTable) {
  using O = TFiscalOutcome;
  struct Row {
    const char* name;
    TFiscalChamada chamada;
    int32_t cStat;
    O outcome;
  };
  const Row rows[] = {
      // clang-format off
      {"not_sent_even_with_code",  {false, false, false, 0},   100, O::NaoEnviado},
      {"no_answer",                {true,  false, false, 0},   0,   O::Desconhecido},
      {"no_answer_code_ignored",   {true,  false, false, 0},   100, O::Desconhecido},
      {"gateway",                  {true,  true,  false, 502}, 0,   O::Desconhecido},
      {"service_5xx_read",         {true,  true,  true,  503}, 100, O::Desconhecido},
      {"unread_200",               {true,  true,  false, 200}, 0,   O::Desconhecido},
      {"read_without_code",        {true,  true,  true,  200}, 0,   O::Desconhecido},
      {"authorised",               {true,  true,  true,  200}, 100, O::Respondido},
      {"rejected",                 {true,  true,  true,  200}, 204, O::Respondido},
      {"refused_4xx_with_code",    {true,  true,  true,  400}, 215, O::Respondido},
      // clang-format on
  };
  for (const Row& r : rows)
    EXPECT_EQ(FiscalOutcomeName(FiscalOutcome(r.chamada, r.cStat)), FiscalOutcomeName(r.outcome)) << r.name;
}

// What a code says of the document: only authorised, cancelled and closed
// settle a status query; a code about the request itself (overuse, a
// paused service, processing, an uncatalogued error) and "not there" never
// do. An emission the service calls failed acts only on a code that decides
// the document.
TEST(FiscalOutcome, WhatACodeSaysOfTheDocument) {
  using C = TCodigoAutoridade;
  struct Row {
    int32_t cStat;
    C codigo;
    bool assenta;  // a status answer settles the claim
    bool decide;   // acted on when the service's own wrapper says error
  };
  const Row rows[] = {
      // clang-format off
      {100, C::Autorizado,      true,  true},
      {150, C::Autorizado,      true,  true},
      {101, C::Cancelado,       true,  false},
      {151, C::Cancelado,       true,  false},
      {155, C::Cancelado,       true,  false},
      {132, C::Encerrado,       true,  false},
      {135, C::Evento,          false, false},
      {110, C::Denegado,        true,  true},
      {205, C::Denegado,        true,  true},
      {301, C::Denegado,        true,  true},
      {302, C::Denegado,        true,  true},
      {303, C::Denegado,        true,  true},
      {204, C::Duplicidade,     false, true},
      {217, C::NaoConsta,       false, false},
      {103, C::EmProcessamento, false, false},
      {104, C::EmProcessamento, false, false},
      {105, C::EmProcessamento, false, false},
      {108, C::SemSituacao,     false, false},
      {109, C::SemSituacao,     false, false},
      {656, C::SemSituacao,     false, false},
      {678, C::SemSituacao,     false, false},
      {999, C::SemSituacao,     false, false},
      {107, C::SemSituacao,     false, false},
      {128, C::SemSituacao,     false, false},
      {136, C::SemSituacao,     false, false},
      {215, C::Rejeicao,        false, true},
      {539, C::Rejeicao,        false, true},
      {998, C::Rejeicao,        false, true},
      {0,   C::Nenhum,          false, false},
      {-100, C::Nenhum,         false, false},
      {1000, C::Nenhum,         false, false},
      // clang-format on
  };
  for (const Row& r : rows) {
    const C codigo = CodigoAutoridade(r.cStat);
    EXPECT_STREQ(CodigoAutoridadeName(codigo), CodigoAutoridadeName(r.codigo)) << r.cStat;
    EXPECT_EQ(CodigoAssentaSituacao(codigo), r.assenta) << r.cStat;
    EXPECT_EQ(CodigoDecideEnvio(codigo), r.decide) << r.cStat;
  }
}

// The one table every kind of call reads: each code of the table, for each
// kind, answered by a loopback service under both wrappers ("ok" and
// "error", as the service wraps the authority's word) and read through the
// fiscal client the way the calls read it. The wrapper never changes what
// the code decides.
TEST(FiscalOutcome, WhatEachCodeDecidesForEachKindOfCall) {
  using D = TDecisaoFiscal;
  using K = TChamadaFiscal;
  constexpr D Aut = D::Autorizada, Den = D::Denegada, Dup = D::Duplicada, Rec = D::Recusada, Reg = D::Registrada,
              Can = D::Cancelada, Enc = D::Encerrada, Inu = D::Inutilizada, Nao = D::NaoConsta, Unk = D::Desconhecida;
  const K kinds[] = {K::Emissao,      K::Retomada, K::Consulta,     K::Cancelamento,
                     K::Encerramento, K::Carta,    K::Inutilizacao, K::Manifestacao};
  struct Row {
    int32_t cStat;
    D decide[8];  // in the order of `kinds`
  };
  const Row rows[] = {
      // clang-format off
      //      Emissao Retomada Consulta Cancel. Encerr. Carta Inutil. Manif.
      {100,  {Aut,    Aut,     Aut,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {150,  {Aut,    Aut,     Aut,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {101,  {Unk,    Unk,     Can,     Reg,    Unk,    Unk,  Unk,    Unk}},
      {151,  {Unk,    Unk,     Can,     Reg,    Unk,    Unk,  Unk,    Unk}},
      {155,  {Unk,    Unk,     Can,     Reg,    Unk,    Unk,  Unk,    Unk}},
      {102,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Inu,    Unk}},
      {110,  {Den,    Den,     Den,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {132,  {Unk,    Unk,     Enc,     Unk,    Reg,    Unk,  Unk,    Unk}},
      {135,  {Unk,    Unk,     Reg,     Reg,    Reg,    Reg,  Unk,    Reg}},
      {136,  {Unk,    Unk,     Unk,     Unk,    Unk,    Reg,  Unk,    Reg}},
      {204,  {Dup,    Dup,     Unk,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {205,  {Den,    Den,     Den,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {301,  {Den,    Den,     Den,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {302,  {Den,    Den,     Den,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {303,  {Den,    Den,     Den,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {217,  {Unk,    Unk,     Nao,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {539,  {Rec,    Dup,     Unk,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {563,  {Rec,    Rec,     Unk,     Rec,    Rec,    Rec,  Dup,    Rec}},
      {573,  {Rec,    Rec,     Unk,     Dup,    Dup,    Dup,  Rec,    Dup}},
      {103,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {104,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {105,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {108,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {109,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {128,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {656,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {678,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {999,  {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      {215,  {Rec,    Rec,     Unk,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {494,  {Rec,    Rec,     Unk,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {596,  {Rec,    Rec,     Unk,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {998,  {Rec,    Rec,     Unk,     Rec,    Rec,    Rec,  Rec,    Rec}},
      {1000, {Unk,    Unk,     Unk,     Unk,    Unk,    Unk,  Unk,    Unk}},
      // clang-format on
  };
  for (const char* wrapper : {"ok", "error"}) {
    std::atomic<int32_t> cStat = 0;
    TLoopbackHttpStub stub([&](const TStubRequest&) {
      return TStubAnswer{
          200, fmt::format(R"({{"status":"{}","message":"m","data":{{"cStat":{}}}}})", wrapper, cStat.load())};
    });
    for (const Row& r : rows) {
      cStat = r.cStat;
      TFiscalChamada chamada;
      TServerResponsePtr reply = TTordixClient(TordixProfileCTe(), stub.Url(), 500).Post("/x", {}, &chamada);
      for (size_t k = 0; k < std::size(kinds); ++k)
        EXPECT_STREQ(DecisaoFiscalName(DecisaoFiscal(kinds[k], chamada, CodigoDe(*reply))),
                     DecisaoFiscalName(r.decide[k]))
            << wrapper << " cStat " << r.cStat << " " << ChamadaFiscalName(kinds[k]);
    }
  }
}

// Without the authority's code: a request that never left gives the claim
// back, but for a takeover, whose earlier send may still land; an answer
// without a code (the service speaking for itself) is unknown to every kind.
TEST(FiscalOutcome, NoCodeDecidesNothingAndATakeoverKeepsItsClaim) {
  using K = TChamadaFiscal;
  const K kinds[] = {K::Emissao,      K::Retomada, K::Consulta,     K::Cancelamento,
                     K::Encerramento, K::Carta,    K::Inutilizacao, K::Manifestacao};
  TFiscalChamada naoEnviada;
  TFiscalChamada semCodigo{true, true, true, 200};
  TFiscalChamada pagina500{true, true, false, 500};
  for (K k : kinds) {
    const TDecisaoFiscal esperada = k == K::Retomada ? TDecisaoFiscal::Desconhecida : TDecisaoFiscal::NaoEnviada;
    EXPECT_STREQ(DecisaoFiscalName(DecisaoFiscal(k, naoEnviada, 100)), DecisaoFiscalName(esperada))
        << ChamadaFiscalName(k);
    // Any kind's resend over an earlier request's lapsed claim keeps it.
    EXPECT_EQ(DecisaoFiscal(k, naoEnviada, 0, true), TDecisaoFiscal::Desconhecida) << ChamadaFiscalName(k);
    EXPECT_EQ(DecisaoFiscal(k, naoEnviada, 0, false), DecisaoFiscal(k, naoEnviada, 0)) << ChamadaFiscalName(k);
    EXPECT_EQ(DecisaoFiscal(k, semCodigo, 0), TDecisaoFiscal::Desconhecida) << ChamadaFiscalName(k);
    EXPECT_EQ(DecisaoFiscal(k, pagina500, 135), TDecisaoFiscal::Desconhecida) << ChamadaFiscalName(k);
  }
  EXPECT_TRUE(DecisaoMantemMarca(TDecisaoFiscal::Desconhecida));
  EXPECT_TRUE(DecisaoMantemMarca(TDecisaoFiscal::NaoConsta));
  EXPECT_FALSE(DecisaoMantemMarca(TDecisaoFiscal::NaoEnviada));
  EXPECT_FALSE(DecisaoMantemMarca(TDecisaoFiscal::Recusada));
}
