#pragma once
// Module "schema": reports the schema version of the session's tenant
// database and brings it to the version this server expects, in one
// transaction of its own under a per-database advisory lock.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TPgConnection;

class TCommandSchemaMigration : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessStatus(const json::object& params);
  // "schema.verificar" and "schema.atualizar": the missing steps, applied.
  TServerResponsePtr ProcessAtualizar(const json::object& params);
  // In one transaction: the version read (`isStatus`), or the missing steps
  // applied under the tenant's update lock; a failure is answered as FAILED.
  TServerResponsePtr Run(bool isStatus);
  static void ExecSQL(TPgConnection& query, const std::string& sql);
  static void Bootstrap(TPgConnection& query);
  static int32_t ReadVersion(TPgConnection& query);
  static void RegisterMigration(TPgConnection& query, int32_t version, int64_t durationMs, const std::string& name);
  static void ApplyMigration(TPgConnection& query, int32_t version);
  // One step and its record, tried again while a table it alters stays
  // locked by another session; raises the lock time-out once it gives up.
  static void ApplyStep(TPgConnection& query, int32_t version);
  static json::object BuildStatus(const std::string& databaseName, int32_t version, const std::string& state);
};

}  // namespace velmar
