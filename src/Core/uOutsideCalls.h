#pragma once
// A lane of threads for lines that may wait on something outside the
// server: the outside-call pool (postal-code and plate lookups, the fiscal
// service, TEF, e-mail, bank billing), and the sign-in lane (a sign-in
// connects to a database the client names, which may be slow, refusing or
// made up). A request worker hands such a line over and goes on with other
// connections at once, so a slow service holds one of these threads, never
// a request worker.
//
// Jobs carry a key (a tenant database, or a peer address on the sign-in
// lane): one key runs at most `perKey` jobs at once, its further jobs wait in
// the key's own queue, holding no thread. A free thread takes the next job
// of the key that has the fewest jobs running, keys with as many in the
// order they became ready: the keys take turns, one job each, and a key
// with jobs running never stands in front of one with fewer. So a flood
// from some keys costs another key at most the jobs already running, never
// the flood's queue. Threads start on demand up to `maxThreads` and end
// after a minute without work; with perKey below maxThreads, keys whose
// calls all hang leave threads for every other key.
//
//   TOutsideCallPool pool(256, 8);
//   pool.Submit("velmar_demo", [] { /* a TEF call */ });
//
// No job is refused or lost; each connection has at most one job queued or
// running, so the queues stay as small as the number of connections.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmar {

inline constexpr int kDefaultOutsideWorkers = 256;
inline constexpr int kMinOutsideWorkers = 1;
inline constexpr int kMaxOutsideWorkers = 1024;
inline constexpr int kDefaultTenantOutsideMax = 8;
inline constexpr int kDefaultOutsideDestinationShare = 50;

// The key of the job running on this thread (a tenant database on the
// outside-call pool, a peer address on the sign-in lane); empty on any
// other thread.
const std::string& CurrentOutsideKey();

class TOutsideCallPool {
 public:
  // maxThreads is clamped to 1..1024, perKey to at least 1.
  TOutsideCallPool(int maxThreads, int perKey, std::chrono::milliseconds idleEnd = std::chrono::minutes(1));
  // Runs every job still queued, then joins the threads.
  ~TOutsideCallPool();
  TOutsideCallPool(const TOutsideCallPool&) = delete;
  TOutsideCallPool& operator=(const TOutsideCallPool&) = delete;

  // Queues a job of `key`. A job must not throw (whatever it throws is
  // dropped). After Stop the job runs at once on the caller's thread.
  void Submit(const std::string& key, std::function<void()> job);
  // Lets the queued jobs run, then joins the threads. Idempotent.
  void Stop();

  // On a thread of a pool, while its job waits for something other than the
  // pool (a place at a destination service): the job's key place and its
  // thread's count go back to the pool until the end of the scope, so the
  // key's next job and the other keys run meanwhile; the key may then run
  // one more job than its share for as long as the two overlap. Elsewhere it
  // does nothing.
  //
  // The waiting job keeps its thread parked: the call it waits to make is
  // deep in its command's stack, which cannot be set aside without it. So
  // parked threads are bounded instead: a key parks at most `perKey` of
  // them (and the pool at most `maxThreads`); a job that would go beyond
  // waits in its key's place, and the key's further jobs wait in its queue
  // holding no thread. One key thus holds at most 2 x perKey threads, however
  // many of its connections call a slow service at once; the bound costs
  // only that key (its calls to other services wait for its flood to drain),
  // never another key.
  class TStepAside {
   public:
    TStepAside();
    ~TStepAside();
    TStepAside(const TStepAside&) = delete;
    TStepAside& operator=(const TStepAside&) = delete;
    // True on a thread of a pool.
    static bool Possible();

   private:
    TOutsideCallPool* FPool = nullptr;  // the pool it stepped aside from, if it did
  };

  int PerKey() const { return FPerKey; }
  int MaxThreads() const { return FMaxThreads; }
  int ThreadCount();
  size_t Pending();  // jobs queued, of every key
  int Running(const std::string& key);
  int Parked(const std::string& key);

 private:
  // A ready key and the number of its turn: lower numbers go first.
  using TReadyList = std::list<std::pair<uint64_t, std::string>>;
  struct TKeyState {
    int Running = 0;
    int Aside = 0;              // its jobs parked by TStepAside, at most FPerKey
    bool Ready = false;         // in FReady[ReadyAt]
    int ReadyAt = 0;            // the running count it was filed under
    uint64_t TurnNo = 0;        // while Ready
    TReadyList::iterator Turn;  // its place there, while Ready
    std::deque<std::function<void()>> Jobs;
  };

  void Run();
  // Under FLock: files a key with jobs queued and a free place under its
  // running count, or takes it out. `newTurn`: behind every key (it became
  // ready, or has just had its turn); else it keeps its turn's number (a job
  // of it ended) and goes before the keys that became ready after it.
  void Refile(const std::string& key, TKeyState& s, bool newTurn);
  // Under FLock: the key whose job runs next; FReady must not be empty.
  std::string TakeNextKey();
  // False: the key (or the pool) has its bound of parked threads; the job
  // waits in its place.
  bool StepAside(const std::string& key);
  void StepBack(const std::string& key);
  // Under FLock: starts a thread when a job is ready and none is free.
  void StartThreadIfNeeded();
  void JoinEnded();  // not under FLock

  // Fixed after construction.
  const int FMaxThreads;
  const int FPerKey;
  const std::chrono::milliseconds FIdleEnd;

