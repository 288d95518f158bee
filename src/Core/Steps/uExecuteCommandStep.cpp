#include "Core/Steps/uExecuteCommandStep.h"

namespace velmar {

namespace {

constexpr const char* kNoCommand = "ICommand não configurado no TPipelineContext";
constexpr int32_t kNoCommandCode = 500;

}  // namespace

// No other step produces a reply, so there is never one to replace here.
void TExecuteCommandStep::Execute(TPipelineContext& ctx) {
  if (ctx.Command) {
    ctx.Response = ctx.Command->Execute(ctx);
  } else {
    ctx.Abort(kNoCommand, kNoCommandCode);
  }
}

void RegisterExecuteCommandStep() { RegisterPipelineStep<TExecuteCommandStep>(TExecuteCommandStep::STEP_ORDER); }

}  // namespace velmar
