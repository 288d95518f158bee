"""Hostile checks of the fiscal claims: the hold an NF-e voiding
keeps on its range while at the authority, and what may settle a hold
whose outcome is unknown; a CT-e sent while the voiding of its number is at
the authority."""

import json
import threading

import pytest

import cte_fixtures
import cte_fixtures
import nfe_fixtures
import velmar
from claim_helpers import (AUTORIZADA, CTE_8_12, CTE_INUTILIZADO, CTE_SEM_RESULTADO, INUTILIZADA,  # noqa: F401
                           INUTILIZAR_NFE, INUTILIZA_40_45, cte, cte_modulo, faixas, seguradas, seguradas_cte)
from nfe_fixtures import TRANSMITIR, assinada, env, modulo  # noqa: F401
from tordix_stub import Answer, Porta, ok
from velmar import call

SEM_RESULTADO = ("Inutilização dos números 40 a 45 da série 1 enviada à SEFAZ sem resultado registrado: a NF-e não "
                 "pode ser transmitida; envie a mesma inutilização novamente para conferir o resultado")


def sem_resultado(env):
    """The voiding of 40-45 reached the service and its answer was lost: the range stays held, lapsed."""
    env.stub.script("POST", INUTILIZAR_NFE, Answer(close=True))
    r = call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert seguradas(env) == [(1, 40, 45)]


# --- what settles a hold whose outcome is unknown --------------------------------------


def nunca_saiu(env, make_server):
    srv = make_server(for_tenant=env.t, env={"TORDIX_URL": f"http://127.0.0.1:{velmar.free_port()}"})
    c = velmar.sign_in(srv, env.t)
    try:
        return call(c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
    finally:
        c.close()


def outro_ano(env, make_server):
    env.stub.script("POST", INUTILIZAR_NFE, INUTILIZADA)
    ano = int(nfe_fixtures.q(env, "SELECT extract(year FROM now())::int")[0][0])
    return call(env.c, "nfe.inutilizar", dict(INUTILIZA_40_45, ano=ano - 1), timeout=30)


def outro_cnpj(env, make_server):
    env.stub.script("POST", INUTILIZAR_NFE, INUTILIZADA)
    return call(env.c, "nfe.inutilizar", dict(INUTILIZA_40_45, cnpj="98765432000198"), timeout=30)


@pytest.mark.parametrize("reenvio", [
    pytest.param(nunca_saiu, id="reenvio-que-nunca-saiu"),
    pytest.param(outro_ano, id="outro-ano"),
    pytest.param(outro_cnpj, id="outro-cnpj"),
])
def test_faixa_sem_resultado_so_se_acerta_com_a_mesma_inutilizacao_respondida(faixas, make_server, reenvio):
    """The voiding of 40-45 (this year, the company's CNPJ) reached the
    service and no answer came back. A request that never left, or a voiding
    of other numbers than these (another year's, another CNPJ's), says
    nothing of it: NF-e 42 stays refused."""
    env = faixas
    nfe_id = assinada(env, idnfe="", nprot=None)
    sem_resultado(env)
    reenvio(env, make_server)
    env.stub.script("POST", TRANSMITIR, AUTORIZADA)
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    assert env.stub.count("POST", TRANSMITIR) == 0, r
    velmar.expect(r, "error", SEM_RESULTADO)
    assert seguradas(env) == [(1, 40, 45)]


def test_faixa_segura_antes_de_guardar_ano_e_cnpj_se_acerta_com_a_mesma_inutilizacao(faixas):
    """A hold whose outcome is unknown written before holds kept their year
    and CNPJ (0, '') may be any voiding's of its numbers: the voiding of
    40-45 sent again and answered settles it."""
    env = faixas
    nfe_fixtures.q(env, "DELETE FROM nfe.inutilizacao")
    nfe_fixtures.q(env, "INSERT INTO nfe.faixa_em_inutilizacao (idemp, mod, serie, num_ini, num_fin, dono, desde)"
                            " VALUES (%s, '55', 1, 40, 45, 'antiga', '-infinity')", (velmar.DEMO_EMPRESA,))
    env.stub.script("POST", INUTILIZAR_NFE, INUTILIZADA)
    assert call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)["status"] == "success"
    assert seguradas(env) == []
    assert nfe_fixtures.q(env, "SELECT num_ini, num_fin FROM nfe.inutilizacao") == [(40, 45)]


