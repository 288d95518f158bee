/*
 * Tests for two helpers that deal with awkward input text: one finds NUL characters in parsed
 * JSON, the other shortens a value and escapes its control characters so that it stays on one log
 * line.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/uJson.h"
#include "uLogger.h"

namespace velmar {
namespace {

TEST(JsonHoldsNul, FindsTheCharacterInAnyStringOrKey) {
  struct Case {
    const char* name;
    const char* line;
    bool nul;
  };
  // In the escaped backslash case the JSON text has two backslashes, which parse to one backslash
  // followed by the plain letters `u0000`, so no NUL is there.
  const Case cases[] = {
      {"value", R"({"a":"x\u0000y"})", true},
      {"key", R"({"a\u0000":1})", true},
      {"nested in an array", R"({"a":[1,{"b":["\u0000"]}]})", true},
      {"escaped backslash then u0000", R"({"a":"x\\u0000"})", false},
      {"other control character", R"({"a":"\u0001"})", false},
      {"plain", R"({"command":"und.novo","data":{"nome":"KG"}})", false},
  };
  for (const Case& c : cases) {
    const json::value v = JsonParse(c.line);
    EXPECT_EQ(JsonHoldsNul(v, c.line), c.nul) << c.name;
  }
}

TEST(LogValue, CutsLongValuesAndSaysHowLongTheyWere) {
  EXPECT_EQ(LogValue("curto"), "curto");
  EXPECT_EQ(LogValue(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(LogValue(std::string(201, 'a')), std::string(200, 'a') + "…(201 bytes)");
  // counted in characters, never cut inside one
  std::string accents;
  // Each ç takes two bytes in UTF-8, so 250 of them give the 500 bytes reported, while the cut
  // keeps 200 characters.
  for (int i = 0; i < 250; ++i) accents += "ç";
  std::string kept;
  for (int i = 0; i < 200; ++i) kept += "ç";
  EXPECT_EQ(LogValue(accents), kept + "…(500 bytes)");
  // control characters written out, the cut taken on the value as sent
  EXPECT_EQ(LogValue("a\nb\r\tc\x01\x7f"), "a\\nb\\r\\tc\\x01\\x7f");
  const std::string forged = "x\n[2026-01-01 00:00:00] [CRITICAL] y" + std::string(300, 'z');
  // The `x` and the newline use 2 of the 200 characters kept, leaving 198; the newline grows to
  // two characters only after the cut. The length is that of the raw value, 36 + 300 = 336.
  EXPECT_EQ(LogValue(forged), "x\\n" + forged.substr(2, 198) + "…(336 bytes)");
}

}  // namespace
}  // namespace velmar
