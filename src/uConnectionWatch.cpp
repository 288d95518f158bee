#include "uConnectionWatch.h"

namespace velmar {

namespace {
constexpr uint64_t kIdleMs = static_cast<uint64_t>(IDLE_NOTIFY_SEC) * 1000;
}

TKill JudgeDeadlines(const TWatchFacts& f, uint64_t now) {
  const uint64_t drainUntil = f.DrainUntil;
  if (drainUntil != 0) return now >= drainUntil ? TKill::DrainOver : TKill::None;
  const uint64_t writeSince = f.WriteSince;
  if (writeSince != 0) return now - writeSince >= f.WriteStallMs ? TKill::WriteTimeout : TKill::None;
  const bool authenticated = f.Authenticated;
  if (!authenticated && now > f.AuthDeadline) return TKill::AuthDeadline;
  const uint64_t partialSince = f.PartialSince;
  if (partialSince != 0 && now - partialSince > PARTIAL_LINE_TIMEOUT_MS) return TKill::PartialLine;
  if (authenticated || f.Busy || f.IdleNotified) return TKill::None;
  return now - f.LastActivity >= kIdleMs ? TKill::Idle : TKill::None;
}

}  // namespace velmar
