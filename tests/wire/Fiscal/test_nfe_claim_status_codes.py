"""Hostile checks of the NF-e transmission claim: a status query answered
with a code of the authority that is not the NF-e's situation."""

import pytest

import velmar
from fiscal_docs import NAO_E_SITUACAO
from nfe_fixtures import (ASSINADO, AUTORIZADA, CHAVE, CONSULTAR, TRANSMITIR, assinada, autoridade_nfe,  # noqa
                              env, item, itens, linha, modulo, vez)
from tordix_stub import Answer, Autoridade, ok
from velmar import call


@pytest.mark.parametrize("codigo,motivo", NAO_E_SITUACAO, ids=[c for c, _ in NAO_E_SITUACAO])
def test_nfe_consulta_recusada_nao_solta_a_vez(env, codigo, motivo):
    sefaz = autoridade_nfe()
    env.stub.script("POST", TRANSMITIR, sefaz.registra(Answer(close=True)))
    env.stub.script("POST", CONSULTAR, ok({"cStat": int(codigo), "xMotivo": motivo}), sefaz.consulta())
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item(env, nfe_id)
    assert call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)["data"]["resultado"] == "desconhecido"
    # The client follows the reply: the status query.
    call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    # A second station's change: the authority holds the signed NF-e, so it must be refused.
    outro = velmar.sign_in(env.srv, env.t)
    try:
        mudanca = call(outro, "nfe.item_inserir", {"idnfe": nfe_id, "idprod": 5, "nomeprd": "Porca", "vunit": 3.5})
    finally:
        outro.close()
    # The status query again, now answered with the authorisation.
    call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    assert sefaz.registrados == {CHAVE: ASSINADO}
    row = linha(env, nfe_id)
    assert (row[:4], row[7], itens(env, nfe_id)) == (
        AUTORIZADA[:2] + (Autoridade.protocolo(CHAVE), 100), ASSINADO, ["Parafuso"])
    assert mudanca["status"] == "error", mudanca
    assert vez(env, nfe_id) == []


@pytest.mark.parametrize("codigo", [100, 204])
def test_nfe_erro_do_servico_com_codigo_de_quem_tem_a_nota_nao_solta_a_vez(env, codigo):
    sefaz = autoridade_nfe()
    env.stub.script("POST", TRANSMITIR, sefaz.registra(Answer(json={
        "status": "error", "message": "Falha no serviço", "data": {"cStat": codigo, "xMotivo": "x"}})))
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item(env, nfe_id)
    primeiro = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    outro = velmar.sign_in(env.srv, env.t)
    try:
        mudanca = call(outro, "nfe.item_inserir", {"idnfe": nfe_id, "idprod": 5, "nomeprd": "Porca", "vunit": 3.5})
    finally:
        outro.close()
    call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    row = linha(env, nfe_id)
    assert (row[:4], row[7], itens(env, nfe_id)) == (
        AUTORIZADA[:2] + (Autoridade.protocolo(CHAVE), 100), ASSINADO, ["Parafuso"]), (primeiro, mudanca)
    assert mudanca["status"] == "error", mudanca
