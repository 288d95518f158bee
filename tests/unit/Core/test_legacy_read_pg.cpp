// The legacy "query" text against a real PostgreSQL: a text judged a read
// runs in a transaction and leaves no transaction open; one that wrote is
// committed once as it ran, never run again; a failure keeps PostgreSQL's SQLSTATE
// and leaves the connection serving the next text. A read's result past the
// caller's cap is not read on: the connection is closed there; a write's is
// read to its end, its rows let go of.
//
// Needs VELMAR_TEST_PGHOST, VELMAR_TEST_PGPORT, VELMAR_TEST_PGUSER (a
// superuser) and VELMAR_TEST_PGPASSWORD; skipped without them.

#include "Core/uPlatform.h"
#include "Core/uRowList.h"
#include "uLegacySql.h"
#include "uReplyBudget.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace velmar {
namespace {

class LegacyRead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PgEnv().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    Conn = test::Admin();
    Table = "velmar_ut_leitura_" + ToLower(NewGuidText().substr(1, 8));
    Conn->Exec("CREATE TABLE " + Table + " (k text)");
    Conn->Exec("INSERT INTO " + Table + " VALUES ('um')");
  }
  void TearDown() override {
    if (Conn) Conn->Exec("DROP TABLE IF EXISTS " + Table);
  }
  std::string Count() { return Conn->Exec("SELECT count(*) FROM " + Table).Value(0, 0); }

  std::unique_ptr<TPgConnection> Conn;
  std::string Table;
};

TEST_F(LegacyRead, AReadRunsInATransactionAndLeavesNoneOpen) {
  TPgResult r = RunClientQuery(*Conn, "SELECT k, txid_current_if_assigned() IS NULL AS leu FROM " + Table, true);
  ASSERT_EQ(r.Rows(), 1);
  EXPECT_STREQ(r.Value(0, 0), "um");
  EXPECT_STREQ(r.Value(0, 1), "t");
  EXPECT_EQ(Conn->TransactionStatus(), PQTRANS_IDLE);
}

TEST_F(LegacyRead, AWriteJudgedAReadRunsOnceAsTheWriteItIs) {
  struct {
    const char* Name;
    std::string Sql;
    const char* Last;  // the first column of the last result's first row
  } cases[] = {
      {"committed as it ran", "INSERT INTO " + Table + " VALUES ('dois') RETURNING k", "dois"},
      {"several statements, refused by the extended protocol",
       "INSERT INTO " + Table + " VALUES ('tres'); SELECT count(*) FROM " + Table, "3"},
  };
  for (const auto& c : cases) {
    bool wrote = false;
    TPgResult r = RunClientQuery(*Conn, c.Sql, true, 0, {}, &wrote);
    ASSERT_EQ(r.Rows(), 1) << c.Name;
    EXPECT_STREQ(r.Value(0, 0), c.Last) << c.Name;
    EXPECT_TRUE(wrote) << c.Name;
    EXPECT_EQ(Conn->TransactionStatus(), PQTRANS_IDLE) << c.Name;
  }
  EXPECT_EQ(Count(), "3");
  bool wrote = true;
  RunClientQuery(*Conn, "SELECT k FROM " + Table, true, 0, {}, &wrote);
  EXPECT_FALSE(wrote);
}

// What a rollback does not undo (a sequence's value, a session's advisory
// lock) is done once by a text judged a read that wrote.
TEST_F(LegacyRead, AWriteJudgedAReadDoesWhatARollbackKeepsOnce) {
  const std::string seq = Table + "_seq";
  Conn->Exec("CREATE SEQUENCE " + seq);
  const std::string sql = "WITH w AS (INSERT INTO " + Table + " VALUES ('dois') RETURNING k)" +
                          (" SELECT k, nextval('" + seq + "') AS n, pg_advisory_lock(94094) AS l FROM w");
  TPgResult r = RunClientQuery(*Conn, sql, true);
  ASSERT_EQ(r.Rows(), 1);
  EXPECT_STREQ(r.Value(0, 1), "1");
  EXPECT_EQ(Count(), "2");
  EXPECT_STREQ(Conn->Exec("SELECT last_value FROM " + seq).Value(0, 0), "1");
  // Taken once: the first unlock frees it, the second finds nothing held.
  EXPECT_STREQ(Conn->Exec("SELECT pg_advisory_unlock(94094)").Value(0, 0), "t");
  EXPECT_STREQ(Conn->Exec("SELECT pg_advisory_unlock(94094)").Value(0, 0), "f");
  Conn->Exec("DROP SEQUENCE " + seq);
}

