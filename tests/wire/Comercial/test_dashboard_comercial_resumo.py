"""Commercial dashboard: "dashboard.kpis" with the previous period,
"dashboard.alertas" and the one-call summary "comercial.dashboard", on one
private copy of the migrated template; the demo administrator is signed in
to company 1.

Sales of February, March and May 2025 drive the comparisons; recent rows
(dated from CURRENT_DATE) drive the alerts, the trend and the latest sales.
Company 2 holds only a settled, invoiced sale, so nothing is pending there.
"""

import pytest

from conftest import family_env
from velmar import call, expect, sign_in, sql

res_env = family_env()

CLI_A, CLI_B, CLI_C, FUN_X = 9701, 9702, 9703, 9711
P1, P2, P3, P4, P5 = 9801, 9802, 9803, 9804, 9805
MARCH = {"ano": 2025, "mes": 3}
FM = "DATE_TRUNC('month', CURRENT_DATE)::date"


def _sale(t, emp, day, status, cli, total, fun=None):
    return sql(t, f"INSERT INTO vendas.vnd (codemp, dtalnc, stavnd, codcli, codfun, vlrtotliq)"
                  f" VALUES (%s, {day}, %s, %s, %s, %s) RETURNING cod", (emp, status, cli, fun, total))[0][0]


def _nfe(t, emp, idvnd, situacao, status):
    sql(t, "INSERT INTO nfe.nfe (idemp, idvnd, situacao, status) VALUES (%s, %s, %s, %s)",
        (emp, idvnd, situacao, status))


@pytest.fixture(scope="module")
def res(res_env):
    t = res_env.tenant
    sql(t, "TRUNCATE vendas.vnditns, vendas.vnd, nfe.nfe, financeiro.tb001, vendas.ctrlcx, compras.cmp,"
           " compras.cotcao, servico.os, estoque.prdtosald CASCADE")
    sql(t, "UPDATE estoque.prdto SET staprod = false")
    sql(t, f"INSERT INTO geral.clientes (cod, codemp, nome) VALUES"
           f" ({CLI_A}, 1, 'Ana'), ({CLI_B}, 1, 'Bia'), ({CLI_C}, 1, 'Caio')")
    sql(t, f"INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, {FUN_X}, 'Xavier')")
    k1 = _sale(t, 1, "'2025-03-02'", "F", CLI_A, 100, FUN_X)
    _sale(t, 1, "'2025-03-05'", "O", CLI_B, 50)
    _sale(t, 1, "'2025-03-09'", "C", 0, 30)
    k4 = _sale(t, 1, "'2025-02-20'", "F", CLI_A, 80)
    _sale(t, 1, "'2025-02-18'", "F", CLI_B, 999)
    for status, n in (("O", 2), ("A", 3), ("F", 5)):
        for _ in range(n):
            _sale(t, 1, "'2025-05-10'", status, CLI_C, 10)
    r1 = _sale(t, 1, "CURRENT_DATE", "F", CLI_C, 200, FUN_X)
    _sale(t, 1, "CURRENT_DATE - 5", "A", CLI_C, 40)
    _sale(t, 1, "CURRENT_DATE - 10", "O", CLI_C, 15)
    _sale(t, 1, f"{FM} - 1", "F", CLI_A, 60)
    r5 = _sale(t, 1, "CURRENT_DATE - 90", "F", CLI_B, 25)
    c2 = _sale(t, 2, "'2025-03-03'", "F", 0, 500)

    _nfe(t, 1, None, "Rejeitada", None)
    _nfe(t, 1, None, "Rejeitada", "C")
    _nfe(t, 1, k1, "Autorizada", "A")
    _nfe(t, 1, k4, "Cancelada", "C")
    _nfe(t, 1, r5, "Autorizada", "A")
    _nfe(t, 2, c2, "Autorizada", "A")
    sql(t, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrtot) VALUES (%s, %s, 1, 80), (%s, %s, 1, 200)",
        (k4, P1, r1, P2))
    sql(t, "INSERT INTO estoque.prdto (cod, codemp, nome, staprod, estmin, multemp) VALUES"
           f" ({P1}, 1, 'Um', true, 0, NULL), ({P2}, 1, 'Dois', true, 10, NULL),"
           f" ({P3}, 2, 'Tres', true, 0, 'T'), ({P4}, 2, 'Quatro', true, 0, NULL), ({P5}, 1, 'Cinco', false, 0, NULL)")
    sql(t, "INSERT INTO estoque.prdtosald (idemp, codprdto, codlocstq, stqatual) VALUES"
           f" (1, {P1}, 1, 5), (1, {P2}, 1, 8), (2, {P3}, 1, 5), (2, {P4}, 1, 5)")
    sql(t, "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, vlr, dtabx, dtavnc) VALUES"
           " (1, 'C', 'F', 70, '2025-03-04', '2025-03-01'), (1, 'C', 'F', 99, '2025-03-15', '2025-03-01'),"
           " (1, 'D', 'F', 11, '2025-03-04', '2025-03-01'),"
           " (1, 'C', 'A', 10, NULL, CURRENT_DATE - 1), (1, 'C', 'A', 10, NULL, CURRENT_DATE - 400),"
           " (1, 'C', 'A', 10, NULL, CURRENT_DATE)")
    sql(t, "INSERT INTO vendas.ctrlcx (codemp, status, dtabrt, dtafch) VALUES"
           " (1, 'A', now() - INTERVAL '2 days', NULL), (1, 'F', now() - INTERVAL '5 days', now()),"
           " (1, 'A', now(), NULL)")
    sql(t, "INSERT INTO compras.cmp (idemp, status, dtaemissao) VALUES"
           " (1, 'A', CURRENT_DATE - 6), (1, 'A', CURRENT_DATE - 2)")
    sql(t, "INSERT INTO compras.cotcao (idemp, status, dtacd) VALUES (1, 'A', now() - INTERVAL '4 days')")
    sql(t, "INSERT INTO servico.os (codemp, staos, dtalnc) VALUES"
           " (1, 'A', '2025-03-10 10:00'), (1, 'C', '2025-03-10 11:00'), (1, 'A', '2025-04-01 09:00')")
    return res_env


