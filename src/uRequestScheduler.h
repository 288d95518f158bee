#pragma once
// Where the lines of connections run: the request workers, the outside-call
// pool for lines whose module calls outside services, and the sign-in lane
// for sign-in lines, whatever their connection has presented (sign-ins
// connect to a database that may be slow, refusing or made up).
//
// Each request worker owns an io_context that it runs alone; a connection
// belongs to one of them from its accept (the one holding the fewest
// connections), and its strand, socket and timer are that context's. A
// line is read, run and answered by the thread that saw its socket become
// readable: no other thread is woken for it.
//
// A worker running a line never holds another connection's line: while
// every thread of its context is inside a line (TLine), whatever else the
// context must do is watched, and the context is lent to a spare thread the
// moment there is something:
//   - a socket of another connection of the context became readable: every
//     client socket is registered, edge-triggered, in the context's canary
//     (an epoll set of its own), which the watcher thread waits on while
//     all the context's threads are inside lines, and which a line looks at
//     as it starts (what arrived before it);
//   - a handler posted to the context from another thread (Post: a grant of
//     the tenant's share, an outside call's reply, the watch's Kill);
//   - a timer armed or a reply being written to a slow peer in the context
//     (Armed): the context is lent for every line while any is.
// The spare thread runs the context beside its worker and goes back to the
// spares once no line of the context runs (a busy context keeps it); a
// context whose spares are inside lines too is lent another, so several
// lines of one worker may wait on PostgreSQL at once while its other
// connections are still served. Spares are started on demand, at most as
// many as there are workers, and kept until the server stops: an idle
// spare sleeps, and so does the watcher while no line runs. A newcomer goes
// to the worker holding the fewest connections, so that up to one
// connection per worker nothing is watched at all, and a line costs no
// system call beyond its own reads, writes and PostgreSQL's.
//
// A line beyond its tenant's share parks (below); a thread giving the slot
// back at the end of its batch passes it to a parked line of its own
// worker's connections when there is one (within TFairShare's bound), else
// to the oldest, and runs that line next itself (RunNext), whichever
// worker's connection it is: a line wakes no other thread for its turn. The
// line counts in the context of the thread that runs it (TLine), so that
// context is lent while it runs; its connection's socket and timer stay in
// its own worker's context (uVelmarConnection says how the connection is
// handed over).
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
// Threads: the request workers and the spares run the contexts, one
// handler at a time, and after each the jobs it left them (RunNext);
// Enter/Leave, Submit, TLine and Armed are called from them (a grant runs on
// the thread that leaves); Pick and Watch from the accept thread; Post and
// Forget from any thread; Start and Stop from the main thread only.
//
// Lock order: the list of the sockets whose peers left, then a context's
// lock, then the spares' lock.

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmar {

class TClientGone;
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

  int Workers() const { return FWorkerCount; }
  boost::asio::io_context& Io(int worker);
  // The worker holding the fewest connections (the next one accepted goes there).
  int Pick() const;
  // A connection's socket `fd` joins (Watch) or leaves (Forget) `worker`.
  void Watch(int worker, int fd);
  void Forget(int worker, int fd);

  // `handler` on `executor` (a strand of `worker`'s context), from any
  // thread: the context is lent if every thread of it is inside a line.
  template <class Executor, class Handler>
  void Post(int worker, const Executor& executor, Handler&& handler) {
    TContext& c = *FContexts[static_cast<size_t>(worker)];
    c.Posted.fetch_add(1);
    boost::asio::post(executor, [&c, h = std::forward<Handler>(handler)]() mutable {
      c.Posted.fetch_sub(1);
      h();
    });
    Nudge(c);
  }

  // The request worker whose context this thread runs (its own worker, or a
  // spare while lent to it); -1 on any other thread.
  static int ThisWorker();
  // `job` on this thread once its current handler has returned, before it
  // looks for anything else; false (nothing done) on a thread that runs no
  // request worker's context.
  static bool RunNext(std::function<void()> job);

  // A timer armed, or a reply written to a slow peer, in `worker`'s context
  // (+1 when it begins, -1 when it ends): its lines lend the context meanwhile.
  void Armed(int worker, int delta);

  // Around a line of a connection of `worker`'s context, run by this
  // thread; `fd` is the line's own socket (what arrives on it waits for the
  // line anyway). The line counts in the context of the thread that runs it
  // (a granted line may run on the thread that gave the slot back).
  class TLine {
   public:
    TLine(TRequestScheduler& s, int worker, int fd);
    ~TLine();
    TLine(const TLine&) = delete;
    TLine& operator=(const TLine&) = delete;

   private:
    TRequestScheduler& FScheduler;
    const int FWorker;
    const int FFd;
  };

  // A line of `tenant` on request worker `worker`. True: it may run now and
  // must LeaveWorker afterwards. False: `granted` runs once a worker of the
  // tenant's share passes to it (held then, left the same way).
  bool EnterWorker(const std::string& tenant, int worker, std::function<void()> granted);
  // EnterWorker when a worker of the share is free now; false: nothing held, nothing queued.
  bool TryEnterWorker(const std::string& tenant);
  // `next`: the worker whose thread takes the next line at once (the leaver
  // at the end of its batch), -1 for none: a waiter of that worker is
  // preferred, within the share's bound (TFairShare), so that its line runs
  // on the leaving thread, no other woken for it.
  void LeaveWorker(const std::string& tenant, int next = -1);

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
  struct TContext {
    explicit TContext(int index);
    ~TContext();
    const int Index;
    boost::asio::io_context Io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work;
    const int Canary;  // epoll set of the context's client sockets (edge-triggered)
    std::atomic<int> Connections{0};
    std::atomic<int> Posted{0};       // handlers posted from outside, not yet run
    std::atomic<int> Armed{0};        // timers and slow writes pending
    std::mutex Lock;                  // guards Runners, BusyFds, Lines, Watched, Wanted
    int Runners = 1;                  // threads running Io: its worker and the spares lent to it
    std::vector<int> BusyFds;         // the sockets of the lines its threads are inside
    std::vector<TClientGone*> Lines;  // beside BusyFds: the record of the thread inside each line
    bool Watched = false;             // the canary is armed in the watcher's set
    bool Wanted = false;              // a spare was asked for and has not come yet
  };

  void Nudge(TContext& c);
  // Under c.Lock: every thread of c is inside a line, and c has something
  // to do: a spare runs c beside them.
  void LendLocked(TContext& c);
  // `own`: the line's connection is of `c` (its socket is in c's canary).
  void Enter(TContext& c, int fd, bool own, TClientGone& line);
  void Leave(TContext& c, int fd);
  void SetWatched(TContext& c, bool on);  // under c.Lock
  // Under c.Lock: a socket of the canary other than the lines' own became
  // readable since it was last looked at.
  bool CanaryRang(TContext& c);
  void RunWorker(TContext& c);
  static void RunNextJobs();
  void RunSpare();
  void RunWatcher();
  // The watcher: the peer of socket `fd` reset or vanished. A read its line
  // has in flight is cancelled (SendCancel, off this thread), and a line of it
  // that starts later sends none (its client left before: TPeer::Gone).
  void PeerGone(int fd);
  // A line of `fd` just entered (c.Lock not held): its peer may have left already.
  void LeftBefore(int fd, TClientGone& line);

  const int FWorkerCount;
  std::unique_ptr<TFairShare> FWorkerShare;  // request workers per tenant database
  std::vector<std::unique_ptr<TContext>> FContexts;
  std::unique_ptr<TOutsideCallPool> FOutside;
  std::unique_ptr<TOutsideCallPool> FSignIn;
  std::unique_ptr<TConnectGate> FSignInConnects;  // per peer address
  std::vector<std::thread> FWorkers;

  // The watcher: waits on the canaries of the contexts whose threads are all
  // inside lines, on FWake (Stop), and on every client socket for its error
  // or hang-up only (Watch): a peer that resets wakes it, nothing else does.
  const int FWatchSet;
  const int FWake;
  std::thread FWatcher;
  // By descriptor: a client socket watched now (Watch until Forget), and
  // whether its peer left (PeerGone), until its connection forgets it. An
  // event fetched before its socket was forgotten is judged after: by then
  // the number may be a socket the server shut itself before closing it, or
  // any other descriptor, which is nobody's client. One slot a descriptor:
  // a flood's accepts, closes and hang-ups cost the same however many.
  enum class TPeer : uint8_t { Unwatched, Watched, Gone };
  std::mutex FGoneLock;  // guards FPeers; held by PeerGone throughout, and by Watch and Forget
  std::vector<TPeer> FPeers;
  std::atomic<int> FGoneCount{0};           // the sockets Gone, looked at without the lock by every line
  void SetPeerLocked(int fd, TPeer state);  // under FGoneLock, fd within FPeers

  // The spares.
  std::mutex FSpareLock;  // guards FSpareThreads, FIdle, FAssigned, FStopping
  std::condition_variable FSpareCv;
  std::vector<std::thread> FSpareThreads;
  int FIdle = 0;                     // spares waiting for a context
  std::vector<TContext*> FAssigned;  // contexts lent, not yet taken by a spare
  bool FStopping = false;
  bool FStopped = false;
};

}  // namespace velmar
