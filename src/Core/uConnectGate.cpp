/*
 * Counts running connects per key under one mutex and makes a connect over the limit wait. TScope
 * leaves the gate and key in thread-local variables. TPlace, made on the same thread, picks them
 * up, takes a place and gives it back when destroyed.
 */
#include "Core/uConnectGate.h"

#include <algorithm>
#include <chrono>

namespace velmar {

namespace {

// The gate and key of this thread's open scope.
thread_local TConnectGate* tGate = nullptr;
thread_local std::string tKey;
thread_local uint64_t tWaitedMs = 0;  // of the open scope

}  // namespace

// A limit of 0 would let no connect through, so it is raised to 1.
TConnectGate::TConnectGate(int perKey) : FPerKey(std::max(1, perKey)) {}

TConnectGate::TScope::TScope(TConnectGate& gate, std::string key) {
  tGate = &gate;
  tKey = std::move(key);
  tWaitedMs = 0;
}

TConnectGate::TScope::~TScope() {
  tGate = nullptr;
  tKey.clear();
  tWaitedMs = 0;
}

uint64_t TConnectGate::WaitedMs() { return tGate ? tWaitedMs : 0; }

TConnectGate::TPlace::TPlace() {
  if (!tGate) return;
  tGate->Take(tKey);
  // Kept so that the place returns to its own gate and key even if the scope closes first.
  FGate = tGate;
  FKey = tKey;
}

TConnectGate::TPlace::~TPlace() {
  if (FGate) FGate->Give(FKey);
}

void TConnectGate::Take(const std::string& key) {
  const auto free = [&] {
    auto it = FRunning.find(key);
    return it == FRunning.end() || it->second < FPerKey;
  };
  std::unique_lock<std::mutex> lk(FLock);
  if (!free()) {
    const auto since = std::chrono::steady_clock::now();
    FFreed.wait(lk, free);
    tWaitedMs += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
  }
  ++FRunning[key];
}

void TConnectGate::Give(const std::string& key) {
  {
    std::lock_guard<std::mutex> lk(FLock);
    auto it = FRunning.find(key);
    if (it == FRunning.end()) return;
    if (--it->second == 0) FRunning.erase(it);
  }
  // Waiters of all keys share FFreed: notify_one could wake one whose key is still full.
  FFreed.notify_all();
}

}  // namespace velmar
