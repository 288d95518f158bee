#pragma once
// The rule that decides whether a user may enter a company: an access row
// with status true lets in, a row with any other status keeps out, and
// without a row the user enters when the company belongs to a group
// (idcliente above 0) in which the user may enter some other company.
// Sign-in applies it (and writes the group's grant); commands that take a
// company from the request reuse it through TCommandBase::CanEnterCompany.

#include <cstdint>
#include <optional>

namespace velmar {

class TCommandBase;

inline constexpr const char* kMsgSemAcessoEmpresa = "Usuário não possui acesso à empresa selecionada";

enum class TAcessoEmpresa {
  aeAtivo,       // an access row with status true
  aeDesativado,  // an access row with any other status
  aeGrupo,       // no row, but an active row to a company of the same group
  aeNegado       // no row and no way in through a group
};

// Reads the rule; changes nothing. Statements run through `cmd`.
TAcessoEmpresa ConsultarAcessoEmpresa(TCommandBase& cmd, int32_t userId, int32_t companyId);

// Number of the user's active rows to companies of the target's group.
int64_t ContarAcessoGrupo(TCommandBase& cmd, int32_t userId, int32_t companyId);

// Writes the active access row that the group rule grants.
void ConcederAcessoGrupo(TCommandBase& cmd, int32_t userId, int32_t companyId);

// The company whose users a customer serves, for a ticket or an order that
// takes it: 0 for a shared customer (cmpemp) or one of no company, nullopt
// when there is no such customer. TCommandBase::CanUseCustomer applies it.
std::optional<int32_t> EmpresaDoCliente(TCommandBase& cmd, int32_t codcli);

inline bool AcessoPermitido(TAcessoEmpresa a) { return a == TAcessoEmpresa::aeAtivo || a == TAcessoEmpresa::aeGrupo; }

}  // namespace velmar
