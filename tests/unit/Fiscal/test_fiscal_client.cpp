// The fiscal-service client of every fiscal caller, against a scripted
// loopback server: one table of answers over the five caller profiles.

#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "support_http_stub.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

using namespace velmar;
using velmar::test::TLoopbackHttpStub;
using velmar::test::TStubAnswer;
using velmar::test::TStubRequest;

namespace {

// The position in this array is the link between a profile, its name below and its expected values
// in each Case. A new or moved profile has to be changed in all of them.
const TTordixProfile* const kProfiles[] = {&TordixProfileFiscal(), &TordixProfileNFeEntrada(), &TordixProfileMDFe(),
                                           &TordixProfileCTe(), &TordixProfileNFSe()};
const char* const kProfileNames[] = {"Fiscal", "NFeEntrada", "MDFe", "CTe", "NFSe"};

// An expected message ending in "*" is a prefix.
bool MessageMatches(const std::string& got, const std::string& expected) {
  // The empty check protects back(), which must not be called on an empty string.
  if (!expected.empty() && expected.back() == '*') return got.starts_with(expected.substr(0, expected.size() - 1));
  return got == expected;
}

// One scripted answer and what every profile must make of it. Success is a single value because
// the profiles differ in their texts and data, not in the verdict.
struct Case {
  const char* name;
  TStubAnswer answer;
  bool success;
  std::array<std::string, 5> message;  // per profile, in kProfiles order
  std::array<std::string, 5> data;     // wire form of the reply data, per profile
};

// For answers that the five profiles treat alike.
std::array<std::string, 5> All(const std::string& s) { return {s, s, s, s, s}; }

}  // namespace

