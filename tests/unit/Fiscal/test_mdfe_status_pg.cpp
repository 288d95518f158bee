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

namespace velmar {
namespace {

using namespace velmar::test;

// The scratch database of this process: the tenant's MDF-e tables.
const TScratchRole& MDFeDb() {
  static const TScratchRole s = MakeScratchDb("mdfe", [](TPgConnection& db) {
    const std::string ddl = RepoText("db/tenant/70_mdfe.sql");
    if (ddl.empty()) throw std::runtime_error("db/tenant/70_mdfe.sql not found");
    db.Exec("CREATE SCHEMA mdfe");
    db.Exec(ddl);
  });
  return s;
}

TEST(MDFeStatus, LetterOfEachSituation) {
  const struct {
    const char* Situacao;
    const char* Letra;
  } cases[] = {{"AUTORIZADO", "A"}, {"CANCELADO", "A"},  {"ENCERRADO", "F"}, {"DENEGADO", "D"},
               {"REJEITADO", "L"},  {"autorizado", "L"}, {"", "L"}};
  for (const auto& c : cases) EXPECT_EQ(MDFeStatusLetter(c.Situacao), c.Letra) << c.Situacao;
}

class MDFeStatusPg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgEnv().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    Env = std::make_unique<TScratchPool>(MDFeDb().Password);
    Cmd = Env->Command<TCommandMDFe>(MDFeDb(), 1, 3, "cli_mdfe");
  }
  void TearDown() override {
    Cmd.reset();
    Env.reset();
  }

  // A manifest of another company (the update does not look at it),
  // authorised once in 2020.
  int32_t Manifesto() {
    return Cmd
        ->ExecuteScalar(
            "INSERT INTO mdfe.mdfe (idemp, status, cstat, chavemdfe, chmdfe, protocolo, nprot, ide_dhemi_autorizado)"
            " VALUES (9, 'A', 100, 'K0', 'K0', 'P0', 'P0', '2020-01-01 00:00') RETURNING id")
        .AsInt();
  }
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

  std::unique_ptr<TScratchPool> Env;
  std::unique_ptr<TCommandMDFe> Cmd;
};

TEST_F(MDFeStatusPg, WritesTheOutcomeOfAnAnswer) {
  const struct {
    const char* Situacao;
    int32_t CStat;
    const char* Chave;
    const char* Protocolo;
    const char* Status;
    const char* ChaveFinal;  // an empty key or protocol keeps the stored one
    const char* ProtocoloFinal;
    bool Reautorizado;  // cStat 100 sets the authorisation time again
  } cases[] = {
      {"AUTORIZADO", 100, "K1", "P1", "A", "K1", "P1", true},
      {"REJEITADO", 204, "", "", "L", "K0", "P0", false},
      {"CANCELADO", 101, "", "P2", "A", "K0", "P2", false},
      {"ENCERRADO", 135, "K3", "", "F", "K3", "P0", false},
  };
  for (const auto& c : cases) {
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
  EXPECT_EQ(Row(id).at("chavemdfe"), "K0");
}

}  // namespace
}  // namespace velmar
