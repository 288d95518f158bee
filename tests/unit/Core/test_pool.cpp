// The connection pool and the libpq wrapper against a real PostgreSQL.
// The test script exports VELMAR_TEST_PGHOST, VELMAR_TEST_PGPORT,
// VELMAR_TEST_PGUSER (a superuser) and VELMAR_TEST_PGPASSWORD; without them
// these tests are skipped.

#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "test_support.h"
#include "uConnectionDiagnostics.h"
#include "uDatabaseManager.h"
#include "uServerConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmar {
namespace {

using namespace velmar::test;

constexpr const char* kTestDb = "velmar_ut_pool";
constexpr const char* kOtherDb = "velmar_ut_pool_b";
constexpr const char* kRoleA = "velmar_ut_pool_a";
constexpr const char* kRoleB = "velmar_ut_pool_b";

// The login roles the tests use share one password per test cluster, so
// test processes running side by side agree on it.
const std::string& RolePassword() {
  static const std::string pw = Md5Hex("velmar-pool-test:" + PgEnv().Password);
  return pw;
}

constexpr const char* kRoleC = "velmar_ut_pool_c";  // only the reconnect-failure test logs in as it

// Test processes may run in parallel: the set-up is serialised by an
// advisory lock and only creates what is missing, never drops.
void PrepareCluster() {
  static bool done = false;
  if (done) return;
  auto admin = Admin();
  admin->Exec("SELECT pg_advisory_lock(7401121)");
  for (const char* db : {kTestDb, kOtherDb}) {
    auto r = admin->ExecParams("SELECT 1 FROM pg_database WHERE datname = $1", {TPgParam::Text(db)});
    if (r.Rows() == 0) admin->Exec(std::string("CREATE DATABASE ") + db);
  }
  for (const char* role : {kRoleA, kRoleB, kRoleC}) {
    auto r = admin->ExecParams("SELECT 1 FROM pg_roles WHERE rolname = $1", {TPgParam::Text(role)});
    if (r.Rows() == 0)
      admin->Exec(std::string("CREATE ROLE ") + role + " LOGIN PASSWORD " + Literal(*admin, RolePassword()));
    else if (role != kRoleC)  // C's login switch belongs to its one test
      admin->Exec(std::string("ALTER ROLE ") + role + " LOGIN PASSWORD " + Literal(*admin, RolePassword()));
  }
  auto db = Admin(kTestDb);
  db->Exec("CREATE TABLE IF NOT EXISTS pool_probe (id int)");
  db->Exec(std::string("GRANT ALL ON pool_probe TO ") + kRoleA + ", " + kRoleB + ", " + kRoleC);
  admin->Exec("SELECT pg_advisory_unlock(7401121)");
  done = true;
}

void TerminateBackend(int pid) {
  auto admin = Admin();
  admin->ExecParams("SELECT pg_terminate_backend($1)", {TPgParam::Int32(pid)});
  // The backend leaves asynchronously; wait until it is gone.
  for (int i = 0; i < 600; ++i) {  // up to 30 s
    auto r = admin->ExecParams("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {TPgParam::Int32(pid)});
    if (r.Rows() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "backend " << pid << " still alive";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string One(TPgConnection& c, const std::string& sql, const std::vector<TPgParam>& params = {}) {
  auto r = c.ExecParams(sql, params);
  return r.IsNull(0, 0) ? "<null>" : r.Value(0, 0);
}

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgEnv().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    PrepareCluster();
  }
};

// ---- the libpq wrapper ----

TEST_F(PgTest, ParametersTravelTypedAndComeBackAsText) {
  auto c = ConnectAs(kTestDb, kRoleA, RolePassword());
  struct Case {
    TPgParam param;
    std::string expectedType;
    std::string expectedText;
  } cases[] = {
      {TPgParam::Int32(-2147483647 - 1), "integer", "-2147483648"},
      {TPgParam::Int64(9007199254740993LL), "bigint", "9007199254740993"},
      {TPgParam::Float(0.1 + 0.2), "double precision", "0.30000000000000004"},
      {TPgParam::Float(1e300), "double precision", "1e+300"},
      {TPgParam::Bool(true), "boolean", "t"},
  };
  for (const auto& tc : cases) {
    auto r = c->ExecParams("SELECT $1, pg_typeof($1)::text", {tc.param});
    EXPECT_EQ(r.IsNull(0, 0) ? "<null>" : std::string(r.Value(0, 0)), tc.expectedText) << tc.expectedType;
    EXPECT_EQ(r.Value(0, 1), tc.expectedType);
  }
  // Text goes untyped: the server reads it as the column it meets, as it
  // would a quoted literal.
  EXPECT_EQ(One(*c, "SELECT count(*)::text FROM (VALUES (42)) v(n) WHERE n = $1", {TPgParam::Text("42")}), "1");
  EXPECT_EQ(One(*c, "SELECT $1::text", {TPgParam::Text("São Paulo")}), "São Paulo");
  EXPECT_EQ(One(*c, "SELECT $1::int", {TPgParam::Null()}), "<null>");
  // The decimal form of a double reads back to the very same double.
  EXPECT_EQ(One(*c, "SELECT ($1 = 0.1::float8 + 0.2::float8)::text", {TPgParam::Float(0.1 + 0.2)}), "true");
}

TEST_F(PgTest, SessionSettingsApplyToAnOrdinaryRole) {
  auto c = ConnectAs(kTestDb, kRoleA, RolePassword());
  EXPECT_EQ(One(*c, "SHOW DateStyle"), "ISO, YMD");
  EXPECT_EQ(One(*c, "SHOW lc_monetary"), "C");
  EXPECT_EQ(One(*c, "SHOW client_encoding"), "UTF8");
  EXPECT_EQ(One(*c, "SELECT 1234.5::money::text"), "$1,234.50");
  EXPECT_EQ(One(*c, "SELECT DATE '2024-02-29'::text"), "2024-02-29");
  EXPECT_EQ(One(*c, "SELECT current_user::text"), kRoleA);
}

TEST_F(PgTest, ErrorsCarryThePrimaryMessageAndSqlState) {
  auto c = ConnectAs(kTestDb, kRoleA, RolePassword());
  try {
    c->Exec("SELECT 1/0");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "division by zero (SQLSTATE: 22012)");
    EXPECT_EQ(e.SqlState(), "22012");
  }
  try {
    c->ExecParams("SELECT * FROM nao_existe WHERE id = $1", {TPgParam::Int32(1)});
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "relation \"nao_existe\" does not exist (SQLSTATE: 42P01)");
  }
  // The connection is usable after a failed statement.
  EXPECT_EQ(One(*c, "SELECT 2"), "2");
}

TEST_F(PgTest, ConnectFailureIsOneLineWithoutSeverityMarker) {
  try {
    ConnectAs(kTestDb, kRoleA, "senha-errada");
    FAIL() << "connected";
  } catch (const EDatabaseError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("password authentication failed for user \"velmar_ut_pool_a\""), std::string::npos) << msg;
    EXPECT_EQ(msg.find("FATAL:"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    EXPECT_EQ(msg.find("senha-errada"), std::string::npos) << msg;
  }
}

TEST_F(PgTest, TerminatedBackendFailsTheNextStatementWithLibpqsText) {
  auto c = ConnectAs(kTestDb, kRoleA, RolePassword());
  TerminateBackend(c->BackendPid());
  EXPECT_TRUE(c->IsConnected()) << "libpq only notices when it uses the socket";
  try {
    c->Exec("SELECT 1");
    FAIL() << "statement ran on a terminated backend";
  } catch (const EDatabaseError& e) {
    const auto reason = ClassifyReason("EDatabaseError", e.what());
    EXPECT_TRUE(reason == TConnLostReason::clrServerRestart || reason == TConnLostReason::clrPostgresClosed)
        << e.what();
  }
  EXPECT_FALSE(c->IsConnected());
  try {
    c->Exec("SELECT 1");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("no connection to the server"), std::string::npos) << e.what();
  }
}

// ---- the pool ----

class PoolTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    unsetenv("VELMAR_DB_PASSWORD");
    LocalDBPasswordConfigured = false;
    LocalDBPassword.clear();
    logDir = std::filesystem::temp_directory_path() / ("velmar_pool_log_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(logDir);
    CreateConnDiag(logDir.string());
    ConnDiagCommand = "cliente.listar";
    pool = std::make_unique<TDatabaseManager>(PgEnv().Host, PgEnv().Port);
  }
  void TearDown() override {
    pool.reset();
    ReleaseConnDiag();
    ConnDiagCommand.clear();
    if (!logDir.empty()) std::filesystem::remove_all(logDir);
  }

