#pragma once
// The TCP server on Boost.Asio: an accept thread that also runs the deadline
// watch, the request workers (one per core unless configured; see
// uRequestScheduler) and the registry of open connections. Each room holds
// one concern:
//   uVelmarConnection   one connection: reading lines, writing replies, its phase
//   uAdmission          the lobby and the fixed caps (no I/O)
//   uRequestScheduler   request workers and outside-call shares per tenant
//   uConnectionWatch    the deadlines
// This unit accepts, registers, asks the admission under its lock and wakes
// the connections the lobby lets in; no connection is ever closed here to
// make room for another.
//
// Threads: the accept thread accepts, registers and runs the watch (it reads
// a connection's published facts and may Kill it, never touching its socket
// object); the request workers call the admission methods below for their
// connections; Start and Shutdown run on the main thread.
//
// Lock order: FLock, then the session manager's lock, then the logger's;
// FLiveLock is taken alone or inside FLock.

#include "uAdmission.h"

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

struct TServerLimits {
  int MaxClients = MAX_CONNECTIONS;
  int WorkerSharePercent = 50;   // of the request workers, per tenant database
  int OutsideSharePercent = 50;  // of the outside-call threads, per tenant database
  int TenantSlotPercent = 10;    // of MaxClients, per tenant database
  int UserMaxClients = MAX_CLIENTS_PER_USER;
};

class TVelmarAsyncServer {
 public:
  TVelmarAsyncServer(const std::string& port, int workerThreads, int outsideWorkers = 16, TServerLimits limits = {});
  ~TVelmarAsyncServer();

  // Binds and listens; throws when the port cannot be bound.
  void Start(int waitStartedMs = 5000);
  // Stops accepting, closes every connection (each runs BeforeDestroy),
  // waits for the workers.
  void Shutdown();
  // Connections served (signed-in and token-less), not those in the lobby.
  int ConnectionCount();

  TClientSessionManager* SessionMgr = nullptr;
  TDatabaseManager* DbMgr = nullptr;
  TCommandProcessor* CmdProcessor = nullptr;

  // Called by a connection on its strand.
  TRequestScheduler& Scheduler() { return *FScheduler; }
  TCap PresentToken(TVelmarConnection& c, const std::string& tenant, const std::string& user);
  bool IsWaiting(const TVelmarConnection& c);
  std::string RefusalMessage(TCap cap) const { return FAdmission.RefusalMessage(cap); }  // fixed limits only
  void Closing(TVelmarConnection& c);                                                    // leaves the admission
  void Destroyed();                                                                      // BeforeDestroy ran
  void Unregister(TVelmarConnection& c);                                                 // socket about to close

 private:
  void DoAccept();
  void ArmWatch();
  void WakeLetIn();  // under FLock: the connections the lobby let in

  // Fixed after construction.
  const std::string FPort;
  std::unique_ptr<TRequestScheduler> FScheduler;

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

  bool FStopped = false;  // main thread only
};

}  // namespace velmar
