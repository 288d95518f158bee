/*
 * Remembers when each peer address last signed in, and reduces addresses to their network block.
 * FLast answers lookups by address and FByAge holds the same entries ordered by time, so both must
 * change together under FLock. SignedIn drops lapsed entries, then refreshes the address or evicts
 * the oldest ones to make room. BlockOf reads only the settings and takes no lock.
 */
#include "Core/uKnownPeers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace velmar {

namespace {

// Clears every bit of `bytes` past the first `prefix`.
void KeepPrefix(unsigned char* bytes, size_t size, int prefix) {
  for (size_t i = 0; i < size; ++i) {
    // With prefix 20, byte 2 keeps 20 - 16 = 4 bits: 0xFF00 >> 4 ends in 0xF0. Bytes before it
    // keep 8 bits, later ones 0.
    const int bitsHere = std::clamp(prefix - static_cast<int>(i * 8), 0, 8);
    bytes[i] &= static_cast<unsigned char>(0xFF00u >> bitsHere);
  }
}

}  // namespace

TKnownPeers::TKnownPeers(TSettings settings) : FSettings(settings) {}

void TKnownPeers::SignedIn(const std::string& address, uint64_t nowMs) {
  if (address.empty() || FSettings.MaxEntries == 0) return;
  std::lock_guard<std::mutex> lock(FLock);
  DropLapsed(nowMs);
  auto it = FLast.find(address);
  if (it != FLast.end()) {
    // The time is part of the set's key, so the pair is taken out under the old time before that
    // changes. An earlier `nowMs` never moves a sign-in back.
    FByAge.erase({it->second, address});
    it->second = std::max(it->second, nowMs);
    FByAge.insert({it->second, address});
    return;
  }
  while (FLast.size() >= FSettings.MaxEntries) {
    FLast.erase(FByAge.begin()->second);
    FByAge.erase(FByAge.begin());
  }
  FLast.emplace(address, nowMs);
  FByAge.insert({nowMs, address});
}

bool TKnownPeers::IsKnown(const std::string& address, uint64_t nowMs) const {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FLast.find(address);
  // Lapsed entries stay until the next SignedIn, so age is checked here too. The min makes a
  // sign-in later than `nowMs` age 0 instead of wrapping around.
  return it != FLast.end() && nowMs - std::min(nowMs, it->second) < FSettings.KnownForMs;
}

void TKnownPeers::DropLapsed(uint64_t nowMs) {
  while (!FByAge.empty() && nowMs - std::min(nowMs, FByAge.begin()->first) >= FSettings.KnownForMs) {
    FLast.erase(FByAge.begin()->second);
    FByAge.erase(FByAge.begin());
  }
}

size_t TKnownPeers::Size() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FLast.size();
}

std::string TKnownPeers::BlockOf(const std::string& address) const {
  unsigned char v6[16];
  unsigned char v4[4];
  char text[INET6_ADDRSTRLEN];
  const bool isV4 = ::inet_pton(AF_INET, address.c_str(), v4) == 1;
  if (!isV4 && ::inet_pton(AF_INET6, address.c_str(), v6) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6, kMapped, sizeof kMapped) != 0) {
      const int prefix = std::clamp(FSettings.BlockPrefixV6, 0, 128);
      KeepPrefix(v6, sizeof v6, prefix);
      if (::inet_ntop(AF_INET6, v6, text, sizeof text) == nullptr) return address;
      return std::string(text) + '/' + std::to_string(prefix);
    }
    std::memcpy(v4, v6 + 12, sizeof v4);
  } else if (!isV4) {
    return address;
  }
  const int prefix = std::clamp(FSettings.BlockPrefixV4, 0, 32);
  KeepPrefix(v4, sizeof v4, prefix);
  if (::inet_ntop(AF_INET, v4, text, sizeof text) == nullptr) return address;
  return std::string(text) + '/' + std::to_string(prefix);
}

TKnownPeers& KnownPeers(const TKnownPeers::TSettings* first) {
  static TKnownPeers peers(first ? *first : TKnownPeers::TSettings{});
  return peers;
}

}  // namespace velmar
