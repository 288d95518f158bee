// The workflow engine against a real tenant database built from db/tenant,
// through a real command object on a real session. The test script exports
// VELMAR_TEST_PG* and VELMAR_REPO; without them these tests are skipped.
// Each test process makes its own scratch role and database.

#include "SQLDBComandos/Workflow/uWorkflowEngine.h"
#include "SQLDBComandos/uCommandBase.h"
#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace velmar {
namespace {

using namespace velmar::test;

namespace fs = std::filesystem;

// A tenant database owned by its own role, built from db/tenant in name order.
const TScratchRole& Tenant() {
  // Built at the first call and shared by the tests of this process, so tests must not count on
  // empty tables. Where the environment is missing, SetUp skips before calling this and nothing is
  // created.
  static const TScratchRole t = [] {
    TScratchRole r = MakeScratchRole("wf");
    // PostgreSQL accepts an encoding that differs from the template's only when copying template0.
    MakeScratchDatabase(r, r.Role, "ENCODING 'UTF8' TEMPLATE template0");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(RepoPath() / "db" / "tenant"))
      if (e.path().extension() == ".sql") files.push_back(e.path());
    // A directory iterator gives no set order, and later scripts may need what earlier ones
    // created.
    std::sort(files.begin(), files.end());
    auto db = Admin(r.Role);
    db->Exec("SET client_min_messages = warning");
    // The scripts run as the tenant role, so it owns what they create. The tests later connect as
    // that same role.
    db->Exec("SET ROLE " + r.Role);
    for (const auto& f : files) db->Exec(ReadAll(f));
    // Ana has a display name and beto has only a login, which gives the name lookup both of its
    // cases. No row has cod 0.
    db->Exec("INSERT INTO usuario.\"user\" (cod, login, nome) VALUES (7, 'ana', 'Ana Souza'), (8, 'beto', NULL)");
    return r;
  }();
  return t;
}

// A concrete command whose Execute does nothing. It exists so that the engine and the helpers can
// use the query methods of the base class.
class TProbeCommand : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;
  TServerResponsePtr Execute(const std::string&, const json::object&) override {
    return std::make_unique<TServerResponse>();
  }
};

class WorkflowEnginePg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, so Env and Cmd stay null; TearDown still runs, and resetting
    // null pointers does nothing.
    if (!PgEnv().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    Env = std::make_unique<TScratchPool>(Tenant().Password);
    Cmd = CommandFor(7);
  }
  void TearDown() override {
    // The command was given raw pointers to the sessions and the pool inside Env, so it has to go
    // first.
    Cmd.reset();
    Env.reset();
  }

  // Opens a new session for the given user on the tenant database, whose name is also the role's
  // name.
  std::unique_ptr<TProbeCommand> CommandFor(int32_t userId) {
    const std::string token =
        Env->Sessions->CreateSessionForUser("cli_wf", userId, 1, "Empresa Teste", Tenant().Role, Tenant().Role);
    return std::make_unique<TProbeCommand>(Env->Sessions.get(), Env->Pool.get(), token);
  }

  // Returns the first column of the first row, or -1 for no row or a NULL. It also runs the INSERT
  // ... RETURNING id statements of the helpers below.
  int64_t Int(const std::string& sql, const TSqlParams& params = {}) {
    json::array rows = Cmd->ExecuteQuery(sql, params);
    if (rows.empty()) return -1;
    const json::value& v = rows.front().as_object().begin()->value();
    return v.is_null() ? -1 : v.as_int64();
  }
  // No row and a NULL give different marker texts, so a failed comparison tells which of the two
  // happened.
  std::string Text(const std::string& sql, const TSqlParams& params = {}) {
    json::array rows = Cmd->ExecuteQuery(sql, params);
    if (rows.empty()) return "<no row>";
    const json::value& v = rows.front().as_object().begin()->value();
    return v.is_null() ? "<null>" : std::string(v.as_string());
  }
  // The version is pasted into the SQL as text so that it can be the keyword NULL as well as a
  // number. Pass literals only.
  int32_t Model(const char* versao = "NULL") {
    return static_cast<int32_t>(
        Int(std::string("INSERT INTO workflow.modelo (codemp, nome, versao_atual) VALUES (1, 'M', ") + versao +
            ") RETURNING id"));
  }
  int32_t Stage(int32_t modelo, int ordem, bool ativo = true, const char* nome = "Etapa") {
    return static_cast<int32_t>(
        Int("INSERT INTO workflow.etapa (idmodelo, nome, ordem, ativo)"
            " VALUES (:m, :n, :o, :a) RETURNING id",
            {"m", modelo, "n", nome, "o", ordem, "a", ativo}));
  }
  int32_t Field(int32_t etapa, int ordem, bool ativo = true) {
    return static_cast<int32_t>(
        Int("INSERT INTO workflow.checklist (idetapa, nome, ordem, ativo, tipo)"
            " VALUES (:e, 'c', :o, :a, 'texto') RETURNING id",
            {"e", etapa, "o", ordem, "a", ativo}));
  }
  // A destino of 0 is stored as NULL by NULLIF, which makes a transition that ends the workflow.
  int32_t Transition(int32_t origem, int32_t destino, bool ativo = true) {
    return static_cast<int32_t>(
        Int("INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, ativo)"
            " VALUES (:o, NULLIF(:d, 0), 't', :a) RETURNING id",
            {"o", origem, "d", destino, "a", ativo}));
  }
  // The table name is joined into the statement, so it must be a literal naming a workflow table
  // with an idinstancia column.
  int64_t Count(const std::string& table, int32_t instancia) {
    return Int("SELECT COUNT(*) FROM workflow." + table + " WHERE idinstancia = :i", {"i", instancia});
  }
  std::unique_ptr<TScratchPool> Env;
  std::unique_ptr<TProbeCommand> Cmd;
};

