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
#include "uClientSession.h"
#include "uDatabaseManager.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace velmar::test {

struct TScratchTenant {
  std::string Role, Password;
  bool Made = false;
};

inline TScratchTenant& ScratchTenant() {
  static TScratchTenant t;
  return t;
}

inline bool TenantEnvPresent() { return PgEnv().Present && !GetEnv("VELMAR_REPO").empty(); }

inline void MakeScratchTenant() {
  TScratchTenant& t = ScratchTenant();
  if (t.Made) return;
  t.Role = ToLower("velmar_ut_" + std::to_string(::getpid()) + "_" + NewGuidText().substr(1, 8));
  t.Password = NewGuidText().substr(1, 36);
  auto admin = Admin();
  admin->Exec("CREATE ROLE " + t.Role + " LOGIN NOSUPERUSER PASSWORD " + Literal(*admin, t.Password));
  admin->Exec("CREATE DATABASE " + t.Role + " OWNER " + t.Role + " ENCODING 'UTF8' TEMPLATE template0");
  t.Made = true;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(GetEnv("VELMAR_REPO")) / "db" / "tenant"))
    if (e.path().extension() == ".sql") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  auto db = Admin(t.Role);
  db->Exec("SET client_min_messages = warning");
  db->Exec("SET ROLE " + t.Role);
  for (const auto& f : files) db->Exec(ReadAll(f));
}

class TScratchTenantCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    TScratchTenant& t = ScratchTenant();
    if (!t.Made) return;
    try {
      auto admin = Admin();
      admin->Exec("DROP DATABASE IF EXISTS " + t.Role + " WITH (FORCE)");
      admin->Exec("DROP ROLE IF EXISTS " + t.Role);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "scratch tenant cleanup failed: %s\n", e.what());
    }
  }
};

inline ::testing::Environment* const kScratchTenantCleanup =
    ::testing::AddGlobalTestEnvironment(new TScratchTenantCleanup);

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
    MakeScratchTenant();
    SavedPw = LocalDBPassword;
    SavedConfigured = LocalDBPasswordConfigured;
    LocalDBPassword = ScratchTenant().Password;
    LocalDBPasswordConfigured = true;
    Sessions = std::make_unique<TClientSessionManager>(30, 5, 60);
    Pool = std::make_unique<TDatabaseManager>(PgEnv().Host, PgEnv().Port);
    Cmd = CommandFor(1, 1);
  }
  void TearDown() override {
    Cmd.reset();
    Pool.reset();
    Sessions.reset();
    if (TenantEnvPresent()) {
      LocalDBPassword = SavedPw;
      LocalDBPasswordConfigured = SavedConfigured;
    }
  }

  // A command on a session of `userId` in `company` of the scratch tenant.
  std::unique_ptr<TProbeCommand> CommandFor(int32_t userId, int32_t company) {
    const std::string token = Sessions->CreateSessionForUser("cli_ut", userId, company, "Empresa Teste",
                                                             ScratchTenant().Role, ScratchTenant().Role);
    return std::make_unique<TProbeCommand>(Sessions.get(), Pool.get(), token);
  }

  // The log file's text written after `mark` (a size taken with LogMark()).
  static size_t LogMark() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(Logger().LogFile(), ec);
    return ec ? 0 : static_cast<size_t>(n);
  }
  static std::string LogSince(size_t mark) {
    const std::string all = ReadAll(Logger().LogFile());
    return mark < all.size() ? all.substr(mark) : std::string();
  }

  std::unique_ptr<TClientSessionManager> Sessions;
  std::unique_ptr<TDatabaseManager> Pool;
  std::unique_ptr<TProbeCommand> Cmd;
  std::string SavedPw;
  bool SavedConfigured = false;
};

}  // namespace velmar::test
