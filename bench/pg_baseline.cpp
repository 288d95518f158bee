// The direct baseline: T threads, each holding one libpq connection, running
// the same statements with the same parameters as a server command (text
// results, unnamed statements through PQexecParams, as the server does), in a
// loop. One loop pass is one "request". Prints one JSON object.
//
//   PGPASSWORD=... pg_baseline --conninfo 'host=127.0.0.1 port=5432 dbname=d user=u'
//       --threads 2 --seconds 5 --warmup 1
//       --sql 'SELECT COUNT(*) FROM estoque.und'
//       --sql 'SELECT cod, nome FROM estoque.und WHERE cod = $1' --arg 7
//
// "{seq}" in an --arg becomes a number unique to the request. --prepared
// prepares every statement once per connection (PQprepare) and runs it with
// PQexecPrepared, as a client that keeps its statements would.

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Statement {
  std::string sql;
  std::vector<std::string> args;
};

struct Options {
  std::string conninfo;
  int threads = 2;
  double seconds = 5;
  double warmup = 1;
  std::vector<Statement> statements;
  bool prepared = false;
};

[[noreturn]] void Usage(const char* msg) {
  std::fprintf(stderr, "pg_baseline: %s\n", msg);
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--conninfo")
      o.conninfo = next();
    else if (a == "--threads")
      o.threads = std::stoi(next());
    else if (a == "--seconds")
      o.seconds = std::stod(next());
    else if (a == "--warmup")
      o.warmup = std::stod(next());
    else if (a == "--sql")
      o.statements.push_back({next(), {}});
    else if (a == "--prepared")
      o.prepared = true;
    else if (a == "--arg") {
      if (o.statements.empty()) Usage("--arg before any --sql");
      o.statements.back().args.push_back(next());
    } else
      Usage(("unknown option " + a).c_str());
  }
  if (o.statements.empty()) Usage("no --sql given");
  if (o.threads < 1) Usage("--threads must be at least 1");
  return o;
}

std::string Substitute(const std::string& tmpl, uint64_t seq) {
  const size_t p = tmpl.find("{seq}");
  if (p == std::string::npos) return tmpl;
  return tmpl.substr(0, p) + std::to_string(seq) + tmpl.substr(p + 5);
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return out;
}

struct Worker {
  std::vector<uint32_t> latUs;
  uint64_t errors = 0;
  uint64_t allRequests = 0;  // warm-up included, for the CPU per request
  std::string firstError;
};

// The name of prepared statement k ("s0", "s1"...), built by appending:
// g++ 12 takes "s" + std::to_string(k) for an overlapping copy (-Wrestrict).
std::string StatementName(size_t k) {
  std::string name(1, 's');
  name += std::to_string(k);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  std::vector<Worker> workers(static_cast<size_t>(o.threads));
  std::vector<PGconn*> conns;
  for (int i = 0; i < o.threads; ++i) {
    std::string ci = o.conninfo + " connect_timeout=10";
    PGconn* c = PQconnectdb(ci.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::printf("{\"mode\":\"baseline\",\"error\":\"%s\"}\n", JsonEscape(PQerrorMessage(c)).c_str());
      return 1;
    }
    for (size_t k = 0; o.prepared && k < o.statements.size(); ++k) {
      const std::string name = StatementName(k);
      PGresult* r = PQprepare(c, name.c_str(), o.statements[k].sql.c_str(), 0, nullptr);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!ok) std::printf("{\"mode\":\"baseline\",\"error\":\"%s\"}\n", JsonEscape(PQresultErrorMessage(r)).c_str());
      PQclear(r);
      if (!ok) return 1;
    }
    conns.push_back(c);
  }

  std::vector<std::string> names;
  for (size_t k = 0; k < o.statements.size(); ++k) names.push_back(StatementName(k));

  const Clock::time_point t0 = Clock::now();
  const auto measureFrom = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto stopAt =
      measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    threads.emplace_back([&, i]() {
      Worker& w = workers[static_cast<size_t>(i)];
      PGconn* c = conns[static_cast<size_t>(i)];
      w.latUs.reserve(1 << 16);
      std::vector<std::string> args;
      std::vector<const char*> values;
      volatile size_t sink = 0;
      for (uint64_t k = 0;; ++k) {
        const auto start = Clock::now();
        if (start >= stopAt) break;
        const uint64_t seq = (static_cast<uint64_t>(i + 1000) << 32) | k;
        bool ok = true;
        for (size_t n = 0; n < o.statements.size(); ++n) {
          const Statement& st = o.statements[n];
          args.clear();
          values.clear();
          for (const auto& a : st.args) args.push_back(Substitute(a, seq));
          for (const auto& a : args) values.push_back(a.c_str());
          PGresult* r = o.prepared ? PQexecPrepared(c, names[n].c_str(), static_cast<int>(values.size()), values.data(),
                                                    nullptr, nullptr, 0)
                                   : PQexecParams(c, st.sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                  values.data(), nullptr, nullptr, 0);
          const ExecStatusType s = PQresultStatus(r);
          if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) {
            ok = false;
            if (w.firstError.empty()) w.firstError = PQresultErrorMessage(r);
          } else {
            // Touch every value, as a caller that uses the rows would.
            for (int row = 0; row < PQntuples(r); ++row)
              for (int col = 0; col < PQnfields(r); ++col)
                sink = sink + PQgetlength(r, row, col) + *PQgetvalue(r, row, col);
          }
          PQclear(r);
        }
        const auto end = Clock::now();
        ++w.allRequests;
        if (start >= measureFrom) {
          w.latUs.push_back(
              static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
          if (!ok) ++w.errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (PGconn* c : conns) PQfinish(c);

  std::vector<uint32_t> all;
  uint64_t errors = 0;
  uint64_t allRequests = 0;
  std::string firstError;
  for (auto& w : workers) {
    all.insert(all.end(), w.latUs.begin(), w.latUs.end());
    errors += w.errors;
    allRequests += w.allRequests;
    if (firstError.empty()) firstError = w.firstError;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) return 0;
    return all[std::min(static_cast<size_t>(p * static_cast<double>(all.size() - 1) + 0.5), all.size() - 1)];
  };
  std::printf(
      "{\"mode\":\"baseline\",\"prepared\":%s,\"threads\":%d,\"statements\":%zu,\"requests\":%zu,\"all_requests\":%llu,\"rps\":%.1f,\"p50_us\":%.0f,"
      "\"p99_us\":%.0f,\"max_us\":%.0f,\"errors\":%llu,\"first_error\":\"%s\"}\n",
      o.prepared ? "true" : "false", o.threads, o.statements.size(), all.size(),
      static_cast<unsigned long long>(allRequests), static_cast<double>(all.size()) / o.seconds, pct(0.5), pct(0.99),
      all.empty() ? 0.0 : double(all.back()), static_cast<unsigned long long>(errors), JsonEscape(firstError).c_str());
  return errors ? 1 : 0;
}
