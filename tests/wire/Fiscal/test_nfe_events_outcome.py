"""Hostile checks of NF-e events beside the authority: a
cancellation whose answer is lost or whose outcome cannot be written (the
tenant database cut), and correction letters interleaved with the status
query and with other stations while a sequence is pending."""

import threading

import pytest

import velmar
from nfe_eventos_fixtures import (CCE, CHAVE, CONSULTAR, CORRECAO, OUTRA, TERCEIRA, call, carta,  # noqa: F401
                                  cce_morta, env, eventos_da_autoridade, eventos_env, linha, listadas, nova_nfe)
from pg_fault_proxy import FaultProxy
from tordix_stub import Answer, CCeAutoridade, Porta, ok

CANCELAR = "/api/v1/nfe/cancelar"
MOTIVO = "Cliente desistiu da compra"
PROT = "135260000000001"
CANCELADA = ok({"cStat": 135, "xMotivo": "Evento registrado e vinculado a NF-e", "nProt": "135260000000777"},
               "Cancelamento homologado")
SITUACAO_CANCELADA = ok({"cStat": 101, "xMotivo": "Cancelamento de NF-e homologado", "nProt": "135260000000777"})


def situacao(env, nfe_id):
    return (linha(env, "SELECT situacao FROM nfe.nfe WHERE id = %s", nfe_id)[0],
            linha(env, "SELECT status_fiscal FROM fiscal.documento WHERE tipo = 'NFE' AND id_documento = %s",
                  nfe_id)[0])


def servidor_por_proxy(env, make_server, proxy):
    srv = make_server(for_tenant=env.tenant, env={"TORDIX_URL": env.stub.url},
                      ini={"Database": {"Port": proxy.port}})
    return velmar.sign_in(srv, env.tenant)


def test_nfe_cancelamento_sem_resposta_assentado_pela_consulta(env):
    """The authority cancels and the answer is lost: the NF-e is not recorded
    cancelled on a word nobody heard, nor reported cancelled; the status
    query the client runs then records the cancellation."""
    nfe_id = nova_nfe(env, indice=True, idnfe=CHAVE, nprot=PROT)
    env.stub.script("POST", CANCELAR, Answer(close=True))
    env.stub.script("POST", CONSULTAR, SITUACAO_CANCELADA)
    r = call(env, "nfe.cancelar", {"nfe_id": nfe_id, "motivo": MOTIVO})
    assert r["status"] == "error", r
    assert situacao(env, nfe_id) == ("Autorizada", "AUTORIZADO")
    assert call(env, "nfe.atualizar_status", {"nfe_id": nfe_id})["status"] == "success"
    assert situacao(env, nfe_id) == ("Cancelada", "CANCELADO")


def test_nfe_cancelamento_com_banco_cortado_ao_gravar(env, make_server):
    nfe_id = nova_nfe(env, indice=True, idnfe=CHAVE, nprot=PROT)
    env.stub.script("POST", CANCELAR, CANCELADA)
    proxy = FaultProxy(env.tenant["pgport"])
    try:
        c = servidor_por_proxy(env, make_server, proxy)
        proxy.drop_reply(r"^UPDATE nfe\.nfe\s+SET situacao = 'Cancelada'", forward=False, then_refuse=True)
        r = c.call({"command": "nfe.cancelar", "data": {"nfe_id": nfe_id, "motivo": MOTIVO}}, timeout=60)
        assert proxy.fired == 1
        proxy.clear()
        c.close()
    finally:
        proxy.close()
    assert env.stub.count("POST", CANCELAR) == 1
    # Told the NF-e is cancelled only when it is recorded so.
    assert r["status"] != "success" or situacao(env, nfe_id) == ("Cancelada", "CANCELADO"), (r, situacao(env, nfe_id))


# The letter before the one whose call the status query meets: none; sent,
# its answer lost and the authority without it; registered by the authority
# and its answer lost. Its answers (and the 573 of the pending sequence) and
# how many calls precede the held one.
ANTES = {
    "nenhuma": (lambda sefaz: [], 0),
    "perdida_sem_registro": (lambda sefaz: [Answer(close=True)], 1),
    "perdida_registrada": (lambda sefaz: [sefaz.perde_resposta(), sefaz.responde()], 2),
}


