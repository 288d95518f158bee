// Stages and stage permissions. Reads reach the stages of the session
// company's own and shared models; every write requires the model to belong
// to the session company, and one of any other model is refused as not found
// before anything is written (the statements join the model again). Deleting a stage takes its fields, options, rules,
// permissions and transitions with it through the database's references.

#include "SQLDBComandos/Servicos/uCommandOSEtapa.h"

#include "Core/uPlatform.h"

namespace velmar {

namespace {

// The count is a subquery, so a stage with no active field still appears, with total_checklists 0.
// The statement has no company condition of its own: ProcessListar must have passed PodeLerModelo
// first. Stages sharing an ordem fall back to id, which keeps the list stable.
const char* const kSqlListarEtapas =
    "SELECT e.id, e.idmodelo, e.ordem, e.nome, e.descricao, e.cor, e.sigla, e.finaliza, e.entrega,"
    " (SELECT COUNT(*) FROM workflow.checklist c WHERE c.idetapa = e.id AND c.ativo) AS total_checklists"
    " FROM workflow.etapa e"
    " WHERE e.idmodelo = :idmodelo"
    " ORDER BY e.ordem, e.id";
// The stage is reached only through a model of the session company.
const char* const kSqlEtapaDaEmpresa = " AND idmodelo IN (SELECT id FROM workflow.modelo WHERE codemp = :codemp)";
// Leaves ordem alone; chosen when the request brings no positive ordem. It ends in its WHERE
// clause so that kSqlEtapaDaEmpresa, which starts with AND, can be appended.
const char* const kSqlAlterarEtapa =
    "UPDATE workflow.etapa SET nome = :nome, descricao = :descricao, cor = :cor, sigla = :sigla,"
    " finaliza = :finaliza, entrega = :entrega"
    " WHERE id = :id";
const char* const kSqlAlterarEtapaOrdem =
    "UPDATE workflow.etapa SET nome = :nome, descricao = :descricao, cor = :cor, sigla = :sigla,"
    " finaliza = :finaliza, entrega = :entrega, ordem = :ordem"
    " WHERE id = :id";
// The values are selected from the model's row, so a model of another company yields no row and
// nothing is inserted. With ordem 0 the stage goes to the end: positions 1, 2 and 5 give 6, and a
// model without stages gives 1. Any other ordem is stored as sent, without moving the other
// stages.
const char* const kSqlInserirEtapa =
    "INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega)"
    " SELECT m.id,"
    " CASE WHEN :ordem = 0"
    "  THEN (SELECT COALESCE(MAX(e.ordem), 0) + 1 FROM workflow.etapa e WHERE e.idmodelo = m.id)"
    "  ELSE :ordem END,"
    " :nome, :descricao, :cor, :sigla, :finaliza, :entrega"
    " FROM workflow.modelo m"
    " WHERE m.id = :idmodelo"
    " AND m.codemp = :codemp"
    " RETURNING id";
// Not to be run as it stands: without kSqlEtapaDaEmpresa appended it would reach the stage of any
// company. The same holds for kSqlOrdenarEtapa below.
const char* const kSqlExcluirEtapa = "DELETE FROM workflow.etapa WHERE id = :id";
const char* const kSqlOrdenarEtapa = "UPDATE workflow.etapa SET ordem = :ordem WHERE id = :id";

const char* const kSqlListarPermissoes =
    "SELECT id, idetapa, perfil, pode_visualizar, pode_editar, pode_aprovar, pode_avancar"
    " FROM workflow.etapa_permissao"
    " WHERE idetapa = :idetapa"
    " ORDER BY perfil, id";
// A permission row does not name its model, so the company is reached through the stage. The name
// idetapa is unqualified and fits only statements on etapa_permissao.
const char* const kSqlPermissaoDaEmpresa =
    " AND idetapa IN (SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo"
    " WHERE m.codemp = :codemp)";
// idetapa is not among the columns set, so an update cannot move a permission to another stage.
const char* const kSqlAlterarPermissao =
    "UPDATE workflow.etapa_permissao SET perfil = :perfil, pode_visualizar = :pode_visualizar,"
    " pode_editar = :pode_editar, pode_aprovar = :pode_aprovar, pode_avancar = :pode_avancar"
    " WHERE id = :id";
// Same pattern as the stage insert: the row comes from the joined stage and model, and a stage
// outside the session company produces none.
const char* const kSqlInserirPermissao =
    "INSERT INTO workflow.etapa_permissao (idetapa, perfil, pode_visualizar, pode_editar, pode_aprovar, pode_avancar)"
    " SELECT e.id, :perfil, :pode_visualizar, :pode_editar, :pode_aprovar, :pode_avancar"
    " FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo"
    " WHERE e.id = :idetapa"
    " AND m.codemp = :codemp"
    " RETURNING id";
const char* const kSqlExcluirPermissao = "DELETE FROM workflow.etapa_permissao WHERE id = :id";

const char* const kMsgModeloNaoEncontrado = "Modelo não encontrado";
const char* const kMsgEtapaNaoEncontrada = "Etapa não encontrada";
const char* const kMsgPermissaoNaoEncontrada = "Permissão não encontrada";

}  // namespace

// Dispatch gives back an empty pointer when no entry of the table matches, and only then is the
// refusal built. A new command needs an entry in the table and a method of this same signature.
TServerResponsePtr TCommandOSEtapa::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandOSEtapa> kActions[] = {
      {"os_modelo_etapa.listar", &TCommandOSEtapa::ProcessListar},
      {"os_modelo_etapa.salvar", &TCommandOSEtapa::ProcessSalvar},
      {"os_modelo_etapa.excluir", &TCommandOSEtapa::ProcessExcluir},
      {"os_modelo_etapa.reordenar", &TCommandOSEtapa::ProcessReordenar},
      {"os_modelo_etapa.permissao.listar", &TCommandOSEtapa::ProcessPermissaoListar},
      {"os_modelo_etapa.permissao.salvar", &TCommandOSEtapa::ProcessPermissaoSalvar},
      {"os_modelo_etapa.permissao.excluir", &TCommandOSEtapa::ProcessPermissaoExcluir},
  };
  if (TServerResponsePtr r = Dispatch(command, params, kActions)) return r;
  return Refusal("Comando não reconhecido: " + command);
}

