#pragma once
// A scratch tenant database for the database unit tests: built once per test
// process from db/tenant in name order, owned by a role of its own, dropped
// when the process ends; and a fixture with a real session, pool and command
// object on it. Skipped without VELMAR_TEST_PG* and VELMAR_REPO.
//
//   class InboxPg : public velmar::test::TenantTest {};
//   TEST_F(InboxPg, ...) { Cmd->ExecuteQuery(...); }

#include "SQLDBComandos/uCommandBase.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace velmar::test {

inline bool TenantEnvPresent() { return PgEnv().Present && !GetEnv("VELMAR_REPO").empty(); }

inline const TScratchRole& ScratchTenant() {
  static const TScratchRole t = MakeScratchDb(
      "t",
      [](TPgConnection& db) {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(RepoPath() / "db" / "tenant"))
          if (e.path().extension() == ".sql") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) db.Exec(ReadAll(f));
      },
      "ENCODING 'UTF8' TEMPLATE template0");
  return t;
}

// A command object with no actions of its own: the SQL helpers of the base.
class TProbeCommand : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;
  TServerResponsePtr Execute(const std::string&, const json::object&) override {
    return std::make_unique<TServerResponse>();
  }
};

class TenantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TenantEnvPresent()) GTEST_SKIP() << "VELMAR_TEST_PG* / VELMAR_REPO not set";
    Env = std::make_unique<TScratchPool>(ScratchTenant().Password);
    Cmd = CommandFor(1, 1);
  }
  void TearDown() override {
    Cmd.reset();
    Env.reset();
  }

  // A command on a session of `userId` in `company` of the scratch tenant.
  std::unique_ptr<TProbeCommand> CommandFor(int32_t userId, int32_t company) {
    return Env->Command<TProbeCommand>(ScratchTenant(), userId, company);
  }

  std::unique_ptr<TScratchPool> Env;
  std::unique_ptr<TProbeCommand> Cmd;
};

}  // namespace velmar::test
