// Workflow runtime on service orders. Transitions executed here apply the
// model's control settings and move only the instance's current stage;
// the engine (uWorkflowEngine) is the other mover, with stage history.
// Conditions and automatic actions of a transition are stored and served
// for the client; the server never evaluates or runs them.

#include "SQLDBComandos/Servicos/uCommandOSWorkflow.h"
#include "SQLDBComandos/uLimiteLista.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Sistema/uStorageService.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// Serves the commands that edit a stage's transitions and run an order through them, along with
// its approvals, answers, timeline and attachments. Execute picks the handler, which checks its
// fields, then the user's reach over the order or model, and then works on the instance found for
// the order. ProcessIniciar creates that instance, so it comes before execution and answers, which
// refuse an order without one. Executing a transition either moves the stage or leaves a pending
// approval that ProcessAprovacaoResponder later marks. Execution, start, approval answers and new
// attachments write their timeline event in the same transaction as the change.
const char* const kSqlPrimeiraInstancia =
    "SELECT id FROM workflow.instancia WHERE entidade_tipo = 'os' AND entidade_id = :idos ORDER BY id LIMIT 1";
// The SELECT supplies the instance with the highest id of the order. If the order has none, it
// yields no row, so nothing is inserted and no error is raised. A user without a matching row gets
// an empty nome_user.
const char* const kSqlEventoNaUltimaInstancia =
    "INSERT INTO workflow.evento (idinstancia, coduser, nome_user, tipo, titulo, descricao, dados)"
    " SELECT i.id, :coduser,"
    " COALESCE((SELECT COALESCE(u.nome, u.login) FROM usuario.\"user\" u WHERE u.cod = :coduser LIMIT 1), ''),"
    " :tipo, :titulo, :descricao, CAST(:dados AS jsonb)"
    " FROM workflow.instancia i WHERE i.entidade_tipo = 'os' AND i.entidade_id = :idos"
    " ORDER BY i.id DESC LIMIT 1";
// For callers that already hold the instance id, normally under its lock, so the event lands on
// exactly the instance they changed.
const char* const kSqlEventoNaInstancia =
    "INSERT INTO workflow.evento (idinstancia, coduser, nome_user, tipo, titulo, descricao, dados)"
    " VALUES (:idinstancia, :coduser,"
    " COALESCE((SELECT COALESCE(u.nome, u.login) FROM usuario.\"user\" u WHERE u.cod = :coduser LIMIT 1), ''),"
    " :tipo, :titulo, :descricao, CAST(:dados AS jsonb))";
// Counts the stage's mandatory active fields and those with a text answer. The LEFT JOIN keeps
// unanswered fields: with 3 mandatory fields and 2 answered it gives 3 and 2. Each field joins at
// most one answer, since the upsert in kSqlSalvarResposta relies on uniqueness per instance and
// field, so the counts are not inflated.
const char* const kSqlEtapaLiberada =
    "SELECT COUNT(*) FILTER (WHERE c.obrigatorio) AS obrigatorios,"
    " COUNT(*) FILTER (WHERE c.obrigatorio AND r.valor_texto IS NOT NULL) AS respondidos"
    " FROM workflow.checklist c"
    " LEFT JOIN workflow.resposta r ON r.idchecklist = c.id AND r.idinstancia = :idinstancia"
    " WHERE c.idetapa = :idetapa AND c.ativo";

// A terminal transition has no destination; the LEFT JOIN keeps it in the list with a null
// nome_destino.
const char* const kSqlListarTransicoes =
    "SELECT t.id, t.idetapa_origem, t.idetapa_destino, t.label, t.cor, t.icone, t.ordem, t.condicao_campo,"
    " t.condicao_operador, t.condicao_valor, t.exige_checklists_obrig, t.exige_aprovacao, t.acao_automatica,"
    " t.ativo, d.nome AS nome_destino"
    " FROM workflow.transicao t LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino"
    " WHERE t.idetapa_origem = :idetapa_origem AND t.ativo"
    " ORDER BY t.ordem, t.id";
// The client's 0 or empty text becomes NULL for the destination, condition field, operator and
// action. A NULL destination is what makes a transition terminal. The origin stage is not among
// the changed columns, so a transition stays with the stage it was created on.
const char* const kSqlAlterarTransicao =
    "UPDATE workflow.transicao SET idetapa_destino = NULLIF(:idetapa_destino, 0), label = :label, cor = :cor,"
    " icone = :icone, ordem = :ordem, condicao_campo = NULLIF(:condicao_campo, 0),"
    " condicao_operador = NULLIF(:condicao_operador, ''), condicao_valor = :condicao_valor,"
    " exige_checklists_obrig = :exige_checklists_obrig, exige_aprovacao = :exige_aprovacao,"
    " acao_automatica = NULLIF(:acao_automatica, ''), acao_config = CAST(:acao_config AS jsonb)"
    " WHERE id = :id";
