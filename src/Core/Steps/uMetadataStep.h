#pragma once
// Notes in the report whether the schema metadata was already loaded.

#include "Core/Pipeline/uPipelineRegistry.h"

#include <cstdint>
#include <string>

namespace velmar {

class TMetadataStep : public TPipelineStepBase {
 public:
  static constexpr int32_t STEP_ORDER = 30;

  void Execute(TPipelineContext& ctx) override;
  std::string StepName() const override { return "Metadata"; }
  std::string Capability() const override { return "Metadata"; }
};

void RegisterMetadataStep();

}  // namespace velmar
