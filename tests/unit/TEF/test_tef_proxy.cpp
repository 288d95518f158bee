// The TEF proxy client: its reply parser (one table of replies), the base
// address, the amount on its way to the proxy, the escaped transaction path,
// and a few calls against a scripted loopback server.

#include "SQLDBComandos/TEF/uCommandTEF.h"
#include "SQLDBComandos/TEF/uProxyTEF.h"
#include "SQLDBComandos/TEF/uTefAmount.h"
#include "support_http_stub.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace velmar;
using velmar::test::TLoopbackHttpStub;
using velmar::test::TStubAnswer;
using velmar::test::TStubRequest;

namespace {

// Fills in only the status and the body; the other fields keep their defaults, so a test that
// wants a redirect sets Location on the returned value.
TStubAnswer Answer(int status, std::string body) {
  TStubAnswer a;
  a.Status = status;
  a.Body = std::move(body);
  return a;
}

// An expected message ending in "*" is a prefix.
bool MessageMatches(const std::string& got, const std::string& expected) {
  // The emptiness test must come first, since back() on an empty string is undefined. An empty
  // expectation then falls through to plain equality and accepts only an empty message, while a
  // lone "*" would accept anything.
  if (!expected.empty() && expected.back() == '*') return got.starts_with(expected.substr(0, expected.size() - 1));
  return got == expected;
}

}  // namespace

