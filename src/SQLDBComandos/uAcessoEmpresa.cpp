/*
 * Answers whether a user may enter a company and which company a customer belongs to, through
 * queries on the caller's command object. ConsultarAcessoEmpresa looks for the user's own access
 * row first and counts access through the group only when there is none. ConcederAcessoGrupo
 * writes the row that turns such group access into a direct one.
 */
#include "SQLDBComandos/uAcessoEmpresa.h"

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

namespace {

const char* const kSqlAcessoEmpresa =
    "SELECT cod_empresa, status"
    " FROM usuario.acesso_empresa"
    " WHERE cod_user = :user_cod"
    " AND cod_empresa = :empresa_cod";

// e2 is the target and e1 a company the user has an active row for. With rows for companies 5 and
// 6 in the target's group the count is 2. The test on idcliente keeps companies without a group
// from counting as one.
const char* const kSqlContarAcessoGrupo =
    "SELECT COUNT(*)"
    " FROM usuario.acesso_empresa ae"
    " INNER JOIN public.empresa e1 ON e1.cod = ae.cod_empresa"
    " INNER JOIN public.empresa e2 ON e2.idcliente = e1.idcliente"
    " AND e2.cod = :target"
    " WHERE ae.cod_user = :uid"
    " AND ae.status = TRUE"
    " AND e1.idcliente > 0";

const char* const kSqlConcederAcesso =
    "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)"
    " VALUES (:uid, :eid, TRUE)";

// Shared customers and null or negative codes all become 0, so a null scalar can only mean that no
// customer matched.
const char* const kSqlEmpresaDoCliente =
    "SELECT CASE WHEN COALESCE(cmpemp, FALSE) THEN 0 ELSE GREATEST(COALESCE(codemp, 0), 0) END AS codemp"
    " FROM geral.clientes"
    " WHERE cod = :codcli";

}  // namespace

TAcessoEmpresa ConsultarAcessoEmpresa(TCommandBase& cmd, int32_t userId, int32_t companyId) {
  const json::array rows = cmd.RunQuery(kSqlAcessoEmpresa, {"user_cod", userId, "empresa_cod", companyId});
  // An existing row settles it: a deactivated one keeps the user out even when the group would let
  // them in.
  if (!rows.empty()) {
    const json::object& row = rows.front().as_object();
    return JBool(row, "status", false) ? TAcessoEmpresa::aeAtivo : TAcessoEmpresa::aeDesativado;
  }
  return ContarAcessoGrupo(cmd, userId, companyId) >= 1 ? TAcessoEmpresa::aeGrupo : TAcessoEmpresa::aeNegado;
}

int64_t ContarAcessoGrupo(TCommandBase& cmd, int32_t userId, int32_t companyId) {
  return cmd.ExecuteScalar(kSqlContarAcessoGrupo, {"target", companyId, "uid", userId}).AsInt64();
}

void ConcederAcessoGrupo(TCommandBase& cmd, int32_t userId, int32_t companyId) {
  cmd.RunCommand(kSqlConcederAcesso, {"uid", userId, "eid", companyId});
}

std::optional<int32_t> EmpresaDoCliente(TCommandBase& cmd, int32_t codcli) {
  if (codcli < 1) return std::nullopt;
  const TSqlValue codemp = cmd.ExecuteScalar(kSqlEmpresaDoCliente, {"codcli", codcli});
  if (codemp.IsNull()) return std::nullopt;
  return codemp.AsInt();
}

}  // namespace velmar