  TConnectionInfo* Borrow(const std::string& client = "cli-1", const std::string& role = kRoleA,
                          const std::string& db = kTestDb) {
    return pool->GetConnection(client, db, role, RolePassword());
  }
  std::string ConnLog() { return ReadFile(ConnDiag->CurrentFileName()); }
  std::string Stat(const std::string& key) {
    // "Key: n" out of the statistics text
    const std::string s = pool->GetStatistics();
    const auto at = s.find(key + ": ");
    if (at == std::string::npos) return "?";
    const auto from = at + key.size() + 2;
    return s.substr(from, s.find_first_not_of("0123456789", from) - from);
  }

  std::filesystem::path logDir;
  std::unique_ptr<TDatabaseManager> pool;
};

TEST_F(PoolTest, StatisticsOfAnEmptyPool) {
  EXPECT_EQ(pool->GetStatistics(),
            "Database Manager:\r\nAtivas: 0 | Idle: 0 | Erro: 0\r\nTotal: 0 | Criadas: 0 | Fechadas: 0\r\n"
            "Reconexoes: 0 | Falhas: 0");
}

TEST_F(PoolTest, TwoStatementsInARowReuseOneEntry) {
  auto* first = Borrow();
  const int32_t id = first->ConnID();
  const int pid = first->Connection()->BackendPid();
  pool->ReleaseConnection(first);

  auto* second = Borrow();
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->ConnID(), id);
  EXPECT_EQ(second->Connection()->BackendPid(), pid);
  EXPECT_EQ(second->LastCommand(), "cliente.listar");
  EXPECT_EQ(pool->GetStatistics(),
            "Database Manager:\r\nAtivas: 1 | Idle: 0 | Erro: 0\r\nTotal: 1 | Criadas: 1 | Fechadas: 0\r\n"
            "Reconexoes: 0 | Falhas: 0");
  pool->ReleaseConnection(second);
  EXPECT_EQ(second->TotalCommands(), 2);
  EXPECT_EQ(second->TotalSelects(), 1) << "the test query runs on new connections only";
}

