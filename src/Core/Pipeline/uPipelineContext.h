#pragma once
// The state of one request on its way through the pipeline, and the timing
// record that travels with it.

#include "Core/uJson.h"
#include "uServerTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmar {

class TClientSessionManager;
class TDatabaseManager;
class TPipelineContext;

// The command a request runs. The request processor supplies it; the
// Execute step is its only caller. The reply belongs to the caller.
struct ICommand {
  virtual ~ICommand() = default;
  virtual TServerResponsePtr Execute(TPipelineContext& ctx) = 0;
};

struct TStepTiming {
  std::string Name;
  std::string Capability;
  int64_t ElapsedMs = 0;
};

// Timings and identity of one request. The identity fields are copied in by
// the pipeline before each step so that a step reading the report (the
// metrics summary) sees who the request is and whether it was stopped.
class TExecutionReport {
 public:
  TExecutionReport();

  void AddStep(const std::string& name, const std::string& capability, int64_t ms);
  // Milliseconds since the report was created.
  int64_t TotalMs() const;
  // The multi-line report, each line ended by CR LF.
  std::string Summary() const;

  int32_t StepCount() const { return static_cast<int32_t>(FSteps.size()); }
  const std::vector<TStepTiming>& Steps() const { return FSteps; }

  std::string RequestId;
  std::string CommandName;
  int32_t EmpresaID = 0;
  // Statement counters; the summary shows them only when SqlCount > 0.
  int32_t SqlCount = 0;
  int32_t InsertCount = 0;
  int32_t UpdateCount = 0;
  int32_t SelectCount = 0;
  int32_t RowsAffected = 0;
  int32_t Warnings = 0;
  int32_t Errors = 0;
  bool Aborted = false;
  std::string ErrorMessage;

 private:
  std::vector<TStepTiming> FSteps;
  uint64_t FStartTick;
};

// One request. Belongs to the thread that runs it.
class TPipelineContext {
 public:
  TPipelineContext();
  TPipelineContext(const TPipelineContext&) = delete;
  TPipelineContext& operator=(const TPipelineContext&) = delete;

  // Stops the request; a later abort replaces reason and code, nothing
  // makes it unaborted again.
  void Abort(const std::string& reason, int32_t code);

  std::string RequestId;
  std::string CommandName;
  std::string Token;
  int32_t UserID = 0;
  int32_t EmpresaID = 0;
  std::string ClientID;
  const json::object* Params = nullptr;         // the request's "data"; not owned
  TServerResponsePtr Response;                  // the creator moves it out after Run
  TClientSessionManager* SessionMgr = nullptr;  // not owned
  TDatabaseManager* DbMgr = nullptr;            // not owned
  std::shared_ptr<ICommand> Command;
  TExecutionReport Report;
  uint64_t StartTick;
  bool Aborted = false;
  int32_t ErrorCode = 0;
  std::string ErrorMessage;
};

}  // namespace velmar
