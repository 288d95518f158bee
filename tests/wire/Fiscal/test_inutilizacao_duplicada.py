"""A voiding whose answer was lost, sent again and answered 563 (the
authority already holds the same voiding): the numbers are voided, recorded
with the range as a 102 records them, and the hold goes, under either
wrapper of the service. The NF-e's and the CT-e's."""

import pytest

import cte_fixtures
import velmar
from claim_helpers import CTE_8_12, cte, cte_faixas, cte_modulo, seguradas_cte  # noqa: F401  (fixtures)
from nfe_eventos_fixtures import call, env, eventos_env, linhas  # noqa: F401  (fixtures)
from tordix_stub import Answer, ok

INUTILIZAR_NFE = "/api/v1/nfe/inutilizar"
MOTIVO_563 = "Rejeição: Já existe pedido de Inutilização com a mesma faixa de inutilização"


def limpar(env):
    with env.sql.cursor() as cur:
        cur.execute("DELETE FROM nfe.faixa_em_inutilizacao; DELETE FROM nfe.inutilizacao")


def seguradas(env):
    return linhas(env, "SELECT mod, serie, num_ini, num_fin FROM nfe.faixa_em_inutilizacao ORDER BY num_ini")


# the resend's answer: 563 as the service passes it on
REENVIO = [
    pytest.param(lambda c: ok({"cStat": c, "xMotivo": MOTIVO_563}), id="ok"),
    pytest.param(lambda c: Answer(json={"status": "error", "message": "Falha ao inutilizar",
                                        "data": {"cStat": c, "xMotivo": MOTIVO_563}}), id="falha_do_servico"),
]


@pytest.mark.parametrize("reenvio", REENVIO)
def test_nfe_inutilizacao_reenviada_respondida_563_fica_inutilizada(env, reenvio):
    limpar(env)
    pedido = {"num_inicial": 40, "num_final": 45, "serie": 1, "motivo": "Falha do sistema ao numerar"}
    env.stub.script("POST", INUTILIZAR_NFE, Answer(close=True), reenvio(563))
    r = call(env, "nfe.inutilizar", pedido)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert seguradas(env) == [("55", 1, 40, 45)]

    r = call(env, "nfe.inutilizar", pedido)
    assert r["status"] == "success", r
    assert {k: r["data"][k] for k in ("serie", "num_inicial", "num_final")} == {
        "serie": 1, "num_inicial": 40, "num_final": 45}, r
    assert env.stub.count("POST", INUTILIZAR_NFE) == 2
    assert linhas(env, "SELECT idemp, serie, num_ini, num_fin, cstat, xmotivo FROM nfe.inutilizacao") == [
        (1, 1, 40, 45, 563, MOTIVO_563)]
    assert seguradas(env) == []


@pytest.mark.parametrize("reenvio", [
    pytest.param(lambda c: ok({"cStat": c, "xMotivo": MOTIVO_563}), id="ok"),
    pytest.param(lambda c: Answer(json={"status": "error", "message": "Falha ao inutilizar",
                                        "data": {"cStat": c, "xMotivo": MOTIVO_563}}), id="falha_do_servico"),
])
def test_cte_inutilizacao_reenviada_respondida_563_fica_inutilizada(cte_faixas, reenvio):
    m = cte_faixas
    m.stub.script("POST", cte_fixtures.INUTILIZAR, Answer(close=True), reenvio("563"))
    r = velmar.call(m.c, "cte.inutilizar", CTE_8_12, timeout=30)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert seguradas_cte(m) == [("57", 1, 8, 12)]

    r = velmar.call(m.c, "cte.inutilizar", CTE_8_12, timeout=30)
    assert (r["status"], r["message"]) == ("success", f"Números já inutilizados na SEFAZ (cStat 563): {MOTIVO_563}"), r
    assert m.stub.count("POST", cte_fixtures.INUTILIZAR) == 2
    assert seguradas_cte(m) == []
