// A stop whose grace is over shuts the sockets of the open PostgreSQL
// connections (Core/uPgSockets): a statement on one fails at once, and a
// connection already closed is out of the list, so a descriptor number taken
// again by another socket is never shut with them.
//
// Needs VELMAR_TEST_PG* (see test_support.h); skipped without them.

#include "Core/uPgConnection.h"
#include "Core/uPgSockets.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmar {
namespace {

// Every connection of the process has its socket shut: the test runs in a
// process of its own (the death test's, started afresh), so that no other
// test's connection goes with it.
void ShutsTheOpenConnectionsOnly() {
  auto closed = test::Admin();
  closed.reset();  // its number is free: the pair below most likely takes it
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::exit(2);
  auto open = test::Admin();
  if (std::string(open->Exec("SELECT 1").Value(0, 0)) != "1") std::exit(3);

  ShutDownPgSockets();

  try {
    open->Exec("SELECT 1");
    std::exit(4);  // the open connection was not shut
  } catch (const EDatabaseError&) {
  }
  char c = 'x';
  if (::write(pair[0], &c, 1) != 1 || ::read(pair[1], &c, 1) != 1) std::exit(5);  // a closed one's number was
  try {
    test::Admin();
    std::exit(6);  // a connect after it went on
  } catch (const EDatabaseError&) {
  }
  std::exit(0);
}

TEST(PgSocketsDeathTest, ShutsTheOpenConnectionsOnly) {
  if (!test::PgEnv().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ShutsTheOpenConnectionsOnly(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmar
