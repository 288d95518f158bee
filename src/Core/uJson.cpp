/*
 * Writes Boost.JSON values as text and reads object members with fallbacks. The writers append to
 * a string they are given: Write chooses by kind and recurses through WriteObject and WriteArray,
 * passing down the spaced flag that separates wire form from compact form. Strings and member
 * names go through WriteEscaped, and its PlainRun scan also answers WirePlain, so the check and
 * the writer agree on what needs an escape. The typed readers look members up through Member and
 * hand back the caller's default, or a null pointer, when the kind does not fit.
 */
#include "Core/uJson.h"

#include <charconv>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmar {

namespace {

// Bytes JSON writes escaped: control characters, '"' and '\\'.
constexpr bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// How many bytes from `p` need no escape: sixteen at a time where the
// machine compares so many at once, most texts being free of escapes.
size_t PlainRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  // Only whole blocks are loaded, so nothing past n is read. With 35 bytes the blocks start at 0
  // and 16, and the scalar loop below takes bytes 32 to 34.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // v <= 0x1F (unsigned) exactly where min(v, 0x1F) == v.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first byte to
    // escape: a mask of 0x0090 gives i + 4.
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i)
    if (NeedsEscape(static_cast<unsigned char>(p[i]))) return i;
  return n;
}

void WriteEscaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  // Runs of characters that need no escape are copied in one go; UTF-8
  // sequences and '/' pass untouched.
  const char* p = s.data();
  size_t n = s.size();
  for (;;) {
    const size_t run = PlainRun(p, n);
    out.append(p, run);
    // This test must come before p[run] is read, since a run that reaches the end has no byte
    // after it. For a"b the first run is 1, the quote is escaped, and the second run of 1 equals
    // the remaining length.
    if (run == n) return;
    const auto c = static_cast<unsigned char>(p[run]);
    p += run + 1;
    n -= run + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  WriteEscaped(out, s);
  out += '"';
}

void WriteDouble(std::string& out, double d) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::string_view text(buf, static_cast<size_t>(end - buf));
  out += text;
  // Clients tell floats from integers by the text: 2.0 must not read back as 2.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <typename T>
void WriteInteger(std::string& out, T v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room and ec is left unchecked.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Declared ahead because objects and arrays call back into Write for their elements.
void Write(std::string& out, const json::value& v, bool spaced);

// The same object comes out as { "a" : 1, "b" : [] } when spaced and as {"a":1,"b":[]} when not.
// The empty case is handled first, or the spaced form would put two blanks between the braces.
void WriteObject(std::string& out, const json::object& o, bool spaced) {
  if (o.empty()) {
    out += "{}";
    return;
  }
  out += spaced ? "{ " : "{";
  bool first = true;
  for (const auto& m : o) {
    if (!first) out += spaced ? ", " : ",";
    first = false;
    WriteString(out, m.key());
    out += spaced ? " : " : ":";
    Write(out, m.value(), spaced);
  }
  out += spaced ? " }" : "}";
}

void WriteArray(std::string& out, const json::array& a, bool spaced) {
  out += '[';
  bool first = true;
  for (const auto& e : a) {
    if (!first) out += spaced ? ", " : ",";
    first = false;
    Write(out, e, spaced);
  }
  out += ']';
}

void Write(std::string& out, const json::value& v, bool spaced) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: WriteInteger(out, v.get_int64()); break;
    case json::kind::uint64: WriteInteger(out, v.get_uint64()); break;
    case json::kind::double_: WriteDouble(out, v.get_double()); break;
    case json::kind::string: WriteString(out, v.get_string()); break;
    case json::kind::array: WriteArray(out, v.get_array(), spaced); break;
    case json::kind::object: WriteObject(out, v.get_object(), spaced); break;
  }
}

// The pointer refers to the value inside the object, so it must not be used after that member is
// removed or the object is gone. JObj and JArr pass the same kind of borrowed pointer on to their
// callers.
const json::value* Member(const json::object& o, std::string_view key) { return o.if_contains(key); }

}  // namespace

std::string JsonToWire(const json::value& v) {
  std::string out;
  Write(out, v, true);
  return out;
}

std::string JsonToWire(const json::object& o) {
  std::string out;
  WriteObject(out, o, true);
  return out;
}

std::string JsonToWire(const json::array& a) {
  std::string out;
  WriteArray(out, a, true);
  return out;
}

void AppendWire(std::string& out, const json::value& v) { Write(out, v, true); }

void AppendWire(std::string& out, const json::object& o) { WriteObject(out, o, true); }

void AppendWireString(std::string& out, std::string_view s) { WriteString(out, s); }

void AppendWireEscaped(std::string& out, std::string_view s) { WriteEscaped(out, s); }

bool WirePlain(std::string_view s) { return PlainRun(s.data(), s.size()) == s.size(); }

std::string JsonToCompact(const json::value& v) {
  std::string out;
  Write(out, v, false);
  return out;
}

// The whole text must be one JSON value; anything but white space after it is an error. The
// error_code overload is used so that a syntax error can be raised as EJSONError.
json::value JsonParse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) throw EJSONError(ec.message());
  return v;
}

namespace {

// Walks depth first and stops at the first hit. The searches go by length, so an embedded NUL does
// not end them early.
bool HoldsNul(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string_view(v.get_string()).find('\0') != std::string_view::npos;
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (HoldsNul(e)) return true;
      return false;
    case json::kind::object:
      for (const auto& m : v.get_object())
        if (m.key().find('\0') != std::string_view::npos || HoldsNul(m.value())) return true;
      return false;
    default: return false;
  }
}

}  // namespace

bool JsonHoldsNul(const json::value& v, std::string_view line) {
  // A match here only means a NUL is possible: an escaped backslash followed by u0000 also matches
  // but decodes to ordinary characters, so the walk over the parsed value decides.
  if (line.find("\\u0000") == std::string_view::npos) return false;
  return HoldsNul(v);
}

std::string JStr(const json::object& o, std::string_view key, std::string_view def) {
  const json::value* v = Member(o, key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::string(def);
}

int64_t JInt(const json::object& o, std::string_view key, int64_t def) {
  const json::value* v = Member(o, key);
  if (!v) return def;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    const uint64_t u = v->get_uint64();
    // An unsigned value above 9223372036854775807 gives the default instead of wrapping to a
    // negative number.
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : def;
  }
  return def;
}

double JFloat(const json::object& o, std::string_view key, double def) {
  const json::value* v = Member(o, key);
  if (!v) return def;
  if (v->is_double()) return v->get_double();
  // Integers beyond 2^53 in magnitude may be rounded here, as a double cannot hold them all
  // exactly.
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return def;
}

bool JBool(const json::object& o, std::string_view key, bool def) {
  const json::value* v = Member(o, key);
  return (v && v->is_bool()) ? v->get_bool() : def;
}

const json::object* JObj(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  return v ? v->if_object() : nullptr;
}

const json::array* JArr(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  return v ? v->if_array() : nullptr;
}

bool JHas(const json::object& o, std::string_view key) { return o.contains(key); }

// On a duplicate the object keeps the member it had, and the new value is dropped as the exception
// leaves.
void JAdd(json::object& o, std::string_view key, json::value v) {
  // emplace never replaces an existing member; one look-up does both.
  if (!o.emplace(key, std::move(v)).second) throw EJSONError("Duplicate object member: \"" + std::string(key) + "\"");
}

}  // namespace velmar
