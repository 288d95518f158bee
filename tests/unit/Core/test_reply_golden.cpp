// Reply bytes of row lists, fixed against a real PostgreSQL: every column
// kind the row format knows, NULLs, multi-byte text, control characters,
// 64-bit integers and numerics, through the command base (rows as JSON
// values in a reply) and through the legacy "query" (every field as text).
// The expected lines were captured from the server as clients know it; any
// change to how rows reach the wire must leave every byte as it is.
//
// Needs VELMAR_TEST_PGHOST, VELMAR_TEST_PGPORT, VELMAR_TEST_PGUSER (a
// superuser) and VELMAR_TEST_PGPASSWORD; skipped without them.

#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "Core/uSqlParams.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uClientSession.h"
#include "uCommandProcessor.h"
#include "uDatabaseManager.h"
#include "uServerConfig.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace velmar {
namespace {

using test::ConnectAs;

// The superuser named in these settings is used in this group of tests only to create and drop the
// role and database. The rows themselves are read as the role made for the run.
const test::TPgEnv& Env() { return test::PgEnv(); }

// One role and database per test process (ctest runs tests as separate
// processes at the same time), dropped at exit.
struct TGoldenDb {
  // One name serves for both the role and the database, which is why later calls pass Name twice.
  // It stays empty until MakeGoldenDb fills it.
  std::string Name, Password;
  // Tells MakeGoldenDb that there is nothing left to create, and the cleanup that there is
  // something to drop.
  bool Made = false;
};

// A static inside the function is built at the first call, so neither the fixture nor the cleanup
// object depends on the order in which globals are initialised.
TGoldenDb& GoldenDb() {
  static TGoldenDb d;
  return d;
}

// Every column kind of the row format, a row of extremes, a row of NULLs.
const char* const kSchema = R"SQL(
CREATE TABLE golden (
  id int PRIMARY KEY,
  i2 smallint, i4 integer, i8 bigint, o oid, b boolean,
  f4 real, f8 double precision, n numeric, n2 numeric(15,2), m money,
  d date, t time, tz timetz, ts timestamp, tstz timestamptz,
  vc varchar(60), tx text, ch char(4), u uuid, js json, jb jsonb,
  iv interval, arr int[], by bytea, nm name, "Descrição ""x""" text
);
INSERT INTO golden VALUES
 (1, 32767, -2147483648, 9223372036854775807, 4294967295, true,
  1.5, 0.1, 12345678901234567890.125, 1234.56, 1234.5,
  '2026-03-05', '10:20:30.999', '10:20:30-03', '2026-03-05 10:20:30.5', '2026-03-05 13:20:30+00',
  'São Paulo — ação', E'tab\there\nnl\rcr\x01\x1f\x7f "q" \\ / fim', 'ab',
  '00000000-0000-0000-0000-00000000000a', '{"a": [1, 2], "s": "x\"y"}', '{"b": {"c": null}, "a": 1}',
  '1 day 2 hours', '{1,NULL,3}', '\x00ff0a', 'nome', '日本語 😀 ç'),
 (2, -32768, 0, -9223372036854775808, 0, false,
  3.4028235e38, -0.0, 'NaN', 0.10, -0.01,
  'infinity', '24:00:00', '00:00:00+14', '-infinity', 'infinity',
  '', E'\b\f', '    ', 'ffffffff-ffff-ffff-ffff-ffffffffffff', '[]', 'null',
  '-1 mons +00:00:01', '{}', '', '', ''),
 (3, 1, 2147483647, 9007199254740993, 1, true,
  1e-7, 1e300, 100, 9999999999999.99, 0,
  '0044-03-15 BC', '00:00:00', '23:59:59.999999+00', '1999-12-31 23:59:59.999999', '2000-01-01 02:59:59+00',
  'Ünïcödé ☃', E'\\u0000 não é nulo', 'a b', '12345678-1234-5678-1234-567812345678', '"s"', '1.50',
  '00:00:00', '{-1,0}', '\x5c', 'Nome', 'x'),
 (4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
)SQL";

// Runs before each test that is not skipped, but creates only once in a process: the first call
// fills GoldenDb and later ones return at the Made check. The tests only read the table, so they
// can share it.
void MakeGoldenDb() {
  TGoldenDb& g = GoldenDb();
  if (g.Made) return;
  // The process id and eight characters of a fresh GUID keep test processes running at the same
  // time apart. The name goes unquoted into SQL, where PostgreSQL folds it to lower case, while a
  // connection looks it up exactly as written. Without ToLower, a capital letter would make a name
  // that is created in one form and asked for in another.
  g.Name = ToLower("velmar_ut_golden_" + std::to_string(::getpid()) + "_" + NewGuidText().substr(1, 8));
  g.Password = NewGuidText().substr(1, 36);
  auto admin = ConnectAs("postgres", Env().User, Env().Password);
  // The password stands between plain quotes with no escaping, which holds because it is cut from
  // GUID text and so has no quote in it. NOSUPERUSER makes the tests read as an ordinary role.
  admin->Exec("CREATE ROLE " + g.Name + " LOGIN NOSUPERUSER PASSWORD '" + g.Password + "'");
  // Sent as a statement of its own, because PostgreSQL refuses CREATE DATABASE inside a
  // transaction block. The role must already exist to be named as the owner.
  admin->Exec("CREATE DATABASE " + g.Name + " OWNER " + g.Name);
  // The expected timestamptz texts depend on this zone: 13:20:30+00 is stored and must come back
  // as 10:20:30. A database setting reaches only sessions opened after it, so it has to come
  // before the first connection to the new database.
  admin->Exec("ALTER DATABASE " + g.Name + " SET timezone = 'America/Sao_Paulo'");
  // Set before the tables are loaded, so that a failure in the schema script still leaves the
  // database and role marked for dropping.
  g.Made = true;
  // Connects as the new role, not as the superuser, so the table belongs to the role that later
  // reads it and no grants are needed.
  auto db = ConnectAs(g.Name, g.Name, g.Password);
  db->Exec(kSchema);
}

// GoogleTest calls TearDown of a global environment once, after the last test, which is what lets
// one database serve the whole process instead of one test.
class GoldenCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    TGoldenDb& g = GoldenDb();
    if (!g.Made) return;
    // A failed drop is only printed. By now the tests have their results, and an error while
    // tidying up should not change them.
    try {
      auto admin = ConnectAs("postgres", Env().User, Env().Password);
      // The database goes first, since PostgreSQL will not drop a role that still owns one. FORCE
      // ends sessions that are still connected, which would otherwise make the drop fail.
      admin->Exec("DROP DATABASE IF EXISTS " + g.Name + " WITH (FORCE)");
      admin->Exec("DROP ROLE IF EXISTS " + g.Name);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "golden cleanup failed: %s\n", e.what());
    }
  }
};

