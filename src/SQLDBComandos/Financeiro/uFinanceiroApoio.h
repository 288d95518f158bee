#pragma once
// Request readers and SQL fragments shared by the finance modules.

#include "Core/uJson.h"
#include "Core/uRowList.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmar {

class TCommandBase;

inline constexpr const char* kMsgListaIdsInvalida = "Lista de ids inválida";

// An "ids" text of the list actions ("12, 13,14"): only digits, commas and
// blanks. It then reaches the statement as one bound text turned into
// integers by the database (kSqlFinIdsLista).
bool IdsValidos(const std::string& ids);

// An amount member as decimal text for the database (a JSON number; any
// other type reads as "0"). The text is what the client sent, so no binary
// rounding reaches the stored value.
std::string ReadAmount(const json::object& params, const char* name);
bool AmountPositive(const std::string& amount);

// Today's local date, "yyyy-mm-dd".
std::string HojeIso();

// One row per cash or bank account of the company (inactive ones too), by
// name: "id", "nome" and "saldo", the balance of its confirmed entries of any
// date (absolute amounts, "C" adding, "D" subtracting; 0 without entries).
TRowListPtr SaldosDasContas(TCommandBase& cmd, int32_t codemp);

// A money amount of a row (a JSON number with at most two decimals) in
// whole cents, so that totals are summed exactly.
int64_t Centavos(const json::value& v);

// The totals a page of entries carries on its first row ("row_total",
// "tot_vlrc", "tot_vlrd"), as the database sent them; 0 each on an empty page.
struct TTotaisPagina {
  json::value Total = 0;
  json::value Creditos = 0;
  json::value Debitos = 0;
};
TTotaisPagina TotaisDaPagina(const TRowList& rows);

// ---- SQL texts joined at compile time ------------------------------------------
// A statement that shares fragments with others is joined from them by the
// compiler: the result is a constant array like any literal, so a statement
// read from another file is constant-initialised and never built at start-up.
//
//   const char* const kSqlX = SqlJoin<"SELECT a.id FROM financeiro.tb004 a WHERE", kSqlFinIdsLista<"a.">>;

// The characters of an SQL text and its terminating NUL; a literal converts
// to one, and one may be a template argument.
template <std::size_t N>
struct TSqlFragment {
  char Chars[N]{};
  constexpr TSqlFragment() = default;
  constexpr TSqlFragment(const char (&text)[N]) {  // implicit: a literal converts
    for (std::size_t i = 0; i < N; ++i) Chars[i] = text[i];
  }
};

// The parts one after the other, as one fragment.
template <TSqlFragment... Parts>
consteval auto JoinSql() {
  TSqlFragment<((sizeof(Parts.Chars) - 1) + ... + 0) + 1> joined;
  std::size_t at = 0;
  auto append = [&](const auto& part) {
    for (std::size_t i = 0; i + 1 < sizeof(part.Chars); ++i) joined.Chars[at++] = part.Chars[i];
  };
  (append(Parts), ...);
  return joined;
}

template <TSqlFragment... Parts>
inline constexpr auto kSqlJoined = JoinSql<Parts...>();

// The joined text of a statement, for the places that take a `const char*`.
template <TSqlFragment... Parts>
inline constexpr const char* SqlJoin = kSqlJoined<Parts...>.Chars;

// ---- Fragments the finance statements share ---------------------------------------
// Id lists travel as one text; the database turns it into integers.

// "<alias>id = ANY(...)" for a bound ":ids" text already checked by IdsValidos.
template <TSqlFragment Alias>
inline constexpr auto kSqlFinIdsLista =
    JoinSql<" ", Alias, "id = ANY(string_to_array(CAST(:ids AS text), ',')::int[])">();
// "idemp = ANY(...)" for a bound ":emps" text of the companies the user may enter.
inline constexpr TSqlFragment kSqlFinEmpsLista = " idemp = ANY(string_to_array(CAST(:emps AS text), ',')::int[])";

// The account, cost centre (keyed by company and code), sector and standard
// history of a title or entry `a`.
inline constexpr TSqlFragment kSqlFinJoinsClassificacao =
    " LEFT JOIN financeiro.tb002 b ON b.id = a.idcnt"
    " LEFT JOIN financeiro.ccusto e ON e.cod = a.idccusto AND e.codemp = a.idemp"
    " LEFT JOIN geral.setor f ON f.id = a.idsetor"
    " LEFT JOIN contabilidade.histpad g ON g.cod = a.idhistp";

// Counterparties of a title or entry `a`, joined by code: customers are
// unique by code, supplier and employee codes are per company, so one row is
// taken, the row's own company first.
inline constexpr TSqlFragment kSqlFinJoinsFavorecido =
    " LEFT JOIN geral.clientes i ON i.cod = a.idfav"
    " LEFT JOIN LATERAL (SELECT x.nome, x.nomefnt FROM geral.frndor x WHERE x.cod = a.idfav"
    "  ORDER BY (x.codemp = a.idemp) DESC LIMIT 1) j ON true"
    " LEFT JOIN LATERAL (SELECT y.nome FROM geral.funcnr y WHERE y.cod = a.idfav"
    "  ORDER BY (y.codemp = a.idemp) DESC LIMIT 1) n ON true";
// The counterparty's name by the row's kind, at most 300 characters.
inline constexpr TSqlFragment kSqlFinNomeFav =
    "CAST(COALESCE(CASE TRIM(a.tipfav) WHEN 'C' THEN i.nome WHEN 'F' THEN j.nome WHEN 'FR' THEN j.nome"
    " WHEN 'Fr' THEN j.nome WHEN 'L' THEN n.nome END, '') AS varchar(300))";

// The companies of the listed entries (`financeiro.tb004`), for
// EnterableCompanies.
inline constexpr const char* kSqlEmpresasDosLancamentos =
    SqlJoin<"SELECT DISTINCT idemp FROM financeiro.tb004 a WHERE", kSqlFinIdsLista<"a.">, " AND idemp IS NOT NULL">;

}  // namespace velmar
