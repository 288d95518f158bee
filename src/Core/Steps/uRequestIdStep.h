#pragma once
// Gives the request the identifier that names its trace and its log lines.

#include "Core/Pipeline/uPipelineRegistry.h"

#include <cstdint>
#include <string>

namespace velmar {

class TRequestIdStep : public TPipelineStepBase {
 public:
  static constexpr int32_t STEP_ORDER = 10;
  // A fresh identifier: 16 upper-case hex digits, each half below 0x80000000.
  static std::string NewRequestId();

  void Execute(TPipelineContext& ctx) override;
  std::string StepName() const override { return "RequestId"; }
  std::string Capability() const override { return "RequestId"; }
};

void RegisterRequestIdStep();

}  // namespace velmar