const char* const kSqlInserirTransicao =
    "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, cor, icone, ordem, condicao_campo,"
    " condicao_operador, condicao_valor, exige_checklists_obrig, exige_aprovacao, acao_automatica, acao_config, ativo)"
    " VALUES (:idetapa_origem, NULLIF(:idetapa_destino, 0), :label, :cor, :icone, :ordem, NULLIF(:condicao_campo, 0),"
    " NULLIF(:condicao_operador, ''), :condicao_valor, :exige_checklists_obrig, :exige_aprovacao,"
    " NULLIF(:acao_automatica, ''), CAST(:acao_config AS jsonb), TRUE)"
    " RETURNING id";
// The row is kept and just marked inactive, so approvals that refer to it can still show its
// label. The list and the execution both filter on ativo.
const char* const kSqlDesativarTransicao = "UPDATE workflow.transicao SET ativo = FALSE WHERE id = :id";

// Columns left NULL take defaults here: mandatory items are demanded, approval is not, and the
// label reads 'Avançar'. Destination 0 marks a terminal transition. An inactive one returns no row
// and cannot be executed.
const char* const kSqlTransicaoAtiva =
    "SELECT idetapa_origem, COALESCE(idetapa_destino, 0) AS idetapa_destino, COALESCE(label, 'Avançar') AS label,"
    " COALESCE(exige_checklists_obrig, TRUE) AS exige_obrig, COALESCE(exige_aprovacao, FALSE) AS exige_aprov,"
    " COALESCE(acao_automatica, '') AS acao_automatica"
    " FROM workflow.transicao WHERE id = :id AND ativo";
// The instance is locked until the execution ends, so two executions on
// one order run one after the other.
const char* const kSqlInstanciaControle =
    "SELECT i.id, COALESCE(i.idetapa_atual, 0) AS idetapa_atual,"
    " LOWER(COALESCE(m.metadata->'controle'->>'modo', 'orientado')) AS modo,"
    " COALESCE((m.metadata->'controle'->>'permitirPularEtapas')::boolean, FALSE) AS pular,"
    " COALESCE((m.metadata->'controle'->>'permitirRetrocesso')::boolean, TRUE) AS retroceder,"
    " COALESCE((m.metadata->'controle'->>'permitirExcecao')::boolean, TRUE) AS excecao,"
    " COALESCE((m.metadata->'controle'->>'exigirMotivoExcecao')::boolean, TRUE) AS exigir_motivo,"
    " COALESCE((m.metadata->'controle'->>'exigirObrigatorios')::boolean, TRUE) AS exigir_obrig,"
    " COALESCE((m.metadata->'controle'->>'exigirAprovacoes')::boolean, TRUE) AS exigir_aprov"
    " FROM workflow.instancia i JOIN workflow.modelo m ON m.id = i.idmodelo"
    " WHERE i.entidade_tipo = 'os' AND i.entidade_id = :idos"
    " ORDER BY i.id LIMIT 1 FOR UPDATE OF i";
// A lower ordem at the destination means going back; an equal ordem does not. If either stage is
// missing the join gives no row, and the caller then treats the move as not going back.
const char* const kSqlRetrocede =
    "SELECT d.ordem < a.ordem AS retrocede FROM workflow.etapa d, workflow.etapa a WHERE d.id = :destino AND a.id = :atual";
const char* const kSqlEtapaAtual =
    "SELECT COALESCE(idetapa_atual, 0) AS idetapa FROM workflow.instancia WHERE id = :id";
const char* const kSqlPedirAprovacao =
    "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status) VALUES (:idinstancia, :idtransicao, 'pendente')";
const char* const kSqlMoverEtapa = "UPDATE workflow.instancia SET idetapa_atual = :idetapa WHERE id = :id";

// An empty status switches the filter off and lists approvals in every status.
const char* const kSqlListarAprovacoes =
    "SELECT a.id, a.idinstancia, a.idtransicao, a.status, a.perfil_alvo, a.coduser_aprov, a.obs, a.dtasolicit,"
    " a.dtaresposta, t.label AS transicao_label"
    " FROM workflow.aprovacao a LEFT JOIN workflow.transicao t ON t.id = a.idtransicao"
    " WHERE a.idinstancia = :idinstancia AND (:status = '' OR a.status = :status)"
    " ORDER BY a.dtasolicit DESC, a.id DESC";
// RETURNING hands back the instance of the approval, which the caller needs for the event and
// would otherwise have to query separately.
const char* const kSqlResponderAprovacao =
    "UPDATE workflow.aprovacao SET status = :status, coduser_aprov = :coduser, obs = :obs, dtaresposta = NOW()"
    " WHERE id = :id RETURNING idinstancia";
const char* const kSqlEventoAprovacao =
    "INSERT INTO workflow.evento (idinstancia, coduser, tipo, titulo, descricao, dados)"
    " VALUES (:idinstancia, :coduser, 'aprovacao', :titulo, :descricao, 'null'::jsonb)";

// Reads the lock setting together with the current stage. A model that does not mention
// bloquearEdicaoConcluida leaves finished stages editable.
const char* const kSqlInstanciaBloqueio =
    "SELECT i.id, COALESCE(i.idetapa_atual, 0) AS idetapa_atual,"
    " COALESCE((m.metadata->'controle'->>'bloquearEdicaoConcluida')::boolean, FALSE) AS bloquear"
    " FROM workflow.instancia i JOIN workflow.modelo m ON m.id = i.idmodelo"
    " WHERE i.entidade_tipo = 'os' AND i.entidade_id = :idos"
    " ORDER BY i.id LIMIT 1";
