// The MDF-e status update against a real PostgreSQL: a scratch database with
// the tenant's manifest tables (db/tenant/70_mdfe.sql), a real session and
// pool. Skipped without VELMAR_TEST_PG*.

#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandMDFe.h"
#include "test_support.h"
#include "uClientSession.h"
#include "uDatabaseManager.h"
#include "uServerConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velmar {
namespace {

using test::Admin;
using test::Literal;
using test::PgEnv;
using test::ReadAll;

struct TScratch {
  std::string Role, Password;
  // Tells MakeScratch that the work is done and the final cleanup that there is something to drop.
  bool Made = false;
};

TScratch& Scratch() {
  static TScratch s;
  return s;
}

// Runs from each SetUp but builds the role and database once per process.
void MakeScratch() {
  TScratch& s = Scratch();
  if (s.Made) return;
  // Lower case matters: PostgreSQL folds the unquoted name in the CREATE statements, while a
  // connection takes the database name as written. The process id and the random part keep
  // parallel runs apart.
  s.Role = ToLower("velmar_ut_mdfe_" + std::to_string(::getpid()) + "_" + NewGuidText().substr(1, 8));
  s.Password = NewGuidText().substr(1, 36);
  auto admin = Admin();
  admin->Exec("CREATE ROLE " + s.Role + " LOGIN NOSUPERUSER PASSWORD " + Literal(*admin, s.Password));
  admin->Exec("CREATE DATABASE " + s.Role + " OWNER " + s.Role);
  // Set before the tables are built, so that a failing script still leaves the role and database
  // marked for removal.
  s.Made = true;
  std::string repo = GetEnv("VELMAR_REPO");
  // Without VELMAR_REPO the root is found from this source path, by dropping the file name, unit
  // and tests.
  if (repo.empty()) repo = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
  const std::string ddl = ReadAll(repo + "/db/tenant/70_mdfe.sql");
  ASSERT_FALSE(ddl.empty());
  auto db = Admin(s.Role);
  // The schema and tables then belong to the role the command logs in with.
  db->Exec("SET ROLE " + s.Role);
  db->Exec("CREATE SCHEMA mdfe");
  db->Exec(ddl);
}

// Drops the scratch role and database once, after the last test of the process. A failure is
// printed and does not change the test result.
class ScratchEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    TScratch& s = Scratch();
    if (!s.Made) return;
    try {
      auto admin = Admin();
      // FORCE ends sessions that are still connected. The database goes first because PostgreSQL
      // refuses to drop a role that still owns one.
      admin->Exec("DROP DATABASE IF EXISTS " + s.Role + " WITH (FORCE)");
      admin->Exec("DROP ROLE IF EXISTS " + s.Role);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "scratch cleanup failed: %s\n", e.what());
    }
  }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const kScratchEnv =
    ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);

TEST(MDFeStatus, LetterOfEachSituation) {
  // The comparison is exact: a lower-case or empty situation gets L, as a rejection does, while a
  // cancelled manifest keeps A.
  const struct {
    const char* Situacao;
    const char* Letra;
  } cases[] = {{"AUTORIZADO", "A"}, {"CANCELADO", "A"}, {"ENCERRADO", "F"},
               {"REJEITADO", "L"},  {"autorizado", "L"}, {"", "L"}};
  for (const auto& c : cases) EXPECT_EQ(MDFeStatusLetter(c.Situacao), c.Letra) << c.Situacao;
}

