#include "uClientSession.h"

#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <vector>

namespace velmar {

namespace {
const std::string kRule(47, '=');

uint64_t SecondsMs(int seconds) { return static_cast<uint64_t>(seconds < 1 ? 1 : seconds) * 1000; }
}  // namespace

ESessionLimit::ESessionLimit()
    : std::runtime_error("Limite de sessões ainda não usadas atingido (" + std::to_string(MAX_FRESH_SESSIONS) +
                         "); use os tokens já recebidos ou tente novamente em alguns segundos") {}

std::string SessionHolder(const TClientInfo& info, const std::string& peer) {
  if (info.PortalCustomerID != 0) return info.DatabaseName + "\ncliente " + std::to_string(info.PortalCustomerID);
  if (info.UserID != 0) return info.DatabaseName + "\nusuario " + std::to_string(info.UserID);
  return info.DatabaseName + "\npapel " + info.UserName + "\n" + peer;
}

// The keep-alive interval is the protocol's (clients ping on their own); the
// manager only expires sessions, so it keeps no copy of it.
TClientSessionManager::TClientSessionManager(int sessionTimeout, int /*keepAliveInterval*/, int maxIdleTime,
                                             int unusedSeconds, int graceSeconds)
    : FSessionTimeout(sessionTimeout),
      FMaxIdleTime(maxIdleTime),
      FUnusedMs(SecondsMs(unusedSeconds)),
      FGraceMs(SecondsMs(graceSeconds)) {
  std::cout << kRule << "\n Iniciando Client Session Manager\n" << kRule << std::endl;
  FCleanupThread = std::thread([this] { CleanupLoop(); });
  Logger().Info("Client Session Manager iniciado");
}

TClientSessionManager::~TClientSessionManager() {
  Logger().Info("Encerrando Client Session Manager");
  {
    std::lock_guard<std::mutex> g(FStopLock);
    FRunning = false;
  }
  FStopCv.notify_all();
  if (FCleanupThread.joinable()) FCleanupThread.join();
  {
    std::lock_guard<std::mutex> g(FLock);
    FSessions.clear();
    FUnused.clear();
    FUnusedBy.clear();
    FPresentedOn.clear();
  }
  Logger().Info("Client Session Manager encerrado");
}

std::string TClientSessionManager::GenerateToken() { return Md5Hex(NewGuidText() + FormatNow("yyyymmddhhnnsszzz")); }

// Under the lock. A new session is fresh until a line presents it or its
// grace passes; a holder at its fresh sessions' cap is refused (nothing ends
// for a sign-in), and one past its unused sessions' cap loses the oldest.
// Both caps count per holder and peer address: a station that loops
// sign-ins refuses only itself, never its user's other stations.
std::string TClientSessionManager::Store(TClientInfo info) {
  const std::string holder = SessionHolder(info, RequestPeerAddress) + '\n' + RequestPeerAddress;
  const uint64_t now = TickMs();
  if (auto mine = FUnusedBy.find(holder);
      mine != FUnusedBy.end() && FreshOf(mine->second, now, MAX_FRESH_SESSIONS) >= MAX_FRESH_SESSIONS)
    throw ESessionLimit();
  info.Token = GenerateToken();
  info.IssuedTo = RequestPeerAddress;
  info.ConnectedAt = info.LastActivity = Now();
  std::string token = info.Token;
  if (auto old = FSessions.find(token); old != FSessions.end()) End(old);
  TSession s;
  s.Holder = holder;
  s.LastActivity = info.LastActivity;
  s.Info = std::make_shared<const TClientInfo>(std::move(info));
  auto it = FSessions.emplace(token, std::move(s)).first;
  ++FTotalSessionsCreated;
  MarkUnused(token, it->second);
  TrimUnused(holder, now);
  return token;
}

void TClientSessionManager::MarkUnused(const std::string& token, TSession& s) {
  const uint64_t now = TickMs();
  s.FreshUntil = now + FGraceMs;
  s.UnusedUntil = now + FUnusedMs;
  s.InUnused = FUnused.insert(FUnused.end(), token);
  std::list<std::string>& mine = FUnusedBy[s.Holder];
  s.InHolder = mine.insert(mine.end(), token);
  // A holder past its cap of unused sessions loses the oldest once its
  // fresh ones pass their grace: the sweep works that out now.
  SweepBy(static_cast<int>(mine.size()) > MAX_UNUSED_SESSIONS ? now : s.UnusedUntil + 1);
}

// Under the lock: a session may end at `due`; the cleanup thread is woken
// only when that is sooner than its next sweep.
void TClientSessionManager::SweepBy(uint64_t due) {
  if (due >= FSweepAt.load()) return;
  {
    std::lock_guard<std::mutex> g(FStopLock);
    FSweepSooner = true;
  }
  FStopCv.notify_one();
}

// The fresh sessions among a holder's (the newest ones), counted up to `limit`.
int TClientSessionManager::FreshOf(const std::list<std::string>& mine, uint64_t now, int limit) const {
  int fresh = 0;
  for (auto t = mine.rbegin(); t != mine.rend() && fresh < limit; ++t) {
    auto it = FSessions.find(*t);
    if (it == FSessions.end() || it->second.FreshUntil <= now) break;
    ++fresh;
  }
  return fresh;
}

// Under the lock: beyond MAX_UNUSED_SESSIONS unused sessions of `holder`,
// the oldest end; each is past its grace, so no burst loses a session.
void TClientSessionManager::TrimUnused(const std::string& holder, uint64_t now) {
  auto mine = FUnusedBy.find(holder);
  if (mine == FUnusedBy.end()) return;
  // The list keeps more than the cap meanwhile: End never erases it here.
  for (int unused = static_cast<int>(mine->second.size()) - FreshOf(mine->second, now, INT_MAX);
       unused > MAX_UNUSED_SESSIONS; --unused) {
    auto oldest = FSessions.find(mine->second.front());
    if (oldest == FSessions.end()) return;  // cannot happen: an ended session leaves the list
    End(oldest);
  }
}

void TClientSessionManager::ForgetUnused(TSession& s) {
  if (s.UnusedUntil == 0) return;
  s.UnusedUntil = 0;
  s.FreshUntil = 0;
  FUnused.erase(s.InUnused);
  auto mine = FUnusedBy.find(s.Holder);
  if (mine == FUnusedBy.end()) return;
  mine->second.erase(s.InHolder);
  if (mine->second.empty()) FUnusedBy.erase(mine);
}

// Under the lock: the one way a session ends.
TClientSessionManager::TSessions::iterator TClientSessionManager::End(TSessions::iterator it) {
  TSession& s = it->second;
  s.Mark->Ended.store(true, std::memory_order_release);
  ForgetUnused(s);
  for (const uint64_t conn : s.HeldBy) {
    auto on = FPresentedOn.find(conn);
    if (on == FPresentedOn.end()) continue;
    std::erase(on->second, it->first);
    if (on->second.empty()) FPresentedOn.erase(on);
  }
  ++FTotalSessionsExpired;
  return FSessions.erase(it);
}

// Under the lock: the session of `token`, ended here when a limit has passed.
TClientSessionManager::TSessions::iterator TClientSessionManager::Alive(const std::string& token) {
  if (token.empty()) return FSessions.end();
  auto it = FSessions.find(token);
  if (it == FSessions.end()) return it;
  const TSession& s = it->second;
  if (s.UnusedUntil != 0 && TickMs() > s.UnusedUntil) {
    End(it);
    return FSessions.end();
  }
  const int64_t idle = MinutesBetween(Now(), s.LastActivity);
  if (idle <= FMaxIdleTime) return it;
  Logger().Warning(fmt::format("Token expirado por inatividade | Cliente: {} | Idle: {} min", s.Info->ClientID, idle));
  End(it);
  return FSessions.end();
}

std::string TClientSessionManager::AuthenticateClient(const std::string& clientId, const std::string& userName,
                                                      const std::string& /*password*/,
                                                      const std::string& databaseName) {
  TClientInfo info;
  info.ClientID = clientId;
  info.UserName = userName;
  info.DatabaseName = databaseName;
  info.CompanyName = "Cliente " + clientId;
  info.Origin = TSessionOrigin::soDatabaseLogin;
  std::lock_guard<std::mutex> g(FLock);
  return Store(std::move(info));
}

std::string TClientSessionManager::CreateSessionForUser(const std::string& clientId, int32_t userId, int32_t companyId,
                                                        const std::string& companyName, const std::string& userName,
                                                        const std::string& databaseName, TSessionOrigin origin,
                                                        const std::string& signedInName) {
  TClientInfo info;
  info.ClientID = clientId;
  info.UserName = userName;
  info.DatabaseName = databaseName;
  info.CompanyName = companyName;
  info.UserID = userId;
  info.CompanyID = companyId;
  info.Origin = origin;
  info.SignedInName = signedInName;
  std::lock_guard<std::mutex> g(FLock);
  std::string token = Store(std::move(info));
  Logger().Info(fmt::format("Sessão PDV criada | ClientID={} | UserID={} | CompanyID={} | Token={}...", clientId,
                            userId, companyId, token.substr(0, 12)));
  return token;
}

std::string TClientSessionManager::CreatePortalSession(const TClientInfo& base, int32_t companyId, int32_t customerId,
                                                       const std::string& customerName) {
  TClientInfo info;
  info.ClientID = base.ClientID;
  info.UserName = base.UserName;
  info.DatabaseName = base.DatabaseName;
  info.TordixURL = base.TordixURL;
  info.AmbienteNfe = base.AmbienteNfe;
  info.CompanyID = companyId;
  info.PortalCustomerID = customerId;
  info.Origin = TSessionOrigin::soPortalCustomer;
  info.SignedInName = customerName;
  std::lock_guard<std::mutex> g(FLock);
  std::string token = Store(std::move(info));
  Logger().Info(fmt::format("Sessão do portal criada | ClientID={} | CompanyID={} | Cliente={} | Token={}...",
                            base.ClientID, companyId, customerId, token.substr(0, 12)));
  return token;
}

namespace {

// The session the running line presented, when `token` is its and it has
// neither ended nor changed since: what the lock would find. The line was
// presented (and its session refreshed) a moment ago, so every step of the
// line reads it without the lock; an ended session is seen at once.
TClientInfoPtr PresentedByLine(const std::string& token) {
  return RequestSession ? RequestSession->Current(token) : nullptr;
}

}  // namespace

bool TClientSessionManager::ValidateToken(const std::string& token) {
  if (PresentedByLine(token)) return true;
  std::lock_guard<std::mutex> g(FLock);
  return Alive(token) != FSessions.end();
}

TClientInfoPtr TClientSessionManager::GetClientInfo(const std::string& token) {
  if (token.empty()) return nullptr;
  if (TClientInfoPtr info = PresentedByLine(token)) return info;
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it == FSessions.end()) return nullptr;
  return it->second.Info;
}

