#pragma once
// The sockets of the open PostgreSQL connections (Core/uPgConnection keeps
// the list as it connects and closes them), so that a stop whose grace is
// over can end the statements still waiting on them from another thread.

namespace velmar {

// Shuts every open connection's socket and every connect's under way: a
// statement waiting on a PostgreSQL that says nothing more (a result held
// half-way), or a connect it never answers, fails at once, its connection
// lost. Any connect after it fails at once too. For a stop whose grace is
// over only.
void ShutDownPgSockets();

}  // namespace velmar
