/*
 * Carries values between JSON, SQL and the reply. On the way in, a JSON value becomes a typed SQL
 * value, and a statement with ":name" parameters is rewritten to "$1", "$2" with the list of names
 * in that order. On the way out, a field's text and type oid become either a JSON value or the
 * bytes of one appended straight to a buffer; these two paths must agree, so a change to one
 * belongs in the other too. The functions keep no state between calls.
 */
#include "Core/uSqlParams.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace velmar {

namespace {

// Type oids of the PostgreSQL built-in types the row format distinguishes.
constexpr uint32_t kOidBool = 16;
constexpr uint32_t kOidInt8 = 20;
constexpr uint32_t kOidInt2 = 21;
constexpr uint32_t kOidInt4 = 23;
constexpr uint32_t kOidOid = 26;
constexpr uint32_t kOidFloat4 = 700;
constexpr uint32_t kOidFloat8 = 701;
constexpr uint32_t kOidMoney = 790;
constexpr uint32_t kOidDate = 1082;
constexpr uint32_t kOidTime = 1083;
constexpr uint32_t kOidTimestamp = 1114;
constexpr uint32_t kOidTimestampTz = 1184;
constexpr uint32_t kOidTimeTz = 1266;
constexpr uint32_t kOidNumeric = 1700;

// Bytes from 0x80 up count as letters, so a name with UTF-8 characters is taken whole without
// decoding it.
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// from_chars reads no "+", so it is dropped first. The whole text must be used: "12a", an empty
// text and a number past 64 bits all give nullopt.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Independent of the locale, with "." as the decimal sign. It also reads "nan" and "inf", so
// callers that write JSON test isfinite.
std::optional<double> ParseDouble(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string DoubleText(double d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, p) : std::to_string(d);
}

// "dd" two digits at s[pos].
bool TwoDigits(std::string_view s, size_t pos) { return pos + 1 < s.size() && IsDigit(s[pos]) && IsDigit(s[pos + 1]); }

// Checks the shape and not the calendar: "2024-13-45" passes. A five-digit year fails because s[4]
// is then no "-", and after ten characters only a blank may follow.
bool LooksLikeIsoDate(std::string_view s) {
  return s.size() >= 10 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) && s[4] == '-' &&
         TwoDigits(s, 5) && s[7] == '-' && TwoDigits(s, 8) && (s.size() == 10 || s[10] == ' ');
}

bool LooksLikeTime(std::string_view s) {
  return s.size() >= 8 && TwoDigits(s, 0) && s[2] == ':' && TwoDigits(s, 3) && s[5] == ':' && TwoDigits(s, 6);
}

bool IsInfinityWord(std::string_view s) { return s == "infinity" || s == "-infinity"; }

}  // namespace

// ---- TSqlDateTime ----------------------------------------------------------

std::string TSqlDateTime::ToText() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", Year, Month, Day, Hour, Minute, Second);
  return buf;
}

// Gives the wall clock of the process's time zone; the zone itself is not kept. tm counts years
// from 1900 and months from 0, hence the two additions.
TSqlDateTime TSqlDateTime::FromLocal(TDateTime t) {
  const auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// ---- TSqlValue ------------------------------------------------------------

TSqlValue TSqlValue::Currency(double v) {
  // The number is stored like a double's and only the kind differs, which is enough for operator==
  // to tell the two apart.
  TSqlValue r(v);
  r.FKind = Kind::Currency;
  return r;
}

// Integers take the narrowest kind that holds them: 2147483647 becomes Int32, 2147483648 Int64.
// Unsigned values past INT64_MAX go to double and may lose their last digits. Arrays and objects
// travel as their compact JSON text.
TSqlValue TSqlValue::FromJson(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return {};
    case json::kind::bool_: return TSqlValue(v.get_bool());
    case json::kind::int64: {
      const int64_t i = v.get_int64();
      if (i >= INT32_MIN && i <= INT32_MAX) return TSqlValue(static_cast<int32_t>(i));
      return TSqlValue(i);
    }
    case json::kind::uint64: {
      const uint64_t u = v.get_uint64();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return TSqlValue(static_cast<int64_t>(u));
      return TSqlValue(static_cast<double>(u));
    }
    case json::kind::double_: return TSqlValue(v.get_double());
    case json::kind::string: return TSqlValue(std::string(v.get_string()));
    case json::kind::array:
    case json::kind::object: return TSqlValue(JsonToCompact(v));
  }
  return {};
}