TEST(TordixClient, AnswersOverTheFiveProfiles) {
  const std::string ok = R"({"status": "ok", "message": "m", "data": {"a": 1, "b": "x"}})";
  // Shows where the error object goes: the Fiscal profile leaves it out of the data, NFeEntrada
  // puts it before the other members and the remaining three after them.
  const std::string withError = R"({"status": "error", "message": "m", "error": {"c": 2}, "data": {"a": 1}})";
  // Here data already has a member called error, so adding the error object would repeat the name.
  // The four profiles that merge it report an unreadable answer with empty data, while Fiscal,
  // which does not merge, returns the data.
  const std::string dup = R"({"status": "error", "message": "m", "error": {"c": 2}, "data": {"error": 1}})";
  // Success needs the exact lowercase "ok" or "success" and an HTTP status that is not an error:
  // "OK" fails, and so does "ok" with 500. An empty message falls back to detail, and data that is
  // not an object is replaced by {}.
  const Case cases[] = {
      // clang-format off
      {"ok", {200, ok}, true, All("m"), All(R"({ "a" : 1, "b" : "x" })")},
      {"success", {200, R"({"status": "success", "message": "feito"})"}, true, All("feito"), All("{}")},
      {"upper_OK", {200, R"({"status": "OK", "message": "m"})"}, false, All("m"), All("{}")},
      {"no_status", {200, R"({"message": "m"})"}, false, All("m"), All("{}")},
      {"http_500_ok", {500, R"({"status": "ok", "message": "x"})"}, false, All("Tordix HTTP 500: x"), All("{}")},
      {"detail", {200, R"({"status": "ok", "message": "", "detail": "d"})"}, true, All("d"), All("{}")},
      {"data_array", {200, R"({"status": "ok", "message": "m", "data": [1]})"}, true, All("m"), All("{}")},
      {"error_object",
       {200, withError},
       false,
       All("m"),
       {R"({ "a" : 1 })", R"({ "error" : { "c" : 2 }, "a" : 1 })", R"({ "a" : 1, "error" : { "c" : 2 } })",
        R"({ "a" : 1, "error" : { "c" : 2 } })", R"({ "a" : 1, "error" : { "c" : 2 } })"}},
      // clang-format on
      // clang-format off
      {"duplicate_member",
       {200, dup},
       false,
       {"m", "Erro ao parsear resposta Tordix", "Erro ao parsear resposta", "Erro ao processar resposta Tordix",
        "Erro ao processar resposta Tordix"},
       {R"({ "error" : 1 })", "{}", "{}", "{}", "{}"}},
      // clang-format on
      // clang-format off
      {"empty_body",
       {200, ""},
       false,
       {"Erro ao parsear resposta do Tordix", "Resposta inválida de Tordix",
        "Tordix encerrou a conexão sem retornar o resultado. Consulte a situação do MDF-e antes de tentar "
        "transmitir novamente.",
        "Resposta vazia ou inválida do Tordix", "Resposta vazia ou inválida do Tordix"},
       All("{}")},
      // clang-format on
      // clang-format off
      {"not_json",
       {200, "<html>"},
       false,
       {"Erro ao parsear resposta do Tordix", "Erro ao parsear resposta Tordix", "Erro ao parsear resposta",
        "Erro ao processar resposta Tordix", "Resposta vazia ou inválida do Tordix"},
       All("{}")},
      // clang-format on
      // An error page keeps its status in front of the unreadable answer.
      // clang-format off
      {"http_500_html",
       {500, "<html><body>Internal Server Error</body></html>"},
       false,
       {"Tordix HTTP 500: Erro ao parsear resposta do Tordix", "Tordix HTTP 500: Erro ao parsear resposta Tordix",
        "Tordix HTTP 500: Erro ao parsear resposta", "Tordix HTTP 500: Erro ao processar resposta Tordix",
        "Tordix HTTP 500: Resposta vazia ou inválida do Tordix"},
       All("{}")},
      // clang-format on
      // clang-format off
      {"http_502_empty",
       {502, ""},
       false,
       {"Tordix HTTP 502: Erro ao parsear resposta do Tordix", "Tordix HTTP 502: Resposta inválida de Tordix",
        "Tordix HTTP 502: Tordix encerrou a conexão sem retornar o resultado. Consulte a situação do MDF-e antes de "
        "tentar transmitir novamente.",
        "Tordix HTTP 502: Resposta vazia ou inválida do Tordix", "Tordix HTTP 502: Resposta vazia ou inválida do Tordix"},
       All("{}")},
      // clang-format on
      // clang-format off
      {"array_body",
       {200, "[1, 2]"},
       false,
       {"Resposta inválida do Tordix (não é JSON object)", "Resposta inválida de Tordix", "Resposta inválida do Tordix",
        "Resposta inválida do Tordix", "Resposta inválida do Tordix"},
       All("{}")},
      // clang-format on
      // clang-format off
      {"closed",
       {200, "", 0, true},
       false,
       All("Tordix indisponível"),
       All("{}")},
      // clang-format on
  };

  TLoopbackHttpStub target([](const TStubRequest&) {
    return TStubAnswer{200, R"({"status": "ok", "message": "alvo"})"};
  });
  for (const Case& c : cases) {
    for (size_t p = 0; p < 5; ++p) {
      // A new server for each call, so the request count below belongs to one Post alone.
      TLoopbackHttpStub stub([&](const TStubRequest&) { return c.answer; });
      // The added slash must be dropped by the client, otherwise the path checked below would
      // contain a double slash.
      TTordixClient client(*kProfiles[p], stub.Url() + "/");
      TServerResponsePtr r = client.Post("/doc/consultar", json::object{{"x", 1}});
      const std::string where = std::string(c.name) + " / " + kProfileNames[p];
      EXPECT_EQ(r->Status == TRequestStatus::rsSuccess, c.success) << where << ": " << r->Message;
      EXPECT_TRUE(MessageMatches(r->Message, c.message[p])) << where << ": " << r->Message;
      // Compares the serialised text, so the order of the members counts as well as their values.
      EXPECT_EQ(JsonToWire(r->Data), c.data[p]) << where;
      const auto reqs = stub.Requests();
      // Exactly one request even when the connection is closed without an answer: the client must
      // not repeat a post by itself, since the service may already have acted on it. It is fatal
      // because reqs[0] is read next.
      ASSERT_EQ(reqs.size(), 1u) << where;
      EXPECT_EQ(reqs[0].Method, "POST") << where;
      EXPECT_EQ(reqs[0].Path, kProfiles[p]->PathPrefix + "/doc/consultar") << where;
      EXPECT_EQ(reqs[0].Body, R"({"x":1})") << where;
      EXPECT_NE(reqs[0].Headers.find("Content-Type: application/json"), std::string::npos) << where;
      EXPECT_NE(reqs[0].Headers.find("Accept: application/json"), std::string::npos) << where;
    }
  }
}

