/*
 * Checks how TIniFile turns INI text into strings, integers and booleans, and what it gives back
 * when a value is absent or unreadable. The three parsing tests read the same in-memory text
 * through tables of lookups, so changing one line of that text can alter several results. The last
 * test reads a real file, then opens the same path again once the file is gone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Core/uIniFile.h"

namespace velmar {
namespace {

// The first section ends its lines in CRLF and the rest in LF: a carriage return left on a value
// would break the raw password comparison.
const char* const kIni =
    "\xEF\xBB\xBF; pralix.ini\r\n"
    "[Database]\r\n"
    "Host = 10.0.0.5 \r\n"
    "Port=5433\r\n"
    "Password=  s3;cr#t  \r\n"
    "Empty=\r\n"
    "# comment=1\r\n"
    "[ server ]\n"
    "PORT=\t9191\n"
    "Port=1\n"
    "Bad=12a\n"
    "Neg=-15\n"
    "Plus=+8\n"
    "Huge=99999999999999999999\n"
    "Sign=-\n"
    "Float=1.5\n"
    "Space=1 2\n"
    "NoEquals\n"
    "[Relay]\n"
    "Enabled=SIM\n"
    "Off=Nao\n"
    "On=on\n"
    "Yes= TRUE \n"
    "Zero=0\n"
    "Other=2\n";

TEST(IniFile, Strings) {
  const TIniFile ini = TIniFile::FromText(kIni);
  struct Case {
    const char* section;
    const char* key;
    bool raw;
    std::string expected;
  };
  const Case cases[] = {
      {"Database", "Host", false, "10.0.0.5"},        // first line after the BOM
      {"DATABASE", "host", false, "10.0.0.5"},        // names ignore case
      {"Database", "Password", true, "  s3;cr#t  "},  // raw keeps blanks and comment marks
      {"Database", "Password", false, "s3;cr#t"},
      {"Database", "Empty", false, ""},
      {"Server", "Port", false, "9191"},  // "[ server ]" trimmed; the first of two keys wins
      {"Database", "Missing", false, "dflt"},
      {"Nope", "Host", false, "dflt"},
      {"Database", "# comment", false, "dflt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "dflt", c.raw), c.expected) << c.section << "." << c.key;

  // A key with nothing after its equals sign exists and reads as empty text, not as the default; a
  // line without an equals sign is no key in any section asked.
  EXPECT_TRUE(ini.ValueExists("database", "EMPTY"));
  EXPECT_FALSE(ini.ValueExists("database", "NoEquals"));
  EXPECT_FALSE(ini.ValueExists("server", "NoEquals"));
  EXPECT_FALSE(ini.ValueExists("database", "# comment"));
}

TEST(IniFile, Integers) {
  const TIniFile ini = TIniFile::FromText(kIni);
  struct Case {
    const char* section;
    const char* key;
    long long expected;
  };
  // Each -1 is the default coming back, since text that is not wholly a number in range is
  // refused, not cut short: 12a does not give 12, and the twenty nines do not fit in 64 bits.
  const Case cases[] = {
      {"Database", "Port", 5433}, {"Server", "Port", 9191},  {"Server", "Neg", -15},    {"Server", "Plus", 8},
      {"Server", "Bad", -1},      {"Server", "Huge", -1},    {"Server", "Sign", -1},    {"Server", "Float", -1},
      {"Server", "Space", -1},    {"Database", "Empty", -1}, {"Server", "Missing", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ini.ReadInteger(c.section, c.key, -1), c.expected) << c.key;
}

TEST(IniFile, Booleans) {
  const TIniFile ini = TIniFile::FromText(kIni);
  struct Case {
    const char* key;
    bool def;
    bool expected;
  };
  // Recognised words are asked with the opposite default, so a fallback cannot pass for a parsed
  // value. Other=2 is asked with both and returns each.
  const Case cases[] = {
      {"Enabled", false, true}, {"Off", true, false},  {"On", false, true},     {"Yes", false, true},
      {"Zero", true, false},    {"Other", true, true}, {"Other", false, false}, {"Missing", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ini.ReadBool("Relay", c.key, c.def), c.expected) << c.key << " def " << c.def;
}

TEST(IniFile, FileOnDiskAndMissingFile) {
  const auto path = std::filesystem::temp_directory_path() / ("velmar_ini_" + std::to_string(::getpid()) + ".ini");
  {
    // The inner scope closes the stream, so the text is flushed before the reader opens the path.
    std::ofstream out(path, std::ios::binary);
    out << "[Debug]\nEnabled=1\nCompanies=1,2\n";
  }
  const TIniFile ini(path.string());
  EXPECT_TRUE(ini.Exists());
  EXPECT_TRUE(ini.ReadBool("debug", "enabled", false));
  EXPECT_EQ(ini.ReadString("Debug", "Companies"), "1,2");
  std::filesystem::remove(path);

  const TIniFile missing(path.string());
  EXPECT_FALSE(missing.Exists());
  EXPECT_EQ(missing.ReadInteger("Server", "Port", 9090), 9090);
  EXPECT_FALSE(missing.ValueExists("Debug", "Enabled"));
}

}  // namespace
}  // namespace velmar
