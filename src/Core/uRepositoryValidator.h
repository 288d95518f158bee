#pragma once
// Checks that the tables and columns the command classes are declared to use
// exist in a tenant database, once per tenant database when its metadata is
// loaded, and writes the report to the log. A finding changes nothing: it
// only warns.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

class TMetadataCache;

struct TColumnDecl {
  std::string ColumnName;  // lower case
  std::string Context;
};

class TTableDecl {
 public:
  std::string Schema;     // lower case
  std::string TableName;  // lower case
  // Keeps the first context of a column declared twice.
  void AddColumn(std::string_view name, std::string_view context);
  // Keyed by lower-case name, so iteration is in name order.
  const std::map<std::string, TColumnDecl>& Columns() const { return FCols; }

 private:
  std::map<std::string, TColumnDecl> FCols;
};

class TCommandDecl {
 public:
  std::string CommandName;
  std::string SourceHint;
  TTableDecl* FindTable(std::string_view schema, std::string_view table) const;
  void AddTable(std::string_view schema, std::string_view table, const std::vector<std::string>& cols,
                std::string_view ctx);
  const std::vector<std::unique_ptr<TTableDecl>>& Tables() const { return FTables; }

 private:
  std::vector<std::unique_ptr<TTableDecl>> FTables;  // in order of first declaration
};

struct TRepoIssue {
  std::string CommandName;
  std::string SourceHint;
  std::string Schema;
  std::string TableName;
  std::string ColumnName;  // empty for a missing table
  std::string Problem;
};

class TRepositoryValidator {
 public:
  void Declare(std::string_view command, std::string_view source, std::string_view schema, std::string_view table,
               const std::vector<std::string>& cols, std::string_view context = "");
  TCommandDecl* FindOrCreateDecl(std::string_view command, std::string_view source);
  // The findings for one loaded database, in declaration order. Reads the
  // declarations only, so tenants loading at once may validate at once.
  std::vector<TRepoIssue> Validate(const TMetadataCache& cache) const;
  // Validate, with the report written to the log (one database's report at a
  // time, so two reports never interleave); returns the findings.
  std::vector<TRepoIssue> ValidateAndPrint(const TMetadataCache& cache) const;
  int32_t DeclCount() const { return static_cast<int32_t>(FDecls.size()); }
  const std::vector<std::unique_ptr<TCommandDecl>>& Decls() const { return FDecls; }

 private:
  std::vector<std::unique_ptr<TCommandDecl>> FDecls;  // in order of first declaration
};

// Created and filled by the start-up on the main thread, before any
// connection is accepted, and only read afterwards; absent in tests that do
// not create it.
extern std::unique_ptr<TRepositoryValidator> GValidator;

}  // namespace velmar
