#include "Core/uPgConnection.h"

#include "Core/uConnectGate.h"
#include "Core/uPgSockets.h"
#include "Core/uPgStalePrepared.h"
#include "Core/uReadMeter.h"

#include "uLogger.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_set>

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
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
      line.remove_prefix(1);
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

// The server's own refusal of a prepared statement it no longer runs as it
// was, told by where the server raised it: "cached plan must not change
// result type" (0A000) and an unknown statement name (26000) come from its
// plan cache and its prepared statements, before the statement runs.
bool RefusedAsPrepared(const PGresult* res, const std::string& sqlState) {
  const char* where = PQresultErrorField(res, PG_DIAG_SOURCE_FUNCTION);
  if (!where) return false;
  const std::string_view fn(where);
  return (sqlState == "0A000" && fn == "RevalidateCachedQuery") ||
         (sqlState == "26000" && fn == "FetchPreparedStatement");
}

[[noreturn]] void RaiseFromResult(PGconn* conn, PGresult* res) {
  std::string primary;
  std::string sqlState;
  bool stalePrepared = false;
  if (res) {
    if (const char* p = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) primary = OneLine(p);
    if (const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE)) sqlState = s;
    stalePrepared = RefusedAsPrepared(res, sqlState);
  }
  // Errors that libpq raises itself (a dropped socket) carry no fields. The
  // connection's text is then the fuller one: it keeps the server's last
  // words ("terminating connection due to administrator command") before
  // libpq's own ("server closed the connection unexpectedly").
  if (primary.empty() && conn) primary = OneLine(PQerrorMessage(conn));
  if (primary.empty() && res) primary = OneLine(PQresultErrorMessage(res));
  if (primary.empty()) primary = "erro desconhecido do banco de dados";
  if (stalePrepared) throw EPgStalePrepared(WithSqlState(std::move(primary), sqlState), sqlState);
  throw EPgError(WithSqlState(std::move(primary), sqlState), sqlState);
}

// libpq's parameter arrays for a bound list. Text goes untyped (OID 0);
// `values` points into `params`, which must outlive the call.
void BindArrays(const std::vector<TPgParam>& params, std::vector<Oid>& types, std::vector<const char*>& values) {
  types.reserve(params.size());
  values.reserve(params.size());
  for (const auto& p : params) {
    switch (p.kind) {
      case TPgParam::Kind::Null:
        types.push_back(0);
        values.push_back(nullptr);
        break;
      case TPgParam::Kind::Text:
        types.push_back(0);
        values.push_back(p.text.c_str());
        break;
      case TPgParam::Kind::Int32:
        types.push_back(23);
        values.push_back(p.text.c_str());
        break;
      case TPgParam::Kind::Int64:
        types.push_back(20);
        values.push_back(p.text.c_str());
        break;
      case TPgParam::Kind::Float:
        types.push_back(701);
        values.push_back(p.text.c_str());
        break;
      case TPgParam::Kind::Bool:
        types.push_back(16);
        values.push_back(p.text.c_str());
        break;
    }
  }
}

char TypeCode(Oid type) {
  switch (type) {
    case 23: return 'i';
    case 20: return 'l';
    case 701: return 'f';
    case 16: return 'b';
    default: return 'u';
  }
}

// Statements worth preparing: queries and row changes, which a command
// runs again and again. The first keyword decides, after blanks, opening
// parentheses and comments.
bool IsPreparable(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i + 2);
      if (i == std::string_view::npos) return false;
      i += 2;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < sql.size() && ((sql[j] >= 'a' && sql[j] <= 'z') || (sql[j] >= 'A' && sql[j] <= 'Z'))) ++j;
  const std::string_view word = sql.substr(i, j - i);
  static constexpr std::string_view kWords[] = {"select", "insert", "update", "delete", "with", "values"};
  for (std::string_view w : kWords) {
    if (w.size() != word.size()) continue;
    bool same = true;
    for (size_t k = 0; k < w.size() && same; ++k) same = (word[k] | 0x20) == w[k];
    if (same) return true;
  }
  return false;
}

// A cached statement the server no longer runs as prepared: DDL changed
// its result columns ("cached plan must not change result type"), or the
// statement is gone (DEALLOCATE/DISCARD run on the connection).
// Told by where the server raised it: a function may raise the same
// SQLSTATE after doing its work, and that statement ran.
bool IsStaleStatement(const PGresult* r) {
  if (!r || PQresultStatus(r) != PGRES_FATAL_ERROR) return false;
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state && RefusedAsPrepared(r, state);
}

