// Pure logic of the NF-e drafts and console: the carrier document as stored
// and the ids of a bulk move, the only values ever joined into a statement.

#include "SQLDBComandos/Fiscal/uCommandNFe.h"
#include "SQLDBComandos/Fiscal/uCommandNFeCns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmar;

TEST(NFeLogic, CarrierDocumentKeepsOnlyWhatIsTyped) {
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {" 12.345.678/0001-95 ", "12345678000195"},
      {"123.456.789-09", "12345678909"},
      {"12 345 678", "12345678"},
      {"", ""},
      {"ISENTO", "ISENTO"},                        // letters stay: only separators go
      {" 12.abc.345/01de-35 ", "12ABC34501DE35"},  // a CNPJ's letters in capitals
      {"\t12.3\t", "123"},                         // trimmed first; a tab inside is not a blank
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizarDocumentoTransporte(c.typed), c.stored) << c.typed;
}

TEST(NFeLogic, BulkIdsAreWholePositiveIntegers) {
  struct Case {
    const char* json;
    std::vector<int32_t> ids;
  } cases[] = {
      {R"({"ids": [3, "4", 0, -2, "abc"]})", {3, 4}},
      {R"({"ids": [7, 7]})", {7, 7}},  // listed twice, counted twice
      {R"j({"ids": ["1; DROP TABLE nfe.nfe", "2)", " 5", "6 ", "0x10", "+8"]})j", {}},
      {R"({"ids": [2.5, true, null, {}, [], 9]})", {9}},
      {R"({"ids": [2147483647, 2147483648, "99999999999"]})", {2147483647}},
      {R"({"ids": "3,4"})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtrairIds(JsonParse(c.json).as_object()), c.ids) << c.json;
}
