/*
 * Reads an INI text into a list of entries, then fills the program's globals from it through a
 * table of rows, each tying a section and key to a kind and a target. Parsing keeps values raw,
 * because only the table tells whether a "#" starts a comment or belongs to a secret. Applying the
 * table first reports names it does not hold, then converts, checks and assigns row by row, with
 * the default where the file gives nothing usable. Problems gather as notices or, when the start
 * must stop, as refusals, so both lists are to be read after the table is applied.
 */
#include "Core/uSettingsFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "Core/uPlatform.h"

namespace velmar {

namespace {

constexpr const char* kAviso = "[Config] AVISO: ";

bool SameName(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

std::string Where(const TSetting& s) { return std::string("[") + s.Section + "] " + s.Key; }

std::string Written(const TSetting& s, std::string_view value) {
  return Where(s) + " = \"" + std::string(value) + "\"";
}

// After a value, ";" or "#" with a blank (or nothing) before it starts a
// comment; "a#b" stays whole, as a URL's fragment or a path would.
std::string StripComment(std::string_view v) {
  // A marker at position 0 leaves an empty value, and one inside a word does not cut: "10 ; max"
  // gives "10" and "a#b ;c" gives "a#b".
  for (size_t i = 0; i < v.size(); ++i)
    if ((v[i] == ';' || v[i] == '#') && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) return Trim(v.substr(0, i));
  return Trim(v);
}

// A decimal integer with an optional sign and nothing else; false when it
// is none or does not fit.
bool ParseInteger(std::string_view t, long long& out) {
  // The sign is taken off by hand because from_chars reads no "+" and, for an unsigned target, no
  // "-". A second sign then fails the digit test.
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  // Both signs share the bound 9223372036854775807, so negating the magnitude cannot overflow;
  // -9223372036854775808 is therefore refused as not fitting.
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (magnitude > kMax) return false;
  out = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
}

// An integer followed by an optional unit of 1024 (kB, MB, GB, TB; "K",
// "KiB" and a blank before the unit are taken too).
bool ParseBytes(std::string_view t, long long& out) {
  size_t digits = 0;
  while (digits < t.size() && (std::isdigit(static_cast<unsigned char>(t[digits])) || (digits == 0 && t[0] == '-')))
    ++digits;
  long long n = 0;
  if (!ParseInteger(t.substr(0, digits), n)) return false;
  // The unit is reduced to one letter: "KiB" becomes "kib", then "k"; "MB" becomes "mb", then "m".
  // "256MB" thus gives 256 with a shift of 20, which is 268435456.
  std::string unit = ToLower(Trim(t.substr(digits)));
  if (unit.ends_with("ib")) unit.erase(unit.size() - 2);
  if (unit.ends_with("b") && unit.size() == 2) unit.pop_back();
  int shift = 0;
  if (unit.empty() || unit == "b")
    shift = 0;
  else if (unit == "k")
    shift = 10;
  else if (unit == "m")
    shift = 20;
  else if (unit == "g")
    shift = 30;
  else if (unit == "t")
    shift = 40;
  else
    return false;
  // Tested before multiplying because signed overflow is undefined. For TB the limit is 2^23 - 1,
  // so 8388607TB fits and 8388608TB is refused.
  const long long limit = std::numeric_limits<long long>::max() >> shift;
  if (n > limit || n < -limit) return false;
  out = n * (1LL << shift);
  return true;
}

// The variant holds one pointer at a time, so at most one of these lines writes. The int case
// narrows, so such a row needs its default and bounds within the range of int.
void Assign(const TSetting& s, long long v) {
  if (auto p = std::get_if<int*>(&s.Target)) **p = static_cast<int>(v);
  if (auto p = std::get_if<long long*>(&s.Target)) **p = v;
  if (auto p = std::get_if<bool*>(&s.Target)) **p = v != 0;
}

TSetting Row(const char* section, const char* key, TSettingKind kind,
             std::variant<std::monostate, std::string*, int*, long long*, bool*> target, long long def = 0,
             long long lo = 0, long long hi = 0, long long refuseBelow = INT64_MIN) {
  TSetting s;
  s.Section = section;
  s.Key = key;
  s.Kind = kind;
  s.Target = target;
  s.Default = def;
  s.Min = lo;
  s.Max = hi;
  s.RefuseBelow = refuseBelow;
  return s;
}

}  // namespace

TSetting TextSetting(const char* section, const char* key, std::string* target, std::string def) {
  TSetting s = Row(section, key, TSettingKind::Text, target);
  s.TextDefault = std::move(def);
  return s;
}

TSetting SecretSetting(const char* section, const char* key, std::string* target, std::string def, bool raw) {
  TSetting s = Row(section, key, TSettingKind::Secret, target);
  s.TextDefault = std::move(def);
  s.Raw = raw;
  return s;
}

// lo must not exceed hi, as Read hands both to std::clamp. def is assigned as given, without being
// checked against them.
TSetting IntSetting(const char* section, const char* key, int* target, long long def, long long lo, long long hi,
                    long long refuseBelow) {
  TSetting s = Row(section, key, TSettingKind::Integer, target, def, lo, hi, refuseBelow);
  return s;
}

TSetting BigSetting(const char* section, const char* key, long long* target, long long def, long long lo, long long hi,
                    TSettingKind kind, long long refuseBelow) {
  TSetting s = Row(section, key, kind, target, def, lo, hi, refuseBelow);
  return s;
}

TSetting BoolSetting(const char* section, const char* key, bool* target, bool def) {
  TSetting s = Row(section, key, TSettingKind::Bool, target, def ? 1 : 0);
  return s;
}

// These bounds lead to a refusal and not to clamping, because Read tests the Port kind first.
TSetting PortSetting(const char* section, const char* key, int* target, int def) {
  TSetting s = Row(section, key, TSettingKind::Port, target, def, 1, 65535);
  return s;
}

TSetting IgnoredSetting(const char* section, const char* key) {
  TSetting s = Row(section, key, TSettingKind::Ignored, std::monostate{});
  return s;
}

// Keeps one row of the edit table instead of the matrix: at step j, row[j] is still the cell
// above, row[j - 1] already the one to the left, and diag the one above-left that was overwritten.
// Swapped letters cost two, so "timeuot" is 2 away from "timeout".
size_t NameDistance(std::string_view a, std::string_view b) {
  const std::string x = ToLower(a), y = ToLower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

TSettingsFile TSettingsFile::Load(const std::string& path, bool& exists) {
  TSettingsFile f;
  // Binary mode hands the bytes over unchanged, and Parse deals with CRLF itself. A file that
  // cannot be opened, for whatever reason, gives exists = false and no entries.
  std::ifstream in(path, std::ios::in | std::ios::binary);
  exists = static_cast<bool>(in);
  if (!in) return f;
  std::ostringstream buf;
  buf << in.rdbuf();
  f.Parse(buf.str());
  return f;
}

TSettingsFile TSettingsFile::FromText(std::string_view text) {
  TSettingsFile f;
  f.Parse(text);
  return f;
}

void TSettingsFile::Notice(std::string line) { FNotices.push_back(std::move(line)); }

void TSettingsFile::Parse(std::string_view text) {
  // Files saved by Windows editors start with a BOM and end lines with CRLF.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string section;
  bool inSection = false;
  int lineNo = 0;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    // A line that starts with "[" is a header even with an "=" in it. The name ends at the first
    // "]" and the rest of the line is not looked at.
    if (trimmed.front() == '[') {
      const size_t close = trimmed.find(']');
      if (close == std::string::npos) {
        Notice(kAviso + ("linha " + std::to_string(lineNo)) + " ignorada: \"" + trimmed + "\" sem \"]\"");
        // Keys below a broken header would otherwise land in the section above it; with the
        // section left, they are reported as outside any.
        section.clear();
        inSection = false;
        continue;
      }
      section = Trim(std::string_view(trimmed).substr(1, close - 1));
      inSection = true;
      FSections.push_back({section, lineNo});
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      Notice(kAviso + ("linha " + std::to_string(lineNo)) + " ignorada: \"" + trimmed + "\" sem \"=\"");
      continue;
    }
    const std::string key = Trim(line.substr(0, eq));
    if (key.empty()) {
      Notice(kAviso + ("linha " + std::to_string(lineNo)) + " ignorada: sem nome de chave");
      continue;
    }
    if (!inSection) {
      Notice(kAviso + ("linha " + std::to_string(lineNo)) + ": chave " + key + " fora de qualquer seção, ignorada");
      continue;
    }
    // Compared by name, so a section opened twice counts as one and a key repeated in its second
    // part is still found.
    auto same = std::find_if(FEntries.begin(), FEntries.end(),
                             [&](const TEntry& e) { return SameName(e.Section, section) && SameName(e.Key, key); });
    if (same != FEntries.end()) {
      // The last wins, as in postgresql.conf; the value is not repeated here (it may be a secret).
      Notice(kAviso + ("[" + section + "] " + key) + " dada nas linhas " + std::to_string(same->Line) + " e " +
             std::to_string(lineNo) + "; vale a da linha " + std::to_string(lineNo));
      // Updated in place, after the notice has used the old line number. A second entry would go
      // unseen, since Find stops at the first match.
      same->Value = std::string(line.substr(eq + 1));
      same->Line = lineNo;
      continue;
    }
    FEntries.push_back({section, key, std::string(line.substr(eq + 1)), lineNo});
  }
}

const TSettingsFile::TEntry* TSettingsFile::Find(std::string_view section, std::string_view key) const {
  for (const TEntry& e : FEntries)
    if (SameName(e.Section, section) && SameName(e.Key, key)) return &e;
  return nullptr;
}

bool TSettingsFile::Has(std::string_view section, std::string_view key) const { return Find(section, key) != nullptr; }

// Unknown names go first so that notices about file lines precede those about values. Both lists
// are appended to and not cleared, so a second call repeats its messages.
void TSettingsFile::Apply(const std::vector<TSetting>& table) {
  ReportUnknown(table);
  for (const TSetting& s : table) Read(s);
}

void TSettingsFile::ReportUnknown(const std::vector<TSetting>& table) {
  auto nearest = [](std::string_view name, const std::vector<std::string>& known) {
    std::string best;
    // Names under five characters allow one edit, longer ones two: "prot" gets no hint of "port",
    // being two edits away. The first candidate may sit at the limit, later ones must be strictly
    // nearer, so a tie goes to the earlier name.
    size_t bestDistance = name.size() < 5 ? 1 : 2;
    for (const std::string& k : known) {
      const size_t d = NameDistance(name, k);
      if (d <= bestDistance && (best.empty() || d < bestDistance)) {
        best = k;
        bestDistance = d;
      }
    }
    return best;
  };
  std::vector<std::string> sections;
  for (const TSetting& s : table)
    if (std::find(sections.begin(), sections.end(), s.Section) == sections.end()) sections.push_back(s.Section);
  auto knownSection = [&](std::string_view name) {
    return std::any_of(sections.begin(), sections.end(), [&](const std::string& k) { return SameName(k, name); });
  };

  std::vector<std::string> said;
  for (const TSectionSeen& seen : FSections) {
    if (knownSection(seen.Name)) continue;
    if (std::find_if(said.begin(), said.end(), [&](const std::string& n) { return SameName(n, seen.Name); }) !=
        said.end())
      continue;
    said.push_back(seen.Name);
    std::string line = kAviso + ("seção desconhecida [" + seen.Name + "] (linha " + std::to_string(seen.Line)) +
                       "), suas chaves ignoradas";
    if (const std::string near = nearest(seen.Name, sections); !near.empty()) line += "; quis dizer [" + near + "]?";
    Notice(std::move(line));
  }
  for (const TEntry& e : FEntries) {
    if (!knownSection(e.Section)) continue;
    std::vector<std::string> keys;
    bool known = false;
    for (const TSetting& s : table) {
      if (!SameName(s.Section, e.Section)) continue;
      keys.push_back(s.Key);
      known = known || SameName(s.Key, e.Key);
    }
    if (known) continue;
    std::string line = kAviso + ("chave desconhecida [" + e.Section + "] " + e.Key + " (linha " +
                                 std::to_string(e.Line) + "), ignorada");
    if (const std::string near = nearest(e.Key, keys); !near.empty()) line += "; quis dizer " + near + "?";
    Notice(std::move(line));
  }
}

// Except for Ignored rows, the target is written however the value turns out: a refused or
// unreadable one leaves the default there. Numbers go through parsing, refusal and clamping in
// that order.
void TSettingsFile::Read(const TSetting& s) {
  const TEntry* e = Find(s.Section, s.Key);
  switch (s.Kind) {
    case TSettingKind::Ignored: return;  // known, so never reported unknown; its reader says the rest
    case TSettingKind::Text:
      // A key with nothing after its "=" yields an empty text; the default is for an absent key.
      if (auto p = std::get_if<std::string*>(&s.Target)) **p = e ? StripComment(e->Value) : s.TextDefault;
      return;
    case TSettingKind::Secret:
      // No StripComment here, as " #" may be part of a password, and no notice, so the value is
      // not printed.
      if (auto p = std::get_if<std::string*>(&s.Target)) **p = !e ? s.TextDefault : s.Raw ? e->Value : Trim(e->Value);
      return;
    default: break;
  }
  if (!e) {
    Assign(s, s.Default);
    return;
  }
  const std::string value = StripComment(e->Value);
  if (s.Kind == TSettingKind::Bool) {
    const std::string v = ToLower(value);
    if (v == "1" || v == "true" || v == "yes" || v == "on" || v == "sim") {
      Assign(s, 1);
    } else if (v == "0" || v == "false" || v == "no" || v == "off" || v == "nao") {
      Assign(s, 0);
    } else {
      Notice(kAviso + Written(s, value) + ": não é um valor lógico (1/0, true/false, yes/no, on/off); usando " +
             (s.Default ? "true" : "false"));
      Assign(s, s.Default);
    }
    return;
  }
  long long v = 0;
  const bool parsed = s.Kind == TSettingKind::Bytes ? ParseBytes(value, v) : ParseInteger(value, v);
  if (!parsed) {
    Notice(kAviso + Written(s, value) +
           (s.Kind == TSettingKind::Bytes ? ": não é um número de bytes (ex.: 268435456, 256MB, 1GB)"
                                          : ": não é um número inteiro") +
           "; usando " + std::to_string(s.Default));
    Assign(s, s.Default);
    return;
  }
  // Tested ahead of the clamp below, since 70000 brought to 65535 would be a port nobody asked
  // for. A text that is no number has already left with a notice and the default.
  if (s.Kind == TSettingKind::Port && (v < s.Min || v > s.Max)) {
    FRefusals.push_back(Written(s, value) + ": Porta invalida em pralix.ini (1 a 65535).");
    Assign(s, s.Default);
    return;
  }
  // Must precede the clamp, which would lift the value to Min and hide the refusal. With
  // RefuseBelow 1 and Min 10, a 0 is refused while a 5 becomes 10 with a notice.
  if (v < s.RefuseBelow) {
    FRefusals.push_back(Written(s, value) + ": abaixo de " + std::to_string(s.RefuseBelow) +
                        ", o servidor não atenderia ninguém");
    Assign(s, s.Default);
    return;
  }
  if (v < s.Min || v > s.Max) {
    const long long used = std::clamp(v, s.Min, s.Max);
    Notice(kAviso + Written(s, value) + ": fora de " + std::to_string(s.Min) + " a " + std::to_string(s.Max) +
           "; usando " + std::to_string(used));
    v = used;
  }
  Assign(s, v);
}

}  // namespace velmar
