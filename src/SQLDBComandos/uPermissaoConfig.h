#pragma once
// Who may change the settings of a tenant: a super-user login, else the
// "salvar" right of the user's "CONFIG" rights row, else the user's
// md_config flag. The administration commands and the assistant settings
// share this one test.

#include <cstdint>

namespace velmar {

class TCommandBase;

// Answer of an administration command refused by the test.
inline constexpr const char* kMsgSemPermissaoOperacao = "Sem permissão para esta operação";

// True when the user passes the test. Raises on a database failure.
bool UsuarioPodeConfigurar(TCommandBase& cmd, int32_t userId);

// The administration rule: a session without a signed-in user (the tenant's
// own verified database login) keeps full access; a signed-in user must pass
// the test above.
bool SessaoPodeAdministrar(TCommandBase& cmd, int32_t userId);

}  // namespace velmar