TEST_F(LegacyRead, AFailureKeepsItsStateAndTheConnectionServesTheNextText) {
  struct {
    std::string Sql;
    const char* State;
  } cases[] = {
      {"SELECT count(*) / 0 FROM " + Table, "22012"},
      {"SELECT sem_coluna FROM " + Table, "42703"},
      {"SELECT k FROM " + Table + " WHERE", "42601"},
  };
  for (const auto& c : cases) {
    try {
      RunClientQuery(*Conn, c.Sql, true);
      ADD_FAILURE() << c.Sql << " did not fail";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.SqlState(), c.State) << c.Sql;
    }
    EXPECT_EQ(Conn->TransactionStatus(), PQTRANS_IDLE) << c.Sql;
    EXPECT_STREQ(RunClientQuery(*Conn, "SELECT k FROM " + Table, true).Value(0, 0), "um") << c.Sql;
  }
}

// A text that comes again runs by the name it was prepared with, from its
// second time on the connection, and keeps its answers: the schema changed
// under it, or its name gone, it is prepared afresh and answered, never
// refused; one that writes writes once a run. A long text is never kept.
TEST_F(LegacyRead, ATextThatComesAgainRunsPreparedAndAnswersAsUnprepared) {
  const std::string read = "SELECT * FROM " + Table + " ORDER BY k";
  const std::string write = "INSERT INTO " + Table + " VALUES ('mais') RETURNING k";
  const std::string longRead = "SELECT * FROM " + Table + " WHERE k <> '" + std::string(5000, 'x') + "'";
  auto other = test::Admin();
  struct Case {
    const char* Name;
    std::function<void()> Before;
    const std::string& Sql;
    int Cols;
    uint64_t Prepares;  // the cache's prepares so far
    bool Wrote;
  };
  const Case cases[] = {
      {"first time: unnamed", [] {}, read, 1, 0, false},
      {"second time: prepared", [] {}, read, 1, 1, false},
      {"third time: by name", [] {}, read, 1, 1, false},
      {"its columns changed under it", [&] { other->Exec("ALTER TABLE " + Table + " ADD COLUMN extra text"); }, read, 2,
       2, false},
      {"its name gone", [&] { Conn->Exec("DEALLOCATE ALL"); }, read, 2, 3, false},
      {"a write, first time", [] {}, write, 1, 3, true},
      {"a write, prepared", [] {}, write, 1, 4, true},
      {"a write, by name", [] {}, write, 1, 4, true},
      {"a long text, first time", [] {}, longRead, 2, 4, false},
      {"a long text, never kept", [] {}, longRead, 2, 4, false},
      {"a long text, never kept again", [] {}, longRead, 2, 4, false},
  };
  int64_t rows = 1;
  for (const Case& c : cases) {
    c.Before();
    bool wrote = !c.Wrote;
    TPgResult r = RunClientQuery(*Conn, c.Sql, true, 0, {}, &wrote);
    if (c.Wrote) ++rows;
    EXPECT_EQ(r.Cols(), c.Cols) << c.Name;
    EXPECT_EQ(r.Rows(), c.Wrote ? 1 : rows) << c.Name;
    EXPECT_EQ(wrote, c.Wrote) << c.Name;
    EXPECT_EQ(Conn->PrepareCount(), c.Prepares) << c.Name;
    EXPECT_EQ(Conn->TransactionStatus(), PQTRANS_IDLE) << c.Name;
    EXPECT_EQ(std::stoll(Count()), rows) << c.Name;
  }
}

// The connections a cap is tried on: TCP (counted off the socket) and, when
// the cluster's socket directory is known (VELMAR_TEST_PGSOCKET), a Unix
// socket (rows counted one by one).
std::vector<std::pair<std::string, std::function<std::unique_ptr<TPgConnection>()>>> Transports() {
  std::vector<std::pair<std::string, std::function<std::unique_ptr<TPgConnection>()>>> out;
  out.emplace_back("tcp", [] { return test::Admin(); });
  if (std::string dir = GetEnv("VELMAR_TEST_PGSOCKET"); !dir.empty()) {
    out.emplace_back("unix", [dir] {
      TPgConnectParams p;
      p.Host = dir;
      p.Port = test::PgEnv().Port;
      p.Database = "postgres";
      p.User = test::PgEnv().User;
      p.Password = test::PgEnv().Password;
      return TPgConnection::Connect(p);
    });
  }
  return out;
}

