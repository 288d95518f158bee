"""Stock dashboard ("estoque.dashboard_*") over the wire, on one private copy
of the migrated template for the module; the demo administrator is signed in
to company 1. The demo's products are set inactive and its stock, sales and
receipts moved out of the way; the rows below are written by SQL.

Products of company 1, shared (cost, price, minimum, stored balance, location):
  8101 Alpha    (cat. Ferragens, maker Fab Um)  2, 5, 10,  4, 8801
  8102 Beta                                     1, 3, 10, -2, 8801
  8103 Gama     (cat. Ferragens)                1, 2,  0, 10, 8801
  8104 Delta                                    3, 4,  0,  5, 8899 (no such location)
  8105 Epsilon                                  1, 1,  0,  0, 8801
  8106 Zeta inactive, 8107 Eta of company 3 (not shared): never shown
Exits without location (the stored balance stays): 8103 60 ten days ago,
8101 4 a hundred days ago (and an entry of 5).
"""

import datetime

import pytest

from conftest import family_env
from velmar import call, expect, sql

est_env = family_env()

ALPHA, BETA, GAMA, DELTA, EPSILON, ZETA, ETA = 8101, 8102, 8103, 8104, 8105, 8106, 8107
FRN_A, FRN_B = 8901, 8902


@pytest.fixture(scope="module")
def est(est_env):
    t = est_env.tenant
    for statement in [
        "UPDATE estoque.prdto SET staprod = false",
        "DELETE FROM estoque.mvprd", "DELETE FROM estoque.prdtosald", "DELETE FROM estoque.reserva_pedido",
        "DELETE FROM compras.divergencia_recebimento", "DELETE FROM compras.entrada_itens",
        "DELETE FROM compras.entrada", "UPDATE vendas.vnd SET codemp = 99",
        "INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES (3, 'Outro Grupo', '5', 7)"
        " ON CONFLICT DO NOTHING",
        "INSERT INTO estoque.ctaprd (cod, nome) VALUES (8701, 'Ferragens')",
        "INSERT INTO estoque.fbrcant (cod, nome) VALUES (8711, 'Fab Um')",
        "INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (8801, 1, 'Depósito Central')",
        "INSERT INTO estoque.prdto (cod, codemp, nome, multemp, staprod, codctaprd, codfbrcant, vlrcustounit, vlrvnd,"
        " estmin) VALUES"
        f" ({ALPHA}, 1, 'Alpha', 'T', true, 8701, 8711, 2, 5, 10), ({BETA}, 1, 'Beta', 'T', true, NULL, NULL, 1, 3, 10),"
        f" ({GAMA}, 1, 'Gama', 'T', true, 8701, NULL, 1, 2, 0), ({DELTA}, 1, 'Delta', 'T', true, NULL, NULL, 3, 4, 0),"
        f" ({EPSILON}, 1, 'Epsilon', 'T', true, NULL, NULL, 1, 1, 0),"
        f" ({ZETA}, 1, 'Zeta', 'T', false, NULL, NULL, 1, 1, 50), ({ETA}, 3, 'Eta', 'N', true, NULL, NULL, 1, 1, 50)",
        "INSERT INTO estoque.prdtosald (idemp, codprdto, codlocstq, stqatual) VALUES"
        f" (1, {ALPHA}, 8801, 4), (1, {BETA}, 8801, -2), (1, {GAMA}, 8801, 10), (1, {DELTA}, 8899, 5),"
        f" (1, {EPSILON}, 8801, 0), (1, {ZETA}, 8801, 3), (3, {ETA}, 8801, 1), (1, {ETA}, 8801, 1)",
        "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, dtacad, qtdent, qtdesda) VALUES"
        f" (1, {GAMA}, NULL, CURRENT_DATE - 10, 0, 60), (1, {ALPHA}, NULL, CURRENT_DATE - 100, 0, 4),"
        f" (1, {ALPHA}, NULL, CURRENT_DATE - 100, 5, 0), (3, {DELTA}, NULL, CURRENT_DATE - 1, 0, 99)",
        "INSERT INTO geral.frndor (codemp, cod, nome, nomefnt) VALUES (1, 8901, 'Forn A Ltda', 'Fantasia A'),"
        " (1, 8902, 'Forn B', NULL)",
    ]:
        sql(t, statement)
    for emp, status, day, items in [
        (1, "F", "CURRENT_DATE - 5", [(ALPHA, 8, 80), (GAMA, 3, 15), (DELTA, 1, 5)]),
        (1, "C", "CURRENT_DATE - 5", [(EPSILON, 1, 1000)]),
        (1, "F", "DATE '2024-03-15'", [(BETA, 5, 50)]),
        (1, "F", "DATE '2024-07-01'", [(GAMA, 2, 10)]),
        (2, "F", "CURRENT_DATE", [(ALPHA, 1, 500)]),
    ]:
        vnd = sql(t, f"INSERT INTO vendas.vnd (codemp, stavnd, dtalnc) VALUES (%s, %s, {day}) RETURNING cod",
                  (emp, status))[0][0]
        for prd, qtde, total in items:
            sql(t, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrtot) VALUES (%s, %s, %s, %s)",
                (vnd, prd, qtde, total))
    rec = {}
    for key, status, frn, days, items in [
        ("R1", "C", FRN_A, 60, [(ALPHA, 10, 2)]),
        ("R2", "C", FRN_A, 30, [(ALPHA, 5, 2.5)]),
        ("R3", "C", FRN_B, 20, [(ALPHA, 1, 3), (GAMA, 1, 1)]),
        ("R4", "A", FRN_B, 10, [(ALPHA, 1, 100)]),
        ("R5", "C", FRN_A, 400, [(GAMA, 1, 0.5)]),
    ]:
        rec[key] = sql(t, "INSERT INTO compras.entrada (idemp, status, idfrn, dtaentrada) VALUES (1, %s, %s,"
                          " CURRENT_DATE - %s) RETURNING id", (status, frn, days))[0][0]
        for prd, qtde, vlr in items:
            sql(t, "INSERT INTO compras.entrada_itens (identrada, codprd, orig_desc, qtde, vlrunit) VALUES"
                   " (%s, %s, 'item', %s, %s)", (rec[key], prd, qtde, vlr))
    for emp, pedido, status, hours in [(1, 501, "ATIVA", 2), (1, 502, "ATIVA", 1), (1, 503, "BAIXADA", 3),
                                       (3, 504, "ATIVA", 1)]:
        sql(t, "INSERT INTO estoque.reserva_pedido (idemp, idpedido, codprd, quantidade, status, atualizado_em)"
               " VALUES (%s, %s, %s, %s, %s, NOW() - make_interval(hours => %s))",
            (emp, pedido, ALPHA, pedido - 500 if pedido != 503 else 2, status, hours))
    div = {}
    for key, emp, entrada, prd, hours in [("D1", 1, rec["R2"], ALPHA, 24), ("D2", 1, rec["R3"], GAMA, 1),
                                          ("D3", 3, None, ETA, 1)]:
        div[key] = sql(t, "INSERT INTO compras.divergencia_recebimento (idemp, identrada, codprd, tipo, esperado,"
                          " recebido, diferenca, status, criado_em) VALUES (%s, %s, %s, 'QUANTIDADE', 6, 5, -1,"
                          " 'PENDENTE', NOW() - make_interval(hours => %s)) RETURNING id",
                       (emp, entrada, prd, hours))[0][0]
    est_env.rec, est_env.div = rec, div
    return est_env


