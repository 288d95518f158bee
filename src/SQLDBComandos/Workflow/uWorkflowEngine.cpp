/*
 * Creates workflow instances and moves them from stage to stage, as sequences of SQL statements
 * inside one transaction scope. Start picks the model's version and first stage, inserts the
 * instance, then uses its new id for the stage history, the empty answers and the first event.
 * Advance looks up the transition against the instance's current stage, closes the open history
 * row, then either concludes the instance or moves it and opens the next row. Both log after their
 * scope's Commit, and an exception before that undoes the whole sequence.
 */
#include "SQLDBComandos/Workflow/uWorkflowEngine.h"

#include "Core/uJson.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velmar {

namespace {

const char* const kSqlNomeUsuario =
    "SELECT COALESCE(nome, login) AS nome FROM usuario.\"user\" WHERE cod = :cod LIMIT 1";
const char* const kSqlVersaoModelo = "SELECT COALESCE(versao_atual, 1) AS versao FROM workflow.modelo WHERE id = :id";
const char* const kSqlPrimeiraEtapa =
    "SELECT id FROM workflow.etapa WHERE idmodelo = :idmodelo ORDER BY ordem, id LIMIT 1";
// RETURNING hands back the generated id, which the history, answer and event rows need.
const char* const kSqlInserirInstancia =
    "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, versao_modelo, idetapa_atual, status, coduser)"
    " VALUES (:tipo, :entidade, :idmodelo, :versao, :idetapa, 'ativo', :coduser)"
    " RETURNING id";
const char* const kSqlInserirEstado =
    "INSERT INTO workflow.instancia_estado (idinstancia, idetapa, coduser_entrada) VALUES (:idinstancia, :idetapa, :coduser)";
const char* const kSqlCamposAtivos =
    "SELECT c.id FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa"
    " WHERE e.idmodelo = :idmodelo AND c.ativo"
    " ORDER BY e.ordem, c.ordem, c.id";
// A field that already has an answer row keeps it, so filling in the missing rows never overwrites
// an answer.
const char* const kSqlInserirResposta =
    "INSERT INTO workflow.resposta (idinstancia, idchecklist) VALUES (:idinstancia, :idchecklist)"
    " ON CONFLICT (idinstancia, idchecklist) DO NOTHING";
const char* const kSqlInserirEvento =
    "INSERT INTO workflow.evento (idinstancia, coduser, nome_user, tipo, titulo, descricao, dados)"
    " VALUES (:idinstancia, :coduser, :nome_user, :tipo, :titulo, :descricao, CAST(:dados AS jsonb))";
// The join on idetapa_atual is the permission check: a transition that leaves from another stage,
// or an unknown instance, gives no row. The LEFT JOIN keeps a transition without a destination
// stage, which then carries the name 'Concluído'.
const char* const kSqlBuscarTransicao =
    "SELECT t.idetapa_origem, t.idetapa_destino, t.label,"
    " COALESCE(d.nome, 'Concluído') AS nome_destino, COALESCE(d.finaliza, FALSE) AS finaliza"
    " FROM workflow.transicao t"
    " JOIN workflow.instancia i ON i.id = :idinstancia AND t.idetapa_origem = i.idetapa_atual"
    " LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino"
    " WHERE t.id = :idtransicao";
// Matches just the visit still open: a stage entered twice keeps the exit time and user of its
// earlier visit.
const char* const kSqlFecharEstado =
    "UPDATE workflow.instancia_estado SET dtasaida = NOW(), coduser_saida = :coduser"
    " WHERE idinstancia = :idinstancia AND idetapa = :idetapa AND dtasaida IS NULL";
// idetapa_atual is left alone, so a concluded instance still shows the stage it ended in.
const char* const kSqlConcluirInstancia = "UPDATE workflow.instancia SET status = 'concluido' WHERE id = :id";
const char* const kSqlMoverInstancia =
    "UPDATE workflow.instancia SET idetapa_atual = :idetapa, status = 'ativo' WHERE id = :id";

}  // namespace

// Looks the name up at most once per engine. The flag is set before the query, so a missing user,
// or a query that threw, is not asked for again and gives an empty name. A user id of 0 or less
// runs no query.
std::string TWorkflowEngine::NomeUsuario() {
  if (FNomeResolvido) return FNomeUser;
  FNomeResolvido = true;
  FNomeUser.clear();
  if (FUserID > 0) {
    const json::array rows = FCmd.RunQuery(kSqlNomeUsuario, {"cod", FUserID});
    if (!rows.empty()) FNomeUser = JStr(rows.front().as_object(), "nome");
  }
  return FNomeUser;
}

// An unknown model also reads as version 1; Start still refuses it when no stage is found for it.
int32_t TWorkflowEngine::BuscarVersaoModelo(int32_t modeloId) {
  const json::array rows = FCmd.RunQuery(kSqlVersaoModelo, {"id", modeloId});
  return rows.empty() ? 1 : RowInt32(rows.front().as_object(), "versao");
}

// The stage with the lowest ordem, the lower id winning a tie; 0 stands for a model without
// stages.
int32_t TWorkflowEngine::BuscarPrimeiraEtapa(int32_t modeloId) {
  const json::array rows = FCmd.RunQuery(kSqlPrimeiraEtapa, {"idmodelo", modeloId});
  return rows.empty() ? 0 : RowInt32(rows.front().as_object(), "id");
}

