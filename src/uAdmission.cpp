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

// A connection sending this many lines without a token is a flood's: no
// station signing in sends so many. It goes before every calm one.
constexpr int kChattyLines = 5;
constexpr uint64_t kCalm = uint64_t{1} << 62;
constexpr uint64_t kNever = ~uint64_t{0};
constexpr uint64_t kTheNewcomer = ~uint64_t{0};

// Its order to go: the chatty first, then the one whose turn came first.
uint64_t GoKeyOf(int lines, uint64_t turn) { return (lines >= kChattyLines ? 0 : kCalm) + std::min(turn, kCalm - 1); }

// Strangers' blocks remembered for having given a connection up, at most.
constexpr size_t kGivenUpBlocks = 65536;

}  // namespace

TAdmissionLimits TAdmissionLimits::For(int maxClients, int tenantPercent, int userMax) {
  TAdmissionLimits l;
  l.MaxClients = std::max(1, maxClients);
  l.TenantMax = ShareOf(l.MaxClients, tenantPercent);
  l.UserMax = std::max(1, userMax);
  l.TokenlessMax = std::max(1, l.MaxClients / 2);
  return l;
}

TAdmission::TAdmission(const TAdmissionLimits& limits, TKnownPeers* peers)
    : FLimits(limits), FOwnPeers(TKnownPeers::TSettings{}), FPeers(peers ? peers : &FOwnPeers) {}

uint64_t TAdmission::Accept(uint64_t id, const std::string& address, uint64_t now, const THasInput& hasInput) {
  now = std::max<uint64_t>(now, 1);
  const bool known = FPeers->IsKnown(address, now);
  const std::string group = known ? address : FPeers->BlockOf(address);
  uint64_t gone = 0;
  TPast past = TPast::No;
  auto own = FByAddress.find(address);
  if (own != FByAddress.end() && own->second.Count >= std::max(1, FLimits.TokenlessPerAddress)) {
    // The address pays for its own connections: its first-to-go goes, or
    // the newcomer. A calm one within its sign-in's time stays: a flood
    // behind the same address (a shop's NAT) reopening what is closed would
    // otherwise give up every station there in turn.
    bool beyond = false;
    gone = GiveUpFirst(own->second, now, hasInput, TGive::Room, FLimits.TokenlessGraceMs, &beyond);
    // One past the share at most: held on the lane or unread, the newcomer is closed.
    if (gone == 0 && (!beyond || own->second.Count > std::max(1, FLimits.TokenlessPerAddress))) return id;
    if (beyond) past = PastOf(gone);
  } else if (FTokenless >= FLimits.TokenlessMax) {
    gone = GiveUpFor(known, group, now, hasInput, past);
    if (gone == kTheNewcomer) return id;
  }
  TEntry& e = FEntries[id] = TEntry{};
  e.Address = address;
  e.Group = group;
  e.Known = known;
  e.Accepted = now;
  // Past a share, the newcomer is the first to go (a terminal reconnecting
  // with its token leaves this room with its first line; a flood's next
  // newcomer gives up only this one).
  e.Past = past != TPast::No;
  if (past == TPast::Room) FPastTheRoom = id;
  Count(e, 1);
  Stamp(id, e, e.Past ? 0 : now);
  ++FTokenless;
  return gone;
}

