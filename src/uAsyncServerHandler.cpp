#include "uAsyncServerHandler.h"

#include "Core/uPlatform.h"
#include "uLogger.h"
#include "uRequestScheduler.h"
#include "uVelmarConnection.h"

#include <chrono>
#include <stdexcept>

namespace velmar {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How often the accept thread looks at the deadlines.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

}  // namespace

TVelmarAsyncServer::TVelmarAsyncServer(const std::string& port, int workerThreads, int outsideWorkers,
                                       TServerLimits limits)
    : FPort(port),
      FAcceptor(FAcceptIo),
      FWatchTimer(FAcceptIo),
      FAdmission(TAdmissionLimits::For(limits.MaxClients, limits.TenantSlotPercent, limits.UserMaxClients)) {
  // Each served connection has at most one line queued or running outside.
  const TAdmissionLimits& rooms = FAdmission.Limits();
  FScheduler = std::make_unique<TRequestScheduler>(workerThreads, limits.WorkerSharePercent, outsideWorkers,
                                                   static_cast<size_t>(rooms.MaxClients + rooms.TokenlessMax) * 2,
                                                   limits.OutsideSharePercent);
}

TVelmarAsyncServer::~TVelmarAsyncServer() { Shutdown(); }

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
  FAcceptor.open(ep.protocol());
  FAcceptor.set_option(tcp::acceptor::reuse_address(true));
  FAcceptor.bind(ep);  // throws when the port is taken
  FAcceptor.listen(asio::socket_base::max_listen_connections);
  DoAccept();
  ArmWatch();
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
  FAcceptor.async_accept(FScheduler->Io(), [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      std::lock_guard<std::mutex> g(FLock);
      if (!FShuttingDown) DoAccept();
      return;
    }
    std::shared_ptr<TVelmarConnection> conn;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FShuttingDown) return;  // the socket closes as it goes out of scope
      const std::string peer = PeerAddress(socket);
      const uint64_t id = ++FNextId;
      const TAdmit admit = FAdmission.Accept(id, peer);
      if (admit == TAdmit::Refused) {
        // Whoever waits in the lobby keeps its place; the newcomer goes.
        Logger().Warning("Saguão cheio (" + std::to_string(FAdmission.Waiting()) + " aguardando) — recusando: " + peer);
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        conn = std::make_shared<TVelmarConnection>(*this, id, std::move(socket), admit == TAdmit::Served);
        FConnections.emplace(id, conn);
        FOpenCount = FAdmission.Signed() + FAdmission.Tokenless();
        std::lock_guard<std::mutex> live(FLiveLock);
        ++FLive;
      }
    }
    if (conn) conn->Start();
    DoAccept();
  });
}

void TVelmarAsyncServer::ArmWatch() {
  FWatchTimer.expires_after(kWatchPeriod);
  FWatchTimer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FShuttingDown) return;
      const uint64_t now = TickMs();
      for (const auto& [id, c] : FConnections) c->Watch(now);
    }
    ArmWatch();
  });
}

TCap TVelmarAsyncServer::PresentToken(TVelmarConnection& c, const std::string& tenant, const std::string& user) {
  std::lock_guard<std::mutex> g(FLock);
  const TCap cap = FAdmission.PresentToken(c.Id(), tenant, user);
  WakeLetIn();
  return cap;
}

bool TVelmarAsyncServer::IsWaiting(const TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  return FAdmission.IsWaiting(c.Id());
}

void TVelmarAsyncServer::WakeLetIn() {
  for (const uint64_t id : FAdmission.TakeLetIn()) {
    auto it = FConnections.find(id);
    if (it != FConnections.end()) it->second->LetIn();
  }
  FOpenCount = FAdmission.Signed() + FAdmission.Tokenless();
}

void TVelmarAsyncServer::Closing(TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  FAdmission.Leave(c.Id());
  WakeLetIn();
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

void TVelmarAsyncServer::Shutdown() {
  if (FStopped) return;
  FStopped = true;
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
    });
    // Every connection runs its BeforeDestroy (sessions removed, the
    // tenant's idle database connections closed) before we go on.
    std::unique_lock<std::mutex> lk(FLiveLock);
    FLiveCv.wait_for(lk, std::chrono::seconds(130), [this] { return FLive == 0; });
  }
  FScheduler->Stop();
  FAcceptIo.stop();
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::lock_guard<std::mutex> g(FLock);
  FConnections.clear();
}

}  // namespace velmar
