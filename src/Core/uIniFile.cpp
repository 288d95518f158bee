/*
 * Parses INI text into a two-level map once, at construction, and answers lookups from memory
 * afterwards. Section and key names are trimmed and lower-cased both when stored and when looked
 * up, so the two sides must keep folding names the same way. Values are stored untrimmed;
 * ReadString trims them on the way out unless asked for raw text, and the integer and boolean
 * readers work on that trimmed text.
 */
#include "Core/uIniFile.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "Core/uPlatform.h"

namespace velmar {

TIniFile::TIniFile(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file gets past this check: inserting no characters marks buf as failed, not in, so
  // the file still counts as existing.
  if (in.bad()) return;
  FExists = true;
  Parse(buf.str());
}

TIniFile TIniFile::FromText(std::string_view text) {
  TIniFile ini;
  ini.FExists = true;
  ini.Parse(text);
  return ini;
}

void TIniFile::Parse(std::string_view text) {
  // Files saved by Windows editors start with a BOM and end lines with CRLF.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Keys that come before the first header are stored under the empty section name.
  std::string section;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    if (trimmed.front() == '[') {
      const size_t close = trimmed.find(']');
      // A header without its closing bracket is skipped, so the keys below it go to the section
      // already open.
      if (close == std::string::npos) continue;
      section = ToLower(Trim(std::string_view(trimmed).substr(1, close - 1)));
      // A header seen again reopens its section, and an empty section still gets an entry.
      FData.try_emplace(section);
      continue;
    }
    // The untrimmed line is split at its first '=', so "k = a=b" stores " a=b", blanks kept for
    // raw reads.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = ToLower(Trim(line.substr(0, eq)));
    if (key.empty()) continue;
    // A repeated key keeps its first value.
    FData[section].try_emplace(key, std::string(line.substr(eq + 1)));
  }
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  auto s = FData.find(ToLower(Trim(section)));
  return s != FData.end() && s->second.count(ToLower(Trim(key))) > 0;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def, bool raw) const {
  auto s = FData.find(ToLower(Trim(section)));
  if (s == FData.end()) return std::string(def);
  auto k = s->second.find(ToLower(Trim(key)));
  if (k == s->second.end()) return std::string(def);
  return raw ? k->second : Trim(k->second);
}

long long TIniFile::ReadInteger(std::string_view section, std::string_view key, long long def) const {
  if (!ValueExists(section, key)) return def;
  const std::string v = ReadString(section, key);
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return def;
  for (char c : digits)
    if (c < '0' || c > '9') return def;
  // The magnitude is read unsigned, so that the most negative value still fits.
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  constexpr unsigned long long kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // A negative number may be one larger in magnitude: 9223372036854775808 passes only with a minus
  // sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return def;
  if (!negative) return static_cast<long long>(magnitude);
  // The lowest value is returned directly because its magnitude has no positive long long to
  // negate.
  return magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  if (!ValueExists(section, key)) return def;
  const std::string v = ToLower(ReadString(section, key));
  if (v == "1" || v == "true" || v == "yes" || v == "on" || v == "sim") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off" || v == "nao") return false;
  return def;
}

}  // namespace velmar
