#pragma once
// "pralix.ini" read the way operators of PostgreSQL and pgbouncer expect such
// a file to be read: nothing written there is dropped without a word.
//
// The server knows its keys from one table (TSetting rows, one per key, each
// naming the global it fills); a key or section the table does not hold is
// reported with the nearest known name. The last of a key given twice wins
// and the repeat is reported. After a value, " ;" or " #" (a blank before
// it) starts a comment, except for the secrets, which are taken whole. A
// number out of its range is brought to the nearest bound and said; a
// number below the least that lets the server serve anyone (RefuseBelow) is
// a refusal: the caller does not start. A value that is no number, no
// boolean or no port keeps the default and is said.
//
//   TSettingsFile f = TSettingsFile::FromText(text);
//   f.Apply(table);                 // fills the globals, notes what it did not take as written
//   for (auto& n : f.Notices()) print(n);
//   if (!f.Refusals().empty()) throw ...;

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmar {

enum class TSettingKind {
  Text,     // trimmed; " ;" or " #" starts a comment
  Secret,   // the whole rest of the line, never printed; Raw: untrimmed too
  Integer,  // a decimal integer
  Bytes,    // an integer, optionally with kB, MB, GB or TB (1024-based, as PostgreSQL writes them)
  Bool,     // 1/0, true/false, yes/no, on/off (sim/nao too)
  Port,     // 1-65535; anything else refuses the start
  Ignored,  // known but no longer read: its presence is said
};

struct TSetting {
  const char* Section = "";
  const char* Key = "";
  TSettingKind Kind = TSettingKind::Text;
  std::variant<std::monostate, std::string*, int*, long long*, bool*> Target;
  long long Default = 0;  // numbers and booleans
  long long Min = 0;
  long long Max = 0;
  // A number below this leaves the server useless (nobody served): refused.
  long long RefuseBelow = INT64_MIN;
  std::string TextDefault;  // texts
  bool Raw = false;         // a secret kept untrimmed
};

// Table rows, one line per key.
TSetting TextSetting(const char* section, const char* key, std::string* target, std::string def = "");
TSetting SecretSetting(const char* section, const char* key, std::string* target, std::string def = "",
                       bool raw = false);
TSetting IntSetting(const char* section, const char* key, int* target, long long def, long long lo, long long hi,
                    long long refuseBelow = INT64_MIN);
TSetting BigSetting(const char* section, const char* key, long long* target, long long def, long long lo, long long hi,
                    TSettingKind kind = TSettingKind::Integer, long long refuseBelow = INT64_MIN);
TSetting BoolSetting(const char* section, const char* key, bool* target, bool def);
TSetting PortSetting(const char* section, const char* key, int* target, int def);
TSetting IgnoredSetting(const char* section, const char* key);

class TSettingsFile {
 public:
  // A missing file reads as empty; `exists` says which.
  static TSettingsFile Load(const std::string& path, bool& exists);
  static TSettingsFile FromText(std::string_view text);

  // Fills every row's target: its value, else its default. Reports unknown
  // sections and keys against `table`.
  void Apply(const std::vector<TSetting>& table);

  // True when the file gives the key (its last line), even empty.
  bool Has(std::string_view section, std::string_view key) const;

  // Lines ready to print, in the order found: file lines first, then values.
  const std::vector<std::string>& Notices() const { return FNotices; }
  // Values that refuse the start, each naming its section and key.
  const std::vector<std::string>& Refusals() const { return FRefusals; }

 private:
  struct TEntry {
    std::string Section;  // as written
    std::string Key;      // as written
    std::string Value;    // the whole rest of the line, untouched
    int Line = 0;
  };
  struct TSectionSeen {
    std::string Name;
    int Line = 0;
  };
  void Parse(std::string_view text);
  const TEntry* Find(std::string_view section, std::string_view key) const;
  void Read(const TSetting& s);
  void ReportUnknown(const std::vector<TSetting>& table);
  void Notice(std::string line);

  std::vector<TEntry> FEntries;  // the last of a repeated key only
  std::vector<TSectionSeen> FSections;
  std::vector<std::string> FNotices;
  std::vector<std::string> FRefusals;
};

// Levenshtein distance, case-insensitive: how near a typo is to a known name.
size_t NameDistance(std::string_view a, std::string_view b);

}  // namespace velmar