def codes(reply, key, code="codprd"):
    assert reply["status"] == "success", reply
    return [r[code] for r in reply["data"][key]]


def test_kpis_categories_and_locations(est):
    r = call(est, "ESTOQUE.Dashboard_KPIs")
    expect(r, "success", "KPIs de estoque carregados", {"kpis": {
        "total_produtos": 5, "produtos_com_estoque": 3, "produtos_zerados": 1, "produtos_negativos": 1,
        "produtos_criticos": 2, "valor_custo_total": 33.0, "valor_venda_total": 60.0, "total_itens_estoque": 19.0,
        "margem_potencial_pct": 45.0}})
    r = call(est, "estoque.dashboard_por_categoria")
    expect(r, "success", "Estoque por categoria carregado", {"categorias": [
        {"categoria": "Ferragens", "qtd_produtos": 2, "total_itens": 14.0, "valor_custo": 18.0, "valor_venda": 40.0,
         "percentual": 54.55},
        {"categoria": "SEM CATEGORIA", "qtd_produtos": 3, "total_itens": 5.0, "valor_custo": 15.0,
         "valor_venda": 20.0, "percentual": 45.45}]})
    r = call(est, "estoque.dashboard_por_local")
    expect(r, "success", "Estoque por local carregado", {"locais": [
        {"codlocal": 8801, "local": "Depósito Central", "qtd_produtos": 4, "total_itens": 14.0, "valor_custo": 18.0,
         "valor_venda": 40.0, "percentual": 54.55},
        {"codlocal": 8899, "local": "SEM LOCAL", "qtd_produtos": 1, "total_itens": 5.0, "valor_custo": 15.0,
         "valor_venda": 20.0, "percentual": 45.45}]})
    r = call(est, "estoque.dashboard_movimentacao")
    expect(r, "success", "Movimentação mensal carregada")
    rows = r["data"]["movimentacao"]
    assert list(rows[0]) == ["ano", "mes", "total_entradas_qtd", "total_saidas_qtd", "total_entradas_valor",
                             "total_saidas_valor", "saldo_periodo"]
    assert (sum(m["total_entradas_qtd"] for m in rows), sum(m["total_saidas_qtd"] for m in rows),
            sum(m["total_saidas_valor"] for m in rows)) == (5.0, 64.0, 68.0)
    expect(call(est, "estoque.dashboard_nada"), "invalid_command", "Comando não reconhecido: estoque.dashboard_nada")


