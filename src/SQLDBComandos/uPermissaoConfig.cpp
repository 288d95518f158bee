/*
 * Answers the settings permission with one query that returns a row only when the user exists and
 * qualifies; no row means refusal.
 */
#include "SQLDBComandos/uPermissaoConfig.h"

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

namespace {

// A rights row whose salvar is false refuses even when md_config is true; the flag counts only
// when salvar is null or the row is missing.
const char* const kSqlPermissaoConfig =
    "SELECT 1"
    " FROM usuario.\"user\" u"
    " WHERE u.cod=:usr"
    " AND (LOWER(TRIM(u.login)) IN ('admin','administrador','suporte')"
    " OR COALESCE((SELECT f.salvar FROM usuario.funcao f WHERE f.cod_user=u.cod AND"
    " UPPER(TRIM(f.nome_modulo))='CONFIG' LIMIT 1), u.md_config, FALSE))";

}  // namespace

bool UsuarioPodeConfigurar(TCommandBase& cmd, int32_t userId) {
  return !cmd.ExecuteQuery(kSqlPermissaoConfig, {"usr", userId}).empty();
}

bool SessaoPodeAdministrar(TCommandBase& cmd, int32_t userId) {
  if (userId <= 0) return true;
  return UsuarioPodeConfigurar(cmd, userId);
}

}  // namespace velmar
