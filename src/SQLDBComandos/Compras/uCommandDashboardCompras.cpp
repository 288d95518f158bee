/*
 * Computes the purchasing figures of the session's company, as single indicators with a command
 * each and as one consolidated dashboard. Execute finds the handler in a table. Single indicators
 * build their statement from a head, an optional period filter and a tail, and return either JSON
 * or rows passed on as they came. The consolidated dashboard first stores its period in FIni and
 * FFim, then queues its statements in one batch and reads each result by its handle. There, a
 * figure that cannot be read becomes zero and a list becomes empty, so the rest of the panel still
 * goes out.
 */
#include "SQLDBComandos/Compras/uCommandDashboardCompras.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uFiltroPeriodo.h"
#include "SQLDBComandos/uFiltroSql.h"
#include "SQLDBComandos/uIndicadores.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// The order's supplier by its code alone; the order's own company's row
// first when several companies keep that code.
#define FORNECEDOR                                                          \
  " LEFT JOIN LATERAL (SELECT f.nomefnt, f.nome, f.cgc FROM geral.frndor f" \
  " WHERE f.cod = c.idfrn ORDER BY (f.codemp = c.idemp) DESC LIMIT 1) f ON TRUE"
// Needs the alias f that FORNECEDOR brings in. The left join leaves f null when no supplier
// matches, which is when the fixed text appears.
#define NOME_FORNECEDOR "COALESCE(f.nomefnt, f.nome, 'SEM FORNECEDOR')"
// Ends inside the WHERE clause, so whatever follows must start with AND, or with GROUP BY or ORDER
// BY.
#define PEDIDOS " FROM compras.cmp c WHERE c.idemp = :idemp"
// The COALESCE keeps orders with a null status: comparing null with 'L' gives null, and the row
// would be dropped.
#define NAO_LIXEIRA " AND COALESCE(c.status, '') <> 'L'"
// Used by the rankings and the monthly series, where a cancelled order must not add to the
// amounts.
#define NEM_CANCELADOS " AND COALESCE(c.status, '') NOT IN ('L', 'C')"

// ---- Single indicators ------------------------------------------------------------

const char* const kSqlKpis =
    "SELECT COUNT(*) AS total_compras, COALESCE(SUM(c.totvlrnota), 0) AS valor_total,"
    " COALESCE(AVG(c.totvlrnota), 0) AS ticket_medio,"
    " COUNT(*) FILTER (WHERE c.status = 'A') AS total_abertas,"
    " COALESCE(SUM(c.totvlrnota) FILTER (WHERE c.status = 'A'), 0) AS valor_aberto,"
    " COUNT(*) FILTER (WHERE c.status = 'F') AS total_finalizadas,"
    " COALESCE(SUM(c.totvlrnota) FILTER (WHERE c.status = 'F'), 0) AS valor_finalizado,"
    " COUNT(*) FILTER (WHERE c.status = 'C') AS total_canceladas,"
    " COUNT(DISTINCT c.idfrn) AS qtd_fornecedores" PEDIDOS NAO_LIXEIRA;

// Kept apart from kSqlKpis because joining the lines there would repeat each order once per line:
// an order of 100.00 with three lines would add 300.00 to the total.
const char* const kSqlKpisProdutos =
    "SELECT COUNT(DISTINCT i.idprod) AS qtd_produtos"
    " FROM compras.cmp c JOIN compras.cmpitens i ON i.idcmp = c.id"
    " WHERE c.idemp = :idemp" NAO_LIXEIRA;

// Cancelled orders stay in as a group of their own. A code without a label, such as 'P', is
// described by the code itself.
const char* const kSqlPorStatus =
    "SELECT c.status,"
    " CASE c.status WHEN 'A' THEN 'Aberto' WHEN 'F' THEN 'Finalizado' WHEN 'C' THEN 'Cancelado'"
    " ELSE c.status END AS status_descricao,"
    " COUNT(*) AS quantidade, COALESCE(SUM(c.totvlrnota), 0) AS valor_total" PEDIDOS NAO_LIXEIRA;
// Separate from the head because the period conditions have to land between WHERE and GROUP BY.
const char* const kSqlPorStatusFim = " GROUP BY c.status ORDER BY valor_total DESC, c.status";

