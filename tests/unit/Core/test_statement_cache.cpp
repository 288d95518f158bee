// Prepared statements per pooled connection, against a real PostgreSQL:
// reuse across requests, re-preparing after DDL changed a result type or a
// statement went missing, a fresh cache after a reconnect, eviction at the
// bound, and errors exactly as the unprepared path gives them.
//
// Needs VELMAR_TEST_PGHOST, VELMAR_TEST_PGPORT, VELMAR_TEST_PGUSER (a
// superuser) and VELMAR_TEST_PGPASSWORD; skipped without them.

#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uClientSession.h"
#include "uDatabaseManager.h"
#include "uServerConfig.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velmar {
namespace {

using test::ConnectAs;

const test::TPgEnv& Env() { return test::PgEnv(); }

// One role and database per test process, dropped at exit.
struct TCacheDb {
  std::string Name, Password;
  bool Made = false;
};

TCacheDb& CacheDb() {
  static TCacheDb d;
  return d;
}

void MakeCacheDb() {
  TCacheDb& d = CacheDb();
  if (d.Made) return;
  d.Name = ToLower("velmar_ut_stmt_" + std::to_string(::getpid()) + "_" + NewGuidText().substr(1, 8));
  d.Password = NewGuidText().substr(1, 36);
  auto admin = ConnectAs("postgres", Env().User, Env().Password);
  admin->Exec("CREATE ROLE " + d.Name + " LOGIN NOSUPERUSER PASSWORD '" + d.Password + "'");
  admin->Exec("CREATE DATABASE " + d.Name + " OWNER " + d.Name);
  d.Made = true;
}

class CacheCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    TCacheDb& d = CacheDb();
    if (!d.Made) return;
    try {
      auto admin = ConnectAs("postgres", Env().User, Env().Password);
      admin->Exec("DROP DATABASE IF EXISTS " + d.Name + " WITH (FORCE)");
      admin->Exec("DROP ROLE IF EXISTS " + d.Name);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "statement cache cleanup failed: %s\n", e.what());
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kCacheEnv = ::testing::AddGlobalTestEnvironment(new CacheCleanup);

class TProbe : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;
  TServerResponsePtr Execute(const std::string&, const json::object&) override { return nullptr; }
};

// The statements of the cache prepared on a connection, as the server lists
// them (the server's own fixed texts, BEGIN and the like, not counted).
int64_t ServerStatements(TPgConnection& c) {
  return std::stoll(c.Exec("SELECT count(*) FROM pg_prepared_statements WHERE name NOT LIKE 'velmar_f%'").Value(0, 0));
}

class StatementCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Env().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    MakeCacheDb();
    SavedPw = LocalDBPassword;
    SavedConfigured = LocalDBPasswordConfigured;
    LocalDBPassword = CacheDb().Password;
    LocalDBPasswordConfigured = true;
    Sessions = std::make_unique<TClientSessionManager>(30, 5, 60);
    Pool = std::make_unique<TDatabaseManager>(Env().Host, Env().Port);
    // A client of its own per test: its pool entries are new connections.
    Client = "cli_stmt_" + NewGuidText().substr(1, 8);
    Token = Sessions->CreateSessionForUser(Client, 7, 1, "Empresa", CacheDb().Name, CacheDb().Name);
    Owner = ConnectAs(CacheDb().Name, CacheDb().Name, CacheDb().Password);
    Table = "t_" + NewGuidText().substr(1, 8);
    Owner->Exec("CREATE TABLE " + Table + " (id int PRIMARY KEY, nome text)");
    Owner->Exec("INSERT INTO " + Table + " VALUES (1, 'um'), (2, 'dois')");
  }
  void TearDown() override {
    Owner.reset();
    Pool.reset();
    Sessions.reset();
    if (Env().Present) {
      LocalDBPassword = SavedPw;
      LocalDBPasswordConfigured = SavedConfigured;
    }
  }

  // One request: a command object for one statement, as the router makes them.
  json::array Request(const std::string& sql, const TSqlParams& params = {}) {
    TProbe cmd(Sessions.get(), Pool.get(), Token);
    return cmd.ExecuteQuery(sql, params);
  }

  // The pooled connection the requests run on (one at a time, so one entry).
  template <class F>
  void WithEntry(F f) {
    TPooledConnection conn(*Pool, Client, CacheDb().Name, CacheDb().Name, "");
    f(*conn.Conn());
  }

  std::unique_ptr<TClientSessionManager> Sessions;
  std::unique_ptr<TDatabaseManager> Pool;
  std::unique_ptr<TPgConnection> Owner;
  std::string Client, Token, Table, SavedPw;
  bool SavedConfigured = false;
};

