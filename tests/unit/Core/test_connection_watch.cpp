// The deadlines of a connection as the accept thread judges them.

#include "uConnectionWatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using namespace velmar;

TEST(ConnectionWatch, Deadlines) {
  struct Case {
    const char* name;
    uint64_t now, lastActivity, writeSince, drainUntil, partialSince;
    bool busy, authenticated, idleNotified;
    TKill expected;
  };
  // Accepted at 0: the token deadline is at 15,000 ms (the connection moves
  // it by the time its lines were served); while a line is served it is
  // not judged at all, however long the server takes.
  const Case cases[] = {
      {"fresh", 1000, 1000, 0, 0, 0, false, false, false, TKill::None},
      {"no token at 15 s, nothing running", 15001, 15000, 0, 0, 0, false, false, false, TKill::AuthDeadline},
      {"no token at 15 s, its sign-in still running", 15001, 14000, 0, 0, 0, true, false, false, TKill::None},
      {"signed in: no token deadline", 15001, 1000, 0, 0, 0, false, true, false, TKill::None},
      {"no token at 90 s, its sign-in still served (a slow first load)", 90001, 45000, 0, 0, 0, true, false, false,
       TKill::None},
      {"no token at 45 s, its reply still being written", 45001, 45000, 44000, 0, 0, true, false, false, TKill::None},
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
      // The watch took its time before the connection's strand stamped these.
      {"a line arrived after the watch's time", 10000, 10113, 0, 0, 0, false, false, false, TKill::None},
      {"a write began after the watch's time", 10000, 10113, 10113, 0, 0, false, true, false, TKill::None},
      {"a line began after the watch's time", 10000, 10113, 0, 0, 10113, false, true, false, TKill::None},
  };
  for (const Case& c : cases) {
    TWatchFacts f;
    f.AuthDeadline = AUTH_TIMEOUT_MS;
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

// The watch wakes only at the next deadline a connection can meet: never
// before it (the deadline would not yet hold), never after (it would be
// late), and not at all for a connection nothing can expire on.
TEST(ConnectionWatch, NextDeadlineIsWhenTheJudgementTurns) {
  struct Case {
    const char* name;
    uint64_t now, lastActivity, writeSince, drainUntil, partialSince;
    bool busy, authenticated, idleNotified;
    uint64_t expected;  // kNoDeadline: nothing can expire
    TKill then;         // the judgement at `expected` (None: a look, not a deadline)
  };
  // Accepted at 0, its token deadline at 15,000 ms.
  const Case cases[] = {
      {"signed in, silent: nothing can expire", 1000, 1000, 0, 0, 0, false, true, false, kNoDeadline, TKill::None},
      {"signed in, silent for hours", 9000000, 0, 0, 0, 0, false, true, false, kNoDeadline, TKill::None},
      {"signed in, its line running", 5000, 5000, 0, 0, 0, true, true, false, kNoDeadline, TKill::None},
      {"no token yet: the idle time comes first", 1000, 0, 0, 0, 0, false, false, false, 15000, TKill::Idle},
      {"no token, idle judged: the token deadline", 1000, 0, 0, 0, 0, false, false, true, 15001, TKill::AuthDeadline},
      {"no token, a line came lately", 6000, 5000, 0, 0, 0, false, false, false, 15001, TKill::AuthDeadline},
      {"no token, its sign-in running: nothing until it is done", 6000, 5000, 0, 0, 0, true, false, false, kNoDeadline,
       TKill::None},
      {"an unfinished line", 30000, 30000, 0, 0, 20000, false, true, false, 80001, TKill::PartialLine},
      {"an unfinished line behind a running one", 30000, 30000, 0, 0, 20000, true, true, false, 80001,
       TKill::PartialLine},
      {"no token, an unfinished line: the token deadline first", 2000, 2000, 0, 0, 1000, false, false, true, 15001,
       TKill::AuthDeadline},
      {"a reply waiting: its unacknowledged bytes looked at shortly", 20000, 20000, 20000, 0, 0, false, true, false,
       20000 + kWatchLookMs, TKill::None},
      {"a reply waiting, 29.9 s without progress: the stall", 49900, 20000, 20000, 0, 0, false, true, false, 50000,
       TKill::WriteTimeout},
      {"draining", 29000, 0, 0, 30000, 0, false, true, false, 30000, TKill::DrainOver},
      {"a line stamped after the watch's time", 10000, 10113, 0, 0, 10113, false, true, false, 70114,
       TKill::PartialLine},
  };
  for (const Case& c : cases) {
    TWatchFacts f;
    f.AuthDeadline = AUTH_TIMEOUT_MS;
    f.LastActivity = c.lastActivity;
    f.WriteSince = c.writeSince;
    f.DrainUntil = c.drainUntil;
    f.PartialSince = c.partialSince;
    f.Busy = c.busy;
    f.Authenticated = c.authenticated;
    f.IdleNotified = c.idleNotified;
    const uint64_t next = NextDeadline(f, c.now);
    EXPECT_EQ(next, c.expected) << c.name;
    if (next == kNoDeadline || next != c.expected) continue;
    EXPECT_EQ(static_cast<int>(JudgeDeadlines(f, next - 1)), static_cast<int>(TKill::None)) << c.name << ", early";
    EXPECT_EQ(static_cast<int>(JudgeDeadlines(f, next)), static_cast<int>(c.then)) << c.name << ", on time";
  }
}

namespace {

// A connected loopback TCP pair: {writer, reader}.
std::pair<int, int> LoopbackPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int writer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {writer, reader};
}

}  // namespace

// A reply waiting for a slow reader: what the reader's TCP acknowledges is
// progress, though no write completes; a reader that takes nothing makes none.
TEST(ConnectionWatch, AcknowledgedBytesAreProgress) {
  const auto [writer, reader] = LoopbackPair();
  ::fcntl(writer, F_SETFL, O_NONBLOCK);
  ::fcntl(reader, F_SETFL, O_NONBLOCK);
  const std::vector<char> chunk(65536, 'x');
  while (::send(writer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  TWatchFacts f;
  f.WriteSince = 1000;
  NoteAcknowledged(f, writer, 2000);  // the first look sets the mark
  NoteAcknowledged(f, writer, 3000);  // the reader took nothing
  EXPECT_EQ(f.WriteSince.load(), 1000u);
  std::vector<char> in(1 << 20);
  for (int i = 0; i < 20; ++i) {  // the reader takes what it can, its TCP acknowledges
    while (::recv(reader, in.data(), in.size(), 0) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing: the reader reads in rounds
  }
  NoteAcknowledged(f, writer, 4000);
  EXPECT_EQ(f.WriteSince.load(), 4000u);
  f.WriteSince = 0;  // the reply is out: no write waits, and none starts from this look
  NoteAcknowledged(f, writer, 5000);
  EXPECT_EQ(f.WriteSince.load(), 0u);
  EXPECT_EQ(f.SeenUnacked, -1);
  ::close(writer);
  ::close(reader);
}
