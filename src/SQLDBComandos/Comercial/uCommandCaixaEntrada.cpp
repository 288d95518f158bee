/*
 * Serves the integration inbox of the signed-in company: Execute matches the command text against
 * a table of actions, and each action turns the request members into bound SQL values and builds
 * the reply. Reads run a single query or a pair of them and change nothing. Publishing, changing
 * status and assigning each open a transaction, write the entry, add a history row through
 * RegistrarHistorico and commit last, so an entry and its history move together. The two actions
 * that change an existing entry first read its status under a row lock, because the history needs
 * the value from before the update. The statements on existing entries filter by CurrentCompanyID,
 * so an id of another company answers as not found or gives no rows.
 */
#include "SQLDBComandos/Comercial/uCommandCaixaEntrada.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uCaixaEntradaPublisher.h"
#include "uLogger.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";
const char* const kMsgNaoEncontrada = "Entrada não encontrada";

// The statuses AlterarStatus accepts. A new one also needs a place in the pending lists, in the
// CASE of kSqlListarOrdem and in the timestamp rules of kSqlAlterarStatus.
const std::array<const char*, 6> kStatus = {"NOVO", "EM_ANALISE", "AGUARDANDO", "PROCESSADO", "IGNORADO", "COM_ERRO"};

// Every status except the two final ones, PROCESSADO and IGNORADO. kSqlResumoOrigens repeats this
// list in its own text, so both must change together or the summary and the pending filter will
// disagree.
const char* const kSqlPendentes = "('NOVO', 'EM_ANALISE', 'AGUARDANDO', 'COM_ERRO')";

// Ends at the FROM clause because Listar appends its WHERE and then kSqlListarOrdem. The COALESCE
// calls turn NULL into empty text or 0, so a responsavel_id of 0 in the reply means nobody is
// assigned.
const char* const kSqlListarColunas =
    "SELECT id, idemp, origem, tipo, status, prioridade, titulo,"
    " COALESCE(resumo, '') AS resumo, COALESCE(remetente, '') AS remetente,"
    " COALESCE(referencia_tipo, '') AS referencia_tipo, COALESCE(referencia_chave, '') AS referencia_chave,"
    " COALESCE(mensagem_erro, '') AS mensagem_erro, COALESCE(referencia_id, 0) AS referencia_id,"
    " COALESCE(responsavel_id, 0) AS responsavel_id, tentativas, requer_acao,"
    " COALESCE(responsavel_nome, '') AS responsavel_nome,"
    " to_char(recebido_em, 'YYYY-MM-DD\"T\"HH24:MI:SS') AS recebido_em,"
    " to_char(atualizado_em, 'YYYY-MM-DD\"T\"HH24:MI:SS') AS atualizado_em"
    " FROM integracao.caixa_entrada";
const char* const kSqlContar = "SELECT COUNT(*) FROM integracao.caixa_entrada";
// Failed entries come first, then open ones by stage; PROCESSADO and IGNORADO share rank 4. Within
// a rank, priority 3 precedes 1. PostgreSQL resolves a bare ORDER BY name to the output column, so
// recebido_em sorts here as the text made by to_char; its year-first format keeps that in time
// order.
const char* const kSqlListarOrdem =
    " ORDER BY CASE status WHEN 'COM_ERRO' THEN 0 WHEN 'NOVO' THEN 1 WHEN 'EM_ANALISE' THEN 2"
    " WHEN 'AGUARDANDO' THEN 3 ELSE 4 END, prioridade DESC, recebido_em DESC"
    " LIMIT :limite OFFSET :offset";

const char* const kSqlResumoStatus =
    "SELECT status, COUNT(*) AS quantidade FROM integracao.caixa_entrada"
    " WHERE idemp = :idemp GROUP BY status ORDER BY status";
const char* const kSqlResumoOrigens =
    "SELECT origem, COUNT(*) AS quantidade FROM integracao.caixa_entrada"
    " WHERE idemp = :idemp AND status IN ('NOVO', 'EM_ANALISE', 'AGUARDANDO', 'COM_ERRO')"
    " GROUP BY origem ORDER BY COUNT(*) DESC, origem";

// Adds the ISO texts under names of their own, since e.* already returns recebido_em and
// atualizado_em.
const char* const kSqlObter =
    "SELECT e.*, to_char(e.recebido_em, 'YYYY-MM-DD\"T\"HH24:MI:SS') AS recebido_em_iso,"
    " to_char(e.atualizado_em, 'YYYY-MM-DD\"T\"HH24:MI:SS') AS atualizado_em_iso"
    " FROM integracao.caixa_entrada e WHERE e.idemp = :idemp AND e.id = :id";

