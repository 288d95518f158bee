#include "Core/Pipeline/uPipelineRegistry.h"

#include "uLogger.h"

#include <fmt/format.h>

#include <utility>

namespace velmar {

namespace {

constexpr size_t kRegistryGrowth = 16;

constinit TPipelineRegistry registryInstance;

}  // namespace

TPipelineRegistry* const GPipelineRegistry = &registryInstance;

void TPipelineStepBase::BeforeExecute(TPipelineContext&) {}

void TPipelineStepBase::AfterExecute(TPipelineContext&) {}

void TPipelineStepBase::OnError(TPipelineContext& ctx, const std::exception& e) {
  const std::string name = StepName();
  Logger().Error(fmt::format("[Pipeline/{}] {}", name, e.what()));
  ctx.Abort(fmt::format("[{}] {}", name, e.what()), 0);
}

void TPipelineRegistry::Register(TPipelineStepClass stepClass, int32_t order) {
  if (FEntries.size() == FEntries.capacity()) FEntries.reserve(FEntries.capacity() + kRegistryGrowth);
  FEntries.push_back(TRegisteredStep{std::move(stepClass), order});
  SortByOrder();
}

TRegisteredStep TPipelineRegistry::EntryAt(int32_t index) const { return FEntries.at(static_cast<size_t>(index)); }

// Insertion sort: an entry only moves past strictly greater orders, so
// steps that share an order run in the order they registered.
void TPipelineRegistry::SortByOrder() {
  for (size_t i = 1; i < FEntries.size(); ++i) {
    TRegisteredStep taken = std::move(FEntries[i]);
    size_t j = i;
    while (j > 0 && FEntries[j - 1].Order > taken.Order) {
      FEntries[j] = std::move(FEntries[j - 1]);
      --j;
    }
    FEntries[j] = std::move(taken);
  }
}

// The registry is constant-initialised, so it is there even for a
// registration made from another unit's static initialiser.
void RegisterPipelineStep(TPipelineStepClass stepClass, int32_t order) {
  GPipelineRegistry->Register(std::move(stepClass), order);
}

}  // namespace velmar