TClientInfoPtr TClientSessionManager::Lookup(const std::string& token) {
  if (TClientInfoPtr info = PresentedByLine(token)) return info;
  std::lock_guard<std::mutex> g(FLock);
  auto it = Alive(token);
  return it == FSessions.end() ? nullptr : it->second.Info;
}

TClientInfoPtr TClientSessionManager::Present(const std::string& token, uint64_t connId, TLineSession* line) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = Alive(token);
  if (it == FSessions.end()) return nullptr;
  TSession& s = it->second;
  s.LastActivity = Now();
  if (line) {
    line->Token = token;
    line->Info = s.Info;
    line->Mark = s.Mark;
    line->Changes = s.Mark->Changes.load(std::memory_order_relaxed);
  }
  if (std::find(s.HeldBy.begin(), s.HeldBy.end(), connId) == s.HeldBy.end()) {
    ForgetUnused(s);
    s.HeldBy.push_back(connId);
    FPresentedOn[connId].push_back(token);
  }
  return s.Info;
}

void TClientSessionManager::Release(const std::string& token, uint64_t connId) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it == FSessions.end()) return;
  TSession& s = it->second;
  if (std::erase(s.HeldBy, connId) == 0) return;
  if (auto on = FPresentedOn.find(connId); on != FPresentedOn.end()) {
    std::erase(on->second, token);
    if (on->second.empty()) FPresentedOn.erase(on);
  }
  if (s.HeldBy.empty()) MarkUnused(token, s);
}

