#include "Core/uPgConnection.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace velmar {

namespace {

// libpq's texts come as several lines ("ERROR:  ..." then hints, or a
// connection failure followed by tab-indented advice). Our errors travel in
// one-line log entries and reply messages, so the lines are joined and the
// severity prefix dropped; the words themselves are kept, because callers
// recognise a lost connection by them.
std::string OneLine(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {"ERROR:  ", "FATAL:  ", "PANIC:  "};
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    pos = end + 1;
  }
  // A failed connect reads 'connection to server at "h", port p failed:
  // FATAL:  role ...': the marker goes wherever it stands.
  for (auto p : kPrefixes) {
    for (size_t at = out.find(p); at != std::string::npos; at = out.find(p, at)) out.erase(at, p.size());
  }
  return out;
}

std::string WithSqlState(std::string msg, const std::string& sqlState) {
  if (!sqlState.empty()) msg += " (SQLSTATE: " + sqlState + ")";
  return msg;
}

[[noreturn]] void RaiseFromResult(PGconn* conn, PGresult* res) {
  std::string primary;
  std::string sqlState;
  if (res) {
    if (const char* p = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) primary = OneLine(p);
    if (const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE)) sqlState = s;
  }
  // Errors that libpq raises itself (a dropped socket) carry no fields. The
  // connection's text is then the fuller one: it keeps the server's last
  // words ("terminating connection due to administrator command") before
  // libpq's own ("server closed the connection unexpectedly").
  if (primary.empty() && conn) primary = OneLine(PQerrorMessage(conn));
  if (primary.empty() && res) primary = OneLine(PQresultErrorMessage(res));
  if (primary.empty()) primary = "erro desconhecido do banco de dados";
  throw EDatabaseError(WithSqlState(std::move(primary), sqlState), sqlState);
}

}  // namespace

TPgParam TPgParam::Float(double v) {
  if (std::isnan(v)) return {Kind::Float, "NaN"};
  if (std::isinf(v)) return {Kind::Float, v > 0 ? "Infinity" : "-Infinity"};
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 64 characters always hold the shortest form of a double
  return {Kind::Float, std::string(buf, end)};
}

int64_t TPgResult::Affected() const {
  if (!FRes) return 0;
  const char* n = PQcmdTuples(FRes.get());
  if (!n || !*n) return 0;
  return std::strtoll(n, nullptr, 10);
}

std::unique_ptr<TPgConnection> TPgConnection::Connect(const TPgConnectParams& params) {
  const std::string port = std::to_string(params.Port);
  const std::string timeout = std::to_string(params.ConnectTimeoutSec);

  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    keys.push_back(k);
    values.push_back(v.c_str());
  };
  add("host", params.Host);
  add("port", port);
  add("dbname", params.Database);
  add("user", params.User);
  add("password", params.Password);
  static const std::string kUtf8 = "UTF8", kOne = "1", kIdle = "60", kInterval = "10", kCount = "5";
  // ISO dates so the converters read what they expect; lc_monetary=C so a
  // money column comes back as a plain "$1,234.56" whatever the server's locale.
  static const std::string kOptions = "-c DateStyle=ISO,YMD -c lc_monetary=C";
  add("client_encoding", kUtf8);
  add("connect_timeout", timeout);
  add("keepalives", kOne);
  add("keepalives_idle", kIdle);
  add("keepalives_interval", kInterval);
  add("keepalives_count", kCount);
  add("options", kOptions);
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // expand_dbname = 0: a database name is only ever a name, never a
  // connection string of its own.
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!conn) throw EDatabaseError("sem memória para a conexão com o banco de dados");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = OneLine(PQerrorMessage(conn));
    PQfinish(conn);
    if (msg.empty()) msg = "falha ao conectar ao banco de dados";
    throw EDatabaseError(msg);
  }
  return std::unique_ptr<TPgConnection>(new TPgConnection(conn));
}

TPgConnection::~TPgConnection() {
  if (FConn) PQfinish(FConn);
}

bool TPgConnection::IsConnected() const { return FConn && PQstatus(FConn) == CONNECTION_OK; }

TPgResult TPgConnection::Check(PGresult* r) {
  if (!r) RaiseFromResult(FConn, nullptr);
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return TPgResult(r);
    case PGRES_COPY_IN:
    case PGRES_COPY_BOTH:
      PQclear(r);
      PQputCopyEnd(FConn, "COPY não é suportado");
      while (PGresult* rest = PQgetResult(FConn)) PQclear(rest);
      throw EDatabaseError("COPY não é suportado");
    case PGRES_COPY_OUT: {
      PQclear(r);
      char* buf = nullptr;
      while (PQgetCopyData(FConn, &buf, 0) > 0) PQfreemem(buf);
      while (PGresult* rest = PQgetResult(FConn)) PQclear(rest);
      throw EDatabaseError("COPY não é suportado");
    }
    default: {
      TPgResult holder(r);  // frees the result after the message is taken
      RaiseFromResult(FConn, r);
    }
  }
}

TPgResult TPgConnection::Exec(const std::string& sql) {
  return Check(PQexec(FConn, sql.c_str()));
}

TPgResult TPgConnection::ExecParams(const std::string& sql, const std::vector<TPgParam>& params) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  types.reserve(params.size());
  values.reserve(params.size());
  for (const auto& p : params) {
    switch (p.kind) {
      case TPgParam::Kind::Null: types.push_back(0); values.push_back(nullptr); break;
      case TPgParam::Kind::Text: types.push_back(0); values.push_back(p.text.c_str()); break;
      case TPgParam::Kind::Int32: types.push_back(23); values.push_back(p.text.c_str()); break;
      case TPgParam::Kind::Int64: types.push_back(20); values.push_back(p.text.c_str()); break;
      case TPgParam::Kind::Float: types.push_back(701); values.push_back(p.text.c_str()); break;
      case TPgParam::Kind::Bool: types.push_back(16); values.push_back(p.text.c_str()); break;
    }
  }
  // Text format both ways: lengths and formats may be null then.
  return Check(PQexecParams(FConn, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                            nullptr, nullptr, 0));
}

PGTransactionStatusType TPgConnection::TransactionStatus() const {
  return FConn ? PQtransactionStatus(FConn) : PQTRANS_UNKNOWN;
}

bool TPgConnection::InTransaction() const {
  auto s = TransactionStatus();
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

void TPgConnection::Rollback() { Exec("ROLLBACK"); }

int TPgConnection::BackendPid() const { return FConn ? PQbackendPID(FConn) : 0; }

}  // namespace velmar
