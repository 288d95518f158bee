/*
 * Builds the INI text by appending to one string in call order, so a section must be opened before
 * its values. Section names and values pass through FiscalIniValue, while keys are written as
 * given.
 */
#include "SQLDBComandos/Fiscal/uFiscalIni.h"

#include "SQLDBComandos/Fiscal/uFiscalReaders.h"

namespace velmar {

namespace {

constexpr std::string_view kEol = "\r\n";

}  // namespace

std::string FiscalIniValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\r') {
      // Skips the LF of a CR LF pair, so "a\r\nb" gives "a|b" and not "a||b".
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out.push_back('|');
    } else if (c == '\n') {
      out.push_back('|');
    } else if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void TFiscalIni::Section(std::string_view name) {
  if (FHasSection) FText += kEol;
  FHasSection = true;
  FText += '[';
  FText += FiscalIniValue(name);
  FText += ']';
  FText += kEol;
}

void TFiscalIni::Value(std::string_view key, std::string_view value) {
  FText += key;
  FText += '=';
  FText += FiscalIniValue(value);
  FText += kEol;
}

void TFiscalIni::Value(std::string_view key, int64_t value) { Value(key, std::to_string(value)); }

void TFiscalIni::Decimal(std::string_view key, double value, int decimals) {
  // Formatting first fixes the decimals: 5 with 4 decimals becomes "5.0000".
  Value(key, FormatDecimal(value, decimals));
}

}  // namespace velmar
