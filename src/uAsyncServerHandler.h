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
// Connection slots: at most MaxClients connections hold a slot; those
// without a live token at most half the slots and at most 10 per peer
// address. A connection beyond these waits, unserved, in the lobby until a
// slot frees; one whose first line presents a live token takes a freed slot
// before any other, first those of a tenant under its share. A full lobby
// makes room by closing the oldest connection without a token of the address
// holding the most places there, else the new one is closed at once.
//
// Shares of the slots, while a connection waits for one: a lobby connection
// whose first line came takes the slot of the longest-idle connection of a
// tenant database holding more than its share (TenantSlotShare, half), or,
// when it has no token, of the oldest idle tokenless connection of an address
// holding at least two more tokenless slots than its own. While nobody waits a
// tenant or an address uses whatever slots are free. One signed-in user holds
// at most UserMaxClients connections: a further one closes the user's
// longest-idle one.
//
// Deadlines, checked by the accept thread: a connection without a live
// token is closed 15 s after accept whatever it sends (also in the lobby);
// an unfinished line older than 60 s closes any connection.

#include "Core/uWorkerNudge.h"

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmar {

class TClientSessionManager;
class TDatabaseManager;
class TCommandProcessor;
class TVelmarAsyncServer;

inline constexpr uint64_t AUTH_TIMEOUT_MS = 15000;
inline constexpr size_t MAX_LINE_BUFFER = 4194304;
inline constexpr int MAX_REQ_PER_SEC = 30;
inline constexpr int MAX_CONNECTIONS = 100;  // default of [Server] MaxClients
inline constexpr int MAX_UNAUTH_PER_ADDRESS = 10;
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
  int SlotSharePercent = 50;     // of MaxClients, per tenant database while a connection waits
  int UserMaxClients = MAX_CLIENTS_PER_USER;
};

class TVelmarConnection : public std::enable_shared_from_this<TVelmarConnection> {
 public:
  TVelmarConnection(TVelmarAsyncServer& server, boost::asio::ip::tcp::socket socket);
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
  enum class TKill : uint8_t { None, Idle, WriteTimeout, DrainOver, Shutdown, AuthDeadline, PartialLine, Lobby, Share };
  // Where the connection stands for the slots; under the server's FLock.
  enum class TSlot : uint8_t { Lobby, Unauth, Auth, Gone };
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
  void Admitted();                             // the server gave it a slot
  void ShareGranted();                         // its tenant's share passed a slot to it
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
  bool FAdmitted = false;       // holds a slot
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

  // Under the server's FLock.
  TSlot FSlot = TSlot::Lobby;
  bool FLobbyToken = false;  // its first line presents a live token
  std::string FSlotTenant;   // database of the live token it presented
  std::string FSlotUser;     // the signed-in user of that token (empty: a session without one)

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
  void Closing(TVelmarConnection& c);                            // gives its slot back
  void Destroyed();                                              // BeforeDestroy ran
  // Slots, under FLock.
  bool FitsUnauth(const std::string& peer) const;
  void Take(TVelmarConnection& c, TVelmarConnection::TSlot slot);
  void GiveBack(TVelmarConnection& c);
  void AdmitFromLobby();  // freed slots to lobby connections, live tokens first
  // A lobby connection's first line came; true: it holds a slot now.
  bool LobbyLineCame(TVelmarConnection& c, bool liveToken, const std::string& tenant, const std::string& user);
  void BecameAuthenticated(TVelmarConnection& c);
  // Shares of the slots, under FLock.
  bool MakeRoom(TVelmarConnection& c, bool liveToken);  // true: c fits now
  bool EvictOverTenantShare(const std::string& except);
  bool EvictOverAddressShare(const std::string& peer);
  void CapUser(TVelmarConnection& c);  // c just took a slot with a live token
  void Evict(TVelmarConnection& victim, const char* why);
  static bool IsIdle(const TVelmarConnection& c);

  const std::string FPort;
  const int FWorkerCount;
  const TServerLimits FLimits;
  const int FTenantSlots;                    // slots one tenant database holds while a connection waits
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

  std::mutex FLock;  // guards FConnections, the slot counts, FLobby, FShuttingDown, every FSlot
  std::unordered_set<std::shared_ptr<TVelmarConnection>> FConnections;  // sockets not yet closed
  int FOpen = 0;        // connections holding a slot, not yet closing; MaxClients counts these
  int FUnauthOpen = 0;  // of them, without a live token
  std::unordered_map<std::string, int> FUnauthByPeer;
  std::unordered_map<std::string, int> FAuthByTenant;     // slots with a live token, per tenant database
  std::unordered_map<std::string, int> FAuthByUser;       // the same per signed-in user
  std::deque<std::shared_ptr<TVelmarConnection>> FLobby;  // waiting for a slot, oldest first
  bool FShuttingDown = false;
  std::atomic<int> FOpenCount{0};

  // Connections not yet through BeforeDestroy; Shutdown waits for them.
  std::mutex FLiveLock;
  std::condition_variable FLiveCv;
  int FLive = 0;

  bool FStopped = false;
};

}  // namespace velmar
