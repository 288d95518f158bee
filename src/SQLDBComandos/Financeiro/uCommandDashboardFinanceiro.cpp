/*
 * Serves the "financeiro.*" commands: upkeep of the payment methods in financeiro.tb003, reports
 * over the titles in financeiro.tb001, and the financial dashboard. Execute copies the request,
 * fills in a default period and dispatches by command name to a Process method. The reports start
 * from a fixed SQL text that ends inside a WHERE, append the company and request filters with
 * their named values, then add the closing GROUP BY, ORDER BY or LIMIT, so that order of calls
 * matters. The dashboard reads a batch of single figures into one array indexed by TFigura, and
 * derives from it the balance that its second batch needs.
 */
#include "SQLDBComandos/Financeiro/uCommandDashboardFinanceiro.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"
#include "SQLDBComandos/uFiltroSql.h"
#include "SQLDBComandos/uIndicadores.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";

// Flags come out as 1 or 0, and a null is settled here: a null boleto or gerafinvnd falls to ELSE
// and reads 0, while pdv is tested with IS FALSE, so a null pdv reads 1. A null tipolnc reads 'L',
// the same default the save uses.
constexpr TSqlFragment kSqlFormasPagamentoColunas =
    "SELECT id, COALESCE(nome, '') AS nome, COALESCE(abv, '') AS abv,"
    " CASE WHEN boleto THEN 1 ELSE 0 END AS boleto,"
    " CASE WHEN gerafinvnd THEN 1 ELSE 0 END AS gerafinvnd,"
    " COALESCE(tipolnc, 'L') AS tipolnc,"
    " CASE WHEN pdv IS FALSE THEN 0 ELSE 1 END AS pdv,"
    " COALESCE(tpag, '') AS tpag"
    " FROM financeiro.tb003";

const char* const kSqlListarFormasPagamento = SqlJoin<kSqlFormasPagamentoColunas, " ORDER BY nome">;
// The one named value :termo serves both LIKE tests. The caller adds the surrounding % signs, so
// the term matches anywhere in the name or the abbreviation, in either case.
const char* const kSqlListarFormasPagamentoTermo =
    SqlJoin<kSqlFormasPagamentoColunas,
            " WHERE UPPER(nome) LIKE UPPER(:termo) OR UPPER(abv) LIKE UPPER(:termo)"
            " ORDER BY nome">;

// RETURNING id lets the insert run as a scalar query that hands back the new key.
const char* const kSqlInserirFormaPagamento =
    "INSERT INTO financeiro.tb003 (nome, abv, tipolnc, boleto, gerafinvnd, pdv, tpag)"
    " VALUES (:nome, :abv, :tipolnc, :boleto, :gerafinvnd, :pdv, :tpag)"
    " RETURNING id";
// Sets all seven columns at once, so a field left out of the request is overwritten with its
// default and does not keep its stored value.
const char* const kSqlAlterarFormaPagamento =
    "UPDATE financeiro.tb003 SET nome = :nome, abv = :abv, tipolnc = :tipolnc, boleto = :boleto,"
    " gerafinvnd = :gerafinvnd, pdv = :pdv, tpag = :tpag"
    " WHERE id = :id";
const char* const kSqlExisteFormaPagamento = "SELECT id FROM financeiro.tb003 WHERE id = :id";
const char* const kSqlExcluirFormaPagamento = "DELETE FROM financeiro.tb003 WHERE id = :id";

// Tells whether a request member reads as non-empty text; the default period depends on it.
bool HasText(const json::object& params, const char* name) { return !JStr(params, name).empty(); }

// ---- Reports over the titles -------------------------------------------------
// A title is open when its status is "A" or "P", overdue when open and due
// before today. Amounts are summed by the database (numeric).

const char* const kSqlSaldoAtual =
    "SELECT total_receber, total_pagar, receber_vencido, pagar_vencido, receber_30_dias, pagar_30_dias,"
    " total_receber - total_pagar AS saldo_previsto"
    " FROM (SELECT"
    " COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'C' AND status IN ('A', 'P')), 0) AS total_receber,"
    " COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'D' AND status IN ('A', 'P')), 0) AS total_pagar,"
    " COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'C' AND status IN ('A', 'P') AND dtavnc < CURRENT_DATE), 0)"
    " AS receber_vencido,"
    " COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'D' AND status IN ('A', 'P') AND dtavnc < CURRENT_DATE), 0)"
    " AS pagar_vencido,"
    " COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'C' AND status IN ('A', 'P')"
    " AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 30), 0) AS receber_30_dias,"
    " COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'D' AND status IN ('A', 'P')"
    " AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 30), 0) AS pagar_30_dias"
    " FROM financeiro.tb001"
    " WHERE status NOT IN ('C', 'L')";
// Closes the subquery opened in kSqlSaldoAtual. It is kept apart because the company filter must
// go into the inner WHERE: the outer SELECT sees only the sums and has no idemp column.
const char* const kSqlSaldoAtualFim = ") s";

// The counterparty's name by kind: "NÃO IDENTIFICADO" without a named row.
template <TSqlFragment Id>
constexpr auto kSqlNomeCliente =
    JoinSql<"COALESCE((SELECT NULLIF(c.nome, '') FROM geral.clientes c WHERE c.cod = ", Id, " AND ", Id,
            " > 0),"
            " 'NÃO IDENTIFICADO')">();
// Id is pasted twice as SQL text, not bound as a value, so it must be a column expression valid in
// the surrounding statement, such as "t.idfav" or "v.idfav". A null, zero or negative id, a
// missing row and an empty name all end in the fallback text.
template <TSqlFragment Id>
constexpr auto kSqlNomeFornecedor =
    JoinSql<"COALESCE((SELECT NULLIF(f.nome, '') FROM geral.frndor f WHERE f.cod = ", Id, " AND ", Id,
            " > 0),"
            " 'NÃO IDENTIFICADO')">();
// By the row's own kind: customers, suppliers, "-" for any other kind.
constexpr TSqlFragment kSqlFavorecido =
    "CASE t.tipfav WHEN 'C' THEN (SELECT c.nome FROM geral.clientes c WHERE c.cod = t.idfav)"
    " WHEN 'F' THEN (SELECT f.nome FROM geral.frndor f WHERE f.cod = t.idfav) ELSE '-' END";

