#include "Core/uConnectGate.h"

#include <algorithm>

namespace velmar {

namespace {

// The gate and key of this thread's open scope.
thread_local TConnectGate* tGate = nullptr;
thread_local std::string tKey;

}  // namespace

TConnectGate::TConnectGate(int perKey) : FPerKey(std::max(1, perKey)) {}

TConnectGate::TScope::TScope(TConnectGate& gate, std::string key) {
  tGate = &gate;
  tKey = std::move(key);
}

TConnectGate::TScope::~TScope() {
  tGate = nullptr;
  tKey.clear();
}

TConnectGate::TPlace::TPlace() {
  if (!tGate) return;
  tGate->Take(tKey);
  FGate = tGate;
  FKey = tKey;
}

TConnectGate::TPlace::~TPlace() {
  if (FGate) FGate->Give(FKey);
}

void TConnectGate::Take(const std::string& key) {
  std::unique_lock<std::mutex> lk(FLock);
  FFreed.wait(lk, [&] {
    auto it = FRunning.find(key);
    return it == FRunning.end() || it->second < FPerKey;
  });
  ++FRunning[key];
}

void TConnectGate::Give(const std::string& key) {
  {
    std::lock_guard<std::mutex> lk(FLock);
    auto it = FRunning.find(key);
    if (it == FRunning.end()) return;
    if (--it->second == 0) FRunning.erase(it);
  }
  FFreed.notify_all();
}

}  // namespace velmar
