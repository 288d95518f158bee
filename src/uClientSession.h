#pragma once
// The process-wide registry of token sessions.

#include "uServerTypes.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmar {

inline constexpr int DEFAULT_CLEANUP_INTERVAL = 60000;

// The connection whose line the current thread runs (0: none), set by the
// connection handler around each line. A session opened on that line stays
// that connection's until a line presents its token: a client that signs in
// and leaves without ever using its token leaves no session behind.
extern thread_local uint64_t RequestConnectionID;

class TClientSessionManager {
 public:
  TClientSessionManager(int sessionTimeout, int keepAliveInterval, int maxIdleTime);
  ~TClientSessionManager();
  TClientSessionManager(const TClientSessionManager&) = delete;
  TClientSessionManager& operator=(const TClientSessionManager&) = delete;

  static std::string GenerateToken();

  // The password is not used here: the legacy "auth" verifies it first.
  std::string AuthenticateClient(const std::string& clientId, const std::string& userName, const std::string& password,
                                 const std::string& databaseName);
  std::string CreateSessionForUser(const std::string& clientId, int32_t userId, int32_t companyId,
                                   const std::string& companyName, const std::string& userName,
                                   const std::string& databaseName,
                                   TSessionOrigin origin = TSessionOrigin::soUserSignIn,
                                   const std::string& signedInName = {});
  // A portal customer's session: the database, role and client of `base`
  // (the portal web server's session), bound to one company and customer.
  std::string CreatePortalSession(const TClientInfo& base, int32_t companyId, int32_t customerId,
                                  const std::string& customerName);
  bool ValidateToken(const std::string& token);
  // A snapshot of the session, or nullptr.
  TClientInfoPtr GetClientInfo(const std::string& token);
  void RemoveSession(const std::string& token);
  // Removes every session `match` selects; returns how many.
  int32_t RemoveSessionsIf(const std::function<bool(const TClientInfo&)>& match);
  // Also marks the token presented: its session no longer ends with the
  // connection that opened it.
  void UpdateActivity(const std::string& token);
  // Connection `connId` closed: ends the sessions opened on its lines whose
  // token no line has presented.
  void EndUnpresented(uint64_t connId);
  void CleanIdleSessions();
  void CleanExpiredSessions() { CleanIdleSessions(); }
  int32_t GetActiveSessionCount();
  std::string GetStatistics();

  // Field changes, each under the lock; false when the session is gone.
  bool SetTordix(const std::string& token, const std::string& url, int32_t ambienteNfe);
  bool SetUserCompany(const std::string& token, int32_t userId, int32_t companyId, const std::string& companyName);
  // General form for later sign-in work: applies fn to a copy and publishes it.
  bool Modify(const std::string& token, const std::function<void(TClientInfo&)>& fn);

  // Test hook: moves a session's last activity into the past.
  bool AgeSessionForTest(const std::string& token, int minutes);

 private:
  std::string Store(TClientInfo info);
  void CleanupLoop();

  std::mutex FLock;  // guards FSessions, FUnpresented, FOpenedBy and the two counters
  std::unordered_map<std::string, std::shared_ptr<TClientInfo>> FSessions;
  std::unordered_map<std::string, uint64_t> FUnpresented;            // token -> the connection that opened it
  std::unordered_map<uint64_t, std::vector<std::string>> FOpenedBy;  // connection -> tokens opened on its lines
  int32_t FTotalSessionsCreated = 0;
  int32_t FTotalSessionsExpired = 0;

  // fixed after construction
  const int FSessionTimeout;
  const int FMaxIdleTime;

  std::mutex FStopLock;  // guards FRunning for the cleanup thread's wait
  std::condition_variable FStopCv;
  bool FRunning = true;
  std::thread FCleanupThread;
};

}  // namespace velmar
