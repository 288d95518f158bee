// The readers and the comparison of one parameter value, per kind: what a
// command reads back from ExecuteScalar or a converted column.

#include "Core/uSqlParams.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmar {
namespace {

TEST(SqlValue, ReadersCoerceEachKind) {
  const TSqlDateTime when{2026, 3, 5, 10, 20, 30};
  struct Case {
    TSqlValue value;
    std::string text;
    int64_t asInt64;
    double asDouble;
    bool asBool;
  } cases[] = {
      {TSqlValue(), "", 0, 0.0, false},
      {TSqlValue(" 42 "), " 42 ", 42, 42.0, true},  // not a boolean word: the default
      {TSqlValue("2.5"), "2.5", -1, 2.5, true},
      {TSqlValue(" t "), " t ", -1, -1.0, true},
      {TSqlValue(7), "7", 7, 7.0, true},
      {TSqlValue(int64_t{-5'000'000'000}), "-5000000000", -5'000'000'000, -5e9, true},
      {TSqlValue(2.6), "2.6", 3, 2.6, true},  // nearest whole number
      {TSqlValue::Currency(1.25), "1.25", 1, 1.25, true},
      {TSqlValue(0.0), "0", 0, 0.0, false},
      {TSqlValue(true), "True", 1, 1.0, true},
      {TSqlValue(false), "False", 0, 0.0, false},
      {TSqlValue(when), "2026-03-05 10:20:30", -1, -1.0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value.TraceType() + (": " + tc.text));
    EXPECT_EQ(tc.value.AsString(), tc.text);
    EXPECT_EQ(tc.value.AsInt64(-1), tc.asInt64);
    EXPECT_EQ(tc.value.AsDouble(-1.0), tc.asDouble);
    EXPECT_EQ(tc.value.AsBool(true), tc.asBool);
    EXPECT_EQ(tc.value.AsDateTime() != nullptr, tc.value.GetKind() == TSqlValue::Kind::DateTime);
  }
  EXPECT_EQ(*TSqlValue(when).AsDateTime(), when);
  EXPECT_EQ(TSqlValue(int64_t{5'000'000'000}).AsInt(-1), -1);  // beyond 32 bits: the default
}

TEST(SqlValue, EqualOnlyWithTheSameKindAndValue) {
  EXPECT_EQ(TSqlValue(), TSqlValue(nullptr));
  EXPECT_EQ(TSqlValue(), TSqlValue(static_cast<const char*>(nullptr)));
  EXPECT_EQ(TSqlValue("a"), TSqlValue(std::string("a")));
  EXPECT_EQ(TSqlValue(1.5), TSqlValue(1.5f));
  const std::pair<TSqlValue, TSqlValue> different[] = {
      {TSqlValue(1), TSqlValue(int64_t{1})},       // integer and int64
      {TSqlValue(1.5), TSqlValue::Currency(1.5)},  // float and currency
      {TSqlValue(true), TSqlValue(int64_t{1})},    // boolean and a number
      {TSqlValue(""), TSqlValue()},                // empty text and null
      {TSqlValue("1"), TSqlValue(1)},              // text and number
      {TSqlValue(false), TSqlValue(true)},
      {TSqlValue(TSqlDateTime{2026, 1, 1}), TSqlValue(TSqlDateTime{2026, 1, 2})},
  };
  for (const auto& [a, b] : different) {
    EXPECT_FALSE(a == b) << a.TraceType() << " " << a.TraceText() << " / " << b.TraceType() << " " << b.TraceText();
  }
  // Copies and moves keep kind and value (a list is copied into each call).
  TSqlParams list{"s", std::string(100, 'x'), "d", TSqlValue(TSqlDateTime{2026, 1, 1}), "m", TSqlValue::Currency(2)};
  const TSqlParams copy = list;
  const TSqlParams moved = std::move(list);
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(moved[1].AsString(), std::string(100, 'x'));
  EXPECT_EQ(moved[5].TraceType(), std::string("currency"));
}

}  // namespace
}  // namespace velmar
