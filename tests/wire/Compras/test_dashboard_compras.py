"""Purchasing dashboard ("compras.dashboard" and "compras.dashboard_*") over
the wire, on one private copy of the migrated template for the module; the
demo administrator is signed in to company 1.

Orders are written by SQL with issue dates as day offsets from the database's
current date; expected figures of the consolidated dashboard, whose default
period is the current month, are worked out from ORDERS below.
"""

import datetime

import pytest

import velmar
from conftest import clone_when_free, family_env
from velmar import call, expect, sql

dash_env = family_env()

FRN_A, FRN_B = 8901, 8902
PRD_A, PRD_B = 8101, 8103
ETAPA = 8601

# key: (company, status, supplier, issue offset, receipt offset, expected-delivery offset, total, lines)
# lines: (product, quantity, unit price)
ORDERS = {
    "O1": (1, "A", FRN_A, -40, None, -5, 100, [(PRD_A, 10, 10)]),
    "O2": (1, "F", FRN_A, -20, -15, None, 200, [(PRD_B, 20, 10)]),
    "O3": (1, "F", FRN_A, -12, -9, None, 300, [(PRD_A, 30, 10)]),
    "O4": (1, "F", FRN_B, -10, -8, None, 50, []),
    "O5": (1, "C", FRN_B, -3, None, None, 70, []),
    "O6": (1, "P", FRN_B, -2, None, None, 40, []),
    "O7": (1, "L", FRN_A, -1, None, None, 999, [(PRD_B, 1, 999)]),
    "O8": (1, "A", None, -1, None, None, 10, []),
    "O9": (1, "A", 0, "2024-05-10", None, None, 20, []),
    "O10": (3, "A", FRN_A, -1, None, -9, 5000, []),
}


@pytest.fixture(scope="module")
def dash(dash_env):
    t = dash_env.tenant
    for statement in [
        "DELETE FROM compras.cmpitens", "DELETE FROM compras.cmp", "DELETE FROM compras.cotcao",
        "DELETE FROM financeiro.tb001 WHERE idcmp IS NOT NULL",
        f"INSERT INTO estoque.prdto (cod, codemp, nome, multemp) VALUES ({PRD_A}, 1, 'Alpha', 'T'),"
        f" ({PRD_B}, 1, 'Gama', 'T')",
        f"INSERT INTO geral.frndor (codemp, cod, nome, nomefnt, cgc) VALUES (1, {FRN_A}, 'Forn A Ltda', 'Fantasia A',"
        f" '111'), (1, {FRN_B}, 'Forn B', NULL, '222')",
        f"INSERT INTO compras.cmpmsn (id, nome) VALUES ({ETAPA}, 'Aguardando aprovação')",
    ]:
        sql(t, statement)
    today = sql(t, "SELECT CURRENT_DATE")[0][0]
    ids, dates = {}, {}
    for key, (emp, status, frn, issue, rec, prev, total, lines) in ORDERS.items():
        issued = datetime.date.fromisoformat(issue) if isinstance(issue, str) else today + datetime.timedelta(issue)
        dates[key] = issued
        day = lambda off: None if off is None else today + datetime.timedelta(off)  # noqa: E731
        ids[key] = sql(t, "INSERT INTO compras.cmp (idemp, status, idfrn, dtaemissao, dtaentrada, dtaprevent,"
                          " totvlrnota, idmsn, dtacd) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, NOW()) RETURNING id",
                       (emp, status, frn, issued, day(rec), day(prev), total, ETAPA if key == "O1" else None))[0][0]
        for n, (prd, qtde, vlr) in enumerate(lines, 1):
            sql(t, "INSERT INTO compras.cmpitens (idcmp, id, idprod, qtde, vlrunit, vlrtot) VALUES (%s, %s, %s, %s,"
                   " %s, %s)", (ids[key], n, prd, qtde, vlr, qtde * vlr))
    sql(t, "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, vlr, vlrsld, idcmp) VALUES (1, 'D', 'A', 300, 300,"
           " %s), (1, 'D', 'A', 1, 1, %s)", (ids["O3"], ids["O3"]))
    for emp, status in [(1, "A"), (1, "F"), (None, "A"), (3, "A")]:
        sql(t, "INSERT INTO compras.cotcao (idemp, status, protocolo) VALUES (%s, %s, 'P')", (emp, status))
    dash_env.ids, dash_env.dates, dash_env.today = ids, dates, today
    return dash_env


