// Checklist fields, options, rules, components and field types. Reads reach
// rows of the session company's own and shared models (and components); a
// write of a row of any other model is refused as not found before anything
// is written, and its statement still joins the row up to the model and
// requires the model to be one of the session company's own.

#include "SQLDBComandos/Servicos/uCommandOSChecklist.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Servicos/uCommandOSModelo.h"

namespace velmar {

namespace {

// One entry of the field type catalogue that ProcessCampoTipoListar sends to the client. Tipo is
// the text that goes into the `tipo` column of a field, while Label, Icone and Descricao are for
// display only. The pointers refer to string literals, so an entry owns no memory.
struct TCampoTipo {
  const char* Tipo;
  const char* Label;
  const char* Icone;
  const char* Descricao;
  bool TemOpcoes;
  bool TemConfig;
};

// Entries are answered in the order written here, so moving one changes what the client receives.
// "lista" is the only type flagged with TemOpcoes. "checkbox" is also the default that
// ProcessSalvar and ProcessComponenteAplicar use for an empty type, so renaming it here means
// changing both of them.
const TCampoTipo CAMPO_TIPOS[] = {
    {"checkbox", "Checkbox", "CheckSquare", "Marcação sim/não", false, false},
    {"texto", "Texto", "Type", "Campo de texto curto", false, true},
    {"texto_grande", "Texto Longo", "AlignLeft", "Área de texto (laudo, observação)", false, true},
    {"numero", "Número", "Hash", "Valor numérico", false, true},
    {"moeda", "Moeda", "DollarSign", "Valor monetário R$", false, false},
    {"data", "Data", "Calendar", "Seletor de data", false, false},
    {"hora", "Hora", "Clock", "Seletor de hora", false, false},
    {"lista", "Lista", "List", "Seleção em opções pré-definidas", true, false},
    {"foto", "Foto", "Camera", "Captura ou upload de imagem", false, true},
    {"assinatura", "Assinatura", "PenLine", "Pad de assinatura digital", false, false},
    {"barcode", "Código de Barras", "Barcode", "Leitura de código de barras", false, true},
    {"qrcode", "QR Code", "QrCode", "Leitura de QR Code", false, false},
    {"gps", "GPS", "MapPin", "Captura de localização GPS", false, false},
};

// Conditions that keep a write inside the session company's own models.
const char* const kSqlEtapaDaEmpresa =
    "SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo WHERE m.codemp = :codemp";
// Used as a subquery inside IN (...), so it must keep returning a single id column, and each
// statement that embeds it must bind :codemp. It climbs from field to stage to model because the
// company is read from the model. Option and rule statements compare their parent field's id with
// it.
const char* const kSqlCampoDaEmpresa =
    "SELECT c.id FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa"
    " JOIN workflow.modelo m ON m.id = e.idmodelo WHERE m.codemp = :codemp";

// Answers active fields only, with the counts taken by subqueries so that options and rules don't
// multiply the rows. A field with 3 options, 2 active rules and 1 removed rule gives total_opcoes
// 3 and total_regras 2. A NULL config comes back as the text 'null', which is still valid JSON.
const char* const kSqlListarCampos =
    "SELECT c.id, c.idetapa, c.ordem, c.nome, c.descricao, c.tipo, c.obrigatorio,"
    " COALESCE(c.config::text, 'null') AS config, c.ativo,"
    " (SELECT COUNT(DISTINCT o.id) FROM workflow.checklist_opcao o WHERE o.iditem = c.id) AS total_opcoes,"
    " (SELECT COUNT(DISTINCT r.id) FROM workflow.checklist_regra r WHERE r.idchecklist = c.id AND r.ativo)"
    " AS total_regras"
    " FROM workflow.checklist c"
    " WHERE c.idetapa = :idetapa"
    " AND c.ativo"
    " ORDER BY c.ordem, c.id";
// Writes the whole record except its stage, so the caller has to send each value again: an omitted
// `ordem` is stored as 0 and an omitted `ativo` as TRUE. Setting ativo to TRUE also brings back a
// field taken out by kSqlRemoverCampo.
const std::string kSqlAlterarCampo =
    std::string(
        "UPDATE workflow.checklist SET nome = :nome, descricao = :descricao, tipo = :tipo, obrigatorio = :obrigatorio,"
        " config = CAST(:config AS jsonb), ativo = :ativo, ordem = :ordem"
        " WHERE id = :id"
        " AND idetapa IN (") +
    kSqlEtapaDaEmpresa + ")";
// INSERT ... SELECT rather than VALUES, so a stage outside the company yields no source row:
// nothing is inserted and no id is returned. An :ordem of 0 means "append": with positions 1, 2
// and 5 the new field gets 6, and in an empty stage it gets 1. Removed fields still count towards
// the maximum.
const std::string kSqlInserirCampo =
    std::string(
        "INSERT INTO workflow.checklist (idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)"
        " SELECT e.id,"
        " CASE WHEN :ordem = 0"
        "  THEN (SELECT COALESCE(MAX(c.ordem), 0) + 1 FROM workflow.checklist c WHERE c.idetapa = e.id)"
        "  ELSE :ordem END,"
        " :nome, :descricao, :tipo, :obrigatorio, CAST(:config AS jsonb), :ativo"
        " FROM workflow.etapa e"
        " WHERE e.id = :idetapa"
        " AND e.id IN (") +
    kSqlEtapaDaEmpresa +
    ")"
    " RETURNING id";
// A removed field keeps its row, options and rules; it only drops out of kSqlListarCampos, which
// filters on ativo.
const std::string kSqlRemoverCampo =
    std::string("UPDATE workflow.checklist SET ativo = FALSE WHERE id = :id AND id IN (") + kSqlCampoDaEmpresa + ")";
// Touches the position alone, so reordering can't overwrite other edits to the field.
const std::string kSqlOrdenarCampo =
    std::string("UPDATE workflow.checklist SET ordem = :ordem WHERE id = :id AND id IN (") + kSqlCampoDaEmpresa + ")";

// The id breaks ties between options that share a position, which keeps the list order stable.
const char* const kSqlListarOpcoes =
    "SELECT id, iditem, ordem, valor, label, cor"
    " FROM workflow.checklist_opcao"
    " WHERE iditem = :iditem"
    " ORDER BY ordem, id";
// The option stays with its field: iditem is only a condition here, never a new value. As with
// fields, an omitted `ordem` is written as 0.
const std::string kSqlAlterarOpcao =
    std::string(
        "UPDATE workflow.checklist_opcao SET valor = :valor, label = :label, cor = :cor, ordem = :ordem"
        " WHERE id = :id"
        " AND iditem IN (") +
    kSqlCampoDaEmpresa + ")";
// Follows the same pattern as kSqlInserirCampo, with positions counted per field: :ordem 0 takes
// the highest plus one, and a field outside the company inserts nothing.
const std::string kSqlInserirOpcao =
    std::string(
        "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor)"
        " SELECT c.id,"
        " CASE WHEN :ordem = 0"
        "  THEN (SELECT COALESCE(MAX(o.ordem), 0) + 1 FROM workflow.checklist_opcao o WHERE o.iditem = c.id)"
        "  ELSE :ordem END,"
        " :valor, :label, :cor"
        " FROM workflow.checklist c"
        " WHERE c.id = :iditem"
        " AND c.id IN (") +
    kSqlCampoDaEmpresa +
    ")"
    " RETURNING id";
// Unlike fields and rules, an option has its row really deleted, so this can't be undone by
// setting a flag.
const std::string kSqlExcluirOpcao =
    std::string("DELETE FROM workflow.checklist_opcao WHERE id = :id AND iditem IN (") + kSqlCampoDaEmpresa + ")";

// LEFT JOINs keep a rule whose source or target field is NULL, with a null name in the answer; an
// inner join would hide it. The names are read without a filter on ativo, so a rule still shows
// the name of a field that was since removed.
const char* const kSqlListarRegras =
    "SELECT r.id, r.idchecklist, r.campo_origem, r.operador, r.valor, r.acao, r.campo_alvo,"
    " COALESCE(r.config::text, 'null') AS config, r.ativo, r.ordem,"
    " co.nome AS nome_campo_origem, ca.nome AS nome_campo_alvo"
    " FROM workflow.checklist_regra r"
    " LEFT JOIN workflow.checklist co ON co.id = r.campo_origem"
    " LEFT JOIN workflow.checklist ca ON ca.id = r.campo_alvo"
    " WHERE r.idchecklist = :idchecklist"
    " AND r.ativo"
    " ORDER BY r.ordem, r.id";
// The request uses 0 for "no field", which NULLIF turns into NULL so that no reference to a field
// 0 is stored. The owning field, ativo and ordem are left as they are.
const std::string kSqlAlterarRegra =
    std::string(
        "UPDATE workflow.checklist_regra SET campo_origem = NULLIF(:campo_origem, 0), operador = :operador,"
        " valor = :valor, acao = :acao, campo_alvo = NULLIF(:campo_alvo, 0), config = CAST(:config AS jsonb)"
        " WHERE id = :id"
        " AND idchecklist IN (") +
    kSqlCampoDaEmpresa + ")";
// A new rule starts active, and an empty operator is stored as NULL. No position is named in the
// column list, so `ordem` gets whatever default the table gives it.
const std::string kSqlInserirRegra =
    std::string(
        "INSERT INTO workflow.checklist_regra (idchecklist, campo_origem, operador, valor, acao, campo_alvo, config,"
        " ativo)"
        " SELECT c.id, NULLIF(:campo_origem, 0), NULLIF(:operador, ''), :valor, :acao, NULLIF(:campo_alvo, 0),"
        " CAST(:config AS jsonb), TRUE"
        " FROM workflow.checklist c"
        " WHERE c.id = :idchecklist"
        " AND c.id IN (") +
    kSqlCampoDaEmpresa +
    ")"
    " RETURNING id";
// Keeps the row and hides it from both kSqlListarRegras and the total_regras count.
const std::string kSqlRemoverRegra =
    std::string("UPDATE workflow.checklist_regra SET ativo = FALSE WHERE id = :id AND idchecklist IN (") +
    kSqlCampoDaEmpresa + ")";

// Components of company 0 are offered to all companies. Sorting by codemp descending puts the
// company's own, with a positive number, ahead of those shared ones. An empty :categoria switches
// the category filter off.
const char* const kSqlListarComponentes =
    "SELECT k.id, k.codemp, k.categoria, k.nome, k.descricao, k.icone,"
    " (SELECT COUNT(*) FROM workflow.componente_campo f WHERE f.idcomp = k.id) AS total_campos"
    " FROM workflow.componente k"
    " WHERE (k.codemp = :codemp OR k.codemp = 0)"
    " AND k.ativo"
    " AND (:categoria = '' OR k.categoria = :categoria)"
    " ORDER BY k.codemp DESC, k.categoria, k.nome, k.id";
// Serves both the component lookup and the copy into a stage, so its order is also the order in
// which the copied fields are numbered.
const char* const kSqlCamposDoComponente =
    "SELECT id, ordem, nome, descricao, tipo, obrigatorio, COALESCE(config::text, 'null') AS config"
    " FROM workflow.componente_campo"
    " WHERE idcomp = :idcomp"
    " ORDER BY ordem, id";
// An existence test: it returns one row when the stage belongs to a model of the session company,
// and none otherwise.
const std::string kSqlEtapaPropria =
    std::string("SELECT id FROM workflow.etapa WHERE id = :idetapa AND id IN (") + kSqlEtapaDaEmpresa + ")";
// Includes inactive fields, as kSqlInserirCampo does, so a new number never repeats that of a
// removed field. A stage without fields gives 0.
const char* const kSqlMaiorOrdemDaEtapa =
    "SELECT COALESCE(MAX(ordem), 0) FROM workflow.checklist WHERE idetapa = :idetapa";
// Plain VALUES with no company condition of its own, so kSqlEtapaPropria must have confirmed the
// stage before this runs.
const char* const kSqlAplicarCampo =
    "INSERT INTO workflow.checklist (idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)"
    " VALUES (:idetapa, :ordem, :nome, :descricao, :tipo, :obrigatorio, CAST(:config AS jsonb), TRUE)";

const char* const kMsgEtapaNaoEncontrada = "Etapa não encontrada";
const char* const kMsgItemNaoEncontrado = "Item não encontrado";
const char* const kMsgOpcaoNaoEncontrada = "Opção não encontrada";
const char* const kMsgRegraNaoEncontrada = "Regra não encontrada";
const char* const kMsgComponenteNaoEncontrado = "Componente não encontrado";

// Reads the id from a RETURNING result. No rows means the statement inserted nothing, and that
// becomes 0.
int32_t IdOrZero(const json::array& rows) {
  return rows.empty() ? 0 : static_cast<int32_t>(JInt(rows.front().as_object(), "id", 0));
}

}  // namespace

TServerResponsePtr TCommandOSChecklist::Execute(const std::string& command, const json::object& params) {
  // Maps each command name to its handler. A new command becomes reachable only once it has an
  // entry here.
  static constexpr TAction<TCommandOSChecklist> kActions[] = {
      {"os_checklist.listar", &TCommandOSChecklist::ProcessListar},
      {"os_checklist.salvar", &TCommandOSChecklist::ProcessSalvar},
      {"os_checklist.excluir", &TCommandOSChecklist::ProcessExcluir},
      {"os_checklist.reordenar", &TCommandOSChecklist::ProcessReordenar},
      {"os_checklist_opcao.listar", &TCommandOSChecklist::ProcessOpcaoListar},
      {"os_checklist_opcao.salvar", &TCommandOSChecklist::ProcessOpcaoSalvar},
      {"os_checklist_opcao.excluir", &TCommandOSChecklist::ProcessOpcaoExcluir},
      {"os_checklist_regra.listar", &TCommandOSChecklist::ProcessRegraListar},
      {"os_checklist_regra.salvar", &TCommandOSChecklist::ProcessRegraSalvar},
      {"os_checklist_regra.excluir", &TCommandOSChecklist::ProcessRegraExcluir},
      {"os_componente.listar", &TCommandOSChecklist::ProcessComponenteListar},
      {"os_componente.buscar", &TCommandOSChecklist::ProcessComponenteBuscar},
      {"os_componente.aplicar", &TCommandOSChecklist::ProcessComponenteAplicar},
      {"os_campo_tipo.listar", &TCommandOSChecklist::ProcessCampoTipoListar},
  };
  // A null result means no entry matched, and only then does the refusal below answer.
  if (TServerResponsePtr r = Dispatch(command, params, kActions)) return r;
  return Refusal("Comando não reconhecido: " + command);
}

// ---- Fields ----------------------------------------------------------------------

TServerResponsePtr TCommandOSChecklist::ProcessListar(const json::object& params) {
  const int32_t idetapa = GetIntField(params, "idetapa", 0);
  // Covers a missing stage as well as zero and negative ids, since the default is 0.
  if (idetapa < 1) return Refusal("idetapa obrigatório");
  // Listing asks for read access only, so shared models can be shown; the saving and removing
  // methods ask PodeAlterarModelo instead.
  if (!PodeLerModelo(TWorkflowAlvo::waEtapa, idetapa)) return Refusal(kMsgEtapaNaoEncontrada);
  return Lista("checklists", kSqlListarCampos, {"idetapa", idetapa});
}

TServerResponsePtr TCommandOSChecklist::ProcessSalvar(const json::object& params) {
  // A positive id selects the update; zero, negative or missing creates a field. Both ways share
  // the parameters built below, and each adds the one key its own statement needs.
  int32_t id = GetIntField(params, "id", 0);
  const std::string nome = Trim(JStr(params, "nome"));
  if (nome.empty()) return Refusal("Nome do item é obrigatório");
  std::string tipo = Trim(JStr(params, "tipo"));
  if (tipo.empty()) tipo = "checkbox";
  // clang-format off
  TSqlParams p{"nome", nome, "descricao", Trim(JStr(params, "descricao")), "tipo", tipo,
               "obrigatorio", JBool(params, "obrigatorio", false), "ativo", JBool(params, "ativo", true),
               "ordem", GetIntField(params, "ordem", 0), "config", WorkflowConfigText(params, "config", false),
               "codemp", CurrentCompanyID};
  // clang-format on
  if (id > 0) {
    // On an edit the right is checked through the field itself, and any `idetapa` in the request
    // is ignored.
    if (!PodeAlterarModelo(TWorkflowAlvo::waCampo, id)) return Refusal(kMsgItemNaoEncontrado);
    p.insert(p.end(), {"id", id});
    ExecuteCommand(kSqlAlterarCampo, p);
    return Ok("Item atualizado", {{"id", id}});
  }
  const int32_t idetapa = GetIntField(params, "idetapa", 0);
  if (idetapa < 1) return Refusal("idetapa obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waEtapa, idetapa)) return Refusal(kMsgEtapaNaoEncontrada);
  p.insert(p.end(), {"idetapa", idetapa});
  TTransactionScope scope(*this);
  // The insert reads the highest position and then uses it, so two simultaneous creations could
  // both read 5 and both store 6. The key is per stage and must stay identical to the one in
  // ProcessComponenteAplicar, which numbers the same rows.
  LockKey("workflow.checklist.ordem." + std::to_string(idetapa));
  id = IdOrZero(ExecuteQuery(kSqlInserirCampo, p));
  scope.Commit();
  return Ok("Item criado", {{"id", id}});
}

TServerResponsePtr TCommandOSChecklist::ProcessExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waCampo, id)) return Refusal(kMsgItemNaoEncontrado);
  ExecuteCommand(kSqlRemoverCampo, {"id", id, "codemp", CurrentCompanyID});
  return Ok("Item removido", {{"id", id}});
}

