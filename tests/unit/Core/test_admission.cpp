// Admission of connections: the lobby, the caps, and that nobody is ever
// picked to make room for another. Each case is a script of events with
// what the admission must answer to each.

#include "uAdmission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmar;

namespace {

// A small server: 4 signed-in places, 2 per tenant, 2 per user; 3 token-less
// places, 2 per address; a lobby of 3, 2 per address.
TAdmissionLimits Small() {
  TAdmissionLimits l;
  l.MaxClients = 4;
  l.TenantMax = 2;
  l.UserMax = 2;
  l.TokenlessMax = 3;
  l.TokenlessPerAddress = 2;
  l.LobbyMax = 3;
  l.LobbyPerAddress = 2;
  return l;
}

enum class Op { Accept, Present, Leave };

struct Step {
  Op op;
  uint64_t id;
  std::string a, b;                  // Accept: peer; Present: tenant, holder
  int expect;                        // TAdmit or TCap as int; Leave: unused
  std::vector<uint64_t> letIn = {};  // what the lobby lets in after this step
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr int kServed = static_cast<int>(TAdmit::Served);
constexpr int kWaiting = static_cast<int>(TAdmit::Waiting);
constexpr int kRefused = static_cast<int>(TAdmit::Refused);
constexpr int kOk = static_cast<int>(TCap::None);
constexpr int kServer = static_cast<int>(TCap::Server);
constexpr int kTenant = static_cast<int>(TCap::Tenant);
constexpr int kUser = static_cast<int>(TCap::User);

void RunCase(const Case& c) {
  TAdmission a(Small());
  int n = 0;
  for (const Step& s : c.steps) {
    ++n;
    int got = 0;
    switch (s.op) {
      case Op::Accept: got = static_cast<int>(a.Accept(s.id, s.a)); break;
      case Op::Present: got = static_cast<int>(a.PresentToken(s.id, s.a, s.b)); break;
      case Op::Leave:
        a.Leave(s.id);
        got = s.expect;
        break;
    }
    EXPECT_EQ(got, s.expect) << c.name << ", step " << n << " (connection " << s.id << ")";
    EXPECT_EQ(a.TakeLetIn(), s.letIn) << c.name << ", step " << n << " (connection " << s.id << ")";
  }
}

}  // namespace

TEST(Admission, TheLobbyIsBoundedAndSharedBetweenAddresses) {
  const Case cases[] = {
      {"an address holds at most its part of the token-less places; the next waits",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Accept, 3, "a", "", kWaiting},
        {Op::Accept, 4, "b", "", kServed},
        {Op::Leave, 1, "", "", 0, {3}}}},
      {"a full lobby refuses the newcomer; whoever waits keeps its place",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Accept, 3, "b", "", kServed},
        {Op::Accept, 4, "a", "", kWaiting},
        {Op::Accept, 5, "a", "", kWaiting},
        {Op::Accept, 6, "a", "", kRefused},  // its address's part of the lobby
        {Op::Accept, 7, "c", "", kWaiting},
        {Op::Accept, 8, "d", "", kRefused},  // the whole lobby
        {Op::Leave, 3, "", "", 0, {7}},      // c holds none: before a's older waiters
        {Op::Accept, 9, "d", "", kWaiting}}},
      {"a freed place goes to the address holding the fewest, the oldest first",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Accept, 3, "b", "", kServed},
        {Op::Accept, 4, "b", "", kWaiting},
        {Op::Accept, 5, "c", "", kWaiting},
        {Op::Leave, 1, "", "", 0, {5}},
        {Op::Leave, 2, "", "", 0, {4}}}},
      {"a waiting connection that leaves gives its lobby place back",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Accept, 3, "a", "", kWaiting},
        {Op::Accept, 4, "a", "", kWaiting},
        {Op::Accept, 5, "a", "", kRefused},
        {Op::Leave, 3, "", "", 0},
        {Op::Accept, 6, "a", "", kWaiting}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(Admission, FixedCapsRefuseTheTokenAndNeverTouchAnotherConnection) {
  const Case cases[] = {
      {"a tenant at its cap: its next token is refused, another tenant's is not",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Present, 1, "t1", "", kOk},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Present, 2, "t1", "", kOk},
        {Op::Accept, 3, "a", "", kServed},
        {Op::Present, 3, "t1", "", kTenant},
        {Op::Present, 3, "t2", "", kOk}}},
      {"a user at its cap: its next token is refused, the same tenant's other user is not",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Present, 2, "t1", "u1", kOk},
        {Op::Accept, 3, "b", "", kServed},
        {Op::Present, 3, "t2", "u1", kUser},
        {Op::Present, 3, "t2", "u2", kOk}}},
      {"the server at its cap refuses, and a place frees when one leaves",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Present, 1, "t1", "", kOk},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Present, 2, "t2", "", kOk},
        {Op::Accept, 3, "b", "", kServed},
        {Op::Present, 3, "t3", "", kOk},
        {Op::Accept, 4, "b", "", kServed},
        {Op::Present, 4, "t4", "", kOk},
        {Op::Accept, 5, "c", "", kServed},
        {Op::Present, 5, "t5", "", kServer},
        {Op::Leave, 4, "", "", 0},
        {Op::Present, 5, "t5", "", kOk}}},
      {"a token presented from the lobby skips the token-less places",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Accept, 3, "b", "", kServed},
        {Op::Accept, 4, "c", "", kWaiting},
        {Op::Present, 4, "t1", "", kOk},
        {Op::Accept, 5, "c", "", kWaiting},
        {Op::Accept, 6, "c", "", kWaiting}}},
      {"a token-less place that a signed-in connection leaves goes to the lobby",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Accept, 3, "b", "", kServed},
        {Op::Accept, 4, "c", "", kWaiting},
        {Op::Present, 1, "t1", "", kOk, {4}}}},
      {"a user bound after the token (legacy auth, then auth.login) meets the same cap",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Accept, 2, "a", "", kServed},
        {Op::Present, 2, "t2", "r2", kOk},
        {Op::Present, 2, "t2", "u1", kOk},
        {Op::Accept, 3, "b", "", kServed},
        {Op::Present, 3, "t3", "r3", kOk},
        {Op::Present, 3, "t3", "u1", kUser},
        {Op::Leave, 1, "", "", 0},
        {Op::Accept, 4, "b", "", kServed},
        {Op::Present, 4, "t1", "u1", kOk}}},
      {"a line with another holder's token moves the connection there, freeing its former place",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Present, 1, "t1", "r1", kOk},
        {Op::Accept, 2, "b", "", kServed},
        {Op::Present, 2, "t2", "r1", kOk},
        {Op::Accept, 3, "c", "", kServed},
        {Op::Present, 3, "t2", "r1", kUser},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Present, 3, "t2", "r1", kOk},
        {Op::Present, 3, "t2", "r1", kOk}}},  // the same holder again: nothing to count
      {"refused for another user, it no longer counts for the one it worked as",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Accept, 2, "b", "", kServed},
        {Op::Present, 2, "t2", "u1", kOk},
        {Op::Accept, 3, "c", "", kServed},
        {Op::Present, 3, "t3", "u2", kOk},
        {Op::Accept, 4, "d", "", kServed},
        {Op::Present, 4, "t3", "u2", kOk},
        {Op::Present, 1, "t1", "u2", kUser},
        {Op::Present, 3, "t3", "u1", kOk}}},
      {"moving to a tenant at its cap is refused; moving within a tenant is not counted again",
       {{Op::Accept, 1, "a", "", kServed},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Accept, 2, "b", "", kServed},
        {Op::Present, 2, "t1", "u2", kOk},
        {Op::Present, 2, "t1", "u3", kOk},
        {Op::Accept, 3, "c", "", kServed},
        {Op::Present, 3, "t2", "u4", kOk},
        {Op::Present, 3, "t1", "u4", kTenant}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(Admission, RefusalsNameTheLimit) {
  TAdmission a(Small());
  EXPECT_EQ(a.RefusalMessage(TCap::Server),
            "Limite de conexões do servidor atingido (4); tente novamente em alguns instantes");
  EXPECT_EQ(a.RefusalMessage(TCap::Tenant),
            "Limite de conexões da base atingido (2); encerre uma conexão e tente novamente");
  EXPECT_EQ(a.RefusalMessage(TCap::User),
            "Limite de conexões do usuário atingido (2); encerre uma conexão e tente novamente");
}

TEST(Admission, DefaultRoomsFollowMaxClients) {
  struct C {
    int maxClients, percent, userMax, tenantMax, tokenless;
  };
  for (const C& c : {C{5000, 10, 20, 500, 2500}, C{40, 50, 2, 20, 20}, C{1, 10, 0, 1, 1}, C{7, 100, 3, 7, 3}}) {
    const TAdmissionLimits l = TAdmissionLimits::For(c.maxClients, c.percent, c.userMax);
    EXPECT_EQ(l.TenantMax, c.tenantMax) << c.maxClients << " " << c.percent;
    EXPECT_EQ(l.TokenlessMax, c.tokenless) << c.maxClients;
    EXPECT_EQ(l.LobbyMax, c.tokenless) << c.maxClients;
    EXPECT_GE(l.UserMax, 1);
  }
}
