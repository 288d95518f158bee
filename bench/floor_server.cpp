// The least a line server can spend per request on this machine: one thread,
// one epoll set, no JSON read, no session, no log. Run velmar_load against it
// as against the server; its CPU per request is the floor under the server's
// own figure for the same request. See bench/floor.sh.
//
// Ping: every line answered at once with a fixed success reply (the members
// the load client reads): the kernel's share (wake-up, receive, send) that
// every server pays.
//
// Read: every line runs one prepared statement, the one-row read of the
// bench's unit (`kSqlLerUnidade`, prepared once per PostgreSQL connection),
// on a libpq connection of the client connection's own, sent without
// blocking and its socket watched in the same epoll set; the row is answered
// in the wire form of the legacy "query". The wake-ups, receives and sends
// any server doing this read pays, with libpq's own cost. PostgreSQL
// connections are opened as clients come and kept for the next ones (one is
// opened at start, to fail early on a wrong address); the password comes from
// PGPASSWORD, as libpq reads it.
//
// Read, a thread per connection (--read-threads): the same read and reply,
// but each client connection has a thread of its own that blocks on its
// socket for the next line and in libpq for the statement's result, as the
// server's workers do: two sleeps a line, where one thread holding every
// connection may find the next one ready. What it spends above the
// one-thread floor is what that shape costs on this machine.
//
//   floor_server PORT                              ping
//   floor_server PORT --read CONNINFO COD          the one-row read of unit COD
//   floor_server PORT --read-threads CONNINFO COD  the same, a thread a connection

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

const std::string kPong = "{\"status\":\"success\",\"token\":\"floor\",\"data\":{}}\n";

const char* const kSqlLerUnidade =
    "SELECT cod, nome, nomedsc, tipn"
    " FROM estoque.und"
    " WHERE cod = $1";
const char* const kStatementName = "floor_und";

volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) { gStop = 1; }

// What an epoll entry watches: the listener, a client's socket or its
// PostgreSQL connection's.
enum class TKind { kListener, kClient, kDatabase };

struct TClient;

struct TWatch {
  TKind Kind;
  TClient* Owner;
};

struct TClient {
  int Fd = -1;
  TWatch Sock{TKind::kClient, this};
  TWatch Db{TKind::kDatabase, this};
  PGconn* Pg = nullptr;
  int Waiting = 0;       // lines received, their statement not yet sent
  bool Busy = false;     // a statement in flight
  bool Failed = false;   // the statement's result was an error
  bool WantOut = false;  // libpq holds bytes the socket did not take yet
  bool Gone = false;     // dropped: later events of the same round are ignored
  std::string Rows;      // the rows of the statement in flight, in wire form
  int Count = 0;
};

void AppendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += ch;
    }
  }
}

// A reply's "timestamp" to the second, formatted once a second as the server does.
const std::string& Timestamp() {
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    text = buf;
    shown = now;
  }
  return text;
}

// The legacy "query" reply of `rows` (their wire form) and `count`, or of a failure.
void BuildReply(std::string& out, bool failed, const std::string& rows, int count) {
  out.clear();
  out += "{ \"status\" : ";
  out += failed ? "\"error\"" : "\"success\"";
  out += ", \"message\" : ";
  out += failed ? "\"Erro ao executar a consulta\"" : "\"Query executada com sucesso\"";
  out += ", \"request_id\" : \"\", \"timestamp\" : \"";
  out += Timestamp();
  out += "\", \"data\" : ";
  if (failed) {
    out += "{}";
  } else {
    out += "{ \"rows\" : [";
    out += rows;
    out += "], \"count\" : ";
    out += std::to_string(count);
    out += " }";
  }
  out += " }\n";
}

// The rows of `res` in wire form, after the `count` already in `rows`.
void AppendRows(std::string& rows, int& count, const PGresult* res) {
  const int n = PQntuples(res);
  const int cols = PQnfields(res);
  for (int r = 0; r < n; ++r) {
    if (count > 0) rows += ", ";
    ++count;
    for (int k = 0; k < cols; ++k) {
      rows += k == 0 ? "{ \"" : "\", \"";
      AppendEscaped(rows, PQfname(res, k));
      rows += "\" : \"";
      AppendEscaped(rows, std::string_view(PQgetvalue(res, r, k), static_cast<size_t>(PQgetlength(res, r, k))));
    }
    rows += cols > 0 ? "\" }" : "{}";
  }
}

// The next client's socket, its replies sent as written; -1 when none came.
int AcceptClient(int listener) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A PostgreSQL connection with the read prepared; null (and why on stderr) when it fails.
PGconn* ConnectPrepared(const std::string& conninfo) {
  PGconn* pg = PQconnectdb(conninfo.c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    std::fprintf(stderr, "floor_server: %s", PQerrorMessage(pg));
    PQfinish(pg);
    return nullptr;
  }
  PGresult* res = PQprepare(pg, kStatementName, kSqlLerUnidade, 1, nullptr);
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "floor_server: %s", PQresultErrorMessage(res));
  PQclear(res);
  if (!ok) {
    PQfinish(pg);
    return nullptr;
  }
  return pg;
}