// The room is full: who gives its place up for a newcomer of `group` (see
// the table in the header); kTheNewcomer: the newcomer itself.
uint64_t TAdmission::GiveUpFor(bool knownNewcomer, const std::string& group, uint64_t now, const THasInput& hasInput,
                               TPast& past) {
  if (knownNewcomer) {
    for (const std::string& g : Most(FStrangerRank))
      if (const uint64_t gone = GiveUpFirst(FStrangerGroups[g], now, hasInput, TGive::Room)) {
        GaveUp(g, now);
        return gone;
      }
    for (const std::string& g : Most(FKnownRank))
      if (const uint64_t gone = GiveUpFirst(FKnownGroups[g], now, hasInput, TGive::Room)) return gone;
    return 0;
  }
  if (FStrangerRank.empty()) return kTheNewcomer;  // a room of known peers and lines on the lane
  // A block that gave one up lately pays for its own newcomers: what it
  // reopens at once takes nobody's place but the one past the room, so a
  // swarm cannot run through the room in turn until a station is the first
  // to go.
  // The room holds one more for them, never two: a newcomer taking another
  // block's place is no longer past the room.
  if (GaveUpLately(group, now)) {
    past = TPast::Room;
    if (FTokenless == FLimits.TokenlessMax) return 0;
    auto p = FEntries.find(FPastTheRoom);
    if (p == FEntries.end() || p->second.Place != TPlace::Tokenless || p->second.OnLane || p->second.SignedIn ||
        (hasInput && hasInput(FPastTheRoom)))
      return kTheNewcomer;
    const uint64_t gone = FPastTheRoom;
    Leave(gone);
    return gone;
  }
  // Its own block pays when it alone holds the most; between blocks holding
  // as many, another pays first, so a new shop's next station is not the
  // one a swarm of blocks holding one each gives up. A block holding fewer
  // than its own never pays for it, whatever the bigger ones hold unread.
  const int own = StrangersIn(group);
  const auto top = FStrangerRank.rbegin();
  const int most = std::get<0>(*top);
  const bool ownHoldsTheMost = own > 0 && own >= most;
  const bool ownAlone =
      ownHoldsTheMost && (std::next(top) == FStrangerRank.rend() || std::get<0>(*std::next(top)) < own);
  if (!ownAlone)
    for (const std::string& g : Most(FStrangerRank, std::max(own, 1)))
      if (g != group)
        if (const uint64_t gone = GiveUpFirst(FStrangerGroups[g], now, hasInput, TGive::Room)) {
          GaveUp(g, now);
          return gone;
        }
  if (ownHoldsTheMost) {
    // Its own block pays, as an address at its share does: a calm one
    // within its sign-in's time stays, and the newcomer is closed.
    bool beyond = false;
    const uint64_t gone =
        GiveUpFirst(FStrangerGroups[group], now, hasInput, TGive::Room, FLimits.TokenlessGraceMs, &beyond);
    if (gone == 0 && (!beyond || FTokenless > FLimits.TokenlessMax)) return kTheNewcomer;  // one past the room at most
    if (beyond) past = PastOf(gone);
    return gone;  // its own place: the block is not kept from coming back
  }
  // Nobody could go (every one on the lane or with a line unread): the room
  // holds one more for a moment.
  return 0;
}

void TAdmission::LineArrived(uint64_t id, uint64_t /*now*/) {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless || it->second.OnLane) return;
  ++it->second.Lines;
  Stamp(id, it->second, it->second.Turn);  // its turn stays; a chatty one goes first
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
    GroupOf(e).OnLane.insert({now, id});
    return;
  }
  OffLane(id, e, now);
  Stamp(id, e, e.Turn);  // answered: back in its turn
}

void TAdmission::Delayed(uint64_t id, uint64_t now) {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless || !it->second.OnLane) return;
  TEntry& e = it->second;
  OffLane(id, e, std::max<uint64_t>(now, 1));
  Stamp(id, e, e.Turn);  // in its turn while it waits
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

void TAdmission::PeerSignedIn(const std::string& address, uint64_t now) {
  FPeers->SignedIn(address, std::max<uint64_t>(now, 1));
  auto room = FByAddress.find(address);
  if (room == FByAddress.end()) return;
  std::vector<uint64_t> ids;
  for (const auto& [key, id] : room->second.ToGo) ids.push_back(id);
  for (const auto& [since, id] : room->second.OnLane) ids.push_back(id);
  for (const uint64_t id : ids) {
    auto it = FEntries.find(id);
    if (it == FEntries.end() || it->second.Known) continue;
    // Out of its block's room, into its address's room of a known peer.
    TEntry& e = it->second;
    const bool onLane = e.OnLane;
    Unquiet(id, e);
    if (onLane) GroupOf(e).OnLane.erase({e.LaneSince, id});
    Count(e, -1, false);
    e.Known = true;
    e.Group = address;
    Count(e, 1, false);
    if (onLane)
      GroupOf(e).OnLane.insert({e.LaneSince, id});
    else
      Stamp(id, e, e.Turn);
  }
}

bool TAdmission::LifeOver(uint64_t id, uint64_t now) const {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless || it->second.OnLane) return false;
  const TEntry& e = it->second;
  return now > e.Accepted + e.LaneMs + FLimits.TokenlessLifeMs;
}

