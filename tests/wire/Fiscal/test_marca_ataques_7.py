"""Hostile checks of the fiscal claims, seventh round: a voiding of a range
at the authority while an NF-e of that range is sent; a CT-e voiding over a
CT-e whose transmission mark stands; a cancellation or a closing answered
about another document's key; an MDF-e send that never left keeping the
emission moment it only described; an MDF-e emission answered about
another key."""

import threading

import pytest

import test_cte
import test_cte_emissao
import test_mdfe
import test_mdfe_emissao
import test_nfe_emissao
import velmar
from nfe_eventos_fixtures import CHAVE as CHAVE_EVENTOS, eventos_env, nova_nfe  # noqa: F401  (fixture)
from test_marca_ataques_6 import cte, cte_modulo, mdfe  # noqa: F401  (fixtures)
from test_mdfe import mdfe_env  # noqa: F401  (fixture)
from test_nfe_emissao import CHAVE, PROC, PROT, TRANSMITIR, assinada, env, linha, modulo  # noqa: F401
from tordix_stub import Answer, Porta, ok
from velmar import call

INUTILIZAR_NFE = "/api/v1/nfe/inutilizar"
INUTILIZAR_CTE = "/api/v1/cte/inutilizar"
CANCELAR_NFE = "/api/v1/nfe/cancelar"


# --- a voiding at the authority and a transmission -------------------------------------


@pytest.mark.xfail(strict=True, reason="MEDIUM: while the voiding of numbers 40-45 is at the authority, a second "
                   "station transmits NF-e 42 and both go out; both answered, the tenant records the range voided and "
                   "NF-e 42 authorised. The sound form: the voiding holds its range (or the NF-e's claim) so that a "
                   "transmission of a number in it is refused until the voiding's outcome is recorded")
def test_nfe_transmitida_durante_a_inutilizacao_da_sua_faixa(env):  # noqa: F811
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
    inutilizadas = test_nfe_emissao.q(env, "SELECT count(*) FROM nfe.inutilizacao")[0][0]
    assert env.stub.count("POST", TRANSMITIR) == 0, (transmissao, reply)
    assert not (inutilizadas and linha(env, nfe_id)[0] == "Autorizada"), (transmissao, reply)


# --- a CT-e voiding over a CT-e at the authority ---------------------------------------


@pytest.mark.xfail(strict=True, reason="HIGH: cte.inutilizar sends the voiding of a range holding a CT-e whose "
                   "transmission mark stands (at the authority, or sent with its outcome unknown), as nfe.inutilizar "
                   "no longer does for an NF-e; the sound form refuses the range, nothing sent, until the CT-e's "
                   "outcome is recorded")
@pytest.mark.parametrize("desde", ["now()", "'-infinity'"], ids=["em-transmissao", "sem-resultado"])
def test_cte_inutilizacao_nao_alcanca_cte_em_transmissao(cte, desde):  # noqa: F811
    cte_id = test_cte_emissao.completo(cte)
    test_cte.q(cte, f"UPDATE cte.cte SET transmissao_desde = {desde}, transmissao_dono = 'outra' WHERE id = %s",
               (cte_id,))
    cte.stub.script("POST", INUTILIZAR_CTE, ok({"cStat": "102"}, "Inutilizado"))
    r = call(cte.c, "cte.inutilizar", {"serie": 1, "nIni": 8, "nFim": 12,
                                       "justificativa": "Falha do sistema ao numerar"}, timeout=30)
    assert r["status"] == "error", r
    assert cte.stub.count("POST", INUTILIZAR_CTE) == 0, r


# --- a cancellation or a closing answered about another key ----------------------------


@pytest.fixture
def eventos(eventos_env):  # noqa: F811
    eventos_env.stub.reset()
    return eventos_env


OUTRA_NFE = CHAVE_EVENTOS[:-10] + "9876543210"
OUTRO_MDFE = test_mdfe_emissao.CHAVE[:-10] + "9876543210"