class MDFeStatusPg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgEnv().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    MakeScratch();
    // The password settings are global to the process, so the old values are saved here and put
    // back in TearDown.
    SavedPw = LocalDBPassword;
    SavedConfigured = LocalDBPasswordConfigured;
    LocalDBPassword = Scratch().Password;
    LocalDBPasswordConfigured = true;
    Sessions = std::make_unique<TClientSessionManager>(30, 5, 60);
    Pool = std::make_unique<TDatabaseManager>(PgEnv().Host, PgEnv().Port);
    Token = Sessions->CreateSessionForUser("cli_mdfe", 1, 3, "Empresa", Scratch().Role, Scratch().Role);
    Cmd = std::make_unique<TCommandMDFe>(Sessions.get(), Pool.get(), Token);
  }
  void TearDown() override {
    // The command holds raw pointers to the pool and the sessions, so it is destroyed before them.
    Cmd.reset();
    Pool.reset();
    Sessions.reset();
    // A skipped SetUp saved nothing, and restoring then would overwrite the real settings with
    // empty ones.
    if (PgEnv().Present) {
      LocalDBPassword = SavedPw;
      LocalDBPasswordConfigured = SavedConfigured;
    }
  }

  // A manifest of another company (the update does not look at it),
  // authorised once in 2020.
  int32_t Manifesto() {
    // Key and protocol are each stored in two columns with known starting values, so a kept value
    // can be told from a replaced one.
    return Cmd
        ->ExecuteScalar(
            "INSERT INTO mdfe.mdfe (idemp, status, cstat, chavemdfe, chmdfe, protocolo, nprot, ide_dhemi_autorizado)"
            " VALUES (9, 'A', 100, 'K0', 'K0', 'P0', 'P0', '2020-01-01 00:00') RETURNING id")
        .AsInt();
  }
  // The time is compared with a day after the stored one, so the test sees whether it was renewed
  // without knowing the exact moment.
  json::object Row(int32_t id) {
    return Cmd
        ->ExecuteQuery(
            "SELECT status, cstat, xmotivo, situacao, chavemdfe, chmdfe, protocolo, nprot,"
            " ide_dhemi_autorizado > '2020-01-02' AS reautorizado"
            " FROM mdfe.mdfe WHERE id = :id",
            {"id", id})
        .front()
        .as_object();
  }

  std::unique_ptr<TClientSessionManager> Sessions;
  std::unique_ptr<TDatabaseManager> Pool;
  std::string Token;
  std::unique_ptr<TCommandMDFe> Cmd;
  std::string SavedPw;
  bool SavedConfigured = false;
};

TEST_F(MDFeStatusPg, WritesTheOutcomeOfAnAnswer) {
  const struct {
    const char* Situacao;
    int32_t CStat;
    const char* Chave;
    const char* Protocolo;
    const char* Status;
    const char* ChaveFinal;     // an empty key or protocol keeps the stored one
    const char* ProtocoloFinal;
    // CANCELADO shows that this follows the code and not the letter: its status is A, but with
    // cStat 101 the time stays.
    bool Reautorizado;          // cStat 100 sets the authorisation time again
  } cases[] = {
      {"AUTORIZADO", 100, "K1", "P1", "A", "K1", "P1", true},
      {"REJEITADO", 204, "", "", "L", "K0", "P0", false},
      {"CANCELADO", 101, "", "P2", "A", "K0", "P2", false},
      {"ENCERRADO", 135, "K3", "", "F", "K3", "P0", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a new row, so K0 and P0 in the results can only be the values stored
    // at the start.
    const int32_t id = Manifesto();
    Cmd->AtualizarStatusMDFe(id, c.Chave, c.Protocolo, c.Situacao, "motivo", c.CStat);
    const json::object r = Row(id);
    EXPECT_EQ(r.at("status"), c.Status) << c.Situacao;
    EXPECT_EQ(r.at("cstat"), c.CStat) << c.Situacao;
    EXPECT_EQ(r.at("xmotivo"), "motivo") << c.Situacao;
    EXPECT_EQ(r.at("situacao"), c.Situacao) << c.Situacao;
    EXPECT_EQ(r.at("chavemdfe"), c.ChaveFinal) << c.Situacao;
    EXPECT_EQ(r.at("chmdfe"), c.ChaveFinal) << c.Situacao;
    EXPECT_EQ(r.at("protocolo"), c.ProtocoloFinal) << c.Situacao;
    EXPECT_EQ(r.at("nprot"), c.ProtocoloFinal) << c.Situacao;
    EXPECT_EQ(r.at("reautorizado"), c.Reautorizado) << c.Situacao;
  }
}

TEST_F(MDFeStatusPg, AFailureNeverReachesTheCaller) {
  const int32_t id = Manifesto();
  // Longer than the column takes: the database refuses, the caller goes on.
  EXPECT_NO_THROW(Cmd->AtualizarStatusMDFe(id, std::string(80, '9'), "", "AUTORIZADO", "", 100));
  // The refused update left the old key in place, and the same command can still run queries after
  // the failure.
  EXPECT_EQ(Row(id).at("chavemdfe"), "K0");
}

}  // namespace
}  // namespace velmar
