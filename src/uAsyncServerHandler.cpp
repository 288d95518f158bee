#include "uAsyncServerHandler.h"

#include "Core/uPgSockets.h"
#include "Core/uPlatform.h"
#include "Core/uTcpKeepAlive.h"
#include "uLogger.h"
#include "uRequestScheduler.h"
#include "uVelmarConnection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace velmar {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// No descriptor left: this many token-less connections give way at a time,
// and accept waits this long for their descriptors (or, with none to shed,
// before it takes the next newcomer only to close it).
constexpr int kShedAtOnce = 8;
constexpr auto kShedPause = std::chrono::milliseconds(20);
constexpr auto kFullPause = std::chrono::milliseconds(100);
constexpr int kRefusedAtOnce = 64;
// A run of refusals within the reserve longer than this is a flood reconnecting, not a swarm queued at once.
constexpr uint64_t kFloodRunMs = 250;
// A deadline further than this (limits of days in pralix.ini) is looked at again within it.
constexpr uint64_t kWatchWithinMs = 24ull * 3600 * 1000;

// The descriptors the server keeps for its own connects (PostgreSQL, outside
// services, its logs): an accepted socket numbered within them (descriptors
// are numbered lowest free first, so all below it are open) sheds token-less
// connections as when none is left, before the server's own connect fails.
bool WithinReserve(int fd) {
  rlimit rl{};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  const auto limit = static_cast<int64_t>(rl.rlim_cur);
  const int64_t reserve = std::clamp<int64_t>(limit / 8, 16, 1024);
  return fd >= limit - reserve;
}

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

TAdmissionLimits AdmissionLimits(const TServerLimits& limits) {
  TAdmissionLimits l = TAdmissionLimits::For(limits.MaxClients, limits.TenantSlotPercent, limits.UserMaxClients);
  l.TokenlessPerAddress = std::clamp(limits.TokenlessPerAddress, 1, l.TokenlessMax);
  l.TokenlessLifeMs = static_cast<uint64_t>(std::max(1, limits.TokenlessLifeSeconds)) * 1000;
  return l;
}

void LogIfAny(const std::string& line) {
  if (!line.empty()) Logger().Warning(line);
}

}  // namespace

TVelmarAsyncServer::TVelmarAsyncServer(const std::string& port, int workerThreads, int outsideWorkers,
                                       TServerLimits limits)
    : FPort(port),
      FListenAddress(limits.ListenAddress),
      FKeepAliveSeconds(std::max(1, limits.KeepAliveSeconds)),
      FKeepAliveIntervalSeconds(std::max(1, limits.KeepAliveIntervalSeconds)),
      FWriteStallMs(static_cast<uint64_t>(std::max(1, limits.WriteStallSeconds)) * 1000),
      FPartialLineMs(static_cast<uint64_t>(std::max(1, limits.PartialLineSeconds)) * 1000),
      FTokenDeadlineMs(static_cast<uint64_t>(std::max(1, limits.TokenDeadlineSeconds)) * 1000),
      FReplies(TReplyBudgetLimits::For(limits.ReplyMemoryBytes, limits.TenantReplyPercent)),
      FAcceptor(FAcceptIo),
      FWatchTimer(FAcceptIo),
      FAcceptPause(FAcceptIo),
      FAdmission(AdmissionLimits(limits), &KnownPeers(&limits.KnownPeers)) {
  FScheduler = std::make_unique<TRequestScheduler>(workerThreads, limits.WorkerSharePercent, outsideWorkers,
                                                   limits.TenantOutsideMax);
}

TVelmarAsyncServer::~TVelmarAsyncServer() {
  Shutdown();
  if (FReserveFd >= 0) ::close(FReserveFd);
}