// The window counts back from today, not from the first of a month. Run on 15 March, it starts on
// 15 March of the year before and can return thirteen groups, the oldest covering only the end of
// its month. A month without orders has no row.
const char* const kSqlMensal =
    "SELECT EXTRACT(YEAR FROM c.dtaemissao)::int AS ano, EXTRACT(MONTH FROM c.dtaemissao)::int AS mes,"
    " COUNT(*) AS quantidade, COALESCE(SUM(c.totvlrnota), 0) AS valor_total,"
    " COALESCE(AVG(c.totvlrnota), 0) AS valor_medio" PEDIDOS NEM_CANCELADOS
    " AND c.dtaemissao >= CURRENT_DATE - INTERVAL '12 months'"
    " GROUP BY 1, 2 ORDER BY 1, 2";

// The lateral join yields at most one supplier row per order, so a supplier code kept by several
// companies does not multiply the sums.
const char* const kSqlTopFornecedores =
    "SELECT c.idfrn,"
    " " NOME_FORNECEDOR
    " AS nome_fornecedor, f.cgc, COUNT(*) AS qtd_compras,"
    " COALESCE(SUM(c.totvlrnota), 0) AS valor_total, COALESCE(AVG(c.totvlrnota), 0) AS ticket_medio"
    " FROM compras.cmp c" FORNECEDOR " WHERE c.idemp = :idemp" NEM_CANCELADOS;
// The positions stand for supplier code, name and cgc; changing the head's first three columns
// changes the grouping.
const char* const kSqlTopFornecedoresFim = " GROUP BY 1, 2, 3 ORDER BY valor_total DESC, c.idfrn LIMIT :limit";

// The join gives one row per order line, hence the DISTINCT: a product on two lines of an order
// counts as one purchase. The average price is taken over lines and not weighted by quantity, so
// 10 units at 2.00 and 1 unit at 4.00 give 3.00.
const char* const kSqlTopProdutos =
    "SELECT i.idprod,"
    " COALESCE((SELECT p.nome FROM estoque.prdto p WHERE p.cod = i.idprod"
    " AND (p.codemp = :idemp OR p.multemp = 'T') ORDER BY (p.codemp = :idemp) DESC LIMIT 1), 'SEM NOME')"
    " AS nome_produto,"
    " COUNT(DISTINCT c.id) AS qtd_compras, COALESCE(SUM(i.qtde), 0) AS qtde_total,"
    " COALESCE(SUM(i.vlrtot), 0) AS valor_total, COALESCE(AVG(i.vlrunit), 0) AS valor_medio_unit"
    " FROM compras.cmp c JOIN compras.cmpitens i ON i.idcmp = c.id"
    " WHERE c.idemp = :idemp" NEM_CANCELADOS;
const char* const kSqlTopProdutosFim = " GROUP BY 1, 2 ORDER BY valor_total DESC, i.idprod LIMIT :limit";

// Subtracting two dates gives whole days, so deliveries after 3 and 8 days average 5.5. Orders
// that lack either date, or whose entry precedes the issue, are left out and cannot pull the
// average down.
const char* const kSqlPrazoEntrega =
    "SELECT c.idfrn, " NOME_FORNECEDOR
    " AS nome_fornecedor, COUNT(*) AS qtd_compras,"
    " ROUND(AVG(c.dtaentrada - c.dtaemissao)::numeric, 1) AS prazo_medio_dias,"
    " MIN(c.dtaentrada - c.dtaemissao) AS prazo_min_dias, MAX(c.dtaentrada - c.dtaemissao) AS prazo_max_dias"
    " FROM compras.cmp c" FORNECEDOR
    " WHERE c.idemp = :idemp AND c.status = 'F'"
    " AND c.dtaentrada IS NOT NULL AND c.dtaemissao IS NOT NULL AND c.dtaentrada >= c.dtaemissao";
// A supplier needs at least two finished orders in the selection to be ranked. The shortest
// average comes first.
const char* const kSqlPrazoEntregaFim =
    " GROUP BY 1, 2 HAVING COUNT(*) >= 2 ORDER BY prazo_medio_dias, c.idfrn LIMIT :limit";

// Quotations of the company, and those of no company.
#define COTACOES " FROM compras.cotcao q WHERE (q.idemp = :idemp OR q.idemp IS NULL)"
// The total also takes in quotations of other statuses, so it can exceed open plus closed.
const char* const kSqlResumoCotacoes =
    "SELECT COUNT(*) AS total_cotacoes, COUNT(*) FILTER (WHERE q.status = 'A') AS cotacoes_abertas,"
    " COUNT(*) FILTER (WHERE q.status = 'F') AS cotacoes_fechadas" COTACOES;
// The parentheses around the OR in COTACOES matter here: without them the added status condition
// would bind only to the quotations of no company.
const char* const kSqlCotacoesAbertas =
    "SELECT q.id, q.status, q.dtacd, q.dtabx, q.protocolo, q.obs,"
    " (SELECT COUNT(*) FROM compras.cotcaoitens i WHERE i.idcotcao = q.id) AS qtd_itens" COTACOES
    " AND q.status = 'A'"
    " ORDER BY q.dtacd DESC NULLS LAST, q.id DESC LIMIT 50";