// The row is locked so that the status read and the change recorded in the
// history are those of one moment.
const char* const kSqlStatusAtual =
    "SELECT status FROM integracao.caixa_entrada WHERE idemp = :idemp AND id = :id FOR UPDATE";

// Expressions on the right of SET see the row as it was before the update, so the bare status is
// the old value and :status the new one. An entry in COM_ERRO with tentativas 2 goes to 3 when
// moved to EM_ANALISE, but stays at 2 when moved straight to PROCESSADO. iniciado_em keeps its
// first value, while processado_em is cleared whenever the entry goes back to a status that is not
// final.
const char* const kSqlAlterarStatus =
    "UPDATE integracao.caixa_entrada SET status = CAST(:status AS text), atualizado_em = now(),"
    " iniciado_em = CASE WHEN CAST(:status AS text) = 'EM_ANALISE' AND iniciado_em IS NULL THEN now()"
    " ELSE iniciado_em END,"
    " processado_em = CASE WHEN CAST(:status AS text) IN ('PROCESSADO', 'IGNORADO') THEN now() ELSE NULL END,"
    " tentativas = tentativas"
    " + CASE WHEN status = 'COM_ERRO' AND CAST(:status AS text) = 'EM_ANALISE' THEN 1 ELSE 0 END"
    " WHERE idemp = :idemp AND id = :id";

// A responsavel_id of 0 is stored as NULL. The status rule, NOVO or NULL becoming EM_ANALISE and
// anything else staying, is worked out again in Atribuir for the history row, so the two must stay
// equal.
const char* const kSqlAtribuir =
    "UPDATE integracao.caixa_entrada SET responsavel_id = NULLIF(CAST(:responsavel_id AS integer), 0),"
    " responsavel_nome = :responsavel_nome,"
    " status = CASE WHEN COALESCE(status, 'NOVO') = 'NOVO' THEN 'EM_ANALISE' ELSE status END,"
    " iniciado_em = COALESCE(iniciado_em, now()), atualizado_em = now()"
    " WHERE idemp = :idemp AND id = :id";

// Names neither id nor criado_em, both of which kSqlHistorico reads, so the table has to fill them
// in.
const char* const kSqlInserirHistorico =
    "INSERT INTO integracao.caixa_entrada_historico"
    " (idemp, identrada, status_anterior, status_novo, acao, observacao, usuario_id, usuario_nome)"
    " VALUES (:idemp, :identrada, :status_anterior, :status_novo, :acao, :observacao, :usuario_id, :usuario_nome)";

const char* const kSqlHistorico =
    "SELECT id, status_anterior, status_novo, acao, observacao, usuario_nome,"
    " to_char(criado_em, 'DD/MM/YYYY HH24:MI:SS') AS criado_em"
    " FROM integracao.caixa_entrada_historico"
    " WHERE idemp = :idemp AND identrada = :id"
    " ORDER BY criado_em DESC, id DESC";

// The match is exact and case-sensitive, so callers convert to upper case first. Empty text is not
// valid.
bool StatusValido(const std::string& status) {
  return std::find(kStatus.begin(), kStatus.end(), status) != kStatus.end();
}

}  // namespace

TServerResponsePtr TCommandCaixaEntrada::Execute(const std::string& command, const json::object& params) {
  using T = TCommandCaixaEntrada;
  // Each row ties a command to its method and to the opening words of its error message. A new
  // action needs a row here to be reachable.
  static constexpr TAction<T> kAcoes[] = {
      {"caixaentrada.listar", &T::Listar, "Erro ao listar a caixa de entrada: "},
      {"caixaentrada.resumo", &T::Resumo, "Erro ao resumir caixa de entrada: "},
      {"caixaentrada.obter", &T::Obter, "Erro ao obter entrada: "},
      {"caixaentrada.publicar", &T::Publicar, "Erro ao publicar entrada: "},
      {"caixaentrada.status", &T::AlterarStatus, "Erro ao atualizar situação: "},
      {"caixaentrada.atribuir", &T::Atribuir, "Erro ao atribuir responsável: "},
      {"caixaentrada.historico", &T::Historico, "Erro ao consultar histórico: "},
  };
  // A null reply means that no row matched the command, and only then is it logged and answered as
  // invalid.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  Logger().Warning("Comando inválido em caixaentrada: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
}

