#include "SQLDBComandos/uPrimeiroUso.h"

#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uCommandResult.h"
#include "uLogger.h"

namespace velmar {

bool IsObjetoJaCriado(const std::string& sqlState) {
  return sqlState == "42701" || sqlState == "42P07" || sqlState == "42710" || sqlState == "23505";
}

void ExecutarDdlPrimeiroUso(TCommandBase& cmd, const std::string& sql) {
  try {
    cmd.ExecuteCommand(sql);
  } catch (const std::exception& e) {
    const std::string state = ExtractSqlState(e.what());
    if (!IsObjetoJaCriado(state)) throw;
    Logger().Debug("Estrutura já criada por outra requisição (" + state + ")");
  }
}

}  // namespace velmar
