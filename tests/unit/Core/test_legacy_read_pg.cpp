// The legacy "query" text against a real PostgreSQL: a text judged a read
// runs in a transaction committed only when it wrote nothing and leaves no
// transaction open; one that wrote is rolled back and runs once as the write
// it is; a failure keeps PostgreSQL's SQLSTATE
// and leaves the connection serving the next text.
//
// Needs VELMAR_TEST_PGHOST, VELMAR_TEST_PGPORT, VELMAR_TEST_PGUSER (a
// superuser) and VELMAR_TEST_PGPASSWORD; skipped without them.

#include "Core/uPlatform.h"
#include "uLegacySql.h"

#include "test_support.h"

#include <gtest/gtest.h>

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
      {"rolled back as a write, run again", "INSERT INTO " + Table + " VALUES ('dois') RETURNING k", "dois"},
      {"several statements, refused by the extended protocol",
       "INSERT INTO " + Table + " VALUES ('tres'); SELECT count(*) FROM " + Table, "3"},
  };
  for (const auto& c : cases) {
    TPgResult r = RunClientQuery(*Conn, c.Sql, true);
    ASSERT_EQ(r.Rows(), 1) << c.Name;
    EXPECT_STREQ(r.Value(0, 0), c.Last) << c.Name;
    EXPECT_EQ(Conn->TransactionStatus(), PQTRANS_IDLE) << c.Name;
  }
  EXPECT_EQ(Count(), "3");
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

}  // namespace
}  // namespace velmar
