"""Commercial dashboard ("dashboard.*") over the wire, on one private copy of
the migrated template; the demo administrator is signed in to company 1.

Sales of March 2025 (and one of another company) are written by SQL; the
expected figures are worked out from SALES below.
"""

import pytest

from conftest import family_env
from velmar import call, expect, sql

dash_env = family_env()

CLI_A, CLI_B, FUN_X = 9701, 9702, 9711
# key: (company, date, status, customer, seller, sale type, net total)
SALES = {
    "S1": (1, "2025-03-05", "F", CLI_A, FUN_X, 1, 100),
    "S2": (1, "2025-03-10", "O", CLI_B, FUN_X, 4, 50),
    "S3": (1, "2025-03-12", "A", CLI_A, None, 5, 30),
    "S4": (1, "2025-04-02", "F", CLI_B, FUN_X, 1, 70),
    "S5": (3, "2025-03-05", "F", CLI_A, FUN_X, 1, 999),
}


@pytest.fixture(scope="module")
def dash(dash_env):
    t = dash_env.tenant
    sql(t, "DELETE FROM vendas.vnditns")
    sql(t, "DELETE FROM vendas.vnd")
    sql(t, f"INSERT INTO geral.clientes (cod, codemp, nome) VALUES ({CLI_A}, 1, 'Ana'), ({CLI_B}, 1, 'Bia')")
    sql(t, f"INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, {FUN_X}, 'Xavier')")
    for emp, day, status, cli, fun, tipo, total in SALES.values():
        sql(t, "INSERT INTO vendas.vnd (codemp, dtalnc, stavnd, codcli, codfun, idtipvnd, vlrtotliq)"
               " VALUES (%s, %s, %s, %s, %s, %s, %s)", (emp, day, status, cli, fun, tipo, total))
    return dash_env


MARCH = {"ano": 2025, "mes": 3}


def test_request_rules(dash):
    refused = [
        ("dashboard.status", {"dataini": "2025-03-10", "datafim": "2025-03-01"}, "Parâmetros de data inválidos"),
        ("dashboard.vendas_mensais", {"dataini": "2022-01-01", "datafim": "2024-12-31"},
         "Parâmetros não atendem às regras de negócio"),
        ("dashboard.top_clientes", {"limit": 0}, "Parâmetros não atendem às regras de negócio"),
        ("dashboard.top_clientes", {"limit": 101}, "Parâmetros não atendem às regras de negócio"),
        ("dashboard.kpis", {"valor_minimo": -1}, "Parâmetros não atendem às regras de negócio"),
    ]
    for command, data, message in refused:
        expect(call(dash, command, data), "error", message)
    expect(call(dash, "dashboard.nada"), "invalid_command", "Comando não reconhecido: dashboard.nada")
    # arrays and null pass the request dump
    r = call(dash, "dashboard.status", {**MARCH, "codcli_list": [CLI_A], "obs": None})
    expect(r, "success", "Status carregados")
    assert [(s["stavnd"], s["qtd"], s["total"]) for s in r["data"]["status"]] == [("A", 1, 30.0), ("F", 1, 100.0)]


def test_reserved_indicators(dash):
    for command, message in [("dashboard.vendas_regiao", "Vendas por região - Implementar"),
                             ("dashboard.devolucoes", "Devoluções - Implementar"),
                             ("dashboard.comissoes", "Comissões - Implementar"),
                             ("dashboard.margem_lucro", "Margem de lucro - Implementar"),
                             ("dashboard.previsao_vendas", "Previsão de vendas - Implementar"),
                             ("dashboard.comparativo_periodos", "Comparativo de períodos - Implementar"),
                             ("dashboard.funil_vendas", "Funil de vendas - Implementar"),
                             ("dashboard.retencao_clientes", "Retenção de clientes - Implementar"),
                             ("dashboard.ltv", "LTV - Implementar"),
                             ("dashboard.cohort_analysis", "Análise de Coorte - Implementar"),
                             ("DASHBOARD.RFV", "RFV - Implementar")]:
        expect(call(dash, command), "success", message, {})


def test_filters(dash):
    def status(data):
        r = call(dash, "dashboard.status", data)
        assert r["status"] == "success", (data, r)
        return {s["stavnd"]: s["qtd"] for s in r["data"]["status"]}

    cases = [
        (MARCH, {"A": 1, "F": 1, "O": 1}),
        ({}, {}),  # the current month by default
        ({**MARCH, "stavnd": "F' OR '1'='1"}, {}),
        ({**MARCH, "stavnd_list": [1, "A"]}, {"A": 1}),
        ({"ano": 2025, "trimestre": 5}, {}),  # ignored by the common filters, not by the date part
        ({"ano": 2025, "dia_semana": 0}, {"A": 1, "F": 2, "O": 1}),
        ({"dataini": "2025-03-06", "datafim": "31/03/2025"}, {"A": 1, "O": 1}),
        ({**MARCH, "valor_minimo": 40}, {"F": 1, "O": 1}),
        ({**MARCH, "codfun": FUN_X}, {"F": 1, "O": 1}),
    ]
    for data, expected in cases:
        assert status(data) == expected, data


def test_indicators(dash):
    r = call(dash, "dashboard.top_clientes", {"ano": 2025})
    expect(r, "success", "Top clientes carregados",
           {"clientes": [{"cliente": "Ana", "total": 130.0}, {"cliente": "Bia", "total": 120.0}]})
    r = call(dash, "dashboard.vendas_canal", MARCH)
    expect(r, "success", "Vendas por canal carregadas", {"canais": [
        {"canal": "Venda", "quantidade": 1, "total": 100.0}, {"canal": "Outros", "quantidade": 1, "total": 50.0},
        {"canal": "Outros", "quantidade": 1, "total": 30.0}]})
    r = call(dash, "dashboard.vendas_mensais")  # no period: all dates of the company
    expect(r, "success", "Vendas mensais carregadas com sucesso")
    assert [(m["periodo"], m["quantidade"], m["total"]) for m in r["data"]["dados"]] == [
        ("03/2025", 3, 180.0), ("04/2025", 1, 70.0)]
    r = call(dash, "dashboard.orcamentos")
    expect(r, "success", "Orçamentos carregados com sucesso")
    assert r["data"]["totais"]["total_orcamentos"] == 1
    assert [o["numero_orcamento"] for o in r["data"]["orcamentos"]] and r["data"]["total_registros"] == 1
    expect(call(dash, "dashboard.produtos_relacionados"), "error", "Parâmetro codproduto é obrigatório")
    expect(call(dash, "dashboard.produtos_relacionados", {"codproduto": 424242}), "success",
           "Produtos relacionados carregados", {"produtos_relacionados": []})
