#include "uAsyncServerHandler.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uClientSession.h"
#include "uCommandProcessor.h"
#include "uDatabaseManager.h"
#include "uLogger.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <condition_variable>
#include <stdexcept>

namespace velmar {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The compact ping is answered here, without building a request.
constexpr std::string_view kPingMarker = "\"command\":\"ping\"";
constexpr std::string_view kPongLine = "{\"status\":\"ok\",\"message\":\"pong\"}";

// Read buffers above this capacity are given back once consumed.
constexpr size_t kKeepBufferCapacity = 256 * 1024;

// Connections not yet through BeforeDestroy; Shutdown waits for them.
std::mutex gLiveLock;  // guards gLive
std::condition_variable gLiveCv;
int gLive = 0;

// Case-insensitive search for the (lower-case) ping marker, without copying
// the line: the ping path is the hottest one.
bool ContainsPingMarker(const std::string& line) {
  const size_t n = kPingMarker.size();
  if (line.size() < n) return false;
  for (size_t i = 0; i + n <= line.size(); ++i) {
    if (line[i] != '"') continue;
    size_t j = 0;
    while (j < n && static_cast<char>(std::tolower(static_cast<unsigned char>(line[i + j]))) == kPingMarker[j]) ++j;
    if (j == n) return true;
  }
  return false;
}

std::string PeerAddress(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

}  // namespace

// ------------------------------------------------------------------ connection

TVelmarConnection::TVelmarConnection(TVelmarAsyncServer& server, tcp::socket socket)
    : FServer(server),
      FSocket(std::move(socket)),
      FIdleTimer(FSocket.get_executor()),
      FWriteTimer(FSocket.get_executor()) {
  FRemoteIP = PeerAddress(FSocket);
  AfterCreate();
}

TVelmarConnection::~TVelmarConnection() = default;

void TVelmarConnection::AfterCreate() {
  FToken.clear();
  FClientID.clear();
  FAuthenticated = false;
  FRateCount = 0;
  FRateWindow = TickMs();
  FAuthDeadline = FRateWindow + AUTH_TIMEOUT_MS;
}

bool TVelmarConnection::IsHttpOrInvalidRequest(const std::string& line) { return line.empty() || line[0] != '{'; }

std::string TVelmarConnection::ExtractTokenFromRequest(const std::string& line) {
  try {
    json::value v = JsonParse(line);
    if (!v.is_object()) return "";
    return JStr(v.get_object(), "token");
  } catch (...) {
    return "";
  }
}

std::string TVelmarConnection::ExtractClientIDFromToken(const std::string& token) {
  if (token.empty() || !FServer.SessionMgr) return "";
  auto info = FServer.SessionMgr->GetClientInfo(token);
  return info ? info->ClientID : "";
}

void TVelmarConnection::SendLine(const std::string& text) {
  auto self = shared_from_this();
  asio::post(FSocket.get_executor(), [self, data = text + "\n"]() mutable { self->QueueWrite(std::move(data)); });
}

TReadResult TVelmarConnection::OnRead() {
  if (FBuffer.empty()) return TReadResult::Continue;
  if (FBuffer.size() > MAX_LINE_BUFFER) {
    Logger().Warning("Buffer overflow (sem LF) — desconectando: " + FRemoteIP);
    FBuffer.clear();
    return TReadResult::Close;
  }
  size_t pos = 0;
  for (;;) {
    const size_t lf = FBuffer.find('\n', pos);
    if (lf == std::string::npos) break;
    size_t end = lf;
    if (end > pos && FBuffer[end - 1] == '\r') --end;
    std::string line = FBuffer.substr(pos, end - pos);
    pos = lf + 1;
    if (ProcessLine(line) == TReadResult::Close) {
      FBuffer.erase(0, pos);
      return TReadResult::Close;
    }
  }
  FBuffer.erase(0, pos);
  // A connection that once held a large line does not keep its megabytes.
  if (FBuffer.capacity() > kKeepBufferCapacity && FBuffer.size() < kKeepBufferCapacity) FBuffer.shrink_to_fit();
  return TReadResult::Continue;
}

TReadResult TVelmarConnection::ProcessLine(const std::string& line) {
  const uint64_t now = TickMs();
  if (!FAuthenticated && now > FAuthDeadline) return TReadResult::Close;
  if (line.empty()) return TReadResult::Continue;

  ++FRateCount;
  if (now - FRateWindow >= 1000) {
    FRateWindow = now;
    FRateCount = 1;
  } else if (FRateCount > MAX_REQ_PER_SEC) {
#ifndef VELMAR_BENCH_NO_RATE_LIMIT
    Logger().Warning("Rate limit excedido — desconectando: " + FRemoteIP);
    return TReadResult::Close;
#endif
  }

  if (IsHttpOrInvalidRequest(line)) return TReadResult::Close;

  if (!FAuthenticated) {
    std::string token = ExtractTokenFromRequest(line);
    if (!token.empty()) {
      if (FServer.SessionMgr && FServer.SessionMgr->ValidateToken(token)) {
        FToken = std::move(token);
        FAuthenticated = true;
      } else {
        return TReadResult::Close;
      }
    }
  }
  if (FAuthenticated && !FToken.empty() && FServer.SessionMgr) FServer.SessionMgr->UpdateActivity(FToken);

  if (ContainsPingMarker(line)) {
    SendLine(std::string(kPongLine));
    return TReadResult::Continue;
  }

  try {
    SendLine(FServer.CmdProcessor->ProcessRequest(line));
  } catch (const std::exception& e) {
    Logger().Error("ProcessLine [" + ExceptionClassName(e) + "]: " + e.what());
    return TReadResult::Close;
  }
  return TReadResult::Continue;
}

void TVelmarConnection::OnLastOperationIdle() {
  if (FAuthenticated) return;
  Logger().Debug("Idle timeout não-autenticado — fechando: " + FRemoteIP);
  Close();
}

void TVelmarConnection::BeforeDestroy() {
  if (FToken.empty()) return;
  FClientID = ExtractClientIDFromToken(FToken);
  if (FServer.SessionMgr) FServer.SessionMgr->RemoveSession(FToken);
  if (!FClientID.empty() && FServer.DbMgr) FServer.DbMgr->CloseClientConnections(FClientID);
}

// I/O-thread side ----------------------------------------------------------

void TVelmarConnection::StartRead() {
  if (FClosed) return;
  auto self = shared_from_this();
  FSocket.async_read_some(asio::buffer(FChunk), [self](boost::system::error_code ec, size_t n) {
    if (self->FClosed) return;
    if (ec) {
      if (ec == asio::error::eof) self->CloseAfterWrites();
      else self->Close();
      return;
    }
    self->FBuffer.append(self->FChunk, n);
    self->ArmIdleTimer();
    self->FProcessing = true;
    asio::post(self->FServer.FWorkers, [self]() {
      TReadResult r = TReadResult::Close;
      try {
        r = self->OnRead();
      } catch (const std::exception& e) {
        Logger().Error("ProcessLine [" + ExceptionClassName(e) + "]: " + e.what());
      } catch (...) {
      }
      asio::post(self->FSocket.get_executor(), [self, r]() { self->ProcessingDone(r); });
    });
  });
}

void TVelmarConnection::ProcessingDone(TReadResult r) {
  FProcessing = false;
  if (FClosed) {
    ScheduleBeforeDestroy();
    return;
  }
  if (r == TReadResult::Close) CloseAfterWrites();
  else StartRead();
}

void TVelmarConnection::ArmIdleTimer() {
  if (FClosed) return;
  FIdleTimer.expires_after(std::chrono::seconds(IDLE_NOTIFY_SEC));
  auto self = shared_from_this();
  FIdleTimer.async_wait([self](boost::system::error_code ec) {
    if (ec || self->FClosed) return;
    if (self->FProcessing) {  // a long request is activity of its own
      self->ArmIdleTimer();
      return;
    }
    self->OnLastOperationIdle();
  });
}

void TVelmarConnection::QueueWrite(std::string data) {
  if (FClosed) return;
  FWriteQueue.push_back(std::move(data));
  if (!FWriting) WriteNext();
}

void TVelmarConnection::WriteNext() {
  if (FWriteQueue.empty()) {
    FWriting = false;
    if (FCloseRequested) Close();
    return;
  }
  FWriting = true;
  auto self = shared_from_this();
  FWriteTimer.expires_after(std::chrono::milliseconds(WRITE_TIMEOUT_MS));
  FWriteTimer.async_wait([self](boost::system::error_code ec) {
    if (!ec && !self->FClosed && self->FWriting) {
      self->FCloseRequested = false;
      self->Close();
    }
  });
  asio::async_write(FSocket, asio::buffer(FWriteQueue.front()), [self](boost::system::error_code ec, size_t) {
    self->FWriteTimer.cancel();
    if (self->FClosed) return;
    if (ec) {
      self->FCloseRequested = false;
      self->Close();
      return;
    }
    self->FWriteQueue.pop_front();
    self->ArmIdleTimer();
    self->WriteNext();
  });
}

void TVelmarConnection::CloseAfterWrites() {
  if (FClosed) return;
  FCloseRequested = true;
  if (!FWriting && FWriteQueue.empty()) Close();
}

void TVelmarConnection::Close() {
  if (FClosed) return;
  const bool graceful = FCloseRequested;
  FClosed = true;
  FIdleTimer.cancel();
  FWriteTimer.cancel();
  FWriteQueue.clear();
  auto self = shared_from_this();
  FServer.Remove(self);
  boost::system::error_code ec;
  if (graceful) {
    // Let the replies already sent reach the peer: half-close, then drain
    // what the peer still sends for a moment, so the close is not a reset.
    FSocket.shutdown(tcp::socket::shutdown_send, ec);
    auto drain = std::make_shared<std::function<void()>>();
    *drain = [self, drain]() {
      self->FSocket.async_read_some(asio::buffer(self->FChunk), [self, drain](boost::system::error_code e, size_t) {
        if (e) {
          boost::system::error_code ignored;
          self->FIdleTimer.cancel();
          self->FSocket.close(ignored);
          *drain = nullptr;
          return;
        }
        (*drain)();
      });
    };
    FIdleTimer.expires_after(std::chrono::seconds(2));
    FIdleTimer.async_wait([self](boost::system::error_code e) {
      if (e) return;
      boost::system::error_code ignored;
      self->FSocket.close(ignored);
    });
    (*drain)();
  } else {
    FSocket.shutdown(tcp::socket::shutdown_both, ec);
    FSocket.close(ec);
  }
  if (!FProcessing) ScheduleBeforeDestroy();
}

void TVelmarConnection::ScheduleBeforeDestroy() {
  if (FDestroyScheduled) return;
  FDestroyScheduled = true;
  auto self = shared_from_this();
  asio::post(FServer.FWorkers, [self]() {
    try {
      self->BeforeDestroy();
    } catch (const std::exception& e) {
      Logger().Error("Erro ao encerrar conexão", e);
    }
    {
      std::lock_guard<std::mutex> g(gLiveLock);
      --gLive;
    }
    gLiveCv.notify_all();
  });
}

// ------------------------------------------------------------------ server

TVelmarAsyncServer::TVelmarAsyncServer(const std::string& port, int workerThreads)
    : FPort(port), FWork(asio::make_work_guard(FIo)), FAcceptor(FIo), FWorkers(static_cast<size_t>(workerThreads)) {}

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
  FIoThread = std::thread([this] { FIo.run(); });
}

