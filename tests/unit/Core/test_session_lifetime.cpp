// When a session ends: each case is a script of sign-ins, presentations and
// closes, with which sessions must be alive after each step.

#include "uClientSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace velmar;

namespace {

// Polls `done` until it holds or a generous deadline passes: the cleanup
// runs on a thread of its own, late on a busy machine.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

enum class Op { SignIn, Present, Release, Close, Logoff };

struct Step {
  Op op;
  std::string name;  // SignIn: the session's name in the case; else the session acted on
  uint64_t conn = 0;
  const char* from = "10.0.0.1";  // SignIn: the request's address
  bool user = true;               // SignIn: a user's sign-in (else the legacy "auth")
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> alive;  // after the last step
  std::vector<std::string> dead;
};

void RunCase(const Case& c) {
  TClientSessionManager m(1440, 60, 720);
  std::map<std::string, std::string> tokens;
  for (const Step& s : c.steps) {
    switch (s.op) {
      case Op::SignIn:
        RequestPeerAddress = s.from;
        tokens[s.name] = s.user ? m.CreateSessionForUser("c", 7, 1, "", "papel", "base")
                                : m.AuthenticateClient("c", "papel", "", "base");
        RequestPeerAddress.clear();
        break;
      case Op::Present: EXPECT_TRUE(m.Present(tokens[s.name], s.conn)) << c.name << ": " << s.name; break;
      case Op::Release: m.Release(tokens[s.name], s.conn); break;
      case Op::Close: m.ConnectionClosed(s.conn); break;
      case Op::Logoff: m.RemoveSession(tokens[s.name]); break;
    }
  }
  for (const std::string& n : c.alive) EXPECT_TRUE(m.ValidateToken(tokens[n])) << c.name << ": " << n << " alive";
  for (const std::string& n : c.dead) EXPECT_FALSE(m.ValidateToken(tokens[n])) << c.name << ": " << n << " ended";
  EXPECT_EQ(m.GetActiveSessionCount(), static_cast<int32_t>(c.alive.size())) << c.name;
}

std::vector<Step> SignIns(int n, const char* prefix, const char* from, bool user) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) out.push_back({Op::SignIn, prefix + std::to_string(i), 0, from, user});
  return out;
}

}  // namespace

