/*
 * Appends one condition on the given column to the filter, stopping at the first period the
 * request names, so a date range hides the year and month.
 */
#include "SQLDBComandos/uFiltroPeriodo.h"

#include "SQLDBComandos/uCommandBase.h"

#include <fmt/format.h>

namespace velmar {

void FiltroPeriodo(TFiltroSql& filtro, const json::object& req, std::string_view column) {
  // ParamText trims, so dates made of blanks count as absent and the year is tried next.
  if (!ParamText(req, "dataini").empty() || !ParamText(req, "datafim").empty()) {
    filtro.DateRange(column, req, "dataini", "datafim");
    return;
  }
  const int32_t ano = TCommandBase::GetIntField(req, "ano", 0);
  const int32_t mes = TCommandBase::GetIntField(req, "mes", 0);
  if (ano > 0) {
    filtro.Equal(fmt::format("EXTRACT(YEAR FROM {})", column), ano);
    if (mes > 0) filtro.Equal(fmt::format("EXTRACT(MONTH FROM {})", column), mes);
    return;
  }
  filtro.Raw(fmt::format(" AND {} >= CURRENT_DATE - INTERVAL '12 months'", column));
}

}  // namespace velmar
