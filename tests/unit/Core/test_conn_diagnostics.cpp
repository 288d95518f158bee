/*
 * Checks the connection diagnostics from the text helpers up to the files they write. Error texts
 * are sorted into loss reasons, time spans become short phrases, a bounded black box keeps recent
 * events, and the diagnostics object writes lines and blocks to a file named after the day. The
 * file tests share a fixture whose clock they move by hand: they fire events, read the day's file
 * back with its stamps replaced, and compare the text. Destroying the object writes closing lines
 * too, so the shutdown tests reset it before they read.
 */
#include "Core/uPlatform.h"
#include "test_support.h"
#include "uConnectionDiagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace velmar {
namespace {

using namespace velmar::test;

using namespace std::chrono_literals;

// Matching ignores case, and the order of the checks matters: "broken pipe; could not receive
// data" holds the text of two reasons and must come out as BrokenPipe, not ReadTimeout.
// "Connection timed out" does not decide by itself, as the receive and send variants give
// different reasons. Unmatched and empty texts are Unknown.
TEST(ConnDiagReason, ClassifiesByTheFirstMatchingText) {
  struct Case {
    const char* message;
    TConnLostReason expected;
  } cases[] = {
      {"server closed the connection unexpectedly", TConnLostReason::clrPostgresClosed},
      {"SSL: server closed connection", TConnLostReason::clrPostgresClosed},
      {"FATAL: Terminating Connection Due To Administrator Command", TConnLostReason::clrServerRestart},
      {"terminating connection because of crash of another server process", TConnLostReason::clrServerRestart},
      {"write failed: Broken pipe", TConnLostReason::clrBrokenPipe},
      {"send: EPIPE", TConnLostReason::clrBrokenPipe},
      {"CONNECTION RESET BY PEER", TConnLostReason::clrSocketReset},
      {"recv ECONNRESET", TConnLostReason::clrSocketReset},
      {"the connection was reset", TConnLostReason::clrSocketReset},
      {"could not receive data from server: Connection timed out", TConnLostReason::clrReadTimeout},
      {"SSL SYSCALL error: EOF detected", TConnLostReason::clrReadTimeout},
      {"SSL connection has been closed unexpectedly", TConnLostReason::clrReadTimeout},
      {"could not send data to server: Connection timed out", TConnLostReason::clrWriteTimeout},
      {"broken pipe; could not receive data", TConnLostReason::clrBrokenPipe},
      {"no connection to the server", TConnLostReason::clrUnknown},
      {"", TConnLostReason::clrUnknown},
  };
  // Comparing the words instead of the enum values makes a failure readable. The std::string on
  // one side forces a comparison of contents; two char pointers would be compared by address.
  for (const auto& tc : cases)
    EXPECT_EQ(LostReasonStr(ClassifyReason("EDatabaseError", tc.message)), std::string(LostReasonStr(tc.expected)))
        << tc.message;
}

// The table is indexed by the numeric value of the reason, so its order is that of the enum, and
// it has to grow together with kLostReasonCount.
TEST(ConnDiagReason, Words) {
  // clang-format off
  const char* words[] = {"Unknown",     "PostgresClosed", "SocketReset",   "BrokenPipe",   "ReadTimeout",
                         "WriteTimeout", "IdleTimeout",    "PoolDestroyed", "ServerRestart"};
  // clang-format on
  for (int i = 0; i < kLostReasonCount; ++i) EXPECT_STREQ(LostReasonStr(static_cast<TConnLostReason>(i)), words[i]);
  EXPECT_STREQ(StateStr(TConnStateEx::cstCreated), "CREATED");
  EXPECT_STREQ(StateStr(TConnStateEx::cstLost), "LOST");
}

// From one hour on the "ago" text drops the seconds while the uptime keeps them: 400000 s is 111
// h, 6 min and 40 s, giving "111h 6min atrás" but "111:06:40". Hours are not folded into days.
TEST(ConnDiagDurations, AgoAndUptime) {
  const TDateTime now = LocalTime(2025, 3, 10, 12, 0, 0);
  struct Case {
    std::chrono::seconds before;
    const char* ago;
    const char* uptime;
  } cases[] = {
      {0s, "agora", "00:00:00"},
      {1s, "agora", "00:00:01"},
      {2s, "2s atrás", "00:00:02"},
      {59s, "59s atrás", "00:00:59"},
      {60s, "1min 0s atrás", "00:01:00"},
      {187s, "3min 7s atrás", "00:03:07"},
      {3599s, "59min 59s atrás", "00:59:59"},
      {3600s, "1h 0min atrás", "01:00:00"},
      {8100s, "2h 15min atrás", "02:15:00"},
      {400000s, "111h 6min atrás", "111:06:40"},
      {-5s, "agora", "00:00:00"},  // a clock that stepped back
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatAgo(now - tc.before, now), tc.ago) << tc.before.count();
    EXPECT_EQ(FormatUptime(now - tc.before, now), tc.uptime) << tc.before.count();
  }
  // A default TDateTime means the event has not happened, so it must not be shown as a huge span
  // since the epoch.
  EXPECT_EQ(FormatAgo(TDateTime{}, now), "nunca");
  EXPECT_EQ(FormatUptime(TDateTime{}, now), "?");
}