// NOTICE and WARNING messages of the server (an "ADD COLUMN IF NOT EXISTS"
// that finds the column, a client's RAISE NOTICE) go to the log at
// debug level; libpq's own receiver would print them on the console.
void LogNotice(void*, const PGresult* r) {
  if (!Logger().Wants(TLogLevel::llDebug)) return;
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  Logger().Debug(std::string("PostgreSQL ") + (severity ? severity : "NOTICE") + ": " +
                 LogValue(text ? OneLine(text) : OneLine(PQresultErrorMessage(r))));
}

// All a TCP socket has received, taken by its reader or still queued: never
// below what was taken, so a bound that costs one question to the kernel.
// -1 for a socket that keeps no such count (a Unix socket).
int64_t SocketBytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return -1;
  return static_cast<int64_t>(info.tcpi_bytes_received);
}

// What a TCP socket has handed to its reader so far: the bytes it received
// less those still queued unread. The queue is read first, so a byte that
// arrives between the two readings counts as taken, never the other way.
int64_t SocketBytesTaken(int fd) {
  int unread = 0;
  if (ioctl(fd, SIOCINQ, &unread) != 0) return -1;
  const int64_t received = SocketBytesReceived(fd);
  return received < 0 ? -1 : received - unread;
}

// The sockets of the open connections and of the connects under way, for
// ShutDownPgSockets; once it ran, no connect goes on.
std::mutex gOpenLock;  // guards gOpen and gShut
std::unordered_set<int> gOpen;
bool gShut = false;

// Lists a connect's socket `fd` in place of the one it listed before (-1:
// none), as libpq moves from one address to the next; false once the
// sockets were shut.
bool Relist(int& listed, int fd) {
  const std::lock_guard lock(gOpenLock);
  if (listed != fd) {
    if (listed >= 0) gOpen.erase(listed);
    listed = fd;
    if (fd >= 0) gOpen.insert(fd);
  }
  return !gShut;
}

// A connection's socket leaves the list before libpq closes it, so that a
// shutdown never reaches a descriptor number taken again meanwhile.
void Finish(PGconn* conn) {
  if (!conn) return;
  if (const int fd = PQsocket(conn); fd >= 0) {
    const std::lock_guard lock(gOpenLock);
    gOpen.erase(fd);
  }
  PQfinish(conn);
}

// Input libpq can still take without the socket: bytes TLS has decrypted
// and not yet handed over. Waiting on the socket then could wait for ever.
bool InputPending(PGconn* conn) {
  if (!PQsslInUse(conn)) return false;
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
  return ssl && SSL_pending(ssl) > 0;
}

// A connect whose socket is listed from the first byte: a stop past its
// grace shuts it as it shuts the open connections', so a connect to a
// PostgreSQL that answers nothing never holds the stop for its time-out
// (nor does one started after).
// Each address libpq tries has `timeoutSec` (as its connect_timeout would
// give); the connect fails when one runs out.
PGconn* ConnectListed(const char* const* keys, const char* const* values, int timeoutSec) {
  PGconn* conn = PQconnectStartParams(keys, values, 0);
  if (!conn) throw EDatabaseError("sem memória para a conexão com o banco de dados");
  int listed = -1;
  const auto fail = [&](std::string msg) {
    Relist(listed, -1);
    PQfinish(conn);
    if (msg.empty()) msg = "falha ao conectar ao banco de dados";
    throw EPgError(msg);
  };
  const auto limit = std::chrono::seconds(std::max(2, timeoutSec));
  auto until = std::chrono::steady_clock::now() + limit;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    const int fd = PQsocket(conn);
    if (fd != listed) until = std::chrono::steady_clock::now() + limit;  // the next address
    if (!Relist(listed, fd)) fail("servidor encerrando: conexão com o banco de dados não aberta");
    if (fd >= 0) {
      pollfd p{fd, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) fail("tempo esgotado ao conectar ao banco de dados");
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
      if (n < 0 && errno != EINTR) fail("falha ao conectar ao banco de dados");
      if (n == 0) continue;  // the time left is looked at again
    }
    state = PQconnectPoll(conn);
  }
  if (PQstatus(conn) != CONNECTION_OK) fail(OneLine(PQerrorMessage(conn)));
  if (!Relist(listed, PQsocket(conn))) fail("servidor encerrando: conexão com o banco de dados não aberta");
  return conn;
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
  // connection string of its own. On the sign-in lane the connect waits for
  // a place of its peer address first.
  PGconn* conn = nullptr;
  {
    TConnectGate::TPlace place;
    conn = ConnectListed(keys.data(), values.data(), params.ConnectTimeoutSec);
  }
  PQsetNoticeReceiver(conn, LogNotice, nullptr);
  return std::unique_ptr<TPgConnection>(new TPgConnection(conn));
}