TEST_F(PoolTest, StatementsAtTheSameTimeGetTheirOwnEntries) {
  auto* a = Borrow();
  auto* b = Borrow();
  EXPECT_NE(a->ConnID(), b->ConnID());
  EXPECT_NE(a->Connection()->BackendPid(), b->Connection()->BackendPid());
  pool->ReleaseConnection(a);
  pool->ReleaseConnection(b);
  EXPECT_EQ(Stat("Idle"), "2");
}

TEST_F(PoolTest, ConcurrentBorrowersNeverShareAnEntry) {
  constexpr int kThreads = 4, kRounds = 40;
  std::mutex heldLock;
  std::set<TConnectionInfo*> held;  // entries lent right now
  std::atomic<int> shared{0}, failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string client = t % 2 ? "cli-1" : "cli-2";
      for (int i = 0; i < kRounds; ++i) {
        try {
          TPooledConnection c(*pool, client, kTestDb, kRoleA, RolePassword());
          {
            std::lock_guard<std::mutex> lk(heldLock);
            if (!held.insert(c.Entry()).second) ++shared;
          }
          if (One(*c.Conn(), "SELECT $1::text", {TPgParam::Int32(i)}) != std::to_string(i)) ++failures;
          std::lock_guard<std::mutex> lk(heldLock);
          held.erase(c.Entry());
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  std::thread housekeeping([&] {
    while (!stop) {
      pool->GetStatistics();
      pool->CloseClientConnections("cli-2");
      pool->CleanIdleConnections();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing of the housekeeping
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  housekeeping.join();
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Stat("Ativas"), "0");
  EXPECT_EQ(Stat("Falhas"), "0");
}

TEST_F(PoolTest, KeyIsClientDatabaseAndRole) {
  auto* a = Borrow("cli-1", kRoleA, kTestDb);
  const int32_t idA = a->ConnID();
  pool->ReleaseConnection(a);

  struct Case {
    const char* client;
    const char* role;
    const char* db;
    bool reuses;
  } cases[] = {
      {"cli-1", kRoleA, kTestDb, true},   {"cli-1", kRoleB, kTestDb, false},  // another role never runs on a's login
      {"cli-1", kRoleA, kOtherDb, false}, {"CLI-1", kRoleA, kTestDb, false},  // client ids compare exactly
      {"cli-2", kRoleA, kTestDb, false},
  };
  for (const auto& tc : cases) {
    auto* e = Borrow(tc.client, tc.role, tc.db);
    EXPECT_EQ(e->ConnID() == idA, tc.reuses) << tc.client << "/" << tc.role << "/" << tc.db;
    EXPECT_EQ(One(*e->Connection(), "SELECT current_user::text"), tc.role);
    EXPECT_EQ(One(*e->Connection(), "SELECT current_database()::text"), tc.db);
    pool->ReleaseConnection(e);
  }
  EXPECT_EQ(Stat("Criadas"), "5");
}

TEST_F(PoolTest, GiveBackRollsBackAnOpenTransaction) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
  } cases[] = {
      {"open", {"BEGIN", "INSERT INTO pool_probe VALUES (1)"}},
      {"failed", {"BEGIN", "INSERT INTO pool_probe VALUES (1)", "SELECT 1/0"}},
  };
  for (const auto& tc : cases) {
    auto* e = Borrow();
    for (const auto& sql : tc.statements) {
      try {
        e->Connection()->Exec(sql);
      } catch (const EDatabaseError&) {
      }
    }
    ASSERT_TRUE(e->Connection()->InTransaction()) << tc.name;
    pool->ReleaseConnection(e);

    auto* next = Borrow();
    EXPECT_EQ(next, e) << tc.name;
    EXPECT_EQ(next->Connection()->TransactionStatus(), PQTRANS_IDLE) << tc.name;
    EXPECT_EQ(One(*next->Connection(), "SELECT count(*)::text FROM pool_probe"), "0") << tc.name;
    pool->ReleaseConnection(next);
  }
}

TEST_F(PoolTest, ReconnectsAnEntryWhoseBackendWasTerminated) {
  auto* e = Borrow();
  const int32_t id = e->ConnID();
  const int oldPid = e->Connection()->BackendPid();
  pool->ReleaseConnection(e);
  TerminateBackend(oldPid);

  // libpq has not noticed yet: the borrow hands the entry out and the
  // statement fails (the command base's retry takes it from there).
  e = Borrow();
  EXPECT_THROW(e->Connection()->Exec("SELECT 1"), EDatabaseError);
  pool->ReleaseConnection(e);

  // Now the connection reports itself closed, and the borrow rebuilds it.
  e = Borrow();
  EXPECT_EQ(e->ConnID(), id);
  EXPECT_NE(e->Connection()->BackendPid(), oldPid);
  EXPECT_EQ(One(*e->Connection(), "SELECT current_user::text"), kRoleA);
  EXPECT_EQ(e->State(), TConnectionState::csInUse);
  EXPECT_EQ(e->TotalReconnects(), 1);
  pool->ReleaseConnection(e);
  EXPECT_EQ(Stat("Reconexoes"), "1");
  EXPECT_EQ(Stat("Falhas"), "0");
  EXPECT_NE(ConnLog().find("] RECONNECTED  #" + std::to_string(id) + "  cli-1/" + kTestDb + "  Tentativa=1  t="),
            std::string::npos)
      << ConnLog();
}

TEST_F(PoolTest, RecreateConnectionOnAHeldEntryCountsAReconnection) {
  auto* e = Borrow();
  const int oldPid = e->Connection()->BackendPid();
  pool->RecreateConnection(e);
  EXPECT_NE(e->Connection()->BackendPid(), oldPid);
  EXPECT_TRUE(e->InUse());
  pool->ReleaseConnection(e);
  EXPECT_EQ(Stat("Reconexoes"), "1");
}

class ReconnectFailTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (!IsSkipped()) AllowLogin(true);
  }
  void TearDown() override {
    if (PgEnv().Present) AllowLogin(true);
    PoolTest::TearDown();
  }
  static void AllowLogin(bool allow) {
    auto admin = Admin();
    admin->Exec(std::string("ALTER ROLE ") + kRoleC +
                (allow ? " LOGIN PASSWORD " + Literal(*admin, RolePassword()) : std::string(" NOLOGIN")));
  }
};

