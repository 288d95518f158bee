#pragma once
// The pool of tenant PostgreSQL connections, keyed by (client id, database,
// role). A statement borrows one idle entry (or a new one), runs and gives
// it back at once.
//
// The pool lock is never held across a connect: a new entry is reserved
// under the lock, connected without it and published under it again, so one
// tenant's slow or refusing database never stalls the borrows of another.
// After a failed connect or reconnect, no connect is tried for that (client
// id, database) during a back-off (1 s after the first failure, 2 s after
// each further one); its borrows, of new or pooled entries, fail at once
// meanwhile. No thread sleeps for it: a pooled entry is reconnected once per
// borrow, and dropped after MaxReconnectAttempts failures in a row.
//
// The pool holds at most MaxConnections entries (by default PostgreSQL's
// own max_connections minus a reserve, learnt on the first connect). At the
// cap, the borrowers that need room take turns in arrival order: the first
// closes the longest-idle entry of another tenant once that has been idle
// EvictIdleSeconds, or waits for an entry to come back; after 10 s it fails
// with "Conexão não disponível".
//
// Lock order: pool lock, then the connection log's locks, then the logger's.

#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmar {

class TConnBlackBox;  // event ring of one entry (connection log)

inline constexpr const char* kMsgDatabaseUnavailable = "banco de dados indisponível";
inline constexpr int kDefaultMaxConnections = 64;

// A connect that failed. what() is the text a client may read; Detail() is
// the driver's own text (it names the host and port), for the logs only.
class EDatabaseUnavailable : public EDatabaseError {
 public:
  EDatabaseUnavailable(std::string detail, std::string sqlState)
      : EDatabaseError(kMsgDatabaseUnavailable, std::move(sqlState)), FDetail(std::move(detail)) {}
  const std::string& Detail() const { return FDetail; }

 private:
  std::string FDetail;
};

// A pooled entry whose connection died could not be rebuilt, or its
// database is in its back-off after a failed connect: "Não foi possível
// conectar ao banco de dados".
class EEntryUnavailable : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

enum class TConnectionState { csIdle, csInUse, csError, csReconnecting };

class TConnectionInfo {
 public:
  TConnectionInfo();
  ~TConnectionInfo();

  TPgConnection* Connection() const { return FConnection.get(); }
  // In-use flag and state: written under the pool lock only; read under it,
  // or by the entry's holder.
  bool InUse() const { return FInUse; }
  const std::string& ClientID() const { return FClientID; }
  const std::string& DatabaseName() const { return FDatabaseName; }
  const std::string& User() const { return FUser; }
  TConnectionState State() const { return FState; }
  int32_t ConnID() const { return FConnID; }
  const std::string& LastCommand() const { return FLastCommand; }
  // The command base records the last SQL it ran on the entry.
  void SetLastQuery(std::string q) { FLastQuery = std::move(q); }
  const std::string& LastQuery() const { return FLastQuery; }
  TDateTime CreatedAt() const { return FCreatedAt; }
  TDateTime LastUsed() const { return FLastUsed; }
  TConnBlackBox* BlackBox() const { return FBlackBox.get(); }
  int32_t TotalCommands() const { return FTotalCommands; }
  int32_t TotalSelects() const { return FTotalSelects; }
  int32_t TotalReconnects() const { return FTotalReconnects; }
  int32_t TotalFailures() const { return FTotalFailures; }

 private:
  friend class TDatabaseManager;
  std::unique_ptr<TPgConnection> FConnection;
  bool FInUse = false;
  std::string FClientID;
  std::string FDatabaseName;
  TDateTime FLastUsed{};
  TDateTime FCreatedAt{};
  TConnectionState FState = TConnectionState::csIdle;  // the pool lock's, as FInUse
  int32_t FReconnectAttempts = 0;
  std::string FUser;
  std::string FPassword;
  int32_t FConnID = 0;
  std::string FLastCommand;
  std::string FLastQuery;
  TDateTime FLastSelectAt{};
  int32_t FTotalReconnects = 0;
  int32_t FTotalCommands = 0;
  int32_t FTotalSelects = 0;
  int32_t FTotalFailures = 0;
  std::unique_ptr<TConnBlackBox> FBlackBox;
};

class TDatabaseManager {
 public:
  TDatabaseManager(std::string host, int port);
  ~TDatabaseManager();
  TDatabaseManager(const TDatabaseManager&) = delete;
  TDatabaseManager& operator=(const TDatabaseManager&) = delete;