def test_nfe_cancelamento_respondido_sobre_outra_chave_nada_registra(eventos):
    nfe_id = nova_nfe(eventos, indice=True, idnfe=CHAVE_EVENTOS, nprot="135260000000001")
    eventos.stub.script("POST", CANCELAR_NFE, ok({"cStat": 135, "chNFe": OUTRA_NFE,
                                                  "xMotivo": "Evento registrado e vinculado a NF-e"}))
    r = call(eventos.c, "nfe.cancelar", {"nfe_id": nfe_id, "motivo": "Cliente desistiu da compra"}, timeout=30)
    situacao = test_nfe_emissao.q(eventos, "SELECT situacao FROM nfe.nfe WHERE id = %s", (nfe_id,))[0][0]
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert situacao == "Autorizada", r


@pytest.mark.parametrize("comando, caminho, pedido, cstat", [
    ("mdfe.cancelar", "/api/v1/mdfe/cancelar", {"justificativa": "Carga não embarcada"}, 101),
    ("mdfe.cancelar", "/api/v1/mdfe/cancelar", {"justificativa": "Carga não embarcada"}, 135),
    ("mdfe.encerrar", "/api/v1/mdfe/encerrar", {"c_mun": "5103403"}, 132),
    ("mdfe.encerrar", "/api/v1/mdfe/encerrar", {"c_mun": "5103403"}, 135),
])
def test_mdfe_evento_respondido_sobre_outra_chave_nada_registra(mdfe, comando, caminho, pedido, cstat):  # noqa: F811
    id_ = test_mdfe.manifesto(mdfe, **test_mdfe_emissao.INICIAL_AUTORIZADO)
    mdfe.stub.script("POST", caminho, ok({"cStat": cstat, "chMDFe": OUTRO_MDFE, "xMotivo": "Evento registrado"}))
    r = call(mdfe.c, comando, dict(pedido, id=id_), timeout=30)
    gravado = test_mdfe.linha(mdfe, id_, "status", "situacao")
    assert r["status"] == "error", r
    assert gravado == ("A", "AUTORIZADO"), r


# --- an MDF-e send that never left -----------------------------------------------------


@pytest.mark.xfail(strict=True, reason="LOW: an MDF-e without an emission moment whose send never left (the fiscal "
                   "service refuses the connection) keeps the moment it was only described with, as a refused send no "
                   "longer does; the next send, maybe hours later, goes under that old moment. The sound form: nothing "
                   "reached the authority, the manifest has no moment again")
def test_mdfe_envio_que_nunca_saiu_nao_guarda_o_momento_so_descrito(mdfe, make_server):  # noqa: F811
    srv = make_server(for_tenant=mdfe.tenant, env={"TORDIX_URL": f"http://127.0.0.1:{velmar.free_port()}"})
    c = velmar.sign_in(srv, mdfe.tenant)
    try:
        r = call(c, "mdfe.enviar", {"id": mdfe.id}, timeout=30)
    finally:
        c.close()
    assert r["status"] == "error" and "resultado" not in r["data"], r
    assert test_mdfe.linha(mdfe, mdfe.id, "status", "ide_dhemi IS NULL", "transmissao_desde") == ("L", True, None), r


# --- an MDF-e emission answered about another key --------------------------------------


def test_mdfe_emissao_respondida_sobre_outra_chave_nada_registra(mdfe):  # noqa: F811
    mdfe.stub.script("POST", "/api/v1/mdfe/enviar", ok({"cStat": 100, "chMDFe": OUTRO_MDFE, "nProt": "135260000000999",
                                                        "xMotivo": "Autorizado o uso do MDF-e"}))
    r = call(mdfe.c, "mdfe.enviar", {"id": mdfe.id}, timeout=30)
    gravado = test_mdfe.linha(mdfe, mdfe.id, "status", "COALESCE(chavemdfe, '')", "transmissao_desde IS NOT NULL")
    assert r["status"] == "error", (r, gravado)
    assert gravado[0] == "L" and gravado[1] != OUTRO_MDFE and gravado[2], (r, gravado)
