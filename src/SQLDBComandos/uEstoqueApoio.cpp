/*
 * Reads request fields with defaults and builds the finalization protocol string.
 */
#include "SQLDBComandos/uEstoqueApoio.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

int32_t EstoqueInt(const json::object& params, std::string_view key, int32_t def) {
  // Only a JSON number is passed on; a missing key, null or the text "12" gives def.
  auto it = params.find(key);
  if (it == params.end() || !it->value().is_number()) return def;
  return TCommandBase::GetIntField(params, key, def);
}

double EstoqueNum(const json::object& params, std::string_view key, double def) {
  return JFloat(params, key, def);
}

std::string EstoqueText(const json::object& params, std::string_view key) { return Trim(JStr(params, key)); }

// Timestamp digits down to the millisecond, followed by the user id without padding.
std::string ProtocoloFinalizacao(int32_t userId) {
  return FormatNow("yyyymmddhhnnsszzz") + std::to_string(userId);
}

}  // namespace velmar
