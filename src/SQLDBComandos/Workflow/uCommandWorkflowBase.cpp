/*
 * Resolves a row id to the company that owns it and judges that company for the session. Two paths
 * share the EmpresaDaLinha reader: EmpresaAlcancavel answers yes or no for orders, instances,
 * approvals and attachments, and DonoDoModelo classifies designer rows by owner. Both refuse ids
 * below 1 before any query and look the owner up again on each call, so nothing is cached between
 * checks.
 */
#include "SQLDBComandos/Workflow/uCommandWorkflowBase.h"

#include "Core/uJson.h"

#include <climits>
#include <optional>

namespace velmar {

namespace {

const char* const kSqlEmpresaDaOS =
    "SELECT codemp"
    " FROM servico.os"
    " WHERE cod = :id";

// The company of an instance: its order's, its sales order's, else its model's.
const char* const kSqlEmpresaDaInstanciaColuna =
    "SELECT CASE i.entidade_tipo"
    " WHEN 'os' THEN (SELECT o.codemp FROM servico.os o WHERE o.cod = i.entidade_id)"
    " WHEN 'pedido' THEN (SELECT v.codemp FROM vendas.vnd v WHERE v.cod = i.entidade_id)"
    " ELSE (SELECT m.codemp FROM workflow.modelo m WHERE m.id = i.idmodelo)"
    " END AS codemp";
const std::string kSqlEmpresaDaInstancia = std::string(kSqlEmpresaDaInstanciaColuna) +
                                           " FROM workflow.instancia i"
                                           " WHERE i.id = :id";
// Inner joins mean an approval without its instance returns no row, which counts as not reachable.
const std::string kSqlEmpresaDaAprovacao = std::string(kSqlEmpresaDaInstanciaColuna) +
                                           " FROM workflow.aprovacao a"
                                           " JOIN workflow.instancia i ON i.id = a.idinstancia"
                                           " WHERE a.id = :id";
const std::string kSqlEmpresaDoAnexo = std::string(kSqlEmpresaDaInstanciaColuna) +
                                       " FROM workflow.anexo x"
                                       " JOIN workflow.instancia i ON i.id = x.idinstancia"
                                       " WHERE x.id = :id";

const char* const kSqlAnexoExiste = "SELECT id FROM workflow.anexo WHERE id = :id";

// The owning model's company of each designer row.
const char* SqlDonoDoModelo(TWorkflowAlvo alvo) {
  // Each query climbs from the row to its model through inner joins, so a broken link in the chain
  // gives no row and reads as absent.
  switch (alvo) {
    case TWorkflowAlvo::waModelo: return "SELECT m.codemp FROM workflow.modelo m WHERE m.id = :id";
    case TWorkflowAlvo::waEtapa:
      return "SELECT m.codemp"
             " FROM workflow.etapa e"
             " JOIN workflow.modelo m ON m.id = e.idmodelo"
             " WHERE e.id = :id";
    // A transition belongs to the model of its origin stage; the destination stage is not
    // consulted.
    case TWorkflowAlvo::waTransicao:
      return "SELECT m.codemp"
             " FROM workflow.transicao t"
             " JOIN workflow.etapa e ON e.id = t.idetapa_origem"
             " JOIN workflow.modelo m ON m.id = e.idmodelo"
             " WHERE t.id = :id";
    case TWorkflowAlvo::waCampo:
      return "SELECT m.codemp"
             " FROM workflow.checklist c"
             " JOIN workflow.etapa e ON e.id = c.idetapa"
             " JOIN workflow.modelo m ON m.id = e.idmodelo"
             " WHERE c.id = :id";
    case TWorkflowAlvo::waOpcao:
      return "SELECT m.codemp"
             " FROM workflow.checklist_opcao o"
             " JOIN workflow.checklist c ON c.id = o.iditem"
             " JOIN workflow.etapa e ON e.id = c.idetapa"
             " JOIN workflow.modelo m ON m.id = e.idmodelo"
             " WHERE o.id = :id";
    case TWorkflowAlvo::waRegra:
      return "SELECT m.codemp"
             " FROM workflow.checklist_regra r"
             " JOIN workflow.checklist c ON c.id = r.idchecklist"
             " JOIN workflow.etapa e ON e.id = c.idetapa"
             " JOIN workflow.modelo m ON m.id = e.idmodelo"
             " WHERE r.id = :id";
    case TWorkflowAlvo::waPermissao:
      return "SELECT m.codemp"
             " FROM workflow.etapa_permissao p"
             " JOIN workflow.etapa e ON e.id = p.idetapa"
             " JOIN workflow.modelo m ON m.id = e.idmodelo"
             " WHERE p.id = :id";
    // A component hangs from no model and carries its own company.
    case TWorkflowAlvo::waComponente: return "SELECT k.codemp FROM workflow.componente k WHERE k.id = :id";
  }
  // Reached for a value outside the enum: the query returns no row, so the target is judged
  // absent.
  return "SELECT NULL::integer AS codemp WHERE FALSE";
}

// "codemp" of the first row; nullopt without a row or for NULL.
std::optional<int64_t> EmpresaDaLinha(const json::array& rows) {
  // No row and a NULL company both give nullopt, so a caller that must tell them apart tests the
  // rows first, as DonoDoModelo does. A company that does not arrive as a JSON integer is treated
  // like NULL.
  if (rows.empty()) return std::nullopt;
  const json::value* v = rows.front().as_object().if_contains("codemp");
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  return v->get_int64();
}

}  // namespace

bool TCommandWorkflowBase::EmpresaAlcancavel(const std::string& sql, int64_t id) {
  if (id < 1) return false;
  const std::optional<int64_t> empresa = EmpresaDaLinha(ExecuteQuery(sql, {"id", id}));
  // The range is checked before the narrowing below: 4294967297 cut to 32 bits would become
  // company 1. Company 0 is refused here, although designer rows treat it as shared.
  if (!empresa || *empresa < 1 || *empresa > INT32_MAX) return false;
  // The session's own company passes without asking CanEnterCompany.
  return *empresa == CurrentCompanyID || CanEnterCompany(static_cast<int32_t>(*empresa));
}

// False covers both a missing order and one in a company the user may not enter, so the caller
// cannot tell which it was.
bool TCommandWorkflowBase::AlcancaOS(int64_t idos) { return EmpresaAlcancavel(kSqlEmpresaDaOS, idos); }

bool TCommandWorkflowBase::AlcancaInstancia(int64_t idinstancia) {
  return EmpresaAlcancavel(kSqlEmpresaDaInstancia, idinstancia);
}

bool TCommandWorkflowBase::AlcancaAprovacao(int64_t idaprovacao) {
  return EmpresaAlcancavel(kSqlEmpresaDaAprovacao, idaprovacao);
}

bool TCommandWorkflowBase::AlcancaAnexo(int64_t idanexo) { return EmpresaAlcancavel(kSqlEmpresaDoAnexo, idanexo); }

// No company is checked, so true grants no access; it serves to tell a missing attachment from one
// that AlcancaAnexo refused.
bool TCommandWorkflowBase::AnexoExiste(int64_t idanexo) {
  return !ExecuteQuery(kSqlAnexoExiste, {"id", idanexo}).empty();
}

TWorkflowDono TCommandWorkflowBase::DonoDoModelo(TWorkflowAlvo alvo, int64_t id) {
  if (id < 1) return TWorkflowDono::wdAusente;
  const json::array rows = ExecuteQuery(SqlDonoDoModelo(alvo), {"id", id});
  // Must come before EmpresaDaLinha is judged, or a missing row would be reported as another
  // company's.
  if (rows.empty()) return TWorkflowDono::wdAusente;
  const std::optional<int64_t> empresa = EmpresaDaLinha(rows);
  // For session company 3, a row of company 3 is own, 0 is shared, and 5 or NULL is foreign,
  // neither readable nor changeable. Own is tested first, so in a session of company 0 the shared
  // rows count as its own and may be changed.
  if (empresa && *empresa == CurrentCompanyID) return TWorkflowDono::wdProprio;
  if (empresa && *empresa == 0) return TWorkflowDono::wdCompartilhado;
  return TWorkflowDono::wdAlheio;
}

}  // namespace velmar
