#pragma once
// Structure that a command adds to a tenant database the first time it needs
// it (a column, a table). Such DDL takes an exclusive lock on its table even
// when it changes nothing, so it runs once per process and tenant database:
// a process-wide mark per (database, change) is set once the DDL succeeded,
// and later requests skip it. Two workers may meet the same missing object at
// once; the one that loses the race must not fail its request.
//
//   void TCommandImpressora::EnsureTable() {
//     GarantirDdlPrimeiroUso(*this, "impressora.cfg_impressora", {kSqlCriarCfgImpressora});
//   }
//
// First-use DDL runs before a transaction scope is opened, never inside one.

#include <functional>
#include <string>
#include <vector>

namespace velmar {

class TCommandBase;

// Runs `ddl` unless it already succeeded in this process for `change` on the
// database the command works on (TCommandBase::CurrentDatabaseName). A
// concurrent first call for the same pair waits for the running one and
// skips when it succeeded. When `ddl` raises, nothing is marked and the
// exception reaches the caller: the next request tries again. Without a
// database (no session, no direct credentials) `ddl` runs unmarked.
// Raises ECommandError inside a transaction scope.
void GarantirPrimeiroUso(TCommandBase& cmd, const std::string& change, const std::function<void()>& ddl);

// The same for a list of DDL statements, each run by ExecutarDdlPrimeiroUso.
void GarantirDdlPrimeiroUso(TCommandBase& cmd, const std::string& change, const std::vector<std::string>& ddls);

// SQLSTATEs that mean "someone created it first": duplicate column, table
// or object, and the catalogue's unique key that a concurrent CREATE TABLE
// IF NOT EXISTS can still hit.
bool IsObjetoJaCriado(const std::string& sqlState);

// Runs one DDL statement; a failure that IsObjetoJaCriado accepts counts as
// success, any other raises.
void ExecutarDdlPrimeiroUso(TCommandBase& cmd, const std::string& sql);

}  // namespace velmar
