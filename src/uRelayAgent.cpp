#include "uRelayAgent.h"

#include "Core/uPlatform.h"
#include "Core/uTcpKeepAlive.h"
#include "uLogger.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmar {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A relay that never sends a line end must not make us buffer without bound.
constexpr size_t kMaxRelayLine = 64 * 1024;
constexpr size_t kPumpChunk = 8192;
// Our own TCP server takes at most 100 connections; announcements past that
// would only pile up threads that the server refuses anyway.
constexpr int kMaxRelayedSessions = 100;

constexpr const char* kLoopback = "127.0.0.1";

std::string ErrnoText(int err) { return std::strerror(err); }

// A client TCP socket whose every wait can be cut short from another thread.
// Blocking points are polls on the socket plus a wake-up eventfd, so Shutdown
// reaches a thread that is connecting, reading or writing alike. The
// descriptor is closed only by the destructor: whoever can call Shutdown holds
// a reference, so it never touches a reused descriptor.
class TRelaySocket {
 public:
  TRelaySocket() : FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FWake < 0) throw std::runtime_error("eventfd: " + ErrnoText(errno));
  }
  ~TRelaySocket() {
    if (FFd >= 0) ::close(FFd);
    ::close(FWake);
  }
  TRelaySocket(const TRelaySocket&) = delete;
  TRelaySocket& operator=(const TRelaySocket&) = delete;

  // Connects with keep-alive probes after `keepAliveSeconds` of silence,
  // `keepAliveInterval` apart.
  void Connect(const std::string& host, const std::string& port, milliseconds timeout, int keepAliveSeconds,
               int keepAliveInterval);
  void SendAll(std::string_view data, std::optional<Clock::time_point> deadline);
  // One line without its LF, trimmed of surrounding blanks (CR included).
  std::string ReadLine(milliseconds timeout);
  // Up to n bytes, first those already buffered past the last line read;
  // 0 on end of stream, error or shutdown.
  size_t ReceiveSome(char* buf, size_t n);
  void Shutdown();

 private:
  enum class TWait { Ready, Timeout, Shut };
  TWait Wait(short events, std::optional<Clock::time_point> deadline);
  void CloseFd();

  std::mutex FLock;  // guards FFd against Shutdown racing the connect loop that swaps it
  int FFd = -1;
  const int FWake;
  std::atomic<bool> FShut{false};
  std::string FPeer;     // "host:port", for messages; set by Connect
  std::string FPending;  // received bytes past the last line handed out
};

TRelaySocket::TWait TRelaySocket::Wait(short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (FShut) return TWait::Shut;
    int timeoutMs = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return TWait::Timeout;
      timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[2] = {{FFd, events, 0}, {FWake, POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll: " + ErrnoText(errno));
    }
    if (fds[1].revents != 0 || FShut) return TWait::Shut;
    if (rc > 0) return TWait::Ready;
  }
}

void TRelaySocket::CloseFd() {
  std::lock_guard lock(FLock);
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

void TRelaySocket::Connect(const std::string& host, const std::string& port, milliseconds timeout, int keepAliveSeconds,
                           int keepAliveInterval) {
  FPeer = host + ":" + port;
  const auto deadline = Clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) throw std::runtime_error("Falha ao resolver " + host + ": " + ::gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

  int lastErr = 0;
  bool timedOut = false;
  for (addrinfo* ai = addresses.get(); ai != nullptr && !timedOut; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    {
      std::lock_guard lock(FLock);
      FFd = fd;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        switch (Wait(POLLOUT, deadline)) {
          case TWait::Ready: {
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            break;
          }
          case TWait::Timeout:
            timedOut = true;
            err = ETIMEDOUT;
            break;
          case TWait::Shut: throw std::runtime_error("Conexao com " + FPeer + " interrompida");
        }
      }
    }
    if (err == 0) {
      // Relayed traffic is small request/reply lines: don't hold them back.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A relay whose network vanishes sends no FIN: without probes a
      // pump's receive would wait for ever and its session hold the
      // relayed user's place on our server.
      SetTcpKeepAlive(fd, keepAliveSeconds, keepAliveInterval);
      return;
    }
    lastErr = err;
    CloseFd();
  }
  if (timedOut) throw std::runtime_error("Tempo esgotado ao conectar a " + FPeer);
  throw std::runtime_error("Falha ao conectar a " + FPeer + ": " + ErrnoText(lastErr));
}

void TRelaySocket::SendAll(std::string_view data, std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    if (FShut) throw std::runtime_error("Conexao com " + FPeer + " interrompida");
    const ssize_t n = ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      switch (Wait(POLLOUT, deadline)) {
        case TWait::Ready: continue;
        case TWait::Timeout: throw std::runtime_error("Tempo esgotado enviando para " + FPeer);
        case TWait::Shut: throw std::runtime_error("Conexao com " + FPeer + " interrompida");
      }
    }
    throw std::runtime_error("Erro de envio para " + FPeer + ": " + ErrnoText(errno));
  }
}