// The lines are counted in a subquery, which keeps one row per order without grouping. Orders
// without an issue date have no age and go to the end. The limit is part of this statement, so no
// period filter can be appended to it.
const char* const kSqlPedidosAbertos =
    "SELECT c.id, c.ndoc, c.dtaemissao, " NOME_FORNECEDOR
    " AS nome_fornecedor, c.totvlrnota,"
    " (SELECT COUNT(*) FROM compras.cmpitens i WHERE i.idcmp = c.id) AS qtd_itens,"
    " CURRENT_DATE - c.dtaemissao AS dias_aberto,"
    " COALESCE((SELECT m.nome FROM compras.cmpmsn m WHERE m.id = c.idmsn), 'Sem etapa') AS etapa_nome, c.idmsn"
    " FROM compras.cmp c" FORNECEDOR
    " WHERE c.idemp = :idemp AND c.status = 'A'"
    " ORDER BY dias_aberto DESC NULLS LAST, c.id LIMIT :limit";
// The age bands overlap: an order 400 days old counts in the 30-day, 180-day and one-year columns.
// An order without an issue date counts in the total but in no band, since a comparison with null
// is not true.
const char* const kSqlTotaisAbertos =
    "SELECT COUNT(*) AS total_pedidos, COALESCE(SUM(c.totvlrnota), 0) AS valor_total,"
    " COALESCE(AVG(c.totvlrnota), 0) AS valor_medio,"
    " COALESCE(MAX(CURRENT_DATE - c.dtaemissao), 0) AS max_dias_aberto,"
    " COUNT(*) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 30) AS pedidos_30d,"
    " COUNT(*) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 180) AS pedidos_180d,"
    " COUNT(*) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 365) AS pedidos_1ano,"
    " COUNT(*) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 1825) AS pedidos_5anos,"
    " COALESCE(SUM(c.totvlrnota) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 30), 0) AS valor_atrasado"
    " FROM compras.cmp c WHERE c.idemp = :idemp AND c.status = 'A'";

// EXISTS marks each order once however many financial rows it has, so amounts are not repeated.
// The derived table is left open on purpose: the period conditions refer to c, which is visible
// only inside it.
const char* const kSqlPagamentos =
    "SELECT COUNT(*) AS total_compras_finalizadas, COALESCE(SUM(x.totvlrnota), 0) AS valor_total_finalizado,"
    " COUNT(*) FILTER (WHERE x.financeiro) AS total_com_financeiro,"
    " COALESCE(SUM(x.totvlrnota) FILTER (WHERE x.financeiro), 0) AS valor_com_financeiro,"
    " COUNT(*) FILTER (WHERE NOT x.financeiro) AS total_sem_financeiro,"
    " COALESCE(SUM(x.totvlrnota) FILTER (WHERE NOT x.financeiro), 0) AS valor_sem_financeiro"
    " FROM (SELECT c.totvlrnota,"
    " EXISTS (SELECT 1 FROM financeiro.tb001 t WHERE t.idcmp = c.id) AS financeiro"
    " FROM compras.cmp c WHERE c.idemp = :idemp AND c.status = 'F'";
// Closes the derived table, after any period conditions.
const char* const kSqlPagamentosFim = ") x";

// ---- Consolidated dashboard ---------------------------------------------------------
// ":ini" and ":fim" bound the period, inclusive.

#define NO_PERIODO " AND c.dtaemissao BETWEEN CAST(:ini AS date) AND CAST(:fim AS date)"
// Amounts leave the database as whole cents, 1234.56 as 123456, so they can be added exactly as
// integers before conversion. Without matching orders SUM is null, which Soma reads as 0.
#define CENTAVOS "SELECT ROUND(SUM(c.totvlrnota) * 100)::bigint"