TServerResponsePtr TCommandCaixaEntrada::Listar(const json::object& params) {
  const std::string busca = ParamText(params, "busca");
  // Upper case matches the way Publicar stores origem and tipo. An unknown status is not refused
  // here; it just matches no rows.
  const std::string status = ToUpper(ParamText(params, "status"));
  const std::string origem = ToUpper(ParamText(params, "origem"));
  const std::string tipo = ToUpper(ParamText(params, "tipo"));
  const int32_t responsavel = GetIntField(params, "responsavel_id", 0);
  const int32_t prioridade = GetIntField(params, "prioridade", 0);
  const bool pendentes = JBool(params, "pendentes", false);
  int32_t limite = GetIntField(params, "limite", 100);
  // Zero and negative limits fall back to 100 rather than to 1, and larger ones are cut: 0 gives
  // 100, 900 gives 500.
  if (limite < 1) limite = 100;
  if (limite > 500) limite = 500;
  const int32_t offset = GetIntField(params, "offset", 0);

  std::string where = " WHERE idemp = :idemp";
  // A flat list of alternating names and values. The bind helper below keeps the pairs whole, and
  // request values reach the SQL only through it, never as part of the where text.
  TSqlParams values = {"idemp", CurrentCompanyID};
  auto bind = [&values](const char* name, TSqlValue v) {
    values.emplace_back(name);
    values.push_back(std::move(v));
  };
  if (!status.empty()) {
    where += " AND status = :status";
    bind("status", status);
  }
  if (!origem.empty()) {
    where += " AND origem = :origem";
    bind("origem", origem);
  }
  if (!tipo.empty()) {
    where += " AND tipo = :tipo";
    bind("tipo", tipo);
  }
  // Zero means no filter, so this member cannot be used to ask for entries without a person
  // assigned.
  if (responsavel != 0) {
    where += " AND responsavel_id = :responsavel_id";
    bind("responsavel_id", responsavel);
  }
  if (prioridade != 0) {
    where += " AND prioridade = :prioridade";
    bind("prioridade", prioridade);
  }
  // Combines with the status filter by AND: pendentes together with status PROCESSADO gives an
  // empty list.
  if (pendentes) where += std::string(" AND status IN ") + kSqlPendentes;
  if (!busca.empty()) {
    // "%" and "_" in the search text keep their pattern meaning.
    where +=
        " AND (COALESCE(titulo, '') || ' ' || COALESCE(resumo, '') || ' ' || COALESCE(remetente, '') || ' '"
        " || COALESCE(referencia_chave, '')) ILIKE :busca";
    // The fields are joined with spaces before matching, so a search can run across them: "pedido
    // 12" finds a title ending in "Pedido" followed by a summary starting with "12".
    bind("busca", "%" + busca + "%");
  }
  // Counted before limite and offset are bound, because this statement has no such parameters. The
  // total therefore covers all matching entries, not just the returned page.
  const int64_t total = ExecuteScalar(kSqlContar + where, values).AsInt64();
  bind("limite", limite);
  bind("offset", offset);
  TRowListPtr items = ExecuteRows(kSqlListarColunas + where + kSqlListarOrdem, values);
  auto reply = Ok("");
  reply->AddWireMember("items", std::move(items));
  JAdd(reply->Data, "total", total);
  return reply;
}

TServerResponsePtr TCommandCaixaEntrada::Resumo(const json::object&) {
  TRowListPtr status = ExecuteRows(kSqlResumoStatus, {"idemp", CurrentCompanyID});
  TRowListPtr origens = ExecuteRows(kSqlResumoOrigens, {"idemp", CurrentCompanyID});
  auto reply = Ok("");
  reply->AddWireMember("status", std::move(status));
  reply->AddWireMember("origens", std::move(origens));
  return reply;
}

TServerResponsePtr TCommandCaixaEntrada::Obter(const json::object& params) {
  const int64_t id = ParamId(params, "id");
  json::array rows = ExecuteQuery(kSqlObter, {"idemp", CurrentCompanyID, "id", id});
  if (rows.empty()) return Refusal(kMsgNaoEncontrada);
  auto reply = Ok("");
  JAdd(reply->Data, "item", std::move(rows.front()));
  return reply;
}

TServerResponsePtr TCommandCaixaEntrada::Publicar(const json::object& params) {
  TCaixaEntradaPublicacao e;
  e.IdEmp = CurrentCompanyID;
  e.Titulo = ParamText(params, "titulo");
  // Checked before the transaction opens, so a refused request writes nothing.
  if (e.Titulo.empty()) return Refusal("titulo é obrigatório");
  e.Origem = ToUpper(ParamText(params, "origem", "INTEGRACAO"));
  e.Tipo = ToUpper(ParamText(params, "tipo", "EVENTO"));
  e.Resumo = ParamText(params, "resumo");
  e.Remetente = ParamText(params, "remetente");
  e.ReferenciaTipo = ToUpper(ParamText(params, "referencia_tipo"));
  e.ReferenciaId = ParamId(params, "referencia_id");
  e.ReferenciaChave = ParamText(params, "referencia_chave");
  // JSON text only: an object sent in its place reads as the default.
  e.Payload = ParamText(params, "payload", "{}");
  e.MensagemErro = ParamText(params, "mensagem_erro");
  // Out-of-range priorities are pulled to the nearest bound instead of refused: 0 becomes 1, 9
  // becomes 3, and a missing one is 2.
  e.Prioridade = std::clamp(GetIntField(params, "prioridade", 2), 1, 3);
  const std::string usuario = ParamText(params, "usuario_nome", "Sistema");

  TTransactionScope scope(*this);
  const int64_t id = GravarEntradaCaixa(*this, e);
  // The previous status is empty because the entry has just been recorded. The new one comes from
  // StatusPublicacao, so the history follows the publisher's rule and not a status fixed here.
  RegistrarHistorico(id, "", StatusPublicacao(e), "RECEBIDO", "Entrada registrada por " + e.Origem, usuario);
  scope.Commit();
  auto reply = Ok("Entrada registrada");
  JAdd(reply->Data, "id", id);
  return reply;
}