// A missing key and a JSON null both give Null, so the caller cannot tell them apart.
TSqlValue TSqlValue::FromJson(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? TSqlValue() : FromJson(it->value());
}

std::string TSqlValue::AsString() const {
  switch (FKind) {
    case Kind::Null: return "";
    case Kind::String: return FText;
    case Kind::Int32:
    case Kind::Int64: return std::to_string(FInt);
    case Kind::Double:
    case Kind::Currency: return DoubleText(FReal);
    case Kind::Bool: return (FInt != 0) ? "True" : "False";
    case Kind::DateTime: return FDateTime.ToText();
  }
  return "";
}

// def stands for a value that cannot be read as an integer, not for Null, which gives 0. The text
// "2.5" also gives def, while the number 2.5 is rounded.
int64_t TSqlValue::AsInt64(int64_t def) const {
  switch (FKind) {
    case Kind::Null: return 0;
    case Kind::String: return ParseInt64(Trim(FText)).value_or(def);
    case Kind::Int32:
    case Kind::Int64: return FInt;
    case Kind::Double:
    case Kind::Currency: {
      const double d = FReal;
      // Casting a double outside int64 is undefined, so the test stops a little short of the true
      // limit of about 9.223e18. nearbyint follows the current rounding mode; by default halves go
      // to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return def;
      return static_cast<int64_t>(std::nearbyint(d));
    }
    case Kind::Bool: return (FInt != 0) ? 1 : 0;
    case Kind::DateTime: return def;
  }
  return def;
}

// A number beyond 32 bits gives def instead of being cut: 3000000000 with def -1 returns -1.
int32_t TSqlValue::AsInt(int32_t def) const {
  const int64_t v = AsInt64(def);
  return (v < INT32_MIN || v > INT32_MAX) ? def : static_cast<int32_t>(v);
}

double TSqlValue::AsDouble(double def) const {
  switch (FKind) {
    case Kind::Null: return 0.0;
    case Kind::String: return ParseDouble(Trim(FText)).value_or(def);
    case Kind::Int32:
    case Kind::Int64: return static_cast<double>(FInt);
    case Kind::Double:
    case Kind::Currency: return FReal;
    case Kind::Bool: return (FInt != 0) ? 1.0 : 0.0;
    case Kind::DateTime: return def;
  }
  return def;
}

bool TSqlValue::AsBool(bool def) const {
  switch (FKind) {
    case Kind::Null: return false;
    case Kind::Bool: return (FInt != 0);
    case Kind::Int32:
    case Kind::Int64: return FInt != 0;
    case Kind::Double:
    case Kind::Currency: return FReal != 0.0;
    case Kind::String: {
      const std::string l = ToLower(Trim(FText));
      // Only these words count, in any letter case; "yes" or "2" falls to def, although the number
      // 2 is true.
      if (l == "true" || l == "t" || l == "1") return true;
      if (l == "false" || l == "f" || l == "0") return false;
      return def;
    }
    case Kind::DateTime: return def;
  }
  return def;
}

// Kinds must match before values are compared, so an Int32 5 and an Int64 5 differ.
bool TSqlValue::operator==(const TSqlValue& o) const {
  if (FKind != o.FKind) return false;
  switch (FKind) {
    case Kind::Null: return true;
    case Kind::String: return FText == o.FText;
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Bool: return FInt == o.FInt;
    case Kind::Double:
    case Kind::Currency: return FReal == o.FReal;
    case Kind::DateTime: return FDateTime == o.FDateTime;
  }
  return false;
}

// Keeps Null apart from an empty text, which AsString renders alike.
std::string TSqlValue::TraceText() const { return FKind == Kind::Null ? "(null)" : AsString(); }

const char* TSqlValue::TraceType() const {
  switch (FKind) {
    case Kind::Null: return "null";
    case Kind::String: return "string";
    case Kind::Int32: return "integer";
    case Kind::Int64: return "int64";
    case Kind::Double: return "float";
    case Kind::Currency: return "currency";
    case Kind::Bool: return "boolean";
    case Kind::DateTime: return "variant";
  }
  return "variant";
}

// ---- named parameters -----------------------------------------------------

