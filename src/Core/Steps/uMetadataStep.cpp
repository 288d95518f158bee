#include "Core/Steps/uMetadataStep.h"

#include "Core/uMetadataCache.h"

namespace velmar {

namespace {

constexpr const char* kMetaStatusEntry = "meta_status";

}  // namespace

// The cache is filled by the first statement of the process, so the first
// request never shows the entry.
void TMetadataStep::Execute(TPipelineContext& ctx) {
  const bool metadataLoaded = GMetadata && GMetadata->AnyLoaded();
  if (metadataLoaded) ctx.Report.AddStep(kMetaStatusEntry, Capability(), 0);
}

void RegisterMetadataStep() { RegisterPipelineStep<TMetadataStep>(TMetadataStep::STEP_ORDER); }

}  // namespace velmar
