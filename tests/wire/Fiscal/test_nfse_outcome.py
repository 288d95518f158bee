"""Hostile checks of the NFS-e beside the municipality: the
server killed at each step of an emission, then the client following the
server's texts; the status query after a send whose outcome is unknown; a
cancellation whose answer is lost, then the status query or a second
cancellation refused."""

import contextlib

import pytest

import velmar
from emissao_morta import PASSOS, esperar_corte, morta_no_passo
from nfse_fixtures import (AUTORIZADA, CANCELAR, CONSULTAR, ENVIAR, db, draft, env, enviar, issued,  # noqa: F401
                           nfse_env, tributacao)
from pg_fault_proxy import FaultProxy
from tordix_stub import Answer, Porta, ok
from velmar import call

# The statement that writes the municipality's answer.
# A read of what is sent, after the mark is taken.
LEITURA = r"^SELECT COALESCE\(n\.numero, 0\) AS numero"
REGISTRO = r"^UPDATE nfse\.nfse\s+SET numero_nfse = NULLIF"
EMITIDA = ("AUTORIZADO", AUTORIZADA["numero_nfse"], AUTORIZADA["protocolo"], AUTORIZADA["chave_nfse"])


@pytest.mark.parametrize("passo", ["antes_do_envio", "durante_a_chamada", *PASSOS])
def test_nfse_servidor_morto_em_cada_passo_o_cliente_segue_os_textos(env, make_server, passo):
    """SIGKILL with the mark taken and the RPS not yet read (the database
    cut), while the municipality issues the NFS-e, after its answer with
    the write cut, with the write's COMMIT run and its reply lost, or never
    run. The client then tries a change, sends again once the mark lapsed
    (the municipality answers a known RPS with the NFS-e it issued): the
    NFS-e ends recorded as issued, every RPS sent alike."""
    nfse_id = draft(env)
    tributacao(env)
    porta = Porta()
    linha = {"command": "nfse.enviar", "data": {"id": nfse_id}}
    try:
        if passo == "durante_a_chamada":
            env.stub.script("POST", ENVIAR, Answer(gate=porta, close=True), ok(AUTORIZADA))
            morta_no_passo(make_server, env.tenant, env.stub.url, linha,
                           lambda proxy: env.stub.wait_for(1, "POST", ENVIAR))
        elif passo == "antes_do_envio":
            env.stub.script("POST", ENVIAR, ok(AUTORIZADA))
            morta_no_passo(make_server, env.tenant, env.stub.url, linha, esperar_corte,
                           dict(pattern=LEITURA, forward=False, then_refuse=True))
        else:
            env.stub.script("POST", ENVIAR, ok(AUTORIZADA))
            morta_no_passo(make_server, env.tenant, env.stub.url, linha, esperar_corte, PASSOS[passo](REGISTRO))
    finally:
        porta.set()
    mudanca = call(env.c, "nfse.salvar", id=nfse_id, tomador_razao="Outro Tomador", dtamss="2024-03-07 10:00:00")
    db(env, "UPDATE nfse.nfse SET transmissao_desde = now() - interval '1 hour'"
            " WHERE id = %s AND transmissao_desde IS NOT NULL", (nfse_id,))
    reenvio = call(env.c, "nfse.enviar", {"id": nfse_id}, timeout=30)
    assert db(env, "SELECT status, numero_nfse, protocolo, chave_nfse FROM nfse.nfse WHERE id = %s",
              (nfse_id,)) == [EMITIDA], (mudanca, reenvio)
    enviados = [req.json["ini_rps"] for req in env.stub.calls("POST", ENVIAR)]
    # Killed before the send, the RPS is read in the transaction that takes
    # the mark, so no mark stands and nothing went: the change lands and the
    # one send carries it.
    tomador = "Outro Tomador" if passo == "antes_do_envio" else "Tomador Ltda"
    if passo == "antes_do_envio":
        assert mudanca["status"] == "success" and len(enviados) == 1, (mudanca, reenvio)
    assert db(env, "SELECT tomador_razao, transmissao_desde FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [
        (tomador, None)], (mudanca, reenvio)
    assert all(ini == enviados[0] for ini in enviados), enviados