// The cancel key is taken once, with the connect: a read that may be
// cancelled costs no allocation.
TPgConnection::TPgConnection(PGconn* c) : FConn(c) {
  if (PGcancel* key = PQgetCancel(c)) FCancelKey = TCancelKey(key, &PQfreeCancel);
}

TPgConnection::~TPgConnection() { Finish(FConn); }

void ShutDownPgSockets() {
  const std::lock_guard lock(gOpenLock);
  gShut = true;
  for (const int fd : gOpen) ::shutdown(fd, SHUT_RDWR);
}

bool TPgConnection::IsConnected() const { return FConn && PQstatus(FConn) == CONNECTION_OK; }

TPgResult TPgConnection::Check(PGresult* r) {
  if (!r) RaiseFromResult(FConn, nullptr);
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY: return TPgResult(r);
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

TPgResult TPgConnection::Exec(const std::string& sql) { return Check(PQexec(FConn, sql.c_str())); }

TPgResult TPgConnection::Exec(const std::string& sql, size_t replyCap) {
  if (replyCap == 0) return Exec(sql);
  const TCapScope cap(*this, replyCap);
  if (PQsendQuery(FConn, sql.c_str()) != 1) RaiseFromResult(FConn, nullptr);
  return Check(LastResult());
}

PGresult* TPgConnection::LastResult() {
  if (FRowByRow) PQsetSingleRowMode(FConn);
  // As PQexec: the last result of the text's statements (the failure, when
  // one failed, since none runs after it); a COPY or a lost connection ends
  // the reading there.
  PGresult* last = nullptr;
  size_t lastTold = 0;  // read on: what the meter was told of its rows
  try {
    for (;;) {
      // Read on, *FReadOn tells what the result gathered next lets go of;
      // the last one's stands once no result follows.
      const TPgDropped lastDrop = FReadOn ? *FReadOn : TPgDropped{};
      if (FReadOn) *FReadOn = {};
      FGathered = 0;
      PGresult* r = NextResult();
      if (!r) {
        if (FReadOn) *FReadOn = lastDrop;
        break;
      }
      PQclear(last);
      // The result let go of no longer counts.
      if (lastTold > 0 && FMeter) FMeter->GiveBack(lastTold);
      last = r;
      lastTold = FGathered;
      const ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
          PQstatus(FConn) == CONNECTION_BAD)
        break;
    }
  } catch (...) {
    PQclear(last);
    throw;
  }
  return last;
}

TPgResult TPgConnection::ExecReadingOn(const std::string& sql, size_t replyCap, TPgDropped& dropped) {
  dropped = {};
  const TCapScope cap(*this, replyCap);
  FRowByRow = true;
  FReadOn = &dropped;
  struct TReadOnScope {
    TPgConnection& Conn;
    ~TReadOnScope() { Conn.FReadOn = nullptr; }
  } readOn{*this};
  if (PQsendQuery(FConn, sql.c_str()) != 1) RaiseFromResult(FConn, nullptr);
  return Check(LastResult());
}

void TPgConnection::CapReplies(size_t replyCap) {
  FReplyCap = replyCap;
  // Whether the socket keeps a count is asked once a connection; the count
  // itself only once a result is under way (NextResult).
  if (replyCap > 0 && FConn && FSocketCounts == TSocketCounts::kUnknown)
    FSocketCounts = SocketBytesTaken(PQsocket(FConn)) < 0 ? TSocketCounts::kNo : TSocketCounts::kYes;
  FReplyMark = -1;
  FMarkPending = replyCap > 0 && FConn && FSocketCounts == TSocketCounts::kYes;
  FRowByRow = replyCap > 0 && !FMarkPending;
  FRowBytes = 0;
  FMeter = replyCap > 0 ? TReadMeter::Current() : nullptr;
  FMetered = 0;
}

void TPgConnection::CheckTaken(size_t taken) {
  if (taken > FReplyCap) CloseOverCap(taken);
  if (FMeter && taken > FMetered) {
    const size_t more = taken - FMetered;
    FMetered = taken;
    if (!FMeter->Allow(more)) CloseOverCap(taken, true);
  }
}

