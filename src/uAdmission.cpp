#include "uAdmission.h"

#include "Core/uFairShare.h"

#include <algorithm>
#include <vector>

namespace velmar {

namespace {

int CountOf(const std::unordered_map<std::string, int>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void Decrement(std::unordered_map<std::string, int>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

}  // namespace

TAdmissionLimits TAdmissionLimits::For(int maxClients, int tenantPercent, int userMax) {
  TAdmissionLimits l;
  l.MaxClients = std::max(1, maxClients);
  l.TenantMax = ShareOf(l.MaxClients, tenantPercent);
  l.UserMax = std::max(1, userMax);
  l.TokenlessMax = std::max(1, l.MaxClients / 2);
  return l;
}

TAdmission::TAdmission(const TAdmissionLimits& limits) : FLimits(limits) {}

uint64_t TAdmission::Accept(uint64_t id, const std::string& address, uint64_t now, const THasInput& hasInput) {
  now = std::max<uint64_t>(now, 1);
  uint64_t gone = 0;
  auto own = FByAddress.find(address);
  if (own != FByAddress.end() && own->second.Count >= std::max(1, FLimits.TokenlessPerAddress)) {
    // The address pays for its own connections: its quietest goes, or the newcomer.
    gone = GiveUpQuietest(own->second.Quiet, now, hasInput);
    if (gone == 0) return id;
  } else if (FTokenless >= FLimits.TokenlessMax) {
    gone = GiveUpBeyondFairShare(now, hasInput, FairShare(FLimits.TokenlessMax), false);
  }
  TEntry& e = FEntries[id] = TEntry{};
  e.Address = address;
  e.Accepted = now;
  Count(address, 1);
  Stamp(id, e, now);
  ++FTokenless;
  return gone;
}

void TAdmission::LineArrived(uint64_t id, uint64_t now) {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless || it->second.OnLane) return;
  ++it->second.Lines;
  Stamp(id, it->second, std::max<uint64_t>(now, 1));
}

void TAdmission::Serving(uint64_t id, bool serving, uint64_t now) {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless) return;
  TEntry& e = it->second;
  now = std::max<uint64_t>(now, 1);
  if (serving == e.OnLane) return;
  if (serving) {
    Unquiet(id, e);
    e.OnLane = true;
    e.LaneSince = now;
    FByAddress[e.Address].OnLane.insert({now, id});
    return;
  }
  OffLane(id, e, now);
  Stamp(id, e, now);  // answered: quiet from now
}

void TAdmission::Delayed(uint64_t id, uint64_t now) {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless || !it->second.OnLane) return;
  TEntry& e = it->second;
  OffLane(id, e, std::max<uint64_t>(now, 1));
  Stamp(id, e, e.Quiet);  // quiet since the line that waits
}

bool TAdmission::SignInFailed(uint64_t id) {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless) return false;
  return ++it->second.FailedSignIns >= std::max(1, FLimits.TokenlessFailedSignIns);
}

void TAdmission::SignedIn(uint64_t id) {
  auto it = FEntries.find(id);
  if (it != FEntries.end() && it->second.Place == TPlace::Tokenless) it->second.SignedIn = true;
}

bool TAdmission::LifeOver(uint64_t id, uint64_t now) const {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless || it->second.OnLane) return false;
  const TEntry& e = it->second;
  return now > e.Accepted + e.LaneMs + FLimits.TokenlessLifeMs;
}

uint64_t TAdmission::Shed(uint64_t now, const THasInput& hasInput) {
  if (!FRank.empty() && std::get<0>(*FRank.rbegin()) > OfficeSize())
    if (const uint64_t gone = GiveUpOwn(std::get<2>(*FRank.rbegin()), hasInput)) return gone;
  if (const uint64_t gone = GiveUpFromASwarm(hasInput)) return gone;
  return GiveUpFromTheMost(std::max<uint64_t>(now, 1), hasInput, true);
}

// An office of a few stations signing in from one address (a tenth of an
// address's share, at least two): an address holding more is a flood's
// before it is an office's.
int TAdmission::OfficeSize() const { return std::max(2, FLimits.TokenlessPerAddress / 10); }

// `address` gives up its quietest connection, one with a line unread only
// when all of them have one, else its longest on the lane: however it
// behaves, it pays with its own.
uint64_t TAdmission::GiveUpOwn(const std::string& address, const THasInput& hasInput) {
  auto room = FByAddress.find(address);
  if (room == FByAddress.end()) return 0;
  uint64_t gone = 0;
  for (const auto& [quiet, id] : room->second.Quiet)
    if (!hasInput || !hasInput(id)) {
      gone = id;
      break;
    }
  if (gone == 0 && !room->second.Quiet.empty())
    gone = room->second.Quiet.begin()->second;
  else if (gone == 0 && !room->second.OnLane.empty())
    gone = room->second.OnLane.begin()->second;
  if (gone != 0) Leave(gone);
  return gone;
}

