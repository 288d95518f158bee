#include "SQLDBComandos/uNumeracao.h"

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

int32_t NextNumber(TCommandBase& cmd, const std::string& key, const std::string& sql, const TSqlParams& params) {
  cmd.LockKey(key);
  // Its own statement after the lock: its snapshot sees every number
  // committed by whoever held the lock before.
  return cmd.ExecuteScalar(sql, params).AsInt(1);
}

}  // namespace velmar
