#include "Core/Steps/uLoggerStep.h"

namespace velmar {

// The trace is keyed by the request id and lives on this thread; the trace
// itself decides whether this request is collected at all.
void TLoggerStep::Execute(TPipelineContext& ctx) {
  (void)ctx;
  // SQL trace: DebugLogger().BeginRequest(ctx.RequestId, ctx.ClientID, ctx.CommandName, ctx.UserID, ctx.EmpresaID, "") goes here once the trace exists.
}

void RegisterLoggerStep() { RegisterPipelineStep<TLoggerStep>(TLoggerStep::STEP_ORDER); }

}  // namespace velmar
