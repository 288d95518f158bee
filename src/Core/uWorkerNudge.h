#pragma once
// Wakes one more request worker when a line has run for a while, or when a
// worker starts lines back to back (a backlog).
//
// The request workers share one io_context run in single-thread mode: the
// worker that takes the sockets' events also runs their handlers, and no
// other worker is woken for every event (on a virtual machine each wake-up
// costs more than a whole short request). While a worker runs a long line
// (a slow statement, a large list, a row lock held by another session) the
// other connections' events would wait for it; this watch sees such a line
// after `after` and calls `wake` once for it, which lets one sleeping worker
// take the events meanwhile. A worker that starts a line right after the
// previous one ended is running a backlog: it asks the watch for a wake at
// once, once per such run.
//
// Each worker thread binds its slot once (BindThread); a line marks its
// slot busy for its whole run (TBusy). The watch ticks every `after` while
// lines ran in the last second and sleeps otherwise, so an idle server does
// not wake.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velmar {

class TWorkerNudge {
 public:
  TWorkerNudge(int workers, std::function<void()> wake, std::chrono::microseconds after);
  ~TWorkerNudge();
  TWorkerNudge(const TWorkerNudge&) = delete;
  TWorkerNudge& operator=(const TWorkerNudge&) = delete;

  void Start();
  void Stop();  // idempotent

  // The calling thread is worker `slot` (0-based) from now on.
  void BindThread(int slot);

  // Marks the calling worker busy while it lives; nested marks count once.
  // On a thread that is not a bound worker it does nothing.
  class TBusy {
   public:
    explicit TBusy(TWorkerNudge& nudge);
    ~TBusy();
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

   private:
    TWorkerNudge* FNudge = nullptr;  // null: not the outermost mark of a bound worker
    int FSlot = -1;
  };

 private:
  // Times in µs on the steady clock.
  struct TSlot {
    std::atomic<uint64_t> BusySince{0};  // the current line's start; 0: none
    std::atomic<uint64_t> LastEnd{0};    // end of the worker's last line
    bool RunAsked = false;               // asked for a wake in this run of back-to-back lines; worker only
    uint64_t LineWoken = 0;              // BusySince already woken for; watch thread only
  };
  void Run();
  void LineStarted();
  void AskWake();
  bool AnyBusy() const;

  // Fixed after construction.
  const int FCount;
  const std::function<void()> FWake;
  const std::chrono::microseconds FAfter;
  const std::unique_ptr<TSlot[]> FSlots;

  std::atomic<bool> FParked{false};  // the watch sleeps until a line starts

  std::mutex FLock;  // guards FStopping, FAsked, the watch's sleep
  std::condition_variable FCv;
  bool FStopping = false;
  int FAsked = 0;  // wakes asked by workers running lines back to back
  std::thread FThread;
};

}  // namespace velmar