TEST_F(ReconnectFailTest, EntryThatCannotReconnectIsDroppedAndTheCallerTold) {
  pool->SetMaxReconnectAttempts(2);
  auto* e = Borrow("cli-1", kRoleC);
  const int32_t id = e->ConnID();
  e->SetLastQuery("SELECT * FROM pool_probe");
  pool->ReleaseConnection(e);

  AllowLogin(false);
  TerminateBackend(e->Connection()->BackendPid());
  e = Borrow("cli-1", kRoleC);
  EXPECT_THROW(e->Connection()->Exec("SELECT 1"), EDatabaseError);
  pool->ReleaseConnection(e);

  // One attempt per borrow, none asleep: between attempts the database's
  // back-off (1 s, then 2 s) answers at once with the same text.
  auto refused = [&](const char* what) {
    const uint64_t t0 = TickMs();
    try {
      Borrow("cli-1", kRoleC);
      ADD_FAILURE() << "borrowed a dead entry: " << what;
    } catch (const EDatabaseError& ex) {
      EXPECT_STREQ(ex.what(), "Não foi possível conectar ao banco de dados") << what;
    }
    EXPECT_LT(TickMs() - t0, 900u) << what << ": no thread sleeps between attempts";
  };
  refused("first attempt");
  EXPECT_EQ(Stat("Total"), "1") << "kept for its next attempt";
  refused("within the back-off");
  EXPECT_EQ(ConnLog().find("  Tentativa..: 2/2\n"), std::string::npos) << "no attempt during the back-off";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the 1-s back-off: the pool's own clock
  // The 2-s pause the second failure starts ends no sooner than 2 s after this.
  const uint64_t secondAttempt = TickMs();
  refused("second and last attempt");
  const uint64_t secondFailed = TickMs();
  EXPECT_EQ(Stat("Total"), "0") << "the dead entry is not kept";
  EXPECT_EQ(Stat("Falhas"), "1");
  EXPECT_EQ(Stat("Fechadas"), "1");

  const std::string log = ConnLog();
  EXPECT_NE(log.find("] CONNECTION LOST\n  Conn#......: " + std::to_string(id) + "\n  Cliente....: cli-1\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  Última SQL.: SELECT * FROM pool_probe\n"), std::string::npos);
  EXPECT_NE(log.find("  Tentativa..: 1/2\n"), std::string::npos);
  EXPECT_NE(log.find("  Tentativa..: 2/2\n"), std::string::npos);
  EXPECT_NE(log.find("  Contadores.: Cmds=2  SELs=1  Reconn=0  Falhas=2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  --- BLACK BOX (últimos eventos antes da queda) ---\n"), std::string::npos);
  EXPECT_NE(log.find("] RECONNECT FAILED — CONN DEAD\n  Conn#.....: " + std::to_string(id) +
                     "\n  Cliente...: cli-1  DB: " + kTestDb +
                     "\n  Causa.....: Unknown\n  Exc.Class.: ReconnectFailed\n"
                     "  Exc.Msg...: Todas as tentativas esgotadas\n"),
            std::string::npos)
      << log;

  // Right after the second failure in a row its database is paused for 2 s:
  // past the first second the borrow still fails at once. A machine too
  // slow to ask within the 2 s cannot tell, and only the end is checked.
  AllowLogin(true);
  if (const uint64_t now = TickMs(); now < secondFailed + 1100)
    std::this_thread::sleep_for(std::chrono::milliseconds(secondFailed + 1100 - now));  // the pool's own clock
  e = nullptr;
  try {
    e = Borrow("cli-1", kRoleC);
  } catch (const EDatabaseUnavailable&) {
  }
  if (TickMs() < secondAttempt + 2000) EXPECT_EQ(e, nullptr) << "borrowed within the 2-s pause";
  // Once the pause is over and the role may log in again, the next borrow
  // gets a fresh entry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!e) {
    try {
      e = Borrow("cli-1", kRoleC);
    } catch (const EDatabaseUnavailable&) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still paused";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling
    }
  }
  EXPECT_NE(e->ConnID(), id);
  pool->ReleaseConnection(e);
}

