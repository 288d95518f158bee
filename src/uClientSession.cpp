#include "uClientSession.h"

#include "uLogger.h"

#include <fmt/format.h>

#include <iostream>
#include <vector>

namespace velmar {

thread_local uint64_t RequestConnectionID = 0;

namespace {
const std::string kRule(47, '=');
}

// The keep-alive interval is the protocol's (clients ping on their own); the
// manager only expires sessions, so it keeps no copy of it.
TClientSessionManager::TClientSessionManager(int sessionTimeout, int /*keepAliveInterval*/, int maxIdleTime)
    : FSessionTimeout(sessionTimeout), FMaxIdleTime(maxIdleTime) {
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
  }
  Logger().Info("Client Session Manager encerrado");
}

std::string TClientSessionManager::GenerateToken() { return Md5Hex(NewGuidText() + FormatNow("yyyymmddhhnnsszzz")); }

std::string TClientSessionManager::Store(TClientInfo info) {
  info.Token = GenerateToken();
  info.ConnectedAt = info.LastActivity = Now();
  std::string token = info.Token;
  FSessions[token] = std::make_shared<TClientInfo>(std::move(info));
  ++FTotalSessionsCreated;
  if (RequestConnectionID != 0) {
    FUnpresented[token] = RequestConnectionID;
    FOpenedBy[RequestConnectionID].push_back(token);
  }
  return token;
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

bool TClientSessionManager::ValidateToken(const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it == FSessions.end()) return false;
  const int64_t idle = MinutesBetween(Now(), it->second->LastActivity);
  if (idle <= FMaxIdleTime) return true;
  Logger().Warning(
      fmt::format("Token expirado por inatividade | Cliente: {} | Idle: {} min", it->second->ClientID, idle));
  FSessions.erase(it);
  ++FTotalSessionsExpired;
  return false;
}

TClientInfoPtr TClientSessionManager::GetClientInfo(const std::string& token) {
  if (token.empty()) return nullptr;
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it == FSessions.end()) return nullptr;
  return it->second;
}

void TClientSessionManager::RemoveSession(const std::string& token) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it == FSessions.end()) return;
  FSessions.erase(it);
  FUnpresented.erase(token);
  ++FTotalSessionsExpired;
}

void TClientSessionManager::EndUnpresented(uint64_t connId) {
  std::lock_guard<std::mutex> g(FLock);
  auto opened = FOpenedBy.find(connId);
  if (opened == FOpenedBy.end()) return;
  for (const std::string& token : opened->second) {
    auto u = FUnpresented.find(token);
    if (u == FUnpresented.end() || u->second != connId) continue;
    FUnpresented.erase(u);
    if (FSessions.erase(token) > 0) ++FTotalSessionsExpired;
  }
  FOpenedBy.erase(opened);
}

int32_t TClientSessionManager::RemoveSessionsIf(const std::function<bool(const TClientInfo&)>& match) {
  std::lock_guard<std::mutex> g(FLock);
  int32_t removed = 0;
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    if (match(*it->second)) {
      it = FSessions.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  FTotalSessionsExpired += removed;
  return removed;
}

bool TClientSessionManager::Modify(const std::string& token, const std::function<void(TClientInfo&)>& fn) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it == FSessions.end()) return false;
  // Copy-on-write: requests holding the old snapshot keep a consistent record.
  auto copy = std::make_shared<TClientInfo>(*it->second);
  fn(*copy);
  it->second = std::move(copy);
  return true;
}

void TClientSessionManager::UpdateActivity(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(token);
  if (it == FSessions.end()) return;
  // Copy-on-write, as Modify.
  auto copy = std::make_shared<TClientInfo>(*it->second);
  copy->LastActivity = Now();
  it->second = std::move(copy);
  if (!FUnpresented.empty()) FUnpresented.erase(token);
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

bool TClientSessionManager::AgeSessionForTest(const std::string& token, int minutes) {
  return Modify(token, [&](TClientInfo& c) { c.LastActivity = Now() - std::chrono::minutes(minutes); });
}

void TClientSessionManager::CleanIdleSessions() {
  std::vector<std::string> idle;
  {
    std::lock_guard<std::mutex> g(FLock);
    const auto now = Now();
    for (const auto& [token, info] : FSessions)
      if (MinutesBetween(now, info->LastActivity) > FMaxIdleTime) idle.push_back(token);
  }
  for (const auto& t : idle) RemoveSession(t);
}

int32_t TClientSessionManager::GetActiveSessionCount() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int32_t>(FSessions.size());
}

std::string TClientSessionManager::GetStatistics() {
  std::lock_guard<std::mutex> g(FLock);
  return fmt::format(
      "Estatísticas do Session Manager:\r\nSessões ativas: {}\r\nTotal criadas: {}\r\nTotal expiradas: {}\r\n"
      "Timeout: {} min | Max Idle: {} min",
      FSessions.size(), FTotalSessionsCreated, FTotalSessionsExpired, FSessionTimeout, FMaxIdleTime);
}

void TClientSessionManager::CleanupLoop() {
  int passes = 0;
  std::unique_lock<std::mutex> lk(FStopLock);
  while (FRunning) {
    FStopCv.wait_for(lk, std::chrono::seconds(1));
    if (!FRunning) break;
    ++passes;
    if (passes * 1000 < DEFAULT_CLEANUP_INTERVAL) continue;
    lk.unlock();
    try {
      CleanExpiredSessions();
      CleanIdleSessions();
      passes = 0;
    } catch (const std::exception& e) {
      Logger().Error("Erro na thread de limpeza de sessoes", e);
    }
    lk.lock();
  }
}

}  // namespace velmar