// The initialiser does the work: it registers the cleanup before main runs the tests. GoogleTest
// takes ownership of the object and deletes it, so nothing here may delete it, and the variable
// itself is never read.
[[maybe_unused]] ::testing::Environment* const kGoldenEnv = ::testing::AddGlobalTestEnvironment(new GoldenCleanup);

// Builds the same list reply in two ways, so that the tests can compare them: ListReply turns the
// rows into JSON values first, WireListReply attaches the result and lets it be written directly.
// Both run on the session whose token the constructor is given.
class TListCommand : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;
  // Only here so that the class can be instantiated. The tests call the reply methods directly and
  // never go through Execute.
  TServerResponsePtr Execute(const std::string&, const json::object&) override { return nullptr; }

  // The usual list reply: the rows under "items" and their count.
  std::string ListReply(const std::string& sql, const TSqlParams& params = {}) {
    json::array rows = ExecuteQuery(sql, params);
    // Taken before the rows are moved into the reply, because a moved-from array no longer tells
    // how many there were.
    const auto count = static_cast<int64_t>(rows.size());
    auto reply = Ok("Listado");
    // The members go out in the order they are added, so "items" has to come before "total" to
    // match the expected lines.
    JAdd(reply->Data, "items", std::move(rows));
    JAdd(reply->Data, "total", count);
    return reply->ToJSON();
  }

  // The size limit of a reply is exact: the rows' own bytes are within it,
  // one byte fewer is not.
  static void ExpectWireSizeExact(const TRowList& rows, const std::string& sql) {
    // Works on any list, even an empty one: that is written as "[]", two bytes, so the size less
    // one below cannot wrap around to a huge limit.
    std::string wire;
    rows.AppendWire(wire);
    EXPECT_TRUE(rows.WireWithin(wire.size())) << sql;
    EXPECT_FALSE(rows.WireWithin(wire.size() - 1)) << sql;
  }

  // The same reply with the rows written straight from the result; its data
  // read back as JSON must be what the JSON rows give.
  std::string WireListReply(const std::string& sql, const TSqlParams& params = {}) {
    // The statement is run again further down for the JSON rows, and once more as text when there
    // are no parameters. It must therefore give the same rows in the same order each time, or the
    // comparisons fail for a reason that has nothing to do with the writer.
    TRowListPtr rows = ExecuteRows(sql, params);
    ExpectWireSizeExact(*rows, sql);
    // The text format is checked on a connection of its own, which takes only SQL. A statement
    // with named parameters such as :t is left out, since PostgreSQL itself does not know that
    // notation.
    if (params.empty()) {
      auto conn = ConnectAs(GoldenDb().Name, GoldenDb().Name, GoldenDb().Password);
      ExpectWireSizeExact(TRowList(conn->Exec(sql), TRowList::TFormat::Text), sql + " (as text)");
    }
    const auto count = static_cast<int64_t>(rows->Count());
    auto reply = Ok("Listado");
    // The rows are shared with the reply, not handed over: they are still read by column name
    // below, after being attached.
    reply->AddWireMember("items", rows);
    JAdd(reply->Data, "total", count);
    json::object expected;
    // The reference for all that follows: the same statement through the JSON path, checked first
    // field by field and then as a whole.
    json::array jsonRows = ExecuteQuery(sql, params);
    // Every field read back by name is the JSON rows' member.
    EXPECT_EQ(rows->Column("no such column"), -1);
    for (size_t r = 0; r < jsonRows.size(); ++r) {
      for (const auto& member : jsonRows[r].as_object()) {
        const int column = rows->Column(member.key());
        EXPECT_GE(column, 0) << member.key();
        // EXPECT_GE reports a missing column but does not stop the test, so this check keeps Field
        // from being called with column -1.
        if (column >= 0) {
          EXPECT_EQ(rows->Field(r, column), member.value()) << sql << " row " << r << " " << member.key();
        }
      }
    }
    // Moved only now, because the loop above still needs the JSON rows.
    JAdd(expected, "items", std::move(jsonRows));
    JAdd(expected, "total", count);
    // Both sides are compared as text, so the order of members and the way a number is written
    // count too: 1 and 1.0 would differ here.
    EXPECT_EQ(JsonToWire(reply->ReadableData()), JsonToWire(expected)) << sql;
    const std::string line = reply->ToJSON();
    // Bounded while written: the same line within its own size, nothing
    // written one byte below it.
    std::string out = "x";
    // The limit counts only what is appended, not what the buffer already holds. With "x" in it
    // and a limit of the line's own size the call succeeds, and the buffer ends up one byte longer
    // than the line.
    EXPECT_TRUE(reply->AppendJSONWithin(out, line.size())) << sql;
    EXPECT_EQ(out.size(), line.size() + 1) << sql;
    out = "x";
    EXPECT_FALSE(reply->AppendJSONWithin(out, line.size() - 1)) << sql;
    // A refused write must leave the buffer as it was, so the caller can still use it for another
    // reply.
    EXPECT_EQ(out, "x") << sql;
    return line;
  }
};

// The envelope's time stamp ("yyyy-mm-dd hh:nn:ss") becomes "T".
std::string MaskTime(std::string line) {
  // Matches the key with its exact spacing. Only the first match is replaced, and the envelope's
  // stamp comes before "data", so rows are not touched.
  static const std::string key = "\"timestamp\" : \"";
  const size_t at = line.find(key);
  // The stamp takes 19 characters, at offsets 0 to 18 after the key, and its closing quote is at
  // offset 19, hence at least 20 characters must follow. A stamp of another length leaves the line
  // as it is, and the comparison with the expected reply then fails instead of hiding the change.
  if (at != std::string::npos && line.size() >= at + key.size() + 20 && line[at + key.size() + 19] == '"')
    line.replace(at + key.size(), 19, "T");
  return line;
}

