#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "Core/uJson.h"
#include "Core/uWirePlain.h"

namespace velmar {
namespace {

struct WireCase {
  const char* name;
  json::value input;
  std::string wire;
  std::string compact;
};

TEST(JsonWriter, WireAndCompactForms) {
  const WireCase cases[] = {
      // clang-format off
      {"empty object", json::object{}, "{}", "{}"},
      {"empty array", json::array{}, "[]", "[]"},
      {"null", nullptr, "null", "null"},
      {"booleans", json::array{true, false}, "[true, false]", "[true,false]"},
      {"one member", json::object{{"status", "success"}}, "{ \"status\" : \"success\" }", "{\"status\":\"success\"}"},
      {"integers", json::array{int64_t{-42}, uint64_t{18446744073709551615ULL}, 0},
       "[-42, 18446744073709551615, 0]", "[-42,18446744073709551615,0]"},
      // clang-format on
      // clang-format off
      {"nested",
       json::value{{"data", json::object{{"items", json::array{json::object{{"id", 1}}, json::object{}}}, {"total", 2}}},
                   {"e", json::array{}}},
       "{ \"data\" : { \"items\" : [{ \"id\" : 1 }, {}], \"total\" : 2 }, \"e\" : [] }",
       "{\"data\":{\"items\":[{\"id\":1},{}],\"total\":2},\"e\":[]}"},
      // clang-format on
      // clang-format off
      {"escapes", json::value("a\"b\\c/d\b\f\n\r\t\x01\x1f"), "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001F\"",
       "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001F\""},
      // clang-format on
      {"utf-8 passes", json::value("Não é ação €"), "\"Não é ação €\"", "\"Não é ação €\""},
      {"escaped member name", json::object{{"a\"b", 1}}, "{ \"a\\\"b\" : 1 }", "{\"a\\\"b\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonToWire(c.input), c.wire) << c.name;
    EXPECT_EQ(JsonToCompact(c.input), c.compact) << c.name;
    EXPECT_EQ(JsonToWire(c.input).find('\n'), std::string::npos) << c.name;
  }
}

// The escaping rule byte by byte: what every string on the wire must match
// however the writer scans it.
std::string EscapedByTheRule(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// The writer takes plain text many bytes at a time: an escape must be found
// wherever it falls, at the edges of those blocks and in a short tail, and
// the bytes next to the escaped range (space, DEL, UTF-8) must pass as they are.
TEST(JsonWriter, StringsEscapedAtEveryPosition) {
  // Beside the escapes, their neighbours and their high-bit twins: a word
  // looked at whole must not take them for escapes.
  const char specials[] = {'"', '\\', '\0',   '\x01', '\x1f', '\n',   '\t',   ' ',    '!',    '#',
                           '[', ']',  '\x7f', '\x80', '\xa0', '\xa2', '\xdc', '\xc3', '\xff', '/'};
  for (size_t len = 1; len <= 48; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (const char special : specials) {
        std::string s(len, 'a');
        s[at] = special;
        // A second escape further on: the scan resumes after the first.
        if (at + 17 < len) s[at + 17] = '"';
        const std::string expected = EscapedByTheRule(s);
        ASSERT_EQ(JsonToWire(json::value(json::string(s))), expected)
            << "length " << len << ", byte " << static_cast<int>(static_cast<unsigned char>(special)) << " at " << at;
        std::string bare;
        AppendWireEscaped(bare, s);
        ASSERT_EQ("\"" + bare + "\"", expected) << "length " << len << " at " << at;
        // Copied as it is looked at: exactly the text's bytes, from a block
        // of exactly its size (a read past it is the sanitiser's to see),
        // and never a byte past them.
        const std::unique_ptr<char[]> text(new char[len]);
        std::memcpy(text.get(), s.data(), len);
        std::string room(len + 16, '#');
        char* w = room.data();
        const bool plain = CopyWirePlain(w, std::string_view(text.get(), len));
        ASSERT_EQ(plain, WirePlain(s)) << "length " << len << " at " << at;
        ASSERT_EQ(w, room.data() + (plain ? len : 0)) << "length " << len << " at " << at;
        if (plain) ASSERT_EQ(room.substr(0, len), s) << "length " << len << " at " << at;
        ASSERT_EQ(room.substr(len), std::string(16, '#')) << "length " << len << " at " << at;
      }
    }
  }
  const std::string awkward = "São Paulo — ação 😀 \"citação\" \\ \x01\x1f fim\r\n";
  EXPECT_EQ(JsonToWire(json::value(awkward)), EscapedByTheRule(awkward));
  EXPECT_EQ(JsonToWire(json::value("")), "\"\"");
}

TEST(JsonWriter, KeepsInsertionOrder) {
  json::object o;
  o["zeta"] = 1;
  o["alpha"] = 2;
  o["mid"] = 3;
  EXPECT_EQ(JsonToWire(o), "{ \"zeta\" : 1, \"alpha\" : 2, \"mid\" : 3 }");
}

TEST(JsonWriter, ObjectAndArrayOverloadsMatchValueForm) {
  json::object o{{"a", json::array{1, 2}}};
  json::array a{1, "x", nullptr};
  EXPECT_EQ(JsonToWire(o), JsonToWire(json::value(o)));
  EXPECT_EQ(JsonToWire(a), "[1, \"x\", null]");
}

TEST(JsonWriter, DoublesKeepTheirFloatForm) {
  struct Case {
    double input;
    const char* expected;
  };
  const Case cases[] = {
      {10.5, "10.5"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {123456789.25, "123456789.25"},
      {1999.99, "1999.99"},
      {-0.01, "-0.01"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonToWire(json::value(c.input)), c.expected) << c.expected;
}

TEST(JsonWriter, DoublesRoundTrip) {
  for (double d : {0.1 + 0.2, 1.0 / 3.0, 123456789.25, 5e-324, 1.7976931348623157e308}) {
    const std::string text = JsonToWire(json::value(d));
    EXPECT_EQ(JsonParse(text).as_double(), d) << text;
  }
}

TEST(JsonParse, ValidTextAndErrors) {
  const json::value v = JsonParse(R"({"a":[1,2.5,"x"],"b":null})");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(JsonToWire(v), "{ \"a\" : [1, 2.5, \"x\"], \"b\" : null }");

  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} trailing", "nul"}) {
    try {
      JsonParse(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const EJSONError& e) {
      EXPECT_STRNE(e.what(), "") << bad;
    }
  }
}

TEST(JsonReaders, FallBackToDefaultOnMissingOrOtherType) {
  const json::object o = JsonParse(R"({"s":"txt","i":7,"big":18446744073709551615,"neg":-3,"d":2.5,
                                       "t":true,"n":null,"o":{"k":1},"a":[1],"si":"12"})")
                             .as_object();
  // strings
  EXPECT_EQ(JStr(o, "s", "def"), "txt");
  EXPECT_EQ(JStr(o, "i", "def"), "def");
  EXPECT_EQ(JStr(o, "n", "def"), "def");
  EXPECT_EQ(JStr(o, "missing", "def"), "def");
  // integers: a double or a numeric string is not an integer
  EXPECT_EQ(JInt(o, "i", -1), 7);
  EXPECT_EQ(JInt(o, "neg", -1), -3);
  EXPECT_EQ(JInt(o, "d", -1), -1);
  EXPECT_EQ(JInt(o, "si", -1), -1);
  EXPECT_EQ(JInt(o, "t", -1), -1);
  EXPECT_EQ(JInt(o, "big", -1), -1);  // beyond int64
  EXPECT_EQ(JInt(o, "missing", -1), -1);
  // floats: any number
  EXPECT_DOUBLE_EQ(JFloat(o, "d", -1), 2.5);
  EXPECT_DOUBLE_EQ(JFloat(o, "i", -1), 7.0);
  EXPECT_DOUBLE_EQ(JFloat(o, "s", -1), -1.0);
  EXPECT_DOUBLE_EQ(JFloat(o, "n", -1), -1.0);
  // booleans
  EXPECT_TRUE(JBool(o, "t", false));
  EXPECT_TRUE(JBool(o, "i", true));
  EXPECT_FALSE(JBool(o, "s", false));
  // containers
  ASSERT_NE(JObj(o, "o"), nullptr);
  EXPECT_EQ(JInt(*JObj(o, "o"), "k"), 1);
  EXPECT_EQ(JObj(o, "a"), nullptr);
  ASSERT_NE(JArr(o, "a"), nullptr);
  EXPECT_EQ(JArr(o, "o"), nullptr);
  EXPECT_EQ(JArr(o, "missing"), nullptr);
  EXPECT_TRUE(JHas(o, "n"));
  EXPECT_FALSE(JHas(o, "missing"));
}

TEST(JsonAdd, RefusesDuplicateAndKeepsFirstValue) {
  json::object o;
  JAdd(o, "id", 1);
  JAdd(o, "nome", "x");
  try {
    JAdd(o, "id", 2);
    FAIL() << "duplicate accepted";
  } catch (const EJSONError& e) {
    EXPECT_STREQ(e.what(), "Duplicate object member: \"id\"");
  }
  EXPECT_EQ(JsonToWire(o), "{ \"id\" : 1, \"nome\" : \"x\" }");
}

}  // namespace
}  // namespace velmar
