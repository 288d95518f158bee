// Readers of request members shared by every command (uRequestReaders.h).

#include "SQLDBComandos/uRequestReaders.h"

#include "Core/uPlatform.h"
#include "Core/uValueConverter.h"

#include <charconv>
#include <climits>

namespace velmar {

// A text that is present but blank comes back empty, not as the default; ParamTextOr covers that
// case.
std::string ParamText(const json::object& params, std::string_view key, std::string_view def) {
  auto it = params.find(key);
  if (it == params.end() || !it->value().is_string()) return std::string(def);
  return Trim(it->value().get_string());
}

std::string ParamTextOr(const json::object& params, std::string_view key, std::string_view def) {
  std::string v = ParamText(params, key);
  return v.empty() ? std::string(def) : v;
}

int32_t ParamInt(const json::object& params, std::string_view key, int32_t def) {
  auto it = params.find(key);
  if (it == params.end()) return def;
  const json::value& v = it->value();
  if (v.is_int64()) {
    const int64_t i = v.get_int64();
    // Out of range means the default, not the nearest limit: 3000000000 with a default of 0 reads
    // as 0.
    return (i < INT32_MIN || i > INT32_MAX) ? def : static_cast<int32_t>(i);
  }
  if (v.is_uint64()) {
    const uint64_t u = v.get_uint64();
    // Compared while still unsigned, since a cast made first could turn a huge value into a
    // valid-looking one.
    return u > static_cast<uint64_t>(INT32_MAX) ? def : static_cast<int32_t>(u);
  }
  return def;
}

namespace {

// A whole decimal number, blanks around it allowed; else 0.
int64_t Int64OfText(std::string_view text) {
  const std::string t = Trim(text);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Empty text, trailing characters ("12a"), a leading plus and a number beyond 64 bits all end as
  // 0.
  return ec == std::errc() && end == t.data() + t.size() ? n : 0;
}

}  // namespace

// Zero covers a missing member, an unreadable one and a real 0 alike, so callers cannot tell these
// apart.
int64_t ParamId(const json::object& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return 0;
  const json::value& v = it->value();
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return v.as_uint64() <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v.as_uint64()) : 0;
  if (v.is_double()) {
    const double d = v.as_double();
    return (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.2e18 && d < 9.2e18) ? static_cast<int64_t>(d)
                                                                                            : 0;
  }
  if (v.is_string()) return Int64OfText(v.as_string());
  return 0;
}

// Differs from ParamId in refusing doubles: 7.0 reads as 7 there and as 0 here. Text goes through
// the same Int64OfText, so "7" is 7 in both.
int64_t ParamInt64(const json::object& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end()) return 0;
  const json::value& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64())
    return v.get_uint64() <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v.get_uint64()) : 0;
  if (v.is_string()) return Int64OfText(v.get_string());
  return 0;
}

double ParamNum(const json::object& params, std::string_view key, double def) {
  // if_contains yields a null pointer for a missing key, so the converter receives that case too,
  // along with the default.
  return TValueConverter::JsonToFloat(params.if_contains(key), def);
}

int32_t RowInt32(const json::object& row, std::string_view key) { return static_cast<int32_t>(JInt(row, key, 0)); }

}  // namespace velmar