// Gives each test a fresh session manager, connection pool and command processor over the shared
// database. Two sessions are opened on them: one for the list command and one for the legacy
// "query".
class ReplyGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and keeps the test body from running, but GoogleTest still calls
    // TearDown, with the members below unset.
    if (!Env().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    MakeGoldenDb();
    // These two settings belong to the process, not to the fixture, so the values found are kept
    // here and put back in TearDown. Otherwise tests run later would see the password of this
    // temporary role.
    SavedPw = LocalDBPassword;
    SavedConfigured = LocalDBPasswordConfigured;
    LocalDBPassword = GoldenDb().Password;
    LocalDBPasswordConfigured = true;
    Sessions = std::make_unique<TClientSessionManager>(30, 5, 60);
    Pool = std::make_unique<TDatabaseManager>(Env().Host, Env().Port);
    // The processor, like the command below, gets plain pointers to the session manager and the
    // pool. The fixture keeps ownership, so both must outlive the objects built on them.
    Processor = std::make_unique<TCommandProcessor>(Sessions.get(), Pool.get());
    // This session is opened for a user without any password being passed, while the legacy one
    // below authenticates with the role's own. The tokens are not interchangeable in the tests:
    // this one goes to the list command, the other into the "query" request.
    SignedIn = Sessions->CreateSessionForUser("cli_golden", 7, 1, "Empresa", GoldenDb().Name, GoldenDb().Name);
    Legacy = Sessions->AuthenticateClient("cli_golden_l", GoldenDb().Name, GoldenDb().Password, GoldenDb().Name);
    Cmd = std::make_unique<TListCommand>(Sessions.get(), Pool.get(), SignedIn);
  }
  void TearDown() override {
    // Released in the reverse order of creation, so that the command and the processor are gone
    // before the pool and sessions they point to. After a skipped test the pointers are null and
    // reset does nothing.
    Cmd.reset();
    Processor.reset();
    Pool.reset();
    Sessions.reset();
    // After a skip nothing was saved, and restoring would overwrite the real settings with an
    // empty password and false.
    if (Env().Present) {
      LocalDBPassword = SavedPw;
      LocalDBPasswordConfigured = SavedConfigured;
    }
  }

  // Sends a whole request line through the processor, as a client would, so parsing, token check
  // and error handling are part of the result. A failure therefore comes back as a reply with
  // status "error", where the list command throws: see the case of duplicate column names.
  std::string LegacyQuery(const std::string& sql) {
    json::object req{{"command", "query"}, {"token", Legacy}, {"data", json::object{{"sql", sql}}}};
    return MaskTime(Processor->ProcessRequest(JsonToCompact(req)));
  }

  std::unique_ptr<TClientSessionManager> Sessions;
  std::unique_ptr<TDatabaseManager> Pool;
  std::unique_ptr<TCommandProcessor> Processor;
  std::unique_ptr<TListCommand> Cmd;
  std::string SignedIn, Legacy;
  std::string SavedPw;
  bool SavedConfigured = false;
};

// One shape for both tables, which hold largely the same statements. Comparing an entry with its
// namesake in the other table shows what the typed and the text format each make of one value.
struct TGoldenCase {
  const char* Name;
  const char* Sql;
  // The whole line, compared byte for byte. In some entries the raw string is broken off around
  // "\x7f": that byte is sent unescaped, and inside a raw string the escape would stay four
  // ordinary characters.
  const char* Reply;  // with "timestamp" masked as "T"
};