  std::mutex FLock;  // guards everything below
  std::condition_variable FWork;
  std::unordered_map<std::string, TKeyState> FKeys;  // keys with a job queued or running only
  // Keys with a job queued and a free place, by their running count, each
  // list in turn order (perKey lists).
  std::vector<TReadyList> FReady;
  size_t FReadyKeys = 0;  // in all of FReady
  uint64_t FTurns = 0;    // numbers given to turns
  size_t FPending = 0;
  int FIdle = 0;   // threads waiting for work
  int FAside = 0;  // threads whose job stepped aside: not counted against FMaxThreads, at most it
  bool FStopping = false;
  std::unordered_map<std::thread::id, std::thread> FThreads;  // running
  std::vector<std::thread> FEnded;                            // ended on their own, not yet joined
};

// Outside calls in flight per destination service ("host:port"), so that a
// service that hangs never holds the whole pool: one destination takes at
// most `PerDestination` calls at once, of every key together, and one key
// (a tenant database) at most `PerKeyDestination` of them, leaving the
// key's other places to its calls to other services.
//
// A call beyond either share waits for a call there to end while the
// service answers: on a thread of the outside-call pool it steps out of its
// key's place and of the pool's count meanwhile (TStepAside), so the key's
// calls to other services and every other key go on as if it were still
// queued. A call is judged by the time it has run since it entered its
// place: its hang moment (half its time-out) is stamped when it enters, so
// the time it waited for a place never counts as running.
//
// A service is judged hanging for a key from the calls that run there and
// the answers they got, never from calls still waiting:
//   - a key with calls in flight there, by its own calls: every one past its
//     hang moment and no answer to the key within the new call's threshold
//     (a service stuck on one tenant's documents refuses only that tenant);
//   - a key with no call in flight there is never judged hanging: another
//     tenant's calls that hang there never refuse it (its own calls, once
//     they pass their hang moment unanswered, do; so a hanging service
//     holds at most the key's share of its threads until then);
//   - calls of no key, by every call in flight there: every one past its
//     hang moment and no answer to anybody within the new call's threshold.
// While it hangs for a key, that key's further calls, waiting or new, are
// refused at once, naming the service: while a card provider hangs, the
// fiscal service and the postal-code lookup of every tenant, its customers
// included, are still served, and a burst to a healthy service is served
// whole, however long its calls wait for their places.
//
//   | state of the destination for the key            | a new call             |
//   | room in both shares, not hanging                | enters                 |
//   | a share full, not hanging                       | waits for a place      |
//   | hanging (above)                                 | refused, service named |
//
//   TDestinationGate::TClock::time_point hangAt;
//   if (std::string no = OutsideDestinations().Enter("tef:8002", key, std::chrono::seconds(15), &hangAt);
//       !no.empty()) refuse(no);
//   bool answered = ... the call ...;
//   OutsideDestinations().Leave("tef:8002", key, hangAt, answered);
class TDestinationGate {
 public:
  using TClock = std::chrono::steady_clock;
  struct TLimits {
    int PerDestination = 1;
    int PerKeyDestination = 1;
  };
  // `sharePercent` of the pool's threads, and all of one key's calls but
  // one, always fewer than either (at least 1), so a full destination
  // leaves room.
  static TLimits LimitsFor(int workers, int keyMax, int sharePercent);

  explicit TDestinationGate(TLimits limits) : FLimits(limits) {}
  TDestinationGate(const TDestinationGate&) = delete;
  TDestinationGate& operator=(const TDestinationGate&) = delete;

  void SetLimits(TLimits limits);
  // Empty: the caller holds a place of `destination` (and of `key` there,
  // unless key is empty) since now, and `*hangAt` is its hang moment (now +
  // `threshold`); it must Leave with the same moment. Otherwise the
  // refusal, naming the destination. Beyond a share the call waits on a
  // pool thread (stepping aside) and is refused elsewhere.
  std::string Enter(const std::string& destination, const std::string& key, std::chrono::milliseconds threshold,
                    TClock::time_point* hangAt);
  // `answered`: the service answered the call (any answer, an error
  // status included); a call that failed in transport did not.
  void Leave(const std::string& destination, const std::string& key, TClock::time_point hangAt, bool answered);
  int Running(const std::string& destination);
  int Waiting(const std::string& destination);

 private:
  // Calls in flight and the last answer, of a destination or of one key there.
  struct TCalls {
    std::multiset<TClock::time_point> HangAts;  // one a call in flight
    TClock::time_point LastAnswer{};            // epoch: none yet
    // Every call past its hang moment and no answer within `window`.
    bool Hanging(TClock::time_point now, std::chrono::milliseconds window) const;
    // When Hanging may turn true without a call ending.
    TClock::time_point HangsAt(std::chrono::milliseconds window) const;
  };
  struct TDestination {
    TCalls Calls;
    int Waiting = 0;
  };
  enum class TVerdict { Enter, Wait, Hanging, ServiceFull, KeyFull };
  // Under FLock. The calls a key is judged by: its own there; none
  // (nullptr) when it has none in flight; every call there for no key.
  const TCalls* JudgedBy(const std::string& destination, const std::string& key);
  TVerdict Judge(const std::string& destination, const std::string& key, TClock::time_point now,
                 std::chrono::milliseconds window);
  // Takes a place from now; returns the call's hang moment.
  TClock::time_point Take(const std::string& destination, const std::string& key, std::chrono::milliseconds window);
  std::string RefusalText(TVerdict verdict, const std::string& destination) const;

  // Never held with a pool's lock: a waiting call steps aside before it
  // takes this one again.
  std::mutex FLock;               // guards everything below
  std::condition_variable FLeft;  // a call ended somewhere
  TLimits FLimits;
  std::unordered_map<std::string, TDestination> FDestinations;  // with a call in flight or waiting only
  std::unordered_map<std::string, TCalls> FKeyCalls;            // key + "\n" + destination, with a call in flight only
};

// The gate every outgoing HTTP call of the process passes; its limits are
// those of the default pool until the server sets its own.
TDestinationGate& OutsideDestinations();

}  // namespace velmar