TEST_F(StatementCache, ReusedAcrossRequestsOnOneConnection) {
  const std::string sql = "SELECT nome FROM " + Table + " WHERE id = :id";
  for (int round = 0; round < 3; ++round) {
    json::array rows = Request(sql, {"id", 1 + round % 2});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().as_object().at("nome"), json::value(round % 2 ? "dois" : "um"));
  }
  // The same text with a text parameter is a statement of its own: the
  // server reads an untyped value by the column's type.
  EXPECT_EQ(Request(sql, {"id", "2"}).size(), 1u);
  // DDL and transaction control run unprepared.
  TProbe(Sessions.get(), Pool.get(), Token).ExecuteCommand("CREATE TABLE IF NOT EXISTS " + Table + " (id int)");

  WithEntry([&](TPgConnection& c) {
    EXPECT_EQ(c.PrepareCount(), 2u);
    EXPECT_EQ(c.StatementCacheSize(), 2u);
    auto r = c.Exec(
        "SELECT name, statement FROM pg_prepared_statements WHERE name NOT LIKE 'velmar_f%' ORDER BY prepare_time");
    ASSERT_EQ(r.Rows(), 2);
    EXPECT_EQ(std::string(r.Value(0, 1)), "SELECT nome FROM " + Table + " WHERE id = $1");
    EXPECT_NE(std::string(r.Value(0, 0)), std::string(r.Value(1, 0)));
  });

  // A text without parameters is prepared when it comes back a second time.
  const std::string count = "SELECT count(*) AS n FROM " + Table;
  for (uint64_t expected : {2u, 3u, 3u}) {
    EXPECT_EQ(Request(count).front().as_object().at("n"), json::value(2));
    WithEntry([&](TPgConnection& c) { EXPECT_EQ(c.PrepareCount(), expected); });
  }
}

TEST_F(StatementCache, OneCacheServesTheScopeAndTheSingleStatements) {
  // A command's transaction scope pins one pooled connection; its statements
  // use that connection's cache like the statements borrowed one by one.
  const std::string sql = "UPDATE " + Table + " SET nome = :nome WHERE id = :id";
  TProbe cmd(Sessions.get(), Pool.get(), Token);
  cmd.ExecuteCommand(sql, {"nome", "antes", "id", 1});
  {
    TTransactionScope scope(cmd);
    EXPECT_EQ(cmd.ExecuteCommand(sql, {"nome", "um", "id", 1}), 1);
    EXPECT_EQ(cmd.ExecuteCommand(sql, {"nome", "dois", "id", 2}), 1);
    scope.Commit();
  }
  {
    TTransactionScope scope(cmd);
    cmd.ExecuteCommand(sql, {"nome", "desfeito", "id", 1});
  }  // rolled back
  EXPECT_EQ(JsonToWire(Request("SELECT nome FROM " + Table + " ORDER BY id")),
            R"([{ "nome" : "um" }, { "nome" : "dois" }])");
  WithEntry([](TPgConnection& c) {
    EXPECT_EQ(c.PrepareCount(), 1u);  // the update; the list ran once, unprepared
    EXPECT_EQ(ServerStatements(c), 1);
  });
}

