#pragma once
// Conditions of a report's WHERE clause built from optional request members.
// Column names, expressions and date parts come only from the program; every
// request value goes to the statement as a bound parameter, never as text.
//
//   std::string sql = kSqlContasReceber;              // "... WHERE t.tiplnc = 'C'"
//   TSqlParams values;
//   TFiltroSql filtro(sql, values);
//   filtro.Int("t.idfav", params, "idcli");          // " AND t.idfav = :flt1" when "idcli" > 0
//   filtro.DateRange("t.dtavnc", params, "dataini", "datafim");
//   filtro.List("t.status", params, "status_list");
//   ExecuteQuery(sql + " ORDER BY t.dtavnc", values);

#include "Core/uJson.h"
#include "Core/uSqlParams.h"

#include <string>
#include <string_view>

namespace velmar {

enum class TOperadorComparacao { opIgual, opDiferente, opMaior, opMenor, opMaiorOuIgual, opMenorOuIgual };

// "=", "<>", ">", "<", ">=", "<=".
const char* OperadorSql(TOperadorComparacao op);

// An empty text unchanged; else the date read as ISO 8601 ("2026-03-05",
// "2026-03-05T10:00:00") or, failing that, as day/month/year ("5/3/2026"),
// written "yyyy-mm-dd"; the text unchanged when neither reading works.
std::string SafeDate(std::string_view text);

class TFiltroSql {
 public:
  // Conditions are appended to `sql` and their values to `params`; both
  // must outlive the builder.
  TFiltroSql(std::string& sql, TSqlParams& params) : FSql(sql), FParams(params) {}

  // " AND field = value" for an integer member above 0.
  void Int(std::string_view field, const json::object& req, std::string_view name);
  // " AND field = value" for a text member, trimmed, not empty.
  void Str(std::string_view field, const json::object& req, std::string_view name);
  // Both dates: BETWEEN; one: >= or <=. Each text goes through SafeDate.
  void DateRange(std::string_view field, const json::object& req, std::string_view startName, std::string_view endName);
  // " AND field IN (...)" for a non-empty array: numbers as written, other
  // items as their text; each item one parameter whose type the column gives.
  void List(std::string_view field, const json::object& req, std::string_view name);
  // " AND EXTRACT(part FROM field) op value" for an integer member above 0.
  void DatePart(std::string_view part, std::string_view field, const json::object& req, std::string_view name,
                TOperadorComparacao op);
  // Amount bounds above 0, with two decimals, compared as numeric.
  void Between(std::string_view field, const json::object& req, std::string_view minName, std::string_view maxName);
  // A condition written by the program, as it is (" AND t.dtavnc < CURRENT_DATE").
  void Raw(std::string_view condition) { FSql += condition; }
  // " AND field = value" for a value the program already holds.
  void Equal(std::string_view field, TSqlValue value);

 private:
  // A fresh ":fltN" placeholder bound to `value`.
  std::string Bind(TSqlValue value);

  std::string& FSql;
  TSqlParams& FParams;
  int FNext = 0;
};

}  // namespace velmar