def test_indicators_of_the_period(dash):
    ids = dash.ids
    r = call(dash, "compras.dashboard_kpis")
    expect(r, "success", "KPIs de compras carregados", {"kpis": {
        "total_compras": 7, "valor_total": 770.0, "ticket_medio": 110.0, "total_abertas": 2, "valor_aberto": 110.0,
        "total_finalizadas": 3, "valor_finalizado": 550.0, "total_canceladas": 1, "qtd_fornecedores": 2,
        "qtd_produtos": 2}})
    # period table: a "P" order counts in the totals only
    for data, total in [({"ano": 2024, "mes": 0}, 1), ({"ano": 2024, "mes": 6}, 0), ({"mes": 5}, 7),
                        ({"dataini": "2024-05-10", "datafim": "10/05/2024"}, 1), ({"datafim": "2024-12-31"}, 1),
                        ({"dataini": (dash.today - datetime.timedelta(3)).isoformat()}, 3)]:
        got = call(dash, "compras.dashboard_kpis", data)
        assert got["data"]["kpis"]["total_compras"] == total, (data, got)
    r = call(dash, "compras.dashboard_kpis", {"dataini": "2024-13-45"})
    assert r["status"] == "error" and r["message"].startswith("Erro: "), r
    r = call(dash, "compras.dashboard_kpis", {"dataini": "x' OR '1'='1"})
    assert r["status"] == "error" and r["message"].startswith("Erro: "), r

    r = call(dash, "compras.dashboard_por_status")
    expect(r, "success", "Status de compras carregado")
    assert [(s["status"], s["status_descricao"], s["quantidade"], s["valor_total"]) for s in r["data"]["status"]] == [
        ("F", "Finalizado", 3, 550.0), ("A", "Aberto", 2, 110.0), ("C", "Cancelado", 1, 70.0), ("P", "P", 1, 40.0)]

    r = call(dash, "compras.dashboard_mensal", {"ano": 2024})  # no period: always the last twelve months
    expect(r, "success", "Evolução mensal carregada")
    assert sum(m["quantidade"] for m in r["data"]["mensal"]) == 6
    assert list(r["data"]["mensal"][0]) == ["ano", "mes", "quantidade", "valor_total", "valor_medio"]

    r = call(dash, "compras.dashboard_top_fornecedores")
    expect(r, "success", "Top fornecedores carregados")
    assert [(f["idfrn"], f["nome_fornecedor"], f["cgc"], f["qtd_compras"], f["valor_total"])
            for f in r["data"]["fornecedores"]] == [(FRN_A, "Fantasia A", "111", 3, 600.0),
                                                    (FRN_B, "Forn B", "222", 2, 90.0),
                                                    (None, "SEM FORNECEDOR", None, 1, 10.0)]
    assert len(call(dash, "compras.dashboard_top_fornecedores", {"limit": 1})["data"]["fornecedores"]) == 1

    r = call(dash, "compras.dashboard_top_produtos")
    expect(r, "success", "Top produtos carregados", {"produtos": [
        {"idprod": PRD_A, "nome_produto": "Alpha", "qtd_compras": 2, "qtde_total": 40.0, "valor_total": 400.0,
         "valor_medio_unit": 10.0},
        {"idprod": PRD_B, "nome_produto": "Gama", "qtd_compras": 1, "qtde_total": 20.0, "valor_total": 200.0,
         "valor_medio_unit": 10.0}]})

    # the supplier with a single finished order is left out
    r = call(dash, "compras.dashboard_prazo_entrega")
    expect(r, "success", "Prazo de entrega carregado", {"lead_time": [
        {"idfrn": FRN_A, "nome_fornecedor": "Fantasia A", "qtd_compras": 2, "prazo_medio_dias": 4.0,
         "prazo_min_dias": 3, "prazo_max_dias": 5}]})

    r = call(dash, "compras.dashboard_pagamentos")
    expect(r, "success", "Status de pagamentos carregado", {"pagamentos": {
        "total_compras_finalizadas": 3, "valor_total_finalizado": 550.0, "total_com_financeiro": 1,
        "valor_com_financeiro": 300.0, "total_sem_financeiro": 2, "valor_sem_financeiro": 250.0}})
    assert ids


