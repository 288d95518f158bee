/*
 * Counts the bytes held for requests and replies against a server-wide ceiling and a ceiling per
 * tenant, and words the refusal when one is passed. Charge counts a size whole or not at all,
 * Force counts it unasked and Release gives it back, with FLock held around the counters. Rooms,
 * and lines that come with an empty tenant, have counters of their own and do not enter FTotal.
 * TReplyReadMeter sits on top: it takes tenant budget in steps of kStep, keeps what it holds in
 * FCharged and returns that when destroyed.
 */
#include "uReplyBudget.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmar {

namespace {

// Gives `bytes` back from `key`'s count in `counts` and from `total`, never
// below zero; a key whose count reaches zero leaves the map.
void GiveBack(std::unordered_map<std::string, size_t>& counts, size_t& total, const std::string& key, size_t bytes) {
  const auto it = counts.find(key);
  // An unknown key leaves the total alone too; otherwise a stray release would free bytes that
  // other keys still hold.
  if (it == counts.end()) return;
  const size_t n = std::min(bytes, it->second);
  it->second -= n;
  total -= std::min(n, total);
  if (it->second == 0) counts.erase(it);
}

}  // namespace

TReplyBudgetLimits TReplyBudgetLimits::For(size_t serverBytes, int tenantPercent) {
  TReplyBudgetLimits l;
  l.ServerBytes = serverBytes;
  // Multiplying before dividing keeps small sizes exact: 1000 bytes at 25 percent give 250. A
  // percentage of 0 counts as 1, and a share that rounds down to 0 becomes 1 byte.
  l.TenantBytes = std::max<size_t>(serverBytes * static_cast<size_t>(std::clamp(tenantPercent, 1, 100)) / 100, 1);
  return l;
}

TReplyRoom TReplyBudget::Room(const std::string& tenant) const {
  std::lock_guard lock(FLock);
  const auto it = FTenants.find(tenant);
  const size_t tenantUsed = it == FTenants.end() ? 0 : it->second;
  // Force can push a count past its ceiling, so the count is capped before the subtraction; the
  // unsigned result would otherwise wrap to a huge room.
  const size_t server = FLimits.ServerBytes - std::min(FTotal, FLimits.ServerBytes);
  const size_t own = FLimits.TenantBytes - std::min(tenantUsed, FLimits.TenantBytes);
  TReplyRoom room{std::min(server, own), own <= server ? TReplyLimit::Tenant : TReplyLimit::Server};
  // The floor matches replies that are counted by force, so Bytes can exceed what is really left.
  // The limit named beside it stays the nearer one, the tenant's on a tie.
  room.Bytes = std::max(room.Bytes, kAlwaysFits);
  return room;
}

// The tenant's ceiling is tested first, so it is the one named when both would be passed. Filling
// a ceiling exactly is allowed.
TReplyLimit TReplyBudget::Charge(const std::string& tenant, size_t bytes) {
  bytes = Pages(bytes);
  if (bytes == 0) return TReplyLimit::None;
  std::lock_guard lock(FLock);
  size_t& used = FTenants[tenant];
  TReplyLimit refused = TReplyLimit::None;
  if (used + bytes > FLimits.TenantBytes)
    refused = TReplyLimit::Tenant;
  else if (FTotal + bytes > FLimits.ServerBytes)
    refused = TReplyLimit::Server;
  if (refused != TReplyLimit::None) {
    // The look-up above created the entry; without this, refused tenants that hold nothing would
    // pile up in the map.
    if (used == 0) FTenants.erase(tenant);
    return refused;
  }
  used += bytes;
  FTotal += bytes;
  return TReplyLimit::None;
}

void TReplyBudget::Force(const std::string& tenant, size_t bytes) {
  bytes = Pages(bytes);
  if (bytes == 0) return;
  std::lock_guard lock(FLock);
  FTenants[tenant] += bytes;
  FTotal += bytes;
}

void TReplyBudget::Release(const std::string& tenant, size_t bytes) {
  bytes = Pages(bytes);
  if (bytes == 0) return;
  std::lock_guard lock(FLock);
  GiveBack(FTenants, FTotal, tenant, bytes);
}

// Reserves against a kRoomShare-th of each ceiling. A refusal changes nothing, and find is used so
// that it leaves no empty entry behind.
bool TReplyBudget::KeepRoom(const std::string& tenant, size_t bytes) {
  bytes = Pages(bytes);
  if (bytes == 0) return true;
  std::lock_guard lock(FLock);
  const auto it = FTenantRooms.find(tenant);
  const size_t own = it == FTenantRooms.end() ? 0 : it->second;
  if (FRooms + bytes > FLimits.ServerBytes / kRoomShare || own + bytes > FLimits.TenantBytes / kRoomShare) return false;
  FTenantRooms[tenant] = own + bytes;
  FRooms += bytes;
  return true;
}