def _delta(cur, prev):
    return 0 if prev == 0 and cur == 0 else 100 if prev == 0 else (cur - prev) / prev * 100


def test_kpis_compare_with_the_previous_period(res):
    r = call(res, "dashboard.kpis", {"dataini": "2025-03-01", "datafim": "2025-03-10"})
    expect(r, "success", "KPIs carregados")
    # Every status counts; the receivable settled on the 15th and the payable do not.
    assert r["data"]["kpis"] == {"total_vendas": 180.0, "total_pedidos": 3, "ticket_medio": 60.0,
                                 "clientes_atendidos": 2, "recebimentos": 70.0}
    assert r["data"]["comparativo"] == {
        "periodo_atual_ini": "2025-03-01", "periodo_atual_fim": "2025-03-10",
        "periodo_anterior_ini": "2025-02-19", "periodo_anterior_fim": "2025-02-28",
        "total_vendas_anterior": 80.0, "total_pedidos_anterior": 1, "ticket_medio_anterior": 80.0,
        "delta_vendas_pct": 125.0, "delta_pedidos_pct": 200.0, "delta_ticket_pct": -25.0}

    cases = [
        # a whole month compares with the 31 days before it
        (MARCH, ("2025-01-29", "2025-02-28"), (1079.0, 2), (_delta(180, 1079), _delta(3, 2))),
        # sales now and none before: 100; none at all: 0
        ({"dataini": "2025-03-02", "datafim": "2025-03-02"}, ("2025-03-01", "2025-03-01"), (0.0, 0), (100, 100)),
        ({"dataini": "2024-06-01", "datafim": "2024-06-30"}, ("2024-05-02", "2024-05-31"), (0.0, 0), (0, 0)),
    ]
    for data, previous, totals, deltas in cases:
        c = call(res, "dashboard.kpis", data)["data"]["comparativo"]
        assert (c["periodo_anterior_ini"], c["periodo_anterior_fim"]) == previous, data
        assert (c["total_vendas_anterior"], c["total_pedidos_anterior"]) == totals, data
        assert (c["delta_vendas_pct"], c["delta_pedidos_pct"]) == pytest.approx(deltas), data

    r = call(res, "dashboard.kpis", {"dataini": "01/03/2025", "datafim": "10/03/2025"})
    assert r["status"] == "error" and r["message"].startswith("Erro ao carregar KPIs: "), r


