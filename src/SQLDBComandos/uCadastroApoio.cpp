/*
 * Reads typed values from request JSON with a fallback, fills counts into message texts and marks
 * a reply as failed. The readers do not throw on a missing or mistyped member, so a caller cannot
 * tell a bad value from an absent one.
 */
#include "SQLDBComandos/uCadastroApoio.h"

#include "Core/uPlatform.h"

namespace velmar {

// No conversion is tried: the text "2" and the number 2.0 both give `def`, as does 3000000000,
// which is past the 32-bit range.
int32_t CadInt(const json::object& params, std::string_view key, int32_t def) {
  auto it = params.find(key);
  if (it == params.end()) return def;
  const json::value& v = it->value();
  if (v.is_int64()) {
    const int64_t i = v.get_int64();
    return (i < INT32_MIN || i > INT32_MAX) ? def : static_cast<int32_t>(i);
  }
  if (v.is_uint64()) {
    const uint64_t u = v.get_uint64();
    return u > static_cast<uint64_t>(INT32_MAX) ? def : static_cast<int32_t>(u);
  }
  return def;
}

// A blank text is present, so it comes back empty rather than as `def`.
std::string CadText(const json::object& params, std::string_view key, std::string_view def) {
  auto it = params.find(key);
  if (it == params.end() || !it->value().is_string()) return std::string(def);
  return Trim(it->value().get_string());
}

namespace {

// Replaces each "%d" in turn; the patterns are this code's own texts.
std::string FormatCounts(std::string_view pattern, const int64_t* values, size_t count) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // With 3 and 10, "%d de %d" becomes "3 de 10"; a "%d" beyond the values given stays as
    // written.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd' && next < count) {
      out += std::to_string(values[next++]);
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

std::string CadFormat(std::string_view pattern, int64_t a) { return FormatCounts(pattern, &a, 1); }

std::string CadFormat(std::string_view pattern, int64_t a, int64_t b) {
  const int64_t v[2] = {a, b};
  return FormatCounts(pattern, v, 2);
}

// Touches just Status and Message; data already on the reply stays there.
void CadFalha(TServerResponse& reply, std::string_view prefix, const std::exception& e) {
  reply.Status = TRequestStatus::rsError;
  reply.Message = std::string(prefix) + e.what();
}

}  // namespace velmar
