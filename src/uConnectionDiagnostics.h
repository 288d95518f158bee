#pragma once
// The daily connection log (logs/yyyymmdd_connection.log): the life of every
// pooled database connection, written for people chasing network and
// database trouble. Each pooled connection also carries a black box, a ring
// of its last events, printed when the connection is lost.
//
// The log never breaks the pool: a file that cannot be opened or written is
// dropped silently and tried again at the next line.
//
// Lock order (after the pool's lock): storm lock, then file lock, then the
// loss-counter lock or a black box's lock.

#include "Core/uPlatform.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmar {

inline constexpr int BB_MAX_ENTRIES = 100;
inline constexpr int STORM_WINDOW_S = 30;
inline constexpr int STORM_THRESHOLD = 8;
inline constexpr int STORM_RING_SIZE = 200;

enum class TConnStateEx {
  cstCreated,
  cstConnected,
  cstBorrowed,
  cstReturned,
  cstTesting,
  cstLost,
  cstReconnecting,
  cstReconnected,
  cstDestroyed
};

enum class TConnLostReason {
  clrUnknown,
  clrPostgresClosed,
  clrSocketReset,
  clrBrokenPipe,
  clrReadTimeout,
  clrWriteTimeout,
  clrIdleTimeout,
  clrPoolDestroyed,
  clrServerRestart
};
inline constexpr int kLostReasonCount = 9;

const char* StateStr(TConnStateEx state);
const char* LostReasonStr(TConnLostReason reason);

// Cause of a lost connection, read from the error text alone.
TConnLostReason ClassifyReason(const std::string& exceptionClass, const std::string& message);

// "hh:mm:ss" since `then` (hours uncapped); "?" for a zero time.
std::string FormatUptime(TDateTime then, TDateTime now);
inline std::string FormatUptime(TDateTime then) { return FormatUptime(then, Now()); }
// "agora", "12s atrás", "3min 7s atrás", "2h 15min atrás"; "nunca" for a zero time.
std::string FormatAgo(TDateTime then, TDateTime now);
inline std::string FormatAgo(TDateTime then) { return FormatAgo(then, Now()); }

struct TBBEntry {
  TDateTime Ts{};
  std::string Msg;
};

class TConnBlackBox {
 public:
  void Add(const std::string& text);
  // Appends "  [hh:nn:ss.zzz] text" lines, oldest first.
  void Dump(std::vector<std::string>& lines) const;
  int32_t EntryCount() const;

 private:
  mutable std::mutex FLock;  // guards FEntries, FCount, FHead
  std::array<TBBEntry, BB_MAX_ENTRIES> FEntries{};
  int32_t FCount = 0;  // events ever added, not capped
  int32_t FHead = 0;
};

class TConnectionDiagnostics {
 public:
  // folder empty: "logs" next to the executable.
  explicit TConnectionDiagnostics(const std::string& logFolder);
  // Writes the loss summary and the shutdown line, then closes the file.
  ~TConnectionDiagnostics();
  TConnectionDiagnostics(const TConnectionDiagnostics&) = delete;
  TConnectionDiagnostics& operator=(const TConnectionDiagnostics&) = delete;

  void LogCreated(int32_t connId, const std::string& clientId, const std::string& database, TDateTime createdAt);
  void LogSelectPing(int32_t connId, const std::string& clientId, int64_t elapsedMs, bool success,
                     TConnBlackBox* blackBox);
  void LogLost(int32_t connId, const std::string& clientId, const std::string& database, const std::string& lastCommand,
               const std::string& lastSql, TDateTime createdAt, TDateTime lastUsed, TDateTime heartbeatAt,
               TDateTime lastSelectAt, const std::string& exceptionClass, const std::string& exceptionMessage,
               TConnLostReason reason, int32_t attempt, int32_t maxAttempts, int32_t commands, int32_t selects,
               int32_t reconnects, int32_t failures, TConnBlackBox* blackBox);
  void LogReconnected(int32_t connId, const std::string& clientId, const std::string& database, int32_t attempt,
                      int64_t elapsedMs);
  void LogReconnectFailed(int32_t connId, const std::string& clientId, const std::string& database,
                          const std::string& exceptionClass, const std::string& message, TConnLostReason reason);
  void LogDestroyed(int32_t connId, const std::string& clientId, const std::string& database, const std::string& reason,
                    TDateTime createdAt, int32_t reconnects, int32_t commands, int32_t selects, int32_t failures);
  void LogPoolSnapshot(int32_t total, int32_t inUse, int32_t idle, int32_t reconnecting, int32_t losses);
  void LogDailySummary();

  const std::string& LogDir() const { return FLogDir; }
  // Path of the file the next line goes to.
  std::string CurrentFileName() const;
  int32_t LossCount(TConnLostReason reason) const;

  // Test hook: the clock every line, file name and storm window reads.
  void SetClockForTest(std::function<TDateTime()> clock) { FClock = std::move(clock); }

 private:
  TDateTime NowT() const { return FClock ? FClock() : Now(); }
  std::string Stamp(TDateTime t) const;  // "[hh:nn:ss.zzz]"
  void CheckStorm(const std::string& clientId, TDateTime now);
  void IncrLossReason(TConnLostReason reason);
  // Both need FLock held. Every event reaches the file with one write(2) of
  // its lines (no user-space buffer): a crash loses none of the lines
  // written before it.
  bool EnsureFileOpen(TDateTime now);
  void WriteLines(const std::vector<std::string>& lines, TDateTime now);
  void WriteBlock(const std::vector<std::string>& lines, TDateTime now);  // takes FLock
  // A borrow or give-back line: into the thread's batch when one is open.
  friend class TConnDiagBatch;
  static const std::string& Separator();

  std::function<TDateTime()> FClock;  // set only by tests, before any event

  mutable std::mutex FLock;  // guards FLastDay, FFd, FFileOpen and every write
  const std::string FLogDir;
  std::string FLastDay;
  TDateTime FDayStart{};
  TDateTime FNextDay{};  // the open file takes lines from FDayStart up to this instant
  int FFd = -1;
  bool FFileOpen = false;

  std::mutex FStormLock;  // guards the loss ring below
  std::array<TDateTime, STORM_RING_SIZE> FStormTimes{};
  std::array<std::string, STORM_RING_SIZE> FStormClients{};
  int32_t FStormHead = 0;
  int32_t FStormCount = 0;

  mutable std::mutex FDailyLossLock;  // guards FDailyLoss
  std::array<int32_t, kLostReasonCount> FDailyLoss{};
};

// The process-wide connection log. Set at start-up before the pool exists
// and released after everything else; while it is absent the pool reports
// nothing.
extern TConnectionDiagnostics* ConnDiag;
void CreateConnDiag(const std::string& folder);
void ReleaseConnDiag();

// Name of the command the current thread runs (set by the router, read by
// the pool when it lends a connection), as a log line may hold a client's
// value (LogValue): the name is the client's text.
extern thread_local std::string ConnDiagCommand;

}  // namespace velmar
