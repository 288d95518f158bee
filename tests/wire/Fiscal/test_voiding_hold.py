"""Hostile checks of the fiscal claims: a voiding of a range
at the authority while an NF-e of that range is sent; a CT-e voiding over a
CT-e whose transmission mark stands; a CT-e resent after an unknown outcome
under another key; a cancellation or a closing answered
about another document's key; an MDF-e send that never left keeping the
emission moment it only described; an MDF-e emission answered about
another key."""

import threading

import pytest

import cte_fixtures
import cte_fixtures
import mdfe_fixtures
import mdfe_fixtures
import nfe_fixtures
import velmar
from nfe_eventos_fixtures import CHAVE as CHAVE_EVENTOS, eventos_env, nova_nfe  # noqa: F401  (fixture)
from claim_helpers import (AUTORIZADA, IDS_SEM_RESPOSTA, INUTILIZADA, INUTILIZAR_NFE, INUTILIZA_40_45,  # noqa: F401
                           SEM_RESPOSTA, cte, cte_modulo, eventos, faixas, mdfe, seguradas)
from mdfe_fixtures import mdfe_env  # noqa: F401  (fixture)
from nfe_fixtures import CHAVE, PROC, PROT, TRANSMITIR, assinada, env, linha, modulo  # noqa: F401
from tordix_stub import Answer, Porta, ok
from velmar import call

INUTILIZAR_CTE = "/api/v1/cte/inutilizar"
CANCELAR_NFE = "/api/v1/nfe/cancelar"


# --- a voiding at the authority and a transmission -------------------------------------


