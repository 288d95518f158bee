#include "uDatabaseManager.h"

#include "uConnectionDiagnostics.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace velmar {

namespace {

constexpr int CLEANUP_INTERVAL = 60000;  // milliseconds between idle cleanups
// A borrow at the cap with nothing idle waits this long for room.
constexpr auto kWaitForRoom = std::chrono::seconds(10);
// After a failed connect of one (client id, database), no new connect of it
// for this long: a refusing database is not hammered by every request. The
// second failure in a row and every further one pause twice as long.
constexpr uint64_t kConnectPauseMs = 1000;
constexpr int kMaxPauseSteps = 2;
// A back-off record outlives its pause this long, so failures in a row are
// counted as such.
constexpr uint64_t kPauseMemoryMs = 60000;
const char* const kMsgNoRoom = "Conexão não disponível";

const char* const kMsgConnectFailed = "Não foi possível conectar ao banco de dados";
const char* const kMsgTestFailed = "Teste de conexao falhou";

std::atomic<int32_t> GConnIDCounter{0};

std::string NormalizeHost(const std::string& host) {
  if (host.empty() || ToLower(host) == "localhost") return "127.0.0.1";
  return host;
}

// Reports to the connection log and the logger must never leave an entry
// held or a pool operation half done; whatever they throw is dropped.
template <typename F>
void Report(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// One role's refused connects pause only that role's: a sign-in naming
// another role never pauses the connects of the real one.
std::string PauseKey(const std::string& clientId, const std::string& database, const std::string& user) {
  std::string k = clientId;
  k += '\x1f';
  k += database;
  k += '\x1f';
  k += user;
  return k;
}

// The driver's own text of a failed connect, whatever was thrown.
std::string DetailOf(const std::exception& e) {
  if (auto* u = dynamic_cast<const EDatabaseUnavailable*>(&e)) return u->Detail();
  return e.what();
}

}  // namespace

int32_t NextConnID() { return ++GConnIDCounter; }

TConnectionInfo::TConnectionInfo() : FBlackBox(std::make_unique<TConnBlackBox>()) {}

TConnectionInfo::~TConnectionInfo() = default;

// ---- life of the pool ----

TDatabaseManager::TDatabaseManager(std::string host, int port)
    : FHost(NormalizeHost(host)), FPort(port), FPassHost(Trim(host).empty() ? "localhost" : Trim(host)) {
  const std::string line(47, '=');
  std::cout << line << "\n"
            << "Database Manager"
            << "\n"
            << line << std::endl;
  StartCleanupThread();
  Report([] { Logger().Info("Database Manager iniciado"); });
}

TDatabaseManager::~TDatabaseManager() {
  Report([] { Logger().Info("Encerrando Database Manager"); });
  StopCleanupThread();
  {
    std::lock_guard<std::mutex> lock(FLock);
    FConnections.clear();  // closes every connection
  }
  Report([] { Logger().Info("Database Manager encerrado"); });
}

std::string TDatabaseManager::Host() { return FHost; }

int TDatabaseManager::Port() { return FPort; }

std::string TDatabaseManager::EffectivePassword(const std::string& callerPassword) {
  if (LocalDBPasswordConfigured) return LocalDBPassword;
  if (const char* env = std::getenv("VELMAR_DB_PASSWORD")) return env;
  return callerPassword;
}

std::optional<std::string> TDatabaseManager::RolePassword(const std::string& database, const std::string& user) const {
  return LocalDBPassLines.Find(FPassHost, FPort, database, user);
}

bool TDatabaseManager::RoleHasPasswordLines(const std::string& user) const {
  return LocalDBPassLines.NamesUser(FPassHost, FPort, user);
}

std::string TDatabaseManager::PasswordFor(const std::string& database, const std::string& user,
                                          const std::string& callerPassword) const {
  if (auto own = RolePassword(database, user)) return *own;
  return EffectivePassword(callerPassword);
}

void TDatabaseManager::SetDatabaseConfig(const std::string& host, int port) {
  // The address is the server's own configuration; a client never moves
  // the pool to another database server.
  if (NormalizeHost(host) != FHost || port != FPort)
    Logger().Warning("Endereço do banco informado pelo cliente ignorado: " + host + ":" + std::to_string(port));
}

// ---- building connections ----

std::unique_ptr<TPgConnection> TDatabaseManager::BuildAndConnect(const std::string& database, const std::string& user,
                                                                 const std::string& password) {
  TPgConnectParams p;
  p.Host = FHost;
  p.Port = FPort;
  p.Database = database;
  p.User = user;
  p.Password = PasswordFor(database, user, password);
  p.ConnectTimeoutSec = DatabaseConnectTimeoutSeconds;
  try {
    return TPgConnection::Connect(p);
  } catch (const EDatabaseError& e) {
    throw EDatabaseUnavailable(e.what(), e.SqlState());
  }
}

std::unique_ptr<TConnectionInfo> TDatabaseManager::CreateNewConnection(const std::string& clientId,
                                                                       const std::string& database,
                                                                       const std::string& user,
                                                                       const std::string& password) {
  auto info = std::make_unique<TConnectionInfo>();
  info->FClientID = clientId;
  info->FDatabaseName = database;
  info->FUser = user;
  info->FPassword = password;
  info->FInUse = false;
  info->FLastUsed = info->FCreatedAt = Now();
  info->FState = TConnectionState::csIdle;
  info->FReconnectAttempts = 0;
  info->FConnID = NextConnID();
  ++FTotalConnectionsCreated;
  if (ConnDiag) Report([&] { ConnDiag->LogCreated(info->FConnID, clientId, database, info->FCreatedAt); });
  return info;
}

TConnectionInfo* TDatabaseManager::FindAvailableConnection(const std::string& clientId, const std::string& database,
                                                           const std::string& user) {
  for (auto& e : FConnections) {
    if (e->FClientID == clientId && e->FDatabaseName == database && e->FUser == user && !e->FInUse &&
        e->FState != TConnectionState::csError)
      return e.get();
  }
  return nullptr;
}

bool TDatabaseManager::TestConnection(TConnectionInfo* entry) {
  if (!entry || !entry->FConnection || !entry->FConnection->IsConnected()) return false;
  const uint64_t start = TickMs();
  try {
    const bool ok = entry->FConnection->Exec("SELECT 1").Rows() > 0;
    const int64_t elapsed = static_cast<int64_t>(TickMs() - start);
    entry->FLastSelectAt = Now();
    ++entry->FTotalSelects;
    if (ConnDiag)
      Report([&] { ConnDiag->LogSelectPing(entry->FConnID, entry->FClientID, elapsed, true, entry->BlackBox()); });
    return ok;
  } catch (const std::exception& e) {
    Report(
        [&] { Logger().Error("Teste de conexão falhou | Cliente: " + entry->FClientID + " | Erro: " + e.what(), e); });
    if (ConnDiag)
      Report([&] { ConnDiag->LogSelectPing(entry->FConnID, entry->FClientID, -1, false, entry->BlackBox()); });
    return false;
  }
}

void TDatabaseManager::RemoveEntry(TConnectionInfo* entry) {
  for (auto it = FConnections.begin(); it != FConnections.end(); ++it) {
    if (it->get() == entry) {
      FConnections.erase(it);
      return;
    }
  }
}

// ---- borrow and give back ----

TConnectionInfo* TDatabaseManager::GetConnection(const std::string& clientId, const std::string& database,
                                                 const std::string& user, const std::string& password) {
  std::unique_lock<std::mutex> lock(FLock);
  // A free entry whose connection is up, the usual borrow, needs nothing more.
  if (TConnectionInfo* e = FindAvailableConnection(clientId, database, user);
      e && e->FConnection && e->FConnection->IsConnected())
    return TakePooled(lock, e, {});
  const std::string key = PauseKey(clientId, database, user);
  const auto deadline = std::chrono::steady_clock::now() + kWaitForRoom;
  std::unique_ptr<TConnectionInfo> evicted;
  uint64_t turn = 0;  // this borrower's place among those waiting for room
  auto leaveTurn = [&] {
    if (turn == 0) return;
    std::erase(FTurns, turn);
    turn = 0;
    FFreed.notify_all();  // the next one's turn
  };
  for (;;) {
    if (TConnectionInfo* e = FindAvailableConnection(clientId, database, user)) {
      leaveTurn();
      return TakePooled(lock, e, key);
    }

    std::string detail, sqlState;
    if (ConnectsPaused(key, detail, sqlState)) {
      leaveTurn();
      throw EDatabaseUnavailable(detail, sqlState);
    }

    // Borrowers that need room take turns in arrival order.
    if (turn == 0 && static_cast<int>(FConnections.size()) >= FMaxConnections.load()) {
      turn = ++FNextTurn;
      FTurns.push_back(turn);
    }
    TDateTime retryAt = TDateTime::max();
    if (turn == 0 || FTurns.front() == turn) {
      if (static_cast<int>(FConnections.size()) < FMaxConnections.load()) break;
      if ((evicted = TakeEvictable(key, retryAt))) break;
    }
    // Wait for an entry to come back, the turn to come, or an idle entry to
    // grow old enough.
    auto wakeAt = deadline;
    if (retryAt != TDateTime::max()) {
      const auto in = std::chrono::duration_cast<std::chrono::steady_clock::duration>(retryAt - Now());
      wakeAt = std::min(deadline, std::chrono::steady_clock::now() + std::max(in, decltype(in)::zero()) +
                                      std::chrono::milliseconds(1));
    }
    FFreed.wait_until(lock, wakeAt);
    if (std::chrono::steady_clock::now() >= deadline) {
      leaveTurn();
      Report([&] {
        Logger().Warning("Pool no limite (" + std::to_string(FMaxConnections.load()) +
                         " conexões em uso) | Cliente: " + clientId);
      });
      throw EDatabaseError(kMsgNoRoom);
    }
  }
  leaveTurn();
  return OpenReserved(lock, clientId, database, user, password, key, evicted);
}

// A free pooled entry for this borrower; FLock held on entry and on leaving,
// let go only while a lost connection is rebuilt.
TConnectionInfo* TDatabaseManager::TakePooled(std::unique_lock<std::mutex>& lock, TConnectionInfo* e,
                                              const std::string& key) {
  e->FInUse = true;
  e->FLastUsed = Now();
  e->FState = TConnectionState::csInUse;
  // A borrow and its return write nothing to the connection log: one line
  // per request told an operator nothing the summary does not, at a price
  // every request paid under the pool lock.
  e->FLastCommand = ConnDiagCommand;
  // No test query on reuse: libpq notices a dead socket only when it
  // uses it, and the command base retries a statement that finds one.
  if (e->FConnection && e->FConnection->IsConnected()) return e;

  // Its database refused a moment ago: fail at once, like a new connect.
  std::string detail, sqlState;
  if (ConnectsPaused(key, detail, sqlState)) {
    e->FInUse = false;
    e->FState = TConnectionState::csIdle;
    FFreed.notify_all();
    throw EEntryUnavailable(kMsgConnectFailed);
  }

  // The entry is ours alone now: it is rebuilt without the pool lock. Its
  // state stays the pool lock's: set here and once the attempt is over.
  e->FState = TConnectionState::csReconnecting;
  lock.unlock();
  TReconnect outcome = TReconnect::kFailed;
  try {
    outcome = AttemptReconnection(e);
  } catch (...) {
    lock.lock();
    // Nothing may leave the entry marked as held with nobody holding it.
    RemoveEntry(e);
    ++FTotalConnectionsClosed;
    FFreed.notify_all();
    throw;
  }
  lock.lock();
  if (outcome == TReconnect::kDone) {
    e->FState = TConnectionState::csInUse;
    FPaused.erase(key);
    return e;
  }
  if (outcome == TReconnect::kGivenUp) {
    // Dead for good: drop it now rather than keep a useless entry for
    // the life of the process.
    RemoveEntry(e);
    ++FTotalConnectionsClosed;
  } else {
    // Tried again by a borrow after its key's back-off.
    e->FInUse = false;
    e->FState = TConnectionState::csIdle;
  }
  FFreed.notify_all();
  throw EEntryUnavailable(kMsgConnectFailed);
}

// A new entry for this borrower; FLock held on entry and on leaving, let go
// while it connects and while `evicted` is closed.
TConnectionInfo* TDatabaseManager::OpenReserved(std::unique_lock<std::mutex>& lock, const std::string& clientId,
                                                const std::string& database, const std::string& user,
                                                const std::string& password, const std::string& key,
                                                std::unique_ptr<TConnectionInfo>& evicted) {
  // Reserved under the lock (it counts for the cap and nobody else takes
  // it), connected without it.
  std::unique_ptr<TConnectionInfo> info = CreateNewConnection(clientId, database, user, password);
  info->FInUse = true;
  info->FState = TConnectionState::csInUse;
  TConnectionInfo* raw = info.get();
  FConnections.push_back(std::move(info));
  lock.unlock();
  evicted.reset();  // closes the evicted connection

  try {
    raw->FConnection = BuildAndConnect(database, user, password);
    if (!TestConnection(raw)) throw EDatabaseError(kMsgTestFailed);
  } catch (const std::exception& e) {
    const std::string detail = DetailOf(e);
    Report([&] { Logger().Error("ERRO ao conectar: " + detail, e); });
    auto* db = dynamic_cast<const EDatabaseError*>(&e);
    const std::string sqlState = db ? db->SqlState() : std::string();
    lock.lock();
    RemoveEntry(raw);
    ++FTotalFailedConnections;
    PauseConnects(key, detail, sqlState);
    FFreed.notify_all();
    throw EDatabaseUnavailable(detail, sqlState);
  }
  if (FCapPending) LearnCap(*raw->FConnection);
  lock.lock();
  FPaused.erase(key);
  return raw;
}

void TDatabaseManager::LearnCap(TPgConnection& conn) {
  if (!FCapPending.exchange(false)) return;
  try {
    TPgResult r = conn.Exec("SELECT current_setting('max_connections')::int");
    const int serverMax = (r.Rows() > 0 && !r.IsNull(0, 0)) ? std::atoi(r.Value(0, 0)) : 0;
    if (serverMax <= 0) return;
    SetMaxConnections(serverMax - FCapReserve.load());
    Report([&] {
      Logger().Info("Pool: limite de " + std::to_string(FMaxConnections.load()) + " conexões (max_connections " +
                    std::to_string(serverMax) + " - reserva " + std::to_string(FCapReserve.load()) + ")");
    });
  } catch (const std::exception& e) {
    FCapPending = true;  // read on the next new connection
    Report([&] { Logger().Warning(std::string("Pool: max_connections não lido: ") + e.what()); });
  }
}

std::unique_ptr<TConnectionInfo> TDatabaseManager::TakeEvictable(const std::string& key, TDateTime& retryAt) {
  const TDateTime now = Now();
  const auto minIdle = std::chrono::milliseconds(FEvictIdleMs.load());
  size_t pick = FConnections.size();
  retryAt = TDateTime::max();
  for (size_t i = 0; i < FConnections.size(); ++i) {
    const auto& e = FConnections[i];
    if (e->FInUse) continue;
    const bool own = PauseKey(e->FClientID, e->FDatabaseName, e->FUser) == key;
    if (!own && now - e->FLastUsed < minIdle) {
      retryAt = std::min(retryAt, e->FLastUsed + std::chrono::duration_cast<TDateTime::duration>(minIdle));
      continue;
    }
    if (pick == FConnections.size() || e->FLastUsed < FConnections[pick]->FLastUsed) pick = i;
  }
  if (pick == FConnections.size()) return nullptr;
  std::unique_ptr<TConnectionInfo> e = std::move(FConnections[pick]);
  FConnections.erase(FConnections.begin() + static_cast<std::ptrdiff_t>(pick));
  ++FTotalConnectionsClosed;
  if (ConnDiag)
    Report([&] {
      ConnDiag->LogDestroyed(e->FConnID, e->FClientID, e->FDatabaseName, "pool-limit", e->FCreatedAt,
                             e->FTotalReconnects, e->FTotalCommands, e->FTotalSelects, e->FTotalFailures);
    });
  return e;
}

void TDatabaseManager::PauseConnects(const std::string& key, const std::string& detail, const std::string& sqlState) {
  const uint64_t now = TickMs();
  // Made-up database names leave one record each: drop the forgotten ones.
  if (FPaused.size() > 256)
    std::erase_if(FPaused, [now](const auto& p) { return p.second.Until + kPauseMemoryMs <= now; });
  TConnectPause& p = FPaused[key];
  p.Failures = (p.Failures > 0 && now < p.Until + kPauseMemoryMs) ? p.Failures + 1 : 1;
  p.Until = now + kConnectPauseMs * static_cast<uint64_t>(std::min(p.Failures, kMaxPauseSteps));
  p.Detail = detail;
  p.SqlState = sqlState;
}

bool TDatabaseManager::ConnectsPaused(const std::string& key, std::string& detail, std::string& sqlState) {
  auto it = FPaused.find(key);
  if (it == FPaused.end() || TickMs() >= it->second.Until) return false;  // kept: failures in a row count
  detail = it->second.Detail;
  sqlState = it->second.SqlState;
  return true;
}

void TDatabaseManager::ReleaseConnection(TConnectionInfo* entry) {
  if (!entry) return;
  // The entry still belongs to this borrower, so the rollback runs before
  // the pool lock is taken and no open transaction reaches the next one.
  if (TPgConnection* conn = entry->FConnection.get()) {
    try {
      if (conn->IsConnected() && conn->InTransaction()) conn->Rollback();
    } catch (...) {
      Report([] { Logger().Warning("Rollback falhou ao liberar conexão (ignorado)"); });
    }
    // A connection that still carries a transaction is not lent again; the
    // next borrow finds it closed and builds a new one.
    try {
      if (conn->InTransaction()) entry->FConnection.reset();
    } catch (...) {
    }
  }

  {
    std::lock_guard<std::mutex> lock(FLock);
    entry->FInUse = false;
    entry->FLastUsed = Now();
    entry->FState = TConnectionState::csIdle;
    ++entry->FTotalCommands;
  }
  FFreed.notify_all();  // waiters for room take turns: the one whose turn it is must wake
}

// ---- reconnecting ----

// Runs without the pool lock, on an entry its borrower holds. One attempt
// per borrow: instead of sleeping between attempts, a failure leaves its
// key's back-off, during which borrows of that database fail at once. The
// entry is given up after MaxReconnectAttempts failures in a row. Its state
// is left to the caller, who holds the pool lock again.
TDatabaseManager::TReconnect TDatabaseManager::AttemptReconnection(TConnectionInfo* entry) {
  Report([&] { Logger().Warning("Reconectando | Cliente: " + entry->FClientID); });
  const int maxAttempts = FMaxReconnectAttempts;
  const int attempt = entry->FReconnectAttempts + 1;
  if (attempt <= maxAttempts) {
    const uint64_t start = TickMs();
    try {
      RecreateConnection(entry);
      ++entry->FTotalReconnects;
      const int64_t elapsed = static_cast<int64_t>(TickMs() - start);
      if (ConnDiag)
        Report([&] {
          ConnDiag->LogReconnected(entry->FConnID, entry->FClientID, entry->FDatabaseName, attempt, elapsed);
        });
      return TReconnect::kDone;
    } catch (const std::exception& ex) {
      ++entry->FTotalFailures;
      if (ConnDiag) {
        Report([&] {
          const std::string cls = ExceptionClassName(ex);
          const std::string detail = DetailOf(ex);
          const TConnLostReason reason = ClassifyReason(cls, detail);
          ConnDiag->LogLost(entry->FConnID, entry->FClientID, entry->FDatabaseName, entry->FLastCommand,
                            entry->FLastQuery, entry->FCreatedAt, entry->FLastUsed, entry->FLastUsed,
                            entry->FLastSelectAt, cls, detail, reason, attempt, maxAttempts, entry->FTotalCommands,
                            entry->FTotalSelects, entry->FTotalReconnects, entry->FTotalFailures, entry->BlackBox());
        });
        ++FDailyLossCount;
      }
      ++entry->FReconnectAttempts;
      if (attempt < maxAttempts) return TReconnect::kFailed;
    }
  }
  ++FTotalFailedConnections;
  Report([&] { Logger().Error("Reconexão falhou | Cliente: " + entry->FClientID); });
  if (ConnDiag)
    Report([&] {
      ConnDiag->LogReconnectFailed(entry->FConnID, entry->FClientID, entry->FDatabaseName, "ReconnectFailed",
                                   "Todas as tentativas esgotadas", TConnLostReason::clrUnknown);
    });
  return TReconnect::kGivenUp;
}

void TDatabaseManager::RecreateConnection(TConnectionInfo* entry) {
  // Takes no lock: the caller holds the entry (and, from a borrow, the pool
  // lock already). The entry's state belongs to the pool lock and is left
  // to the caller.
  if (!entry) return;
  Report([&] {
    Logger().Warning("Recriando conexão (descartando objeto antigo) | Cliente: " + entry->FClientID +
                     " DB: " + entry->FDatabaseName);
  });
  entry->FConnection.reset();  // closes the old socket, whatever state it is in
  try {
    entry->FConnection = BuildAndConnect(entry->FDatabaseName, entry->FUser, entry->FPassword);
  } catch (const EDatabaseUnavailable& e) {
    // Other borrowers of this database fail at once meanwhile instead of
    // each trying a connect of their own.
    std::lock_guard<std::mutex> lock(FLock);
    PauseConnects(PauseKey(entry->FClientID, entry->FDatabaseName, entry->FUser), e.Detail(), e.SqlState());
    throw;
  }
  entry->FReconnectAttempts = 0;
  ++FTotalReconnections;
  Report([&] {
    Logger().Info("Conexão recriada com sucesso | Cliente: " + entry->FClientID + " DB: " + entry->FDatabaseName);
  });
}

// ---- closing ----

void TDatabaseManager::CloseClientConnections(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(FLock);
  int closed = 0;
  for (size_t i = FConnections.size(); i-- > 0;) {
    TConnectionInfo* e = FConnections[i].get();
    if (e->FClientID != clientId || e->FInUse) continue;
    try {
      e->FConnection.reset();
    } catch (...) {
      Report([] { Logger().Warning("Erro ao desconectar conexão do cliente (ignorado)"); });
    }
    FConnections.erase(FConnections.begin() + static_cast<std::ptrdiff_t>(i));
    ++FTotalConnectionsClosed;
    ++closed;
  }
  if (closed > 0) FFreed.notify_all();
  Report([&] { Logger().Info(std::to_string(closed) + " conexão(ões) fechada(s) | Cliente: " + clientId); });
}

void TDatabaseManager::CloseIdleBeyond(const std::string& clientId, const std::string& database,
                                       const std::string& user, int keep) {
  std::vector<std::unique_ptr<TConnectionInfo>> closing;
  {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<size_t> idle;
    for (size_t i = 0; i < FConnections.size(); ++i) {
      const TConnectionInfo* e = FConnections[i].get();
      if (e->FClientID == clientId && e->FDatabaseName == database && e->FUser == user && !e->FInUse &&
          e->FState == TConnectionState::csIdle)
        idle.push_back(i);
    }
    if (static_cast<int>(idle.size()) <= keep) return;
    // The most recently used stay.
    std::sort(idle.begin(), idle.end(),
              [&](size_t a, size_t b) { return FConnections[a]->FLastUsed < FConnections[b]->FLastUsed; });
    idle.resize(idle.size() - static_cast<size_t>(std::max(keep, 0)));
    std::sort(idle.rbegin(), idle.rend());
    for (size_t i : idle) {
      closing.push_back(std::move(FConnections[i]));
      FConnections.erase(FConnections.begin() + static_cast<std::ptrdiff_t>(i));
      ++FTotalConnectionsClosed;
    }
    FFreed.notify_all();
  }
  closing.clear();  // closed without the pool lock
}

void TDatabaseManager::CleanIdleConnections() {
  std::lock_guard<std::mutex> lock(FLock);
  if (ConnDiag) {
    int32_t inUse = 0, idle = 0, reconnecting = 0;
    for (const auto& e : FConnections) {
      switch (e->FState) {
        case TConnectionState::csInUse: ++inUse; break;
        case TConnectionState::csIdle: ++idle; break;
        case TConnectionState::csReconnecting: ++reconnecting; break;
        case TConnectionState::csError: break;
      }
    }
    const auto total = static_cast<int32_t>(FConnections.size());
    Report([&] { ConnDiag->LogPoolSnapshot(total, inUse, idle, reconnecting, FDailyLossCount.load()); });
  }

  const TDateTime cutoff = Now() - std::chrono::minutes(FIdleTimeout.load());
  int closed = 0;
  for (size_t i = FConnections.size(); i-- > 0;) {
    TConnectionInfo* e = FConnections[i].get();
    if (e->FInUse || !(e->FLastUsed < cutoff)) continue;
    if (ConnDiag)
      Report([&] {
        ConnDiag->LogDestroyed(e->FConnID, e->FClientID, e->FDatabaseName, "idle-timeout", e->FCreatedAt,
                               e->FTotalReconnects, e->FTotalCommands, e->FTotalSelects, e->FTotalFailures);
      });
    try {
      e->FConnection.reset();
    } catch (...) {
      Report([] { Logger().Warning("Erro ao desconectar conexão idle (ignorado)"); });
    }
    FConnections.erase(FConnections.begin() + static_cast<std::ptrdiff_t>(i));
    ++FTotalConnectionsClosed;
    ++closed;
  }
  const uint64_t now = TickMs();
  std::erase_if(FPaused, [now](const auto& p) { return p.second.Until + kPauseMemoryMs <= now; });
  if (closed > 0) FFreed.notify_all();
  if (closed > 0) Report([&] { Logger().Info("Conexoes idle fechadas: " + std::to_string(closed)); });
}

size_t TDatabaseManager::WaitingBorrowers() {
  std::lock_guard<std::mutex> lock(FLock);
  return FTurns.size();
}

std::string TDatabaseManager::GetStatistics() {
  std::lock_guard<std::mutex> lock(FLock);
  int active = 0, idle = 0, error = 0;
  for (const auto& e : FConnections) {
    switch (e->FState) {
      case TConnectionState::csInUse: ++active; break;
      case TConnectionState::csIdle: ++idle; break;
      case TConnectionState::csError: ++error; break;
      case TConnectionState::csReconnecting: break;
    }
  }
  const std::string crlf = "\r\n";
  return "Database Manager:" + crlf + "Ativas: " + std::to_string(active) + " | Idle: " + std::to_string(idle) +
         " | Erro: " + std::to_string(error) + crlf + "Total: " + std::to_string(FConnections.size()) +
         " | Criadas: " + std::to_string(FTotalConnectionsCreated) +
         " | Fechadas: " + std::to_string(FTotalConnectionsClosed) + crlf +
         "Reconexoes: " + std::to_string(FTotalReconnections.load()) +
         " | Falhas: " + std::to_string(FTotalFailedConnections.load());
}

// ---- cleanup thread ----

void TDatabaseManager::StartCleanupThread() {
  {
    std::lock_guard<std::mutex> lk(FCleanupMutex);
    FRunning = true;
  }
  FCleanupThread = std::thread([this] { CleanupLoop(); });
}

void TDatabaseManager::StopCleanupThread() {
  {
    std::lock_guard<std::mutex> lk(FCleanupMutex);
    FRunning = false;
  }
  FCleanupCv.notify_all();
  if (FCleanupThread.joinable()) FCleanupThread.join();
}

// One wake a minute: the pool's summary line and the idle connections past
// their time (a slack of a minute, as they are counted in minutes).
void TDatabaseManager::CleanupLoop() {
  auto interval = std::chrono::milliseconds(CLEANUP_INTERVAL);
  std::unique_lock<std::mutex> lk(FCleanupMutex);
  while (FRunning) {
    if (FCleanupCv.wait_for(lk, interval, [this] { return !FRunning; })) break;
    lk.unlock();
    try {
      CleanIdleConnections();
      interval = std::chrono::milliseconds(CLEANUP_INTERVAL);
    } catch (const std::exception& e) {
      // Tried again a second later.
      interval = std::chrono::seconds(1);
      Report([&] { Logger().Error("Erro na thread de limpeza de conexoes", e); });
    } catch (...) {
      interval = std::chrono::seconds(1);
      Report([] { Logger().Error("Erro na thread de limpeza de conexoes"); });
    }
    lk.lock();
  }
}

// The names are the cluster's own databases and the shared one
// (CACHE_SHARED_DB). A superuser passes every privilege test, so only a
// database it owns itself is a tenant database of a superuser. Privileges that
// every role holds (granted to PUBLIC), or that a predefined role holds
// (pg_read_all_data reads every table), make no role a tenant's.
// Privileges count when held by the role or a role it is a member of, as
// owner or by a grant, never through PUBLIC (grantee 0) or a predefined role
// (all below the first normal oid, 16384).
const char* const kSqlEhBancoTenantDoPapel =
    "EXISTS (SELECT 1"
    " FROM pg_catalog.pg_database d, pg_catalog.pg_roles r, pg_catalog.pg_class c"
    " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " WHERE d.datname = current_database()"
    " AND d.datname NOT IN ('postgres', 'template0', 'template1', 'velmardsk')"
    " AND r.rolname = session_user"
    " AND n.nspname = 'usuario'"
    " AND c.relname = 'user'"
    " AND c.relkind IN ('r', 'p')"
    " AND (d.datdba = r.oid"
    " OR (NOT r.rolsuper"
    " AND ((d.datdba >= 16384 AND pg_catalog.pg_has_role(r.oid, d.datdba, 'MEMBER'))"
    " OR (((n.nspowner >= 16384 AND pg_catalog.pg_has_role(r.oid, n.nspowner, 'MEMBER'))"
    " OR EXISTS (SELECT 1 FROM pg_catalog.aclexplode(n.nspacl) a"
    " WHERE a.privilege_type = 'USAGE' AND a.grantee >= 16384"
    " AND pg_catalog.pg_has_role(r.oid, a.grantee, 'MEMBER')))"
    " AND ((c.relowner >= 16384 AND pg_catalog.pg_has_role(r.oid, c.relowner, 'MEMBER'))"
    " OR EXISTS (SELECT 1 FROM pg_catalog.aclexplode(c.relacl) a"
    " WHERE a.privilege_type = 'SELECT' AND a.grantee >= 16384"
    " AND pg_catalog.pg_has_role(r.oid, a.grantee, 'MEMBER'))))))))";

// The same databases that are never a tenant's as above.
const char* const kSqlListarBancosTenant =
    "SELECT datname"
    " FROM pg_catalog.pg_database"
    " WHERE datallowconn"
    " AND NOT datistemplate"
    " AND datname NOT IN ('postgres', 'template0', 'template1', 'velmardsk')";

bool IsLoginRefusal(const std::string& driverText) {
  static const char* const kMarkers[] = {"password authentication failed",
                                         "no password supplied",
                                         "does not exist",
                                         "not permitted to log in",
                                         "authentication failed",
                                         "28P01",
                                         "28000",
                                         "3D000"};
  for (const char* m : kMarkers)
    if (driverText.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace velmar
