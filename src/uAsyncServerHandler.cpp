#include "uAsyncServerHandler.h"

#include "Core/uPlatform.h"
#include "Core/uTcpKeepAlive.h"
#include "uLogger.h"
#include "uRequestScheduler.h"
#include "uVelmarConnection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace velmar {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How often the accept thread looks at the deadlines.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

void LogIfAny(const std::string& line) {
  if (!line.empty()) Logger().Warning(line);
}

}  // namespace

TVelmarAsyncServer::TVelmarAsyncServer(const std::string& port, int workerThreads, int outsideWorkers,
                                       TServerLimits limits)
    : FPort(port),
      FKeepAliveSeconds(std::max(1, limits.KeepAliveSeconds)),
      FWriteStallMs(static_cast<uint64_t>(std::max(1, limits.WriteStallSeconds)) * 1000),
      FReplies(TReplyBudgetLimits::For(limits.ReplyMemoryBytes, limits.TenantReplyPercent)),
      FAcceptor(FAcceptIo),
      FWatchTimer(FAcceptIo),
      FAdmission(TAdmissionLimits::For(limits.MaxClients, limits.TenantSlotPercent, limits.UserMaxClients)) {
  FScheduler = std::make_unique<TRequestScheduler>(workerThreads, limits.WorkerSharePercent, outsideWorkers,
                                                   limits.TenantOutsideMax);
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
      const uint64_t id = ++FNextId;
      const auto hasInput = [this](uint64_t other) {
        auto it = FConnections.find(other);
        return it != FConnections.end() && it->second->HasInput();
      };
      if (const uint64_t gone = FAdmission.Accept(id, TickMs(), hasInput)) {
        // The token-less room was full: the connection longest without a
        // line goes, no session bound to it (nor one whose line waits to be read).
        auto it = FConnections.find(gone);
        if (it != FConnections.end()) {
          LogIfAny(FEvictLog.Note(TickMs(),
                                  "Conexões sem token no limite (" + std::to_string(FAdmission.Limits().TokenlessMax) +
                                      ") — fechando a conexão há mais tempo sem linha: " + it->second->RemoteIP()));
          it->second->Kill(TKill::Evicted);
        }
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      socket.non_blocking(true, ignored);
      SetTcpKeepAlive(socket.native_handle(), FKeepAliveSeconds);
      conn = std::make_shared<TVelmarConnection>(*this, id, std::move(socket));
      FConnections.emplace(id, conn);
      FOpenCount = FAdmission.Signed() + FAdmission.Tokenless();
      std::lock_guard<std::mutex> live(FLiveLock);
      ++FLive;
    }
    conn->Start();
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
    FlushLogs(TickMs());
    ArmWatch();
  });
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

void TVelmarAsyncServer::Serving(TVelmarConnection& c, bool serving) {
  std::lock_guard<std::mutex> g(FLock);
  FAdmission.Serving(c.Id(), serving, TickMs());
}

void TVelmarAsyncServer::LogRefusal(TCap cap, const std::string& peer) {
  LogIfAny(FRefusalLog[static_cast<int>(cap)].Note(TickMs(), RefusalMessage(cap) + " — recusando: " + peer));
}

void TVelmarAsyncServer::LogWriteStall(const std::string& peer) {
  LogIfAny(FStallLog.Note(
      TickMs(), "Resposta sem leitura há " + std::to_string(FWriteStallMs / 1000) + " s — desconectando: " + peer));
}

void TVelmarAsyncServer::LogBudgetRefusal(size_t built, TReplyLimit limit, const std::string& peer) {
  LogIfAny(FBudgetLog.Note(TickMs(),
                           fmt::format("Resposta{} acima do limite de memória de respostas ({}) — recusada: {}",
                                       built > 0 ? fmt::format(" de {} bytes", built) : std::string(),
                                       limit == TReplyLimit::Tenant ? "TenantReplyShare" : "ReplyMemoryBytes", peer)));
}

// The counts of lines left out, once their period is over at `now`.
void TVelmarAsyncServer::FlushLogs(uint64_t now) {
  for (TLogThrottle& t : FRefusalLog) LogIfAny(t.Flush(now));
  LogIfAny(FEvictLog.Flush(now));
  LogIfAny(FStallLog.Flush(now));
  LogIfAny(FBudgetLog.Flush(now));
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
  FlushLogs(TickMs() + kLogThrottleMs);  // the last counts, their period over or not
  std::lock_guard<std::mutex> g(FLock);
  FConnections.clear();
}

}  // namespace velmar