TEST_F(PoolTest, FailedNewConnectionNeverReachesThePool) {
  try {
    pool->GetConnection("cli-1", "velmar_ut_nao_existe", kRoleA, RolePassword());
    FAIL() << "connected to a missing database";
  } catch (const EDatabaseUnavailable& e) {
    // The client reads no host or port; the driver's text stays for the log.
    EXPECT_STREQ(e.what(), "banco de dados indisponível");
    EXPECT_NE(e.Detail().find("database \"velmar_ut_nao_existe\" does not exist"), std::string::npos) << e.Detail();
  }
  EXPECT_EQ(pool->GetStatistics(),
            "Database Manager:\r\nAtivas: 0 | Idle: 0 | Erro: 0\r\nTotal: 0 | Criadas: 1 | Fechadas: 0\r\n"
            "Reconexoes: 0 | Falhas: 1");
}

// A connect that failed pauses new connects of its client, database and role
// only: the next borrow of that key fails at once, other keys go on.
TEST_F(PoolTest, FailedConnectPausesOnlyItsOwnKey) {
  auto tryMissing = [&] {
    try {
      pool->GetConnection("cli-1", "velmar_ut_nao_existe", kRoleA, RolePassword());
    } catch (const EDatabaseUnavailable& e) {
      EXPECT_STREQ(e.what(), "banco de dados indisponível");
      return;
    }
    ADD_FAILURE() << "connected to a missing database";
  };
  tryMissing();
  EXPECT_EQ(Stat("Falhas"), "1");
  const uint64_t t0 = TickMs();
  tryMissing();
  EXPECT_LT(TickMs() - t0, 200u) << "a paused key fails without a connect";
  EXPECT_EQ(Stat("Falhas"), "1");
  auto* other = Borrow("cli-1");  // another database of the same client
  pool->ReleaseConnection(other);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the 1-s pause: the pool's own clock
  tryMissing();
  EXPECT_EQ(Stat("Falhas"), "2") << "after the pause the connect is tried again";

  // A role that does not exist pauses its own connects, never those of the
  // real role on the same client and database.
  EXPECT_THROW(pool->GetConnection("cli-9", kTestDb, "3D000", RolePassword()), EDatabaseUnavailable);
  auto* real = Borrow("cli-9");
  pool->ReleaseConnection(real);
}