void TReplyBudget::ReleaseRoom(const std::string& tenant, size_t bytes) {
  bytes = Pages(bytes);
  std::lock_guard lock(FLock);
  GiveBack(FTenantRooms, FRooms, tenant, bytes);
}

size_t TReplyBudget::Rooms() const {
  std::lock_guard lock(FLock);
  return FRooms;
}

TReplyLimit TReplyBudget::TakeLine(const std::string& tenant, const std::string& address, size_t bytes, size_t first) {
  bytes = Pages(bytes);
  first = std::min(Pages(first), bytes);
  if (!tenant.empty()) {
    // The part past `first` is charged before `first` is forced, so a refusal leaves nothing
    // counted. Both calls take FLock themselves, hence this branch ends before the lock below.
    if (const TReplyLimit limit = Charge(tenant, bytes - first); limit != TReplyLimit::None) return limit;
    Force(tenant, first);
    return TReplyLimit::None;
  }
  if (bytes == 0) return TReplyLimit::None;
  const size_t shared = bytes - first;
  std::lock_guard lock(FLock);
  const auto it = FAddressLines.find(address);
  const size_t own = it == FAddressLines.end() ? 0 : it->second;
  // The address answers for the whole line, the shared count only for what lies past `first`:
  // 12288 bytes with a `first` of 4096 add 12288 to the address and 8192 to FLines. Passing either
  // ceiling reports Address.
  if (FLines + shared > TokenlessLineBytes() || own + bytes > AddressLineBytes()) return TReplyLimit::Address;
  FAddressLines[address] = own + bytes;
  FLines += shared;
  return TReplyLimit::None;
}

// Needs the same four values TakeLine got. A line taken with an empty tenant must be released with
// an empty one, even if its connection has a tenant by then, or the wrong counters shrink.
void TReplyBudget::ReleaseLine(const std::string& tenant, const std::string& address, size_t bytes, size_t first) {
  if (!tenant.empty()) {
    Release(tenant, bytes);
    return;
  }
  bytes = Pages(bytes);
  const size_t shared = bytes - std::min(Pages(first), bytes);
  std::lock_guard lock(FLock);
  const auto it = FAddressLines.find(address);
  if (it == FAddressLines.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) FAddressLines.erase(it);
  FLines -= std::min(shared, FLines);
}

size_t TReplyBudget::TokenlessLines() const {
  std::lock_guard lock(FLock);
  return FLines;
}

std::string TReplyBudget::LineRefusalMessage(TReplyLimit limit) const {
  switch (limit) {
    case TReplyLimit::Tenant:
      return fmt::format(
          "Erro: a requisição não cabe no limite de memória de respostas da base de {} bytes (TenantReplyShare); "
          "conexão encerrada",
          FLimits.TenantBytes);
    case TReplyLimit::Address:
      return fmt::format(
          "Erro: a requisição de uma conexão sem sessão não cabe no limite de memória de {} bytes por endereço; "
          "entre no sistema antes de enviá-la; conexão encerrada",
          AddressLineBytes());
    default:
      return fmt::format(
          "Erro: a requisição não cabe no limite de memória de respostas do servidor de {} bytes (ReplyMemoryBytes); "
          "conexão encerrada",
          FLimits.ServerBytes);
  }
}

// True as soon as a ceiling is reached, whereas Charge still accepts the bytes that reach it
// exactly.
bool TReplyBudget::Over(const std::string& tenant) const {
  std::lock_guard lock(FLock);
  if (FTotal >= FLimits.ServerBytes) return true;
  const auto it = FTenants.find(tenant);
  return it != FTenants.end() && it->second >= FLimits.TenantBytes;
}

std::string TReplyBudget::RefusalMessage(TReplyLimit limit) const {
  if (limit == TReplyLimit::Tenant)
    return fmt::format(
        "Erro: a resposta não cabe no limite de memória de respostas da base de {} bytes (TenantReplyShare); "
        "tente novamente quando as respostas pendentes forem lidas",
        FLimits.TenantBytes);
  return fmt::format(
      "Erro: a resposta não cabe no limite de memória de respostas do servidor de {} bytes (ReplyMemoryBytes); "
      "tente novamente quando as respostas pendentes forem lidas",
      FLimits.ServerBytes);
}