// Feeds bodies straight to the static parser, with no server. The rows also fix the order of its
// decisions: blank body, JSON that does not parse, JSON that is no object, status "unknown", HTTP
// 423, other HTTP errors, then the status text. So an "unknown" under HTTP 423 keeps its recovery
// flag and is not reported as a busy terminal.
TEST(TefProxy, ParseResponseCases) {
  struct Case {
    const char* name;
    long http;
    const char* body;
    bool success;
    const char* status;
    const char* message;
    // Filled from "data" only when the id is text. For the numeric id 123 this stays empty, while
    // the copied data still holds the number. A busy or failed reply yields no id even if its body
    // has one.
    const char* txn;
    // An "unknown" reply whose data gives no status reports "unknown" here; with data, the inner
    // status wins, as in "pending" for T9.
    const char* txnStatus;
    // For an "unknown" reply, recovery is the default and only the JSON boolean false turns it
    // off. The text "no" does not count, so a malformed flag errs towards recovering.
    bool recovery;
    const char* data;  // compact text of the copied "data", nullptr when none
  };
  // The status is compared case-sensitively: "OK" is a failure. A missing or non-text status is
  // read as "error". An "ok" body cannot rescue an HTTP error, as the 404 row shows.
  const Case cases[] = {
      // clang-format off
      {"ok", 200, R"({"status":"ok","message":"m","data":{"transaction_id":"T1","status":"authorized","x":[1]}})",
       true, "ok", "m", "T1", "authorized", false, R"({"transaction_id":"T1","status":"authorized","x":[1]})"},
      // clang-format on
      // clang-format off
      {"ok_detail", 201, R"({"status":"ok","detail":"d"})", true, "ok", "d", "", "", false, nullptr},
      {"message_before_detail", 200, R"({"status":"ok","message":"m","detail":"d"})", true, "ok", "m", "", "",
       false, nullptr},
      // clang-format on
      // clang-format off
      {"data_not_object", 200, R"({"status":"ok","data":[1]})", true, "ok", "", "", "", false, nullptr},
      {"numeric_transaction_id", 200, R"({"status":"ok","data":{"transaction_id":123,"status":"authorized"}})",
       true, "ok", "", "", "authorized", false, R"({"transaction_id":123,"status":"authorized"})"},
      // clang-format on
      // clang-format off
      {"empty_body_502", 502, "", false, "", "Fenzor retornou body vazio (HTTP 502)", "", "", false, nullptr},
      {"blank_body_200", 200, "  \r\n", false, "", "Fenzor retornou body vazio (HTTP 200)", "", "", false, nullptr},
      {"array", 200, "[1,2]", false, "", "Resposta inválida do Fenzor (não é JSON object)", "", "", false, nullptr},
      {"not_json", 200, "<html>", false, "", "Erro ao parsear resposta do Fenzor: *", "", "", false, nullptr},
      {"unknown_500", 500, R"({"status":"unknown","message":"sem resposta"})", false, "unknown", "sem resposta", "",
       "unknown", true, nullptr},
      // clang-format on
      // clang-format off
      {"unknown_no_recovery", 500, R"({"status":"unknown","requires_recovery":false})", false, "unknown", "", "",
       "unknown", false, nullptr},
      // clang-format on
      // clang-format off
      {"unknown_recovery_not_bool", 200, R"({"status":"unknown","requires_recovery":"no"})", false, "unknown", "",
       "", "unknown", true, nullptr},
      // clang-format on
      // clang-format off
      {"unknown_with_data", 423, R"({"status":"unknown","data":{"transaction_id":"T9","status":"pending"}})", false,
       "unknown", "", "T9", "pending", true, R"({"transaction_id":"T9","status":"pending"})"},
      // clang-format on
      // clang-format off
      {"busy_423", 423, R"({"status":"error","detail":"ocupado","data":{"transaction_id":"T2"}})", false, "error",
       "Terminal ocupado: ocupado", "", "", false, nullptr},
      // clang-format on
      // clang-format off
      {"http_404_ok", 404, R"({"status":"ok","message":"x"})", false, "ok", "Fenzor HTTP 404: x", "", "", false,
       nullptr},
      // clang-format on
      // clang-format off
      {"http_500_detail", 500, R"({"status":"error","detail":"falhou"})", false, "error", "Fenzor HTTP 500: falhou",
       "", "", false, nullptr},
      // clang-format on
      // clang-format off
      {"upper_OK", 200, R"({"status":"OK"})", false, "OK", "Fenzor retornou status=OK: ", "", "", false, nullptr},
      {"no_status", 200, R"({"message":"m"})", false, "error", "Fenzor retornou status=error: m", "", "", false,
       nullptr},
      // clang-format on
      // clang-format off
      {"status_not_text", 200, R"({"status":1,"message":"m"})", false, "error", "Fenzor retornou status=error: m", "",
       "", false, nullptr},
      // clang-format on
      // clang-format off
      {"declined", 200, R"({"status":"declined","message":"negada"})", false, "declined",
       "Fenzor retornou status=declined: negada", "", "", false, nullptr},
      // clang-format on
  };
  for (const Case& c : cases) {
    const TTefProxyResult r = TProxyTEF::ParseResponse(c.body, c.http);
    EXPECT_EQ(r.Success, c.success) << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
    // Matched by prefix where needed, because the tail of the parse error message is the JSON
    // parser's own wording.
    EXPECT_TRUE(MessageMatches(r.Message, c.message)) << c.name << ": " << r.Message;
    EXPECT_EQ(r.TransactionID, c.txn) << c.name;
    EXPECT_EQ(r.TransactionStatus, c.txnStatus) << c.name;
    EXPECT_EQ(r.RequiresRecovery, c.recovery) << c.name;
    // The pointer is tested before it is dereferenced, so a row that expects data and gets none
    // fails instead of crashing the run.
    if (c.data) {
      EXPECT_TRUE(r.Data && JsonToCompact(*r.Data) == c.data) << c.name;
    } else {
      EXPECT_FALSE(r.Data) << c.name;
    }
  }
}