TEST_F(PoolTest, CapClosesTheLeastRecentlyUsedIdleEntry) {
  pool->SetMaxConnections(2);
  pool->SetEvictIdleSeconds(0);
  auto* a = Borrow("cli-1");
  pool->ReleaseConnection(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing: a later use stamp for b
  auto* b = Borrow("cli-2");
  const int32_t bId = b->ConnID();
  pool->ReleaseConnection(b);
  auto* c = Borrow("cli-3");
  EXPECT_EQ(Stat("Total"), "2");
  EXPECT_EQ(Stat("Fechadas"), "1");
  pool->ReleaseConnection(c);
  auto* again = Borrow("cli-2");
  EXPECT_EQ(again->ConnID(), bId) << "the newer idle entry stayed";
  pool->ReleaseConnection(again);
  EXPECT_NE(ConnLog().find("Motivo=pool-limit"), std::string::npos);
}

TEST_F(PoolTest, AtTheCapWithNothingIdleABorrowWaitsForAGiveBack) {
  pool->SetMaxConnections(1);
  pool->SetEvictIdleSeconds(0);
  auto* held = Borrow("cli-1");
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // pacing: the give-back comes later
    pool->ReleaseConnection(held);
  });
  const uint64_t t0 = TickMs();
  auto* e = Borrow("cli-2");
  EXPECT_GE(TickMs() - t0, 400u);
  giver.join();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Stat("Total"), "1");

  // Nothing comes back: after 10 s the borrow gives up.
  const uint64_t t1 = TickMs();
  try {
    Borrow("cli-3");
    ADD_FAILURE() << "borrowed beyond the cap";
  } catch (const EDatabaseError& ex) {
    EXPECT_STREQ(ex.what(), "Conexão não disponível");
  }
  EXPECT_GE(TickMs() - t1, 9900u);
  pool->ReleaseConnection(e);
}

