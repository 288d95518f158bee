/*
 * Checks the text and date helpers behind the fiscal INI files and the monthly taxation requests.
 * The INI tests make sure that a value cannot open a line, section or key of its own and that
 * numbers are written with a decimal point under any locale tried. The month tests follow a
 * request from its competence text to a first-day date, and from such a date to the last day of
 * its month. None of them needs a database or the other tests.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "SQLDBComandos/Fiscal/uCommandTributacaoMensal.h"
#include "SQLDBComandos/Fiscal/uFiscalIni.h"

namespace velmar {
namespace {

TEST(FiscalIni, ValuesNeverBreakTheFormat) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  // Each line break becomes one bar and other control characters are dropped. The explicit lengths
  // 10 and 5 are counted in bytes; without the 5, the string would end at the NUL. The literal is
  // split before "fim" because the f would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"Revisão do motor", "Revisão do motor"},
      {"linha 1\r\nlinha 2", "linha 1|linha 2"},  // CR LF is one break
      {"a\nb\rc\r\n\r\nd", "a|b|c||d"},
      {"\r\n[Lote]\r\nNumeroLote=9", "|[Lote]|NumeroLote=9"},  // no section or key of its own
      {std::string("t\tab\x01\x1f\x7f"
                   "fim",
                   10),
       "tabfim"},
      {std::string("nul\0x", 5), "nulx"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FiscalIniValue(c.raw), c.expected) << c.raw;
}

TEST(FiscalIni, SectionsKeysAndNumbers) {
  // A comma locale must not reach a machine-read text.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  // The previous name was copied into a string first, since a later setlocale call may overwrite
  // the buffer it points to.
  std::setlocale(LC_NUMERIC, "pt_BR.UTF-8");
  TFiscalIni ini;
  ini.Section("Lote");
  ini.Value("NumeroLote", 1);
  ini.Value("CpfCnpj", "");
  ini.Section("Valores");
  ini.Decimal("ValorServicos", 1234.5, 2);
  ini.Decimal("ValorIss", 24.6912, 2);
  ini.Decimal("Aliquota", 5, 4);
  ini.Value("Discriminacao", "a\nb");
  // The locale belongs to the whole process, so it is put back before the check, whatever the
  // outcome.
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(ini.Text(),
            "[Lote]\r\nNumeroLote=1\r\nCpfCnpj=\r\n\r\n"
            "[Valores]\r\nValorServicos=1234.50\r\nValorIss=24.69\r\nAliquota=5.0000\r\nDiscriminacao=a|b\r\n");
}

TEST(TributacaoMensal, CompetenceOfTheRequest) {
  struct Case {
    json::value competencia;
    std::string expected;  // empty: refused
  };
  // A month alone gets "-01" appended after trimming, so " 2024-07 " gives 2024-07-01, while a
  // full date passes unchanged. Single-digit months, slashes and missing separators are refused.
  const Case cases[] = {
      {"2024-07", "2024-07-01"},
      {" 2024-07 ", "2024-07-01"},
      {"2024-07-01", "2024-07-01"},
      {"2024-07-15", "2024-07-15"},  // a day other than the first is left to the database
      {"07/2024", ""},
      {"2024-7", ""},
      {"2024/07/01", ""},
      {"202407", ""},
  };
  for (const auto& c : cases) {
    const json::object params{{"competencia", c.competencia}};
    if (c.expected.empty()) {
      try {
        CompetenciaDaRequisicao(params);
        ADD_FAILURE() << c.competencia;
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Competência inválida. Informe no formato AAAA-MM") << c.competencia;
      }
    } else {
      EXPECT_EQ(CompetenciaDaRequisicao(params), c.expected) << c.competencia;
    }
  }
  // Missing: the current month.
  EXPECT_EQ(CompetenciaDaRequisicao(json::object{}).substr(7), "-01");
}

TEST(TributacaoMensal, LastDayOfTheMonth) {
  struct Case {
    const char* competencia;
    const char* expected;  // nullptr: refused
  };
  // February covers the century rule: 2000 divides by 400 and has 29 days, 1900 divides by 100
  // only and has 28. Months 0 and 13 and non-digits raise an error.
  const Case cases[] = {
      {"2024-02-01", "2024-02-29"}, {"2023-02-01", "2023-02-28"}, {"2000-02-01", "2000-02-29"},
      {"1900-02-01", "1900-02-28"}, {"2024-04-01", "2024-04-30"}, {"2024-12-01", "2024-12-31"},
      {"2024-13-01", nullptr},      {"2024-00-01", nullptr},      {"abcd-01-01", nullptr},
      {"2024-0x-01", nullptr},
  };
  for (const auto& c : cases) {
    if (c.expected)
      EXPECT_EQ(UltimoDiaDaCompetencia(c.competencia), c.expected) << c.competencia;
    else
      EXPECT_THROW(UltimoDiaDaCompetencia(c.competencia), std::runtime_error) << c.competencia;
  }
}

}  // namespace
}  // namespace velmar
