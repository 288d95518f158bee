#pragma once
// TEMPORARY: stands in for the command base's transaction scope until it lands.
#include "SQLDBComandos/uCommandBase.h"
namespace velmar {
class TTransactionScope {
 public:
  explicit TTransactionScope(TCommandBase&) {}
  void Commit() {}
};
inline void LockKey(const std::string&) {}
}  // namespace velmar