// Among connections not on the lane, without a line unread and not just
// signed in: the chattiest first, then of the address holding the fewest,
// the quietest. Every one is looked at: this runs only when descriptors
// ran out, a few times for each newcomer.
uint64_t TAdmission::GiveUpFromASwarm(const THasInput& hasInput) {
  constexpr int kChattyLines = 5;
  uint64_t gone = 0;
  bool goneChatty = false;
  int goneHeld = 0;
  for (const auto& [quiet, id] : FQuiet) {
    auto entry = FEntries.find(id);
    if (entry == FEntries.end()) continue;
    const TEntry& e = entry->second;
    if (e.SignedIn || (hasInput && hasInput(id))) continue;
    const bool chatty = e.Lines >= kChattyLines;
    const int held = TokenlessOf(e.Address);
    // In quiet order: a later one goes only when it is chattier or its
    // address holds fewer.
    if (gone != 0 && (chatty < goneChatty || (chatty == goneChatty && held >= goneHeld))) continue;
    gone = id;
    goneChatty = chatty;
    goneHeld = held;
  }
  if (gone != 0) Leave(gone);
  return gone;
}

// `room` over the addresses holding a token-less connection, rounded down:
// with the room spread over single addresses every one of them is at its
// fair share, so an office holding a few is never the only one.
int TAdmission::FairShare(int room) const { return std::max(1, room / std::max(1, static_cast<int>(FRank.size()))); }

// The connection longest without a line among the addresses holding at least
// `fair`, so that a few addresses filling the room, each within its own
// share, give up their own connections and never a fresh address's station,
// while a swarm of single addresses still gives up its quietest, never an
// office signing in from one address. A few are looked at; with none found
// the addresses holding the most give a place up (`orOnLane` as there).
uint64_t TAdmission::GiveUpBeyondFairShare(uint64_t now, const THasInput& hasInput, int fair, bool orOnLane) {
  constexpr size_t kLooks = 64;
  std::vector<uint64_t> spared;
  uint64_t gone = 0;
  size_t looked = 0;
  for (auto it = FQuiet.begin(); it != FQuiet.end() && looked < kLooks; ++it, ++looked) {
    const uint64_t id = it->second;
    auto e = FEntries.find(id);
    if (e == FEntries.end() || TokenlessOf(e->second.Address) < fair) continue;
    if (hasInput && hasInput(id)) {
      spared.push_back(id);
      continue;
    }
    gone = id;
    break;
  }
  for (const uint64_t id : spared) Stamp(id, FEntries[id], now);
  if (gone == 0) return GiveUpFromTheMost(now, hasInput, orOnLane, fair);
  Leave(gone);
  return gone;
}

// The addresses holding the most token-less connections give a place up,
// the one whose quietest connection has gone longest without a line first,
// so that among addresses holding as many the order of their names never
// decides. `orOnLane`: an address with none quiet loses its connection
// longest on the lane (descriptors are everybody's: the address holding the
// most loses a line of its own rather than a newcomer of another address
// being refused). Only addresses holding `atLeast` are asked.
uint64_t TAdmission::GiveUpFromTheMost(uint64_t now, const THasInput& hasInput, bool orOnLane, int atLeast) {
  constexpr size_t kAddresses = 16;
  std::vector<std::string> most;
  for (auto it = FRank.rbegin(); it != FRank.rend() && most.size() < kAddresses && std::get<0>(*it) >= atLeast; ++it)
    most.push_back(std::get<2>(*it));
  for (const std::string& address : most) {
    auto room = FByAddress.find(address);
    if (room == FByAddress.end()) continue;
    if (const uint64_t gone = GiveUpQuietest(room->second.Quiet, now, hasInput)) return gone;
    if (orOnLane && !room->second.OnLane.empty()) {
      const uint64_t gone = room->second.OnLane.begin()->second;
      Leave(gone);
      return gone;
    }
  }
  return 0;
}

void TAdmission::OffLane(uint64_t id, TEntry& e, uint64_t now) {
  if (!e.OnLane) return;
  e.LaneMs += now - std::min(now, e.LaneSince);
  e.OnLane = false;
  auto room = FByAddress.find(e.Address);
  if (room != FByAddress.end()) room->second.OnLane.erase({e.LaneSince, id});
}

int TAdmission::TokenlessOf(const std::string& address) const {
  auto it = FByAddress.find(address);
  return it == FByAddress.end() ? 0 : it->second.Count;
}

bool TAdmission::HoldsTheMost(const std::string& address) const {
  const int own = TokenlessOf(address);
  // An office of a few stations signing in from one address holds the most
  // only because the flood is spread over single addresses: it is never
  // refused for them. Only an address past a quarter of its own share is.
  return own > FLimits.TokenlessPerAddress / 4 && !FRank.empty() && own >= std::get<0>(*FRank.rbegin());
}

void TAdmission::Stamp(uint64_t id, TEntry& e, uint64_t quiet) {
  Unquiet(id, e);
  e.Quiet = quiet;
  FQuiet.insert({quiet, id});
  TAddressRoom& room = FByAddress[e.Address];
  room.Quiet.insert({quiet, id});
  Rank(e.Address, room);
}

