/*
 * Holds the timing report and the abort state of one request. Both clocks start at construction,
 * so a context has to be created when its request begins. Steps add their timings as they finish,
 * and the summary formats whatever has been recorded by the time it is called.
 */
#include "Core/Pipeline/uPipelineContext.h"

#include "Core/uPlatform.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmar {

namespace {

constexpr size_t kInitialStepCapacity =
    8;  // the pipeline has 8 steps; small enough for the allocator's per-thread cache
// Names up to this width get their dots padded to one column.
constexpr int kStepNameColumn = 22;
const std::string kDoubleRule(52, '=');
const std::string kSingleRule(52, '-');
constexpr const char* kEol = "\r\n";

}  // namespace

TExecutionReport::TExecutionReport() : FStartTick(TickMs()) { FSteps.reserve(kInitialStepCapacity); }

void TExecutionReport::AddStep(const std::string& name, const std::string& capability, int64_t ms) {
  FSteps.push_back(TStepTiming{name, capability, ms});
}

int64_t TExecutionReport::TotalMs() const { return static_cast<int64_t>(TickMs() - FStartTick); }

std::string TExecutionReport::Summary() const {
  std::string out;
  auto line = [&out](const std::string& text) {
    out += text;
    out += kEol;
  };

  line(kDoubleRule);
  line(fmt::format(" Request  : {}", RequestId));
  line(fmt::format(" Command  : {}", CommandName));
  if (EmpresaID > 0) line(fmt::format(" Empresa  : {}", EmpresaID));
  line(fmt::format(" Total    : {} ms", TotalMs()));
  line(kSingleRule);
  line(" Steps");
  for (const TStepTiming& step : FSteps) {
    // The size is cast to int so that a long name gives a negative difference instead of wrapping:
    // 7 characters get 15 dots, 30 characters get 1.
    const int dots = std::max(1, kStepNameColumn - static_cast<int>(step.Name.size()));
    line(fmt::format("   {} {} {:>3} ms  [{}]", step.Name, std::string(dots, '.'), step.ElapsedMs, step.Capability));
  }
  line(kSingleRule);
  if (SqlCount > 0) {
    line(fmt::format(" SQL      : {} queries", SqlCount));
    line(fmt::format("   INSERT : {}", InsertCount));
    line(fmt::format("   UPDATE : {}", UpdateCount));
    line(fmt::format("   SELECT : {}", SelectCount));
    line(fmt::format(" Rows     : {}", RowsAffected));
  }
  // This is the report's own copy of the flag, so an abort on the context shows only after the
  // pipeline's next identity copy.
  if (Aborted) {
    line(kSingleRule);
    line(" ABORTADO : " + ErrorMessage);
  }
  line(kDoubleRule);
  return out;
}

TPipelineContext::TPipelineContext() : StartTick(TickMs()) {}

// Only records the state and does not throw: the calling step carries on until it returns.
void TPipelineContext::Abort(const std::string& reason, int32_t code) {
  Aborted = true;
  ErrorMessage = reason;
  ErrorCode = code;
}

}  // namespace velmar