def test_inutilizacao_sobre_parte_de_faixa_sem_resultado(faixas):
    """The voiding of 40-45 is held with its outcome unknown: another voiding
    over part of those numbers is refused and not sent."""
    env = faixas
    sem_resultado(env)
    env.stub.script("POST", INUTILIZAR_NFE, INUTILIZADA)
    r = call(env.c, "nfe.inutilizar", {"serie": 1, "num_inicial": 43, "num_final": 50,
                                       "motivo": "Falha do sistema ao numerar"}, timeout=30)
    assert r["status"] == "error", r
    assert env.stub.count("POST", INUTILIZAR_NFE) == 1
    assert seguradas(env) == [(1, 40, 45)]


def test_mesma_inutilizacao_respondida_acerta_e_recusada_devolve(faixas):
    """The same voiding sent again and refused by the authority (a number of
    the range was used) settles the hold: NF-e 42 goes out."""
    env = faixas
    nfe_id = assinada(env, idnfe="", nprot=None)
    sem_resultado(env)
    env.stub.script("POST", INUTILIZAR_NFE, ok({"cStat": 241, "xMotivo": "Um número da faixa já foi utilizado"}))
    assert call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)["status"] == "error"
    assert seguradas(env) == []
    env.stub.script("POST", TRANSMITIR, AUTORIZADA)
    assert call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)["status"] == "success"


def cliente_desligou(env):
    c = velmar.sign_in(env.srv, env.t)
    c.send({"command": "nfe.inutilizar", "token": c.token, "data": INUTILIZA_40_45})
    env.stub.wait_for(1, "POST", INUTILIZAR_NFE)
    c.close()


def conexao_do_banco_perdida(env):
    worker = threading.Thread(target=lambda: call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30))
    worker.start()
    env.stub.wait_for(1, "POST", INUTILIZAR_NFE)
    nfe_fixtures.q(env, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                            " WHERE datname = current_database() AND pid <> pg_backend_pid()")
    worker.join(30)


@pytest.mark.parametrize("perda", [cliente_desligou, conexao_do_banco_perdida],
                         ids=["cliente-desligou", "conexao-do-banco-perdida"])
def test_inutilizacao_registrada_sem_o_cliente_ou_a_conexao_do_pedido(faixas, perda):
    """The client hangs up, or the request's database connection is lost,
    while the authority voids 40-45: the voiding is still recorded and the
    range given back."""
    env = faixas
    nfe_fixtures.q(env, "DELETE FROM nfe.inutilizacao")
    env.stub.script("POST", INUTILIZAR_NFE, Answer(json=INUTILIZADA.json, delay=1.5))
    perda(env)
    velmar.wait_until(lambda: seguradas(env) == [], timeout=15, what="the range given back")
    assert nfe_fixtures.q(env, "SELECT num_ini, num_fin, nprot FROM nfe.inutilizacao") == [(40, 45, "2")]


def test_faixa_devolvida_quando_o_banco_volta_apos_inutilizacao_respondida(faixas, make_server):
    """The authority voided 40-45 and the database is cut as the voiding is
    recorded: said so, and once the database is back the range is not left
    held: NF-e 42 goes to the authority (which refuses it itself), not
    refused as if the voiding were still there."""
    env = faixas
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", INUTILIZAR_NFE, INUTILIZADA)
    env.stub.script("POST", TRANSMITIR, ok({"cStat": 206, "xMotivo": "NF-e já está inutilizada na Base de dados"}))
    r, seguinte = velmar.com_banco_cortado_ao_gravar(make_server, env.t, env.stub.url, "INSERT INTO nfe.inutilizacao",
                                                     {"command": "nfe.inutilizar", "data": INUTILIZA_40_45},
                                                     ("nfe.transmitir", {"nfe_id": nfe_id}))
    assert r["status"] == "error" and r["message"].startswith(
        "Números 40 a 45 da série 1 inutilizados pela SEFAZ (protocolo 2), mas"), r
    assert env.stub.count("POST", TRANSMITIR) == 1, seguinte
    assert seguradas(env) == []