ALERTAS = [
    ("nfe_rejeitada", "vermelho", "1 NF-e(s) rejeitada(s)", 1, "nfe"),
    ("pedidos_aguardando_faturamento", "laranja", "9 pedido(s) aguardando faturamento", 9, "pedidos"),
    ("estoque_critico", "vermelho", "Estoque crítico em 2 produto(s)", 2, "estoque"),
    ("produto_sem_venda", "amarelo", "1 produto(s) sem vender há 30+ dias", 1, "produtos"),
    ("cliente_sem_comprar", "amarelo", "1 cliente(s) sem comprar há 60+ dias", 1, "clientes"),
    ("contas_vencidas", "vermelho", "2 conta(s) vencida(s)", 2, "financeiro"),
    ("pedido_parado", "laranja", "8 pedido(s) parado(s) há mais de 3 dias", 8, "pedidos"),
    ("caixa_aberto", "vermelho", "1 caixa(s) não fechado(s) de dia(s) anterior(es)", 1, "caixa"),
    ("pedido_compra_parado", "laranja", "1 pedido(s) de compra sem retorno há 5+ dias", 1, "compras"),
    ("cotacao_sem_resposta", "amarelo", "1 cotação(ões) aguardando resposta há 3+ dias", 1, "compras"),
]
MEMBERS = ("tipo", "severidade", "titulo", "quantidade", "destino")


def test_alerts(res):
    r = call(res, "dashboard.alertas")
    expect(r, "success", "Alertas carregados")
    assert [list(a) for a in r["data"]["alertas"]] == [list(MEMBERS)] * len(ALERTAS)
    assert [tuple(a[m] for m in MEMBERS) for a in r["data"]["alertas"]] == ALERTAS
    assert r["data"]["total"] == len(ALERTAS)

    # Without the quotation table only that rule falls silent.
    sql(res.tenant, "ALTER TABLE compras.cotcao RENAME TO cotcao_fora")
    try:
        r = call(res, "dashboard.alertas")
    finally:
        sql(res.tenant, "ALTER TABLE compras.cotcao_fora RENAME TO cotcao")
    expect(r, "success", "Alertas carregados")
    assert [a["tipo"] for a in r["data"]["alertas"]] == [a[0] for a in ALERTAS[:-1]]

    # Company 2 has nothing pending.
    other = sign_in(res.server, res.tenant, empresa=2)
    try:
        expect(call(other, "dashboard.alertas"), "success", "Alertas carregados", {"alertas": [], "total": 0})
    finally:
        other.close()


def test_summary(res):
    r = call(res, "comercial.dashboard", MARCH)
    expect(r, "success", "Dashboard comercial carregado")
    d = r["data"]
    assert list(d) == ["gerado_em", "periodo", "kpis", "funil", "alertas", "tendencias", "ultimos_pedidos"]
    assert len(d["gerado_em"]) == 19 and d["gerado_em"][10] == "T"
    assert d["periodo"] == {"inicio": "2025-03-01", "fim": "2025-03-31"}
    # March without the cancelled sale: 100 + 50; February: 80 + 999.
    kpis = d["kpis"]
    assert list(kpis) == ["receita", "pedidos", "ordens_servico", "clientes_atendidos", "ticket_medio",
                          "recebimentos", "comparativo"]
    assert {k: kpis[k] for k in list(kpis)[:6]} == {
        "receita": 150.0, "pedidos": 2, "ordens_servico": 1, "clientes_atendidos": 2, "ticket_medio": 75.0,
        "recebimentos": 169.0}
    c = kpis["comparativo"]
    assert list(c) == ["periodo_anterior_ini", "periodo_anterior_fim", "receita_anterior", "pedidos_anterior",
                       "ticket_anterior", "delta_receita_pct", "delta_pedidos_pct", "delta_ticket_pct"]
    assert c == pytest.approx({
        "periodo_anterior_ini": "2025-01-29", "periodo_anterior_fim": "2025-02-28", "receita_anterior": 1079.0,
        "pedidos_anterior": 2, "ticket_anterior": 539.5, "delta_receita_pct": _delta(150, 1079),
        "delta_pedidos_pct": 0, "delta_ticket_pct": _delta(75, 539.5)})
    assert d["funil"] == pytest.approx({"orcamentos": 1, "pedidos": 0, "faturados": 1, "cancelados": 1,
                                        "conversao_orcamento_pedido_pct": 100 / 3,
                                        "conversao_pedido_faturamento_pct": 100})
    assert [(a["tipo"], a["titulo"], a["quantidade"]) for a in d["alertas"]] == [
        ("nfe_rejeitada", "NF-e rejeitadas", 1),
        ("pedidos_aguardando_faturamento", "Pedidos aguardando faturamento", 1),
        ("pedido_parado", "Pedidos parados há mais de 3 dias", 2),
        ("orcamento_sem_retorno", "Orcamentos sem retorno", 1),
        ("cliente_inativo", "Clientes sem comprar ha 60 dias", 1),
        ("estoque_critico", "Produtos com estoque critico", 1),
        ("contas_vencidas", "Contas vencidas", 1),
        ("caixa_aberto", "Caixa nao fechado de dia anterior", 1),
    ]
    this_month, last_month = sql(res.tenant, "SELECT TO_CHAR(CURRENT_DATE, 'YYYY-MM'),"
                                             f" TO_CHAR({FM} - 1, 'YYYY-MM')")[0]
    # Older sales fall outside the six months; the cancelled kind never counts.
    recent = {}
    for day_sql, total in (("CURRENT_DATE", 200), ("CURRENT_DATE - 5", 40), ("CURRENT_DATE - 10", 15),
                           (f"{FM} - 1", 60), ("CURRENT_DATE - 90", 25)):
        month = sql(res.tenant, f"SELECT TO_CHAR({day_sql}, 'YYYY-MM')")[0][0]
        receita, pedidos = recent.get(month, (0.0, 0))
        recent[month] = (receita + total, pedidos + 1)
    assert [(t["mes"], t["receita"], t["pedidos"]) for t in d["tendencias"]] == [
        (m, *recent[m]) for m in sorted(recent)]
    assert this_month in recent and last_month in recent
    latest = d["ultimos_pedidos"]
    assert len(latest) == 10
    assert {k: latest[0][k] for k in ("cliente", "vendedor", "valor", "status")} == {
        "cliente": "Caio", "vendedor": "Xavier", "valor": 200.0, "status": "F"}
    assert {r["valor"]: r["vendedor"] for r in latest}[40.0] == ""