def test_quotations_and_open_orders(dash):
    r = call(dash, "compras.dashboard_cotacoes")
    expect(r, "success", "Cotações carregadas")
    assert r["data"]["resumo"] == {"total_cotacoes": 3, "cotacoes_abertas": 2, "cotacoes_fechadas": 1}
    assert len(r["data"]["cotacoes"]) == 2
    assert list(r["data"]["cotacoes"][0]) == ["id", "status", "dtacd", "dtabx", "protocolo", "obs", "qtd_itens"]

    r = call(dash, "compras.dashboard_pedidos_abertos")
    expect(r, "success", "Pedidos abertos carregados")
    pedidos = r["data"]["pedidos"]
    o9_days = (dash.today - datetime.date(2024, 5, 10)).days
    assert [(p["id"], p["dias_aberto"], p["etapa_nome"]) for p in pedidos] == [
        (dash.ids["O9"], o9_days, "Sem etapa"), (dash.ids["O1"], 40, "Aguardando aprovação"),
        (dash.ids["O8"], 1, "Sem etapa")]
    assert list(pedidos[0]) == ["id", "ndoc", "dtaemissao", "nome_fornecedor", "totvlrnota", "qtd_itens",
                                "dias_aberto", "etapa_nome", "idmsn"]
    assert (pedidos[0]["nome_fornecedor"], pedidos[1]["qtd_itens"], pedidos[1]["idmsn"]) == (
        "SEM FORNECEDOR", 1, ETAPA)
    assert r["data"]["totais"] == {
        "total_pedidos": 3, "valor_total": 130.0, "valor_medio": pytest.approx(130 / 3), "max_dias_aberto": o9_days,
        "pedidos_30d": 2, "pedidos_180d": 1, "pedidos_1ano": 1, "pedidos_5anos": 0, "valor_atrasado": 120.0}
    assert len(call(dash, "compras.dashboard_pedidos_abertos", {"limit": 1})["data"]["pedidos"]) == 1


def expected_kpis(dash, start, end):
    def in_period(key):
        return start <= dash.dates[key] <= end

    def orders(status, emp=1):
        return [k for k, o in ORDERS.items() if o[0] == emp and o[1] == status]

    fin = [k for k in orders("F") if in_period(k)]
    aberto = sum(ORDERS[k][6] for k in orders("A"))
    vfin = sum(ORDERS[k][6] for k in fin)
    n = len(orders("A")) + len(fin)
    suppliers = {ORDERS[k][2] for k, o in ORDERS.items() if o[0] == 1 and o[1] != "L" and in_period(k)} - {None}
    return {"pedidos_abertos": len(orders("A")), "valor_aberto": float(aberto), "pedidos_finalizados": len(fin),
            "valor_finalizado": float(vfin), "pedidos_cancelados": len([k for k in orders("C") if in_period(k)]),
            "ticket_medio": (aberto + vfin) / n, "fornecedores_ativos": len(suppliers)}


def test_consolidated_dashboard_and_its_alerts(dash):
    today = dash.today
    first = today.replace(day=1)
    r = call(dash, "Compras.Dashboard")
    expect(r, "success", "Dashboard de compras carregado")
    d = r["data"]
    assert list(d) == ["gerado_em", "periodo", "kpis", "resumo", "cotacoes", "inteligencia", "tendencias",
                       "ultimas_compras", "top_fornecedores"]
    assert len(d["gerado_em"]) == 19 and d["gerado_em"][10] == "T"
    assert d["periodo"] == f"{first.isoformat()}/{today.isoformat()}"
    assert d["kpis"] == expected_kpis(dash, first, today)
    assert d["resumo"] == {"total_abertos": 3, "valor_aberto": 130.0, "parados_3d": 2, "parados_30d": 2,
                           "entrega_vencida": 1}
    assert d["cotacoes"] == {"abertas": 2, "fechadas": 1, "total": 3}
    assert d["inteligencia"] == [
        {"tipo": "entrega_vencida", "severidade": "vermelho", "titulo": "Pedidos com prazo de entrega vencido",
         "quantidade": 1, "valor": 100.0, "destino": "pedidos_compra"},
        {"tipo": "pedidos_parados", "severidade": "laranja", "titulo": "Pedidos parados ha mais de 30 dias",
         "quantidade": 2, "valor": 0.0, "destino": "pedidos_compra"},
        {"tipo": "cotacoes_abertas", "severidade": "laranja", "titulo": "Cotacoes em aberto aguardando aprovacao",
         "quantidade": 2, "valor": 0.0, "destino": "cotacoes"},
        {"tipo": "sem_fornecedor", "severidade": "amarelo", "titulo": "Pedidos abertos sem fornecedor",
         "quantidade": 2, "valor": 0.0, "destino": "pedidos_compra"}]
    six = (first.replace(day=1) - datetime.timedelta(days=150)).replace(day=1)
    want = sum(1 for k, o in ORDERS.items() if o[0] == 1 and o[1] not in "LC" and dash.dates[k] >= six)
    assert sum(t["quantidade"] for t in d["tendencias"]) == want
    assert all(len(t["mes"]) == 7 for t in d["tendencias"])
    ultimas = d["ultimas_compras"]
    assert dash.ids["O7"] not in [u["id"] for u in ultimas] and len(ultimas) == 8
    assert list(ultimas[0]) == ["id", "data", "fornecedor", "valor", "status", "itens"]
    o9 = [u for u in ultimas if u["id"] == dash.ids["O9"]][0]
    assert (o9["data"], o9["fornecedor"], o9["status"]) == ("10/05/2024", "SEM FORNECEDOR", "A")
    assert all(list(f) == ["idfrn", "nome", "qtd_compras", "valor_total"] for f in d["top_fornecedores"])

    # a start without an end runs to today
    start = today - datetime.timedelta(days=30)
    r = call(dash, "compras.dashboard", {"dataini": start.isoformat()})
    assert r["data"]["periodo"] == f"{start.isoformat()}/{today.isoformat()}"
    assert r["data"]["kpis"] == expected_kpis(dash, start, today)
    assert [(f["idfrn"], f["valor_total"]) for f in r["data"]["top_fornecedores"]] == [
        (FRN_A, 500.0), (FRN_B, 90.0), (None, 10.0)]
    r = call(dash, "compras.dashboard", {"dataini": "2024-01-01", "datafim": "2024-12-31"})
    assert (r["data"]["periodo"], r["data"]["top_fornecedores"]) == (
        "2024-01-01/2024-12-31", [{"idfrn": 0, "nome": "SEM FORNECEDOR", "qtd_compras": 1, "valor_total": 20.0}])

    expect(call(dash, "compras.dashboard_nada"), "invalid_command", "Comando desconhecido: compras.dashboard_nada")
    expect(call(dash, "compras.nada"), "invalid_command", "Comando desconhecido: compras.nada")


