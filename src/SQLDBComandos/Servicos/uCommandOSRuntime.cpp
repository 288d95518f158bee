// Workflow runtime of service orders. Parts and services come from the
// order's own item tables (ositens, ossrv) under the item keys the screen
// knows, keys without a source null; no table of this system holds an
// order's receipts and expenses, so "financeiro" stays an empty object.
// Advancing and stepping back write everything (engine rows, history,
// event, the order's status and timeline) in one transaction.

#include "SQLDBComandos/Servicos/uCommandOSRuntime.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Workflow/uWorkflowEngine.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <utility>

namespace velmar {

namespace {

// Serves the "workflow" commands of a service order: Execute hands the command to a handler, which
// reads idos, checks it with AlcancaOS and resolves the order's instance through InstanciaDe.
// ProcessModelos differs, working from the current company alone. ProcessRuntime fills one reply
// from many small reads that may fail one by one; ProcessAvancar and ProcessRetroceder lock the
// instance before deciding anything and end with Commit; ProcessDebug and ProcessIntegridade count
// and compare without writing. The column aliases in the SQL constants are the keys the replies
// and handlers use, so an alias and its reader must change together.
const char* const kSqlResolverInstancia =
    "SELECT id, idmodelo, COALESCE(idetapa_atual, 0) AS idetapa, COALESCE(status, '') AS status"
    " FROM workflow.instancia"
    " WHERE entidade_tipo = 'os'"
    " AND entidade_id = :idos"
    " AND status IS DISTINCT FROM 'cancelada'"
    " ORDER BY id DESC"
    " LIMIT 1";

// ---- runtime ------------------------------------------------------------------

const char* const kSqlRuntimeOS =
    "SELECT o.cod, o.obs AS descricao, o.staos AS status,"
    " to_char(o.dtalnc, 'YYYY-MM-DD') AS dta_abertura, to_char(o.dtaentrg, 'YYYY-MM-DD') AS dta_previsao,"
    " to_char(o.dtafch, 'YYYY-MM-DD') AS dta_fechamento, o.codcli AS codcliente, o.codfun AS codvendedor,"
    " NULL::integer AS codveiculo, NULL::integer AS km, NULL::text AS placa, o.obs AS observacao,"
    " COALESCE(o.vlrtotliq, 0) AS valor_total, c.nome AS nome_cliente"
    " FROM servico.os o"
    " LEFT JOIN geral.clientes c ON c.cod = o.codcli"
    " WHERE o.cod = :idos";
// idetapa_atual comes raw here, without the COALESCE of kSqlResolverInstancia, so the client gets
// null for an instance without a current stage while the handlers work with 0.
const char* const kSqlRuntimeInstancia =
    "SELECT id, idmodelo, versao_modelo, idetapa_atual, status, coduser, dtacriacao"
    " FROM workflow.instancia"
    " WHERE id = :idinstancia";
// A NULL metadata becomes the text null, which is still valid JSON. The control mode is read out
// of metadata and falls back to 'orientado' when the 'controle' object or its 'modo' is missing.
const char* const kSqlRuntimeModelo =
    "SELECT id, nome, descricao, versao_atual, ativo, COALESCE(metadata::text, 'null') AS metadata,"
    " COALESCE(metadata->'controle'->>'modo', 'orientado') AS modo_controle"
    " FROM workflow.modelo"
    " WHERE id = :idmodelo";
// There is no filter on ativo, so a stage that was deactivated while an order stands on it still
// loads as the current stage, although kSqlRuntimeEtapas leaves it out of the list.
const char* const kSqlRuntimeEtapaAtual =
    "SELECT id, nome, descricao, cor, icone, ordem, tipo, status_os, permite_edicao, permite_foto,"
    " COALESCE(finaliza, FALSE) AS finaliza"
    " FROM workflow.etapa"
    " WHERE id = :idetapa";
const char* const kSqlRuntimeEtapas =
    "SELECT id, nome, descricao, cor, icone, ordem, permite_edicao, finaliza"
    " FROM workflow.etapa"
    " WHERE idmodelo = :idmodelo"
    " AND ativo"
    " ORDER BY ordem, id";
// Fields without a group sort first, because the empty string comes before any name; a plain ORDER
// BY grupo would put the NULLs last in PostgreSQL. Within a group the order is ordem, then id to
// break ties.
const char* const kSqlRuntimeCampos =
    "SELECT id, nome, tipo, obrigatorio, ordem, somente_leitura, visivel, editavel, permite_multiplas_fotos,"
    " icone, placeholder, grupo, largura, altura, coluna, mascara, valor_padrao, expressao, ajuda, tooltip, cor,"
    " classe_css, COALESCE(config::text, 'null') AS config"
    " FROM workflow.checklist"
    " WHERE idetapa = :idetapa"
    " AND ativo"
    " ORDER BY COALESCE(grupo, ''), ordem, id";
// Answers of the whole instance, whatever stage their field belongs to, so the client has to match
// them to the listed fields by idchecklist. Answers to inactive fields are included too.
const char* const kSqlRuntimeRespostas =
    "SELECT id, idchecklist, valor_texto, valor_numero, valor_data, valor_bool, valor_opcao,"
    " COALESCE(valor_json::text, 'null') AS valor_json, dtaresposta, coduser_resp"
    " FROM workflow.resposta"
    " WHERE idinstancia = :idinstancia"
    " ORDER BY id";
// The LEFT JOIN keeps terminal transitions, whose idetapa_destino is NULL; they arrive with a null
// nome_destino. An inner join would drop the very transitions that end the workflow.
const char* const kSqlRuntimeTransicoes =
    "SELECT t.id, t.idetapa_origem, t.idetapa_destino, t.label, t.cor, t.icone, t.ordem,"
    " t.exige_checklists_obrig, t.exige_aprovacao, t.acao_automatica, d.nome AS nome_destino"
    " FROM workflow.transicao t"
    " LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino"
    " WHERE t.idetapa_origem = :idetapa"
    " AND t.ativo"
    " ORDER BY t.ordem, t.id";
// Ordered by the table's column, not by the formatted text of the same name.
const char* const kSqlRuntimeAnexos =
    "SELECT id, iditem, tipo, nome, mime, tamanho, url, COALESCE(meta::text, 'null') AS meta,"
    " to_char(dtaanexo, 'DD/MM/YYYY HH24:MI') AS dtaanexo, coduser, legenda"
    " FROM workflow.anexo"
    " WHERE idinstancia = :idinstancia"
    " ORDER BY anexo.dtaanexo DESC, id DESC";
// Sorted newest first before the LIMIT, so an instance with 130 events returns its latest 100 and
// loses the 30 oldest. The id breaks ties between events with the same timestamp, such as several
// written in one transaction, where NOW() does not advance.
const char* const kSqlRuntimeTimeline =
    "SELECT id, tipo, titulo, descricao, COALESCE(dados::text, 'null') AS dados, coduser, nome_user,"
    " to_char(dtaevento, 'DD/MM/YYYY HH24:MI') AS dtaevento"
    " FROM workflow.evento"
    " WHERE idinstancia = :idinstancia"
    " ORDER BY evento.dtaevento DESC, id DESC"
    " LIMIT 100";
// Approvals in any status are returned, answered ones included; a pending one has whatever
// dtaresposta the row holds, normally null. The LEFT JOIN keeps an approval whose transition row
// no longer exists, with a null transicao_label.
const char* const kSqlRuntimeAprovacoes =
    "SELECT a.id, a.idtransicao, a.status, a.perfil_alvo, a.coduser_aprov, a.obs,"
    " to_char(a.dtasolicit, 'DD/MM/YYYY HH24:MI') AS dtasolicit,"
    " to_char(a.dtaresposta, 'DD/MM/YYYY HH24:MI') AS dtaresposta, t.label AS transicao_label"
    " FROM workflow.aprovacao a"
    " LEFT JOIN workflow.transicao t ON t.id = a.idtransicao"
    " WHERE a.idinstancia = :idinstancia"
    " ORDER BY a.dtasolicit DESC, a.id DESC";
const char* const kSqlRuntimePermissoes =
    "SELECT perfil, pode_editar, pode_avancar, pode_aprovar, pode_anexar"
    " FROM workflow.etapa_permissao"
    " WHERE idetapa = :idetapa"
    " ORDER BY id";
// The product's registered name wins over the line's own text; hist is used when the line has no
// matching product. The typed NULL columns keep the item keys present, with a definite column
// type, although this table has no source for them.
const char* const kSqlRuntimePecas =
    "SELECT i.cod AS id, i.codprod AS codprd, COALESCE(p.nome, i.hist) AS descricao, i.qtde AS qtd,"
    " i.vlrunit AS vlr_unit, i.vlrtot AS vlr_total, i.staitem AS status, NULL::integer AS codloc_estq,"
    " NULL::integer AS codtecnico, 'P' AS tipo, NULL::boolean AS ativo, p.codint AS ref_produto,"
    " NULL::text AS nome_tecnico"
    " FROM servico.ositens i"
    " LEFT JOIN estoque.prdto p ON p.cod = i.codprod"
    " WHERE i.idos = :idos"
    " ORDER BY i.cod";
// Returns the same columns in the same order as kSqlRuntimePecas, so one client routine can read
// both lists; tipo tells them apart, 'P' for parts and 'S' for services. A column added to one
// query belongs in the other as well.
const char* const kSqlRuntimeServicos =
    "SELECT s.cod AS id, s.codprod AS codprd, COALESCE(p.nome, s.hist) AS descricao, s.qtde AS qtd,"
    " s.vlrunit AS vlr_unit, s.vlrtot AS vlr_total, NULL::text AS status, NULL::integer AS codloc_estq,"
    " NULL::integer AS codtecnico, 'S' AS tipo, NULL::boolean AS ativo, p.codint AS ref_produto,"
    " NULL::text AS nome_tecnico"
    " FROM servico.ossrv s"
    " LEFT JOIN estoque.prdto p ON p.cod = s.codprod"
    " WHERE s.idos = :idos"
    " ORDER BY s.cod";

// ---- advance and step back ----------------------------------------------------

// The instance row is held until the transaction ends, so two moves of one
// order run one after the other.
const std::string kSqlResolverInstanciaTravada = std::string(kSqlResolverInstancia) + " FOR UPDATE";
// The LEFT JOIN gives one row even for an instance without a current stage, and the name then
// reads 'Concluído'. The text goes into the order's history after an advance.
const char* const kSqlNomeEtapaAtual =
    "SELECT COALESCE(e.nome, 'Concluído') AS nome"
    " FROM workflow.instancia i"
    " LEFT JOIN workflow.etapa e ON e.id = i.idetapa_atual"
    " WHERE i.id = :idinstancia";
// MIN returns one row even when the company has no messages, with NULL as its value.
// ProcessAvancar therefore tests the id itself and not just whether a row came back.
const char* const kSqlPrimeiraMensagem = "SELECT MIN(id) AS id FROM vendas.vndmsn WHERE idemp = :codemp";
const char* const kSqlInserirHistoricoOS =
    "INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, dtacd, obs)"
    " VALUES (:codemp, :idos, :iduser, :idmsn, NOW(), :obs)";
const char* const kSqlMensagemDaOS = "UPDATE servico.os SET idmsn = :idmsn WHERE cod = :idos";

// Finds the nearest active stage with a strictly lower ordem in the same model. With ordens 1, 2,
// 2 and 3, stepping back from 3 gives the stage of ordem 2 with the higher id, and stepping back
// from either 2 gives 1, never its sibling. A current stage that does not exist, such as 0, joins
// nothing and yields no row.
const char* const kSqlEtapaAnterior =
    "SELECT p.id, COALESCE(p.nome, 'Etapa anterior') AS nome, COALESCE(p.status_os, '') AS status_os"
    " FROM workflow.etapa p"
    " JOIN workflow.etapa a ON a.id = :idetapa"
    " WHERE p.idmodelo = :idmodelo"
    " AND p.ativo"
    " AND p.ordem < a.ordem"
    " ORDER BY p.ordem DESC, p.id DESC"
    " LIMIT 1";
// Setting status back to 'ativo' is what reopens a concluded workflow: without it, ProcessAvancar
// would keep refusing the instance after the step back.
const char* const kSqlVoltarInstancia =
    "UPDATE workflow.instancia SET idetapa_atual = :idetapa, status = 'ativo' WHERE id = :idinstancia";
// The dtasaida IS NULL condition limits the update to the visit still open. Earlier visits to the
// same stage keep their own exit time and user.
const char* const kSqlFecharEstado =
    "UPDATE workflow.instancia_estado SET dtasaida = NOW(), coduser_saida = :coduser"
    " WHERE idinstancia = :idinstancia"
    " AND idetapa = :idetapa"
    " AND dtasaida IS NULL";
// Each entry to a stage is a new row, so an order that comes back to a stage has two visits there
// and the first one stays as history.
const char* const kSqlAbrirEstado =
    "INSERT INTO workflow.instancia_estado (idinstancia, idetapa, coduser_entrada)"
    " VALUES (:idinstancia, :idetapa, :coduser)";
const char* const kSqlEventoRetrocesso =
    "INSERT INTO workflow.evento (idinstancia, dtaevento, coduser, tipo, titulo, descricao)"
    " VALUES (:idinstancia, NOW(), :coduser, 'retrocesso', 'Etapa reaberta', :descricao)";
const char* const kSqlStatusDaOS = "UPDATE servico.os SET staos = :staos WHERE cod = :idos";

// ---- models and reports -------------------------------------------------------

const char* const kSqlModelosOS =
    "SELECT id, nome, descricao, status, versao_atual, COALESCE(metadata::text, '{}') AS metadata"
    " FROM workflow.modelo"
    " WHERE (codemp = :codemp OR codemp = 0)"
    " AND ativo"
    " AND status IS DISTINCT FROM 'arquivado'"
    " AND COALESCE(metadata->>'aplicacao', 'os') = 'os'"
    " ORDER BY CASE WHEN codemp = :codemp THEN 0 ELSE 1 END, nome, id";
// Zero stands for "no default model", both when the column is NULL and, through ProcessModelos,
// when the company has no parameter row.
const char* const kSqlModeloPadraoOS =
    "SELECT COALESCE(idwf_os_modelo, 0) AS idwf_os_modelo FROM vendas.parametros WHERE idemp = :codemp LIMIT 1";

// The SELECT has no FROM, so it yields exactly one row whatever the ids match; names fall back to
// the empty string and counts to 0. ProcessDebug relies on this when it takes the first row
// without testing for an empty result.
const char* const kSqlDebug =
    "SELECT COALESCE((SELECT nome FROM workflow.modelo WHERE id = :idmodelo), '') AS modelo,"
    " COALESCE((SELECT nome FROM workflow.etapa WHERE id = :idetapa), '') AS etapa,"
    " (SELECT COUNT(*) FROM workflow.checklist WHERE idetapa = :idetapa AND ativo) AS campos,"
    " (SELECT COUNT(*) FROM workflow.resposta WHERE idinstancia = :idinstancia) AS respostas,"
    " (SELECT COUNT(*) FROM workflow.evento WHERE idinstancia = :idinstancia) AS eventos,"
    " (SELECT COUNT(*) FROM workflow.anexo WHERE idinstancia = :idinstancia) AS anexos,"
    " (SELECT COUNT(*) FROM workflow.aprovacao WHERE idinstancia = :idinstancia) AS aprovacoes,"
    " (SELECT COUNT(*) FROM workflow.transicao WHERE idetapa_origem = :idetapa AND ativo) AS transicoes";

// Fields of the model: the active fields of all its stages.
const char* const kSqlIntegridade =
    "SELECT EXISTS (SELECT 1 FROM workflow.modelo WHERE id = :idmodelo AND ativo) AS modelo_ok,"
    " EXISTS (SELECT 1 FROM workflow.etapa WHERE id = :idetapa AND idmodelo = :idmodelo) AS etapa_ok,"
    " (SELECT COUNT(*) FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa"
    "   WHERE e.idmodelo = :idmodelo AND c.ativo) AS campos,"
    " (SELECT COUNT(*) FROM workflow.resposta WHERE idinstancia = :idinstancia) AS respostas,"
    " (SELECT COUNT(*) FROM workflow.resposta r WHERE r.idinstancia = :idinstancia AND NOT EXISTS"
    "   (SELECT 1 FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa"
    "     WHERE c.id = r.idchecklist AND e.idmodelo = :idmodelo AND c.ativo)) AS respostas_fora,"
    " EXISTS (SELECT 1 FROM workflow.instancia WHERE id = :idinstancia) AS instancia_existe,"
    " (SELECT COUNT(*) FROM workflow.anexo WHERE idinstancia = :idinstancia) AS anexos,"
    " (SELECT COUNT(*) FROM workflow.evento WHERE idinstancia = :idinstancia) AS eventos,"
    " EXISTS (SELECT 1 FROM workflow.aprovacao a LEFT JOIN workflow.transicao t ON t.id = a.idtransicao"
    "   WHERE a.idinstancia = :idinstancia AND a.status = 'pendente' AND (t.id IS NULL OR NOT t.ativo))"
    "   AS aprovacoes_orfas,"
    " (SELECT COUNT(*) FROM workflow.transicao WHERE idetapa_origem = :idetapa AND ativo) AS transicoes";

// Shared by the handlers that stop at AlcancaOS, so the refusal gives the same text whatever made
// that check fail.
const char* const kMsgOSNaoEncontrada = "OS não encontrada";

}  // namespace

TServerResponsePtr TCommandOSRuntime::Execute(const std::string& command, const json::object& params) {
  // Maps each command name to its handler. A new command needs a row here as well as its method,
  // otherwise it ends in the refusal below.
  static constexpr TAction<TCommandOSRuntime> kActions[] = {
      {"workflow.runtime", &TCommandOSRuntime::ProcessRuntime, "", false, true},
      {"workflow.avancar", &TCommandOSRuntime::ProcessAvancar, "Erro ao avançar workflow: ", false, true},
      {"workflow.retroceder", &TCommandOSRuntime::ProcessRetroceder, "Erro ao retroceder workflow: ", false, true},
      {"workflow.modelos", &TCommandOSRuntime::ProcessModelos, "Erro ao listar modelos: ", false, false},
      {"workflow.debug", &TCommandOSRuntime::ProcessDebug, "", false, true},
      {"workflow.integridade", &TCommandOSRuntime::ProcessIntegridade, "", false, true},
  };
  // An empty reply from Dispatch means that nothing in the table answered the command, and control
  // falls through to the refusal.
  if (TServerResponsePtr r = Dispatch(command, params, kActions, "[OSRuntime] ")) return r;
  return Refusal("Comando não reconhecido: " + command);
}

// Both variants select the same columns, so one parser serves them. The locking variant is useful
// only inside a TTransactionScope, since a row lock lasts no longer than its transaction.
TCommandOSRuntime::TInstancia TCommandOSRuntime::ResolverInstancia(int32_t idos, bool travar) {
  return InstanciaDe(ExecuteQuery(travar ? kSqlResolverInstanciaTravada : kSqlResolverInstancia, {"idos", idos}));
}

// Kept apart from the query so ProcessRuntime can feed it rows from SafeQuery while the other
// handlers use ExecuteQuery. No rows gives the default TInstancia, whose Id 0 is what callers test
// with Id < 1.
TCommandOSRuntime::TInstancia TCommandOSRuntime::InstanciaDe(const json::array& rows) {
  TInstancia i;
  if (rows.empty()) return i;
  const json::object& r = rows.front().as_object();
  i.Id = RowInt32(r, "id");
  i.IdModelo = RowInt32(r, "idmodelo");
  i.IdEtapa = RowInt32(r, "idetapa");
  i.Status = JStr(r, "status");
  return i;
}

// Turns a failed read into an empty array, so callers cannot tell failure from no rows; the
// difference shows in the log alone. Use it for display reads, not for a decision that leads to a
// write.
json::array TCommandOSRuntime::SafeQuery(const std::string& sql, const TSqlParams& params) {
  TSqlQueryResult r = SafeExecuteQuery(sql, params);
  if (!r.Success) {
    Logger().Error("[OSRuntime.runtime] " + r.ErrorMessage);
    return {};
  }
  // Data is a member of a local, which a plain return would copy; the move avoids duplicating the
  // whole result.
  return std::move(r.Data);
}

void TCommandOSRuntime::SafeList(TServerResponse& reply, const char* key, const std::string& sql,
                                 const TSqlParams& params) {
  // ExecuteRows reports failure by throwing, unlike SafeExecuteQuery, so the catch is what keeps
  // one bad list from ending the whole reply. The key is then set to an empty array, and the
  // client still finds it.
  try {
    reply.AddWireMember(key, ExecuteRows(sql, params));
  } catch (const std::exception& e) {
    // Logged as SafeQuery logs a failed read.
    Logger().Error(fmt::format("SafeExecuteQuery [{}]: {}", ExtractSqlState(e), e.what()));
    Logger().Error(std::string("[OSRuntime.runtime] ") + e.what());
    reply.Data[key] = json::array();
  }
}

// Takes the first row as an object; no row, a failed statement or a first row that is not an
// object all give an empty object, so the caller can store the result under its key
// unconditionally.
json::object TCommandOSRuntime::SafeQueryOne(const std::string& sql, const TSqlParams& params) {
  json::array rows = SafeQuery(sql, params);
  if (rows.empty() || !rows.front().is_object()) return {};
  return std::move(rows.front().as_object());
}

// ---- runtime ------------------------------------------------------------------

TServerResponsePtr TCommandOSRuntime::ProcessRuntime(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  if (idos < 1) return Refusal("idos obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);

  // The order is read before the instance because both outcomes below return it, with or without a
  // workflow.
  json::object os = SafeQueryOne(kSqlRuntimeOS, {"idos", idos});
  // Resolved without a lock and through SafeQuery, as this command changes nothing. A failed read
  // here looks like an order without an instance and takes the branch below.
  const TInstancia inst = InstanciaDe(SafeQuery(kSqlResolverInstancia, {"idos", idos}));

  // Answers with the same fifteen keys as the full reply, objects where it has objects and arrays
  // where it has arrays, so the client needs no separate path. A key added to one branch must be
  // added to the other.
  if (inst.Id < 1) {
    json::object data;
    data["os"] = std::move(os);
    for (const char* key : {"instancia", "modelo", "etapaAtual"}) data[key] = json::object();
    for (const char* key :
         {"etapas", "campos", "respostas", "transicoes", "anexos", "timeline", "aprovacoes", "permissoes"})
      data[key] = json::array();
    data["financeiro"] = json::object();
    data["pecas"] = json::array();
    data["servicos"] = json::array();
    return Ok("OS sem instância de workflow", std::move(data));
  }

  auto reply = Ok("Runtime carregado");
  // A reference into the reply, not a copy: the direct assignments and the SafeList calls below
  // fill the same response.
  json::object& data = reply->Data;
  data["os"] = std::move(os);
  const TSqlParams porInstancia{"idinstancia", inst.Id};
  const TSqlParams porEtapa{"idetapa", inst.IdEtapa};
  const TSqlParams porOS{"idos", idos};
  data["instancia"] = SafeQueryOne(kSqlRuntimeInstancia, porInstancia);
  data["modelo"] = SafeQueryOne(kSqlRuntimeModelo, {"idmodelo", inst.IdModelo});
  data["etapaAtual"] = SafeQueryOne(kSqlRuntimeEtapaAtual, porEtapa);
  SafeList(*reply, "etapas", kSqlRuntimeEtapas, {"idmodelo", inst.IdModelo});
  SafeList(*reply, "campos", kSqlRuntimeCampos, porEtapa);
  SafeList(*reply, "respostas", kSqlRuntimeRespostas, porInstancia);
  SafeList(*reply, "transicoes", kSqlRuntimeTransicoes, porEtapa);
  SafeList(*reply, "anexos", kSqlRuntimeAnexos, porInstancia);
  SafeList(*reply, "timeline", kSqlRuntimeTimeline, porInstancia);
  SafeList(*reply, "aprovacoes", kSqlRuntimeAprovacoes, porInstancia);
  SafeList(*reply, "permissoes", kSqlRuntimePermissoes, porEtapa);
  data["financeiro"] = json::object();
  SafeList(*reply, "pecas", kSqlRuntimePecas, porOS);
  SafeList(*reply, "servicos", kSqlRuntimeServicos, porOS);
  Logger().Info(fmt::format("[OSRuntime] os={} instancia={} etapa={}", idos, inst.Id, inst.IdEtapa));
  return reply;
}

// ---- advance and step back ----------------------------------------------------

TServerResponsePtr TCommandOSRuntime::ProcessAvancar(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  const int32_t idtransicao = GetIntField(params, "idtransicao", 0);
  if (idos < 1) return Refusal("idos obrigatório");
  if (idtransicao < 1) return Refusal("idtransicao obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);

  // The scope has to open before the instance is resolved, or the FOR UPDATE lock would not last
  // through the advance. The refusals that follow return without Commit and have written nothing.
  TTransactionScope scope(*this);
  const TInstancia inst = ResolverInstancia(idos, true);
  if (inst.Id < 1) return Refusal("Esta OS não tem workflow iniciado");
  // Checked under the lock, so a concurrent move that concluded the workflow first is seen here.
  // The comparison ignores case.
  if (ToLower(inst.Status) == "concluido") return Refusal("Workflow já concluído — use Finalizar OS para encerrar");

  TWorkflowEngine engine(*this, CurrentUserID);
  // The engine works through this command object, inside the open scope. It must run before the
  // stage name is read, because the history text names the stage the order has arrived at.
  engine.Advance(inst.Id, idtransicao);

  // A terminal transition keeps the current stage, so the text then names
  // the last stage the order went through.
  const json::array etapa = ExecuteQuery(kSqlNomeEtapaAtual, {"idinstancia", inst.Id});
  const std::string nome = etapa.empty() ? "Workflow avançado" : JStr(etapa.front().as_object(), "nome");
  const json::array msg = ExecuteQuery(kSqlPrimeiraMensagem, {"codemp", CurrentCompanyID});
  const int32_t idmsn = msg.empty() ? 0 : RowInt32(msg.front().as_object(), "id");
  // A company without any message has no idmsn to record, so the history line and the order's
  // message are skipped while the advance itself still commits.
  if (idmsn > 0) {
    // clang-format off
    ExecuteCommand(kSqlInserirHistoricoOS, {"codemp", CurrentCompanyID, "idos", idos, "iduser", CurrentUserID, "idmsn",
                                            idmsn, "obs", "Avançou para: " + nome});
    // clang-format on
    ExecuteCommand(kSqlMensagemDaOS, {"idmsn", idmsn, "idos", idos});
  }
  scope.Commit();
  return Ok("Workflow avançado com sucesso");
}

TServerResponsePtr TCommandOSRuntime::ProcessRetroceder(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  if (idos < 1) return Refusal("idos obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);

  TTransactionScope scope(*this);
  const TInstancia inst = ResolverInstancia(idos, true);
  if (inst.Id < 1) return Refusal("Esta OS não tem workflow iniciado");
  // Looks up the target from the stage read under the lock. A concluded instance is not refused
  // here, unlike in ProcessAvancar: stepping back is how it becomes active again.
  const json::array anterior = ExecuteQuery(kSqlEtapaAnterior, {"idetapa", inst.IdEtapa, "idmodelo", inst.IdModelo});
  if (anterior.empty()) return Refusal("A OS já está na primeira etapa");
  const json::object& etapa = anterior.front().as_object();
  const int32_t idetapa = RowInt32(etapa, "id");
  const std::string nome = JStr(etapa, "nome");
  const std::string statusOS = JStr(etapa, "status_os");

  // From here idetapa is the stage returned to and inst.IdEtapa the one being left. Going from
  // stage 12 to 11, the instance is set to 11, the open visit to 12 is closed and a new visit to
  // 11 is opened. inst still holds 12 after the update, which the closing statement needs.
  ExecuteCommand(kSqlVoltarInstancia, {"idetapa", idetapa, "idinstancia", inst.Id});
  ExecuteCommand(kSqlFecharEstado, {"coduser", CurrentUserID, "idinstancia", inst.Id, "idetapa", inst.IdEtapa});
  ExecuteCommand(kSqlAbrirEstado, {"idinstancia", inst.Id, "idetapa", idetapa, "coduser", CurrentUserID});
  ExecuteCommand(kSqlEventoRetrocesso,
                 {"idinstancia", inst.Id, "coduser", CurrentUserID, "descricao", "Retornou para: " + nome});
  // A stage without a status_os leaves the order's status as it was, instead of blanking it.
  if (!statusOS.empty()) ExecuteCommand(kSqlStatusDaOS, {"staos", statusOS, "idos", idos});
  scope.Commit();
  return Ok("Workflow retornou para " + nome, {{"idetapa", idetapa}});
}

// ---- models and reports -------------------------------------------------------

TServerResponsePtr TCommandOSRuntime::ProcessModelos(const json::object&) {
  // Lists the company's own models before the shared ones stored under codemp 0, each part sorted
  // by name. Models whose metadata names no 'aplicacao' count as service-order models.
  TRowListPtr modelos = ExecuteRows(kSqlModelosOS, {"codemp", CurrentCompanyID});
  int32_t padrao = 0;
  // The default model is optional information: a failed or empty read leaves padrao at 0 and the
  // list is still returned. The model query above has no such fallback, so its failure fails the
  // command.
  if (TSqlQueryResult r = SafeExecuteQuery(kSqlModeloPadraoOS, {"codemp", CurrentCompanyID});
      r.Success && !r.Data.empty())
    padrao = RowInt32(r.Data.front().as_object(), "idwf_os_modelo");
  auto reply = Ok("Modelos carregados");
  reply->AddWireMember("modelos", std::move(modelos));
  JAdd(reply->Data, "idwf_os_modelo", padrao);
  return reply;
}

TServerResponsePtr TCommandOSRuntime::ProcessDebug(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  if (idos < 1) return Refusal("idos obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  const TInstancia inst = ResolverInstancia(idos);
  // These names must equal the count aliases in kSqlDebug, because the same list fills the zeros
  // of the empty reply and copies the counts of the real one.
  static const char* const kContagens[] = {"campos", "respostas", "eventos", "anexos", "aprovacoes", "transicoes"};
  json::object data;
  if (inst.Id < 1) {
    data["instancia"] = 0;
    data["modelo"] = "sem workflow";
    data["etapa"] = "";
    for (const char* key : kContagens) data[key] = 0;
    return Ok("OS sem instância de workflow", std::move(data));
  }
  const json::array rows =
      ExecuteQuery(kSqlDebug, {"idmodelo", inst.IdModelo, "idetapa", inst.IdEtapa, "idinstancia", inst.Id});
  const json::object& r = rows.front().as_object();
  data["instancia"] = inst.Id;
  data["modelo"] = JStr(r, "modelo");
  data["etapa"] = JStr(r, "etapa");
  for (const char* key : kContagens) data[key] = JInt(r, key, 0);
  Logger().Info(fmt::format("[OSRuntime.debug] os={} inst={} modelo={} etapa={} campos={} resp={}", idos, inst.Id,
                            JStr(r, "modelo"), JStr(r, "etapa"), JInt(r, "campos", 0), JInt(r, "respostas", 0)));
  return Ok("", std::move(data));
}

TServerResponsePtr TCommandOSRuntime::ProcessIntegridade(const json::object& params) {
  const int32_t idos = GetIntField(params, "idos", 0);
  if (idos < 1) return Refusal("idos obrigatório");
  if (!AlcancaOS(idos)) return Refusal(kMsgOSNaoEncontrada);
  const TInstancia inst = ResolverInstancia(idos);
  if (inst.Id < 1)
    return Ok("Integridade FALHOU — sem instância",
              {{"ok", false}, {"problemas", json::array{"ERRO: OS não possui instância de workflow"}}});

  // One statement gathers all the facts, so the checks below compare numbers from a single
  // snapshot rather than from several reads between which rows could change.
  const json::array rows =
      ExecuteQuery(kSqlIntegridade, {"idmodelo", inst.IdModelo, "idetapa", inst.IdEtapa, "idinstancia", inst.Id});
  const json::object& r = rows.front().as_object();
  const int64_t campos = JInt(r, "campos", 0);
  const int64_t respostas = JInt(r, "respostas", 0);
  const int64_t transicoes = JInt(r, "transicoes", 0);
  // The instance was found a moment ago, so this is false only if its row vanished between the two
  // reads; the attachment and event checks below depend on it.
  const bool instanciaExiste = JBool(r, "instancia_existe", false);

  json::array problemas;
  auto AddProblema = [&problemas](std::string linha) { problemas.emplace_back(std::move(linha)); };
  if (!JBool(r, "modelo_ok", false))
    AddProblema(fmt::format("ERRO: Modelo {} não existe ou está inativo", inst.IdModelo));
  if (!JBool(r, "etapa_ok", false))
    AddProblema(fmt::format("ERRO: Etapa {} não pertence ao modelo {}", inst.IdEtapa, inst.IdModelo));
  // Compares totals over the whole model, not the current stage. With 12 active fields and 9
  // answers it reports 3 fields without an answer row (expected 12, found 9); with 9 fields and 12
  // answers the next check reports 3 orphans instead.
  if (campos - respostas > 0)
    AddProblema(fmt::format("AVISO: {} campo(s) sem linha de resposta (esperado {}, encontrado {})", campos - respostas,
                            campos, respostas));
  if (campos - respostas < 0)
    AddProblema(fmt::format("AVISO: {} resposta(s) órfã(s) sem campo correspondente", respostas - campos));
  // Catches what the totals hide: 10 fields and 10 answers look balanced even if 2 answers point
  // to inactive fields. When the totals differ as well, the same answers can add a line to each
  // check.
  if (const int64_t fora = JInt(r, "respostas_fora", 0); fora > 0)
    AddProblema(fmt::format("AVISO: {} resposta(s) apontam para campo inativo ou de outro modelo", fora));
  if (!instanciaExiste && JInt(r, "anexos", 0) > 0) AddProblema("ERRO: Anexos apontam para instância inexistente");
  if (!instanciaExiste && JInt(r, "eventos", 0) > 0) AddProblema("ERRO: Eventos apontam para instância inexistente");
  if (JBool(r, "aprovacoes_orfas", false)) AddProblema("AVISO: Aprovações pendentes referenciam transições inativas");
  // Any active transition out of the current stage counts, whatever it demands. A stage with none
  // adds this line, and so makes the result not ok.
  if (transicoes == 0) AddProblema("AVISO: Etapa atual não possui transições — workflow bloqueado");

  // Warnings count like errors: a single AVISO makes ok false. The size is taken now because
  // problemas is moved into the reply below, and argument evaluation order would not guarantee
  // that the message is formatted first.
  const bool ok = problemas.empty();
  const std::size_t total = problemas.size();
  Logger().Info(fmt::format("[OSRuntime.integridade] os={} ok={} problemas={}", idos, ok ? "true" : "false", total));
  return Ok(ok ? fmt::format("Workflow OK — {} respostas — integridade 100%", respostas)
               : fmt::format("Integridade FALHOU — {} problema(s)", total),
            {{"ok", ok},
             {"instancia", inst.Id},
             {"campos", campos},
             {"respostas", respostas},
             {"transicoes", transicoes},
             {"problemas", std::move(problemas)}});
}

}  // namespace velmar