std::string TRelaySocket::ReadLine(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto eol = FPending.find('\n'); eol != std::string::npos) {
      std::string line = Trim(std::string_view(FPending).substr(0, eol));
      FPending.erase(0, eol + 1);
      return line;
    }
    if (FPending.size() > kMaxRelayLine) throw std::runtime_error("Linha longa demais recebida de " + FPeer);
    switch (Wait(POLLIN, deadline)) {
      case TWait::Ready: break;
      case TWait::Timeout: throw std::runtime_error("Tempo esgotado aguardando dados de " + FPeer);
      case TWait::Shut: throw std::runtime_error("Conexao com " + FPeer + " interrompida");
    }
    char buf[4096];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      FPending.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      throw std::runtime_error("Conexao encerrada por " + FPeer);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error("Erro de leitura de " + FPeer + ": " + ErrnoText(errno));
    }
  }
}

size_t TRelaySocket::ReceiveSome(char* buf, size_t n) {
  if (!FPending.empty()) {
    const size_t take = std::min(n, FPending.size());
    std::memcpy(buf, FPending.data(), take);
    FPending.erase(0, take);
    return take;
  }
  for (;;) {
    if (Wait(POLLIN, std::nullopt) != TWait::Ready) return 0;
    const ssize_t got = ::recv(FFd, buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return 0;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
  }
}

void TRelaySocket::Shutdown() {
  FShut = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(FWake, &one, sizeof one);
  // Also tell the peer at once; the descriptor itself stays open until the
  // last owner lets go.
  std::lock_guard lock(FLock);
  if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
}

}  // namespace

struct TRelayShared {
  TRelayShared(std::string host, int port, std::string empresaId, std::string token, std::string localPort,
               TRelayTimings timings)
      : FRelayHost(std::move(host)),
        FRelayPort(port),
        FEmpresaID(std::move(empresaId)),
        FToken(std::move(token)),
        FLocalPort(std::move(localPort)),
        FTimings(timings) {}

  // Fixed at construction.
  const std::string FRelayHost;
  const int FRelayPort;
  const std::string FEmpresaID;
  const std::string FToken;  // never printed or logged
  const std::string FLocalPort;
  const TRelayTimings FTimings;

  // Set before the control thread starts, only read afterwards.
  TRelayAgent::TConsoleSink FConsole;

  // Lock order: FLock, then a socket's own lock.
  mutable std::mutex FLock;  // guards FSockets, FThreads, FSessions; FTerminated is written under it
  std::condition_variable FChanged;
  std::atomic<bool> FTerminated{false};
  std::vector<std::weak_ptr<TRelaySocket>> FSockets;  // every socket of the agent, for Terminate
  int FThreads = 0;                                   // session and pump threads alive
  int FSessions = 0;                                  // relayed sessions alive

  std::string RelayPortText() const { return std::to_string(FRelayPort); }
  std::string RelayAddress() const { return FRelayHost + ":" + RelayPortText(); }

  void Print(const std::string& line) const {
    if (FConsole) {
      FConsole(line);
    } else {
      std::cout << line << std::endl;
    }
  }

  // A socket that Terminate will reach; born shut down once terminate was asked.
  std::shared_ptr<TRelaySocket> NewSocket() {
    auto socket = std::make_shared<TRelaySocket>();
    std::lock_guard lock(FLock);
    std::erase_if(FSockets, [](const std::weak_ptr<TRelaySocket>& s) { return s.expired(); });
    FSockets.push_back(socket);
    if (FTerminated) socket->Shutdown();
    return socket;
  }

  void Terminate() {
    std::vector<std::shared_ptr<TRelaySocket>> live;
    {
      std::lock_guard lock(FLock);
      FTerminated = true;
      for (auto& weak : FSockets)
        if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    FChanged.notify_all();
    for (auto& s : live) s->Shutdown();
  }

  void SleepUnlessTerminated(milliseconds delay) {
    std::unique_lock lock(FLock);
    FChanged.wait_for(lock, delay, [this] { return FTerminated.load(); });
  }

  void ThreadStarted() {
    std::lock_guard lock(FLock);
    ++FThreads;
  }
  void ThreadEnded() {
    {
      std::lock_guard lock(FLock);
      --FThreads;
    }
    FChanged.notify_all();
  }
};

namespace {

// Counts a relayed session for as long as its session thread or either pump
// holds it.
class TSessionSlot {
 public:
  static std::shared_ptr<TSessionSlot> TryTake(const std::shared_ptr<TRelayShared>& shared) {
    std::lock_guard lock(shared->FLock);
    if (shared->FSessions >= kMaxRelayedSessions) return nullptr;
    ++shared->FSessions;
    return std::shared_ptr<TSessionSlot>(new TSessionSlot(shared));
  }
  ~TSessionSlot() {
    std::lock_guard lock(FShared->FLock);
    --FShared->FSessions;
  }

