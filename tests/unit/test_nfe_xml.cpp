// The plain-text NF-e reader and the authority's registration times.
#include "SQLDBComandos/Compras/uCommandNFeEntrada.h"
#include "SQLDBComandos/Compras/uNFeXml.h"

#include <gtest/gtest.h>

#include <clocale>

namespace velmar {
namespace {

TEST(IsoDateTimeFromBR, ConvertsTheAuthorityForms) {
  // The offset and the fraction are cut off, not converted: 14:30:00-03:00 stays 14:30:00. A date
  // alone stays a date, and a form not recognised gives an empty text.
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"10/05/2024 14:30:00", "2024-05-10 14:30:00"},
      {"2024-05-10T14:30:00-03:00", "2024-05-10T14:30:00"},
      {"2024-05-10 14:30:00.123", "2024-05-10 14:30:00"},
      {"10/05/2024", "2024-05-10"},
      {"10-05-2024 14:30", ""},
      {"10/05", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IsoDateTimeFromBR(c.In), c.Out) << c.In;
}

TEST(NFeXml, ExactTagsGroupsAndDecimals) {
  // The sample holds near misses: cEANTrib before cEAN, a CNPJ in a reference before the issuer's,
  // vFrete in an item and in the totals, and a dup outside cobr.
  const std::string xml =
      "<ide><nNF>12</nNF><NFref><refNF><CNPJ>999</CNPJ></refNF></NFref></ide>"
      "<emit><CNPJ> 111 </CNPJ><xNome>Emit</xNome></emit>"
      "<det nItem=\"1\"><prod><cEANTrib>789</cEANTrib><cEAN>SEM GTIN</cEAN><vFrete>3.00</vFrete></prod></det>"
      "<det nItem=\"2\"><imposto/></det>"
      "<total><ICMSTot><vFrete>7.50</vFrete><vNF>1,5</vNF></ICMSTot></total>"
      "<cobr><dup><nDup>1</nDup></dup><dup><nDup>2</nDup></dup></cobr><dup><nDup>3</nDup></dup>";
  // Without a group the first match in the document wins, here the referenced note's 999. The emit
  // group gives 111, trimmed.
  EXPECT_EQ(nfexml::Tag(xml, "CNPJ"), "999");
  EXPECT_EQ(nfexml::TagDoGrupo(xml, "emit", "CNPJ"), "111");
  EXPECT_EQ(nfexml::TagDoGrupo(xml, "ICMSTot", "vFrete"), "7.50");
  EXPECT_EQ(nfexml::TagDoGrupo(xml, "pag", "vFrete"), "3.00");  // no group: the whole document
  EXPECT_EQ(nfexml::Tag(xml, "cEAN"), "SEM GTIN");
  EXPECT_EQ(nfexml::BlocosDet(xml).size(), 2u);
  // The third dup lies outside cobr and is not counted.
  EXPECT_EQ(nfexml::Duplicatas(xml).size(), 2u);
  EXPECT_EQ(nfexml::Tag(xml, "nada"), "");

  // "." whatever the process's number formatting
  std::setlocale(LC_NUMERIC, "pt_BR.UTF-8");
  EXPECT_DOUBLE_EQ(nfexml::NumeroDoGrupo(xml, "ICMSTot", "vFrete"), 7.5);
  // A comma is not accepted as the decimal mark, so 1,5 reads as 0.
  EXPECT_DOUBLE_EQ(nfexml::NumeroDoGrupo(xml, "ICMSTot", "vNF"), 0);
  for (const char* t : {"abc", "inf", "nan", "1e3", "", "1.5x"}) {
    // Starts true so that the check proves LerDecimal clears it.
    bool ok = true;
    EXPECT_DOUBLE_EQ(nfexml::LerDecimal(t, &ok), 0) << t;
    EXPECT_FALSE(ok) << t;
  }
  bool ok = false;
  EXPECT_DOUBLE_EQ(nfexml::LerDecimal(" 2.5 ", &ok), 2.5);
  EXPECT_TRUE(ok);
  // The locale belongs to the whole process, so it is set back for the tests that follow.
  std::setlocale(LC_NUMERIC, "C");
}

TEST(NFeXml, EntryCfopAndKey) {
  // In a four-digit code a leading 5, 6 or 7 becomes 1, 2 or 3. An entry code, a shorter text and
  // an empty one come back unchanged.
  for (auto [in, out] : {std::pair{"5102", "1102"}, {"6102", "2102"}, {"7102", "3102"}, {"1102", "1102"},
                         {"510", "510"}, {"", ""}})
    EXPECT_EQ(nfexml::CfopEntrada(in), out) << in;
  // The key is the 44 digits that follow NFe in the Id attribute; without an Id the result is
  // empty.
  EXPECT_EQ(nfexml::ChaveDoXml("<infNFe versao=\"4.00\" Id=\"NFe35260111222333000181550010000012341000012345\">"),
            "35260111222333000181550010000012341000012345");
  EXPECT_EQ(nfexml::ChaveDoXml("<infNFe>"), "");
}

}  // namespace
}  // namespace velmar
