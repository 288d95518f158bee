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

uint64_t TAdmission::Accept(uint64_t id, uint64_t now, const THasInput& hasInput) {
  now = std::max<uint64_t>(now, 1);
  const uint64_t gone = FTokenless >= FLimits.TokenlessMax ? GiveUpQuietest(now, hasInput) : 0;
  TEntry& e = FEntries[id] = TEntry{TPlace::Tokenless, 0, {}, {}};
  Stamp(id, e, now);
  ++FTokenless;
  return gone;
}

void TAdmission::LineArrived(uint64_t id, uint64_t now) {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless || it->second.Quiet == 0) return;
  Stamp(id, it->second, std::max<uint64_t>(now, 1));
}

void TAdmission::Serving(uint64_t id, bool serving, uint64_t now) {
  auto it = FEntries.find(id);
  if (it == FEntries.end() || it->second.Place != TPlace::Tokenless) return;
  Stamp(id, it->second, serving ? 0 : std::max<uint64_t>(now, 1));
}

void TAdmission::Stamp(uint64_t id, TEntry& e, uint64_t quiet) {
  if (e.Quiet != 0) FQuiet.erase({e.Quiet, id});
  e.Quiet = quiet;
  if (quiet != 0) FQuiet.insert({quiet, id});
}

// The token-less connection that has gone longest without a line leaves
// the room; one whose sign-in is being served is not in FQuiet. One whose
// line waits unread (the server behind, not the client) counts from now;
// a few are looked at, so a full room costs an accept little.
uint64_t TAdmission::GiveUpQuietest(uint64_t now, const THasInput& hasInput) {
  constexpr size_t kLooks = 16;
  std::vector<uint64_t> spared;
  uint64_t gone = 0;
  for (auto it = FQuiet.begin(); it != FQuiet.end() && spared.size() < kLooks; ++it) {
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
      if (e.Quiet != 0) FQuiet.erase({e.Quiet, id});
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
