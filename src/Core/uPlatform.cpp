/*
 * Stand-alone helpers over the system clocks, /proc, OpenSSL and the C++ runtime; the one state
 * they keep is the folder ExeDir works out. The UTF-8 helpers share one test: a byte whose top two
 * bits are 10 continues a character, so counting and cutting go by the other bytes and do not
 * check that the text is valid. The digest and the GUID throw when OpenSSL fails, while ExeDir and
 * ExceptionClassName fall back to a usable answer.
 */
#include "Core/uPlatform.h"

#include <cxxabi.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace velmar {

// Worked out on the first call and kept; the static's initialisation is thread-safe. When the link
// cannot be read the answer is "./", to which a file name can still be appended.
const std::string& ExeDir() {
  static const std::string dir = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string("./");
    std::string s = p.parent_path().string();
    if (s.empty() || s.back() != '/') s += '/';
    return s;
  }();
  return dir;
}

// Counted from the steady clock's own epoch: only the difference between two ticks means anything.
uint64_t TickMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

TDateTime Now() { return std::chrono::system_clock::now(); }

// Tokens are tried at each position, left to right and case-sensitive: "mm" is the month and "nn"
// the minutes. There is no escape, so the "ss" inside a literal word is replaced too.
std::string FormatDateTime(std::string_view pattern, TDateTime t) {
  const auto secs = std::chrono::system_clock::to_time_t(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // The _r form fills this call's own tm; localtime's shared one could change under another
  // thread.
  localtime_r(&secs, &tm);
  std::string out;
  out.reserve(pattern.size() + 4);
  char buf[16];  // an int at any width fits
  size_t i = 0;
  auto put = [&](int v, int width) {
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    out += buf;
  };
  while (i < pattern.size()) {
    std::string_view rest = pattern.substr(i);
    if (rest.starts_with("yyyy")) {
      put(tm.tm_year + 1900, 4);
      i += 4;
    } else if (rest.starts_with("zzz")) {
      put(static_cast<int>(ms < 0 ? ms + 1000 : ms), 3);
      i += 3;
    } else if (rest.starts_with("mm")) {
      put(tm.tm_mon + 1, 2);
      i += 2;
    } else if (rest.starts_with("dd")) {
      put(tm.tm_mday, 2);
      i += 2;
    } else if (rest.starts_with("hh")) {
      put(tm.tm_hour, 2);
      i += 2;
    } else if (rest.starts_with("nn")) {
      put(tm.tm_min, 2);
      i += 2;
    } else if (rest.starts_with("ss")) {
      put(tm.tm_sec, 2);
      i += 2;
    } else {
      out += pattern[i];
      ++i;
    }
  }
  return out;
}

// The cast cuts toward zero: 119 seconds give 1, and -119 give -1.
int64_t MinutesBetween(TDateTime later, TDateTime earlier) {
  return std::chrono::duration_cast<std::chrono::minutes>(later - earlier).count();
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The context is freed on the throw below as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
    throw std::runtime_error("MD5 indisponível");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string NewGuidText() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("Gerador aleatório indisponível");
  // The version and variant bits overwrite random ones: 0xFF becomes 0x4F in byte 6 and 0xBF in
  // byte 8, leaving 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Stops at the first byte of the character after the last one kept, so that one's continuation
// bytes are included: "ção" (5 bytes) with maxChars 2 gives the 4 bytes of "çã".
std::string Utf8Prefix(std::string_view s, size_t maxChars) {
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == maxChars) break;
      ++chars;
    }
  }
  return std::string(s.substr(0, i));
}

// The unsigned casts matter: where char is signed, bytes above 0x7F would be negative and pass for
// blanks.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

namespace {
bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Cuts as Utf8Prefix does, but returns a view into the caller's bytes, valid only while they live.
std::string_view Utf8Left(std::string_view s, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsUtf8Continuation(s[i])) continue;
    if (seen == chars) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string_view Utf8LeftBytes(std::string_view s, size_t bytes) {
  if (s.size() <= bytes) return s;
  // s[end] is the first byte left out. While it continues a character the cut is inside one, so it
  // moves back to that character's start: "ção" at 3 bytes gives "ç".
  size_t end = bytes;
  while (end > 0 && IsUtf8Continuation(s[end])) --end;
  return s.substr(0, end);
}

std::string ExceptionClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && dem) ? dem.get() : mangled;
  // Our classes live in the velmar namespace; the logs show the bare class name.
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

// A variable set to nothing reads the same as one unset.
std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace velmar