// Waits until the backend `pid` has ended: the statement ends with its
// connection.
bool BackendEnds(TPgConnection& admin, int pid) {
  const std::string alive = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::string(admin.Exec(alive).Value(0, 0)) != "0") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_F(LegacyRead, AReadPastTheCapIsNotReadOn) {
  // What the server promises of a read past the cap: it is refused, and
  // its memory given back. Either the reading stops past the cap (the
  // connection closed, its statement ended, the result never read to its
  // end), or the result came whole in the reads that brought the cap's
  // bytes (a busy machine lets the socket fill first) and the exact check of
  // its size refuses it, the connection serving on. How many reads the bytes
  // took is the machine's business.
  constexpr size_t kCap = 1024 * 1024;
  constexpr size_t kValueBytes = 40000000;
  struct {
    const char* Name;
    std::string Sql;
    size_t Whole;  // about the bytes of the whole result: a reading stopped short of it
  } cases[] = {
      {"a read of 40 MB in rows", "SELECT repeat('x', 1000) AS t FROM generate_series(1, 40000)", 40000 * 1000},
      // libpq reads a row whole: stopped past the cap, it has taken the value.
      {"a read of one 40-MB value", "SELECT repeat('x', 40000000) AS t", kValueBytes + 64 * 1024},
  };
  for (const auto& [transport, connect] : Transports()) {
    for (const auto& c : cases) {
      const std::string at = transport + ", " + c.Name;
      auto conn = connect();
      const int pid = conn->BackendPid();
      try {
        TRowList rows(RunClientQuery(*conn, c.Sql, true, kCap), TRowList::TFormat::Text);
        // Came whole: refused by the exact check, its memory given back with
        // the rows, the connection serving the next text.
        EXPECT_FALSE(rows.WireWithin(kCap)) << at;
        EXPECT_TRUE(conn->IsConnected()) << at;
        EXPECT_EQ(conn->TransactionStatus(), PQTRANS_IDLE) << at;
        EXPECT_STREQ(conn->Exec("SELECT 1").Value(0, 0), "1") << at;
        continue;
      } catch (const EReplyTooLarge& e) {
        EXPECT_GT(e.Taken(), kCap) << at;
        EXPECT_LT(e.Taken(), c.Whole) << at;
      }
      EXPECT_FALSE(conn->IsConnected()) << at;
      EXPECT_TRUE(BackendEnds(*Conn, pid)) << at;
    }
  }
}

TEST_F(LegacyRead, AReadIsRefusedByTheReplyBudgetForWhatItTook) {
  // 2 MiB a tenant. PostgreSQL sends a long result faster than it is read:
  // what waits unread in the socket may be counted early, but a read within
  // the share is never refused for it, and one past it is stopped short.
  struct {
    const char* Name;
    std::string Sql;
    bool Refused;
  } cases[] = {
      {"1.6 MB, within the share", "SELECT repeat('x', 1000) AS t FROM generate_series(1, 1600)", false},
      {"40 MB, past the share", "SELECT repeat('x', 1000) AS t FROM generate_series(1, 40000)", true},
  };
  TReplyBudget budget(TReplyBudgetLimits::For(4 * 1024 * 1024, 50));
  for (const auto& [transport, connect] : Transports()) {
    for (const auto& c : cases) {
      const std::string at = transport + ", " + c.Name;
      auto conn = connect();
      {
        TReplyReadMeter meter(budget, "t");
        const TReadMeter::TScope metered(meter);
        try {
          TPgResult r = RunClientQuery(*conn, c.Sql, true, 64 * 1024 * 1024);
          EXPECT_FALSE(c.Refused) << at;
          EXPECT_EQ(r.Rows(), 1600) << at;
          EXPECT_TRUE(conn->IsConnected()) << at;
        } catch (const EReplyTooLarge& e) {
          EXPECT_TRUE(c.Refused) << at;
          EXPECT_TRUE(e.OverBudget()) << at;
          EXPECT_LT(e.Taken(), 40000u * 1000) << at;
          EXPECT_FALSE(conn->IsConnected()) << at;
        }
        EXPECT_EQ(meter.Refused(), c.Refused) << at;
        EXPECT_LE(budget.Unsent("t"), 2u * 1024 * 1024 + TReplyReadMeter::kStep) << at;
      }
      EXPECT_EQ(budget.Unsent(), 0u) << at;
    }
  }
}