// At the cap another tenant's idle entry is closed only once it has been
// idle a while; meanwhile the borrowers wait, and are served in arrival order.
TEST_F(PoolTest, AtTheCapOnlyAnEntryIdleAWhileIsClosedAndBorrowersTakeTurns) {
  pool->SetMaxConnections(1);
  pool->SetEvictIdleSeconds(1);
  pool->ReleaseConnection(Borrow("cli-1"));
  const uint64_t released = TickMs();
  std::vector<std::string> served;
  std::mutex servedLock;
  auto borrower = [&](const std::string& client) {
    TConnectionInfo* e = Borrow(client);
    {
      std::lock_guard<std::mutex> g(servedLock);
      served.push_back(client);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // holds it a moment: part of the scenario
    pool->ReleaseConnection(e);
  };
  std::thread second([&] { borrower("cli-2"); });
  // cli-2 waits its turn before cli-3 arrives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool->WaitingBorrowers() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread third([&] { borrower("cli-3"); });
  second.join();
  const uint64_t waited = TickMs() - released;
  third.join();
  EXPECT_GE(waited, 950u) << "cli-1's entry was closed before it had been idle 1 s";
  EXPECT_LT(waited, 5000u);
  EXPECT_EQ(served, (std::vector<std::string>{"cli-2", "cli-3"}));
  EXPECT_EQ(Stat("Total"), "1");
  EXPECT_EQ(Stat("Fechadas"), "2");
}

TEST_F(PoolTest, CapFromTheServersMaxConnectionsLessTheReserve) {
  const int serverMax = std::atoi(Admin()->Exec("SHOW max_connections").Value(0, 0));
  pool->CapFromServer(7);
  EXPECT_EQ(pool->MaxConnections(), 64) << "the default until a connect reads it";
  pool->ReleaseConnection(Borrow("cli-1"));
  EXPECT_EQ(pool->MaxConnections(), std::max(1, serverMax - 7));
}

TEST_F(PoolTest, CloseClientConnectionsLeavesEntriesInUseAlone) {
  auto* held = Borrow("cli-1");
  auto* idle = Borrow("cli-1", kRoleA, kOtherDb);
  pool->ReleaseConnection(idle);
  auto* other = Borrow("cli-2");
  pool->ReleaseConnection(other);

  pool->CloseClientConnections("cli-1");
  EXPECT_EQ(Stat("Total"), "2");
  EXPECT_EQ(Stat("Fechadas"), "1");
  EXPECT_EQ(Stat("Ativas"), "1");
  // The holder goes on undisturbed and gives it back as usual.
  EXPECT_EQ(One(*held->Connection(), "SELECT 7"), "7");
  pool->ReleaseConnection(held);
  EXPECT_EQ(Borrow("cli-1"), held);
  pool->ReleaseConnection(held);
  EXPECT_EQ(Borrow("cli-2"), other);
  pool->ReleaseConnection(other);
}

// Whether the log holds `line` as written for a quick machine: its uptimes
// and idle times may be whatever this machine took.
static bool LogHasLine(const std::string& log, const std::string& line) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern = std::regex_replace(line, special, R"(\$&)");
  pattern = std::regex_replace(pattern, std::regex("Uptime=00:00:00"), R"(Uptime=\d\d:\d\d:\d\d)");
  pattern = std::regex_replace(pattern, std::regex("Idle=agora"), "Idle=.+?");
  return std::regex_search(log, std::regex(pattern));
}

