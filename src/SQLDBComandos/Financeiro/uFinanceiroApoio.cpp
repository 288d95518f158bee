/*
 * Helpers for the finance modules: they check id lists, turn JSON amounts into decimal text or
 * cents, give today's date, and read account balances and page totals. The static assertions test
 * the compile-time SQL join declared in the header.
 */
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"

#include "SQLDBComandos/uCommandBase.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string_view>

namespace velmar {

// The join keeps every character of each part, in order, and one NUL.
static_assert(std::string_view(kSqlJoined<"SELECT", "", " 1", kSqlFinIdsLista<"a.">>.Chars) ==
              "SELECT 1 a.id = ANY(string_to_array(CAST(:ids AS text), ',')::int[])");
// Two characters, none and one, plus a single NUL: 4.
static_assert(sizeof(kSqlJoined<"ab", "", "c">.Chars) == 4);

// Tests characters only, not the list's shape: "12, 13" passes, "1;2" fails and an empty text
// passes.
bool IdsValidos(const std::string& ids) {
  for (const char c : ids) {
    if (!((c >= '0' && c <= '9') || c == ',' || c == ' ')) return false;
  }
  return true;
}

std::string ReadAmount(const json::object& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end()) return "0";
  const json::value& v = it->value();
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) {
    const double d = v.as_double();
    if (!std::isfinite(d)) return "0";
    // Writes the shortest digits that read back as the same double, so 10.1 gives "10.1".
    return fmt::format("{}", d);
  }
  return "0";
}

bool AmountPositive(const std::string& amount) { return std::strtod(amount.c_str(), nullptr) > 0; }

std::string HojeIso() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

namespace {

// The status test sits in FILTER, not WHERE, so accounts without confirmed entries keep their row.
const char* const kSqlSaldosDasContas =
    "SELECT b.id, b.nome,"
    " COALESCE(SUM(CASE WHEN a.tiplnc = 'C' THEN ABS(a.vlr) WHEN a.tiplnc = 'D' THEN -ABS(a.vlr) ELSE 0 END)"
    " FILTER (WHERE a.status = 'F'), 0) AS saldo"
    " FROM financeiro.tb002 b"
    " LEFT JOIN financeiro.tb004 a ON a.idcnt = b.id"
    " WHERE b.idemp = :codemp"
    " GROUP BY b.id, b.nome"
    " ORDER BY b.nome, b.id";

}  // namespace

TRowListPtr SaldosDasContas(TCommandBase& cmd, int32_t codemp) {
  return cmd.ExecuteRows(kSqlSaldosDasContas, {"codemp", codemp});
}

TTotaisPagina TotaisDaPagina(const TRowList& rows) {
  TTotaisPagina t;
  if (rows.Count() == 0) return t;
  auto first = [&rows](const char* name) {
    const int column = rows.Column(name);
    // A statement of the page lost its total: a fault, not a zero.
    if (column < 0) throw std::out_of_range(std::string("coluna ausente: ") + name);
    return rows.Field(0, column);
  };
  t.Total = first("row_total");
  t.Creditos = first("tot_vlrc");
  t.Debitos = first("tot_vlrd");
  return t;
}

// Rounds instead of truncating: 19.99 * 100 is slightly below 1999 in binary and would otherwise
// lose a cent.
int64_t Centavos(const json::value& v) {
  if (v.is_int64()) return v.as_int64() * 100;
  if (v.is_uint64()) return static_cast<int64_t>(v.as_uint64()) * 100;
  if (v.is_double() && std::isfinite(v.as_double())) return std::llround(v.as_double() * 100.0);
  return 0;
}

}  // namespace velmar
