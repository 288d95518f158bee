#pragma once
// The runner: the loaded step instances in run order.

#include "Core/Pipeline/uPipelineContext.h"
#include "Core/Pipeline/uPipelineRegistry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmar {

class TPipeline {
 public:
  constexpr TPipeline() = default;
  TPipeline(const TPipeline&) = delete;
  TPipeline& operator=(const TPipeline&) = delete;

  // (Re)builds the step list from GPipelineRegistry, or from the given
  // registry. Start-up only, before any worker thread exists.
  void LoadRegisteredSteps();
  void LoadRegisteredSteps(const TPipelineRegistry& registry);

  int32_t Count() const { return static_cast<int32_t>(FSteps.size()); }
  // Distinct capabilities in run order (case-insensitive), comma-joined.
  std::string ListCapabilities() const;

  // Runs the steps on one request; the reply, if any, is left in
  // ctx.Response. Takes no lock: the step list is read-only by now.
  void Run(TPipelineContext& ctx) const;

 private:
  std::vector<std::unique_ptr<TPipelineStepBase>> FSteps;
};

// The process-wide pipeline; never null.
extern TPipeline* const GPipeline;

}  // namespace velmar
