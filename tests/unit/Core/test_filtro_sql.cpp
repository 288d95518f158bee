// The report condition builder: which conditions a request produces, and
// that request values only ever reach the statement as bound parameters.

#include "Core/uJson.h"
#include "SQLDBComandos/uFiltroSql.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

// `text` must hold a JSON object. The result is returned by value, so it outlives the temporary
// that `JsonParse` produced.
json::object Req(std::string_view text) { return JsonParse(text).as_object(); }

// The values bound, as text, in order.
std::vector<std::string> Values(const TSqlParams& p) {
  // `TSqlParams` is a flat run of name, value, name, value, so the loop starts at 1 and steps by
  // 2. A null is written as `<null>` to keep it apart from an empty string in the comparisons.
  std::vector<std::string> out;
  for (size_t i = 1; i < p.size(); i += 2) out.push_back(p[i].IsNull() ? "<null>" : p[i].AsString());
  return out;
}

// With slashes the day comes first, with or without leading zeros: 5/3/2026 is 5 March. An ISO
// date may carry a time after `T` or a space, which is cut, but any other tail, as in
// `2026-03-05x`, leaves the text as it came. The calendar is checked too: 29/02/2024 converts
// because 2024 is a leap year, while 29/02/2026 stays as typed.
TEST(SafeDate, ReadsIsoThenDayMonthYearElseKeepsTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"2026-03-05", "2026-03-05"},
      {"2026-03-05T10:11:12", "2026-03-05"},
      {"2026-03-05 10:11", "2026-03-05"},
      {"5/3/2026", "2026-03-05"},
      {"05/03/2026", "2026-03-05"},
      {"29/02/2024", "2024-02-29"},
      {"29/02/2026", "29/02/2026"},
      {"2026-13-01", "2026-13-01"},
      {"ontem", "ontem"},
      {"2026-03-05x", "2026-03-05x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SafeDate(in), out) << in;
}