TEST_F(StatementCache, RePreparedWhenTheResultTypeChangedOrTheStatementIsGone) {
  const std::string sql = "SELECT * FROM " + Table + " WHERE id = :id";
  EXPECT_EQ(JsonToWire(Request(sql, {"id", 1})), R"([{ "id" : 1, "nome" : "um" }])");

  // Another connection changes the table: the cached plan's columns no
  // longer hold ("cached plan must not change result type").
  Owner->Exec("ALTER TABLE " + Table + " ADD COLUMN valor numeric DEFAULT 2.5");
  EXPECT_EQ(JsonToWire(Request(sql, {"id", 1})), R"([{ "id" : 1, "nome" : "um", "valor" : 2.5 }])");
  Owner->Exec("ALTER TABLE " + Table + " ALTER COLUMN id TYPE bigint");
  EXPECT_EQ(JsonToWire(Request(sql, {"id", 1})), R"([{ "id" : 1, "nome" : "um", "valor" : 2.5 }])");

  // Statements dropped behind the cache's back (a client's own SQL).
  WithEntry([](TPgConnection& c) { c.Exec("DEALLOCATE ALL"); });
  EXPECT_EQ(Request(sql, {"id", 2}).size(), 1u);

  WithEntry([](TPgConnection& c) {
    EXPECT_EQ(c.PrepareCount(), 4u);
    EXPECT_EQ(c.StatementCacheSize(), 1u);
    EXPECT_EQ(ServerStatements(c), 1);
  });
}

TEST_F(StatementCache, InsideATransactionTheStaleStatementFailsOnce) {
  auto c = ConnectAs(CacheDb().Name, CacheDb().Name, CacheDb().Password);
  const std::string sql = "SELECT * FROM " + Table + " WHERE id = $1";
  c->ExecPrepared(sql, {TPgParam::Int32(1)});
  c->Exec("BEGIN");
  Owner->Exec("ALTER TABLE " + Table + " ADD COLUMN extra text");
  try {
    c->ExecPrepared(sql, {TPgParam::Int32(1)});
    FAIL() << "stale statement ran inside the transaction";
  } catch (const EDatabaseError& e) {
    // The server aborted the transaction; running it again would hide that.
    EXPECT_EQ(e.SqlState(), "0A000");
  }
  c->Exec("ROLLBACK");
  EXPECT_EQ(c->ExecPrepared(sql, {TPgParam::Int32(1)}).Cols(), 3);
  EXPECT_EQ(c->PrepareCount(), 2u);
  EXPECT_EQ(ServerStatements(*c), 1);  // the stale one was deallocated once the transaction ended
}

// A function that raises the stale statement's SQLSTATE after doing its
// work: the statement ran, so it is answered with its error, never run again.
TEST_F(StatementCache, AStatementWhoseFunctionFailsAfterItsWorkRunsOnce) {
  const std::string seq = Table + "_seq";
  const std::string fn = Table + "_falha";
  Owner->Exec("CREATE SEQUENCE " + seq);
  Owner->Exec("CREATE FUNCTION " + fn + "(k int) RETURNS int LANGUAGE plpgsql AS $f$ BEGIN PERFORM nextval('" + seq +
              "'); IF k = 2 THEN RAISE EXCEPTION 'falhou depois de gravar' USING ERRCODE = '0A000'; END IF; " +
              "RETURN k; END $f$");
  auto c = ConnectAs(CacheDb().Name, CacheDb().Name, CacheDb().Password);
  const std::string sql = "SELECT " + fn + "($1)";
  EXPECT_EQ(c->ExecPrepared(sql, {TPgParam::Int32(1)}).Rows(), 1);
  EXPECT_THROW(c->ExecPrepared(sql, {TPgParam::Int32(2)}), EDatabaseError);
  EXPECT_EQ(Owner->Exec("SELECT last_value FROM " + seq).Value(0, 0), std::string("2"));
  EXPECT_EQ(c->PrepareCount(), 1u);
}

