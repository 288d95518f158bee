#pragma once
// The TCP server on Boost.Asio: an accept thread that also runs the deadline
// watch (woken only when a deadline is due, see uConnectionWatch), the request workers (one per core unless configured;
// see uRequestScheduler) and the registry of open connections. Each room holds one concern:
//   uVelmarConnection   one connection: reading lines, writing replies, its phase
//   uAdmission          the token-less room and the fixed caps (no I/O)
//   uRequestScheduler   request workers and outside-call shares per tenant
//   uConnectionWatch    the deadlines
// This unit accepts (each newcomer on the request worker holding the fewest
// connections), sets the socket's keep-alive, registers, asks the
// admission under its lock, and closes the token-less connection a full room
// or its address's share gives up for a newcomer (the one longest without a
// line); no signed-in connection is ever closed to make room for another.
// When no descriptor is left, the token-less connections of the addresses
// holding the most go first and accept waits a moment for their
// descriptors; with none to shed, a reserved descriptor takes each waiting
// newcomer and closes it, so nobody hangs and nothing spins. Refusals and
// those closings are logged at most once per 10 s with a count
// (Core/uLogThrottle), and so are replies past the reply budget.
//
// Threads: the accept thread accepts, registers and runs the watch (it reads
// a connection's published facts and may Kill it, never touching its socket
// object); the request workers call the admission methods below for their
// connections; Start and Shutdown run on the main thread.
//
// Lock order: FLock, then the session manager's lock, then a log
// throttle's, then the logger's; FLiveLock is taken alone or inside FLock;
// FTurnLock alone.

#include "Core/uKnownPeers.h"
#include "Core/uLogThrottle.h"
#include "Core/uTcpKeepAlive.h"
#include "uAdmission.h"
#include "uConnectionWatch.h"
#include "uReplyBudget.h"

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
  int TokenlessPerAddress = 100;                                    // connections without a token, per peer address
  int TokenlessLifeSeconds = 120;                                   // a connection's life without a token
  int PartialLineSeconds = static_cast<int>(PARTIAL_LINE_TIMEOUT_MS / 1000);  // an unfinished line's age
  int TokenDeadlineSeconds = static_cast<int>(AUTH_TIMEOUT_MS / 1000);        // to present a live token
  int KeepAliveIntervalSeconds = KEEPALIVE_INTERVAL_SEC;                      // between unanswered keep-alive probes
  std::string ListenAddress;          // the address listened on; empty: every IPv4 address
  TKnownPeers::TSettings KnownPeers;  // who is a known peer, and a stranger's network block
};

class TVelmarAsyncServer {
 public:
  TVelmarAsyncServer(const std::string& port, int workerThreads, int outsideWorkers = 256, TServerLimits limits = {});
  ~TVelmarAsyncServer();

