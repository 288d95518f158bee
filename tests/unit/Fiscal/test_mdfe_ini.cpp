// The value rules of the MDF-e INI description: numbers in the service's
// scientific form, and values that can never break a line.

#include "SQLDBComandos/Fiscal/uCommandMDFe.h"
#include "SQLDBComandos/Fiscal/uFiscalIni.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

TEST(MDFeIni, FloatFormHasSixteenDecimalsAndThreeExponentDigits) {
  const struct {
    double Value;
    const char* Text;
  } cases[] = {
      {1500.5, "1.5005000000000000E+003"}, {0.0, "0.0000000000000000E+000"},    {28000.25, "2.8000250000000000E+004"},
      {-0.5, "-5.0000000000000000E-001"},  {1.5e-5, "1.5000000000000000E-005"}, {1e100, "1.0000000000000000E+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(MDFeIniFloat(c.Value), c.Text) << c.Value;
}

TEST(MDFeIni, ValueKeepsToOneLine) {
  const struct {
    const char* Raw;
    const char* Text;
  } cases[] = {
      {"Linha 1\r\nLinha 2", "Linha 1|Linha 2"},
      {"a\rb\nc", "a|b|c"},
      {"a\r\n\r\nb", "a||b"},
      {"tab\there\x7f\x01", "tabhere"},
      {"[Ide]\r\ntpAmb=1", "[Ide]|tpAmb=1"},
      {"São Paulo", "São Paulo"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FiscalIniValue(c.Raw), c.Text) << c.Raw;
}

}  // namespace
}  // namespace velmar