void TVelmarAsyncServer::Start(int /*waitStartedMs*/) {
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(FPort, &used);
    if (used != FPort.size() || port < 0 || port > 65535) throw std::invalid_argument(FPort);
  } catch (const std::exception&) {
    throw std::runtime_error("Porta de escuta inválida: " + FPort);
  }
  tcp::endpoint ep(tcp::v4(), static_cast<unsigned short>(port));
  if (!FListenAddress.empty()) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(FListenAddress, ec);
    if (ec) throw std::runtime_error("Endereço de escuta inválido: " + FListenAddress);
    ep = tcp::endpoint(address, static_cast<unsigned short>(port));
  }
  FAcceptor.open(ep.protocol());
  FAcceptor.set_option(tcp::acceptor::reuse_address(true));
  FAcceptor.bind(ep);  // throws when the port is taken
  FAcceptor.listen(asio::socket_base::max_listen_connections);
  FAcceptor.non_blocking(true);  // NoDescriptors takes waiting newcomers without blocking
  FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  DoAccept();
  FScheduler->Start();
  FAcceptThread = std::thread([this] {
    for (;;) {
      try {
        FAcceptIo.run();
        return;
      } catch (const std::exception& e) {
        Logger().Error("Accept [" + ExceptionClassName(e) + "]: " + e.what());
      } catch (...) {
        Logger().Error("Accept: exceção desconhecida");
      }
    }
  });
}

void TVelmarAsyncServer::DoAccept() {
  // The newcomer goes to the request worker holding the fewest connections.
  const int worker = FScheduler->Pick();
  FAcceptor.async_accept(FScheduler->Io(worker), [this, worker](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (OutOfDescriptors(ec)) {
        NoDescriptors();
        return;
      }
      std::lock_guard<std::mutex> g(FLock);
      if (!FShuttingDown && !FDraining) DoAccept();
      return;
    }
    std::shared_ptr<TVelmarConnection> conn;
    bool reserve = false;  // the newcomer's descriptor is within the server's reserve
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FShuttingDown || FDraining) return;  // the socket closes as it goes out of scope
      const uint64_t id = ++FNextId;
      const std::string address = PeerAddress(socket);
      if (RefuseInReserve(socket, address)) return;
      FReserveRefusals = 0;
      conn = Admit(std::move(socket), id, address, reserve, worker);
    }
    if (conn) conn->Start();
    if (reserve)
      PauseAccept(kShedPause);  // for the shed descriptors, as when none is left
    else
      DoAccept();
  });
}

// Within the descriptor reserve, a stranger's newcomer of the block holding
// the most strangers' connections is refused at once (true). Called under
// FLock, on the accept thread.
bool TVelmarAsyncServer::RefuseInReserve(tcp::socket& socket, const std::string& address) {
  if (!WithinReserve(socket.native_handle()) || !FAdmission.RefusedInReserve(address, TickMs())) return false;
  // Out of descriptors but the reserve, a stranger's newcomer of the
  // block holding the most strangers' connections is closed at once:
  // that block pays for its own flood, no descriptor is added, and
  // accept goes on, so the newcomers queued behind it (a known
  // station, a new shop's) are reached as fast as they are closed. A
  // run of refusals that outlasts a swarm queued at once is a flood
  // reconnecting as fast as it is closed: accept then waits a moment
  // every few refusals, as when none is left, so it makes the server
  // no spin.
  Note(FShedLog, TickMs(), "Descritores de arquivo esgotados — recusando conexão nova: " + address);
  boost::system::error_code ignored;
  socket.close(ignored);
  const uint64_t now = TickMs();
  if (FReserveRefusals++ == 0) FReserveRunSince = now;
  if (FReserveRefusals >= kRefusedAtOnce && now - FReserveRunSince >= kFloodRunMs) {
    FReserveRefusals = 1;
    PauseAccept(kShedPause);
  } else {
    DoAccept();
  }
  return true;
}

