"""Finance reports and dashboard over the wire ("financeiro.*") against a
fixture of titles: open, partial, overdue, settled and trashed, receivable
and payable, of customers and suppliers, with and without category, over two
companies. Expected figures are worked out by hand from the fixture below;
due dates are offsets from the database's current date.

One private copy of the migrated template and one server for the module;
the demo administrator is signed in to company 1.
"""

import datetime

import pytest

import velmar
from conftest import family_env
from velmar import call, expect, sql

rel_env = family_env()

CLI_A, CLI_B = 9001, 9002
FOR_A, FOR_B = 9201, 9202
CAT_VENDAS, CAT_ALUGUEL = 9101, 9102

# key: (company, tiplnc, status, tipfav, idfav, due offset, vlr, vlrsld, category, ndoc, idvnd, idcmp)
TITLES = {
    "R1": (1, "C", "A", "C", CLI_A, -10, "100.00", "100.00", CAT_VENDAS, "R1", 55, None),
    "R2": (1, "C", "P", "C", CLI_B, -3, "200.00", "80.50", None, "O'Brien", None, None),
    "R3": (1, "C", "A", "C", CLI_A, 0, "50.00", "50.00", None, "R3", None, None),
    "R4": (1, "C", "A", "C", CLI_B, 5, "300.00", "300.00", None, "R4", None, None),
    "R5": (1, "C", "A", "C", CLI_A, 20, "1000.00", "1000.00", CAT_VENDAS, "R5", None, None),
    "R6": (1, "C", "F", "C", CLI_A, -40, "150.00", "150.00", CAT_VENDAS, "R6", None, None),
    "R7": (1, "C", "L", "C", CLI_B, -5, "999.00", "999.00", None, "R7", None, None),
    "R8": (1, "C", "F", "C", CLI_B, 0, "60.00", "60.00", CAT_VENDAS, "R8", None, None),
    "P1": (1, "D", "A", "F", FOR_A, -2, "70.00", "70.00", CAT_ALUGUEL, "P1", None, 77),
    "P2": (1, "D", "A", "F", FOR_A, 3, "400.00", "400.00", None, "P2", None, None),
    "P3": (1, "D", "P", "F", FOR_B, 45, "500.00", "250.00", None, "P3", None, None),
    "P4": (1, "D", "F", "F", FOR_B, -15, "120.00", "120.00", CAT_ALUGUEL, "P4", None, None),
    "P5": (1, "D", "C", "F", FOR_B, 1, "33.00", "33.00", None, "P5", None, None),
    # Company 2: an overdue receivable setting its balance, a payable tomorrow
    # (its amount decides the negative-cash alert) and a settled receivable.
    "X1": (2, "C", "A", "C", CLI_A, -5, "100.00", "100.00", None, "X1", None, None),
    "X2": (2, "D", "A", "F", FOR_A, 1, "50.20", "50.20", None, "X2", None, None),
    "X3": (2, "C", "F", "C", CLI_A, -1, "5000.00", "5000.00", None, "X3", None, None),
}


@pytest.fixture(scope="module")
def rel(rel_env):
    t = rel_env.tenant
    sql(t, "INSERT INTO geral.clientes (cod, codemp, nome) VALUES (%s, 1, 'Ana Cliente'), (%s, 1, 'Bruno Cliente')",
        (CLI_A, CLI_B))
    sql(t, "INSERT INTO geral.frndor (cod, codemp, nome) VALUES (%s, 1, 'Fornecedora Alfa'), (%s, 1, 'Beta Ltda')",
        (FOR_A, FOR_B))
    sql(t, "INSERT INTO contabilidade.histpad (cod, nome) VALUES (%s, 'Vendas'), (%s, 'Aluguel')",
        (CAT_VENDAS, CAT_ALUGUEL))
    today = sql(t, "SELECT CURRENT_DATE")[0][0]
    ids = {}
    for key, (emp, tip, st, tipfav, idfav, off, vlr, sld, cat, ndoc, idvnd, idcmp) in TITLES.items():
        ids[key] = sql(
            t,
            "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, tipfav, idfav, dtavnc, vlr, vlrsld, idhistp,"
            " ndoc, histcmp, idvnd, idcmp, prc, totprc)"
            " VALUES (%s, %s, %s, %s, %s, CURRENT_DATE + %s, %s, %s, %s, %s, %s, %s, %s, 1, 1) RETURNING id",
            (emp, tip, st, tipfav, idfav, off, vlr, sld, cat, ndoc, "hist " + key, idvnd, idcmp),
        )[0][0]
    rel_env.ids, rel_env.today = ids, today
    return rel_env


