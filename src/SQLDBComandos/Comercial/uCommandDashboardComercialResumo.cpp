// The commercial KPIs with their comparison against the previous period of
// equal length, the alert list and the one-call summary ("comercial.dashboard").
// Every count and sum is one statement read through `Escalar`, so a rule
// whose table is missing or broken drops only itself; a reply's statements
// go to the database together (TReadBatch), each on its own.

#include "SQLDBComandos/Comercial/uCommandDashboardComercial.h"

#include "Core/uJson.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <exception>

namespace velmar {

namespace {

// A number of a result row (integer, floating or numeric text), else 0.
double Num(const json::object& row, std::string_view key) {
  const json::value* v = row.if_contains(key);
  if (!v) return 0;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_string()) return TSqlValue(std::string(v->as_string())).AsDouble();
  return 0;
}

// Its company parameter is :idemp and not :emp, so the statement needs a parameter list of its
// own. The period is tested on dtabx, so the sum need not match the sales dated in the same days.
const char* const kSqlRecebimentos =
    "SELECT COALESCE(SUM(vlr), 0) FROM financeiro.tb001"
    " WHERE tiplnc = 'C' AND status = 'F' AND idemp = :idemp AND dtabx BETWEEN :d1 AND :d2";

// Sales of the company in a period, cancelled and discarded ones left out.
const char* const kSqlVendasPeriodo =
    " FROM vendas.vnd WHERE codemp = :emp AND stavnd NOT IN ('C', 'L') AND dtalnc BETWEEN :d1 AND :d2";

// The rules are added to a batch in table order and read back by position. `Sql` must select a
// single value, as it is read as a scalar, and may name no parameter but :emp, the only one bound.
// `Titulo` is a format in kAlertas, where a literal brace would have to be doubled, and plain text
// in kAlertasResumo.
struct TRegraAlerta {
  const char* Tipo;
  const char* Severidade;
  const char* Titulo;  // "{}" takes the count where the title shows it
  const char* Destino;
  const char* Sql;  // one count; ":emp" is the session company
};

const char* const kSqlNFeRejeitadas =
    "SELECT COUNT(*) FROM nfe.nfe WHERE idemp = :emp AND situacao = 'Rejeitada' AND (status = 'A' OR status IS NULL)";
// Counts what was opened before today and either still has status 'A' or has no dtafch; one opened
// today is not yet an alert.
const char* const kSqlCaixaAberto =
    "SELECT COUNT(*) FROM vendas.ctrlcx"
    " WHERE codemp = :emp AND (status = 'A' OR dtafch IS NULL) AND dtabrt < CURRENT_DATE";

// A product that never sold has no item lines and so is not in "produto_sem_venda". In
// "estoque_critico" the LEFT JOIN makes a product without a balance row count as 0 and thus as
// critical. "pedido_parado" compares strictly: an order dated 3 days ago is not counted, one dated
// 4 days ago is.
const TRegraAlerta kAlertas[] = {
    // clang-format off
    {"nfe_rejeitada", "vermelho", "{} NF-e(s) rejeitada(s)", "nfe", kSqlNFeRejeitadas},
    {"pedidos_aguardando_faturamento", "laranja", "{} pedido(s) aguardando faturamento", "pedidos",
     "SELECT COUNT(*) FROM vendas.vnd v WHERE v.codemp = :emp AND v.stavnd = 'F'"
     " AND NOT EXISTS (SELECT 1 FROM nfe.nfe n WHERE n.idvnd = v.cod AND (n.status = 'A' OR n.status IS NULL))"},
    // clang-format on
    // clang-format off
    {"estoque_critico", "vermelho", "Estoque crítico em {} produto(s)", "estoque",
     "SELECT COUNT(*) FROM estoque.prdto p"
     " LEFT JOIN (SELECT codprdto, SUM(stqatual) AS saldo FROM estoque.prdtosald WHERE idemp = :emp"
     " GROUP BY codprdto) s ON s.codprdto = p.cod"
     " WHERE p.staprod = TRUE AND (p.codemp = :emp OR p.multemp = 'T')"
     " AND (COALESCE(s.saldo, 0) <= 0 OR (p.estmin > 0 AND COALESCE(s.saldo, 0) <= p.estmin))"},
    // clang-format on
    // clang-format off
    {"produto_sem_venda", "amarelo", "{} produto(s) sem vender há 30+ dias", "produtos",
     "SELECT COUNT(*) FROM (SELECT i.codprod FROM vendas.vnditns i JOIN vendas.vnd v ON v.cod = i.codvnd"
     " WHERE v.codemp = :emp AND v.stavnd NOT IN ('C', 'L')"
     " GROUP BY i.codprod HAVING MAX(v.dtalnc) < CURRENT_DATE - 30) x"},
    // clang-format on
    // clang-format off
    {"cliente_sem_comprar", "amarelo", "{} cliente(s) sem comprar há 60+ dias", "clientes",
     "SELECT COUNT(*) FROM (SELECT codcli FROM vendas.vnd"
     " WHERE codemp = :emp AND codcli > 0 AND stavnd NOT IN ('C', 'L')"
     " GROUP BY codcli HAVING MAX(dtalnc) < CURRENT_DATE - 60) x"},
    // clang-format on
    // clang-format off
    {"contas_vencidas", "vermelho", "{} conta(s) vencida(s)", "financeiro",
     "SELECT COUNT(*) FROM financeiro.tb001 WHERE idemp = :emp AND status = 'A' AND dtavnc < CURRENT_DATE"},
    // clang-format on
    // clang-format off
    {"pedido_parado", "laranja", "{} pedido(s) parado(s) há mais de 3 dias", "pedidos",
     "SELECT COUNT(*) FROM vendas.vnd"
     " WHERE codemp = :emp AND stavnd NOT IN ('F', 'C', 'L') AND dtalnc < CURRENT_DATE - 3"},
    // clang-format on
    // clang-format off
    {"caixa_aberto", "vermelho", "{} caixa(s) não fechado(s) de dia(s) anterior(es)", "caixa", kSqlCaixaAberto},
    {"pedido_compra_parado", "laranja", "{} pedido(s) de compra sem retorno há 5+ dias", "compras",
     "SELECT COUNT(*) FROM compras.cmp WHERE idemp = :emp AND status = 'A' AND dtaemissao < CURRENT_DATE - 5"},
    // clang-format on
    // clang-format off
    {"cotacao_sem_resposta", "amarelo", "{} cotação(ões) aguardando resposta há 3+ dias", "compras",
     "SELECT COUNT(*) FROM compras.cotcao WHERE idemp = :emp AND status = 'A' AND dtacd < CURRENT_DATE - 3"},
    // clang-format on
};

// The summary's own rules: fixed titles and windows of recent days.
const TRegraAlerta kAlertasResumo[] = {
    // clang-format off
    {"nfe_rejeitada", "vermelho", "NF-e rejeitadas", "nfe", kSqlNFeRejeitadas},
    {"pedidos_aguardando_faturamento", "laranja", "Pedidos aguardando faturamento", "pedidos",
     "SELECT COUNT(*) FROM vendas.vnd v"
     " WHERE v.codemp = :emp AND v.stavnd = 'A' AND v.dtalnc >= CURRENT_DATE - 90"
     " AND NOT EXISTS (SELECT 1 FROM nfe.nfe n WHERE n.idvnd = v.cod"
     " AND COALESCE(n.situacao, '') NOT IN ('Cancelada', 'Denegada'))"},
    // clang-format on
    // clang-format off
    {"pedido_parado", "laranja", "Pedidos parados há mais de 3 dias", "pedidos",
     "SELECT COUNT(*) FROM vendas.vnd WHERE codemp = :emp AND stavnd NOT IN ('F', 'C', 'L')"
     " AND dtalnc BETWEEN CURRENT_DATE - 60 AND CURRENT_DATE - 3"},
    // clang-format on
    // clang-format off
    {"orcamento_sem_retorno", "amarelo", "Orcamentos sem retorno", "pedidos",
     "SELECT COUNT(*) FROM vendas.vnd WHERE codemp = :emp AND stavnd = 'O'"
     " AND dtalnc BETWEEN CURRENT_DATE - 60 AND CURRENT_DATE - 7"},
    // clang-format on
    // clang-format off
    {"cliente_inativo", "amarelo", "Clientes sem comprar ha 60 dias", "clientes",
     "SELECT COUNT(*) FROM (SELECT codcli FROM vendas.vnd"
     " WHERE codemp = :emp AND codcli > 0 AND stavnd NOT IN ('C', 'L')"
     " AND dtalnc >= CURRENT_DATE - INTERVAL '12 months'"
     " GROUP BY codcli HAVING MAX(dtalnc) < CURRENT_DATE - 60) x"},
    // clang-format on
    // clang-format off
    {"estoque_critico", "vermelho", "Produtos com estoque critico", "estoque",
     "SELECT COUNT(*) FROM estoque.prdto p"
     " JOIN (SELECT codprdto, SUM(stqatual) AS saldo FROM estoque.prdtosald WHERE idemp = :emp"
     " GROUP BY codprdto) s ON s.codprdto = p.cod"
     " WHERE p.staprod = TRUE AND (p.codemp = :emp OR p.multemp = 'T')"
     " AND ((p.estmin > 0 AND s.saldo <= p.estmin) OR (COALESCE(p.estmin, 0) = 0 AND s.saldo <= 0))"},
    // clang-format on
    // clang-format off
    {"contas_vencidas", "vermelho", "Contas vencidas", "financeiro",
     "SELECT COUNT(*) FROM financeiro.tb001 WHERE idemp = :emp AND status = 'A'"
     " AND dtavnc BETWEEN CURRENT_DATE - 180 AND CURRENT_DATE - 1"},
    // clang-format on
    {"caixa_aberto", "vermelho", "Caixa nao fechado de dia anterior", "caixa", kSqlCaixaAberto},
};

// The alert of `regra` under `titulo`, with its count `n`.
json::object Alerta(const TRegraAlerta& regra, std::string titulo, int64_t n) {
  // The title comes ready from the caller, because one rule table holds formats to be filled with
  // the count and the other holds finished text.
  json::object alerta;
  alerta["tipo"] = regra.Tipo;
  alerta["severidade"] = regra.Severidade;
  alerta["titulo"] = std::move(titulo);
  alerta["quantidade"] = n;
  alerta["destino"] = regra.Destino;
  return alerta;
}

// A count or sum of one statement read with others; a failure is logged
// under `prefix` and reads as 0, so one broken rule never fails the whole
// answer.
double Escalar(const char* prefix, TCommandBase::TReadBatch& reads, size_t read) {
  // The catch covers this one read, so the caller goes on to the rest of the batch. A count passes
  // through double and is cast back by the callers, which is exact up to 2^53.
  try {
    return reads.Scalar(read).AsDouble();
  } catch (const std::exception& e) {
    Logger().Warning(prefix + std::string(e.what()));
    return 0;
  }
}

}  // namespace

