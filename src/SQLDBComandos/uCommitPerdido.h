#pragma once
// A COMMIT that went out and whose reply was lost: what became of its
// transaction, read by the transaction's id on a new connection. The command
// base settles its own transactions so; the legacy "query" settles a read
// that turned out to write.
//
//   switch (SettleLostCommit(pool, *entry, txid, oldPid)) { ... }

#include <cstdint>

namespace velmar {

class TDatabaseManager;
class TConnectionInfo;

enum class TOutcome { Committed, Aborted, Unknown };

// Reconnects `entry` and reads the fate of `txid`; while the old backend
// (`oldPid`) still holds the transaction it is ended first, so the answer is
// final. Unknown when it cannot be read.
TOutcome SettleLostCommit(TDatabaseManager& pool, TConnectionInfo& entry, int64_t txid, int oldPid);

}  // namespace velmar
