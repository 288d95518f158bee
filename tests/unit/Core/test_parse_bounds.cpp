// Reading a text within bounds: one member of a JSON line read without
// building the value (what a parse would give, on the texts that route a
// line), and a JSON parse or an XML document whose memory counts in a line's
// reply budget and stops at its ceiling with nothing left counted.

#include "Core/uJsonBounded.h"
#include "Core/uXml.h"
#include "uCommandProcessor.h"
#include "uReplyBudget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace velmar;

namespace {

struct MemberCase {
  const char* name;
  const char* text;
  const char* want;  // JStr(parse(text), "token") on an object, else ""
};

const MemberCase kMembers[] = {
    {"plain", R"({"command":"x","token":"abc"})", "abc"},
    {"escaped name and value", R"({"tok\u0065n":"a\"b\u00e9"})", "a\"b\xc3\xa9"},
    {"the last of a duplicated member, as a parse keeps", R"({"token":"first","x":1,"token":"last"})", "last"},
    {"a later member of another type hides it", R"({"token":"first","token":7})", ""},
    {"a string after one of another type", R"({"token":[1,{"token":"no"}],"token":"yes"})", "yes"},
    {"nested members are not the top level's", R"({"data":{"token":"inner"},"x":["token"]})", ""},
    {"a name it begins or ends", R"({"tokens":"a","toke":"b","xtoken":"c"})", ""},
    {"not an object", R"(["token","abc"])", ""},
    {"invalid JSON", R"({"token":"abc",)", ""},
    {"trailing text", R"({"token":"abc"} x)", ""},
    {"missing", R"({"command":"ping"})", ""},
};

TEST(JsonBounded, TopLevelStringReadsWhatAParseGives) {
  for (const MemberCase& c : kMembers) {
    EXPECT_EQ(TopLevelString(c.text, "token"), c.want) << c.name;
    // What the parse of the same text says, where it parses.
    try {
      const json::value v = JsonParse(c.text);
      EXPECT_EQ(v.is_object() ? JStr(v.get_object(), "token") : std::string(), c.want) << c.name;
    } catch (const EJSONError&) {
      EXPECT_STREQ(c.want, "") << c.name;
    }
  }
}