def test_consolidated_dashboard_degrades_without_its_tables(pg, migrated_template, server_binary):
    t = clone_when_free(pg, migrated_template)
    srv = velmar.server_for(t, binary=server_binary)
    try:
        srv.start()
        c = velmar.sign_in(srv, t)
        sql(t, "DELETE FROM compras.cmp")
        sql(t, "DELETE FROM compras.cotcao")
        r = call(c, "compras.dashboard")
        expect(r, "success", "Dashboard de compras carregado")
        assert (r["data"]["inteligencia"], r["data"]["ultimas_compras"]) == ([], [])

        sql(t, "INSERT INTO compras.cotcao (idemp, status) VALUES (1, 'A')")
        sql(t, "INSERT INTO compras.cmp (idemp, status, idfrn, dtaemissao, totvlrnota) VALUES (1, 'A', 0,"
               " CURRENT_DATE, 10)")
        sql(t, "ALTER TABLE compras.cotcao RENAME TO cotcao_fora")
        r = call(c, "compras.dashboard")
        expect(r, "success", "Dashboard de compras carregado")
        d = r["data"]
        assert d["cotacoes"] == {"abertas": 0, "fechadas": 0, "total": 0}
        assert [a["tipo"] for a in d["inteligencia"]] == ["sem_fornecedor"]

        sql(t, "ALTER TABLE compras.cmp RENAME TO cmp_fora")
        r = call(c, "compras.dashboard")
        expect(r, "success", "Dashboard de compras carregado")
        d = r["data"]
        assert d["kpis"] == {"pedidos_abertos": 0, "valor_aberto": 0.0, "pedidos_finalizados": 0,
                             "valor_finalizado": 0.0, "pedidos_cancelados": 0, "ticket_medio": 0.0,
                             "fornecedores_ativos": 0}
        assert (d["inteligencia"], d["tendencias"], d["ultimas_compras"], d["top_fornecedores"]) == ([], [], [], [])
        r = call(c, "compras.dashboard_kpis")
        assert r["status"] == "error" and r["message"].startswith("Erro: "), r
        c.close()
        log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in srv.logs_dir.glob("*_server.log"))
        for line in ["[WARNING] compras.dashboard | qtd: ", "[WARNING] compras.dashboard | soma: ",
                     "[WARNING] compras.dashboard | cotacoes: ", "[WARNING] compras.dashboard | tendencias: ",
                     "[WARNING] compras.dashboard | ultimas_compras: ",
                     "[WARNING] compras.dashboard | top_fornecedores: ", "ERRO em compras.dashboard_kpis: "]:
            assert line in log, line
    finally:
        srv.cleanup()
        velmar.drop_tenant(pg, t)
