// What an outside service's answer takes counts in the reply budget of the
// line that called it: against a scripted loopback server, with the line's
// read meter set as the outside-call pool sets it.

#include "Core/uFiscalOutcome.h"
#include "Core/uHttpClient.h"
#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "support_http_stub.h"
#include "uReplyBudget.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmar;
using velmar::test::TLoopbackHttpStub;
using velmar::test::TStubAnswer;
using velmar::test::TStubRequest;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kStep = TReplyReadMeter::kStep;
const std::string kTenantLimit =
    "o resultado não cabe no limite de memória de respostas da base de 2097152 bytes (TenantReplyShare)";

// A fiscal answer whose data carries `bytes` of a document.
std::string Answer(size_t bytes) {
  return R"({"status":"ok","data":{"pdf_base64":")" + std::string(bytes, 'J') + "\"}}";
}

THttpOptions Quick() {
  THttpOptions opt;
  opt.ConnectTimeoutMs = 2000;
  opt.TotalTimeoutMs = 10000;
  return opt;
}

}  // namespace

// The body counts as it arrives, while the answer holds it; one that cannot
// fit stops the call with the ceiling named, what it took given back, the
// line itself not refused. Off the pool (no meter) nothing changes.
TEST(HttpAnswerBudget, BodiesCountWhileTheirAnswerHoldsThem) {
  TLoopbackHttpStub stub([](const TStubRequest& r) {
    return TStubAnswer{200, std::string(r.Path == "/big" ? 3 * kMiB : kMiB, 'x')};
  });
  TReplyBudget b(TReplyBudgetLimits::For(4 * kMiB, 50));  // 2 MiB a tenant
  {
    TReplyReadMeter line(b, "a");
    const TReadMeter::TScope metered(line);
    {
      const THttpResponse r = HttpGet(stub.Url() + "/small", Quick());
      EXPECT_EQ(r.Body.size(), kMiB);
      EXPECT_GE(b.Unsent("a"), kMiB);
      EXPECT_LE(b.Unsent("a"), kMiB + kStep);
    }
    EXPECT_EQ(b.Unsent("a"), 0u);  // given back with the body

    try {
      (void)HttpGet(stub.Url() + "/big", Quick());
      ADD_FAILURE() << "a body past the tenant's share was read whole";
    } catch (const EHttpBodyCut& e) {
      EXPECT_EQ(std::string(e.what()), "Resposta do serviço interrompida: " + kTenantLimit);
    }
    EXPECT_FALSE(line.Refused());  // the caller answers the call's failure
    EXPECT_EQ(b.Unsent("a"), 0u);

    // A body taken out of its answer stays counted with the line.
    const std::string kept = HttpGetOk(stub.Url() + "/small", Quick());
    EXPECT_GE(b.Unsent("a"), kMiB);
  }
  EXPECT_EQ(b.Unsent(), 0u);

  // Without a line's meter (off the pool) the body is read as before.
  EXPECT_EQ(HttpGet(stub.Url() + "/big", Quick()).Body.size(), 3 * kMiB);
  EXPECT_EQ(b.Unsent(), 0u);
}

// A fiscal answer cut by the budget: the request went out, so the outcome
// is unknown, never a plain failure; the client is told the ceiling. An
// answer that fits is read, its count kept until the line's reply is built.
TEST(HttpAnswerBudget, FiscalAnswerCutLeavesTheOutcomeUnknown) {
  TLoopbackHttpStub stub([](const TStubRequest& r) {
    return TStubAnswer{200, Answer(r.Path.ends_with("/danfe") ? 3 * kMiB : kMiB)};
  });
  TReplyBudget b(TReplyBudgetLimits::For(4 * kMiB, 50));
  {
    TReplyReadMeter line(b, "a");
    const TReadMeter::TScope metered(line);
    const TTordixClient client(TordixProfileFiscal(), stub.Url());

    TFiscalChamada cut;
    TServerResponsePtr r = client.Post("/nfe/danfe", {}, &cut);
    EXPECT_EQ(r->Status, TRequestStatus::rsError);
    EXPECT_EQ(r->Message, "Resposta do serviço interrompida: " + kTenantLimit);
    EXPECT_TRUE(cut.Enviada);
    EXPECT_FALSE(cut.Respondida);
    EXPECT_FALSE(cut.Lida);
    EXPECT_EQ(FiscalOutcome(cut, 100), TFiscalOutcome::Desconhecido);
    EXPECT_EQ(b.Unsent("a"), 0u);

    TFiscalChamada read;
    r = client.Post("/nfe/consultar", {}, &read);
    EXPECT_EQ(r->Status, TRequestStatus::rsSuccess);
    EXPECT_TRUE(read.Lida);
    EXPECT_EQ(r->Data.at("pdf_base64").as_string().size(), kMiB);
    EXPECT_GE(b.Unsent("a"), kMiB);  // its data lives on in the reply
    EXPECT_FALSE(line.Refused());
  }
  EXPECT_EQ(b.Unsent(), 0u);
}