// Shared head of the two account lists. It ends in a comma, so whatever is joined after it must
// begin with another column.
constexpr TSqlFragment kSqlContasColunas =
    "SELECT t.id, t.status,"
    " CASE t.status WHEN 'A' THEN 'Aberto' WHEN 'P' THEN 'Parcial' WHEN 'F' THEN 'Faturado'"
    " WHEN 'R' THEN 'Renegociado' ELSE 'Outro' END AS status_descricao,"
    " t.tipfav, t.idfav, t.dtavnc, t.vlr AS valor_original, t.vlrsld AS valor_saldo,"
    " t.prc AS parcela_atual, t.totprc AS total_parcelas, t.ndoc, t.histcmp AS historico,";

// A date minus a date is a number of days, and GREATEST stops it at zero: a title due 5 days ago
// gives 5, one due in 3 days gives 0 and not -3. Status 'F' is listed here besides the open 'A'
// and 'P'. The text ends inside the WHERE so that filters can follow as further AND conditions.
const char* const kSqlContasReceber =
    SqlJoin<kSqlContasColunas, " t.idvnd, GREATEST(CURRENT_DATE - t.dtavnc, 0) AS dias_atraso, ",
            kSqlNomeCliente<"t.idfav">,
            " AS nome_favorecido"
            " FROM financeiro.tb001 t"
            " WHERE t.tiplnc = 'C' AND t.status IN ('A', 'P', 'F')">;
// Counterpart for kind 'D': it exposes idcmp where the receivables expose idvnd, and looks the
// name up in geral.frndor.
const char* const kSqlContasPagar =
    SqlJoin<kSqlContasColunas, " t.idcmp, GREATEST(CURRENT_DATE - t.dtavnc, 0) AS dias_atraso, ",
            kSqlNomeFornecedor<"t.idfav">,
            " AS nome_favorecido"
            " FROM financeiro.tb001 t"
            " WHERE t.tiplnc = 'D' AND t.status IN ('A', 'P', 'F')">;

// One row per day from today to today + dias, the running sum by the database.
const char* const kSqlFluxoCaixa =
    "SELECT d.data, EXTRACT(DAY FROM d.data)::int AS dia, EXTRACT(MONTH FROM d.data)::int AS mes,"
    " EXTRACT(YEAR FROM d.data)::int AS ano, d.entradas, d.saidas, d.entradas - d.saidas AS saldo_dia,"
    " SUM(d.entradas - d.saidas) OVER (ORDER BY d.data) AS saldo_acumulado"
    " FROM (SELECT g.data,"
    " COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0) AS entradas,"
    " COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0) AS saidas"
    " FROM (SELECT CURRENT_DATE + o AS data FROM generate_series(0, CAST(:dias AS integer)) o) g"
    " LEFT JOIN financeiro.tb001 t ON t.dtavnc = g.data AND t.idemp = :idemp AND t.status IN ('A', 'P')"
    " GROUP BY g.data) d"
    " ORDER BY d.data";

// An aggregate without GROUP BY returns one row even when no title matches; COALESCE then turns
// the null sum, average and maximum into 0. A customer with three overdue titles adds 3 to
// total_titulos_vencidos but 1 to clientes_inadimplentes.
const char* const kSqlInadimplencia =
    "SELECT COUNT(*) AS total_titulos_vencidos, COALESCE(SUM(t.vlrsld), 0) AS valor_total_vencido,"
    " COALESCE(AVG(CURRENT_DATE - t.dtavnc), 0) AS media_dias_atraso,"
    " COALESCE(MAX(CURRENT_DATE - t.dtavnc), 0) AS max_dias_atraso,"
    " COUNT(DISTINCT t.idfav) AS clientes_inadimplentes"
    " FROM financeiro.tb001 t"
    " WHERE t.tiplnc = 'C' AND t.status IN ('A', 'P') AND t.dtavnc < CURRENT_DATE";
// Titles are grouped by idfav in the inner query and the name is looked up on the grouped row, so
// the name needs no place in the GROUP BY. The text stops inside the inner WHERE, where the alias
// t is still visible to the company filter.
const char* const kSqlMaioresDevedores = SqlJoin<
    "SELECT v.idfav, v.qtd_titulos, v.valor_total, v.titulo_mais_antigo, v.max_dias_atraso,"
    " ",
    kSqlNomeCliente<"v.idfav">,
    " AS nome_cliente"
    " FROM (SELECT t.idfav, COUNT(*) AS qtd_titulos, SUM(t.vlrsld) AS valor_total,"
    " MIN(t.dtavnc) AS titulo_mais_antigo, MAX(CURRENT_DATE - t.dtavnc) AS max_dias_atraso"
    " FROM financeiro.tb001 t"
    " WHERE t.tiplnc = 'C' AND t.status IN ('A', 'P') AND t.dtavnc < CURRENT_DATE">;
// Must follow the filters: it ends the inner WHERE with the grouping, closes the subquery as v,
// and keeps the ten largest totals.
const char* const kSqlMaioresDevedoresFim = " GROUP BY t.idfav) v ORDER BY v.valor_total DESC LIMIT 10";

// The LEFT JOIN keeps titles whose idhistp has no row in histpad; they are gathered under 'SEM
// CATEGORIA'. Month and year are part of the grouping, so a category with titles in March and
// April gives two rows, each with its own sum and average.
const char* const kSqlPorCategoria =
    "SELECT COALESCE(h.nome, 'SEM CATEGORIA') AS categoria, COUNT(*) AS quantidade_titulos,"
    " SUM(t.vlr) AS valor_total, AVG(t.vlr) AS valor_medio,"
    " EXTRACT(MONTH FROM t.dtavnc)::int AS mes, EXTRACT(YEAR FROM t.dtavnc)::int AS ano"
    " FROM financeiro.tb001 t"
    " LEFT JOIN contabilidade.histpad h ON h.cod = t.idhistp"
    " WHERE t.tiplnc = :tiplnc AND t.status IN ('L', 'F')";
// The numbers are positions in the SELECT list: 1 is categoria, 5 is mes, 6 is ano. Adding or
// moving a column there means changing them here.
const char* const kSqlPorCategoriaFim = " GROUP BY 1, 5, 6 ORDER BY valor_total DESC";

// The counterparty comes from kSqlFavorecido, which has no fallback for a missing row: favorecido
// is null when a customer or supplier id finds nothing, and "-" when the kind is neither.
const char* const kSqlExtratoPeriodo = SqlJoin<
    "SELECT t.id, t.dtavnc AS data, CASE WHEN t.tiplnc = 'C' THEN 'RECEITA' ELSE 'DESPESA' END AS tipo,"
    " CASE WHEN t.tiplnc = 'C' THEN t.vlrsld ELSE 0 END AS entrada,"
    " CASE WHEN t.tiplnc = 'D' THEN t.vlrsld ELSE 0 END AS saida,"
    " t.vlrsld AS valor, t.ndoc AS documento, t.histcmp AS historico, ",
    kSqlFavorecido,
    " AS favorecido,"
    " COALESCE(h.nome, 'SEM CATEGORIA') AS categoria"
    " FROM financeiro.tb001 t"
    " LEFT JOIN contabilidade.histpad h ON h.cod = t.idhistp"
    " WHERE t.status IN ('L', 'F')">;

