"""Module "tributacaomensal": the company's monthly Simples Nacional and ISS
settings with the history of every save.

One private copy of the migrated tenant (the migration creates both tables)
and one server signed in to company 1; every test starts without settings.
"""

import pytest

import velmar
from conftest import family_env
from velmar import call, expect

trib_env = family_env(migrated=True)

ROTEAR = "Erro ao rotear comando: "
COMPETENCIA_INVALIDA = "Competência inválida. Informe no formato AAAA-MM"
CONFIG_KEYS = ["id", "idemp", "competencia", "aliquota_efetiva_simples", "percentual_iss", "regime_retencao",
               "validade_inicial", "validade_final", "fonte", "observacao", "criado_por", "criado_em",
               "atualizado_por", "atualizado_em"]
BASE = {"aliquota_efetiva_simples": 6, "percentual_iss": 2, "fonte": "Contabilidade"}


@pytest.fixture
def c(trib_env):
    velmar.sql(trib_env.tenant, "DELETE FROM fiscal.config_tributaria_mensal")
    velmar.sql(trib_env.tenant, "DELETE FROM fiscal.config_tributaria_mensal_historico")
    return trib_env


def salvar(c, **data):
    return call(c, "tributacaomensal.salvar", dict(BASE, **data))


def counts(c):
    return velmar.sql(c.tenant, "SELECT (SELECT COUNT(*) FROM fiscal.config_tributaria_mensal),"
                                " (SELECT COUNT(*) FROM fiscal.config_tributaria_mensal_historico)")[0]


def test_competence_forms_and_default_validity(c):
    expect(salvar(c, competencia="2024-07"), "success", "Configuração tributária mensal salva",
           {"competencia": "2024-07"})
    for form in ("2024-07", "2024-07-01"):
        r = call(c, "tributacaomensal.obter", competencia=form)
        expect(r, "success", "Configuração tributária encontrada")
        assert list(r["data"]) == ["config", "status_config"] and r["data"]["status_config"] == "ATUALIZADA"
        cfg = r["data"]["config"]
        assert list(cfg) == CONFIG_KEYS
        assert (cfg["competencia"], cfg["validade_inicial"], cfg["validade_final"], cfg["idemp"]) == (
            "2024-07", "2024-07-01", "2024-07-31", 1)
    for command in ("tributacaomensal.obter", "tributacaomensal.salvar"):
        expect(call(c, command, dict(BASE, competencia="07/2024")), "error", ROTEAR + COMPETENCIA_INVALIDA)
    assert counts(c) == (1, 1)


@pytest.mark.parametrize("competencia,inicial,final", [
    ("2024-02", "2024-02-01", "2024-02-29"),  # leap year
    ("2023-02", "2023-02-01", "2023-02-28"),
    ("2100-02", "2100-02-01", "2100-02-28"),  # a century is no leap year unless divisible by 400
    ("2024-12", "2024-12-01", "2024-12-31"),
])
def test_last_day_of_the_month(c, competencia, inicial, final):
    assert salvar(c, competencia=competencia)["status"] == "success"
    assert velmar.sql(c.tenant, "SELECT validade_inicial::text, validade_final::text"
                                " FROM fiscal.config_tributaria_mensal") == [(inicial, final)]


@pytest.mark.parametrize("request_data,message", [
    ({"aliquota_efetiva_simples": None}, "Alíquota efetiva do Simples inválida"),
    ({"aliquota_efetiva_simples": 100.01}, "Alíquota efetiva do Simples inválida"),
    ({"aliquota_efetiva_simples": -1, "percentual_iss": -1, "fonte": ""}, "Alíquota efetiva do Simples inválida"),
    ({"percentual_iss": "abc", "fonte": ""}, "Percentual de ISS inválido"),
    ({"percentual_iss": -0.5}, "Percentual de ISS inválido"),
    ({"fonte": "   ", "regime_retencao": "X"}, "Informe a fonte da configuração, por exemplo: Contabilidade"),
    ({"regime_retencao": "RETER"}, "Regime de retenção inválido"),
    ({"competencia": "2024-13"}, None),  # the month does not exist
    ({"validade_inicial": "2024-07-20", "validade_final": "2024-07-10"}, None),  # refused by the database
], ids=["simples_missing", "simples_above", "simples_first", "iss_text", "iss_negative", "fonte", "regime",
        "month_13", "validity_reversed"])