const char* const kSqlEtapaDoCampo = "SELECT COALESCE(idetapa, 0) AS idetapa FROM workflow.checklist WHERE id = :id";
// One row per instance and field: saving again replaces text and time. An empty text is stored as
// NULL, which kSqlEtapaLiberada counts as unanswered, so clearing a mandatory field blocks the
// stage again. ON CONFLICT needs a unique index on these two columns.
const char* const kSqlSalvarResposta =
    "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto, dtaresposta)"
    " VALUES (:idinstancia, :idchecklist, NULLIF(:valor_texto, ''), NOW())"
    " ON CONFLICT (idinstancia, idchecklist)"
    " DO UPDATE SET valor_texto = EXCLUDED.valor_texto, dtaresposta = EXCLUDED.dtaresposta";

const char* const kSqlPrimeiraEtapaAtiva =
    "SELECT id FROM workflow.etapa WHERE idmodelo = :idmodelo AND ativo ORDER BY ordem, id LIMIT 1";
const char* const kSqlIniciarInstancia =
    "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual, status, coduser)"
    " VALUES ('os', :idos, :idmodelo, :idetapa, 'ativo', :coduser) RETURNING id";

// The sort names the table's column on purpose: the alias dtaevento is day-first text, under which
// the 31st of one month would sort above the 1st of the next. The sort runs before the LIMIT, so
// the newest events are the ones kept.
const char* const kSqlListarEventos =
    "SELECT id, idinstancia, to_char(dtaevento, 'DD/MM/YYYY HH24:MI') AS dtaevento, coduser, nome_user, tipo, titulo,"
    " descricao, dados"
    " FROM workflow.evento WHERE idinstancia = :idinstancia"
    " ORDER BY evento.dtaevento DESC, id DESC LIMIT :limite";

// Item 0 and an empty type each switch their filter off. The content itself is not selected; the
// client fetches it for one attachment with ProcessAnexoBuscar.
const char* const kSqlListarAnexos =
    "SELECT id, idinstancia, iditem, tipo, nome, mime, tamanho, url, meta,"
    " to_char(dtaanexo, 'DD/MM/YYYY HH24:MI') AS dtaanexo, coduser, legenda"
    " FROM workflow.anexo WHERE idinstancia = :idinstancia"
    " AND (:iditem = 0 OR iditem = :iditem) AND (:tipo = '' OR tipo = :tipo)"
    " ORDER BY anexo.dtaanexo DESC, id DESC";
// Used for an attachment without content: dados is left out, and tamanho is taken from the client.
// An item of 0 is stored as NULL, meaning the attachment belongs to no particular item.
const char* const kSqlInserirAnexo =
    "INSERT INTO workflow.anexo (idinstancia, iditem, tipo, nome, mime, tamanho, url, meta, coduser, legenda)"
    " VALUES (:idinstancia, NULLIF(:iditem, 0), :tipo, :nome, :mime, :tamanho, :url, CAST(:meta AS jsonb), :coduser,"
    " :legenda) RETURNING id";
// With content, the stored size is the content's own, whatever the client says.
const char* const kSqlInserirAnexoComDados =
    "INSERT INTO workflow.anexo (idinstancia, iditem, tipo, nome, mime, tamanho, url, meta, coduser, legenda, dados)"
    " SELECT :idinstancia, NULLIF(:iditem, 0), :tipo, :nome, :mime, octet_length(d.bytes), :url,"
    " CAST(:meta AS jsonb), :coduser, :legenda, d.bytes"
    " FROM (SELECT decode(:dados, 'base64') AS bytes) d"
    " RETURNING id";
// The content travels as base64 text inside the JSON reply. For a row saved without content,
// encode of NULL is NULL, so dados_base64 comes back null and the url is what locates the file.
const char* const kSqlBuscarAnexo =
    "SELECT id, idinstancia, iditem, tipo, nome, mime, tamanho, encode(dados, 'base64') AS dados_base64, url, meta,"
    " dtaanexo, coduser, legenda"
    " FROM workflow.anexo WHERE id = :id";
const char* const kSqlExcluirAnexo = "DELETE FROM workflow.anexo WHERE id = :id";

std::string TrimmedText(const json::object& params, std::string_view key, std::string_view def = "") {
  // The default goes in before the trim, so text made only of spaces ends up empty rather than
  // replaced by the default. That is why ProcessTransicaoSalvar still tests a label that has one.
  return Trim(JStr(params, key, def));
}

// The JSON text of a member, or the JSON value null when it is missing or null.
std::string JsonTextOf(const json::object& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end() || it->value().is_null()) return "null";
  // Any JSON value is written as JSON, so a plain string keeps its quotes and the result can be
  // cast to jsonb.
  return JsonToCompact(it->value());
}