std::vector<std::string> TClientSessionManager::ConnectionClosed(uint64_t connId) {
  std::vector<std::string> clients;
  std::lock_guard<std::mutex> g(FLock);
  auto on = FPresentedOn.find(connId);
  if (on == FPresentedOn.end()) return clients;
  const std::vector<std::string> tokens = std::move(on->second);
  FPresentedOn.erase(on);
  for (const std::string& token : tokens) {
    auto it = FSessions.find(token);
    if (it == FSessions.end()) continue;
    const std::string& client = it->second.Info->ClientID;
    if (!client.empty() && std::find(clients.begin(), clients.end(), client) == clients.end())
      clients.push_back(client);
    End(it);
  }
  return clients;
}

void TClientSessionManager::RemoveSession(const std::string& token) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it != FSessions.end()) End(it);
}

int32_t TClientSessionManager::RemoveSessionsIf(const std::function<bool(const TClientInfo&)>& match) {
  std::lock_guard<std::mutex> g(FLock);
  int32_t removed = 0;
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    if (match(*it->second.Info)) {
      it = End(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

bool TClientSessionManager::Modify(const std::string& token, const std::function<void(TClientInfo&)>& fn) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it == FSessions.end()) return false;
  // Copy-on-write: requests holding the old snapshot keep a consistent record.
  auto copy = std::make_shared<TClientInfo>(*it->second.Info);
  fn(*copy);
  it->second.LastActivity = std::max(it->second.LastActivity, copy->LastActivity);
  it->second.Info = std::move(copy);
  it->second.Mark->Changes.fetch_add(1, std::memory_order_release);
  return true;
}

void TClientSessionManager::UpdateActivity(const std::string& token) {
  if (token.empty()) return;
  if (PresentedByLine(token)) return;  // refreshed as the line presented it
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it != FSessions.end()) it->second.LastActivity = Now();
}