def keys(rel, rows, id_key="id"):
    by_id = {v: k for k, v in rel.ids.items()}
    return [by_id[r[id_key]] for r in rows]


def day(rel, offset):
    return (rel.today + datetime.timedelta(days=offset)).strftime("%Y-%m-%d")


def test_current_balances(rel):
    r = call(rel, "financeiro.saldo_atual")
    expect(r, "success", "Saldo atual carregado", {"saldos": {
        "total_receber": 1530.5, "total_pagar": 720.0, "receber_vencido": 180.5, "pagar_vencido": 70.0,
        "receber_30_dias": 1350.0, "pagar_30_dias": 400.0, "saldo_previsto": 810.5}})


def test_receivables_and_payables_with_their_filters(rel):
    r = call(rel, "financeiro.contas_receber")
    expect(r, "success", "Contas a receber carregadas")
    assert list(r["data"]) == ["contas_receber", "total_registros"]
    rows = r["data"]["contas_receber"]
    assert keys(rel, rows) == ["R6", "R1", "R2", "R3", "R8", "R4", "R5"]
    assert r["data"]["total_registros"] == 7
    r1 = rows[1]
    assert list(r1) == ["id", "status", "status_descricao", "tipfav", "idfav", "dtavnc", "valor_original",
                        "valor_saldo", "parcela_atual", "total_parcelas", "ndoc", "historico", "idvnd",
                        "dias_atraso", "nome_favorecido"]
    assert (r1["status_descricao"], r1["valor_saldo"], r1["dias_atraso"], r1["nome_favorecido"], r1["idvnd"]) == (
        "Aberto", 100.0, 10, "Ana Cliente", 55)
    assert rows[0]["status_descricao"] == "Faturado" and rows[2]["status_descricao"] == "Parcial"
    assert rows[5]["dias_atraso"] == 0

    cases = [
        ({"status": "A"}, ["R1", "R3", "R4", "R5"]),
        ({"status": "A' OR '1'='1"}, []),
        ({"status_list": [1, "P"]}, ["R2"]),
        ({"status_list": ["F", "P"]}, ["R6", "R2", "R8"]),
        ({"dataini": day(rel, -10), "datafim": day(rel, 0)}, ["R1", "R2", "R3", "R8"]),
        ({"dataini": rel.today.strftime("%d/%m/%Y")}, ["R3", "R8", "R4", "R5"]),
        ({"datafim": day(rel, -4)}, ["R6", "R1"]),
        ({"idcli": CLI_B}, ["R2", "R8", "R4"]),
        ({"idvnd": 55}, ["R1"]),
        ({"valor_min": 100, "valor_max": 300}, ["R6", "R1", "R4"]),
        ({"valor_max": 80.5}, ["R2", "R3", "R8"]),
        ({"apenas_vencidos": True}, ["R6", "R1", "R2"]),
        ({"limit": 2}, ["R6", "R1"]),
        ({"limit": 0}, ["R6", "R1", "R2", "R3", "R8", "R4", "R5"]),
        ({"limit": -1, "status": "A", "idcli": CLI_A}, ["R1", "R3", "R5"]),
    ]
    for data, want in cases:
        r = call(rel, "financeiro.contas_receber", data)
        assert r["status"] == "success", (data, r)
        assert keys(rel, r["data"]["contas_receber"]) == want, data
        assert r["data"]["total_registros"] == len(want)

    r = call(rel, "financeiro.contas_pagar", {"idforn": FOR_A})
    expect(r, "success", "Contas a pagar carregadas")
    rows = r["data"]["contas_pagar"]
    assert keys(rel, rows) == ["P1", "P2"]
    assert (rows[0]["idcmp"], rows[0]["nome_favorecido"]) == (77, "Fornecedora Alfa")
    assert "idvnd" not in rows[0]
    assert keys(rel, call(rel, "financeiro.contas_pagar", {"idcmp": 77})["data"]["contas_pagar"]) == ["P1"]
    assert keys(rel, call(rel, "financeiro.contas_pagar")["data"]["contas_pagar"]) == ["P4", "P1", "P2", "P3"]


