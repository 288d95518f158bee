"""Hostile checks of the NF-e transmission claim: the server
killed after the authority's answer (its write cut, its COMMIT run with the
reply lost, or never run), then the client following the server's texts;
and what a lost reply to that COMMIT is answered; a denial answered to the
status queries after a transmission whose outcome is unknown."""

import pytest

import velmar
from emissao_morta import PASSOS, esperar_corte, morta_no_passo, resposta_no_passo
from nfe_fixtures import (ASSINADO, AUTORIZADA, CHAVE, CONSULTAR, PROT, TRANSMITIR, assinada,  # noqa
                              autoridade_nfe, env, indice, item, itens, linha, modulo, q, vez)
from tordix_stub import Answer, Autoridade, ok
from velmar import call

# The claim's removal, the last statement of the transaction that writes the answer.
REGISTRO = r"^DELETE FROM nfe\.transmissao_vez\s+WHERE .*dono"


@pytest.mark.parametrize("passo", list(PASSOS))
def test_nfe_servidor_morto_apos_a_resposta_o_cliente_segue_os_textos(env, make_server, passo):
    sefaz = autoridade_nfe()
    env.stub.script("POST", TRANSMITIR, sefaz.registra())
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item(env, nfe_id)
    morta_no_passo(make_server, env.t, env.stub.url, {"command": "nfe.transmitir", "data": {"nfe_id": nfe_id}},
                   esperar_corte, PASSOS[passo](REGISTRO))
    outro = velmar.sign_in(env.srv, env.t)
    try:
        mudanca = call(outro, "nfe.item_inserir", {"idnfe": nfe_id, "idprod": 5, "nomeprd": "Porca", "vunit": 3.5})
    finally:
        outro.close()
    q(env, "UPDATE nfe.transmissao_vez SET desde = now() - interval '1 hour' WHERE idnfe = %s", (nfe_id,))
    reenvio = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    consulta = call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    assert sefaz.registrados == {CHAVE: ASSINADO}
    row = linha(env, nfe_id)
    assert (row[:4], row[7], itens(env, nfe_id)) == (
        AUTORIZADA[:2] + (Autoridade.protocolo(CHAVE), 100), ASSINADO, ["Parafuso"]), (mudanca, reenvio, consulta)
    assert vez(env, nfe_id) == []
    assert env.stub.count("POST", TRANSMITIR) == 1


def test_nfe_commit_do_resultado_sem_resposta_nao_e_dito_nao_registrado(env, make_server):
    sefaz = autoridade_nfe()
    env.stub.script("POST", TRANSMITIR, sefaz.registra())
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item(env, nfe_id)
    r = resposta_no_passo(make_server, env.t, env.stub.url, {"command": "nfe.transmitir", "data": {"nfe_id": nfe_id}},
                          PASSOS["commit_perdido"](REGISTRO))
    assert linha(env, nfe_id)[:2] == AUTORIZADA[:2]
    assert "não foi registrado" not in r["message"], r


# A denial answered to either status query after a transmission whose outcome
# is unknown: recorded 'Denegada' with key and protocol, as the transmission
# records it, the claim gone, never changed nor sent again.
@pytest.mark.parametrize("consulta", ["nfe.atualizar_status", "nfe.consultar"])
def test_nfe_consulta_denegada_apos_transmissao_sem_resultado(env, consulta):
    motivo = "Uso Denegado: Irregularidade fiscal do destinatário"
    env.stub.script("POST", TRANSMITIR, Answer(close=True))
    env.stub.script("POST", CONSULTAR, ok({"cStat": 302, "chNFe": CHAVE, "nProt": PROT, "xMotivo": motivo},
                                          "Consultado"))
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item(env, nfe_id)
    assert call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)["data"]["resultado"] == "desconhecido"
    r = call(env.c, consulta, nfe_id=nfe_id, timeout=30)
    assert (r["status"], r["data"]["situacao"]) == ("success", "Denegada"), r
    assert linha(env, nfe_id)[:5] == ("Denegada", CHAVE, PROT, 302, motivo), r
    assert (vez(env, nfe_id), indice(env, nfe_id)[0]) == ([], "DENEGADO"), r
    mudanca = call(env.c, "nfe.item_inserir", {"idnfe": nfe_id, "idprod": 5, "nomeprd": "Porca", "vunit": 3.5})
    reenvio = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    assert (mudanca["status"], reenvio["status"]) == ("error", "error"), (mudanca, reenvio)
    assert (itens(env, nfe_id), env.stub.count("POST", TRANSMITIR)) == (["Parafuso"], 1)