@contextlib.contextmanager
def registro_cortado(env, make_server, cortes):
    """A draft sent to the municipality, which issues it, by a server whose
    write of the answer is cut `cortes` times on its way to the database;
    gives the client, the proxy, the draft's id and the send's reply."""
    nfse_id = draft(env)
    tributacao(env)
    env.stub.script("POST", ENVIAR, ok(AUTORIZADA))
    proxy = FaultProxy(env.tenant["pgport"])
    try:
        srv = make_server(for_tenant=env.tenant, env={"TORDIX_URL": env.stub.url},
                          ini={"Database": {"Port": proxy.port}})
        c = velmar.sign_in(srv, env.tenant)
        for _ in range(cortes):
            proxy.drop_reply(REGISTRO, forward=False)
        primeiro = c.call({"command": "nfse.enviar", "data": {"id": nfse_id}}, timeout=60)
        yield c, proxy, nfse_id, primeiro
        c.close()
    finally:
        proxy.close()


def test_nfse_resultado_nao_gravado_deixa_a_marca_caducada(env, make_server):
    """The municipality issues the NFS-e and the write of its answer is cut,
    on its first round trip and again on the new connection that round trip
    is sent once more on (the database reachable again at once): the mark
    lapses then and there, so the next send goes at once with the same RPS
    and records the NFS-e, instead of being refused as still in transmission
    until the lapse."""
    with registro_cortado(env, make_server, cortes=2) as (c, proxy, nfse_id, primeiro):
        assert proxy.fired == 2 and primeiro["status"] == "error", primeiro
        mudanca = c.call({"command": "nfse.salvar", "data": {"id": nfse_id, "tomador_razao": "Outro Tomador"}})
        segundo = c.call({"command": "nfse.enviar", "data": {"id": nfse_id}}, timeout=60)
    assert mudanca["status"] == "error", mudanca
    assert db(env, "SELECT status, numero_nfse, protocolo, chave_nfse FROM nfse.nfse WHERE id = %s",
              (nfse_id,)) == [EMITIDA], (primeiro, segundo)
    enviados = [req.json["ini_rps"] for req in env.stub.calls("POST", ENVIAR)]
    assert len(enviados) == 2 and enviados[0] == enviados[1]


def test_nfse_resultado_cortado_uma_vez_e_gravado_no_primeiro_envio(env, make_server):
    """The write of the municipality's answer goes out with its transaction's
    BEGIN; cut once, nothing of it can have committed, so it is sent once more
    on a new connection: the first send records the NFS-e, with one call to
    the municipality."""
    with registro_cortado(env, make_server, cortes=1) as (_, proxy, nfse_id, primeiro):
        assert proxy.fired == 1 and primeiro["status"] == "success", primeiro
    assert db(env, "SELECT status, numero_nfse, protocolo, chave_nfse FROM nfse.nfse WHERE id = %s",
              (nfse_id,)) == [EMITIDA]
    assert len(env.stub.calls("POST", ENVIAR)) == 1


def test_nfse_envio_com_banco_cortado_ao_gravar_a_consulta_assenta_logo(env, make_server):
    """The municipality issues the NFS-e and the tenant database is cut as
    the answer is written (new connections refused): nothing is written, the
    mark's lapse included. The status query right after the database is back
    asks for the RPS sent and records the NFS-e at once, not after the
    mark's lapse."""
    nfse_id = draft(env)
    tributacao(env)
    env.stub.script("POST", ENVIAR, ok(AUTORIZADA))
    env.stub.script("POST", CONSULTAR, ok(AUTORIZADA, "Consulta realizada"))
    r, consulta = velmar.com_banco_cortado_ao_gravar(make_server, env.tenant, env.stub.url, REGISTRO,
                                                     {"command": "nfse.enviar", "data": {"id": nfse_id}},
                                                     ("nfse.consultar", {"id": nfse_id}))
    assert r["status"] == "error", r
    assert db(env, "SELECT status, numero_nfse, protocolo, chave_nfse, transmissao_desde FROM nfse.nfse"
                   " WHERE id = %s", (nfse_id,)) == [EMITIDA + (None,)], consulta
    assert env.stub.count("POST", ENVIAR) == 1