TEST_F(StatementCache, AReconnectStartsWithAnEmptyCache) {
  const std::string sql = "SELECT nome FROM " + Table + " WHERE id = :id";
  Request(sql, {"id", 1});
  int pid = 0;
  WithEntry([&](TPgConnection& c) { pid = c.BackendPid(); });
  Owner->ExecParams("SELECT pg_terminate_backend($1)", {TPgParam::Int32(pid)});
  for (int i = 0; i < 600; ++i) {  // up to 30 s
    auto r = Owner->ExecParams("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {TPgParam::Int32(pid)});
    if (r.Rows() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The command base's retry re-creates the connection; the statement is
  // prepared on the new one.
  json::array rows = Request(sql, {"id", 2});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().as_object().at("nome"), json::value("dois"));
  WithEntry([&](TPgConnection& c) {
    EXPECT_NE(c.BackendPid(), pid);
    EXPECT_EQ(c.PrepareCount(), 1u);
    EXPECT_EQ(ServerStatements(c), 1);
  });
}

TEST_F(StatementCache, TheLeastRecentlyUsedGoesAtTheBound) {
  auto c = ConnectAs(CacheDb().Name, CacheDb().Name, CacheDb().Password);
  c->SetStatementCacheCapacity(3);
  auto run = [&](int k) { c->ExecPrepared("SELECT " + std::to_string(k) + " + $1::int AS v", {TPgParam::Int32(k)}); };
  for (int k = 1; k <= 5; ++k) run(k);
  EXPECT_EQ(c->StatementCacheSize(), 3u);
  EXPECT_EQ(ServerStatements(*c), 3);  // the evicted ones are deallocated on the server too
  EXPECT_EQ(c->PrepareCount(), 5u);
  run(3);  // kept: no new prepare, and it becomes the most recent
  EXPECT_EQ(c->PrepareCount(), 5u);
  run(1);  // evicted: prepared again, pushing out 4, the least recent
  EXPECT_EQ(c->PrepareCount(), 6u);
  run(5);
  run(3);
  EXPECT_EQ(c->PrepareCount(), 6u);
  run(4);
  EXPECT_EQ(c->PrepareCount(), 7u);

  c->SetStatementCacheCapacity(0);  // off: everything runs unprepared
  EXPECT_EQ(ServerStatements(*c), 0);
  run(9);
  EXPECT_EQ(c->PrepareCount(), 7u);
}

TEST_F(StatementCache, ErrorsAreThoseOfTheUnpreparedPath) {
  auto plain = ConnectAs(CacheDb().Name, CacheDb().Name, CacheDb().Password);
  auto cached = ConnectAs(CacheDb().Name, CacheDb().Name, CacheDb().Password);
  struct Case {
    std::string sql;
    std::vector<TPgParam> params;
  } cases[] = {
      {"SELEC 1", {}},
      {"SELECT * FROM nao_existe WHERE id = $1", {TPgParam::Int32(1)}},
      {"SELECT $1::int", {TPgParam::Text("x")}},
      {"INSERT INTO " + Table + " (id, nome) VALUES ($1, $2)", {TPgParam::Int32(1), TPgParam::Text("de novo")}},
      {"SELECT nome FROM " + Table + " WHERE id = $1", {TPgParam::Text("abc")}},
      {"SELECT 1/$1", {TPgParam::Int32(0)}},
      {"SELECT 1; SELECT 2", {}},
  };
  for (const auto& tc : cases) {
    for (int round = 0; round < 2; ++round) {  // on the first use and once the text is cached
      std::string want, got, wantState, gotState;
      try {
        plain->ExecParams(tc.sql, tc.params);
      } catch (const EDatabaseError& e) {
        want = e.what();
        wantState = e.SqlState();
      }
      try {
        cached->ExecPrepared(tc.sql, tc.params);
      } catch (const EDatabaseError& e) {
        got = e.what();
        gotState = e.SqlState();
      }
      EXPECT_FALSE(want.empty()) << tc.sql;
      EXPECT_EQ(got, want) << tc.sql;
      EXPECT_EQ(gotState, wantState) << tc.sql;
    }
  }
  // Results match as well, column types included.
  TPgResult a = plain->ExecParams("SELECT id, nome FROM " + Table + " WHERE id = $1", {TPgParam::Text("2")});
  TPgResult b = cached->ExecPrepared("SELECT id, nome FROM " + Table + " WHERE id = $1", {TPgParam::Text("2")});
  ASSERT_EQ(b.Rows(), 1);
  EXPECT_EQ(std::string(b.Value(0, 1)), std::string(a.Value(0, 1)));
  EXPECT_EQ(b.ColType(0), a.ColType(0));
}

// Statements sent as one sequence in an open transaction: each fails where
// it stands, so a savepoint sent ahead of a refused statement still takes the
// transaction back; a text the server refused is not kept; a stale one is
// prepared afresh on its next use.
TEST_F(StatementCache, ASequenceFailsWhereItsStatementStands) {
  auto c = ConnectAs(CacheDb().Name, CacheDb().Name, CacheDb().Password);
  const std::string insert = "INSERT INTO " + Table + " (id, nome) VALUES ($1, $2)";
  const std::string missing = "INSERT INTO nao_existe (id) VALUES ($1)";
  const auto sequence = [&](const std::string& sql, int32_t id) {
    std::vector<TPgPipelineItem> items;
    items.push_back(TPgPipelineItem{"SAVEPOINT sp", {}, {}, {}, true});
    items.push_back(TPgPipelineItem{sql, {TPgParam::Int32(id), TPgParam::Text("novo")}, {}, {}, false});
    if (sql == missing) items.back().Params.pop_back();
    items.push_back(TPgPipelineItem{"SELECT txid_current_if_assigned()", {}, {}, {}, true});
    c->ExecSequence(items);
    std::string state = "ok";
    for (const auto& item : items) {
      if (!item.Error) continue;
      try {
        std::rethrow_exception(item.Error);
      } catch (const EDatabaseError& e) {
        state = e.SqlState().empty() ? "não executada" : e.SqlState();
      }
      break;
    }
    return state;
  };
  struct Case {
    const char* Name;
    std::string Sql;
    int32_t Id;
    std::string State;  // the first failure of the sequence
    uint64_t Prepares;  // the cache's prepares so far
    size_t Cached;      // texts the cache holds
  };
  const Case cases[] = {
      {"new text, runs", insert, 3, "ok", 1, 1},
      {"cached text, refused row", insert, 1, "23505", 1, 1},
      {"text the server refuses", missing, 1, "42P01", 2, 1},
      {"cached text again", insert, 4, "ok", 2, 1},
  };
  c->Exec("BEGIN");
  for (const Case& tc : cases) {
    EXPECT_EQ(sequence(tc.Sql, tc.Id), tc.State) << tc.Name;
    // The savepoint went out ahead of the failure: the transaction goes on.
    if (tc.State != "ok") c->Exec("ROLLBACK TO SAVEPOINT sp");
    EXPECT_EQ(c->TransactionStatus(), PQTRANS_INTRANS) << tc.Name;
    EXPECT_EQ(c->PrepareCount(), tc.Prepares) << tc.Name;
    EXPECT_EQ(c->StatementCacheSize(), tc.Cached) << tc.Name;
  }
  c->Exec("COMMIT");
  EXPECT_EQ(JsonToWire(Request("SELECT id FROM " + Table + " ORDER BY id")),
            R"([{ "id" : 1 }, { "id" : 2 }, { "id" : 3 }, { "id" : 4 }])");
  EXPECT_EQ(ServerStatements(*c), 1);

  // The schema changed under the cached text: it fails once, inside the
  // transaction, and is prepared afresh for the next sequence.
  const std::string read = "SELECT * FROM " + Table + " WHERE id = $1";
  std::vector<TPgPipelineItem> first{TPgPipelineItem{read, {TPgParam::Int32(1)}, {}, {}, false}};
  c->ExecSequence(first);
  ASSERT_FALSE(first[0].Error);
  Owner->Exec("ALTER TABLE " + Table + " ADD COLUMN extra text");
  c->Exec("BEGIN");
  std::vector<TPgPipelineItem> stale{TPgPipelineItem{read, {TPgParam::Int32(1)}, {}, {}, false}};
  c->ExecSequence(stale);
  ASSERT_TRUE(stale[0].Error);
  c->Exec("ROLLBACK");
  std::vector<TPgPipelineItem> again{TPgPipelineItem{read, {TPgParam::Int32(1)}, {}, {}, false}};
  c->ExecSequence(again);
  ASSERT_FALSE(again[0].Error);
  EXPECT_EQ(again[0].Result.Cols(), 3);
}

}  // namespace
}  // namespace velmar
