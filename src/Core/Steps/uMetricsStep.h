#pragma once
// Last step: warns about slow or aborted requests and closes the SQL trace.

#include "Core/Pipeline/uPipelineRegistry.h"

#include <cstdint>
#include <string>

namespace velmar {

class TMetricsStep : public TPipelineStepBase {
 public:
  static constexpr int32_t STEP_ORDER = 100;
  // Requests at least this long are reported as slow.
  static constexpr int64_t SLOW_MS = 3000;

  static bool IsSlow(int64_t totalMs) { return totalMs >= SLOW_MS; }
  // The warning a request of that total deserves; empty when none.
  static std::string WarningFor(const TPipelineContext& ctx, int64_t totalMs);

  // Runs for aborted requests too: every request must close its trace.
  bool RunWhenAborted() const override { return true; }

  void Execute(TPipelineContext& ctx) override;
  std::string StepName() const override { return "Metrics"; }
  std::string Capability() const override { return "Metrics"; }
};

void RegisterMetricsStep();

}  // namespace velmar