def test_nfse_cancelamento_sem_resposta_nunca_assentado(env):
    nfse_id = issued(env)
    env.stub.script("POST", CANCELAR, Answer(close=True), Answer(json={
        "status": "error", "message": "E79 NFS-e já cancelada",
        "error": {"codigo": "E79", "mensagem": "Esta NFS-e já está cancelada."}}))
    env.stub.script("POST", CONSULTAR, ok({"situacao": "Cancelada", "numero": AUTORIZADA["numero_nfse"]},
                                          "Consulta realizada"))
    # The client follows what it is told: the status query, then the cancellation again.
    respostas = [call(env.c, "nfse.cancelar", id=nfse_id), call(env.c, "nfse.consultar", id=nfse_id),
                 call(env.c, "nfse.cancelar", id=nfse_id)]
    assert env.stub.count("POST", CANCELAR) == 2
    assert db(env, "SELECT status FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [("CANCELADO",)], respostas


def test_nfse_consulta_apos_envio_sem_resultado(env):
    nfse_id = draft(env)
    tributacao(env)
    env.stub.script("POST", ENVIAR, Answer(close=True))
    primeiro = call(env.c, "nfse.enviar", {"id": nfse_id}, timeout=30)
    assert "consulte a situação" in primeiro["message"], primeiro
    consulta = call(env.c, "nfse.consultar", id=nfse_id)
    assert consulta["message"] != "NFS-e ainda não foi emitida", consulta


PERDIDAS = [Answer(close=True), Answer(status=502, body="<html><body>502 Bad Gateway</body></html>"), Answer(body="")]
IDS_PERDIDAS = ["fechada-apos-receber", "http-502", "200-vazia"]
CANCELADA = ok({"situacao": "Cancelada", "numero": AUTORIZADA["numero_nfse"]}, "Consulta realizada")
NORMAL = ok({"situacao": "Normal", "numero": AUTORIZADA["numero_nfse"]}, "Consulta realizada")


def marca(env, nfse_id):
    return db(env, "SELECT status, transmissao_desde IS NOT NULL FROM nfse.nfse WHERE id = %s", (nfse_id,))[0]


# What the status query finds after a cancellation whose answer was lost:
# cancelled is recorded, in force gives the NFS-e back as issued; an answer
# without the situation keeps it claimed and says the outcome is unknown.
@pytest.mark.parametrize("perdida", PERDIDAS, ids=IDS_PERDIDAS)
@pytest.mark.parametrize("consulta,depois,desconhecido", [
    (CANCELADA, ("CANCELADO", False), False),
    (NORMAL, ("AUTORIZADO", False), False),
    (ok({}, "Sem dados"), ("AUTORIZADO", True), True),
], ids=["cancelada", "normal", "sem-situacao"])
def test_nfse_cancelamento_sem_resposta_e_a_consulta(env, perdida, consulta, depois, desconhecido):
    nfse_id = issued(env)
    env.stub.script("POST", CANCELAR, perdida)
    env.stub.script("POST", CONSULTAR, consulta)
    cancelamento = call(env.c, "nfse.cancelar", id=nfse_id)
    assert (cancelamento["status"], cancelamento["data"].get("resultado")) == ("error", "desconhecido"), cancelamento
    assert "consulte a situação da nfs-e (nfse.consultar)" in cancelamento["message"].lower(), cancelamento
    assert marca(env, nfse_id) == ("AUTORIZADO", True)
    r = call(env.c, "nfse.consultar", id=nfse_id)
    assert (r["data"].get("resultado") == "desconhecido") == desconhecido, r
    assert marca(env, nfse_id) == depois, r
    assert env.stub.last("POST", CONSULTAR).json["ini_consulta"].endswith(
        f"NumeroNFSe={AUTORIZADA['numero_nfse']}\r\n")


# A second cancellation after one whose answer was lost, refused by the
# municipality: the first may have cancelled it, so the status query decides.
@pytest.mark.parametrize("consulta,status,depois", [
    (CANCELADA, "success", ("CANCELADO", False)),
    (NORMAL, "error", ("AUTORIZADO", False)),
    (Answer(close=True), "error", ("AUTORIZADO", True)),
], ids=["cancelada", "normal", "consulta-sem-resposta"])
def test_nfse_cancelamento_recusado_apos_um_sem_resposta(env, consulta, status, depois):
    nfse_id = issued(env)
    env.stub.script("POST", CANCELAR, Answer(close=True), Answer(json={
        "status": "error", "message": "E999 Prazo de cancelamento expirado", "error": {"codigo": "E999"}}))
    env.stub.script("POST", CONSULTAR, consulta)
    assert call(env.c, "nfse.cancelar", id=nfse_id)["data"]["resultado"] == "desconhecido"
    segundo = call(env.c, "nfse.cancelar", id=nfse_id)
    assert segundo["status"] == status, segundo
    assert marca(env, nfse_id) == depois, segundo
    assert env.stub.count("POST", CANCELAR) == 2 and env.stub.count("POST", CONSULTAR) == 1


# The status query of an NFS-e whose emission's outcome is unknown asks for
# the RPS that was sent: issued records it; "not there" (E4) or no word keeps
# the claim, and the next emission sends the same RPS.
@pytest.mark.parametrize("resposta,emitida", [
    (ok(AUTORIZADA, "Consulta realizada"), True),
    (Answer(json={"status": "error", "message": "E4 RPS não encontrado",
                  "error": {"codigo": "E4", "mensagem": "Esse RPS não foi enviado para a nossa base de dados."}}),
     False),
    (Answer(status=502, body="<html>502</html>"), False),
], ids=["emitida", "nao-consta", "sem-resposta"])
def test_nfse_consulta_do_rps_apos_envio_sem_resultado(env, resposta, emitida):
    nfse_id = draft(env)
    tributacao(env)
    env.stub.script("POST", ENVIAR, Answer(close=True), ok(AUTORIZADA))
    env.stub.script("POST", CONSULTAR, resposta)
    assert enviar(env, nfse_id)["data"]["resultado"] == "desconhecido"
    consulta = call(env.c, "nfse.consultar", id=nfse_id)
    [rps] = [req.json["ini_rps"] for req in env.stub.calls("POST", ENVIAR)]
    pedido = env.stub.last("POST", CONSULTAR).json
    assert pedido["ini_rps"] == rps
    numero = db(env, "SELECT numero FROM nfse.nfse WHERE id = %s", (nfse_id,))[0][0]
    assert "[ConsultaRPS]\r\n" in pedido["ini_consulta"] and f"\r\nNumero={numero}\r\n" in pedido["ini_consulta"]
    if emitida:
        assert consulta["status"] == "success", consulta
        assert db(env, "SELECT status, numero_nfse, protocolo, chave_nfse, transmissao_desde FROM nfse.nfse"
                       " WHERE id = %s", (nfse_id,)) == [EMITIDA + (None,)], consulta
        assert enviar(env, nfse_id)["status"] == "error"  # issued: never sent again
        assert env.stub.count("POST", ENVIAR) == 1
        return
    assert (consulta["status"], consulta["data"].get("resultado")) == ("error", "desconhecido"), consulta
    assert marca(env, nfse_id) == ("RASCUNHO", True)
    assert call(env.c, "nfse.salvar", id=nfse_id, tomador_razao="Outro Tomador")["status"] == "error"
    assert enviar(env, nfse_id)["status"] == "success"
    enviados = [req.json["ini_rps"] for req in env.stub.calls("POST", ENVIAR)]
    assert enviados == [rps, rps]
    assert db(env, "SELECT status, numero_nfse, protocolo, chave_nfse FROM nfse.nfse WHERE id = %s",
              (nfse_id,)) == [EMITIDA]
