#include "uConnectionWatch.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace velmar {

namespace {
constexpr uint64_t kIdleMs = static_cast<uint64_t>(IDLE_NOTIFY_SEC) * 1000;

// The watch takes its time once per round, and a connection's strand may
// stamp a fact after it: such a fact is of now, not of ages ago.
uint64_t Since(uint64_t now, uint64_t stamp) { return now > stamp ? now - stamp : 0; }
}  // namespace

TKill JudgeDeadlines(const TWatchFacts& f, uint64_t now) {
  const uint64_t drainUntil = f.DrainUntil;
  if (drainUntil != 0) return now >= drainUntil ? TKill::DrainOver : TKill::None;
  const uint64_t writeSince = f.WriteSince;
  if (writeSince != 0) return Since(now, writeSince) >= f.WriteStallMs ? TKill::WriteTimeout : TKill::None;
  const bool authenticated = f.Authenticated;
  // A line received in time runs to its reply however slow the server is
  // (a sign-in's delay, a tenant's first load): the deadline closes a
  // connection with nothing being served, and ProcessLine refuses any line
  // that arrives after it.
  const bool busy = f.Busy;
  if (!authenticated && !busy && now > f.AuthDeadline) return TKill::AuthDeadline;
  const uint64_t partialSince = f.PartialSince;
  if (partialSince != 0 && Since(now, partialSince) > f.PartialLineMs) return TKill::PartialLine;
  if (authenticated || busy || f.IdleNotified) return TKill::None;
  return Since(now, f.LastActivity) >= kIdleMs ? TKill::Idle : TKill::None;
}

uint64_t NextDeadline(const TWatchFacts& f, uint64_t now) {
  const uint64_t drainUntil = f.DrainUntil;
  if (drainUntil != 0) return drainUntil;
  const uint64_t writeSince = f.WriteSince;
  if (writeSince != 0) return std::min(writeSince + f.WriteStallMs, now + kWatchLookMs);
  const bool authenticated = f.Authenticated;
  const bool busy = f.Busy;
  uint64_t due = kNoDeadline;
  if (!authenticated && !busy) due = f.AuthDeadline + 1;
  if (const uint64_t partialSince = f.PartialSince; partialSince != 0)
    due = std::min(due, partialSince + f.PartialLineMs + 1);
  if (!authenticated && !busy && !f.IdleNotified) due = std::min(due, f.LastActivity + kIdleMs);
  return due;
}

void NoteAcknowledged(TWatchFacts& f, int fd, uint64_t now) {
  uint64_t since = f.WriteSince;
  if (since == 0) {
    f.SeenUnacked = -1;
    return;
  }
  int unacked = 0;
  if (::ioctl(fd, TIOCOUTQ, &unacked) != 0 || unacked == f.SeenUnacked) return;
  // The first look only sets the mark; a write completing meanwhile (or the
  // reply done, WriteSince 0) wins over this look.
  if (f.SeenUnacked >= 0) f.WriteSince.compare_exchange_strong(since, std::max<uint64_t>({now, since, 1}));
  f.SeenUnacked = unacked;
}

}  // namespace velmar