TServerResponsePtr TCommandOSChecklist::ProcessReordenar(const json::object& params) {
  // The array holds the field ids in their wanted order. An empty array changes nothing and still
  // succeeds, and fields left out keep their old positions.
  const json::array* ids = JArr(params, "ids");
  if (ids == nullptr) return Refusal("ids[] obrigatório");
  // Every field is checked before the first write: all are reordered or none.
  for (const json::value& v : *ids)
    if (!PodeAlterarModelo(TWorkflowAlvo::waCampo, json::value_to<int64_t>(v))) return Refusal(kMsgItemNaoEncontrado);
  // Keeps the new positions together: if one update fails, the earlier ones are not committed
  // either.
  TTransactionScope scope(*this);
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const int64_t id = json::value_to<int64_t>((*ids)[i]);
    // Positions start at 1: ids [12, 5, 8] store 1, 2 and 3. A repeated id keeps its last place,
    // so [7, 9, 7] leaves 9 at 2 and 7 at 3.
    ExecuteCommand(kSqlOrdenarCampo, {"ordem", static_cast<int32_t>(i + 1), "id", id, "codemp", CurrentCompanyID});
  }
  scope.Commit();
  return Ok("Itens reordenados");
}

// ---- Options ---------------------------------------------------------------------

TServerResponsePtr TCommandOSChecklist::ProcessOpcaoListar(const json::object& params) {
  const int32_t iditem = GetIntField(params, "iditem", 0);
  if (iditem < 1) return Refusal("iditem obrigatório");
  if (!PodeLerModelo(TWorkflowAlvo::waCampo, iditem)) return Refusal(kMsgItemNaoEncontrado);
  return Lista("opcoes", kSqlListarOpcoes, {"iditem", iditem});
}

