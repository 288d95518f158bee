#pragma once
// The period of the stock and purchasing indicators, one condition on a date
// column chosen from the request, the first that applies:
//   "dataini" and/or "datafim"  -> the column between them (or from / up to one)
//   "ano" > 0 and "mes" > 0     -> that month
//   "ano" > 0                   -> that year
//   otherwise ("mes" alone too) -> the last twelve months
// Dates go through SafeDate and, like year and month, are bound as values.

#include "Core/uJson.h"
#include "SQLDBComandos/uFiltroSql.h"

#include <string_view>

namespace velmar {

void FiltroPeriodo(TFiltroSql& filtro, const json::object& req, std::string_view column);

}  // namespace velmar
