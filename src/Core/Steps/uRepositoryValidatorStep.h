#pragma once
// Holds its place in the chain: declarations are checked once at start-up.

#include "Core/Pipeline/uPipelineRegistry.h"

#include <cstdint>
#include <string>

namespace velmar {

class TRepositoryValidatorStep : public TPipelineStepBase {
 public:
  static constexpr int32_t STEP_ORDER = 40;

  void Execute(TPipelineContext& ctx) override;
  std::string StepName() const override { return "RepoValidator"; }
  std::string Capability() const override { return "RepositoryValidator"; }
};

void RegisterRepositoryValidatorStep();

}  // namespace velmar