  // Borrows an open connection or raises; give it back with
  // ReleaseConnection on every path (TPooledConnection does that).
  TConnectionInfo* GetConnection(const std::string& clientId, const std::string& database, const std::string& user,
                                 const std::string& password);
  void ReleaseConnection(TConnectionInfo* entry);
  // Replaces the entry's connection with a new one; raises when it fails,
  // leaving the entry without a connection (Connection() null) until its
  // next borrow rebuilds it. Takes no lock: call it only on an entry you hold.
  void RecreateConnection(TConnectionInfo* entry);
  void CloseClientConnections(const std::string& clientId);
  // Closes the idle entries of (client id, database, role) beyond `keep`,
  // the longest idle first: a key whose borrowers came together keeps no
  // more than one needs alone.
  void CloseIdleBeyond(const std::string& clientId, const std::string& database, const std::string& user, int keep);
  void CleanIdleConnections();
  // Borrowers waiting for room at the cap.
  size_t WaitingBorrowers();
  // The address comes from "pralix.ini" only; a different one given here is
  // logged at WARNING and ignored.
  void SetDatabaseConfig(const std::string& host, int port);
  std::string GetStatistics();

  std::string Host();
  int Port();
  // Cap of the whole pool (at least 1).
  int MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int v) { FMaxConnections = v < 1 ? 1 : v; }
  // The cap becomes max_connections of the server minus `reserve` once the
  // first connect has read it (until then the default cap holds).
  void CapFromServer(int reserve) {
    FCapReserve = reserve < 0 ? 0 : reserve;
    FCapPending = true;
  }
  // How long an idle entry of another tenant is kept from a borrower at the cap.
  void SetEvictIdleSeconds(int v) { FEvictIdleMs = v < 0 ? 0 : static_cast<int64_t>(v) * 1000; }
  int MaxConnectionsPerClient() const { return FMaxConnectionsPerClient; }
  void SetMaxConnectionsPerClient(int v) { FMaxConnectionsPerClient = v; }
  int MaxReconnectAttempts() const { return FMaxReconnectAttempts; }
  void SetMaxReconnectAttempts(int v) { FMaxReconnectAttempts = v; }
  int IdleTimeout() const { return FIdleTimeout; }
  void SetIdleTimeout(int minutes) { FIdleTimeout = minutes; }

  // The one password of every role without a line in the password file:
  // "Password" of section "Database" when that key exists, else
  // VELMAR_DB_PASSWORD, else the caller's.
  static std::string EffectivePassword(const std::string& callerPassword);
  // The role's own line in the password file for a database of this pool's
  // server, matched as libpq matches it (the host as "pralix.ini" writes it,
  // "localhost" when it names none).
  std::optional<std::string> RolePassword(const std::string& database, const std::string& user) const;
  // Whether any line of the password file is the role's on this pool's
  // server, whatever database it names.
  bool RoleHasPasswordLines(const std::string& user) const;
  // What the role logs in with: its own line, else EffectivePassword.
  std::string PasswordFor(const std::string& database, const std::string& user,
                          const std::string& callerPassword) const;

 private:
  // (implementation details are the pool's own)
  std::unique_ptr<TConnectionInfo> CreateNewConnection(const std::string& clientId, const std::string& database,
                                                       const std::string& user, const std::string& password);
  TConnectionInfo* FindAvailableConnection(const std::string& clientId, const std::string& database,
                                           const std::string& user);
  bool TestConnection(TConnectionInfo* entry);
  enum class TReconnect { kDone, kFailed, kGivenUp };
  // Without the pool lock, on an entry its borrower holds; touches no state.
  TReconnect AttemptReconnection(TConnectionInfo* entry);
  std::unique_ptr<TPgConnection> BuildAndConnect(const std::string& database, const std::string& user,
                                                 const std::string& password);
  void RemoveEntry(TConnectionInfo* entry);  // FLock held
  // The two ends of a borrow, both entered and left with `lock` (FLock) held:
  // handing out a free pooled entry, rebuilding its lost connection without
  // the lock (`key`, its pause key, is read only then); connecting a new entry reserved under the lock without it
  // (`evicted`, the entry it replaces, is closed without it too).
  TConnectionInfo* TakePooled(std::unique_lock<std::mutex>& lock, TConnectionInfo* e, const std::string& key);
  TConnectionInfo* OpenReserved(std::unique_lock<std::mutex>& lock, const std::string& clientId,
                                const std::string& database, const std::string& user, const std::string& password,
                                const std::string& key, std::unique_ptr<TConnectionInfo>& evicted);
  // Takes the longest-idle entry that a borrower of `key` may close out of
  // the list: another key's after EvictIdleSeconds idle, its own key's
  // (another role) at once. Null when none; `retryAt` then tells when the
  // oldest one will be old enough (max() when none is idle). FLock held.
  std::unique_ptr<TConnectionInfo> TakeEvictable(const std::string& key, TDateTime& retryAt);
  // Connect back-off of one (client id, database); FLock held.
  void PauseConnects(const std::string& key, const std::string& detail, const std::string& sqlState);
  bool ConnectsPaused(const std::string& key, std::string& detail, std::string& sqlState);
  // Reads max_connections on a new connection when the cap comes from it.
  void LearnCap(TPgConnection& conn);
  void CleanupLoop();
  void StartCleanupThread();
  void StopCleanupThread();

  // Fixed at construction: the address every tenant connection uses, and
  // the host name the password file's lines are matched with.
  const std::string FHost;
  const int FPort;
  const std::string FPassHost;

  // Settings; read by the cleanup thread, set by the server process.
  std::atomic<int> FMaxConnectionsPerClient{5};
  std::atomic<int> FMaxReconnectAttempts{3};
  std::atomic<int> FIdleTimeout{30};  // minutes
  std::atomic<int> FMaxConnections{kDefaultMaxConnections};
  std::atomic<bool> FCapPending{false};
  std::atomic<int> FCapReserve{0};
  std::atomic<int64_t> FEvictIdleMs{5000};

  std::mutex
      FLock;  // the pool lock: guards FConnections, every entry's in-use flag and state, FPaused, the totals below
  std::condition_variable FFreed;  // an entry was given back or removed
  std::vector<std::unique_ptr<TConnectionInfo>> FConnections;
  struct TConnectPause {
    uint64_t Until = 0;  // tick
    int Failures = 0;    // in a row; the back-off grows with them
    std::string Detail;
    std::string SqlState;
  };
  std::unordered_map<std::string, TConnectPause> FPaused;  // by client id and database
  std::deque<uint64_t> FTurns;                             // borrowers waiting for room at the cap, oldest first
  uint64_t FNextTurn = 0;
  int32_t FTotalConnectionsCreated = 0;
  int32_t FTotalConnectionsClosed = 0;
  // These three are also bumped by a borrower re-creating its entry outside FLock.
  std::atomic<int32_t> FTotalReconnections{0};
  std::atomic<int32_t> FTotalFailedConnections{0};
  std::atomic<int32_t> FDailyLossCount{0};

  std::mutex FCleanupMutex;  // guards FRunning for the cleanup thread's wait
  std::condition_variable FCleanupCv;
  bool FRunning = true;
  std::thread FCleanupThread;
};

