/*
 * Runs the logger against a temporary directory and a clock the tests set by hand, then compares
 * the exact bytes that reach stdout and the day's file. The fixture owns both the directory and
 * the clock; the logger reads the clock through a callback, so assigning a new time is enough to
 * move it to another day. Console output is captured around the calls that print, while file
 * content is read back from disk, mostly with the logger still alive, which also shows when lines
 * are flushed. Together the cases cover thresholds, escaping, daily file change, retention and
 * buffering.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Core/uPlatform.h"
#include "test_support.h"
#include "uLogger.h"

namespace velmar {
namespace {

using namespace velmar::test;

namespace fs = std::filesystem;

// Creates the file or replaces its content; binary mode keeps the bytes exactly as given.
void Touch(const fs::path& p, const std::string& content = "") {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Gives each test its own empty directory, so files and retention runs of one test cannot touch
// those of another.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmar_logger_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer,
    // and dir can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot break the teardown.
    fs::remove_all(dir, ec);
  }
  // A logger whose clock stands at `now` from its first line on.
  std::unique_ptr<TLogger> MakeLogger(TDateTime now) {
    auto log = std::make_unique<TLogger>(dir.string());
    clock = now;
    // The lambda captures the fixture, not a time: a later change to clock is seen by the next
    // line logged. The logger must therefore not be used after the fixture is gone.
    log->SetClock([this] { return clock; });
    return log;
  }
  fs::path dir;
  TDateTime clock;
};

// With no threshold set, the file takes WARNING and above and the console ERROR and above, so the
// warning shows up only in the file.
TEST_F(LoggerTest, ThresholdsSendEachLevelWhereItBelongs) {
  auto log = MakeLogger(LocalTime(2031, 5, 6, 14, 7, 9));
  const fs::path file = dir / "20310506_server.log";

  testing::internal::CaptureStdout();
  log->Debug("d");
  log->Info("[AUDIT] i");
  const std::string quiet = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  // Either outcome passes: no file at all, or one opened but still empty.
  EXPECT_FALSE(fs::exists(file) && !ReadAll(file).empty());

  testing::internal::CaptureStdout();
  log->Warning("w");
  log->Error("e");
  log->Log(TLogLevel::llCritical, "c");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console,
            "[2031-05-06 14:07:09] [ERROR] e\n"
            "[2031-05-06 14:07:09] [CRITICAL] c\n");
  // Every file line is flushed at once: the content is on disk while the logger lives.
  EXPECT_EQ(ReadAll(file),
            "[2031-05-06 14:07:09] [WARNING] w\n"
            "[2031-05-06 14:07:09] [ERROR] e\n"
            "[2031-05-06 14:07:09] [CRITICAL] c\n");
  EXPECT_EQ(log->LogFile(), (dir / "20310506_server.log").string());
}

// Control characters in the message and in the exception text come out as visible escapes, so text
// holding a line break and a fake header cannot pass for a second log entry.
TEST_F(LoggerTest, OneCallIsOnePhysicalLine) {
  auto log = MakeLogger(LocalTime(2031, 5, 6, 14, 7, 9));
  testing::internal::CaptureStdout();
  log->Warning("linha\n[2031-05-06 14:07:09] [ERROR] forjada\r\tfim\x1b[0m");
  log->Error("driver:\nDETAIL: x", std::runtime_error("a\nb"));
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "[2031-05-06 14:07:09] [ERROR] driver:\\nDETAIL: x | Exceção: runtime_error - a\\nb\n");
  // The warning is below the console threshold, so the file must hold that line followed by
  // exactly what the console showed.
  EXPECT_EQ(
      ReadAll(dir / "20310506_server.log"),
      "[2031-05-06 14:07:09] [WARNING] linha\\n[2031-05-06 14:07:09] [ERROR] forjada\\r\\tfim\\x1b[0m\n" + console);
}

TEST_F(LoggerTest, DisabledWritesNothing) {
  auto log = MakeLogger(LocalTime(2031, 5, 6));
  log->SetEnabled(false);
  testing::internal::CaptureStdout();
  log->Error("e");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(dir / "20310506_server.log"));
}

// Uses the real clock, hence today's name is computed first. The inner scope destroys the logger
// before the file is read.
TEST_F(LoggerTest, AppendsToTheFileOfTheDay) {
  const std::string today = FormatNow("yyyymmdd");
  Touch(dir / (today + "_server.log"), "line from the morning\n");
  {
    TLogger log(dir.string());
    log.SetLogToConsole(false);
    log.Warning("after restart");
  }
  const std::string content = ReadAll(dir / (today + "_server.log"));
  EXPECT_TRUE(content.starts_with("line from the morning\n[")) << content;
  EXPECT_TRUE(content.ends_with("] [WARNING] after restart\n")) << content;
}

// An empty what() still leaves the class name and the trailing " - ", so the line keeps its shape.
TEST_F(LoggerTest, ExceptionFormIncludesClassAndMessageEvenWhenEmpty) {
  auto log = MakeLogger(LocalTime(2031, 5, 6, 8, 0, 0));
  log->SetLogToConsole(false);
  log->Error("Erro ao parsear JSON", std::runtime_error(""));
  log->Error("falhou", std::invalid_argument("valor ruim"));
  EXPECT_EQ(ReadAll(dir / "20310506_server.log"),
            "[2031-05-06 08:00:00] [ERROR] Erro ao parsear JSON | Exceção: runtime_error - \n"
            "[2031-05-06 08:00:00] [ERROR] falhou | Exceção: invalid_argument - valor ruim\n");
}

// The age comes from the date in the name, measured against the logger's clock: on 15 March, the
// 8th is seven days back and goes, the 9th is six and stays.
TEST_F(LoggerTest, RetentionDeletesOnlyValidDatesSevenDaysBack) {
  auto log = MakeLogger(LocalTime(2031, 3, 15, 12, 0, 0));
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"20310315_server.log", true},                                          // today
      {"20310309_server.log", true},                                          // six days back
      {"20310308_server.log", false},                                         // seven days back
      {"20300101_server.log", false},    {"20300101_server_old.log", false},  // anything between "_server" and ".log"
      {"abcdefgh_server.log", true},                                          // not a date
      {"20301301_server.log", true},                                          // month 13
      {"20300230_server.log", true},                                          // 30 February
      {"2030010_server.log", true},                                           // seven characters before "_server"
      {"20300101_connection.log", true},                                      // other log family
      {"20300101_server.txt", true},
  };
  for (const auto& c : cases) Touch(dir / c.name, "x");
  // Its name is valid and far past the limit, so only being a directory keeps it.
  fs::create_directory(dir / "20200101_server.log");  // a folder, never removed

  log->DeleteOldLogs();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "20200101_server.log"));
}

// No call to DeleteOldLogs here: the change of date seen while logging must trigger it. The file
// of the 9th is six days old on the 15th and seven on the 16th, so it goes only after the clock
// moves.
TEST_F(LoggerTest, FirstLineOfANewDaySwitchesFileAndRunsRetention) {
  auto log = MakeLogger(LocalTime(2031, 3, 15, 23, 59, 59));
  log->SetLogToConsole(false);
  Touch(dir / "20310309_server.log", "x");  // seven days before the 16th
  Touch(dir / "20310310_server.log", "x");

  log->Error("antes");
  EXPECT_TRUE(fs::exists(dir / "20310309_server.log"));  // still within seven days of the 15th

  clock = LocalTime(2031, 3, 16, 0, 0, 1);
  log->Error("depois");
  EXPECT_EQ(ReadAll(dir / "20310315_server.log"), "[2031-03-15 23:59:59] [ERROR] antes\n");
  EXPECT_EQ(ReadAll(dir / "20310316_server.log"), "[2031-03-16 00:00:01] [ERROR] depois\n");
  EXPECT_FALSE(fs::exists(dir / "20310309_server.log"));
  EXPECT_TRUE(fs::exists(dir / "20310310_server.log"));
  EXPECT_EQ(log->LogFile(), (dir / "20310316_server.log").string());
}

TEST_F(LoggerTest, UnopenableFileLeavesConsoleWorkingUntilTheNextDay) {
  // A directory under that name makes opening the log file fail without depending on permissions.
  fs::create_directory(dir / "20310506_server.log");  // the day's name is taken by a folder
  auto log = MakeLogger(LocalTime(2031, 5, 6, 10, 0, 0));

  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(log->Error("sem arquivo"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[2031-05-06 10:00:00] [ERROR] sem arquivo\n");

  clock = LocalTime(2031, 5, 7, 0, 0, 5);
  testing::internal::CaptureStdout();
  log->Error("novo dia");
  // Ends the capture and drops its text; only the file matters for this line.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadAll(dir / "20310507_server.log"), "[2031-05-07 00:00:05] [ERROR] novo dia\n");
}

// Lines below WARNING are written to disk in groups of 50, and the first line counts towards the
// group.
TEST_F(LoggerTest, LowerThresholdFlushesInBatches) {
  auto log = MakeLogger(LocalTime(2031, 5, 6, 10, 0, 0));
  log->SetFileMinLevel(TLogLevel::llInfo);
  log->Info("primeira");  // opens the day's file
  const fs::path file = dir / "20310506_server.log";
  const auto lineCount = [&] {
    const std::string s = ReadAll(file);
    return std::count(s.begin(), s.end(), '\n');
  };
  // 48 more lines, which with the first make 49, one short of a flush.
  for (int i = 1; i < 49; ++i) log->Info("linha");
  EXPECT_EQ(lineCount(), 0);  // 49 lines wait in the buffer
  log->Info("quinquagésima");
  EXPECT_EQ(lineCount(), 50);
  log->Info("mais uma");
  log->Warning("aviso");  // a WARNING flushes what waits before it
  // 50 already on disk, plus the INFO line that was waiting and the WARNING that pushed it out.
  EXPECT_EQ(lineCount(), 52);
}

TEST(LoggerLevels, Words) {
  EXPECT_STREQ(LogLevelWord(TLogLevel::llDebug), "DEBUG");
  EXPECT_STREQ(LogLevelWord(TLogLevel::llInfo), "INFO");
  EXPECT_STREQ(LogLevelWord(TLogLevel::llWarning), "WARNING");
  EXPECT_STREQ(LogLevelWord(TLogLevel::llError), "ERROR");
  EXPECT_STREQ(LogLevelWord(TLogLevel::llCritical), "CRITICAL");
  // A value outside the enum gets a fallback word rather than a null or a neighbour's name.
  EXPECT_STREQ(LogLevelWord(static_cast<TLogLevel>(42)), "UNKNOWN");
}

}  // namespace
}  // namespace velmar