uint64_t TAdmission::LifeDue(uint64_t id) const {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless || it->second.OnLane) return UINT64_MAX;
  const TEntry& e = it->second;
  return e.Accepted + e.LaneMs + FLimits.TokenlessLifeMs + 1;
}

uint64_t TAdmission::Shed(uint64_t now, const THasInput& hasInput) {
  now = std::max<uint64_t>(now, 1);
  for (const std::string& g : Most(FStrangerRank))
    if (const uint64_t gone = GiveUpFirst(FStrangerGroups[g], now, hasInput, TGive::Shed)) return gone;
  for (const std::string& g : Most(FKnownRank))
    if (const uint64_t gone = GiveUpFirst(FKnownGroups[g], now, hasInput, TGive::Quiet)) return gone;
  return 0;
}

bool TAdmission::RefusedInReserve(const std::string& address, uint64_t now) const {
  if (FPeers->IsKnown(address, now)) return false;
  const int own = StrangersIn(FPeers->BlockOf(address));
  return own > 0 && !FStrangerRank.empty() && own >= std::get<0>(*FStrangerRank.rbegin());
}

// The groups of `rank` holding the most, the one paying first first, of
// those holding `atLeast`. A few are asked: a group all of whose connections
// are on the lane or have a line unread passes the turn to the next.
std::vector<std::string> TAdmission::Most(const TRank& rank, int atLeast) const {
  constexpr size_t kGroups = 16;
  std::vector<std::string> most;
  for (auto it = rank.rbegin(); it != rank.rend() && most.size() < kGroups && std::get<0>(*it) >= atLeast; ++it)
    most.push_back(std::get<2>(*it));
  return most;
}

// The first of `from` that can go leaves every room. Room: one with a line
// unread goes to the back (the server behind, not the client) and is passed
// over, and a calm one accepted less than `grace` ago ends the search (the
// calm ones after it came later); Quiet: only one without a line unread; Shed: descriptors are
// everybody's, so its first without a line unread, else its first, else its
// line longest on the lane. Never one just signed in. A few are looked at,
// so a full room costs an accept little.
uint64_t TAdmission::GiveUpFirst(TRoom& from, uint64_t now, const THasInput& hasInput, TGive how, uint64_t grace,
                                 bool* beyond) {
  constexpr size_t kLooks = 16;
  std::vector<uint64_t> spared;
  uint64_t gone = 0;
  uint64_t withInput = 0;
  size_t looked = 0;
  for (auto it = from.ToGo.begin(); it != from.ToGo.end() && looked < kLooks; ++it, ++looked) {
    const uint64_t id = it->second;
    auto e = FEntries.find(id);
    if (e == FEntries.end() || e->second.SignedIn) continue;
    if (!e->second.Past && e->second.Lines < kChattyLines && now - std::min(now, e->second.Accepted) < grace) {
      if (beyond) *beyond = true;
      break;
    }
    if (hasInput && hasInput(id)) {
      spared.push_back(id);
      if (withInput == 0) withInput = id;
      continue;
    }
    gone = id;
    if (beyond && e->second.Past) *beyond = true;  // its place past a share passes to the newcomer
    break;
  }
  if (how == TGive::Room)
    for (const uint64_t id : spared) Stamp(id, FEntries[id], now);
  if (gone == 0 && how == TGive::Shed) {
    gone = withInput;
    for (auto it = from.OnLane.begin(); gone == 0 && it != from.OnLane.end(); ++it) {
      auto e = FEntries.find(it->second);
      if (e != FEntries.end() && !e->second.SignedIn) gone = it->second;
    }
  }
  if (gone != 0) Leave(gone);
  return gone;
}

// Where a newcomer stands that is past a share, taking `gone`'s place (0: none).
TAdmission::TPast TAdmission::PastOf(uint64_t gone) const {
  return gone != 0 && gone == FPastTheRoom ? TPast::Room : TPast::Own;
}

bool TAdmission::GaveUpLately(const std::string& block, uint64_t now) {
  const uint64_t memory = FLimits.GivenUpMemoryMs;
  while (!FGivenUpByAge.empty() && FGivenUpByAge.begin()->first + memory <= now) {
    FGivenUp.erase(FGivenUpByAge.begin()->second);
    FGivenUpByAge.erase(FGivenUpByAge.begin());
  }
  return memory > 0 && FGivenUp.count(block) > 0;
}

