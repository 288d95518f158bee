#pragma once
// Set-up shared by the unit tests: files read back whole, local wall-clock
// instants, the log written since a mark, the test cluster's superuser login
// (VELMAR_TEST_PG*; the database tests skip without it), scratch roles and
// databases of this test program, and a session manager and pool that reach
// them.

#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "uClientSession.h"
#include "uDatabaseManager.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace velmar::test {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A local time of day (daylight saving decided by the C library).
inline TDateTime LocalTime(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct TPgEnv {
  std::string Host, User, Password;
  int Port = 0;
  bool Present = false;
};

inline const TPgEnv& PgEnv() {
  static const TPgEnv env = [] {
    TPgEnv e;
    e.Host = GetEnv("VELMAR_TEST_PGHOST");
    e.User = GetEnv("VELMAR_TEST_PGUSER");
    e.Password = GetEnv("VELMAR_TEST_PGPASSWORD");
    const std::string port = GetEnv("VELMAR_TEST_PGPORT");
    e.Present = !e.Host.empty() && !e.User.empty() && !port.empty();
    if (e.Present) e.Port = std::stoi(port);
    return e;
  }();
  return env;
}

inline std::unique_ptr<TPgConnection> ConnectAs(const std::string& db, const std::string& user, const std::string& pw) {
  TPgConnectParams p;
  p.Host = PgEnv().Host;
  p.Port = PgEnv().Port;
  p.Database = db;
  p.User = user;
  p.Password = pw;
  p.ConnectTimeoutSec = 5;
  return TPgConnection::Connect(p);
}

inline std::unique_ptr<TPgConnection> Admin(const std::string& db = "postgres") {
  return ConnectAs(db, PgEnv().User, PgEnv().Password);
}

inline std::string Literal(TPgConnection& c, const std::string& s) {
  char* q = PQescapeLiteral(c.Raw(), s.c_str(), s.size());
  std::string out(q);
  PQfreemem(q);
  return out;
}

// The log file's size now, and its text written since such a mark.
inline size_t LogMark() {
  std::error_code ec;
  const auto n = std::filesystem::file_size(Logger().LogFile(), ec);
  return ec ? 0 : static_cast<size_t>(n);
}
inline std::string LogSince(size_t mark) {
  const std::string all = ReadAll(Logger().LogFile());
  return mark < all.size() ? all.substr(mark) : std::string();
}

// The repository (VELMAR_REPO, else the tree this file is in) and a file of it.
inline std::filesystem::path RepoPath() {
  const std::string repo = GetEnv("VELMAR_REPO");
  if (!repo.empty()) return repo;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}
inline std::string RepoText(const std::string& relative) { return ReadAll(RepoPath() / relative); }

// ---- Scratch roles and databases ----------------------------------------------
// Made by the first test that needs them; the databases, then the roles, are
// dropped when the test program ends.

struct TScratchRole {
  std::string Role, Password;
};

struct TScratchList {
  std::mutex Lock;  // guards the two lists
  std::vector<std::string> Databases, Roles;
};

inline TScratchList& ScratchList() {
  static TScratchList list;
  return list;
}

class TScratchCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    TScratchList& list = ScratchList();
    std::lock_guard<std::mutex> lock(list.Lock);
    if (list.Databases.empty() && list.Roles.empty()) return;
    try {
      auto admin = Admin();
      for (const auto& db : list.Databases) admin->Exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
      for (const auto& role : list.Roles) admin->Exec("DROP ROLE IF EXISTS " + role);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "scratch cleanup failed: %s\n", e.what());
    }
  }
};

inline ::testing::Environment* const kScratchCleanup = ::testing::AddGlobalTestEnvironment(new TScratchCleanup);

// A login role "velmar_ut_<tag>_<pid>_<8 hex>" with a random password.
inline TScratchRole MakeScratchRole(const std::string& tag) {
  TScratchRole r;
  r.Role = ToLower("velmar_ut_" + tag + "_" + std::to_string(::getpid()) + "_" + NewGuidText().substr(1, 8));
  r.Password = NewGuidText().substr(1, 36);
  auto admin = Admin();
  admin->Exec("CREATE ROLE " + r.Role + " LOGIN NOSUPERUSER PASSWORD " + Literal(*admin, r.Password));
  std::lock_guard<std::mutex> lock(ScratchList().Lock);
  ScratchList().Roles.push_back(r.Role);
  return r;
}

// A database owned by the role; `options` follow "CREATE DATABASE <db> OWNER <role>".
inline void MakeScratchDatabase(const TScratchRole& r, const std::string& db, const std::string& options = "") {
  auto admin = Admin();
  admin->Exec("CREATE DATABASE " + db + " OWNER " + r.Role + (options.empty() ? "" : " " + options));
  std::lock_guard<std::mutex> lock(ScratchList().Lock);
  ScratchList().Databases.push_back(db);
}

// A scratch role with a database of the same name, built by `build` on a
// connection acting as that role.
inline TScratchRole MakeScratchDb(const std::string& tag, const std::function<void(TPgConnection&)>& build,
                                  const std::string& options = "") {
  TScratchRole r = MakeScratchRole(tag);
  MakeScratchDatabase(r, r.Role, options);
  auto db = Admin(r.Role);
  db->Exec("SET client_min_messages = warning");
  db->Exec("SET ROLE " + r.Role);
  build(*db);
  return r;
}

// A session manager and pool that reach the scratch databases: while it
// lives, the server's database password is the role's.
class TScratchPool {
 public:
  explicit TScratchPool(const std::string& password)
      : FSavedPassword(LocalDBPassword), FSavedConfigured(LocalDBPasswordConfigured) {
    LocalDBPassword = password;
    LocalDBPasswordConfigured = true;
    Sessions = std::make_unique<TClientSessionManager>(30, 5, 60);
    Pool = std::make_unique<TDatabaseManager>(PgEnv().Host, PgEnv().Port);
  }
  ~TScratchPool() {
    Pool.reset();
    Sessions.reset();
    LocalDBPassword = FSavedPassword;
    LocalDBPasswordConfigured = FSavedConfigured;
  }
  TScratchPool(const TScratchPool&) = delete;

  // A command object of class T on a new session of `user` in `company` of `db`.
  template <class T>
  std::unique_ptr<T> Command(const TScratchRole& db, int32_t user, int32_t company,
                             const std::string& client = "cli_ut") {
    const std::string token = Sessions->CreateSessionForUser(client, user, company, "Empresa", db.Role, db.Role);
    return std::make_unique<T>(Sessions.get(), Pool.get(), token);
  }
  TScratchPool& operator=(const TScratchPool&) = delete;

  std::unique_ptr<TClientSessionManager> Sessions;
  std::unique_ptr<TDatabaseManager> Pool;

 private:
  std::string FSavedPassword;
  bool FSavedConfigured;
};

}  // namespace velmar::test
