/*
 * Builds one instance of each registered step and drives requests through them in registry order.
 * Loading fills the step list that running and listing then only read, so it has to finish before
 * requests are served. During a run the context carries state from step to step: an abort set by
 * one step decides which later ones still run, while identity and timings collect in the report.
 */
#include "Core/Pipeline/uPipeline.h"

#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <exception>

namespace velmar {

namespace {

constinit TPipeline pipelineInstance;

// Items that would not survive a plain comma split are quoted, quotes doubled.
std::string QuoteListItem(const std::string& item) {
  // An empty item also passes unquoted; a "b" becomes "a ""b""".
  if (item.find_first_of(" ,\"") == std::string::npos) return item;
  std::string out = "\"";
  for (char c : item) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void CopyIdentityToReport(TPipelineContext& ctx) {
  ctx.Report.RequestId = ctx.RequestId;
  ctx.Report.CommandName = ctx.CommandName;
  ctx.Report.EmpresaID = ctx.EmpresaID;
  ctx.Report.Aborted = ctx.Aborted;
  ctx.Report.ErrorMessage = ctx.ErrorMessage;
}

}  // namespace

TPipeline* const GPipeline = &pipelineInstance;

void TPipeline::LoadRegisteredSteps() { LoadRegisteredSteps(*GPipelineRegistry); }

void TPipeline::LoadRegisteredSteps(const TPipelineRegistry& registry) {
  // Reloading destroys the old instances, so no Run may still be using them.
  FSteps.clear();
  for (int32_t i = 0; i < registry.Count(); ++i) {
    const TRegisteredStep entry = registry.EntryAt(i);
    FSteps.push_back(entry.StepClass());
    const TPipelineStepBase& step = *FSteps.back();
    Logger().Debug(fmt::format("[Pipeline]  +{:02} {} [{}]", entry.Order, step.StepName(), step.Capability()));
  }
}

std::string TPipeline::ListCapabilities() const {
  std::vector<std::string> seen;  // lower-cased, for the comparison only
  std::string out;
  for (const auto& step : FSteps) {
    const std::string capability = step->Capability();
    const std::string key = ToLower(capability);
    bool dup = false;
    for (const std::string& s : seen) {
      if (s == key) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(key);
    if (!out.empty()) out += ',';
    out += QuoteListItem(capability);
  }
  return out;
}

void TPipeline::Run(TPipelineContext& ctx) const {
  for (const auto& step : FSteps) {
    CopyIdentityToReport(ctx);
    const bool runsWhenAborted = step->RunWhenAborted();
    if (ctx.Aborted && !runsWhenAborted) continue;

    const uint64_t started = TickMs();
    try {
      step->BeforeExecute(ctx);
      // BeforeExecute may itself have aborted the request; Execute is then skipped, but
      // AfterExecute still runs.
      if (!ctx.Aborted || runsWhenAborted) step->Execute(ctx);
      step->AfterExecute(ctx);
    } catch (const std::exception& e) {
      step->OnError(ctx, e);
    }
    // A step that threw is timed too; a skipped one gets no entry.
    ctx.Report.AddStep(step->StepName(), step->Capability(), static_cast<int64_t>(TickMs() - started));
  }
  // Picks up what the last step changed, such as an abort, since no further iteration copies it.
  CopyIdentityToReport(ctx);
}

}  // namespace velmar