namespace {

// ASCII letter case ignored, as parameter names are written.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Each returns where the quoted text or comment starting at sql[i] ends: one
// past its last character, at or past the end of `sql` when it is not closed.

// Standard string: '' is an escaped quote, backslashes are plain; an E''
// string (E or e right before the quote, not inside a name) also escapes with
// a backslash.
size_t EndOfString(std::string_view sql, size_t i) {
  const size_t n = sql.size();
  // Looking two back keeps a name that merely ends in "e" from counting as the E prefix. In
  // E'it\'s' the backslash skips the inner quote; in a standard string the same quote would end
  // it.
  const bool escapeString = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !IsIdentChar(sql[i - 2]));
  size_t j = i + 1;
  while (j < n) {
    if (escapeString && sql[j] == '\\') {
      j += 2;
      continue;
    }
    if (sql[j] == '\'') {
      if (j + 1 < n && sql[j + 1] == '\'') {
        j += 2;
        continue;
      }
      break;
    }
    ++j;
  }
  return j + 1;
}

size_t EndOfQuotedName(std::string_view sql, size_t i) {
  const size_t n = sql.size();
  size_t j = i + 1;
  while (j < n) {
    if (sql[j] == '"') {
      if (j + 1 < n && sql[j + 1] == '"') {
        j += 2;
        continue;
      }
      break;
    }
    ++j;
  }
  return j + 1;
}

// Block comments nest in PostgreSQL.
size_t EndOfBlockComment(std::string_view sql, size_t i) {
  const size_t n = sql.size();
  int depth = 1;
  size_t j = i + 2;
  while (j < n && depth > 0) {
    if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
      ++depth;
      j += 2;
    } else if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
      --depth;
      j += 2;
    } else
      ++j;
  }
  return j;
}

// $tag$ ... $tag$ (the tag may be empty; $1 is not a quote, and ends at once).
size_t EndOfDollarQuote(std::string_view sql, size_t i) {
  const size_t n = sql.size();
  size_t j = i + 1;
  if (j < n && IsIdentStart(sql[j])) {
    while (j < n && IsIdentChar(sql[j])) ++j;
  }
  if (j < n && sql[j] == '$') {
    // The tag includes both "$" signs, so "$body$" is closed only by the same spelling and a "$$"
    // inside it is plain text. Without a closing tag the rest of the statement counts as quoted.
    const std::string_view tag = sql.substr(i, j - i + 1);
    const size_t close = sql.find(tag, j + 1);
    return close == std::string_view::npos ? n : close + tag.size();
  }
  return i + 1;
}

}  // namespace

int TNamedSql::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < Names.size(); ++i)
    if (SameName(Names[i], name)) return static_cast<int>(i);
  return -1;
}

// One pass that copies quoted text and comments whole, so a ":x" inside them is left alone. "a =
// :id or b = :ID or c = :x" becomes "a = $1 or b = $1 or c = $2" with Names id and x: a repeated
// name reuses its number and keeps its first spelling.
TNamedSql ParseNamedParams(std::string_view sql) {
  TNamedSql out;
  out.Sql.reserve(sql.size() + 8);
  const size_t n = sql.size();
  size_t i = 0;

  // Copies sql[from, to) and moves i to `to`.
  auto copyTo = [&](size_t to) {
    // The EndOf functions may answer past the end for unclosed text; without this cut i would pass
    // n.
    if (to > n) to = n;
    out.Sql.append(sql.substr(i, to - i));
    i = to;
  };

  while (i < n) {
    const char c = sql[i];
    // PostgreSQL allows "$" inside a name, so in "a$b$c" it must not open a dollar quote that
    // would swallow the parameters after it.
    const bool prevIsIdent = i > 0 && (IsIdentChar(sql[i - 1]) || sql[i - 1] == '$');

    if (c == '\'') {
      copyTo(EndOfString(sql, i));
    } else if (c == '"') {
      copyTo(EndOfQuotedName(sql, i));
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const size_t eol = sql.find('\n', i);
      copyTo(eol == std::string_view::npos ? n : eol);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      copyTo(EndOfBlockComment(sql, i));
    } else if (c == '$' && !prevIsIdent) {
      copyTo(EndOfDollarQuote(sql, i));
    } else if (c == ':') {
      if (i + 1 < n && sql[i + 1] == ':') {
        // Both colons go at once; copying one would leave ":int" of "x::int" to be read as a
        // parameter.
        copyTo(i + 2);  // cast
      } else if (i + 1 < n && IsIdentStart(sql[i + 1])) {
        size_t j = i + 1;
        while (j < n && IsIdentChar(sql[j])) ++j;
        const std::string name(sql.substr(i + 1, j - i - 1));
        int idx = out.IndexOf(name);
        if (idx < 0) {
          out.Names.push_back(name);
          idx = static_cast<int>(out.Names.size()) - 1;
        }
        out.Sql += '$';
        out.Sql += std::to_string(idx + 1);
        i = j;
      } else {
        // A colon with no name after it, as in the slice "[1:2]" or in ":=", is ordinary SQL.
        copyTo(i + 1);
      }
    } else {
      copyTo(i + 1);
    }
  }
  return out;
}

