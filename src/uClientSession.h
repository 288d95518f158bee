#pragma once
// The process-wide registry of token sessions, and the one place that decides
// when a session ends.
//
// A session ends by exactly one of: log-off ("logoff", "auth.logout", the
// portal's), 720 minutes without activity, the close of the first connection
// that presented its token, or, while no line has presented its token yet,
// its sign-in's unused time (UnusedSessionSeconds, ten minutes) or its
// holder having more than 20 unused sessions. A session signed in on one
// connection and used on another lives on when the first closes.
//
// A session no line has presented is fresh for a grace after its sign-in
// (UnusedSessionGraceSeconds, 5 s: longer than a slow round trip), and only
// then unused: the terminals of a NAT office that sign in together and
// present their tokens a moment later never end each other's sessions. A
// holder keeps at most 20 unused sessions (the oldest end, each past its
// grace) and at most 100 fresh ones from each peer address: a sign-in beyond
// that is refused with the limit named (ESessionLimit), no session ended for
// it, and the same user from another address is not touched.
//
//   TClientInfoPtr s = mgr.Lookup(token);          // alive? (nothing changes)
//   if (admitted) s = mgr.Present(token, connId);  // held by the connection from now on
//   ...
//   for (auto& client : mgr.ConnectionClosed(connId)) /* close its pooled connections */;

#include "uServerTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmar {

// A session no line has presented ends this long after its sign-in (default
// of [Server] UnusedSessionSeconds) ...
inline constexpr int UNUSED_SESSION_SECONDS = 600;
// ... and one holder keeps at most this many such sessions past their grace.
inline constexpr int MAX_UNUSED_SESSIONS = 20;
// A session no line has presented is fresh, not yet unused, this long after
// its sign-in (default of [Server] UnusedSessionGraceSeconds) ...
inline constexpr int UNUSED_SESSION_GRACE_SECONDS = 5;
// ... and one holder opens at most this many sessions within that grace.
inline constexpr int MAX_FRESH_SESSIONS = 100;

// A sign-in refused because its holder holds MAX_FRESH_SESSIONS fresh
// sessions; the message names the limit and is the reply's.
class ESessionLimit : public std::runtime_error {
 public:
  ESessionLimit();
};

// Whom a session counts for, within its tenant database: its signed-in user
// (or portal customer); a session of the legacy "auth" alone, its database
// role from `peer`. The cap of connections counts per holder, the caps of
// unused and fresh sessions per holder and peer address.
std::string SessionHolder(const TClientInfo& info, const std::string& peer);

class TClientSessionManager {
 public:
  TClientSessionManager(int sessionTimeout, int keepAliveInterval, int maxIdleTime,
                        int unusedSeconds = UNUSED_SESSION_SECONDS, int graceSeconds = UNUSED_SESSION_GRACE_SECONDS);
  ~TClientSessionManager();
  TClientSessionManager(const TClientSessionManager&) = delete;
  TClientSessionManager& operator=(const TClientSessionManager&) = delete;

  static std::string GenerateToken();

  // The sign-ins. Each new session is fresh, then unused, until a line
  // presents it; it is counted for its holder from the request's peer address
  // (RequestPeerAddress). Each throws ESessionLimit when the holder has too
  // many fresh sessions. The password is not used here: the legacy "auth"
  // verifies it first.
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
  // The snapshot of a live session (ValidateToken and GetClientInfo in one).
  TClientInfoPtr Lookup(const std::string& token);
  // A line of connection `connId` presents the token: the session is
  // refreshed, no longer unused, and ends when that connection closes (or
  // the first other one that presented it). nullptr: not a live session.
  // With `line`: the line's hold on the session as well (TLineSession).
  TClientInfoPtr Present(const std::string& token, uint64_t connId, TLineSession* line = nullptr);
  // The connection gives the session back without ending it (its token was
  // refused there): held by no connection, it is fresh again, then unused.
  void Release(const std::string& token, uint64_t connId);
  // Connection `connId` closed: ends every session it presented; returns
  // their client ids.
  std::vector<std::string> ConnectionClosed(uint64_t connId);

