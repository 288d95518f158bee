#pragma once
// Process-wide cache of workflow model structures (model header, stages,
// fields and options) as the instance render builds them, so that rendering
// many instances of one model reads the model tables once per half hour.
//
// One process serves many tenant databases, and model ids are only unique
// inside one database, so an entry is keyed by (tenant database, model id).
// At most 100 entries, each valid for 30 minutes from the moment it was
// stored; when full, the entry stored earliest goes first, whatever its use.
// Stale entries are purged lazily by Get and Put; no timer runs.
//
// Payloads never leave or enter the cache shared: Put stores a copy, Get
// hands out a copy, both made under the lock.
//
//   const uint64_t geracao = WorkflowCache().Generation();
//   if (auto cached = WorkflowCache().Get(db, idmodelo)) return std::move(*cached);
//   json::object estrutura = CarregarEstrutura(idmodelo);
//   WorkflowCache().PutIfCurrent(db, idmodelo, estrutura, geracao);

#include "Core/uJson.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmar {

class TWorkflowModelCache {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t CACHE_MAX_ENTRIES = 100;
  static constexpr std::chrono::minutes CACHE_TTL_MINUTOS{30};

  // `clock` replaces the steady clock (tests); empty for the real one.
  explicit TWorkflowModelCache(TClock clock = {});
  TWorkflowModelCache(const TWorkflowModelCache&) = delete;
  TWorkflowModelCache& operator=(const TWorkflowModelCache&) = delete;

  // A copy of the stored structure; nothing when absent or stale. An entry
  // is still served at exactly its expiry moment.
  std::optional<json::object> Get(const std::string& database, int32_t idmodelo);
  // Stores a copy under the key, replacing (and moving to the end of the
  // eviction order) any entry of that key, with a fresh 30 minutes.
  void Put(const std::string& database, int32_t idmodelo, const json::object& payload);
  // Raised by every invalidation. A structure built from rows read before
  // an invalidation (a render running while a model is published) must not
  // be stored after it: PutIfCurrent stores only when no invalidation came
  // since `generation` was read, and answers whether it stored.
  uint64_t Generation();
  bool PutIfCurrent(const std::string& database, int32_t idmodelo, const json::object& payload, uint64_t generation);
  void Invalidate(const std::string& database, int32_t idmodelo);
  void InvalidateAll();
  std::size_t Count();

 private:
  struct TCacheEntry {
    std::string Database;
    int32_t IdModelo = 0;
    json::object Payload;
    std::chrono::steady_clock::time_point ExpiresAt;
  };

  std::chrono::steady_clock::time_point Now() const;
  // The following run with FLock held.
  std::ptrdiff_t FindIndex(const std::string& database, int32_t idmodelo) const;
  void Store(const std::string& database, int32_t idmodelo, const json::object& payload,
             std::chrono::steady_clock::time_point now);
  void PurgeExpired(std::chrono::steady_clock::time_point now);

  // Fixed at construction.
  const TClock FClock;

  std::mutex FLock;                   // guards FEntries and FGeneration
  std::vector<TCacheEntry> FEntries;  // in the order they were stored, oldest first; a key occurs once
  uint64_t FGeneration = 0;
};

// The one cache of the process, created on first use.
TWorkflowModelCache& WorkflowCache();

}  // namespace velmar
