#pragma once
// Places for PostgreSQL connects, per key: a key (a peer address) runs at
// most `perKey` connects at once; a further connect of that key waits for a
// place, others pass at once. The sign-in lane opens a scope for the peer
// address of the line it runs, and every connect made on that thread within
// it (a pooled entry opened or rebuilt, the legacy role login) takes a place
// of that address: a sign-in that reuses pooled connections takes none.
//
//   TConnectGate gate(2);
//   TConnectGate::TScope scope(gate, "10.0.0.7");   // on the sign-in thread
//   ... TPgConnection::Connect(p) ...                // waits for a place of 10.0.0.7
//
// A waiting connect holds no lock of anyone else's; each place is held for
// one connect only, and a connect ends within its own time-out. The time
// the connects of a scope waited for places is the server's, not the
// client's (WaitedMs): the sign-in deadline gives it back.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmar {

class TConnectGate {
 public:
  explicit TConnectGate(int perKey);
  TConnectGate(const TConnectGate&) = delete;
  TConnectGate& operator=(const TConnectGate&) = delete;

  // Milliseconds the connects of this thread's open scope waited for a
  // place so far; 0 without a scope.
  static uint64_t WaitedMs();

  // While alive, the connects of this thread count for `key` on `gate`.
  // Scopes do not nest: the inner one ends the outer.
  class TScope {
   public:
    TScope(TConnectGate& gate, std::string key);
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;
  };

  // One connect of this thread: holds a place of the thread's key (when a
  // scope is open) until it goes.
  class TPlace {
   public:
    TPlace();
    ~TPlace();
    TPlace(const TPlace&) = delete;
    TPlace& operator=(const TPlace&) = delete;

   private:
    TConnectGate* FGate = nullptr;
    std::string FKey;
  };

 private:
  void Take(const std::string& key);
  void Give(const std::string& key);

  const int FPerKey;
  std::mutex FLock;  // guards FRunning
  std::condition_variable FFreed;
  std::unordered_map<std::string, int> FRunning;  // keys with a connect running only
};

}  // namespace velmar
