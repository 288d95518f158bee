#pragma once
// Holds its place in the chain: no pipeline-wide transaction is opened.
// A command that writes several statements opens its own TTransactionScope
// (uCommandBase), which knows where its change begins and ends.

#include "Core/Pipeline/uPipelineRegistry.h"

#include <cstdint>
#include <string>

namespace velmar {

class TTransactionStep : public TPipelineStepBase {
 public:
  static constexpr int32_t STEP_ORDER = 60;

  void Execute(TPipelineContext& ctx) override;
  std::string StepName() const override { return "Transaction"; }
  std::string Capability() const override { return "Transaction"; }
};

void RegisterTransactionStep();

}  // namespace velmar