// Rows as typed JSON values: the reply of a list command.
const TGoldenCase
    kTyped
        [] =
            {
                // clang-format off
    {"integers", "SELECT id, i2, i4, i8, o FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 1, "i2" : 32767, "i4" : -2147483648, "i8" : 9223372036854775807, "o" : 4294967295 }, { "id" : 2, "i2" : -32768, "i4" : 0, "i8" : -9223372036854775808, "o" : 0 }, { "id" : 3, "i2" : 1, "i4" : 2147483647, "i8" : 9007199254740993, "o" : 1 }, { "id" : 4, "i2" : null, "i4" : null, "i8" : null, "o" : null }], "total" : 4 } })"},
                // clang-format on
                // clang-format off
    {"booleans and numbers", "SELECT id, b, f4, f8, n, n2, m FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 1, "b" : true, "f4" : 1.5, "f8" : 0.1, "n" : 12345678901234567168.0, "n2" : 1234.56, "m" : 1234.5 }, { "id" : 2, "b" : false, "f4" : 3.4028235e+38, "f8" : 0.0, "n" : null, "n2" : 0.1, "m" : -0.01 }, { "id" : 3, "b" : true, "f4" : 1e-07, "f8" : 1e+300, "n" : 100.0, "n2" : 9999999999999.99, "m" : 0.0 }, { "id" : 4, "b" : null, "f4" : null, "f8" : null, "n" : null, "n2" : null, "m" : null }], "total" : 4 } })"},
    {"dates and times", "SELECT id, d, t, tz, ts, tstz FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 1, "d" : "2026-03-05 00:00:00", "t" : "1899-12-30 10:20:30", "tz" : "1899-12-30 10:20:30", "ts" : "2026-03-05 10:20:30", "tstz" : "2026-03-05 10:20:30" }, { "id" : 2, "d" : null, "t" : "1899-12-31 00:00:00", "tz" : "1899-12-30 00:00:00", "ts" : null, "tstz" : null }, { "id" : 3, "d" : "0044-03-15 BC", "t" : "1899-12-30 00:00:00", "tz" : "1899-12-30 23:59:59", "ts" : "1999-12-31 23:59:59", "tstz" : "2000-01-01 00:59:59" }, { "id" : 4, "d" : null, "t" : null, "tz" : null, "ts" : null, "tstz" : null }], "total" : 4 } })"},
    {"texts", "SELECT id, vc, tx, ch, nm, \"Descrição \"\"x\"\"\" FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 1, "vc" : "São Paulo — ação", "tx" : "tab\there\nnl\rcr\u0001\u001F)" "\x7f" R"( \"q\" \\ / fim", "ch" : "ab  ", "nm" : "nome", "Descrição \"x\"" : "日本語 😀 ç" }, { "id" : 2, "vc" : "", "tx" : "\b\f", "ch" : "    ", "nm" : "", "Descrição \"x\"" : "" }, { "id" : 3, "vc" : "Ünïcödé ☃", "tx" : "\\u0000 não é nulo", "ch" : "a b ", "nm" : "Nome", "Descrição \"x\"" : "x" }, { "id" : 4, "vc" : null, "tx" : null, "ch" : null, "nm" : null, "Descrição \"x\"" : null }], "total" : 4 } })"},
                // clang-format on
                // clang-format off
    {"other types as text", "SELECT id, u, js, jb, iv, arr, by FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 1, "u" : "00000000-0000-0000-0000-00000000000a", "js" : "{\"a\": [1, 2], \"s\": \"x\\\"y\"}", "jb" : "{\"a\": 1, \"b\": {\"c\": null}}", "iv" : "1 day 02:00:00", "arr" : "{1,NULL,3}", "by" : "\\x00ff0a" }, { "id" : 2, "u" : "ffffffff-ffff-ffff-ffff-ffffffffffff", "js" : "[]", "jb" : "null", "iv" : "-1 mons +00:00:01", "arr" : "{}", "by" : "\\x" }, { "id" : 3, "u" : "12345678-1234-5678-1234-567812345678", "js" : "\"s\"", "jb" : "1.50", "iv" : "00:00:00", "arr" : "{-1,0}", "by" : "\\x5c" }, { "id" : 4, "u" : null, "js" : null, "jb" : null, "iv" : null, "arr" : null, "by" : null }], "total" : 4 } })"},
    {"whole table", "SELECT * FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 1, "i2" : 32767, "i4" : -2147483648, "i8" : 9223372036854775807, "o" : 4294967295, "b" : true, "f4" : 1.5, "f8" : 0.1, "n" : 12345678901234567168.0, "n2" : 1234.56, "m" : 1234.5, "d" : "2026-03-05 00:00:00", "t" : "1899-12-30 10:20:30", "tz" : "1899-12-30 10:20:30", "ts" : "2026-03-05 10:20:30", "tstz" : "2026-03-05 10:20:30", "vc" : "São Paulo — ação", "tx" : "tab\there\nnl\rcr\u0001\u001F)" "\x7f" R"( \"q\" \\ / fim", "ch" : "ab  ", "u" : "00000000-0000-0000-0000-00000000000a", "js" : "{\"a\": [1, 2], \"s\": \"x\\\"y\"}", "jb" : "{\"a\": 1, \"b\": {\"c\": null}}", "iv" : "1 day 02:00:00", "arr" : "{1,NULL,3}", "by" : "\\x00ff0a", "nm" : "nome", "Descrição \"x\"" : "日本語 😀 ç" }, { "id" : 2, "i2" : -32768, "i4" : 0, "i8" : -9223372036854775808, "o" : 0, "b" : false, "f4" : 3.4028235e+38, "f8" : 0.0, "n" : null, "n2" : 0.1, "m" : -0.01, "d" : null, "t" : "1899-12-31 00:00:00", "tz" : "1899-12-30 00:00:00", "ts" : null, "tstz" : null, "vc" : "", "tx" : "\b\f", "ch" : "    ", "u" : "ffffffff-ffff-ffff-ffff-ffffffffffff", "js" : "[]", "jb" : "null", "iv" : "-1 mons +00:00:01", "arr" : "{}", "by" : "\\x", "nm" : "", "Descrição \"x\"" : "" }, { "id" : 3, "i2" : 1, "i4" : 2147483647, "i8" : 9007199254740993, "o" : 1, "b" : true, "f4" : 1e-07, "f8" : 1e+300, "n" : 100.0, "n2" : 9999999999999.99, "m" : 0.0, "d" : "0044-03-15 BC", "t" : "1899-12-30 00:00:00", "tz" : "1899-12-30 23:59:59", "ts" : "1999-12-31 23:59:59", "tstz" : "2000-01-01 00:59:59", "vc" : "Ünïcödé ☃", "tx" : "\\u0000 não é nulo", "ch" : "a b ", "u" : "12345678-1234-5678-1234-567812345678", "js" : "\"s\"", "jb" : "1.50", "iv" : "00:00:00", "arr" : "{-1,0}", "by" : "\\x5c", "nm" : "Nome", "Descrição \"x\"" : "x" }, { "id" : 4, "i2" : null, "i4" : null, "i8" : null, "o" : null, "b" : null, "f4" : null, "f8" : null, "n" : null, "n2" : null, "m" : null, "d" : null, "t" : null, "tz" : null, "ts" : null, "tstz" : null, "vc" : null, "tx" : null, "ch" : null, "u" : null, "js" : null, "jb" : null, "iv" : null, "arr" : null, "by" : null, "nm" : null, "Descrição \"x\"" : null }], "total" : 4 } })"},
    {"plain fields, empty texts and NULLs", "SELECT id, nm, ch FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 1, "nm" : "nome", "ch" : "ab  " }, { "id" : 2, "nm" : "", "ch" : "    " }, { "id" : 3, "nm" : "Nome", "ch" : "a b " }, { "id" : 4, "nm" : null, "ch" : null }], "total" : 4 } })"},
    {"no rows", "SELECT * FROM golden WHERE id < 0",
     R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [], "total" : 0 } })"},
    {"expressions", "SELECT 5000000000 AS grande, 2.0::float8 AS dois, 1e20::float8 AS e20, 0.5::numeric(3,2) AS meio, NULL AS nada, E'\\u00e9' AS txt, 'x' AS \"ç\", (SELECT count(*) FROM golden) AS conta",
                 // clang-format on
                 R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "grande" : 5000000000, "dois" : 2.0, "e20" : 1e+20, "meio" : 0.5, "nada" : null, "txt" : "é", "ç" : "x", "conta" : 4 }], "total" : 1 } })"},
};

