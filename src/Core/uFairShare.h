#pragma once
// Fair shares of a bounded set of threads between tenants: one key (a tenant
// database) holds at most `limit` of them at once. A holder beyond its share
// waits in its key's own queue, holding nothing; when a holder of that key
// leaves, the slot passes straight to one of the key's waiters, whose grant
// runs then (outside the lock, on the leaving thread). Other keys never
// wait behind it.
//
// The slot goes to the oldest waiter, except that a holder leaving from
// `place` (the request worker whose thread takes the next line at once)
// passes it to the oldest waiter of that same place: its line then runs on
// the leaving thread with no other thread woken. The oldest waiter is passed
// over so at most kMaxPassedOver times in a row; a waiter's wait grows by
// that many lines at most.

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

  static constexpr int kMaxPassedOver = 3;

  // True: the caller holds a slot of `key` now and must Leave it. False: the
  // key is at its limit; `granted` runs once a slot passes to this waiter
  // (the slot is then held by the waiter and must be left the same way).
  // `place`: where the waiter's line runs (-1: nowhere in particular).
  bool Enter(const std::string& key, std::function<void()> granted, int place = -1);
  // Enter without a place in the queue: false (nothing held, nothing
  // queued) when the key is at its limit. The common case, a free slot,
  // builds no waiter.
  bool TryEnter(const std::string& key);
  // Gives a slot of `key` back; the key's oldest waiter takes it, or the
  // oldest of `place` (>= 0: the leaving thread takes that one's line next).
  void Leave(const std::string& key, int place = -1);

  int Limit() const { return FLimit; }
  int Running(const std::string& key);
  size_t Waiting(const std::string& key);

 private:
  struct TWaiter {
    std::function<void()> Granted;
    int Place;
  };
  struct TKeyState {
    int Running = 0;
    int OldestPassedOver = 0;  // times the oldest waiter saw the slot go to another
    std::deque<TWaiter> Waiters;
  };
  // Keys left idle stay while there are no more than this many keys, so a
  // tenant's every line does not build and drop its entry.
  static constexpr size_t kKeptIdle = 64;

  const int FLimit;
  std::mutex FLock;                                  // guards FKeys
  std::unordered_map<std::string, TKeyState> FKeys;  // keys with a holder or a waiter, and a few idle ones
};

}  // namespace velmar
