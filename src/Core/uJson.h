#pragma once
// JSON values are Boost.JSON; this unit adds what the protocol needs on top:
// the wire writer (spaced form, insertion order, one line), tolerant member
// readers that fall back to a default on a missing member or another JSON
// type, and member insertion that refuses duplicates.

#include <boost/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmar {

namespace json = boost::json;

// Raised for JSON shape errors ("Duplicate object member: \"x\"", type casts).
class EJSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Wire form: objects "{ " ... " }" with `"name" : value` members joined by
// ", ", "{}" when empty; arrays "[" ... "]" joined by ", ", "[]" when empty;
// strings escape '"', '\\' and control characters, UTF-8 passes as is;
// doubles always carry a '.' or an exponent (shortest round-trip form);
// NaN/Infinity are written null. Never a line break.
std::string JsonToWire(const json::value& v);
std::string JsonToWire(const json::object& o);
std::string JsonToWire(const json::array& a);
// The same, appended to a text being built (an envelope written member by
// member, without copying its values into a new object first).
void AppendWire(std::string& out, const json::value& v);
void AppendWire(std::string& out, const json::object& o);
void AppendWireString(std::string& out, std::string_view s);
// A string's escaped bytes without its quotes, for a writer that puts the
// quotes with what surrounds them.
void AppendWireEscaped(std::string& out, std::string_view s);
// Whether AppendWireEscaped writes `s` as it is (nothing in it needs an escape).
bool WirePlain(std::string_view s);

// A value that writes its own wire form (a row list kept as the database
// sent it) and can still be read as JSON.
class IWireValue {
 public:
  virtual ~IWireValue() = default;
  virtual void AppendWire(std::string& out) const = 0;
  // As AppendWire while the value takes at most `room` bytes; false, with
  // `out` as it was, when it would take more.
  virtual bool AppendWireWithin(std::string& out, size_t room) const {
    const size_t start = out.size();
    AppendWire(out);
    if (out.size() - start <= room) return true;
    out.resize(start);
    return false;
  }
  virtual json::value ToJson() const = 0;
};

// Compact form without blanks, for storage in text columns.
std::string JsonToCompact(const json::value& v);

// Parses text; throws EJSONError with the parser's message on bad JSON.
json::value JsonParse(std::string_view text);

// True when a string or a member name anywhere in the value holds U+0000.
// `line` is the text it was parsed from: without the escape "\u0000" in it
// (a raw NUL byte never parses) the walk is skipped.
bool JsonHoldsNul(const json::value& v, std::string_view line);

// Readers: the default when the member is missing or of another JSON type.
std::string JStr(const json::object& o, std::string_view key, std::string_view def = "");
int64_t JInt(const json::object& o, std::string_view key, int64_t def = 0);    // integers only (a double reads as def)
double JFloat(const json::object& o, std::string_view key, double def = 0.0);  // any JSON number
bool JBool(const json::object& o, std::string_view key, bool def = false);
const json::object* JObj(const json::object& o, std::string_view key);  // nullptr unless an object
const json::array* JArr(const json::object& o, std::string_view key);   // nullptr unless an array
bool JHas(const json::object& o, std::string_view key);

// Adds a member; throws EJSONError "Duplicate object member: \"name\"" when
// the name exists already.
void JAdd(json::object& o, std::string_view key, json::value v);

}  // namespace velmar
