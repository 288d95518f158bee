#pragma once
// The emission time of fiscal documents ("dhEmi"). The tax authorities
// compare it with their own clock, so the time is only handed out after the
// server clock's offset has been judged: above 30 s a warning is logged,
// above the configured limit the emission is refused.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "Core/uPlatform.h"

namespace velmar {

class TLogger;

enum class TFiscalClockStatus { fcsOk, fcsWarning, fcsBlocked };

// Raised by GetEmissionTime when the clock is beyond the limit.
class EFiscalClockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFiscalClock {
 public:
  // Measures the clock offset in milliseconds (positive or negative).
  using TOffsetSource = std::function<int64_t()>;

  static constexpr int64_t kWarningOffsetMs = 30000;

  // offsetSource empty: the offset is taken as 0 (no outside time source is
  // consulted; the host keeps its clock with NTP). clock empty: the system clock.
  TFiscalClock(TLogger& logger, int32_t maxDesvioSegundos, TOffsetSource offsetSource = {},
               std::function<TDateTime()> clock = {});
  TFiscalClock(const TFiscalClock&) = delete;
  TFiscalClock& operator=(const TFiscalClock&) = delete;

  int64_t EstimateNTPOffset() const;
  TFiscalClockStatus CheckStatus(int64_t& offsetMs);
  // Raises EFiscalClockError when the offset is above the limit.
  TDateTime GetEmissionTime();
  // "dd/mm/yyyy hh:nn:ss" of GetEmissionTime.
  std::string GetEmissionTimeStr();

  // The emission-time text of a given local time.
  static std::string FormatEmissionTime(TDateTime t);

  int32_t MaxDesvioSegundos() const { return FMaxDesvioSegundos; }
  int64_t LastOffsetMs() const { return FLastOffsetMs; }
  TDateTime LastCheck() const { return FLastCheck; }

 private:
  // Fixed after construction.
  const int32_t FMaxDesvioSegundos;
  TLogger& FLogger;
  const TOffsetSource FOffsetSource;
  const std::function<TDateTime()> FClock;

  // Informational, written by every check from any worker thread.
  std::atomic<int64_t> FLastOffsetMs{0};
  std::atomic<TDateTime> FLastCheck{TDateTime{}};
};

// The process-wide clock; nullptr until CreateFiscalClock. The main program
// creates it at start-up (before the workers) and releases it at the end.
extern TFiscalClock* FiscalClock;
void CreateFiscalClock(int maxDeviationSec);
void ReleaseFiscalClock();

}  // namespace velmar
