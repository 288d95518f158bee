#pragma once
// Small helpers shared by the party and commercial registers (customers,
// suppliers, employees, customer groups, price tables, payment terms):
// request readers with their defaults, the company a request names, and the
// usual failure answer of an action.

#include "Core/uJson.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "uServerTypes.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace velmar {

// An integer member in the 32-bit range; anything else reads as `def`.
int32_t CadInt(const json::object& params, std::string_view key, int32_t def = 0);
// A text member, trimmed; anything else reads as `def` (not trimmed).
std::string CadText(const json::object& params, std::string_view key, std::string_view def = "");


// "%d"-style count texts.
std::string CadFormat(std::string_view pattern, int64_t a);
std::string CadFormat(std::string_view pattern, int64_t a, int64_t b);

// Records an action's failure on the reply: status error, `prefix` plus the
// exception's message.
void CadFalha(TServerResponse& reply, std::string_view prefix, const std::exception& e);

// The refusal of a company the user may not enter (TCommandBase::CanEnterCompany).
inline constexpr const char* kMsgEmpresaSemAcesso = kMsgSemAcessoEmpresa;

}  // namespace velmar
