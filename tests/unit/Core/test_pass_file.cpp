#include "Core/uPassFile.h"
#include "uDatabaseManager.h"
#include "uServerConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velmar {
namespace {

// Lines picked as libpq picks them: the first line whose four fields match.
TEST(PassFile, FirstMatchingLineAsLibpqReadsIt) {
  const TPassFile file = TPassFile::Parse(
      "#127.0.0.1:5432:comentada:papel_a:x\n"
      "\n"
      "127.0.0.1:5432:loja_a:papel_a:senha-a\n"
      "127.0.0.1:5432:*:papel_b:senha-b\r\n"
      "127.0.0.1:5432:loja_a:papel_b:nunca-alcancada\n"
      "*:*:*:papel_c:senha\\:com\\:dois\\\\pontos:resto\n"
      "localhost:5432:loja\\:x:papel\\\\d:senha-d\n"
      "127.0.0.1:5433:*:papel_a:outra-porta\n"
      "127.0.0.1:5432:loja_e:\\*:estrela-literal\n"
      "curta:5432:loja:papel\n"
      "127.0.0.1:5432:loja_f:papel_f:\n"
      "127.0.0.1:5432:*:*:padrao-do-arquivo\n");
  // clang-format off
  struct Case {
    const char* host;
    int port;
    const char* db;
    const char* user;
    std::optional<std::string> expected;
  } cases[] = {
      {"127.0.0.1", 5432, "loja_a", "papel_a", "senha-a"},
      {"127.0.0.1", 5432, "loja_a", "papel_b", "senha-b"},           // "*" line comes first
      {"db.interno", 6000, "qualquer", "papel_c", "senha:com:dois\\pontos"},  // escapes; a bare ':' ends it
      {"localhost", 5432, "loja:x", "papel\\d", "senha-d"},
      {"127.0.0.1", 5432, "loja:x", "papel\\d", "padrao-do-arquivo"},  // the host as written: no alias
      {"127.0.0.1", 5433, "loja_a", "papel_a", "outra-porta"},
      {"127.0.0.1", 5432, "loja_e", "*", "estrela-literal"},           // "\*" is a star, no wildcard
      {"127.0.0.1", 5432, "loja_f", "papel_f", ""},
      {"127.0.0.1", 5432, "outra", "outro", "padrao-do-arquivo"},
      {"127.0.0.1", 5434, "loja_a", "papel_a", std::nullopt},
      {"curta", 5432, "loja", "papel", std::nullopt},                 // four fields: skipped
      {"#127.0.0.1", 5432, "comentada", "papel_a", std::nullopt},
  };
  // clang-format on
  for (const auto& tc : cases)
    EXPECT_EQ(file.Find(tc.host, tc.port, tc.db, tc.user), tc.expected) << tc.db << "/" << tc.user;
  EXPECT_EQ(file.Lines(), 9u);
}

class PassFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = std::filesystem::temp_directory_path() / ("velmar-passfile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = (FDir / name).string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::filesystem::path FDir;
};

// Like libpq, a file others may read is ignored, and a directory is no file.
TEST_F(PassFileOnDisk, ModeAndKindAreCheckedLikeLibpq) {
  const std::string line = "*:*:*:papel:segredo-do-papel\n";
  // clang-format off
  struct Case {
    const char* name;
    mode_t mode;
    bool read;
  } cases[] = {
      {"dono-le-escreve", 0600, true},
      {"dono-le", 0400, true},
      {"grupo-le", 0640, false},
      {"outros-leem", 0604, false},
      {"grupo-executa", 0610, false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    std::string problem;
    const TPassFile f = TPassFile::Load(Write(tc.name, line, tc.mode), problem);
    EXPECT_EQ(f.Find("h", 1, "d", "papel").has_value(), tc.read) << tc.name;
    EXPECT_EQ(problem.empty(), tc.read) << tc.name;
    EXPECT_EQ(problem.find("segredo"), std::string::npos) << tc.name;
  }
  std::string problem;
  EXPECT_EQ(TPassFile::Load(FDir.string(), problem).Lines(), 0u);
  EXPECT_FALSE(problem.empty());
  EXPECT_EQ(TPassFile::Load((FDir / "nenhum").string(), problem).Lines(), 0u);
  EXPECT_FALSE(problem.empty());
}

// A role's own line beats the one password; the others keep it.
TEST(PassFile, PoolTakesTheRolesOwnLineBeforeTheOnePassword) {
  const TPassFile savedLines = LocalDBPassLines;
  const std::string savedPw = LocalDBPassword;
  const bool savedConfigured = LocalDBPasswordConfigured;
  LocalDBPassLines = TPassFile::Parse(
      "db.interno:5432:loja_a:papel_a:senha-a\n"
      "localhost:5432:*:papel_l:senha-l\n");
  LocalDBPassword = "unica";
  LocalDBPasswordConfigured = true;
  // clang-format off
  struct Case {
    const char* host;  // as pralix.ini writes it
    const char* db;
    const char* user;
    const char* expected;
  } cases[] = {
      {"db.interno", "loja_a", "papel_a", "senha-a"},
      {"db.interno", "loja_b", "papel_a", "unica"},   // a line for another database only
      {"db.interno", "loja_a", "papel_b", "unica"},
      {"", "loja_x", "papel_l", "senha-l"},             // no host named: libpq's "localhost"
      {"localhost", "loja_x", "papel_l", "senha-l"},
      {"127.0.0.1", "loja_x", "papel_l", "unica"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    TDatabaseManager pool(tc.host, 5432);
    EXPECT_EQ(pool.PasswordFor(tc.db, tc.user, "do-chamador"), tc.expected) << tc.host << " " << tc.user;
  }
  LocalDBPassLines = savedLines;
  LocalDBPassword = savedPw;
  LocalDBPasswordConfigured = savedConfigured;
}

// A role with any line (host and port matching) signs in with its lines only,
// on the databases they name; an escaped star is a plain one.
TEST(PassFile, RolesNamedByAnyLineWhateverTheDatabase) {
  const TPassFile file = TPassFile::Parse(
      "10.0.0.5:5432:loja_b:loja_b:senha-b\n"
      "10.0.0.5:5433:*:loja_c:outra-porta\n"
      "*:*:*:loja_\\*:barra\n");
  struct Case {
    const char* host;
    int port;
    const char* user;
    bool named;
  } cases[] = {
      {"10.0.0.5", 5432, "loja_b", true},
      {"10.0.0.5", 5432, "loja_a", false},
      {"10.0.0.6", 5432, "loja_b", false},
      {"10.0.0.5", 5432, "loja_c", false},
      {"10.0.0.5", 5433, "loja_c", true},
      {"x", 1, "loja_\\*", false},
      {"x", 1, "loja_*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(file.NamesUser(c.host, c.port, c.user), c.named) << c.host << "/" << c.user;
}

// Passwords compared whole, whatever their lengths or where they differ.
TEST(PassFile, SamePasswordOnlyForTheSameText) {
  struct Case {
    const char* line;
    const char* sent;
    bool same;
  } cases[] = {
      {"segredo", "segredo", true},
      {"segredo", "segredo ", false},
      {"segredo", "segred", false},
      {"segredo", "Segredo", false},
      {"", "", true},
      {"", "x", false},
      {"x", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TPassFile::SamePassword(c.line, c.sent), c.same) << "'" << c.line << "' / '" << c.sent << "'";
}

}  // namespace
}  // namespace velmar