// A newcomer takes its place in the token-less room, giving up another's,
// or is closed at once when it can't (nullptr). Called under FLock, on the
// accept thread; `reserve`: its descriptor is within the server's reserve.
std::shared_ptr<TVelmarConnection> TVelmarAsyncServer::Admit(tcp::socket socket, uint64_t id,
                                                             const std::string& address, bool& reserve, int worker) {
  std::shared_ptr<TVelmarConnection> conn;
  const auto hasInput = [this](uint64_t other) {
    auto it = FConnections.find(other);
    return it != FConnections.end() && it->second->HasInput();
  };
  // Which rule gives a place up, for the log: the full room names itself first.
  const bool ownShare = FAdmission.TokenlessOf(address) >= FAdmission.Limits().TokenlessPerAddress;
  const bool atShare = ownShare && FAdmission.Tokenless() < FAdmission.Limits().TokenlessMax;
  const uint64_t gone = FAdmission.Accept(id, address, TickMs(), hasInput);
  if (gone == id) {
    // Its address holds its share of the room, or the room is full and
    // its block of strangers holds the most (or the room is known
    // peers'), every one that could go on the lane or with a line
    // unread: the newcomer closes at once.
    if (ownShare)
      Note(FAddressLog, TickMs(),
           "Conexões sem token do endereço no limite (" + std::to_string(FAdmission.Limits().TokenlessPerAddress) +
               ") — recusando: " + address);
    else
      Note(FEvictLog, TickMs(),
           "Conexões sem token no limite (" + std::to_string(FAdmission.Limits().TokenlessMax) +
               ") — recusando: " + address);
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    if (gone != 0) {
      auto it = FConnections.find(gone);
      if (it != FConnections.end()) {
        if (atShare)
          // The address at its share: its own connection longest without a line goes.
          Note(FAddressLog, TickMs(),
               "Conexões sem token do endereço no limite (" + std::to_string(FAdmission.Limits().TokenlessPerAddress) +
                   ") — fechando a sua conexão há mais tempo sem linha: " + address);
        else
          // The token-less room was full: the strangers' block holding
          // the most gives up its first-to-go, no session bound to it
          // (nor one whose line waits to be read).
          Note(FEvictLog, TickMs(),
               "Conexões sem token no limite (" + std::to_string(FAdmission.Limits().TokenlessMax) +
                   ") — fechando a conexão há mais tempo sem linha: " + it->second->RemoteIP());
        it->second->Kill(TKill::Evicted);
      }
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    SetTcpKeepAlive(socket.native_handle(), FKeepAliveSeconds, FKeepAliveIntervalSeconds);
    const int fd = socket.native_handle();
    conn = std::make_shared<TVelmarConnection>(*this, id, std::move(socket), worker);
    FConnections.emplace(id, conn);
    FOpenCount = FAdmission.Signed() + FAdmission.Tokenless();
    WatchBy(FAdmission.LifeDue(id));
    if (WithinReserve(fd)) {
      reserve = true;
      ShedTokenless();
    }
    std::lock_guard<std::mutex> live(FLiveLock);
    ++FLive;
  }
  return conn;
}

void TVelmarAsyncServer::PauseAccept(std::chrono::milliseconds pause) {
  FAcceptPause.expires_after(pause);
  FAcceptPause.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard<std::mutex> g(FLock);
    if (!FShuttingDown && !FDraining) DoAccept();
  });
}

// No descriptor is left for a newcomer. The token-less connections of the
// addresses holding the most give way, a few at a time, and accept waits a
// moment for their descriptors instead of failing again at once (no spin);
// the newcomers wait in the listen queue meanwhile, and a fresh address's is
// served as soon as its turn comes. With nobody to shed (every descriptor
// held by signed-in connections or lines being served), the reserved
// descriptor takes each waiting newcomer and closes it, so none hangs.
// Under FLock: up to kShedAtOnce token-less connections of the addresses
// holding the most give way; how many did.
int TVelmarAsyncServer::ShedTokenless() {
  const auto hasInput = [this](uint64_t other) {
    auto it = FConnections.find(other);
    return it != FConnections.end() && it->second->HasInput();
  };
  int shed = 0;
  for (; shed < kShedAtOnce; ++shed) {
    const uint64_t gone = FAdmission.Shed(TickMs(), hasInput);
    if (gone == 0) break;
    auto it = FConnections.find(gone);
    if (it == FConnections.end()) continue;
    Note(FShedLog, TickMs(),
         "Descritores de arquivo esgotados — fechando conexão sem token: " + it->second->RemoteIP());
    it->second->Kill(TKill::Evicted);
  }
  FOpenCount = FAdmission.Signed() + FAdmission.Tokenless();
  return shed;
}

