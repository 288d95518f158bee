// pralix.ini as its reader takes it: every value not taken as written is
// said, unknown names are reported with the nearest known one, the last of a
// repeated key wins, a comment may follow a value, a value that would leave
// the server serving nobody refuses the start.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/uSettingsFile.h"

namespace velmar {
namespace {

// These tests feed INI text held in memory to the settings reader and compare three results: the
// values stored, the notices and the refusals. Table binds section and key names to fields of a
// TValues, and Apply writes through those bindings, so the TValues must outlive the call. The
// table-driven tests build a new TValues and a new TSettingsFile for each case, so no case
// inherits values or messages from the one before. The name distance is tested on its own, without
// a settings text.
struct TValues {
  // Starting values differ from the defaults in Table (0 against 4 here, Relay true against
  // false), so a default that was never stored shows up. Password is the exception: both are
  // empty.
  int Workers = 0;
  int MaxClients = 0;
  long long ReplyMemory = 0;
  int Falhas = 0;
  bool Relay = true;
  int DbPort = 0;
  std::string Password;
  std::string Url;
};

// The numbers after the pointer are the default, the lowest and the highest value. The optional
// last one is a floor below which the start is refused instead of the value being clamped:
// RequestWorkers=1 becomes 2, but 0 is refused. LoginMaxFalhas has no floor, so its 0 becomes 1.
std::vector<TSetting> Table(TValues& v) {
  // The LL suffixes make the shifts 64-bit: 64LL << 30 is 68719476736, too large for a 32-bit int.
  return {
      IntSetting("Server", "RequestWorkers", &v.Workers, 4, 2, 256, 1),
      IntSetting("Server", "MaxClients", &v.MaxClients, 5000, 1, 100000, 1),
      BigSetting("Server", "ReplyMemoryBytes", &v.ReplyMemory, 256LL << 20, 16LL << 20, 64LL << 30,
                 TSettingKind::Bytes),
      IntSetting("Seguranca", "LoginMaxFalhas", &v.Falhas, 10, 1, 1000000),
      BoolSetting("Relay", "Enabled", &v.Relay, false),
      PortSetting("Database", "Port", &v.DbPort, 5432),
      SecretSetting("Database", "Password", &v.Password, "", /*raw=*/true),
      TextSetting("Servicos", "CepURL", &v.Url, "https://viacep.com.br"),
  };
}

// Ending each line with a newline lets a case pin the end of a notice: "ignorada\n" matches only
// when no suggestion follows. An empty list gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

TEST(SettingsFile, BadValuesAreSaidOrRefused) {
  struct Case {
    const char* name;
    const char* text;
    const char* said;     // a printed line holds this ("" : nothing printed)
    const char* refused;  // the refusal holds this ("" : the server starts)
    // The two numbers hold for refused cases too: a refused value leaves the default in the field.
    int workers;
    int maxClients;
  };
  // Line numbers in the messages start at 1 and count blank lines, which is why the repeated key
  // is reported at 2 and 5. That case also reopens the section and changes the key's case, and
  // both lines still count as one key.
  const Case cases[] = {
      {"not a number", "[Server]\nRequestWorkers=abc\n",
       "[Config] AVISO: [Server] RequestWorkers = \"abc\": não é um número inteiro; usando 4", "", 4, 5000},
      {"inline comment", "[Server]\nRequestWorkers=4 ; four workers\n", "", "", 4, 5000},
      {"hash comment", "[Server]\nRequestWorkers=6 # six\n", "", "", 6, 5000},
      {"trailing letters", "[Server]\nMaxClients=5000x\n",
       "[Server] MaxClients = \"5000x\": não é um número inteiro; usando 5000", "", 4, 5000},
      {"typo of a key", "[Server]\nRequestWorker=4\n",
       "[Config] AVISO: chave desconhecida [Server] RequestWorker (linha 2), ignorada; quis dizer RequestWorkers?", "",
       4, 5000},
      {"typo of a section", "[Servr]\nRequestWorkers=8\n",
       "[Config] AVISO: seção desconhecida [Servr] (linha 1), suas chaves ignoradas; quis dizer [Server]?", "", 4,
       5000},
      {"unknown key, nothing near", "[Server]\nQualquerCoisa=1\n",
       "chave desconhecida [Server] QualquerCoisa (linha 2), ignorada\n", "", 4, 5000},
      {"no terminal could sign in", "[Server]\nMaxClients=-5\n", "", "[Server] MaxClients = \"-5\": abaixo de 1", 4,
       5000},
      {"no worker", "[Server]\nRequestWorkers=0\n", "", "[Server] RequestWorkers = \"0\": abaixo de 1", 4, 5000},
      {"out of range clamps", "[Server]\nRequestWorkers=1\nMaxClients=200000\n",
       "[Server] RequestWorkers = \"1\": fora de 2 a 256; usando 2", "", 2, 100000},
      {"repeated key: the last wins", "[Server]\nRequestWorkers=3\n\n[Server]\nrequestworkers=5\n",
       "[Config] AVISO: [Server] requestworkers dada nas linhas 2 e 5; vale a da linha 5", "", 5, 5000},
      {"line without =", "[Server]\nRequestWorkers\n", "linha 2 ignorada: \"RequestWorkers\" sem \"=\"", "", 4, 5000},
      {"key before any section", "RequestWorkers=3\n", "linha 1: chave RequestWorkers fora de qualquer seção", "", 4,
       5000},
      {"bad database port", "[Database]\nPort=0\n", "",
       "[Database] Port = \"0\": Porta invalida em pralix.ini (1 a 65535).", 4, 5000},
  };
  for (const Case& c : cases) {
    TValues v;
    TSettingsFile f = TSettingsFile::FromText(c.text);
    f.Apply(Table(v));
    const std::string said = Joined(f.Notices());
    // An empty expectation needs its own comparison, because find("") succeeds on any text and
    // would let an unexpected notice through.
    if (*c.said)
      EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ":\n" << said;
    else
      EXPECT_EQ(said, "") << c.name;
    const std::string refused = Joined(f.Refusals());
    if (*c.refused)
      EXPECT_NE(refused.find(c.refused), std::string::npos) << c.name << ":\n" << refused;
    else
      EXPECT_EQ(refused, "") << c.name;
    EXPECT_EQ(v.Workers, c.workers) << c.name;
    EXPECT_EQ(v.MaxClients, c.maxClients) << c.name;
  }
}

TEST(SettingsFile, OtherKindsOfValues) {
  struct Case {
    const char* name;
    const char* text;
    const char* said;
    // Each row states all four values, so a case that sets one also checks that the others took
    // their defaults.
    long long replyMemory;
    int falhas;
    bool relay;
    int dbPort;
  };
  // Units are powers of 1024: 1G is 1 << 30, while 1kB is 1024, under the minimum, and is raised
  // to 16777216. Text that can't be read, such as 1X, takes the default rather than a limit.
  const Case cases[] = {
      {"bytes with a unit", "[Server]\nReplyMemoryBytes=1G\n", "", 1LL << 30, 10, false, 5432},
      {"bytes PostgreSQL style", "[Server]\nReplyMemoryBytes = 512MB\n", "", 512LL << 20, 10, false, 5432},
      {"bytes nonsense", "[Server]\nReplyMemoryBytes=1X\n",
       "[Server] ReplyMemoryBytes = \"1X\": não é um número de bytes (ex.: 268435456, 256MB, 1GB); usando 268435456",
       256LL << 20, 10, false, 5432},
      {"bytes below range", "[Server]\nReplyMemoryBytes=1kB\n",
       "[Server] ReplyMemoryBytes = \"1kB\": fora de 16777216 a 68719476736; usando 16777216", 16LL << 20, 10, false,
       5432},
      {"zero failures clamps like every section", "[Seguranca]\nLoginMaxFalhas=0\n",
       "[Seguranca] LoginMaxFalhas = \"0\": fora de 1 a 1000000; usando 1", 256LL << 20, 1, false, 5432},
      {"failures not a number", "[Seguranca]\nLoginMaxFalhas=abc\n",
       "[Seguranca] LoginMaxFalhas = \"abc\": não é um número inteiro; usando 10", 256LL << 20, 10, false, 5432},
      {"boolean words", "[Relay]\nEnabled=On\n", "", 256LL << 20, 10, true, 5432},
      {"boolean nonsense", "[Relay]\nEnabled=maybe\n",
       "[Relay] Enabled = \"maybe\": não é um valor lógico (1/0, true/false, yes/no, on/off); usando false",
       256LL << 20, 10, false, 5432},
      {"port not a number", "[Database]\nPort=abc\n", "[Database] Port = \"abc\": não é um número inteiro; usando 5432",
       256LL << 20, 10, false, 5432},
  };
  for (const Case& c : cases) {
    TValues v;
    TSettingsFile f = TSettingsFile::FromText(c.text);
    f.Apply(Table(v));
    const std::string said = Joined(f.Notices());
    if (*c.said)
      EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ":\n" << said;
    else
      EXPECT_EQ(said, "") << c.name;
    // A port that is not a number falls back to 5432 with a notice, whereas the number 0 refuses
    // the start in the test above.
    EXPECT_TRUE(f.Refusals().empty()) << c.name;
    EXPECT_EQ(v.ReplyMemory, c.replyMemory) << c.name;
    EXPECT_EQ(v.Falhas, c.falhas) << c.name;
    EXPECT_EQ(v.Relay, c.relay) << c.name;
    EXPECT_EQ(v.DbPort, c.dbPort) << c.name;
  }
}

// Secrets are taken whole (a password may hold " ;" or " #") and never
// printed, not even when repeated; other texts end at a comment, but "#"
// inside a word (a URL's fragment) stays.
TEST(SettingsFile, SecretsWholeAndUnprinted) {
  TValues v;
  TSettingsFile f = TSettingsFile::FromText(
      "[Database]\nPassword= s3nha ;#x\nPassword= s3nha ;#y \n[Servicos]\nCepURL=http://h/a#b ; o serviço\n");
  f.Apply(Table(v));
  // The spaces at both ends belong to the password, and the ending y shows that the second line
  // won.
  EXPECT_EQ(v.Password, " s3nha ;#y ");
  // The space before ";" starts the comment and is dropped with it; the "#" has no space before
  // it, so it stays.
  EXPECT_EQ(v.Url, "http://h/a#b");
  const std::string said = Joined(f.Notices());
  EXPECT_NE(said.find("[Database] Password dada nas linhas 2 e 3"), std::string::npos) << said;
  // Both passwords contain this text, so printing either one would be caught.
  EXPECT_EQ(said.find("s3nha"), std::string::npos) << said;
}

TEST(SettingsFile, MissingKeysTakeTheirDefaultsSilently) {
  TValues v;
  // A section header with no keys under it is no reason for a notice.
  TSettingsFile f = TSettingsFile::FromText("; only a comment\n# another\n\n[Server]\n");
  f.Apply(Table(v));
  EXPECT_TRUE(f.Notices().empty());
  EXPECT_EQ(v.Workers, 4);
  EXPECT_EQ(v.MaxClients, 5000);
  EXPECT_FALSE(v.Relay);
  EXPECT_EQ(v.Url, "https://viacep.com.br");
}

TEST(SettingsFile, NameDistance) {
  EXPECT_EQ(NameDistance("RequestWorker", "RequestWorkers"), 1u);
  // Case is ignored: only the missing "e" counts, or the capital S would make it 2.
  EXPECT_EQ(NameDistance("servr", "Server"), 1u);
  EXPECT_EQ(NameDistance("abc", "abc"), 0u);
  // Against an empty name the distance is the length of the other one.
  EXPECT_EQ(NameDistance("", "abc"), 3u);
}

}  // namespace
}  // namespace velmar
