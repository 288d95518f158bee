"""Hostile checks of the MDF-e's events beside the authority:
the authority's refusal of a closing is never a success, and an event's
answer nobody heard is never a plain failure."""

import pytest

import velmar
from mdfe_fixtures import (CANCELAR, ENCERRAR, INICIAL_AUTORIZADO, emissao, env, linha, manifesto,  # noqa: F401
                           mdfe_env, q)
from tordix_stub import Answer, ok

call = velmar.call

SEM_RESPOSTA = [
    pytest.param(Answer(close=True), id="fechada_sem_resposta"),
    pytest.param(Answer(status=504, body="<html>Gateway Time-out</html>"), id="http_504"),
    pytest.param(Answer(status=200, body=b""), id="200_vazio"),
]
EVENTOS = [pytest.param("mdfe.cancelar", CANCELAR, id="cancelar"),
           pytest.param("mdfe.encerrar", ENCERRAR, id="encerrar")]


def evento(env, comando, caminho, resposta):
    id_ = manifesto(env, **INICIAL_AUTORIZADO)
    env.stub.script("POST", caminho, resposta)
    r = call(env.c, comando, {"id": id_, "justificativa": "Viagem não realizada"})
    assert env.stub.count("POST", caminho) == 1
    assert linha(env, id_, "situacao") == ("AUTORIZADO",), r
    return r


@pytest.mark.parametrize("resposta", [
    ok({"cStat": 631, "xMotivo": "Rejeição: Duplicidade de evento"}, "Processado"),
    ok({"cStat": 609, "xMotivo": "Rejeição: MDF-e já encerrado"}, "Processado"),
], ids=["631", "609"])
def test_mdfe_encerramento_recusado_nunca_e_sucesso(emissao, resposta):
    r = evento(emissao, "mdfe.encerrar", ENCERRAR, resposta)
    assert r["status"] == "error", r


@pytest.mark.parametrize("comando,caminho", EVENTOS)
@pytest.mark.parametrize("resposta", SEM_RESPOSTA)
def test_mdfe_evento_sem_resposta_e_resultado_desconhecido(emissao, comando, caminho, resposta):
    r = evento(emissao, comando, caminho, resposta)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