bool TPgConnection::TakenWithin(int64_t bound) {
  if (bound <= 0) return true;
  const auto most = static_cast<size_t>(bound);
  if (most > FReplyCap) return false;
  if (FMeter && most > FMetered) {
    // Told the bound, the meter counts the bytes still queued a little
    // early; one it cannot take is told the exact figure instead.
    if (!FMeter->TryAllow(most - FMetered)) return false;
    FMetered = most;
  }
  return true;
}

void TPgConnection::Abandon() {
  Finish(FConn);
  FConn = nullptr;
  FReplyMark = -1;
  FMarkPending = false;
  FRowByRow = false;
}

void TPgConnection::CloseOverCap(size_t taken, bool overBudget) {
  // Closing is the one way to stop a statement whose rows are under way: a
  // cancel is not seen while the server waits to send a row, and reading on
  // to the end would keep what the cap is there to refuse. Whatever the
  // statements had not finished ends with them.
  Abandon();
  throw EReplyTooLarge(taken, overBudget);
}

PGresult* TPgConnection::NextResult() {
  if (FRowByRow) {
    PGresult* r = PQgetResult(FConn);
    return r && PQresultStatus(r) == PGRES_SINGLE_TUPLE ? GatherRows(r) : r;
  }
  if (!FMarkPending && FReplyMark < 0) return PQgetResult(FConn);
  const int fd = PQsocket(FConn);
  // As PQgetResult: what is still to be sent goes first (a blocking
  // connection's flush reads what arrives meanwhile).
  if (PQflush(FConn) != 0) return PQgetResult(FConn);
  while (PQisBusy(FConn)) {
    if (!InputPending(FConn)) {
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    // A failed read leaves its text on the connection for PQgetResult.
    if (PQconsumeInput(FConn) != 1) break;
    // Only a result still under way is counted: one that came whole in one
    // read (most do) costs no look at the socket.
    if (!PQisBusy(FConn)) break;
    if (!FMarkPending && FReplyMark >= 0) {
      // What the socket received bounds what libpq took: while the cap and
      // the meter take that bound, it is the one question to the kernel.
      const int64_t received = SocketBytesReceived(fd);
      if (received >= 0 && TakenWithin(received - FReplyMark)) continue;
    }
    const int64_t now = SocketBytesTaken(fd);
    if (FMarkPending) {
      // The count starts at the first result under way. What libpq took
      // before it (the results that came whole, and this one's first read)
      // counts as one full input buffer of libpq's.
      // A connection that has received less than that all told counts from
      // its first byte.
      FMarkPending = false;
      FReplyMark = now < 0 ? -1 : std::max<int64_t>(now - static_cast<int64_t>(kTakenBeforeCount), 0);
    }
    if (FReplyMark < 0) continue;
    const int64_t taken = now - FReplyMark;
    if (taken > 0) CheckTaken(static_cast<size_t>(taken));
  }
  return PQgetResult(FConn);
}

PGresult* TPgConnection::GatherRows(PGresult* row) {
  constexpr int kAttrs = PG_COPYRES_ATTRS | PG_COPYRES_EVENTS | PG_COPYRES_NOTICEHOOKS;
  PGresult* all = PQcopyResult(row, kAttrs);
  // Read on, each result is measured alone: the one before is let go of.
  if (FReadOn) FRowBytes = 0;
  size_t told = 0;       // read on: the kept rows' bytes the meter was told
  int64_t dropped = -1;  // read on: rows let go of once past a limit; -1 while rows are kept
  bool overBudget = false;
  for (int n = 0; all && row;) {
    const int cols = PQnfields(row);
    const bool keep = dropped < 0;
    bool stored = true;
    // Counted as the protocol sends a row: 7 bytes, and 4 and the value for
    // each field.
    size_t bytes = 7;
    for (int c = 0; c < cols; ++c) {
      const bool null = PQgetisnull(row, 0, c) != 0;
      const int len = null ? -1 : PQgetlength(row, 0, c);
      bytes += 4 + (null ? 0 : static_cast<size_t>(len));
      if (keep && stored) stored = PQsetvalue(all, n, c, null ? nullptr : PQgetvalue(row, 0, c), len) == 1;
    }
    PQclear(row);
    row = nullptr;
    if (!stored) break;
    FRowBytes += bytes;
    if (!keep) {
      ++dropped;
    } else if (!FReadOn) {
      ++n;
      try {
        CheckTaken(FRowBytes);
      } catch (...) {
        PQclear(all);
        throw;
      }
    } else {
      ++n;
      const bool overCap = FReplyCap > 0 && FRowBytes > FReplyCap;
      if (!overCap && (!FMeter || FMeter->Allow(bytes))) {
        told += bytes;
      } else {
        // Past a limit: the rows kept so far go, the rest is only counted.
        overBudget = !overCap;
        if (FMeter) FMeter->GiveBack(told + (overCap ? 0 : bytes));
        told = 0;
        PGresult* none = PQcopyResult(all, kAttrs);
        PQclear(all);
        all = none;
        dropped = n;
        n = 0;
      }
    }
    row = PQgetResult(FConn);
    if (row && PQresultStatus(row) == PGRES_SINGLE_TUPLE) continue;
    // The statement's end: its last, empty result, or the failure that
    // stopped it.
    if (row && PQresultStatus(row) == PGRES_TUPLES_OK) {
      PQclear(row);
      if (FReadOn && dropped >= 0) *FReadOn = TPgDropped{dropped, overBudget};
      FGathered = told;
      return all;
    }
    if (FMeter && told > 0) FMeter->GiveBack(told);
    PQclear(all);
    return row;
  }
  // Out of memory with rows still to come: the connection cannot serve on.
  if (FMeter && told > 0) FMeter->GiveBack(told);
  PQclear(row);
  PQclear(all);
  Abandon();
  throw EDatabaseError("sem memória para o resultado da consulta");
}

TPgResult TPgConnection::ExecParams(const std::string& sql, const std::vector<TPgParam>& params) {
  return Check(RunParams(sql, params));
}

PGresult* TPgConnection::RunParams(const std::string& sql, const std::vector<TPgParam>& params) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  BindArrays(params, types, values);
  // Text format both ways: lengths and formats may be null then.
  if (FReplyCap == 0)
    return PQexecParams(FConn, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                        nullptr, 0);
  if (PQsendQueryParams(FConn, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                        nullptr, 0) != 1)
    return nullptr;
  return LastResult();
}

