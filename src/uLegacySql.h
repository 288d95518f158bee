#pragma once
// The client's own SQL of the legacy "query": which texts count as reads,
// and running them so that the judgement holds. A text judged a read runs
// as one statement in a transaction of its own, sent with its BEGIN, a
// savepoint, a check and its COMMIT in one round trip; the check fails
// behind the savepoint when PostgreSQL gave the transaction an id, that is
// when the text wrote (a function, a view over one, an operator, an overload
// of a built-in name, also one that catches its own errors), and that COMMIT
// is then skipped. What such a text did is committed once, as it did it
// (a sequence or a session lock is never taken twice), and a lost COMMIT
// reply is settled by its transaction's id. So a lost reply is answered
// "tente novamente" only when nothing can have been written.
//
//   bool wrote = false;
//   TPgResult res = RunClientQuery(*conn.Conn(), sql, ClientSqlOnlyReads(sql), cap, settle, &wrote);

#include "Core/uPgConnection.h"
#include "SQLDBComandos/uCommitPerdido.h"

#include <cstdint>
#include <functional>

#include <string>
#include <string_view>

namespace velmar {

// The text looks like a read: the command base's rule for statements holds,
// and every call in it is one of PostgreSQL's own reading functions or a
// word of a plain SELECT (a quoted name never is).
bool ClientSqlOnlyReads(std::string_view sql);

// What became of transaction `txid` whose COMMIT reply was lost on the
// connection of backend `oldPid` (SettleLostCommit on the pool's entry).
using TSettleLostCommit = std::function<TOutcome(int64_t txid, int oldPid)>;

// Runs the client's text and returns its last result. `judgedRead`: as a
// read first (see above), as a write when the text holds several
// statements. `wrote` (when given) says whether the text ran as a write or
// was found to write: its change is kept, whatever happens to its result.
// A lost connection raises EConnectionLost when nothing of the text can
// have been written, EOutcomeUncertain when a write run may have been (a
// lost COMMIT of a read that wrote is first settled by `settle`); any other
// error is PostgreSQL's, raised as it came. A read's result larger than
// `replyCap` bytes on the connection (0: no cap), or past the thread's read
// meter, raises EReplyTooLarge with the connection closed: nothing of it was
// kept. A write's result is read to its end whatever its size: past either
// limit its rows are let go of, as `dropped` tells.
TPgResult RunClientQuery(TPgConnection& conn, const std::string& sql, bool judgedRead, size_t replyCap = 0,
                         const TSettleLostCommit& settle = {}, bool* wrote = nullptr, TPgDropped* dropped = nullptr);

}  // namespace velmar
