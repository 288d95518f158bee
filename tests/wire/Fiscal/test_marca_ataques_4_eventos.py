"""Hostile checks of the NF-e's number voiding beside the authority, fourth
round: the voiding is an event the authority keeps for good, so its refusal is
never a success and an answer nobody heard is never a plain failure."""

import pytest

from nfe_eventos_fixtures import call, env, eventos_env, linha  # noqa: F401  (fixtures)
from tordix_stub import Answer, ok

INUTILIZAR = "/api/v1/nfe/inutilizar"
MOTIVO = "Falha do sistema ao numerar"


def voidings(env):
    # the table comes with the first voiding
    if linha(env, "SELECT to_regclass('nfe.inutilizacao') IS NULL")[0]:
        return 0
    return linha(env, "SELECT count(*) FROM nfe.inutilizacao")[0]


# The service's answer, and what the reply must not be: the authority's
# refusal of a number already used is not a voiding; a closed connection, a
# gateway's 504 page or an empty 200 leave it unknown whether the authority
# voided the numbers.
CASOS = [
    pytest.param(ok({"cStat": 241, "xMotivo": "Rejeição: Um número da faixa já foi utilizado"}, "Processado"),
                 "success", id="recusa_241"),
    pytest.param(ok({"cStat": 563, "xMotivo": "Rejeição: Já existe pedido de inutilização com a mesma faixa"},
                    "Processado"), "success", id="recusa_563"),
    pytest.param(Answer(close=True), "plain_failure", id="fechada_sem_resposta"),
    pytest.param(Answer(status=504, body="<html>Gateway Time-out</html>"), "plain_failure", id="http_504"),
    pytest.param(Answer(status=200, body=b""), "plain_failure", id="200_vazio"),
]


@pytest.mark.xfail(strict=True, reason="MEDIUM: nfe.inutilizar judges the service's status, not the authority's code:"
                   " a refusal (241, 563) is answered success and recorded as a voiding, and an answer nobody heard"
                   " is a plain failure without 'resultado desconhecido'")
@pytest.mark.parametrize("resposta,proibido", CASOS)
def test_inutilizacao_recusada_ou_sem_resposta(env, resposta, proibido):
    env.stub.script("POST", INUTILIZAR, resposta)
    antes = voidings(env)
    r = call(env, "nfe.inutilizar", {"num_inicial": 77, "serie": 1, "motivo": MOTIVO})
    assert env.stub.count("POST", INUTILIZAR) == 1
    assert r["status"] == "error", r
    if proibido == "success":
        # nothing recorded as voided on the authority's refusal
        assert voidings(env) == antes, r
    else:
        assert r["data"].get("resultado") == "desconhecido", r