def test_nfe_transmitida_durante_a_inutilizacao_da_sua_faixa(env):  # noqa: F811
    """While the voiding of 40-45 is at the authority, a second station
    transmits NF-e 42. Before, both went out: the range recorded voided and
    NF-e 42 authorised."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    porta = Porta()
    env.stub.script("POST", INUTILIZAR_NFE, Answer(gate=porta, json={"status": "ok", "message": "", "data": {
        "cStat": 102, "nProt": "1", "xMotivo": "Inutilização homologada"}}))
    env.stub.script("POST", TRANSMITIR, ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100,
                                            "xMotivo": "Autorizado o uso da NF-e", "xmlCompleto": PROC}, "Processado"))
    reply = {}
    t = threading.Thread(target=lambda: reply.update(call(env.c, "nfe.inutilizar", {
        "serie": 1, "num_inicial": 40, "num_final": 45, "motivo": "Falha do sistema ao numerar"}, timeout=30)))
    t.start()
    outro = velmar.sign_in(env.srv, env.t)
    try:
        env.stub.wait_for(1, "POST", INUTILIZAR_NFE)
        transmissao = call(outro, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    finally:
        porta.set()
        t.join()
        outro.close()
    inutilizadas = nfe_fixtures.q(env, "SELECT count(*) FROM nfe.inutilizacao")[0][0]
    assert env.stub.count("POST", TRANSMITIR) == 0, (transmissao, reply)
    assert not (inutilizadas and linha(env, nfe_id)[0] == "Autorizada"), (transmissao, reply)


# No answer, or a code about the request itself that says nothing of the voiding.
SEM_DESFECHO = SEM_RESPOSTA + [ok({"cStat": 108, "xMotivo": "Serviço paralisado momentaneamente"}),
                               ok({"cStat": 105, "xMotivo": "Lote em processamento"})]
IDS_SEM_DESFECHO = IDS_SEM_RESPOSTA + ["codigo-108", "codigo-105"]


@pytest.mark.parametrize("resposta", SEM_DESFECHO, ids=IDS_SEM_DESFECHO)
def test_inutilizacao_sem_resultado_segura_a_faixa_ate_ser_respondida(faixas, resposta):
    """The voiding of 40-45 reached the service and no answer came back (or a
    code that tells nothing of it): the
    authority may have voided them, so NF-e 42 is not transmitted and no other
    voiding of those numbers goes out, until the same voiding, sent again, is
    answered."""
    env = faixas
    registro = "SELECT num_ini, num_fin, nprot FROM nfe.inutilizacao ORDER BY id"
    antes = nfe_fixtures.q(env, registro)
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", INUTILIZAR_NFE, resposta, INUTILIZADA)
    env.stub.script("POST", TRANSMITIR, AUTORIZADA)
    r = call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    velmar.expect(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "error",
                  "Inutilização dos números 40 a 45 da série 1 enviada à SEFAZ sem resultado registrado: a NF-e não "
                  "pode ser transmitida; envie a mesma inutilização novamente para conferir o resultado")
    assert env.stub.count("POST", TRANSMITIR) == 0
    assert seguradas(env) == [(1, 40, 45)]
    assert nfe_fixtures.q(env, registro) == antes

    r = call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
    assert r["status"] == "success", r
    assert seguradas(env) == []
    assert nfe_fixtures.q(env, registro) == antes + [(40, 45, "2")]


def test_inutilizacao_recusada_ou_que_nunca_saiu_devolve_a_faixa(faixas, make_server):
    """Refused with the authority's code, or never sent (the service refuses
    the connection): nothing was voided, and NF-e 42 goes out as before."""
    env = faixas
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", INUTILIZAR_NFE, ok({"cStat": 241, "xMotivo": "Um número da faixa já foi utilizado"}))
    env.stub.script("POST", TRANSMITIR, AUTORIZADA)
    velmar.expect(call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30), "error",
                  "SEFAZ rejeitou a inutilização (cStat 241): Um número da faixa já foi utilizado")
    assert seguradas(env) == []

    srv = make_server(for_tenant=env.t, env={"TORDIX_URL": f"http://127.0.0.1:{velmar.free_port()}"})
    c = velmar.sign_in(srv, env.t)
    try:
        r = call(c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
    finally:
        c.close()
    assert r["status"] == "error" and "resultado" not in r["data"], r
    assert seguradas(env) == []
    assert call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)["status"] == "success"
    assert env.stub.count("POST", TRANSMITIR) == 1


# --- a CT-e voiding over a CT-e at the authority ---------------------------------------


@pytest.mark.parametrize("desde", ["now()", "'-infinity'"], ids=["em-transmissao", "sem-resultado"])
def test_cte_inutilizacao_nao_alcanca_cte_em_transmissao(cte, desde):  # noqa: F811
    """CT-e 10 is at the authority, or was sent and its outcome is unknown:
    the voiding of 8-12 is refused and nothing is sent. Before, it went out."""
    cte_id = cte_fixtures.completo(cte)
    cte_fixtures.q(cte, f"UPDATE cte.cte SET transmissao_desde = {desde}, transmissao_dono = 'outra' WHERE id = %s",
               (cte_id,))
    cte.stub.script("POST", INUTILIZAR_CTE, ok({"cStat": "102"}, "Inutilizado"))
    r = call(cte.c, "cte.inutilizar", {"serie": 1, "nIni": 8, "nFim": 12,
                                       "justificativa": "Falha do sistema ao numerar"}, timeout=30)
    assert r["status"] == "error", r
    assert cte.stub.count("POST", INUTILIZAR_CTE) == 0, r


@pytest.mark.parametrize("pedido, enviada", [
    ({"serie": 1, "nIni": 11, "nFim": 12}, True),
    ({"serie": 2, "nIni": 8, "nFim": 12}, True),
    ({"serie": 1, "numero_inicial": 8, "numero_final": 12}, False),
    ({"nIni": 10}, False),
], ids=["outros-numeros", "outra-serie", "nomes-longos", "faixa-aberta"])
def test_cte_inutilizacao_confere_so_a_sua_faixa(cte, pedido, enviada):  # noqa: F811
    """CT-e 10 of series 1 is at the authority: a voiding of other numbers
    or of another series goes out; the same range under the long member
    names, or one whose end is not given, is refused."""
    cte_id = cte_fixtures.completo(cte)
    cte_fixtures.q(cte, "UPDATE cte.cte SET transmissao_desde = now(), transmissao_dono = 'outra' WHERE id = %s",
               (cte_id,))
    cte.stub.script("POST", INUTILIZAR_CTE, ok({"cStat": "102"}, "Inutilizado"))
    r = call(cte.c, "cte.inutilizar", dict(pedido, justificativa="Falha do sistema ao numerar"), timeout=30)
    if enviada:
        assert (r["status"], cte.stub.count("POST", INUTILIZAR_CTE)) == ("success", 1), r
    else:
        velmar.expect(r, "error", "A faixa inclui o CT-e 10, em transmissão ou enviado à SEFAZ sem resultado "
                                  "registrado: consulte a situação do CT-e antes de inutilizar")
        assert cte.stub.count("POST", INUTILIZAR_CTE) == 0


def test_cte_reenviado_apos_resultado_desconhecido_nao_sai_sob_outra_chave(cte):  # noqa: F811
    """CT-e 10 was sent under CHAVE and its outcome is unknown; the authority
    does not hold it yet (217), and the resend's description now gives
    another key (the emitter's data changed since). Before, it went out under
    that key: a second document for one number if the first send lands."""
    chave = cte_fixtures.CHAVE
    outra = chave[:-10] + "9876543210"
    cte_id = cte_fixtures.completo(cte, chave_acesso=chave, xml_cte_original=cte_fixtures.xml_assinado(chave))
    cte_fixtures.q(cte, "UPDATE cte.cte SET transmissao_desde = '-infinity', transmissao_dono = 'outra' WHERE id = %s",
               (cte_id,))
    cte_fixtures.assina_sob(cte, outra)
    cte.stub.script("POST", cte_fixtures.CONSULTAR, ok({"cStat": "217", "xMotivo": "Rejeição: CT-e não consta"}))
    r = call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert r["status"] == "error" and outra in r["message"] and chave in r["message"], r
    assert cte.stub.count("POST", cte_fixtures.ENVIAR) == 0
    assert cte_fixtures.q(cte, "SELECT chave_acesso, transmissao_desde = '-infinity' FROM cte.cte WHERE id = %s",
                      (cte_id,)) == [(chave, True)]


# --- a cancellation or a closing answered about another key ----------------------------


OUTRA_NFE = CHAVE_EVENTOS[:-10] + "9876543210"
OUTRO_MDFE = mdfe_fixtures.CHAVE[:-10] + "9876543210"


def test_nfe_cancelamento_respondido_sobre_outra_chave_nada_registra(eventos):
    nfe_id = nova_nfe(eventos, indice=True, idnfe=CHAVE_EVENTOS, nprot="135260000000001")
    eventos.stub.script("POST", CANCELAR_NFE, ok({"cStat": 135, "chNFe": OUTRA_NFE,
                                                  "xMotivo": "Evento registrado e vinculado a NF-e"}))
    r = call(eventos.c, "nfe.cancelar", {"nfe_id": nfe_id, "motivo": "Cliente desistiu da compra"}, timeout=30)
    situacao = nfe_fixtures.q(eventos, "SELECT situacao FROM nfe.nfe WHERE id = %s", (nfe_id,))[0][0]
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert situacao == "Autorizada", r


@pytest.mark.parametrize("comando, caminho, pedido, cstat", [
    ("mdfe.cancelar", "/api/v1/mdfe/cancelar", {"justificativa": "Carga não embarcada"}, 101),
    ("mdfe.cancelar", "/api/v1/mdfe/cancelar", {"justificativa": "Carga não embarcada"}, 135),
    ("mdfe.encerrar", "/api/v1/mdfe/encerrar", {"c_mun": "5103403"}, 132),
    ("mdfe.encerrar", "/api/v1/mdfe/encerrar", {"c_mun": "5103403"}, 135),
])
def test_mdfe_evento_respondido_sobre_outra_chave_nada_registra(mdfe, comando, caminho, pedido, cstat):  # noqa: F811
    id_ = mdfe_fixtures.manifesto(mdfe, **mdfe_fixtures.INICIAL_AUTORIZADO)
    mdfe.stub.script("POST", caminho, ok({"cStat": cstat, "chMDFe": OUTRO_MDFE, "xMotivo": "Evento registrado"}))
    r = call(mdfe.c, comando, dict(pedido, id=id_), timeout=30)
    gravado = mdfe_fixtures.linha(mdfe, id_, "status", "situacao")
    assert r["status"] == "error", r
    assert gravado == ("A", "AUTORIZADO"), r


# --- an MDF-e send that never left -----------------------------------------------------


def test_mdfe_envio_que_nunca_saiu_nao_guarda_o_momento_so_descrito(mdfe, make_server):  # noqa: F811
    """The fiscal service refuses the connection: nothing reached the
    authority, so the manifest is without an emission moment again, as after
    a refusal. Before, it kept the moment only described, and the next send
    (maybe hours later) went under it."""
    srv = make_server(for_tenant=mdfe.tenant, env={"TORDIX_URL": f"http://127.0.0.1:{velmar.free_port()}"})
    c = velmar.sign_in(srv, mdfe.tenant)
    try:
        r = call(c, "mdfe.enviar", {"id": mdfe.id}, timeout=30)
    finally:
        c.close()
    assert r["status"] == "error" and "resultado" not in r["data"], r
    assert mdfe_fixtures.linha(mdfe, mdfe.id, "status", "ide_dhemi IS NULL", "transmissao_desde") == ("L", True, None), r


# --- an MDF-e emission answered about another key --------------------------------------


def test_mdfe_emissao_respondida_sobre_outra_chave_nada_registra(mdfe):  # noqa: F811
    mdfe.stub.script("POST", "/api/v1/mdfe/enviar", ok({"cStat": 100, "chMDFe": OUTRO_MDFE, "nProt": "135260000000999",
                                                        "xMotivo": "Autorizado o uso do MDF-e"}))
    r = call(mdfe.c, "mdfe.enviar", {"id": mdfe.id}, timeout=30)
    gravado = mdfe_fixtures.linha(mdfe, mdfe.id, "status", "COALESCE(chavemdfe, '')", "transmissao_desde IS NOT NULL")
    assert r["status"] == "error", (r, gravado)
    assert gravado[0] == "L" and gravado[1] != OUTRO_MDFE and gravado[2], (r, gravado)