TServerResponsePtr TCommandOSChecklist::ProcessOpcaoSalvar(const json::object& params) {
  int32_t id = GetIntField(params, "id", 0);
  const std::string label = Trim(JStr(params, "label"));
  if (label.empty()) return Refusal("label obrigatório");
  std::string valor = Trim(JStr(params, "valor"));
  // The label doubles as the stored value when none is sent: label "Sim" alone gives valor "Sim".
  if (valor.empty()) valor = label;
  // clang-format off
  TSqlParams p{"valor", valor, "label", label, "cor", Trim(JStr(params, "cor")),
               "ordem", GetIntField(params, "ordem", 0), "codemp", CurrentCompanyID};
  // clang-format on
  if (id > 0) {
    // Checked through the option's own id; `iditem` is read only when creating.
    if (!PodeAlterarModelo(TWorkflowAlvo::waOpcao, id)) return Refusal(kMsgOpcaoNaoEncontrada);
    p.insert(p.end(), {"id", id});
    ExecuteCommand(kSqlAlterarOpcao, p);
    return Ok("Opção atualizada", {{"id", id}});
  }
  const int32_t iditem = GetIntField(params, "iditem", 0);
  if (iditem < 1) return Refusal("iditem obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waCampo, iditem)) return Refusal(kMsgItemNaoEncontrado);
  p.insert(p.end(), {"iditem", iditem});
  TTransactionScope scope(*this);
  // Serialises the numbering of one field's options. The prefix differs from the key used for
  // fields, so field 7 and stage 7 don't wait for each other.
  LockKey("workflow.checklist_opcao.ordem." + std::to_string(iditem));
  id = IdOrZero(ExecuteQuery(kSqlInserirOpcao, p));
  scope.Commit();
  return Ok("Opção criada", {{"id", id}});
}

TServerResponsePtr TCommandOSChecklist::ProcessOpcaoExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waOpcao, id)) return Refusal(kMsgOpcaoNaoEncontrada);
  ExecuteCommand(kSqlExcluirOpcao, {"id", id, "codemp", CurrentCompanyID});
  return Ok("Opção excluída");
}