// Covers both kinds of title. Since the due date must lie before today, dias_vencido is at least
// 1.
const char* const kSqlTitulosVencidos = SqlJoin<
    "SELECT t.id, CASE WHEN t.tiplnc = 'C' THEN 'A RECEBER' ELSE 'A PAGAR' END AS tipo,"
    " ",
    kSqlFavorecido,
    " AS favorecido, t.dtavnc, CURRENT_DATE - t.dtavnc AS dias_vencido,"
    " t.vlr AS valor_original, t.vlrsld AS valor_devido, t.ndoc, t.histcmp AS historico"
    " FROM financeiro.tb001 t"
    " WHERE t.status IN ('A', 'P') AND t.dtavnc < CURRENT_DATE">;

// The start and end dates are the earliest and latest due dates found in the group, not the limits
// of the calendar week: titles due on a Tuesday and a Thursday give those two days. Nothing here
// restricts the due date to the future, so overdue open titles count too unless the request sets a
// range.
const char* const kSqlProjecaoSemana =
    "SELECT EXTRACT(WEEK FROM t.dtavnc)::int AS semana, EXTRACT(YEAR FROM t.dtavnc)::int AS ano,"
    " MIN(t.dtavnc) AS data_inicio_semana, MAX(t.dtavnc) AS data_fim_semana, COUNT(*) AS quantidade,"
    " SUM(t.vlrsld) AS total"
    " FROM financeiro.tb001 t"
    " WHERE t.tiplnc = 'D' AND t.status IN ('A', 'P')";
// Positions 2 and 1 are the year and the week; sorting by year first keeps the last weeks of one
// year ahead of the first weeks of the next.
const char* const kSqlProjecaoSemanaFim = " GROUP BY 2, 1 ORDER BY 2, 1";
// Has the month in position 1 and the year in position 2, and returns no start or end date as the
// weekly text does.
const char* const kSqlProjecaoMes =
    "SELECT EXTRACT(MONTH FROM t.dtavnc)::int AS mes, EXTRACT(YEAR FROM t.dtavnc)::int AS ano,"
    " COUNT(*) AS quantidade, SUM(t.vlrsld) AS total"
    " FROM financeiro.tb001 t"
    " WHERE t.tiplnc = 'D' AND t.status IN ('A', 'P')";
// Year before month, so December of one year comes ahead of January of the next.
const char* const kSqlProjecaoMesFim = " GROUP BY 2, 1 ORDER BY 2, 1";

// ---- Dashboard ------------------------------------------------------------------
// Open titles of the session company; amounts in whole cents.

constexpr TSqlFragment kSqlAbertos = "FROM financeiro.tb001 WHERE idemp = :idemp AND status IN ('A', 'P')";
// Sums first and rounds once, so 1234.56 arrives as the integer 123456 and later additions are
// exact. With no matching title the SUM is null, which LerFiguras reads as 0. The text ends inside
// a WHERE, ready for more AND conditions.
constexpr auto kSqlCentavos = JoinSql<"SELECT ROUND(SUM(vlrsld) * 100)::bigint ", kSqlAbertos>();
// Same base condition as the sums, so a count and an amount given the same suffix describe the
// same titles.
constexpr auto kSqlQtd = JoinSql<"SELECT COUNT(*) ", kSqlAbertos>();
// Kind `Tiplnc`, due from today to today + `Ate` days.
template <TSqlFragment Tiplnc, TSqlFragment Ate>
constexpr auto kSqlJanela =
    JoinSql<" AND tiplnc = '", Tiplnc, "' AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + ", Ate>();
// Takes in open titles whatever their due date, overdue ones included.
const char* const kSqlAReceber = SqlJoin<kSqlCentavos, " AND tiplnc = 'C'">;
const char* const kSqlAPagar = SqlJoin<kSqlCentavos, " AND tiplnc = 'D'">;
// Overdue figures on the dashboard look at receivables; overdue payables have no figure of their
// own.
const char* const kSqlVencido = SqlJoin<kSqlCentavos, " AND tiplnc = 'C' AND dtavnc < CURRENT_DATE">;
const char* const kSqlQtdVencido = SqlJoin<kSqlQtd, " AND tiplnc = 'C' AND dtavnc < CURRENT_DATE">;
// Counts each customer once however many titles are overdue. COUNT(DISTINCT) skips titles with a
// null idfav.
const char* const kSqlClientesVencidos =
    SqlJoin<"SELECT COUNT(DISTINCT idfav) ", kSqlAbertos, " AND tiplnc = 'C' AND dtavnc < CURRENT_DATE">;
const char* const kSqlReceberHoje = SqlJoin<kSqlCentavos, " AND tiplnc = 'C' AND dtavnc = CURRENT_DATE">;
const char* const kSqlPagarHoje = SqlJoin<kSqlCentavos, " AND tiplnc = 'D' AND dtavnc = CURRENT_DATE">;
const char* const kSqlQtdReceberHoje = SqlJoin<kSqlQtd, " AND tiplnc = 'C' AND dtavnc = CURRENT_DATE">;
const char* const kSqlReceberAmanha = SqlJoin<kSqlCentavos, " AND tiplnc = 'C' AND dtavnc = CURRENT_DATE + 1">;
const char* const kSqlQtdReceberAmanha = SqlJoin<kSqlQtd, " AND tiplnc = 'C' AND dtavnc = CURRENT_DATE + 1">;
// BETWEEN includes both ends, so "7" spans eight dates, today among them. Today's and tomorrow's
// figures are therefore contained in this one and must not be added to it.
const char* const kSqlReceber7 = SqlJoin<kSqlCentavos, kSqlJanela<"C", "7">>;
const char* const kSqlPagar7 = SqlJoin<kSqlCentavos, kSqlJanela<"D", "7">>;
const char* const kSqlQtdReceber7 = SqlJoin<kSqlQtd, kSqlJanela<"C", "7">>;
const char* const kSqlQtdPagar7 = SqlJoin<kSqlQtd, kSqlJanela<"D", "7">>;
// Spans 31 dates and contains the 7-day window as well.
const char* const kSqlReceber30 = SqlJoin<kSqlCentavos, kSqlJanela<"C", "30">>;
const char* const kSqlPagar30 = SqlJoin<kSqlCentavos, kSqlJanela<"D", "30">>;

