#include "Core/uOutsideCalls.h"

#include <algorithm>

namespace velmar {

TOutsideCallPool::TOutsideCallPool(int threads, size_t queueCapacity, int sharePercent)
    : FCapacity(std::max<size_t>(queueCapacity, 1)),
      FShare(ShareOf(std::clamp(threads, kMinOutsideWorkers, kMaxOutsideWorkers), sharePercent)) {
  const int n = std::clamp(threads, kMinOutsideWorkers, kMaxOutsideWorkers);
  FThreads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) FThreads.emplace_back([this] { Run(); });
}

TOutsideCallPool::~TOutsideCallPool() { Stop(); }

void TOutsideCallPool::Submit(const std::string& key, std::function<void()> job) {
  // The job gives its key's slot back when it ends; the key's next job
  // (if one waits) is queued then.
  auto withShare = [this, key, job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // what the job holds goes before the next one runs
    FShare.Leave(key);
  };
  auto shared = std::make_shared<std::function<void()>>(std::move(withShare));
  if (FShare.Enter(key, [this, shared] { Push(std::move(*shared), false); })) Push(std::move(*shared), true);
}

void TOutsideCallPool::Push(std::function<void()> job, bool waitForRoom) {
  {
    std::unique_lock<std::mutex> lk(FLock);
    if (waitForRoom) FNotFull.wait(lk, [this] { return FStopping || FQueue.size() < FCapacity; });
    if (!FStopping) {
      FQueue.push_back(std::move(job));
      lk.unlock();
      FNotEmpty.notify_one();
      return;
    }
  }
  // Stopped: nobody is left to take it, and it must still run (its
  // connection waits for it to close).
  try {
    job();
  } catch (...) {
  }
}

void TOutsideCallPool::Stop() {
  {
    std::lock_guard<std::mutex> lk(FLock);
    if (FStopping && FThreads.empty()) return;
    FStopping = true;
  }
  FNotEmpty.notify_all();
  FNotFull.notify_all();
  for (auto& t : FThreads)
    if (t.joinable()) t.join();
  FThreads.clear();
}

size_t TOutsideCallPool::Pending() {
  std::lock_guard<std::mutex> lk(FLock);
  return FQueue.size();
}

void TOutsideCallPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lk(FLock);
      FNotEmpty.wait(lk, [this] { return FStopping || !FQueue.empty(); });
      if (FQueue.empty()) return;  // stopping, and nothing left to run
      job = std::move(FQueue.front());
      FQueue.pop_front();
    }
    FNotFull.notify_one();
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace velmar
