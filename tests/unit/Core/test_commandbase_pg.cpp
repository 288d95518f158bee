// The command base against a real PostgreSQL: a tiny command class on a
// real session and pool. The test script exports VELMAR_TEST_PGHOST,
// VELMAR_TEST_PGPORT, VELMAR_TEST_PGUSER (a superuser) and
// VELMAR_TEST_PGPASSWORD; without them these tests are skipped. Each test
// process makes its own scratch role and database and drops them at exit.

#include "Core/uCommandDeclarations.h"
#include "Core/uMetadataCache.h"
#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "Core/uRepositoryValidator.h"
#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uRowChanges.h"
#include "test_support.h"
#include "uClientSession.h"
#include "uDatabaseManager.h"
#include "uDebugLogger.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace velmar {
namespace {

using namespace velmar::test;

namespace fs = std::filesystem;

// The scratch role and its two databases, made on first use: Db lacks
// most declared tables, DbFull holds every declared table and column.
struct TScratch {
  std::string Role, Password, Db, DbFull;
};

const TScratch& Scratch() {
  static const TScratch s = [] {
    const TScratchRole r = MakeScratchRole("cb");
    TScratch s{r.Role, r.Password, r.Role, r.Role + "_full"};
    for (const auto& db : {s.Db, s.DbFull}) {
      MakeScratchDatabase(r, db);
      // The session time zone the timestamptz rows are shown in.
      Admin()->Exec("ALTER DATABASE " + db + " SET timezone = 'America/Sao_Paulo'");
    }

    // public.empresa exists with some of its columns.
    auto db = Admin(s.Db);
    db->Exec("SET ROLE " + s.Role);
    db->Exec(
        "CREATE TABLE empresa (cod integer PRIMARY KEY, nome varchar(60), cnpj text, valor numeric(15,2),"
        " ativo boolean, abertura date, id uuid)");
    db->Exec("CREATE TABLE unico (codigo integer UNIQUE, nome text)");

    auto saved = std::move(GValidator);
    GValidator = std::make_unique<TRepositoryValidator>();
    RegisterAllDeclarations();
    auto full = Admin(s.DbFull);
    full->Exec("SET client_min_messages = warning");
    full->Exec("SET ROLE " + s.Role);
    for (const auto& d : GValidator->Decls()) {
      for (const auto& t : d->Tables()) {
        full->Exec("CREATE SCHEMA IF NOT EXISTS " + t->Schema);
        full->Exec("CREATE TABLE IF NOT EXISTS " + t->Schema + ".\"" + t->TableName + "\" ()");
        for (const auto& [name, col] : t->Columns())
          full->Exec("ALTER TABLE " + t->Schema + ".\"" + t->TableName + "\" ADD COLUMN IF NOT EXISTS " + name +
                     " text");
      }
    }
    GValidator = std::move(saved);
    return s;
  }();
  return s;
}

// The smallest command: it only exposes what the base offers.
class TProbeCommand : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;
  TServerResponsePtr Execute(const std::string&, const json::object&) override {
    return std::make_unique<TServerResponse>();
  }
  int32_t UserID() const { return CurrentUserID; }
  int32_t CompanyID() const { return CurrentCompanyID; }
  const std::string& ClientID() const { return CurrentClientID; }
};

