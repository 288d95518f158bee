/*
 * Maps text to a typed value for binding: Convert picks a reader by column type, and the readers
 * first go through NonNullText, so blank text or "NULL" binds as null. The integer, numeric and
 * date readers hand back the untouched original, spaces included, when they cannot parse it. A
 * boolean has no such fallback: words outside its list read as false. No state is kept between
 * calls.
 */
#include "Core/uTypeConverter.h"

#include "Core/uPlatform.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace velmar {

namespace {

// Trimmed text, or nullopt when it stands for NULL (empty or "null").
std::optional<std::string> NonNullText(const std::string& value) {
  std::string s = Trim(value);
  if (s.empty() || ToLower(s) == "null") return std::nullopt;
  return s;
}

// The whole piece must be a number: "1a" gives 0, which fails the range check in ToDate and so
// sends the text on as text.
int DigitsOrZero(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && p == s.data() + s.size()) ? v : 0;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must be 1 to 12; ToDate checks that before calling.
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeap(y)) ? 29 : days[m - 1];
}

}  // namespace

TSqlValue TTypeConverter::Convert(const std::string& value, std::string_view colType) {
  if (colType == "integer") return ToInteger(value);
  if (colType == "numeric") return ToNumeric(value);
  if (colType == "boolean") return ToBoolean(value);
  if (colType == "date") return ToDate(value);
  if (colType == "timestamp") return ToTimestamp(value);
  // No null test on this path: empty text stays an empty string.
  return TSqlValue(value);
}

TSqlValue TTypeConverter::ToInteger(const std::string& value) {
  auto s = NonNullText(value);
  if (!s) return {};
  std::string digits;
  // Both marks are dropped as separators, so "1.234.567" and "1,234,567" each read as 1234567.
  for (char c : *s)
    if (c != '.' && c != ',') digits += c;
  digits = Trim(digits);
  if (digits.empty()) return {};
  std::string_view v = digits;
  if (v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The parse must use up the text: "12x", or a number beyond 64 bits, goes on as the original
  // text.
  if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) return TSqlValue(n);
  return TSqlValue(value);
}

TSqlValue TTypeConverter::ToNumeric(const std::string& value) {
  auto s = NonNullText(value);
  if (!s) return {};
  std::string t = *s;
  const bool hasComma = t.find(',') != std::string::npos;
  const bool hasDot = t.find('.') != std::string::npos;
  if (hasComma && hasDot) {
    std::string r;
    for (char c : t)
      if (c != '.') r += (c == ',') ? '.' : c;
    t = r;
  } else if (hasComma) {
    // from_chars knows only the point as decimal mark, whatever the locale: "1,5" becomes "1.5".
    for (char& c : t)
      if (c == ',') c = '.';
  }
  std::string_view v = t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // from_chars also accepts "inf" and "nan"; isfinite keeps them from binding as doubles.
  if (!v.empty() && ec == std::errc() && p == v.data() + v.size() && std::isfinite(d)) return TSqlValue(d);
  return TSqlValue(value);
}

TSqlValue TTypeConverter::ToBoolean(const std::string& value) {
  auto s = NonNullText(value);
  if (!s) return {};
  const std::string l = ToLower(*s);
  return TSqlValue(l == "1" || l == "true" || l == "t" || l == "s" || l == "sim" || l == "yes" || l == "y");
}

TSqlValue TTypeConverter::ToDate(const std::string& value) {
  auto s = NonNullText(value);
  if (!s) return {};
  const std::string& t = *s;
  int day = 0, month = 0, year = 0;
  if (t.size() >= 10 && t[2] == '/' && t[5] == '/') {
    day = DigitsOrZero(std::string_view(t).substr(0, 2));
    month = DigitsOrZero(std::string_view(t).substr(3, 2));
    year = DigitsOrZero(std::string_view(t).substr(6, 4));
  } else if (t.size() >= 10 && t[4] == '-' && t[7] == '-') {
    year = DigitsOrZero(std::string_view(t).substr(0, 4));
    month = DigitsOrZero(std::string_view(t).substr(5, 2));
    day = DigitsOrZero(std::string_view(t).substr(8, 2));
  } else {
    return TSqlValue(value);
  }
  if (!(year > 0 && month >= 1 && month <= 12 && day >= 1 && day <= 31)) return TSqlValue(value);
  // 32/01/2024 has already left as text above; 31/02/2024 gets here and throws, as that February
  // has 29 days.
  if (day > DaysInMonth(year, month)) throw std::invalid_argument("Data inválida: " + t.substr(0, 10));
  return TSqlValue(TSqlDateTime{year, month, day, 0, 0, 0});
}

TSqlValue TTypeConverter::ToTimestamp(const std::string& value) { return ToDate(value); }

}  // namespace velmar