def test_refused_saves_write_nothing(c, request_data, message):
    data = dict(BASE, competencia="2024-07")
    data.update(request_data)
    data = {k: v for k, v in data.items() if v is not None}  # None: the member is left out
    r = call(c, "tributacaomensal.salvar", data)
    if message:
        expect(r, "error", ROTEAR + message)
    else:
        assert r["status"] == "error" and r["message"].startswith(ROTEAR) and len(r["message"]) > len(ROTEAR), r
    assert counts(c) == (0, 0)


def test_accepted_values(c):
    # The bounds 0 and 100, a rate with a decimal comma, a regime in any case.
    r = salvar(c, competencia="2024-08", aliquota_efetiva_simples=0, percentual_iss="2,5",
               regime_retencao="reter_tomador", fonte="  Contabilidade  ", observacao=" nota ")
    assert r["status"] == "success", r
    salvar(c, competencia="2024-09", aliquota_efetiva_simples=100, percentual_iss=100)
    assert velmar.sql(c.tenant, "SELECT to_char(competencia, 'YYYY-MM'), aliquota_efetiva_simples::text,"
                                " percentual_iss::text, regime_retencao, fonte, observacao"
                                " FROM fiscal.config_tributaria_mensal ORDER BY competencia") == [
        ("2024-08", "0.0000", "2.5000", "RETER_TOMADOR", "Contabilidade", "nota"),
        ("2024-09", "100.0000", "100.0000", "NAO_RETER", "Contabilidade", ""),
    ]


def test_save_again_updates_the_month_and_adds_history(c):
    salvar(c, competencia="2024-07", percentual_iss=2, observacao="primeira")
    first = velmar.sql(c.tenant, "SELECT id, criado_em FROM fiscal.config_tributaria_mensal")[0]
    velmar.sql(c.tenant, "UPDATE fiscal.config_tributaria_mensal SET criado_por = 999")
    salvar(c, competencia="2024-07-01", percentual_iss=3.25, regime_retencao="RETER_INTERMEDIARIO",
           observacao="segunda")
    rows = velmar.sql(c.tenant, "SELECT id, criado_em, criado_por, atualizado_por, percentual_iss::text,"
                                " regime_retencao, observacao, atualizado_em >= criado_em"
                                " FROM fiscal.config_tributaria_mensal")
    assert rows == [(first[0], first[1], 999, c.user_id, "3.2500", "RETER_INTERMEDIARIO", "segunda", True)]
    hist = velmar.sql(c.tenant, "SELECT config_id, idemp, to_char(competencia, 'YYYY-MM'), percentual_iss::text,"
                                " regime_retencao, observacao, alterado_por"
                                " FROM fiscal.config_tributaria_mensal_historico ORDER BY id")
    assert hist == [(first[0], 1, "2024-07", "2.0000", "NAO_RETER", "primeira", c.user_id),
                    (first[0], 1, "2024-07", "3.2500", "RETER_INTERMEDIARIO", "segunda", c.user_id)]


def test_listing_holds_the_36_newest_months_of_the_company(c):
    velmar.sql(c.tenant,
               "INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples,"
               " percentual_iss, validade_inicial, validade_final, fonte)"
               " SELECT 1, m::date, 6, 2, m::date, (m + interval '1 month - 1 day')::date, 'Contabilidade'"
               " FROM generate_series('2021-01-01'::date, '2024-04-01'::date, interval '1 month') m")
    velmar.sql(c.tenant,
               "INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples,"
               " percentual_iss, validade_inicial, validade_final, fonte)"
               " VALUES (2, '2030-01-01', 1, 1, '2030-01-01', '2030-01-31', 'Outra empresa')")
    r = call(c, "tributacaomensal.listar")
    expect(r, "success", "Histórico mensal carregado")
    items = r["data"]["items"]
    assert [i["competencia"] for i in items][:2] == ["2024-04", "2024-03"] and len(items) == 36
    assert items[-1]["competencia"] == "2021-05"
    assert list(items[0]) == ["id", "competencia", "aliquota_efetiva_simples", "percentual_iss", "regime_retencao",
                              "validade_inicial", "validade_final", "fonte", "observacao", "atualizado_em"]
    assert (items[0]["percentual_iss"], items[0]["validade_final"]) == (2.0, "2024-04-30")


def test_obter_without_settings(c):
    expect(call(c, "tributacaomensal.obter", competencia="2031-05"), "success",
           "Configuração tributária não informada para esta competência",
           {"status_config": "DESATUALIZADA", "competencia": "2031-05", "primeira_nfse_pendente": True})


def test_unknown_command(c):
    expect(call(c, "tributacaomensal.Apagar"), "invalid_command", "Comando não reconhecido: tributacaomensal.Apagar")