bool TClientSessionManager::SetTordix(const std::string& token, const std::string& url, int32_t ambienteNfe) {
  return Modify(token, [&](TClientInfo& c) {
    if (!url.empty()) c.TordixURL = url;
    if (ambienteNfe > 0) c.AmbienteNfe = ambienteNfe;
  });
}

bool TClientSessionManager::SetUserCompany(const std::string& token, int32_t userId, int32_t companyId,
                                           const std::string& companyName) {
  return Modify(token, [&](TClientInfo& c) {
    c.UserID = userId;
    c.CompanyID = companyId;
    c.CompanyName = companyName;
    c.LastActivity = Now();
  });
}

// Unused sessions end in the order they became unused: the front of FUnused
// is always the first to go. A holder whose fresh sessions have passed their
// grace keeps its newest MAX_UNUSED_SESSIONS unused ones.
void TClientSessionManager::ExpireUnused() {
  std::lock_guard<std::mutex> g(FLock);
  const uint64_t now = TickMs();
  while (!FUnused.empty()) {
    auto it = FSessions.find(FUnused.front());
    if (it == FSessions.end()) {
      FUnused.pop_front();  // cannot happen: an ended session leaves the list
      continue;
    }
    if (it->second.UnusedUntil >= now) break;
    End(it);
  }
  std::vector<std::string> over;
  for (const auto& [holder, mine] : FUnusedBy)
    if (static_cast<int>(mine.size()) > MAX_UNUSED_SESSIONS) over.push_back(holder);
  for (const std::string& holder : over) TrimUnused(holder, now);
}