// ---- KPIs -------------------------------------------------------------------

TServerResponsePtr TCommandDashboardComercial::ProcessKPIs(const json::object& params) {
  // The filters write the default period into the request.
  json::object req = params;
  return Indicador("dashboard.kpis", "Erro ao carregar KPIs: ", "ERRO em kpis: ", true, [&] {
    // COUNT skips NULL, so NULLIF leaves customer 0 out of clientes_atendidos while those sales
    // still count as orders and in the total. The CASE gives 0 when no sale matches, where the
    // division would fail.
    TDashSql q(
        "SELECT COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas, COUNT(*) AS total_pedidos,"
        " CASE WHEN COUNT(*) > 0 THEN SUM(v.vlrtotliq) / COUNT(*) ELSE 0 END AS ticket_medio,"
        " COUNT(DISTINCT NULLIF(v.codcli, 0)) AS clientes_atendidos"
        " FROM vendas.vnd v WHERE 1=1");
    ApplyCompany(q);
    // Has to precede the other period steps: it can write to the request, and both
    // ApplyDateFilters and ResolverPeriodoComparativo read the period from it afterwards.
    ApplyCommonFilters(q, req);
    ApplyDateFilters(q, req, "v.dtalnc");
    q.Filtro.List("v.stavnd", req, "stavnd_list");
    q.Filtro.DateRange("v.dtalnc", req, "dataini", "datafim");
    q.Filtro.Str("v.stavnd", req, "stavnd");
    q.Filtro.Between("v.vlrtotliq", req, "valor_minimo", "valor_maximo");
    // The three figures in one round trip; a period that cannot be read
    // fails after the current figures, as it always has.
    TReadBatch reads(*this);
    const size_t atual = reads.Add(q.Sql, q.Values);
    std::string ini, fim, iniAnt, fimAnt;
    // Keeps a period error until the current figures have been read, so that a failure of the
    // first statement is the one reported when both go wrong.
    std::exception_ptr periodoInvalido;
    try {
      ResolverPeriodoComparativo(req, ini, fim, iniAnt, fimAnt);
    } catch (...) {
      periodoInvalido = std::current_exception();
    }
    TDashSql a(
        "SELECT COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas, COUNT(*) AS total_pedidos,"
        " CASE WHEN COUNT(*) > 0 THEN SUM(v.vlrtotliq) / COUNT(*) ELSE 0 END AS ticket_medio"
        " FROM vendas.vnd v WHERE v.dtalnc BETWEEN :d1 AND :d2");
    // The zeros are never used as positions for an invalid period: nothing is added for these two
    // then, and the rethrow below comes before either is read.
    size_t anteriorLido = 0, recebimentosLido = 0;
    if (!periodoInvalido) {
      // The assignment replaces the whole parameter list, so it has to come before ApplyCompany;
      // the other way round, a value bound there would be lost.
      a.Values = {"d1", iniAnt, "d2", fimAnt};
      ApplyCompany(a);
      anteriorLido = reads.Add(a.Sql, a.Values);
      recebimentosLido = reads.Add(kSqlRecebimentos, {"idemp", CurrentCompanyID, "d1", ini, "d2", fim});
    }
    json::array rows = reads.Rows(atual);
    json::object kpis;
    if (!rows.empty() && rows.front().is_object()) {
      kpis = rows.front().as_object();
    } else {
      // An aggregate without GROUP BY returns one row even when nothing matches, so this branch is
      // a fallback; it sets the keys that the select list would have given.
      Logger().Warning("Nenhum registro retornado, usando valores zerados");
      for (const char* key : {"total_vendas", "total_pedidos", "ticket_medio", "clientes_atendidos"}) kpis[key] = 0;
    }

    // Thrown inside the body given to Indicador, so it becomes the "error" answer with the KPI
    // prefix. The reads below need the positions that only a valid period sets.
    if (periodoInvalido) std::rethrow_exception(periodoInvalido);
    json::array prevRows = reads.Rows(anteriorLido);
    const json::object anterior =
        !prevRows.empty() && prevRows.front().is_object() ? prevRows.front().as_object() : json::object();
    json::object comparativo;
    comparativo["periodo_atual_ini"] = ini;
    comparativo["periodo_atual_fim"] = fim;
    comparativo["periodo_anterior_ini"] = iniAnt;
    comparativo["periodo_anterior_fim"] = fimAnt;
    comparativo["total_vendas_anterior"] = Num(anterior, "total_vendas");
    comparativo["total_pedidos_anterior"] = static_cast<int64_t>(Num(anterior, "total_pedidos"));
    comparativo["ticket_medio_anterior"] = Num(anterior, "ticket_medio");
    // Sales of 1200 against 1000 in the previous period give 20. These lines read `kpis` and so
    // must come before it is moved into the reply.
    comparativo["delta_vendas_pct"] = DeltaPct(Num(kpis, "total_vendas"), Num(anterior, "total_vendas"));
    comparativo["delta_pedidos_pct"] = DeltaPct(Num(kpis, "total_pedidos"), Num(anterior, "total_pedidos"));
    comparativo["delta_ticket_pct"] = DeltaPct(Num(kpis, "ticket_medio"), Num(anterior, "ticket_medio"));

    try {
      // A failure here is logged and adds no "recebimentos" to the answer, so a client can tell it
      // from a true 0; the one-call summary reports 0 in the same case.
      kpis["recebimentos"] = reads.Scalar(recebimentosLido).AsDouble();
    } catch (const std::exception& e) {
      Logger().Warning(std::string("dashboard.kpis | falha ao calcular recebimentos: ") + e.what());
    }

    auto reply = Ok("KPIs carregados");
    JAdd(reply->Data, "kpis", std::move(kpis));
    JAdd(reply->Data, "comparativo", std::move(comparativo));
    return reply;
  });
}

