/*
 * Serves and stores model structures from one vector, searched front to back, with one mutex over
 * every access to it. Get purges and then searches; Put and PutIfCurrent both end in Store, which
 * appends, so the vector's order is the storage order that eviction relies on. Invalidation also
 * raises a counter, which a caller reads before loading its rows and hands back to PutIfCurrent.
 */
#include "SQLDBComandos/Workflow/uWorkflowCache.h"

#include <algorithm>

namespace velmar {

TWorkflowModelCache::TWorkflowModelCache(TClock clock) : FClock(std::move(clock)) {}

std::chrono::steady_clock::time_point TWorkflowModelCache::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

std::ptrdiff_t TWorkflowModelCache::FindIndex(const std::string& database, int32_t idmodelo) const {
  for (std::size_t i = 0; i < FEntries.size(); ++i)
    if (FEntries[i].IdModelo == idmodelo && FEntries[i].Database == database) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void TWorkflowModelCache::PurgeExpired(std::chrono::steady_clock::time_point now) {
  // Strictly less: an entry stored at 10:00 is kept at exactly 10:30 and goes at the first purge
  // after that.
  std::erase_if(FEntries, [now](const TCacheEntry& e) { return e.ExpiresAt < now; });
}

std::optional<json::object> TWorkflowModelCache::Get(const std::string& database, int32_t idmodelo) {
  const auto now = Now();
  std::lock_guard<std::mutex> lock(FLock);
  PurgeExpired(now);
  const std::ptrdiff_t i = FindIndex(database, idmodelo);
  if (i < 0) return std::nullopt;
  return FEntries[static_cast<std::size_t>(i)].Payload;
}

void TWorkflowModelCache::Store(const std::string& database, int32_t idmodelo, const json::object& payload,
                                std::chrono::steady_clock::time_point now) {
  PurgeExpired(now);
  const std::ptrdiff_t i = FindIndex(database, idmodelo);
  // The old entry goes before the size check, so replacing a key in a full cache leaves 99 and
  // evicts no other model.
  if (i >= 0) FEntries.erase(FEntries.begin() + i);
  while (FEntries.size() >= CACHE_MAX_ENTRIES) FEntries.erase(FEntries.begin());
  FEntries.push_back(TCacheEntry{database, idmodelo, payload, now + CACHE_TTL_MINUTOS});
}

void TWorkflowModelCache::Put(const std::string& database, int32_t idmodelo, const json::object& payload) {
  const auto now = Now();
  std::lock_guard<std::mutex> lock(FLock);
  Store(database, idmodelo, payload, now);
}

uint64_t TWorkflowModelCache::Generation() {
  std::lock_guard<std::mutex> lock(FLock);
  return FGeneration;
}

bool TWorkflowModelCache::PutIfCurrent(const std::string& database, int32_t idmodelo, const json::object& payload,
                                       uint64_t generation) {
  const auto now = Now();
  std::lock_guard<std::mutex> lock(FLock);
  // Compared under the same lock as the store, so no invalidation can slip in between. The counter
  // is shared by all keys: invalidating one model also turns away a structure of another that was
  // being built.
  if (generation != FGeneration) return false;
  Store(database, idmodelo, payload, now);
  return true;
}

void TWorkflowModelCache::Invalidate(const std::string& database, int32_t idmodelo) {
  std::lock_guard<std::mutex> lock(FLock);
  // Raised even when the key is not cached, since a render may be building that structure right
  // now.
  ++FGeneration;
  const std::ptrdiff_t i = FindIndex(database, idmodelo);
  if (i >= 0) FEntries.erase(FEntries.begin() + i);
}

void TWorkflowModelCache::InvalidateAll() {
  std::lock_guard<std::mutex> lock(FLock);
  ++FGeneration;
  FEntries.clear();
}

std::size_t TWorkflowModelCache::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  // Stale entries that no purge has reached yet are counted too.
  return FEntries.size();
}

TWorkflowModelCache& WorkflowCache() {
  static TWorkflowModelCache cache;  // created once, under the language's own guard
  return cache;
}

}  // namespace velmar