class TFloorServer {
 public:
  TFloorServer(int ep, std::string conninfo, std::string cod)
      : FEpoll(ep), FConninfo(std::move(conninfo)), FCod(std::move(cod)) {}

  bool ReadMode() const { return !FConninfo.empty(); }

  // One connection at start: a wrong address or role ends the run before any client.
  bool Open() {
    PGconn* pg = Connect();
    if (!pg) return false;
    FIdle.push_back(pg);
    return true;
  }

  void Accept(int listener) {
    const int fd = AcceptClient(listener);
    if (fd < 0) return;
    auto c = std::make_unique<TClient>();
    c->Fd = fd;
    if (ReadMode()) {
      if (FIdle.empty()) {
        c->Pg = Connect();
      } else {
        c->Pg = FIdle.back();
        FIdle.pop_back();
      }
      if (!c->Pg) {
        close(fd);
        return;
      }
      Watch(PQsocket(c->Pg), EPOLL_CTL_ADD, EPOLLIN, &c->Db);
    }
    Watch(fd, EPOLL_CTL_ADD, EPOLLIN, &c->Sock);
    c.release();
  }

  void OnClient(TClient* c) {
    const ssize_t got = recv(c->Fd, FBuf, sizeof FBuf, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) return;
      Drop(c);
      return;
    }
    int lines = 0;
    for (ssize_t k = 0; k < got; ++k) lines += FBuf[k] == '\n';
    if (lines == 0) return;
    if (!ReadMode()) {
      std::string out;
      for (int k = 0; k < lines; ++k) out += kPong;
      if (send(c->Fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) Drop(c);
      return;
    }
    c->Waiting += lines;
    if (!c->Busy) SendStatement(c);
  }