PGresult* TPgConnection::RunPrepared(const std::string& name, const std::vector<const char*>& values) {
  const int n = static_cast<int>(values.size());
  if (FReplyCap == 0) return PQexecPrepared(FConn, name.c_str(), n, values.data(), nullptr, nullptr, 0);
  if (PQsendQueryPrepared(FConn, name.c_str(), n, values.data(), nullptr, nullptr, 0) != 1) return nullptr;
  return LastResult();
}

TPgResult TPgConnection::ExecPrepared(const std::string& sql, const std::vector<TPgParam>& params, size_t replyCap) {
  const TCapScope cap(*this, replyCap);
  return ExecPrepared(sql, params);
}

TPgResult TPgConnection::ExecPrepared(const std::string& sql, const std::vector<TPgParam>& params) {
  if (FCapacity == 0 || !IsPreparable(sql)) return ExecParams(sql, params);
  std::vector<Oid> types;
  std::vector<const char*> values;
  BindArrays(params, types, values);
  const int n = static_cast<int>(params.size());

  // The parameter types are part of the key: a statement prepared with an
  // integer parameter must not serve a call that passes text, which the
  // server would read by the column's type.
  if (n == 0 && sql.size() > kLongestUnboundText) return ExecParams(sql, params);
  StatementKey(FKey, sql, types);

  // A text without parameters is prepared on its second use: one run once
  // (built for the occasion) would cost a prepare and a deallocation.
  if (n == 0 && !FStatements.contains(FKey) && FirstUse(FKey)) return ExecParams(sql, params);

  const bool idleBefore = TransactionStatus() == PQTRANS_IDLE;
  for (int attempt = 1;; ++attempt) {
    auto it = FStatements.find(FKey);
    if (it == FStatements.end()) {
      // A name is never tried twice, so a name the client's own SQL took
      // costs one failed statement, not every later one.
      std::string name = "velmar_s" + std::to_string(++FNameCounter);
      Check(PQprepare(FConn, name.c_str(), sql.c_str(), n, types.data()));
      ++FPrepareCount;
      FLru.push_front(nullptr);
      it = FStatements.emplace(FKey, TStatement{std::move(name), FLru.begin()}).first;
      FLru.front() = &it->first;
      EvictBeyondCapacity();  // the newest stays: the capacity is at least 1
    } else if (it->second.LruPos != FLru.begin()) {
      FLru.splice(FLru.begin(), FLru, it->second.LruPos);
    }
    PGresult* r = RunPrepared(it->second.Name, values);
    if (attempt == 1 && IsStaleStatement(r)) {
      const bool missing = std::string_view(PQresultErrorField(r, PG_DIAG_SQLSTATE)) == "26000";
      DropStatement(it->first, !missing);
      // Outside a transaction the failed statement changed nothing: prepare
      // it again and run it once more. Inside one the server has aborted the
      // transaction, so the error goes to the caller; the next use prepares
      // afresh.
      if (idleBefore) {
        PQclear(r);
        continue;
      }
    }
    TPgResult result = Check(r);
    if (!FDeallocate.empty() && TransactionStatus() == PQTRANS_IDLE) DeallocatePending();
    return result;
  }
}