def test_cash_flow_projection(rel):
    r = call(rel, "financeiro.fluxo_caixa", {"dias": 5})
    expect(r, "success", "Fluxo de caixa projetado para 5 dias")
    rows = r["data"]["projecao"]
    assert r["data"]["dias_projetados"] == 5
    assert list(rows[0]) == ["data", "dia", "mes", "ano", "entradas", "saidas", "saldo_dia", "saldo_acumulado"]
    assert [(x["entradas"], x["saidas"], x["saldo_acumulado"]) for x in rows] == [
        (50.0, 0, 50.0), (0, 0, 50.0), (0, 0, 50.0), (0, 400.0, -350.0), (0, 0, -350.0), (300.0, 0, -50.0)]
    assert rows[0]["data"].startswith(day(rel, 0))
    assert (rows[0]["dia"], rows[0]["mes"], rows[0]["ano"]) == (rel.today.day, rel.today.month, rel.today.year)
    assert len(call(rel, "financeiro.fluxo_caixa", {"dias": 0})["data"]["projecao"]) == 1
    assert call(rel, "financeiro.fluxo_caixa", {"dias": -1})["data"]["projecao"] == []
    r = call(rel, "financeiro.fluxo_caixa")
    assert (r["message"], len(r["data"]["projecao"])) == ("Fluxo de caixa projetado para 90 dias", 91)


def test_default_rate_and_top_debtors(rel):
    r = call(rel, "financeiro.inadimplencia")
    expect(r, "success", "Inadimplência calculada")
    assert r["data"]["inadimplencia"] == {
        "total_titulos_vencidos": 2, "valor_total_vencido": 180.5, "media_dias_atraso": 6.5,
        "max_dias_atraso": 10, "clientes_inadimplentes": 2}
    top = r["data"]["clientes_inadimplentes"]
    assert [(d["idfav"], d["qtd_titulos"], d["valor_total"], d["max_dias_atraso"], d["nome_cliente"]) for d in top] == [
        (CLI_A, 1, 100.0, 10, "Ana Cliente"), (CLI_B, 1, 80.5, 3, "Bruno Cliente")]
    assert top[0]["titulo_mais_antigo"].startswith(day(rel, -10))
    # The date filter narrows the summary, not the debtors.
    r = call(rel, "financeiro.inadimplencia", {"dataini": day(rel, -5)})
    assert r["data"]["inadimplencia"]["total_titulos_vencidos"] == 1
    assert len(r["data"]["clientes_inadimplentes"]) == 2


def _month(rel, offset):
    d = rel.today + datetime.timedelta(days=offset)
    return d.month, d.year