// Figures on open orders describe the present and ignore the period. The statements that include
// NO_PERIODO need :ini and :fim, and AgendarPainel must ask for them.
const char* const kSqlQtdAbertos = "SELECT COUNT(*)" PEDIDOS " AND c.status = 'A'";
const char* const kSqlValorAberto = CENTAVOS PEDIDOS " AND c.status = 'A'";
const char* const kSqlQtdFinalizados = "SELECT COUNT(*)" PEDIDOS " AND c.status = 'F'" NO_PERIODO;
const char* const kSqlValorFinalizado = CENTAVOS PEDIDOS " AND c.status = 'F'" NO_PERIODO;
const char* const kSqlQtdCancelados = "SELECT COUNT(*)" PEDIDOS " AND c.status = 'C'" NO_PERIODO;
const char* const kSqlFornecedoresAtivos = "SELECT COUNT(DISTINCT c.idfrn)" PEDIDOS NAO_LIXEIRA NO_PERIODO;
// An order issued on the 10th is first counted on the 14th, when the 10th lies before today minus
// three days. Orders idle for over 30 days are counted here as well.
const char* const kSqlParados3d = "SELECT COUNT(*)" PEDIDOS " AND c.status = 'A' AND c.dtaemissao < CURRENT_DATE - 3";
const char* const kSqlParados30d = "SELECT COUNT(*)" PEDIDOS " AND c.status = 'A' AND c.dtaemissao < CURRENT_DATE - 30";
// Shared by the count and the amount so that both cover the same orders. An order due today is not
// yet overdue.
#define ENTREGA_VENCIDA PEDIDOS " AND c.status = 'A' AND c.dtaprevent IS NOT NULL AND c.dtaprevent < CURRENT_DATE"
const char* const kSqlEntregaVencida = "SELECT COUNT(*)" ENTREGA_VENCIDA;
const char* const kSqlValorEntregaVencida = CENTAVOS ENTREGA_VENCIDA;
// A null supplier and a supplier code of 0 both count as none.
const char* const kSqlSemFornecedor = "SELECT COUNT(*)" PEDIDOS " AND c.status = 'A' AND COALESCE(c.idfrn, 0) = 0";
#undef ENTREGA_VENCIDA

// An aggregate without GROUP BY returns one row even when no quotation matches, with zeros in it.
const char* const kSqlPainelCotacoes =
    "SELECT COUNT(*) FILTER (WHERE q.status = 'A') AS abertas,"
    " COUNT(*) FILTER (WHERE q.status = 'F') AS fechadas, COUNT(*) AS total" COTACOES;

// The current month and the five before it.
const char* const kSqlTendencias =
    "SELECT TO_CHAR(date_trunc('month', c.dtaemissao), 'YYYY-MM') AS mes, COUNT(*) AS quantidade,"
    " COALESCE(SUM(c.totvlrnota), 0) AS valor_total" PEDIDOS NEM_CANCELADOS
    " AND c.dtaemissao >= date_trunc('month', CURRENT_DATE) - INTERVAL '5 months'"
    " AND c.dtaemissao < date_trunc('month', CURRENT_DATE) + INTERVAL '1 month'"
    " GROUP BY 1 ORDER BY 1";

// Sorting uses the date column, not the formatted text, because day-first text does not sort by
// time. Cancelled orders are listed too; only those with status 'L' are left out.
const char* const kSqlUltimasCompras = "SELECT c.id, TO_CHAR(c.dtaemissao, 'DD/MM/YYYY') AS data, " NOME_FORNECEDOR
                                       " AS fornecedor,"
                                       " c.totvlrnota AS valor, c.status,"
                                       " (SELECT COUNT(*) FROM compras.cmpitens i WHERE i.idcmp = c.id) AS itens"
                                       " FROM compras.cmp c" FORNECEDOR " WHERE c.idemp = :idemp" NAO_LIXEIRA
                                       " ORDER BY c.dtaemissao DESC NULLS LAST, c.id DESC LIMIT 10";

// Unlike the single ranking, this one takes its period from :ini and :fim and has a fixed size.
const char* const kSqlPainelTopFornecedores =
    "SELECT c.idfrn, " NOME_FORNECEDOR
    " AS nome, COUNT(*) AS qtd_compras,"
    " COALESCE(SUM(c.totvlrnota), 0) AS valor_total"
    " FROM compras.cmp c" FORNECEDOR " WHERE c.idemp = :idemp" NEM_CANCELADOS NO_PERIODO
    " GROUP BY 1, 2 ORDER BY valor_total DESC, c.idfrn LIMIT 5";

#undef NO_PERIODO
#undef CENTAVOS
#undef COTACOES
#undef FORNECEDOR
#undef NOME_FORNECEDOR
#undef PEDIDOS
#undef NAO_LIXEIRA
#undef NEM_CANCELADOS

const char* const kLogPainel = "compras.dashboard | ";

}  // namespace

// Ties a command name to its handler. The name must be written in lower case, because Execute
// compares it with the lower-cased command.
struct TCommandDashboardCompras::TIndicador {
  const char* Comando;
  TServerResponsePtr (TCommandDashboardCompras::*Metodo)(const json::object&);
};

