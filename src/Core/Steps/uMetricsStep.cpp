#include "Core/Steps/uMetricsStep.h"

#include "uDebugLogger.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

std::string TMetricsStep::WarningFor(const TPipelineContext& ctx, int64_t totalMs) {
  if (ctx.Aborted)
    return fmt::format("[Pipeline] ABORTADO  {} | {} ms | {}", ctx.CommandName, totalMs, ctx.ErrorMessage);
  if (IsSlow(totalMs)) return fmt::format("[Pipeline] LENTO     {} | {} ms", ctx.CommandName, totalMs);
  return {};
}

// Total is taken first so this step's own work is not part of it; the
// summary is written before this step's entry exists.
void TMetricsStep::Execute(TPipelineContext& ctx) {
  const int64_t total = ctx.Report.TotalMs();
  const std::string warning = WarningFor(ctx, total);
  if (!warning.empty()) {
    Logger().Warning(warning);
    Logger().Debug(ctx.Report.Summary());
  }
  DebugLogger().Finalize();
}

void RegisterMetricsStep() { RegisterPipelineStep<TMetricsStep>(TMetricsStep::STEP_ORDER); }

}  // namespace velmar
