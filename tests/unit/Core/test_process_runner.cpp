// Outside programs run by RunProcess: argument vector, merged output,
// standard input, exit code, time limit, descriptors kept from the child.

#include "Core/uProcessRunner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <string>

namespace velmar {
namespace {

TEST(ProcessRunner, ExitCodeAndMergedOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string output;
  } cases[] = {
      {{"sh", "-c", "echo saída; echo erro >&2; exit 3"}, "", 3, "saída\nerro\n"},
      {{"cat"}, "user = \"a:b\"\n", 0, "user = \"a:b\"\n"},
      // Arguments are never parsed by a shell.
      {{"echo", "$(id)", ";", "`x`"}, "", 0, "$(id) ; `x`\n"},
      {{"sh", "-c", "exit 0"}, std::string(1 << 20, 'x'), 0, ""},  // input the program never reads
  };
  for (const Case& c : cases) {
    TProcessOptions opt;
    opt.Input = c.input;
    opt.TimeLimitMs = 10000;
    const TProcessResult r = RunProcess(c.args, opt);
    EXPECT_TRUE(r.Started) << c.args[0] << r.Error;
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.args.back();
    EXPECT_EQ(r.Output, c.output) << c.args.back();
  }
}

TEST(ProcessRunner, MissingProgramIsNotStarted) {
  const TProcessResult r = RunProcess({"velmar-no-such-program"}, {});
  EXPECT_FALSE(r.Started);
  EXPECT_NE(r.Error.find("velmar-no-such-program"), std::string::npos) << r.Error;
}

TEST(ProcessRunner, KilledAtTimeLimit) {
  TProcessOptions opt;
  opt.TimeLimitMs = 300;
  const auto t0 = std::chrono::steady_clock::now();
  const TProcessResult r = RunProcess({"sh", "-c", "echo antes; exec sleep 30"}, opt);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.Started);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Output, "antes\n");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ProcessRunner, ServerDescriptorsDoNotReachTheChild) {
  // Opened without close-on-exec, as a socket of the server might be. The
  // child's shell looks each number up with a builtin test: listing its
  // descriptors would also show the pipes a pipeline opens for a moment.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  const std::string script =
      fmt::format("for n in 0 1 2 {}; do [ -e /proc/self/fd/$n ] && printf '%s ' $n; done; true", fd);
  const TProcessResult r = RunProcess({"sh", "-c", script}, {});
  ::close(fd);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "0 1 2 ") << r.Output;
}

TEST(ProcessRunner, OutputIsCapped) {
  TProcessOptions opt;
  opt.MaxOutputBytes = 10;
  const TProcessResult r = RunProcess({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a"}, opt);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, std::string(10, 'a'));
}

}  // namespace
}  // namespace velmar
