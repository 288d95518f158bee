#pragma once
// Numbers and codes counted as MAX + 1, taken the one safe way: under the
// advisory lock of their series, inside the transaction scope that inserts
// them, so the lock is held until the row is committed and creations of one
// series at once never read the same maximum.
//
//   TTransactionScope scope(*this);
//   const int32_t cod = NextNumber(*this, fmt::format("colaborador.cod.{}", codemp), kSqlProximoCod,
//                                  {"codemp", codemp});
//   ExecuteCommand(kSqlInserirColaborador, {"codemp", codemp, "cod", cod, ...});
//   scope.Commit();

#include "Core/uSqlParams.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandBase;

// Takes the lock of `key` (TCommandBase::LockKey: only inside a scope), then
// runs `sql` in a statement of its own, whose first column is the number (1
// when it gives none). `sql` may also be the INSERT that counts the maximum
// itself and returns the number it stored.
int32_t NextNumber(TCommandBase& cmd, const std::string& key, const std::string& sql, const TSqlParams& params = {});

}  // namespace velmar
