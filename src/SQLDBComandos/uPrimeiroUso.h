#pragma once
// Structure that a command adds to a tenant database the first time it needs
// it (a column, a table). Two workers may meet the same missing object at
// once; the one that loses the race must not fail its request.

#include <string>

namespace velmar {

class TCommandBase;

// SQLSTATEs that mean "someone created it first": duplicate column, table
// or object, and the catalogue's unique key that a concurrent CREATE TABLE
// IF NOT EXISTS can still hit.
bool IsObjetoJaCriado(const std::string& sqlState);

// Runs one DDL statement; a failure that IsObjetoJaCriado accepts counts as
// success, any other raises.
void ExecutarDdlPrimeiroUso(TCommandBase& cmd, const std::string& sql);

}  // namespace velmar