// The first day of the next 60 whose running balance (starting from the
// current one) is below zero.
const char* const kSqlPrimeiroSaldoNegativo = SqlJoin<
    "SELECT saldo FROM (SELECT dtavnc,"
    " CAST(:saldo AS numeric) + SUM(mov) OVER (ORDER BY dtavnc) AS saldo"
    " FROM (SELECT dtavnc, SUM(CASE WHEN tiplnc = 'C' THEN vlrsld WHEN tiplnc = 'D' THEN -vlrsld ELSE 0 END)"
    " AS mov ",
    kSqlAbertos,
    " AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 60 GROUP BY dtavnc) m) r"
    " WHERE saldo < 0 ORDER BY dtavnc LIMIT 1">;

// Produces exactly 30 rows, offsets 0 to 29, so it ends one day before the 30-day sums do. The
// title conditions stand in the ON clause because in a WHERE they would drop the days without
// titles. The window sum runs over the daily sums: from 100.00, a day with 50.00 in and 80.00 out
// gives 70.00, and an empty day after it stays at 70.00.
const char* const kSqlFluxo30 =
    "SELECT g.data,"
    " COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0) AS entradas,"
    " COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0) AS saidas,"
    " CAST(:saldo AS numeric) + SUM(COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0)"
    " - COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0)) OVER (ORDER BY g.data) AS saldo_acumulado"
    " FROM (SELECT CURRENT_DATE + o AS data FROM generate_series(0, 29) o) g"
    " LEFT JOIN financeiro.tb001 t ON t.dtavnc = g.data AND t.idemp = :idemp AND t.status IN ('A', 'P')"
    " GROUP BY g.data ORDER BY g.data";

// Dashboard form of the debtor ranking: five rows, the company always bound, and all in one text
// since no optional filter is inserted.
const char* const kSqlMaioresDevedores5 =
    SqlJoin<"SELECT v.idfav, v.qtd_titulos, v.valor_total, v.max_dias_atraso, ", kSqlNomeCliente<"v.idfav">,
            " AS nome"
            " FROM (SELECT idfav, COUNT(*) AS qtd_titulos, SUM(vlrsld) AS valor_total,"
            " MAX(CURRENT_DATE - dtavnc) AS max_dias_atraso ",
            kSqlAbertos,
            " AND tiplnc = 'C' AND dtavnc < CURRENT_DATE"
            " GROUP BY idfav) v ORDER BY v.valor_total DESC LIMIT 5">;

// Whole cents as the database reads a numeric with two decimals.
std::string ReaisTexto(int64_t cents) {
  // The sign is taken off first and written separately, because integer division would lose it for
  // small amounts: -5 / 100 is 0, yet the result has to be "-0.05".
  const int64_t a = cents < 0 ? -cents : cents;
  // The two-digit padding matters: 1205 cents must read "12.05", not "12.5".
  return fmt::format("{}{}.{:02d}", cents < 0 ? "-" : "", a / 100, a % 100);
}

// A report's rows under `key`, their count in "total_registros".
TServerResponsePtr ComTotal(TServerResponsePtr reply, std::string_view key, TRowListPtr rows) {
  // Counted before the rows are moved into the reply; afterwards the pointer can no longer be
  // used.
  const int64_t total = static_cast<int64_t>(rows->Count());
  reply->AddWireMember(key, std::move(rows));
  JAdd(reply->Data, "total_registros", total);
  return reply;
}

}  // namespace

// Changes the object it is given, which is why Execute hands it a copy. The current month is
// filled in when the request names no period at all.
void TCommandDashboardFinanceiro::ApplyDefaultDateFilter(json::object& params) {
  // One end of a date range is enough to count as a period, so a request with just "datafim" gets
  // no default month.
  if (HasText(params, "dataini") || HasText(params, "datafim")) return;
  // A year alone or a month alone also counts as a period and is left as sent; the missing half is
  // not filled in.
  if (RegisterReadInt(params, "ano", 0) > 0 || RegisterReadInt(params, "mes", 0) >= 1) return;
  // The month follows the local time zone of this process, whereas CURRENT_DATE in the statements
  // is evaluated by the database session.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  // std::tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes 2024 and
  // 1.
  const int ano = local.tm_year + 1900;
  const int mes = local.tm_mon + 1;
  // A member sent as text or as 0 is replaced.
  params["ano"] = ano;
  params["mes"] = mes;
  Logger().Debug(fmt::format("Data padrão aplicada: {}/{}", mes, ano));
}

// Runs the whole command inside RunAction. The members are logged from the request as received,
// before the default period is added, so the debug line of ApplyDefaultDateFilter is where a
// filled-in month shows up.
TServerResponsePtr TCommandDashboardFinanceiro::Execute(const std::string& command, const json::object& params) {
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    Logger().Debug("TCommandDashboardFinanceiro.Execute: " + LogValue(command));
    for (const auto& member : params)
      Logger().Debug(fmt::format("  {} = {}", std::string(member.key()), JsonToCompact(member.value())));
    // The parameter is const and the default period has to be written somewhere, hence the copy.
    json::object request = params;
    ApplyDefaultDateFilter(request);

    // Every action reads the request with the default period applied.
    using T = TCommandDashboardFinanceiro;
    // Ties each command name to its method and to the opening of its error message. A new action
    // needs a row here to be reachable.
    static constexpr TAction<T> kAcoes[] = {
        {"financeiro.saldo_atual", &T::ProcessSaldoAtual, "Erro: "},
        {"financeiro.contas_receber", &T::ProcessContasReceber, "Erro: "},
        {"financeiro.contas_pagar", &T::ProcessContasPagar, "Erro: "},
        {"financeiro.fluxo_caixa", &T::ProcessFluxoCaixa, "Erro: "},
        {"financeiro.inadimplencia", &T::ProcessInadimplencia, "Erro: "},
        {"financeiro.receitas_por_categoria", &T::ProcessReceitasPorCategoria, "Erro: "},
        {"financeiro.despesas_por_categoria", &T::ProcessDespesasPorCategoria, "Erro: "},
        {"financeiro.extrato_periodo", &T::ProcessExtratoPeriodo, "Erro: "},
        {"financeiro.titulos_vencidos", &T::ProcessTitulosVencidos, "Erro: "},
        {"financeiro.projecao_pagamentos", &T::ProcessProjecaoPagamentos, "Erro: "},
        {"financeiro.dashboard", &T::ProcessDashboard, "Erro ao carregar dashboard financeiro: "},
        {"financeiro.frmpgtolistar", &T::ProcessFrmPgtoListar, "Erro ao listar formas de pagamento: "},
        {"financeiro.frmpgtosalvar", &T::ProcessFrmPgtoSalvar, "Erro ao salvar forma de pagamento: "},
        {"financeiro.frmpgtoexcluir", &T::ProcessFrmPgtoExcluir, "Erro ao excluir forma de pagamento: "},
    };
    // Dispatch gives an empty pointer when no row matches the command, and control then falls to
    // the invalid-command reply.
    if (TServerResponsePtr r = Dispatch(command, request, kAcoes)) return r;
    return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
  });
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessFrmPgtoListar(const json::object& params) {
  const std::string termo = ParamText(params, "termo");
  // An empty term selects the statement without a WHERE, which also lists methods whose name and
  // abbreviation are both null; a LIKE would leave those out.
  TRowListPtr rows = termo.empty() ? ExecuteRows(kSqlListarFormasPagamento)
                                   : ExecuteRows(kSqlListarFormasPagamentoTermo, {"termo", "%" + termo + "%"});
  // Taken before the rows are moved, since it is needed both in the message and in "total".
  const int64_t total = static_cast<int64_t>(rows->Count());
  auto reply = Reply(TRequestStatus::rsSuccess, CountText("%d forma(s) de pagamento encontrada(s)", total));
  reply->AddWireMember("formas", std::move(rows));
  JAdd(reply->Data, "total", total);
  return reply;
}

