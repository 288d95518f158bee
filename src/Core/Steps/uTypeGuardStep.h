#pragma once
// Holds its place in the chain: parameters are converted by the command base.

#include "Core/Pipeline/uPipelineRegistry.h"

#include <cstdint>
#include <string>

namespace velmar {

class TTypeGuardStep : public TPipelineStepBase {
 public:
  static constexpr int32_t STEP_ORDER = 50;

  void Execute(TPipelineContext& ctx) override;
  std::string StepName() const override { return "TypeGuard"; }
  std::string Capability() const override { return "TypeGuard"; }
};

void RegisterTypeGuardStep();

}  // namespace velmar