TServerResponsePtr TCommandOSEtapa::ProcessListar(const json::object& params) {
  // A missing idmodelo reads as 0, so one test refuses absent, zero and negative ids alike.
  const int32_t idmodelo = GetIntField(params, "idmodelo", 0);
  if (idmodelo < 1) return Refusal("idmodelo obrigatório");
  if (!PodeLerModelo(TWorkflowAlvo::waModelo, idmodelo)) return Refusal(kMsgModeloNaoEncontrado);
  return Lista("etapas", kSqlListarEtapas, {"idmodelo", idmodelo});
}

// A positive id updates that stage; otherwise a stage is created in idmodelo. An update writes all
// the descriptive columns, so a flag the request omits is stored as false, not kept. On update
// idmodelo is not read, so a stage stays in its model.
TServerResponsePtr TCommandOSEtapa::ProcessSalvar(const json::object& params) {
  int32_t id = GetIntField(params, "id", 0);
  // Trimmed before the test, so a name made only of blanks is refused too.
  const std::string nome = Trim(JStr(params, "nome"));
  if (nome.empty()) return Refusal("Nome da etapa é obrigatório");
  const int32_t ordem = GetIntField(params, "ordem", 0);
  // clang-format off
  const TSqlParams p{"nome", nome, "descricao", Trim(JStr(params, "descricao")), "cor", Trim(JStr(params, "cor")),
                     "sigla", Trim(JStr(params, "sigla")), "finaliza", JBool(params, "finaliza", false),
                     "entrega", JBool(params, "entrega", false), "codemp", CurrentCompanyID};
  // clang-format on
  if (id > 0) {
    if (!PodeAlterarModelo(TWorkflowAlvo::waEtapa, id)) return Refusal(kMsgEtapaNaoEncontrada);
    TSqlParams u = p;
    u.insert(u.end(), {"id", id});
    // ordem is bound only together with the statement that has a place for it; both choices depend
    // on the same test, ordem > 0, and must change together.
    if (ordem > 0) u.insert(u.end(), {"ordem", ordem});
    ExecuteCommand(std::string(ordem > 0 ? kSqlAlterarEtapaOrdem : kSqlAlterarEtapa) + kSqlEtapaDaEmpresa, u);
    return Ok("Etapa atualizada", {{"id", id}});
  }
  const int32_t idmodelo = GetIntField(params, "idmodelo", 0);
  if (idmodelo < 1) return Refusal("idmodelo obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waModelo, idmodelo)) return Refusal(kMsgModeloNaoEncontrado);
  TSqlParams c = p;
  c.insert(c.end(), {"idmodelo", idmodelo, "ordem", ordem});
  // The next position is taken under the model's lock, so two stages
  // created at once do not share it.
  TTransactionScope scope(*this);
  // Must come before the insert, which reads MAX(ordem) itself. With a last position of 3, two
  // unlocked creations could both take 4; under the lock the second one finds 4 and takes 5. The
  // key carries the model id, so creations in different models do not wait for each other.
  LockKey("workflow.etapa.ordem." + std::to_string(idmodelo));
  const json::array rows = ExecuteQuery(kSqlInserirEtapa, c);
  scope.Commit();
  id = rows.empty() ? 0 : static_cast<int32_t>(JInt(rows.front().as_object(), "id", 0));
  return Ok("Etapa criada", {{"id", id}});
}

TServerResponsePtr TCommandOSEtapa::ProcessExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waEtapa, id)) return Refusal(kMsgEtapaNaoEncontrada);
  // The company condition is repeated inside the statement, so the delete stays within the session
  // company even if the model changed between the check above and this line.
  ExecuteCommand(std::string(kSqlExcluirEtapa) + kSqlEtapaDaEmpresa, {"id", id, "codemp", CurrentCompanyID});
  return Ok("Etapa excluída", {{"id", id}});
}

