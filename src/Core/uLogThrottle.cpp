#include "uLogThrottle.h"

namespace velmar {

TLogThrottle::TLogThrottle(uint64_t periodMs) : FPeriodMs(periodMs) {}

std::string TLogThrottle::Counted(const std::string& line) const {
  return line + " (" + std::to_string(FLeftOut) + " semelhantes omitidas em " + std::to_string(FPeriodMs / 1000) +
         " s)";
}

std::string TLogThrottle::Note(uint64_t now, const std::string& line) {
  std::lock_guard<std::mutex> g(FLock);
  if (FStarted && now - FPeriodStart < FPeriodMs) {
    ++FLeftOut;
    FLastLeftOut = line;
    return {};
  }
  // A new period: this line is written, with the count of the last one
  // when no Flush told it yet.
  std::string out = FLeftOut > 0 ? Counted(line) : line;
  FStarted = true;
  FPeriodStart = now;
  FLeftOut = 0;
  FLastLeftOut.clear();
  return out;
}

std::string TLogThrottle::Flush(uint64_t now) {
  std::lock_guard<std::mutex> g(FLock);
  if (FLeftOut == 0 || now - FPeriodStart < FPeriodMs) return {};
  std::string out = Counted(FLastLeftOut);
  // The count line opens a period of its own: still one line per period.
  FPeriodStart = now;
  FLeftOut = 0;
  FLastLeftOut.clear();
  return out;
}

uint64_t TLogThrottle::FlushDue() {
  std::lock_guard<std::mutex> g(FLock);
  return FLeftOut == 0 ? UINT64_MAX : FPeriodStart + FPeriodMs;
}

}  // namespace velmar
