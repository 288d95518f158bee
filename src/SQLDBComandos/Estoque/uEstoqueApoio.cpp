/*
 * Reads stock request parameters with fallbacks, locks a header row for a state change and stamps
 * finalised records. TravarCabecalho runs its query through the caller's command, so the row lock
 * belongs to that command's transaction.
 */
#include "SQLDBComandos/Estoque/uEstoqueApoio.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

namespace {

const char* const kSqlTravarDocumento =
    "SELECT staabrfch"
    " FROM estoque.entsdaprd"
    " WHERE cod = :cod"
    " AND codemp = :codemp"
    " FOR UPDATE";
const char* const kSqlTravarInventario =
    "SELECT status, codlcstq"
    " FROM estoque.inventario"
    " WHERE cod = :cod"
    " AND codemp = :codemp"
    " FOR UPDATE";

}  // namespace

int32_t EstoqueInt(const json::object& params, std::string_view key, int32_t def) {
  auto it = params.find(key);
  // Text such as "12" is not a JSON number, so it gives def and never reaches GetIntField.
  if (it == params.end() || !it->value().is_number()) return def;
  return TCommandBase::GetIntField(params, key, def);
}

double EstoqueNum(const json::object& params, std::string_view key, double def) { return JFloat(params, key, def); }

std::string EstoqueText(const json::object& params, std::string_view key) { return Trim(JStr(params, key)); }

std::optional<json::object> TravarCabecalho(TCommandBase& cmd, TCabecalhoEstoque which, int32_t cod, int32_t codemp) {
  const char* sql = which == TCabecalhoEstoque::Documento ? kSqlTravarDocumento : kSqlTravarInventario;
  // cod is paired with codemp, so another company's header comes back as nullopt, just like a
  // missing one.
  json::array rows = cmd.RunQuery(sql, {"cod", cod, "codemp", codemp});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front().as_object());
}

std::string ProtocoloFinalizacao(int32_t userId) { return FormatNow("yyyymmddhhnnsszzz") + std::to_string(userId); }

}  // namespace velmar