  void OnDatabase(TClient* c, uint32_t events) {
    if (events & EPOLLOUT) Flush(c);
    if (c->Gone || !(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    if (!PQconsumeInput(c->Pg)) {
      std::fprintf(stderr, "floor_server: %s", PQerrorMessage(c->Pg));
      Drop(c);
      return;
    }
    while (!PQisBusy(c->Pg)) {
      PGresult* res = PQgetResult(c->Pg);
      if (!res) {
        Answer(c);
        return;
      }
      if (PQresultStatus(res) == PGRES_TUPLES_OK) {
        AppendRows(c->Rows, c->Count, res);
      } else {
        c->Failed = true;
        std::fprintf(stderr, "floor_server: %s", PQresultErrorMessage(res));
      }
      PQclear(res);
    }
  }

 private:
  PGconn* Connect() {
    PGconn* pg = ConnectPrepared(FConninfo);
    if (pg && PQsetnonblocking(pg, 1) != 0) {
      PQfinish(pg);
      return nullptr;
    }
    return pg;
  }

  void Watch(int fd, int op, uint32_t events, TWatch* w) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = w;
    epoll_ctl(FEpoll, op, fd, &ev);
  }

  void SendStatement(TClient* c) {
    const char* params[1] = {FCod.c_str()};
    if (!PQsendQueryPrepared(c->Pg, kStatementName, 1, params, nullptr, nullptr, 0)) {
      std::fprintf(stderr, "floor_server: %s", PQerrorMessage(c->Pg));
      Drop(c);
      return;
    }
    --c->Waiting;
    c->Busy = true;
    c->Failed = false;
    c->Rows.clear();
    c->Count = 0;
    Flush(c);
  }

  // What libpq could not write at once waits for the socket to take it.
  void Flush(TClient* c) {
    const int left = PQflush(c->Pg);
    if (left < 0) {
      Drop(c);
      return;
    }
    const bool wantOut = left == 1;
    if (wantOut == c->WantOut) return;
    c->WantOut = wantOut;
    Watch(PQsocket(c->Pg), EPOLL_CTL_MOD, wantOut ? EPOLLIN | EPOLLOUT : EPOLLIN, &c->Db);
  }

  // The statement's whole answer is in: the reply, then the next line's statement.
  void Answer(TClient* c) {
    c->Busy = false;
    std::string& out = FOut;
    BuildReply(out, c->Failed, c->Rows, c->Count);
    if (send(c->Fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
      Drop(c);
      return;
    }
    if (c->Waiting > 0) SendStatement(c);
  }

  // The client is gone: its PostgreSQL connection waits for the next one,
  // unless a statement is still in flight on it.
  void Drop(TClient* c) {
    if (c->Gone) return;
    c->Gone = true;
    epoll_ctl(FEpoll, EPOLL_CTL_DEL, c->Fd, nullptr);
    close(c->Fd);
    if (c->Pg) {
      epoll_ctl(FEpoll, EPOLL_CTL_DEL, PQsocket(c->Pg), nullptr);
      if (c->Busy || PQstatus(c->Pg) != CONNECTION_OK) {
        PQfinish(c->Pg);
      } else {
        FIdle.push_back(c->Pg);
      }
    }
    // Events of this round may still name the client: it is freed after them.
    FGone.emplace_back(c);
  }

 public:
  void EndOfRound() { FGone.clear(); }

 private:
  const int FEpoll;
  const std::string FConninfo;
  const std::string FCod;
  std::vector<PGconn*> FIdle;                   // open, prepared, no client
  std::vector<std::unique_ptr<TClient>> FGone;  // dropped during this round of events
  std::string FOut;
  char FBuf[65536];
};

// A thread a connection: blocks on the client for its lines and in libpq for
// each statement's result. Connections to PostgreSQL are kept for the next
// client, as the one-thread floor keeps them.
class TThreadedFloor {
 public:
  TThreadedFloor(std::string conninfo, std::string cod) : FConninfo(std::move(conninfo)), FCod(std::move(cod)) {}

  bool Open() {
    PGconn* pg = ConnectPrepared(FConninfo);
    if (!pg) return false;
    FIdle.push_back(pg);
    return true;
  }

  void Accept(int listener) {
    const int fd = AcceptClient(listener);
    if (fd < 0) return;
    std::thread([this, fd] { Serve(fd); }).detach();
  }

 private:
  void Serve(int fd) {
    PGconn* pg = Borrow();
    std::string rows, out;
    std::vector<char> buf(65536);
    const char* params[1] = {FCod.c_str()};
    bool ok = pg != nullptr;
    while (ok && !gStop) {
      const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        break;
      }
      for (ssize_t k = 0; k < got && ok; ++k) {
        if (buf[static_cast<size_t>(k)] != '\n') continue;
        PGresult* res = PQexecPrepared(pg, kStatementName, 1, params, nullptr, nullptr, 0);
        const bool failed = PQresultStatus(res) != PGRES_TUPLES_OK;
        if (failed) std::fprintf(stderr, "floor_server: %s", PQresultErrorMessage(res));
        rows.clear();
        int count = 0;
        if (!failed) AppendRows(rows, count, res);
        PQclear(res);
        BuildReply(out, failed, rows, count);
        ok = send(fd, out.data(), out.size(), MSG_NOSIGNAL) >= 0;
      }
    }
    close(fd);
    if (pg) GiveBack(pg);
  }

  PGconn* Borrow() {
    {
      const std::lock_guard lock(FLock);
      if (!FIdle.empty()) {
        PGconn* pg = FIdle.back();
        FIdle.pop_back();
        return pg;
      }
    }
    return ConnectPrepared(FConninfo);
  }

  void GiveBack(PGconn* pg) {
    if (PQstatus(pg) != CONNECTION_OK) {
      PQfinish(pg);
      return;
    }
    const std::lock_guard lock(FLock);
    FIdle.push_back(pg);
  }

  const std::string FConninfo;
  const std::string FCod;
  std::mutex FLock;  // guards FIdle
  std::vector<PGconn*> FIdle;
};

}  // namespace

int main(int argc, char** argv) {
  std::string conninfo, cod;
  bool threads = false;
  if (argc == 5 && (std::string_view(argv[2]) == "--read" || std::string_view(argv[2]) == "--read-threads")) {
    threads = std::string_view(argv[2]) == "--read-threads";
    conninfo = argv[3];
    cod = argv[4];
  } else if (argc != 2) {
    std::fprintf(stderr, "usage: floor_server PORT [--read|--read-threads CONNINFO COD]\n");
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 128) != 0) {
    std::perror("floor_server");
    return 1;
  }
  if (threads) {
    auto floor = std::make_unique<TThreadedFloor>(conninfo, cod);
    if (!floor->Open()) return 1;
    while (!gStop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) floor->Accept(listener);
    }
    // The clients' threads are left to the process's end.
    std::_Exit(0);
  }
  const int ep = epoll_create1(0);
  auto server = std::make_unique<TFloorServer>(ep, conninfo, cod);
  if (server->ReadMode() && !server->Open()) return 1;
  TWatch listening{TKind::kListener, nullptr};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listening;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);

  epoll_event events[64];
  while (!gStop) {
    const int n = epoll_wait(ep, events, 64, 200);
    for (int i = 0; i < n; ++i) {
      const auto* w = static_cast<const TWatch*>(events[i].data.ptr);
      if (w->Kind == TKind::kListener) {
        server->Accept(listener);
      } else if (!w->Owner->Gone) {
        if (w->Kind == TKind::kClient)
          server->OnClient(w->Owner);
        else
          server->OnDatabase(w->Owner, events[i].events);
      }
    }
    server->EndOfRound();
  }
  return 0;
}