const char* const kMsgOSNaoEncontrada = "OS não encontrada";
const char* const kMsgEtapaNaoEncontrada = "Etapa não encontrada";
const char* const kMsgTransicaoNaoEncontrada = "Transição não encontrada";
const char* const kMsgAnexoNaoEncontrado = "Anexo não encontrado";

// An error reply that carries data, for a caller that has to tell the client more than the
// message.
TServerResponsePtr ErrorWith(std::string message, json::object data) {
  return Reply(TRequestStatus::rsError, std::move(message), std::move(data));
}

}  // namespace

TServerResponsePtr TCommandOSWorkflow::Execute(const std::string& command, const json::object& params) {
  // Binds each command name to its method. A name missing here ends in the refusal after Dispatch,
  // even if its method exists.
  static constexpr TAction<TCommandOSWorkflow> kActions[] = {
      {"os_workflow.transicao.listar", &TCommandOSWorkflow::ProcessTransicaoListar},
      {"os_workflow.transicao.salvar", &TCommandOSWorkflow::ProcessTransicaoSalvar},
      {"os_workflow.transicao.excluir", &TCommandOSWorkflow::ProcessTransicaoExcluir},
      {"os_workflow.transicao.executar", &TCommandOSWorkflow::ProcessTransicaoExecutar},
      {"os_workflow.aprovacao.listar", &TCommandOSWorkflow::ProcessAprovacaoListar},
      {"os_workflow.aprovacao.responder", &TCommandOSWorkflow::ProcessAprovacaoResponder},
      {"os_workflow.resposta.salvar", &TCommandOSWorkflow::ProcessRespostaSalvar},
      {"os_workflow.iniciar", &TCommandOSWorkflow::ProcessIniciar},
      {"os_timeline.listar", &TCommandOSWorkflow::ProcessTimelineListar},
      {"os_timeline.inserir", &TCommandOSWorkflow::ProcessTimelineInserir},
      {"os_anexo.listar", &TCommandOSWorkflow::ProcessAnexoListar},
      {"os_anexo.salvar", &TCommandOSWorkflow::ProcessAnexoSalvar},
      {"os_anexo.buscar", &TCommandOSWorkflow::ProcessAnexoBuscar},
      {"os_anexo.excluir", &TCommandOSWorkflow::ProcessAnexoExcluir},
  };
  if (TServerResponsePtr r = Dispatch(command, params, kActions)) return r;
  return Refusal("Comando não reconhecido: " + command);
}

// ---- shared routines --------------------------------------------------------

void TCommandOSWorkflow::RegistrarEvento(int32_t idos, const std::string& tipo, const std::string& titulo,
                                         const std::string& descricao, const json::object* dados) {
  // clang-format off
  ExecuteCommand(kSqlEventoNaUltimaInstancia,
                 {"idos", idos, "coduser", CurrentUserID, "tipo", tipo, "titulo", titulo, "descricao", descricao,
                  "dados", dados ? JsonToCompact(*dados) : std::string("null")});
  // clang-format on
}

void TCommandOSWorkflow::EventoNaInstancia(int32_t idinstancia, const std::string& tipo, const std::string& titulo,
                                           const std::string& descricao, const json::object* dados) {
  // clang-format off
  ExecuteCommand(kSqlEventoNaInstancia,
                 {"idinstancia", idinstancia, "coduser", CurrentUserID, "tipo", tipo, "titulo", titulo, "descricao",
                  descricao, "dados", dados ? JsonToCompact(*dados) : std::string("null")});
  // clang-format on
}

// True when the stage has no mandatory field or all of them are answered: 3 mandatory with 2
// answered gives false, 3 with 3 gives true. It reports the state and refuses nothing; the caller
// decides according to the control mode.
bool TCommandOSWorkflow::EtapaLiberada(int32_t idinstancia, int32_t idetapa) {
  const json::array rows = ExecuteQuery(kSqlEtapaLiberada, {"idinstancia", idinstancia, "idetapa", idetapa});
  if (rows.empty()) return true;
  const json::object& r = rows.front().as_object();
  const int32_t obrigatorios = RowInt32(r, "obrigatorios");
  return obrigatorios == 0 || RowInt32(r, "respondidos") >= obrigatorios;
}

// Takes the order's instance with the lowest id, whatever its status, and returns 0 when there is
// none. Callers must test for 0 before using the id in a write.
int32_t TCommandOSWorkflow::InstanciaDaOS(int32_t idos) {
  const json::array rows = ExecuteQuery(kSqlPrimeiraInstancia, {"idos", idos});
  return rows.empty() ? 0 : RowInt32(rows.front().as_object(), "id");
}

// ---- transitions ------------------------------------------------------------

TServerResponsePtr TCommandOSWorkflow::ProcessTransicaoListar(const json::object& params) {
  const int32_t origem = GetIntField(params, "idetapa_origem", 0);
  if (origem < 1) return Refusal("idetapa_origem obrigatório");
  // Listing needs just read access to the stage's model, while the commands that change
  // transitions ask PodeAlterarModelo.
  if (!PodeLerModelo(TWorkflowAlvo::waEtapa, origem)) return Refusal(kMsgEtapaNaoEncontrada);
  return Lista("transicoes", kSqlListarTransicoes, {"idetapa_origem", origem});
}

