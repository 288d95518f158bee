#pragma once
// Runs the request's command and leaves its reply in the context.

#include "Core/Pipeline/uPipelineRegistry.h"

#include <cstdint>
#include <string>

namespace velmar {

class TExecuteCommandStep : public TPipelineStepBase {
 public:
  static constexpr int32_t STEP_ORDER = 70;

  void Execute(TPipelineContext& ctx) override;
  std::string StepName() const override { return "Execute"; }
  std::string Capability() const override { return "Execute"; }
};

void RegisterExecuteCommandStep();

}  // namespace velmar
