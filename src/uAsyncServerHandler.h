#pragma once
// The TCP server on Boost.Asio: an accept thread that also runs the deadline
// watch, the request workers (one per core unless configured; see
// uRequestScheduler) and the registry of open connections. Each room holds
// one concern:
//   uVelmarConnection   one connection: reading lines, writing replies, its phase
//   uAdmission          the token-less room and the fixed caps (no I/O)
//   uRequestScheduler   request workers and outside-call shares per tenant
//   uConnectionWatch    the deadlines
// This unit accepts, sets the socket's keep-alive, registers, asks the
// admission under its lock, and closes the token-less connection a full room
// gives up for a newcomer (the one longest without a line); no signed-in connection is ever closed to make
// room for another. Refusals, those closings and replies past the reply
// budget are logged at most once per 10 s with a count (Core/uLogThrottle).
//
// Threads: the accept thread accepts, registers and runs the watch (it reads
// a connection's published facts and may Kill it, never touching its socket
// object); the request workers call the admission methods below for their
// connections; Start and Shutdown run on the main thread.
//
// Lock order: FLock, then the session manager's lock, then a log
// throttle's, then the logger's; FLiveLock is taken alone or inside FLock.

#include "Core/uLogThrottle.h"
#include "uAdmission.h"
#include "uConnectionWatch.h"
#include "uReplyBudget.h"

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace velmar {

class TClientSessionManager;
class TDatabaseManager;
class TCommandProcessor;
class TRequestScheduler;
class TVelmarConnection;

inline constexpr int MAX_CONNECTIONS = 5000;     // default of [Server] MaxClients
inline constexpr int WORKER_THREADS = 2;         // the least number of request workers
inline constexpr int MAX_CLIENTS_PER_USER = 20;  // default of [Server] UserMaxClients
inline constexpr int KEEPALIVE_IDLE_SEC = 60;    // default of [Server] KeepAliveSeconds

struct TServerLimits {
  int MaxClients = MAX_CONNECTIONS;
  int WorkerSharePercent = 50;  // of the request workers, per tenant database
  int TenantOutsideMax = 8;     // outside calls of one tenant database at once
  int TenantSlotPercent = 10;   // of MaxClients, per tenant database
  int UserMaxClients = MAX_CLIENTS_PER_USER;
  int KeepAliveSeconds = KEEPALIVE_IDLE_SEC;                        // silence before the first keep-alive probe
  int WriteStallSeconds = static_cast<int>(WRITE_STALL_MS / 1000);  // a reply the peer takes nothing of
  size_t ReplyMemoryBytes = 256u << 20;                             // unsent replies of all connections together
  int TenantReplyPercent = 50;                                      // of it, per tenant database
};

class TVelmarAsyncServer {
 public:
  TVelmarAsyncServer(const std::string& port, int workerThreads, int outsideWorkers = 256, TServerLimits limits = {});
  ~TVelmarAsyncServer();

  // Binds and listens; throws when the port cannot be bound.
  void Start(int waitStartedMs = 5000);
  // Stops accepting, closes every connection (each runs BeforeDestroy),
  // waits for the workers.
  void Shutdown();
  // Connections served (signed-in and token-less).
  int ConnectionCount();

  TClientSessionManager* SessionMgr = nullptr;
  TDatabaseManager* DbMgr = nullptr;
  TCommandProcessor* CmdProcessor = nullptr;

  // Called by a connection on its strand.
  TRequestScheduler& Scheduler() { return *FScheduler; }
  TReplyBudget& Replies() { return FReplies; }
  TCap PresentToken(TVelmarConnection& c, const std::string& tenant, const std::string& user);
  // A token-less connection sent a complete line; its sign-in line is
  // being served (never given up meanwhile) or was answered.
  void LineArrived(TVelmarConnection& c);
  void Serving(TVelmarConnection& c, bool serving);
  std::string RefusalMessage(TCap cap) const { return FAdmission.RefusalMessage(cap); }  // fixed limits only
  void LogRefusal(TCap cap, const std::string& peer);
  void LogWriteStall(const std::string& peer);  // also from the watch, under FLock
  // A reply of `built` bytes (0: not built) refused by the reply budget.
  void LogBudgetRefusal(size_t built, TReplyLimit limit, const std::string& peer);
  uint64_t WriteStallMs() const { return FWriteStallMs; }
  void Closing(TVelmarConnection& c);     // leaves the admission
  void Destroyed();                       // BeforeDestroy ran
  void Unregister(TVelmarConnection& c);  // socket about to close

 private:
  void DoAccept();
  void ArmWatch();
  void FlushLogs(uint64_t now);

  // Fixed after construction.
  const std::string FPort;
  const int FKeepAliveSeconds;
  const uint64_t FWriteStallMs;
  std::unique_ptr<TRequestScheduler> FScheduler;
  TReplyBudget FReplies;  // locks on its own

  // Accept thread: the listening socket and the deadline watch.
  boost::asio::io_context FAcceptIo;
  boost::asio::ip::tcp::acceptor FAcceptor;
  boost::asio::steady_timer FWatchTimer;
  std::thread FAcceptThread;

  std::mutex FLock;  // guards FConnections, FAdmission (but its fixed limits), FNextId, FShuttingDown
  std::unordered_map<uint64_t, std::shared_ptr<TVelmarConnection>> FConnections;  // sockets not yet closed
  TAdmission FAdmission;
  uint64_t FNextId = 0;
  bool FShuttingDown = false;
  std::atomic<int> FOpenCount{0};

  // Connections not yet through BeforeDestroy; Shutdown waits for them.
  std::mutex FLiveLock;  // guards FLive
  std::condition_variable FLiveCv;
  int FLive = 0;

  // Repeated log lines: refusals per cap, connections given up by the full
  // token-less room, replies the peer stopped reading, replies past the
  // reply budget. Each has its own lock.
  TLogThrottle FRefusalLog[4];
  TLogThrottle FBudgetLog;
  TLogThrottle FEvictLog;
  TLogThrottle FStallLog;

  bool FStopped = false;  // main thread only
};

}  // namespace velmar