void TVelmarAsyncServer::DoAccept() {
  FAcceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || FShuttingDown) return;
      DoAccept();
      return;
    }
    if (FShuttingDown) return;
    if (static_cast<int>(FConnections.size()) >= MAX_CONNECTIONS) {
      Logger().Warning("Limite de conexões atingido (" + std::to_string(MAX_CONNECTIONS) +
                       ") — recusando: " + PeerAddress(socket));
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<TVelmarConnection>(*this, std::move(socket));
      FConnections.insert(conn);
      FConnectionCount = static_cast<int>(FConnections.size());
      {
        std::lock_guard<std::mutex> g(gLiveLock);
        ++gLive;
      }
      conn->ArmIdleTimer();
      conn->StartRead();
    }
    DoAccept();
  });
}

void TVelmarAsyncServer::Remove(const std::shared_ptr<TVelmarConnection>& c) {
  FConnections.erase(c);
  FConnectionCount = static_cast<int>(FConnections.size());
}

int TVelmarAsyncServer::ConnectionCount() { return FConnectionCount; }

void TVelmarAsyncServer::Shutdown() {
  if (FStopped) return;
  FStopped = true;
  FShuttingDown = true;
  if (FIoThread.joinable()) {
    std::promise<void> closed;
    asio::post(FIo, [this, &closed]() {
      boost::system::error_code ec;
      FAcceptor.close(ec);
      auto all = FConnections;  // Close() edits the set
      for (auto& c : all) {
        c->FCloseRequested = false;
        c->Close();
      }
      closed.set_value();
    });
    closed.get_future().wait();
    // Every connection runs its BeforeDestroy (sessions removed, the
    // tenant's idle database connections closed) before we go on.
    std::unique_lock<std::mutex> lk(gLiveLock);
    gLiveCv.wait_for(lk, std::chrono::seconds(130), [] { return gLive == 0; });
  }
  FWorkers.join();
  FWork.reset();
  FIo.stop();
  if (FIoThread.joinable()) FIoThread.join();
}

}  // namespace velmar
