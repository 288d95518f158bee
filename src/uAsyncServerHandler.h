#pragma once
// The TCP side: one acceptor and one I/O thread on Boost.Asio, two request
// workers, and the per-connection line protocol with its limits.

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace velmar {

class TClientSessionManager;
class TDatabaseManager;
class TCommandProcessor;
class TVelmarAsyncServer;

inline constexpr uint64_t AUTH_TIMEOUT_MS = 15000;
inline constexpr size_t MAX_LINE_BUFFER = 4194304;
inline constexpr int MAX_REQ_PER_SEC = 30;
inline constexpr int MAX_CONNECTIONS = 100;
inline constexpr int IDLE_NOTIFY_SEC = 15;
inline constexpr int WRITE_TIMEOUT_MS = 5000;
inline constexpr int WORKER_THREADS = 2;

enum class TReadResult { Continue, Close };

class TVelmarConnection : public std::enable_shared_from_this<TVelmarConnection> {
 public:
  TVelmarConnection(TVelmarAsyncServer& server, boost::asio::ip::tcp::socket socket);
  ~TVelmarConnection();

  const std::string& RemoteIP() const { return FRemoteIP; }

  // Worker-side protocol (one call at a time per connection).
  TReadResult OnRead();
  TReadResult ProcessLine(const std::string& line);
  static bool IsHttpOrInvalidRequest(const std::string& line);
  static std::string ExtractTokenFromRequest(const std::string& line);
  std::string ExtractClientIDFromToken(const std::string& token);
  void SendLine(const std::string& text);
  void OnLastOperationIdle();
  void BeforeDestroy();

 private:
  friend class TVelmarAsyncServer;
  void AfterCreate();
  void StartRead();         // I/O thread
  void ArmIdleTimer();      // I/O thread
  void QueueWrite(std::string data);  // I/O thread
  void WriteNext();         // I/O thread
  void Close();             // I/O thread: closes now
  void CloseAfterWrites();  // I/O thread: closes once queued replies are out
  void ProcessingDone(TReadResult r);  // I/O thread
  void ScheduleBeforeDestroy();        // I/O thread

  TVelmarAsyncServer& FServer;
  boost::asio::ip::tcp::socket FSocket;
  boost::asio::steady_timer FIdleTimer;
  boost::asio::steady_timer FWriteTimer;
  std::string FRemoteIP;

  // Owned by the I/O thread.
  std::deque<std::string> FWriteQueue;
  bool FWriting = false;
  bool FClosed = false;
  bool FCloseRequested = false;
  bool FProcessing = false;
  bool FDestroyScheduled = false;
  char FChunk[65536];

  // The read buffer: appended by the I/O thread while no processing runs,
  // consumed by the worker while reading is paused.
  std::string FBuffer;

  // Worker-side protocol state (one worker at a time per connection).
  std::string FToken;
  std::string FClientID;
  std::atomic<bool> FAuthenticated{false};
  int32_t FRateCount = 0;
  uint64_t FRateWindow = 0;
  uint64_t FAuthDeadline = 0;
};

class TVelmarAsyncServer {
 public:
  TVelmarAsyncServer(const std::string& port, int workerThreads);
  ~TVelmarAsyncServer();

  // Binds and listens; throws when the port cannot be bound. Returns once
  // listening (or throws after the timeout).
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
  void Remove(const std::shared_ptr<TVelmarConnection>& c);  // I/O thread

  const std::string FPort;
  boost::asio::io_context FIo;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FWork;
  boost::asio::ip::tcp::acceptor FAcceptor;
  boost::asio::thread_pool FWorkers;
  std::thread FIoThread;
  std::unordered_set<std::shared_ptr<TVelmarConnection>> FConnections;  // I/O thread only
  std::atomic<int> FConnectionCount{0};
  std::atomic<bool> FShuttingDown{false};
  bool FStopped = false;
};

}  // namespace velmar