void TVelmarAsyncServer::NoDescriptors() {
  int shed = 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FShuttingDown) return;
    shed = ShedTokenless();
  }
  if (shed == 0) {
    if (FReserveFd >= 0) {
      ::close(FReserveFd);
      FReserveFd = -1;
    }
    int refused = 0;
    for (; refused < kRefusedAtOnce; ++refused) {
      const int fd = ::accept4(FAcceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      ::close(fd);
    }
    if (refused > 0)
      Note(FShedLog, TickMs(),
           "Descritores de arquivo esgotados — recusando " + std::to_string(refused) + " conexão(ões) novas");
  }
  if (FReserveFd < 0) FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  PauseAccept(shed > 0 ? kShedPause : kFullPause);
}

// Any thread: the watch looks again by `due` at the latest. Only a due
// earlier than the one the watch already has costs a post to the accept
// thread; a round takes everything's due afresh (FWatchDue starts over), so
// one given during a round is kept.
void TVelmarAsyncServer::WatchBy(uint64_t due) {
  uint64_t armed = FWatchDue.load();
  while (due < armed) {
    if (FWatchDue.compare_exchange_weak(armed, due)) {
      asio::post(FAcceptIo, [this] { ArmWatch(FWatchDue.load()); });
      return;
    }
  }
}

// Accept thread: the one timer rings at the nearest due.
void TVelmarAsyncServer::ArmWatch(uint64_t due) {
  if (due >= FWatchArmed) return;
  due = std::min(due, TickMs() + kWatchWithinMs);
  FWatchArmed = due;
  FWatchTimer.expires_at(asio::steady_timer::time_point(std::chrono::milliseconds(due)));
  FWatchTimer.async_wait([this](boost::system::error_code ec) {
    if (!ec) WatchRound();
  });
}

// Accept thread: every deadline that is due is enforced, and the timer armed
// to the next one of anything that can expire; none when nothing can.
void TVelmarAsyncServer::WatchRound() {
  FWatchArmed = kNoDeadline;
  FWatchDue = kNoDeadline;
  uint64_t due = kNoDeadline;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FShuttingDown) return;
    const uint64_t now = TickMs();
    for (const auto& [id, c] : FConnections) {
      due = std::min(due, c->Watch(now));
      if (FAdmission.LifeOver(id, now)) {
        // However it behaves, a connection without a token lives this long.
        Note(FLifeLog, now,
             "Conexão sem token há " + std::to_string(FAdmission.Limits().TokenlessLifeMs / 1000) +
                 " s — fechando: " + c->RemoteIP());
        FAdmission.Leave(id);
        c->Kill(TKill::LifeOver);
      } else {
        due = std::min(due, FAdmission.LifeDue(id));
      }
    }
  }
  const uint64_t now = TickMs();
  due = std::min(due, FlushLogs(now));
  SignInDone();  // a waiter that no line ending woke gets its try
  {
    std::lock_guard<std::mutex> g(FTurnLock);
    if (!FTurnOrder.empty()) due = std::min(due, now + kWatchLookMs);
  }
  WatchBy(due);
}

TCap TVelmarAsyncServer::PresentToken(TVelmarConnection& c, const std::string& tenant, const std::string& user) {
  std::lock_guard<std::mutex> g(FLock);
  const TCap cap = FAdmission.PresentToken(c.Id(), tenant, user);
  FOpenCount = FAdmission.Signed() + FAdmission.Tokenless();
  return cap;
}

void TVelmarAsyncServer::LineArrived(TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  FAdmission.LineArrived(c.Id(), TickMs());
}

// Off the lane, its token-less life runs again.
void TVelmarAsyncServer::Serving(TVelmarConnection& c, bool serving) {
  std::lock_guard<std::mutex> g(FLock);
  FAdmission.Serving(c.Id(), serving, TickMs());
  WatchBy(FAdmission.LifeDue(c.Id()));
}

