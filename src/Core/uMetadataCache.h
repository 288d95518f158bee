#pragma once
// The tables and columns of a tenant database as its information schema
// describes them, loaded once per process and tenant database by the first
// statement a command runs on that database, on that statement's
// connection. Afterwards read without a lock: once loaded, nothing in it
// changes again. One process serves many tenants, and their schemas may
// differ (a tenant not yet migrated lacks columns another has), so every
// tenant database has its own (TMetadataCaches).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmar {

class TPgConnection;

struct TColumnMeta {
  std::string ColName;   // lower case
  std::string DataType;  // normalised, see NormalizeType
  bool IsNullable = false;
  int32_t MaxLength = 0;
  int32_t NumericPrecision = 0;
  int32_t NumericScale = 0;
  std::string DefaultValue;
  bool IsPrimaryKey = false;
  int32_t OrdinalPosition = 0;
};

class TTableMeta {
 public:
  std::string SchemaName;  // as the database spells it
  std::string TableName;

  void AddColumn(std::unique_ptr<TColumnMeta> col);
  // Letter case ignored; nullptr when absent.
  TColumnMeta* GetColumn(std::string_view name) const;
  // Keyed by lower-case column name, in name order.
  const std::map<std::string, std::unique_ptr<TColumnMeta>>& Columns() const { return FColumns; }

 private:
  std::map<std::string, std::unique_ptr<TColumnMeta>> FColumns;
};

class TMetadataCache;
using TMetadataLoadedEvent = void (*)(TMetadataCache& cache);

class TMetadataCache {
 public:
  TMetadataCache() = default;
  TMetadataCache(const TMetadataCache&) = delete;
  TMetadataCache& operator=(const TMetadataCache&) = delete;

  // Loads through the given open connection unless loaded already. A failed
  // load is logged and left for the next statement to try again.
  void EnsureLoaded(TPgConnection& conn);

  // nullptr before the load or for unknown names; letter case ignored.
  const TTableMeta* GetTable(std::string_view schema, std::string_view table) const;
  const TColumnMeta* GetColumn(std::string_view schema, std::string_view table, std::string_view column) const;

  static std::string NormalizeType(std::string_view raw);

  bool Loaded() const { return FLoaded.load(std::memory_order_acquire); }
  int32_t TableCount() const { return FTableCount; }
  int32_t ColumnCount() const { return FColumnCount; }
  TMetadataLoadedEvent OnLoaded() const { return FOnLoaded; }
  // Set during start-up, before any statement runs.
  void SetOnLoaded(TMetadataLoadedEvent ev) { FOnLoaded = ev; }

 private:
  void InternalLoad(TPgConnection& conn);
  void LoadPrimaryKeys(TPgConnection& conn);
  TTableMeta* FindTable(std::string_view schema, std::string_view table) const;  // ignores FLoaded

  // Written only under FLock while FLoaded is false; read-only after.
  std::map<std::string, std::unique_ptr<TTableMeta>> FTables;  // "schema.table" in lower case
  int32_t FTableCount = 0;
  int32_t FColumnCount = 0;
  std::mutex FLock;  // held only while loading (and during the loaded callback)
  std::atomic<bool> FLoaded{false};
  TMetadataLoadedEvent FOnLoaded = nullptr;
};

// One TMetadataCache per tenant database, made on the first statement that
// runs on it and kept for the life of the process (a reference handed out
// stays valid).
class TMetadataCaches {
 public:
  TMetadataCaches() = default;
  TMetadataCaches(const TMetadataCaches&) = delete;
  TMetadataCaches& operator=(const TMetadataCaches&) = delete;

  // The cache of `database`, made (empty, not loaded) when there is none.
  TMetadataCache& For(const std::string& database);
  // The cache of `database` once loaded; nullptr before, or for an empty name.
  const TMetadataCache* Loaded(std::string_view database) const;
  // True once any tenant database has been loaded.
  bool AnyLoaded() const;
  // Given to every cache made afterwards; set during start-up.
  void SetOnLoaded(TMetadataLoadedEvent ev) { FOnLoaded = ev; }

 private:
  mutable std::mutex FLock;  // guards FCaches
  std::map<std::string, std::unique_ptr<TMetadataCache>, std::less<>> FCaches;
  TMetadataLoadedEvent FOnLoaded = nullptr;  // fixed during start-up
};

// The process-wide caches, one per tenant database; created and released by
// the server start-up and stop. May be absent.
extern std::unique_ptr<TMetadataCaches> GMetadata;

}  // namespace velmar