  void RemoveSession(const std::string& token);
  // Removes every session `match` selects; returns how many.
  int32_t RemoveSessionsIf(const std::function<bool(const TClientInfo&)>& match);
  void UpdateActivity(const std::string& token);
  void CleanIdleSessions();
  void CleanExpiredSessions() { CleanIdleSessions(); }
  int32_t GetActiveSessionCount();
  int32_t GetUnusedSessionCount();  // never presented (or given back), fresh ones included
  std::string GetStatistics();

  // Field changes, each under the lock; false when the session is gone.
  bool SetTordix(const std::string& token, const std::string& url, int32_t ambienteNfe);
  bool SetUserCompany(const std::string& token, int32_t userId, int32_t companyId, const std::string& companyName);
  // General form for later sign-in work: applies fn to a copy and publishes it.
  bool Modify(const std::string& token, const std::function<void(TClientInfo&)>& fn);

 private:
  struct TSession {
    std::shared_ptr<const TClientInfo> Info;  // replaced whole on a change: readers keep a consistent record
    // Told when Info is replaced and when the session ends, to the lines holding it.
    std::shared_ptr<TSessionMark> Mark = std::make_shared<TSessionMark>();
    TDateTime LastActivity{};
    std::string Holder;                         // for the cap of unused sessions
    std::vector<uint64_t> HeldBy;               // connections that presented it; empty: fresh or unused
    uint64_t FreshUntil = 0;                    // tick until which it is fresh, not yet unused
    uint64_t UnusedUntil = 0;                   // tick after which an unused session ends
    std::list<std::string>::iterator InUnused;  // its place in FUnused (while unused)
    std::list<std::string>::iterator InHolder;  // its place in FUnusedBy[Holder] (while unused)
  };
  using TSessions = std::unordered_map<std::string, TSession>;

  std::string Store(TClientInfo info);
  void MarkUnused(const std::string& token, TSession& s);
  void ForgetUnused(TSession& s);
  int FreshOf(const std::list<std::string>& mine, uint64_t now, int limit) const;
  void TrimUnused(const std::string& holder, uint64_t now);
  TSessions::iterator End(TSessions::iterator it);
  TSessions::iterator Alive(const std::string& token);  // FSessions.end() when gone or past a limit
  void ExpireUnused();
  uint64_t NextSweep();        // under the lock
  void SweepBy(uint64_t due);  // under the lock
  void CleanupLoop();

  // Fixed after construction.
  const int FSessionTimeout;
  const int FMaxIdleTime;
  const uint64_t FUnusedMs;
  const uint64_t FGraceMs;

  std::mutex FLock;  // guards every field below but the cleanup thread's
  TSessions FSessions;
  std::list<std::string> FUnused;  // unused sessions, the oldest first
  // holder -> its fresh and unused sessions, the oldest first (so the fresh ones last)
  std::unordered_map<std::string, std::list<std::string>> FUnusedBy;
  std::unordered_map<uint64_t, std::vector<std::string>> FPresentedOn;  // connection -> tokens it presented
  int32_t FTotalSessionsCreated = 0;
  int32_t FTotalSessionsExpired = 0;

  // The cleanup thread sleeps until the next session is due to end
  // (FSweepAt, a TickMs time; UINT64_MAX: none, or a sweep under way), and
  // is woken sooner when a session's end comes before it (FSweepSooner).
  // Taken alone or inside FLock.
  std::mutex FStopLock;  // guards FRunning, FSweepSooner for the cleanup thread's wait
  std::condition_variable FStopCv;
  bool FRunning = true;
  bool FSweepSooner = false;
  std::atomic<uint64_t> FSweepAt{UINT64_MAX};
  std::thread FCleanupThread;
};

}  // namespace velmar