// The same statements through the legacy "query": every field as text,
// NULL as an empty text.
const TGoldenCase
    kLegacy
        [] =
            {
                // clang-format off
    {"integers", "SELECT id, i2, i4, i8, o FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Query executada com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "rows" : [{ "id" : "1", "i2" : "32767", "i4" : "-2147483648", "i8" : "9223372036854775807", "o" : "4294967295" }, { "id" : "2", "i2" : "-32768", "i4" : "0", "i8" : "-9223372036854775808", "o" : "0" }, { "id" : "3", "i2" : "1", "i4" : "2147483647", "i8" : "9007199254740993", "o" : "1" }, { "id" : "4", "i2" : "", "i4" : "", "i8" : "", "o" : "" }], "count" : 4 } })"},
                // clang-format on
                // clang-format off
    {"booleans and numbers", "SELECT id, b, f4, f8, n, n2, m FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Query executada com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "rows" : [{ "id" : "1", "b" : "t", "f4" : "1.5", "f8" : "0.1", "n" : "12345678901234567890.125", "n2" : "1234.56", "m" : "$1,234.50" }, { "id" : "2", "b" : "f", "f4" : "3.4028235e+38", "f8" : "0", "n" : "NaN", "n2" : "0.10", "m" : "-$0.01" }, { "id" : "3", "b" : "t", "f4" : "1e-07", "f8" : "1e+300", "n" : "100", "n2" : "9999999999999.99", "m" : "$0.00" }, { "id" : "4", "b" : "", "f4" : "", "f8" : "", "n" : "", "n2" : "", "m" : "" }], "count" : 4 } })"},
    {"dates and times", "SELECT id, d, t, tz, ts, tstz FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Query executada com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "rows" : [{ "id" : "1", "d" : "2026-03-05", "t" : "10:20:30.999", "tz" : "10:20:30-03", "ts" : "2026-03-05 10:20:30.5", "tstz" : "2026-03-05 10:20:30-03" }, { "id" : "2", "d" : "infinity", "t" : "24:00:00", "tz" : "00:00:00+14", "ts" : "-infinity", "tstz" : "infinity" }, { "id" : "3", "d" : "0044-03-15 BC", "t" : "00:00:00", "tz" : "23:59:59.999999+00", "ts" : "1999-12-31 23:59:59.999999", "tstz" : "2000-01-01 00:59:59-02" }, { "id" : "4", "d" : "", "t" : "", "tz" : "", "ts" : "", "tstz" : "" }], "count" : 4 } })"},
    {"texts", "SELECT id, vc, tx, ch, nm, \"Descrição \"\"x\"\"\" FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Query executada com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "rows" : [{ "id" : "1", "vc" : "São Paulo — ação", "tx" : "tab\there\nnl\rcr\u0001\u001F)" "\x7f" R"( \"q\" \\ / fim", "ch" : "ab  ", "nm" : "nome", "Descrição \"x\"" : "日本語 😀 ç" }, { "id" : "2", "vc" : "", "tx" : "\b\f", "ch" : "    ", "nm" : "", "Descrição \"x\"" : "" }, { "id" : "3", "vc" : "Ünïcödé ☃", "tx" : "\\u0000 não é nulo", "ch" : "a b ", "nm" : "Nome", "Descrição \"x\"" : "x" }, { "id" : "4", "vc" : "", "tx" : "", "ch" : "", "nm" : "", "Descrição \"x\"" : "" }], "count" : 4 } })"},
                // clang-format on
                // clang-format off
    {"other types as text", "SELECT id, u, js, jb, iv, arr, by FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Query executada com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "rows" : [{ "id" : "1", "u" : "00000000-0000-0000-0000-00000000000a", "js" : "{\"a\": [1, 2], \"s\": \"x\\\"y\"}", "jb" : "{\"a\": 1, \"b\": {\"c\": null}}", "iv" : "1 day 02:00:00", "arr" : "{1,NULL,3}", "by" : "\\x00ff0a" }, { "id" : "2", "u" : "ffffffff-ffff-ffff-ffff-ffffffffffff", "js" : "[]", "jb" : "null", "iv" : "-1 mons +00:00:01", "arr" : "{}", "by" : "\\x" }, { "id" : "3", "u" : "12345678-1234-5678-1234-567812345678", "js" : "\"s\"", "jb" : "1.50", "iv" : "00:00:00", "arr" : "{-1,0}", "by" : "\\x5c" }, { "id" : "4", "u" : "", "js" : "", "jb" : "", "iv" : "", "arr" : "", "by" : "" }], "count" : 4 } })"},
    {"whole table", "SELECT * FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Query executada com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "rows" : [{ "id" : "1", "i2" : "32767", "i4" : "-2147483648", "i8" : "9223372036854775807", "o" : "4294967295", "b" : "t", "f4" : "1.5", "f8" : "0.1", "n" : "12345678901234567890.125", "n2" : "1234.56", "m" : "$1,234.50", "d" : "2026-03-05", "t" : "10:20:30.999", "tz" : "10:20:30-03", "ts" : "2026-03-05 10:20:30.5", "tstz" : "2026-03-05 10:20:30-03", "vc" : "São Paulo — ação", "tx" : "tab\there\nnl\rcr\u0001\u001F)" "\x7f" R"( \"q\" \\ / fim", "ch" : "ab  ", "u" : "00000000-0000-0000-0000-00000000000a", "js" : "{\"a\": [1, 2], \"s\": \"x\\\"y\"}", "jb" : "{\"a\": 1, \"b\": {\"c\": null}}", "iv" : "1 day 02:00:00", "arr" : "{1,NULL,3}", "by" : "\\x00ff0a", "nm" : "nome", "Descrição \"x\"" : "日本語 😀 ç" }, { "id" : "2", "i2" : "-32768", "i4" : "0", "i8" : "-9223372036854775808", "o" : "0", "b" : "f", "f4" : "3.4028235e+38", "f8" : "0", "n" : "NaN", "n2" : "0.10", "m" : "-$0.01", "d" : "infinity", "t" : "24:00:00", "tz" : "00:00:00+14", "ts" : "-infinity", "tstz" : "infinity", "vc" : "", "tx" : "\b\f", "ch" : "    ", "u" : "ffffffff-ffff-ffff-ffff-ffffffffffff", "js" : "[]", "jb" : "null", "iv" : "-1 mons +00:00:01", "arr" : "{}", "by" : "\\x", "nm" : "", "Descrição \"x\"" : "" }, { "id" : "3", "i2" : "1", "i4" : "2147483647", "i8" : "9007199254740993", "o" : "1", "b" : "t", "f4" : "1e-07", "f8" : "1e+300", "n" : "100", "n2" : "9999999999999.99", "m" : "$0.00", "d" : "0044-03-15 BC", "t" : "00:00:00", "tz" : "23:59:59.999999+00", "ts" : "1999-12-31 23:59:59.999999", "tstz" : "2000-01-01 00:59:59-02", "vc" : "Ünïcödé ☃", "tx" : "\\u0000 não é nulo", "ch" : "a b ", "u" : "12345678-1234-5678-1234-567812345678", "js" : "\"s\"", "jb" : "1.50", "iv" : "00:00:00", "arr" : "{-1,0}", "by" : "\\x5c", "nm" : "Nome", "Descrição \"x\"" : "x" }, { "id" : "4", "i2" : "", "i4" : "", "i8" : "", "o" : "", "b" : "", "f4" : "", "f8" : "", "n" : "", "n2" : "", "m" : "", "d" : "", "t" : "", "tz" : "", "ts" : "", "tstz" : "", "vc" : "", "tx" : "", "ch" : "", "u" : "", "js" : "", "jb" : "", "iv" : "", "arr" : "", "by" : "", "nm" : "", "Descrição \"x\"" : "" }], "count" : 4 } })"},
    {"plain fields, empty texts and NULLs", "SELECT id, nm, ch FROM golden ORDER BY id",
     R"({ "status" : "success", "message" : "Query executada com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "rows" : [{ "id" : "1", "nm" : "nome", "ch" : "ab  " }, { "id" : "2", "nm" : "", "ch" : "    " }, { "id" : "3", "nm" : "Nome", "ch" : "a b " }, { "id" : "4", "nm" : "", "ch" : "" }], "count" : 4 } })"},
    {"no rows", "SELECT * FROM golden WHERE id < 0",
     R"({ "status" : "success", "message" : "Query executada com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "rows" : [], "count" : 0 } })"},
    {"expressions", "SELECT 5000000000 AS grande, 2.0::float8 AS dois, 1e20::float8 AS e20, 0.5::numeric(3,2) AS meio, NULL AS nada, E'\\u00e9' AS txt, 'x' AS \"ç\", (SELECT count(*) FROM golden) AS conta",
                 // clang-format on
                 R"({ "status" : "success", "message" : "Query executada com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "rows" : [{ "grande" : "5000000000", "dois" : "2", "e20" : "1e+20", "meio" : "0.50", "nada" : "", "txt" : "é", "ç" : "x", "conta" : "4" }], "count" : 1 } })"},
                {"duplicate column names", "SELECT 1 AS a, 2 AS a",
                 R"({ "status" : "error", "message" : "Erro: Duplicate object member: \"a\"", "request_id" : "", "timestamp" : "T", "data" : {} })"},
};

