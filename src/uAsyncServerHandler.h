#pragma once
// The TCP side on Boost.Asio: an accept thread that also watches the
// deadlines, and the request workers (one per core unless configured) that
// read, process and answer.
//
// A connection has at most one operation at a time: a read, the processing
// of the lines it brought (inline, on the worker that completed the read),
// or the write of replies the socket could not take at once. Replies go out
// straight from the worker, so a request crosses no thread on its way. The
// accept thread never touches a connection's socket object: to end one it
// shuts the descriptor down, and the pending operation fails on a worker,
// which closes the connection there.
//
// The workers take turns at the sockets: the one that takes the events runs
// their handlers itself, so a short request wakes no other thread. A line
// that runs longer than 1 ms, or a worker starting lines back to back, wakes
// one sleeping worker, which takes the other connections' events meanwhile
// (Core/uWorkerNudge).
//
// A line whose module calls outside services is processed whole on the
// outside-call pool instead: the worker goes on with other connections at
// once. Meanwhile the connection takes no further line (replies stay in
// request order); it only watches its socket so that a client that resets
// is closed at once, and its reply is then dropped. A client that shuts its
// sending side sends no more lines: the call and the lines it sent before
// are answered, in order, and then the connection closes. Every handler of a
// connection runs on its strand, so the watch and the call's return never
// run at the same time.
//
// Lines of a connection not yet bound to a session (sign-ins: each connects
// to a database that may be slow, refusing or made up) also run on the
// outside-call pool, so they never hold a request worker; they share one
// anonymous share of its threads, never the share of the database they name.
//
// Fairness between tenants: the lines of one tenant database run on at most
// a share of the request workers at once (half by default), and its outside
// calls on at most a share of the outside-call threads. A line beyond its
// tenant's share waits in the tenant's own queue, holding no worker; the
// connection takes nothing more meanwhile, so replies keep request order.
//
// Admission (uAdmission): connections without a live token are served up
// to a room of their own (10 per peer address), the others wait unserved in
// the lobby, bounded in all and per address; a newcomer finding the lobby
// full is closed at once. A connection whose line presents a live token
// takes a place of the signed-in room, within MaxClients, its tenant
// database's cap and its user's: a token beyond one of them is answered
// with a refusal naming the limit and that connection closes, while the
// token and its session stay valid. No connection is ever closed to make
// room for another.
//
// Deadlines, checked by the accept thread: a connection without a live
// token is closed 15 s after accept whatever it sends (also in the lobby);
// an unfinished line older than 60 s closes any connection.
//
// Lock order: the server's FLock, then the session manager's lock, then the
// logger's.

