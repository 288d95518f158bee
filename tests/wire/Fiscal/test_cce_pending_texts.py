"""Hostile checks of correction letters in flight: two texts sent under one
pending sequence, both answers lost, then settled by something that does not
say which text the authority holds (a 573, a status answer without the
event's text): no text is recorded until an answer names it."""

import pytest

from nfe_eventos_fixtures import (CCE, CHAVE, CONSULTAR, CORRECAO, OUTRA, TERCEIRA, call, carta, env,  # noqa: F401
                                  eventos_da_autoridade, eventos_env, listadas, nova_nfe)
from tordix_stub import Answer, CCeAutoridade


@pytest.mark.parametrize("assenta", ["proxima_carta", "nfe.atualizar_status"])
def test_cce_primeira_registrada_segunda_duplicada_sem_resposta(env, assenta):
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    # letter 1 registered, answer lost; letter 2 (same pending sequence) a duplicate at the authority, answer lost
    env.stub.script("POST", CCE, sefaz.perde_resposta(), sefaz.registra_e_responde(Answer(close=True)),
                    sefaz.responde())
    env.stub.script("POST", CONSULTAR, eventos_da_autoridade(sefaz))
    assert carta(env, nfe_id)["data"]["pendente"] is True
    assert carta(env, nfe_id, OUTRA)["data"]["pendente"] is True
    assert sefaz.registradas == {(CHAVE, 1): CORRECAO}
    if assenta == "proxima_carta":
        carta(env, nfe_id, TERCEIRA)
    else:
        call(env, assenta, {"nfe_id": nfe_id})
    registradas = {n: sefaz.registradas[(CHAVE, n)] for n in sefaz.sequencias(CHAVE)}
    # Whatever the server recorded as registered ("135") is what the authority holds.
    assert {n: texto for n, texto, s in listadas(env, nfe_id) if s == "135"}.items() <= registradas.items(), (
        listadas(env, nfe_id), registradas)
    assert listadas(env, nfe_id)[0] == (1, "", "INCERTA")
    # The authority's answer naming the text settles it.
    env.stub.script("POST", CONSULTAR, eventos_da_autoridade(sefaz, com_texto=True))
    call(env, "nfe.consultar", {"nfe_id": nfe_id})
    assert {n: texto for n, texto, s in listadas(env, nfe_id) if s == "135"} == registradas, listadas(env, nfe_id)
