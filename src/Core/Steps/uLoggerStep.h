#pragma once
// Opens the request's SQL trace on the worker thread, before the command runs.

#include "Core/Pipeline/uPipelineRegistry.h"

#include <cstdint>
#include <string>

namespace velmar {

class TLoggerStep : public TPipelineStepBase {
 public:
  static constexpr int32_t STEP_ORDER = 20;

  void Execute(TPipelineContext& ctx) override;
  std::string StepName() const override { return "Logger"; }
  std::string Capability() const override { return "Logging"; }
};

void RegisterLoggerStep();

}  // namespace velmar
