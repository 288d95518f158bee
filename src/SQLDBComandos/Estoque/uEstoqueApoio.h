#pragma once
// Helpers shared by the stock module and the physical inventory: the
// request readers they use, the header lock of a state change, the
// finalisation protocol and formatted log lines that cost nothing while
// their level is off.

#include "Core/uJson.h"
#include "uLogger.h"

#include <fmt/printf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

class TCommandBase;

// A JSON number member as an integer (rounded); anything else, `def`.
int32_t EstoqueInt(const json::object& params, std::string_view key, int32_t def = 0);
// A JSON number member; anything else, `def`.
double EstoqueNum(const json::object& params, std::string_view key, double def = 0.0);
// A text member, trimmed; anything else, empty.
std::string EstoqueText(const json::object& params, std::string_view key);

// The headers whose state changes run one after the other.
enum class TCabecalhoEstoque {
  Documento,   // estoque.entsdaprd: staabrfch
  Inventario,  // estoque.inventario: status, codlcstq
};

// The header row `cod` of company `codemp`, held (FOR UPDATE) until the
// caller's transaction scope ends: a second state change of the same header
// waits here and then sees the new state. Empty when there is no such row.
// Only inside a scope.
std::optional<json::object> TravarCabecalho(TCommandBase& cmd, TCabecalhoEstoque which, int32_t cod, int32_t codemp);

// Stamp of a finalised document or inventory: local time as
// "YYYYMMDDHHNNSSzzz" followed by the finalising user's code.
std::string ProtocoloFinalizacao(int32_t userId);

// "%d"/"%g"/"%s" texts of the stock commands.
template <class... TArgs>
std::string EstoqueFormat(const char* pattern, const TArgs&... args) {
  return fmt::sprintf(pattern, args...);
}

template <class... TArgs>
void EstoqueDebug(const char* pattern, const TArgs&... args) {
  if (Logger().Wants(TLogLevel::llDebug)) Logger().Debug(fmt::sprintf(pattern, args...));
}

template <class... TArgs>
void EstoqueInfo(const char* pattern, const TArgs&... args) {
  if (Logger().Wants(TLogLevel::llInfo)) Logger().Info(fmt::sprintf(pattern, args...));
}

}  // namespace velmar