// Inserts one row for each active field of the whole model, not just of the first stage, so later
// stages find their rows in place.
void TWorkflowEngine::CriarRespostasVazias(int32_t instanciaId, int32_t modeloId) {
  const json::array campos = FCmd.RunQuery(kSqlCamposAtivos, {"idmodelo", modeloId});
  for (const json::value& c : campos)
    FCmd.RunCommand(kSqlInserirResposta, {"idinstancia", instanciaId, "idchecklist", RowInt32(c.as_object(), "id")});
}

// Opens a visit to the stage; Advance closes it when the instance leaves.
void TWorkflowEngine::RegistrarEstado(int32_t instanciaId, int32_t etapaId) {
  FCmd.RunCommand(kSqlInserirEstado, {"idinstancia", instanciaId, "idetapa", etapaId, "coduser", FUserID});
}

// Without dados the text "null" is sent, which the cast turns into a JSON null rather than an SQL
// NULL.
void TWorkflowEngine::RegistrarEvento(int32_t instanciaId, const std::string& tipo, const std::string& titulo,
                                      const std::string& descricao, const json::object* dados) {
  const std::string nome = NomeUsuario();
  // clang-format off
  FCmd.RunCommand(kSqlInserirEvento, {"idinstancia", instanciaId, "coduser", FUserID, "nome_user", nome, "tipo", tipo,
                                      "titulo", titulo, "descricao", descricao, "dados",
                                      dados ? JsonToCompact(*dados) : std::string("null")});
  // clang-format on
}

int32_t TWorkflowEngine::Start(int32_t modeloId, const std::string& entidadeTipo, int32_t entidadeId) {
  if (modeloId < 1) throw std::runtime_error("WorkflowEngine.Start: idmodelo inválido");
  // Opened before the reads, so every later throw leaves through its destructor. Within a caller's
  // scope that dooms the outer transaction: its Commit is refused even if the caller catches the
  // exception.
  TTransactionScope scope(FCmd);
  const int32_t versao = BuscarVersaoModelo(modeloId);
  const int32_t etapa = BuscarPrimeiraEtapa(modeloId);
  if (etapa < 1)
    throw std::runtime_error(fmt::format("WorkflowEngine.Start: modelo {} não tem etapas cadastradas", modeloId));
  // clang-format off
  const json::array rows =
      FCmd.RunQuery(kSqlInserirInstancia, {"tipo", entidadeTipo, "entidade", entidadeId, "idmodelo", modeloId,
                                           "versao", versao, "idetapa", etapa, "coduser", FUserID});
  // clang-format on
  if (rows.empty()) throw std::runtime_error("WorkflowEngine.Start: falha ao criar instância");
  const int32_t instancia = RowInt32(rows.front().as_object(), "id");
  RegistrarEstado(instancia, etapa);
  CriarRespostasVazias(instancia, modeloId);
  RegistrarEvento(instancia, "criada", "Workflow iniciado", "");
  // Inside a caller's scope this only marks the inner scope as done; the rows become permanent
  // with the outer COMMIT, after the log line below.
  scope.Commit();
  Logger().Info(fmt::format("[WorkflowEngine] Start | modelo={} entidade={}/{} → instancia={}", modeloId, entidadeTipo,
                            entidadeId, instancia));
  return instancia;
}

void TWorkflowEngine::Advance(int32_t instanciaId, int32_t transicaoId) {
  if (instanciaId < 1) throw std::runtime_error("Advance: instanciaID inválido");
  if (transicaoId < 1) throw std::runtime_error("Advance: transicaoID inválido");
  TTransactionScope scope(FCmd);
  const json::array rows = FCmd.RunQuery(kSqlBuscarTransicao, {"idinstancia", instanciaId, "idtransicao", transicaoId});
  if (rows.empty())
    throw std::runtime_error(
        fmt::format("Transição {} inválida ou não permitida na etapa atual da instância {}", transicaoId, instanciaId));
  const json::object& t = rows.front().as_object();
  const int32_t origem = RowInt32(t, "idetapa_origem");
  const int32_t destino = RowInt32(t, "idetapa_destino");
  // Must come before RegistrarEstado: on a transition back to the same stage, closing afterwards
  // would also match the row just opened.
  FCmd.RunCommand(kSqlFecharEstado, {"coduser", FUserID, "idinstancia", instanciaId, "idetapa", origem});
  // No destination means the end of the workflow: leaving stage 3 this way sets 'concluido', opens
  // no history row, and is logged as 3→0.
  if (destino < 1) {
    FCmd.RunCommand(kSqlConcluirInstancia, {"id", instanciaId});
  } else {
    FCmd.RunCommand(kSqlMoverInstancia, {"idetapa", destino, "id", instanciaId});
    RegistrarEstado(instanciaId, destino);
  }
  RegistrarEvento(instanciaId, "transicao", "Avançou para: " + JStr(t, "nome_destino"), "");
  scope.Commit();
  Logger().Info(fmt::format("[WorkflowEngine] Advance | inst={} tr={} etapa={}→{}", instanciaId, transicaoId, origem,
                            destino < 1 ? 0 : destino));
}

}  // namespace velmar