std::string Zeros(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

constexpr size_t kMiB = 1024 * 1024;

TEST(JsonBounded, AParseCountsInTheLinesShareAndGivesItBack) {
  TReplyBudget budget(TReplyBudgetLimits::For(8 * kMiB, 50));  // 4 MiB a tenant
  {
    TReplyReadMeter meter(budget, "a");
    {
      TCountedJson counted(&meter);
      // 50,000 zeros: 100 KB of text, 800 KB parsed, twice that while parsing.
      const json::value v = counted.Parse(Zeros(50000));
      EXPECT_EQ(v.as_array().size(), 50000u);
      EXPECT_GE(budget.Unsent("a"), 1600u * 1000u);
    }
    // The value is gone: its count too.
    EXPECT_EQ(budget.Unsent("a"), 0u);
    EXPECT_FALSE(meter.Refused());
  }
  EXPECT_EQ(budget.Unsent(), 0u);
}

TEST(JsonBounded, AParsePastTheShareStopsWithTheCeilingNamedAndNothingCounted) {
  TReplyBudget budget(TReplyBudgetLimits::For(8 * kMiB, 50));
  TReplyReadMeter meter(budget, "a");
  {
    TCountedJson counted(&meter);
    // 400,000 zeros: 800 KB of text, some 6.4 MB parsed, past the 4-MiB share.
    try {
      counted.Parse(Zeros(400000));
      FAIL() << "parsed past the share";
    } catch (const EJsonTooLarge& e) {
      EXPECT_STREQ(e.what(),
                   "o texto lido não cabe no limite de memória de respostas da base de 4194304 bytes "
                   "(TenantReplyShare)");
    }
    // The line's reads go on: only that parse was stopped.
    EXPECT_FALSE(meter.Refused());
    // Another small parse of the same line is fine.
    EXPECT_EQ(counted.Parse(R"({"a":1})").as_object().size(), 1u);
  }
  EXPECT_EQ(budget.Unsent("a"), 0u);
  // Bad JSON stays a plain error.
  TCountedJson counted(&meter);
  EXPECT_THROW(counted.Parse("{"), EJSONError);
  try {
    counted.Parse("[1,");
  } catch (const EJsonTooLarge&) {
    FAIL() << "bad JSON is no ceiling";
  } catch (const EJSONError&) {
  }
}

TEST(JsonBounded, ALineWhoseParseCannotFitIsRefusedUnrunWithItsId) {
  TReplyBudget budget(TReplyBudgetLimits::For(8 * kMiB, 50));  // 4 MiB a tenant
  TReplyReadMeter meter(budget, "a");
  const TReadMeter::TScope scope(meter);
  TCommandProcessor processor(nullptr, nullptr);
  const std::string line = R"({"command":"status","request_id":"r-7","data":{"v":)" + Zeros(400000) + "}}";
  const json::value reply = JsonParse(processor.ProcessRequest(line));
  const json::object& o = reply.as_object();
  EXPECT_EQ(JStr(o, "status"), "error");
  EXPECT_EQ(JStr(o, "message"),
            "Erro: a requisição não foi executada: o texto lido não cabe no limite de memória de respostas da base "
            "de 4194304 bytes (TenantReplyShare)");
  EXPECT_EQ(JStr(o, "request_id"), "r-7");
  EXPECT_TRUE(o.at("data").as_object().empty());
  EXPECT_EQ(budget.Unsent("a"), 0u);
  // Bad JSON is no ceiling: the line's frame answers it.
  EXPECT_EQ(
      JStr(JsonParse(processor.ProcessRequest("{\"command\":")).as_object(), "message").rfind("Erro ao processar: ", 0),
      0u);
}

TEST(JsonBounded, AValueCopiedOutLivesOnUncountedAfterItsParse) {
  TReplyBudget budget(TReplyBudgetLimits::For(8 * kMiB, 50));
  TReplyReadMeter meter(budget, "a");
  std::optional<json::value> kept;
  {
    TCountedJson counted(&meter);
    json::value v = counted.Parse(Zeros(50000));
    kept.emplace(std::move(v));  // a move keeps the parse's storage
    ASSERT_EQ(kept->storage().get(), counted.Storage().get());
  }
  EXPECT_EQ(budget.Unsent("a"), 0u);
  // Still usable, and it grows uncounted.
  kept->as_array().push_back(1);
  EXPECT_EQ(kept->as_array().size(), 50001u);
  EXPECT_EQ(budget.Unsent("a"), 0u);
}

// A small line's values come from the parse's own room, the rest from the
// heap: values of both kinds outlive their parse, grow and go without either
// room taken for the other.
TEST(JsonBounded, SmallValuesOutliveTheirParseAndGrowLikeLargeOnes) {
  std::vector<json::value> kept;
  {
    TCountedJson counted(nullptr);
    for (int i = 0; i < 40; ++i)
      kept.push_back(counted.Parse(R"({"token":"abcdefghijklmnopqrstuvwxyz0123456789","data":{"sql":"SELECT 1"},)"
                                   R"("list":[1,2,3]})"));
  }
  for (json::value& v : kept) {
    json::object& o = v.as_object();
    for (int i = 0; i < 100; ++i) o["list"].as_array().push_back(i);
    o["token"].as_string().append(std::string(100, 'x'));
    o.erase("data");
    EXPECT_EQ(o["list"].as_array().size(), 103u);
    EXPECT_EQ(o["token"].as_string().size(), 136u);
  }
  kept.clear();
}

TEST(JsonBounded, WithoutAMeterACapStopsTheParse) {
  TCountedJson capped(nullptr, 256 * 1024);
  EXPECT_THROW(capped.Parse(Zeros(100000)), EJsonTooLarge);
  EXPECT_EQ(capped.Parse(Zeros(1000)).as_array().size(), 1000u);
  TCountedJson free(nullptr);
  EXPECT_EQ(free.Parse(Zeros(100000)).as_array().size(), 100000u);
}

std::string EmptyElements(size_t n) {
  std::string s = "<r>";
  for (size_t i = 0; i < n; ++i) s += "<a/>";
  return s + "</r>";
}

TEST(XmlBounded, ADocumentCountsWhatItMayHoldWhileItLives) {
  TReplyBudget budget(TReplyBudgetLimits::For(8 * kMiB, 50));  // 4 MiB a tenant
  TReplyReadMeter meter(budget, "a");
  {
    // No meter on this thread: nothing counted, nothing refused.
    const TXmlDoc free(EmptyElements(100000));
    EXPECT_TRUE(free.WellFormed());
  }
  const TReadMeter::TScope scope(meter);
  {
    // A small document is told nowhere.
    const TXmlDoc small("<r><a x=\"1\">t</a></r>");
    EXPECT_EQ(small.Text("a"), "t");
    EXPECT_EQ(budget.Unsent("a"), 0u);
  }
  {
    // 20,000 empty elements: 80 KB of text, some 3 MB its document may hold.
    const TXmlDoc doc(EmptyElements(20000));
    EXPECT_TRUE(doc.WellFormed());
    EXPECT_GE(budget.Unsent("a"), 20000u * 2 * 64);
  }
  EXPECT_EQ(budget.Unsent("a"), 0u);
  // 100,000: past the 4-MiB share, refused before any parse, nothing counted.
  try {
    const TXmlDoc doc(EmptyElements(100000));
    FAIL() << "parsed past the share";
  } catch (const EXmlTooLarge& e) {
    EXPECT_STREQ(e.what(),
                 "o texto lido não cabe no limite de memória de respostas da base de 4194304 bytes "
                 "(TenantReplyShare)");
  }
  EXPECT_EQ(budget.Unsent("a"), 0u);
  EXPECT_FALSE(meter.Refused());
}

}  // namespace