void TPgConnection::ExecPipeline(std::vector<TPgPipelineItem>& items, TPipelineSync sync, size_t replyCap) {
  if (TransactionStatus() != PQTRANS_IDLE) throw EDatabaseError("pipeline com uma transação aberta");
  for (int attempt = 1;; ++attempt) {
    PrepareFixed(items);
    if (PQenterPipelineMode(FConn) != 1) RaiseFromResult(FConn, nullptr);
    {
      const TCapScope cap(*this, replyCap);
      try {
        RunPipeline(items, sync);
      } catch (...) {
        DropInFlight(2 * items.size() + 2);
        throw;
      }
    }
    size_t first = 0;
    if (!FixedGone(items, first)) return;
    // DEALLOCATE ALL or DISCARD took them all: every one is prepared afresh.
    FFixed.clear();
    // The first of one sequence failed: nothing of it ran, so it is sent
    // again. Any later one: what ran before it was undone with its
    // transaction, and its caller hears the error.
    if (attempt > 1 || first != 0 || sync != TPipelineSync::kOnce || TransactionStatus() != PQTRANS_IDLE) return;
    for (TPgPipelineItem& item : items) {
      item.Result = TPgResult();
      item.Error = nullptr;
    }
  }
}

void TPgConnection::PrepareFixed(const std::vector<TPgPipelineItem>& items) {
  for (const TPgPipelineItem& item : items) {
    if (!item.Fixed || FFixed.contains(item.Sql)) continue;
    // A name is never tried twice (see ExecPrepared).
    std::string name = "velmar_f" + std::to_string(++FNameCounter);
    std::vector<Oid> types;
    std::vector<const char*> values;
    BindArrays(item.Params, types, values);
    Check(PQprepare(FConn, name.c_str(), item.Sql.c_str(), static_cast<int>(item.Params.size()), types.data()));
    FFixed.emplace(item.Sql, std::move(name));
  }
}

bool TPgConnection::FixedGone(const std::vector<TPgPipelineItem>& items, size_t& first) const {
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].Fixed || !items[i].Error) continue;
    try {
      std::rethrow_exception(items[i].Error);
    } catch (const EDatabaseError& e) {
      if (e.SqlState() != "26000") continue;
      first = i;
      return true;
    } catch (...) {
    }
  }
  return false;
}

void TPgConnection::RunPipeline(std::vector<TPgPipelineItem>& items, TPipelineSync sync) {
  // Blocking sends are safe here: only the last statement's text may be
  // long, every result comes after the text it answers has been read, and
  // libpq reads what arrives while a send would block.
  const auto syncAfter = [&](size_t i) { return sync == TPipelineSync::kEach || i + 1 == items.size(); };
  for (size_t i = 0; i < items.size(); ++i) {
    TPgPipelineItem& item = items[i];
    std::vector<Oid> types;
    std::vector<const char*> values;
    BindArrays(item.Params, types, values);
    const int n = static_cast<int>(item.Params.size());
    const int sent =
        item.Fixed
            ? PQsendQueryPrepared(FConn, FFixed.find(item.Sql)->second.c_str(), n, values.data(), nullptr, nullptr, 0)
            : PQsendQueryParams(FConn, item.Sql.c_str(), n, types.data(), values.data(), nullptr, nullptr, 0);
    if (sent != 1 || (syncAfter(i) && PQpipelineSync(FConn) != 1)) RaiseFromResult(FConn, nullptr);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (FRowByRow) PQsetSingleRowMode(FConn);
    ReadPipelineResult(items[i]);
    if (!syncAfter(i)) continue;
    PGresult* point = NextResult();
    const bool synced = point && PQresultStatus(point) == PGRES_PIPELINE_SYNC;
    if (point) PQclear(point);
    if (!synced) RaiseFromResult(FConn, nullptr);
  }
  if (PQexitPipelineMode(FConn) != 1) RaiseFromResult(FConn, nullptr);
}

