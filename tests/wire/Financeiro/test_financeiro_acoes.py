"""Each "financeiro.*" action answers a failure of its own with its own prefix,
whatever the letter case of the name; the dashboard degrades instead.

One private tenant copy whose titles and payment methods tables are renamed
away, so that every statement over them fails for real.
"""

import pytest

from conftest import family_env
from velmar import call, sql

broken_env = family_env()


@pytest.fixture(scope="module")
def broken(broken_env):
    for statement in ["ALTER TABLE financeiro.tb001 RENAME TO tb001_fora",
                      "ALTER TABLE financeiro.tb003 RENAME TO tb003_fora"]:
        sql(broken_env.tenant, statement)
    return broken_env


@pytest.mark.parametrize("command, data, prefix", [
    ("financeiro.saldo_atual", {}, "Erro: "),
    ("financeiro.contas_receber", {}, "Erro: "),
    ("Financeiro.Contas_Pagar", {}, "Erro: "),
    ("financeiro.fluxo_caixa", {}, "Erro: "),
    ("financeiro.inadimplencia", {}, "Erro: "),
    ("financeiro.receitas_por_categoria", {}, "Erro: "),
    ("financeiro.despesas_por_categoria", {}, "Erro: "),
    ("financeiro.extrato_periodo", {}, "Erro: "),
    ("financeiro.titulos_vencidos", {}, "Erro: "),
    ("financeiro.projecao_pagamentos", {"agrupar_por": "mes"}, "Erro: "),
    ("FINANCEIRO.FRMPGTOLISTAR", {}, "Erro ao listar formas de pagamento: "),
    ("financeiro.frmpgtosalvar", {"nome": "Zqx", "abv": "ZQ"}, "Erro ao salvar forma de pagamento: "),
    ("financeiro.frmpgtoexcluir", {"id": 1}, "Erro ao excluir forma de pagamento: "),
])
def test_failure_answered_with_the_actions_prefix(broken, command, data, prefix):
    r = call(broken, command, data)
    assert r["status"] == "error" and r["message"].startswith(prefix), r
    assert len(r["message"]) > len(prefix), r


def test_dashboard_degrades_instead_of_failing(broken):
    r = call(broken, "financeiro.dashboard", {})
    assert (r["status"], r["message"]) == ("success", "Dashboard financeiro carregado"), r
    assert r["data"]["kpis"]["a_receber"] == 0 and r["data"]["fluxo_caixa"] == [], r
