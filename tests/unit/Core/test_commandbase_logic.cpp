// The parts of the command base that need no database: the ":name" scan,
// the row format of one field, SQLSTATE reading, the input helpers, the two
// converters, the declaration list and the SQL trace's switch and file.

#include "Core/uCommandDeclarations.h"
#include "Core/uHttpClient.h"
#include "Core/uMetadataCache.h"
#include "Core/uPgConnection.h"
#include "Core/uRepositoryValidator.h"
#include "Core/uSqlParams.h"
#include "Core/uTypeConverter.h"
#include "Core/uValueConverter.h"
#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uCommandResult.h"
#include "SQLDBComandos/uRowChanges.h"
#include "test_support.h"
#include "uDebugLogger.h"
#include "uLegacySql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmar {
namespace {

using namespace velmar::test;

namespace fs = std::filesystem;

// ---- ":name" parameters ----

TEST(NamedParams, OnlyRealParametersBecomeNumbered) {
  // Each row gives a statement, the text it must become and the names found in it. Anything that
  // only looks like a parameter must come back byte for byte, so a row with no real parameter
  // expects its own input and an empty list.
  struct Case {
    std::string sql;
    std::string expected;
    // One entry for each number, in order of first use, so $1 belongs to names[0]. A reused name
    // adds no entry: the row with :x, :X, :y and :x again yields only x and y, and its last :x is
    // $1 once more.
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT 1", "SELECT 1", {}},
      {"SELECT * FROM t WHERE a = :a AND b = :b", "SELECT * FROM t WHERE a = $1 AND b = $2", {"a", "b"}},
      // a cast right after a parameter, and a cast on its own
      {"WHERE d >= :dt::date AND x::text = :s", "WHERE d >= $1::date AND x::text = $2", {"dt", "s"}},
      // a name used again (any letter case) keeps its number
      {"WHERE a = :x OR b = :X OR c = :y OR d = :x", "WHERE a = $1 OR b = $1 OR c = $2 OR d = $1", {"x", "y"}},
      // literals, including '' and E'\'' escapes
      {"SELECT ':a', 'it''s :b', E'\\':c', :d", "SELECT ':a', 'it''s :b', E'\\':c', $1", {"d"}},
      // a plain literal ending in a backslash does not escape its quote
      {"SELECT 'c:\\', :p", "SELECT 'c:\\', $1", {"p"}},
      // quoted identifiers
      {"SELECT \"col:x\", \"a\"\":y\" FROM t WHERE v = :v", "SELECT \"col:x\", \"a\"\":y\" FROM t WHERE v = $1", {"v"}},
      // comments, nested block comments
      {"SELECT 1 -- :c1\n, :a /* :c2 /* :c3 */ :c4 */ , :b",
       "SELECT 1 -- :c1\n, $1 /* :c2 /* :c3 */ :c4 */ , $2",
       {"a", "b"}},
      // dollar-quoted bodies, with and without a tag
      {"DO $$ BEGIN x := :no; END $$; SELECT :yes", "DO $$ BEGIN x := :no; END $$; SELECT $1", {"yes"}},
      {"SELECT $fn$ :a $x$ :b $fn$, :c", "SELECT $fn$ :a $x$ :b $fn$, $1", {"c"}},
      // not parameters: array slices, assignment, a lone colon, positional $1
      {"SELECT arr[1:2], x := 1, a : b, $1", "SELECT arr[1:2], x := 1, a : b, $1", {}},
      // names with digits and underscores, a parameter at the very end
      {"VALUES (:cod_emp2, :_x)", "VALUES ($1, $2)", {"cod_emp2", "_x"}},
      {"WHERE a = :last", "WHERE a = $1", {"last"}},
      // an unterminated literal swallows the rest
      {"SELECT 'open :a", "SELECT 'open :a", {}},
  };
  // The original SQL is streamed into both checks because the rows have no label; without it a
  // failure would not tell which statement broke.
  for (const auto& tc : cases) {
    const TNamedSql n = ParseNamedParams(tc.sql);
    EXPECT_EQ(n.Sql, tc.expected) << tc.sql;
    EXPECT_EQ(n.Names, tc.names) << tc.sql;
  }
  // IndexOf ignores letter case and counts from zero, while the placeholders count from one: :Nome
  // became $1 and sits at 0. A name that is not in the statement gives -1.
  const TNamedSql n = ParseNamedParams("a = :Nome");
  EXPECT_EQ(n.IndexOf("NOME"), 0);
  EXPECT_EQ(n.IndexOf("outro"), -1);
}

// ---- values of the parameter list ----

TEST(SqlValue, CallSyntaxPicksTheKinds) {
  // clang-format off
  const TSqlParams list{"i", 5, "l", int64_t{5'000'000'000}, "u", 7u, "d", 2.5, "b", true, "s", std::string("x"),
                        "c", "lit", "n", nullptr, "o", std::optional<int>(), "m", TSqlValue::Currency(1.25),
                        "t", TSqlDateTime{2026, 3, 5, 10, 20, 30}};
  // Names and values alternate, so eleven pairs make 22 entries, with the names at even indexes
  // and the values at odd ones. This has to be an ASSERT: the loop below reads up to index 21 and
  // must not run on a shorter list.
  ASSERT_EQ(list.size(), 22u);
  // The C++ type of the argument alone picks the kind. The unsigned 7u goes to Int64, since an
  // unsigned 32-bit value need not fit a signed one, and an empty optional ends as the same Null
  // as nullptr. A date has no type word of its own in the trace and reads "variant".
  struct Case {
    size_t index;
    TSqlValue::Kind kind;
    std::string trace;
    std::string type;
  } cases[] = {
      {1, TSqlValue::Kind::Int32, "5", "integer"},
      {3, TSqlValue::Kind::Int64, "5000000000", "int64"},
      {5, TSqlValue::Kind::Int64, "7", "int64"},
      {7, TSqlValue::Kind::Double, "2.5", "float"},
      {9, TSqlValue::Kind::Bool, "True", "boolean"},
      {11, TSqlValue::Kind::String, "x", "string"},
      {13, TSqlValue::Kind::String, "lit", "string"},
      {15, TSqlValue::Kind::Null, "(null)", "null"},
      {17, TSqlValue::Kind::Null, "(null)", "null"},
      {19, TSqlValue::Kind::Currency, "1.25", "currency"},
      {21, TSqlValue::Kind::DateTime, "2026-03-05 10:20:30", "variant"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(list[tc.index].GetKind(), tc.kind) << tc.index;
    EXPECT_EQ(list[tc.index].TraceText(), tc.trace) << tc.index;
    EXPECT_EQ(list[tc.index].TraceType(), tc.type) << tc.index;
  }
  // The largest signed 64-bit value is about half of UINT64_MAX, so no kind here can hold it as an
  // integer. The constructor must throw instead of wrapping to a negative number.
  EXPECT_THROW(TSqlValue(UINT64_MAX), std::out_of_range);
}

// FromJson looks up a member by name and builds the value from its JSON type. The expected side is
// made with the ordinary constructors, so the JSON route and the direct route have to agree.
TEST(SqlValue, JsonMembersBindAsTheirNaturalType) {
  const json::object o = JsonParse(R"({"i": 7, "big": 5000000000, "f": 1.5, "s": "07", "b": false, "n": null,
                                       "a": [1, 2], "o": {"k": "v"}})")
                             // clang-format on
                             .as_object();
  EXPECT_EQ(TSqlValue::FromJson(o, "i"), TSqlValue(7));
  // 5000000000 is beyond 32 bits and must arrive whole as a 64-bit value.
  EXPECT_EQ(TSqlValue::FromJson(o, "big"), TSqlValue(int64_t{5'000'000'000}));
  EXPECT_EQ(TSqlValue::FromJson(o, "f"), TSqlValue(1.5));
  // Text made of digits stays text; turning "07" into a number would lose the leading zero.
  EXPECT_EQ(TSqlValue::FromJson(o, "s"), TSqlValue("07"));
  EXPECT_EQ(TSqlValue::FromJson(o, "b"), TSqlValue(false));
  EXPECT_TRUE(TSqlValue::FromJson(o, "n").IsNull());
  // A missing member and an explicit null give the same Null, so the bound value no longer tells
  // which of the two the client sent.
  EXPECT_TRUE(TSqlValue::FromJson(o, "missing").IsNull());
  // Arrays and objects are bound as their JSON text, written again without blanks: [1, 2] in the
  // input becomes "[1,2]".
  EXPECT_EQ(TSqlValue::FromJson(o, "a"), TSqlValue("[1,2]"));
  EXPECT_EQ(TSqlValue::FromJson(o, "o"), TSqlValue(R"({"k":"v"})"));
  // Members go straight into a parameter list.
  const TSqlParams list{"i", o.at("i"), "s", o.at("s").as_string(), "n", o.at("n")};
  // Names sit at the even positions, so the three values are at 1, 3 and 5.
  EXPECT_EQ(list[1], TSqlValue(7));
  EXPECT_EQ(list[3], TSqlValue("07"));
  EXPECT_TRUE(list[5].IsNull());
}

// ---- row format of one field (the full table runs against PostgreSQL) ----

TEST(RowFormat, MoneyTextInAnyLocaleForm) {
  // The parser gets no locale and must work out what each separator means. With both present the
  // last one is the decimal mark: "$1,234.50" is 1234.5 and "R$ 1.234,56" is 1234.56. A lone comma
  // before three digits groups thousands, so "¥1,235" is 1235, but "12,5" is 12.5. Parentheses
  // mean a negative amount, and text without a number gives no value instead of zero.
  struct Case {
    std::string text;
    std::optional<double> expected;
  } cases[] = {
      {"$1,234.50", 1234.5}, {"-$1,234.50", -1234.5}, {"($5.00)", -5.0},        {"R$ 1.234,56", 1234.56},
      {"-R$ 0,10", -0.1},    {"¥1,235", 1235.0},      {"1.234.567", 1234567.0}, {"$0.00", 0.0},
      {"12,5", 12.5},        {"abc", std::nullopt},
  };
  // Optionals are compared with exact double equality, so the parser has to reach the same double
  // as the literal in the table.
  for (const auto& tc : cases) EXPECT_EQ(ParseMoneyText(tc.text), tc.expected) << tc.text;
}

// The type number decides how the server's text is read. NaN and the infinities become null, as
// JSON has no such numbers. Times without a date are placed on 1899-12-30, so "24:00:00" rolls
// over to midnight of 1899-12-31. Fractions and zone offsets are cut, not rounded or applied:
// 10:20:30.999-03 stays 10:20:30.
TEST(RowFormat, FieldsByTypeOid) {
  struct Case {
    uint32_t oid;
    std::string text;
    // Dates outside the usual form, such as a BC date or a five-digit year, are expected back as
    // the unchanged text, not as null.
    json::value expected;
  } cases[] = {
      {20, "5000000000", json::value(int64_t{5'000'000'000})},
      {1700, "NaN", json::value(nullptr)},
      {701, "-Infinity", json::value(nullptr)},
      {1082, "infinity", json::value(nullptr)},
      {1082, "2026-03-05 BC", json::value("2026-03-05 BC")},
      {1083, "24:00:00", json::value("1899-12-31 00:00:00")},
      {1266, "10:20:30.5+02", json::value("1899-12-30 10:20:30")},
      {1184, "2026-03-05 10:20:30.999-03", json::value("2026-03-05 10:20:30")},
      {1114, "12026-03-05 10:20:30", json::value("12026-03-05 10:20:30")},
      {25, "", json::value("")},
  };
  for (const auto& tc : cases) EXPECT_EQ(SqlFieldToJson(tc.oid, tc.text), tc.expected) << tc.oid << " " << tc.text;
}

// ---- SQLSTATE and result records ----

// What a reply may carry of an exception: an error PostgreSQL reported only
// by its SQLSTATE; our own texts, and a tenant function's RAISE, whole.
TEST(CommandResult, ClientTextHidesTheDriversText) {
  // Exceptions of different classes have to share one table. An exception_ptr keeps the class each
  // was made with, which a member of a common base type would cut away. The TTransportText tag is
  // what marks a text as libcurl's own; EHttpBusy is built without it, so its message goes out
  // whole.
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string expected;
  } cases[] = {
      {"driver error",
       std::make_exception_ptr(EPgError("invalid input syntax for type timestamp: \"\" (SQLSTATE: 22007)", "22007")),
       "o banco de dados recusou a operação (SQLSTATE 22007; detalhes no log do servidor)"},
      {"driver error without a code", std::make_exception_ptr(EPgError("server closed the connection")),
       kMsgBancoRecusou},
      {"tenant RAISE", std::make_exception_ptr(EPgError("Período fechado (SQLSTATE: P0001)", "P0001")),
       "Período fechado (SQLSTATE: P0001)"},
      {"connection lost", std::make_exception_ptr(EConnectionLost("server closed the connection")), kMsgConexaoPerdida},
      {"our database text", std::make_exception_ptr(EDatabaseError("COPY não é suportado")), "COPY não é suportado"},
      {"a refusal", std::make_exception_ptr(ECommandError("Campo \"x\" é obrigatório")), "Campo \"x\" é obrigatório"},
      {"libcurl's text",
       std::make_exception_ptr(EHttpNotSent(EHttpError::TTransportText{},
                                            "Failed to connect to 10.0.0.5 port 8080 after 0 ms: Couldn't connect")),
       kMsgServicoFalhou},
      {"libcurl's text after sending",
       std::make_exception_ptr(EHttpError(EHttpError::TTransportText{}, "Operation timed out after 9000 milliseconds")),
       kMsgServicoFalhou},
      {"our call's text", std::make_exception_ptr(EHttpBusy("Serviço 127.0.0.1:1 não responde")),
       "Serviço 127.0.0.1:1 não responde"},
  };
  for (const auto& tc : cases) {
    try {
      // Throwing again and catching by reference gives TextoParaCliente the real class of the
      // error, as a handler in a command would. Catching by value would slice it down to
      // std::exception.
      std::rethrow_exception(tc.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(TextoParaCliente(e), tc.expected) << tc.name;
    }
  }
}

TEST(CommandResult, SqlStateIsReadFromTheMessage) {
  // The code is found after the word SQLSTATE in any letter case, whether a colon, an equals sign,
  // a bracket or a quote comes between them. It is returned as written, so "42p01" stays in lower
  // case. When nothing usable follows, the result is the word UNKNOWN and not an empty string.
  struct Case {
    std::string message;
    std::string code;
    bool constraint;
  } cases[] = {
      {"duplicate key value violates unique constraint \"u\" (SQLSTATE: 23505)", "23505", true},
      {"erro sqlstate=42p01 aqui", "42p01", false},
      {"falhou SQLSTATE[08006] conexão", "08006", false},
      {"SQLSTATE: \"23503\"", "23503", true},
      {"sem código", "UNKNOWN", false},
      {"SQLSTATE : ", "UNKNOWN", false},
      {"SQLSTATE", "UNKNOWN", false},
      {"SQLSTATE: -1", "UNKNOWN", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ExtractSqlState(tc.message), tc.code) << tc.message;
    // Feeding the extracted code straight into the check also proves that UNKNOWN does not count
    // as a constraint error.
    EXPECT_EQ(IsSqlConstraintError(ExtractSqlState(tc.message)), tc.constraint) << tc.message;
  }
  // Constraint errors are those whose code starts with 23. "2" is shorter than that prefix and
  // must be refused, while "23" alone is already enough.
  EXPECT_FALSE(IsSqlConstraintError("2"));
  EXPECT_TRUE(IsSqlConstraintError("23"));
  EXPECT_FALSE(IsSqlConstraintError("42P01"));

  // With two arguments the message also serves as the text for the client. The command variant two
  // lines below takes a third argument, which keeps the database's text out of ClientText.
  TSqlQueryResult fail = SqlQueryFail("42P01", "x");
  EXPECT_FALSE(fail.Success);
  EXPECT_EQ(fail.ClientText, "x");
  EXPECT_EQ(SqlCommandFail("22001", "value too long", "o banco recusou").ClientText, "o banco recusou");
  // A failed query counts as zero rows, so callers may ask for the count without looking at
  // Success first.
  EXPECT_EQ(SqlQueryRows(fail), 0);
  TSqlQueryResult ok = SqlQueryOk(json::array{json::object{{"a", 1}}, json::object{{"a", 2}}});
  EXPECT_EQ(SqlQueryRows(ok), 2);
  SqlQueryFree(ok);
  EXPECT_EQ(SqlQueryRows(ok), 0);
  // Freeing a result that has already been freed must do no harm.
  SqlQueryFree(ok);
  EXPECT_EQ(SqlCommandFail("23505", "m").RowsAffected, 0);
  EXPECT_EQ(SqlCommandOk(3).RowsAffected, 3);
}

// ---- input helpers ----

TEST(InputHelpers, GetIntField) {
  // The members cover each JSON type and the limits of the conversion. "A" is there in upper case
  // only, to show that the lookup by name respects letter case: "a" falls back to the default.
  const json::object o = JsonParse(R"({"txt": " 42 ", "bad": "4x", "f1": 2.5, "f2": 3.5, "f3": -2.5, "A": 9,
                                       "n": null, "b": true, "big": 5000000000, "neg": "-7", "plus": "+8",
                                       "empty": "", "arr": [1]})")
                             .as_object();
  // Halves round to the even neighbour, so 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Text may
  // carry blanks and a sign but nothing else. 5000000000 does not fit 32 bits and yields the
  // default instead of a truncated number, and a boolean is not taken as 0 or 1.
  struct Case {
    const char* name;
    int32_t expected;
  } cases[] = {
      {"txt", 42}, {"bad", -1}, {"f1", 2},   {"f2", 4},   {"f3", -2},    {"a", -1},   {"A", 9},        {"n", -1},
      {"b", -1},   {"big", -1}, {"neg", -7}, {"plus", 8}, {"empty", -1}, {"arr", -1}, {"missing", -1},
  };
  for (const auto& tc : cases) EXPECT_EQ(TCommandBase::GetIntField(o, tc.name, -1), tc.expected) << tc.name;
}

TEST(InputHelpers, ValidateRequired) {
  // Blanks, tabs and line breaks alone count as empty, yet "0" is a value like any other. The
  // check looks for content, not for a number other than zero.
  struct Case {
    std::string value;
    bool raises;
  } cases[] = {{"", true}, {"   ", true}, {"\t\n", true}, {"0", false}, {" x ", false}};
  for (const auto& tc : cases) {
    if (!tc.raises) {
      EXPECT_NO_THROW(TCommandBase::ValidateRequired(tc.value, "nome")) << "[" << tc.value << "]";
      continue;
    }
    // The message goes to the user, so its exact text is compared; EXPECT_THROW would check only
    // the class. ADD_FAILURE covers the case where nothing is thrown.
    try {
      TCommandBase::ValidateRequired(tc.value, "nome");
      ADD_FAILURE() << "no error for [" << tc.value << "]";
    } catch (const ECommandError& e) {
      EXPECT_STREQ(e.what(), "Campo \"nome\" é obrigatório");
    }
  }
}

// A column name in ORDER BY cannot be a bound parameter and ends up in the SQL text itself. The
// result is therefore the spelling from the allowed list, not the caller's: "data_cad" comes back
// as "Data_Cad".
TEST(InputHelpers, ValidateOrderBy) {
  const std::vector<std::string> allowed{"nome", "codigo", "Data_Cad"};
  struct Case {
    std::string requested;
    // Blank input falls back to "id", although "id" typed out is refused here because the list
    // does not contain it. The whole trimmed text has to equal an entry, so "nome desc" fails even
    // though "nome" is allowed.
    std::string expected;  // empty: raises
  } cases[] = {
      {"", "id"},
      {"   ", "id"},
      {" NOME ", "nome"},
      {"codigo", "codigo"},
      {"data_cad", "Data_Cad"},
      {"nome;DROP TABLE x", ""},
      {"nome desc", ""},
      {"id", ""},
  };
  for (const auto& tc : cases) {
    if (!tc.expected.empty()) {
      EXPECT_EQ(TCommandBase::ValidateOrderBy(tc.requested, allowed), tc.expected) << tc.requested;
      continue;
    }
    try {
      TCommandBase::ValidateOrderBy(tc.requested, allowed);
      ADD_FAILURE() << "accepted " << tc.requested;
    } catch (const ECommandError& e) {
      // The message repeats the request as it was typed, without trimming or change of case.
      EXPECT_EQ(std::string(e.what()), "Campo de ordenação \"" + tc.requested + "\" não é permitido");
    }
  }
}

TEST(InputHelpers, LostConnectionMessages) {
  // Only texts saying that the link itself is gone may count. "Socket is Closed" does and the
  // vaguer "socket error" does not. A duplicate key is an answer from a working connection, so
  // taking it for a loss would be wrong.
  struct Case {
    std::string message;
    bool lost;
  } cases[] = {
      {"server closed the connection unexpectedly", true},
      {"terminating connection due to administrator command (SQLSTATE: 57P01)", true},
      {"could not receive data from server: Connection reset by peer", true},
      {"SSL connection has been closed unexpectedly", true},
      {"no connection to the server", true},
      {"Socket is Closed", true},
      {"socket error", false},
      {"duplicate key value violates unique constraint (SQLSTATE: 23505)", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(TCommandBase::IsConnectionLostError(tc.message), tc.lost) << tc.message;
}

// Only a statement that provably reads is run again after its reply was lost.
TEST(InputHelpers, ReadOnlyStatements) {
  // The first word does not settle it: a WITH may hold an INSERT, and a SELECT may lock rows,
  // create a table through INTO or call a function that writes. A call to an unfamiliar function
  // therefore makes the statement not read-only. Words that merely stand before a parenthesis, as
  // in IN (1, 2) or numeric(15, 2), must not be taken for such calls.
  struct Case {
    const char* sql;
    bool readOnly;
  } cases[] = {
      {"SELECT cod, nome FROM estoque.und WHERE cod = :cod", true},
      {"  select count(*) from vendas.vnd v join vendas.vnditns i on i.codvnd = v.cod", true},
      {"WITH t AS (SELECT 1 AS x) SELECT x FROM t", true},
      {"SELECT COALESCE(MAX(v.dtalnc), CURRENT_DATE) FROM vendas.vnd v", true},
      {"SELECT pg_catalog.format_type(a.atttypid, a.atttypmod) FROM pg_attribute a", true},
      {"SELECT CAST(x AS numeric(15, 2)), v.cod IN (1, 2) FROM t v", true},
      {"SHOW server_version", true},
      {"VALUES (1), (2)", true},
      // Writes, and reads that may write.
      {"INSERT INTO vendas.vnd (cod) VALUES (:cod)", false},
      {"UPDATE vendas.vnd SET stavnd = 'F'", false},
      {"DELETE FROM vendas.vnditns WHERE cod = :cod", false},
      {"WITH n AS (INSERT INTO t (x) VALUES (1) RETURNING x) SELECT x FROM n", false},
      {"SELECT CAST(vendas.f_fnlvnd(:codemp, :coduser, :codvnd) AS text)", false},
      {"SELECT * FROM financeiro.gerar_titulos (:cod)", false},
      {"SELECT nextval(pg_get_serial_sequence('vendas.vnd', 'cod'))", false},
      {"SELECT setval('s', 10)", false},
      {"SELECT pg_advisory_lock(hashtext(:key))", false},
      {"SELECT cod FROM vendas.vnd WHERE cod = :cod FOR UPDATE", false},
      {"SELECT * INTO copia FROM vendas.vnd", false},
      {"SELECT set_config('search_path', 'x', false)", false},
      // Words are known whatever their case.
      {"Select Pg_Try_Advisory_Lock(1)", false},
      {"select LO_IMPORT('/tmp/x')", false},
      {"sElEcT x FROM t WHERE y In (SELECT 1) fOr UpDaTe", false},
      {"SELECT PG_CATALOG.now()", true},
      {"SELECT Financeiro.gerar_titulos(1)", false},
      {"CREATE TABLE IF NOT EXISTS t (x int)", false},
      {"SET search_path TO public", false},
      {"BEGIN", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsReadOnlySql(tc.sql), tc.readOnly) << tc.sql;
}

// A client's text runs as a read only when every call in it is one of
// PostgreSQL's that only read, whatever the case it is written in.
TEST(InputHelpers, ClientTextsThatOnlyRead) {
  // Names are compared as whole words, so Upper_X gains nothing from starting like upper. A
  // function name in double quotes is refused even when the same name without them passes.
  struct Case {
    const char* sql;
    bool onlyReads;
  } cases[] = {
      {"SELECT upper(nome), COUNT(*) FROM estoque.und GROUP BY 1", true},
      {"select Coalesce (Max(cod), 0) from estoque.und where cod in (1, 2)", true},
      {"SELECT (1 + 2) * 3", true},
      {"SELECT minha_funcao(1)", false},
      {"SELECT Upper_X(nome) FROM t", false},
      {"SELECT \"upper\"(nome) FROM t", false},
      {"SELECT pg_advisory_lock(1)", false},
      {"INSERT INTO t VALUES (1)", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ClientSqlOnlyReads(tc.sql), tc.onlyReads) << tc.sql;
  // The thread keeps its last verdict with its text: asked again, in any
  // order, texts that differ by a word or a letter keep their own verdicts.
  const std::string longRead = "SELECT " + std::string(2000, 'x') + " FROM t";
  // The two long texts have 2014 and 2015 characters and share the same filler in the middle. One
  // only reads a column, while the other calls an unknown function, so a mix-up between them would
  // show as a wrong verdict.
  const std::string longWrite = "SELECT f(" + std::string(1998, 'x') + ") FROM t";
  // The second round asks for each text again after others have taken its place as the last one
  // kept.
  for (int round = 0; round < 2; ++round) {
    for (const auto& tc : cases) {
      // The first call follows a different text and the second repeats it at once, so both a
      // replaced verdict and a kept one are exercised.
      EXPECT_EQ(ClientSqlOnlyReads(tc.sql), tc.onlyReads) << tc.sql;
      EXPECT_EQ(ClientSqlOnlyReads(tc.sql), tc.onlyReads) << tc.sql << " (again)";
    }
    EXPECT_TRUE(ClientSqlOnlyReads("SELECT upper(nome) FROM t"));
    // This differs from the text before it by a single letter, at the same length. The next one
    // begins with the whole of the first and adds a DELETE, so neither the length nor the
    // beginning may be enough to recognise a text.
    EXPECT_FALSE(ClientSqlOnlyReads("SELECT uppex(nome) FROM t"));
    EXPECT_FALSE(ClientSqlOnlyReads("SELECT upper(nome) FROM t;DELETE FROM t"));
    EXPECT_TRUE(ClientSqlOnlyReads(longRead));
    EXPECT_FALSE(ClientSqlOnlyReads(longWrite));
    EXPECT_TRUE(ClientSqlOnlyReads(longRead));
  }
}

// The statements whose rows make a command a change for the audit trail.
TEST(InputHelpers, RowWritingStatements) {
  // This is not the opposite of IsReadOnlySql: nextval and advisory locks are refused there and
  // still write no rows here. The word UPDATE inside a WITH needs its context, since FOR UPDATE
  // and FOR NO KEY UPDATE only lock rows.
  struct Case {
    const char* sql;
    bool writes;
  } cases[] = {
      {"INSERT INTO vendas.vnd (cod) VALUES (:cod)", true},
      {"  update vendas.vnd SET stavnd = 'F'", true},
      {"DELETE FROM vendas.vnditns WHERE cod = :cod", true},
      {"MERGE INTO t USING s ON t.x = s.x WHEN MATCHED THEN DELETE", true},
      {"WITH n AS (INSERT INTO t (x) VALUES (1) RETURNING x) SELECT x FROM n", true},
      {"WITH d AS (DELETE FROM t WHERE x = 1 RETURNING x) SELECT count(*) FROM d", true},
      // reads, row locks, locks, sequences, functions and structure are no rows written
      {"SELECT cod FROM vendas.vnd WHERE cod = :cod", false},
      {"SELECT cod FROM vendas.vnd WHERE cod = :cod FOR UPDATE", false},
      {"WITH t AS (SELECT cod FROM vendas.vnd FOR NO KEY UPDATE) SELECT cod FROM t", false},
      {"with t as (select cod from vendas.vnd For Update) select cod from t", false},
      {"With n As (Insert Into t (x) Values (1) Returning x) Select x From n", true},
      {"WITH t AS (SELECT 1 AS x) SELECT x FROM t", false},
      {"SELECT pg_advisory_xact_lock(hashtext(:key))", false},
      {"SELECT nextval(pg_get_serial_sequence('vendas.vnd', 'cod'))", false},
      {"SELECT estoque.desfazfin_entsda(:ids, :iduser)", false},
      {"ALTER TABLE t ADD COLUMN IF NOT EXISTS x int", false},
      {"CREATE TABLE IF NOT EXISTS t (x int)", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(WritesRows(tc.sql), tc.writes) << tc.sql;
}

// ---- converters ----

TEST(ValueConverter, ParseFloatStr) {
  // A lone separator is the decimal mark even before three digits, so both "1.234" and "1,234"
  // give 1.234, unlike the money parser above. With both kinds present the last one is decimal:
  // "1.234.567,8" is 1234567.8. Empty text, or text with anything left over such as "12a", gives
  // the caller's default.
  struct Case {
    std::string text;
    double expected;
  } cases[] = {
      {"1.234,56", 1234.56},
      {"1,234.56", 1234.56},
      {"12,5", 12.5},
      {"1.5", 1.5},
      {"1.234", 1.234},
      {"1,234", 1.234},
      {"1.234.567,8", 1234567.8},
      {"1,234,567.8", 1234567.8},
      {"  7 ", 7.0},
      {"", -1.0},
      {"abc", -1.0},
      {"12a", -1.0},
      {"-3,5", -3.5},
      {"+2", 2.0},
  };
  for (const auto& tc : cases) EXPECT_DOUBLE_EQ(TValueConverter::ParseFloatStr(tc.text, -1.0), tc.expected) << tc.text;

  const json::value seven(7), sevenText("7"), yes(true), nul(nullptr), arr(json::array{1});
  EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&seven, -1), 7.0);
  EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&sevenText, -1), 7.0);
  // A boolean is not read as 1; like null and arrays it gives the default.
  EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&yes, -1), -1.0);
  EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&nul, -1), -1.0);
  EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&arr, -1), -1.0);
  // The argument is a pointer, and a null one stands for no value at all: it yields the default
  // and is not dereferenced.
  EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(nullptr, -1), -1.0);
}

TEST(TypeConverter, ConvertByColumnType) {
  // Midnight of the day. The date and timestamp rows that convert all expect it, so a time of day
  // in the input is dropped for both types.
  const TSqlDateTime day{2026, 3, 5, 0, 0, 0};
  struct Case {
    // For integers both separators are removed before reading, so "12,50" becomes 1250, not 12. If
    // nothing is left, as with " ., ", the result is Null. Text that does not fit its type comes
    // back as a string instead of raising, "12a" for example, and varchar and text keep their
    // blanks.
    std::string value;
    std::string type;
    TSqlValue expected;
  } cases[] = {
      {" 42 ", "integer", TSqlValue(int64_t{42})},
      {"1.234", "integer", TSqlValue(int64_t{1234})},
      {"12,50", "integer", TSqlValue(int64_t{1250})},
      {"-7", "integer", TSqlValue(int64_t{-7})},
      {" ., ", "integer", TSqlValue()},
      {"12a", "integer", TSqlValue("12a")},
      {"1.234,56", "numeric", TSqlValue(1234.56)},
      {"1,5", "numeric", TSqlValue(1.5)},
      {"1.5", "numeric", TSqlValue(1.5)},
      {"abc", "numeric", TSqlValue("abc")},
      {"SIM", "boolean", TSqlValue(true)},
      {"t", "boolean", TSqlValue(true)},
      {"não", "boolean", TSqlValue(false)},
      {"0", "boolean", TSqlValue(false)},
      {"05/03/2026", "date", TSqlValue(day)},
      {"2026-03-05T10:20:30", "date", TSqlValue(day)},
      {"5/3/2026", "date", TSqlValue("5/3/2026")},
      {"2026-13-05", "date", TSqlValue("2026-13-05")},
      {"2026-03-05 10:20:30", "timestamp", TSqlValue(day)},
      {"  x y ", "varchar", TSqlValue("  x y ")},
      {"  x y ", "text", TSqlValue("  x y ")},
      {"", "other", TSqlValue("")},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(TTypeConverter::Convert(tc.value, tc.type), tc.expected) << tc.value << " as " << tc.type;
  // The other types are left out on purpose: the table above expects an empty text of type "other"
  // to stay an empty string, while for these five it means Null.
  for (const char* type : {"integer", "numeric", "boolean", "date", "timestamp"}) {
    EXPECT_TRUE(TTypeConverter::Convert("null", type).IsNull()) << type;
    EXPECT_TRUE(TTypeConverter::Convert(" NULL ", type).IsNull()) << type;
    EXPECT_TRUE(TTypeConverter::Convert("", type).IsNull()) << type;
  }
  // The form and the month are valid here, but the day does not exist in that month, and this
  // raises. A bad month such as 2026-13-05, or a date without leading zeros, is handed back as
  // text instead. Callers must be ready for both outcomes.
  EXPECT_THROW(TTypeConverter::Convert("31/02/2025", "date"), std::invalid_argument);
  EXPECT_THROW(TTypeConverter::Convert("2025-04-31", "timestamp"), std::invalid_argument);
  // 2024 is a leap year, so the day check has to know the length of February and not use a fixed
  // 28.
  EXPECT_EQ(TTypeConverter::Convert("29/02/2024", "date"), TSqlValue(TSqlDateTime{2024, 2, 29, 0, 0, 0}));
}

TEST(MetadataCache, NormalizeType) {
  // The results are the same type words that TTypeConverter::Convert is tested with above, so a
  // word changed on one side must change on the other. Case and outer blanks of the raw name are
  // ignored. Types without a group of their own, including time and interval, fall into "other".
  struct Case {
    const char* raw;
    const char* normalised;
  } cases[] = {{"int4", "integer"},
               {" BIGSERIAL ", "integer"},
               {"money", "numeric"},
               {"double precision", "numeric"},
               {"bool", "boolean"},
               {"date", "date"},
               {"timestamptz", "timestamp"},
               {"bpchar", "varchar"},
               {"character varying", "varchar"},
               {"text", "text"},
               {"uuid", "other"},
               {"time", "other"},
               {"interval", "other"}};
  for (const auto& tc : cases) EXPECT_EQ(TMetadataCache::NormalizeType(tc.raw), tc.normalised) << tc.raw;

  // A cache that was never loaded answers a lookup with a null pointer, so callers have to check
  // the result.
  TMetadataCache empty;
  EXPECT_FALSE(empty.Loaded());
  EXPECT_EQ(empty.GetTable("public", "empresa"), nullptr);
}

// ---- declarations ----

TEST(RepositoryValidator, DeclarationsMerge) {
  TRepositoryValidator v;
  // Command, schema and table names are matched without regard to letter case, so the first two
  // calls describe one table of one command. The third adds a second table to that same command.
  v.Declare("TCmd", "uCmdA", "Public", "EMPRESA", {"Cod", "nome"});
  v.Declare("tcmd", "uCmdB", "public", "empresa", {"nome", "cnpj"}, "outro");
  v.Declare("TCmd", "uCmdA", "usuario", "user", {"cod"});
  ASSERT_EQ(v.DeclCount(), 1);
  const TCommandDecl& d = *v.Decls().front();
  EXPECT_EQ(d.CommandName, "TCmd");
  // The first declaration wins: the later "tcmd" from uCmdB changes neither the spelling of the
  // name nor the source hint.
  EXPECT_EQ(d.SourceHint, "uCmdA");
  ASSERT_EQ(d.Tables().size(), 2u);
  const TTableDecl* t = d.FindTable("PUBLIC", "Empresa");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Schema, "public");
  EXPECT_EQ(t->TableName, "empresa");
  std::vector<std::string> cols;
  for (const auto& [name, col] : t->Columns()) cols.push_back(name + "/" + col.Context);
  // The columns come out in name order, not in the order declared, and in lower case. "nome" was
  // declared twice and keeps its first, empty context; only the new "cnpj" takes "outro".
  EXPECT_EQ(cols, (std::vector<std::string>{"cnpj/outro", "cod/", "nome/"}));
}

TEST(RepositoryValidator, BuiltInListHas17CommandsAnd21Tables) {
  // The validator is a global shared with the rest of the program. Moving it out leaves the
  // pointer null, which the next call needs, and the last line of the test puts it back.
  auto saved = std::move(GValidator);
  RegisterAllDeclarations();  // no validator: nothing happens
  GValidator = std::make_unique<TRepositoryValidator>();
  RegisterAllDeclarations();
  // The totals are fixed numbers, so adding or removing a declaration means changing them here as
  // well. These checks are EXPECT and not ASSERT, because an ASSERT would leave the test before
  // the global is restored.
  EXPECT_EQ(GValidator->DeclCount(), 17);
  size_t tables = 0;
  for (const auto& d : GValidator->Decls()) tables += d->Tables().size();
  EXPECT_EQ(tables, 21u);
  // This call would create the entry if the name were unknown. The empty hint passed in shows that
  // an existing one was found, since the hint read back is the registered one. It comes after the
  // counts so that it cannot alter them.
  const TCommandDecl* empresa = GValidator->FindOrCreateDecl("TCommandEmpresa", "");
  EXPECT_EQ(empresa->SourceHint, "uCommandEmpresa");
  EXPECT_EQ(empresa->Tables().front()->Columns().size(), 59u);
  GValidator = std::move(saved);
}

// ---- SQL trace ----

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs in parallel from sharing a folder. It is
    // cleared first because a run that was cut short may have left files under the same name.
    Dir = fs::temp_directory_path() / ("velmar_trace_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    // Only the path is set; the file does not exist until a test calls WriteCfg, which lets a test
    // begin without any configuration.
    Cfg = (Dir / "debug.ini").string();
  }
  void TearDown() override { fs::remove_all(Dir); }

  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the logger reads it.
  void WriteCfg(const std::string& text) { std::ofstream(Cfg) << text; }

  std::vector<fs::path> TraceFiles() {
    std::vector<fs::path> out;
    // The recursive iterator throws on a missing folder, and the folder may rightly be missing
    // when nothing was traced.
    if (!fs::exists(Dir / "logs")) return out;
    for (const auto& e : fs::recursive_directory_iterator(Dir / "logs"))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  fs::path Dir;
  std::string Cfg;
};

TEST_F(TraceTest, SwitchFileAndCompanyFilter) {
  TTessorDebugLogger t((Dir / "logs").string(), Cfg);
  EXPECT_FALSE(t.Enabled());  // no file

  // The values 1 and 2 switch the trace on and the word true does not. Without a Companies line
  // every company listed is allowed. "3 x,7" is expected to allow 3, 0 and 7, which fits a blank
  // splitting like a comma and a word that is no number counting as 0.
  struct Case {
    std::string ini;
    bool enabled;
    std::vector<std::pair<int32_t, bool>> companies;
  } cases[] = {
      {"[Debug]\nEnabled=1\n", true, {{0, true}, {3, true}, {99, true}}},
      {"[Debug]\nEnabled=true\n", false, {}},
      {"[Debug]\nEnabled=2\nCompanies= 3, 7 \n", true, {{3, true}, {7, true}, {5, false}, {0, false}}},
      {"[Debug]\nEnabled=1\nCompanies=3 x,7\n", true, {{3, true}, {0, true}, {7, true}, {5, false}}},
      {"[Debug]\nEnabled=1\nCompanies=\"4\",5\n", true, {{4, true}, {5, true}, {6, false}}},
  };
  for (const auto& tc : cases) {
    WriteCfg(tc.ini);
    // ReloadConfig reads the file at once. LoadConfig would keep the earlier settings here,
    // because the rows follow each other within moments.
    t.ReloadConfig();
    EXPECT_EQ(t.Enabled(), tc.enabled) << tc.ini;
    for (const auto& [company, allowed] : tc.companies)
      EXPECT_EQ(t.IsCompanyAllowed(company), allowed) << tc.ini << " company " << company;
  }

  // Within 30 seconds of a read the file is not looked at again.
  WriteCfg("[Debug]\nEnabled=0\n");
  // The last row above left the trace on and the file now says 0, so still being enabled proves
  // that the file was not read. A last row with the trace off would make this check empty.
  t.LoadConfig();
  EXPECT_TRUE(t.Enabled());
  fs::remove(Cfg);
  // A forced read that finds no file switches the trace off; the earlier settings are not kept.
  t.ReloadConfig();
  EXPECT_FALSE(t.Enabled());
}

TEST_F(TraceTest, FileListsStatementsWithSecretsHidden) {
  // This test never calls ReloadConfig, so the file has to exist before the logger is created.
  WriteCfg("[Debug]\nEnabled=1\nCompanies=3\n");
  TTessorDebugLogger t((Dir / "logs").string(), Cfg);

  // Filtered out by company: no trace, no file.
  t.BeginRequest("FFFF000011112222", "cli", "x.listar", 1, 0, "");
  // The numbers are the user and then the company, and they replace those given to BeginRequest.
  // Company 5 is not in the list, and it becomes known only here, so the filter has to look at
  // this later value.
  t.SetRequestContext(1, 5);
  t.SetSQL("SELECT 1");
  t.SetSuccess(1, 0);
  t.Finalize();
  EXPECT_TRUE(TraceFiles().empty());

  // A request without SQL writes nothing either.
  t.BeginRequest("EEEE000011112222", "cli", "x.listar", 1, 3, "");
  t.Finalize();
  EXPECT_TRUE(TraceFiles().empty());

  // The empty request id shows up as NOREQID in the file name and as an empty RequestId line in
  // the header.
  t.BeginRequest("", "cli01", "usuario.salvar", 1, 0, "10.0.0.9");
  t.SetRequestContext(7, 3);
  // Each SetSQL opens a new block, and the AddParam, SetSuccess and SetError calls after it belong
  // to that block. The line break in the statement has to come out as CR LF in the file.
  t.SetSQL("UPDATE usuario.\"user\"\nSET senha = :novaSenha, nome = :nome WHERE cod = :cod");
  t.AddParam("novaSenha", "segredo", "string", "");
  t.AddParam("nome", "Ana", "string", "");
  t.AddParam("obs", "", "string", "");
  // The last argument is the value after conversion. It is printed only when given, hence
  // "convertido: 0012" here and nothing of the kind for the other parameters.
  t.AddParam("cod", "12", "integer", "0012");
  t.AddParam("cert_b64", "MIIB", "string", "");
  t.AddParam("api_token", "tk", "string", "");
  t.AddParam("hash_integrador", "h", "string", "");
  // The arguments are the rows and the milliseconds. The header adds up the times of all the
  // blocks, 4 here and 1 in the last one, which gives the 5 ms expected below.
  t.SetSuccess(1, 4);
  t.SetSQL("SELECT * FROM integracao.doc_processar WHERE id = :id");
  // A plain name like id is hidden here because of the statement it belongs to; the names hidden
  // in the first block are hidden for what they are called. There cod is shown as 12.
  t.AddParam("id", "5", "integer", "");
  // A failed statement still counts as one of the three SQL calls but adds no time. The empty
  // second argument means that no "Campo:" line is written, which is checked at the end.
  t.SetError("relation does not exist (SQLSTATE: 42P01)", "");
  t.SetSQL("SELECT 1");
  t.SetSuccess(2, 1);
  t.Finalize();

  const auto files = TraceFiles();
  // An ASSERT, since the lines below use files[0].
  ASSERT_EQ(files.size(), 1u);
  // Exactly one folder lies between logs and the file.
  EXPECT_EQ(files[0].parent_path().parent_path(), Dir / "logs");
  const std::string name = files[0].filename().string();
  // The time in the name cannot be foreseen, so only its length and the fixed ending are compared.
  EXPECT_EQ(name.size(), std::string("hh-nn-ss_NOREQID.log").size()) << name;
  EXPECT_TRUE(name.ends_with("_NOREQID.log")) << name;

  const std::string text = ReadAll(files[0]);
  const std::string bar = [] {
    std::string s;
    // The bar character takes three bytes in UTF-8, so the string constructor that repeats a
    // single char cannot build it and it is appended 59 times.
    for (int i = 0; i < 59; ++i) s += "═";
    return s;
  }();
  EXPECT_TRUE(text.starts_with(bar + "\r\n")) << text;
  // Each piece is searched for on its own, so the order of the pieces is not checked. Where the
  // order matters, as with a statement followed by its parameter heading, or the hidden id
  // followed by the error, the lines are joined into one piece.
  for (const std::string& line : {
           std::string("RequestId : \r\n"),
           std::string("Módulo    : cli01\r\n"),
           std::string("Operação  : usuario.salvar\r\n"),
           std::string("Usuário   : 7\r\n"),
           std::string("Empresa   : 3\r\n"),
           std::string("IP        : 10.0.0.9\r\n"),
           std::string("SQL calls : 3\r\n"),
           std::string("Tempo SQL : 5 ms\r\n"),
           std::string("\r\n─── SQL #1 ───────────────────────────────────────────\r\n\r\n"
                       "UPDATE usuario.\"user\"\r\nSET senha = :novaSenha, nome = :nome WHERE cod = :cod\r\n"
                       "\r\nPARÂMETROS\r\n──────────\r\n"),
           std::string("  novaSenha                      = [oculto]  [String]\r\n"),
           std::string("  nome                           = Ana  [String]\r\n"),
           std::string("  obs                            = (vazio)  [String]\r\n"),
           std::string("  cod                            = 12  [Integer → convertido: 0012]\r\n"),
           std::string("  cert_b64                       = [oculto]  [String]\r\n"),
           std::string("  api_token                      = [oculto]  [String]\r\n"),
           std::string("  hash_integrador                = [oculto]  [String]\r\n"),
           std::string("\r\nRESULTADO:  1 registro  |  4 ms\r\n"),
           std::string("  id                             = [oculto]  [Integer]\r\n\r\nERRO\r\n────\r\n"
                       "  relation does not exist (SQLSTATE: 42P01)\r\n"),
           std::string("RESULTADO:  2 registros  |  1 ms\r\n\r\n"),
       })
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\n---\n" << text;
  // The value must not appear anywhere in the file, not merely be missing from its own parameter
  // line.
  EXPECT_EQ(text.find("segredo"), std::string::npos);
  EXPECT_EQ(text.find("Campo:"), std::string::npos);
  EXPECT_TRUE(text.ends_with("1 ms\r\n\r\n")) << text;
}

}  // namespace
}  // namespace velmar