// ---- Alerts -----------------------------------------------------------------

TServerResponsePtr TCommandDashboardComercial::ProcessAlertas(const json::object&) {
  return Indicador("dashboard.alertas", "Erro ao carregar alertas: ", "ERRO em alertas: ", true, [&] {
    TReadBatch reads(*this);
    // All rules are added before the first result is read, so they go to the database together.
    // The returned positions are not kept, because the batch is new and they run from 0 in table
    // order.
    for (const TRegraAlerta& regra : kAlertas) reads.Add(regra.Sql, {"emp", CurrentCompanyID});
    json::array alertas;
    size_t lido = 0;
    for (const TRegraAlerta& regra : kAlertas) {
      const auto n = static_cast<int64_t>(Escalar("dashboard.alertas | falha numa regra: ", reads, lido++));
      // Drops both the rules with nothing to report and those whose read failed, which Escalar
      // turns into 0.
      if (n <= 0) continue;
      alertas.push_back(Alerta(regra, fmt::format(fmt::runtime(regra.Titulo), n), n));
    }
    // The number of alerts listed, not the sum of their counts: alerts with 3 and 5 give a total
    // of 2. It is taken before the array is moved.
    const auto total = static_cast<int64_t>(alertas.size());
    auto reply = Ok("Alertas carregados");
    JAdd(reply->Data, "alertas", std::move(alertas));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

// ---- One-call summary -------------------------------------------------------

namespace {

const char* const kLogQtd = "comercial.dashboard | qtd: ";
const char* const kLogSoma = "comercial.dashboard | soma: ";

// The summary's statements, as added to its batch.
struct TLeiturasResumo {
  // Each field is a position in the batch that AgendarResumo filled, not a figure, and means
  // nothing for another batch.
  size_t Receita, Pedidos, Clientes, Ordens, Recebimentos, ReceitaAnt, PedidosAnt;
  size_t Orcamentos, Abertos, Faturados, Cancelados;
  size_t Alertas;  // the first of the rules' counts, which follow in their order
  size_t Tendencias, Ultimos;
};

// Adds every figure of the summary to `reads`: the current period is
// `atual`, the one before it `anterior`.
TLeiturasResumo AgendarResumo(TCommandBase::TReadBatch& reads, int32_t emp, const TSqlParams& atual,
                              const TSqlParams& anterior, const std::string& ini, const std::string& fim) {
  const std::string vendas = kSqlVendasPeriodo;
  TLeiturasResumo l;
  l.Receita = reads.Add("SELECT COALESCE(SUM(vlrtotliq), 0)" + vendas, atual);
  l.Pedidos = reads.Add("SELECT COUNT(*)" + vendas, atual);
  l.Clientes = reads.Add("SELECT COUNT(DISTINCT codcli)" + vendas + " AND codcli <> 0", atual);
  // The casts drop the time of day, so an order entered at 15:00 on the last day of the period is
  // still inside it.
  l.Ordens = reads.Add(
      "SELECT COUNT(*) FROM servico.os WHERE codemp = :emp AND staos NOT IN ('C', 'L')"
      " AND CAST(dtalnc AS date) BETWEEN CAST(:d1 AS date) AND CAST(:d2 AS date)",
      atual);
  l.Recebimentos = reads.Add(kSqlRecebimentos, {"idemp", emp, "d1", ini, "d2", fim});
  l.ReceitaAnt = reads.Add("SELECT COALESCE(SUM(vlrtotliq), 0)" + vendas, anterior);
  l.PedidosAnt = reads.Add("SELECT COUNT(*)" + vendas, anterior);
  // Starts from its own text and not from kSqlVendasPeriodo, which excludes 'C' and 'L' and would
  // make the count of cancelled sales 0.
  auto porStatus = [&](const char* condicao) {
    return reads.Add(
        std::string("SELECT COUNT(*) FROM vendas.vnd WHERE codemp = :emp AND dtalnc BETWEEN :d1 AND :d2 AND ") +
            condicao,
        atual);
  };
  l.Orcamentos = porStatus("stavnd = 'O'");
  l.Abertos = porStatus("stavnd = 'A'");
  l.Faturados = porStatus("stavnd = 'F'");
  l.Cancelados = porStatus("stavnd IN ('C', 'L')");
  // Relies on Add handing out consecutive positions and on the rules following the cancelled count
  // directly: a statement added between them would make each alert read its neighbour's count.
  l.Alertas = l.Cancelados + 1;
  for (const TRegraAlerta& regra : kAlertasResumo) reads.Add(regra.Sql, {"emp", emp});
  // Covers the current month and the five before it, whatever period was requested: in June,
  // January to June. A month without sales has no row.
  l.Tendencias = reads.Add(
      "SELECT TO_CHAR(DATE_TRUNC('month', dtalnc), 'YYYY-MM') AS mes,"
      " COALESCE(SUM(vlrtotliq), 0) AS receita, COUNT(*) AS pedidos"
      " FROM vendas.vnd"
      " WHERE codemp = :emp AND stavnd NOT IN ('C', 'L')"
      " AND dtalnc >= DATE_TRUNC('month', CURRENT_DATE) - INTERVAL '5 months'"
      " GROUP BY 1 ORDER BY 1",
      {"emp", emp});
  // The latest ten sales of any status and any date. The inner join leaves out a sale whose
  // customer is not registered, while one without a seller stays, with an empty name.
  l.Ultimos = reads.Add(
      "SELECT v.cod, TO_CHAR(v.dtalnc, 'DD/MM/YYYY') AS data, c.nome AS cliente,"
      " COALESCE(f.nome, '') AS vendedor, v.vlrtotliq AS valor, v.stavnd AS status"
      " FROM vendas.vnd v"
      " JOIN geral.clientes c ON c.cod = v.codcli"
      " LEFT JOIN geral.funcnr f ON f.cod = v.codfun"
      " WHERE v.codemp = :emp"
      " ORDER BY v.dtalnc DESC, v.cod DESC"
      " LIMIT 10",
      {"emp", emp});
  return l;
}

// The summary's figures with their comparison against the period from
// `iniAnt` to `fimAnt`.
json::object KpisResumo(TCommandBase::TReadBatch& reads, const TLeiturasResumo& l, const std::string& iniAnt,
                        const std::string& fimAnt) {
  const double receita = Escalar(kLogSoma, reads, l.Receita);
  const auto pedidos = static_cast<int64_t>(Escalar(kLogQtd, reads, l.Pedidos));
  const auto clientes = static_cast<int64_t>(Escalar(kLogQtd, reads, l.Clientes));
  // A revenue of 900 over 3 orders gives 300. The test also covers an order count that failed and
  // reads as 0.
  const double ticket = pedidos < 1 ? 0 : receita / static_cast<double>(pedidos);
  const auto ordens = static_cast<int64_t>(Escalar("comercial.dashboard | ordens_servico: ", reads, l.Ordens));
  const double recebimentos = Escalar("comercial.dashboard | recebimentos: ", reads, l.Recebimentos);
  const double receitaAnt = Escalar(kLogSoma, reads, l.ReceitaAnt);
  const auto pedidosAnt = static_cast<int64_t>(Escalar(kLogQtd, reads, l.PedidosAnt));
  const double ticketAnt = pedidosAnt < 1 ? 0 : receitaAnt / static_cast<double>(pedidosAnt);

  json::object comparativo;
  comparativo["periodo_anterior_ini"] = iniAnt;
  comparativo["periodo_anterior_fim"] = fimAnt;
  comparativo["receita_anterior"] = receitaAnt;
  comparativo["pedidos_anterior"] = pedidosAnt;
  comparativo["ticket_anterior"] = ticketAnt;
  // A previous figure that could not be read is 0 here, so by the rule of DeltaPct the change
  // shows as 100 when the current one is above 0.
  comparativo["delta_receita_pct"] = TCommandDashboardComercial::DeltaPct(receita, receitaAnt);
  comparativo["delta_pedidos_pct"] =
      TCommandDashboardComercial::DeltaPct(static_cast<double>(pedidos), static_cast<double>(pedidosAnt));
  comparativo["delta_ticket_pct"] = TCommandDashboardComercial::DeltaPct(ticket, ticketAnt);
  json::object kpis;
  kpis["receita"] = receita;
  kpis["pedidos"] = pedidos;
  kpis["ordens_servico"] = ordens;
  kpis["clientes_atendidos"] = clientes;
  kpis["ticket_medio"] = ticket;
  kpis["recebimentos"] = recebimentos;
  kpis["comparativo"] = std::move(comparativo);
  return kpis;
}

// The sales of the period by stage, with the conversion between stages.
json::object FunilResumo(TCommandBase::TReadBatch& reads, const TLeiturasResumo& l) {
  const auto orcamentos = static_cast<int64_t>(Escalar(kLogQtd, reads, l.Orcamentos));
  const auto abertos = static_cast<int64_t>(Escalar(kLogQtd, reads, l.Abertos));
  const auto faturados = static_cast<int64_t>(Escalar(kLogQtd, reads, l.Faturados));
  const auto cancelados = static_cast<int64_t>(Escalar(kLogQtd, reads, l.Cancelados));
  // Only the statuses O, A, F, C and L are counted, so a sale with another status is in no stage
  // and not in this total.
  const int64_t todos = orcamentos + abertos + faturados + cancelados;
  json::object funil;
  funil["orcamentos"] = orcamentos;
  funil["pedidos"] = abertos;
  funil["faturados"] = faturados;
  funil["cancelados"] = cancelados;
  funil["conversao_orcamento_pedido_pct"] =
      todos < 1 ? 0.0 : static_cast<double>(abertos + faturados) / static_cast<double>(todos) * 100;
  funil["conversao_pedido_faturamento_pct"] =
      abertos + faturados < 1 ? 0.0 : static_cast<double>(faturados) / static_cast<double>(abertos + faturados) * 100;
  return funil;
}

// The summary's alerts with a count above 0.
json::array AlertasResumo(TCommandBase::TReadBatch& reads, const TLeiturasResumo& l) {
  json::array alertas;
  // Starts at the first rule's position and advances for each rule, the skipped ones included, so
  // it stays in step with the table.
  size_t lido = l.Alertas;
  // These rules differ from kAlertas even under the same "tipo": the inner join in
  // "estoque_critico" leaves out a product without a balance row, and "contas_vencidas" reaches
  // back only 180 days.
  for (const TRegraAlerta& regra : kAlertasResumo) {
    const auto n = static_cast<int64_t>(Escalar(kLogQtd, reads, lido++));
    if (n <= 0) continue;
    alertas.push_back(Alerta(regra, regra.Titulo, n));
  }
  return alertas;
}

// A list of the summary, written to the wire as read; nullptr when its read
// fails (logged under `parte`).
TRowListPtr ListaResumo(TCommandBase::TReadBatch& reads, size_t read, const char* parte) {
  try {
    return reads.List(read);
  } catch (const std::exception& e) {
    Logger().Warning(std::string("comercial.dashboard | ") + parte + ": " + e.what());
    return nullptr;
  }
}

// The list under `key`, an empty one when it could not be read.
void AddLista(TServerResponse& reply, const char* key, TRowListPtr rows) {
  // The rows are handed over as read, without being turned into JSON values in reply.Data. After a
  // failed read an empty array takes their place, so the key is in the reply either way.
  if (rows)
    reply.AddWireMember(key, std::move(rows));
  else
    JAdd(reply.Data, key, json::array());
}

}  // namespace

TServerResponsePtr TCommandDashboardComercial::ProcessDashboardComercial(const json::object& params) {
  // The filters write the default period into the request.
  json::object req = params;
  return Indicador("comercial.dashboard", "Erro ao carregar dashboard: ", "ERRO em dashboard: ", true, [&] {
    // Must run before the period is resolved. It works on the copy, so the caller's request stays
    // unchanged.
    ApplyDefaultDateFilter(req);
    std::string ini, fim, iniAnt, fimAnt;
    ResolverPeriodoComparativo(req, ini, fim, iniAnt, fimAnt);
    const int32_t emp = CurrentCompanyID;
    // Both lists use the same names, so one statement text serves either period, depending only on
    // the list passed with it.
    const TSqlParams atual = {"emp", emp, "d1", ini, "d2", fim};
    const TSqlParams anterior = {"emp", emp, "d1", iniAnt, "d2", fimAnt};

    // Every figure of the summary in one round trip.
    TReadBatch reads(*this);
    const TLeiturasResumo l = AgendarResumo(reads, emp, atual, anterior, ini, fim);
    // Reading starts only now that all statements are in the batch. The helpers log a failed read
    // and go on, so a failed statement costs its own figure or list and not the whole reply.
    json::object kpis = KpisResumo(reads, l, iniAnt, fimAnt);
    json::object funil = FunilResumo(reads, l);
    json::array alertas = AlertasResumo(reads, l);
    TRowListPtr tendencias = ListaResumo(reads, l.Tendencias, "tendencias");
    TRowListPtr ultimos = ListaResumo(reads, l.Ultimos, "ultimos_pedidos");

    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // localtime_r fills the caller's own struct, where localtime would share one between threads.
    // The time is the server's local one and the text carries no zone; its 19 characters and
    // terminator fit the buffer.
    std::tm local{};
    localtime_r(&now, &local);
    char geradoEm[32];
    std::strftime(geradoEm, sizeof geradoEm, "%Y-%m-%dT%H:%M:%S", &local);

    json::object periodo;
    periodo["inicio"] = ini;
    periodo["fim"] = fim;
    auto reply = Ok("Dashboard comercial carregado");
    JAdd(reply->Data, "gerado_em", json::string(geradoEm));
    JAdd(reply->Data, "periodo", std::move(periodo));
    JAdd(reply->Data, "kpis", std::move(kpis));
    JAdd(reply->Data, "funil", std::move(funil));
    JAdd(reply->Data, "alertas", std::move(alertas));
    AddLista(*reply, "tendencias", std::move(tendencias));
    AddLista(*reply, "ultimos_pedidos", std::move(ultimos));
    return reply;
  });
}

}  // namespace velmar