// Inserts or updates depending on "id": a positive id updates that row, while a missing, zero or
// negative one creates a new method. Both paths share the checks and the seven values, and write
// the audit entry after the statement has succeeded.
TServerResponsePtr TCommandDashboardFinanceiro::ProcessFrmPgtoSalvar(const json::object& params) {
  const std::string nome = ParamText(params, "nome");
  const std::string abv = ParamText(params, "abv");
  if (nome.empty()) return Refusal("Nome é obrigatório");
  if (abv.empty()) return Refusal("Sigla (abv) é obrigatória");
  const std::string tipolncPedido = ParamText(params, "tipolnc");
  const std::string tipolnc = tipolncPedido.empty() ? std::string("L") : tipolncPedido;
  // Optional: when empty, a default-constructed TSqlValue is bound in place of empty text.
  const std::string tpag = ParamText(params, "tpag");
  // Flags travel as integers; a JSON boolean is not one and reads as the default.
  const bool boleto = RegisterReadInt(params, "boleto", 0) != 0;
  // This flag and pdv default to on when the member is absent, unlike boleto. On an update that
  // means leaving out "pdv" switches it on.
  const bool gerafinvnd = RegisterReadInt(params, "gerafinvnd", 1) != 0;
  const bool pdv = RegisterReadInt(params, "pdv", 1) != 0;
  const int32_t id = RegisterReadInt(params, "id", 0);

  // clang-format off
  TSqlParams values = {"nome",       nome,       "abv", abv, "tipolnc", tipolnc, "boleto", boleto,
                       "gerafinvnd", gerafinvnd, "pdv", pdv, "tpag",    tpag.empty() ? TSqlValue() : TSqlValue(tpag)};
  // clang-format on
  if (id > 0) {
    // The list alternates name and value, so the two are appended as a pair. It happens on the
    // update path alone because the insert has no :id.
    values.emplace_back("id");
    values.emplace_back(id);
    const int32_t affected = ExecuteCommand(kSqlAlterarFormaPagamento, values);
    // No row changed means the id does not exist, so nothing is audited.
    if (affected == 0) return Refusal("Forma de pagamento não encontrada");
    auto reply = Reply(TRequestStatus::rsSuccess, "Forma de pagamento alterada com sucesso");
    JAdd(reply->Data, "id", id);
    JAdd(reply->Data, "afetados", affected);
    LogAudit("financeiro.frmpgtosalvar", params);
    return reply;
  }
  const TSqlValue novo = ExecuteScalar(kSqlInserirFormaPagamento, values);
  // A null or non-positive key counts as a failed insert and leads to the refusal below.
  const int32_t novoId = novo.IsNull() ? 0 : novo.AsInt();
  if (novoId <= 0) return Refusal("Falha ao cadastrar forma de pagamento");
  auto reply = Reply(TRequestStatus::rsSuccess, "Forma de pagamento cadastrada com sucesso");
  JAdd(reply->Data, "id", novoId);
  LogAudit("financeiro.frmpgtosalvar", params);
  return reply;
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessFrmPgtoExcluir(const json::object& params) {
  const int32_t id = RegisterReadInt(params, "id", 0);
  if (id <= 0) return Refusal("ID é obrigatório");
  // Looking the row up first lets an unknown id be refused before any delete is attempted. The
  // check on the affected rows further down covers a row that disappears between the two
  // statements.
  if (ExecuteQuery(kSqlExisteFormaPagamento, {"id", id}).empty()) return Refusal("Forma de pagamento não encontrada");
  // Titles and sales that still name the method are left to the database's keys.
  if (ExecuteCommand(kSqlExcluirFormaPagamento, {"id", id}) == 0)
    return Refusal("Forma de pagamento não encontrada para exclusão");
  auto reply = Reply(TRequestStatus::rsSuccess, "Forma de pagamento excluída com sucesso");
  JAdd(reply->Data, "id", id);
  // Reached after a row was really deleted; the refusals above return without an audit entry.
  LogAudit("financeiro.frmpgtoexcluir", params);
  return reply;
}

// ---- Reports --------------------------------------------------------------------

void TCommandDashboardFinanceiro::FiltroEmpresa(std::string& sql, TSqlParams& values, const char* column) const {
  // Without a positive session company the statement is left as it is and covers the titles of
  // every company.
  if (CurrentCompanyID <= 0) return;
  // The column name becomes part of the SQL text and has to match the aliases in use: plain
  // "idemp" for the balance query, "t.idemp" where the table is named t. The leading AND requires
  // a text that already has an open WHERE.
  sql += fmt::format(" AND {} = :idemp", column);
  values.emplace_back("idemp");
  values.emplace_back(CurrentCompanyID);
}

// Ignores the request: the balance is as of today, so the default period has no effect on it.
TServerResponsePtr TCommandDashboardFinanceiro::ProcessSaldoAtual(const json::object&) {
  std::string sql = kSqlSaldoAtual;
  TSqlParams values;
  FiltroEmpresa(sql, values, "idemp");
  json::array rows = ExecuteQuery(sql + kSqlSaldoAtualFim, values);
  auto reply = Ok("Saldo atual carregado");
  // The client finds an object under "saldos" either way, an empty one if no row came back.
  JAdd(reply->Data, "saldos", rows.empty() ? json::value(json::object()) : std::move(rows.front()));
  return reply;
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessContasReceber(const json::object& params) {
  return ContasPorTipo(params, true);
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessContasPagar(const json::object& params) {
  return ContasPorTipo(params, false);
}

// One body for both lists; `receber` picks the statement, the request members for the counterparty
// and the source document, and the reply key, which have to stay consistent with each other.
TServerResponsePtr TCommandDashboardFinanceiro::ContasPorTipo(const json::object& params, bool receber) {
  std::string sql = receber ? kSqlContasReceber : kSqlContasPagar;
  TSqlParams values;
  FiltroEmpresa(sql, values, "t.idemp");
  // The filter object works on the same sql and values as the code around it, so everything it
  // adds has to come before the ORDER BY and LIMIT.
  TFiltroSql filtro(sql, values);
  // The requested status narrows the statement's own 'A', 'P' and 'F'; asking for any other status
  // returns no rows.
  filtro.Str("t.status", params, "status");
  filtro.List("t.status", params, "status_list");
  filtro.DateRange("t.dtavnc", params, "dataini", "datafim");
  filtro.Int("t.idfav", params, receber ? "idcli" : "idforn");
  filtro.Int(receber ? "t.idvnd" : "t.idcmp", params, receber ? "idvnd" : "idcmp");
  filtro.Between("t.vlrsld", params, "valor_min", "valor_max");
  // Compares the due date alone, so a title with status 'F' past its date stays in the list,
  // though it would not appear in the overdue-titles report.
  if (JBool(params, "apenas_vencidos", false)) filtro.Raw(" AND t.dtavnc < CURRENT_DATE");
  // The id settles the order of titles due on the same day, so a limit cuts at a definite place.
  sql += " ORDER BY t.dtavnc, t.id";
  // 0 or negative: every matching title.
  const int32_t limit = GetIntField(params, "limit", 50);
  if (limit > 0) {
    sql += " LIMIT :limit";
    values.emplace_back("limit");
    values.emplace_back(limit);
  }
  // "total_registros" counts the rows returned, not the matches: with 80 matching titles and the
  // default limit of 50 it is 50.
  return ComTotal(Ok(receber ? "Contas a receber carregadas" : "Contas a pagar carregadas"),
                  receber ? "contas_receber" : "contas_pagar", ExecuteRows(sql, values));
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessFluxoCaixa(const json::object& params) {
  // Both ends are included, so the default of 90 yields 91 rows and 0 yields today alone. A
  // negative number makes generate_series empty and the projection has no rows.
  const int32_t dias = GetIntField(params, "dias", 90);
  // The company is bound directly because its condition belongs to the LEFT JOIN, where
  // FiltroEmpresa cannot append it. It applies even when the session company is 0.
  TRowListPtr rows = ExecuteRows(kSqlFluxoCaixa, {"dias", dias, "idemp", CurrentCompanyID});
  auto reply = Ok(CountText("Fluxo de caixa projetado para %d dias", dias));
  reply->AddWireMember("projecao", std::move(rows));
  JAdd(reply->Data, "dias_projetados", dias);
  return reply;
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessInadimplencia(const json::object& params) {
  std::string sql = kSqlInadimplencia;
  TSqlParams values;
  FiltroEmpresa(sql, values, "t.idemp");
  // A temporary is enough for one filter, since the clause and its values land in sql and values.
  TFiltroSql(sql, values).DateRange("t.dtavnc", params, "dataini", "datafim");
  json::array resumo = ExecuteQuery(sql, values);

  // The largest debtors ignore the date filter.
  std::string sqlDevedores = kSqlMaioresDevedores;
  // Kept apart from the summary's values, which may hold date parameters that the debtor statement
  // does not have.
  TSqlParams valuesDevedores;
  FiltroEmpresa(sqlDevedores, valuesDevedores, "t.idemp");
  TRowListPtr devedores = ExecuteRows(sqlDevedores + kSqlMaioresDevedoresFim, valuesDevedores);

  auto reply = Ok("Inadimplência calculada");
  // Two members share a name at different depths: inside "inadimplencia", clientes_inadimplentes
  // is a count, while the top-level member added next holds the debtor rows.
  JAdd(reply->Data, "inadimplencia", resumo.empty() ? json::value(json::object()) : std::move(resumo.front()));
  reply->AddWireMember("clientes_inadimplentes", std::move(devedores));
  return reply;
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessReceitasPorCategoria(const json::object& params) {
  return PorCategoria(params, true);
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessDespesasPorCategoria(const json::object& params) {
  return PorCategoria(params, false);
}

// Shared by income and expenses, which differ in the bound kind, the message and the reply key.
// The year and month filled in by Execute take effect here: a request without a period is answered
// for the current month.
TServerResponsePtr TCommandDashboardFinanceiro::PorCategoria(const json::object& params, bool receitas) {
  std::string sql = kSqlPorCategoria;
  TSqlParams values = {"tiplnc", receitas ? "C" : "D"};
  FiltroEmpresa(sql, values, "t.idemp");
  TFiltroSql filtro(sql, values);
  filtro.DatePart("YEAR", "t.dtavnc", params, "ano", TOperadorComparacao::opIgual);
  filtro.DatePart("MONTH", "t.dtavnc", params, "mes", TOperadorComparacao::opIgual);
  filtro.DateRange("t.dtavnc", params, "dataini", "datafim");
  TRowListPtr rows = ExecuteRows(sql + kSqlPorCategoriaFim, values);
  auto reply = Ok(receitas ? "Receitas por categoria carregadas" : "Despesas por categoria carregadas");
  reply->AddWireMember(receitas ? "receitas" : "despesas", std::move(rows));
  return reply;
}

// Reads the period from "dataini" and "datafim"; the default year and month are not used here, so
// without dates the statement is not limited in time.
TServerResponsePtr TCommandDashboardFinanceiro::ProcessExtratoPeriodo(const json::object& params) {
  std::string sql = kSqlExtratoPeriodo;
  TSqlParams values;
  FiltroEmpresa(sql, values, "t.idemp");
  TFiltroSql filtro(sql, values);
  filtro.DateRange("t.dtavnc", params, "dataini", "datafim");
  filtro.Str("t.tiplnc", params, "tipo");
  filtro.Int("t.idfav", params, "idfav");
  filtro.Int("t.idhistp", params, "idcategoria");
  return ComTotal(Ok("Extrato carregado"), "extrato", ExecuteRows(sql + " ORDER BY t.dtavnc DESC, t.id DESC", values));
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessTitulosVencidos(const json::object& params) {
  std::string sql = kSqlTitulosVencidos;
  TSqlParams values;
  FiltroEmpresa(sql, values, "t.idemp");
  TFiltroSql filtro(sql, values);
  // An optional kind; without it receivables and payables come back mixed and are told apart by
  // the "tipo" column.
  filtro.Str("t.tiplnc", params, "tipo");
  filtro.Int("t.idfav", params, "idfav");
  filtro.Between("t.vlrsld", params, "valor_min", "valor_max");
  // dias_vencido is the output column of the SELECT, which ORDER BY may name directly. The longest
  // overdue come first.
  return ComTotal(Ok("Títulos vencidos carregados"), "titulos_vencidos",
                  ExecuteRows(sql + " ORDER BY dias_vencido DESC, t.id", values));
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessProjecaoPagamentos(const json::object& params) {
  std::string agrupar = ToLower(ParamText(params, "agrupar_por"));
  if (agrupar.empty()) agrupar = "semana";
  // Weekly grouping is the default for an empty value; other texts fall through to the monthly
  // statement.
  const bool semana = agrupar == "semana";
  std::string sql = semana ? kSqlProjecaoSemana : kSqlProjecaoMes;
  TSqlParams values;
  FiltroEmpresa(sql, values, "t.idemp");
  TFiltroSql filtro(sql, values);
  filtro.DateRange("t.dtavnc", params, "dataini", "datafim");
  filtro.Int("t.idfav", params, "idforn");
  // The ending must come from the same choice as the beginning, hence the second test of `semana`.
  TRowListPtr rows = ExecuteRows(sql + (semana ? kSqlProjecaoSemanaFim : kSqlProjecaoMesFim), values);
  auto reply = Ok("Projeção de pagamentos carregada");
  reply->AddWireMember("projecao", std::move(rows));
  JAdd(reply->Data, "agrupado_por", json::string(agrupar));
  return reply;
}

// ---- Dashboard ------------------------------------------------------------------

namespace {

// The dashboard's single figures, in the order they are read.
enum TFigura {
  // Each value serves as row in kLeiturasFiguras, as position in the first batch and as slot in
  // the result array. Moving one here without moving its row there would put a figure under the
  // wrong name with no error.
  fAReceber,
  fAPagar,
  fVencido,
  fReceber30,
  fPagar30,
  fReceberHoje,
  fReceber7,
  fPagar7,
  fPagarHoje,
  fClientesVencidos,
  fQtdReceberHoje,
  fQtdVencido,
  fQtdPagar7,
  fQtdReceberAmanha,
  fReceberAmanha,
  fQtdReceber7,
  // Not a figure but their number; it sizes the table and the array, so it has to stay last.
  kFiguras
};

struct TLeituraFigura {
  const char* Sql;
  const char* Parte;  // names the figure's kind in a failure's log line
};

// Rows follow the order of TFigura: fClientesVencidos has the value 9 and its statement is the
// tenth entry. The fixed size rejects a surplus row at compile time, but a forgotten one would
// leave a null statement at the end.
const TLeituraFigura kLeiturasFiguras[kFiguras] = {
    {kSqlAReceber, "soma"},  {kSqlAPagar, "soma"},          {kSqlVencido, "soma"},       {kSqlReceber30, "soma"},
    {kSqlPagar30, "soma"},   {kSqlReceberHoje, "soma"},     {kSqlReceber7, "soma"},      {kSqlPagar7, "soma"},
    {kSqlPagarHoje, "soma"}, {kSqlClientesVencidos, "qtd"}, {kSqlQtdReceberHoje, "qtd"}, {kSqlQtdVencido, "qtd"},
    {kSqlQtdPagar7, "qtd"},  {kSqlQtdReceberAmanha, "qtd"}, {kSqlReceberAmanha, "soma"}, {kSqlQtdReceber7, "qtd"},
};

// The single figures taken from `reads`, where they were added first: one
// scalar statement each, 0 for null and on failure (logged). Amounts in
// whole cents.
void LerFiguras(TCommandBase::TReadBatch& reads, int64_t* valores) {
  for (size_t i = 0; i < kFiguras; ++i) {
    // The try is inside the loop so that a figure that fails becomes 0 and the remaining ones are
    // still read.
    try {
      valores[i] = reads.Scalar(i).AsInt64(0);
    } catch (const std::exception& e) {
      Logger().Warning(fmt::format("financeiro.dashboard | {}: {}", kLeiturasFiguras[i].Parte, e.what()));
      valores[i] = 0;
    }
  }
}

// Subtracts while both amounts are whole cents and converts afterwards, so the balance carries no
// floating-point error from the subtraction.
json::object Janela(int64_t receber, int64_t pagar) {
  json::object o;
  o["receber"] = Reais(receber);
  o["pagar"] = Reais(pagar);
  o["saldo"] = Reais(receber - pagar);
  return o;
}

json::object Vencimento(const char* janela, const char* label, int64_t quantidade, int64_t valor) {
  json::object o;
  o["janela"] = janela;
  o["label"] = label;
  o["quantidade"] = quantidade;
  o["valor"] = Reais(valor);
  return o;
}

json::object Kpis(const int64_t* v) {
  // "Current balance" here means open receivables minus open payables over all due dates; no bank
  // or cash account enters into it.
  const int64_t saldoAtual = v[fAReceber] - v[fAPagar];
  json::object kpis;
  kpis["a_receber"] = Reais(v[fAReceber]);
  kpis["a_pagar"] = Reais(v[fAPagar]);
  kpis["vencido"] = Reais(v[fVencido]);
  kpis["recebimentos_30d"] = Reais(v[fReceber30]);
  kpis["pagamentos_30d"] = Reais(v[fPagar30]);
  kpis["saldo_atual"] = Reais(saldoAtual);
  kpis["saldo_previsto"] = Reais(v[fReceber30] + saldoAtual - v[fPagar30]);
  return kpis;
}

// The three windows are nested, not consecutive: what is due today appears in all of them.
json::object Resumo(const int64_t* v) {
  json::object resumo;
  resumo["hoje"] = Janela(v[fReceberHoje], v[fPagarHoje]);
  resumo["proximos_7_dias"] = Janela(v[fReceber7], v[fPagar7]);
  resumo["proximos_30_dias"] = Janela(v[fReceber30], v[fPagar30]);
  return resumo;
}

// The alerts with a quantity or an amount; the negative cash forecast is
// the first row of `negativoLido` in `saldo`, left out when it cannot be read.
json::array Alertas(const int64_t* v, TCommandBase::TReadBatch& saldo, size_t negativoLido) {
  const int64_t vencido = v[fVencido];
  json::array alertas;
  // Drops alerts with nothing to report. Either value is enough, which lets the cash alert through
  // with quantity 0 and an amount. The accessors are strict, so Alerta has to supply "quantidade"
  // as a signed integer and "valor" as a double.
  auto alerta = [&](json::object a) {
    if (a.at("quantidade").as_int64() > 0 || a.at("valor").as_double() != 0) alertas.push_back(std::move(a));
  };
  alerta(Alerta("titulos_vencidos", "vermelho", "Titulos vencidos", v[fQtdVencido], Reais(vencido), "contas_receber"));
  // Counted once: the alert and the upcoming due dates show the same figure.
  alerta(Alerta("vencendo_hoje", "vermelho", "Contas vencendo hoje", v[fQtdReceberHoje], Reais(v[fReceberHoje]),
                "contas_receber"));
  // Carries the same overdue amount as the first alert, counted by customer instead of by title,
  // so the two amounts must not be added together.
  alerta(Alerta("clientes_inadimplentes", "laranja", "Clientes inadimplentes", v[fClientesVencidos], Reais(vencido),
                "inadimplencia"));
  try {
    json::array negativo = saldo.Rows(negativoLido);
    // No row means the running balance does not go below zero on any due date in the period
    // examined.
    if (!negativo.empty()) {
      const json::value& n = negativo.front().as_object().at("saldo");
      const double saldoNegativo = n.is_number() ? n.to_number<double>() : 0.0;
      // Ignores a shortfall that rounds to zero: -0.49 gives no alert, while -0.50 rounds to -1
      // and does. The alert shows the unrounded amount.
      if (std::round(saldoNegativo) != 0)
        alerta(Alerta("caixa_negativo", "laranja", "Caixa previsto negativo", 0, saldoNegativo, "fluxo_caixa"));
    }
  } catch (const std::exception&) {
    // an alert that cannot be computed is left out
  }
  alerta(Alerta("contas_pagar_7d", "amarelo", "Contas a pagar nos proximos 7 dias", v[fQtdPagar7], Reais(v[fPagar7]),
                "contas_pagar"));
  return alertas;
}

// Combines figures already read with the debtor rows of the first batch, which must therefore
// still exist when this runs.
json::object Inadimplencia(const int64_t* v, TCommandBase::TReadBatch& reads, size_t devedoresLido) {
  const int64_t aReceber = v[fAReceber];
  const int64_t vencido = v[fVencido];
  json::object inadimplencia;
  try {
    // The test avoids dividing by zero when nothing is receivable. With 25000 cents overdue out of
    // 100000 the rate is 25.0.
    inadimplencia["taxa_pct"] =
        aReceber > 0 ? static_cast<double>(vencido) * 100.0 / static_cast<double>(aReceber) : 0.0;
    inadimplencia["clientes_em_atraso"] = v[fClientesVencidos];
    inadimplencia["total_vencido"] = Reais(vencido);
    // Comes last because reading the rows can throw: the members set before it are then kept and
    // the failure is logged.
    inadimplencia["maiores_devedores"] = reads.Rows(devedoresLido);
  } catch (const std::exception& e) {
    Logger().Warning(std::string("financeiro.dashboard | inadimplencia: ") + e.what());
  }
  return inadimplencia;
}

// Receivables only, nearest window first. The 7-day entry contains the titles of the two before
// it.
json::array ProximosVencimentos(const int64_t* v) {
  json::array proximos;
  try {
    proximos.push_back(Vencimento("hoje", "Hoje", v[fQtdReceberHoje], v[fReceberHoje]));
    proximos.push_back(Vencimento("amanha", "Amanha", v[fQtdReceberAmanha], v[fReceberAmanha]));
    // Counted like its value: receivables due from today to today + 7.
    proximos.push_back(Vencimento("proximos_7d", "Proximos 7 dias", v[fQtdReceber7], v[fReceber7]));
  } catch (const std::exception& e) {
    Logger().Warning(std::string("financeiro.dashboard | proximos_vencimentos: ") + e.what());
  }
  return proximos;
}

}  // namespace

TServerResponsePtr TCommandDashboardFinanceiro::ProcessDashboard(const json::object&) {
  // Two round trips: the single figures with the largest debtors, then
  // what starts from the current balance.
  TReadBatch reads(*this);
  // The figures have to be the first entries added, as LerFiguras addresses them by their TFigura
  // value. The debtor statement after them is found through the index that Add returns.
  for (const TLeituraFigura& f : kLeiturasFiguras) reads.Add(f.Sql, {"idemp", CurrentCompanyID});
  const size_t devedoresLido = reads.Add(kSqlMaioresDevedores5, {"idemp", CurrentCompanyID});
  // Left uninitialised; LerFiguras writes every slot, with 0 on failure, before anything reads the
  // array.
  int64_t v[kFiguras];
  LerFiguras(reads, v);
  json::object kpis = Kpis(v);
  json::object resumo = Resumo(v);

  // Passed as text with two decimals, which the statements cast to numeric, so the balance never
  // goes through a double.
  const std::string saldoAtual = ReaisTexto(v[fAReceber] - v[fAPagar]);
  // A second batch is unavoidable: its statements take the balance computed from the first one as
  // a parameter.
  TReadBatch saldo(*this);
  const size_t negativoLido = saldo.Add(kSqlPrimeiroSaldoNegativo, {"saldo", saldoAtual, "idemp", CurrentCompanyID});
  const size_t fluxoLido = saldo.Add(kSqlFluxo30, {"saldo", saldoAtual, "idemp", CurrentCompanyID});
  json::array alertas = Alertas(v, saldo, negativoLido);

  // Stays null if the read fails, which is how the reply below tells a failure from an empty list.
  TRowListPtr fluxo;
  try {
    fluxo = saldo.List(fluxoLido);
  } catch (const std::exception& e) {
    Logger().Warning(std::string("financeiro.dashboard | fluxo_caixa: ") + e.what());
  }
  json::object inadimplencia = Inadimplencia(v, reads, devedoresLido);

  auto reply = Ok("Dashboard financeiro carregado");
  JAdd(reply->Data, "gerado_em", json::string(FormatNow("yyyy-mm-ddThh:nn:ss")));
  JAdd(reply->Data, "kpis", std::move(kpis));
  JAdd(reply->Data, "resumo", std::move(resumo));
  JAdd(reply->Data, "inteligencia", std::move(alertas));
  // The member is present in both cases; after a failed read the client gets an empty array and
  // the rest of the dashboard is still delivered.
  if (fluxo)
    reply->AddWireMember("fluxo_caixa", std::move(fluxo));
  else
    JAdd(reply->Data, "fluxo_caixa", json::array());
  JAdd(reply->Data, "inadimplencia", std::move(inadimplencia));
  JAdd(reply->Data, "proximos_vencimentos", ProximosVencimentos(v));
  return reply;
}

}  // namespace velmar