// Trailing blanks, tabs and line ends are cut, and an address that is blank after that becomes the
// loopback default. A trailing slash survives here; it is ResolveFenzorAddress that drops it.
TEST(TefProxy, BaseAddress) {
  struct Case {
    const char* given;
    const char* used;
  } const cases[] = {
      {"http://10.0.0.5:8002", "http://10.0.0.5:8002"},
      {"http://10.0.0.5:8002  \t\r\n", "http://10.0.0.5:8002"},
      {"http://10.0.0.5:8002/", "http://10.0.0.5:8002/"},
      {"", "http://127.0.0.1:8002"},
      {" \t ", "http://127.0.0.1:8002"},
  };
  // The brackets make trailing blanks visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(TProxyTEF(c.given).BaseUrl(), c.used) << "[" << c.given << "]";
}

// The client must not give up on a start while the proxy may still be working on it. For a read
// time-out of 121000 ms the longer value is 121000, plus 10000 gives 131000; for 6000 ms the
// 120000 bound wins and gives 130000.
TEST(TefProxy, StartDeadlineNeverShorterThanTheProxysBound) {
  // 10 s of connecting, then the longer of the client's read time-out and 120 s.
  struct Case {
    long readMs;
    long deadlineMs;
  } const cases[] = {
      {1000, 130000}, {6000, 130000}, {120000, 130000}, {121000, 131000}, {600000, 610000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TProxyTEF::StartDeadlineMs(c.readMs), c.deadlineMs) << c.readMs;
    // The static function and the member of the same name must agree, so each row goes through
    // both.
    EXPECT_EQ(TProxyTEF("", c.readMs).StartDeadlineMs(), c.deadlineMs) << c.readMs;
  }
  // A zero read time-out does not mean a zero deadline: the 120 s bound still applies.
  EXPECT_EQ(TProxyTEF("", 0).StartDeadlineMs(), 130000);
}

TEST(TefProxy, AmountsRoundToCentsOnce) {
  // Read as four-decimal money first, then to cents half away from zero: 10.005
  // (a double just below it) still becomes 10.01.
  struct Case {
    const char* json;
    // No value means the amount was refused as out of range, which differs from 0: a missing
    // amount or one given as text reads as 0. 1e13 would still fit an int64_t in ten-thousandths,
    // so the limit is tighter than the integer type.
    std::optional<int64_t> cents;
  } const cases[] = {
      {R"({"amount": 10.5})", 1050},
      {R"({"amount": 10.005})", 1001},
      {R"({"amount": 10.0049})", 1000},
      {R"({"amount": 0.005})", 1},
      {R"({"amount": 0.0049})", 0},
      {R"({"amount": -10.005})", -1001},
      {R"({"amount": 7})", 700},
      {R"({"amount": "10.5"})", 0},
      {R"({})", 0},
      {R"({"amount": 1e13})", std::nullopt},
  };
  for (const auto& c : cases) {
    const json::object params = JsonParse(c.json).as_object();
    const std::optional<int64_t> amount4 = TefReadAmount4(params, "amount");
    // Has to be an ASSERT: the comparison below dereferences the expected value, which is
    // undefined when the row holds none.
    ASSERT_EQ(amount4.has_value(), c.cents.has_value()) << c.json;
    if (amount4) {
      EXPECT_EQ(TefAmountToCents(*amount4), *c.cents) << c.json;
    }
  }
}

// Checks one amount as text, as a JSON number and inside a serialized body. Trailing zeros go but
// one decimal stays, so 1000 cents is "10.0" and 123450 is "1234.5". The row for 100000.0 guards
// against exponent notation, which JSON permits and some writers choose for round values.
TEST(TefProxy, AmountTextAndNumber) {
  struct Case {
    int64_t cents;
    const char* text;
    double value;
  } const cases[] = {
      {10, "0.1", 0.1},
      {123450, "1234.5", 1234.5},
      {1001, "10.01", 10.01},
      {1000, "10.0", 10.0},
      {10000000, "100000.0", 100000.0},
      {1, "0.01", 0.01},
      {123456789012, "1234567890.12", 1234567890.12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TefAmountText(c.cents), c.text);
    const json::value v = TefAmountJSON(c.cents);
    // get_double requires a value that really holds a double, so the kind is asserted first. It
    // also ensures that whole amounts are not sent as integers.
    ASSERT_TRUE(v.is_double()) << c.text;
    // Exact equality is meant: cents divided by 100 round to the same double as the decimal
    // literal, so no tolerance is needed.
    EXPECT_EQ(v.get_double(), c.value) << c.text;
    // In the body: plain decimal notation, the same digits.
    EXPECT_EQ(TefJsonText(json::object{{"amount", v}}), std::string(R"({"amount":)") + c.text + "}");
  }
}

