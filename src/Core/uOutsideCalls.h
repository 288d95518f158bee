#pragma once
// The outside-call pool: a bounded set of threads that run the requests whose
// commands may wait on an outside service (postal-code and plate lookups,
// later the fiscal service, TEF, e-mail, bank billing). A request worker
// hands such a line over and goes on with other connections at once, so a
// slow service holds one of these threads, never a request worker.
//
// The queue is bounded; Submit waits while it is full, so no job is refused
// or lost. Each connection has at most one job queued or running, so with the
// default sizes Submit does not wait in practice.
//
// Jobs carry the key of their tenant database: one key runs on at most its
// share of the threads at once (a TEF proxy that never answers holds half of
// them, not all); its further jobs wait in the key's own queue.

#include "Core/uFairShare.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmar {

inline constexpr int kDefaultOutsideWorkers = 16;
inline constexpr int kMinOutsideWorkers = 1;
inline constexpr int kMaxOutsideWorkers = 256;

class TOutsideCallPool {
 public:
  // threads is clamped to 1..256; queueCapacity to at least 1; one key runs
  // on at most sharePercent of the threads (at least one).
  TOutsideCallPool(int threads, size_t queueCapacity, int sharePercent = 100);
  // Runs every job still queued, then joins the threads.
  ~TOutsideCallPool();
  TOutsideCallPool(const TOutsideCallPool&) = delete;
  TOutsideCallPool& operator=(const TOutsideCallPool&) = delete;

  // Queues a job; waits while the queue is full. A job must not throw
  // (whatever it throws is dropped). After Stop the job runs at once on the
  // caller's thread.
  void Submit(std::function<void()> job) { Submit(std::string(), std::move(job)); }
  void Submit(const std::string& key, std::function<void()> job);
  // Lets the queued jobs run, then joins the threads. Idempotent.
  void Stop();

  int ThreadCount() const { return static_cast<int>(FThreads.size()); }
  size_t Pending();
  int Share() const { return FShare.Limit(); }

 private:
  void Run();
  // Queues a job whose key holds a slot; waitForRoom is false for a job
  // handed over by a finishing one (its room was counted when it came).
  void Push(std::function<void()> job, bool waitForRoom);

  const size_t FCapacity;
  std::mutex FLock;  // guards FQueue, FStopping
  std::condition_variable FNotEmpty;
  std::condition_variable FNotFull;
  std::deque<std::function<void()>> FQueue;
  bool FStopping = false;
  std::vector<std::thread> FThreads;  // fixed after construction
  TFairShare FShare;
};

}  // namespace velmar
