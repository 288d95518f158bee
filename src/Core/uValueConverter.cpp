/*
 * Turns a JSON value or an amount written as text into a double: text has its separators reduced
 * to one decimal dot form, then must parse as a whole, or the caller's default comes back.
 */
#include "Core/uValueConverter.h"

#include "Core/uPlatform.h"

#include <charconv>
#include <cmath>
#include <string>

namespace velmar {

namespace {

bool ReadDouble(std::string_view s, double& out) {
  // std::from_chars accepts no leading plus sign, so it goes first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing characters fail (12abc), and isfinite refuses the inf and nan that from_chars reads.
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

}  // namespace

double TValueConverter::ParseFloatStr(std::string_view text, double def) {
  std::string s = Trim(text);
  if (s.empty()) return def;
  const size_t lastDot = s.rfind('.');
  const size_t lastComma = s.rfind(',');
  std::string clean;
  clean.reserve(s.size());
  // With no comma a dot stays decimal, so 1.234 is not read as 1234.
  if (lastComma == std::string::npos || (lastDot != std::string::npos && lastDot > lastComma)) {
    for (char c : s)
      if (c != ',') clean += c;
  } else {
    for (char c : s) {
      if (c == '.') continue;
      // 1.234,56 becomes 1234.56.
      clean += (c == ',') ? '.' : c;
    }
  }
  double v = 0;
  return ReadDouble(clean, v) ? v : def;
}

double TValueConverter::JsonToFloat(const json::value* value, double def) {
  if (!value) return def;
  switch (value->kind()) {
    // Beyond 2^53 an integer may round to a nearby double.
    case json::kind::int64: return static_cast<double>(value->get_int64());
    case json::kind::uint64: return static_cast<double>(value->get_uint64());
    case json::kind::double_: return value->get_double();
    case json::kind::string: return ParseFloatStr(value->get_string(), def);
    default: return def;
  }
}

}  // namespace velmar