// With room for 100 entries, 150 additions push out ev1 to ev50, so the dump runs from ev51 to
// ev150.
TEST(ConnDiagBlackBox, KeepsTheLastHundredOldestFirst) {
  TConnBlackBox box;
  std::vector<std::string> lines;
  box.Dump(lines);
  EXPECT_TRUE(lines.empty());
  for (int i = 1; i <= 150; ++i) box.Add("ev" + std::to_string(i));
  // The count covers what was ever added, including the entries already pushed out.
  EXPECT_EQ(box.EntryCount(), 150);
  box.Dump(lines);
  ASSERT_EQ(lines.size(), 100u);
  const std::regex shape(R"(  \[\d\d:\d\d:\d\d\.\d\d\d\] ev\d+)");
  EXPECT_TRUE(std::regex_match(lines.front(), shape)) << lines.front();
  EXPECT_TRUE(lines.front().ends_with("] ev51"));
  EXPECT_TRUE(lines.back().ends_with("] ev150"));
}

// Connection log writing into a fresh folder with a fixed clock.
class ConnDiagFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs side by side out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("velmar_conndiag_" + std::to_string(::getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run with the same id would be read as output. The folder is not
    // created here, because the diagnostics object does that itself.
    std::filesystem::remove_all(dir);
    diag = std::make_unique<TConnectionDiagnostics>(dir.string());
    // The callback reads the fixture's member at each call, so a test moves time just by assigning
    // to clock.
    diag->SetClockForTest([this] { return clock; });
  }
  void TearDown() override {
    // The object goes first because its destructor still writes to the folder. For a test that has
    // already reset it, this does nothing.
    diag.reset();
    std::filesystem::remove_all(dir);
  }
  // Returns the whole log of a day given as YYYYMMDD; a file that does not exist reads as an empty
  // string.
  std::string FileOf(const char* day) {
    std::ifstream f(dir / (std::string(day) + "_connection.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    // The stamps depend on the clock; "[T]" reads more easily in the expectations.
    return std::regex_replace(ss.str(), std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\])"), "[T]");
  }
  // Reports a loss on connection 7, created 3700 s and last active 65 s before the current clock,
  // with no SELECT 1 so far. The exception text stays the same whatever reason is passed: the log
  // takes the reason from the argument and does not classify the text again.
  void Lose(const std::string& client, const std::string& sql = "SELECT 1", TConnBlackBox* box = nullptr,
            TConnLostReason reason = TConnLostReason::clrPostgresClosed) {
    diag->LogLost(7, client, "empresa1", "cliente.listar", sql, clock - 3700s, clock - 65s, clock - 65s, TDateTime{},
                  "EDatabaseError", "server closed the connection unexpectedly", reason, 1, 3, 12, 1, 0, 1, box);
  }
  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // Resuming one character further on, not after the match, would count overlapping matches too.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }

  std::filesystem::path dir;
  TDateTime clock = LocalTime(2025, 3, 10, 14, 30, 0);
  // Declared after clock, which its callback reads, so that member destruction in reverse order
  // ends this object first.
  std::unique_ptr<TConnectionDiagnostics> diag;
};

TEST_F(ConnDiagFile, OneLineEvents) {
  diag->LogReconnected(3, "cli", "db", 2, 41);
  // The four counters are passed as reconnects, commands, SELECTs and failures, but printed with
  // the reconnects third, so distinct values are used to expose a swap.
  diag->LogDestroyed(3, "cli", "db", "idle-timeout", clock - 1800s, 1, 9, 2, 3);
  diag->LogPoolSnapshot(4, 1, 2, 1, 6);
  EXPECT_EQ(FileOf("20250310"),
            "[T] RECONNECTED  #3  cli/db  Tentativa=2  t=41ms\n"
            "[T] DESTROYED  #3  cli/db  Motivo=idle-timeout  Uptime=00:30:00  Cmds=9  SELs=2  Reconn=1  Falhas=3\n"
            "[T] POOL  Total=4  InUso=1  Idle=2  Reconn=1  PerdidaHoje=6\n");
}

// Every line is in the file as soon as its event returns: a crash right
// after loses nothing (nothing is held in a buffer of the process).
TEST_F(ConnDiagFile, EveryLineIsInTheFileWhenTheEventReturns) {
  for (int i = 0; i < 50; ++i) {
    diag->LogReconnected(7, "cli", "db", i, 5);
    // The file is read through a second stream while the object still has its log in use, so a
    // line waiting in the writer's buffer would be missing here.
    ASSERT_NE(FileOf("20250310").find("  Tentativa=" + std::to_string(i) + "  t=5ms\n"), std::string::npos) << i;
  }
  const std::string text = FileOf("20250310");
  size_t lines = 0;
  for (size_t at = text.find("] RECONNECTED  #7"); at != std::string::npos; at = text.find("] RECONNECTED  #7", at + 1))
    ++lines;
  // Finding each line right after its event does not rule out duplicates; the total does.
  EXPECT_EQ(lines, 50u);
}

TEST_F(ConnDiagFile, CreatedAndReconnectFailedBlocks) {
  // The creation time differs from the clock by two seconds, which shows that "Criada" prints the
  // argument and not the time of writing.
  diag->LogCreated(12, "cli", "empresa1", LocalTime(2025, 3, 10, 14, 29, 58));
  diag->LogReconnectFailed(12, "cli", "empresa1", "ReconnectFailed", "Todas as tentativas esgotadas",
                           TConnLostReason::clrUnknown);
  const std::string sep(48, '-');
  EXPECT_EQ(FileOf("20250310"), "\n" + sep +
                                    "\n[T] CREATED  #12\n  Cliente.: cli  DB: empresa1\n"
                                    "  Criada..: 2025-03-10 14:29:58\n  Estado..: CREATED\n" +
                                    sep + "\n\n" + sep +
                                    "\n[T] RECONNECT FAILED — CONN DEAD\n  Conn#.....: 12\n"
                                    "  Cliente...: cli  DB: empresa1\n  Causa.....: Unknown\n"
                                    "  Exc.Class.: ReconnectFailed\n  Exc.Msg...: Todas as tentativas esgotadas\n" +
                                    sep + "\n");
}

// The limit is exclusive: 100 ms stays out of the file and 101 ms goes in. A failed test is
// written without its duration, here -1. The black box receives all three, so a later loss block
// can show the quick ones too.
TEST_F(ConnDiagFile, PingLineOnlyForSlowOrFailedTests) {
  TConnBlackBox box;
  diag->LogSelectPing(1, "cli", 100, true, &box);
  diag->LogSelectPing(1, "cli", 101, true, &box);
  diag->LogSelectPing(1, "cli", -1, false, &box);
  EXPECT_EQ(FileOf("20250310"), "[T] PING  #1  cli  OK  101ms\n[T] PING  #1  cli  FAIL\n");
  std::vector<std::string> lines;
  box.Dump(lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("] SELECT1 OK  100ms"));
  EXPECT_TRUE(lines[2].ends_with("] SELECT1 FAIL"));
}

TEST_F(ConnDiagFile, LostBlock) {
  TConnBlackBox box;
  box.Add("BORROW cliente.listar");
  // One character over the limit of 300, so the log must cut the text and append "...".
  const std::string sql301(301, 'x');
  Lose("cli", sql301, &box);
  const std::string log = FileOf("20250310");
  const std::string sep(48, '-');
  const std::string expectedHead = "\n" + sep +
                                   "\n[T] CONNECTION LOST\n"
                                   "  Conn#......: 7\n"
                                   "  Cliente....: cli\n"
                                   "  Database...: empresa1\n"
                                   "  Criada em..: 2025-03-10 13:28:20\n"
                                   "  Uptime.....: 01:01:40\n"
                                   "  Idle.......: 1min 5s atrás\n"
                                   "  Heartbeat..: 1min 5s atrás\n"
                                   "  SELECT 1...: nunca\n"
                                   "  Último cmd.: cliente.listar\n"
                                   "  Última SQL.: " +
                                   std::string(300, 'x') +
                                   "...\n"
                                   "  Causa......: PostgresClosed\n"
                                   "  Exc.Class..: EDatabaseError\n"
                                   "  Exc.Msg....: server closed the connection unexpectedly\n"
                                   "  Tentativa..: 1/3\n"
                                   "  Thread.....: ";
  // The head ends just before the thread number, which differs between runs. Being an ASSERT, it
  // also guarantees that the log is long enough for the substr below.
  ASSERT_EQ(log.substr(0, expectedHead.size()), expectedHead) << log;
  const std::regex tail(
      R"(\d+\n  Contadores\.: Cmds=12  SELs=1  Reconn=0  Falhas=1\n  Estado\.\.\.\.\.: LOST\n)"
      R"(  --- BLACK BOX \(últimos eventos antes da queda\) ---\n  \[\d\d:\d\d:\d\d\.\d\d\d\] BORROW cliente\.listar\n)"
      R"(  \[\d\d:\d\d:\d\d\.\d\d\d\] LOST PostgresClosed\n-{48}\n)");
  // Black-box stamps come from the real clock, so the tail is matched loosely.
  std::string rest = log.substr(expectedHead.size());
  // FileOf has already turned the stamps into "[T]"; a dummy stamp is put back so that the
  // pattern, which expects digits, can match. The "LOST PostgresClosed" entry was added by LogLost
  // itself, before it dumped the box.
  rest = std::regex_replace(rest, std::regex(R"(\[T\])"), "[00:00:00.000]");
  EXPECT_TRUE(std::regex_match(rest, tail)) << rest;
  EXPECT_EQ(diag->LossCount(TConnLostReason::clrPostgresClosed), 1);
}

TEST_F(ConnDiagFile, SqlOfExactlyThreeHundredIsWrittenWhole) {
  Lose("cli", std::string(300, 'y'));
  const std::string log = FileOf("20250310");
  // The newline directly after the 300th character proves that no "..." was added.
  EXPECT_NE(log.find("  Última SQL.: " + std::string(300, 'y') + "\n"), std::string::npos);
  EXPECT_EQ(log.find("  --- BLACK BOX"), std::string::npos) << "no box given, no box printed";
}

// Losses come 2 s apart, at 0 to 12 s, and the eighth at 14 s, so all eight lie within the 30 s
// window. Clients are merged without regard to case and listed once, sorted, in lower case.
TEST_F(ConnDiagFile, StormFromTheEighthLossInTheWindow) {
  const char* clients[] = {"emp-b", "EMP-A", "emp-a", "emp-c", "emp-b", "emp-a", "emp-c"};
  for (const char* c : clients) {
    Lose(c);
    clock += 2s;
  }
  EXPECT_EQ(FileOf("20250310").find("STORM"), std::string::npos) << "seven losses are no storm";

  Lose("emp-d");
  std::string log = FileOf("20250310");
  const std::string sep2(48, '=');
  const std::string storm = "\n" + sep2 +
                            "\n[T] ***** CONNECTION STORM DETECTADO *****\n"
                            "  8 conexões perdidas nos últimos 30s\n"
                            "  Clientes afetados:\n"
                            "    → emp-a\n"
                            "    → emp-b\n"
                            "    → emp-c\n"
                            "    → emp-d\n" +
                            sep2 + "\n";
  const size_t stormAt = log.find(storm);
  ASSERT_NE(stormAt, std::string::npos) << log;
  // The 49 characters are the loss block's leading newline and its 48 dashes, which stand between
  // the end of the storm block and the text searched for.
  EXPECT_EQ(log.find("\n[T] CONNECTION LOST\n  Conn#......: 7\n  Cliente....: emp-d\n"), stormAt + storm.size() + 49)
      << "the storm block comes right before the eighth loss block";

  clock += 1s;
  // The ninth loss, at 15 s, is announced again with the new total: a storm block does not silence
  // the ones after it.
  Lose("emp-a");
  EXPECT_EQ(Count(FileOf("20250310"), "CONNECTION STORM"), 2u);
  EXPECT_NE(FileOf("20250310").find("  9 conexões perdidas nos últimos 30s\n"), std::string::npos);

  // Far enough apart, the losses fall out of the window again.
  clock += 31s;
  // This loss comes at 46 s, when the previous one is already 31 s old, so it stands alone in the
  // window.
  Lose("emp-a");
  EXPECT_EQ(Count(FileOf("20250310"), "CONNECTION STORM"), 2u);
}

TEST_F(ConnDiagFile, ShutdownWithoutLossesWritesOnlyItsLine) {
  diag->LogPoolSnapshot(0, 0, 0, 0, 0);
  // The destructor writes the closing line. With no loss recorded, the summary block is left out
  // entirely.
  diag.reset();
  EXPECT_EQ(FileOf("20250310"),
            "[T] POOL  Total=0  InUso=0  Idle=0  Reconn=0  PerdidaHoje=0\n"
            "\n[T] SERVER SHUTDOWN — connection log fechado\n");
}

// The server restart is lost first but listed second, so the summary does not follow the order of
// events. Reasons without a loss get no line.
TEST_F(ConnDiagFile, ShutdownSummarisesLossesByCause) {
  Lose("a", "x", nullptr, TConnLostReason::clrServerRestart);
  Lose("a", "x", nullptr, TConnLostReason::clrPostgresClosed);
  Lose("b", "x", nullptr, TConnLostReason::clrPostgresClosed);
  diag.reset();
  const std::string log = FileOf("20250310");
  const std::string sep2(48, '=');
  const std::string expectedTail = "\n" + sep2 +
                                   "\n[T] RESUMO DE PERDAS — 3 total\n"
                                   "  PostgresClosed      2\n"
                                   "  ServerRestart       1\n" +
                                   sep2 + "\n\n[T] SERVER SHUTDOWN — connection log fechado\n";
  // Without this check a short log would make the unsigned subtraction below wrap around.
  ASSERT_GE(log.size(), expectedTail.size());
  EXPECT_EQ(log.substr(log.size() - expectedTail.size()), expectedTail) << log;
}

// The day is taken from the clock at each event, so two seconds across midnight are enough to
// change files, and the earlier file keeps just its own line.
TEST_F(ConnDiagFile, FirstLineAfterMidnightGoesToTheNewDaysFile) {
  clock = LocalTime(2025, 3, 10, 23, 59, 59);
  diag->LogPoolSnapshot(1, 0, 1, 0, 0);
  clock = LocalTime(2025, 3, 11, 0, 0, 1);
  diag->LogPoolSnapshot(2, 0, 2, 0, 0);
  EXPECT_EQ(FileOf("20250310"), "[T] POOL  Total=1  InUso=0  Idle=1  Reconn=0  PerdidaHoje=0\n");
  EXPECT_EQ(FileOf("20250311"), "[T] POOL  Total=2  InUso=0  Idle=2  Reconn=0  PerdidaHoje=0\n");
  EXPECT_EQ(diag->CurrentFileName(), (dir / "20250311_connection.log").string());
}

TEST_F(ConnDiagFile, FileRemovedUnderneathIsOpenedAgainOnANewDay) {
  diag->LogPoolSnapshot(1, 0, 1, 0, 0);
  // Deletes the folder while the log is in use; the next day's event has to create both folder and
  // file again.
  std::filesystem::remove_all(dir);
  clock += 24h;
  diag->LogPoolSnapshot(2, 0, 2, 0, 0);
  EXPECT_EQ(FileOf("20250311"), "[T] POOL  Total=2  InUso=0  Idle=2  Reconn=0  PerdidaHoje=0\n");
}

TEST(ConnDiagUnwritable, EventsAreDroppedWithoutError) {
  const auto base = std::filesystem::temp_directory_path() / ("velmar_conndiag_ro_" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  // A regular file in place of the parent folder makes creating "logs" fail even for root, whom
  // read-only permissions would not stop. The temporary stream closes at the end of the statement,
  // so the file exists before the object is built.
  std::ofstream(base / "arquivo") << "x";
  {
    TConnectionDiagnostics diag((base / "arquivo" / "logs").string());
    TConnBlackBox box;
    EXPECT_NO_THROW({
      diag.LogCreated(1, "c", "d", Now());
      diag.LogSelectPing(1, "c", 5, true, &box);
      diag.LogLost(1, "c", "d", "x", "s", Now(), Now(), Now(), Now(), "E", "m", TConnLostReason::clrUnknown, 1, 3, 0, 0,
                   0, 1, &box);
    });
    // The ping and the loss add one entry each; LogCreated is given no box.
    EXPECT_EQ(box.EntryCount(), 2) << "the black box still records";
  }
  // Checked after the inner scope, so the destructor's attempt to write is covered as well.
  EXPECT_FALSE(std::filesystem::exists(base / "arquivo" / "logs"));
  std::filesystem::remove_all(base);
}

// Needs the global to be null at the start, so a test that creates it has to release it again.
TEST(ConnDiagGlobal, CreateAndRelease) {
  EXPECT_EQ(ConnDiag, nullptr);
  const auto dir = std::filesystem::temp_directory_path() / ("velmar_conndiag_g_" + std::to_string(::getpid()));
  CreateConnDiag(dir.string());
  ASSERT_NE(ConnDiag, nullptr);
  EXPECT_EQ(ConnDiag->LogDir(), dir.string());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  ReleaseConnDiag();
  EXPECT_EQ(ConnDiag, nullptr);
  // Removed after the release, since closing the log still writes to the folder.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmar
