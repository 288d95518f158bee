#pragma once
// The client's own SQL of the legacy "query": which texts count as reads,
// and running them so that the judgement holds. A text judged a read runs
// as one statement in a transaction of its own, sent with its BEGIN, a
// check and its COMMIT in one round trip, and committed only when PostgreSQL
// gave it no transaction id, that is when it wrote nothing; whatever in it
// writes (a function, a view over one, an operator, an overload of a
// built-in name, also one that catches its own errors) is rolled back and
// the text runs again as the write it is. So a lost reply is answered
// "tente novamente" only when nothing can have been written.
//
//   TPgResult res = RunClientQuery(*conn.Conn(), sql, ClientSqlOnlyReads(sql));

#include "Core/uPgConnection.h"

#include <string>
#include <string_view>

namespace velmar {

// The text looks like a read: the command base's rule for statements holds,
// and every call in it is one of PostgreSQL's own reading functions or a
// word of a plain SELECT (a quoted name never is).
bool ClientSqlOnlyReads(std::string_view sql);

// Runs the client's text and returns its last result. `judgedRead`: as a
// read first (see above), as a write when that run wrote or the text holds
// several statements. A lost connection
// raises EConnectionLost when nothing of the text can have been written,
// EOutcomeUncertain when a write run may have been; any other error is
// PostgreSQL's, raised as it came. Results larger than `replyCap` bytes on
// the connection (0: no cap) raise EReplyTooLarge with the connection
// closed; Uncertain() when the run was a write's.
TPgResult RunClientQuery(TPgConnection& conn, const std::string& sql, bool judgedRead, size_t replyCap = 0);

}  // namespace velmar