const TCommandDashboardCompras::TIndicador TCommandDashboardCompras::kIndicadores[] = {
    {"compras.dashboard", &TCommandDashboardCompras::ProcessDashboard},
    {"compras.dashboard_kpis", &TCommandDashboardCompras::ProcessKpis},
    {"compras.dashboard_por_status", &TCommandDashboardCompras::ProcessPorStatus},
    {"compras.dashboard_mensal", &TCommandDashboardCompras::ProcessMensal},
    {"compras.dashboard_top_fornecedores", &TCommandDashboardCompras::ProcessTopFornecedores},
    {"compras.dashboard_top_produtos", &TCommandDashboardCompras::ProcessTopProdutos},
    {"compras.dashboard_prazo_entrega", &TCommandDashboardCompras::ProcessPrazoEntrega},
    {"compras.dashboard_cotacoes", &TCommandDashboardCompras::ProcessCotacoes},
    {"compras.dashboard_pedidos_abertos", &TCommandDashboardCompras::ProcessPedidosAbertos},
    {"compras.dashboard_pagamentos", &TCommandDashboardCompras::ProcessPagamentos},
};

TServerResponsePtr TCommandDashboardCompras::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("DashboardCompras: " + LogValue(command));
  const std::string cmd = ToLower(command);
  for (const auto& ind : kIndicadores) {
    if (cmd != ind.Comando) continue;
    // The failure is logged this module's way, then answered by the frame.
    // The consolidated dashboard answers its own failures; a single
    // indicator's reach this frame.
    return RunAction("", "Erro: ", [&]() -> TServerResponsePtr {
      try {
        return (this->*ind.Metodo)(params);
      } catch (const std::exception& e) {
        Logger().Error("ERRO em " + LogValue(cmd) + ": " + e.what());
        throw;
      }
    });
  }
  // Reached when no table entry matched; the reply quotes the command as the caller wrote it.
  return Reply(TRequestStatus::rsInvalidCommand, "Comando desconhecido: " + command);
}

namespace {
// Joins head, period conditions and tail into one statement and fills values to match. The head
// must end where an AND may follow and must call the orders c when periodo is set. For the status
// indicator the result is the SELECT with its WHERE, then the conditions on c.dtaemissao, then
// GROUP BY. Earlier contents of values are replaced, and extra must supply the placeholders that
// the tail, or the head itself, adds beyond :idemp.
std::string MontarConsulta(const char* head, const json::object& params, bool periodo, const char* tail,
                           const TSqlParams& extra, int32_t company, TSqlParams& values) {
  std::string sql = head;
  values = {"idemp", company};
  if (periodo) {
    // The filter object writes straight into sql and values, so it has to finish before the tail
    // is appended.
    TFiltroSql filtro(sql, values);
    FiltroPeriodo(filtro, params, "c.dtaemissao");
  }
  sql += tail;
  values.insert(values.end(), extra.begin(), extra.end());
  return sql;
}

// A reply of one list written as the database sent it.
TServerResponsePtr Lista(std::string message, const char* key, TRowListPtr rows) {
  auto r = Ok(std::move(message));
  r->AddWireMember(key, std::move(rows));
  return r;
}
}  // namespace

// For results a handler still has to open or change as JSON, such as a single row of totals.
json::array TCommandDashboardCompras::Consultar(const char* head, const json::object& params, bool periodo,
                                                const char* tail, const TSqlParams& extra) {
  TSqlParams values;
  const std::string sql = MontarConsulta(head, params, periodo, tail, extra, CurrentCompanyID, values);
  return ExecuteQuery(sql, values);
}

// For lists that go into the reply untouched; the statement is built exactly as in Consultar.
TRowListPtr TCommandDashboardCompras::ConsultarLinhas(const char* head, const json::object& params, bool periodo,
                                                      const char* tail, const TSqlParams& extra) {
  TSqlParams values;
  const std::string sql = MontarConsulta(head, params, periodo, tail, extra, CurrentCompanyID, values);
  return ExecuteRows(sql, values);
}

namespace {
// An empty result becomes an empty object, so the reply's key holds an object either way.
json::value PrimeiraLinha(json::array rows) {
  return rows.empty() ? json::value(json::object()) : std::move(rows.front());
}
}  // namespace

// ---- Single indicators ------------------------------------------------------------

TServerResponsePtr TCommandDashboardCompras::ProcessKpis(const json::object& params) {
  // Two statements make up this one object: the product count is read separately with the same
  // period and then added to the order figures.
  json::value kpis = PrimeiraLinha(Consultar(kSqlKpis, params, true));
  json::array produtos = Consultar(kSqlKpisProdutos, params, true);
  if (kpis.is_object())
    kpis.as_object()["qtd_produtos"] =
        produtos.empty() ? json::value(0) : produtos.front().as_object().at("qtd_produtos");
  return Ok("KPIs de compras carregados", {{"kpis", std::move(kpis)}});
}