TEST_F(WorkflowEnginePg, StartRefusesBadAndStagelessModelsWritingNothing) {
  // The tables are shared with other tests, so the check compares the count before and after
  // instead of expecting zero.
  const int64_t before = Int("SELECT COUNT(*) FROM workflow.instancia");
  TWorkflowEngine engine(*Cmd, 7);
  for (int32_t modelo : {0, -3}) {
    try {
      engine.Start(modelo, "os", 1);
      FAIL() << modelo;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "WorkflowEngine.Start: idmodelo inválido");
    }
  }
  const int32_t semEtapas = Model();
  // An id that no model has and a real model without stages get the same message.
  for (int32_t modelo : {987654, semEtapas}) {
    try {
      engine.Start(modelo, "os", 1);
      FAIL() << modelo;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "WorkflowEngine.Start: modelo " + std::to_string(modelo) + " não tem etapas cadastradas");
    }
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM workflow.instancia"), before);
}

TEST_F(WorkflowEnginePg, StartWritesInstanceHistoryAnswersAndEvent) {
  const int32_t m = Model();
  // The first stage by ordem is inactive on purpose: the instance is still expected to start in
  // s1.
  const int32_t s1 = Stage(m, 1, /*ativo=*/false), s2 = Stage(m, 2);
  const int32_t f1 = Field(s1, 2), f2 = Field(s2, 1);
  // An inactive field, which must get no answer row.
  Field(s1, 1, /*ativo=*/false);
  TWorkflowEngine engine(*Cmd, 7);
  const int32_t a = engine.Start(m, "pedido", 42);
  // A second start for the same entity is allowed and makes a separate instance.
  const int32_t b = engine.Start(m, "pedido", 42);
  ASSERT_GT(a, 0);
  ASSERT_NE(a, b);
  for (int32_t inst : {a, b}) {
    // In SQL, joining with a NULL gives NULL, so one missing column turns the whole text into the
    // null marker. The 1 in the expected text is versao_modelo, the result for a model whose
    // versao_atual is NULL.
    EXPECT_EQ(Text("SELECT entidade_tipo || '/' || entidade_id || '/' || idmodelo || '/' || versao_modelo || '/'"
                   " || idetapa_atual || '/' || status || '/' || coduser FROM workflow.instancia WHERE id = :i",
                   {"i", inst}),
              fmt::format("pedido/42/{}/1/{}/ativo/7", m, s1));
    // The aggregate covers all history rows of the instance, so the expected text also proves
    // there is just one, still open and entered by user 7.
    EXPECT_EQ(Text("SELECT string_agg(idetapa || ':' || coduser_entrada || ':' || (dtasaida IS NULL), ',')"
                   " FROM workflow.instancia_estado WHERE idinstancia = :i",
                   {"i", inst}),
              fmt::format("{}:7:true", s1));
    // Empty answers are made at the start for the active fields of both stages, not just the
    // current one. The query sorts by id, hence min and max in the expected text.
    EXPECT_EQ(Text("SELECT string_agg(idchecklist::text, ',' ORDER BY idchecklist) FROM workflow.resposta"
                   " WHERE idinstancia = :i AND valor_texto IS NULL",
                   {"i", inst}),
              fmt::format("{},{}", std::min(f1, f2), std::max(f1, f2)));
    // The final null is the type name of a JSON null. An SQL NULL in dados would have made the
    // whole text NULL, and descricao must likewise be an empty string.
    EXPECT_EQ(Text("SELECT tipo || '|' || titulo || '|' || descricao || '|' || nome_user || '|' || coduser || '|'"
                   " || jsonb_typeof(dados) FROM workflow.evento WHERE idinstancia = :i",
                   {"i", inst}),
              "criada|Workflow iniciado||Ana Souza|7|null");
  }
}