TEST_F(LegacyRead, AWritePastTheCapRunsToItsEndItsRowsLetGo) {
  // A text run as a write is never cut: cut, it might have written, and its
  // client could only be told that nobody knows. It runs to its end, once;
  // its last result's rows past the cap are let go of and counted.
  constexpr size_t kCap = 1024 * 1024;
  struct {
    const char* Name;
    std::string Sql;
    int64_t Dropped;  // rows of the last result let go of
    int Kept;         // rows it holds
    int Written;      // rows the text added to the table
  } cases[] = {
      {"a write returning 40 MB",
       "INSERT INTO " + Table + " SELECT repeat('x', 1000) FROM generate_series(1, 40000) RETURNING k", 40000, 0,
       40000},
      {"a text of two statements, the second past the cap",
       "INSERT INTO " + Table + " VALUES ('dois'); SELECT repeat('x', 1000) AS t FROM generate_series(1, 40000)", 40000,
       0, 1},
      {"a text whose first result passes the cap, its last within",
       "SELECT repeat('x', 1000) AS t FROM generate_series(1, 40000); INSERT INTO " + Table +
           " VALUES ('tres') RETURNING k",
       0, 1, 1},
  };
  for (const auto& [transport, connect] : Transports()) {
    for (const auto& c : cases) {
      const std::string at = transport + ", " + c.Name;
      auto conn = connect();
      const auto before = std::stoll(Count());
      TPgDropped dropped;
      bool wrote = false;
      TPgResult r = RunClientQuery(*conn, c.Sql, false, kCap, {}, &wrote, &dropped);
      EXPECT_TRUE(wrote) << at;
      EXPECT_EQ(dropped.Rows, c.Dropped) << at;
      EXPECT_FALSE(dropped.OverBudget) << at;
      EXPECT_EQ(r.Rows(), c.Kept) << at;
      EXPECT_EQ(std::stoll(Count()) - before, c.Written) << at;
      EXPECT_TRUE(conn->IsConnected()) << at;
      EXPECT_EQ(conn->TransactionStatus(), PQTRANS_IDLE) << at;
      EXPECT_STREQ(conn->Exec("SELECT 1").Value(0, 0), "1") << at;
    }
  }
}

TEST_F(LegacyRead, AWritePastTheReplyBudgetLetsItsRowsGoAndGivesThemBack) {
  // 2 MiB a tenant: the rows of a 40-MB result count while they are kept,
  // and no longer once let go of; the write is done.
  TReplyBudget budget(TReplyBudgetLimits::For(4 * 1024 * 1024, 50));
  for (const auto& [transport, connect] : Transports()) {
    auto conn = connect();
    const auto before = std::stoll(Count());
    TPgDropped dropped;
    {
      TReplyReadMeter meter(budget, "t");
      const TReadMeter::TScope metered(meter);
      TPgResult r = RunClientQuery(
          *conn, "INSERT INTO " + Table + " SELECT repeat('x', 1000) FROM generate_series(1, 40000) RETURNING k", false,
          64 * 1024 * 1024, {}, nullptr, &dropped);
      EXPECT_EQ(r.Rows(), 0) << transport;
      EXPECT_TRUE(meter.Refused()) << transport;
      EXPECT_EQ(meter.RefusedBy(), TReplyLimit::Tenant) << transport;
      EXPECT_LE(budget.Unsent("t"), TReplyReadMeter::kStep) << transport;
    }
    EXPECT_EQ(dropped.Rows, 40000) << transport;
    EXPECT_TRUE(dropped.OverBudget) << transport;
    EXPECT_EQ(std::stoll(Count()) - before, 40000) << transport;
    EXPECT_EQ(budget.Unsent(), 0u) << transport;
  }
}

TEST_F(LegacyRead, WithinTheCapResultsAndFailuresComeAsWithout) {
  constexpr size_t kCap = 1024 * 1024;
  for (const auto& [transport, connect] : Transports()) {
    auto conn = connect();
    for (const bool read : {true, false}) {
      const std::string at = transport + (read ? ", read" : ", write");
      TPgResult r = RunClientQuery(*conn, "SELECT repeat('x', 1000) AS t FROM generate_series(1, 900)", read, kCap);
      ASSERT_EQ(r.Rows(), 900) << at;
      EXPECT_EQ(r.Length(899, 0), 1000) << at;
      EXPECT_EQ(r.ColName(0), "t") << at;
      // A NULL stays NULL, an empty text empty; a text of several statements
      // gives its last result.
      r = RunClientQuery(*conn, "SELECT 0 AS z; SELECT NULL::text AS n, '' AS e", read, kCap);
      ASSERT_EQ(r.Rows(), 1) << at;
      EXPECT_TRUE(r.IsNull(0, 0)) << at;
      EXPECT_FALSE(r.IsNull(0, 1)) << at;
      EXPECT_EQ(r.Length(0, 1), 0) << at;
      // A failure after some rows keeps its state and the connection serves on.
      try {
        RunClientQuery(*conn, "SELECT 1 / (g - 500) FROM generate_series(1, 1000) g", read, kCap);
        ADD_FAILURE() << at << ": no failure";
      } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.SqlState(), "22012") << at;
      }
      EXPECT_TRUE(conn->IsConnected()) << at;
      EXPECT_EQ(conn->TransactionStatus(), PQTRANS_IDLE) << at;
    }
    // The cap is the call's alone: the next statement reads past it.
    EXPECT_EQ(conn->Exec("SELECT repeat('x', 1000) FROM generate_series(1, 2000)").Rows(), 2000) << transport;
  }
}

}  // namespace
}  // namespace velmar
