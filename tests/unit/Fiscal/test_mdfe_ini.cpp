// The value rules of the MDF-e INI description: numbers in the service's
// scientific form, and values that can never break a line.

#include "SQLDBComandos/Fiscal/uCommandMDFe.h"
#include "SQLDBComandos/Fiscal/uFiscalIni.h"

#include <gtest/gtest.h>

#include <string>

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

// [Ide] and [Emit] as the description writes them, with what varies.
std::string Descricao(const std::string& ide, const std::string& emitente) {
  return "[Ide]\r\ncUF=51\r\ntpAmb=2\r\ntpEmit=1\r\ntpTransp=0\r\nmod=58\r\nserie=1\r\nnMDF=7\r\n" + ide +
         "modal=1\r\ntpEmis=1\r\nprocEmi=0\r\nverProc=Quenoa 1.0\r\nUFIni=MT\r\nUFFim=SP\r\n[Emit]\r\nCNPJCPF=" +
         emitente + "\r\nIE=123\r\n[infCIOT001]\r\nCIOT=1\r\nCNPJCPF=99888777000166\r\n";
}

TEST(MDFeIni, KeyOfTheDescriptionSent) {
  const struct {
    std::string Ini;
    const char* Chave;
  } cases[] = {
      {Descricao("cMDF=12345678\r\ndhEmi=2024-05-01 14:30:00\r\n", "11222333000181"),
       "51240511222333000181580010000000071123456780"},
      // The moment written when none is stored; no numeric code.
      {Descricao("cMDF=0\r\ndhEmi=2026-12-16T06:50:00-03:00\r\n", "11222333000181"),
       "51261211222333000181580010000000071000000008"},
      // An issuer with letters in its CNPJ: their codes count in the digit.
      {Descricao("cMDF=12345678\r\ndhEmi=2024-05-01 14:30:00\r\n", "12ABC34501DE35"),
       "51240512ABC34501DE35580010000000071123456781"},
      {"[Ide]\r\ncUF=35\r\nmod=58\r\nserie=2\r\nnMDF=123\r\ncMDF=42\r\ndhEmi=2024-05-31 23:59:59\r\ntpEmis=1\r\n"
       "[Emit]\r\nCNPJCPF=12345678909\r\n",
       "35240500012345678909580020000001231000000423"},  // a CPF, padded
      // Out of form: no key rather than a wrong one.
      {Descricao("cMDF=12345678\r\n", "11222333000181"), ""},
      {Descricao("cMDF=12345678\r\ndhEmi=\r\n", "11222333000181"), ""},
      {Descricao("cMDF=123456789\r\ndhEmi=2024-05-01 14:30:00\r\n", "11222333000181"), ""},
      {Descricao("cMDF=12345678\r\ndhEmi=2024-05-01 14:30:00\r\n", "11.222.333/0001-81"), ""},
      {Descricao("cMDF=-1\r\ndhEmi=2024-05-01 14:30:00\r\n", "11222333000181"), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MDFeChaveDaDescricao(c.Ini), c.Chave) << c.Ini;
}

}  // namespace
}  // namespace velmar