// Compares the entire text, so key order, nesting and the lack of whitespace are all fixed.
// Installments sit under "payment", the quotes in the reference are escaped, the accented letter
// stays as UTF-8, and 123450 cents appear as 1234.5.
TEST(TefProxy, StartBodyShape) {
  TTefInicio in;
  in.IdempotencyKey = "k-1";
  in.Tenant = {"t1", "e1", "CX01"};
  in.Operation = "sale";
  in.PaymentType = "débito";
  in.AmountCents = 123450;
  in.Installments = 3;
  in.Reference = "venda \"7\"";
  EXPECT_EQ(TProxyTEF::InicioBody(in),
            R"({"idempotency_key":"k-1","operation":"sale","amount":1234.5,"reference":"venda \"7\"",)"
            R"("payment":{"type":"débito","installments":3},)"
            R"("tenant":{"tenant_id":"t1","estabelecimento_id":"e1","terminal_id":"CX01"}})");
}

// An id comes from outside the path and must not alter its structure: a raw slash would open
// another segment and a question mark would start the query. Dots are encoded too, although URLs
// allow them, so that ".." never appears as a step to the parent. The suffix is appended
// unescaped.
TEST(TefProxy, TransactionIdIsOnePathSegment) {
  struct Case {
    const char* id;
    const char* path;
  } const cases[] = {
      {"TX-1_a.b~", "/api/v1/tef/transactions/TX-1_a%2Eb~/confirm"},
      {"a/b?c", "/api/v1/tef/transactions/a%2Fb%3Fc/confirm"},
      {"../health", "/api/v1/tef/transactions/%2E%2E%2Fhealth/confirm"},
      {"..", "/api/v1/tef/transactions/%2E%2E/confirm"},
      {"x y#z", "/api/v1/tef/transactions/x%20y%23z/confirm"},
  };
  for (const auto& c : cases) EXPECT_EQ(TProxyTEF::TransactionPath(c.id, "/confirm"), c.path) << c.id;
}

// The nested object is consulted when the tenant or the terminal is empty at the top level. A
// missing establishment alone does not trigger it. A non-text id counts as empty, so the 7 gives
// way to the nested "n", and a "tenant" that is no object is ignored.
TEST(TefProxy, TenantContext) {
  struct Case {
    const char* json;
    const char* tenant;
    const char* estab;
    const char* terminal;
  } const cases[] = {
      {R"({"tenant_id":"a","estabelecimento_id":"b","terminal_id":"c"})", "a", "b", "c"},
      {R"({"tenant":{"tenant_id":"a","estabelecimento_id":"b","terminal_id":"c"}})", "a", "b", "c"},
      // the top level wins; the nested object only fills what is empty
      {R"({"terminal_id":"TOP","tenant":{"tenant_id":"a","estabelecimento_id":"b","terminal_id":"c"}})", "a", "b",
       "TOP"},
      // both tenant and terminal given at the top: the nested object is not read
      {R"({"tenant_id":"a","terminal_id":"c","tenant":{"estabelecimento_id":"b"}})", "a", "", "c"},
      {R"({"tenant_id":7,"tenant":{"tenant_id":"n"}})", "n", "", ""},
      {R"({"tenant":"x"})", "", "", ""},
  };
  for (const auto& c : cases) {
    const TTefTenant t = TCommandTEF::ExtractTenantContext(JsonParse(c.json).as_object());
    EXPECT_EQ(t.TenantID, c.tenant) << c.json;
    EXPECT_EQ(t.EstabelecimentoID, c.estab) << c.json;
    EXPECT_EQ(t.TerminalID, c.terminal) << c.json;
  }
}