// Some conversions the expected lines hold fast: the numeric 12345678901234567890.125 goes out as
// the nearest double, 12345678901234567168.0; NaN and infinite dates become null; a time is placed
// on 1899-12-30, so 24:00:00 becomes 1899-12-31 00:00:00; fractions of a second are cut, not
// rounded, so 10:20:30.999 gives 10:20:30. Dates before Christ stay as PostgreSQL's text.
TEST_F(ReplyGolden, TypedRowsInAListReply) {
  for (const auto& tc : kTyped) {
    // Each path is held to the fixed text, not just to the other one, so a change that altered
    // both in the same way would still be noticed.
    EXPECT_EQ(MaskTime(Cmd->ListReply(tc.Sql)), tc.Reply) << tc.Name;
    EXPECT_EQ(MaskTime(Cmd->WireListReply(tc.Sql)), tc.Reply) << tc.Name << " (rows as sent)";
  }
  // Parameters come back as they went in.
  TSqlParams params;
  // The list alternates names and values: "t" is followed by its text, "n" by its number. The text
  // holds a control character, a quote, a backslash and the two UTF-8 bytes of "ç"; the number
  // does not fit in 32 bits.
  for (TSqlValue v :
       {TSqlValue("t"), TSqlValue("a\x01\"b\\ \xc3\xa7"), TSqlValue("n"), TSqlValue(int64_t{5'000'000'000})})
    params.push_back(std::move(v));
  // First the two paths are shown to agree, then the next check pins the JSON path to a fixed
  // line, which settles the bytes of both.
  EXPECT_EQ(MaskTime(Cmd->WireListReply("SELECT :t::text AS eco, :n AS num", params)),
            MaskTime(Cmd->ListReply("SELECT :t::text AS eco, :n AS num", params)));
  EXPECT_EQ(
      MaskTime(Cmd->ListReply("SELECT :t::text AS eco, :n AS num", params)),
      R"({ "status" : "success", "message" : "Listado", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "eco" : "a\u0001\"b\\ ç", "num" : 5000000000 }], "total" : 1 } })");
}

// Here values keep the server's own text: 10:20:30.999 keeps its fraction, money comes as
// "$1,234.50" and booleans as "t" or "f". NULL and an empty text both become "", so a client
// cannot tell them apart. The offset of a timestamptz follows the date: -03 in March 2026, but -02
// on 1 January 2000, when summer time applied.
TEST_F(ReplyGolden, LegacyQueryRowsAsText) {
  // No masking is needed at this point, as LegacyQuery has already replaced the time stamp.
  for (const auto& tc : kLegacy) EXPECT_EQ(LegacyQuery(tc.Sql), tc.Reply) << tc.Name;
}

