#pragma once
// Where the lines of connections run: the request workers, the outside-call
// pool for lines whose module calls outside services, and the sign-in lane
// for sign-in lines, whatever their connection has presented (sign-ins
// connect to a database that may be slow, refusing or made up).
//
// The request workers share one io_context. A worker that takes a handler
// from its queue while more are waiting (another connection's line, the
// sockets' readiness itself) hands the rest on to one sleeping worker before
// it runs its own, so a worker that then blocks on PostgreSQL never holds
// another connection's line, and no thread wakes on a clock: an idle server
// sleeps. Every connection's handlers run on a strand of it.
//
// Fairness between tenants: the lines of one tenant database run on at most
// a share of the request workers at once (TenantWorkerShare), and at most
// TenantOutsideMax of its outside calls at once, on threads started on
// demand up to OutsideWorkers. A line beyond its tenant's share waits in the
// tenant's own queue, holding no thread. Sign-ins never wait behind any
// tenant's outside calls or workers: their lane has threads of its own,
// taken by peer addresses in turn, an address with fewer sign-ins running
// first, so a flood from some addresses never stands in front of another's
// line (one address runs at most kSignInPerAddress at once: fewer than the
// sign-in limits' 10 attempts of one login, which count the attempts still
// running). A sign-in that opens a PostgreSQL
// connection (a database or role not pooled yet, a made-up one) waits for
// one of its address's kSignInConnectsPerAddress places for the connect;
// sign-ins that reuse pooled connections take none, so a NAT office's
// terminals on a warm tenant sign in together.
//
// Threads: the request workers run Io(); Enter/Leave and Submit are called
// from them (a grant runs on the thread that leaves); Start and Stop from
// the main thread only.

#include <boost/asio.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmar {

class TConnectGate;
class TFairShare;
class TOutsideCallPool;

// The sign-in lane: threads started on demand up to kSignInWorkers; one peer
// address runs at most kSignInPerAddress sign-ins at once, and at most
// kSignInConnectsPerAddress PostgreSQL connects of them.
inline constexpr int kSignInWorkers = 64;
inline constexpr int kSignInPerAddress = 8;
inline constexpr int kSignInConnectsPerAddress = 2;

class TRequestScheduler {
 public:
  TRequestScheduler(int workers, int workerSharePercent, int outsideWorkers, int tenantOutsideMax);
  ~TRequestScheduler();
  TRequestScheduler(const TRequestScheduler&) = delete;
  TRequestScheduler& operator=(const TRequestScheduler&) = delete;

  boost::asio::io_context& Io() { return FIo; }

  // A line of `tenant` on a request worker. True: it may run now and must
  // LeaveWorker afterwards. False: `granted` runs once a worker of the
  // tenant's share passes to it (held then, left the same way).
  bool EnterWorker(const std::string& tenant, std::function<void()> granted);
  void LeaveWorker(const std::string& tenant);

  // `job` on the outside-call pool, in the share of `tenant`.
  void SubmitOutside(const std::string& tenant, std::function<void()> job);
  // A sign-in line of the client at `peer` on the sign-in lane; its
  // PostgreSQL connects take places of `peer`.
  void SubmitSignIn(const std::string& peer, std::function<void()> job);

  void Start();
  // Lets the queued outside calls end (each on its own time-out), then stops
  // the workers. Idempotent.
  void Stop();

 private:
  const int FWorkerCount;
  std::unique_ptr<TFairShare> FWorkerShare;  // request workers per tenant database
  boost::asio::io_context FIo;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FWork;
  std::unique_ptr<TOutsideCallPool> FOutside;
  std::unique_ptr<TOutsideCallPool> FSignIn;
  std::unique_ptr<TConnectGate> FSignInConnects;  // per peer address
  std::vector<std::thread> FWorkers;
  bool FStopped = false;
};

}  // namespace velmar