TServerResponsePtr TCommandDashboardCompras::ProcessPorStatus(const json::object& params) {
  return Lista("Status de compras carregado", "status", ConsultarLinhas(kSqlPorStatus, params, true, kSqlPorStatusFim));
}

TServerResponsePtr TCommandDashboardCompras::ProcessMensal(const json::object& params) {
  // No period filter, since the statement carries its own twelve-month window.
  return Lista("Evolução mensal carregada", "mensal", ConsultarLinhas(kSqlMensal, params, false));
}

TServerResponsePtr TCommandDashboardCompras::ProcessTopFornecedores(const json::object& params) {
  const int32_t limit = GetIntField(params, "limit", 10);
  return Lista("Top fornecedores carregados", "fornecedores",
               ConsultarLinhas(kSqlTopFornecedores, params, true, kSqlTopFornecedoresFim, {"limit", limit}));
}

TServerResponsePtr TCommandDashboardCompras::ProcessTopProdutos(const json::object& params) {
  const int32_t limit = GetIntField(params, "limit", 15);
  return Lista("Top produtos carregados", "produtos",
               ConsultarLinhas(kSqlTopProdutos, params, true, kSqlTopProdutosFim, {"limit", limit}));
}

TServerResponsePtr TCommandDashboardCompras::ProcessPrazoEntrega(const json::object& params) {
  const int32_t limit = GetIntField(params, "limit", 10);
  return Lista("Prazo de entrega carregado", "lead_time",
               ConsultarLinhas(kSqlPrazoEntrega, params, true, kSqlPrazoEntregaFim, {"limit", limit}));
}

TServerResponsePtr TCommandDashboardCompras::ProcessCotacoes(const json::object& params) {
  // Neither quotation statement takes the request's period: the filter works on c.dtaemissao, and
  // these statements have no c.
  json::value resumo = PrimeiraLinha(Consultar(kSqlResumoCotacoes, params, false));
  auto r = Ok("Cotações carregadas");
  JAdd(r->Data, "resumo", std::move(resumo));
  r->AddWireMember("cotacoes", ConsultarLinhas(kSqlCotacoesAbertas, params, false));
  return r;
}

TServerResponsePtr TCommandDashboardCompras::ProcessPedidosAbertos(const json::object& params) {
  const int32_t limit = GetIntField(params, "limit", 30);
  // The list stops at the limit while the totals cover all open orders: with 80 open and the
  // default limit, pedidos holds 30 rows and total_pedidos says 80.
  TRowListPtr pedidos = ConsultarLinhas(kSqlPedidosAbertos, params, false, "", {"limit", limit});
  json::value totais = PrimeiraLinha(Consultar(kSqlTotaisAbertos, params, false));
  auto r = Ok("Pedidos abertos carregados");
  r->AddWireMember("pedidos", std::move(pedidos));
  JAdd(r->Data, "totais", std::move(totais));
  return r;
}

TServerResponsePtr TCommandDashboardCompras::ProcessPagamentos(const json::object& params) {
  return Ok("Status de pagamentos carregado",
            {{"pagamentos", PrimeiraLinha(Consultar(kSqlPagamentos, params, true, kSqlPagamentosFim))}});
}

// ---- Consolidated dashboard ---------------------------------------------------------

TSqlParams TCommandDashboardCompras::ParametrosPainel(bool periodo) const {
  // Only statements that name :ini and :fim are given them. FIni and FFim must already be set when
  // periodo is true.
  TSqlParams values{"idemp", CurrentCompanyID};
  if (periodo) values.insert(values.end(), {"ini", FIni, "fim", FFim});
  return values;
}

// Reads one count from the batch. A read that throws is logged and counts as 0, so a single figure
// cannot bring down the panel; the log is then the only sign that the 0 was not counted.
int64_t TCommandDashboardCompras::Qtd(TReadBatch& reads, size_t read) {
  try {
    const TSqlValue v = reads.Scalar(read);
    return v.IsNull() ? 0 : v.AsInt64();
  } catch (const std::exception& e) {
    Logger().Warning(std::string(kLogPainel) + "qtd: " + e.what());
    return 0;
  }
}

// Same handling for amounts, under its own log label. The result is in cents, and callers pass it
// through Reais before it goes into the reply.
int64_t TCommandDashboardCompras::Soma(TReadBatch& reads, size_t read) {
  try {
    const TSqlValue v = reads.Scalar(read);
    return v.IsNull() ? 0 : v.AsInt64();
  } catch (const std::exception& e) {
    Logger().Warning(std::string(kLogPainel) + "soma: " + e.what());
    return 0;
  }
}