# --- which holds reach an NF-e ------------------------------------------------------------


@pytest.mark.parametrize("desde", ["now()", "'-infinity'"], ids=["em-andamento", "sem-resultado"])
@pytest.mark.parametrize("idemp, mod, serie, ini, fin", [
    (2, "55", 1, 40, 45),
    (1, "65", 1, 40, 45),
    (1, "55", 2, 40, 45),
    (1, "55", 1, 43, 45),
    (1, "55", 1, 30, 41),
], ids=["outra-empresa", "outro-modelo", "outra-serie", "acima", "abaixo"])
def test_faixa_segura_so_alcanca_os_seus_numeros(faixas, idemp, mod, serie, ini, fin, desde):
    """A hold (at the authority, or with its outcome unknown) of another
    company, model, series, or of numbers around 42 leaves NF-e 42 (company
    1, model 55, series 1) free."""
    env = faixas
    nfe_id = assinada(env, idnfe="", nprot=None)
    nfe_fixtures.q(env, "INSERT INTO nfe.faixa_em_inutilizacao (idemp, mod, serie, num_ini, num_fin, dono, desde)"
                            f" VALUES (%s, %s, %s, %s, %s, 'outra', {desde})", (idemp, mod, serie, ini, fin))
    env.stub.script("POST", TRANSMITIR, AUTORIZADA)
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    assert r["status"] == "success", r
    assert env.stub.count("POST", TRANSMITIR) == 1


def test_inutilizacao_e_transmissao_na_sefaz_so_barram_os_seus_numeros(faixas):
    """While the voiding of 40-45 is at the authority, NF-e 50 is transmitted
    without waiting for it; while NF-e 42 is at the authority, the voiding
    of 50-55 goes out and is recorded without waiting, and that of 40-45 is
    refused unsent."""
    env = faixas
    # NF-e 50, its row, its signed XML's key and the authority's answer alike.
    chave_50 = nfe_fixtures.CHAVE[:25] + "000000050" + nfe_fixtures.CHAVE[34:]
    fora = assinada(env, idnfe="", nprot=None, nnf=50,
                    xml_assinado=nfe_fixtures.ASSINADO.replace(nfe_fixtures.CHAVE, chave_50))
    autorizada_50 = Answer(json=json.loads(json.dumps(AUTORIZADA.json).replace(nfe_fixtures.CHAVE, chave_50)))
    dentro = assinada(env, idnfe="", nprot=None)
    porta = Porta()
    env.stub.script("POST", INUTILIZAR_NFE, Answer(gate=porta, json=INUTILIZADA.json), INUTILIZADA)
    env.stub.script("POST", TRANSMITIR, autorizada_50)
    outro = velmar.sign_in(env.srv, env.t)
    reply = {}
    t = threading.Thread(target=lambda: reply.update(call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)))
    t.start()
    try:
        env.stub.wait_for(1, "POST", INUTILIZAR_NFE)
        r = call(outro, "nfe.transmitir", nfe_id=fora, timeout=30)
        assert (r["status"], env.stub.count("POST", TRANSMITIR)) == ("success", 1), r
        assert not porta.is_set() and t.is_alive()
    finally:
        porta.set()
        t.join()
    assert reply["status"] == "success", reply
    nfe_fixtures.q(env, "DELETE FROM nfe.inutilizacao")

    porta = Porta()
    env.stub.script("POST", TRANSMITIR, Answer(gate=porta, json=AUTORIZADA.json))
    env.stub.script("POST", INUTILIZAR_NFE, INUTILIZADA)
    t = threading.Thread(target=lambda: reply.update(call(env.c, "nfe.transmitir", nfe_id=dentro, timeout=30)))
    t.start()
    try:
        env.stub.wait_for(2, "POST", TRANSMITIR)
        r = call(outro, "nfe.inutilizar", dict(INUTILIZA_40_45, num_inicial=50, num_final=55), timeout=30)
        assert r["status"] == "success", r
        velmar.expect(call(outro, "nfe.inutilizar", INUTILIZA_40_45, timeout=30), "error",
                      "A faixa inclui a NF-e 42, em transmissão ou enviada à SEFAZ sem resultado registrado: consulte "
                      "a situação da NF-e antes de inutilizar")
        assert env.stub.count("POST", INUTILIZAR_NFE) == 2
        assert not porta.is_set() and t.is_alive()
    finally:
        porta.set()
        t.join()
        outro.close()
    assert reply["status"] == "success", reply
    assert seguradas(env) == []