void TAdmission::Unquiet(uint64_t id, const TEntry& e) {
  if (e.OnLane) return;  // in no quiet set
  FQuiet.erase({e.Quiet, id});
  auto room = FByAddress.find(e.Address);
  if (room == FByAddress.end()) return;
  room->second.Quiet.erase({e.Quiet, id});
  Rank(e.Address, room->second);
}

void TAdmission::Count(const std::string& address, int delta) {
  TAddressRoom& room = FByAddress[address];
  room.Count += delta;
  Rank(address, room);
  if (room.Count <= 0 && room.Quiet.empty() && room.OnLane.empty()) FByAddress.erase(address);
}

// Its place in FRank: by its count, then by how long its quietest
// connection has gone without a line (an address with none quiet last).
void TAdmission::Rank(const std::string& address, TAddressRoom& room) {
  constexpr uint64_t kNever = ~uint64_t{0};
  const uint64_t key = room.Quiet.empty() ? 0 : kNever - room.Quiet.begin()->first;
  if (room.RankedCount == room.Count && room.RankedKey == key) return;
  if (room.RankedCount > 0) FRank.erase({room.RankedCount, room.RankedKey, address});
  room.RankedCount = std::max(room.Count, 0);
  room.RankedKey = key;
  if (room.RankedCount > 0) FRank.insert({room.RankedCount, key, address});
}

// The token-less connection of `from` that has gone longest without a
// line leaves the room; one on the lane is in no quiet set. One whose
// line waits unread (the server behind, not the client) counts from now;
// a few are looked at, so a full room costs an accept little.
uint64_t TAdmission::GiveUpQuietest(const TQuietSet& from, uint64_t now, const THasInput& hasInput) {
  constexpr size_t kLooks = 16;
  std::vector<uint64_t> spared;
  uint64_t gone = 0;
  for (auto it = from.begin(); it != from.end() && spared.size() < kLooks; ++it) {
    if (!hasInput || !hasInput(it->second)) {
      gone = it->second;
      break;
    }
    spared.push_back(it->second);
  }
  for (const uint64_t id : spared) Stamp(id, FEntries[id], now);
  if (gone != 0) Leave(gone);
  return gone;
}

TCap TAdmission::PresentToken(uint64_t id, const std::string& tenant, const std::string& user) {
  auto it = FEntries.find(id);
  if (it == FEntries.end()) return TCap::None;
  TEntry& e = it->second;
  const bool isSigned = e.Place == TPlace::Signed;
  if (isSigned && e.Tenant == tenant && e.User == user) return TCap::None;
  TCap cap = TCap::None;
  if (!isSigned && FSigned >= FLimits.MaxClients)
    cap = TCap::Server;
  else if ((!isSigned || e.Tenant != tenant) && CountOf(FByTenant, tenant) >= FLimits.TenantMax)
    cap = TCap::Tenant;
  else if (!user.empty() && (!isSigned || e.User != user) && CountOf(FByUser, user) >= FLimits.UserMax)
    cap = TCap::User;
  if (cap != TCap::None) {
    // Refused: it no longer counts for the user it worked as, and keeps
    // only its server and tenant place until it leaves.
    if (isSigned && !e.User.empty() && e.User != user) {
      Decrement(FByUser, e.User);
      e.User.clear();
    }
    return cap;
  }
  LeavePlace(id, e);
  e.Place = TPlace::Signed;
  e.Tenant = tenant;
  e.User = user;
  ++FSigned;
  ++FByTenant[tenant];
  if (!user.empty()) ++FByUser[user];
  return TCap::None;
}

void TAdmission::Leave(uint64_t id) {
  auto it = FEntries.find(id);
  if (it == FEntries.end()) return;
  LeavePlace(id, it->second);
  FEntries.erase(it);
}

// Takes the entry out of the counts of the place it holds.
void TAdmission::LeavePlace(uint64_t id, const TEntry& e) {
  switch (e.Place) {
    case TPlace::Tokenless:
      Unquiet(id, e);
      if (e.OnLane) {
        auto room = FByAddress.find(e.Address);
        if (room != FByAddress.end()) room->second.OnLane.erase({e.LaneSince, id});
      }
      Count(e.Address, -1);
      --FTokenless;
      break;
    case TPlace::Signed:
      --FSigned;
      Decrement(FByTenant, e.Tenant);
      if (!e.User.empty()) Decrement(FByUser, e.User);
      break;
  }
}

// The texts say what helps: a place frees in a moment, or when a connection
// of another session closes. Closing one that holds the refused token would
// end that session for all of its connections.
std::string TAdmission::RefusalMessage(TCap cap) const {
  switch (cap) {
    case TCap::Server:
      return "Limite de conexões do servidor atingido (" + std::to_string(FLimits.MaxClients) +
             "); tente novamente em alguns instantes";
    case TCap::Tenant:
      return "Limite de conexões da base atingido (" + std::to_string(FLimits.TenantMax) +
             "); aguarde ou encerre uma conexão de outra sessão";
    case TCap::User:
      return "Limite de conexões do usuário atingido (" + std::to_string(FLimits.UserMax) +
             "); aguarde ou encerre uma conexão de outra sessão";
    case TCap::None: break;
  }
  return {};
}

}  // namespace velmar
