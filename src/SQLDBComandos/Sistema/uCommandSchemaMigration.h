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
  // A table in use is asked for in short tries of the whole transaction,
  // with pauses between them, so readers never queue behind the update for
  // more than a try; once they are spent nothing is written and the update
  // is left to a later sign-in.
  TServerResponsePtr Run(bool isStatus);
  static void ExecSQL(TPgConnection& query, const std::string& sql);
  static void Bootstrap(TPgConnection& query);
  static int32_t ReadVersion(TPgConnection& query);
  static void RegisterMigration(TPgConnection& query, int32_t version, int64_t durationMs, const std::string& name);
  static void ApplyMigration(TPgConnection& query, int32_t version);
  // One step and its record.
  static void ApplyStep(TPgConnection& query, int32_t version);
  static json::object BuildStatus(const std::string& databaseName, int32_t version, const std::string& state);
};

}  // namespace velmar
