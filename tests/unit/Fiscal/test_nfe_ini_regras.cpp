// Value rules of the NF-e INI description: decimals, GTIN, internal EAN-13,
// CSOSN and the numeric code of an access key.

#include "SQLDBComandos/Fiscal/uNFeIniRegras.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace velmar;

// The double nearest to 1.005 lies just below it, so rounding the binary value would print 1.00;
// DecFmt has to round the shortest decimal text instead, which gives 1.01. A carry may add a digit
// (9.995 gives 10.00), and a value that rounds to zero loses its minus sign.
TEST(NFeIniRegras, DecFmtRoundsHalfAwayOnTheShortestForm) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {12.5, 2, "12.50"},     {3, 4, "3.0000"},
      {2.125, 2, "2.13"},     {1.005, 2, "1.01"},
      {-2.125, 2, "-2.13"},   {-0.001, 2, "0.00"},
      {9.995, 2, "10.00"},    {999.5, 0, "1000"},
      {0, 3, "0.000"},        {1234567.891, 2, "1234567.89"},
      {0.00005, 4, "0.0001"}, {20.008, 2, "20.01"},
      {1e-7, 2, "0.00"},      {12, 0, "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecFmt(c.value, c.decimals), c.text) << c.value << " / " << c.decimals;
}

TEST(NFeIniRegras, GtinOnlyWhenItsCheckDigitIsRight) {
  // The number is padded to twelve digits, then weighted 3 and 1 in turn from the right: 3x3 + 2x1
  // + 1x3 = 14, so the check digit is 6.
  EXPECT_EQ(GerarEANInterno(123), "0000000001236");
  // Zero passes the same arithmetic, yet GtinDoItem refuses thirteen zeros in the last case below.
  EXPECT_EQ(GerarEANInterno(0), "0000000000000");
  EXPECT_EQ(GerarEANInterno(789123456789), "7891234567895");
  struct Case {
    const char* codbarras;
    const char* digito;
    const char* gtin;
  } cases[] = {
      {"7891000315507", "", "7891000315507"},      // GTIN-13 as stored
      {" 789100031550 ", " 7 ", "7891000315507"},  // 12 + the product's check digit
      {"012345678905", "", "012345678905"},        // a GTIN-12 stands alone
      {"012345678905", "55", "012345678905"},      // a check "digit" of two characters is ignored
      {"96385074", "", "96385074"},
      {"17891000315504", "", "17891000315504"},
      {"7891000315508", "", "SEM GTIN"},  // wrong check digit
      {"789100031550", "8", "SEM GTIN"},  // the product's digit is wrong
      {"", "", "SEM GTIN"},
      {"1234567", "", "SEM GTIN"},        // 7 digits
      {"78912345678A5", "", "SEM GTIN"},  // not a number
      {"SEM GTIN", "", "SEM GTIN"},
      {"0000000000000", "", "SEM GTIN"},
  };
  for (const auto& c : cases) EXPECT_EQ(GtinDoItem(c.codbarras, c.digito), c.gtin) << c.codbarras;
}

TEST(NFeIniRegras, ReferencedKeyNamedWhenItIsNoNFeKey) {
  // The last digit is modulo 11 with weights 2 to 9 from the right: this key sums to 372, which
  // leaves 9, so the digit is 11 - 9 = 2.
  EXPECT_EQ(ErroChaveReferenciada("35260111222333000181550010000012341000012342"), std::nullopt);
  EXPECT_EQ(ErroChaveReferenciada("35260111222333000181650010000000771000000772"), std::nullopt);
  EXPECT_EQ(ErroChaveReferenciada("35260111222333000181550010000012341000012345"),
            "Chave da NF-e referenciada inválida: 35260111222333000181550010000012341000012345 (dígito verificador "
            "incorreto)");
  // The check digit 5 is right for this key, so the model alone is what gets it refused.
  EXPECT_EQ(ErroChaveReferenciada("35260111222333000181570010000000111000000015"),
            "Chave da NF-e referenciada inválida: 35260111222333000181570010000000111000000015 (modelo 57, "
            "esperado 55 ou 65)");
}

// With indiedest 9, the codes 101, 201, 202 and 203 become 102 and the others listed stay as they
// are; with 1 or 2 the code given is kept.
TEST(NFeIniRegras, CsosnOfASimplesIssuer) {
  struct Case {
    int64_t cst;
    int64_t indiedest;
    int csosn;
  } cases[] = {
      {101, 1, 101}, {101, 9, 102}, {201, 9, 102}, {202, 9, 102}, {203, 9, 102}, {203, 2, 203},
      {102, 9, 102}, {103, 9, 103}, {300, 9, 300}, {400, 1, 400}, {500, 9, 500}, {900, 9, 900},
  };
  for (const auto& c : cases) EXPECT_EQ(CsosnDoItem(1, c.cst, c.indiedest), c.csosn) << c.cst << "/" << c.indiedest;
  for (int64_t invalido : {0, 40, 104, 999}) {
    try {
      CsosnDoItem(2, invalido, 9);
      // Reached only when the call returns, so a code accepted by mistake fails the test too.
      ADD_FAILURE() << invalido;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Item 2: CSOSN " + std::to_string(invalido) +
                    " inválido para emitente do Simples Nacional. Informe 101, 102, 103, 201, 202, 203, 300, 400, "
                    "500 ou 900.");
    }
  }
}

TEST(NFeIniRegras, NumericCodeComesFromAWholeKey) {
  //                 cUF AAMM CNPJ           mod serie nNF      e cNF      DV
  const std::string chave =
      "35"
      "2412"
      "12345678000195"
      "55"
      "001"
      "000000123"
      "1"
      "04567890"
      "3";
  ASSERT_EQ(chave.size(), 44u);
  // The code is the eight digits after the first 35, and its leading zero goes because the result
  // is a number.
  EXPECT_EQ(CnfDaChave(chave), 4567890);
  EXPECT_EQ(CnfDaChave(chave.substr(0, 43)), std::nullopt);
  EXPECT_EQ(CnfDaChave(chave + "0"), std::nullopt);
  EXPECT_EQ(CnfDaChave(""), std::nullopt);
  EXPECT_EQ(CnfDaChave(std::string(43, '1') + "X"), std::nullopt);
  // The key of an issuer with an alphanumeric CNPJ keeps its code too.
  EXPECT_EQ(CnfDaChave("35260112ABC34501DE35550010000000421000000422"), 42);
  // Letters are accepted in the CNPJ only; here one stands in the model field.
  EXPECT_EQ(CnfDaChave("35260112ABC34501DE35A50010000000421000000422"), std::nullopt);
}
