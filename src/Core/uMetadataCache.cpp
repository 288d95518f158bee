/*
 * Loads a database's tables, columns and primary-key marks from information_schema, and answers
 * lookups by name from memory. EnsureLoaded runs both queries on the caller's connection under the
 * cache's lock, fills the table map and then sets FLoaded; until then GetTable and GetColumn
 * return null. These lookups take no lock, so the map must not change once FLoaded is set.
 * TMetadataCaches keeps one cache per database name behind a lock of its own, and creates it on
 * first request without loading it.
 */
#include "Core/uMetadataCache.h"

#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <cstdlib>

namespace velmar {

std::unique_ptr<TMetadataCaches> GMetadata;

namespace {

// InternalLoad reads these columns by position, 0 to 9, so a change to the list must be made there
// too.
const char* const kSqlColunas =
    "SELECT c.table_schema, c.table_name, c.column_name, c.udt_name,"
    "       c.is_nullable,"
    "       COALESCE(c.character_maximum_length, 0)  AS max_length,"
    "       COALESCE(c.numeric_precision, 0)          AS num_prec,"
    "       COALESCE(c.numeric_scale, 0)              AS num_scale,"
    "       COALESCE(c.column_default, '')           AS col_default,"
    "       c.ordinal_position"
    "  FROM information_schema.columns c"
    " WHERE c.table_schema NOT IN ('pg_catalog','pg_toast','information_schema')"
    " ORDER BY c.table_schema, c.table_name, c.ordinal_position";

// A key over several columns gives one row for each of them, and each is marked on its own.
const char* const kSqlChavesPrimarias =
    "SELECT kcu.table_schema, kcu.table_name, kcu.column_name"
    "  FROM information_schema.table_constraints tc"
    "  JOIN information_schema.key_column_usage kcu"
    "    ON tc.constraint_name = kcu.constraint_name"
    "   AND tc.table_schema    = kcu.table_schema"
    " WHERE tc.constraint_type = 'PRIMARY KEY'"
    "   AND tc.table_schema NOT IN ('pg_catalog','pg_toast','information_schema')";

// Both names are lowered, so lookups ignore case: "Public" and "Clientes" give "public.clientes".
std::string TableKey(std::string_view schema, std::string_view table) { return ToLower(schema) + "." + ToLower(table); }

// Null gives 0, and so does text that does not start with a number.
int32_t FieldInt(const TPgResult& r, int row, int col) {
  return r.IsNull(row, col) ? 0 : static_cast<int32_t>(std::strtol(r.Value(row, col), nullptr, 10));
}

}  // namespace

void TTableMeta::AddColumn(std::unique_ptr<TColumnMeta> col) {
  // The key is taken before `col` is moved into the map. A second column with the same lowered
  // name replaces the first.
  std::string key = ToLower(col->ColName);
  FColumns[std::move(key)] = std::move(col);
}

TColumnMeta* TTableMeta::GetColumn(std::string_view name) const {
  auto it = FColumns.find(ToLower(name));
  return it == FColumns.end() ? nullptr : it->second.get();
}

// Folds the many spellings of a type into a few families, ignoring case and outer blanks: "INT8"
// and "bigserial" both give "integer". The load passes udt_name, which holds short names such as
// int4 or bpchar; the long SQL spellings are accepted as well. Whatever is not listed, such as
// uuid or an array's "_int4", gives "other".
std::string TMetadataCache::NormalizeType(std::string_view raw) {
  const std::string t = ToLower(Trim(raw));
  if (t == "integer" || t == "int4" || t == "int8" || t == "int2" || t == "bigint" || t == "smallint" || t == "int" ||
      t == "serial" || t == "bigserial" || t == "smallserial")
    return "integer";
  if (t == "numeric" || t == "decimal" || t == "float4" || t == "float8" || t == "real" || t == "double precision" ||
      t == "money")
    return "numeric";
  if (t == "boolean" || t == "bool") return "boolean";
  if (t == "date") return "date";
  if (t == "timestamp" || t == "timestamptz" || t == "timestamp without time zone" || t == "timestamp with time zone")
    return "timestamp";
  if (t == "character varying" || t == "varchar" || t == "char" || t == "character" || t == "bpchar") return "varchar";
  if (t == "text") return "text";
  return "other";
}

void TMetadataCache::EnsureLoaded(TPgConnection& conn) {
  if (Loaded()) return;
  std::lock_guard<std::mutex> guard(FLock);
  // Looked at again under the lock: a thread that waited while another one loaded must not query
  // again. If that load failed, the waiting thread tries with its own connection.
  if (!Loaded()) InternalLoad(conn);
}

// Called with FLock held. It starts from empty tables and zero counts, so whatever a failed
// attempt left behind is not counted twice.
void TMetadataCache::InternalLoad(TPgConnection& conn) {
  Logger().Info("[MetadataCache] Carregando metadata do banco...");
  FTables.clear();
  FTableCount = 0;
  FColumnCount = 0;
  FLoaded.store(false, std::memory_order_release);
  try {
    TPgResult r = conn.Exec(kSqlColunas);
    for (int row = 0; row < r.Rows(); ++row) {
      const std::string schema = r.Value(row, 0);
      const std::string table = r.Value(row, 1);
      const std::string key = TableKey(schema, table);
      auto it = FTables.find(key);
      if (it == FTables.end()) {
        auto t = std::make_unique<TTableMeta>();
        t->SchemaName = schema;
        t->TableName = table;
        it = FTables.emplace(key, std::move(t)).first;
        ++FTableCount;
      }
      auto col = std::make_unique<TColumnMeta>();
      col->ColName = ToLower(r.Value(row, 2));
      col->DataType = NormalizeType(r.Value(row, 3));
      col->IsNullable = std::string_view(r.Value(row, 4)) == "YES";
      col->MaxLength = FieldInt(r, row, 5);
      col->NumericPrecision = FieldInt(r, row, 6);
      col->NumericScale = FieldInt(r, row, 7);
      col->DefaultValue = r.Value(row, 8);
      col->OrdinalPosition = FieldInt(r, row, 9);
      it->second->AddColumn(std::move(col));
      ++FColumnCount;
    }
    // Done before FLoaded is set, since it writes to columns that readers then use without a lock.
    LoadPrimaryKeys(conn);
  } catch (const std::exception& e) {
    // Left unloaded: the next statement of any command tries again.
    Logger().Error(std::string("[MetadataCache] Erro ao carregar metadata: ") + e.what());
    // The tables read so far stay in the map, but GetTable hides them while FLoaded is false.
    return;
  }
  // The release order makes the filled map visible to a thread that sees the flag with an acquire
  // load.
  FLoaded.store(true, std::memory_order_release);
  Logger().Info(fmt::format("[MetadataCache] OK — {} tabelas, {} colunas", FTableCount, FColumnCount));
  // Once published as loaded, readers hold no lock: a failing callback must
  // not take the lists back, so it is only logged.
  try {
    if (FOnLoaded) FOnLoaded(*this);
  } catch (const std::exception& e) {
    Logger().Error(std::string("[MetadataCache] Erro ao carregar metadata: ") + e.what());
  }
}

// A failure here is only a warning and does not reach InternalLoad: the tables are still
// published, with the columns not yet marked left without their key mark.
void TMetadataCache::LoadPrimaryKeys(TPgConnection& conn) {
  try {
    TPgResult r = conn.Exec(kSqlChavesPrimarias);
    for (int row = 0; row < r.Rows(); ++row) {
      // FindTable, not GetTable: FLoaded is still false at this point, so GetTable would return
      // null for every row.
      TTableMeta* t = FindTable(r.Value(row, 0), r.Value(row, 1));
      if (!t) continue;
      if (TColumnMeta* c = t->GetColumn(r.Value(row, 2))) c->IsPrimaryKey = true;
    }
  } catch (const std::exception& e) {
    Logger().Warning(std::string("[MetadataCache] Aviso ao carregar PKs: ") + e.what());
  }
}

TTableMeta* TMetadataCache::FindTable(std::string_view schema, std::string_view table) const {
  auto it = FTables.find(TableKey(schema, table));
  return it == FTables.end() ? nullptr : it->second.get();
}

const TTableMeta* TMetadataCache::GetTable(std::string_view schema, std::string_view table) const {
  if (!Loaded()) return nullptr;
  return FindTable(schema, table);
}

const TColumnMeta* TMetadataCache::GetColumn(std::string_view schema, std::string_view table,
                                             std::string_view column) const {
  const TTableMeta* t = GetTable(schema, table);
  return t ? t->GetColumn(column) : nullptr;
}

// ---------------------------------------------------------------- per tenant database

TMetadataCache& TMetadataCaches::For(const std::string& database) {
  // The lock covers the map alone, not a load. The caches sit behind pointers, so the returned
  // reference stays valid when the map grows.
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FCaches.find(database);
  if (it == FCaches.end()) {
    auto cache = std::make_unique<TMetadataCache>();
    cache->SetOnLoaded(FOnLoaded);
    it = FCaches.emplace(database, std::move(cache)).first;
  }
  return *it->second;
}

// Unlike For, this never creates a cache: an unknown database and one not loaded yet both give
// null.
const TMetadataCache* TMetadataCaches::Loaded(std::string_view database) const {
  if (database.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FCaches.find(database);
  return it != FCaches.end() && it->second->Loaded() ? it->second.get() : nullptr;
}

bool TMetadataCaches::AnyLoaded() const {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& [name, cache] : FCaches)
    if (cache->Loaded()) return true;
  return false;
}

}  // namespace velmar