  // Binds and listens; throws when the port cannot be bound.
  void Start(int waitStartedMs = 5000);
  // Stops accepting; lets every connection answer the lines it has read
  // (one waiting for its next line closes at once) for at most `grace`, or
  // until `hurry` says so; then closes every connection still open (each
  // runs BeforeDestroy) and waits for the workers.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0),
                const std::function<bool()>& hurry = {});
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
  // It waits its address's sign-in delay (then Serving again); its sign-in
  // line was answered without success: true when it must close after the reply.
  void Delayed(TVelmarConnection& c);
  bool SignInFailed(TVelmarConnection& c);
  // Its sign-in line was answered with a session (TAdmission::SignedIn).
  void SignedIn(TVelmarConnection& c);
  // A token issued to a sign-in from its address was presented on it: the
  // address is a known peer (TAdmission::PeerSignedIn).
  void PeerSignedIn(TVelmarConnection& c);
  // A sign-in line waits a turn of the checks only PostgreSQL makes (its
  // address failed); any thread: a sign-in line ended, so the next waiter,
  // of the addresses in turn, tries again. While any waits, the watch also
  // gives one a try every kWatchLookMs, so a waiter never depends on a line ending.
  void AwaitTurn(const std::shared_ptr<TVelmarConnection>& c, uint64_t gen);
  void SignInDone();
  std::string RefusalMessage(TCap cap) const { return FAdmission.RefusalMessage(cap); }  // fixed limits only
  void LogRefusal(TCap cap, const std::string& peer);
  void LogWriteStall(const std::string& peer);  // also from the watch, under FLock
  // A reply of `built` bytes (0: not built) refused by the reply budget.
  void LogBudgetRefusal(size_t built, TReplyLimit limit, const std::string& peer);
  // A connection closed for a line its read buffer could not hold within the reply budget.
  void LogLineRefusal(TReplyLimit limit, const std::string& peer);
  uint64_t WriteStallMs() const { return FWriteStallMs; }
  uint64_t PartialLineMs() const { return FPartialLineMs; }
  uint64_t TokenDeadlineMs() const { return FTokenDeadlineMs; }
  void Closing(TVelmarConnection& c);     // leaves the admission
  void Destroyed();                       // BeforeDestroy ran
  void Unregister(TVelmarConnection& c);  // socket about to close
  // Any thread: a fact of a connection (or of the admission) brings a
  // deadline to `due` (a TickMs time; kNoDeadline: none); the watch looks by then.
  void WatchBy(uint64_t due);

 private:
  void DoAccept();
  bool RefuseInReserve(boost::asio::ip::tcp::socket& socket, const std::string& address);
  // `worker`: the request worker whose context the socket was accepted on.
  std::shared_ptr<TVelmarConnection> Admit(boost::asio::ip::tcp::socket socket, uint64_t id, const std::string& address,
                                           bool& reserve, int worker);
  void NoDescriptors();  // accept found no descriptor left
  int ShedTokenless();   // under FLock
  void PauseAccept(std::chrono::milliseconds pause);
  void ArmWatch(uint64_t due);
  void WatchRound();
  uint64_t FlushLogs(uint64_t now);
  void Note(TLogThrottle& log, uint64_t now, const std::string& line);

  // Fixed after construction.
  const std::string FPort;
  const std::string FListenAddress;
  const int FKeepAliveSeconds;
  const int FKeepAliveIntervalSeconds;
  const uint64_t FWriteStallMs;
  const uint64_t FPartialLineMs;
  const uint64_t FTokenDeadlineMs;
  std::unique_ptr<TRequestScheduler> FScheduler;
  TReplyBudget FReplies;  // locks on its own

  // Accept thread: the listening socket and the deadline watch.
  boost::asio::io_context FAcceptIo;
  boost::asio::ip::tcp::acceptor FAcceptor;
  boost::asio::steady_timer FWatchTimer;  // rings at FWatchArmed
  uint64_t FWatchArmed = kNoDeadline;     // accept thread only
  // The earliest due given since the last round began (WatchBy).
  std::atomic<uint64_t> FWatchDue{kNoDeadline};
  boost::asio::steady_timer FAcceptPause;  // accept waits a moment when no descriptor is left
  int FReserveFd = -1;                     // kept open to take and close a newcomer when none is left
  int FReserveRefusals = 0;                // newcomers closed in a row within the reserve (accept thread only)
  uint64_t FReserveRunSince = 0;           // when that run began (accept thread only)
  std::thread FAcceptThread;

  std::mutex FLock;  // guards FConnections, FAdmission (but its fixed limits), FNextId, FShuttingDown, FDraining
  std::unordered_map<uint64_t, std::shared_ptr<TVelmarConnection>> FConnections;  // sockets not yet closed
  TAdmission FAdmission;
  uint64_t FNextId = 0;
  bool FShuttingDown = false;
  bool FDraining = false;  // a stop began: nothing more is accepted, the connections answer and close
  std::atomic<int> FOpenCount{0};

  // Sign-in lines waiting a turn, per peer address; the addresses take turns.
  std::mutex FTurnLock;  // guards FTurnWaiters, FTurnOrder; taken alone
  std::unordered_map<std::string, std::deque<std::pair<std::weak_ptr<TVelmarConnection>, uint64_t>>> FTurnWaiters;
  std::deque<std::string> FTurnOrder;  // the addresses with waiters, the next first

  // Connections not yet through BeforeDestroy; Shutdown waits for them.
  std::mutex FLiveLock;  // guards FLive
  std::condition_variable FLiveCv;
  int FLive = 0;

  // Repeated log lines: refusals per cap, connections given up by the full
  // token-less room, replies the peer stopped reading, replies and lines past
  // the reply budget. Each has its own lock.
  TLogThrottle FRefusalLog[4];
  TLogThrottle FBudgetLog;
  TLogThrottle FLineLog;
  TLogThrottle FEvictLog;
  TLogThrottle FAddressLog;  // an address at its share of the token-less room
  TLogThrottle FLifeLog;     // token-less connections past their life
  TLogThrottle FShedLog;     // no descriptor left
  TLogThrottle FStallLog;

  bool FStopped = false;  // main thread only
};

}  // namespace velmar