// Attaches one list under the name parte. If reading fails, an empty array takes its place, so the
// client finds the key in both cases.
void TCommandDashboardCompras::GuardarLista(TServerResponse& reply, const char* parte, TReadBatch& reads, size_t read) {
  try {
    reply.AddWireMember(parte, reads.List(read));
  } catch (const std::exception& e) {
    Logger().Warning(fmt::format("{}{}: {}", kLogPainel, parte, e.what()));
    JAdd(reply.Data, parte, json::array());
  }
}

// The consolidated dashboard's statements, as added to its batch.
struct TCommandDashboardCompras::TLeiturasPainel {
  // These are the handles returned by reads.Add, not the figures; each is valid only with the
  // batch that issued it.
  size_t Abertos, ValorAberto, Finalizados, ValorFinalizado, Cancelados, Fornecedores;
  size_t Parados30, EntregaVencida, Parados3, Cotacoes, ValorEntregaVencida, SemFornecedor;
  size_t Tendencias, Ultimas, Top;
};

// Queues the statements and records where each result will be found. The flag must be true exactly
// for the statements containing NO_PERIODO: finished count and amount, cancelled, active suppliers
// and the supplier ranking. Adding the period to another statement means changing its flag here as
// well.
TCommandDashboardCompras::TLeiturasPainel TCommandDashboardCompras::AgendarPainel(TReadBatch& reads) {
  auto ler = [&](const char* sql, bool periodo) { return reads.Add(sql, ParametrosPainel(periodo)); };
  TLeiturasPainel l;
  l.Abertos = ler(kSqlQtdAbertos, false);
  l.ValorAberto = ler(kSqlValorAberto, false);
  l.Finalizados = ler(kSqlQtdFinalizados, true);
  l.ValorFinalizado = ler(kSqlValorFinalizado, true);
  l.Cancelados = ler(kSqlQtdCancelados, true);
  l.Fornecedores = ler(kSqlFornecedoresAtivos, true);
  l.Parados30 = ler(kSqlParados30d, false);
  l.EntregaVencida = ler(kSqlEntregaVencida, false);
  l.Parados3 = ler(kSqlParados3d, false);
  l.Cotacoes = ler(kSqlPainelCotacoes, false);
  l.ValorEntregaVencida = ler(kSqlValorEntregaVencida, false);
  l.SemFornecedor = ler(kSqlSemFornecedor, false);
  l.Tendencias = ler(kSqlTendencias, false);
  l.Ultimas = ler(kSqlUltimasCompras, false);
  l.Top = ler(kSqlPainelTopFornecedores, true);
  return l;
}

// Builds the alerts in the order of the calls below, which is the order the client receives. The
// overdue and idle counts come in as arguments, already read for the summary, so both places show
// the same number.
json::array TCommandDashboardCompras::AlertasPainel(TReadBatch& reads, const TLeiturasPainel& l, int64_t entregaVencida,
                                                    int64_t parados30, const json::object& cotacoes) {
  // An alert shows only with a quantity or an amount; one that cannot be
  // built is left out.
  json::array inteligencia;
  // Takes a function instead of a finished object, so that reading and converting happen inside
  // the try and a failure costs only that alert.
  auto alerta = [&](auto build) {
    try {
      json::object a = build();
      if (JInt(a, "quantidade") > 0 || JFloat(a, "valor") != 0.0) inteligencia.emplace_back(std::move(a));
    } catch (const std::exception&) {
    }
  };
  alerta([&] {
    return Alerta("entrega_vencida", "vermelho", "Pedidos com prazo de entrega vencido", entregaVencida,
                  Reais(Soma(reads, l.ValorEntregaVencida)), "pedidos_compra");
  });
  alerta([&] {
    return Alerta("pedidos_parados", "laranja", "Pedidos parados ha mais de 30 dias", parados30, 0.0, "pedidos_compra");
  });
  alerta([&] {
    // When the quotation figures could not be read, the caller's zeros arrive here and the alert
    // does not appear.
    return Alerta("cotacoes_abertas", "laranja", "Cotacoes em aberto aguardando aprovacao", JInt(cotacoes, "abertas"),
                  0.0, "cotacoes");
  });
  alerta([&] {
    return Alerta("sem_fornecedor", "amarelo", "Pedidos abertos sem fornecedor", Qtd(reads, l.SemFornecedor), 0.0,
                  "pedidos_compra");
  });
  return inteligencia;
}