def test_categories(rel):
    # Receivables settled ("F") or "L": R6, R7, R8; payables P4.
    everything = {"dataini": day(rel, -60), "datafim": day(rel, 60)}
    r = call(rel, "financeiro.receitas_por_categoria", everything)
    expect(r, "success", "Receitas por categoria carregadas")
    got = {(x["categoria"], x["mes"], x["ano"]): (x["quantidade_titulos"], x["valor_total"])
           for x in r["data"]["receitas"]}
    want = {}
    for key, cat in (("R6", "Vendas"), ("R7", "SEM CATEGORIA"), ("R8", "Vendas")):
        m, y = _month(rel, TITLES[key][5])
        n, v = want.get((cat, m, y), (0, 0.0))
        want[(cat, m, y)] = (n + 1, v + float(TITLES[key][6]))
    assert got == want
    values = [x["valor_total"] for x in r["data"]["receitas"]]
    assert values == sorted(values, reverse=True)
    assert list(r["data"]["receitas"][0]) == ["categoria", "quantidade_titulos", "valor_total", "valor_medio", "mes",
                                              "ano"]

    # Without dates: the current month only (R8 is due today).
    r = call(rel, "financeiro.receitas_por_categoria")
    m, y = rel.today.month, rel.today.year
    this_month = [k for k in ("R6", "R7", "R8") if _month(rel, TITLES[k][5]) == (m, y)]
    assert sum(x["quantidade_titulos"] for x in r["data"]["receitas"]) == len(this_month)
    assert all((x["mes"], x["ano"]) == (m, y) for x in r["data"]["receitas"])
    # "dataini" alone adds no default month.
    r = call(rel, "financeiro.receitas_por_categoria", {"dataini": day(rel, -60)})
    assert sum(x["quantidade_titulos"] for x in r["data"]["receitas"]) == 3
    # "ano"/"mes" sent as 0 or text are replaced by the default, not refused.
    for bad in ({"ano": 0, "mes": 0}, {"ano": "x", "mes": "y"}):
        r = call(rel, "financeiro.receitas_por_categoria", bad)
        assert r["status"] == "success", r
        assert sum(x["quantidade_titulos"] for x in r["data"]["receitas"]) == len(this_month)

    r = call(rel, "financeiro.despesas_por_categoria", everything)
    expect(r, "success", "Despesas por categoria carregadas")
    assert [(x["categoria"], x["quantidade_titulos"], x["valor_total"]) for x in r["data"]["despesas"]] == [
        ("Aluguel", 1, 120.0)]


def test_period_statement(rel):
    r = call(rel, "financeiro.extrato_periodo", {"dataini": day(rel, -60), "datafim": day(rel, 60)})
    expect(r, "success", "Extrato carregado")
    rows = r["data"]["extrato"]
    assert keys(rel, rows) == ["R8", "R7", "P4", "R6"]
    assert r["data"]["total_registros"] == 4
    assert list(rows[0]) == ["id", "data", "tipo", "entrada", "saida", "valor", "documento", "historico",
                             "favorecido", "categoria"]
    p4 = rows[2]
    assert (p4["tipo"], p4["entrada"], p4["saida"], p4["valor"], p4["favorecido"], p4["categoria"]) == (
        "DESPESA", 0, 120.0, 120.0, "Beta Ltda", "Aluguel")
    assert (rows[0]["tipo"], rows[0]["entrada"], rows[0]["favorecido"]) == ("RECEITA", 60.0, "Bruno Cliente")
    assert rows[1]["categoria"] == "SEM CATEGORIA"
    cases = [
        ({"tipo": "D"}, ["P4"]),
        ({"idfav": CLI_A}, ["R6"]),
        ({"idcategoria": CAT_VENDAS}, ["R8", "R6"]),
        ({"dataini": day(rel, -20), "datafim": day(rel, -1)}, ["R7", "P4"]),
    ]
    for data, want in cases:
        assert keys(rel, call(rel, "financeiro.extrato_periodo", data)["data"]["extrato"]) == want, data


