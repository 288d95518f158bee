#pragma once
// Switchable SQL trace: for each request that ran SQL, one text file under
// logs/debug/yyyy-mm-dd/ listing every statement with its parameters, time
// and outcome. Switched by "debug.ini" next to the executable (section
// "Debug": "Enabled", "Companies"), re-read at most every 30 seconds.
// Secrets among the parameters are written "[oculto]". Trace folders are
// never pruned by the server.

#include "Core/uPlatform.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmar {

struct TParamEntry {
  std::string Name;
  std::string RawValue;
  std::string TypeName;
  std::string Converted;
};

class TSQLEntry {
 public:
  std::string SQL;
  std::vector<TParamEntry> Params;
  uint64_t StartMs = 0;
  int64_t ElapsedMs = 0;
  int32_t RowCount = 0;
  bool IsError = false;
  std::string ErrorMsg;
  std::string ErrorField;
  int32_t ParamCount() const { return static_cast<int32_t>(Params.size()); }
};

class TRequestDebugCtx {
 public:
  std::string RequestId;
  std::string Module_;
  std::string Operation;
  int32_t UserID = 0;
  int32_t CompanyID = 0;
  std::string ClientIP;
  TDateTime StartTime{};
  std::vector<std::unique_ptr<TSQLEntry>> Entries;
  std::unique_ptr<TSQLEntry> Current;

  TSQLEntry* NewEntry();  // commits an unfinished statement first
  void CommitEntry();
};

class TTessorDebugLogger {
 public:
  // cfgFile empty: "debug.ini" in the executable's folder.
  explicit TTessorDebugLogger(std::string logDir, std::string cfgFile = "");
  TTessorDebugLogger(const TTessorDebugLogger&) = delete;
  TTessorDebugLogger& operator=(const TTessorDebugLogger&) = delete;

  void BeginRequest(const std::string& reqId, const std::string& module, const std::string& op, int32_t userId,
                    int32_t companyId, const std::string& clientIp);
  void SetRequestContext(int32_t userId, int32_t companyId);
  void SetSQL(const std::string& sql);
  void AddParam(const std::string& name, const std::string& raw, const std::string& typeName,
                const std::string& converted);
  void SetSuccess(int32_t rowCount, int64_t elapsedMs);
  void SetError(const std::string& msg, const std::string& field);
  void Finalize();

  bool IsCompanyAllowed(int32_t companyId);
  bool Enabled();
  // Reads the switch file unless it was read less than 30 s ago.
  void LoadConfig();
  // Reads the switch file now, whatever the pause (tests, operators' tools).
  void ReloadConfig();
  std::string LogDir();
  // Points the trace at another folder and switch file, and reads the
  // switch at once (tests).
  void UsePaths(std::string logDir, std::string cfgFile);

  static std::string VTypeLabel(const std::string& typeName);
  static std::string FormatEntry(const TSQLEntry& e, int idx);
  // Whether a parameter's value is kept out of the trace.
  static bool IsSecretParam(const std::string& name, const std::string& sql);

 private:
  void LoadConfigLocked();
  void WriteFile(const TRequestDebugCtx& ctx);

  std::mutex FLock;  // guards the paths and the switch state below
  std::string FLogDir;
  std::string FCfgFile;
  bool FEnabled = false;
  std::vector<int32_t> FCompanies;  // empty: every company
  bool FCfgChecked = false;
  uint64_t FLastCfgCheck = 0;  // tick of the last read
};

// The process-wide trace, created on first use with the folder
// <executable folder>/logs/debug.
TTessorDebugLogger& DebugLogger();

}  // namespace velmar
