#pragma once
// The fiscal XML resolver's memory: GFiscalXmlCache remembers for a short
// time the complete XML found for an NF-e (five minutes), or that none could
// be found (thirty minutes), so that repeated requests spare the database and
// the fiscal service. One process serves many tenants whose document ids
// overlap, so an entry is keyed by tenant database, company and document.
// GResolverStats counts what the resolver did. Both are process-wide,
// created before the server starts and released at its end
// (CreateFiscalXmlCache / ReleaseFiscalXmlCache); users test them for
// presence. The diagnostics read Count, NegativeCount and Snapshot.
//
// Each object has its own lock, held for the whole of every operation (the
// purge included) and never while calling out. The two are never locked
// together.

#include "Core/uPlatform.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmar {

inline constexpr int32_t CACHE_TTL_POSITIVO_S = 300;
inline constexpr int32_t CACHE_TTL_NEGATIVO_S = 1800;
inline constexpr size_t CACHE_MAX_ENTRIES = 1000;
inline constexpr size_t CACHE_PURGE_TARGET = 800;

struct TFiscalXmlCacheEntry {
  std::string Xml;
  std::string OrigemStr;
  TDateTime FetchedAt{};
  int32_t TTLSecs = 0;
  bool IsNegative = false;
};

class TFiscalXmlCache {
 public:
  using TClock = std::function<TDateTime()>;

  // `clock` empty: the system clock.
  explicit TFiscalXmlCache(TClock clock = {});
  TFiscalXmlCache(const TFiscalXmlCache&) = delete;
  TFiscalXmlCache& operator=(const TFiscalXmlCache&) = delete;

  // "<database>/<company>_<document>" (a database name holds no '/').
  static std::string Key(std::string_view database, int32_t empId, int32_t docId);

  // A live positive entry: true with its XML and origin; else false and empty texts.
  bool TryGet(std::string_view database, int32_t empId, int32_t docId, std::string& xml, std::string& origemStr);
  // A live negative entry.
  bool IsNegativeCached(std::string_view database, int32_t empId, int32_t docId);
  // Purge when needed, then store (or replace) the entry.
  void Put(std::string_view database, int32_t empId, int32_t docId, const std::string& xml,
           const std::string& origemStr);
  void PutNegative(std::string_view database, int32_t empId, int32_t docId);
  void Invalidate(std::string_view database, int32_t empId, int32_t docId);
  // Entries, expired ones included.
  int32_t Count();
  int32_t NegativeCount();

 private:
  // Expired once the whole seconds since the store exceed the TTL.
  bool Expired(const TFiscalXmlCacheEntry& e, TDateTime now) const;
  void Store(const std::string& key, TFiscalXmlCacheEntry entry);
  // Under FLock.
  void PurgeIfNeeded(TDateTime now);

  // Fixed at construction.
  const TClock FClock;

  std::mutex FLock;  // guards FMap
  std::unordered_map<std::string, TFiscalXmlCacheEntry> FMap;
};

// What the resolver did since the server started; the diagnostics report
// reads one snapshot of it.
struct TResolverStatsData {
  int64_t TotalRequests = 0;
  int64_t HitsCache = 0;
  int64_t HitsBanco = 0;
  int64_t HitsTordix = 0;
  int64_t HitsDisco = 0;
  int64_t HitsDistrib = 0;
  int64_t HitsReconstruct = 0;
  int64_t Misses = 0;
  int64_t MsTotalBanco = 0;
  int64_t MsTotalExterno = 0;
  TDateTime ServerStarted{};
};

class TResolverStats {
 public:
  // Names one counter of TResolverStatsData.
  using TCounter = int64_t TResolverStatsData::*;

  explicit TResolverStats(TDateTime started = Now());
  TResolverStats(const TResolverStats&) = delete;
  TResolverStats& operator=(const TResolverStats&) = delete;

  void Inc(TCounter counter);
  // `counter` is MsTotalBanco or MsTotalExterno.
  void AddMs(TCounter counter, int64_t ms);
  // A copy of the whole data, never half of a change.
  TResolverStatsData Snapshot();

 private:
  std::mutex FLock;  // guards FData
  TResolverStatsData FData;
};

// The process-wide objects; nullptr outside CreateFiscalXmlCache ..
// ReleaseFiscalXmlCache.
extern TFiscalXmlCache* GFiscalXmlCache;
extern TResolverStats* GResolverStats;
void CreateFiscalXmlCache();
void ReleaseFiscalXmlCache();

}  // namespace velmar