#include "Core/uWorkerNudge.h"
#include "uAdmission.h"

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmar {

class TClientSessionManager;
class TDatabaseManager;
class TCommandProcessor;
class TVelmarAsyncServer;

inline constexpr uint64_t AUTH_TIMEOUT_MS = 15000;
inline constexpr size_t MAX_LINE_BUFFER = 4194304;
inline constexpr int MAX_REQ_PER_SEC = 30;
inline constexpr int MAX_CONNECTIONS = 5000;  // default of [Server] MaxClients
inline constexpr int IDLE_NOTIFY_SEC = 15;
inline constexpr int WRITE_TIMEOUT_MS = 5000;
inline constexpr int WORKER_THREADS = 2;  // the least number of request workers
inline constexpr uint64_t PARTIAL_LINE_TIMEOUT_MS = 60000;
inline constexpr int MAX_CLIENTS_PER_USER = 20;  // default of [Server] UserMaxClients

class TOutsideCallPool;
class TFairShare;

// Outside: the line went to the outside-call pool; no further line is taken
// until its reply is queued. Parked: the line waits for its tenant's share of
// the request workers; it stays first in the buffer.
enum class TReadResult { Continue, Close, Outside, Parked };

struct TServerLimits {
  int MaxClients = MAX_CONNECTIONS;
  int WorkerSharePercent = 50;   // of the request workers, per tenant database
  int OutsideSharePercent = 50;  // of the outside-call threads, per tenant database
  int TenantSlotPercent = 10;    // of MaxClients, per tenant database
  int UserMaxClients = MAX_CLIENTS_PER_USER;
};

class TVelmarConnection : public std::enable_shared_from_this<TVelmarConnection> {
 public:
  TVelmarConnection(TVelmarAsyncServer& server, uint64_t id, boost::asio::ip::tcp::socket socket);
  ~TVelmarConnection();

  const std::string& RemoteIP() const { return FRemoteIP; }

  // Worker-side protocol (one call at a time per connection).
  TReadResult OnRead();
  TReadResult ProcessLine(std::string_view line);
  static bool IsHttpOrInvalidRequest(std::string_view line);
  static std::string ExtractTokenFromRequest(std::string_view line);
  std::string ExtractClientIDFromToken(const std::string& token);
  void SendLine(std::string_view text);
  void BeforeDestroy();

 private:
  friend class TVelmarAsyncServer;

  // Why the accept thread ended the connection.
  enum class TKill : uint8_t { None, Idle, WriteTimeout, DrainOver, Shutdown, AuthDeadline, PartialLine };
  enum class TState : uint8_t { Open, Draining, Done };

  void AfterCreate();
  void StartRead();
  void OnReadDone(const boost::system::error_code& ec, size_t n);
  void FlushOutput();                          // non-blocking send of what is pending
  void OutputSent();                           // every pending reply is out
  void FinishBatch(TReadResult r);             // after processing: write the rest, then go on
  void ProcessBuffered();                      // the lines in FBuffer, then FinishBatch
  TReadResult RunHere(std::string_view line);  // on this worker, within the tenant's share
  bool LeaveLobby();                           // false: it waits (reading, or parked) for a slot
  void Admitted();                             // the lobby let it in
  TReadResult PresentToken(std::string_view line, std::string token);
  TReadResult Refuse(std::string_view line, TCap cap);
  void CheckUserBound();  // the bound session got a user on this line
  void ShareGranted();    // its tenant's share passed a slot to it
  void ReleaseShare();
  void WakeIfKilled();                       // a parked connection the accept thread ended
  void SubmitOutside();                      // FPendingOutside to the outside-call pool
  void RunOutside(const std::string& line);  // on an outside-call thread
  void OutsideDone(const std::string& reply, bool failed);
  void WatchWhileWaiting();  // notices a client that leaves during the call
  void OnWaitReadable(uint64_t gen, const boost::system::error_code& ec);
  void Close(bool graceful);  // on a worker
  void Drain();               // graceful close: read until the peer closes
  void CloseSocket();

  // Accept thread, under the server's connection lock.
  void Watch(uint64_t now);
  void OnLastOperationIdle();
  void Kill(TKill why);

  TVelmarAsyncServer& FServer;
  const uint64_t FId;  // its name for the admission and the session manager
  boost::asio::ip::tcp::socket FSocket;
  boost::asio::strand<boost::asio::io_context::executor_type> FStrand;  // runs every handler of the connection
  const int FFd;  // for the accept thread's shutdown(); valid while the connection is registered
  std::string FRemoteIP;
  const uint64_t FAcceptedAt;

  // Worker side (one operation at a time).
  TState FState = TState::Open;
  std::string FBuffer;  // bytes read, not yet consumed as lines
  std::string FOut;     // replies not yet taken by the socket; its room is kept across replies
  size_t FOutSent = 0;
  uint32_t FOutSmall = 0;  // replies in a row that used a small part of FOut's room
  bool FWriteFailed = false;
  std::string FPendingOutside;  // the line handed to the outside-call pool once the replies before it are out
  std::string FPendingKey;      // its tenant database (before a session binds: the anonymous key)
  std::string FTenant;          // database of the bound session
  bool FAdmitted = false;       // served: out of the lobby
  bool FUserBound = false;      // its place counts for the bound session's user (or was refused for it)
  TCap FRefused = TCap::None;   // the user bound beyond its cap: the next line is refused
  bool FParked = false;         // waits for a slot or a share with no operation pending
  bool FHoldsShare = false;     // holds one of its tenant's request workers
  bool FLineAdmitted = false;   // the first buffered line passed its checks and waited for a share
  bool FInputEnded = false;     // the client shut its sending side while a line ran outside: no read follows
  uint64_t FWaitGen = 0;        // tells a stale socket watch from the current one
  bool FWaitArmed = false;
  char FChunk[65536];

  // Read by the accept thread.
  std::atomic<uint64_t> FLastActivity{0};
  std::atomic<uint64_t> FWriteSince{0};  // 0: no write waiting for the peer
  std::atomic<uint64_t> FDrainUntil{0};
  std::atomic<bool> FProcessing{false};
  std::atomic<bool> FWaiting{false};       // its line runs on the outside-call pool
  std::atomic<bool> FClosed{false};        // the connection closed: an outside call drops its reply
  std::atomic<uint64_t> FPartialSince{0};  // arrival of the unfinished line's first bytes; 0: none
  std::atomic<bool> FIdleNotified{false};
  std::atomic<TKill> FKill{TKill::None};

  // Protocol state (worker side).
  std::string FToken;
  std::string FClientID;
  std::atomic<bool> FAuthenticated{false};
  int32_t FRateCount = 0;
  uint64_t FRateWindow = 0;
  uint64_t FAuthDeadline = 0;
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
  int ConnectionCount();

  TClientSessionManager* SessionMgr = nullptr;
  TDatabaseManager* DbMgr = nullptr;
  TCommandProcessor* CmdProcessor = nullptr;

 private:
  friend class TVelmarConnection;
  void DoAccept();
  void ArmWatch();
  void Unregister(const std::shared_ptr<TVelmarConnection>& c);  // socket about to close
  void Closing(TVelmarConnection& c);                            // leaves the admission
  void Destroyed();                                              // BeforeDestroy ran
  // Admission, each under FLock.
  TCap PresentToken(TVelmarConnection& c, const std::string& tenant, const std::string& user);
  TCap BindUser(TVelmarConnection& c, const std::string& user);
  bool IsWaiting(const TVelmarConnection& c);
  void WakeLetIn();  // under FLock: the connections the lobby let in

  const std::string FPort;
  const int FWorkerCount;
  const TServerLimits FLimits;
  std::unique_ptr<TFairShare> FWorkerShare;  // request workers per tenant database

  // Request workers: they run every connection's reads, processing and writes.
  // The io_context runs in single-thread mode (the worker that takes the
  // events runs their handlers, no other one is woken for each); FNudge
  // wakes another worker when a line runs long.
  boost::asio::io_context FIo{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FWork;
  std::vector<std::thread> FWorkers;
  std::unique_ptr<TWorkerNudge> FNudge;

  // Lines of modules that call outside services run here.
  std::unique_ptr<TOutsideCallPool> FOutside;

  // Accept thread: the listening socket and the deadline watch.
  boost::asio::io_context FAcceptIo;
  boost::asio::ip::tcp::acceptor FAcceptor;
  boost::asio::steady_timer FWatchTimer;
  std::thread FAcceptThread;

  std::mutex FLock;  // guards FConnections, FAdmission, FNextId, FShuttingDown
  std::unordered_map<uint64_t, std::shared_ptr<TVelmarConnection>> FConnections;  // sockets not yet closed
  TAdmission FAdmission;
  uint64_t FNextId = 0;
  bool FShuttingDown = false;
  std::atomic<int> FOpenCount{0};  // connections served (signed-in and token-less), for the fuzzer's pace

  // Connections not yet through BeforeDestroy; Shutdown waits for them.
  std::mutex FLiveLock;
  std::condition_variable FLiveCv;
  int FLive = 0;

  bool FStopped = false;
};

}  // namespace velmar