def test_abc_curve_and_its_period(est):
    r = call(est, "estoque.dashboard_curva_abc")
    expect(r, "success", "Curva ABC calculada")
    curva = r["data"]["curva"]
    assert [(c["codprod"], c["percentual"], c["percentual_acumulado"], c["curva"]) for c in curva] == [
        (ALPHA, 80.0, 80.0, "A"), (GAMA, 15.0, 95.0, "B"), (DELTA, 5.0, 100.0, "C")]
    assert list(curva[0]) == ["codprod", "nome", "categoria", "fabricante", "total_qtd_vendida", "valor_total_vendido",
                              "percentual", "percentual_acumulado", "curva", "saldo_atual", "valor_em_estoque"]
    assert (curva[0]["categoria"], curva[0]["fabricante"], curva[0]["total_qtd_vendida"], curva[0]["saldo_atual"],
            curva[0]["valor_em_estoque"], curva[2]["categoria"]) == ("Ferragens", "Fab Um", 8.0, 4.0, 8.0,
                                                                     "SEM CATEGORIA")
    assert r["data"]["resumo"] == {"qtd_a": 1, "valor_a": 80.0, "qtd_b": 1, "valor_b": 15.0, "qtd_c": 1,
                                   "valor_c": 5.0, "total": 3}
    recent = [ALPHA, GAMA, DELTA]
    for data, want in [
        ({"ano": 2024, "mes": 3}, [BETA]),
        ({"ano": "2024"}, [BETA, GAMA]),
        ({"mes": 3}, recent),
        ({"dataini": "2024-03-01", "datafim": "2024-03-31"}, [BETA]),
        ({"dataini": "01/07/2024"}, recent),
        ({"datafim": "2024-03-31T23:00:00"}, [BETA]),
        ({"limit": 1}, [ALPHA]),
    ]:
        assert codes(call(est, "estoque.dashboard_curva_abc", data), "curva", "codprod") == want, data
    r = call(est, "estoque.dashboard_curva_abc", {"dataini": "2023-01-01", "datafim": "2023-12-31"})
    expect(r, "success", "Curva ABC calculada", {"curva": [], "resumo": {
        "qtd_a": 0, "valor_a": 0.0, "qtd_b": 0, "valor_b": 0.0, "qtd_c": 0, "valor_c": 0.0, "total": 0}})
    for bad in ["nope", "2024-02-30", "x' OR '1'='1"]:
        r = call(est, "estoque.dashboard_curva_abc", {"dataini": bad})
        assert r["status"] == "error" and r["message"].startswith("Erro: "), r


