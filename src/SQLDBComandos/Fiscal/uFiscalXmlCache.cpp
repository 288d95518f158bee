/*
 * Caches fiscal XML texts in memory per database, company and document, and counts resolver
 * statistics. A positive entry carries the XML and its origin; a negative one records that there
 * was nothing to give, with a lifetime of its own. Lookups ignore expired entries but leave them
 * in the map until they are overwritten, invalidated or purged by a later store. Each object
 * guards its data with its own mutex, and the clock can be replaced at construction.
 */
#include "SQLDBComandos/Fiscal/uFiscalXmlCache.h"

#include <chrono>
#include <vector>

namespace velmar {

// Both are null until CreateFiscalXmlCache runs and again after the release. The pointers change
// without a lock, so creation and release must happen while no other thread uses them.
TFiscalXmlCache* GFiscalXmlCache = nullptr;
TResolverStats* GResolverStats = nullptr;

// ---------------------------------------------------------------- cache

TFiscalXmlCache::TFiscalXmlCache(TClock clock) : FClock(clock ? std::move(clock) : TClock(&Now)) {}

// The separator keeps pairs apart: company 1 with document 23 gives "1_23", company 12 with
// document 3 gives "12_3".
std::string TFiscalXmlCache::Key(std::string_view database, int32_t empId, int32_t docId) {
  return std::string(database) + "/" + std::to_string(empId) + "_" + std::to_string(docId);
}

bool TFiscalXmlCache::Expired(const TFiscalXmlCacheEntry& e, TDateTime now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - e.FetchedAt).count();
  // Whole seconds are compared, so with a lifetime of 60 an entry aged 60.9 s still counts and one
  // aged 61 s does not.
  return elapsed > e.TTLSecs;
}

bool TFiscalXmlCache::TryGet(std::string_view database, int32_t empId, int32_t docId, std::string& xml,
                             std::string& origemStr) {
  xml.clear();
  origemStr.clear();
  const TDateTime now = FClock();
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FMap.find(Key(database, empId, docId));
  // A negative entry is a miss here too; IsNegativeCached tells it from a document not cached at
  // all.
  if (it == FMap.end() || it->second.IsNegative || Expired(it->second, now)) return false;
  xml = it->second.Xml;
  origemStr = it->second.OrigemStr;
  return true;
}

bool TFiscalXmlCache::IsNegativeCached(std::string_view database, int32_t empId, int32_t docId) {
  const TDateTime now = FClock();
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FMap.find(Key(database, empId, docId));
  return it != FMap.end() && it->second.IsNegative && !Expired(it->second, now);
}

void TFiscalXmlCache::Put(std::string_view database, int32_t empId, int32_t docId, const std::string& xml,
                          const std::string& origemStr) {
  Store(Key(database, empId, docId), {xml, origemStr, FClock(), CACHE_TTL_POSITIVO_S, false});
}

void TFiscalXmlCache::PutNegative(std::string_view database, int32_t empId, int32_t docId) {
  Store(Key(database, empId, docId), {"", "", FClock(), CACHE_TTL_NEGATIVO_S, true});
}

void TFiscalXmlCache::Store(const std::string& key, TFiscalXmlCacheEntry entry) {
  std::lock_guard<std::mutex> lock(FLock);
  // Purging comes before the insert so that the new entry cannot be among those removed. It relies
  // on FLock being held already, and takes the entry's own time as the present.
  PurgeIfNeeded(entry.FetchedAt);
  FMap.insert_or_assign(key, std::move(entry));
}

void TFiscalXmlCache::Invalidate(std::string_view database, int32_t empId, int32_t docId) {
  std::lock_guard<std::mutex> lock(FLock);
  FMap.erase(Key(database, empId, docId));
}

int32_t TFiscalXmlCache::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  // Counts expired entries still in the map as well.
  return static_cast<int32_t>(FMap.size());
}

int32_t TFiscalXmlCache::NegativeCount() {
  std::lock_guard<std::mutex> lock(FLock);
  int32_t n = 0;
  for (const auto& [key, e] : FMap)
    if (e.IsNegative) ++n;
  return n;
}

// Does nothing below the limit. At the limit it removes expired entries, then all negative ones if
// the map is still above the target, and only then live XML texts, so what is costliest to lose
// goes last.
void TFiscalXmlCache::PurgeIfNeeded(TDateTime now) {
  if (FMap.size() < CACHE_MAX_ENTRIES) return;
  std::erase_if(FMap, [&](const auto& kv) { return Expired(kv.second, now); });
  if (FMap.size() > CACHE_PURGE_TARGET) std::erase_if(FMap, [](const auto& kv) { return kv.second.IsNegative; });
  // Still too many: whatever the map enumerates first goes (neither oldest nor newest).
  while (FMap.size() > CACHE_PURGE_TARGET) FMap.erase(FMap.begin());
}

// ---------------------------------------------------------------- statistics

TResolverStats::TResolverStats(TDateTime started) { FData.ServerStarted = started; }

void TResolverStats::Inc(TCounter counter) {
  std::lock_guard<std::mutex> lock(FLock);
  // `counter` is a pointer to a member of the data, so one method serves every counter.
  ++(FData.*counter);
}

void TResolverStats::AddMs(TCounter counter, int64_t ms) {
  std::lock_guard<std::mutex> lock(FLock);
  FData.*counter += ms;
}

TResolverStatsData TResolverStats::Snapshot() {
  std::lock_guard<std::mutex> lock(FLock);
  // The copy is made under the lock, so its counters all belong to the same moment.
  return FData;
}

// ---------------------------------------------------------------- process-wide objects

void CreateFiscalXmlCache() {
  // Releasing first lets a second call start afresh without leaking the earlier objects.
  ReleaseFiscalXmlCache();
  GFiscalXmlCache = new TFiscalXmlCache();
  GResolverStats = new TResolverStats();
}

void ReleaseFiscalXmlCache() {
  delete GFiscalXmlCache;
  GFiscalXmlCache = nullptr;
  delete GResolverStats;
  GResolverStats = nullptr;
}

}  // namespace velmar
