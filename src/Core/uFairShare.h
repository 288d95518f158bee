#pragma once
// Fair shares of a bounded set of threads between tenants: one key (a tenant
// database) holds at most `limit` of them at once. A holder beyond its share
// waits in its key's own queue, holding nothing; when a holder of that key
// leaves, the slot passes straight to the key's oldest waiter, whose grant
// runs then (outside the lock, on the leaving thread). Other keys never
// wait behind it.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmar {

// The number of threads one key may hold: `percent` of `threads`, at least 1
// (a percent out of 1..100 counts as 100).
int ShareOf(int threads, int percent);

class TFairShare {
 public:
  explicit TFairShare(int limit);
  TFairShare(const TFairShare&) = delete;
  TFairShare& operator=(const TFairShare&) = delete;

  // True: the caller holds a slot of `key` now and must Leave it. False: the
  // key is at its limit; `granted` runs once a slot passes to this waiter
  // (the slot is then held by the waiter and must be left the same way).
  bool Enter(const std::string& key, std::function<void()> granted);
  // Gives a slot of `key` back; the key's oldest waiter takes it.
  void Leave(const std::string& key);

  int Limit() const { return FLimit; }
  int Running(const std::string& key);
  size_t Waiting(const std::string& key);

 private:
  struct TKeyState {
    int Running = 0;
    std::deque<std::function<void()>> Waiters;
  };
  const int FLimit;
  std::mutex FLock;                                  // guards FKeys
  std::unordered_map<std::string, TKeyState> FKeys;  // keys with a holder or a waiter only
};

}  // namespace velmar
