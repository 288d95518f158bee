/*
 * Grows a statement's text and its parameter list together: a condition names a placeholder and
 * Bind stores the value under it. Conditions start with " AND ", so the caller's SQL must already
 * hold a WHERE with something in it. Members that are absent, empty or not above zero add nothing,
 * which leaves the report unfiltered on that column. Dates are first normalised by the helpers
 * behind SafeDate.
 */
#include "SQLDBComandos/uFiltroSql.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace velmar {

namespace {

// Digits only, 1 to `maxLen` of them.
std::optional<int> Number(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Parsing must reach the end of the text, so "3a" is refused instead of read as 3.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool ValidDate(int y, int m, int d) {
  // The lower bounds also turn away negatives, since from_chars accepts a minus sign. The month is
  // checked before it indexes kDays.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 has a February 29, 1900 has not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string DateText(int y, int m, int d) { return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d); }

std::optional<std::string> IsoDate(std::string_view s) {
  // yyyy-mm-dd, optionally followed by a time ("T" or a blank, then anything).
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Whatever follows the separator is neither checked nor kept; the date part alone decides.
  if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') return std::nullopt;
  auto y = Number(s.substr(0, 4), 4), m = Number(s.substr(5, 2), 2), d = Number(s.substr(8, 2), 2);
  if (!y || !m || !d || !ValidDate(*y, *m, *d)) return std::nullopt;
  return DateText(*y, *m, *d);
}

std::optional<std::string> BrDate(std::string_view s) {
  const size_t a = s.find('/');
  // With no first slash, npos is carried over so that one test covers both missing slashes. For
  // "5/3/2026" a is 1 and b is 3, giving day 5, month 3, year 2026.
  const size_t b = a == std::string_view::npos ? a : s.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto d = Number(s.substr(0, a), 2), m = Number(s.substr(a + 1, b - a - 1), 2), y = Number(s.substr(b + 1), 4);
  if (!y || !m || !d || !ValidDate(*y, *m, *d)) return std::nullopt;
  return DateText(*y, *m, *d);
}

}  // namespace

const char* OperadorSql(TOperadorComparacao op) {
  switch (op) {
    case TOperadorComparacao::opIgual: return "=";
    case TOperadorComparacao::opDiferente: return "<>";
    case TOperadorComparacao::opMaior: return ">";
    case TOperadorComparacao::opMenor: return "<";
    case TOperadorComparacao::opMaiorOuIgual: return ">=";
    case TOperadorComparacao::opMenorOuIgual: return "<=";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "=";
}

std::string SafeDate(std::string_view text) {
  if (text.empty()) return std::string();
  if (auto iso = IsoDate(text)) return *iso;
  if (auto br = BrDate(text)) return *br;
  // Unreadable text is still returned, so DateRange binds it and the condition is not silently
  // lost.
  return std::string(text);
}

// Numbering starts at flt1 in each builder, so two builders must not share one parameter list. The
// list alternates name and value, the name without the colon that the SQL text carries.
std::string TFiltroSql::Bind(TSqlValue value) {
  std::string name = fmt::format("flt{}", ++FNext);
  FParams.emplace_back(name);
  FParams.push_back(std::move(value));
  return ":" + name;
}

void TFiltroSql::Equal(std::string_view field, TSqlValue value) {
  FSql += fmt::format(" AND {} = {}", field, Bind(std::move(value)));
}

void TFiltroSql::Int(std::string_view field, const json::object& req, std::string_view name) {
  const int32_t v = TCommandBase::GetIntField(req, name, 0);
  // Zero stands for "no filter", so a column cannot be matched against 0 or a negative through
  // here.
  if (v > 0) Equal(field, v);
}

void TFiltroSql::Str(std::string_view field, const json::object& req, std::string_view name) {
  const std::string v = ParamText(req, name);
  if (!v.empty()) Equal(field, v);
}

void TFiltroSql::DateRange(std::string_view field, const json::object& req, std::string_view startName,
                           std::string_view endName) {
  const std::string ini = SafeDate(ParamText(req, startName));
  const std::string fim = SafeDate(ParamText(req, endName));
  if (!ini.empty() && !fim.empty()) {
    // Argument evaluation order is unspecified in C++; binding the start in its own statement
    // gives it the lower number, as in "BETWEEN :flt1 AND :flt2".
    const std::string a = Bind(ini);
    FSql += fmt::format(" AND {} BETWEEN {} AND {}", field, a, Bind(fim));
  } else if (!ini.empty()) {
    FSql += fmt::format(" AND {} >= {}", field, Bind(ini));
  } else if (!fim.empty()) {
    FSql += fmt::format(" AND {} <= {}", field, Bind(fim));
  }
}

void TFiltroSql::List(std::string_view field, const json::object& req, std::string_view name) {
  const json::array* items = JArr(req, name);
  // An empty array means no filter, not "match nothing"; "IN ()" would also be invalid SQL.
  if (!items || items->empty()) return;
  std::string marks;
  for (const json::value& item : *items) {
    // Untyped text: the column decides how it is read, so [1, "A"] matches
    // a text column's "1" and "A" and [3, 4] an integer column's 3 and 4.
    std::string text = item.is_string() ? std::string(item.as_string()) : JsonToCompact(item);
    if (!marks.empty()) marks += ",";
    marks += Bind(std::move(text));
  }
  FSql += fmt::format(" AND {} IN ({})", field, marks);
}

void TFiltroSql::DatePart(std::string_view part, std::string_view field, const json::object& req, std::string_view name,
                          TOperadorComparacao op) {
  const int32_t v = TCommandBase::GetIntField(req, name, 0);
  // Only the number is bound; part, field and operator become SQL text and must come from the
  // program.
  if (v > 0) FSql += fmt::format(" AND EXTRACT({} FROM {}) {} {}", part, field, OperadorSql(op), Bind(v));
}

void TFiltroSql::Between(std::string_view field, const json::object& req, std::string_view minName,
                         std::string_view maxName) {
  const double lo = JFloat(req, minName, 0.0);
  const double hi = JFloat(req, maxName, 0.0);
  // Two decimals with a point, read by the database as numeric.
  auto amount = [](double v) { return fmt::format("{:.2f}", v); };
  // The test precedes the rounding: 0.004 counts as a bound and is bound as "0.00".
  if (lo > 0 && hi > 0) {
    const std::string a = Bind(amount(lo));
    FSql += fmt::format(" AND {} BETWEEN {} AND {}", field, a, Bind(amount(hi)));
  } else if (lo > 0) {
    FSql += fmt::format(" AND {} >= {}", field, Bind(amount(lo)));
  } else if (hi > 0) {
    FSql += fmt::format(" AND {} <= {}", field, Bind(amount(hi)));
  }
}

}  // namespace velmar