void TAdmission::GaveUp(const std::string& block, uint64_t now) {
  if (FLimits.GivenUpMemoryMs == 0) return;
  auto [it, fresh] = FGivenUp.emplace(block, now);
  if (!fresh) {
    FGivenUpByAge.erase({it->second, block});
    it->second = now;
  }
  FGivenUpByAge.insert({now, block});
  if (FGivenUp.size() > kGivenUpBlocks) {
    FGivenUp.erase(FGivenUpByAge.begin()->second);
    FGivenUpByAge.erase(FGivenUpByAge.begin());
  }
}

void TAdmission::OffLane(uint64_t id, TEntry& e, uint64_t now) {
  if (!e.OnLane) return;
  e.LaneMs += now - std::min(now, e.LaneSince);
  e.OnLane = false;
  auto room = FByAddress.find(e.Address);
  if (room != FByAddress.end()) room->second.OnLane.erase({e.LaneSince, id});
  GroupOf(e).OnLane.erase({e.LaneSince, id});
}

int TAdmission::TokenlessOf(const std::string& address) const {
  auto it = FByAddress.find(address);
  return it == FByAddress.end() ? 0 : it->second.Count;
}

int TAdmission::StrangersIn(const std::string& block) const {
  auto it = FStrangerGroups.find(block);
  return it == FStrangerGroups.end() ? 0 : it->second.Count;
}

void TAdmission::Stamp(uint64_t id, TEntry& e, uint64_t turn) {
  Unquiet(id, e);
  e.Turn = turn;
  e.GoKey = GoKeyOf(e.Lines, turn);
  FByAddress[e.Address].ToGo.insert({e.GoKey, id});
  TRoom& group = GroupOf(e);
  group.ToGo.insert({e.GoKey, id});
  Rank(e.Known, e.Group, group);
}

void TAdmission::Unquiet(uint64_t id, const TEntry& e) {
  if (e.OnLane) return;  // in no go set
  auto room = FByAddress.find(e.Address);
  if (room != FByAddress.end()) room->second.ToGo.erase({e.GoKey, id});
  auto& groups = e.Known ? FKnownGroups : FStrangerGroups;
  auto group = groups.find(e.Group);
  if (group == groups.end()) return;
  group->second.ToGo.erase({e.GoKey, id});
  Rank(e.Known, e.Group, group->second);
}

// Its group's count, ranked, and its address's (`address`); a room left
// empty is forgotten.
void TAdmission::Count(const TEntry& e, int delta, bool address) {
  if (address) {
    auto room = FByAddress.find(e.Address);
    if (room == FByAddress.end()) room = FByAddress.emplace(e.Address, TRoom{}).first;
    room->second.Count += delta;
    if (room->second.Count <= 0 && room->second.ToGo.empty() && room->second.OnLane.empty()) FByAddress.erase(room);
  }
  auto& groups = e.Known ? FKnownGroups : FStrangerGroups;
  auto group = groups.find(e.Group);
  if (group == groups.end()) group = groups.emplace(e.Group, TRoom{}).first;
  group->second.Count += delta;
  Rank(e.Known, e.Group, group->second);
  if (group->second.Count <= 0 && group->second.ToGo.empty() && group->second.OnLane.empty()) groups.erase(group);
}

// Its place in its rank: by its count, then by its first-to-go's key (a
// group with none off the lane last).
void TAdmission::Rank(bool known, const std::string& group, TRoom& room) {
  const uint64_t key = room.ToGo.empty() ? 0 : kNever - room.ToGo.begin()->first;
  if (room.RankedCount == room.Count && room.RankedKey == key) return;
  TRank& rank = RankOf(known);
  if (room.RankedCount > 0) rank.erase({room.RankedCount, room.RankedKey, group});
  room.RankedCount = std::max(room.Count, 0);
  room.RankedKey = key;
  if (room.RankedCount > 0) rank.insert({room.RankedCount, key, group});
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
        GroupOf(e).OnLane.erase({e.LaneSince, id});
      }
      Count(e, -1);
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
