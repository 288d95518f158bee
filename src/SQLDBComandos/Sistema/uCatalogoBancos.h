#pragma once
// Which databases of the cluster may be a tenant's, as the server itself
// knows them: the cluster's list (pg_database), read over a connection of the
// server's own (the shared database's role) and kept a few seconds for the
// names it lists; a name it does not list is looked up in a list read after
// the name was asked (the read under way, or the next). A sign-in naming no
// listed database is refused before any password is compared
// and before any connect; the tenant-database rule then decides, on the
// role's own connection, whether a listed database is that role's. A server
// whose own login is refused (no shared database role in this cluster) logs
// it and lets the role's own connect decide, so sign-ins still work there.

#include <string>

namespace velmar {

class TDatabaseManager;

enum class TBancoNomeado {
  bnListado,      // a database that may be a tenant's
  bnNenhum,       // no such database, or one that is never a tenant's
  bnDesconhecido  // the list unreadable (the database server unreachable, the server's own login refused):
                  // the role's own connect decides, as for a listed one
};

TBancoNomeado ConsultarBanco(TDatabaseManager& pool, const std::string& nome);

}  // namespace velmar