// Any valid status may follow any other; setting the one the entry already has still updates it
// and adds a history row.
TServerResponsePtr TCommandCaixaEntrada::AlterarStatus(const json::object& params) {
  const int64_t id = ParamId(params, "id");
  const std::string status = ToUpper(ParamText(params, "status"));
  const std::string observacao = ParamText(params, "observacao");
  const std::string usuario = ParamText(params, "usuario_nome", "Usuário");
  if (!StatusValido(status)) return Refusal("Status inválido");

  TTransactionScope scope(*this);
  // Has to run inside the scope, since a FOR UPDATE lock lasts only until its transaction ends.
  // Read after the update, it would give the new status as the previous one.
  json::array rows = ExecuteQuery(kSqlStatusAtual, {"idemp", CurrentCompanyID, "id", id});
  if (rows.empty()) return Refusal(kMsgNaoEncontrada);
  const std::string anterior = JStr(rows.front().as_object(), "status");
  ExecuteCommand(kSqlAlterarStatus, {"status", status, "idemp", CurrentCompanyID, "id", id});
  RegistrarHistorico(id, anterior, status, "ALTERACAO_STATUS", observacao, usuario);
  scope.Commit();
  return Ok("Situação atualizada");
}

TServerResponsePtr TCommandCaixaEntrada::Atribuir(const json::object& params) {
  const int64_t id = ParamId(params, "id");
  const int32_t responsavel = GetIntField(params, "responsavel_id", 0);
  const std::string nome = ParamText(params, "responsavel_nome");
  const std::string usuario = ParamText(params, "usuario_nome", "Usuário");

  TTransactionScope scope(*this);
  json::array rows = ExecuteQuery(kSqlStatusAtual, {"idemp", CurrentCompanyID, "id", id});
  if (rows.empty()) return Refusal(kMsgNaoEncontrada);
  std::string anterior = JStr(rows.front().as_object(), "status");
  if (anterior.empty()) anterior = "NOVO";
  // Repeats the CASE of kSqlAtribuir so that the history records what the update stores: NOVO or
  // no status gives EM_ANALISE, while AGUARDANDO stays AGUARDANDO.
  const std::string novo = anterior == "NOVO" ? "EM_ANALISE" : anterior;
  ExecuteCommand(kSqlAtribuir,
                 {"responsavel_id", responsavel, "responsavel_nome", nome, "idemp", CurrentCompanyID, "id", id});
  RegistrarHistorico(id, anterior, novo, "ATRIBUICAO", "Responsável: " + nome, usuario);
  scope.Commit();
  return Ok("Responsável atualizado");
}

// Does not look up the entry itself, so an unknown id gives an empty list and not a refusal.
TServerResponsePtr TCommandCaixaEntrada::Historico(const json::object& params) {
  const int64_t id = ParamId(params, "id");
  TRowListPtr items = ExecuteRows(kSqlHistorico, {"idemp", CurrentCompanyID, "id", id});
  auto reply = Ok("");
  reply->AddWireMember("items", std::move(items));
  return reply;
}

// Opens no transaction of its own: callers invoke it inside theirs, after the change and before
// Commit.
void TCommandCaixaEntrada::RegistrarHistorico(int64_t idEntrada, const std::string& statusAnterior,
                                              const std::string& statusNovo, const std::string& acao,
                                              const std::string& observacao, const std::string& usuarioNome) {
  // clang-format off
  ExecuteCommand(kSqlInserirHistorico, {"idemp", CurrentCompanyID,
                                        "identrada", idEntrada,
                                        "status_anterior", statusAnterior,
                                        "status_novo", statusNovo,
                                        "acao", acao,
                                        "observacao", observacao,
                                        "usuario_id", CurrentUserID,
                                        "usuario_nome", usuarioNome});
  // clang-format on
}

}  // namespace velmar