// Borrows on construction, gives back on destruction.
class TPooledConnection {
 public:
  TPooledConnection(TDatabaseManager& pool, const std::string& clientId, const std::string& database,
                    const std::string& user, const std::string& password)
      : FPool(pool), FEntry(pool.GetConnection(clientId, database, user, password)) {}
  ~TPooledConnection() { FPool.ReleaseConnection(FEntry); }
  TPooledConnection(const TPooledConnection&) = delete;
  TPooledConnection& operator=(const TPooledConnection&) = delete;
  TConnectionInfo* Entry() const { return FEntry; }
  TPgConnection* Conn() const { return FEntry->Connection(); }

 private:
  TDatabaseManager& FPool;
  TConnectionInfo* FEntry;
};

int32_t NextConnID();

// What a session may be opened on: a tenant database of the role logged in.
// The expression is true when the connection's database holds the tenant
// schema's users' table (usuario."user") and the role owns the database, is a
// member of the role that owns it (a group role, login or not), or was
// granted USAGE on the tenant schema and SELECT on that table (a database of
// the superuser whose objects are the role's). "postgres", "template1" and the
// shared database are no tenant's, whatever role may log in there, and
// another tenant's role has none of these here. Membership of PostgreSQL's
// predefined roles (pg_read_all_data, pg_database_owner…) counts for none.
extern const char* const kSqlEhBancoTenantDoPapel;
// The cluster's databases that may be a tenant's (one column, datname).
extern const char* const kSqlListarBancosTenant;

// A connect refused for its credentials (role, password or database name),
// told by the driver's text from a database server that could not be reached.
bool IsLoginRefusal(const std::string& driverText);

}  // namespace velmar
