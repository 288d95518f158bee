// The deadlines of a connection as the accept thread judges them.

#include "uConnectionWatch.h"

#include <gtest/gtest.h>

using namespace velmar;

TEST(ConnectionWatch, Deadlines) {
  struct Case {
    const char* name;
    uint64_t now, lastActivity, writeSince, drainUntil, partialSince;
    bool busy, authenticated, idleNotified;
    TKill expected;
  };
  // Accepted at 0: the token deadline is at 15,000 ms, and however long the
  // server kept its lines waiting, at 45,000 ms at the latest.
  const Case cases[] = {
      {"fresh", 1000, 1000, 0, 0, 0, false, false, false, TKill::None},
      {"no token at 15 s, nothing running", 15001, 15000, 0, 0, 0, false, false, false, TKill::AuthDeadline},
      {"no token at 15 s, its sign-in still running", 15001, 14000, 0, 0, 0, true, false, false, TKill::None},
      {"signed in: no token deadline", 15001, 1000, 0, 0, 0, false, true, false, TKill::None},
      {"no token at 45 s, its sign-in still waiting", 45001, 45000, 0, 0, 0, true, false, false, TKill::AuthDeadline},
      {"no token at 45 s, its reply still being written", 45001, 45000, 44000, 0, 0, true, false, false,
       TKill::AuthDeadline},
      {"no token at 44 s, its sign-in still waiting", 44000, 44000, 0, 0, 0, true, false, false, TKill::None},
      {"signed in at 45 s", 45001, 45000, 0, 0, 0, true, true, false, TKill::None},
      {"idle 15 s without a token", 15000, 0, 0, 0, 0, false, false, false, TKill::Idle},
      {"idle but its line runs", 15000, 0, 0, 0, 0, true, false, false, TKill::None},
      {"idle judged once", 15000, 0, 0, 0, 0, false, false, true, TKill::None},
      {"signed in, idle for hours", 9000000, 0, 0, 0, 0, false, true, false, TKill::None},
      {"an unfinished line of 60 s", 80001, 80000, 0, 0, 20000, false, true, false, TKill::PartialLine},
      {"an unfinished line of 59 s", 79000, 79000, 0, 0, 20000, false, true, false, TKill::None},
      {"a reply the peer took nothing of for 30 s", 50000, 20000, 20000, 0, 0, false, true, false, TKill::WriteTimeout},
      {"a slow reader: its last progress 29 s ago", 49000, 20000, 20000, 0, 0, false, true, false, TKill::None},
      {"a slow reader, minutes into one reply", 600000, 590000, 590000, 0, 0, false, true, false, TKill::None},
      {"a write pending hides the other deadlines", 16000, 0, 15500, 0, 0, false, false, false, TKill::None},
      {"draining past its end", 30000, 0, 0, 30000, 0, false, true, false, TKill::DrainOver},
      {"draining", 29999, 0, 0, 30000, 0, false, false, false, TKill::None},
  };
  for (const Case& c : cases) {
    TWatchFacts f;
    f.AuthDeadline = AUTH_TIMEOUT_MS;
    f.AuthHardDeadline = AUTH_TIMEOUT_MS + SIGN_IN_WAIT_MS;
    f.LastActivity = c.lastActivity;
    f.WriteSince = c.writeSince;
    f.DrainUntil = c.drainUntil;
    f.PartialSince = c.partialSince;
    f.Busy = c.busy;
    f.Authenticated = c.authenticated;
    f.IdleNotified = c.idleNotified;
    EXPECT_EQ(static_cast<int>(JudgeDeadlines(f, c.now)), static_cast<int>(c.expected)) << c.name;
  }
}