// ---- row format -----------------------------------------------------------

std::optional<double> ParseMoneyText(std::string_view text) {
  // Works without knowing the server's money locale. "$1,234.56" and "1.234,56" both give 1234.56,
  // as the last kind of separator marks the decimals; "1,234" gives 1234, "12,50" gives 12.5 and
  // "1,234,567" has no decimals. A minus or an opening parenthesis anywhere makes the amount
  // negative.
  std::string digits;  // digits and separators only
  bool negative = false;
  for (char ch : text) {
    if (IsDigit(ch) || ch == '.' || ch == ',')
      digits += ch;
    else if (ch == '-' || ch == '(')
      negative = true;
  }
  if (digits.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  const size_t lastDot = digits.rfind('.');
  const size_t lastComma = digits.rfind(',');
  const bool hasDot = lastDot != std::string::npos, hasComma = lastComma != std::string::npos;
  // Zero means no decimals: no character of digits equals it, so every separator is dropped below.
  char decimalSep = 0;
  if (hasDot && hasComma) {
    decimalSep = lastDot > lastComma ? '.' : ',';
  } else if (hasDot || hasComma) {
    // One kind of separator: decimals when it occurs once and is not
    // followed by a group of exactly three digits (locales without cents).
    const char sep = hasDot ? '.' : ',';
    const size_t last = hasDot ? lastDot : lastComma;
    const bool once = digits.find(sep) == last;
    if (once && digits.size() - last - 1 != 3) decimalSep = sep;
  }
  std::string plain;
  for (char ch : digits) {
    if (IsDigit(ch))
      plain += ch;
    else if (ch == decimalSep)
      plain += '.';
  }
  auto v = ParseDouble(plain);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

// Read and written again it is the same text, so it goes out as it came.
bool IsPlainSqlInteger(std::string_view t) {
  const size_t sign = !t.empty() && t.front() == '-' ? 1 : 0;
  const size_t digits = t.size() - sign;
  // Eighteen digits fit in int64 whatever they are; nineteen may not, so those take the slower
  // parse. "-0", "007" and "+5" are not plain either, because writing the parsed number would
  // change their text.
  if (digits == 0 || digits > 18) return false;
  if (t[sign] == '0') return digits == 1 && sign == 0;
  for (size_t i = sign; i < t.size(); ++i)
    if (!IsDigit(t[i])) return false;
  return true;
}

// Types not listed are written as strings. The grouping has to match the cases of SqlFieldToJson,
// or the two output paths part ways.
TFieldWire SqlFieldWireOf(uint32_t typeOid) {
  switch (typeOid) {
    case kOidInt2:
    case kOidInt4:
    case kOidInt8:
    case kOidOid: return TFieldWire::kInteger;
    case kOidBool:
    case kOidFloat4:
    case kOidFloat8:
    case kOidNumeric:
    case kOidDate:
    case kOidTimestamp:
    case kOidTimestampTz:
    case kOidMoney:
    case kOidTime:
    case kOidTimeTz: return TFieldWire::kConverted;
    default: return TFieldWire::kString;
  }
}

// Has to append the same bytes as AppendWire of SqlFieldToJson, and the shortcuts merely avoid
// building that value. The text is that of a field that is not NULL; a null written here stands
// for a value JSON cannot hold. A break leads to the escaped string at the end, which also serves
// integer columns whose text does not parse.
void AppendSqlFieldWire(std::string& out, uint32_t typeOid, std::string_view text) {
  switch (SqlFieldWireOf(typeOid)) {
    case TFieldWire::kInteger:
      if (IsPlainSqlInteger(text)) {
        out += text;
        return;
      }
      if (auto v = ParseInt64(text)) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);
        (void)ec;  // 24 characters hold any 64-bit integer
        out.append(buf, end);
        return;
      }
      break;
    case TFieldWire::kString: break;
    case TFieldWire::kConverted:
      switch (typeOid) {
        case kOidBool: out += (text == "t" || text == "true") ? "true" : "false"; return;
        // Dates and time stamps in the usual form hold only digits, '-', ':'
        // and blanks: nothing to escape.
        case kOidDate:
          // The exact length keeps out forms with a suffix: "0044-03-15 BC" takes the general path
          // and stays as it is, while "2024-03-05" gains its midnight.
          if (!IsInfinityWord(text) && text.size() == 10 && LooksLikeIsoDate(text)) {
            out += '"';
            out += text;
            out += " 00:00:00\"";
            return;
          }
          AppendWire(out, SqlFieldToJson(typeOid, text));
          return;
        case kOidTimestamp:
        case kOidTimestampTz:
          // The length is tested before substr(11), which throws when the text is shorter than
          // that. "2024-03-05 10:20:30.123+00" is cut to its first 19 characters, so fraction and
          // offset are dropped without converting the time.
          if (!IsInfinityWord(text) && LooksLikeIsoDate(text) && text.size() >= 19 && LooksLikeTime(text.substr(11)) &&
              text.find(" BC") == std::string_view::npos) {
            out += '"';
            out += text.substr(0, 19);
            out += '"';
            return;
          }
          AppendWire(out, SqlFieldToJson(typeOid, text));
          return;
        case kOidFloat4:
        case kOidFloat8:
        case kOidNumeric: {
          auto v = ParseDouble(text);
          // JSON has no NaN or infinity, so these become null, as does a number a double cannot
          // hold.
          AppendWire(out, (!v || !std::isfinite(*v)) ? json::value(nullptr) : json::value(*v));
          return;
        }
        default: AppendWire(out, SqlFieldToJson(typeOid, text)); return;
      }
  }
  AppendWireString(out, text);
}