TEST_F(ReplyGolden, WideRowsAsTheJsonRows) {
  // Rows wider than the writer gathers at once, plain and not, typed and as
  // text: the same bytes as the JSON rows.
  for (int cols : {32, 33, 60}) {
    // Columns repeat in threes: "id * 1 AS c0, tx AS c1, nm AS c2, id * 4 AS c3" and so on. That
    // mixes numbers, texts that need escapes and plain texts within one row, and the row of NULLs
    // adds nulls. The aliases must differ, because a name given twice is refused.
    std::string sql = "SELECT ";
    for (int c = 0; c < cols; ++c)
      sql += (c ? ", " : "") +
             (c % 3 == 2   ? "nm"
              : c % 3 == 1 ? "tx"
                           : "id * " + std::to_string(c + 1)) +
             " AS c" + std::to_string(c);
    // The two replies come from separate runs of the statement, and without an order PostgreSQL
    // may return the rows differently each time.
    sql += " FROM golden ORDER BY id";
    EXPECT_EQ(MaskTime(Cmd->WireListReply(sql)), MaskTime(Cmd->ListReply(sql))) << cols;
  }
}

TEST_F(ReplyGolden, LongListsOfMixedRowsAsTheJsonRows) {
  // Rows that go out as they came between rows that need an escape or a
  // conversion, in runs of every length, with texts across the writer's
  // sixteen-byte steps and a buffer that grows while the rows are written:
  // the same bytes as the JSON rows, after what the buffer held, and the
  // size limit exact (a list one byte past it writes nothing).
  struct {
    const char* Name;
    // In the first statement row 7 is seven x and a quote, row 11 is "a" with a control character,
    // and row 77, a multiple of both, takes the first branch and ends in a quote. Row 41 is an
    // empty text, and every fifth row has a NULL. As "á" takes two bytes, the plain texts there
    // run from 0 to 80 bytes; the fourth statement keeps its plain texts at 16 to 18.
    const char* Sql;
  } cases[] = {
      {"an escape every 7th row, a control character every 11th",
       "SELECT g AS id, CASE WHEN g % 7 = 0 THEN repeat('x', g % 23) || '\"' WHEN g % 11 = 0 THEN 'a' || chr(1)"
       " ELSE repeat('á', g % 41) END AS t, NULLIF(g % 5, 0) AS n FROM generate_series(1, 3000) g"},
      {"every other row",
       "SELECT g AS id, CASE WHEN g % 2 = 0 THEN 'c:\\' ELSE repeat('y', g % 50) END AS t"
       " FROM generate_series(1, 2000) g"},
      {"the first row only",
       "SELECT g AS id, CASE WHEN g = 1 THEN '\"' ELSE 'São Paulo — ' || g END AS t"
       " FROM generate_series(1, 2000) g"},
      {"the last row only",
       "SELECT g AS id, CASE WHEN g = 2000 THEN '\"' ELSE repeat('z', 16 + g % 3) END AS t"
       " FROM generate_series(1, 2000) g"},
      {"a converted column", "SELECT g AS id, g::numeric / 4 AS q, 'ok' AS t FROM generate_series(1, 500) g"},
  };
  // A direct connection, so the row lists can be built in either format without a command or a
  // reply around them.
  auto conn = ConnectAs(GoldenDb().Name, GoldenDb().Name, GoldenDb().Password);
  for (const auto& c : cases) {
    // Each format needs its own run of the statement, because the result goes straight into the
    // list that is built from it.
    for (const auto format : {TRowList::TFormat::Typed, TRowList::TFormat::Text}) {
      const std::string at = std::string(c.Name) + (format == TRowList::TFormat::Text ? " (as text)" : "");
      const TRowList rows(conn->Exec(c.Sql), format);
      const std::string before = "antes";
      // Starting from a filled buffer shows that the writer appends and leaves the earlier bytes
      // alone, also when the buffer has to move to grow.
      std::string out = before;
      rows.AppendWire(out);
      // Made from the same row list, so both texts start from one result and any difference comes
      // from the writing.
      const std::string expected = before + JsonToWire(rows.ToJson());
      // Compared by hand because these lists have up to 3000 rows: EXPECT_EQ would print both in
      // full, and the one wrong byte would be hard to find.
      if (out != expected) {
        // With both ends given, mismatch stops at the end of the shorter text. If one is merely a
        // beginning of the other, the difference is reported at the shorter one's length, which is
        // still a valid start for substr.
        const auto diff = static_cast<size_t>(
            std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first - out.begin());
        // The excerpt starts 60 bytes before the difference, or at the beginning when there are
        // fewer: a difference at byte 200 shows bytes 140 to 259 of both texts.
        const size_t from = diff < 60 ? 0 : diff - 60;
        ADD_FAILURE() << at << ": first different byte " << diff << "\n  written:  " << out.substr(from, 120)
                      << "\n  expected: " << expected.substr(from, 120);
      }
      // The prefix is taken off, since the limits below apply to the bytes of the rows alone.
      const size_t size = out.size() - before.size();
      EXPECT_TRUE(rows.WireWithin(size)) << at;
      EXPECT_FALSE(rows.WireWithin(size - 1)) << at;
      out = before;
      // This is the writing form of the limit, where WireWithin only answers. Being one byte short
      // is the hardest case, as nearly the whole list fits before the limit is met.
      EXPECT_FALSE(rows.AppendWireWithin(out, size - 1)) << at;
      EXPECT_TRUE(out == before) << at << ": something written";
    }
  }
}

