// The server's reply budget: every reply counts (in whole pages), which it
// refuses and names, when a connection with replies unsent must wait, and
// that every byte counted comes back. Each case is a script of steps on a
// budget of 10 MiB, 6 MiB per tenant.

#include "uReplyBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmar;

namespace {

constexpr size_t kMiB = 1024 * 1024;

enum class Op { Charge, Force, Release };

struct Step {
  Op op;
  const char* tenant;
  size_t bytes;
  TReplyLimit expect = TReplyLimit::None;  // Charge only
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  size_t total;            // counted at the end
  bool overA, overB;       // Over("a"), Over("b") at the end
  size_t roomA;            // Room("a").Bytes at the end
  TReplyLimit roomALimit;  // Room("a").Limit at the end
};

const Case kCases[] = {
    {"every reply counts, in whole pages",
     {{Op::Charge, "a", kMiB - 1}, {Op::Charge, "a", 100}, {Op::Force, "b", 1}},
     kMiB + 2 * TReplyBudget::kPage,
     false,
     false,
     5 * kMiB - TReplyBudget::kPage,
     TReplyLimit::Tenant},
    {"at the share even a page is refused, unless forced",
     {{Op::Charge, "a", 6 * kMiB}, {Op::Charge, "a", 100, TReplyLimit::Tenant}, {Op::Force, "a", 100}},
     6 * kMiB + TReplyBudget::kPage,
     true,
     false,
     TReplyBudget::kAlwaysFits,
     TReplyLimit::Tenant},
    {"a large reply within both ceilings is counted",
     {{Op::Charge, "a", 4 * kMiB}},
     4 * kMiB,
     false,
     false,
     2 * kMiB,
     TReplyLimit::Tenant},
    {"past the tenant's share: refused, nothing counted",
     {{Op::Charge, "a", 4 * kMiB}, {Op::Charge, "a", 3 * kMiB, TReplyLimit::Tenant}},
     4 * kMiB,
     false,
     false,
     2 * kMiB,
     TReplyLimit::Tenant},
    {"a tenant's share full: its connections wait, the other tenant's do not",
     {{Op::Charge, "a", 6 * kMiB}},
     6 * kMiB,
     true,
     false,
     TReplyBudget::kAlwaysFits,
     TReplyLimit::Tenant},
    {"past the server's ceiling: refused with the server's limit named",
     {{Op::Charge, "a", 5 * kMiB}, {Op::Charge, "b", 5 * kMiB}, {Op::Charge, "c", 2 * kMiB, TReplyLimit::Server}},
     10 * kMiB,
     true,
     true,
     TReplyBudget::kAlwaysFits,
     TReplyLimit::Server},
    {"a reply that fills the server's room exactly fits",
     {{Op::Charge, "b", 5 * kMiB}, {Op::Charge, "a", 5 * kMiB}},
     10 * kMiB,
     true,
     true,
     TReplyBudget::kAlwaysFits,
     TReplyLimit::Server},
    {"a line's outcome is counted past the ceilings",
     {{Op::Charge, "a", 6 * kMiB}, {Op::Force, "a", 3 * kMiB}},
     9 * kMiB,
     true,
     false,
     TReplyBudget::kAlwaysFits,
     TReplyLimit::Tenant},
    {"what is released comes back",
     {{Op::Charge, "a", 6 * kMiB},
      {Op::Charge, "b", 2 * kMiB},
      {Op::Release, "a", 6 * kMiB},
      {Op::Charge, "a", 5 * kMiB},
      {Op::Release, "a", 5 * kMiB},
      {Op::Release, "b", 2 * kMiB}},
     0,
     false,
     false,
     6 * kMiB,
     TReplyLimit::Tenant},
};

TEST(ReplyBudget, CountsRefusesAndGivesBack) {
  for (const Case& c : kCases) {
    TReplyBudget b(TReplyBudgetLimits::For(10 * kMiB, 60));
    int n = 0;
    for (const Step& s : c.steps) {
      ++n;
      switch (s.op) {
        case Op::Charge: EXPECT_EQ(b.Charge(s.tenant, s.bytes), s.expect) << c.name << ", step " << n; break;
        case Op::Force: b.Force(s.tenant, s.bytes); break;
        case Op::Release: b.Release(s.tenant, s.bytes); break;
      }
    }
    EXPECT_EQ(b.Unsent(), c.total) << c.name;
    EXPECT_EQ(b.Over("a"), c.overA) << c.name;
    EXPECT_EQ(b.Over("b"), c.overB) << c.name;
    const TReplyRoom room = b.Room("a");
    EXPECT_EQ(room.Bytes, c.roomA) << c.name;
    EXPECT_EQ(room.Limit, c.roomALimit) << c.name;
  }
}

// Rooms kept for a connection's next reply: within an eighth of each
// ceiling (here 1.25 MiB, 768 KiB a tenant), beside the replies, never
// taking room from them, and all given back.
TEST(ReplyBudget, KeptRoomsHaveCeilingsOfTheirOwn) {
  struct Keep {
    const char* tenant;
    size_t bytes;
    bool kept;
  };
  const Keep keeps[] = {
      {"a", 512 * 1024, true},     {"a", 300 * 1024, false},  // past the tenant's eighth
      {"a", 256 * 1024 - 1, true}, {"b", 768 * 1024, false},  // within its tenant's eighth, past the server's
      {"b", 512 * 1024, true},
  };
  TReplyBudget b(TReplyBudgetLimits::For(10 * kMiB, 60));
  int n = 0;
  for (const Keep& k : keeps) EXPECT_EQ(b.KeepRoom(k.tenant, k.bytes), k.kept) << "keep " << ++n;
  EXPECT_EQ(b.Rooms(), 1280 * 1024u);
  // The replies' ceilings are untouched.
  EXPECT_EQ(b.Unsent(), 0u);
  EXPECT_EQ(b.Room("a").Bytes, 6 * kMiB);
  EXPECT_EQ(b.Charge("a", 6 * kMiB), TReplyLimit::None);
  b.ReleaseRoom("a", 768 * 1024);
  b.ReleaseRoom("b", 512 * 1024);
  EXPECT_EQ(b.Rooms(), 0u);
  EXPECT_TRUE(b.KeepRoom("b", 768 * 1024));
}

// The read buffers of lines being received: a signed-in connection's count
// as a reply of its tenant; those of connections without a token have
// ceilings of their own (here 1.25 MiB, 768 KiB an address), beside the
// replies, so a flood of them refuses nobody's reply.
TEST(ReplyBudget, LinesBeingReceivedCount) {
  struct Take {
    const char* tenant;
    const char* address;
    size_t bytes;
    TReplyLimit expect;
  };
  const Take takes[] = {
      {"", "10.0.0.1", 512 * 1024, TReplyLimit::None},
      {"", "10.0.0.1", 300 * 1024, TReplyLimit::Address},  // past the address's eighth
      {"", "10.0.0.2", 760 * 1024, TReplyLimit::None},
      {"", "10.0.0.3", 16 * 1024, TReplyLimit::Address},  // within its address's eighth, past all of them
      {"a", "10.0.0.1", 6 * kMiB, TReplyLimit::None},     // the tenant's whole share: replies untouched
      {"a", "10.0.0.4", 1, TReplyLimit::Tenant},
      {"b", "10.0.0.4", 4 * kMiB + 1, TReplyLimit::Server},
  };
  TReplyBudget b(TReplyBudgetLimits::For(10 * kMiB, 60));
  int n = 0;
  for (const Take& t : takes) EXPECT_EQ(b.TakeLine(t.tenant, t.address, t.bytes), t.expect) << "take " << ++n;
  EXPECT_EQ(b.TokenlessLines(), 1272 * 1024u);
  EXPECT_EQ(b.Unsent(), 6 * kMiB);
  EXPECT_EQ(b.Unsent("a"), 6 * kMiB);
  EXPECT_TRUE(b.Over("a"));
  EXPECT_EQ(b.Charge("b", 4 * kMiB), TReplyLimit::None) << "the other tenant's reply fits beside them";
  b.ReleaseLine("", "10.0.0.1", 512 * 1024);
  b.ReleaseLine("", "10.0.0.2", 760 * 1024);
  b.ReleaseLine("a", "10.0.0.1", 6 * kMiB);
  EXPECT_EQ(b.TokenlessLines(), 0u);
  EXPECT_EQ(b.Unsent(), 4 * kMiB);
  EXPECT_EQ(b.TakeLine("", "10.0.0.3", 768 * 1024), TReplyLimit::None) << "all given back";
}

// A line's first part is refused for nobody else's use. A token-less
// connection's first page counts for its address only: peers that fill the
// ceiling of all such lines never refuse a fresh address's short line
// arriving in parts, while every page still counts in its own address's
// ceiling. A signed-in connection's first 64 KiB count whatever its
// tenant's ceiling, as a small reply does. All is given back as it was taken.
TEST(ReplyBudget, ALinesFirstPartIsRefusedForNobodyElsesUse) {
  constexpr size_t kPage = TReplyBudget::kPage;
  constexpr size_t kFits = TReplyBudget::kAlwaysFits;
  TReplyBudget b(TReplyBudgetLimits::For(8 * kMiB, 50));  // all such lines 1 MiB, an address 512 KiB
  EXPECT_EQ(b.TakeLine("", "10.0.0.1", 512 * 1024, kPage), TReplyLimit::None);
  EXPECT_EQ(b.TakeLine("", "10.0.0.2", 512 * 1024, kPage), TReplyLimit::None);
  EXPECT_EQ(b.TokenlessLines(), 1016 * 1024u) << "beyond their first pages";
  EXPECT_EQ(b.TakeLine("", "10.0.0.3", 3 * kPage), TReplyLimit::Address) << "past all such lines";
  EXPECT_EQ(b.TakeLine("", "10.0.0.3", kPage, kPage), TReplyLimit::None) << "a fresh address's first page";
  EXPECT_EQ(b.TakeLine("", "10.0.0.1", kPage, kPage), TReplyLimit::Address) << "past its address's own";

  EXPECT_EQ(b.Charge("a", 4 * kMiB), TReplyLimit::None);  // the tenant's whole share
  EXPECT_EQ(b.TakeLine("a", "10.0.0.4", 2 * kFits, kFits), TReplyLimit::Tenant) << "beyond the first part";
  EXPECT_EQ(b.Unsent("a"), 4 * kMiB) << "nothing counted";
  EXPECT_EQ(b.TakeLine("a", "10.0.0.4", kFits, kFits), TReplyLimit::None) << "a signed-in line's first part";
  EXPECT_EQ(b.Unsent("a"), 4 * kMiB + kFits);

  b.ReleaseLine("a", "10.0.0.4", kFits, kFits);
  b.ReleaseLine("", "10.0.0.1", 508 * 1024, 0);
  EXPECT_EQ(b.TokenlessLines(), 508 * 1024u);
  b.ReleaseLine("", "10.0.0.1", kPage, kPage);
  b.ReleaseLine("", "10.0.0.3", kPage, kPage);
  b.ReleaseLine("", "10.0.0.2", 512 * 1024, kPage);
  EXPECT_EQ(b.TokenlessLines(), 0u);
  EXPECT_EQ(b.Unsent("a"), 4 * kMiB);
  EXPECT_EQ(b.TakeLine("", "10.0.0.1", 512 * 1024), TReplyLimit::None) << "its address's pages all given back";
  EXPECT_EQ(b.TakeLine("", "10.0.0.2", 512 * 1024), TReplyLimit::None);
}

TEST(ReplyBudget, RefusalNamesTheCeiling) {
  TReplyBudget b(TReplyBudgetLimits::For(100 * kMiB, 25));
  EXPECT_EQ(b.Limits().TenantBytes, 25 * kMiB);
  EXPECT_EQ(b.RefusalMessage(TReplyLimit::Tenant),
            "Erro: a resposta não cabe no limite de memória de respostas da base de 26214400 bytes "
            "(TenantReplyShare); tente novamente quando as respostas pendentes forem lidas");
  EXPECT_EQ(b.RefusalMessage(TReplyLimit::Server),
            "Erro: a resposta não cabe no limite de memória de respostas do servidor de 104857600 bytes "
            "(ReplyMemoryBytes); tente novamente quando as respostas pendentes forem lidas");
  EXPECT_EQ(b.LineRefusalMessage(TReplyLimit::Tenant),
            "Erro: a requisição não cabe no limite de memória de respostas da base de 26214400 bytes "
            "(TenantReplyShare); conexão encerrada");
  EXPECT_EQ(b.LineRefusalMessage(TReplyLimit::Address),
            "Erro: a requisição de uma conexão sem sessão não cabe no limite de memória de 3276800 bytes por "
            "endereço; entre no sistema antes de enviá-la; conexão encerrada");
}

// A line's reads: counted in steps while the line runs, the first whatever
// the ceilings, a read that cannot fit stopped with its ceiling named, what
// a read lets go of given back, and all of it given back when the line is
// answered.
TEST(ReplyBudget, ReadsCountWhileTheirLineRuns) {
  constexpr size_t kStep = TReplyReadMeter::kStep;
  TReplyBudget b(TReplyBudgetLimits::For(40 * kMiB, 50));  // 20 MiB a tenant
  {
    TReplyReadMeter small(b, "a");
    EXPECT_TRUE(small.Allow(100));  // nothing is free: a step at once
    EXPECT_EQ(b.Unsent("a"), kStep);
  }
  EXPECT_EQ(b.Unsent(), 0u);
  {
    TReplyReadMeter first(b, "a");
    EXPECT_TRUE(first.Allow(3 * kMiB));
    EXPECT_EQ(b.Unsent("a"), 3 * kMiB);
    EXPECT_TRUE(first.Allow(1));  // counted by whole steps
    EXPECT_EQ(b.Unsent("a"), 3 * kMiB + kStep);
    EXPECT_TRUE(first.Allow(10 * kMiB - 1));
    EXPECT_EQ(b.Unsent("a"), 13 * kMiB);
    TReplyReadMeter second(b, "a");
    EXPECT_TRUE(second.Allow(7 * kMiB));  // the share is full
    EXPECT_EQ(b.Unsent("a"), 20 * kMiB);
    EXPECT_FALSE(second.Allow(1));
    EXPECT_TRUE(second.Refused());
    EXPECT_EQ(second.RefusedBy(), TReplyLimit::Tenant);
    EXPECT_EQ(second.LimitText(),
              "o resultado não cabe no limite de memória de respostas da base de 20971520 bytes (TenantReplyShare)");
    EXPECT_FALSE(first.Refused());
    EXPECT_EQ(first.LimitText(), "");
    TReplyReadMeter late(b, "a");  // its first step goes whatever the share holds
    EXPECT_TRUE(late.Allow(100));
    EXPECT_EQ(b.Unsent("a"), 20 * kMiB + kStep);
    TReplyReadMeter other(b, "b");  // another tenant's reads still fit
    EXPECT_TRUE(other.Allow(12 * kMiB));
    first.GiveBack(10 * kMiB);  // rows let go of
    EXPECT_EQ(b.Unsent("a"), 10 * kMiB + kStep);
  }
  EXPECT_EQ(b.Unsent(), 0u);
  EXPECT_FALSE(b.Over("a"));
}

// A read that knows only a bound of what it took tells it by TryAllow: taken
// as Allow takes it while the share has room; past the share nothing is
// counted and nothing refused, so the exact figure told after decides.
TEST(ReplyBudget, ABoundIsTriedNeverRefused) {
  constexpr size_t kStep = TReplyReadMeter::kStep;
  TReplyBudget b(TReplyBudgetLimits::For(8 * kMiB, 50));  // 4 MiB a tenant
  TReplyReadMeter other(b, "a");
  EXPECT_TRUE(other.Allow(3 * kMiB));
  TReplyReadMeter meter(b, "a");
  EXPECT_TRUE(meter.TryAllow(100));  // the first step, whatever the share
  EXPECT_EQ(b.Unsent("a"), 3 * kMiB + kStep);
  EXPECT_TRUE(meter.TryAllow(kStep));
  EXPECT_EQ(b.Unsent("a"), 3 * kMiB + 2 * kStep);
  EXPECT_FALSE(meter.TryAllow(2 * kMiB));  // past the share: nothing counted
  EXPECT_FALSE(meter.Refused());
  EXPECT_EQ(b.Unsent("a"), 3 * kMiB + 2 * kStep);
  EXPECT_TRUE(meter.Allow(kMiB - kStep - 100));  // the exact figure fits: the share is full
  EXPECT_EQ(b.Unsent("a"), 4 * kMiB);
  EXPECT_FALSE(meter.Allow(1));
  EXPECT_TRUE(meter.Refused());
  EXPECT_FALSE(meter.TryAllow(0));  // refused once, it takes nothing more
}

}  // namespace