std::string TReplyBudget::LimitText(TReplyLimit limit) const {
  if (limit == TReplyLimit::Tenant)
    return fmt::format("o resultado não cabe no limite de memória de respostas da base de {} bytes (TenantReplyShare)",
                       FLimits.TenantBytes);
  return fmt::format(
      "o resultado não cabe no limite de memória de respostas do servidor de {} bytes (ReplyMemoryBytes)",
      FLimits.ServerBytes);
}

std::string TReplyBudget::ParseLimitText(TReplyLimit limit) const {
  if (limit == TReplyLimit::Tenant)
    return fmt::format("o texto lido não cabe no limite de memória de respostas da base de {} bytes (TenantReplyShare)",
                       FLimits.TenantBytes);
  return fmt::format(
      "o texto lido não cabe no limite de memória de respostas do servidor de {} bytes (ReplyMemoryBytes)",
      FLimits.ServerBytes);
}

size_t TReplyBudget::Unsent() const {
  std::lock_guard lock(FLock);
  return FTotal;
}

size_t TReplyBudget::Unsent(const std::string& tenant) const {
  std::lock_guard lock(FLock);
  const auto it = FTenants.find(tenant);
  return it == FTenants.end() ? 0 : it->second;
}

TReplyReadMeter::~TReplyReadMeter() {
  if (FCharged > 0) FBudget.Release(FTenant, FCharged);
}

// The first step is counted whatever the ceilings, as a small reply is:
// a line that reads little is never refused for it.
// `more` bytes counted in steps of kStep, the first one forced; past a
// ceiling nothing of them is counted and the ceiling is returned.
TReplyLimit TReplyReadMeter::Take(size_t more) {
  // Rounds up to whole steps: if kStep were 100, 250 taken and 80 more would want 400, so with 300
  // charged another 100 is asked for.
  const size_t want = (FTaken + more + kStep - 1) / kStep * kStep;
  if (want > FCharged) {
    if (FCharged == 0) {
      FBudget.Force(FTenant, kStep);
      FCharged = kStep;
    }
    if (want > FCharged) {
      // On refusal FTaken stays as it was, but a first step forced just above remains in FCharged;
      // TakeAside undoes that where needed.
      if (const TReplyLimit limit = FBudget.Charge(FTenant, want - FCharged); limit != TReplyLimit::None) return limit;
      FCharged = want;
    }
  }
  FTaken += more;
  return TReplyLimit::None;
}

bool TReplyReadMeter::Allow(size_t more) {
  if (const TReplyLimit limit = Take(more); limit != TReplyLimit::None) {
    // Refused bytes are still added, so that a later GiveBack of the same rows balances. FTaken
    // may therefore exceed FCharged.
    FTaken += more;
    FRefused = limit;
    return false;
  }
  return true;
}

// Rows let go of (a write's, dropped past a ceiling) no longer count.
void TReplyReadMeter::GiveBack(size_t bytes) {
  FTaken -= std::min(bytes, FTaken);
  const size_t keep = (FTaken + kStep - 1) / kStep * kStep;
  // Also covers bytes that were refused and never charged. With nothing taken any more, `keep` is
  // 0 and even the forced first step goes back.
  if (FCharged <= keep) return;
  FBudget.Release(FTenant, FCharged - keep);
  FCharged = keep;
}

// Once Allow has refused, this refuses without counting. Its own refusal is not recorded in
// FRefused.
bool TReplyReadMeter::TryAllow(size_t more) { return FRefused == TReplyLimit::None && Take(more) == TReplyLimit::None; }

TReplyLimit TReplyReadMeter::TakeAside(size_t more) {
  // Read before Take, which may force the first step and so hide that nothing was held.
  const bool first = FCharged == 0;
  const TReplyLimit limit = Take(more);
  if (limit == TReplyLimit::None) return limit;
  // A call refused before the line read anything leaves nothing counted.
  if (first && FTaken == 0) {
    FBudget.Release(FTenant, FCharged);
    FCharged = 0;
  }
  return limit;
}

// An empty result means the bytes were counted; otherwise it is the text of the refusal, which
// LimitText will not repeat because FRefused is not set here.
std::string TReplyReadMeter::TakeBody(size_t more) {
  const TReplyLimit limit = TakeAside(more);
  return limit == TReplyLimit::None ? std::string() : FBudget.LimitText(limit);
}

std::string TReplyReadMeter::TakeParse(size_t more) {
  const TReplyLimit limit = TakeAside(more);
  return limit == TReplyLimit::None ? std::string() : FBudget.ParseLimitText(limit);
}

std::string TReplyReadMeter::LimitText() const {
  return FRefused == TReplyLimit::None ? std::string() : FBudget.LimitText(FRefused);
}

}  // namespace velmar
