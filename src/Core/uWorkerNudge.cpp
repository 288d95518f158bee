#include "Core/uWorkerNudge.h"

namespace velmar {

namespace {

thread_local TWorkerNudge* tNudge = nullptr;  // the watch this thread is a worker of
thread_local int tSlot = -1;

uint64_t NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

constexpr uint64_t kParkAfterUs = 1000000;  // no line for a second: the watch sleeps
// A line that starts within this of the worker's last line's end came
// straight after it: the worker is running a backlog.
constexpr uint64_t kGapUs = 100;

}  // namespace

TWorkerNudge::TWorkerNudge(int workers, std::function<void()> wake, std::chrono::microseconds after)
    : FCount(workers < 1 ? 1 : workers),
      FWake(std::move(wake)),
      FAfter(after.count() < 100 ? std::chrono::microseconds(100) : after),
      FSlots(std::make_unique<TSlot[]>(static_cast<size_t>(FCount))) {}

TWorkerNudge::~TWorkerNudge() { Stop(); }

void TWorkerNudge::Start() {
  std::lock_guard<std::mutex> g(FLock);
  if (FThread.joinable() || FStopping) return;
  FThread = std::thread([this] { Run(); });
}

void TWorkerNudge::Stop() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
  }
  FCv.notify_all();
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TWorkerNudge::BindThread(int slot) {
  if (slot < 0 || slot >= FCount) return;
  tNudge = this;
  tSlot = slot;
}

TWorkerNudge::TBusy::TBusy(TWorkerNudge& nudge) {
  if (tNudge != &nudge) return;
  TSlot& s = nudge.FSlots[static_cast<size_t>(tSlot)];
  if (s.BusySince.load(std::memory_order_relaxed) != 0) return;  // nested
  const uint64_t now = NowUs();
  const uint64_t last = s.LastEnd.load(std::memory_order_relaxed);
  s.BusySince.store(now);  // before LineStarted reads FParked: the watch sees one or the other
  FNudge = &nudge;
  FSlot = tSlot;
  if (last == 0 || now - last > kGapUs) {
    s.RunAsked = false;  // the worker was idle before this line
  } else if (!s.RunAsked) {
    // Lines back to back: others may be queued behind this one.
    s.RunAsked = true;
    nudge.AskWake();
    return;
  }
  nudge.LineStarted();
}

TWorkerNudge::TBusy::~TBusy() {
  if (!FNudge) return;
  TSlot& s = FNudge->FSlots[static_cast<size_t>(FSlot)];
  s.LastEnd.store(NowUs(), std::memory_order_relaxed);
  s.BusySince.store(0, std::memory_order_relaxed);
}

void TWorkerNudge::LineStarted() {
  // Only the first line after a quiet second pays for waking the watch.
  if (!FParked.load()) return;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (!FParked.exchange(false)) return;
  }
  FCv.notify_one();
}

void TWorkerNudge::AskWake() {
  // A worker cannot wake another itself: what it posts stays in its own
  // queue in single-thread mode. The watch posts from outside.
  {
    std::lock_guard<std::mutex> g(FLock);
    ++FAsked;
    FParked = false;
  }
  FCv.notify_one();
}

bool TWorkerNudge::AnyBusy() const {
  for (int i = 0; i < FCount; ++i)
    if (FSlots[static_cast<size_t>(i)].BusySince.load() != 0) return true;
  return false;
}

void TWorkerNudge::Run() {
  uint64_t lastBusy = NowUs();
  std::unique_lock<std::mutex> lk(FLock);
  while (!FStopping) {
    const uint64_t now = NowUs();
    const uint64_t after = static_cast<uint64_t>(FAfter.count());
    int due = FAsked;
    FAsked = 0;
    for (int i = 0; i < FCount; ++i) {
      TSlot& s = FSlots[static_cast<size_t>(i)];
      const uint64_t since = s.BusySince.load(std::memory_order_relaxed);
      if (since == 0) continue;
      lastBusy = now;
      if (since != s.LineWoken && now >= since + after) {
        s.LineWoken = since;
        ++due;
      }
    }
    if (due > 0) {
      lk.unlock();
      for (int i = 0; i < due; ++i) FWake();
      lk.lock();
      lastBusy = NowUs();
      continue;
    }
    if (now - lastBusy >= kParkAfterUs) {
      FParked.store(true);
      if (AnyBusy()) {  // a line started while we looked
        FParked.store(false);
        lastBusy = now;
        continue;
      }
      FCv.wait(lk, [this] { return FStopping || !FParked.load() || FAsked > 0; });
      lastBusy = NowUs();
      continue;
    }
    FCv.wait_for(lk, FAfter, [this] { return FStopping || FAsked > 0; });
  }
}

}  // namespace velmar
