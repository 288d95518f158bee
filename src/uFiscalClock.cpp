/*
 * Gates the emission time behind a check of the clock offset and owns the process-wide clock
 * object. GetEmissionTime takes the verdict of CheckStatus, which also records the offset and the
 * moment of the check, then logs a warning, throws or carries on. The text variant goes through
 * the same gate.
 */
#include "uFiscalClock.h"

#include <fmt/format.h>

#include "uLogger.h"

namespace velmar {

TFiscalClock* FiscalClock = nullptr;

TFiscalClock::TFiscalClock(TLogger& logger, int32_t maxDesvioSegundos, TOffsetSource offsetSource,
                           std::function<TDateTime()> clock)
    : FMaxDesvioSegundos(maxDesvioSegundos),
      FLogger(logger),
      FOffsetSource(std::move(offsetSource)),
      FClock(std::move(clock)) {}

int64_t TFiscalClock::EstimateNTPOffset() const { return FOffsetSource ? FOffsetSource() : 0; }

TFiscalClockStatus TFiscalClock::CheckStatus(int64_t& offsetMs) {
  offsetMs = EstimateNTPOffset();
  FLastOffsetMs = offsetMs;
  FLastCheck = FClock ? FClock() : Now();
  // Both limits are exclusive and the blocking one is tested first: with a limit of 60 s, 60000 ms
  // is still a warning and 60001 ms blocks. With a limit of 30 s or less, no offset yields a
  // warning.
  const int64_t absOffset = offsetMs < 0 ? -offsetMs : offsetMs;
  if (absOffset > static_cast<int64_t>(FMaxDesvioSegundos) * 1000) return TFiscalClockStatus::fcsBlocked;
  if (absOffset > kWarningOffsetMs) return TFiscalClockStatus::fcsWarning;
  return TFiscalClockStatus::fcsOk;
}

TDateTime TFiscalClock::GetEmissionTime() {
  int64_t offset = 0;
  switch (CheckStatus(offset)) {
    case TFiscalClockStatus::fcsWarning:
      FLogger.Warning(
          fmt::format("[FiscalClock] Atenção: offset de relógio elevado ({}ms). Verifique sincronização NTP.", offset));
      break;
    case TFiscalClockStatus::fcsBlocked:
      throw EFiscalClockError(fmt::format(
          "[FiscalClock] Relógio do servidor fora de sincronismo (offset={}ms, limite={}s). Verifique o NTP.", offset,
          FMaxDesvioSegundos));
    case TFiscalClockStatus::fcsOk: break;
  }
  // The measured offset only decides whether a time is given; it is not added to the result.
  const TDateTime t = FClock ? FClock() : Now();
  FLogger.Debug(fmt::format("[FiscalClock] dhEmi={} offset={}ms", FormatEmissionTime(t), offset));
  return t;
}

std::string TFiscalClock::GetEmissionTimeStr() { return FormatEmissionTime(GetEmissionTime()); }

std::string TFiscalClock::FormatEmissionTime(TDateTime t) { return FormatDateTime("dd/mm/yyyy hh:nn:ss", t); }

void CreateFiscalClock(int maxDeviationSec) {
  // Releasing first keeps a repeated call from leaking the earlier clock.
  ReleaseFiscalClock();
  FiscalClock = new TFiscalClock(Logger(), maxDeviationSec);
}

void ReleaseFiscalClock() {
  delete FiscalClock;
  FiscalClock = nullptr;
}

}  // namespace velmar
