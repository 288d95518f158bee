#pragma once
// What a command hands to its SQL: the value type of the flat name/value
// parameter list, the scan that turns ":name" parameters into libpq's $n,
// and the JSON form of one result field.

#include "Core/uJson.h"
#include "Core/uPlatform.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// A calendar date and time of day, no zone: what the database stores in a
// timestamp column and what the wire writes as "yyyy-mm-dd hh:nn:ss".
struct TSqlDateTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  std::string ToText() const;  // "yyyy-mm-dd hh:nn:ss"
  static TSqlDateTime FromLocal(TDateTime t);
  bool operator==(const TSqlDateTime&) const = default;
};

// One element of a parameter list: a name (a text) or a value. Also the
// result type of ExecuteScalar and of the column-typed conversion.
class TSqlValue {
 public:
  enum class Kind { Null, String, Int32, Int64, Double, Currency, Bool, DateTime };

  TSqlValue() = default;  // null
  TSqlValue(std::nullptr_t) {}
  TSqlValue(const char* s) : FKind(s ? Kind::String : Kind::Null), FText(s ? s : "") {}
  TSqlValue(std::string s) : FKind(Kind::String), FText(std::move(s)) {}
  TSqlValue(std::string_view s) : FKind(Kind::String), FText(s) {}
  TSqlValue(bool b) : FKind(Kind::Bool), FInt(b ? 1 : 0) {}
  TSqlValue(double d) : FKind(Kind::Double), FReal(d) {}
  TSqlValue(float f) : FKind(Kind::Double), FReal(static_cast<double>(f)) {}
  TSqlValue(const TSqlDateTime& dt) : FKind(Kind::DateTime), FDateTime(dt) {}
  // JSON values bind as their natural type (see FromJson).
  TSqlValue(const json::value& v) : TSqlValue(FromJson(v)) {}
  TSqlValue(const json::string& s) : FKind(Kind::String), FText(s) {}

  // Whole numbers: 32-bit when the type fits, else 64-bit; an unsigned
  // 64-bit value beyond the signed range is refused.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t>) TSqlValue(T v)
      : FInt(static_cast<int64_t>(v)) {
    if constexpr (std::is_signed_v<T> && sizeof(T) <= 4) {
      FKind = Kind::Int32;
    } else {
      if constexpr (std::is_unsigned_v<T> && sizeof(T) >= 8) {
        if (v > static_cast<T>(INT64_MAX)) throw std::out_of_range("Valor inteiro fora da faixa de 64 bits");
      }
      FKind = Kind::Int64;
    }
  }

  template <class T>
  TSqlValue(const std::optional<T>& o) : TSqlValue(o ? TSqlValue(*o) : TSqlValue()) {}

  // A money amount; binds like a double, traced as "currency".
  static TSqlValue Currency(double v);
  // A JSON member bound as its natural type: null, boolean, integer (32-bit
  // when it fits), double, text; arrays and objects as their compact text.
  static TSqlValue FromJson(const json::value& v);
  static TSqlValue FromJson(const json::object& o, std::string_view key);  // missing member: null

  Kind GetKind() const { return FKind; }
  bool IsNull() const { return FKind == Kind::Null; }
  bool IsText() const { return FKind == Kind::String; }
  bool IsInteger() const { return FKind == Kind::Int32 || FKind == Kind::Int64; }

  // Readers with the coercions callers expect: null reads as empty text, 0
  // or false; a text reads as the number it holds (else the default).
  std::string AsString() const;
  int64_t AsInt64(int64_t def = 0) const;
  int32_t AsInt(int32_t def = 0) const;
  double AsDouble(double def = 0.0) const;
  bool AsBool(bool def = false) const;
  const TSqlDateTime* AsDateTime() const { return FKind == Kind::DateTime ? &FDateTime : nullptr; }

  // The form the SQL trace shows: "(null)", "True"/"False", numbers in
  // decimal, a date-time as "yyyy-mm-dd hh:nn:ss".
  std::string TraceText() const;
  // The trace's type word: "integer", "int64", "float", "currency",
  // "boolean", "string", "variant" (date-time) or "null".
  const char* TraceType() const;

  bool operator==(const TSqlValue& o) const;

 private:
  // One member per stored form, the kind telling which one holds the value
  // (booleans as 0/1 in FInt); the others keep their defaults. Plain members
  // rather than a std::variant: g++ 12's optimizer misreads the variant in
  // every brace list of parameters as maybe uninitialised.
  Kind FKind = Kind::Null;
  std::string FText;
  int64_t FInt = 0;
  double FReal = 0.0;
  TSqlDateTime FDateTime;
};

// Flat list: name 1, value 1, name 2, value 2, ... Names without the colon.
using TSqlParams = std::vector<TSqlValue>;

// SQL text with its ":name" parameters replaced by $1, $2, ... A name used
// more than once maps to one number. Quoted literals ('', E''), quoted
// identifiers, dollar-quoted bodies, comments and the "::" cast are left
// alone.
struct TNamedSql {
  std::string Sql;
  std::vector<std::string> Names;  // Names[i] is $(i+1), as first written
  // 0-based index of a name (letter case ignored), or -1.
  int IndexOf(std::string_view name) const;
};

TNamedSql ParseNamedParams(std::string_view sql);

// JSON form of one non-NULL result field, given as text by the server, by
// the column's type oid: integers as integers, booleans, floating and
// numeric types (money too) as doubles, date/time types as
// "yyyy-mm-dd hh:nn:ss", anything else as its text. NaN and infinities
// become null.
json::value SqlFieldToJson(uint32_t typeOid, std::string_view text);

// The wire form of SqlFieldToJson(typeOid, text), appended without building
// the JSON value.
void AppendSqlFieldWire(std::string& out, uint32_t typeOid, std::string_view text);

// How AppendSqlFieldWire writes a column's values: an integer type's as they
// came when IsPlainSqlInteger holds, a text kind's as a JSON string, the
// other types' read and written anew. A row writer that finds every field
// plain writes them as they came without asking field by field.
enum class TFieldWire { kInteger, kString, kConverted };
TFieldWire SqlFieldWireOf(uint32_t typeOid);
// An integer as PostgreSQL writes it that reads back as the same text: no
// sign but '-', no leading zero, at most 18 digits.
bool IsPlainSqlInteger(std::string_view text);

// Reads a locale-formatted money text ("$1,234.56", "-R$ 1.234,56",
// "($5.00)") as a double; nullopt when it holds no digits.
std::optional<double> ParseMoneyText(std::string_view text);

}  // namespace velmar
