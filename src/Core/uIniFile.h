#pragma once
// Minimal INI reader for "pralix.ini" and "debug.ini": case-insensitive
// sections and keys, trimmed values, ';' and '#' comment lines.

#include <map>
#include <string>
#include <string_view>

namespace velmar {

class TIniFile {
 public:
  // A missing or unreadable file reads as empty (every key takes its default).
  explicit TIniFile(const std::string& path);
  static TIniFile FromText(std::string_view text);

  bool Exists() const { return FExists; }
  // True when the key is present, also with an empty value.
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Values are trimmed unless raw is set (the database password is read raw).
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def = "",
                         bool raw = false) const;
  // A value that is not a decimal integer reads as the default.
  long long ReadInteger(std::string_view section, std::string_view key, long long def) const;
  // 1/true/yes/on/sim and 0/false/no/off/nao (any case); anything else the default.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

 private:
  TIniFile() = default;
  void Parse(std::string_view text);
  bool FExists = false;
  std::map<std::string, std::map<std::string, std::string>>
      FData;  // lower-cased section -> lower-cased key -> raw value
};

}  // namespace velmar