TEST(SessionLifetime, WhoEndsASessionAndWhen) {
  const Case cases[] = {
      {"a session no line presented outlives every connection", {{Op::SignIn, "s"}, {Op::Close, "", 1}}, {"s"}, {}},
      {"a presented session ends with the first connection that presented it",
       {{Op::SignIn, "s"},
        {Op::SignIn, "t"},
        {Op::Present, "s", 1},
        {Op::Present, "s", 2},
        {Op::Present, "t", 2},
        {Op::Close, "", 1}},
       {"t"},
       {"s"}},
      {"every session a connection presented ends with it",
       {{Op::SignIn, "s"}, {Op::SignIn, "t"}, {Op::Present, "s", 1}, {Op::Present, "t", 1}, {Op::Close, "", 1}},
       {},
       {"s", "t"}},
      {"a released session is unused again and outlives the connection",
       {{Op::SignIn, "s"}, {Op::Present, "s", 1}, {Op::Release, "s", 1}, {Op::Close, "", 1}},
       {"s"},
       {}},
      {"a log-off ends it, and the connection's close afterwards ends nothing more",
       {{Op::SignIn, "s"}, {Op::SignIn, "t"}, {Op::Present, "s", 1}, {Op::Logoff, "s"}, {Op::Close, "", 1}},
       {"t"},
       {"s"}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(SessionLifetime, ABurstOfSignInsOfOneHolderKeepsEverySession) {
  // Fifty terminals of one role behind one address, and 25 sign-ins of one
  // user: within their grace none is unused yet, so none ends.
  Case burst{"one role from one address", SignIns(50, "a", "10.0.0.1", false), {}, {}};
  for (const Step& s : SignIns(25, "u", "10.0.0.2", true)) burst.steps.push_back(s);
  for (const Step& s : burst.steps) burst.alive.push_back(s.name);
  RunCase(burst);
}

TEST(SessionLifetime, AHolderKeepsAtMostTwentyUnusedSessionsPastTheirGrace) {
  TClientSessionManager m(1440, 60, 720, 600, 1);
  const auto signIns = [&](int n, const char* from, bool user) {
    std::vector<std::string> tokens;
    RequestPeerAddress = from;
    for (int i = 0; i < n; ++i)
      tokens.push_back(user ? m.CreateSessionForUser("c", 7, 1, "", "papel", "base")
                            : m.AuthenticateClient("c", "papel", "", "base"));
    RequestPeerAddress.clear();
    return tokens;
  };
  const std::vector<std::string> user = signIns(25, "10.0.0.1", true);
  const std::vector<std::string> roleA = signIns(21, "10.0.0.1", false);
  const std::vector<std::string> roleB = signIns(3, "10.0.0.2", false);
  const std::string presented = signIns(1, "10.0.0.1", true).front();
  ASSERT_TRUE(m.Present(presented, 1));
  EXPECT_EQ(m.GetActiveSessionCount(), 50);
  // Past the grace the cleanup (each second) ends the oldest unused beyond
  // twenty per holder: the user's five oldest, the first role session of
  // the first address; the legacy "auth" counts per role and address.
  ASSERT_TRUE(Eventually([&] { return !m.ValidateToken(user[4]) && !m.ValidateToken(roleA[0]); }));
  for (size_t i = 0; i < user.size(); ++i) EXPECT_EQ(m.ValidateToken(user[i]), i >= 5) << "user " << i;
  for (size_t i = 0; i < roleA.size(); ++i) EXPECT_EQ(m.ValidateToken(roleA[i]), i >= 1) << "role " << i;
  for (const std::string& t : roleB) EXPECT_TRUE(m.ValidateToken(t));
  EXPECT_TRUE(m.ValidateToken(presented));
  EXPECT_EQ(m.GetActiveSessionCount(), 44);
}

TEST(SessionLifetime, AHolderAtItsFreshSessionsCapIsRefusedAndNothingEnds) {
  TClientSessionManager m(1440, 60, 720);
  RequestPeerAddress = "10.0.0.1";
  std::vector<std::string> tokens;
  for (int i = 0; i < MAX_FRESH_SESSIONS; ++i) tokens.push_back(m.AuthenticateClient("c", "papel", "", "base"));
  try {
    m.AuthenticateClient("c", "papel", "", "base");
    ADD_FAILURE() << "the sign-in beyond the cap was not refused";
  } catch (const ESessionLimit& e) {
    EXPECT_STREQ(e.what(),
                 "Limite de sessões ainda não usadas atingido (100); use os tokens já recebidos ou tente novamente "
                 "em alguns segundos");
  }
  // Another holder signs in; a presented session leaves the count.
  RequestPeerAddress = "10.0.0.2";
  EXPECT_FALSE(m.AuthenticateClient("c", "papel", "", "base").empty());
  ASSERT_TRUE(m.Present(tokens.front(), 1));
  RequestPeerAddress = "10.0.0.1";
  EXPECT_FALSE(m.AuthenticateClient("c", "papel", "", "base").empty());
  RequestPeerAddress.clear();
  for (const std::string& t : tokens) EXPECT_TRUE(m.ValidateToken(t));
  EXPECT_EQ(m.GetActiveSessionCount(), MAX_FRESH_SESSIONS + 2);
}

// A station that loops sign-ins refuses only itself: the user's fresh
// sessions count per address.
TEST(SessionLifetime, AUsersFreshSessionsCapCountsPerAddress) {
  TClientSessionManager m(1440, 60, 720);
  const auto signIn = [&](const char* from) {
    RequestPeerAddress = from;
    std::string token;
    try {
      token = m.CreateSessionForUser("c", 7, 1, "", "papel", "base");
    } catch (const ESessionLimit&) {
    }
    RequestPeerAddress.clear();
    return token;
  };
  for (int i = 0; i < MAX_FRESH_SESSIONS; ++i) ASSERT_FALSE(signIn("10.0.0.1").empty()) << i;
  EXPECT_TRUE(signIn("10.0.0.1").empty()) << "the looping station, at its cap";
  EXPECT_FALSE(signIn("10.0.0.2").empty()) << "the same user from another address";
  EXPECT_FALSE(signIn("10.0.0.3").empty());
}

TEST(SessionLifetime, AnUnusedSessionEndsAfterItsTime) {
  TClientSessionManager m(1440, 60, 720, 1);
  const std::string unused = m.AuthenticateClient("c", "papel", "", "base");
  const std::string used = m.AuthenticateClient("c", "papel", "", "base");
  ASSERT_TRUE(m.Present(used, 1));
  EXPECT_TRUE(Eventually([&] { return !m.ValidateToken(unused); }));
  EXPECT_FALSE(m.Present(unused, 2));
  EXPECT_TRUE(m.ValidateToken(used));
  EXPECT_EQ(m.GetUnusedSessionCount(), 0);
}

// The sweep sleeps until a session is due to end, not on a period: one
// that a line holds puts it off for hours, and a new unused one wakes it for
// its own time. The unused one ends then without any lookup, and not before.
TEST(SessionLifetime, TheSweepEndsAnUnusedSessionAtItsTime) {
  TClientSessionManager m(1440, 60, 720, 1);
  ASSERT_TRUE(m.Present(m.AuthenticateClient("c", "papel", "", "base"), 1));
  const auto signedIn = std::chrono::steady_clock::now();
  m.AuthenticateClient("c", "papel", "", "base");
  ASSERT_TRUE(Eventually([&] { return m.GetActiveSessionCount() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - signedIn, std::chrono::seconds(1));
  EXPECT_EQ(m.GetUnusedSessionCount(), 0);
}

TEST(SessionLifetime, HolderOfASession) {
  TClientInfo user;
  user.DatabaseName = "base";
  user.UserID = 3;
  user.UserName = "papel";
  TClientInfo role = user;
  role.UserID = 0;
  TClientInfo customer = user;
  customer.PortalCustomerID = 9;
  EXPECT_EQ(SessionHolder(user, "10.0.0.1"), SessionHolder(user, "10.0.0.2"));
  EXPECT_NE(SessionHolder(role, "10.0.0.1"), SessionHolder(role, "10.0.0.2"));
  EXPECT_NE(SessionHolder(role, "10.0.0.1"), SessionHolder(user, "10.0.0.1"));
  EXPECT_NE(SessionHolder(customer, "10.0.0.1"), SessionHolder(user, "10.0.0.1"));
}

// A line reads the session it presented without the manager's lock: every
// step of the line sees what the lock would, an ended or changed session
// included, and another token is always looked up.
TEST(SessionLifetime, ALineSeesItsSessionEndOrChangeAtOnce) {
  struct Case {
    const char* name;
    std::function<void(TClientSessionManager&, const std::string&)> meanwhile;
    bool alive;
    int32_t company;  // the record's company once alive
  } cases[] = {
      {"nothing happens", [](TClientSessionManager&, const std::string&) {}, true, 1},
      {"logged off", [](TClientSessionManager& m, const std::string& t) { m.RemoveSession(t); }, false, 0},
      {"its connection closed", [](TClientSessionManager& m, const std::string&) { m.ConnectionClosed(7); }, false, 0},
      {"its company switched",
       [](TClientSessionManager& m, const std::string& t) { m.SetUserCompany(t, 3, 2, "Filial"); }, true, 2},
  };
  for (const auto& c : cases) {
    TClientSessionManager m(1440, 60, 720);
    const std::string token = m.CreateSessionForUser("c", 3, 1, "Matriz", "papel", "base");
    const std::string other = m.CreateSessionForUser("c", 4, 1, "Matriz", "outro", "base");
    TLineSession line;
    ASSERT_TRUE(m.Present(token, 7, &line)) << c.name;
    RequestSession = &line;
    c.meanwhile(m, token);
    EXPECT_EQ(m.ValidateToken(token), c.alive) << c.name;
    EXPECT_EQ(m.Lookup(token) != nullptr, c.alive) << c.name;
    const TClientInfoPtr info = m.GetClientInfo(token);
    EXPECT_EQ(info != nullptr, c.alive) << c.name;
    if (info) EXPECT_EQ(info->CompanyID, c.company) << c.name;
    ASSERT_TRUE(m.GetClientInfo(other)) << c.name;
    EXPECT_EQ(m.GetClientInfo(other)->UserID, 4) << c.name;
    m.RemoveSession(other);
    EXPECT_FALSE(m.ValidateToken(other)) << c.name;
    RequestSession = nullptr;
  }
}