def test_critical_idle_top_turnover_and_reorder(est):
    for tipo, want in [(None, [BETA, EPSILON, ALPHA]), ("negativo", [BETA]), (" ZERADO ", [EPSILON]),
                       ("critico", [ALPHA]), ("outro", [BETA, EPSILON, ALPHA])]:
        r = call(est, "estoque.dashboard_criticos", {} if tipo is None else {"tipo": tipo})
        expect(r, "success", "Produtos críticos carregados")
        assert codes(r, "criticos") == want and r["data"]["total"] == len(want), tipo
    row = call(est, "estoque.dashboard_criticos")["data"]["criticos"][0]
    assert row == {"codprd": BETA, "nome": "Beta", "categoria": "SEM CATEGORIA", "fabricante": "", "saldo_atual": -2.0,
                   "estmin": 10.0, "valor_em_estoque": -2.0, "status": "negativo"}

    r = call(est, "estoque.dashboard_sem_movimento")
    expect(r, "success", "Produtos parados há mais de 60 dias")
    assert [(p["codprd"], p["dias_parado"], p["ultimo_movimento"]) for p in r["data"]["parados"]] == [
        (DELTA, 9999, None), (ALPHA, 100, r["data"]["parados"][1]["ultimo_movimento"])]
    assert (r["data"]["total"], r["data"]["dias_filtro"]) == (2, 60)
    assert r["data"]["parados"][0]["valor_parado"] == 15.0
    r = call(est, "estoque.dashboard_sem_movimento", {"dias_sem_movimento": 5, "limit": 2})
    expect(r, "success", "Produtos parados há mais de 5 dias")
    assert codes(r, "parados") == [DELTA, ALPHA]

    r = call(est, "estoque.dashboard_top_estoque")
    expect(r, "success", "Top estoque carregado")
    assert [(p["codprd"], p["valor_custo"], p["valor_venda"], p["margem_pct"]) for p in r["data"]["top"]] == [
        (DELTA, 15.0, 20.0, 25.0), (GAMA, 10.0, 20.0, 50.0), (ALPHA, 8.0, 20.0, 60.0)]

    r = call(est, "estoque.dashboard_giro")
    expect(r, "success", "Giro de estoque calculado")
    assert [(g["codprd"], g["total_saidas_12m"], g["giro"], g["cobertura_dias"], g["classificacao"])
            for g in r["data"]["giro"]] == [(GAMA, 60.0, 6.0, 61.0, "alto"), (ALPHA, 4.0, 1.0, 365.0, "baixo"),
                                            (DELTA, 0.0, 0.0, 9999.0, "parado")]
    assert list(r["data"]["giro"][0]) == ["codprd", "nome", "categoria", "saldo_atual", "total_saidas_12m", "giro",
                                          "cobertura_dias", "classificacao"]
    # turnover always looks at twelve months, whatever period is sent
    r = call(est, "estoque.dashboard_giro", {"apenas_baixo_giro": True, "ano": 2024})
    assert codes(r, "giro") == [ALPHA, DELTA] and r["data"]["total"] == 2

    r = call(est, "estoque.dashboard_reposicao")
    expect(r, "success", "Lista de reposição gerada")
    assert [(p["codprd"], p["saldo_atual"], p["qtd_sugerida"], p["valor_custo_repor"], p["urgencia"])
            for p in r["data"]["reposicao"]] == [(BETA, -2.0, 22.0, 22.0, "critica"), (ALPHA, 4.0, 16.0, 32.0, "media")]
    assert (r["data"]["total_itens"], r["data"]["valor_total_repor"]) == (2, 54.0)
    r = call(est, "estoque.dashboard_top_estoque", {"limit": -1})
    assert r["status"] == "error" and r["message"].startswith("Erro: "), r


def test_suppliers_costs_and_reservations(est):
    r = call(est, "estoque.dashboard_fornecedores")
    expect(r, "success", "Comparativo de fornecedores gerado")
    assert [(f["codprd"], f["nome"], f["idfrn"], f["fornecedor"], f["compras"], f["quantidade"], f["custo_medio"],
             f["menor_custo"], f["maior_custo"]) for f in r["data"]["fornecedores"]] == [
        (ALPHA, "Alpha", FRN_A, "Fantasia A", 2, 15.0, 2.25, 2.0, 2.5),
        (ALPHA, "Alpha", FRN_B, "Forn B", 1, 1.0, 3.0, 3.0, 3.0),
        (GAMA, "Gama", FRN_B, "Forn B", 1, 1.0, 1.0, 1.0, 1.0)]
    assert r["data"]["total_itens"] == 3

    r = call(est, "estoque.dashboard_custos")
    expect(r, "success", "Tendência de custos gerada")
    assert [(c["codprd"], c["custo_atual"], c["custo_anterior"], c["variacao_pct"]) for c in r["data"]["custos"]] == [
        (GAMA, 1.0, 0.5, 100.0), (ALPHA, 3.0, 2.5, 20.0)]
    assert list(r["data"]["custos"][0]) == ["codprd", "nome", "ultima_compra", "custo_atual", "custo_anterior",
                                            "variacao_pct"]

    r = call(est, "estoque.dashboard_reservas")
    expect(r, "success", "Reservas consultadas")
    rows = r["data"]["reservas"]
    assert [(x["idpedido"], x["quantidade"], x["saldo_fisico"], x["saldo_disponivel"]) for x in rows] == [
        (502, 2.0, 4.0, 1.0), (501, 1.0, 4.0, 1.0)]
    assert list(rows[0]) == ["id", "idpedido", "codprd", "nome", "quantidade", "status", "atualizado_em",
                             "saldo_fisico", "saldo_disponivel"]
    for data, want in [({"status": ""}, [502, 501, 503]), ({"status": "", "idpedido": 503}, [503]),
                       ({"status": "baixada"}, []), ({"status": "BAIXADA"}, [503])]:
        got = call(est, "estoque.dashboard_reservas", data)
        assert [x["idpedido"] for x in got["data"]["reservas"]] == want, data
    # the last five answer a failure with the bare message
    r = call(est, "estoque.dashboard_reservas", {"limit": -1})
    assert r["status"] == "error" and not r["message"].startswith("Erro"), r