// Chains the parser to the conversion that builds the client's reply, so a change in either shows
// up here.
TEST(TefProxy, ResultToReply) {
  TTefProxyResult ok = TProxyTEF::ParseResponse(R"({"status":"ok","message":"m","data":{"transaction_id":"T"}})", 200);
  TServerResponsePtr r = TCommandTEF::ProxyResultToResponse(ok);
  EXPECT_EQ(r->Status, TRequestStatus::rsSuccess);
  EXPECT_EQ(r->Message, "m");
  EXPECT_EQ(JsonToCompact(r->Data), R"({"transaction_id":"T"})");

  // A result without data still yields an empty object, so the client can read Data as an object
  // on success and on failure.
  r = TCommandTEF::ProxyResultToResponse(TProxyTEF::ParseResponse(R"({"status":"ok"})", 200));
  EXPECT_EQ(JsonToCompact(r->Data), "{}");

  // For an undetermined result the proxy's own message and data are replaced: a fixed text tells
  // the operator to query first, and Data is rebuilt from the id and the recovery flag. The
  // transaction status is "unknown" even though the proxy's data said "s".
  r = TCommandTEF::ProxyResultToResponse(TProxyTEF::ParseResponse(
      R"({"status":"unknown","message":"x","data":{"transaction_id":"T","status":"s"}})", 500));
  EXPECT_EQ(r->Status, TRequestStatus::rsError);
  EXPECT_EQ(r->Message, "Estado desconhecido — consulte tef.status antes de prosseguir");
  EXPECT_EQ(JsonToCompact(r->Data),
            R"({"requires_recovery":true,"transaction_id":"T","transaction_status":"unknown"})");

  // Recovery turned off still gives an error reply. The requires_recovery key is then left out,
  // not written as false.
  r = TCommandTEF::ProxyResultToResponse(
      TProxyTEF::ParseResponse(R"({"status":"unknown","requires_recovery":false,"data":{"transaction_id":"T"}})", 200));
  EXPECT_EQ(r->Status, TRequestStatus::rsError);
  EXPECT_EQ(JsonToCompact(r->Data), R"({"transaction_id":"T","transaction_status":"unknown"})");

  r = TCommandTEF::ProxyResultToResponse(TProxyTEF::ParseResponse(R"({"status":"error","message":"m"})", 400));
  EXPECT_EQ(r->Message, "Fenzor HTTP 400: m");
  EXPECT_EQ(JsonToCompact(r->Data), "{}");
}

