"""Commercial dashboard: the product indicators and the sales by hour,
payment method and seller, on one private copy of the migrated template; the
demo administrator is signed in to company 1.

Three product accounts (50, 30 and 20 sold in March 2025), a cancelled sale
without items, a sale of company 2 holding two of the products, and recent
sales for the stock forecast. Every expected figure is worked out by hand
from the rows below.
"""

import pytest

from conftest import family_env
from velmar import call, expect, sql

prod_env = family_env()

CLI_A, CLI_B, FUN_X, FUN_Y = 9701, 9702, 9711, 9712
DIN, PIX = 9951, 9952
K_BEB, K_LAN, K_DOC = 9901, 9902, 9903
P_SUCO, P_PASTEL, P_BALA = 9801, 9802, 9803
MARCH = {"ano": 2025, "mes": 3}
FM = "DATE_TRUNC('month', CURRENT_DATE)::date"  # first day of the current month


def _sale(t, emp, day, hour, status, cli, fun, frm, total, items):
    cod = sql(t, f"INSERT INTO vendas.vnd (codemp, dtalnc, hrslnc, stavnd, codcli, codfun, idfrmpgto, vlrtotliq)"
                 f" VALUES (%s, {day}, %s, %s, %s, %s, %s, %s) RETURNING cod",
              (emp, hour, status, cli, fun, frm, total))[0][0]
    for prod, qtde, unit in items:
        sql(t, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot) VALUES (%s, %s, %s, %s, %s)",
            (cod, prod, qtde, unit, qtde * unit))
    return cod


@pytest.fixture(scope="module")
def prod(prod_env):
    t = prod_env.tenant
    sql(t, "TRUNCATE vendas.vnditns, vendas.vnd, estoque.prdtosald CASCADE")
    sql(t, "UPDATE estoque.prdto SET staprod = false")
    sql(t, f"INSERT INTO geral.clientes (cod, codemp, nome) VALUES ({CLI_A}, 1, 'Ana'), ({CLI_B}, 1, 'Bia')")
    sql(t, f"INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, {FUN_X}, 'Xavier'), (1, {FUN_Y}, 'Yara')")
    sql(t, f"INSERT INTO financeiro.tb003 (id, nome, abv) VALUES ({DIN}, 'Dinheiro', 'DIN'), ({PIX}, 'Pix', 'PIX')")
    sql(t, "INSERT INTO estoque.ctaprd (cod, codemp, nome, codgrpprd, codsubgrpprd, nomepdvfood) VALUES"
           f" ({K_BEB}, 1, 'Bebidas', 1, 1, 'BEB'), ({K_LAN}, 1, 'Lanches', 1, 2, 'LAN'),"
           f" ({K_DOC}, 1, 'Doces', 2, 1, 'DOC')")
    sql(t, "INSERT INTO estoque.prdto (cod, codemp, nome, codctaprd, vlrcustounit, staprod) VALUES"
           f" ({P_SUCO}, 1, 'Suco', {K_BEB}, 2, true), ({P_PASTEL}, 1, 'Pastel', {K_LAN}, 5, true),"
           f" ({P_BALA}, 1, 'Bala', {K_DOC}, NULL, true)")
    _sale(t, 1, "'2025-03-05'", "2025-03-05 10:15", "F", CLI_A, FUN_X, DIN, 60,
          [(P_SUCO, 5, 10), (P_BALA, 1, 10)])
    _sale(t, 1, "'2025-03-06'", "2025-03-06 14:30", "F", CLI_B, FUN_Y, PIX, 40,
          [(P_PASTEL, 3, 10), (P_BALA, 1, 10)])
    _sale(t, 1, "'2025-03-07'", "2025-03-07 10:45", "C", CLI_A, FUN_X, None, 5, [])
    sql(t, "UPDATE vendas.vnd SET obs = 'desconto 50% à vista' WHERE codemp = 1 AND vlrtotliq = 60")
    _sale(t, 2, "'2025-03-05'", "2025-03-05 10:00", "F", CLI_A, FUN_X, DIN, 20,
          [(P_PASTEL, 1, 10), (P_BALA, 1, 10)])
    # Recent history for the stock forecast: two months of juice, one of pastry;
    # the cancelled sale does not count.
    _sale(t, 1, f"{FM} - 50", None, "F", CLI_A, FUN_X, DIN, 100, [(P_SUCO, 10, 10)])
    _sale(t, 1, f"{FM} - 20", None, "F", CLI_A, FUN_X, DIN, 500, [(P_SUCO, 20, 10), (P_PASTEL, 30, 10)])
    _sale(t, 1, f"{FM} - 20", None, "C", CLI_A, FUN_X, DIN, 9999, [(P_PASTEL, 1000, 10)])
    sql(t, "INSERT INTO estoque.prdtosald (idemp, codprdto, codlocstq, stqatual) VALUES"
           f" (1, {P_SUCO}, 1, 30), (1, {P_SUCO}, 2, 20), (2, {P_SUCO}, 1, 1000), (1, {P_PASTEL}, 1, 15)")
    return prod_env


