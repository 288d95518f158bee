#pragma once
// Repeated log lines of one kind (refusals, connections closed to make
// room), at most one per period: the first line of a period is written, the
// others only counted, and once the period is over one line says how many
// were left out. A flood of refusals writes a few lines a minute instead of
// megabytes.
//
//   TLogThrottle refusals;
//   if (std::string line = refusals.Note(TickMs(), text + " — recusando: " + peer); !line.empty())
//     Logger().Warning(line);
//   // at refusals.FlushDue(), so the last count is not lost when the flood stops:
//   if (std::string line = refusals.Flush(TickMs()); !line.empty()) Logger().Warning(line);

#include <cstdint>
#include <mutex>
#include <string>

namespace velmar {

inline constexpr uint64_t kLogThrottleMs = 10000;

class TLogThrottle {
 public:
  explicit TLogThrottle(uint64_t periodMs = kLogThrottleMs);

  // The line to write for this event at `now`, or empty: it was counted.
  std::string Note(uint64_t now, const std::string& line);
  // Once the period is over, the last line left out with the count of those
  // left out in it; otherwise empty.
  std::string Flush(uint64_t now);
  // When Flush has a line to write: the end of a period with lines left
  // out; UINT64_MAX when none was left out.
  uint64_t FlushDue();

 private:
  std::string Counted(const std::string& line) const;

  const uint64_t FPeriodMs;
  std::mutex FLock;  // guards the fields below
  bool FStarted = false;
  uint64_t FPeriodStart = 0;
  uint64_t FLeftOut = 0;  // lines left out since FPeriodStart
  std::string FLastLeftOut;
};

}  // namespace velmar
