// The period of the stock and purchasing indicators: which one condition a
// request produces, and that its dates, year and month are bound values.

#include "Core/uJson.h"
#include "SQLDBComandos/uFiltroPeriodo.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

// Explicit dates win over the year and month, a year wins over a month alone, and with none of
// them usable the range falls back to the last 12 months. The first case sends both dates and
// `ano` 2023, and the year leaves no trace in the SQL.
TEST(FiltroPeriodo, TheFirstRuleThatAppliesGivesTheOneCondition) {
  struct TCase {
    const char* request;
    const char* sql;
    std::vector<std::string> values;
  };
  // A filled date counts even when it can't be read: the quoted text in `datafim` beats `mes` and
  // is bound unchanged. Blank dates, month 0 and a negative year count as absent.
  const TCase cases[] = {
      {R"({"dataini": "2024-03-01", "datafim": "31/03/2024", "ano": 2023})",
       " AND v.dtalnc BETWEEN :flt1 AND :flt2",
       {"2024-03-01", "2024-03-31"}},
      {R"({"dataini": " 2024-03-01T10:00:00 "})", " AND v.dtalnc >= :flt1", {"2024-03-01"}},
      {R"({"datafim": "x' OR '1'='1", "mes": 3})", " AND v.dtalnc <= :flt1", {"x' OR '1'='1"}},
      {R"({"ano": 2024, "mes": 3})",
       " AND EXTRACT(YEAR FROM v.dtalnc) = :flt1 AND EXTRACT(MONTH FROM v.dtalnc) = :flt2",
       {"2024", "3"}},
      {R"({"ano": "2024", "mes": 0})", " AND EXTRACT(YEAR FROM v.dtalnc) = :flt1", {"2024"}},
      {R"({"mes": 3})", " AND v.dtalnc >= CURRENT_DATE - INTERVAL '12 months'", {}},
      {R"({"dataini": "  ", "ano": -1})", " AND v.dtalnc >= CURRENT_DATE - INTERVAL '12 months'", {}},
      {R"({})", " AND v.dtalnc >= CURRENT_DATE - INTERVAL '12 months'", {}},
  };
  for (const auto& c : cases) {
    std::string sql;
    TSqlParams params;
    TFiltroSql filtro(sql, params);
    FiltroPeriodo(filtro, JsonParse(c.request).as_object(), "v.dtalnc");
    EXPECT_EQ(sql, c.sql) << c.request;
    std::vector<std::string> values;
    // Names and values alternate in `params`, so the values sit at the odd indexes.
    for (size_t i = 1; i < params.size(); i += 2) values.push_back(params[i].AsString());
    EXPECT_EQ(values, c.values) << c.request;
  }
}

}  // namespace
}  // namespace velmar
