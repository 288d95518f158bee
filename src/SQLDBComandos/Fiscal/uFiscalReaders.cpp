/*
 * Reads scalar members of JSON requests and formats decimals for machine-read text. Decimal texts
 * are trimmed, their commas turned into points, and parsed whole by ParseDecimal. What differs is
 * the answer to a bad value: SafeFloat falls back to the default, while MDFeNumber and MDFeInteger
 * raise.
 */
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"

#include "Core/uPlatform.h"
#include "Core/uValueConverter.h"
#include "SQLDBComandos/uCommandBase.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace velmar {

namespace {

// The whole text as a decimal number with "." as the point (a leading "+"
// allowed); nullopt otherwise, also for NaN and infinities.
std::optional<double> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Keeps out "inf" and "nan", which from_chars would accept.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) return std::nullopt;
  double out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  // The whole text must be consumed: "1.234,56" arrives as "1.234.56", parsing stops at the second
  // point, and the result is nullopt. A value too large for a double is refused through `ec`.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

std::string CommaToPoint(std::string s) {
  for (char& c : s)
    if (c == ',') c = '.';
  return s;
}

}  // namespace

int32_t FiscalSafeInt(const json::object& obj, std::string_view name, int32_t def) {
  return TCommandBase::GetIntField(obj, name, def);
}

int32_t SafeInt(const json::object& obj, std::string_view name, int32_t def) {
  return TCommandBase::GetIntField(obj, name, def);
}

double SafeFloat(const json::object& obj, std::string_view name, double def) {
  const json::value* v = obj.if_contains(name);
  if (!v) return def;
  if (v->is_number()) {
    const double d = v->to_number<double>();
    return std::isfinite(d) ? d : def;
  }
  if (!v->is_string()) return def;
  return ParseDecimal(CommaToPoint(Trim(v->get_string()))).value_or(def);
}

std::string GetStr(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (!v) return {};
  // Null, arrays and objects reach the default branch and give an empty text.
  switch (v->kind()) {
    case json::kind::string: return std::string(v->get_string());
    case json::kind::bool_: return v->get_bool() ? "true" : "false";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return JsonToCompact(*v);
    default: return {};
  }
}

double GetFloat(const json::object& obj, std::string_view name, double def) {
  return TValueConverter::JsonToFloat(obj.if_contains(name), def);
}

double MDFeNumber(const json::object& obj, std::string_view name, double def) {
  const json::value* v = obj.if_contains(name);
  if (!v || v->is_null()) return def;
  std::optional<double> out;
  if (v->is_number()) {
    out = v->to_number<double>();
    if (!std::isfinite(*out)) out.reset();
  } else if (v->is_string()) {
    const std::string t = Trim(v->get_string());
    if (t.empty()) return def;
    out = ParseDecimal(CommaToPoint(t));
  }
  // Reached by unparsable texts, non-finite numbers, booleans, arrays and objects, since none of
  // them set `out`.
  if (!out) throw std::runtime_error(fmt::format("Valor numérico inválido para {}.", name));
  return *out;
}

int32_t MDFeInteger(const json::object& obj, std::string_view name, int32_t def) {
  const double d = MDFeNumber(obj, name, def);
  // The range is checked before the cast, because converting a double outside int32_t is
  // undefined. "12,0" gives 12, while "12,5" raises. The default passes through the same test, and
  // a double holds any int32_t exactly.
  if (d < -2147483648.0 || d > 2147483647.0 || std::trunc(d) != d)
    throw std::runtime_error(fmt::format("Informe um número inteiro para {}.", name));
  return static_cast<int32_t>(d);
}

std::string FormatDecimal(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

}  // namespace velmar