// ---- Rules -----------------------------------------------------------------------

TServerResponsePtr TCommandOSChecklist::ProcessRegraListar(const json::object& params) {
  const int32_t idchecklist = GetIntField(params, "idchecklist", 0);
  if (idchecklist < 1) return Refusal("idchecklist obrigatório");
  // Rules are looked up by the field that owns them, which need not be their source or target
  // field.
  if (!PodeLerModelo(TWorkflowAlvo::waCampo, idchecklist)) return Refusal(kMsgItemNaoEncontrado);
  return Lista("regras", kSqlListarRegras, {"idchecklist", idchecklist});
}

TServerResponsePtr TCommandOSChecklist::ProcessRegraSalvar(const json::object& params) {
  int32_t id = GetIntField(params, "id", 0);
  // The default applies when `acao` is absent. One that is sent but blank trims to empty and is
  // refused on the next line.
  const std::string acao = Trim(JStr(params, "acao", "mostrar"));
  if (acao.empty()) return Refusal("acao obrigatória");
  // clang-format off
  TSqlParams p{"campo_origem", GetIntField(params, "campo_origem", 0),
               "operador", Trim(JStr(params, "operador", "=")),
               "valor", Trim(JStr(params, "valor")),
               "acao", acao,
               "campo_alvo", GetIntField(params, "campo_alvo", 0),
               "config", WorkflowConfigText(params, "config", false),
               "codemp", CurrentCompanyID};
  // clang-format on
  if (id > 0) {
    // The rule's own id decides the right to change it; campo_origem and campo_alvo take no part
    // in this check.
    if (!PodeAlterarModelo(TWorkflowAlvo::waRegra, id)) return Refusal(kMsgRegraNaoEncontrada);
    p.insert(p.end(), {"id", id});
    ExecuteCommand(kSqlAlterarRegra, p);
    return Ok("Regra atualizada", {{"id", id}});
  }
  const int32_t idchecklist = GetIntField(params, "idchecklist", 0);
  if (idchecklist < 1) return Refusal("idchecklist obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waCampo, idchecklist)) return Refusal(kMsgItemNaoEncontrado);
  p.insert(p.end(), {"idchecklist", idchecklist});
  // Needs no lock or explicit transaction, unlike fields and options: it is a single statement and
  // computes no position from existing rows.
  id = IdOrZero(ExecuteQuery(kSqlInserirRegra, p));
  return Ok("Regra criada", {{"id", id}});
}

TServerResponsePtr TCommandOSChecklist::ProcessRegraExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waRegra, id)) return Refusal(kMsgRegraNaoEncontrada);
  ExecuteCommand(kSqlRemoverRegra, {"id", id, "codemp", CurrentCompanyID});
  return Ok("Regra removida");
}