TEST_F(WorkflowEnginePg, VersionAndModelWithoutFields) {
  const int32_t m = Model("3");
  Stage(m, 1);
  const int32_t inst = TWorkflowEngine(*Cmd, 7).Start(m, "os", 5);
  EXPECT_EQ(Int("SELECT versao_modelo FROM workflow.instancia WHERE id = :i", {"i", inst}), 3);
  // Without fields there are no answers to create, yet the start still succeeds and records its
  // event.
  EXPECT_EQ(Count("resposta", inst), 0);
  EXPECT_EQ(Count("evento", inst), 1);
}

TEST_F(WorkflowEnginePg, AdvanceAlongTransitions) {
  const int32_t m = Model();
  const int32_t s1 = Stage(m, 1, true, "Recepção"), s2 = Stage(m, 2, true, "Bancada");
  // Leaves s2, so it cannot be followed while the instance is in s1.
  const int32_t deOutra = Transition(s2, s1);
  const int32_t inativa = Transition(s1, s2, /*ativo=*/false);
  const int32_t fim = Transition(s2, 0);
  TWorkflowEngine engine(*Cmd, 7);
  const int32_t inst = engine.Start(m, "os", 9);

  for (auto [i, t, msg] :
       {std::tuple{0, 1, "Advance: instanciaID inválido"}, std::tuple{inst, 0, "Advance: transicaoID inválido"}}) {
    try {
      engine.Advance(i, t);
      FAIL() << msg;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
  try {
    engine.Advance(inst, deOutra);
    FAIL() << "transition of another stage followed";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("Transição {} inválida ou não permitida na etapa atual da instância {}", deOutra, inst));
  }
  // The refused move changed nothing: same stage, one history row, and only the event of the
  // start.
  EXPECT_EQ(Int("SELECT idetapa_atual FROM workflow.instancia WHERE id = :i", {"i", inst}), s1);
  EXPECT_EQ(Count("instancia_estado", inst), 1);
  EXPECT_EQ(Count("evento", inst), 1);

  // The inactive flag does not stop a transition that leaves the current stage; the instance moves
  // to s2.
  engine.Advance(inst, inativa);
  EXPECT_EQ(Text("SELECT idetapa_atual || '/' || status FROM workflow.instancia WHERE id = :i", {"i", inst}),
            fmt::format("{}/ativo", s2));
  // The move closes the s1 row with user 7 and opens one for s2, whose missing exit user reads as
  // 0: s1:false:7,s2:true:0.
  EXPECT_EQ(Text("SELECT string_agg(idetapa || ':' || (dtasaida IS NULL) || ':' || COALESCE(coduser_saida, 0), ','"
                 " ORDER BY id) FROM workflow.instancia_estado WHERE idinstancia = :i",
                 {"i", inst}),
            fmt::format("{}:false:7,{}:true:0", s1, s2));

  // With no destination stage the instance keeps s2 as its stage and becomes concluido. The open
  // history row is closed and no third one is added.
  engine.Advance(inst, fim);
  EXPECT_EQ(Text("SELECT idetapa_atual || '/' || status FROM workflow.instancia WHERE id = :i", {"i", inst}),
            fmt::format("{}/concluido", s2));
  EXPECT_EQ(Count("instancia_estado", inst), 2);
  EXPECT_EQ(
      Int("SELECT COUNT(*) FROM workflow.instancia_estado WHERE idinstancia = :i AND dtasaida IS NULL", {"i", inst}),
      0);
  EXPECT_EQ(Text("SELECT string_agg(titulo, ',' ORDER BY id) FROM workflow.evento WHERE idinstancia = :i"
                 " AND tipo = 'transicao'",
                 {"i", inst}),
            "Avançou para: Bancada,Avançou para: Concluído");
}

TEST_F(WorkflowEnginePg, DisplayNameFromLoginAndNoUser) {
  const int32_t m = Model();
  Stage(m, 1);
  // Cmd belongs to a session of user 7, but the event carries the user given to the engine. User 8
  // has no nome, so the login is used.
  const int32_t beto = TWorkflowEngine(*Cmd, 8).Start(m, "os", 1);
  EXPECT_EQ(Text("SELECT nome_user FROM workflow.evento WHERE idinstancia = :i", {"i", beto}), "beto");
  // User 0 has no row: the start goes through with an empty name and coduser 0.
  const int32_t ninguem = TWorkflowEngine(*Cmd, 0).Start(m, "os", 2);
  EXPECT_EQ(Text("SELECT nome_user || '/' || coduser FROM workflow.evento WHERE idinstancia = :i", {"i", ninguem}),
            "/0");
}

TEST_F(WorkflowEnginePg, FailureAfterTheInstanceInsertLeavesNothing) {
  const int32_t m = Model();
  const int32_t s1 = Stage(m, 1);
  Field(s1, 1);
  // The event insert, the last statement of a start, fails.
  Cmd->ExecuteCommand("ALTER TABLE workflow.evento ADD CONSTRAINT evento_ut_falha CHECK (nome_user <> 'falha')");
  // The engine copies this name into the event, where the new constraint refuses it. By then the
  // instance and its answers have been written.
  Cmd->ExecuteCommand("UPDATE usuario.\"user\" SET nome = 'falha' WHERE cod = 8");
  EXPECT_THROW(TWorkflowEngine(*Cmd, 8).Start(m, "os", 77), std::exception);
  // The database outlives this test, so the constraint and the name are put back before the
  // checks.
  Cmd->ExecuteCommand("ALTER TABLE workflow.evento DROP CONSTRAINT evento_ut_falha");
  Cmd->ExecuteCommand("UPDATE usuario.\"user\" SET nome = NULL WHERE cod = 8");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM workflow.instancia WHERE idmodelo = :m", {"m", m}), 0);
  // There is no instance id to search by, so leftover answers are found through the fields of s1.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM workflow.resposta r JOIN workflow.checklist c ON c.id = r.idchecklist"
                " WHERE c.idetapa = :e",
                {"e", s1}),
            0);

  // Inside the caller's scope the engine joins it: the caller's rollback takes the start back too.
  {
    // The scope ends without a commit, which rolls back what was done inside it.
    TTransactionScope scope(*Cmd);
    TWorkflowEngine(*Cmd, 7).Start(m, "os", 78);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM workflow.instancia WHERE idmodelo = :m", {"m", m}), 0);
}

}  // namespace
}  // namespace velmar