TEST_F(ReplyGolden, RowsAsSentFailLikeJsonRows) {
  // Two columns of one name: the JSON rows refuse them, so do the rows as
  // sent; with no row there is nothing to refuse.
  for (bool wire : {false, true}) {
    // Caught by hand so that both the type and the message are checked. ADD_FAILURE is reached
    // only if nothing was thrown, and an exception of another type escapes and fails the test.
    try {
      if (wire)
        Cmd->WireListReply("SELECT 1 AS a, 2 AS a");
      else
        Cmd->ListReply("SELECT 1 AS a, 2 AS a");
      ADD_FAILURE() << "duplicate column accepted";
    } catch (const EJSONError& e) {
      EXPECT_STREQ(e.what(), "Duplicate object member: \"a\"");
    }
  }
  // The columns still share a name, but no row object is built in which they could collide, so
  // both paths must answer with an empty list.
  EXPECT_EQ(MaskTime(Cmd->WireListReply("SELECT 1 AS a, 2 AS a WHERE false")),
            MaskTime(Cmd->ListReply("SELECT 1 AS a, 2 AS a WHERE false")));
  // A reader that replaces the member gets its own value on the wire.
  auto reply = Ok("x");
  // Attached rows take part in the rule against duplicate members: a second attachment under the
  // same name throws, as a second JSON member would.
  reply->AddWireMember("items", Cmd->ExecuteRows("SELECT 1 AS v"));
  EXPECT_THROW(reply->AddWireMember("items", Cmd->ExecuteRows("SELECT 1 AS v")), EJSONError);
  reply->Data["items"] = "trocado";
  // The text searched for spans the whole data object, so it also proves that the attached rows
  // are not written beside the new value.
  EXPECT_NE(reply->ToJSON().find(R"("data" : { "items" : "trocado" })"), std::string::npos) << reply->ToJSON();
}

TEST_F(ReplyGolden, ResultsOfOneColumnNameAfterAnother) {
  // A thread writes results of the same column names one after another,
  // their types or format changed between them, or a name given twice first
  // without a row and then with one: each is written by its own columns.
  struct {
    const char* Name;
    const char* Sql;
    // Decides how a NULL is written: null when typed, "" as text, as the fourth case shows for a
    // column of integer type.
    TRowList::TFormat Format;
    const char* Wire;  // nullptr: refused, two columns of one name and a row
  } cases[] = {
      {"a number and a text", "SELECT 1 AS v, 'um' AS w", TRowList::TFormat::Typed, R"([{ "v" : 1, "w" : "um" }])"},
      {"the same, as text", "SELECT 1 AS v, 'um' AS w", TRowList::TFormat::Text, R"([{ "v" : "1", "w" : "um" }])"},
      {"the same names, a text and a number", "SELECT 'dois' AS v, 2 AS w", TRowList::TFormat::Typed,
       R"([{ "v" : "dois", "w" : 2 }])"},
      {"the same names, a NULL as text", "SELECT NULL::int AS v, 3 AS w", TRowList::TFormat::Text,
       R"([{ "v" : "", "w" : "3" }])"},
      {"one name twice, no row", "SELECT 1 AS a, 2 AS a WHERE false", TRowList::TFormat::Typed, "[]"},
      {"one name twice, a row", "SELECT 1 AS a, 2 AS a", TRowList::TFormat::Typed, nullptr},
      {"one name twice, a row, as text", "SELECT 1 AS a, 2 AS a", TRowList::TFormat::Text, nullptr},
  };
  auto conn = ConnectAs(GoldenDb().Name, GoldenDb().Name, GoldenDb().Password);
  // The order of the cases is part of the test. Each result should follow one whose column names
  // match but whose types, format or row count do not, so anything remembered from the earlier
  // write would show up as wrong bytes. Sorting or splitting the table would lose that.
  for (const auto& c : cases) {
    try {
      const TRowList rows(conn->Exec(c.Sql), c.Format);
      std::string out;
      rows.AppendWire(out);
      // Getting this far in a case that should be refused is a failure: no list is ever written as
      // "(refused)", so the comparison fails with a readable message, and a null pointer is never
      // compared with the text.
      EXPECT_EQ(out, c.Wire ? c.Wire : "(refused)") << c.Name;
    } catch (const EJSONError& e) {
      // An exception is right only where no text is expected. In the other cases this check fails
      // and prints what was thrown.
      EXPECT_EQ(c.Wire, nullptr) << c.Name << ": " << e.what();
      EXPECT_STREQ(e.what(), "Duplicate object member: \"a\"") << c.Name;
    }
  }
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// The field writer against the JSON value it stands for, over odd texts of
// every type: what the server sends is normally canonical, but a byte of
// difference here would reach every list.
TEST(FieldWire, SameBytesAsTheJsonValue) {
  // PostgreSQL type numbers, the only thing besides the text on which the writer can base its
  // choice. This test uses neither the fixture nor a connection, so it runs even where the
  // database settings are absent.
  const uint32_t oids[] = {16, 20, 21, 23, 26, 700, 701, 790, 1082, 1083, 1114, 1184, 1266, 1700, 25, 1043, 2950};
  // Many of these sit on a border: -9223372036854775808 is the smallest 64-bit integer, while
  // 9223372036854775808 is one past the largest. "007" and "+5" are readable as numbers but are
  // not valid JSON ones, and "2026-3-5" is almost a date.
  const char* const texts[] = {
      "",
      "0",
      "-0",
      "42",
      "-9223372036854775808",
      "9223372036854775808",
      "007",
      "-007",
      "+5",
      "-",
      "123456789012345678",
      "-123456789012345678",
      "1234567890123456789",
      " 1",
      "1 ",
      "12a",
      "4294967295",
      "1.5",
      "1e+300",
      "NaN",
      "Infinity",
      "-Infinity",
      "t",
      "f",
      "true",
      "$1,234.50",
      "-$0.01",
      "R$ 1.234,56",
      "2026-03-05",
      "2026-03-05 10:20:30",
      "2026-03-05 10:20:30.5-03",
      "0044-03-15 BC",
      "2026-03-05 10:20:30 BC",
      "infinity",
      "-infinity",
      "10:20:30.999",
      "24:00:00",
      "10:20:30-03",
      "abc",
      "a\"b\\c\x01\x1f\x7f",
      "São — 😀",
      "2026-3-5",
      " 2026-03-05",
  };
  // Every text is tried with every type, including pairs that make no sense such as "abc" as a
  // number, so the fallback for unreadable values must agree as well.
  for (uint32_t oid : oids) {
    for (const char* t : texts) {
      std::string direct = "<";
      AppendSqlFieldWire(direct, oid, t);
      // There are no fixed expectations here: the test proves only that the two paths agree. A
      // change made to both in the same way would pass, and is left to the fixed replies above to
      // catch.
      EXPECT_EQ(direct, "<" + JsonToWire(SqlFieldToJson(oid, t))) << oid << " " << t;
    }
  }
}

}  // namespace
}  // namespace velmar
