#pragma once
// The deadline watch of client connections. The accept thread looks at the
// few facts each connection publishes (atomics written on the connection's
// strand) and judges whether a deadline has passed; it never touches the
// connection's socket object or buffers. It looks only when a deadline is
// due: one timer, armed to the nearest deadline of anything that can expire
// (NextDeadline) and moved earlier when a connection sets a fact that brings
// one nearer; with nothing that can expire (signed-in connections at rest)
// no timer is armed and no thread wakes. The judgement is a pure function,
// so the deadlines read as one table:
//
//   draining past its 2 s                      -> DrainOver
//   a reply the peer took nothing of for 30 s  -> WriteTimeout (a slow reader that keeps reading stays:
//                                                 what its TCP acknowledges is progress, NoteAcknowledged,
//                                                 looked at every kWatchLookMs while the reply waits)
//   no live token 15 s (TokenDeadlineSeconds) after accept (not counting its lines' serving time), nothing served
//                                                                               -> AuthDeadline
//   an unfinished line older than 60 s (PartialLineMs) -> PartialLine
//   no live token, 15 s without traffic, nothing running -> Idle
//
// A line that runs, waits for its share or for its outside call (the
// sign-in lane and a sign-in's delay included) is activity of its own, and
// the server's time: the connection moves its token deadline by all of it
// (TVelmarConnection::SetPhase), so the 15 s run only while none of its
// lines is being served.
// A peer that vanished without a word (power lost, a network gone) is found
// by the socket's keep-alive, set at accept, not here.

#include <atomic>
#include <cstdint>

namespace velmar {

inline constexpr uint64_t AUTH_TIMEOUT_MS = 15000;  // default of [Server] TokenDeadlineSeconds
inline constexpr int IDLE_NOTIFY_SEC = 15;
inline constexpr uint64_t WRITE_STALL_MS = 30000;           // default of [Server] WriteStallSeconds
inline constexpr uint64_t PARTIAL_LINE_TIMEOUT_MS = 60000;  // default of [Server] PartialLineSeconds
// Nothing can expire: the watch needs no look.
inline constexpr uint64_t kNoDeadline = UINT64_MAX;
// How often the watch looks at a reply waiting for its peer (its
// unacknowledged bytes are the peer's progress) and at a connection it
// already ended, until that one is gone.
inline constexpr uint64_t kWatchLookMs = 250;

// Why a connection was ended from outside its strand.
// Evicted: a newcomer took its place in the full token-less room (or its
// descriptor was needed); LifeOver: its token-less life is over.
enum class TKill : uint8_t {
  None,
  Idle,
  WriteTimeout,
  DrainOver,
  Shutdown,
  AuthDeadline,
  PartialLine,
  Evicted,
  LifeOver
};

// What a connection publishes for the watch. Written on its strand, read by
// the accept thread; each field is one atomic, read on its own.
struct TWatchFacts {
  std::atomic<uint64_t> LastActivity{0};
  std::atomic<uint64_t> WriteSince{0};    // last progress of the write waiting for the peer; 0: none waits
  std::atomic<uint64_t> DrainUntil{0};    // 0: not draining
  std::atomic<uint64_t> PartialSince{0};  // arrival of the unfinished line's first bytes; 0: none
  std::atomic<bool> Busy{false};          // a line runs, waits for its share or for its outside call
  std::atomic<bool> Authenticated{false};
  std::atomic<bool> IdleNotified{false};             // the idle deadline was judged once since the last traffic
  std::atomic<uint64_t> AuthDeadline{0};             // TokenDeadlineSeconds after accept, plus its lines' serving time
  uint64_t WriteStallMs = WRITE_STALL_MS;            // fixed at accept
  uint64_t PartialLineMs = PARTIAL_LINE_TIMEOUT_MS;  // fixed at accept
  int64_t SeenUnacked = -1;  // the watch's own: the socket's bytes not yet acknowledged at its last look
};

// The deadline passed at `now`, or None.
TKill JudgeDeadlines(const TWatchFacts& f, uint64_t now);

// When the watch must look at these facts next: the first time at which
// JudgeDeadlines stops answering None, or the next look at a waiting reply's
// progress; kNoDeadline when nothing can expire. Facts only move a deadline
// later unless the connection says otherwise (TVelmarAsyncServer::WatchBy).
uint64_t NextDeadline(const TWatchFacts& f, uint64_t now);

// A reply waiting for the peer makes progress whenever the peer takes part
// of it, not only when a write completes: a slow reader frees the socket's
// room for the next write rarely, but its acknowledgements shrink the bytes
// the socket holds unacknowledged (`fd`), which the watch looks at each time.
void NoteAcknowledged(TWatchFacts& f, int fd, uint64_t now);

}  // namespace velmar