 private:
  explicit TSessionSlot(std::shared_ptr<TRelayShared> shared) : FShared(std::move(shared)) {}
  std::shared_ptr<TRelayShared> FShared;
};

// Runs thread->Execute() on a detached thread that owns the object; the
// agent's WaitFor sees it through the thread count.
template <class T>
void StartDetached(const std::shared_ptr<TRelayShared>& shared, std::unique_ptr<T> thread) {
  shared->ThreadStarted();
  try {
    std::thread([shared, self = std::move(thread)] {
      self->Execute();
      shared->ThreadEnded();
    }).detach();
  } catch (...) {
    shared->ThreadEnded();
    throw;
  }
}

// Copies FSrc to FDst until either side ends, fails, or takes nothing of a
// chunk for the write-stall time, then closes both so that the opposite pump
// of the session ends too.
class TPipeThread {
 public:
  TPipeThread(std::shared_ptr<TSessionSlot> slot, std::shared_ptr<TRelaySocket> src, std::shared_ptr<TRelaySocket> dst,
              milliseconds writeStall)
      : FSlot(std::move(slot)), FSrc(std::move(src)), FDst(std::move(dst)), FWriteStall(writeStall) {}

  void Execute() {
    char buf[kPumpChunk];
    try {
      for (;;) {
        const size_t n = FSrc->ReceiveSome(buf, sizeof buf);
        if (n == 0) break;
        FDst->SendAll(std::string_view(buf, n), Clock::now() + FWriteStall);
      }
    } catch (...) {
      // A failed send ends this direction like a closed source does.
    }
    FSrc->Shutdown();
    FDst->Shutdown();
  }

 private:
  std::shared_ptr<TSessionSlot> FSlot;
  std::shared_ptr<TRelaySocket> FSrc;
  std::shared_ptr<TRelaySocket> FDst;
  const milliseconds FWriteStall;
};

void HandleSession(const std::shared_ptr<TRelayShared>& agent, const std::shared_ptr<TSessionSlot>& slot,
                   const std::string& sessionId) {
  const TRelayTimings& t = agent->FTimings;
  std::shared_ptr<TRelaySocket> relay;
  std::shared_ptr<TRelaySocket> local;
  try {
    relay = agent->NewSocket();
    relay->Connect(agent->FRelayHost, agent->RelayPortText(), t.Connect, t.KeepAliveSeconds,
                   t.KeepAliveIntervalSeconds);
    relay->SendAll("JOIN session_id=" + sessionId + "\r\n", Clock::now() + t.Receive);
    const std::string answer = relay->ReadLine(t.Receive);
    if (answer != "OK") {
      Logger().Warning("RelayAgent: JOIN rejeitado para " + sessionId + " — " + answer);
      relay->Shutdown();
      return;
    }

    local = agent->NewSocket();
    local->Connect(kLoopback, agent->FLocalPort, t.LocalConnect, t.KeepAliveSeconds, t.KeepAliveIntervalSeconds);
    Logger().Info("RelayAgent: pipe ativo — sessão " + sessionId);

    StartDetached(agent, std::make_unique<TPipeThread>(slot, relay, local, t.WriteStall));
    StartDetached(agent, std::make_unique<TPipeThread>(slot, local, relay, t.WriteStall));
  } catch (const std::exception& e) {
    Logger().Warning(std::string("RelayAgent: HandleSession erro — ") + e.what());
    if (relay) relay->Shutdown();
    if (local) local->Shutdown();
  }
}

class TSessionThread {
 public:
  TSessionThread(std::shared_ptr<TRelayShared> agent, std::shared_ptr<TSessionSlot> slot, std::string sessionId)
      : FAgent(std::move(agent)), FSlot(std::move(slot)), FSessionID(std::move(sessionId)) {}

  void Execute() { HandleSession(FAgent, FSlot, FSessionID); }

 private:
  std::shared_ptr<TRelayShared> FAgent;
  std::shared_ptr<TSessionSlot> FSlot;
  std::string FSessionID;
};

}  // namespace

milliseconds NextRelayDelay(milliseconds current, milliseconds maxDelay) { return std::min(current * 2, maxDelay); }

std::string RelaySessionIdOf(std::string_view line) {
  static constexpr std::string_view kNewSession = "NEW_SESSION";
  static constexpr std::string_view kSessionKey = "session_id=";
  if (!line.starts_with(kNewSession)) return {};
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    const std::string_view part = line.substr(pos, end - pos);
    if (part.starts_with(kSessionKey)) return std::string(part.substr(kSessionKey.size()));
    pos = end;
  }
  return {};
}