void TerminateBackend(int pid) {
  auto admin = Admin();
  admin->ExecParams("SELECT pg_terminate_backend($1)", {TPgParam::Int32(pid)});
  for (int i = 0; i < 600; ++i) {  // up to 30 s
    auto r = admin->ExecParams("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {TPgParam::Int32(pid)});
    if (r.Rows() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "backend " << pid << " still alive";
}

class CommandBasePg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgEnv().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    Env = std::make_unique<TScratchPool>(Scratch().Password);
    Token = Env->Sessions->CreateSessionForUser("cli_ut", 7, 3, "Empresa Teste", Scratch().Role, Scratch().Db);
    Cmd = std::make_unique<TProbeCommand>(Env->Sessions.get(), Env->Pool.get(), Token);
  }
  void TearDown() override {
    Cmd.reset();
    Env.reset();
  }

  json::value One(const std::string& sql, const TSqlParams& params = {}) {
    json::array rows = Cmd->ExecuteQuery(sql, params);
    EXPECT_EQ(rows.size(), 1u) << sql;
    if (rows.empty()) return nullptr;
    return rows.front().as_object().at("v");
  }

  std::unique_ptr<TScratchPool> Env;
  std::string Token;
  std::unique_ptr<TProbeCommand> Cmd;
};

TEST_F(CommandBasePg, IdentityIsCopiedFromTheSession) {
  EXPECT_EQ(Cmd->UserID(), 7);
  EXPECT_EQ(Cmd->CompanyID(), 3);
  EXPECT_EQ(Cmd->ClientID(), "cli_ut");
  TProbeCommand unknown(Env->Sessions.get(), Env->Pool.get(), "{nao-existe}");
  EXPECT_EQ(unknown.UserID(), 0);
  EXPECT_EQ(unknown.ClientID(), "");
}

TEST_F(CommandBasePg, RowFormatByColumnType) {
  struct Case {
    std::string expr;
    json::value expected;
  } cases[] = {
      {"32767::smallint", json::value(32767)},
      {"(-2147483648)::integer", json::value(-2147483648LL)},
      {"5000000000::bigint", json::value(5000000000LL)},
      {"4000000000::oid", json::value(4000000000LL)},
      {"true", json::value(true)},
      {"false", json::value(false)},
      {"1.5::real", json::value(1.5)},
      {"0.1::double precision", json::value(0.1)},
      {"1234.56::numeric(15,2)", json::value(1234.56)},
      {"'-1234.5'::money", json::value(-1234.5)},
      {"'NaN'::numeric", json::value(nullptr)},
      {"'Infinity'::float8", json::value(nullptr)},
      {"DATE '2026-03-05'", json::value("2026-03-05 00:00:00")},
      {"TIME '10:20:30.999'", json::value("1899-12-30 10:20:30")},
      {"TIMESTAMP '2026-03-05 10:20:30.5'", json::value("2026-03-05 10:20:30")},
      {"TIMESTAMPTZ '2026-03-05 13:20:30+00'", json::value("2026-03-05 10:20:30")},  // session zone -03
      {"'São Paulo'::varchar", json::value("São Paulo")},
      {"''::text", json::value("")},
      {"'ab'::char(4)", json::value("ab  ")},
      {"'00000000-0000-0000-0000-00000000000a'::uuid", json::value("00000000-0000-0000-0000-00000000000a")},
      {"'{\"a\": [1, 2]}'::jsonb", json::value("{\"a\": [1, 2]}")},
      {"ARRAY[1,2]", json::value("{1,2}")},
      {"INTERVAL '1 day 2 hours'", json::value("1 day 02:00:00")},
      {"'\\x0a'::bytea", json::value("\\x0a")},
  };
  for (const auto& tc : cases) EXPECT_EQ(One("SELECT " + tc.expr + " AS v"), tc.expected) << tc.expr;

  // clang-format off
  for (const char* type : {"smallint", "integer", "bigint", "oid", "boolean", "real", "double precision", "numeric",
                           "money", "date", "time", "timestamp", "timestamptz", "varchar", "text", "uuid", "jsonb",
                           "int[]", "interval", "bytea"})
    // clang-format on
    EXPECT_TRUE(One(std::string("SELECT NULL::") + type + " AS v").is_null()) << type;

  // Columns keep their order and names; no row gives an empty array.
  json::array rows = Cmd->ExecuteQuery("SELECT 2 AS b, 1 AS a, 'x' AS \"Nome\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(JsonToWire(rows.front()), R"({ "b" : 2, "a" : 1, "Nome" : "x" })");
  EXPECT_TRUE(Cmd->ExecuteQuery("SELECT 1 AS v WHERE false").empty());

  try {
    Cmd->ExecuteQuery("SELECT 1 AS a, 2 AS a");
    FAIL() << "duplicate column accepted";
  } catch (const EJSONError& e) {
    EXPECT_STREQ(e.what(), "Duplicate object member: \"a\"");
  }
}

TEST_F(CommandBasePg, ParametersBindByKind) {
  Cmd->ExecuteCommand(
      "CREATE TABLE IF NOT EXISTS tipos (id serial PRIMARY KEY, i int, b bigint, f float8, n numeric(15,2),"
      " flag boolean, s text, d date, ts timestamp, m money)");
  json::array rows = Cmd->ExecuteQuery(
      "INSERT INTO tipos (i, b, f, n, flag, s, d, ts, m)"
      " VALUES (:i, :b, :f, :n, :flag, :s, :d, :ts, :m) RETURNING i, b, f, n, flag, s, d, ts, m",
      {"i", 5, "b", int64_t{5'000'000'000}, "f", 2.5, "n", TSqlValue::Currency(1234.56), "flag", true, "s",
       std::string(), "d", "2026-03-05", "ts", TSqlDateTime{2026, 3, 5, 10, 20, 30}, "m", "9.90"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(JsonToWire(rows.front()),
            R"({ "i" : 5, "b" : 5000000000, "f" : 2.5, "n" : 1234.56, "flag" : true, "s" : "", )"
            R"("d" : "2026-03-05 00:00:00", "ts" : "2026-03-05 10:20:30", "m" : 9.9 })");

  // Text goes untyped: the server reads it as the column's type.
  EXPECT_EQ(One("SELECT count(*) AS v FROM tipos WHERE i = :i AND d = :d", {"i", "5", "d", "2026-03-05"}),
            json::value(1));
  // NULL, a parameter used twice, a listed parameter left out binds NULL.
  EXPECT_EQ(One("SELECT (:x::int IS NULL AND :y::text IS NULL)::text || :z AS v", {"z", "-", "x", nullptr}),
            json::value("true-"));
  EXPECT_EQ(One("SELECT :a::int + :A::int AS v", {"a", 21}), json::value(42));
  EXPECT_EQ(Cmd->ExecuteCommand("UPDATE tipos SET s = :s WHERE id < 0", {"s", "x"}), 0);
  EXPECT_EQ(Cmd->ExecuteCommand("UPDATE tipos SET s = :s", {"s", "y"}), 1);
}

TEST_F(CommandBasePg, ParameterListErrorsGiveTheConnectionBack) {
  struct Case {
    TSqlParams params;
    std::string message;
  } cases[] = {
      {{"a"}, "Parâmetros incompletos"},
      {{"a", 1, "b"}, "Parâmetros incompletos"},
      {{5, "a"}, "Nome de parâmetro inválido"},
      {{"a", 1, nullptr, 2}, "Nome de parâmetro inválido"},
      {{"a", 1, "zz", 2}, "Parâmetro \"zz\" não encontrado no SQL"},
  };
  const size_t mark = LogMark();
  // More rounds than the pool holds per client: a borrowed entry that was
  // not given back would run the pool dry.
  for (int round = 0; round < 3; ++round) {
    for (const auto& tc : cases) {
      for (bool query : {true, false}) {
        try {
          if (query)
            Cmd->ExecuteQuery("SELECT :a::int AS v", tc.params);
          else
            Cmd->ExecuteCommand("SELECT :a::int AS v", tc.params);
          ADD_FAILURE() << "no error: " << tc.message;
        } catch (const ECommandError& e) {
          EXPECT_EQ(e.what(), tc.message);
        }
      }
    }
  }
  EXPECT_EQ(One("SELECT :a::int AS v", {"a", 1}), json::value(1));
  const std::string log = LogSince(mark);
  EXPECT_NE(log.find("Erro ao atribuir parâmetro \"zz\""), std::string::npos);
  EXPECT_NE(log.find("Erro ao atribuir parâmetro \"zz\" no ExecuteCommand"), std::string::npos);
  EXPECT_NE(log.find("ExecuteQuery falhou"), std::string::npos);
  EXPECT_NE(log.find("ExecuteCommand falhou"), std::string::npos);
}

TEST_F(CommandBasePg, LostConnectionIsRetriedOnce) {
  for (bool query : {true, false}) {
    const int pid = Cmd->ExecuteScalar("SELECT pg_backend_pid()").AsInt();
    ASSERT_GT(pid, 0);
    TerminateBackend(pid);
    const size_t mark = LogMark();
    if (query) {
      json::array rows = Cmd->ExecuteQuery("SELECT :v::int AS v", {"v", 42});
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows.front().as_object().at("v"), json::value(42));
    } else {
      EXPECT_EQ(Cmd->ExecuteCommand("UPDATE unico SET nome = nome WHERE codigo = :c", {"c", 1}), 0);
    }
    // Other test processes share the log file: only this process writes
    // the retry warning, so its presence is what can be checked.
    const std::string log = LogSince(mark);
    const std::string op = query ? "ExecuteQuery" : "ExecuteCommand";
    EXPECT_NE(log.find("[WARNING] " + op + ": conexão perdida, recriando e tentando novamente | "), std::string::npos)
        << log;
    EXPECT_NE(Cmd->ExecuteScalar("SELECT pg_backend_pid()").AsInt(), pid);
  }
}

TEST_F(CommandBasePg, SafeHelpersReportTheSqlState) {
  Cmd->ExecuteCommand("DELETE FROM unico");
  TSqlCommandResult first =
      Cmd->SafeExecuteCommand("INSERT INTO unico (codigo, nome) VALUES (:c, :n)", {"c", 1, "n", "um"});
  EXPECT_TRUE(first.Success);
  EXPECT_EQ(first.RowsAffected, 1);
  EXPECT_EQ(first.ErrorCode, "");

  const size_t mark = LogMark();
  TSqlCommandResult dup =
      Cmd->SafeExecuteCommand("INSERT INTO unico (codigo, nome) VALUES (:c, :n)", {"c", 1, "n", "de novo"});
  EXPECT_FALSE(dup.Success);
  EXPECT_EQ(dup.ErrorCode, "23505");
  EXPECT_TRUE(IsSqlConstraintError(dup.ErrorCode));
  EXPECT_EQ(dup.RowsAffected, 0);
  EXPECT_NE(dup.ErrorMessage.find("duplicate key value violates unique constraint"), std::string::npos);
  const std::string log = LogSince(mark);
  EXPECT_NE(log.find("SafeExecuteCommand [23505]: duplicate key"), std::string::npos) << log;
  EXPECT_NE(log.find("ExecuteCommand falhou"), std::string::npos);
  // The failed insert changed nothing.
  EXPECT_EQ(Cmd->ExecuteScalar("SELECT nome FROM unico WHERE codigo = 1").AsString(), "um");

  TSqlQueryResult missing = Cmd->SafeExecuteQuery("SELECT * FROM nao_existe");
  EXPECT_FALSE(missing.Success);
  EXPECT_EQ(missing.ErrorCode, "42P01");
  EXPECT_FALSE(IsSqlConstraintError(missing.ErrorCode));

  TSqlQueryResult ok = Cmd->SafeExecuteQuery("SELECT codigo FROM unico");
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(SqlQueryRows(ok), 1);

  Env->Sessions->RemoveSession(Token);
  TSqlQueryResult gone = Cmd->SafeExecuteQuery("SELECT 1");
  EXPECT_FALSE(gone.Success);
  EXPECT_EQ(gone.ErrorCode, "UNKNOWN");
  EXPECT_EQ(gone.ErrorMessage, "Conexão não disponível");
}

TEST_F(CommandBasePg, ScalarValues) {
  Cmd->ExecuteCommand("CREATE TABLE IF NOT EXISTS valores (v numeric(10,2))");
  Cmd->ExecuteCommand("DELETE FROM valores");
  Cmd->ExecuteCommand("INSERT INTO valores VALUES (1.25), (2.50)");
  struct Case {
    std::string sql;
    TSqlValue expected;
  } cases[] = {
      {"SELECT v FROM valores WHERE false", TSqlValue()},
      {"SELECT count(*) FROM valores", TSqlValue(2)},
      {"SELECT sum(v) FROM valores", TSqlValue(3.75)},
      {"SELECT 5000000000::bigint", TSqlValue(int64_t{5'000'000'000})},
      {"SELECT 'x'::text, 1", TSqlValue("x")},
      {"SELECT true", TSqlValue(true)},
      {"SELECT NULL::int", TSqlValue()},
  };
  for (const auto& tc : cases) EXPECT_EQ(Cmd->ExecuteScalar(tc.sql), tc.expected) << tc.sql;
}

// Reads sent together: each statement answers as on its own, one that fails
// fails alone, and a lost connection or an open scope runs them one by one.
TEST_F(CommandBasePg, ReadsSentTogether) {
  auto check = [&](const char* label) {
    TCommandBase::TReadBatch reads(*Cmd);
    const size_t pid = reads.Add("SELECT pg_backend_pid()", {});
    const size_t missing = reads.Add("SELECT * FROM nao_existe", {});
    const size_t bound = reads.Add("SELECT :x::int AS v", {"x", 7});
    const size_t list = reads.Add("SELECT g AS v FROM generate_series(1, 3) g", {});
    const size_t again = reads.Add("SELECT pg_backend_pid()", {});
    const int first = reads.Scalar(pid).AsInt();
    EXPECT_GT(first, 0) << label;
    try {
      reads.Scalar(missing);
      ADD_FAILURE() << label << ": the missing table raised nothing";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.SqlState(), "42P01") << label;
    }
    EXPECT_EQ(reads.Scalar(bound), TSqlValue(7)) << label;
    EXPECT_EQ(reads.List(list)->Count(), 3u) << label;
    EXPECT_EQ(reads.Rows(list).size(), 3u) << label;
    EXPECT_EQ(reads.Scalar(again).AsInt(), first) << label;
    return first;
  };
  const int pid = check("together");
  // The connection went down: the round trip fails and each read runs on
  // its own, the first one re-creating the connection.
  TerminateBackend(pid);
  EXPECT_NE(check("after a lost connection"), pid);
  {
    TTransactionScope scope(*Cmd);
    const int scoped = Cmd->ExecuteScalar("SELECT pg_backend_pid()").AsInt();
    TCommandBase::TReadBatch reads(*Cmd);
    const size_t a = reads.Add("SELECT pg_backend_pid()", {});
    const size_t b = reads.Add("SELECT :x::int AS v", {"x", 5});
    EXPECT_EQ(reads.Scalar(a).AsInt(), scoped);
    EXPECT_EQ(reads.Scalar(b), TSqlValue(5));
  }
  // A statement that fails leaves the connection usable afterwards.
  EXPECT_EQ(Cmd->ExecuteScalar("SELECT 1"), TSqlValue(1));
}

// Reads of one reply that stands or falls whole (a count and its rows): one
// sequence on one connection, each answering as on its own; the first that
// fails raises at its take and leaves those after it unrun; a lost
// connection runs them one by one.
TEST_F(CommandBasePg, ReadsOfOneReplyTogether) {
  const auto together = [&](bool failing) {
    TCommandBase::TReadBatch reads(*Cmd, TCommandBase::TReadBatch::TMode::kTogether);
    const size_t pid = reads.Add("SELECT pg_backend_pid()", {});
    const size_t count = reads.Add("SELECT count(*) FROM generate_series(1, :n) g", {"n", 4});
    const size_t missing = failing ? reads.Add("SELECT * FROM nao_existe", {}) : 0;
    const size_t list = reads.Add("SELECT g AS v FROM generate_series(1, :n) g", {"n", 3});
    const int first = reads.Scalar(pid).AsInt();
    EXPECT_GT(first, 0);
    EXPECT_EQ(reads.Scalar(count).AsInt(), 4);
    if (failing) {
      try {
        reads.Scalar(missing);
        ADD_FAILURE() << "the missing table raised nothing";
      } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.SqlState(), "42P01");
      }
      EXPECT_THROW(reads.List(list), std::exception) << "a read after the failure ran";
    } else {
      EXPECT_EQ(reads.List(list)->Count(), 3u);
    }
    return first;
  };
  together(false);
  together(true);
  const int pid = together(false);  // its statements prepared by then
  EXPECT_EQ(Cmd->ExecuteScalar("SELECT 1"), TSqlValue(1)) << "the connection usable after a failure";
  TerminateBackend(pid);
  EXPECT_NE(together(false), pid);
}

TEST_F(CommandBasePg, WhereTheConnectionComesFrom) {
  TProbeCommand noToken(Env->Sessions.get(), Env->Pool.get(), "");
  EXPECT_EQ(noToken.GetConnection(), nullptr);
  try {
    noToken.ExecuteQuery("SELECT 1");
    FAIL() << "ran without a connection";
  } catch (const ECommandError& e) {
    EXPECT_STREQ(e.what(), "Conexão não disponível");
  }
  // Direct credentials serve a command without a session, until cleared.
  noToken.SetDirectCredentials("cli_ut", Scratch().Db, Scratch().Role);
  EXPECT_EQ(noToken.ExecuteScalar("SELECT current_database()").AsString(), Scratch().Db);
  noToken.ClearDirectCredentials();
  EXPECT_THROW(noToken.ExecuteQuery("SELECT 1"), ECommandError);

  // A session that ends between two statements fails the second.
  EXPECT_EQ(Cmd->ExecuteScalar("SELECT 1").AsInt(), 1);
  Env->Sessions->RemoveSession(Token);
  try {
    Cmd->ExecuteCommand("SELECT 1");
    FAIL() << "ran after the session ended";
  } catch (const ECommandError& e) {
    EXPECT_STREQ(e.what(), "Conexão não disponível");
  }
}

// Loads the metadata of the session's tenant database through the first
// statement, as the server's start-up wires it: the loaded callback runs the
// validator.
TEST_F(CommandBasePg, MetadataLoadsOnFirstStatementAndValidatorReports) {
  auto savedMeta = std::move(GMetadata);
  auto savedValidator = std::move(GValidator);
  GValidator = std::make_unique<TRepositoryValidator>();
  RegisterAllDeclarations();
  GMetadata = std::make_unique<TMetadataCaches>();
  GMetadata->SetOnLoaded([](TMetadataCache& cache) {
    if (GValidator) GValidator->ValidateAndPrint(cache);
  });

  const std::string db = Scratch().Db;
  // Before any statement nothing is known and GuardParam passes text.
  EXPECT_EQ(TCommandBase::GuardParam(db, "empresa", "valor", "1.234,56"), TSqlValue("1.234,56"));

  const size_t mark = LogMark();
  Cmd->ExecuteQuery("SELECT 1");
  ASSERT_TRUE(GMetadata->AnyLoaded());
  const TMetadataCache* meta = GMetadata->Loaded(db);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(GMetadata->Loaded(Scratch().DbFull), nullptr);

  const TColumnMeta* valor = meta->GetColumn("Public", "EMPRESA", "VALOR");
  ASSERT_NE(valor, nullptr);
  EXPECT_EQ(valor->DataType, "numeric");
  EXPECT_EQ(valor->NumericPrecision, 15);
  EXPECT_EQ(valor->NumericScale, 2);
  const TColumnMeta* nome = meta->GetColumn("public", "empresa", "nome");
  ASSERT_NE(nome, nullptr);
  EXPECT_EQ(nome->DataType, "varchar");
  EXPECT_EQ(nome->MaxLength, 60);
  EXPECT_TRUE(nome->IsNullable);
  EXPECT_EQ(meta->GetColumn("public", "empresa", "id")->DataType, "other");
  EXPECT_TRUE(meta->GetColumn("public", "empresa", "cod")->IsPrimaryKey);
  EXPECT_FALSE(meta->GetColumn("public", "empresa", "cod")->IsNullable);
  EXPECT_FALSE(meta->GetColumn("public", "unico", "codigo")->IsPrimaryKey);  // table without a key

  struct Case {
    std::string column;
    std::string value;
    TSqlValue expected;
  } cases[] = {
      {"VALOR", "1.234,56", TSqlValue(1234.56)},
      {"cod", " 42 ", TSqlValue(int64_t{42})},
      {"cod", "", TSqlValue()},
      {"ativo", "sim", TSqlValue(true)},
      {"abertura", "05/03/2026", TSqlValue(TSqlDateTime{2026, 3, 5, 0, 0, 0})},
      {"nome", " x ", TSqlValue(" x ")},
      {"id", "abc", TSqlValue("abc")},
      {"nao_existe", "12", TSqlValue("12")},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(TCommandBase::GuardParam(db, "empresa", tc.column, tc.value), tc.expected) << tc.column;
  EXPECT_EQ(TCommandBase::GuardParam(db, "empresa", "cod", "7", "outro"), TSqlValue("7"));
  EXPECT_THROW(TCommandBase::GuardParam(db, "empresa", "abertura", "31/02/2025"), std::invalid_argument);
  // A guarded value binds as the column wants it.
  EXPECT_EQ(One("SELECT :v::numeric * 2 AS v", {"v", TCommandBase::GuardParam(db, "empresa", "valor", "1,5")}),
            json::value(3.0));

  // The report: public.empresa lacks idcliente and status (alphabetical),
  // usuario.user is missing, and so on.
  const std::vector<TRepoIssue> issues = GValidator->Validate(*meta);
  ASSERT_GE(issues.size(), 3u);
  EXPECT_EQ(issues[0].CommandName, "TCommandAuth");
  EXPECT_EQ(issues[0].ColumnName, "idcliente");
  EXPECT_EQ(issues[0].Problem, "Campo não existe na tabela");
  EXPECT_EQ(issues[1].ColumnName, "status");
  EXPECT_EQ(issues[2].Schema + "." + issues[2].TableName, "usuario.user");
  EXPECT_EQ(issues[2].ColumnName, "");
  EXPECT_EQ(issues[2].Problem, "Tabela não existe no banco");
  const std::string log = LogSince(mark);
  EXPECT_NE(log.find("[WARNING]  ✗ ERRO DE SCHEMA"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARNING]    Comando : TCommandAuth"), std::string::npos);
  EXPECT_NE(log.find("[WARNING]    Arquivo : uCommandAuth"), std::string::npos);
  EXPECT_NE(log.find("[WARNING]    Tabela  : usuario.user\n["), std::string::npos) << "no Campo line for a table";
  EXPECT_NE(log.find("[WARNING]    Campo   : idcliente"), std::string::npos);
  EXPECT_NE(log.find("[WARNING]    Problema: Tabela não existe no banco"), std::string::npos);
  EXPECT_NE(log.find(" RESULTADO: " + std::to_string(issues.size()) + " erro(s) encontrado(s)"), std::string::npos);

  // The next statement does not load again.
  const size_t mark2 = LogMark();
  Cmd->ExecuteQuery("SELECT 1");
  EXPECT_EQ(LogSince(mark2).find("ERRO DE SCHEMA"), std::string::npos);

  // Another tenant database gets its own metadata: there every column of
  // public.empresa is text ("cod" an integer here), so nothing of the first
  // database's types applies.
  const std::string other =
      Env->Sessions->CreateSessionForUser("cli_ut2", 7, 3, "Empresa Teste", Scratch().Role, Scratch().DbFull);
  TProbeCommand otherCmd(Env->Sessions.get(), Env->Pool.get(), other);
  otherCmd.ExecuteQuery("SELECT 1");
  const TMetadataCache* full = GMetadata->Loaded(Scratch().DbFull);
  ASSERT_NE(full, nullptr);
  EXPECT_NE(full, meta);
  ASSERT_NE(full->GetColumn("public", "empresa", "cod"), nullptr);
  EXPECT_EQ(full->GetColumn("public", "empresa", "cod")->DataType, "text");
  EXPECT_EQ(full->GetColumn("public", "empresa", "valor"), nullptr);
  EXPECT_EQ(TCommandBase::GuardParam(Scratch().DbFull, "empresa", "cod", " 42 "), TSqlValue(" 42 "));
  EXPECT_EQ(TCommandBase::GuardParam(db, "empresa", "cod", " 42 "), TSqlValue(int64_t{42}));

  GMetadata = std::move(savedMeta);
  GValidator = std::move(savedValidator);
}

TEST_F(CommandBasePg, ValidatorAllFoundOnACompleteDatabase) {
  auto saved = std::move(GValidator);
  GValidator = std::make_unique<TRepositoryValidator>();
  RegisterAllDeclarations();

  TPgConnectParams p;
  p.Host = PgEnv().Host;
  p.Port = PgEnv().Port;
  p.Database = Scratch().DbFull;
  p.User = Scratch().Role;
  p.Password = Scratch().Password;
  auto conn = TPgConnection::Connect(p);
  TMetadataCache cache;
  cache.EnsureLoaded(*conn);
  ASSERT_TRUE(cache.Loaded());

  const TLogLevel savedLevel = Logger().FileMinLevel();
  Logger().SetFileMinLevel(TLogLevel::llInfo);
  const size_t mark = LogMark();
  const std::vector<TRepoIssue> issues = GValidator->ValidateAndPrint(cache);
  Logger().Warning("fim do relatório do validador");  // a warning flushes the file
  Logger().SetFileMinLevel(savedLevel);

  EXPECT_TRUE(issues.empty());
  const std::string log = LogSince(mark);
  EXPECT_NE(log.find(" Declarações: 17 comandos | Metadata: "), std::string::npos) << log;
  EXPECT_NE(log.find("  ✓ TCommandGeral"), std::string::npos);
  EXPECT_NE(log.find(" TUDO OK — 21 declarações validadas"), std::string::npos) << log;
  GValidator = std::move(saved);
}

TEST_F(CommandBasePg, TraceFileOfARequest) {
  const fs::path dir = fs::temp_directory_path() / ("velmar_cbtrace_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "debug.ini") << "[Debug]\nEnabled=1\nCompanies=3\n";
  DebugLogger().UsePaths((dir / "debug").string(), (dir / "debug.ini").string());

  DebugLogger().BeginRequest("0123ABCD4567EF01", "cli_ut", "usuario.alterarsenha", 0, 0, "");
  TProbeCommand cmd(Env->Sessions.get(), Env->Pool.get(), Token);  // company 3 passes the filter
  cmd.ExecuteQuery("SELECT :login::text AS login, :novaSenha::text AS s, :api_token::text AS t",
                   {"login", "ana", "novaSenha", "s3gr3d0", "api_token", "tk-123"});
  EXPECT_THROW(cmd.ExecuteCommand("UPDATE integracao.doc_processar SET x = :x", {"x", 99}), EDatabaseError);
  DebugLogger().Finalize();

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir / "debug"))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("_0123ABCD.log")) << files[0];
  const std::string text = ReadAll(files[0].string());
  EXPECT_NE(text.find("Usuário   : 7\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Empresa   : 3\r\n"), std::string::npos);
  EXPECT_NE(text.find("SQL calls : 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("  login                          = ana  [String]\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  novaSenha                      = [oculto]  [String]\r\n"), std::string::npos);
  EXPECT_NE(text.find("  api_token                      = [oculto]  [String]\r\n"), std::string::npos);
  EXPECT_NE(text.find("  x                              = [oculto]  [Integer]\r\n"), std::string::npos);
  EXPECT_NE(text.find("RESULTADO:  1 registro  |  "), std::string::npos);
  EXPECT_NE(text.find("ERRO\r\n────\r\n  relation \"integracao.doc_processar\" does not exist (SQLSTATE: 42P01)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3gr3d0"), std::string::npos);
  EXPECT_EQ(text.find("tk-123"), std::string::npos);
  // The hidden value, not any "99" of a time or a duration in the file.
  EXPECT_EQ(text.find("= 99"), std::string::npos) << text;

  // A company outside the filter is not traced.
  DebugLogger().BeginRequest("AAAA0000BBBB1111", "cli_ut", "x.listar", 0, 0, "");
  const std::string other = Env->Sessions->CreateSessionForUser("cli_ut", 8, 4, "Outra", Scratch().Role, Scratch().Db);
  TProbeCommand cmd4(Env->Sessions.get(), Env->Pool.get(), other);
  cmd4.ExecuteQuery("SELECT 1");
  DebugLogger().Finalize();
  size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "debug")) count += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(count, 1u);

  DebugLogger().UsePaths(ExeDir() + "logs/debug", ExeDir() + "debug.ini");
  fs::remove_all(dir);
}

// ---- Transaction scope ------------------------------------------------------

// A helper object that runs its SQL through the command, as the document
// index and the agenda synchronisation do.
struct TProbeHelper {
  TCommandBase& Cmd;
  int Pid() {
    return static_cast<int>(Cmd.RunQuery("SELECT pg_backend_pid() AS v").front().as_object().at("v").as_int64());
  }
  void Insert(int id) { Cmd.RunCommand("INSERT INTO escopo (id) VALUES (:id)", {"id", id}); }
};

class TransactionScopePg : public CommandBasePg {
 protected:
  void SetUp() override {
    CommandBasePg::SetUp();
    if (IsSkipped()) return;
    Cmd->ExecuteCommand("CREATE TABLE IF NOT EXISTS escopo (id int)");
    Cmd->ExecuteCommand("TRUNCATE escopo");
  }
  // Seen from another connection: only what was committed.
  std::vector<int> Committed() {
    auto c = Admin(Scratch().Db);
    TPgResult r = c->Exec("SELECT id FROM escopo ORDER BY id");
    std::vector<int> ids;
    for (int i = 0; i < r.Rows(); ++i) ids.push_back(std::stoi(r.Value(i, 0)));
    return ids;
  }
  int Pid() { return Cmd->ExecuteScalar("SELECT pg_backend_pid()").AsInt(); }
};

TEST_F(TransactionScopePg, CommitWritesRollbackOnExceptionOrEarlyReturn) {
  // Returns to the pool of the one entry this single-threaded test uses,
  // before this probe gives it back.
  auto returns = [&] {
    TConnectionInfo* e = Cmd->GetConnection();
    const int32_t n = e->TotalCommands();
    Env->Pool->ReleaseConnection(e);
    return n;
  };
  const int32_t before = returns();
  {
    TTransactionScope scope(*Cmd);
    EXPECT_TRUE(Cmd->InTransaction());
    const int pid = Pid();
    Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (1)");
    TProbeHelper helper{*Cmd};
    EXPECT_EQ(helper.Pid(), pid);
    helper.Insert(2);
    EXPECT_TRUE(Cmd->SafeExecuteCommand("INSERT INTO escopo (id) VALUES (:id)", {"id", 3}).Success);
    EXPECT_EQ(Cmd->ExecuteScalar("SELECT count(*) FROM escopo").AsInt(), 3);
    EXPECT_TRUE(Committed().empty()) << "visible before COMMIT";
    scope.Commit();
    EXPECT_FALSE(Cmd->InTransaction());
  }
  EXPECT_EQ(Committed(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(returns(), before + 2) << "the scope borrowed more than once";  // the probe's return and the scope's

  auto failing = [&] {
    TTransactionScope scope(*Cmd);
    Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (10)");
    throw std::runtime_error("falha no meio");
  };
  EXPECT_THROW(failing(), std::runtime_error);
  auto early = [&](bool leave) {
    TTransactionScope scope(*Cmd);
    Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (11)");
    if (leave) return;
    scope.Commit();
  };
  early(true);
  EXPECT_FALSE(Cmd->InTransaction());
  EXPECT_EQ(Committed(), (std::vector<int>{1, 2, 3}));

  // A failed statement aborts the transaction: Commit raises, nothing is written.
  {
    TTransactionScope scope(*Cmd);
    Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (12)");
    EXPECT_FALSE(Cmd->SafeExecuteCommand("INSERT INTO escopo (id) VALUES ('x')").Success);
    EXPECT_THROW(scope.Commit(), ECommandError);
  }
  EXPECT_EQ(Committed(), (std::vector<int>{1, 2, 3}));

  // Outside a scope every statement is on its own again.
  Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (4)");
  EXPECT_EQ(Committed().size(), 4u);
}

// What a line wrote that stands whatever it answers: rows of a statement's
// own transaction, or of a scope once its COMMIT went through; never those
// of a scope rolled back.
TEST_F(TransactionScopePg, RowsCountAsCommittedOnlyOnceTheirTransactionCommits) {
  struct Case {
    const char* Name;
    std::function<void()> Run;
    int64_t Written;
    int64_t Committed;
  };
  const Case cases[] = {
      {"own transaction", [&] { Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (1), (2)"); }, 2, 2},
      {"scope committed",
       [&] {
         TTransactionScope scope(*Cmd);
         Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (3)");
         TProbeHelper{*Cmd}.Insert(4);
         scope.Commit();
       },
       2, 2},
      {"scope left without COMMIT",
       [&] {
         TTransactionScope scope(*Cmd);
         Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (5)");
       },
       1, 0},
      {"scope whose COMMIT is refused",
       [&] {
         TTransactionScope scope(*Cmd);
         Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (6)");
         EXPECT_FALSE(Cmd->SafeExecuteCommand("INSERT INTO escopo (id) VALUES ('x')").Success);
         EXPECT_THROW(scope.Commit(), ECommandError);
       },
       1, 0},
      {"a read", [&] { Cmd->ExecuteQuery("SELECT id FROM escopo"); }, 0, 0},
  };
  for (const Case& c : cases) {
    const int64_t written = RowsWrittenOnThisThread();
    const int64_t committed = RowsCommittedOnThisThread();
    c.Run();
    EXPECT_EQ(RowsWrittenOnThisThread() - written, c.Written) << c.Name;
    EXPECT_EQ(RowsCommittedOnThisThread() - committed, c.Committed) << c.Name;
  }
  EXPECT_EQ(Committed(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(TransactionScopePg, NestedScopesJoinTheOutermost) {
  {
    TTransactionScope outer(*Cmd);
    const int pid = Pid();
    Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (1)");
    {
      TTransactionScope inner(*Cmd);
      EXPECT_TRUE(inner.Joined());
      EXPECT_EQ(Pid(), pid);
      Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (2)");
      inner.Commit();
    }
    EXPECT_TRUE(Committed().empty()) << "the inner Commit wrote";
    outer.Commit();
  }
  EXPECT_EQ(Committed(), (std::vector<int>{1, 2}));

  // An inner part that fails undoes the whole, even when the outer goes on.
  {
    TTransactionScope outer(*Cmd);
    Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (3)");
    try {
      TTransactionScope inner(*Cmd);
      Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (4)");
      throw std::runtime_error("etapa interna");
    } catch (const std::runtime_error&) {
    }
    Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (5)");
    try {
      outer.Commit();
      ADD_FAILURE() << "committed after an inner failure";
    } catch (const ECommandError& e) {
      EXPECT_STREQ(e.what(), "Transação desfeita: uma etapa falhou e nada foi gravado");
    }
  }
  EXPECT_EQ(Committed(), (std::vector<int>{1, 2}));
}

// A command object serving another (an NF-e emission for a sales order, the
// supplier matcher for a goods receipt) writes inside the caller's
// transaction, also through a scope of its own, and alone outside one.
TEST_F(TransactionScopePg, ServiceCommandJoinsTheCallersScope) {
  TProbeCommand service(Env->Sessions.get(), Env->Pool.get(), Token);
  service.JoinCaller(*Cmd);
  {
    TTransactionScope scope(*Cmd);
    const int pid = Pid();
    EXPECT_TRUE(service.InTransaction());
    EXPECT_EQ(service.ExecuteScalar("SELECT pg_backend_pid()").AsInt(), pid);
    service.ExecuteCommand("INSERT INTO escopo (id) VALUES (1)");
    {
      TTransactionScope own(service);
      EXPECT_TRUE(own.Joined());
      service.LockKey("teste.servico.1");
      service.ExecuteCommand("INSERT INTO escopo (id) VALUES (2)");
      own.Commit();
    }
    EXPECT_TRUE(Committed().empty()) << "the service committed on its own";
    scope.Commit();
  }
  EXPECT_EQ(Committed(), (std::vector<int>{1, 2}));

  // The caller's failure undoes what the service wrote.
  auto failing = [&] {
    TTransactionScope scope(*Cmd);
    service.ExecuteCommand("INSERT INTO escopo (id) VALUES (3)");
    throw std::runtime_error("falha depois do serviço");
  };
  EXPECT_THROW(failing(), std::runtime_error);
  EXPECT_FALSE(service.InTransaction());
  EXPECT_EQ(Committed(), (std::vector<int>{1, 2}));

  // Without a scope each statement stands alone, as the caller's would.
  service.ExecuteCommand("INSERT INTO escopo (id) VALUES (4)");
  EXPECT_EQ(Committed(), (std::vector<int>{1, 2, 4}));
  EXPECT_THROW(service.LockKey("teste.servico.2"), ECommandError);
}

TEST_F(TransactionScopePg, LostConnectionFailsTheScopeWithoutRetry) {
  {
    TTransactionScope scope(*Cmd);
    Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (1)");
    TerminateBackend(Pid());
    try {
      Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (2)");
      ADD_FAILURE() << "ran on a terminated backend";
    } catch (const EConnectionLost& e) {
      // The client's text, never the driver's.
      EXPECT_STREQ(e.what(), "banco de dados indisponível — tente novamente");
      EXPECT_TRUE(TCommandBase::IsConnectionLostError(e.Detail())) << e.Detail();
    }
    try {
      scope.Commit();
      ADD_FAILURE() << "committed on a terminated backend";
    } catch (const ECommandError& e) {
      EXPECT_STREQ(e.what(), "Conexão não disponível");
    }
  }
  // A retry would have run the second INSERT on a fresh backend in
  // auto-commit: the statement would have succeeded and row 2 would be there.
  // (The shared log file is no witness here: the retry test of the plain
  // helpers may write its warning there at the same time.)
  EXPECT_TRUE(Committed().empty());
  // The entry went back to the pool and serves the next statements.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Cmd->ExecuteScalar("SELECT 7").AsInt(), 7);
  TTransactionScope again(*Cmd);
  Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (3)");
  again.Commit();
  EXPECT_EQ(Committed(), (std::vector<int>{3}));
}

TEST_F(TransactionScopePg, AfterCommitRunsOnlyAfterCommit) {
  std::vector<std::string> ran;
  {
    TTransactionScope scope(*Cmd);
    Cmd->ExecuteCommand("INSERT INTO escopo (id) VALUES (1)");
    scope.AfterCommit([&] {
      EXPECT_FALSE(Cmd->InTransaction());
      ran.push_back("indice:" + std::to_string(Committed().size()));
      throw std::runtime_error("follow-ups never fail the command");
    });
    {
      TTransactionScope inner(*Cmd);
      inner.AfterCommit([&] { ran.push_back("agenda"); });
      inner.Commit();
    }
    EXPECT_TRUE(ran.empty());
    scope.Commit();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"indice:1", "agenda"}));

  ran.clear();
  {
    TTransactionScope scope(*Cmd);
    scope.AfterCommit([&] { ran.push_back("nunca"); });
  }
  {
    TTransactionScope scope(*Cmd);
    scope.AfterCommit([&] { ran.push_back("nunca"); });
    (void)Cmd->SafeExecuteQuery("SELECT * FROM nao_existe");
    EXPECT_ANY_THROW(scope.Commit());
  }
  EXPECT_TRUE(ran.empty());
}

TEST_F(TransactionScopePg, LockKeyOnlyInsideAScope) {
  try {
    Cmd->LockKey("teste.numero.3");
    FAIL() << "locked outside a scope";
  } catch (const ECommandError& e) {
    EXPECT_STREQ(e.what(), "LockKey exige uma transação aberta");
  }
  // Held until the scope ends: another session cannot take it meanwhile.
  auto other = Admin(Scratch().Db);
  const std::string probe = "SELECT pg_try_advisory_xact_lock(hashtext('teste.numero.3'))";
  {
    TTransactionScope scope(*Cmd);
    Cmd->LockKey("teste.numero.3");
    EXPECT_STREQ(other->Exec(probe).Value(0, 0), "f");
    scope.Commit();
  }
  EXPECT_STREQ(other->Exec(probe).Value(0, 0), "t");
}

// Two workers numbering documents with MAX + 1 under the same key: every
// number once, none skipped.
TEST_F(TransactionScopePg, LockKeySerialisesMaxPlusOne) {
  Cmd->ExecuteCommand("CREATE TABLE IF NOT EXISTS numerados (numero int, origem int)");
  Cmd->ExecuteCommand("TRUNCATE numerados");
  constexpr int kEach = 200;
  auto worker = [&](int origem) {
    TProbeCommand cmd(Env->Sessions.get(), Env->Pool.get(), Token);
    for (int i = 0; i < kEach; ++i) {
      TTransactionScope scope(cmd);
      cmd.LockKey("teste.numerados");
      const int n = cmd.ExecuteScalar("SELECT COALESCE(MAX(numero), 0) + 1 FROM numerados").AsInt();
      cmd.ExecuteCommand("INSERT INTO numerados (numero, origem) VALUES (:n, :o)", {"n", n, "o", origem});
      scope.Commit();
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  json::array r = Cmd->ExecuteQuery(
      "SELECT count(*) AS total, count(DISTINCT numero) AS distintos, max(numero) AS maior,"
      " count(DISTINCT origem) AS origens FROM numerados");
  const json::object& row = r.front().as_object();
  EXPECT_EQ(row.at("total"), json::value(2 * kEach));
  EXPECT_EQ(row.at("distintos"), json::value(2 * kEach));
  EXPECT_EQ(row.at("maior"), json::value(2 * kEach));
  EXPECT_EQ(row.at("origens"), json::value(2));
}

}  // namespace
}  // namespace velmar
