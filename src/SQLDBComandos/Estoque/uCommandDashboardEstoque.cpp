/*
 * Answers the stock dashboard: balances, sales classes, movement, turnover, restocking, purchase
 * costs, reservations and receipt divergences. Execute finds the command in kIndicadores and runs
 * its method inside RunAction. A typical method picks the head and tail of a statement,
 * MontarConsulta joins them with an optional period condition and binds the company, and
 * ListaNaResposta sends the rows to the wire. Methods that add totals of their own read the rows
 * before handing them over. One command writes: it records the decision on a divergence.
 */
#include "SQLDBComandos/Estoque/uCommandDashboardEstoque.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uFiltroPeriodo.h"
#include "SQLDBComandos/uFiltroSql.h"
#include "SQLDBComandos/uIndicadores.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uLogger.h"

#include <fmt/printf.h>

#include <cmath>
#include <stdexcept>

namespace velmar {

namespace {

// The company's stored balance per product.
#define SALDO                                                                        \
  " LEFT JOIN (SELECT codprdto, SUM(stqatual) AS saldo_total FROM estoque.prdtosald" \
  " WHERE idemp = :idemp GROUP BY codprdto) ps ON ps.codprdto = p.cod"
#define CATEGORIA_FABRICANTE                               \
  " LEFT JOIN estoque.ctaprd cat ON cat.cod = p.codctaprd" \
  " LEFT JOIN estoque.fbrcant fab ON fab.cod = p.codfbrcant"
#define NOMES " COALESCE(cat.nome, 'SEM CATEGORIA') AS categoria, COALESCE(fab.nome, '') AS fabricante"
// Leaves the WHERE open, so a statement that ends with it can go on with " AND ...". A shared
// product (multemp 'T') counts for the company whoever owns it.
#define VISIVEIS " WHERE p.staprod AND (p.codemp = :idemp OR p.multemp = 'T')"
#define PRODUTOS_VISIVEIS " FROM estoque.prdto p" SALDO CATEGORIA_FABRICANTE VISIVEIS
// The summed balance, with a product that has no balance row read as 0. The bare ps.saldo_total is
// NULL for such a product, so tests like > 0 or < 0 do not hold for it.
#define SALDO_ATUAL "COALESCE(ps.saldo_total, 0)"
// A product's name as the company sees it: its own product first.
#define NOME_PRODUTO(col)                                     \
  "(SELECT pn.nome FROM estoque.prdto pn WHERE pn.cod = " col \
  " ORDER BY (pn.codemp = :idemp) DESC, (pn.multemp = 'T') DESC LIMIT 1)"
// The receipt's supplier: its trade name, else its name, else empty text.
#define FORNECEDOR_ENTRADA(e)                                                            \
  "COALESCE((SELECT COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), '')" \
  " FROM geral.frndor f WHERE f.cod = " e ".idfrn ORDER BY (f.codemp = " e ".idemp) DESC LIMIT 1), '')"

// A product without a balance row counts in produtos_zerados. The groups overlap:
// produtos_criticos takes in zero and negative balances when a minimum is set, so the counts need
// not add up to total_produtos. GREATEST keeps a negative balance out of the values: balances of
// 10 and -4 at cost 5 give 50, not 30.
const char* const kSqlKpis =
    "SELECT COUNT(DISTINCT p.cod) AS total_produtos,"
    " COUNT(DISTINCT p.cod) FILTER (WHERE ps.saldo_total > 0) AS produtos_com_estoque,"
    " COUNT(DISTINCT p.cod) FILTER (WHERE " SALDO_ATUAL
    " = 0) AS produtos_zerados,"
    " COUNT(DISTINCT p.cod) FILTER (WHERE ps.saldo_total < 0) AS produtos_negativos,"
    " COUNT(DISTINCT p.cod) FILTER (WHERE p.estmin > 0 AND " SALDO_ATUAL
    " <= p.estmin) AS produtos_criticos,"
    " COALESCE(SUM(GREATEST(ps.saldo_total, 0) * p.vlrcustounit), 0) AS valor_custo_total,"
    " COALESCE(SUM(GREATEST(ps.saldo_total, 0) * p.vlrvnd), 0) AS valor_venda_total,"
    " COALESCE(SUM(GREATEST(ps.saldo_total, 0)), 0) AS total_itens_estoque"
    " FROM estoque.prdto p" SALDO VISIVEIS;

// Sales per product in the period (the condition follows the head), their
// share of the whole and the running share in descending value order.
const char* const kSqlCurvaABC =
    "WITH vp AS (SELECT i.codprod, SUM(i.qtde) AS total_qtd, SUM(i.vlrtot) AS total_valor"
    " FROM vendas.vnd v JOIN vendas.vnditns i ON i.codvnd = v.cod"
    " WHERE v.codemp = :idemp AND v.stavnd NOT IN ('C')";
// The total is held at 1 or more so that the divisions cannot hit zero. ROWS makes products with
// equal values advance the running sum one by one. Sales of 700, 200 and 100 give running shares
// of 70, 90 and 100, hence classes A, B and C; the product that carries the share past 80 is no
// longer A. The LATERAL picks one product row per code, the company's own first, so a code held by
// several companies does not repeat.
const char* const kSqlCurvaABCFim =
    " GROUP BY i.codprod),"
    " tg AS (SELECT GREATEST(COALESCE(SUM(total_valor), 0), 1) AS grand_total FROM vp),"
    " r AS (SELECT vp.codprod, vp.total_qtd, vp.total_valor,"
    " ROUND((vp.total_valor / tg.grand_total * 100)::numeric, 2) AS percentual,"
    " ROUND((SUM(vp.total_valor) OVER (ORDER BY vp.total_valor DESC"
    " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) / tg.grand_total * 100)::numeric, 2) AS percentual_acumulado"
    " FROM vp CROSS JOIN tg)"
    " SELECT r.codprod, p.nome," NOMES
    ","
    " r.total_qtd AS total_qtd_vendida, r.total_valor AS valor_total_vendido, r.percentual, r.percentual_acumulado,"
    " CASE WHEN r.percentual_acumulado <= 80 THEN 'A' WHEN r.percentual_acumulado <= 95 THEN 'B' ELSE 'C' END"
    " AS curva,"
    " " SALDO_ATUAL " AS saldo_atual, " SALDO_ATUAL
    " * p.vlrcustounit AS valor_em_estoque"
    " FROM r"
    " JOIN LATERAL (SELECT * FROM estoque.prdto pp WHERE pp.cod = r.codprod"
    " ORDER BY (pp.codemp = :idemp) DESC LIMIT 1) p ON TRUE" SALDO CATEGORIA_FABRICANTE
    " ORDER BY r.total_valor DESC, r.codprod"
    " LIMIT :limit";

// The ELSE of the status covers whatever is above zero, so it holds only with a condition from
// ProcessCriticos appended, which limits those rows to balances at or under the minimum.
const char* const kSqlCriticos = "SELECT p.cod AS codprd, p.nome," NOMES ", " SALDO_ATUAL
                                 " AS saldo_atual, p.estmin,"
                                 " " SALDO_ATUAL
                                 " * p.vlrcustounit AS valor_em_estoque,"
                                 " CASE WHEN " SALDO_ATUAL " < 0 THEN 'negativo' WHEN " SALDO_ATUAL
                                 " = 0 THEN 'zerado' ELSE 'critico' END"
                                 " AS status" PRODUTOS_VISIVEIS;
// Sort rank: negative 0, zero 1, the rest 2. SALDO_ATUAL inside it is expanded where the rank is
// used, so its #undef has to wait until after the last statement that sorts by it.
#define ORDEM_SALDO "CASE WHEN " SALDO_ATUAL " < 0 THEN 0 WHEN " SALDO_ATUAL " = 0 THEN 1 ELSE 2 END"
const char* const kSqlCriticosFim = " ORDER BY " ORDEM_SALDO ", p.nome, p.cod LIMIT :limit";

// Quantities are valued at the product's present unit cost, not that of their day: 10 in and 4 out
// at cost 5 give 50, 20 and a saldo_periodo of 30. The LATERAL row limit keeps a code that several
// companies hold from multiplying a movement. The WHERE stays open for the period on m.dtacad.
const char* const kSqlMovimentacao =
    "SELECT EXTRACT(YEAR FROM m.dtacad)::int AS ano, EXTRACT(MONTH FROM m.dtacad)::int AS mes,"
    " COALESCE(SUM(m.qtdent), 0) AS total_entradas_qtd, COALESCE(SUM(m.qtdesda), 0) AS total_saidas_qtd,"
    " COALESCE(SUM(m.qtdent * p.vlrcustounit), 0) AS total_entradas_valor,"
    " COALESCE(SUM(m.qtdesda * p.vlrcustounit), 0) AS total_saidas_valor,"
    " COALESCE(SUM(m.qtdent * p.vlrcustounit), 0) - COALESCE(SUM(m.qtdesda * p.vlrcustounit), 0) AS saldo_periodo"
    " FROM estoque.mvprd m"
    " JOIN LATERAL (SELECT pp.vlrcustounit FROM estoque.prdto pp WHERE pp.cod = m.codprd"
    " ORDER BY (pp.codemp = :idemp) DESC LIMIT 1) p ON TRUE"
    " WHERE m.codemp = :idemp";
const char* const kSqlMovimentacaoFim = " GROUP BY 1, 2 ORDER BY 1, 2";

// The company's balance rows of active products, negative rows as 0.
#define BALANCO                                                                                             \
  "WITH b AS (SELECT ps.codprdto, ps.codlocstq, GREATEST(ps.stqatual, 0) AS qtd, p.vlrcustounit, p.vlrvnd," \
  " p.codctaprd"                                                                                            \
  " FROM estoque.prdtosald ps JOIN estoque.prdto p ON p.cod = ps.codprdto AND p.staprod"                    \
  " AND (p.codemp = ps.idemp OR p.multemp = 'T')"                                                           \
  " WHERE ps.idemp = :idemp),"                                                                              \
  " tg AS (SELECT GREATEST(COALESCE(SUM(qtd * vlrcustounit), 0), 1) AS grand_total FROM b)"
// Shares are of the company's whole stock value at cost: 250 out of 1000 is 25.00. It needs b and
// tg from BALANCO, and tg.grand_total has to be in the GROUP BY because it stands outside an
// aggregate.
#define BALANCO_VALORES                                                                                          \
  " COUNT(DISTINCT b.codprdto) AS qtd_produtos, COALESCE(SUM(b.qtd), 0) AS total_itens,"                         \
  " COALESCE(SUM(b.qtd * b.vlrcustounit), 0) AS valor_custo, COALESCE(SUM(b.qtd * b.vlrvnd), 0) AS valor_venda," \
  " ROUND((COALESCE(SUM(b.qtd * b.vlrcustounit), 0) / tg.grand_total * 100)::numeric, 2) AS percentual"
// Groups by the name shown, so categories that share a name fall into one line, as do the products
// without a category.
const char* const kSqlPorCategoria = BALANCO " SELECT COALESCE(c.nome, 'SEM CATEGORIA') AS categoria," BALANCO_VALORES
                                             " FROM b CROSS JOIN tg LEFT JOIN estoque.ctaprd c ON c.cod = b.codctaprd"
                                             " GROUP BY 1, tg.grand_total ORDER BY valor_custo DESC, 1";
// Groups by code as well as name, so two places with the same name stay apart.
const char* const kSqlPorLocal =
    BALANCO " SELECT b.codlocstq AS codlocal, COALESCE(l.nome, 'SEM LOCAL') AS local," BALANCO_VALORES
            " FROM b CROSS JOIN tg LEFT JOIN estoque.locstq l ON l.cod = b.codlocstq"
            " GROUP BY 1, 2, tg.grand_total ORDER BY valor_custo DESC, 1";
#undef BALANCO
#undef BALANCO_VALORES

// The last movement here is the last exit. Receipts do not count, so a product restocked yesterday
// whose last exit was 90 days ago has 90 dias_parado. One without an exit gets 9999, which places
// it ahead of shorter waits in the descending order.
const char* const kSqlSemMovimento =
    "SELECT p.cod AS codprd, p.nome," NOMES
    ", ps.saldo_total AS saldo_atual,"
    " ps.saldo_total * p.vlrcustounit AS valor_parado, mv.ultimo AS ultimo_movimento,"
    " COALESCE(CURRENT_DATE - mv.ultimo, 9999) AS dias_parado"
    " FROM estoque.prdto p" SALDO CATEGORIA_FABRICANTE
    " LEFT JOIN (SELECT codprd, MAX(dtacad) AS ultimo FROM estoque.mvprd"
    " WHERE codemp = :idemp AND qtdesda > 0 GROUP BY codprd) mv ON mv.codprd = p.cod" VISIVEIS;
// The NULL test keeps products without an exit, which the comparison alone would drop. An exit
// exactly :dias days ago still qualifies.
const char* const kSqlSemMovimentoFim =
    " AND ps.saldo_total > 0 AND (mv.ultimo IS NULL OR CURRENT_DATE - mv.ultimo >= :dias)"
    " ORDER BY dias_parado DESC, valor_parado DESC, p.cod LIMIT :limit";

// margem_pct is taken on the sale price: price 20 and cost 15 give 25.0. A price of zero or NULL
// gives 0, which also avoids the division.
const char* const kSqlTopEstoque =
    "SELECT p.cod AS codprd, p.nome," NOMES
    ", ps.saldo_total AS saldo_atual,"
    " ps.saldo_total * p.vlrcustounit AS valor_custo, ps.saldo_total * p.vlrvnd AS valor_venda,"
    " CASE WHEN p.vlrvnd > 0"
    " THEN ROUND(((COALESCE(p.vlrvnd, 0) - COALESCE(p.vlrcustounit, 0)) / p.vlrvnd * 100)::numeric, 1) ELSE 0 END"
    " AS margem_pct" PRODUTOS_VISIVEIS
    " AND ps.saldo_total > 0"
    " ORDER BY valor_custo DESC, p.cod LIMIT :limit";

// Exits of the last twelve months, whatever period the request names.
const char* const kSqlGiro =
    "SELECT p.cod AS codprd, p.nome, COALESCE(cat.nome, 'SEM CATEGORIA') AS categoria, ps.saldo_total AS saldo_atual,"
    " COALESCE(sm.total_saidas, 0) AS total_saidas_12m,"
    " CASE WHEN sm.total_saidas > 0 AND ps.saldo_total > 0"
    " THEN ROUND((sm.total_saidas / ps.saldo_total)::numeric, 2) ELSE 0 END AS giro,"
    " CASE WHEN sm.total_saidas > 0"
    " THEN ROUND((COALESCE(ps.saldo_total, 0) / (sm.total_saidas / 365.0))::numeric, 0) ELSE 9999 END"
    " AS cobertura_dias,"
    " CASE WHEN COALESCE(sm.total_saidas, 0) = 0 THEN 'parado'"
    " WHEN sm.total_saidas / ps.saldo_total >= 6 THEN 'alto'"
    " WHEN sm.total_saidas / ps.saldo_total >= 2 THEN 'medio' ELSE 'baixo' END AS classificacao"
    " FROM estoque.prdto p" SALDO CATEGORIA_FABRICANTE
    " LEFT JOIN (SELECT codprd, SUM(qtdesda) AS total_saidas FROM estoque.mvprd"
    " WHERE codemp = :idemp AND qtdesda > 0 AND dtacad >= CURRENT_DATE - INTERVAL '12 months'"
    " GROUP BY codprd) sm ON sm.codprd = p.cod" VISIVEIS " AND ps.saldo_total > 0";
// Keeps the classes parado and baixo of kSqlGiro, so the 2 has to stay equal to the limit in its
// classificacao. With 730 exits and a balance of 100 the turnover is 7.30 and the cover 100 / (730
// / 365) = 50 days, class alto, so that row is left out.
const char* const kSqlGiroBaixo = " AND (COALESCE(sm.total_saidas, 0) = 0 OR sm.total_saidas / ps.saldo_total < 2)";
const char* const kSqlGiroFim = " ORDER BY giro DESC, p.cod LIMIT :limit";

// Fills up to twice the minimum: minimum 10 and balance 4 suggest 16, and a balance of -3 suggests
// 23. kSqlReposicao keeps balances at or under a minimum above zero, so there the result is at
// least the minimum itself.
#define SUGERIDA "GREATEST(COALESCE(p.estmin, 0) * 2 - " SALDO_ATUAL ", 0)"
const char* const kSqlReposicao =
    "SELECT p.cod AS codprd, p.nome," NOMES ", " SALDO_ATUAL
    " AS saldo_atual, p.estmin,"
    " " SUGERIDA " AS qtd_sugerida, " SUGERIDA
    " * p.vlrcustounit AS valor_custo_repor,"
    " CASE WHEN " SALDO_ATUAL " < 0 THEN 'critica' WHEN " SALDO_ATUAL
    " = 0 THEN 'alta' ELSE 'media' END AS urgencia" PRODUTOS_VISIVEIS " AND p.estmin > 0 AND " SALDO_ATUAL
    " <= p.estmin"
    " ORDER BY " ORDEM_SALDO ", valor_custo_repor DESC, p.cod LIMIT :limit";
#undef SUGERIDA

// One row per product and supplier, sorted by name and then average cost, which puts a product's
// cheapest supplier first. custo_medio averages the item lines without weighting them: 1 unit at
// 10 and 99 at 20 give 15. COUNT(DISTINCT e.id) keeps a receipt with several lines of the product
// from counting more than once. The name falls back to the receipt's own description when no
// product has the code.
const char* const kSqlFornecedores =
    "SELECT ei.codprd, COALESCE(MAX(" NOME_PRODUTO("ei.codprd") "), MAX(ei.orig_desc)) AS nome, e.idfrn,"
    " MAX(" FORNECEDOR_ENTRADA("e") ") AS fornecedor,"
    " COUNT(DISTINCT e.id) AS compras, COALESCE(SUM(ei.qtde), 0) AS quantidade,"
    " ROUND(AVG(ei.vlrunit), 4) AS custo_medio, MIN(ei.vlrunit) AS menor_custo, MAX(ei.vlrunit) AS maior_custo,"
    " MAX(e.dtaentrada) AS ultima_compra"
    " FROM compras.entrada e JOIN compras.entrada_itens ei ON ei.identrada = e.id"
    " WHERE e.idemp = :idemp AND e.status = 'C' AND e.dtaentrada >= CURRENT_DATE - INTERVAL '12 months'"
    " GROUP BY ei.codprd, e.idfrn"
    " ORDER BY nome, custo_medio, ei.codprd, e.idfrn LIMIT :limit";

// Compares the last purchase line of a product with the one before it. LAG and DISTINCT ON sort by
// the same three keys, one ascending and the other descending, so u holds the latest line together
// with its custo_anterior. From 8 to 10 is 2 * 100 / 8 = 25.00; with no earlier cost, or one of 0,
// the variation is 0. ABS ranks large drops beside large rises.
const char* const kSqlCustos =
    "WITH h AS (SELECT ei.id AS iditem, ei.codprd, e.id, e.dtaentrada, ei.vlrunit,"
    " LAG(ei.vlrunit) OVER (PARTITION BY ei.codprd ORDER BY e.dtaentrada, e.id, ei.id) AS custo_anterior"
    " FROM compras.entrada e JOIN compras.entrada_itens ei ON ei.identrada = e.id"
    " WHERE e.idemp = :idemp AND e.status = 'C'),"
    " u AS (SELECT DISTINCT ON (h.codprd) h.* FROM h ORDER BY h.codprd, h.dtaentrada DESC, h.id DESC, h.iditem DESC),"
    " v AS (SELECT u.codprd, COALESCE(" NOME_PRODUTO("u.codprd") ", '') AS nome, u.dtaentrada AS ultima_compra,"
    " u.vlrunit AS custo_atual, u.custo_anterior,"
    " ROUND(CASE WHEN COALESCE(u.custo_anterior, 0) = 0 THEN 0"
    " ELSE (u.vlrunit - u.custo_anterior) * 100 / u.custo_anterior END, 2) AS variacao_pct"
    " FROM u)"
    " SELECT * FROM v ORDER BY ABS(v.variacao_pct) DESC, v.codprd LIMIT :limit";

// saldo_disponivel takes off the product's ATIVA reservations, whatever status or order the list
// is filtered by. With 50 in stock and active reservations of 12 and 8, both rows show 30. An
// :idpedido of 0 switches the order filter off.
const char* const kSqlReservas =
    "SELECT r.id, r.idpedido, r.codprd, " NOME_PRODUTO("r.codprd") " AS nome, r.quantidade, r.status,"
    " r.atualizado_em, COALESCE(ps.saldo_total, 0) AS saldo_fisico,"
    " COALESCE(ps.saldo_total, 0) - COALESCE((SELECT SUM(a.quantidade) FROM estoque.reserva_pedido a"
    " WHERE a.idemp = :idemp AND a.codprd = r.codprd AND a.status = 'ATIVA'), 0) AS saldo_disponivel"
    " FROM estoque.reserva_pedido r"
    " LEFT JOIN (SELECT codprdto, SUM(stqatual) AS saldo_total FROM estoque.prdtosald"
    " WHERE idemp = :idemp GROUP BY codprdto) ps ON ps.codprdto = r.codprd"
    " WHERE r.idemp = :idemp AND (CAST(:status AS text) = '' OR r.status = :status)"
    " AND (CAST(:idpedido AS integer) = 0 OR r.idpedido = :idpedido)"
    " ORDER BY r.atualizado_em DESC NULLS LAST, r.id DESC LIMIT :limit";

// The supplier comes from a subquery on the receipt, so a divergence whose receipt is not found
// stays in the list with an empty fornecedor.
const char* const kSqlDivergencias =
    "SELECT d.id, d.idcmp, d.identrada, d.codprd, COALESCE(" NOME_PRODUTO("d.codprd") ", '') AS nome,"
    " d.tipo, d.esperado, d.recebido, d.diferenca, d.status, d.observacao, d.criado_em,"
    " COALESCE((SELECT " FORNECEDOR_ENTRADA("e") " FROM compras.entrada e WHERE e.id = d.identrada), '')"
    " AS fornecedor"
    " FROM compras.divergencia_recebimento d"
    " WHERE d.idemp = :idemp AND (CAST(:status AS text) = '' OR d.status = :status)"
    " ORDER BY d.criado_em DESC NULLS LAST, d.id DESC LIMIT :limit";

// The company is part of the condition, so a divergence of another company matches no row. The
// present status is not tested: a later call replaces the earlier decision, note and user.
const char* const kSqlResolverDivergencia =
    "UPDATE compras.divergencia_recebimento SET status = :status, observacao = :obs, resolvido_em = NOW(),"
    " idusuario_resolucao = :user"
    " WHERE id = :id AND idemp = :idemp";

#undef SALDO
#undef CATEGORIA_FABRICANTE
#undef NOMES
#undef VISIVEIS
#undef PRODUTOS_VISIVEIS
#undef SALDO_ATUAL
#undef NOME_PRODUTO
#undef FORNECEDOR_ENTRADA
#undef ORDEM_SALDO

// A field of the returned rows as a number: any JSON number, else 0 (NULL,
// or a column the statement does not have).
double Numero(const TRowList& rows, size_t row, int column) {
  if (column < 0) return 0.0;
  const json::value v = rows.Field(row, column);
  return v.is_number() ? v.to_number<double>() : 0.0;
}

// Sums of amounts over the returned rows, in whole cents.
int64_t Centavos(const TRowList& rows, size_t row, int column) {
  // Rounding to whole cents before adding keeps binary fractions from piling up: 10.10 and 5.05
  // become 1010 and 505, together 1515.
  return std::llround(Numero(rows, row, column) * 100.0);
}

}  // namespace

struct TCommandDashboardEstoque::TIndicador {
  // Has to be in lower case, because Execute lower-cases the request before comparing; an entry
  // with a capital letter would not be found.
  const char* Comando;
  TServerResponsePtr (TCommandDashboardEstoque::*Metodo)(const json::object&);
  // The first ten answer a failure "Erro: " and its message, the last five
  // the message alone.
  const char* Prefixo;
};

const TCommandDashboardEstoque::TIndicador TCommandDashboardEstoque::kIndicadores[] = {
    {"estoque.dashboard_kpis", &TCommandDashboardEstoque::ProcessKpis, "Erro: "},
    {"estoque.dashboard_curva_abc", &TCommandDashboardEstoque::ProcessCurvaABC, "Erro: "},
    {"estoque.dashboard_criticos", &TCommandDashboardEstoque::ProcessCriticos, "Erro: "},
    {"estoque.dashboard_movimentacao", &TCommandDashboardEstoque::ProcessMovimentacao, "Erro: "},
    {"estoque.dashboard_por_categoria", &TCommandDashboardEstoque::ProcessPorCategoria, "Erro: "},
    {"estoque.dashboard_por_local", &TCommandDashboardEstoque::ProcessPorLocal, "Erro: "},
    {"estoque.dashboard_sem_movimento", &TCommandDashboardEstoque::ProcessSemMovimento, "Erro: "},
    {"estoque.dashboard_top_estoque", &TCommandDashboardEstoque::ProcessTopEstoque, "Erro: "},
    {"estoque.dashboard_giro", &TCommandDashboardEstoque::ProcessGiro, "Erro: "},
    {"estoque.dashboard_reposicao", &TCommandDashboardEstoque::ProcessReposicao, "Erro: "},
    {"estoque.dashboard_fornecedores", &TCommandDashboardEstoque::ProcessFornecedores, ""},
    {"estoque.dashboard_custos", &TCommandDashboardEstoque::ProcessCustos, ""},
    {"estoque.dashboard_reservas", &TCommandDashboardEstoque::ProcessReservas, ""},
    {"estoque.dashboard_divergencias", &TCommandDashboardEstoque::ProcessDivergencias, ""},
    {"estoque.dashboard_divergencia_resolver", &TCommandDashboardEstoque::ProcessResolverDivergencia, ""},
};

TServerResponsePtr TCommandDashboardEstoque::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("DashboardEstoque: " + LogValue(command));
  const std::string cmd = ToLower(command);
  for (const auto& ind : kIndicadores) {
    if (cmd != ind.Comando) continue;
    // The failure is logged this module's way, then answered by the frame.
    return RunAction("", ind.Prefixo, [&]() -> TServerResponsePtr {
      try {
        return (this->*ind.Metodo)(params);
      } catch (const ERowNotFound&) {
        throw;  // answered by the frame as a refusal, not a failure
      } catch (const std::exception& e) {
        Logger().Error("ERRO em " + LogValue(cmd) + ": " + e.what());
        throw;
      }
    });
  }
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

namespace {

// The statement of a dashboard query: `head`, the period's condition, `tail`.
std::string MontarConsulta(const std::string& head, const json::object& params, const char* column,
                           const std::string& tail, const TSqlParams& extra, int32_t company, TSqlParams& values) {
  std::string sql = head;
  // Assigned before the filter is made, because TFiltroSql is given this same list along with sql;
  // a later assignment would discard the period's values.
  values = {"idemp", company};
  if (column) {
    TFiltroSql filtro(sql, values);
    FiltroPeriodo(filtro, params, column);
  }
  // The tail comes after the period condition because it may open with GROUP BY or ORDER BY, after
  // which no condition can follow.
  sql += tail;
  values.insert(values.end(), extra.begin(), extra.end());
  return sql;
}

// A reply whose list goes to the wire as the database sent it, with its
// count under `countKey` (none when empty) and the members that follow.
TServerResponsePtr ListaNaResposta(std::string message, const char* key, TRowListPtr rows, const char* countKey,
                                   json::object after = {}) {
  auto r = Ok(std::move(message));
  // Read before rows is moved into the reply. It counts the rows returned, so a LIMIT in the
  // statement caps it.
  const int64_t total = static_cast<int64_t>(rows->Count());
  r->AddWireMember(key, std::move(rows));
  if (countKey) JAdd(r->Data, countKey, total);
  for (auto& m : after) JAdd(r->Data, m.key(), std::move(m.value()));
  return r;
}

}  // namespace

json::array TCommandDashboardEstoque::Consultar(const std::string& head, const json::object& params, const char* column,
                                                const std::string& tail, const TSqlParams& extra) {
  TSqlParams values;
  const std::string sql = MontarConsulta(head, params, column, tail, extra, CurrentCompanyID, values);
  return ExecuteQuery(sql, values);
}

TRowListPtr TCommandDashboardEstoque::ConsultarLinhas(const std::string& head, const json::object& params,
                                                      const char* column, const std::string& tail,
                                                      const TSqlParams& extra) {
  TSqlParams values;
  const std::string sql = MontarConsulta(head, params, column, tail, extra, CurrentCompanyID, values);
  return ExecuteRows(sql, values);
}

TServerResponsePtr TCommandDashboardEstoque::ProcessKpis(const json::object& params) {
  json::array rows = Consultar(kSqlKpis, params, nullptr, "");
  json::object kpis = rows.empty() ? json::object() : std::move(rows.front().as_object());
  const double custo = JFloat(kpis, "valor_custo_total");
  const double venda = JFloat(kpis, "valor_venda_total");
  // Margin on the sale value: sale 200 and cost 150 give 25.0. Without a positive sale value the
  // answer is 0.
  kpis["margem_potencial_pct"] = venda > 0 ? (venda - custo) / venda * 100.0 : 0.0;
  return Ok("KPIs de estoque carregados", {{"kpis", std::move(kpis)}});
}

TServerResponsePtr TCommandDashboardEstoque::ProcessCurvaABC(const json::object& params) {
  TRowListPtr curva =
      ConsultarLinhas(kSqlCurvaABC, params, "v.dtalnc", kSqlCurvaABCFim, {"limit", GetIntField(params, "limit", 200)});
  // The summary is added up from the returned rows, so a limit lower than the number of products
  // sold shortens the totals too, starting from the lowest sales values.
  int64_t qtd[3] = {0, 0, 0};
  int64_t valor[3] = {0, 0, 0};
  const int percentualAcumulado = curva->Column("percentual_acumulado");
  const int valorVendido = curva->Column("valor_total_vendido");
  for (size_t i = 0; i < curva->Count(); ++i) {
    const double acumulado = Numero(*curva, i, percentualAcumulado);
    // The same limits as the curva column of kSqlCurvaABCFim, applied to the same rounded share.
    // They have to change together, or the summary will disagree with the rows.
    const int classe = acumulado <= 80 ? 0 : acumulado <= 95 ? 1 : 2;
    ++qtd[classe];
    valor[classe] += Centavos(*curva, i, valorVendido);
  }
  json::object resumo;
  resumo["qtd_a"] = qtd[0];
  resumo["valor_a"] = Reais(valor[0]);
  resumo["qtd_b"] = qtd[1];
  resumo["valor_b"] = Reais(valor[1]);
  resumo["qtd_c"] = qtd[2];
  resumo["valor_c"] = Reais(valor[2]);
  resumo["total"] = static_cast<int64_t>(curva->Count());
  auto r = Ok("Curva ABC calculada");
  // The sums and the count above have to be finished by now, since the rows are moved away here.
  r->AddWireMember("curva", std::move(curva));
  JAdd(r->Data, "resumo", std::move(resumo));
  return r;
}

TServerResponsePtr TCommandDashboardEstoque::ProcessCriticos(const json::object& params) {
  const std::string tipo = ToLower(ParamText(params, "tipo", "todos"));
  // tipo chooses among fixed conditions and its text does not enter the statement; an unknown
  // value takes the last branch, which lists the three groups together. "critico" here means above
  // zero and at or under the minimum, narrower than produtos_criticos of the KPIs, which includes
  // zero and negative balances.
  std::string condicao;
  if (tipo == "negativo")
    condicao = " AND COALESCE(ps.saldo_total, 0) < 0";
  else if (tipo == "zerado")
    condicao = " AND COALESCE(ps.saldo_total, 0) = 0";
  else if (tipo == "critico")
    condicao = " AND p.estmin > 0 AND COALESCE(ps.saldo_total, 0) > 0 AND COALESCE(ps.saldo_total, 0) <= p.estmin";
  else
    condicao = " AND (COALESCE(ps.saldo_total, 0) <= 0 OR (p.estmin > 0 AND COALESCE(ps.saldo_total, 0) <= p.estmin))";
  return ListaNaResposta("Produtos críticos carregados", "criticos",
                         ConsultarLinhas(kSqlCriticos + condicao, params, nullptr, kSqlCriticosFim,
                                         {"limit", GetIntField(params, "limit", 100)}),
                         "total");
}

TServerResponsePtr TCommandDashboardEstoque::ProcessMovimentacao(const json::object& params) {
  return ListaNaResposta("Movimentação mensal carregada", "movimentacao",
                         ConsultarLinhas(kSqlMovimentacao, params, "m.dtacad", kSqlMovimentacaoFim), nullptr);
}

TServerResponsePtr TCommandDashboardEstoque::ProcessPorCategoria(const json::object& params) {
  // The balances are those stored now, so no period column is given and dates in params have no
  // effect. The same holds for ProcessPorLocal.
  return ListaNaResposta("Estoque por categoria carregado", "categorias",
                         ConsultarLinhas(kSqlPorCategoria, params, nullptr, ""), nullptr);
}

TServerResponsePtr TCommandDashboardEstoque::ProcessPorLocal(const json::object& params) {
  return ListaNaResposta("Estoque por local carregado", "locais", ConsultarLinhas(kSqlPorLocal, params, nullptr, ""),
                         nullptr);
}

TServerResponsePtr TCommandDashboardEstoque::ProcessSemMovimento(const json::object& params) {
  // Goes to the query, the message and dias_filtro, so the reply states the number of days used
  // even when the default of 60 applied.
  const int32_t dias = GetIntField(params, "dias_sem_movimento", 60);
  return ListaNaResposta(fmt::sprintf("Produtos parados há mais de %d dias", dias), "parados",
                         ConsultarLinhas(kSqlSemMovimento, params, nullptr, kSqlSemMovimentoFim,
                                         {"dias", dias, "limit", GetIntField(params, "limit", 50)}),
                         "total", {{"dias_filtro", dias}});
}

TServerResponsePtr TCommandDashboardEstoque::ProcessTopEstoque(const json::object& params) {
  return ListaNaResposta(
      "Top estoque carregado", "top",
      ConsultarLinhas(kSqlTopEstoque, params, nullptr, "", {"limit", GetIntField(params, "limit", 20)}), nullptr);
}

TServerResponsePtr TCommandDashboardEstoque::ProcessGiro(const json::object& params) {
  std::string sql = kSqlGiro;
  // Added to the head, because kSqlGiroFim opens with ORDER BY and a condition cannot follow that.
  if (JBool(params, "apenas_baixo_giro", false)) sql += kSqlGiroBaixo;
  return ListaNaResposta(
      "Giro de estoque calculado", "giro",
      ConsultarLinhas(sql, params, nullptr, kSqlGiroFim, {"limit", GetIntField(params, "limit", 50)}), "total");
}

TServerResponsePtr TCommandDashboardEstoque::ProcessReposicao(const json::object& params) {
  TRowListPtr reposicao =
      ConsultarLinhas(kSqlReposicao, params, nullptr, "", {"limit", GetIntField(params, "limit", 100)});
  int64_t totalCentavos = 0;
  const int custoRepor = reposicao->Column("valor_custo_repor");
  // Summed before reposicao is moved into the reply, and over the returned rows, so
  // valor_total_repor covers what the limit let through.
  for (size_t i = 0; i < reposicao->Count(); ++i) totalCentavos += Centavos(*reposicao, i, custoRepor);
  return ListaNaResposta("Lista de reposição gerada", "reposicao", std::move(reposicao), "total_itens",
                         {{"valor_total_repor", Reais(totalCentavos)}});
}

TServerResponsePtr TCommandDashboardEstoque::ProcessFornecedores(const json::object& params) {
  return ListaNaResposta(
      "Comparativo de fornecedores gerado", "fornecedores",
      ConsultarLinhas(kSqlFornecedores, params, nullptr, "", {"limit", GetIntField(params, "limit", 500)}),
      "total_itens");
}

TServerResponsePtr TCommandDashboardEstoque::ProcessCustos(const json::object& params) {
  return ListaNaResposta("Tendência de custos gerada", "custos",
                         ConsultarLinhas(kSqlCustos, params, nullptr, "", {"limit", GetIntField(params, "limit", 500)}),
                         "total_itens");
}

TServerResponsePtr TCommandDashboardEstoque::ProcessReservas(const json::object& params) {
  // The status as sent: an empty text lists every status.
  // clang-format off
  return ListaNaResposta("Reservas consultadas", "reservas",
                         ConsultarLinhas(kSqlReservas, params, nullptr, "",
                                         {"status", JStr(params, "status", "ATIVA"), "idpedido",
                                          GetIntField(params, "idpedido", 0), "limit", GetIntField(params, "limit", 500)}),
                         "total_itens");
  // clang-format on
}

// Without a status the list shows the PENDENTE divergences; an empty text sent as status switches
// the filter off.
TServerResponsePtr TCommandDashboardEstoque::ProcessDivergencias(const json::object& params) {
  // clang-format off
  return ListaNaResposta("Divergências consultadas", "divergencias",
                         ConsultarLinhas(kSqlDivergencias, params, nullptr, "",
                                         {"status", JStr(params, "status", "PENDENTE"), "limit",
                                          GetIntField(params, "limit", 500)}),
                         "total_itens");
  // clang-format on
}

TServerResponsePtr TCommandDashboardEstoque::ProcessResolverDivergencia(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  // Upper-cased first, so "aceita" is accepted and stored as ACEITA.
  const std::string status = ToUpper(JStr(params, "status"));
  // PENDENTE is not among the accepted values, so this command cannot set a divergence back to it.
  if (id <= 0 || (status != "ACEITA" && status != "CORRIGIDA" && status != "IGNORADA"))
    throw std::runtime_error("Informe id e status válido");
  // clang-format off
  ExecuteChange(*this, kSqlResolverDivergencia,
                {"status", status, "obs", JStr(params, "observacao"), "user", CurrentUserID,
                 "id", id, "idemp", CurrentCompanyID},
                "Divergência não encontrada");
  // clang-format on
  return Ok("Divergência tratada");
}

}  // namespace velmar