def test_overdue_titles(rel):
    r = call(rel, "financeiro.titulos_vencidos")
    expect(r, "success", "Títulos vencidos carregados")
    rows = r["data"]["titulos_vencidos"]
    assert keys(rel, rows) == ["R1", "R2", "P1"]
    assert list(rows[0]) == ["id", "tipo", "favorecido", "dtavnc", "dias_vencido", "valor_original", "valor_devido",
                             "ndoc", "historico"]
    assert [(x["tipo"], x["favorecido"], x["dias_vencido"], x["valor_devido"]) for x in rows] == [
        ("A RECEBER", "Ana Cliente", 10, 100.0), ("A RECEBER", "Bruno Cliente", 3, 80.5),
        ("A PAGAR", "Fornecedora Alfa", 2, 70.0)]
    cases = [({"tipo": "C"}, ["R1", "R2"]), ({"idfav": FOR_A}, ["P1"]), ({"valor_min": 75}, ["R1", "R2"]),
             ({"valor_min": 75, "valor_max": 90}, ["R2"])]
    for data, want in cases:
        assert keys(rel, call(rel, "financeiro.titulos_vencidos", data)["data"]["titulos_vencidos"]) == want, data


def test_payment_projection_by_week_and_month(rel):
    open_payables = [("P1", 70.0), ("P2", 400.0), ("P3", 250.0)]

    def grouped(key_of):
        out = {}
        for k, v in open_payables:
            d = rel.today + datetime.timedelta(days=TITLES[k][5])
            n, total = out.get(key_of(d), (0, 0.0))
            out[key_of(d)] = (n + 1, total + v)
        return out

    for value in (None, "Semana", "SEMANA"):
        r = call(rel, "financeiro.projecao_pagamentos", {} if value is None else {"agrupar_por": value})
        expect(r, "success", "Projeção de pagamentos carregada")
        assert r["data"]["agrupado_por"] == "semana"
        rows = r["data"]["projecao"]
        assert list(rows[0]) == ["semana", "ano", "data_inicio_semana", "data_fim_semana", "quantidade", "total"]
        got = {(x["ano"], x["semana"]): (x["quantidade"], x["total"]) for x in rows}
        assert got == grouped(lambda d: (d.year, d.isocalendar()[1]))
        assert [(x["ano"], x["semana"]) for x in rows] == sorted(got)

    r = call(rel, "financeiro.projecao_pagamentos", {"agrupar_por": "MES"})
    assert r["data"]["agrupado_por"] == "mes"
    rows = r["data"]["projecao"]
    assert list(rows[0]) == ["mes", "ano", "quantidade", "total"]
    assert {(x["ano"], x["mes"]): (x["quantidade"], x["total"]) for x in rows} == grouped(lambda d: (d.year, d.month))
    r = call(rel, "financeiro.projecao_pagamentos", {"agrupar_por": "mes", "idforn": FOR_B})
    assert [x["total"] for x in r["data"]["projecao"]] == [250.0]


