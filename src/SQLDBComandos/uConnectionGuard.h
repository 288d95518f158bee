#pragma once
// The guard for a pool entry a command borrowed with TCommandBase::GetConnection:
// gives it back on every path (the pool rolls back whatever transaction is
// still open on it).
//
//   TConnectionInfo* entry = GetConnection();
//   TConnectionGuard guard(FDatabaseManager, entry);

#include "uDatabaseManager.h"

namespace velmar {

class TConnectionGuard {
 public:
  TConnectionGuard(TDatabaseManager* pool, TConnectionInfo* entry) : FPool(pool), FEntry(entry) {}
  ~TConnectionGuard() {
    if (FPool && FEntry) FPool->ReleaseConnection(FEntry);
  }
  TConnectionGuard(const TConnectionGuard&) = delete;
  TConnectionGuard& operator=(const TConnectionGuard&) = delete;
  // Someone else gives it back from now on.
  void Dismiss() { FEntry = nullptr; }

 private:
  TDatabaseManager* FPool;
  TConnectionInfo* FEntry;
};

}  // namespace velmar