def test_summary_funnel_and_deltas(res):
    # May: 2 quotes, 3 open, 5 closed; the 31 days before hold no sale.
    d = call(res, "comercial.dashboard", {"ano": 2025, "mes": 5})["data"]
    assert d["funil"] == {"orcamentos": 2, "pedidos": 3, "faturados": 5, "cancelados": 0,
                          "conversao_orcamento_pedido_pct": 80.0, "conversao_pedido_faturamento_pct": 62.5}
    c = d["kpis"]["comparativo"]
    assert (c["periodo_anterior_ini"], c["periodo_anterior_fim"]) == ("2025-03-31", "2025-04-30")
    assert (c["delta_receita_pct"], c["delta_pedidos_pct"], c["delta_ticket_pct"]) == (100, 100, 100)
    d = call(res, "comercial.dashboard", {"ano": 2024, "mes": 6})["data"]
    c = d["kpis"]["comparativo"]
    assert (c["delta_receita_pct"], c["delta_pedidos_pct"], c["delta_ticket_pct"]) == (0, 0, 0)
    assert d["funil"]["conversao_orcamento_pedido_pct"] == 0

    # No period key: the current month against the same number of days before it.
    first, last = sql(res.tenant, f"SELECT {FM}::text, ({FM} + INTERVAL '1 month' - INTERVAL '1 day')::date::text")[0]
    d = call(res, "comercial.dashboard")["data"]
    assert d["periodo"] == {"inicio": first, "fim": last}
    r = call(res, "comercial.dashboard", {"dataini": "01/03/2025", "datafim": "31/03/2025"})
    assert r["status"] == "error" and r["message"].startswith("Erro ao carregar dashboard: "), r


def test_summary_list_that_cannot_be_read_is_empty(res):
    # Only the latest sales read the sellers: without their table that list
    # is answered empty and every other part of the summary still comes.
    whole = call(res, "comercial.dashboard", MARCH)["data"]
    sql(res.tenant, "ALTER TABLE geral.funcnr RENAME TO funcnr_fora")
    try:
        r = call(res, "comercial.dashboard", MARCH)
    finally:
        sql(res.tenant, "ALTER TABLE geral.funcnr_fora RENAME TO funcnr")
    expect(r, "success", "Dashboard comercial carregado")
    d = r["data"]
    assert d["ultimos_pedidos"] == []
    assert whole["ultimos_pedidos"] and whole["tendencias"]
    assert {k: d[k] for k in ("kpis", "funil", "alertas", "tendencias")} == {
        k: whole[k] for k in ("kpis", "funil", "alertas", "tendencias")}