// The reference for how a column looks in JSON. Where a date, time or integer has an unexpected
// form the text is passed on unchanged, while infinities and unreadable numbers of the float,
// numeric and money types become null.
json::value SqlFieldToJson(uint32_t typeOid, std::string_view text) {
  switch (typeOid) {
    case kOidInt2:
    case kOidInt4:
    case kOidInt8:
    case kOidOid: {
      if (auto v = ParseInt64(text)) return *v;
      return json::string(text);
    }
    case kOidBool: return text == "t" || text == "true";
    case kOidFloat4:
    case kOidFloat8:
    case kOidNumeric: {
      auto v = ParseDouble(text);
      if (!v || !std::isfinite(*v)) return nullptr;
      return *v;
    }
    case kOidMoney: {
      auto v = ParseMoneyText(text);
      if (!v) return nullptr;
      return *v;
    }
    case kOidDate:
      if (IsInfinityWord(text)) return nullptr;
      if (text.size() == 10 && LooksLikeIsoDate(text)) return json::string(std::string(text) + " 00:00:00");
      return json::string(text);
    case kOidTime:
    case kOidTimeTz:
      if (LooksLikeTime(text)) {
        // Day zero of the date-time count; 24:00:00 is the next day's midnight.
        if (text.substr(0, 8) == "24:00:00") return json::string("1899-12-31 00:00:00");
        // A time is given as a full date-time, cut to whole seconds: "10:20:30.5+02" becomes
        // "1899-12-30 10:20:30".
        return json::string("1899-12-30 " + std::string(text.substr(0, 8)));
      }
      return json::string(text);
    case kOidTimestamp:
    case kOidTimestampTz:
      if (IsInfinityWord(text)) return nullptr;
      if (LooksLikeIsoDate(text) && text.size() >= 19 && LooksLikeTime(text.substr(11)) &&
          text.find(" BC") == std::string_view::npos)
        return json::string(text.substr(0, 19));
      return json::string(text);
    default: return json::string(text);
  }
}

}  // namespace velmar
