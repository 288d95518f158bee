// The outcome of a call that sends a document to the authority, decided from
// what the HTTP client knows: one table of real exchanges with a loopback
// server (a refused port, closes, error pages, unreadable bodies, a time-out
// after sending, the authority's codes), each through the fiscal client.

#include "Core/uFiscalOutcome.h"
#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "support_http_stub.h"

#include <gtest/gtest.h>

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