@pytest.mark.parametrize("antes", list(ANTES))
def test_cce_consulta_durante_a_carta_em_voo(env, antes):
    """The status query runs while a letter's call is at the authority and
    lists only what the authority held before it registers the letter: the
    letter's own answer still records it, the next letter takes the next
    sequence, and each sequence ends in one row holding the authority's text."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    porta = Porta()
    respostas, chamadas = ANTES[antes]
    env.stub.script("POST", CCE, *respostas(sefaz), sefaz.responde(porta=porta),
                    sefaz.responde())
    env.stub.script("POST", CONSULTAR, eventos_da_autoridade(sefaz, com_texto=True))
    if chamadas:
        assert carta(env, nfe_id)["data"]["pendente"] is True
    outro = velmar.sign_in(env.srv, env.tenant)
    reply = {}
    t = threading.Thread(target=lambda: reply.update(carta(env, nfe_id, OUTRA)))
    t.start()
    try:
        env.stub.wait_for(chamadas + 1, "POST", CCE)
        consultas = [velmar.call(outro, comando, {"nfe_id": nfe_id}, timeout=30)
                     for comando in ("nfe.atualizar_status", "nfe.consultar")]
    finally:
        porta.set()
        t.join(60)
        outro.close()
    assert reply["status"] == "success", (reply, consultas)
    terceira = carta(env, nfe_id, TERCEIRA)
    assert terceira["status"] == "success", terceira
    registradas = {n: sefaz.registradas[(CHAVE, n)] for n in sefaz.sequencias(CHAVE)}
    rows = listadas(env, nfe_id)
    assert len({n for n, _, _ in rows}) == len(rows), (rows, consultas)
    assert {n: texto for n, texto, s in rows if s == "135"} == registradas, (rows, registradas, consultas)
    assert OUTRA in registradas.values() and TERCEIRA in registradas.values(), registradas


@pytest.mark.parametrize("servidores", [1, 2])
def test_cce_duas_estacoes_apos_carta_sem_resposta(env, make_server, servidores):
    """Letter 1 is registered and its answer lost; then two stations (on one
    server, or on two) send a letter each at once, and the status query
    follows: each sequence ends in one row holding the text the authority
    registered under it."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    env.stub.script("POST", CCE, sefaz.perde_resposta(), sefaz.responde())
    env.stub.script("POST", CONSULTAR, eventos_da_autoridade(sefaz, com_texto=True))
    assert carta(env, nfe_id)["data"]["pendente"] is True
    segundo = env.srv if servidores == 1 else make_server(for_tenant=env.tenant, env={"TORDIX_URL": env.stub.url})
    estacoes = [velmar.sign_in(srv, env.tenant) for srv in (env.srv, segundo)]
    replies = [None, None]

    def enviar(i, texto):
        replies[i] = velmar.call(estacoes[i], "nfe.cce", {"nfe_id": nfe_id, "correcao": texto, "nseq_evento": 0},
                                 timeout=30)

    threads = [threading.Thread(target=enviar, args=(i, texto)) for i, texto in enumerate((OUTRA, TERCEIRA))]
    try:
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
        velmar.call(estacoes[0], "nfe.atualizar_status", {"nfe_id": nfe_id}, timeout=30)
    finally:
        for c in estacoes:
            c.close()
    registradas = {n: sefaz.registradas[(CHAVE, n)] for n in sefaz.sequencias(CHAVE)}
    rows = listadas(env, nfe_id)
    assert len({n for n, _, _ in rows}) == len(rows), (rows, replies)
    assert {n: texto for n, texto, s in rows if s == "135"} == registradas, (rows, registradas, replies)


@pytest.mark.parametrize("assenta", ["nfe.atualizar_status", "nfe.consultar"])
def test_cce_servidor_morto_na_carta_que_segue_uma_pendente(env, make_server, assenta):
    """Letter 1 is registered and its answer lost. Letter 2 (another station,
    another server) finds sequence 1 at the authority (573) and goes on with
    sequence 2; the authority registers it and that server is killed before
    the answer. After the restart the status query and a third letter
    follow: each sequence ends in one row holding the authority's text."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    env.stub.script("POST", CCE, sefaz.perde_resposta(), sefaz.responde(), sefaz.responde(segura=30),
                    sefaz.responde())
    env.stub.script("POST", CONSULTAR, eventos_da_autoridade(sefaz, com_texto=True))
    assert carta(env, nfe_id)["data"]["pendente"] is True
    cce_morta(env, make_server, nfe_id, OUTRA, chamadas=3)
    assert sefaz.registradas == {(CHAVE, 1): CORRECAO, (CHAVE, 2): OUTRA}
    # the killed call could no longer be running (instead of waiting for it)
    with env.sql.cursor() as cur:
        cur.execute("UPDATE nfe.cce SET dhevento = dhevento - interval '1 hour'"
                    " WHERE idnfe = %s AND status = 'PENDENTE'", (nfe_id,))
    consulta = call(env, assenta, {"nfe_id": nfe_id})
    terceira = carta(env, nfe_id, TERCEIRA)
    registradas = {n: sefaz.registradas[(CHAVE, n)] for n in sefaz.sequencias(CHAVE)}
    rows = listadas(env, nfe_id)
    assert len({n for n, _, _ in rows}) == len(rows), (rows, consulta, terceira)
    assert {n: texto for n, texto, s in rows if s == "135"} == registradas, (rows, registradas, consulta, terceira)
    assert len(registradas) == 3, (registradas, terceira)
