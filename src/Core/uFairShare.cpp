/*
 * Counts slots and queues waiters per key, with one mutex over all keys. Enter and TryEnter take a
 * free slot; Leave hands it to a waiter or lowers the count. Each slot taken or granted needs one
 * Leave.
 */
#include "Core/uFairShare.h"

#include <algorithm>

namespace velmar {

int ShareOf(int threads, int percent) {
  if (percent < 1 || percent > 100) percent = 100;
  // Integer division rounds down: 8 threads at 30 percent give 2, and 3 at 10 give 0, raised to 1.
  return std::max(1, threads * percent / 100);
}

TFairShare::TFairShare(int limit) : FLimit(std::max(1, limit)) {}

bool TFairShare::Enter(const std::string& key, std::function<void()> granted, int place) {
  std::lock_guard<std::mutex> lk(FLock);
  TKeyState& s = FKeys[key];
  if (s.Running < FLimit) {
    ++s.Running;
    return true;
  }
  // Waiters exist only while the key is at its limit, so a newcomer cannot overtake them by
  // finding a free slot.
  s.Waiters.push_back({std::move(granted), place});
  return false;
}

bool TFairShare::TryEnter(const std::string& key) {
  std::lock_guard<std::mutex> lk(FLock);
  TKeyState& s = FKeys[key];
  if (s.Running >= FLimit) return false;
  ++s.Running;
  return true;
}

void TFairShare::Leave(const std::string& key, int place) {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lk(FLock);
    auto it = FKeys.find(key);
    if (it == FKeys.end()) return;
    TKeyState& s = it->second;
    if (!s.Waiters.empty()) {
      // The slot passes on: the running count stays.
      auto pick = s.Waiters.begin();
      // After three slots in a row went past the front waiter, the fourth goes to it whatever its
      // place.
      if (place >= 0 && pick->Place != place && s.OldestPassedOver < kMaxPassedOver) {
        const auto local = std::find_if(s.Waiters.begin() + 1, s.Waiters.end(),
                                        [place](const TWaiter& w) { return w.Place == place; });
        if (local != s.Waiters.end()) pick = local;
      }
      if (pick == s.Waiters.begin())
        s.OldestPassedOver = 0;
      else
        ++s.OldestPassedOver;
      next = std::move(pick->Granted);
      s.Waiters.erase(pick);
    } else {
      if (s.Running > 0) --s.Running;
      if (s.Running == 0) {
        // Idle: as a fresh entry would be.
        s.OldestPassedOver = 0;
        if (FKeys.size() > kKeptIdle) FKeys.erase(it);
      }
    }
  }
  // The grant may call back into this object, which would deadlock if FLock were still held.
  if (next) next();
}

int TFairShare::Running(const std::string& key) {
  std::lock_guard<std::mutex> lk(FLock);
  auto it = FKeys.find(key);
  return it == FKeys.end() ? 0 : it->second.Running;
}

size_t TFairShare::Waiting(const std::string& key) {
  std::lock_guard<std::mutex> lk(FLock);
  auto it = FKeys.find(key);
  return it == FKeys.end() ? 0 : it->second.Waiters.size();
}

}  // namespace velmar