TEST_F(PoolTest, IdleCleanupClosesIdleEntriesOnly) {
  auto* held = Borrow("cli-1");
  pool->ReleaseConnection(Borrow("cli-2"));
  pool->ReleaseConnection(Borrow("cli-3"));

  pool->CleanIdleConnections();  // default timeout: nothing is old enough
  EXPECT_EQ(Stat("Total"), "3");

  pool->SetIdleTimeout(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing: the entries' last use is in the past
  pool->CleanIdleConnections();
  EXPECT_EQ(Stat("Total"), "1");
  EXPECT_EQ(Stat("Fechadas"), "2");
  EXPECT_EQ(One(*held->Connection(), "SELECT 1"), "1");
  pool->ReleaseConnection(held);

  const std::string log = ConnLog();
  EXPECT_NE(log.find("] POOL  Total=3  InUso=1  Idle=2  Reconn=0  PerdidaHoje=0\n"), std::string::npos) << log;
  EXPECT_TRUE(LogHasLine(log, "  cli-2/" + std::string(kTestDb) +
                                  "  Motivo=idle-timeout  Uptime=00:00:00  Cmds=1  SELs=1  Reconn=0  Falhas=0\n"))
      << log;
  EXPECT_EQ(log.find("  cli-1/" + std::string(kTestDb) + "  Motivo="), std::string::npos);
}

TEST_F(PoolTest, ConnectionLogRecordsCreationAndNoLinePerBorrow) {
  auto* e = Borrow();
  const std::string n = std::to_string(e->ConnID());
  pool->ReleaseConnection(e);
  ConnDiagCommand = "produto.listar";
  pool->ReleaseConnection(Borrow());

  const std::string log = ConnLog();
  const std::string sep(48, '-');
  EXPECT_NE(log.find("\n" + sep + "\n["), std::string::npos);
  EXPECT_NE(log.find("] CREATED  #" + n + "\n  Cliente.: cli-1  DB: " + kTestDb +
                     "\n  Criada..: " + FormatDateTime("yyyy-mm-dd", e->CreatedAt())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\n  Estado..: CREATED\n" + sep + "\n"), std::string::npos);
  // Borrowing and giving back, once per request, write nothing.
  EXPECT_EQ(log.find("] BORROW  #"), std::string::npos) << log;
  EXPECT_EQ(log.find("] RETURN  #"), std::string::npos) << log;
  // A fast test query leaves no line.
  EXPECT_EQ(log.find("] PING  #"), std::string::npos);
}

TEST_F(PoolTest, UnwritableLogFolderLeavesThePoolWorking) {
  pool.reset();
  ReleaseConnDiag();
  // A folder below a regular file can be neither created nor written, even by root.
  std::filesystem::create_directories(logDir);
  const auto blocker = logDir / "arquivo";
  std::ofstream(blocker) << "x";
  CreateConnDiag((blocker / "logs").string());
  pool = std::make_unique<TDatabaseManager>(PgEnv().Host, PgEnv().Port);

  auto* e = Borrow();
  EXPECT_EQ(One(*e->Connection(), "SELECT 3"), "3");
  pool->ReleaseConnection(e);
  EXPECT_EQ(Borrow(), e);
  pool->ReleaseConnection(e);
  pool->SetIdleTimeout(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing: the entries' last use is in the past
  EXPECT_NO_THROW(pool->CleanIdleConnections());
  EXPECT_EQ(Stat("Total"), "0");
  EXPECT_FALSE(std::filesystem::exists(ConnDiag->CurrentFileName()));
}

TEST_F(PoolTest, WithoutConnectionLogThePoolReportsNothing) {
  pool.reset();
  ReleaseConnDiag();
  pool = std::make_unique<TDatabaseManager>(PgEnv().Host, PgEnv().Port);
  auto* e = Borrow();
  pool->ReleaseConnection(e);
  pool->CleanIdleConnections();
  EXPECT_EQ(Stat("Idle"), "1");
}

TEST_F(PoolTest, AddressComesFromTheServerConfigurationOnly) {
  pool->SetDatabaseConfig("10.0.0.9", 6543);
  EXPECT_EQ(pool->Host(), PgEnv().Host == "localhost" ? "127.0.0.1" : PgEnv().Host);
  EXPECT_EQ(pool->Port(), PgEnv().Port);
}

// ---- pure settings, no database needed ----

TEST(PoolSettings, HostNormalisation) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {{"", "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"LocalHost", "127.0.0.1"}, {"db.interno", "db.interno"}};
  for (const auto& tc : cases) {
    TDatabaseManager pool(tc.given, 5432);
    EXPECT_EQ(pool.Host(), tc.expected) << tc.given;
  }
}

TEST(PoolSettings, EffectivePassword) {
  const std::string savedPw = LocalDBPassword;
  const bool savedConfigured = LocalDBPasswordConfigured;
  // clang-format off
  struct Case {
    bool configured;
    const char* iniPassword;
    const char* env;  // nullptr: unset
    const char* caller;
    const char* expected;
  } cases[] = {
      {true, "ini", "env", "caller", "ini"},
      {true, "", "env", "caller", ""},  // an empty key still wins: it was configured
      {false, "", "env", "caller", "env"},
      {false, "", nullptr, "caller", "caller"},
      {false, "", nullptr, "", ""},
  };
  // clang-format on
  for (const auto& tc : cases) {
    LocalDBPasswordConfigured = tc.configured;
    LocalDBPassword = tc.iniPassword;
    if (tc.env)
      setenv("VELMAR_DB_PASSWORD", tc.env, 1);
    else
      unsetenv("VELMAR_DB_PASSWORD");
    EXPECT_EQ(TDatabaseManager::EffectivePassword(tc.caller), tc.expected);
  }
  unsetenv("VELMAR_DB_PASSWORD");
  LocalDBPassword = savedPw;
  LocalDBPasswordConfigured = savedConfigured;
}

}  // namespace
}  // namespace velmar
