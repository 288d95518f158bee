#pragma once
// Small process-level helpers that the rest of the server leans on: where the
// executable lives, the local clock in the formats the wire and the logs use,
// the monotonic tick, digests and random identifiers.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace velmar {

using TDateTime = std::chrono::system_clock::time_point;

// Folder of the running executable, with a trailing '/'.
const std::string& ExeDir();

// Monotonic millisecond tick.
uint64_t TickMs();

TDateTime Now();

// Formats a local time with the tokens yyyy, mm, dd, hh, nn, ss, zzz; other
// characters are copied. "yyyy-mm-dd hh:nn:ss" is the wire form of dates.
std::string FormatDateTime(std::string_view pattern, TDateTime t);
inline std::string FormatNow(std::string_view pattern) { return FormatDateTime(pattern, Now()); }

// Whole minutes between two instants (fractions dropped).
int64_t MinutesBetween(TDateTime later, TDateTime earlier);

std::string Md5Hex(std::string_view data);

// A version-4 GUID from the cryptographic random source, braced upper-case
// text: {XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}.
std::string NewGuidText();

// Text helpers: ASCII letters only change case (UTF-8 bytes above 0x7F stay
// as they are); Trim drops every byte up to ' ' (blanks and control bytes) at
// both ends.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
// `s` equals `lower` (lower-case) but for the case of its ASCII letters.
inline bool SameTextAs(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (LowerAscii(s[i]) != lower[i]) return false;
  return true;
}
std::string Trim(std::string_view s);
// Characters of UTF-8 text (continuation bytes not counted).
size_t Utf8Length(std::string_view s);
// At most `maxChars` characters of UTF-8 text, never cutting one in two.
std::string Utf8Prefix(std::string_view s, size_t maxChars);
bool StartsWith(std::string_view s, std::string_view prefix);
// At most `chars` UTF-8 characters of `s`, never cut inside a character.
std::string_view Utf8Left(std::string_view s, size_t chars);
// The longest start of `s` of at most `bytes` bytes that does not end inside
// a UTF-8 character.
std::string_view Utf8LeftBytes(std::string_view s, size_t bytes);

// Class name of an exception as the logs show it (demangled).
std::string ExceptionClassName(const std::exception& e);

// Reads an environment variable; empty when unset.
std::string GetEnv(const char* name);

}  // namespace velmar