void TPgConnection::ReadPipelineResult(TPgPipelineItem& item) {
  PGresult* r = NextResult();
  if (!r) RaiseFromResult(FConn, nullptr);
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
    item.Result = TPgResult(r);
  } else if (status == PGRES_PIPELINE_ABORTED) {
    PQclear(r);
    item.Error = std::make_exception_ptr(EDatabaseError("instrução não executada: uma anterior falhou"));
  } else {
    TPgResult holder(r);  // frees the result after the message is taken
    if (PQstatus(FConn) == CONNECTION_BAD || status != PGRES_FATAL_ERROR) RaiseFromResult(FConn, r);
    try {
      RaiseFromResult(FConn, r);
    } catch (const EDatabaseError&) {
      item.Error = std::current_exception();
    }
  }
  // The statement's end: a null result.
  while (PGresult* rest = NextResult()) PQclear(rest);
}

void TPgConnection::StatementKey(std::string& key, const std::string& sql, const std::vector<Oid>& types) {
  key.clear();
  for (Oid t : types) key += TypeCode(t);
  key += '\0';
  key += sql;
}

void TPgConnection::DropInFlight(size_t results) {
  for (; results > 0 && PQstatus(FConn) == CONNECTION_OK; --results) {
    if (PQexitPipelineMode(FConn) == 1) break;
    if (PGresult* r = PQgetResult(FConn)) PQclear(r);
  }
}

void TPgConnection::ExecSequence(std::vector<TPgPipelineItem>& items, size_t replyCap) {
  const bool idleBefore = TransactionStatus() == PQTRANS_IDLE;
  for (int attempt = 1;; ++attempt) {
    PrepareFixed(items);
    // The cache's texts by name. A text new to the connection is prepared in
    // the same round trip, right before it runs, so that a text the server
    // refuses fails where it stands in the sequence (after a savepoint that
    // went ahead of it), not before the sequence. A text without parameters
    // runs unnamed on its first use, as ExecPrepared runs it.
    std::vector<TSequenceStep> steps(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const TPgPipelineItem& item = items[i];
      TSequenceStep& step = steps[i];
      if (item.Fixed) {
        step.Name = FFixed.find(item.Sql)->second;
        continue;
      }
      if (FCapacity == 0 || !IsPreparable(item.Sql)) continue;
      if (item.Params.empty() && item.Sql.size() > kLongestUnboundText) continue;
      std::vector<Oid> types;
      std::vector<const char*> values;
      BindArrays(item.Params, types, values);
      StatementKey(step.Key, item.Sql, types);
      auto it = FStatements.find(step.Key);
      if (it == FStatements.end() && item.Params.empty() && FirstUse(step.Key)) {
        step.Key.clear();
        continue;
      }
      if (it == FStatements.end()) {
        FLru.push_front(nullptr);
        it = FStatements.emplace(step.Key, TStatement{"velmar_s" + std::to_string(++FNameCounter), FLru.begin()}).first;
        FLru.front() = &it->first;
        step.Prepare = true;
        ++FPrepareCount;
      } else if (it->second.LruPos != FLru.begin()) {
        FLru.splice(FLru.begin(), FLru, it->second.LruPos);
      }
    }
    // Named after all are in the cache: one added later may have pushed an
    // earlier one out; that one then runs unnamed.
    EvictBeyondCapacity();
    for (TSequenceStep& step : steps) {
      if (step.Key.empty()) continue;
      auto it = FStatements.find(step.Key);
      if (it != FStatements.end()) {
        step.Name = it->second.Name;
      } else {
        step.Key.clear();
        step.Prepare = false;
      }
    }
    if (PQenterPipelineMode(FConn) != 1) {
      for (const TSequenceStep& step : steps)
        if (step.Prepare) DropStatement(step.Key, false);
      RaiseFromResult(FConn, nullptr);
    }
    {
      const TCapScope cap(*this, replyCap);
      try {
        RunSequence(items, steps);
      } catch (...) {
        // Whether the new texts were prepared is not known: they are not kept.
        for (const TSequenceStep& step : steps)
          if (step.Prepare) DropStatement(step.Key, false);
        DropInFlight(3 * items.size() + 2);
        throw;
      }
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const TSequenceStep& step = steps[i];
      if (step.Key.empty()) continue;
      if (step.Prepare && !step.Prepared) {
        DropStatement(step.Key, false);  // never prepared, or refused: nothing to deallocate
        continue;
      }
      if (!items[i].Error) continue;
      try {
        std::rethrow_exception(items[i].Error);
      } catch (const EDatabaseError& e) {
        // The schema changed under it: prepared afresh on its next use.
        if (e.SqlState() == "0A000" || e.SqlState() == "26000") DropStatement(step.Key, e.SqlState() != "26000");
      } catch (...) {
      }
    }
    if (!FDeallocate.empty() && TransactionStatus() == PQTRANS_IDLE) DeallocatePending();
    size_t first = 0;
    if (!FixedGone(items, first)) return;
    FFixed.clear();
    // As in ExecPipeline: sent again only when nothing of it ran.
    if (attempt > 1 || first != 0 || !idleBefore || TransactionStatus() != PQTRANS_IDLE) return;
    for (TPgPipelineItem& item : items) {
      item.Result = TPgResult();
      item.Error = nullptr;
    }
  }
}

