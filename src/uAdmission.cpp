#include "uAdmission.h"

#include "Core/uFairShare.h"

#include <algorithm>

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
  l.LobbyMax = l.TokenlessMax;
  return l;
}

TAdmission::TAdmission(const TAdmissionLimits& limits) : FLimits(limits) {}

TAdmit TAdmission::Accept(uint64_t id, const std::string& peer) {
  if (FTokenless < FLimits.TokenlessMax && CountOf(FTokenlessByPeer, peer) < FLimits.TokenlessPerAddress) {
    FEntries[id] = TEntry{peer, TPlace::Tokenless, {}, {}};
    ++FTokenless;
    ++FTokenlessByPeer[peer];
    return TAdmit::Served;
  }
  auto it = FLobby.find(peer);
  const int waitingHere = it == FLobby.end() ? 0 : static_cast<int>(it->second.size());
  if (FWaiting >= FLimits.LobbyMax || waitingHere >= FLimits.LobbyPerAddress) return TAdmit::Refused;
  FEntries[id] = TEntry{peer, TPlace::Waiting, {}, {}};
  FLobby[peer].push_back(id);
  ++FWaiting;
  return TAdmit::Waiting;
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

// Takes the entry out of the counts of the place it holds; a token-less
// place that frees goes to the lobby.
void TAdmission::LeavePlace(uint64_t id, TEntry& e) {
  switch (e.Place) {
    case TPlace::Waiting: {
      auto q = FLobby.find(e.Peer);
      if (q != FLobby.end()) {
        std::erase(q->second, id);
        if (q->second.empty()) FLobby.erase(q);
      }
      --FWaiting;
      break;
    }
    case TPlace::Tokenless:
      --FTokenless;
      Decrement(FTokenlessByPeer, e.Peer);
      LetIn();
      break;
    case TPlace::Signed:
      --FSigned;
      Decrement(FByTenant, e.Tenant);
      if (!e.User.empty()) Decrement(FByUser, e.User);
      break;
  }
}

// Free token-less places to the waiting connection of the address holding
// the fewest of them (the oldest waiter between equals), so no address
// keeps the others waiting.
void TAdmission::LetIn() {
  while (FTokenless < FLimits.TokenlessMax && FWaiting > 0) {
    auto best = FLobby.end();
    int bestHeld = 0;
    for (auto it = FLobby.begin(); it != FLobby.end(); ++it) {
      const int held = CountOf(FTokenlessByPeer, it->first);
      if (held >= FLimits.TokenlessPerAddress) continue;
      if (best == FLobby.end() || held < bestHeld || (held == bestHeld && it->second.front() < best->second.front())) {
        best = it;
        bestHeld = held;
      }
    }
    if (best == FLobby.end()) return;
    const uint64_t id = best->second.front();
    best->second.pop_front();
    const std::string peer = best->first;
    if (best->second.empty()) FLobby.erase(best);
    --FWaiting;
    FEntries[id].Place = TPlace::Tokenless;
    ++FTokenless;
    ++FTokenlessByPeer[peer];
    FLetIn.push_back(id);
  }
}

std::vector<uint64_t> TAdmission::TakeLetIn() {
  std::vector<uint64_t> out;
  out.swap(FLetIn);
  return out;
}

bool TAdmission::IsWaiting(uint64_t id) const {
  auto it = FEntries.find(id);
  return it != FEntries.end() && it->second.Place == TPlace::Waiting;
}

std::string TAdmission::RefusalMessage(TCap cap) const {
  switch (cap) {
    case TCap::Server:
      return "Limite de conexões do servidor atingido (" + std::to_string(FLimits.MaxClients) +
             "); tente novamente em alguns instantes";
    case TCap::Tenant:
      return "Limite de conexões da base atingido (" + std::to_string(FLimits.TenantMax) +
             "); encerre uma conexão e tente novamente";
    case TCap::User:
      return "Limite de conexões do usuário atingido (" + std::to_string(FLimits.UserMax) +
             "); encerre uma conexão e tente novamente";
    case TCap::None: break;
  }
  return {};
}

}  // namespace velmar