def test_divergences_and_their_resolution(est):
    d1, d2, d3 = est.div["D1"], est.div["D2"], est.div["D3"]
    r = call(est, "estoque.dashboard_divergencias")
    expect(r, "success", "Divergências consultadas")
    rows = r["data"]["divergencias"]
    assert [(x["id"], x["nome"], x["fornecedor"]) for x in rows] == [(d2, "Gama", "Forn B"), (d1, "Alpha", "Fantasia A")]
    assert list(rows[0]) == ["id", "idcmp", "identrada", "codprd", "nome", "tipo", "esperado", "recebido", "diferenca",
                             "status", "observacao", "criado_em", "fornecedor"]

    for data in [{"id": d2, "status": "aprovada"}, {"id": 0, "status": "ACEITA"}, {"status": "ACEITA"},
                 {"id": d2, "status": " aceita"}, {"id": d2}]:
        expect(call(est, "estoque.dashboard_divergencia_resolver", data), "error", "Informe id e status válido")
    assert sql(est.tenant, "SELECT status FROM compras.divergencia_recebimento WHERE id = %s", (d2,)) == [("PENDENTE",)]

    expect(call(est, "estoque.dashboard_divergencia_resolver", {"id": d1, "status": "aceita", "observacao": "ok"}),
           "success", "Divergência tratada")
    row = sql(est.tenant, "SELECT status, observacao, idusuario_resolucao, resolvido_em IS NOT NULL"
                          " FROM compras.divergencia_recebimento WHERE id = %s", (d1,))
    assert row == [("ACEITA", "ok", est.user_id, True)]
    # another company's divergence, or none at all: not found, left as it was
    for other in (d3, d3 + 1000):
        expect(call(est, "estoque.dashboard_divergencia_resolver", {"id": other, "status": "IGNORADA"}), "error",
               "Divergência não encontrada")
    assert sql(est.tenant, "SELECT status FROM compras.divergencia_recebimento WHERE id = %s", (d3,)) == [("PENDENTE",)]

    assert codes(call(est, "estoque.dashboard_divergencias"), "divergencias", "id") == [d2]
    assert codes(call(est, "estoque.dashboard_divergencias", {"status": "ACEITA"}), "divergencias", "id") == [d1]
    assert codes(call(est, "estoque.dashboard_divergencias", {"status": ""}), "divergencias", "id") == [d2, d1]


def test_a_receipt_confirmed_through_the_commands_reaches_the_dashboard(est):
    # Runs last in the module: the confirmation moves stock.
    oid = call(est, "compras.novo", {"idfrn": FRN_A})["data"]["id"]
    expect(call(est, "compras.item_inserir", {"idcmp": oid, "idprod": DELTA, "qtde": 10, "vlrunit": 3}), "success",
           "Item adicionado", {"id": 1})
    r = call(est, "compras.receber", {"pedido_id": oid, "itens": [{"item_id": 1, "quantidade": 4}]})
    assert r["status"] == "success", r
    rid = r["data"]["entrada_id"]
    r = call(est, "entrada.confirmar", {"id": rid})
    assert r["status"] == "success", r

    rows = [d for d in call(est, "estoque.dashboard_divergencias")["data"]["divergencias"] if d["identrada"] == rid]
    assert [(d["idcmp"], d["codprd"], d["nome"], d["tipo"], d["esperado"], d["recebido"], d["diferenca"],
             d["fornecedor"]) for d in rows] == [(oid, DELTA, "Delta", "QUANTIDADE", 10.0, 4.0, -6.0, "Fantasia A")]
    expect(call(est, "estoque.dashboard_divergencia_resolver", {"id": rows[0]["id"], "status": "Corrigida"}),
           "success", "Divergência tratada")
    assert sql(est.tenant, "SELECT status FROM compras.divergencia_recebimento WHERE id = %s",
               (rows[0]["id"],)) == [("CORRIGIDA",)]
    fornecedores = call(est, "estoque.dashboard_fornecedores")["data"]["fornecedores"]
    assert [(f["compras"], f["quantidade"], f["custo_medio"]) for f in fornecedores
            if (f["codprd"], f["idfrn"]) == (DELTA, FRN_A)] == [(1, 4.0, 3.0)]