void TVelmarAsyncServer::Delayed(TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  FAdmission.Delayed(c.Id(), TickMs());
  WatchBy(FAdmission.LifeDue(c.Id()));
}

bool TVelmarAsyncServer::SignInFailed(TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  return FAdmission.SignInFailed(c.Id());
}

void TVelmarAsyncServer::SignedIn(TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  FAdmission.SignedIn(c.Id());
}

void TVelmarAsyncServer::PeerSignedIn(TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  FAdmission.PeerSignedIn(c.RemoteIP(), TickMs());
}

void TVelmarAsyncServer::AwaitTurn(const std::shared_ptr<TVelmarConnection>& c, uint64_t gen) {
  std::lock_guard<std::mutex> g(FTurnLock);
  auto& waiters = FTurnWaiters[c->RemoteIP()];
  if (waiters.empty()) FTurnOrder.push_back(c->RemoteIP());
  waiters.emplace_back(c, gen);
  WatchBy(TickMs() + kWatchLookMs);  // the watch gives a waiter a try meanwhile
}

// One waiter still waiting is woken; the stale ones met on the way (closed,
// or gone back to the lane) are dropped. Its address goes to the back.
void TVelmarAsyncServer::SignInDone() {
  std::lock_guard<std::mutex> g(FTurnLock);
  while (!FTurnOrder.empty()) {
    const std::string address = std::move(FTurnOrder.front());
    FTurnOrder.pop_front();
    auto it = FTurnWaiters.find(address);
    if (it == FTurnWaiters.end()) continue;
    bool woke = false;
    while (!it->second.empty() && !woke) {
      auto [weak, gen] = std::move(it->second.front());
      it->second.pop_front();
      if (auto c = weak.lock()) woke = c->TurnFree(gen);
    }
    if (it->second.empty())
      FTurnWaiters.erase(it);
    else
      FTurnOrder.push_back(address);
    if (woke) return;
  }
}

void TVelmarAsyncServer::LogRefusal(TCap cap, const std::string& peer) {
  Note(FRefusalLog[static_cast<int>(cap)], TickMs(), RefusalMessage(cap) + " — recusando: " + peer);
}

void TVelmarAsyncServer::LogWriteStall(const std::string& peer) {
  Note(FStallLog, TickMs(),
       "Resposta sem leitura há " + std::to_string(FWriteStallMs / 1000) + " s — desconectando: " + peer);
}

void TVelmarAsyncServer::LogBudgetRefusal(size_t built, TReplyLimit limit, const std::string& peer) {
  Note(FBudgetLog, TickMs(),
       fmt::format("Resposta{} acima do limite de memória de respostas ({}) — recusada: {}",
                   built > 0 ? fmt::format(" de {} bytes", built) : std::string(),
                   limit == TReplyLimit::Tenant ? "TenantReplyShare" : "ReplyMemoryBytes", peer));
}

void TVelmarAsyncServer::LogLineRefusal(TReplyLimit limit, const std::string& peer) {
  const char* ceiling = limit == TReplyLimit::Tenant   ? "TenantReplyShare"
                        : limit == TReplyLimit::Server ? "ReplyMemoryBytes"
                                                       : "conexões sem sessão";
  Note(FLineLog, TickMs(),
       fmt::format("Requisição acima do limite de memória de respostas ({}) — desconectando: {}", ceiling, peer));
}

// The counts of lines left out, once their period is over at `now`; when
// the next one is due.
uint64_t TVelmarAsyncServer::FlushLogs(uint64_t now) {
  uint64_t due = kNoDeadline;
  const auto flush = [&](TLogThrottle& t) {
    LogIfAny(t.Flush(now));
    due = std::min(due, t.FlushDue());
  };
  for (TLogThrottle& t : FRefusalLog) flush(t);
  flush(FEvictLog);
  flush(FAddressLog);
  flush(FLifeLog);
  flush(FShedLog);
  flush(FStallLog);
  flush(FBudgetLog);
  flush(FLineLog);
  return due;
}

