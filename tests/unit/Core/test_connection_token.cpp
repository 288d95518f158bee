// The token a line carries, as the connection reads it before a request is
// built: only the top-level "token" member counts, however it is written.

#include "uVelmarConnection.h"

#include <gtest/gtest.h>

#include <string>

namespace velmar {
namespace {

struct TTokenCase {
  const char* Line;
  const char* Token;
};

TEST(ConnectionToken, TopLevelMemberOnly) {
  const TTokenCase cases[] = {
      {R"({"command":"ping"})", ""},
      {R"({"command":"status","token":"abc123"})", "abc123"},
      {R"({ "token" : "spaced" , "command" : "x" })", "spaced"},
      // An escaped key is the same member once parsed.
      {R"({"command":"x","\u0074oken":"escaped"})", "escaped"},
      {R"({"command":"x","tok\u0065n":"escaped2"})", "escaped2"},
      // The word elsewhere is not a member.
      {R"({"command":"x","data":{"token":"nested"}})", ""},
      {R"({"command":"token"})", ""},
      {R"({"command":"x","token":5})", ""},
      {R"({"command":"x","token":"broken")", ""},
      {R"(["token","abc"])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TVelmarConnection::ExtractTokenFromRequest(c.Line), c.Token) << c.Line;
}

}  // namespace
}  // namespace velmar
