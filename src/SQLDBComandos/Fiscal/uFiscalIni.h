#pragma once
// The INI-style descriptions the fiscal service turns into XML (NFS-e RPS,
// cancellation and query; the NF-e, CT-e and MDF-e descriptions use the same
// writer): "[Section]" headers, "key=value" lines ended by CR LF, an empty
// line between sections. A value never breaks the format: a line break
// inside it becomes "|" and other control characters are dropped, so text
// typed by a user cannot start a key or a section of its own. Numbers are
// written with "." as the decimal point, whatever the process's locale.
//
//   TFiscalIni ini;
//   ini.Section("Servico");
//   ini.Value("Discriminacao", discriminacao);
//   ini.Decimal("Aliquota", 5, 4);  // Aliquota=5.0000
//   const std::string& text = ini.Text();

#include <cstdint>
#include <string>
#include <string_view>

namespace velmar {

// A value as the INI carries it: CR LF, CR and LF each become "|"; other
// control characters (below 0x20, and DEL) are dropped; UTF-8 passes as is.
std::string FiscalIniValue(std::string_view raw);

class TFiscalIni {
 public:
  // "[name]"; every section but the first is preceded by an empty line.
  void Section(std::string_view name);
  void Value(std::string_view key, std::string_view value);
  void Value(std::string_view key, int64_t value);
  // Exactly `decimals` decimals, "." as the point.
  void Decimal(std::string_view key, double value, int decimals);

  const std::string& Text() const { return FText; }
  // The text with the last section also ended by an empty line: the form of
  // descriptions where every section, the last one included, ends that way.
  std::string ClosedText() const { return FHasSection ? FText + "\r\n" : FText; }

 private:
  std::string FText;
  bool FHasSection = false;
};

}  // namespace velmar