TServerResponsePtr TCommandDashboardCompras::ProcessDashboard(const json::object& params) {
  // A frame of its own inside the one Execute opens, so that a failure here is answered with this
  // longer message.
  return RunAction("", "Erro ao carregar dashboard de compras: ", [&]() -> TServerResponsePtr {
    try {
      return MontarPainel(params);
    } catch (const std::exception& e) {
      Logger().Error(std::string(kLogPainel) + e.what());
      throw;
    }
  });
}

TServerResponsePtr TCommandDashboardCompras::MontarPainel(const json::object& params) {
  Logger().Debug("COMPRAS.DASHBOARD iniciado");
  // A start without an end runs to today.
  const std::string hoje = FormatNow("yyyy-mm-dd");
  std::string ini = ParamText(params, "dataini");
  std::string fim = ParamText(params, "datafim");
  // On 17 May with neither date sent, the period runs from 1 May to 17 May. An end sent without a
  // start also begins on the first of the current month.
  if (ini.empty()) ini = FormatNow("yyyy-mm-01");
  if (fim.empty()) fim = hoje;
  // Must come before AgendarPainel, which copies both fields into the values of the statements
  // bound to the period.
  FIni = SafeDate(ini);
  FFim = SafeDate(fim);

  // Every statement of the dashboard in one round trip.
  TReadBatch reads(*this);
  const TLeiturasPainel l = AgendarPainel(reads);

  const int64_t abertos = Qtd(reads, l.Abertos);
  const int64_t valorAberto = Soma(reads, l.ValorAberto);
  const int64_t finalizados = Qtd(reads, l.Finalizados);
  const int64_t valorFinalizado = Soma(reads, l.ValorFinalizado);
  const int64_t cancelados = Qtd(reads, l.Cancelados);
  const int64_t fornecedores = Qtd(reads, l.Fornecedores);
  // Open orders of any date plus those finished in the period; cancelled ones are left out. This
  // is the divisor of the average ticket below.
  const int64_t pedidos = abertos + finalizados;
  json::object kpis;
  kpis["pedidos_abertos"] = abertos;
  kpis["valor_aberto"] = Reais(valorAberto);
  kpis["pedidos_finalizados"] = finalizados;
  kpis["valor_finalizado"] = Reais(valorFinalizado);
  kpis["pedidos_cancelados"] = cancelados;
  // With 3 open orders worth 600.00 and 2 finished worth 400.00, the average is 1000.00 / 5 =
  // 200.00. Without orders it is 0, which avoids dividing by zero. The amounts are added in cents
  // first and converted once.
  kpis["ticket_medio"] = pedidos == 0 ? 0.0 : Reais(valorAberto + valorFinalizado) / static_cast<double>(pedidos);
  kpis["fornecedores_ativos"] = fornecedores;

  const int64_t parados30 = Qtd(reads, l.Parados30);
  const int64_t entregaVencida = Qtd(reads, l.EntregaVencida);
  json::object resumo;
  resumo["total_abertos"] = abertos;
  resumo["valor_aberto"] = Reais(valorAberto);
  resumo["parados_3d"] = Qtd(reads, l.Parados3);
  resumo["parados_30d"] = parados30;
  resumo["entrega_vencida"] = entregaVencida;

  // These zeros stay when the read fails or brings no row, so the three keys are present and the
  // alerts have a number to test.
  json::object cotacoes{{"abertas", 0}, {"fechadas", 0}, {"total", 0}};
  try {
    json::array rows = reads.Rows(l.Cotacoes);
    if (!rows.empty()) cotacoes = std::move(rows.front().as_object());
  } catch (const std::exception& e) {
    Logger().Warning(std::string(kLogPainel) + "cotacoes: " + e.what());
  }
  // Has to run before cotacoes is moved into the reply data further down.
  json::array inteligencia = AlertasPainel(reads, l, entregaVencida, parados30, cotacoes);

  json::object d;
  d["gerado_em"] = FormatNow("yyyy-mm-ddThh:nn:ss");
  d["periodo"] = ini + "/" + fim;
  d["kpis"] = std::move(kpis);
  d["resumo"] = std::move(resumo);
  d["cotacoes"] = std::move(cotacoes);
  d["inteligencia"] = std::move(inteligencia);
  auto r = Ok("Dashboard de compras carregado", std::move(d));
  // The lists come last because GuardarLista writes into the finished reply: rows as a wire
  // member, or an empty array in its Data on failure.
  GuardarLista(*r, "tendencias", reads, l.Tendencias);
  GuardarLista(*r, "ultimas_compras", reads, l.Ultimas);
  GuardarLista(*r, "top_fornecedores", reads, l.Top);
  return r;
}

}  // namespace velmar
