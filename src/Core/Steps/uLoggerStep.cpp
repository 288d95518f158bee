#include "Core/Steps/uLoggerStep.h"

#include "uDebugLogger.h"

namespace velmar {

// The trace is keyed by the request id and lives on this thread; the trace
// itself decides whether this request is collected at all.
void TLoggerStep::Execute(TPipelineContext& ctx) {
  DebugLogger().BeginRequest(ctx.RequestId, ctx.ClientID, ctx.CommandName, ctx.UserID, ctx.EmpresaID, "");
}

void RegisterLoggerStep() { RegisterPipelineStep<TLoggerStep>(TLoggerStep::STEP_ORDER); }

}  // namespace velmar