void TPgConnection::RunSequence(std::vector<TPgPipelineItem>& items, std::vector<TSequenceStep>& steps) {
  // Blocking sends are safe here for the reason RunPipeline gives.
  for (size_t i = 0; i < items.size(); ++i) {
    TPgPipelineItem& item = items[i];
    const TSequenceStep& step = steps[i];
    std::vector<Oid> types;
    std::vector<const char*> values;
    BindArrays(item.Params, types, values);
    const int n = static_cast<int>(item.Params.size());
    if (step.Prepare && PQsendPrepare(FConn, step.Name.c_str(), item.Sql.c_str(), n, types.data()) != 1)
      RaiseFromResult(FConn, nullptr);
    const int sent =
        !step.Name.empty()
            ? PQsendQueryPrepared(FConn, step.Name.c_str(), n, values.data(), nullptr, nullptr, 0)
            : PQsendQueryParams(FConn, item.Sql.c_str(), n, types.data(), values.data(), nullptr, nullptr, 0);
    if (sent != 1) RaiseFromResult(FConn, nullptr);
  }
  if (PQpipelineSync(FConn) != 1) RaiseFromResult(FConn, nullptr);
  for (size_t i = 0; i < items.size(); ++i) {
    TSequenceStep& step = steps[i];
    std::exception_ptr refused;
    if (step.Prepare) {
      TPgPipelineItem parse;
      ReadPipelineResult(parse);
      step.Prepared = !parse.Error;
      refused = std::move(parse.Error);
    }
    if (FRowByRow) PQsetSingleRowMode(FConn);
    ReadPipelineResult(items[i]);
    // A text the server would not prepare: its own error, not the abort that followed.
    if (refused) items[i].Error = std::move(refused);
  }
  PGresult* point = NextResult();
  const bool synced = point && PQresultStatus(point) == PGRES_PIPELINE_SYNC;
  if (point) PQclear(point);
  if (!synced) RaiseFromResult(FConn, nullptr);
  if (PQexitPipelineMode(FConn) != 1) RaiseFromResult(FConn, nullptr);
}

bool TPgConnection::FirstUse(const std::string& key) {
  const size_t hash = TKeyHash{}(key);
  if (!FSeenOnce.insert(hash).second) return false;
  if (FSeenOnce.size() > 4 * FCapacity) FSeenOnce = {hash};
  return true;
}

bool TPgConnection::HoldsPrepared(const std::string& sql) {
  if (sql.size() > kLongestUnboundText) return false;
  StatementKey(FKey, sql, {});
  return FStatements.contains(FKey);
}

void TPgConnection::SetStatementCacheCapacity(size_t capacity) {
  FCapacity = capacity;
  EvictBeyondCapacity();
  if (!FDeallocate.empty() && TransactionStatus() == PQTRANS_IDLE) DeallocatePending();
}

void TPgConnection::EvictBeyondCapacity() {
  while (FStatements.size() > FCapacity && !FLru.empty()) DropStatement(*FLru.back(), true);
}

void TPgConnection::DropStatement(std::string_view key, bool deallocate) {
  auto it = FStatements.find(key);
  if (it == FStatements.end()) return;
  if (deallocate) FDeallocate.push_back(std::move(it->second.Name));
  FLru.erase(it->second.LruPos);
  FStatements.erase(it);
}

void TPgConnection::DeallocatePending() {
  // Runs only with no transaction open, so a failure here (a statement a
  // client's own SQL deallocated already) aborts nothing; it is ignored.
  for (const std::string& name : FDeallocate) PQclear(PQexec(FConn, ("DEALLOCATE " + name).c_str()));
  FDeallocate.clear();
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