// Each row runs one builder operation on one request and compares both outputs, the SQL text and
// the bound values. Checking the two together shows that hostile text such as `A' OR '1'='1` lands
// in the values while the SQL holds just its placeholder.
TEST(FiltroSql, EachOperationAppendsItsConditionWithBoundValues) {
  struct TCase {
    const char* request;
    // A plain function pointer is enough because the lambdas in the table capture nothing; one
    // with a capture would not convert to it.
    void (*apply)(TFiltroSql&, const json::object&);
    const char* sql;
    std::vector<std::string> values;
  };
  // Rows expecting an empty string pin what counts as no filter: an id of 0, a blank string, an
  // empty list, a negative minimum. Numbers sent as text bind like numbers, and `Between` writes
  // its bounds with two decimals, so 10.5 binds as 10.50. A range with one end given turns into a
  // single `>=` or `<=`.
  const TCase cases[] = {
      {R"({"idcli": 7})",
       [](TFiltroSql& f, const json::object& r) { f.Int("t.idfav", r, "idcli"); },
       " AND t.idfav = :flt1",
       {"7"}},
      {R"({"idcli": "7"})",
       [](TFiltroSql& f, const json::object& r) { f.Int("t.idfav", r, "idcli"); },
       " AND t.idfav = :flt1",
       {"7"}},
      {R"({"idcli": 0})", [](TFiltroSql& f, const json::object& r) { f.Int("t.idfav", r, "idcli"); }, "", {}},
      {R"({"status": " A' OR '1'='1 "})",
       [](TFiltroSql& f, const json::object& r) { f.Str("t.status", r, "status"); },
       " AND t.status = :flt1",
       {"A' OR '1'='1"}},
      {R"({"status": "  "})", [](TFiltroSql& f, const json::object& r) { f.Str("t.status", r, "status"); }, "", {}},
      {R"({"dataini": "01/02/2026", "datafim": "2026-02-28"})",
       [](TFiltroSql& f, const json::object& r) { f.DateRange("t.dtavnc", r, "dataini", "datafim"); },
       " AND t.dtavnc BETWEEN :flt1 AND :flt2",
       {"2026-02-01", "2026-02-28"}},
      {R"({"dataini": "2026-02-01"})",
       [](TFiltroSql& f, const json::object& r) { f.DateRange("t.dtavnc", r, "dataini", "datafim"); },
       " AND t.dtavnc >= :flt1",
       {"2026-02-01"}},
      {R"({"datafim": "2026-02-28"})",
       [](TFiltroSql& f, const json::object& r) { f.DateRange("t.dtavnc", r, "dataini", "datafim"); },
       " AND t.dtavnc <= :flt1",
       {"2026-02-28"}},
      {R"({"status_list": [1, "A", 2.5]})",
       [](TFiltroSql& f, const json::object& r) { f.List("t.status", r, "status_list"); },
       " AND t.status IN (:flt1,:flt2,:flt3)",
       {"1", "A", "2.5"}},
      {R"({"status_list": []})",
       [](TFiltroSql& f, const json::object& r) { f.List("t.status", r, "status_list"); },
       "",
       {}},
      {R"({"ano": 2026})",
       [](TFiltroSql& f, const json::object& r) {
         // The operator passed in ends up in the SQL text itself; the year alone is bound.
         f.DatePart("YEAR", "t.dtavnc", r, "ano", TOperadorComparacao::opMaiorOuIgual);
       },
       " AND EXTRACT(YEAR FROM t.dtavnc) >= :flt1",
       {"2026"}},
      {R"({"mes": 3})",
       [](TFiltroSql& f, const json::object& r) {
         f.DatePart("MONTH", "t.dtavnc", r, "mes", TOperadorComparacao::opDiferente);
       },
       " AND EXTRACT(MONTH FROM t.dtavnc) <> :flt1",
       {"3"}},
      {R"({"valor_min": 10.5, "valor_max": 20})",
       [](TFiltroSql& f, const json::object& r) { f.Between("t.vlrsld", r, "valor_min", "valor_max"); },
       " AND t.vlrsld BETWEEN :flt1 AND :flt2",
       {"10.50", "20.00"}},
      {R"({"valor_max": 0.5})",
       [](TFiltroSql& f, const json::object& r) { f.Between("t.vlrsld", r, "valor_min", "valor_max"); },
       " AND t.vlrsld <= :flt1",
       {"0.50"}},
      {R"({"valor_min": -3})",
       [](TFiltroSql& f, const json::object& r) { f.Between("t.vlrsld", r, "valor_min", "valor_max"); },
       "",
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.request);
    // Fresh for every row, since the filter appends to both and the expected text counts its
    // placeholders from `:flt1`.
    std::string sql;
    TSqlParams params;
    TFiltroSql f(sql, params);
    c.apply(f, Req(c.request));
    EXPECT_EQ(sql, c.sql);
    EXPECT_EQ(Values(params), c.values);
  }
}

// The statement already has a parameter of its own, yet the filter's numbering starts at `:flt1`
// and runs on through three different operations. Every condition opens with ` AND `, so the
// statement must already have a WHERE for them to extend, here `WHERE true`.
TEST(FiltroSql, PlaceholdersStayDistinctAcrossConditions) {
  std::string sql = "SELECT 1 WHERE true";
  TSqlParams params = {"idemp", 3};
  TFiltroSql f(sql, params);
  const json::object r = Req(R"({"a": 1, "b": "x", "dataini": "2026-01-01"})");
  f.Int("a", r, "a");
  f.Str("b", r, "b");
  f.DateRange("d", r, "dataini", "datafim");
  EXPECT_EQ(sql, "SELECT 1 WHERE true AND a = :flt1 AND b = :flt2 AND d >= :flt3");
  // The 3 bound before the filter existed stays first, and the filter's values follow in call
  // order.
  EXPECT_EQ(Values(params), (std::vector<std::string>{"3", "1", "x", "2026-01-01"}));
}

}  // namespace
}  // namespace velmar