TEST(TordixClient, RedirectsFollowedOnlyForIncomingNFe) {
  TLoopbackHttpStub stub([](const TStubRequest& req) {
    // The last value is the redirect target. The body is empty, so a profile that does not follow
    // sees an empty answer and reports its own text for that, without an HTTP prefix for the 302.
    if (req.Path.ends_with("/antigo")) return TStubAnswer{302, "", 0, false, "/api/v1/nfe/novo"};
    return TStubAnswer{200, R"({"status": "ok", "message": "novo"})"};
  });
  const std::array<std::string, 5> expected = {"Erro ao parsear resposta do Tordix", "novo",
                                               "Tordix encerrou a conexão*", "Resposta vazia ou inválida do Tordix",
                                               "Resposta vazia ou inválida do Tordix"};
  for (size_t p = 0; p < 5; ++p) {
    TServerResponsePtr r = TTordixClient(*kProfiles[p], stub.Url()).Post("/antigo", {});
    EXPECT_TRUE(MessageMatches(r->Message, expected[p])) << kProfileNames[p] << ": " << r->Message;
  }

  // The body (with the certificate) is posted again only within the same
  // origin; a redirect to another address is not followed.
  TLoopbackHttpStub elsewhere([](const TStubRequest&) { return TStubAnswer{200, R"({"status": "ok"})"}; });
  // Refers to the server declared above, which has to exist first and outlive this one. Status 307
  // requires the method and body to be repeated, so the tests can see where the body goes.
  TLoopbackHttpStub moved([&](const TStubRequest& req) {
    if (req.Path.ends_with("/fora")) return TStubAnswer{307, "", 0, false, elsewhere.Url() + "/api/v1/nfe/x"};
    if (req.Path.ends_with("/aqui")) return TStubAnswer{307, "", 0, false, "/api/v1/nfe/destino"};
    return TStubAnswer{200, R"({"status": "ok", "message": "destino"})"};
  });
  const json::object body{{"cert_base64", "SEGREDO"}};
  TServerResponsePtr r = TTordixClient(TordixProfileNFeEntrada(), moved.Url()).Post("/fora", body);
  // The redirect was not followed, so its empty body is reported as this profile's empty answer.
  EXPECT_EQ(r->Message, "Resposta inválida de Tordix");
  EXPECT_TRUE(elsewhere.Requests().empty());
  r = TTordixClient(TordixProfileNFeEntrada(), moved.Url()).Post("/aqui", body);
  EXPECT_EQ(r->Message, "destino");
  const auto reqs = moved.Requests();
  // One request for /fora, then two for /aqui: the original and its repetition at the new path.
  // The last one must carry the full body again.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Path, "/api/v1/nfe/destino");
  EXPECT_EQ(reqs[2].Body, R"({"cert_base64":"SEGREDO"})");
}

TEST(TordixClient, RefusedPortAndReadTimeOut) {
  int port;
  {
    // Lives just long enough to obtain a free port. Once the block closes it, nothing listens
    // there and the connection is refused.
    TLoopbackHttpStub gone([](const TStubRequest&) { return TStubAnswer{}; });
    port = gone.Port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  TServerResponsePtr r = TTordixClient(TordixProfileFiscal(), base).Post("/nfe/consultar", {});
  // Neither the library's text nor the address reaches the client.
  EXPECT_EQ(r->Message, "Tordix indisponível");
  r = TTordixClient(TordixProfileNFeEntrada(), base).Post("/distribuicao-ult-nsu", {});
  EXPECT_EQ(r->Message, "Tordix indisponível");

  // The caller's read time-out bounds the call (total = connect + read).
  TLoopbackHttpStub slow([](const TStubRequest&) { return TStubAnswer{200, R"({"status":"ok"})", 5000}; });
  // A copy, because the function returns a profile shared by other callers and the time-out
  // changes next.
  TTordixProfile quick = TordixProfileMDFe();
  quick.ConnectTimeoutMs = 500;
  // A steady clock, so that an adjustment of the system time cannot distort the measured duration.
  const auto started = std::chrono::steady_clock::now();
  r = TTordixClient(quick, slow.Url(), 300).Post("/mdfe/consultar", {});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r->Status, TRequestStatus::rsError);
  EXPECT_EQ(r->Message, "Tordix indisponível");
  // The limits add up to 500 + 300 = 800 ms. 3000 leaves room for a slow machine and is still well
  // below the 5000 ms the server waits, so a call that waited for the answer would fail here.
  EXPECT_LT(ms, 3000);
}