TEST(TefProxy, CallsOverHttp) {
  // The order of the tests matters: /health is matched ahead of the catch-all for GET, and the
  // redirect ahead of the catch-all for POST.
  TLoopbackHttpStub stub([](const TStubRequest& req) {
    if (req.Method == "GET" && req.Path == "/health") return Answer(200, R"({"status":"ok","data":{"version":"1"}})");
    // The body says "ok" on purpose. If the client passed it to the parser, the message would be
    // the parser's text for HTTP 404 and not the "indisponível" one expected below.
    if (req.Method == "GET") return Answer(404, R"({"status":"ok"})");
    if (req.Path == "/api/v1/tef/administrative") {
      TStubAnswer a = Answer(302, "");
      // The redirect points to a path that answers with success, so a client that followed it
      // would be noticed at once.
      a.Location = "/health";
      return a;
    }
    return Answer(200, R"({"status":"ok","data":{"transaction_id":"T1","status":"confirmed"}})");
  });
  // The trailing blanks must be trimmed before paths are appended, or every request path below
  // would be malformed.
  TProxyTEF proxy(stub.Url() + "  ");

  TTefProxyResult r = proxy.Health();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(JStr(*r.Data, "version"), "1");

  // A GET answered other than 200 never reaches the parser.
  r = proxy.ConsultarTransacao("a/b");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "Fenzor indisponível: HTTP 404");

  r = proxy.ConfirmarTransacao("a/b", {"t", "e", "CX"});
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.TransactionStatus, "confirmed");

  // No redirect is followed: the 302 is read as the reply.
  r = proxy.Administrativo("reimpressao", {"t", "e", "CX"});
  EXPECT_EQ(r.Message, "Fenzor retornou body vazio (HTTP 302)");

  const auto reqs = stub.Requests();
  // Stops the test before the indexing below if a request is missing. Exactly four also shows that
  // the redirect caused no fifth request. They are in call order: health, query, confirmation,
  // administrative.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Path, "/api/v1/tef/transactions/a%2Fb");
  EXPECT_EQ(reqs[2].Path, "/api/v1/tef/transactions/a%2Fb/confirm");
  // A confirmation carries the tenant fields at the top level beside an empty pdc_config, whereas
  // the administrative call nests them under "tenant".
  EXPECT_EQ(reqs[2].Body, R"({"tenant_id":"t","estabelecimento_id":"e","terminal_id":"CX","pdc_config":{}})");
  EXPECT_NE(reqs[2].Headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(reqs[2].Headers.find("Accept: application/json"), std::string::npos);
  EXPECT_EQ(reqs[3].Body,
            R"({"operation":"reimpressao","tenant":{"tenant_id":"t","estabelecimento_id":"e","terminal_id":"CX"}})");
}

TEST(TefProxy, UnreachableProxy) {
  // Port 1 on loopback: refused at once, so the request never left; the
  // message names no address.
  TProxyTEF proxy("http://127.0.0.1:1");
  // Cancelling is a money request, yet nothing needs recovery here: with the connection refused,
  // the proxy cannot have acted on it. Compare LostAnswerOfAMoneyRequestIsUndetermined, where the
  // request did arrive.
  TTefProxyResult r = proxy.CancelarTransacao("T1", "motivo");
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.RequiresRecovery);
  EXPECT_EQ(r.Message, "Fenzor indisponível: sem conexão com o proxy TEF");
  EXPECT_TRUE(r.Status.empty() && r.TransactionID.empty() && !r.Data);

  r = proxy.Health();
  EXPECT_EQ(r.Message, "Fenzor indisponível: sem conexão com o proxy TEF");

  // A scheme other than http or https is not spoken.
  r = TProxyTEF("file:///etc/passwd#").Health();
  EXPECT_TRUE(MessageMatches(r.Message, "Fenzor indisponível: *")) << r.Message;
}

// ParseResponse on its own reports an empty 502 or an HTML body as a plain failure without
// recovery. The four money calls must raise that to "unknown", because the proxy may have moved
// money before its answer was lost.
TEST(TefProxy, LostAnswerOfAMoneyRequestIsUndetermined) {
  // The proxy got each request and answered nothing readable.
  struct Case {
    const char* name;
    TStubAnswer answer;
  } const cases[] = {
      {"closed", TStubAnswer{200, "", 0, true, ""}},
      {"empty_502", TStubAnswer{502, "", 0, false, ""}},
      {"not_json", TStubAnswer{200, "<html>", 0, false, ""}},
  };
  for (const auto& c : cases) {
    // Capturing the row by reference is sound because the stub is destroyed at the end of each
    // pass, before the row goes away.
    TLoopbackHttpStub stub([&](const TStubRequest&) { return c.answer; });
    TProxyTEF proxy(stub.Url());
    // A braced list is evaluated from left to right, so the calls run one after another against
    // the same stub.
    const TTefProxyResult results[] = {
        proxy.IniciarTransacao(TTefInicio{"k", {"t", "e", "CX"}, "sale", "credit", 1000, 1, "ref"}),
        proxy.ConfirmarTransacao("T1", {"t", "e", "CX"}),
        proxy.DesfazerTransacao("T1", "m"),
        proxy.CancelarTransacao("T1", "m"),
    };
    for (const TTefProxyResult& r : results) {
      EXPECT_FALSE(r.Success) << c.name;
      EXPECT_TRUE(r.RequiresRecovery) << c.name << ": " << r.Message;
      EXPECT_EQ(r.TransactionStatus, "unknown") << c.name;
      // The message can reach an operator, so it must not reveal where the proxy listens.
      EXPECT_EQ(r.Message.find("127.0.0.1"), std::string::npos) << r.Message;
    }
    // Not a money request: a failure, nothing to recover.
    const TTefProxyResult admin = proxy.Administrativo("x", {"t", "e", "CX"});
    EXPECT_FALSE(admin.Success || admin.RequiresRecovery) << c.name;
  }
}