def test_dashboard(rel):
    r = call(rel, "financeiro.dashboard")
    expect(r, "success", "Dashboard financeiro carregado")
    d = r["data"]
    assert list(d) == ["gerado_em", "kpis", "resumo", "inteligencia", "fluxo_caixa", "inadimplencia",
                       "proximos_vencimentos"]
    datetime.datetime.strptime(d["gerado_em"], "%Y-%m-%dT%H:%M:%S")
    assert d["kpis"] == {"a_receber": 1530.5, "a_pagar": 720.0, "vencido": 180.5, "recebimentos_30d": 1350.0,
                         "pagamentos_30d": 400.0, "saldo_atual": 810.5, "saldo_previsto": 1760.5}
    assert d["resumo"] == {
        "hoje": {"receber": 50.0, "pagar": 0.0, "saldo": 50.0},
        "proximos_7_dias": {"receber": 350.0, "pagar": 400.0, "saldo": -50.0},
        "proximos_30_dias": {"receber": 1350.0, "pagar": 400.0, "saldo": 950.0},
    }
    assert d["inteligencia"] == [
        {"tipo": "titulos_vencidos", "severidade": "vermelho", "titulo": "Titulos vencidos", "quantidade": 2,
         "valor": 180.5, "destino": "contas_receber"},
        {"tipo": "vencendo_hoje", "severidade": "vermelho", "titulo": "Contas vencendo hoje", "quantidade": 1,
         "valor": 50.0, "destino": "contas_receber"},
        {"tipo": "clientes_inadimplentes", "severidade": "laranja", "titulo": "Clientes inadimplentes",
         "quantidade": 2, "valor": 180.5, "destino": "inadimplencia"},
        {"tipo": "contas_pagar_7d", "severidade": "amarelo", "titulo": "Contas a pagar nos proximos 7 dias",
         "quantidade": 1, "valor": 400.0, "destino": "contas_pagar"},
    ]
    fluxo = d["fluxo_caixa"]
    assert len(fluxo) == 30 and list(fluxo[0]) == ["data", "entradas", "saidas", "saldo_acumulado"]
    assert [x["saldo_acumulado"] for x in fluxo[:6]] == [860.5, 860.5, 860.5, 460.5, 460.5, 760.5]
    assert fluxo[29]["saldo_acumulado"] == 1760.5
    inad = d["inadimplencia"]
    assert list(inad) == ["taxa_pct", "clientes_em_atraso", "total_vencido", "maiores_devedores"]
    assert inad["taxa_pct"] == pytest.approx(180.5 / 1530.5 * 100)
    assert (inad["clientes_em_atraso"], inad["total_vencido"]) == (2, 180.5)
    assert [(x["idfav"], x["valor_total"], x["nome"]) for x in inad["maiores_devedores"]] == [
        (CLI_A, 100.0, "Ana Cliente"), (CLI_B, 80.5, "Bruno Cliente")]
    assert d["proximos_vencimentos"] == [
        {"janela": "hoje", "label": "Hoje", "quantidade": 1, "valor": 50.0},
        {"janela": "amanha", "label": "Amanha", "quantidade": 0, "valor": 0.0},
        {"janela": "proximos_7d", "label": "Proximos 7 dias", "quantidade": 2, "valor": 350.0},
    ]


@pytest.mark.parametrize("payable,alert", [("50.20", None), ("50.30", -0.6), ("49.80", None)])
def test_negative_cash_alert_rounds_to_whole_units(rel, payable, alert):
    # Company 2: balance 100.00 - payable; tomorrow the payable again: the
    # first negative running balance is 100.00 - 2 × payable.
    t = rel.tenant
    sql(t, "UPDATE financeiro.tb001 SET vlr = %s, vlrsld = %s WHERE id = %s", (payable, payable, rel.ids["X2"]))
    c = rel.__dict__.get("_second")
    if c is None:
        c = rel._second = velmar.sign_in(rel.server, t, empresa=2)
    d = call(c, "financeiro.dashboard")["data"]
    negative = [a for a in d["inteligencia"] if a["tipo"] == "caixa_negativo"]
    if alert is None:
        assert negative == []
    else:
        assert negative == [{"tipo": "caixa_negativo", "severidade": "laranja", "titulo": "Caixa previsto negativo",
                             "quantidade": 0, "valor": alert, "destino": "fluxo_caixa"}]


def test_session_without_company_reads_every_company(rel):
    with rel.server.connect() as c:
        c.legacy_auth(rel.tenant)
        r = call(c, "financeiro.saldo_atual")
        assert r["status"] == "success", r
        # Company 1 plus company 2's open receivable (X1) and payable (X2).
        assert r["data"]["saldos"]["total_receber"] == 1630.5
        assert len(call(c, "financeiro.contas_receber", {"limit": 0})["data"]["contas_receber"]) == 9
        d = call(c, "financeiro.dashboard")["data"]
        assert set(d["kpis"].values()) == {0.0}
        assert d["inteligencia"] == [] and d["inadimplencia"]["maiores_devedores"] == []


def test_unknown_command_and_bad_dates(rel):
    expect(call(rel, "financeiro.balanco"), "invalid_command", "Comando não reconhecido: financeiro.balanco")
    r = call(rel, "financeiro.contas_receber", {"dataini": "ontem"})
    assert r["status"] == "error" and r["message"].startswith("Erro: "), r
