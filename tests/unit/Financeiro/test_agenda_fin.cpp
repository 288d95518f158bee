/*
 * Checks the Brazilian money text that FormatBRL makes from a double, one table row per case.
 */
#include "SQLDBComandos/Financeiro/uAgendaFinSync.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

TEST(AgendaFin, FormatBRLGroupsEveryThreeDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "R$ 0,00"},
      {12.3, "R$ 12,30"},
      {999.999, "R$ 1.000,00"},
      {1500.5, "R$ 1.500,50"},
      {1234567.89, "R$ 1.234.567,89"},
      {1234567890, "R$ 1.234.567.890,00"},
      {0.125, "R$ 0,12"},  // halves to even
      {-1234.5, "R$ -1.234,50"},
  };
  // Rounding comes before grouping: 999.999 becomes 1000.00 and so gains a dot.
  for (const auto& c : cases) EXPECT_EQ(FormatBRL(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace velmar