TServerResponsePtr TCommandOSWorkflow::ProcessTransicaoSalvar(const json::object& params) {
  int32_t id = GetIntField(params, "id", 0);
  const std::string label = TrimmedText(params, "label", "Avançar");
  if (label.empty()) return Refusal("label obrigatório");
  // clang-format off
  TSqlParams p{"idetapa_destino", GetIntField(params, "idetapa_destino", 0),
               "label", label,
               "cor", TrimmedText(params, "cor", "#3B82F6"),
               "icone", TrimmedText(params, "icone"),
               "ordem", GetIntField(params, "ordem", 0),
               "condicao_campo", GetIntField(params, "condicao_campo", 0),
               "condicao_operador", TrimmedText(params, "condicao_operador"),
               "condicao_valor", TrimmedText(params, "condicao_valor"),
               "exige_checklists_obrig", JBool(params, "exige_checklists_obrig", true),
               "exige_aprovacao", JBool(params, "exige_aprovacao", false),
               "acao_automatica", TrimmedText(params, "acao_automatica"),
               "acao_config", JsonTextOf(params, "acao_config")};
  // clang-format on
  const int32_t destino = GetIntField(params, "idetapa_destino", 0);
  // Checked for creation and change alike, so a transition cannot be pointed at a stage the user
  // may not alter. Destination 0 skips the check, because a terminal transition leads to no stage.
  if (destino > 0 && !PodeAlterarModelo(TWorkflowAlvo::waEtapa, destino)) return Refusal(kMsgEtapaNaoEncontrada);
  // An id selects the update path, where a sent idetapa_origem is ignored. The parameters are a
  // flat run of names and values, and each path appends the one name that its own statement uses
  // beyond the shared ones.
  if (id > 0) {
    if (!PodeAlterarModelo(TWorkflowAlvo::waTransicao, id)) return Refusal(kMsgTransicaoNaoEncontrada);
    p.insert(p.end(), {"id", id});
    ExecuteCommand(kSqlAlterarTransicao, p);
    return Ok("Transição atualizada", {{"id", id}});
  }
  const int32_t origem = GetIntField(params, "idetapa_origem", 0);
  if (origem < 1) return Refusal("idetapa_origem obrigatório");
  // A new transition needs rights over both ends: the destination was checked above, the origin is
  // checked here.
  if (!PodeAlterarModelo(TWorkflowAlvo::waEtapa, origem)) return Refusal(kMsgEtapaNaoEncontrada);
  p.insert(p.end(), {"idetapa_origem", origem});
  const json::array rows = ExecuteQuery(kSqlInserirTransicao, p);
  id = rows.empty() ? 0 : RowInt32(rows.front().as_object(), "id");
  return Ok("Transição criada", {{"id", id}});
}

TServerResponsePtr TCommandOSWorkflow::ProcessTransicaoExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waTransicao, id)) return Refusal(kMsgTransicaoNaoEncontrada);
  // The transition stops being listed and executable at once, but orders that already went through
  // it are not touched.
  ExecuteCommand(kSqlDesativarTransicao, {"id", id});
  return Ok("Transição removida");
}

