/*
 * Checks a fiscal clock that judges the server time by its offset in milliseconds from a
 * reference, and either hands out an emission time or refuses. Each fixture test builds its own
 * clock over a temporary logger, passing the offset source and the time source as functions, so
 * results depend on neither the network nor the real time. The logger's own time is fixed as well,
 * which makes exact log text comparable. The last test covers the global instance instead and uses
 * no fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"
#include "uFiscalClock.h"
#include "uLogger.h"

namespace velmar {
namespace {

using namespace velmar::test;

namespace fs = std::filesystem;

class FiscalClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl names
    // the real directory only after the call.
    std::string tmpl = (fs::temp_directory_path() / "velmar_fiscal_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    logger = std::make_unique<TLogger>(dir.string());
    logger->SetLogToConsole(false);
    // This fixed day also decides the name of the log file that LogText opens; changing one means
    // changing the other.
    logger->SetClock([] { return LocalTime(2026, 9, 24, 17, 49, 1); });
  }
  void TearDown() override {
    // The logger goes first, so that it is gone before its directory is deleted.
    logger.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string LogText() {
    // A file that was never created reads as empty text, so comparing with "" also covers a logger
    // that wrote nothing.
    std::ifstream in(dir / "20260924_server.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
  std::unique_ptr<TLogger> logger;
};

TEST_F(FiscalClockTest, EmissionTimeText) {
  struct Case {
    TDateTime t;
    const char* expected;
  };
  const Case cases[] = {
      {LocalTime(2026, 9, 24, 17, 49, 1), "24/09/2026 17:49:01"},
      {LocalTime(2027, 1, 3, 9, 5, 7), "03/01/2027 09:05:07"},
      {LocalTime(2026, 12, 31, 0, 0, 0), "31/12/2026 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TFiscalClock::FormatEmissionTime(c.t), c.expected);
    TFiscalClock clock(*logger, 120, {}, [&] { return c.t; });
    EXPECT_EQ(clock.GetEmissionTimeStr(), c.expected);
  }
}

TEST_F(FiscalClockTest, StatusByAbsoluteOffset) {
  struct Case {
    int64_t offsetMs;
    TFiscalClockStatus expected;
  };
  // The limit of 120 s is 120000 ms and still belongs to the warning band; 120001 blocks. Likewise
  // 30000 is still fine and 30001 warns, with the sign ignored.
  const Case cases[] = {
      {0, TFiscalClockStatus::fcsOk},           {30000, TFiscalClockStatus::fcsOk},
      {-30000, TFiscalClockStatus::fcsOk},      {30001, TFiscalClockStatus::fcsWarning},
      {-30001, TFiscalClockStatus::fcsWarning}, {120000, TFiscalClockStatus::fcsWarning},
      {120001, TFiscalClockStatus::fcsBlocked}, {-120001, TFiscalClockStatus::fcsBlocked},
  };
  for (const auto& c : cases) {
    TFiscalClock clock(*logger, 120, [&] { return c.offsetMs; });
    // Starts at a value found in no case, so an offset of 0 must really have been written.
    int64_t out = 7;
    EXPECT_EQ(clock.CheckStatus(out), c.expected) << c.offsetMs;
    EXPECT_EQ(out, c.offsetMs);
    EXPECT_EQ(clock.LastOffsetMs(), c.offsetMs);
  }
}

TEST_F(FiscalClockTest, DefaultSourceIsAlwaysOkAndStampsEveryCheck) {
  TDateTime now = LocalTime(2026, 9, 24, 10, 0, 0);
  TFiscalClock clock(*logger, 120, {}, [&] { return now; });
  EXPECT_EQ(clock.EstimateNTPOffset(), 0);
  EXPECT_EQ(clock.LastCheck(), TDateTime{});
  int64_t out = -1;
  EXPECT_EQ(clock.CheckStatus(out), TFiscalClockStatus::fcsOk);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(clock.LastOffsetMs(), 0);
  EXPECT_EQ(clock.LastCheck(), now);
  now += std::chrono::seconds(5);
  clock.CheckStatus(out);
  EXPECT_EQ(clock.LastCheck(), now);
}

TEST_F(FiscalClockTest, WarningIsLoggedAndTimeStillGiven) {
  // 45000 ms lies between the 30000 ms warning threshold and the 120000 ms limit, so the time is
  // still returned.
  TFiscalClock clock(
      *logger, 120, [] { return int64_t{-45000}; }, [] { return LocalTime(2026, 9, 24, 17, 49, 1); });
  EXPECT_EQ(clock.GetEmissionTimeStr(), "24/09/2026 17:49:01");
  EXPECT_EQ(LogText(),
            "[2026-09-24 17:49:01] [WARNING] [FiscalClock] Atenção: offset de relógio elevado (-45000ms). "
            "Verifique sincronização NTP.\n");
}

TEST_F(FiscalClockTest, BeyondTheLimitRefusesWithoutATime) {
  // One millisecond over the 60 s limit, the smallest offset that is refused.
  TFiscalClock clock(*logger, 60, [] { return int64_t{60001}; });
  try {
    clock.GetEmissionTime();
    FAIL() << "no refusal";
  } catch (const EFiscalClockError& e) {
    EXPECT_STREQ(
        e.what(),
        "[FiscalClock] Relógio do servidor fora de sincronismo (offset=60001ms, limite=60s). Verifique o NTP.");
  }
  EXPECT_THROW(clock.GetEmissionTimeStr(), EFiscalClockError);
  EXPECT_EQ(LogText(), "");  // a refusal is the caller's to report
}

TEST(FiscalClockGlobal, CreateAndRelease) {
  EXPECT_EQ(FiscalClock, nullptr);
  CreateFiscalClock(120);
  ASSERT_NE(FiscalClock, nullptr);
  EXPECT_EQ(FiscalClock->MaxDesvioSegundos(), 120);
  CreateFiscalClock(90);  // a second creation replaces the first
  EXPECT_EQ(FiscalClock->MaxDesvioSegundos(), 90);
  ReleaseFiscalClock();
  EXPECT_EQ(FiscalClock, nullptr);
}

}  // namespace
}  // namespace velmar