// Separates three outcomes: found, known to be absent, and no usable answer. Only a 404 whose body
// has status "not_found" sets NotFound. A caller must not take any other failure as proof that the
// transaction does not exist.
TEST(TefProxy, QueryByIdempotencyKey) {
  TLoopbackHttpStub stub([](const TStubRequest& req) {
    if (req.Path.find("idempotency_key=k%201") != std::string::npos)
      return Answer(200, R"({"status":"ok","data":{"transaction_id":"T9","status":"authorized"}})");
    if (req.Path.find("idempotency_key=k2") != std::string::npos) return Answer(404, R"({"status":"not_found"})");
    return Answer(404, R"({"status":"error","detail":"Not Found"})");
  });
  TProxyTEF proxy(stub.Url());
  TTefProxyResult r = proxy.ConsultarPorIdempotencia("k 1", "venda&7");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.TransactionID, "T9");
  // Both values are escaped, the space as %20 and the ampersand as %26; a raw ampersand would
  // split the reference into two parameters.
  EXPECT_EQ(stub.Requests().back().Path, "/api/v1/tef/transactions?idempotency_key=k%201&reference=venda%267");

  r = proxy.ConsultarPorIdempotencia("k2", "");
  EXPECT_TRUE(r.NotFound && !r.Success);
  // Any other 404 (a proxy without the query) tells nothing.
  r = proxy.ConsultarPorIdempotencia("k3", "");
  EXPECT_FALSE(r.NotFound || r.Success);
  EXPECT_EQ(r.Message, "Fenzor indisponível: HTTP 404");
}

// The requested address comes first, then the saved one, then the loopback default. Whichever is
// chosen is checked for its shape and then against the list, so a saved address earns no
// exemption. The default is accepted without being listed.
TEST(TefProxy, ProxyAddressOfARequest) {
  const std::vector<std::string> permitted = {"http://10.0.0.5:8002", "https://pos.example:9000/base"};
  struct Case {
    const char* requested;
    const char* saved;
    // Comes back without outer blanks or a trailing slash. Letter case in the scheme is ignored
    // for the comparison but kept in the result, so "HTTP" stays in capitals.
    const char* base;     // empty: refused
    const char* refusal;  // prefix
  } const cases[] = {
      {"", "", "http://127.0.0.1:8002", ""},
      {"", "http://10.0.0.5:8002/", "http://10.0.0.5:8002", ""},
      {"http://10.0.0.5:8002", "http://10.0.0.5:8002", "http://10.0.0.5:8002", ""},
      {"HTTP://127.0.0.1:8002/", "http://10.1.1.9:8002", "HTTP://127.0.0.1:8002", ""},
      // a saved address off the list is not used, also when the request names it
      {"", "http://10.1.1.9:8002/", "", "Endereço do Fenzor não permitido"},
      {"http://10.1.1.9:8002", "http://10.1.1.9:8002", "", "Endereço do Fenzor não permitido"},
      {"", "http://127.0.0.1:9999/any/path", "", "Endereço do Fenzor não permitido"},
      {" http://10.0.0.5:8002 ", "", "http://10.0.0.5:8002", ""},
      {"https://pos.example:9000/base/", "", "https://pos.example:9000/base", ""},
      // not listed: refused, whatever it is
      {"http://127.0.0.1:5432", "", "", "Endereço do Fenzor não permitido"},
      {"http://10.0.0.5:8003", "", "", "Endereço do Fenzor não permitido"},
      // user information, query and fragment reshape the address
      {"http://x@10.0.0.5:8002", "", "", "Endereço do Fenzor inválido"},
      {"http://10.0.0.5:8002?", "", "", "Endereço do Fenzor inválido"},
      {"http://10.0.0.5:8002#", "", "", "Endereço do Fenzor inválido"},
      {"file:///etc/passwd", "", "", "Endereço do Fenzor inválido"},
      {"", "http://u:p@10.1.1.9:8002", "", "Endereço do Fenzor inválido"},
  };
  for (const auto& c : cases) {
    const TFenzorAddress a = ResolveFenzorAddress(c.requested, c.saved, permitted);
    EXPECT_EQ(a.Base, c.base) << "[" << c.requested << "] [" << c.saved << "]";
    EXPECT_TRUE(a.RefusalText.starts_with(c.refusal)) << a.RefusalText;
    // A refusal must not repeat the host it refused; the private hosts in the rows all begin with
    // these characters.
    EXPECT_EQ(a.RefusalText.find("10."), std::string::npos) << a.RefusalText;
  }
  // Without a list only the loopback default is spoken to, saved or asked.
  EXPECT_EQ(ResolveFenzorAddress("", "", {}).Base, "http://127.0.0.1:8002");
  EXPECT_EQ(ResolveFenzorAddress("", "http://127.0.0.1:8002/", {}).Base, "http://127.0.0.1:8002");
  EXPECT_EQ(ResolveFenzorAddress("http://127.0.0.1:8002", "", {}).Base, "http://127.0.0.1:8002");
  // An empty list does not mean that everything is permitted: a saved remote address is refused,
  // and so is one that the request and the saved setting agree on.
  EXPECT_EQ(ResolveFenzorAddress("", "http://10.1.1.9:8002/", {}).Base, "");
  EXPECT_EQ(ResolveFenzorAddress("http://10.1.1.9:8002", "http://10.1.1.9:8002", {}).Base, "");
  EXPECT_EQ(ResolveFenzorAddress("http://10.1.1.8:8002", "http://10.1.1.9:8002", {}).Base, "");
  // The backslash is rejected as malformed, not as unlisted, which shows that the shape is checked
  // before the list.
  EXPECT_EQ(ResolveFenzorAddress("", "http://10.1.1.9:8002/a\\b", {}).RefusalText, "Endereço do Fenzor inválido");
}

// Applies the list at the moment of saving, so that an address which ResolveFenzorAddress would
// refuse is not stored. The match covers the whole address: another port or an added path fails,
// while a trailing slash or a scheme in capitals passes. An empty address may be saved, since it
// stands for the default.
TEST(TefProxy, SavedProxyAddress) {
  const std::vector<std::string> permitted = {"http://10.0.0.5:8002"};
  struct Case {
    const char* url;
    // False passes an empty list, under which only the loopback default on its own port can be
    // saved.
    bool listSet;
    bool saved;
  } const cases[] = {
      {"http://10.1.1.9:8002", false, false},  {"http://10.1.1.9:8002", true, false},
      {"http://127.0.0.1:8002", false, true},  {"http://127.0.0.1:8003", false, false},
      {"http://10.0.0.5:8002/", true, true},   {"HTTP://10.0.0.5:8002", true, true},
      {"http://127.0.0.1:8002", true, true},   {"http://127.0.0.1:8003", true, false},
      {"http://10.0.0.5:8002/x", true, false}, {"", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FenzorAddressMayBeSaved(c.url, c.listSet ? permitted : std::vector<std::string>{}), c.saved)
        << c.url << " " << c.listSet;
}
