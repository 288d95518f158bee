"""Hostile checks of the CT-e beside the authority: the server
killed at each step of an emission, then the client following the server's
texts; a lost reply to the outcome's COMMIT; a cancellation whose answer is
lost, whose outcome cannot be written (the tenant database cut), that names
another CT-e's key, or that lands while the emission is at the authority; a
denial answered to the status query after a send whose outcome is unknown."""

import dataclasses

import pytest

from emissao_morta import PASSOS, esperar_corte, morta_no_passo, resposta_no_passo
from cte_fixtures import (CANCELAR, CHAVE, CONSULTAR, DOCUMENTO, ENVIAR, GERAR, autoridade_cte, call,  # noqa: F401
                          com_indice, completo, durante_o_envio, em, env, estado, gerada, gerar_xml, indice_status,
                          modulo, q, registrado_pela_consulta)
from pg_fault_proxy import FaultProxy
from tordix_stub import Answer, Porta, ok

import velmar

# The statement that writes the emission's outcome.
REGISTRO = r"^UPDATE cte\.cte\s+SET chave_acesso = CASE"
OUTRA_CHAVE = CHAVE[:-9] + "876543219"
CANCELAMENTO = ok({"cStat": "101", "nProt": "135999", "xMotivo": "Cancelamento de CT-e homologado"})