# --- a CT-e voiding at the authority and a send -------------------------------------------


def test_cte_enviado_durante_a_inutilizacao_da_sua_faixa(cte):  # noqa: F811
    """While the voiding of CT-e 8-12 is at the authority, a second station
    sends CT-e 10: the send is refused and nothing reaches the authority."""
    cte_id = cte_fixtures.completo(cte)
    porta = Porta()
    cte.stub.script("POST", cte_fixtures.INUTILIZAR, Answer(gate=porta, json={
        "status": "ok", "message": "Inutilizado", "data": {"cStat": "102"}}))
    cte.stub.script("POST", cte_fixtures.ENVIAR, ok({"cStat": "100", "chCTe": cte_fixtures.CHAVE,
                                                         "nProt": "135260000000001"}, "Autorizado"))
    reply = {}
    t = threading.Thread(target=lambda: reply.update(call(cte.c, "cte.inutilizar", {
        "serie": 1, "nIni": 8, "nFim": 12, "justificativa": "Falha do sistema ao numerar"}, timeout=30)))
    t.start()
    outro = velmar.sign_in(cte.srv, cte.t)
    try:
        cte.stub.wait_for(1, "POST", cte_fixtures.INUTILIZAR)
        envio = call(outro, "cte.enviar", {"id": cte_id}, timeout=30)
    finally:
        porta.set()
        t.join()
        outro.close()
    assert cte.stub.count("POST", cte_fixtures.ENVIAR) == 0, (envio, reply)
    assert envio["status"] == "error", envio


@pytest.mark.parametrize("resposta, segura", [
    (CTE_INUTILIZADO, False),
    (ok({"cStat": "241", "xMotivo": "Um número da faixa já foi utilizado"}), False),
    (Answer(close=True), True),
    (ok({"cStat": "999", "xMotivo": "Erro não catalogado"}), True),
], ids=["inutilizada", "recusada", "sem-resposta", "codigo-que-nada-diz"])
def test_inutilizacao_de_cte_segura_a_faixa_pelo_desfecho(cte, resposta, segura):  # noqa: F811
    """The voiding of CT-e 8-12 answered by the authority gives the range
    back; one whose outcome is unknown keeps it, and CT-e 10 is not sent
    until the same voiding, sent again, is answered."""
    cte_id = cte_fixtures.completo(cte)
    cte.stub.script("POST", cte_fixtures.INUTILIZAR, resposta)
    call(cte.c, "cte.inutilizar", CTE_8_12, timeout=30)
    assert seguradas_cte(cte) == ([("57", 1, 8, 12)] if segura else [])
    if segura:
        velmar.expect(call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30), "error", CTE_SEM_RESULTADO)
        assert cte.stub.count("POST", cte_fixtures.ENVIAR) == 0
        # Another year's voiding of the same numbers says nothing of it.
        cte.stub.script("POST", cte_fixtures.INUTILIZAR, CTE_INUTILIZADO)
        assert call(cte.c, "cte.inutilizar", dict(CTE_8_12, ano=2001), timeout=30)["status"] == "error"
        assert seguradas_cte(cte) == [("57", 1, 8, 12)]
        assert call(cte.c, "cte.inutilizar", CTE_8_12, timeout=30)["status"] == "success"
        assert seguradas_cte(cte) == []
    cte.stub.script("POST", cte_fixtures.ENVIAR, ok({"cStat": "100", "chCTe": cte_fixtures.CHAVE,
                                                         "nProt": "135260000000001"}, "Autorizado"))
    call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert cte.stub.count("POST", cte_fixtures.ENVIAR) == 1
