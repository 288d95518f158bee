// The walk over a request line's top-level member names that the ping and
// the outside-call routing read before any parse.

#include "Core/uJsonLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar {
namespace {

struct TWalkCase {
  const char* name;
  std::string line;
  std::vector<std::string> keys;  // as visited; "\\" marks an escaped name
  TKeyWalk end;
};

TEST(JsonLine, VisitsOnlyTheTopLevelNames) {
  const TWalkCase cases[] = {
      {"plain", R"({"command":"ping","token":"t"})", {"command", "token"}, TKeyWalk::kEnd},
      {"blanks", "{ \"a\" :1 ,\t\"b\" : [1] }", {"a", "b"}, TKeyWalk::kEnd},
      {"nested names are no names",
       R"({"data":{"command":"x"},"list":[{"command":1}],"z":0})",
       {"data", "list", "z"},
       TKeyWalk::kEnd},
      {"values are no names", R"({"a":"command","b":["c","d"]})", {"a", "b"}, TKeyWalk::kEnd},
      {"escaped quotes and brackets inside a value", R"({"a":"x\"}, \"b\":{[","c":1})", {"a", "c"}, TKeyWalk::kEnd},
      {"escaped name", R"({"co\u006dmand":"ping"})", {"\\co\\u006dmand"}, TKeyWalk::kEnd},
      {"string running to the end", R"({"a":1,"b":"open)", {"a", "b"}, TKeyWalk::kUnterminated},
      {"name running to the end", R"({"a":1,"b)", {"a"}, TKeyWalk::kUnterminated},
      {"not an object", R"("command")", {}, TKeyWalk::kEnd},
  };
  for (const TWalkCase& c : cases) {
    std::vector<std::string> seen;
    const TKeyWalk end = WalkTopLevelKeys(c.line, [&](size_t quote, size_t& close, bool escaped) {
      EXPECT_EQ(c.line[quote], '"') << c.name;
      EXPECT_EQ(c.line[close], '"') << c.name;
      seen.push_back((escaped ? "\\" : "") + c.line.substr(quote + 1, close - quote - 1));
      return true;
    });
    EXPECT_EQ(seen, c.keys) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

TEST(JsonLine, TheVisitorStopsTheWalkOrReadsAValueItself) {
  const std::string line = R"({"a":"v","b":{"x":1},"c":2})";
  std::vector<std::string> seen;
  EXPECT_EQ(WalkTopLevelKeys(line,
                             [&](size_t quote, size_t& close, bool) {
                               seen.push_back(line.substr(quote + 1, close - quote - 1));
                               return seen.size() < 2;
                             }),
            TKeyWalk::kStopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // A visitor that reads "a"'s value itself leaves the walk right after it:
  // the walk goes on with "b" as if it had read the value.
  seen.clear();
  EXPECT_EQ(WalkTopLevelKeys(line,
                             [&](size_t quote, size_t& close, bool) {
                               seen.push_back(line.substr(quote + 1, close - quote - 1));
                               if (seen.back() == "a") close = line.find("\"v\"") + 2;
                               return true;
                             }),
            TKeyWalk::kEnd);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// The token of a line still arriving, read from its first bytes: only a
// plain string of the top-level object counts; anything a parse would be
// needed for gives none.
TEST(JsonLine, LeadingStringMemberOfALineStillArriving) {
  struct Case {
    const char* name;
    std::string head;
    std::string value;
  };
  const Case cases[] = {
      {"first member", R"({"token":"abc","command":"query","data":{"sql":"SELECT 1 -- xxxx)", "abc"},
      {"after other members", "{\"command\" : \"query\",\t\"token\" :\n\"abc\",\"data\":{\"sql\":\"", "abc"},
      {"cut inside the value", R"({"command":"query","token":"ab)", ""},
      {"after the bytes", R"({"command":"query","data":{"sql":"SELECT 1 -- xxxx)", ""},
      {"nested", R"({"data":{"token":"abc"},"sql":"x)", ""},
      {"inside a value", R"({"sql":"\"token\":\"abc\"","x":"y)", ""},
      {"not a string", R"({"token":12,"command":"query","data":")", ""},
      {"escaped value", R"({"token":"a\u0062c","data":")", ""},
      {"escaped name before it", R"({"t\u006fken":"zzz","token":"abc","data":")", ""},
      {"the first of two", R"({"token":"abc","token":"def","data":")", "abc"},
      {"a longer name", R"({"tokens":"abc","token":"def","data":")", "def"},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingStringMember(c.head, "token"), c.value) << c.name;
}

}  // namespace
}  // namespace velmar