// Positions follow the order of the array: ids [12, 7, 9] give stage 12 position 1, stage 7
// position 2 and stage 9 position 3. Stages not listed keep their ordem, an id listed twice ends
// with its later position, and an empty array changes nothing.
TServerResponsePtr TCommandOSEtapa::ProcessReordenar(const json::object& params) {
  const json::array* ids = JArr(params, "ids");
  if (ids == nullptr) return Refusal("ids[] obrigatório");
  const std::string sql = std::string(kSqlOrdenarEtapa) + kSqlEtapaDaEmpresa;
  // Every stage is checked before the first write: all are reordered or none.
  for (const json::value& v : *ids)
    if (!PodeAlterarModelo(TWorkflowAlvo::waEtapa, json::value_to<int64_t>(v))) return Refusal(kMsgEtapaNaoEncontrada);
  // An exception in the middle of the loop leaves before Commit, so a half-renumbered model is not
  // stored. Entries that are not integers have already thrown in the checking loop, before the
  // transaction opens.
  TTransactionScope scope(*this);
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const int64_t id = json::value_to<int64_t>((*ids)[i]);
    ExecuteCommand(sql, {"ordem", static_cast<int32_t>(i + 1), "id", id, "codemp", CurrentCompanyID});
  }
  scope.Commit();
  return Ok("Etapas reordenadas");
}

TServerResponsePtr TCommandOSEtapa::ProcessPermissaoListar(const json::object& params) {
  const int32_t idetapa = GetIntField(params, "idetapa", 0);
  if (idetapa < 1) return Refusal("idetapa obrigatório");
  if (!PodeLerModelo(TWorkflowAlvo::waEtapa, idetapa)) return Refusal(kMsgEtapaNaoEncontrada);
  return Lista("permissoes", kSqlListarPermissoes, {"idetapa", idetapa});
}

// Follows the stage save: a positive id updates, anything else creates under idetapa. The flags
// default to a profile that may view and nothing more, and the defaults apply to updates as well:
// sending just id and perfil resets pode_editar, pode_aprovar and pode_avancar to false.
TServerResponsePtr TCommandOSEtapa::ProcessPermissaoSalvar(const json::object& params) {
  int32_t id = GetIntField(params, "id", 0);
  const std::string perfil = Trim(JStr(params, "perfil"));
  if (perfil.empty()) return Refusal("perfil obrigatório");
  // clang-format off
  TSqlParams p{"perfil", perfil,
               "pode_visualizar", JBool(params, "pode_visualizar", true),
               "pode_editar", JBool(params, "pode_editar", false),
               "pode_aprovar", JBool(params, "pode_aprovar", false),
               "pode_avancar", JBool(params, "pode_avancar", false),
               "codemp", CurrentCompanyID};
  // clang-format on
  if (id > 0) {
    // Checked through the permission's own id, since an update does not read idetapa; creation
    // below checks the stage instead.
    if (!PodeAlterarModelo(TWorkflowAlvo::waPermissao, id)) return Refusal(kMsgPermissaoNaoEncontrada);
    p.insert(p.end(), {"id", id});
    ExecuteCommand(std::string(kSqlAlterarPermissao) + kSqlPermissaoDaEmpresa, p);
    return Ok("Permissão atualizada", {{"id", id}});
  }
  const int32_t idetapa = GetIntField(params, "idetapa", 0);
  if (idetapa < 1) return Refusal("idetapa obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waEtapa, idetapa)) return Refusal(kMsgEtapaNaoEncontrada);
  // Exactly one of id or idetapa joins the shared parameters, matching the placeholder of the
  // statement that is run.
  p.insert(p.end(), {"idetapa", idetapa});
  const json::array rows = ExecuteQuery(kSqlInserirPermissao, p);
  id = rows.empty() ? 0 : static_cast<int32_t>(JInt(rows.front().as_object(), "id", 0));
  return Ok("Permissão criada", {{"id", id}});
}

TServerResponsePtr TCommandOSEtapa::ProcessPermissaoExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waPermissao, id)) return Refusal(kMsgPermissaoNaoEncontrada);
  ExecuteCommand(std::string(kSqlExcluirPermissao) + kSqlPermissaoDaEmpresa, {"id", id, "codemp", CurrentCompanyID});
  return Ok("Permissão excluída");
}

}  // namespace velmar