// A line of a kind written at most once a period; the count of those left
// out is written once the period is over.
void TVelmarAsyncServer::Note(TLogThrottle& log, uint64_t now, const std::string& line) {
  LogIfAny(log.Note(now, line));
  WatchBy(log.FlushDue());
}

void TVelmarAsyncServer::Closing(TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  FAdmission.Leave(c.Id());
  FOpenCount = FAdmission.Signed() + FAdmission.Tokenless();
}

void TVelmarAsyncServer::Unregister(TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  FConnections.erase(c.Id());
}

void TVelmarAsyncServer::Destroyed() {
  {
    std::lock_guard<std::mutex> g(FLiveLock);
    --FLive;
  }
  FLiveCv.notify_all();
}

int TVelmarAsyncServer::ConnectionCount() { return FOpenCount; }

void TVelmarAsyncServer::Shutdown(std::chrono::milliseconds grace, const std::function<bool()>& hurry) {
  if (FStopped) return;
  FStopped = true;
  bool heldPastGrace = false;  // a line still ran when the grace was over
  const auto graceOver = std::chrono::steady_clock::now() + grace;
  if (FAcceptThread.joinable()) {
    // Accepting ends first; every connection answers the lines it holds and
    // then closes, a connection waiting for its next line at once.
    {
      std::lock_guard<std::mutex> g(FLock);
      FDraining = true;
      for (const auto& [id, c] : FConnections) c->Quiesce();
    }
    asio::post(FAcceptIo, [this]() {
      boost::system::error_code ec;
      FAcceptor.close(ec);
      FAcceptPause.cancel();
    });
    std::unique_lock<std::mutex> lk(FLiveLock);
    while (FLive > 0 && std::chrono::steady_clock::now() < graceOver && !(hurry && hurry())) {
      const auto slice = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100),
                                                                       graceOver - std::chrono::steady_clock::now());
      FLiveCv.wait_for(lk, slice, [this] { return FLive == 0; });
    }
    heldPastGrace = FLive > 0;
    if (heldPastGrace)
      Logger().Warning(fmt::format("Encerramento: {} conexão(ões) ainda ocupadas após a espera — fechando", FLive));
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FShuttingDown = true;
    for (const auto& [id, c] : FConnections) c->Kill(TKill::Shutdown);
  }
  if (FAcceptThread.joinable()) {
    asio::post(FAcceptIo, [this]() {
      boost::system::error_code ec;
      FAcceptor.close(ec);
      FWatchTimer.cancel();
      FAcceptPause.cancel();
    });
    // Every connection runs its BeforeDestroy (sessions removed, the
    // tenant's idle database connections closed) before we go on. A line
    // past the grace still inside a statement holds its connection: once the
    // others had a second to close, every database connection is shut under
    // it, and no connect goes on, so that a PostgreSQL that says nothing
    // more, a result held half-way or a connect never answered, never holds
    // the stop.
    std::unique_lock<std::mutex> lk(FLiveLock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(130);
    while (!FLiveCv.wait_for(lk, std::chrono::seconds(1), [this] { return FLive == 0; }) &&
           std::chrono::steady_clock::now() < until)
      if (heldPastGrace) ShutDownPgSockets();
  }
  // The lanes' threads end with the lines they run, a line whose connection
  // closed included (a sign-in's connect, a departed client's statement):
  // a second past the grace (or at a second signal), they are cut as a line
  // past the grace is.
  {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    std::thread lanes([&] {
      FScheduler->Stop();
      std::lock_guard<std::mutex> g(m);
      stopped = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    while (!cv.wait_for(lk, std::chrono::seconds(1), [&] { return stopped; }))
      if (heldPastGrace || std::chrono::steady_clock::now() >= graceOver + std::chrono::seconds(1) ||
          (hurry && hurry()))
        ShutDownPgSockets();
    lk.unlock();
    lanes.join();
  }
  FAcceptIo.stop();
  if (FAcceptThread.joinable()) FAcceptThread.join();
  FlushLogs(TickMs() + kLogThrottleMs);  // the last counts, their period over or not
  std::lock_guard<std::mutex> g(FLock);
  FConnections.clear();
}

}  // namespace velmar