@pytest.mark.parametrize("passo", ["antes_do_envio", *PASSOS])
def test_cte_servidor_morto_em_cada_passo_o_cliente_segue_os_textos(em, make_server, passo):
    """SIGKILL while the service signs the CT-e (nothing sent yet), after the
    authority's answer with its write cut, with the write's COMMIT run and
    its reply lost, or with the COMMIT never run. The client then tries a
    change, sends again once the mark lapsed, and asks the status: the CT-e
    ends recorded with what the authority holds, sent once."""
    sefaz = autoridade_cte()
    porta = Porta()
    em.stub.script("POST", ENVIAR, sefaz.registra())
    em.stub.script("POST", CONSULTAR, sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    linha = {"command": "cte.enviar", "data": {"id": cte_id}}
    try:
        if passo == "antes_do_envio":
            em.stub.script("POST", GERAR, lambda r: dataclasses.replace(gerar_xml(r), gate=porta))
            morta_no_passo(make_server, em.t, em.stub.url, linha, lambda proxy: em.stub.wait_for(1, "POST", GERAR))
        else:
            morta_no_passo(make_server, em.t, em.stub.url, linha, esperar_corte, PASSOS[passo](REGISTRO))
    finally:
        porta.set()
    em.stub.script("POST", GERAR, gerar_xml)
    mudanca = call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202"))
    # the mark's lapse instead of waiting for it
    q(em, "UPDATE cte.cte SET transmissao_desde = now() - interval '1 hour'"
          " WHERE id = %s AND transmissao_desde IS NOT NULL", (cte_id,))
    reenvio = call(em, "cte.enviar", id=cte_id)
    consulta = call(em, "cte.consultar", id=cte_id)
    assert consulta["status"] == "success", (mudanca, reenvio, consulta)
    registrado_pela_consulta(em, sefaz, cte_id)


def cte_autorizado(em, chave):
    return com_indice(em, completo(em, status="Autorizado", situacao=2, chave_acesso=chave,
                                   protocolo_autorizacao="1" + chave[-14:], cstat=100))


def test_cte_cancelamento_sem_resposta_assentado_pela_consulta(em):
    """The authority cancels and the answer is lost: nothing is recorded on a
    word nobody heard; the status query records the cancellation."""
    cte_id = cte_autorizado(em, CHAVE)
    em.stub.script("POST", CANCELAR, Answer(close=True))
    em.stub.script("POST", CONSULTAR, ok({"cStat": "101", "nProt": "135999", "chCTe": CHAVE,
                                          "xMotivo": "Cancelamento de CT-e homologado"}))
    r = call(em, "cte.cancelar", id=cte_id, chave=CHAVE, xJust="Erro de digitação no tomador")
    assert r["status"] == "error", r
    assert estado(em, cte_id)[:2] == ("Autorizado", 2)
    assert call(em, "cte.consultar", id=cte_id)["status"] == "success"
    assert estado(em, cte_id)[:3] == ("Cancelado", 3, CHAVE)


def test_cte_cancelar_com_a_chave_de_outro_cte(em):
    cte_id = cte_autorizado(em, CHAVE)
    outro_id = cte_autorizado(em, OUTRA_CHAVE)
    em.stub.script("POST", CANCELAR, CANCELAMENTO)
    r = call(em, "cte.cancelar", id=cte_id, chave=OUTRA_CHAVE, xJust="Erro de digitação no tomador")
    enviados = em.stub.calls("POST", CANCELAR)
    cancelada = enviados[-1].json["chave"] if enviados else None
    # What the authority cancelled is what is recorded cancelled, under the key it holds.
    esperado = {CHAVE: ("Autorizado", 2), OUTRA_CHAVE: ("Autorizado", 2)}
    if cancelada:
        esperado[cancelada] = ("Cancelado", 3)
    assert estado(em, outro_id)[:3] == esperado[OUTRA_CHAVE] + (OUTRA_CHAVE,), r
    assert estado(em, cte_id)[:3] == esperado[CHAVE] + (CHAVE,), r


def test_cte_cancelamento_com_banco_cortado_ao_gravar(em, make_server):
    cte_id = cte_autorizado(em, CHAVE)
    em.stub.script("POST", CANCELAR, CANCELAMENTO)
    proxy = FaultProxy(em.t["pgport"])
    try:
        srv = make_server(for_tenant=em.t, env={"TORDIX_URL": em.stub.url}, ini={"Database": {"Port": proxy.port}})
        c = velmar.sign_in(srv, em.t)
        proxy.drop_reply(REGISTRO, forward=False, then_refuse=True)
        r = c.call({"command": "cte.cancelar", "data": {"id": cte_id, "chave": CHAVE, "xJust": "Erro de digitação"}},
                   timeout=60)
        assert proxy.fired == 1
        proxy.clear()
        c.close()
    finally:
        proxy.close()
    assert r["status"] != "success" or estado(em, cte_id)[:2] == ("Cancelado", 3), (r, estado(em, cte_id)[:2])
    # Not written: said so, with the service's data and the query that records it.
    velmar.expect(r, "error", "CT-e cancelado na SEFAZ (cStat 101), mas o resultado não foi registrado; execute "
                  "cte.consultar para registrá-lo", dict(CANCELAMENTO.json["data"], id=cte_id,
                                                         resultado="nao_registrado"))


def test_cte_commit_do_resultado_sem_resposta_nao_e_dito_nao_registrado(em, make_server):
    sefaz = autoridade_cte()
    em.stub.script("POST", ENVIAR, sefaz.registra())
    cte_id = com_indice(em, completo(em))
    r = resposta_no_passo(make_server, em.t, em.stub.url, {"command": "cte.enviar", "data": {"id": cte_id}},
                          PASSOS["commit_perdido"](REGISTRO))
    assert estado(em, cte_id)[:2] == ("Autorizado", 2)
    assert "não foi registrado" not in r["message"], r


def test_cte_cancelado_durante_a_emissao(em):
    sefaz = autoridade_cte()
    porta = Porta()
    em.stub.script("POST", ENVIAR, sefaz.registra(porta=porta))
    em.stub.script("POST", CANCELAR, CANCELAMENTO)
    cte_id = com_indice(em, completo(em))
    with durante_o_envio(em, cte_id, porta) as (outro, reply):
        [(chave,)] = q(em, "SELECT chave_acesso FROM cte.cte WHERE id = %s", (cte_id,))
        cancelamento = velmar.call(outro, "cte.cancelar", {"id": cte_id, "chave": chave, "xJust": "Frete desfeito"})
    cancelada = [r.json["chave"] for r in em.stub.calls("POST", CANCELAR)]
    # The authority registered the CT-e, and cancelled it if the cancellation went out.
    assert list(sefaz.registrados) == [chave]
    esperado = ("Cancelado", 3) if chave in cancelada else ("Autorizado", 2)
    assert estado(em, cte_id)[:2] == esperado, (reply, cancelamento)


# A denial answered to the status query after an emission whose outcome is
# unknown, whether the service says ok or error around it: recorded denied as
# the emission records it, the mark gone, never changed nor sent again.
@pytest.mark.parametrize("servico", ["ok", "error"])
def test_cte_consulta_denegada_apos_envio_sem_resultado(em, servico):
    em.stub.script("POST", ENVIAR, Answer(close=True))
    em.stub.script("POST", CONSULTAR, ok({"cStat": "301", "nProt": "135260000000301",
                                          "xMotivo": "Uso Denegado: Irregularidade fiscal do emitente"},
                                         "Consultado", status=servico))
    cte_id = com_indice(em, completo(em))
    [(doc_id,)] = q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))
    assert call(em, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    consulta = call(em, "cte.consultar", id=cte_id)
    chave, _ = gerada(em)
    assert estado(em, cte_id)[:6] == ("Denegado", 4, chave, "135260000000301", 301,
                                      "Uso Denegado: Irregularidade fiscal do emitente"), consulta
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)], consulta
    assert indice_status(em, cte_id)[0][0] == "DENEGADO"
    velmar.expect(call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202")), "error",
                  "CT-e denegado pela SEFAZ não pode ser alterado")
    velmar.expect(call(em, "cte.enviar", id=cte_id), "error", "CT-e denegado pela SEFAZ não pode ser enviado novamente")
    assert q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,)) == [(doc_id,)]
    assert em.stub.count("POST", ENVIAR) == 1