def _rows(reply, key, *members):
    assert reply["status"] == "success", reply
    return [tuple(r[m] for m in members) for r in reply["data"][key]]


def test_abc_classification(prod):
    r = call(prod, "dashboard.abc_classification", MARCH)
    expect(r, "success", "Classificação ABC carregada com sucesso")
    assert _rows(r, "abc_classificacao", "conta", "valor_total", "percentual_acumulado", "classificacao") == [
        ("Bebidas", 50.0, 50.0, "A"), ("Lanches", 30.0, 80.0, "A"), ("Doces", 20.0, 100.0, "C")]


def test_sales_by_hour_payment_and_seller(prod):
    r = call(prod, "dashboard.vendas_hora_dia", MARCH)
    expect(r, "success", "Vendas por hora do dia carregadas", {"horas": [
        {"hora": 10, "quantidade": 2, "total": 65.0, "ticket_medio": 32.5},
        {"hora": 14, "quantidade": 1, "total": 40.0, "ticket_medio": 40.0}]})
    r = call(prod, "dashboard.vendas_forma_pagamento", MARCH)
    expect(r, "success", "Vendas por forma de pagamento carregadas")
    assert _rows(r, "formas_pagamento", "forma_pagamento", "sigla", "quantidade_pedidos", "total") == [
        ("Dinheiro", "DIN", 1, 60.0), ("Pix", "PIX", 1, 40.0), ("NÃO INFORMADO", None, 1, 5.0)]
    r = call(prod, "dashboard.performance_vendedores", {"ano": 2025})
    assert _rows(r, "vendedores", "vendedor", "total_pedidos", "valor_total", "ticket_medio") == [
        ("Xavier", 2, 65.0, 32.5), ("Yara", 1, 40.0, 40.0)]
    r = call(prod, "dashboard.metas_vendedores", MARCH)
    expect(r, "success", "Metas de vendedores carregadas",
           {"vendedores": [{"vendedor": "Xavier", "total": 65.0}, {"vendedor": "Yara", "total": 40.0}]})


def test_top_products(prod):
    r = call(prod, "dashboard.produtos_top", MARCH)
    expect(r, "success", "Top 10 produtos carregados")
    assert r["data"]["total_produtos"] == 3
    suco = r["data"]["produtos"][0]
    assert {k: suco[k] for k in ("cod", "produto", "grupo", "subgrupo", "total_pedidos", "quantidade_vendida",
                                 "valor_total", "preco_medio", "custo_medio", "margem_bruta",
                                 "margem_percentual", "clientes_distintos")} == {
        "cod": P_SUCO, "produto": "Suco", "grupo": "1 - Bebidas", "subgrupo": "1.1 - Bebidas",
        "total_pedidos": 1, "quantidade_vendida": 5.0, "valor_total": 50.0, "preco_medio": 10.0,
        "custo_medio": 2.0, "margem_bruta": 40.0, "margem_percentual": 80.0, "clientes_distintos": 1}
    orders = [
        ("quantidade", [P_SUCO, P_PASTEL, P_BALA]),
        ("valor", [P_SUCO, P_PASTEL, P_BALA]),
        ("clientes", [P_BALA, P_SUCO, P_PASTEL]),
        ("pedidos", [P_BALA, P_SUCO, P_PASTEL]),
        ("MARGEM", [P_BALA, P_SUCO, P_PASTEL]),  # 100 (no cost), 80, 50
        ("preco", [P_SUCO, P_PASTEL, P_BALA]),  # unknown word: by quantity
    ]
    for word, expected in orders:
        r = call(prod, "dashboard.produtos_top", {**MARCH, "ordenar_por": word})
        assert [p["cod"] for p in r["data"]["produtos"]] == expected, word
    r = call(prod, "dashboard.produtos_top", {**MARCH, "limit": 2, "incluir_cancelados": True})
    expect(r, "success", "Top 2 produtos carregados")
    assert r["data"]["total_produtos"] == 2


