#pragma once
// Step classes and the table they register in. Steps hold no state: one
// instance of each serves every request on every worker thread.

#include "Core/Pipeline/uPipelineContext.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmar {

class TPipelineStepBase {
 public:
  virtual ~TPipelineStepBase() = default;

  virtual void BeforeExecute(TPipelineContext& ctx);
  virtual void Execute(TPipelineContext& ctx) = 0;
  virtual void AfterExecute(TPipelineContext& ctx);
  // Logs the error and aborts the request; the pipeline goes on with the
  // steps that run for aborted requests.
  virtual void OnError(TPipelineContext& ctx, const std::exception& e);
  virtual std::string StepName() const = 0;
  virtual std::string Capability() const = 0;
  virtual bool RunWhenAborted() const { return false; }
};

// Creates one instance of a step class.
using TPipelineStepClass = std::function<std::unique_ptr<TPipelineStepBase>()>;

struct TRegisteredStep {
  TPipelineStepClass StepClass;
  int32_t Order = 0;
};

// Registered step classes, kept sorted by Order; equal orders stay in
// registration order. Written at start-up only, read-only afterwards.
class TPipelineRegistry {
 public:
  // constexpr so the process-wide instance is ready before any dynamic
  // initialisation runs.
  constexpr TPipelineRegistry() = default;

  void Register(TPipelineStepClass stepClass, int32_t order);
  int32_t Count() const { return static_cast<int32_t>(FEntries.size()); }
  // index must lie in 0 .. Count() - 1.
  TRegisteredStep EntryAt(int32_t index) const;

 private:
  void SortByOrder();

  std::vector<TRegisteredStep> FEntries;
};

// The process-wide registry; never null.
extern TPipelineRegistry* const GPipelineRegistry;

// Registers a step class in GPipelineRegistry.
void RegisterPipelineStep(TPipelineStepClass stepClass, int32_t order);

template <class TStep>
void RegisterPipelineStep(int32_t order) {
  RegisterPipelineStep([] { return std::unique_ptr<TPipelineStepBase>(std::make_unique<TStep>()); }, order);
}

// Registers the server's own eight steps in GPipelineRegistry; later calls
// do nothing. The program calls it at start, before
// GPipeline->LoadRegisteredSteps(): registration from static initialisers
// would be dropped when the steps are linked from a library.
void RegisterBuiltinPipelineSteps();

}  // namespace velmar