// ---- Components ------------------------------------------------------------------

TServerResponsePtr TCommandOSChecklist::ProcessComponenteListar(const json::object& params) {
  const std::string categoria = Trim(JStr(params, "categoria"));
  return Lista("componentes", kSqlListarComponentes, {"codemp", CurrentCompanyID, "categoria", categoria});
}

TServerResponsePtr TCommandOSChecklist::ProcessComponenteBuscar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  if (!PodeLerModelo(TWorkflowAlvo::waComponente, id)) return Refusal(kMsgComponenteNaoEncontrado);
  return Lista("campos", kSqlCamposDoComponente, {"idcomp", id});
}

TServerResponsePtr TCommandOSChecklist::ProcessComponenteAplicar(const json::object& params) {
  const int32_t idcomp = GetIntField(params, "idcomp", 0);
  const int32_t idetapa = GetIntField(params, "idetapa", 0);
  if (idcomp < 1 || idetapa < 1) return Refusal("idcomp e idetapa são obrigatórios");
  // The two checks differ on purpose: the stage is written and must be the company's own, whereas
  // the component is only read and may be a shared one.
  if (!PodeAlterarModelo(TWorkflowAlvo::waEtapa, idetapa)) return Refusal(kMsgEtapaNaoEncontrada);
  if (!PodeLerModelo(TWorkflowAlvo::waComponente, idcomp)) return Refusal(kMsgComponenteNaoEncontrado);

  // One transaction covers the numbering and all the copies, so a failure halfway leaves no partly
  // applied component.
  TTransactionScope scope(*this);
  // Shares its key with ProcessSalvar, and has to be taken before the maximum is read; otherwise a
  // field created in between could receive the same position.
  LockKey("workflow.checklist.ordem." + std::to_string(idetapa));
  // Copied fields go after the existing ones. With a highest position of 4, a component of three
  // fields takes 5, 6 and 7.
  int64_t contador = ExecuteScalar(kSqlMaiorOrdemDaEtapa, {"idetapa", idetapa}).AsInt64();
  // A stage of a shared or another company's model gets nothing.
  if (!ExecuteQuery(kSqlEtapaPropria, {"idetapa", idetapa, "codemp", CurrentCompanyID}).empty()) {
    // Each field is copied by value and no component id is stored with it, so later changes to the
    // component don't reach the stage. Applying the same component twice adds its fields twice.
    for (const json::value& v : ExecuteQuery(kSqlCamposDoComponente, {"idcomp", idcomp})) {
      const json::object& f = v.as_object();
      ++contador;
      std::string tipo = JStr(f, "tipo");
      if (tipo.empty()) tipo = "checkbox";
      // clang-format off
      ExecuteCommand(kSqlAplicarCampo, {"idetapa", idetapa, "ordem", contador, "nome", JStr(f, "nome"),
                                        "descricao", JStr(f, "descricao"), "tipo", tipo,
                                        "obrigatorio", JBool(f, "obrigatorio", false),
                                        "config", WorkflowConfigText(f, "config", true)});
      // clang-format on
    }
  }
  scope.Commit();
  return Ok("Componente aplicado à etapa com sucesso", {{"total_campos", contador}});
}

// ---- Field types -----------------------------------------------------------------

TServerResponsePtr TCommandOSChecklist::ProcessCampoTipoListar(const json::object&) {
  json::array tipos;
  // Answers from the constant table without touching the database, so the request parameters are
  // not used and the result is the same for each company.
  for (const TCampoTipo& t : CAMPO_TIPOS) {
    json::object o;
    o["tipo"] = t.Tipo;
    o["label"] = t.Label;
    o["icone"] = t.Icone;
    o["descricao"] = t.Descricao;
    o["tem_opcoes"] = t.TemOpcoes;
    o["tem_config"] = t.TemConfig;
    tipos.push_back(std::move(o));
  }
  return Ok("", {{"tipos", std::move(tipos)}});
}

}  // namespace velmar
