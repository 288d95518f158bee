#pragma once
// Set-up shared by the unit tests: files read back whole, local wall-clock
// instants, and the test cluster's superuser login (VELMAR_TEST_PG*; the
// database tests skip without it).

#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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

inline std::unique_ptr<TPgConnection> ConnectAs(const std::string& db, const std::string& user,
                                                const std::string& pw) {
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

}  // namespace velmar::test