def test_sales_per_product_and_its_filters(prod):
    def codes(extra):
        r = call(prod, "dashboard.vendas_produto", {**MARCH, **extra})
        expect(r, "success", "Vendas por produto carregadas")
        return [(p["cod"], p["total_vendido"]) for p in r["data"]["produtos"]]

    cases = [
        ({}, [(P_SUCO, 50.0), (P_PASTEL, 30.0), (P_BALA, 20.0)]),
        ({"produto_nome": "past"}, [(P_PASTEL, 30.0)]),
        ({"tem_produto_especifico": P_PASTEL}, [(P_PASTEL, 30.0), (P_BALA, 10.0)]),
        ({"tem_produto_especifico": "abc"}, [(P_SUCO, 50.0), (P_PASTEL, 30.0), (P_BALA, 20.0)]),
        ({"quantidade_min": 3}, [(P_SUCO, 50.0), (P_PASTEL, 30.0)]),
        ({"valor_min": 25}, [(P_SUCO, 50.0), (P_PASTEL, 30.0)]),  # item value strictly above
        ({"cliente_nome": "O'Brien"}, []),  # tests the account name here; the quote stays inside the value
        ({"obs_like": "50%"}, [(P_SUCO, 50.0), (P_BALA, 10.0)]),
        ({"codfun_not": FUN_Y}, [(P_SUCO, 50.0), (P_BALA, 10.0)]),
        ({"stavnd_not": "F"}, []),
        ({"valor_maior_que": 50}, [(P_SUCO, 50.0), (P_BALA, 10.0)]),
        ({"valor_menor_que": 50}, [(P_PASTEL, 30.0), (P_BALA, 10.0)]),
        ({"itens_menor_que": 2}, []),
        ({"dia": 6}, [(P_PASTEL, 30.0), (P_BALA, 10.0)]),
        ({"mes_ano": "2025-03-01", "limit": 1}, [(P_SUCO, 50.0)]),
        ({"array_filtros": True}, [(P_SUCO, 50.0), (P_PASTEL, 30.0), (P_BALA, 20.0)]),  # no array key given
        ({"lat_ref": 0, "lon_ref": -46.6, "distancia_max_km": 10}, [(P_SUCO, 50.0), (P_PASTEL, 30.0),
                                                                    (P_BALA, 20.0)]),
    ]
    for extra, expected in cases:
        assert codes(extra) == expected, extra
    # The columns these keys name are not kept: the statement is refused as a whole.
    for extra in ({"json_filtros": {"cor'); DROP TABLE vendas.vnd; --": "azul"}}, {"margem_min": 0},
                  {"array_filtros": True, "array_contem": "vip"}):
        r = call(prod, "dashboard.vendas_produto", {**MARCH, **extra})
        assert r["status"] == "error" and r["message"].startswith("Erro ao carregar vendas por produto: "), r
    assert sql(prod.tenant, "SELECT COUNT(*) FROM vendas.vnd")[0][0] == 7


def test_categories_mix_and_seasonality(prod):
    by_level = [
        (None, "subgrupo", [(1, "2.1 - Doces", 100.0), (1, "1.1 - Bebidas", 60.0), (2, "1.2 - Lanches", 40.0)]),
        ("GRUPO", "grupo", [(2, "2 - Doces", 100.0), (1, "1 - Bebidas", 60.0), (1, "1 - Lanches", 40.0)]),
        ("conta", "conta", [(K_DOC, f"2.1.{K_DOC} - Doces", 100.0), (K_BEB, f"1.1.{K_BEB} - Bebidas", 60.0),
                            (K_LAN, f"1.2.{K_LAN} - Lanches", 40.0)]),
    ]
    for nivel, used, expected in by_level:
        data = dict(MARCH, **({"nivel": nivel} if nivel else {}))
        r = call(prod, "dashboard.vendas_categoria", data)
        expect(r, "success", "Vendas por categoria carregadas com sucesso")
        assert r["data"]["nivel"] == used
        assert _rows(r, "categorias", "codigo", "categoria", "total_vendas") == expected, nivel

    r = call(prod, "dashboard.mix_produtos", MARCH)
    expect(r, "success", "Mix de produtos carregado com sucesso")
    assert _rows(r, "mix", "cod_conta", "nome_pdv", "total_produtos", "quantidade_vendida", "valor_vendido",
                 "percentual_quantidade", "percentual_valor") == [
        (K_BEB, "BEB", 1, 5.0, 50.0, 50.0, 50.0), (K_LAN, "LAN", 1, 3.0, 30.0, 30.0, 30.0),
        (K_DOC, "DOC", 1, 2.0, 20.0, 20.0, 20.0)]

    r = call(prod, "dashboard.sazonalidade", {"ano": 2025})
    expect(r, "success", "Sazonalidade carregada")
    assert _rows(r, "sazonalidade", "mes", "grupo", "total_pedidos", "total_vendas") == [
        (3, "Doces", 2, 100.0), (3, "Bebidas", 1, 60.0), (3, "Lanches", 1, 40.0)]


def test_related_products_and_stock_forecast(prod):
    # Company 2's sale also holds pastry and candy: it must not count.
    r = call(prod, "dashboard.produtos_relacionados", {"codproduto": P_BALA})
    expect(r, "success", "Produtos relacionados carregados")
    assert _rows(r, "produtos_relacionados", "cod", "categoria", "vezes_comprados_juntos", "valor_total") == [
        (P_SUCO, "Bebidas", 1, 50.0), (P_PASTEL, "Lanches", 1, 30.0)]

    r = call(prod, "dashboard.previsao_estoque")
    expect(r, "success", "Previsão de estoque carregada")
    # Juice: stock 30 + 20 over the moving averages 10 and 15 (12.5): 120 days;
    # pastry: 15 over 30: 15 days; candy: no stock, no sales.
    assert _rows(r, "previsao_estoque", "cod", "estoque_atual", "media_vendas_3_meses", "dias_estoque") == [
        (K_DOC, 0.0, 0.0, 0.0), (K_LAN, 15.0, 30.0, 15.0), (K_BEB, 50.0, 12.5, 120.0)]