TServerResponsePtr TCommandOSWorkflow::ProcessTransicaoExecutar(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  const int32_t idtransicao = GetIntField(params, "idtransicao", 0);
  const bool forcar = JBool(params, "forcar", false);
  const std::string motivo = TrimmedText(params, "motivo_excecao");
  if (idos < 1 || idtransicao < 1) return Refusal("idos e idtransicao são obrigatórios");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  if (!PodeLerModelo(TWorkflowAlvo::waTransicao, idtransicao)) return Refusal(kMsgTransicaoNaoEncontrada);

  // Opened before the instance is read, since the FOR UPDATE in that query must hold until the
  // stage is moved. Every refusal below returns without Commit, so an exception event written on
  // the way is not kept by this scope.
  TTransactionScope scope(*this);
  const json::array trs = ExecuteQuery(kSqlTransicaoAtiva, {"id", idtransicao});
  if (trs.empty()) return Refusal("Transição não encontrada");
  const json::object& t = trs.front().as_object();
  const int32_t origem = RowInt32(t, "idetapa_origem");
  const int32_t destino = RowInt32(t, "idetapa_destino");
  const std::string label = JStr(t, "label");
  const std::string acao = JStr(t, "acao_automatica");

  // Brings the instance and its model's control settings in one locked row. The stage in it stays
  // valid for the checks that follow, because a second execution on the same order waits here.
  const json::array insts = ExecuteQuery(kSqlInstanciaControle, {"idos", idos});
  if (insts.empty()) return Refusal("OS não possui instância de workflow");
  const json::object& c = insts.front().as_object();
  const int32_t idinstancia = RowInt32(c, "id");
  const int32_t atual = RowInt32(c, "idetapa_atual");
  const std::string modo = JStr(c, "modo");
  // A mode other than these three leaves all flags false. It then gets no free passage, may still
  // be forced where exceptions are allowed, and is not told that an exception is possible.
  const bool livre = modo == "livre";
  const bool orientado = modo == "orientado";
  const bool rigido = modo == "rigido";
  const bool permiteExcecao = JBool(c, "excecao", true);
  // Both sides must ask for the check: a transition that demands mandatory items is not held back
  // when the model sets exigirObrigatorios to false. The approval check below combines its two
  // settings in the same way.
  const bool testaObrigatorios = JBool(t, "exige_obrig", true) && JBool(c, "exigir_obrig", true);
  const bool testaAprovacao = JBool(t, "exige_aprov", false) && JBool(c, "exigir_aprov", true);

  // Normally the transition must start at the current stage: with the order at stage 5, one
  // leaving stage 3 is refused. Free mode, or a model that permits skipping stages, lifts the
  // rule.
  if (origem != atual && !livre && !JBool(c, "pular", false))
    return Refusal("Esta ação não pertence à etapa atual da Ordem de Serviço.");

  // Queried only when the model forbids going back. A terminal transition has no destination to
  // compare, so it passes. This rule holds in free mode too.
  if (destino >= 1 && !JBool(c, "retroceder", true)) {
    const json::array r = ExecuteQuery(kSqlRetrocede, {"destino", destino, "atual", atual});
    if (!r.empty() && JBool(r.front().as_object(), "retrocede", false))
      return Refusal("Este processo não permite retornar para uma etapa anterior.");
  }

  json::object data;
  if (testaObrigatorios) {
    const json::array e = ExecuteQuery(kSqlEtapaAtual, {"id", idinstancia});
    const int32_t etapa = e.empty() ? 0 : RowInt32(e.front().as_object(), "idetapa");
    // Open mandatory items have three outcomes: free mode goes on with a warning, a forced request
    // goes on as an exception unless the mode is rigid or exceptions are off, and anything else is
    // refused.
    if (!EtapaLiberada(idinstancia, etapa)) {
      if (livre) {
        data["aviso"] = "A etapa possui itens obrigatórios não preenchidos.";
      } else if (forcar && permiteExcecao && !rigido) {
        // The reason is demanded before the event is written, since it becomes the event's
        // description.
        if (JBool(c, "exigir_motivo", true) && motivo.empty())
          return Refusal("Informe o motivo para prosseguir por exceção.");
        // Written before the approval step, so the exception is recorded whether the execution
        // ends by moving the stage or by requesting an approval.
        EventoNaInstancia(idinstancia, "excecao", "Etapa avançada por exceção", motivo);
      } else {
        json::object extra;
        // Tells the client that it may repeat the request with forcar and a reason. The flag is
        // sent only in guided mode with exceptions allowed.
        if (orientado && permiteExcecao) extra["permite_excecao"] = true;
        return ErrorWith("Existem itens obrigatórios não preenchidos nesta etapa.", std::move(extra));
      }
    }
  }

  // Free mode never waits for approval. Otherwise the request is stored as pending and committed
  // with its event, and the order stays at its current stage; the client recognises this outcome
  // by pendente_aprovacao.
  if (testaAprovacao && !livre) {
    ExecuteCommand(kSqlPedirAprovacao, {"idinstancia", idinstancia, "idtransicao", idtransicao});
    EventoNaInstancia(idinstancia, "aprovacao", "Aprovação solicitada: " + label,
                      "Aguardando aprovação para prosseguir.");
    scope.Commit();
    data["pendente_aprovacao"] = true;
    return Ok("Aprovação solicitada. Aguardando resposta.", std::move(data));
  }

  // A destination below 1 marks a terminal transition: there is no stage to move to, so the
  // instance row is left alone and the event below is the record of it.
  if (destino < 1)
    Logger().Info(fmt::format("[OSWorkflow] Transição terminal executada para instância {}", idinstancia));
  else
    ExecuteCommand(kSqlMoverEtapa, {"idetapa", destino, "id", idinstancia});
  const json::object dados{{"idtransicao", idtransicao}, {"idetapa_destino", destino}, {"label", label}};
  EventoNaInstancia(idinstancia, "etapa", label, "", &dados);
  scope.Commit();
  // Logged after the commit, so the line appears only for an execution that was really stored.
  if (!acao.empty()) Logger().Info(fmt::format("[OSWorkflow] Ação automática pendente: {} | OS={}", acao, idos));
  data["idetapa_destino"] = destino;
  data["modo_controle"] = modo;
  return Ok("Etapa avançada: " + label, std::move(data));
}

// ---- approvals, answers, start ---------------------------------------------