void TClientSessionManager::CleanIdleSessions() {
  std::lock_guard<std::mutex> g(FLock);
  const auto now = Now();
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    if (MinutesBetween(now, it->second.LastActivity) > FMaxIdleTime)
      it = End(it);
    else
      ++it;
  }
}

int32_t TClientSessionManager::GetActiveSessionCount() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int32_t>(FSessions.size());
}

int32_t TClientSessionManager::GetUnusedSessionCount() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int32_t>(FUnused.size());
}

std::string TClientSessionManager::GetStatistics() {
  std::lock_guard<std::mutex> g(FLock);
  return fmt::format(
      "Estatísticas do Session Manager:\r\nSessões ativas: {}\r\nTotal criadas: {}\r\nTotal expiradas: {}\r\n"
      "Timeout: {} min | Max Idle: {} min",
      FSessions.size(), FTotalSessionsCreated, FTotalSessionsExpired, FSessionTimeout, FMaxIdleTime);
}

namespace {
constexpr uint64_t kSweepWithinMs = 24ull * 3600 * 1000;  // a far limit is looked at again within a day
// Sweeps are at least this far apart (sessions ending close together end in
// one), as late as a session may end.
constexpr uint64_t kSweepGapMs = 1000;
}  // namespace

// Under the lock: when the next session is due to end, as things stand (a
// line presenting it only puts that off): the oldest unused one, a holder's
// fresh session passing its grace while the holder keeps more unused ones
// than allowed, a session reaching its idle limit. UINT64_MAX: none.
uint64_t TClientSessionManager::NextSweep() {
  uint64_t due = UINT64_MAX;
  if (!FUnused.empty())
    if (auto it = FSessions.find(FUnused.front()); it != FSessions.end()) due = it->second.UnusedUntil + 1;
  const uint64_t now = TickMs();
  for (const auto& [holder, mine] : FUnusedBy) {
    if (static_cast<int>(mine.size()) <= MAX_UNUSED_SESSIONS) continue;
    for (const std::string& t : mine)
      if (auto it = FSessions.find(t); it != FSessions.end() && it->second.FreshUntil > now)
        due = std::min(due, it->second.FreshUntil);
  }
  if (FSessions.empty()) return due;
  TDateTime oldest = TDateTime::max();
  for (const auto& [token, s] : FSessions) oldest = std::min(oldest, s.LastActivity);
  // Idle once whole minutes past the limit have gone by (MinutesBetween).
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      oldest + std::chrono::minutes(static_cast<int64_t>(FMaxIdleTime) + 1) - Now());
  return std::min(due, now + static_cast<uint64_t>(std::max<int64_t>(left.count(), 0)));
}

// Sleeps until a session is due to end, not on a period: with no session
// that can end, no wake at all.
void TClientSessionManager::CleanupLoop() {
  std::unique_lock<std::mutex> lk(FStopLock);
  while (FRunning) {
    FSweepAt = UINT64_MAX;  // whatever changes during the sweep wakes the next
    FSweepSooner = false;
    lk.unlock();
    const uint64_t sweptAt = TickMs();
    uint64_t next = sweptAt + kSweepGapMs;  // after a failure, tried again a second later
    try {
      ExpireUnused();
      CleanIdleSessions();
      std::lock_guard<std::mutex> g(FLock);
      next = NextSweep();
    } catch (const std::exception& e) {
      Logger().Error("Erro na thread de limpeza de sessoes", e);
    }
    lk.lock();
    if (next != UINT64_MAX) next = std::max(std::min(next, TickMs() + kSweepWithinMs), sweptAt + kSweepGapMs);
    FSweepAt = next;
    const auto woken = [this] { return !FRunning || FSweepSooner; };
    if (next == UINT64_MAX)
      FStopCv.wait(lk, woken);
    else
      FStopCv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::milliseconds(next)), woken);
  }
}

}  // namespace velmar
