#pragma once
// Known peers and strangers, the way a shop's network is seen from here. A
// peer address is known for a while once a station there signed in: a token
// issued to a sign-in from that address was then presented on a line, for
// whatever tenant. Every other peer is a stranger. What strangers do costs
// only strangers: admission gives up theirs first and never a known peer's
// for them (see uAdmission.h). Strangers are also counted per network block
// (/24 for IPv4, /64 for IPv6 by default), since whoever holds one address of
// a block holds the whole block as easily.
//
// No I/O; a lock of its own, so any thread may ask. One instance serves the
// whole process, keyed by peer address (KnownPeers()).
//
//   TKnownPeers peers({7 * kDayMs, 65536});
//   peers.SignedIn("203.0.113.7", now);         // its token came back on a line
//   if (!peers.IsKnown(address, now)) ...       // a stranger
//   peers.BlockOf("203.0.113.7");               // "203.0.113.0/24"
//
// The table holds at most MaxEntries addresses: when full, the one that
// signed in longest ago goes first. An entry lapses KnownForMs after its
// last sign-in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmar {

inline constexpr uint64_t kDayMs = 24ull * 60 * 60 * 1000;

class TKnownPeers {
 public:
  struct TSettings {
    uint64_t KnownForMs = 7 * kDayMs;  // set in days
    size_t MaxEntries = 65536;
    int BlockPrefixV4 = 24;
    int BlockPrefixV6 = 64;
  };

  explicit TKnownPeers(TSettings settings);

  // A token issued to a sign-in from `address` was presented on a line at `nowMs`.
  void SignedIn(const std::string& address, uint64_t nowMs);
  // A station at `address` signed in within KnownForMs before `nowMs`.
  bool IsKnown(const std::string& address, uint64_t nowMs) const;
  // The network block `address` lies in, as "203.0.113.0/24" or
  // "2001:db8::/64"; an IPv4-mapped IPv6 address counts as its IPv4 one. A
  // text that is no address is its own block.
  std::string BlockOf(const std::string& address) const;

  const TSettings& Settings() const { return FSettings; }
  size_t Size() const;

 private:
  void DropLapsed(uint64_t nowMs);  // under FLock

  // Fixed at construction.
  const TSettings FSettings;

  mutable std::mutex FLock;                           // guards FLast and FByAge
  std::unordered_map<std::string, uint64_t> FLast;    // address -> its last sign-in
  std::set<std::pair<uint64_t, std::string>> FByAge;  // (its last sign-in, address): the first goes first
};

// The process's table. The server builds it from its settings before it
// accepts anybody (the first call's settings hold; a call without any, or
// before the server's, gets the defaults).
TKnownPeers& KnownPeers(const TKnownPeers::TSettings* first = nullptr);

}  // namespace velmar