TServerResponsePtr TCommandOSWorkflow::ProcessAprovacaoListar(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  const std::string status = TrimmedText(params, "status", "pendente");
  if (idos < 1) return Refusal("idos obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  const int32_t idinstancia = InstanciaDaOS(idos);
  // An order without a workflow is not an error for a listing: it gets the same key with an empty
  // array.
  if (idinstancia < 1) return Ok("", {{"aprovacoes", json::array()}});
  return Lista("aprovacoes", kSqlListarAprovacoes, {"idinstancia", idinstancia, "status", status});
}

TServerResponsePtr TCommandOSWorkflow::ProcessAprovacaoResponder(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  const std::string status = TrimmedText(params, "status");
  const std::string obs = TrimmedText(params, "obs");
  if (id < 1) return Refusal("id obrigatório");
  // The comparison is exact and in lower case. Checking before the update keeps any other word out
  // of the status column.
  if (status != "aprovado" && status != "reprovado") return Refusal("status deve ser aprovado ou reprovado");
  const bool aprovado = status == "aprovado";
  // An approval of an order the user may not reach, or none at all, is not
  // answered: nothing changes.
  if (!AlcancaAprovacao(id)) return Refusal("Aprovação não encontrada");
  TTransactionScope scope(*this);
  const json::array rows =
      ExecuteQuery(kSqlResponderAprovacao, {"status", status, "coduser", CurrentUserID, "obs", obs, "id", id});
  // No row means the approval disappeared after the reach check; the id is then 0 and no event is
  // written, as there is no instance to attach it to.
  const int32_t idinstancia = rows.empty() ? 0 : RowInt32(rows.front().as_object(), "idinstancia");
  // clang-format off
  if (idinstancia > 0)
    ExecuteCommand(kSqlEventoAprovacao, {"idinstancia", idinstancia, "coduser", CurrentUserID, "titulo",
                                         aprovado ? "Aprovação concedida" : "Aprovação reprovada", "descricao", obs});
  // clang-format on
  scope.Commit();
  return Ok(aprovado ? "Aprovado com sucesso" : "Reprovado", {{"status", status}});
}

TServerResponsePtr TCommandOSWorkflow::ProcessRespostaSalvar(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  const int32_t idchecklist = GetIntField(params, "idchecklist", 0);
  // Read without trimming, unlike the other texts here, so the answer is stored as the user typed
  // it.
  const std::string valor = JStr(params, "valor_texto");
  if (idos < 1) return Refusal("idos obrigatório");
  if (idchecklist < 1) return Refusal("idchecklist obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  const json::array insts = ExecuteQuery(kSqlInstanciaBloqueio, {"idos", idos});
  if (insts.empty()) return Refusal("Instância de workflow não encontrada para esta OS");
  const json::object& i = insts.front().as_object();
  const int32_t idinstancia = RowInt32(i, "id");
  // With the lock on, a field is writable only while its stage is the current one: at stage 5, a
  // field of stage 4 or of stage 6 is refused. A field that does not exist counts as stage 0.
  if (JBool(i, "bloquear", false)) {
    const json::array campo = ExecuteQuery(kSqlEtapaDoCampo, {"id", idchecklist});
    const int32_t etapa = campo.empty() ? 0 : RowInt32(campo.front().as_object(), "idetapa");
    if (etapa != RowInt32(i, "idetapa_atual"))
      return Refusal("O processo rígido não permite alterar uma etapa já concluída.");
  }
  ExecuteCommand(kSqlSalvarResposta, {"idinstancia", idinstancia, "idchecklist", idchecklist, "valor_texto", valor});
  return Ok("Resposta salva", {{"idinstancia", idinstancia}, {"idchecklist", idchecklist}});
}

TServerResponsePtr TCommandOSWorkflow::ProcessIniciar(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  const int32_t idmodelo = GetIntField(params, "idmodelo", 0);
  if (idos < 1 || idmodelo < 1) return Refusal("idos e idmodelo são obrigatórios");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  if (!PodeLerModelo(TWorkflowAlvo::waModelo, idmodelo)) return Refusal("Modelo não encontrado");
  // Under the order's lock, so two starts at once make one instance.
  TTransactionScope scope(*this);
  // The lock has to come before the lookup. Two simultaneous starts would otherwise both find no
  // instance and both insert one; with it, the second waits and then finds the first one's row.
  LockKey("workflow.instancia.os." + std::to_string(idos));
  const int32_t existente = InstanciaDaOS(idos);
  // Starting again is harmless to the client: it receives the existing id as a success. The
  // requested model is not compared with the one already in use.
  if (existente > 0) return Ok("Instância já existe", {{"idinstancia", existente}});
  const json::array etapas = ExecuteQuery(kSqlPrimeiraEtapaAtiva, {"idmodelo", idmodelo});
  // Without an active stage there would be nowhere to place the instance, so the start is refused
  // before anything is inserted.
  if (etapas.empty()) return Refusal("Modelo não possui etapas configuradas");
  const int32_t idetapa = RowInt32(etapas.front().as_object(), "id");
  const json::array rows = ExecuteQuery(
      kSqlIniciarInstancia, {"idos", idos, "idmodelo", idmodelo, "idetapa", idetapa, "coduser", CurrentUserID});
  const int32_t idinstancia = rows.empty() ? 0 : RowInt32(rows.front().as_object(), "id");
  // Part of the same transaction, so an instance and its opening event are stored together or not
  // at all.
  EventoNaInstancia(idinstancia, "criada", "OS iniciada", "Workflow iniciado");
  scope.Commit();
  return Ok("Workflow iniciado", {{"idinstancia", idinstancia}, {"idmodelo", idmodelo}, {"idetapa", idetapa}});
}

// ---- timeline ---------------------------------------------------------------

TServerResponsePtr TCommandOSWorkflow::ProcessTimelineListar(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  // The requested count, 100 by default, passes through LimiteLista before it reaches the SQL
  // LIMIT.
  const int32_t limite = LimiteLista(GetIntField(params, "limite", 100));
  if (idos < 1) return Refusal("idos obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  const int32_t idinstancia = InstanciaDaOS(idos);
  if (idinstancia < 1) return Ok("", {{"eventos", json::array()}});
  return Lista("eventos", kSqlListarEventos, {"idinstancia", idinstancia, "limite", limite});
}

TServerResponsePtr TCommandOSWorkflow::ProcessTimelineInserir(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  const std::string tipo = TrimmedText(params, "tipo", "comentario");
  const std::string titulo = TrimmedText(params, "titulo");
  const std::string descricao = TrimmedText(params, "descricao");
  if (idos < 1) return Refusal("idos obrigatório");
  if (titulo.empty()) return Refusal("titulo obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  RegistrarEvento(idos, tipo, titulo, descricao);
  return Ok("Evento registrado");
}

// ---- attachments ------------------------------------------------------------

TServerResponsePtr TCommandOSWorkflow::ProcessAnexoListar(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  const int32_t iditem = GetIntField(params, "iditem", 0);
  const std::string tipo = TrimmedText(params, "tipo");
  if (idos < 1) return Refusal("idos obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  const int32_t idinstancia = InstanciaDaOS(idos);
  if (idinstancia < 1) return Ok("", {{"anexos", json::array()}});
  return Lista("anexos", kSqlListarAnexos, {"idinstancia", idinstancia, "iditem", iditem, "tipo", tipo});
}

TServerResponsePtr TCommandOSWorkflow::ProcessAnexoSalvar(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  if (idos < 1) return Refusal("idos obrigatório");
  const std::string tipo = TrimmedText(params, "tipo", "foto");
  const std::string nome = TrimmedText(params, "nome");
  const std::string legenda = TrimmedText(params, "legenda");
  const std::string base64 = TrimmedText(params, "dados_base64");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  // Measured on the base64 text before any database work, so a file that is too large never gets
  // sent to the server's tables. A file of exactly StorageMaxFileBytes passes.
  if (TStorageService::DecodedSize(base64) > StorageMaxFileBytes)
    return Refusal(fmt::format("{} ({} bytes)", kMsgArquivoGrande, StorageMaxFileBytes));
  TTransactionScope scope(*this);
  // Looked up inside the scope, so the instance check, the attachment and its event share one
  // transaction.
  const int32_t idinstancia = InstanciaDaOS(idos);
  if (idinstancia < 1) return Refusal("OS não possui instância de workflow");
  // clang-format off
  TSqlParams p{"idinstancia", idinstancia,
               "iditem", GetIntField(params, "iditem", 0),
               "tipo", tipo,
               "nome", nome,
               "mime", TrimmedText(params, "mime", "image/jpeg"),
               "url", TrimmedText(params, "url"),
               "meta", JsonTextOf(params, "meta"),
               "coduser", CurrentUserID,
               "legenda", legenda};
  // clang-format on
  // The client's "tamanho" describes only an attachment kept elsewhere (by "url").
  if (base64.empty())
    p.insert(p.end(), {"tamanho", GetIntField(params, "tamanho", 0)});
  else
    p.insert(p.end(), {"dados", base64});
  // The choice must follow the same test as the parameters added above: one statement expects
  // :tamanho, the other :dados.
  const json::array rows = ExecuteQuery(base64.empty() ? kSqlInserirAnexo : kSqlInserirAnexoComDados, p);
  const int32_t id = rows.empty() ? 0 : RowInt32(rows.front().as_object(), "id");
  // The title uses the file name, or the type when there is no name: a nameless photo gives "foto
  // anexado". The event goes in before the commit, so no attachment is stored without its attempt
  // at a timeline entry.
  RegistrarEvento(idos, "anexo", fmt::format("{} anexado", nome.empty() ? tipo : nome), legenda);
  scope.Commit();
  return Ok("Anexo salvo com sucesso", {{"id", id}});
}

TServerResponsePtr TCommandOSWorkflow::ProcessAnexoBuscar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  if (!AlcancaAnexo(id)) return Refusal(kMsgAnexoNaoEncontrado);
  const json::array rows = ExecuteQuery(kSqlBuscarAnexo, {"id", id});
  // Covers an attachment deleted between the reach check and this read.
  if (rows.empty()) return Refusal("Anexo não encontrado");
  return Ok("", {{"anexo", rows.front()}});
}

TServerResponsePtr TCommandOSWorkflow::ProcessAnexoExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  // Deleting what is not there stays a success; another company's is refused.
  if (AnexoExiste(id) && !AlcancaAnexo(id)) return Refusal(kMsgAnexoNaoEncontrado);
  // The row is removed for good, content included; unlike a transition, an attachment has no
  // inactive state. For an id that does not exist the statement matches nothing.
  ExecuteCommand(kSqlExcluirAnexo, {"id", id});
  return Ok("Anexo excluído");
}

}  // namespace velmar
