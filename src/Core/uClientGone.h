#pragma once
// A read whose client is gone stops costing. A thread running a line on a
// request worker keeps one record of it (TClientGone::This()); the
// scheduler's watcher, told by the line's socket that its peer reset or
// vanished, marks the record, and when the line has a read in flight at
// PostgreSQL it takes that connection's cancel key, which a few threads of
// the cancels' own send (PQcancel connects to PostgreSQL and may never
// return: never on an I/O thread, nor on a thread anything waits for). The
// read fails at once, and its worker, its tenant's slot and the pooled
// connection are free again a moment after the reset.
//
// Only reads are cancelled: the legacy read judged a read, and a command's
// read-only statement (or batch of reads) outside a transaction scope,
// while its line has written nothing and called nothing outside: nothing
// of the line has happened yet. A write, a COMMIT, an outside call, and
// whatever a line runs after one of them, run to their end.
//
// A cancel never reaches another statement: PostgreSQL's cancel is
// asynchronous, so one sent as a read ends may land on whatever the backend
// runs next. The read's window (TCancellableRead) closes under the record's
// lock, and a connection a cancel was taken for is closed when the window
// closes, before the pool gets its entry back (the next borrow connects
// afresh): its backend runs nothing else. Lending it again once PQcancel
// has returned would be safe too (the postmaster signals the backend before
// it closes the cancel's connection, and a backend signalled while it waits
// for its next command drops the cancel), but a cancel may never return, and
// a leaver's entry is its own: its session ends with it, so the close costs
// no connect but where a client id is shared.
//
//   // EClientGone once its client left; run as is where nothing may be cancelled.
//   RunCancellableRead(conn, [&] { conn.ExecSequence(steps, cap); });
//
// Cost when nobody leaves: a window takes the thread's own record lock
// twice, uncontended; no allocation, no system call.

#include "uPgConnection.h"

#include <memory>
#include <mutex>

namespace velmar {

// The line's client left while its read ran (or before it started): the
// read was cancelled or never sent, and its connection closed. Nobody reads
// the reply.
class EClientGone : public EConnectionLost {
 public:
  EClientGone() : EConnectionLost("cliente desconectou durante a leitura") {}
};

// Sends the cancel on a thread of the cancels' own (uClientGone.cpp); any
// thread, never blocks.
void SendCancel(TCancelKey key);

class TClientGone {
 public:
  // The record of this thread.
  static TClientGone& This();

  // A line of this thread starts / ends (TRequestScheduler::TLine); one
  // run inside another (a connection closed from a line) counts with it.
  // `fd`: the line's client socket.
  void LineStarts(int fd);
  void LineEnds();
  // The line wrote, or may have, or called outside: nothing of it is
  // cancelled from now on. Any thread (a no-op outside a line).
  void Wrote() { FWrote = true; }
  // A statement now may be cancelled: a line runs here and wrote nothing.
  bool MayCancel() const { return FDepth > 0 && !FWrote; }

  // The watcher: the client at `fd` is gone. The key of the read in flight
  // of its line, to be sent off this thread; empty when no read runs (or
  // `fd` is not the socket of this thread's outermost line).
  TCancelKey ClientLeft(int fd);

 private:
  friend class TCancellableRead;
  // The owner thread's only.
  int FDepth = 0;  // lines this thread is inside
  bool FWrote = false;

  // Guards the four below while the record is the watcher's to see (its
  // line registered with the scheduler); a line's start sets FFd and FGone
  // before that.
  std::mutex FLock;
  int FFd = -1;                      // the outermost line's client socket
  bool FGone = false;                // its client left
  const TCancelKey* FKey = nullptr;  // the read in flight's connection key; null: none
  bool FTaken = false;               // a cancel was taken for that read
};

// One read's window (see the header). `cancelled` is set on close when a
// cancel was taken for it; the connection is closed then. The constructor
// throws EClientGone when the client already left.
class TCancellableRead {
 public:
  TCancellableRead(TPgConnection& conn, bool& cancelled);
  ~TCancellableRead();
  TCancellableRead(const TCancellableRead&) = delete;
  TCancellableRead& operator=(const TCancellableRead&) = delete;

 private:
  TPgConnection& FConn;
  bool& FCancelled;
  TClientGone& FLine;
};

// Runs `read` on `conn` in a window when the line may be cancelled, as is
// otherwise; a read cancelled for its client raises EClientGone, whatever
// it raised itself.
template <class Read>
void RunCancellableRead(TPgConnection& conn, Read&& read) {
  if (!TClientGone::This().MayCancel() || !conn.CancelKey()) {
    read();
    return;
  }
  bool cancelled = false;
  try {
    const TCancellableRead window(conn, cancelled);
    read();
  } catch (...) {
    if (cancelled) throw EClientGone();
    throw;
  }
  if (cancelled) throw EClientGone();
}

}  // namespace velmar
