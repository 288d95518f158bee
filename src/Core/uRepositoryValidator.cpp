/*
 * Keeps a tree of declarations, from command to tables to columns, and compares it with one
 * database's metadata. Declare fills the tree, merging repeats; Validate walks it and gathers the
 * issues; ValidateAndPrint logs them and returns them. No lock guards the declarations, so
 * declaring must be over before threads validate at once.
 */
#include "Core/uRepositoryValidator.h"

#include "Core/uMetadataCache.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace velmar {

std::unique_ptr<TRepositoryValidator> GValidator;

// The lower-case name is both the key and ColumnName, so "Id" and "ID" make one entry.
void TTableDecl::AddColumn(std::string_view name, std::string_view context) {
  std::string key = ToLower(name);
  if (FCols.count(key)) return;
  FCols.emplace(key, TColumnDecl{key, std::string(context)});
}

// The table stays owned by FTables. Each is its own heap object, so the pointer survives later
// additions to the vector.
TTableDecl* TCommandDecl::FindTable(std::string_view schema, std::string_view table) const {
  const std::string s = ToLower(schema), t = ToLower(table);
  for (const auto& tbl : FTables)
    if (tbl->Schema == s && tbl->TableName == t) return tbl.get();
  return nullptr;
}

// A repeated table gains the new columns. With `cols` empty the table is still recorded, and its
// existence checked.
void TCommandDecl::AddTable(std::string_view schema, std::string_view table, const std::vector<std::string>& cols,
                            std::string_view ctx) {
  TTableDecl* t = FindTable(schema, table);
  if (!t) {
    auto created = std::make_unique<TTableDecl>();
    created->Schema = ToLower(schema);
    created->TableName = ToLower(table);
    t = created.get();
    FTables.push_back(std::move(created));
  }
  for (const auto& c : cols) t->AddColumn(c, ctx);
}

// Names match whatever their case, but the first spelling and the first source are kept: `source`
// is ignored for a command already known.
TCommandDecl* TRepositoryValidator::FindOrCreateDecl(std::string_view command, std::string_view source) {
  const std::string key = ToLower(command);
  for (const auto& d : FDecls)
    if (ToLower(d->CommandName) == key) return d.get();
  auto d = std::make_unique<TCommandDecl>();
  d->CommandName = std::string(command);
  d->SourceHint = std::string(source);
  FDecls.push_back(std::move(d));
  return FDecls.back().get();
}

void TRepositoryValidator::Declare(std::string_view command, std::string_view source, std::string_view schema,
                                   std::string_view table, const std::vector<std::string>& cols,
                                   std::string_view context) {
  FindOrCreateDecl(command, source)->AddTable(schema, table, cols, context);
}

std::vector<TRepoIssue> TRepositoryValidator::Validate(const TMetadataCache& cache) const {
  std::vector<TRepoIssue> issues;
  for (const auto& decl : FDecls) {
    for (const auto& tbl : decl->Tables()) {
      const TTableMeta* meta = cache.GetTable(tbl->Schema, tbl->TableName);
      if (!meta) {
        issues.push_back(
            {decl->CommandName, decl->SourceHint, tbl->Schema, tbl->TableName, "", "Tabela não existe no banco"});
        // The columns of a missing table are not looked up: with three declared, it yields one
        // issue, not four.
        continue;
      }
      for (const auto& [name, col] : tbl->Columns()) {
        if (!meta->GetColumn(name))
          issues.push_back(
              {decl->CommandName, decl->SourceHint, tbl->Schema, tbl->TableName, name, "Campo não existe na tabela"});
      }
    }
  }
  return issues;
}

std::vector<TRepoIssue> TRepositoryValidator::ValidateAndPrint(const TMetadataCache& cache) const {
  // Validation runs before the lock is taken, so tenants wait for each other only while writing.
  std::vector<TRepoIssue> issues = Validate(cache);
  static std::mutex reportLock;
  std::lock_guard<std::mutex> guard(reportLock);
  const std::string sep(57, '=');
  auto& log = Logger();
  log.Info(sep);
  log.Info(" Repository Validator");
  log.Info(fmt::format(" Declarações: {} comandos | Metadata: {} tabelas", DeclCount(), cache.TableCount()));
  log.Info(sep);

  // A command whose tables and columns were all found gets its tick.
  int okCount = 0;
  for (const auto& decl : FDecls) {
    // An exact comparison is enough: each issue copies its declaration's CommandName, and
    // FindOrCreateDecl keeps one declaration per name.
    const auto own = [&](const TRepoIssue& i) { return i.CommandName == decl->CommandName; };
    if (std::any_of(issues.begin(), issues.end(), own)) continue;
    // Counts tables, not commands: a command using three adds 3, so the closing total may exceed
    // the number of commands in the heading.
    okCount += static_cast<int>(decl->Tables().size());
    log.Info(fmt::format("  ✓ {}", decl->CommandName));
  }
  if (issues.empty()) {
    log.Info(sep);
    log.Info(fmt::format(" TUDO OK — {} declarações validadas", okCount));
    log.Info(sep);
    return issues;
  }
  log.Info("");
  for (const auto& issue : issues) {
    log.Warning(sep);
    log.Warning(" ✗ ERRO DE SCHEMA");
    log.Warning(fmt::format("   Comando : {}", issue.CommandName));
    log.Warning(fmt::format("   Arquivo : {}", issue.SourceHint));
    log.Warning(fmt::format("   Tabela  : {}.{}", issue.Schema, issue.TableName));
    // A missing table has no column to show, so this line is left out for it.
    if (!issue.ColumnName.empty()) log.Warning(fmt::format("   Campo   : {}", issue.ColumnName));
    log.Warning(fmt::format("   Problema: {}", issue.Problem));
  }
  log.Warning(sep);
  log.Warning(fmt::format(" RESULTADO: {} erro(s) encontrado(s)", issues.size()));
  log.Warning(sep);
  return issues;
}

}  // namespace velmar