TEST(TordixClient, BodyCompletionPerProfile) {
  TTordixEmpresa e;
  e.CertBase64 = "CERT";
  // An empty password is still sent, since it goes along with the certificate; the last case below
  // has no certificate and sends neither.
  e.CertSenha = "";
  e.UF = "SP";
  e.CNPJ = "11222333000181";
  e.CSCId = "000001";
  e.CSCToken = "TOKEN";
  e.Municipio = "3550308";
  e.AmbienteDB = 1;
  // Fiscal adds the CSC pair and no ambiente, whereas the others send ambiente. NFSe alone sends
  // tenant_id as text and includes the municipality.
  const std::array<std::string, 5> expected = {
      R"({"uf":"RJ","tenant_id":7,"cert_base64":"CERT","cert_senha":"","cnpj":"11222333000181","csc_id":"000001","csc_token":"TOKEN"})",
      R"({"uf":"RJ","tenant_id":7,"cert_base64":"CERT","cert_senha":"","cnpj":"11222333000181","ambiente":1})",
      R"({"uf":"RJ","tenant_id":7,"cert_base64":"CERT","cert_senha":"","cnpj":"11222333000181","ambiente":1})",
      R"({"uf":"RJ","tenant_id":7,"cert_base64":"CERT","cert_senha":"","cnpj":"11222333000181","ambiente":1})",
      R"({"uf":"RJ","tenant_id":"7","cert_base64":"CERT","cert_senha":"","cnpj":"11222333000181","municipio":"3550308","ambiente":1})",
  };
  for (size_t p = 0; p < 5; ++p) {
    // The caller's uf is kept, so RJ stays although the company has SP, but tenant_id is
    // overwritten: 99 becomes 7. Both members keep their place at the front.
    json::object body{{"uf", "RJ"}, {"tenant_id", 99}};
    TTordixClient(*kProfiles[p], "http://x").Complete(body, e, 7);
    EXPECT_EQ(JsonToCompact(body), expected[p]) << kProfileNames[p];
  }

  // Nothing unknown is sent: no certificate members without a certificate,
  // no empty texts, and the homologation environment when the company's is unknown.
  json::object body;
  TTordixClient(TordixProfileMDFe(), "http://x").Complete(body, TTordixEmpresa{}, 3);
  EXPECT_EQ(JsonToCompact(body), R"({"tenant_id":3,"ambiente":2})");
}

TEST(TordixClient, BaseAddressAllowList) {
  // Resolve uses the session's address when it is permitted and otherwise falls back to the
  // default, which comes from Env. Spaces and a trailing slash do not count in the comparison.
  TTordixBases b;
  b.Env = " http://fiscal:9000/ ";
  // An entry must match as a whole: "/extra" after a permitted address is refused. Letter case is
  // ignored in the comparison, but the address is returned as the session wrote it.
  b.Permitted = {"http://filial:8001", "https://nuvem.exemplo/tordix"};
  EXPECT_EQ(b.Default(), "http://fiscal:9000");
  struct C {
    const char* session;
    const char* resolved;
  } cases[] = {
      {"", "http://fiscal:9000"},
      {"   ", "http://fiscal:9000"},
      {" http://filial:8001/ ", "http://filial:8001"},
      {"HTTPS://NUVEM.exemplo/tordix", "HTTPS://NUVEM.exemplo/tordix"},
      {"http://127.0.0.1:8001", "http://127.0.0.1:8001"},  // the loopback default is always allowed
      {"http://fiscal:9000/", "http://fiscal:9000"},
      {"http://atacante:80", "http://fiscal:9000"},  // not allowed: the next source
      {"http://filial:8001/extra", "http://fiscal:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.Resolve(c.session), c.resolved) << c.session;

  TTordixBases none;
  // Blank text counts as not set, so the loopback address becomes the default, and a session
  // address that is not permitted ends up there too.
  none.Env = "   ";
  EXPECT_EQ(none.Default(), "http://127.0.0.1:8001");
  EXPECT_EQ(none.Resolve("http://outro:1"), "http://127.0.0.1:8001");
  EXPECT_EQ(NormalizeTordixBase(" http://a// "), "http://a/");  // only one trailing slash goes
}