TRelayAgent::TRelayAgent(std::string host, int port, std::string empresaId, std::string token,
                         std::string localListenPort, TRelayTimings timings)
    : FShared(std::make_shared<TRelayShared>(std::move(host), port, std::move(empresaId), std::move(token),
                                             std::move(localListenPort), timings)) {}

TRelayAgent::~TRelayAgent() { Stop(); }

void TRelayAgent::SetConsole(TConsoleSink sink) {
  if (!FThread.joinable()) FShared->FConsole = std::move(sink);
}

void TRelayAgent::Start() {
  if (FThread.joinable() || FShared->FTerminated) return;
  FThread = std::thread([this] { Execute(); });
}

void TRelayAgent::Terminate() { FShared->Terminate(); }

void TRelayAgent::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
  // Pumps and session threads wake at once from their shut sockets; only a
  // name look-up in progress cannot be cut short, so the wait is bounded. The
  // threads own what they use, so one that is still ending harms nothing.
  std::unique_lock lock(FShared->FLock);
  FShared->FChanged.wait_for(lock, FShared->FTimings.Connect + milliseconds(1000),
                             [this] { return FShared->FThreads == 0; });
}

bool TRelayAgent::Terminated() const { return FShared->FTerminated; }

int TRelayAgent::ActiveSessions() const {
  std::lock_guard lock(FShared->FLock);
  return FShared->FSessions;
}

void TRelayAgent::Execute() {
  TRelayShared& s = *FShared;
  s.Print("[Relay] Thread iniciada — " + s.RelayAddress() + " empresa=" + s.FEmpresaID);
  milliseconds delay = s.FTimings.FirstDelay;
  while (!s.FTerminated) {
    try {
      RunControlLoop();
      delay = s.FTimings.FirstDelay;
    } catch (const std::exception& e) {
      if (s.FTerminated) break;
      const std::string why =
          std::string(e.what()) + " — reconectando em " + std::to_string(delay.count() / 1000) + "s";
      Logger().Warning("RelayAgent: " + why);
      s.Print("[Relay] Erro: " + why);
    }
    if (s.FTerminated) break;
    s.SleepUnlessTerminated(delay);
    delay = NextRelayDelay(delay, s.FTimings.MaxDelay);
  }
}

void TRelayAgent::RunControlLoop() {
  TRelayShared& s = *FShared;
  const TRelayTimings& t = s.FTimings;
  Logger().Info("RelayAgent: conectando a " + s.RelayAddress());
  s.Print("[Relay] Conectando a " + s.RelayAddress() + "...");
  s.Print("[Relay] Abrindo socket TCP...");

  const auto control = s.NewSocket();
  control->Connect(s.FRelayHost, s.RelayPortText(), t.Connect, t.KeepAliveSeconds, t.KeepAliveIntervalSeconds);
  s.Print("[Relay] Conexao TCP aberta — enviando REGISTER...");
  control->SendAll("REGISTER empresa_id=" + s.FEmpresaID + " token=" + s.FToken + "\r\n", Clock::now() + t.Receive);
  s.Print("[Relay] REGISTER enviado — aguardando resposta...");

  const std::string answer = control->ReadLine(t.Receive);
  s.Print("[Relay] Resposta: " + answer);
  if (answer != "OK") {
    Logger().Warning("RelayAgent: registro rejeitado — " + answer);
    s.Print("[Relay] Registro rejeitado: " + answer);
    return;
  }
  Logger().Info("RelayAgent: registrado com sucesso — " + s.FEmpresaID);
  s.Print("[Relay] Registrado com sucesso — aguardando sessoes...");

  while (!s.FTerminated) {
    const std::string line = control->ReadLine(t.Receive);
    if (line.empty()) continue;
    if (line == "PING") {
      control->SendAll("PONG\r\n", Clock::now() + t.Receive);
      continue;
    }
    const std::string sessionId = RelaySessionIdOf(line);
    if (sessionId.empty()) continue;
    auto slot = TSessionSlot::TryTake(FShared);
    if (!slot) {
      Logger().Warning("RelayAgent: sessão " + sessionId + " ignorada — limite de " +
                       std::to_string(kMaxRelayedSessions) + " sessões");
      continue;
    }
    Logger().Info("RelayAgent: nova sessão " + sessionId);
    try {
      StartDetached(FShared, std::make_unique<TSessionThread>(FShared, std::move(slot), sessionId));
    } catch (const std::system_error& e) {
      Logger().Warning(std::string("RelayAgent: HandleSession erro — ") + e.what());
    }
  }
}

}  // namespace velmar
