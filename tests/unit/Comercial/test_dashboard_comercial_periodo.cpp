// The commercial dashboard's period rules without a database: the previous
// period of equal length that the KPIs and the summary compare with, and the
// percentage change between the two.

#include "Core/uJson.h"
#include "SQLDBComandos/Comercial/uCommandDashboardComercial.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

// The previous period is counted in days, not calendar months. March 2025 has 31 days, so the
// period before it ends on 2025-02-28 and reaches past the 28 days of February to 2025-01-29. The
// leap year 2024 has 366 days, so its previous period starts on 2022-12-31 rather than 2023-01-01.
TEST(DashboardComercialPeriodo, ThePreviousPeriodHasTheSameLengthAndEndsTheDayBefore) {
  struct TCase {
    const char* request;
    const char* ini;
    const char* fim;
    const char* iniAnt;
    const char* fimAnt;
  };
  const TCase cases[] = {
      {R"({"dataini": "2025-03-01", "datafim": "2025-03-10"})", "2025-03-01", "2025-03-10", "2025-02-19", "2025-02-28"},
      {R"({"ano": 2025, "mes": 3})", "2025-03-01", "2025-03-31", "2025-01-29", "2025-02-28"},
      {R"({"ano": 2024, "mes": 2})", "2024-02-01", "2024-02-29", "2024-01-03", "2024-01-31"},
      {R"({"ano": 2024})", "2024-01-01", "2024-12-31", "2022-12-31", "2023-12-31"},
      // dates win over year and month; one date alone does not make a period
      {R"({"dataini": " 2025-01-01 ", "datafim": "2025-01-01", "ano": 2020, "mes": 5})", "2025-01-01", "2025-01-01",
       "2024-12-31", "2024-12-31"},
      {R"({"dataini": "2025-01-01", "ano": 2020, "mes": 5})", "2020-05-01", "2020-05-31", "2020-03-31", "2020-04-30"},
  };
  for (const auto& c : cases) {
    std::string ini, fim, iniAnt, fimAnt;
    // The last four arguments are outputs: the period resolved from the request, then the one it
    // is compared with.
    TCommandDashboardComercial::ResolverPeriodoComparativo(JsonParse(c.request).as_object(), ini, fim, iniAnt, fimAnt);
    // Comparing all four dates as one vector makes a single failure print the whole answer beside
    // the expected one.
    EXPECT_EQ((std::vector<std::string>{ini, fim, iniAnt, fimAnt}),
              (std::vector<std::string>{c.ini, c.fim, c.iniAnt, c.fimAnt}))
        << c.request;
  }
}

TEST(DashboardComercialPeriodo, DatesNotWrittenYearMonthDayAreRefused) {
  // The end date is valid in each request, so the start date alone causes the refusal: day-first
  // order, a day February does not have, and a time after the date.
  for (const char* request : {R"({"dataini": "01/03/2025", "datafim": "2025-03-10"})",
                              R"({"dataini": "2025-02-30", "datafim": "2025-03-10"})",
                              R"({"dataini": "2025-03-01T00:00", "datafim": "2025-03-10"})"}) {
    std::string ini, fim, iniAnt, fimAnt;
    EXPECT_ANY_THROW(TCommandDashboardComercial::ResolverPeriodoComparativo(JsonParse(request).as_object(), ini, fim,
                                                                            iniAnt, fimAnt))
        << request;
  }
}

TEST(DashboardComercialPeriodo, DeltaPct) {
  struct TCase {
    double current, previous, delta;
  };
  // The change is relative to the previous value: 180 against 80 is 100 / 80, or 125 percent. A
  // previous value of 0 cannot be divided by, so growth from it answers 100, and 0 against 0
  // answers 0.
  const TCase cases[] = {{50, 0, 100}, {0, 0, 0}, {90, 100, -10}, {180, 80, 125}, {0, 40, -100}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(TCommandDashboardComercial::DeltaPct(c.current, c.previous), c.delta)
        << c.current << " against " << c.previous;
}

}  // namespace
}  // namespace velmar
