"""NF-e and NFC-e to the authority through the fiscal service: signing,
transmission, the status query and the service check, with what each records
in nfe.nfe and in the fiscal document index, against the Tordix stub."""

import signal
import threading
import time

import pytest

import velmar
from conftest import migrate
from pg_fault_proxy import FaultProxy
from tordix_stub import Answer, Autoridade, Porta, TordixStub, ok
from velmar import call, expect
from nfe_fixtures import (ASSINADO, ASSINAR, AUTORIZADA, CERT, CERT_SENHA, CHAVE, CONSULTAR, OUTRA_CHAVE,  # noqa: F401
                          PROC, PROT, TRANSMITIR, XML_ASSINADO_SERVICO, assinada, autoridade_nfe, env, indice, item,
                          itens, linha, modulo, nfe, q, rascunho, vez)

VERIFICAR = "/api/v1/nfe/verificar-servico"

SO_PROTOCOLO = f"<protNFe><infProt><chNFe>{CHAVE}</chNFe><nProt>{PROT}</nProt></infProt></protNFe>"


# --- signing ----------------------------------------------------------------------


def test_assinar_assinada_responde_sem_chamar_o_servico(env):
    for command, mod in [("nfe.assinar", "55"), ("nfce.assinar", "65"), ("fiscal.assinar", "55")]:
        nfe_id = assinada(env, mod=mod)
        expect(call(env.c, command, nfe_id=nfe_id, timeout=30), "success", "",
               {"xml_assinado": ASSINADO, "nfe_id": nfe_id})
        assert linha(env, nfe_id)[0] == "Assinada"
    assert env.stub.count() == 0


def test_assinar_recusas_nada_enviado(env):
    rascunho = nfe(env)
    nfce = nfe(env, mod="65")
    cases = [
        ("nfe.assinar", {}, "Parâmetro nfe_id obrigatório"),
        ("nfce.assinar", {"nfe_id": -3}, "Parâmetro nfe_id obrigatório"),
        ("fiscal.assinar", {"nfe_id": rascunho, "modelo": 56}, "[FiscalContext] Modelo inválido: 56"),
    ]
    for command, data, message in cases:
        expect(call(env.c, command, data, timeout=30), "error", message)
    q(env, "UPDATE public.empresa SET csc = '' WHERE cod = 1")
    expect(call(env.c, "nfce.assinar", nfe_id=nfce, timeout=30), "error",
           "[FiscalContext] NFC-e requer CSC token preenchido na empresa")
    q(env, "UPDATE public.empresa SET uf = '' WHERE cod = 1")
    try:
        expect(call(env.c, "nfe.assinar", nfe_id=rascunho, timeout=30), "error",
               "[FiscalContext] UF não configurada na empresa")
    finally:
        q(env, "UPDATE public.empresa SET uf = 'SP' WHERE cod = 1")
    assert env.stub.count() == 0
    assert linha(env, rascunho)[0] == "Em Digitação"


# --- transmission -------------------------------------------------------------------


# answer of /fiscal/transmitir; reply status, message and the data members that
# matter; the row afterwards (situation, key, protocol, cstat, msnstat, nfexml,
# xml_assinado, dtaaut set); the index afterwards (status, number, key, protocol).
TRANSMISSOES = [
    pytest.param(
        ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100, "xMotivo": "Autorizado o uso da NF-e",
            "xmlCompleto": PROC}, "Processado"),
        ("success", "Processado", {"cStat": 100, "chNFe": CHAVE}),
        AUTORIZADA + (100, "Autorizado o uso da NF-e", PROC, PROC, True),
        ("AUTORIZADO", 42, CHAVE, PROT), id="100_xml_completo"),
    pytest.param(
        # No key in the answer: it comes from the complete XML under "nfexml".
        ok({"nProt": PROT, "cStat": 150, "nfexml": PROC}),
        ("success", "", {"cStat": 150}),
        AUTORIZADA + (150, "Autorizado o uso da NF-e", PROC, PROC, True),
        ("AUTORIZADO", 42, CHAVE, PROT), id="150_chave_do_xml"),
    pytest.param(
        # A bare protocol is kept as nfexml only; the signed XML stays.
        ok({"chNFe": CHAVE, "nProt": PROT, "cStat": "100", "xMotivo": "Autorizado", "xml": SO_PROTOCOLO}),
        ("success", "", {"cStat": "100"}),
        AUTORIZADA + (100, "Autorizado", SO_PROTOCOLO, ASSINADO, True),
        ("AUTORIZADO", 42, CHAVE, PROT), id="100_so_protocolo"),
    pytest.param(
        # Known to the authority already: the key of the stored signed XML, code 100.
        ok({"cStat": 204, "nProt": PROT, "xMotivo": ""}, "Duplicidade"),
        ("success", "Duplicidade", {"cStat": 100}),
        AUTORIZADA + (100, "NF-e já autorizada pela SEFAZ", None, ASSINADO, True),
        ("AUTORIZADO", 42, CHAVE, PROT), id="204"),
    pytest.param(
        ok({"cStat": 539, "chNFe": CHAVE, "xMotivo": "Rejeição: Duplicidade de NF-e com diferença na Chave"}),
        ("error", "SEFAZ rejeitou (cStat 539): Rejeição: Duplicidade de NF-e com diferença na Chave",
         {"cStat": 539, "chNFe": CHAVE}),
        ("Assinada", "", "", 539, "Rejeição: Duplicidade de NF-e com diferença na Chave", None, ASSINADO, False),
        ("ASSINADO", None, None, None), id="539"),
    pytest.param(
        # Denied: the authority holds the number for good.
        ok({"cStat": 302, "chNFe": CHAVE, "nProt": PROT, "xMotivo": "Uso Denegado: Irregularidade do destinatário"}),
        ("error", "NF-e denegada pela SEFAZ (cStat 302): Uso Denegado: Irregularidade do destinatário",
         {"cStat": 302, "chNFe": CHAVE}),
        ("Denegada", CHAVE, PROT, 302, "Uso Denegado: Irregularidade do destinatário", None, ASSINADO, False),
        ("DENEGADO", None, None, None), id="302"),
    pytest.param(
        # Denied in the authority's base, answered through the service's error:
        # a denial, never an earlier authorisation. The key of the signed XML.
        Answer(json={"status": "error", "message": "Rejeitada", "data": {
            "cStat": 205, "xMotivo": "Rejeição: NF-e está denegada na base de dados da SEFAZ"}}),
        ("error", "NF-e denegada pela SEFAZ (cStat 205): Rejeição: NF-e está denegada na base de dados da SEFAZ",
         {"cStat": 205}),
        ("Denegada", CHAVE, "", 205, "Rejeição: NF-e está denegada na base de dados da SEFAZ", None, ASSINADO,
         False),
        ("DENEGADO", None, None, None), id="205_erro_do_servico"),
    pytest.param(
        Answer(json={"status": "error", "message": "Certificado vencido", "data": {"cStat": 280}}),
        ("error", "Certificado vencido", {"cStat": 280}),
        ("Assinada", "", None, 0, "", None, ASSINADO, False),
        ("ASSINADO", None, None, None), id="erro_do_servico"),
]


@pytest.mark.parametrize("answer,reply,row,index", TRANSMISSOES)
def test_transmitir_outcomes(env, answer, reply, row, index):
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", TRANSMITIR, answer)
    r = call(env.c, "nfe.transmitir", {"nfe_id": nfe_id, "ambiente": 1, "xml_assinado": "<forjado/>"}, timeout=30)
    status, message, data = reply
    assert (r["status"], r["message"]) == (status, message), r
    assert {k: r["data"].get(k) for k in data} == data, r
    assert ("nfe_id" in r["data"]) == (status == "success"), r
    assert linha(env, nfe_id) == row[:5] + (2,) + row[5:]
    assert indice(env, nfe_id)[:4] == index
    assert vez(env, nfe_id) == []  # the claim went with the recorded outcome
    if index[0] == "AUTORIZADO":
        assert indice(env, nfe_id)[4] == 150

    body = env.stub.last("POST", TRANSMITIR).json
    # The stored signed XML and the document's environment replace the client's.
    assert (body["xml_assinado"], body["ambiente"], body["modelo"], body["nfe_id"]) == (ASSINADO, 2, 55, nfe_id)
    assert (body["cert_base64"], body["cert_senha"], body["uf"], body["cnpj"], body["tenant_id"]) == (
        CERT, CERT_SENHA, "SP", "11222333000181", 1)
    assert env.stub.count() == 1


@pytest.mark.parametrize("situacao, indice_status", [("Autorizada", "AUTORIZADO"), ("Cancelada", "CANCELADO")])
def test_transmitir_autorizada_ou_cancelada_recusada_sem_chamar(env, situacao, indice_status):
    """A document the authority authorised (or cancelled) is never sent again:
    the service is not called and key, protocol and situation stay."""
    nfe_id = assinada(env, situacao=situacao, indice=indice_status, idnfe=CHAVE, nprot=PROT, cstat=100,
                      msnstat="Autorizado o uso da NF-e")
    antes = linha(env, nfe_id)
    for command in ("nfe.transmitir", "fiscal.transmitir"):
        expect(call(env.c, command, nfe_id=nfe_id, timeout=30), "error",
               "NF-e já autorizada ou cancelada não pode ser transmitida novamente")
    assert env.stub.count() == 0
    assert linha(env, nfe_id) == antes and indice(env, nfe_id)[0] == indice_status


def test_nfe_denegada_nunca_muda_nem_volta_a_sefaz(env):
    """A denied NF-e is the authority's for good: no change, signature,
    transmission, import or trash touches it, and nothing is sent."""
    nfe_id = assinada(env, situacao="Denegada", indice="DENEGADO", idnfe=CHAVE, nprot=PROT, cstat=302,
                      msnstat="Uso Denegado")
    item_id = item(env, nfe_id)
    duplicata_id = q(env, "INSERT INTO nfe.nfeduplicatas (idnfe, vlrprc) VALUES (%s, 10) RETURNING id", (nfe_id,))[0][0]
    antes = linha(env, nfe_id)
    denegada = "NF-e denegada pela SEFAZ: não pode ser assinada nem transmitida novamente"
    for command in ("nfe.assinar", "nfe.transmitir"):
        expect(call(env.c, command, nfe_id=nfe_id, timeout=30), "error", denegada)
    mudancas = [m for m in mudancas_da_nfe(nfe_id, item_id, duplicata_id) if m[0] != "nfe.removerassinatura"]
    for command, data in mudancas + [("nfe.importarxml", {"nfe_id": nfe_id, "xml": PROC})]:
        expect(call(env.c, command, data), "error", "NF-e denegada pela SEFAZ não pode ser alterada")
    assert env.stub.count() == 0
    assert linha(env, nfe_id) == antes and indice(env, nfe_id)[0] == "DENEGADO"
    assert itens(env, nfe_id) == ["Parafuso"]


EM_TRANSMISSAO = "NF-e em transmissão; aguarde o resultado antes de transmitir novamente"


def test_transmissoes_simultaneas_fazem_uma_chamada(env):
    """Ten transmissions of one document at once: one call to the service, one
    authorisation recorded, the other nine refused without calling it (while
    the call runs, or after the authorisation)."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", TRANSMITIR, Answer(json={"status": "ok", "message": "Processado", "data": {
        "chNFe": CHAVE, "nProt": PROT, "cStat": 100}}, delay=1))
    clients = [velmar.sign_in(env.srv, env.t) for _ in range(10)]
    try:
        for c in clients:
            c.send({"command": "nfe.transmitir", "token": c.token, "data": {"nfe_id": nfe_id}})
        replies = [c.recv(timeout=60) for c in clients]
    finally:
        for c in clients:
            c.close()
    recusas = {EM_TRANSMISSAO, "NF-e já autorizada ou cancelada não pode ser transmitida novamente"}
    assert sorted(r["status"] for r in replies) == ["error"] * 9 + ["success"], replies
    assert all(r["message"] in recusas for r in replies if r["status"] == "error"), replies
    assert env.stub.count("POST", TRANSMITIR) == 1
    assert linha(env, nfe_id)[:3] == AUTORIZADA
    assert vez(env, nfe_id) == []


NA_SEFAZ = "NF-e em transmissão na SEFAZ: não pode ser alterada até o resultado ser registrado"


def mudancas_da_nfe(nfe_id, item_id, duplicata_id):
    """Every kind of change a second station may try on the NF-e: items, instalments, header, trash."""
    return [
        ("nfe.item_inserir", {"idnfe": nfe_id, "idprod": 5, "nomeprd": "Porca", "vunit": 3.5}),
        ("nfe.item_atualizar", {"item_id": item_id, "idprod": 5, "nomeprd": "Arruela", "vunit": 1}),
        ("nfe.item_excluir", {"item_id": item_id}),
        ("nfe.duplicata_inserir", {"nfe_id": nfe_id, "dtavnc": "2026-12-30", "vlrprc": 10}),
        ("nfe.duplicata_excluir", {"id": duplicata_id}),
        ("nfe.atualizar", {"nfe_id": nfe_id, "natop": "Venda", "cli_nome": "Outro cliente"}),
        ("nfe.removerassinatura", {"nfe_id": nfe_id}),
        ("nfe.excluir", {"nfe_id": nfe_id}),
    ]


def test_transmitir_recusa_mudancas_durante_a_chamada(env):
    """While a signed NF-e is at the authority a second station can change
    neither its items, its instalments nor its header; it is recorded
    authorised with exactly the items its signed XML was made from."""
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item_id = item(env, nfe_id)
    duplicata_id = q(env, "INSERT INTO nfe.nfeduplicatas (idnfe, vlrprc) VALUES (%s, 10) RETURNING id", (nfe_id,))[0][0]
    porta = Porta()
    env.stub.script("POST", TRANSMITIR, Answer(gate=porta, json={"status": "ok", "message": "Processado", "data": {
        "chNFe": CHAVE, "nProt": PROT, "cStat": 100, "xmlCompleto": PROC}}))
    reply = {}
    t = threading.Thread(target=lambda: reply.update(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)))
    t.start()
    outro = velmar.sign_in(env.srv, env.t)
    try:
        env.stub.wait_for(1, "POST", TRANSMITIR)
        for command, data in mudancas_da_nfe(nfe_id, item_id, duplicata_id):
            expect(call(outro, command, data), "error", NA_SEFAZ)
        assert env.stub.count("POST", TRANSMITIR) == 1
    finally:
        porta.set()
        t.join()
        outro.close()
    assert reply["status"] == "success", reply
    assert linha(env, nfe_id)[:3] == AUTORIZADA
    assert itens(env, nfe_id) == ["Parafuso"]
    assert q(env, "SELECT count(*), COALESCE(min(cli_nome), '') FROM nfe.nfe n"
                  " JOIN nfe.nfeduplicatas d ON d.idnfe = n.id WHERE n.id = %s", (nfe_id,)) == [(1, "Cliente")]
    assert vez(env, nfe_id) == []


CADUCADA = ("NF-e transmitida à SEFAZ sem resultado registrado: não pode ser alterada antes de a situação ser "
            "consultada (nfe.atualizar_status)")


# The request left and no code of the authority came back (the service answered
# for itself included): the claim stays, nothing is recorded.
@pytest.mark.parametrize("falha", [
    Answer(close=True), Answer(status=502, body="<html>502 Bad Gateway</html>"), Answer(body=""),
    Answer(status=504, body="<html>504 Gateway Time-out</html>"), ok({"xMotivo": ""}, "sem código"),
    Answer(status=500, json={"status": "error", "message": "quebrou"})],
    ids=["fechada-apos-receber", "http-502", "200-vazia", "http-504", "sem-cstat", "http-500"])
def test_sefaz_registrou_sem_resposta_mudanca_recusada_e_consulta_registra(env, falha):
    """The service has the NF-e registered and then fails to answer: the claim
    stays, a second station's change is refused, and the status query records
    exactly what the authority holds."""
    sefaz = autoridade_nfe()
    env.stub.script("POST", TRANSMITIR, sefaz.registra(falha))
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item_id = item(env, nfe_id)
    duplicata_id = q(env, "INSERT INTO nfe.nfeduplicatas (idnfe, vlrprc) VALUES (%s, 10) RETURNING id", (nfe_id,))[0][0]
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    assert (r["status"], r["data"]) == ("error", {"nfe_id": nfe_id, "resultado": "desconhecido"}), r
    assert r["message"].startswith("Resultado desconhecido: a NF-e pode ter chegado à SEFAZ"), r
    assert linha(env, nfe_id)[:4] == ("Assinada", "", None, 0)
    assert len(vez(env, nfe_id)) == 1
    outro = velmar.sign_in(env.srv, env.t)
    try:
        for command, data in mudancas_da_nfe(nfe_id, item_id, duplicata_id):
            expect(call(outro, command, data), "error", CADUCADA)
    finally:
        outro.close()
    expect(call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30), "success",
           "Status atualizado: Autorizada — Autorizado o uso")
    assert sefaz.registrados == {CHAVE: ASSINADO}
    assert linha(env, nfe_id)[:4] == AUTORIZADA[:2] + (Autoridade.protocolo(CHAVE), 100)
    assert linha(env, nfe_id)[7] == ASSINADO
    assert itens(env, nfe_id) == ["Parafuso"]
    assert q(env, "SELECT count(*), COALESCE(min(cli_nome), '') FROM nfe.nfe n"
                  " JOIN nfe.nfeduplicatas d ON d.idnfe = n.id WHERE n.id = %s", (nfe_id,)) == [(1, "Cliente")]
    assert vez(env, nfe_id) == []
    assert env.stub.count("POST", TRANSMITIR) == 1


def test_transmitir_sem_resultado_a_proxima_transmissao_consulta_antes(env):
    """After an unknown outcome the next transmission asks the authority
    instead of sending: the authorisation it finds is recorded."""
    sefaz = autoridade_nfe()
    env.stub.script("POST", TRANSMITIR, sefaz.registra(Answer(close=True)))
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    nfe_id = assinada(env, idnfe="", nprot=None)
    assert call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)["data"]["resultado"] == "desconhecido"
    expect(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "success", ANTERIOR)
    assert (env.stub.count("POST", TRANSMITIR), env.stub.count("POST", CONSULTAR)) == (1, 1)
    assert linha(env, nfe_id)[:4] == AUTORIZADA[:2] + (Autoridade.protocolo(CHAVE), 100)
    assert vez(env, nfe_id) == []


def test_mudanca_de_nfe_assinada_desfaz_a_assinatura(env):
    """A signed NF-e whose items, instalments or header change loses its
    signature: it is signed again, from what it holds now, before it can be
    sent."""
    for command, data in [("nfe.item_inserir", {"idprod": 5, "nomeprd": "Porca", "vunit": 3.5}),
                          ("nfe.duplicata_inserir", {"dtavnc": "2026-12-30", "vlrprc": 10}),
                          ("nfe.atualizar", {"natop": "Venda", "cli_nome": "Outro cliente"})]:
        nfe_id = assinada(env, idnfe="", nprot=None)
        membro = "idnfe" if command == "nfe.item_inserir" else "nfe_id"
        r = call(env.c, command, dict(data, **{membro: nfe_id}))
        assert r["status"] == "success", (command, r)
        assert linha(env, nfe_id)[0] == "Em Digitação" and linha(env, nfe_id)[7] is None, command
        expect(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "error",
               "XML assinado não encontrado. Execute assinar primeiro.")
    assert env.stub.count("POST", TRANSMITIR) == 0


def test_vez_caducada_recusa_mudancas_ate_a_consulta(env):
    """A claim left by a server that died during the call still refuses
    changes. The status query's "not there" does not settle it (the call may
    still land): the next transmission sends the same signed XML, and its
    answer gives the NF-e back."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    item_id = item(env, nfe_id)
    q(env, "INSERT INTO nfe.transmissao_vez (idemp, idnfe, dono, desde) VALUES (1, %s, 'morto', now() - interval"
           " '1 day')", (nfe_id,))
    caducada = ("NF-e transmitida à SEFAZ sem resultado registrado: não pode ser alterada antes de a situação ser "
                "consultada (nfe.atualizar_status)")
    expect(call(env.c, "nfe.item_excluir", item_id=item_id), "error", caducada)
    env.stub.script("POST", CONSULTAR, ok({"cStat": 217, "xMotivo": "Rejeição: NF-e não consta na base de dados"}))
    r = call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    expect(r, "error", "NF-e ainda não consta na SEFAZ (cStat 217: Rejeição: NF-e não consta na base de dados), mas a "
                       "transmissão anterior ainda pode chegar: a NF-e continua bloqueada para alterações. Transmita "
                       "novamente (o mesmo XML assinado) ou consulte mais tarde")
    assert (r["data"]["resultado"], linha(env, nfe_id)[3]) == ("desconhecido", 217), r
    assert len(vez(env, nfe_id)) == 1
    expect(call(env.c, "nfe.item_excluir", item_id=item_id), "error", caducada)
    env.stub.script("POST", TRANSMITIR, ok({"cStat": 539, "xMotivo": "Rejeição: Duplicidade com diferença na Chave"}))
    expect(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "error",
           "SEFAZ rejeitou (cStat 539): Rejeição: Duplicidade com diferença na Chave")
    assert env.stub.last("POST", TRANSMITIR).json["xml_assinado"] == ASSINADO
    assert vez(env, nfe_id) == []
    assert call(env.c, "nfe.item_excluir", item_id=item_id)["status"] == "success"


def wait_row(env, nfe_id, situacao, timeout=velmar.EVENT_WAIT):
    deadline = time.monotonic() + timeout
    while linha(env, nfe_id)[0] != situacao:
        assert time.monotonic() < deadline, linha(env, nfe_id)
        time.sleep(0.05)


def test_autorizacao_gravada_mesmo_com_o_cliente_desconectado(env):
    """The client hangs up while the service authorises: its session ends, the
    authorisation is still recorded."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", TRANSMITIR, Answer(json={"status": "ok", "data": {
        "chNFe": CHAVE, "nProt": PROT, "cStat": 100}}, delay=1.5))
    c = velmar.sign_in(env.srv, env.t)
    c.send({"command": "nfe.transmitir", "token": c.token, "data": {"nfe_id": nfe_id}})
    env.stub.wait_for(1, "POST", TRANSMITIR)
    c.close()
    wait_row(env, nfe_id, "Autorizada")
    assert linha(env, nfe_id)[:4] == AUTORIZADA + (100,)
    assert indice(env, nfe_id)[:4] == ("AUTORIZADO", 42, CHAVE, PROT)


def test_autorizacao_gravada_apos_perder_a_conexao_do_banco(env):
    """The database connection of the request is lost while the service
    authorises: the result is written on a new connection."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", TRANSMITIR, Answer(json={"status": "ok", "message": "Processado", "data": {
        "chNFe": CHAVE, "nProt": PROT, "cStat": 100}}, delay=1))
    results = []
    worker = threading.Thread(target=lambda: results.append(
        call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)))
    worker.start()
    env.stub.wait_for(1, "POST", TRANSMITIR)
    q(env, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
           " WHERE datname = current_database() AND pid <> pg_backend_pid()")
    worker.join(30)
    expect(results[0], "success", "Processado")
    assert linha(env, nfe_id)[:4] == AUTORIZADA + (100,)


def test_banco_cortado_ao_gravar_a_autorizacao_a_consulta_solta_a_vez_logo(env, make_server):
    """The authority authorises and the tenant database is cut as the answer
    is written (new connections refused): nothing is written, the claim's
    lapse included. The status query right after the database is back
    records the authorisation and removes the claim at once, not after its
    lapse."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", TRANSMITIR, ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100}, "Processado"))
    env.stub.script("POST", CONSULTAR, ok({"cStat": 100, "chNFe": CHAVE, "nProt": PROT,
                                          "xMotivo": "Autorizado o uso da NF-e"}))
    r, consulta = velmar.com_banco_cortado_ao_gravar(make_server, env.t, env.stub.url, r"^UPDATE nfe\.nfe\s+SET cstat = ",
                                                     {"command": "nfe.transmitir", "data": {"nfe_id": nfe_id}},
                                                     ("nfe.atualizar_status", {"nfe_id": nfe_id}))
    assert r["status"] == "error", r
    assert linha(env, nfe_id)[:4] == AUTORIZADA + (100,), consulta
    assert vez(env, nfe_id) == [], consulta
    assert env.stub.count("POST", TRANSMITIR) == 1


def test_leitura_da_empresa_perdida_nao_se_passa_por_falta_de_certificado(env, make_server):
    """The tenant database's connection is lost as the company's certificate
    is read, and found again by the document's reads that follow: the send
    fails as its database did, not for a certificate the company has, and
    nothing goes to the service. The next send reads the company again."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", TRANSMITIR, ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100}, "Processado"))
    proxy = FaultProxy(env.t["pgport"])
    try:
        srv = make_server(for_tenant=env.t, env={"TORDIX_URL": env.stub.url}, ini={"Database": {"Port": proxy.port}})
        c = velmar.sign_in(srv, env.t)
        try:
            for _ in range(2):  # the read, and its run on a new connection
                proxy.drop_reply(r"COALESCE\(cert_base64, ''\) AS cert_base64")
            r = c.call({"command": "nfe.transmitir", "data": {"nfe_id": nfe_id}}, timeout=60)
            assert proxy.fired >= 1, r
            assert r["status"] == "error" and "Certificado" not in r["message"], r
            assert env.stub.count("POST", TRANSMITIR) == 0
            proxy.clear()
            r = velmar.assim_que_o_banco_voltar(c, "nfe.transmitir", {"nfe_id": nfe_id})
        finally:
            c.close()
    finally:
        proxy.close()
    expect(r, "success", "Processado")
    assert linha(env, nfe_id)[:4] == AUTORIZADA + (100,)


def test_autorizacao_nao_registrada_responde_erro_e_consulta_repara(env):
    """The authority authorised, the result cannot be written: the reply says
    so (never "success"), and "nfe.atualizar_status" records it afterwards."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    q(env, "CREATE OR REPLACE FUNCTION public.t59_recusa() RETURNS trigger LANGUAGE plpgsql AS"
           " $$ BEGIN RAISE EXCEPTION 'gravação indisponível'; END $$")
    q(env, "CREATE TRIGGER t59_recusa BEFORE UPDATE ON nfe.nfe FOR EACH ROW"
           f" WHEN (NEW.situacao = 'Autorizada' AND NEW.id = {nfe_id}) EXECUTE FUNCTION public.t59_recusa()")
    try:
        env.stub.script("POST", TRANSMITIR, ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100}, "Processado"))
        r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
        assert (r["status"], r["message"]) == (
            "error", "NF-e autorizada pela SEFAZ, mas o resultado não foi registrado; execute nfe.atualizar_status"
                     " para registrá-lo"), r
        assert (r["data"]["chNFe"], r["data"]["nProt"], r["data"]["registrado"]) == (CHAVE, PROT, False), r
        assert linha(env, nfe_id)[:3] == ("Assinada", "", None)
    finally:
        q(env, "DROP TRIGGER t59_recusa ON nfe.nfe")
    env.stub.script("POST", CONSULTAR, ok({"cStat": 100, "nProt": PROT, "xMotivo": "Autorizado o uso da NF-e"}))
    r = call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    expect(r, "success", "Status atualizado: Autorizada — Autorizado o uso da NF-e")
    assert env.stub.last("POST", CONSULTAR).json["chave"] == CHAVE  # from the signed XML
    assert linha(env, nfe_id)[:4] == AUTORIZADA + (100,)
    assert indice(env, nfe_id)[0] == "AUTORIZADO"
    assert env.stub.count("POST", TRANSMITIR) == 1


def transmissao_morta(env, make_server, nfe_id):
    """A transmission of `nfe_id` whose server is killed (SIGKILL) while the
    service works on it; the authority authorises it meanwhile."""
    env.stub.script("POST", TRANSMITIR, Answer(json={"status": "ok", "data": {
        "chNFe": CHAVE, "nProt": PROT, "cStat": 100}}, delay=3))
    srv = make_server(for_tenant=env.t, env={"TORDIX_URL": env.stub.url})
    c = velmar.sign_in(srv, env.t)
    try:
        c.send({"command": "nfe.transmitir", "token": c.token, "data": {"nfe_id": nfe_id}})
        env.stub.wait_for(1, "POST", TRANSMITIR)
        srv.stop(sig=signal.SIGKILL)
    finally:
        c.close()
    assert len(vez(env, nfe_id)) == 1


def caducar_vez(env, nfe_id):
    """The claim made older than the longest call (instead of waiting for it)."""
    q(env, "UPDATE nfe.transmissao_vez SET desde = now() - interval '111 seconds' WHERE idnfe = %s", (nfe_id,))


NAO_CONSTA = ok({"cStat": 217, "xMotivo": "Rejeição: NF-e não consta na base de dados da SEFAZ"})
ANTERIOR = "NF-e autorizada pela SEFAZ na transmissão anterior; autorização registrada sem novo envio"


def test_servidor_morto_durante_a_chamada_autorizacao_encontrada_sem_reenvio(env, make_server):
    """A server killed while the authority authorises leaves its claim: a new
    transmission is refused while the call may still run; once the claim has
    lapsed the next one asks the authority for the status first, records the
    authorisation it finds and sends nothing again."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    transmissao_morta(env, make_server, nfe_id)
    expect(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "error", EM_TRANSMISSAO)
    assert env.stub.count("POST", TRANSMITIR) == 1 and linha(env, nfe_id)[0] == "Assinada"

    caducar_vez(env, nfe_id)
    env.stub.script("POST", CONSULTAR, ok({"cStat": 100, "nProt": PROT, "xMotivo": "Autorizado o uso da NF-e",
                                           "xmlCompleto": PROC}))
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    expect(r, "success", ANTERIOR)
    assert (r["data"]["nfe_id"], r["data"]["chNFe"], r["data"]["nProt"], r["data"]["cStat"]) == (
        nfe_id, CHAVE, PROT, 100), r
    assert env.stub.count("POST", TRANSMITIR) == 1  # no second authorisation request
    consulta = env.stub.last("POST", CONSULTAR).json
    assert (consulta["chave"], consulta["ambiente"], consulta["modelo"], consulta["nfe_id"]) == (CHAVE, 2, 55, nfe_id)
    assert linha(env, nfe_id) == AUTORIZADA + (100, "Autorizado o uso da NF-e", 2, PROC, PROC, True)
    assert indice(env, nfe_id)[:4] == ("AUTORIZADO", 42, CHAVE, PROT)
    assert vez(env, nfe_id) == []
    # authorised now: nothing more goes out
    expect(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "error",
           "NF-e já autorizada ou cancelada não pode ser transmitida novamente")
    assert (env.stub.count("POST", TRANSMITIR), env.stub.count("POST", CONSULTAR)) == (1, 1)


def test_servidor_morto_servico_sem_a_nota_transmite_uma_vez(env, make_server):
    """The authority does not have the document the killed server was sending:
    the transmission after the lapsed claim sends it, once."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    transmissao_morta(env, make_server, nfe_id)
    caducar_vez(env, nfe_id)
    env.stub.script("POST", CONSULTAR, NAO_CONSTA)
    env.stub.script("POST", TRANSMITIR, ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100}, "Processado"))
    expect(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "success", "Processado")
    assert (env.stub.count("POST", CONSULTAR), env.stub.count("POST", TRANSMITIR)) == (1, 2)
    assert [r.path for r in env.stub.calls()][-2:] == [CONSULTAR, TRANSMITIR]
    assert linha(env, nfe_id)[:4] == AUTORIZADA + (100,)
    assert vez(env, nfe_id) == []


CONSULTA_FALHOU = ("Transmissão anterior desta NF-e sem resultado e a consulta à SEFAZ falhou; nada foi enviado, "
                   "tente novamente: ")

# answer of /nfe/consultar after a lapsed claim; the reply; whether the
# document is then sent; the row's first columns afterwards; whether the
# claim stays (lapsed: the next transmission asks again).
APOS_VEZ_CADUCADA = [
    pytest.param(ok({"cStat": 150, "nProt": PROT, "xMotivo": "Autorizado fora de prazo"}),
                 ("success", ANTERIOR), 0, AUTORIZADA + (150,), False, id="150"),
    pytest.param(ok({"cStat": 101, "nProt": "135260000099999", "xMotivo": "Cancelamento homologado"}),
                 ("error", "NF-e cancelada na SEFAZ; não será transmitida"), 0,
                 ("Cancelada", CHAVE, "135260000099999", 101), False, id="101"),
    pytest.param(ok({"cStat": 302, "nProt": PROT, "xMotivo": "Uso Denegado"}),
                 ("error", "NF-e denegada pela SEFAZ (cStat 302): Uso Denegado"), 0, ("Denegada", CHAVE, PROT, 302),
                 False, id="302"),
    pytest.param(NAO_CONSTA, ("success", "Processado"), 1, AUTORIZADA + (100,), False, id="217"),
    pytest.param(Answer(status=503, json={"status": "error", "message": "SEFAZ fora do ar"}),
                 ("error", CONSULTA_FALHOU + "Tordix HTTP 503: SEFAZ fora do ar"), 0, ("Assinada", "", None, 0),
                 True, id="consulta_falhou"),
    pytest.param(Answer(close=True), ("error", CONSULTA_FALHOU + "Tordix indisponível"), 0,
                 ("Assinada", "", None, 0), True, id="servico_inalcancavel"),
    # only the authority's code settles the earlier transmission
    pytest.param(ok({}, "sem código"), ("error", CONSULTA_FALHOU + "sem código"), 0, ("Assinada", "", None, 0), True,
                 id="consulta_sem_codigo"),
]


@pytest.mark.parametrize("consulta,reply,enviadas,row,vez_fica", APOS_VEZ_CADUCADA)
def test_transmitir_apos_vez_caducada_consulta_antes(env, consulta, reply, enviadas, row, vez_fica):
    """A claim left by a transmission that never recorded its outcome (as the
    killed server above leaves it), already lapsed: the status comes first."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    q(env, "INSERT INTO nfe.transmissao_vez (idemp, idnfe, dono, desde)"
           " VALUES (1, %s, 'morto', now() - interval '111 seconds')", (nfe_id,))
    env.stub.script("POST", CONSULTAR, consulta)
    env.stub.script("POST", TRANSMITIR, ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100}, "Processado"))
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    status, message = reply
    assert r["status"] == status and r["message"].startswith(message), r
    assert (env.stub.count("POST", CONSULTAR), env.stub.count("POST", TRANSMITIR)) == (1, enviadas)
    assert linha(env, nfe_id)[:4] == row
    assert len(vez(env, nfe_id)) == (1 if vez_fica else 0)
    if vez_fica:
        # kept lapsed, not live: the next transmission is not refused, it asks again
        env.stub.script("POST", CONSULTAR, NAO_CONSTA)
        expect(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "success", "Processado")
        assert (env.stub.count("POST", CONSULTAR), env.stub.count("POST", TRANSMITIR)) == (2, 1)
        assert vez(env, nfe_id) == []


@pytest.mark.serial
def test_nenhuma_transacao_aberta_durante_a_chamada(env):
    """Ten transmissions at once against a slow service: while the calls run no
    connection of the tenant sits "idle in transaction" for more than a
    fraction of one call, and a change of nfe.nfe (which would queue every
    later reader of the table behind it) is granted at once."""
    demora = 4.0
    ids = [assinada(env, idnfe="", nprot=None) for _ in range(10)]
    env.stub.script("POST", TRANSMITIR, *[Answer(json={"status": "ok", "message": "lento", "data": {
        "chNFe": CHAVE, "nProt": PROT, "cStat": 100}}, delay=demora) for _ in ids])
    clients = [velmar.sign_in(env.srv, env.t) for _ in ids]
    replies = [None] * len(ids)

    def receber(i):
        replies[i] = clients[i].recv(timeout=60)

    receivers = [threading.Thread(target=receber, args=(i,)) for i in range(len(ids))]
    mais_longa = 0.0
    try:
        for c, nfe_id in zip(clients, ids):
            c.send({"command": "nfe.transmitir", "token": c.token, "data": {"nfe_id": nfe_id}})
        for t in receivers:
            t.start()
        # the tenant runs all ten at once, its ten places at one service
        env.stub.wait_for(8, "POST", TRANSMITIR, timeout=30)
        with env.sql.cursor() as cur:
            cur.execute("BEGIN")
            try:
                cur.execute("SET LOCAL lock_timeout = '1s'")
                cur.execute("LOCK TABLE nfe.nfe IN ACCESS EXCLUSIVE MODE")
            finally:
                cur.execute("ROLLBACK")
        fim = time.monotonic() + 4 * demora + 20
        while any(t.is_alive() for t in receivers) and time.monotonic() < fim:
            (idle,), = q(env, "SELECT COALESCE(max(EXTRACT(epoch FROM clock_timestamp() - state_change)), 0)"
                              " FROM pg_stat_activity WHERE datname = current_database()"
                              " AND state LIKE 'idle in transaction%'")
            mais_longa = max(mais_longa, float(idle))
            time.sleep(0.05)  # pacing of the samples
    finally:
        for t in receivers:
            t.join(60)
        for c in clients:
            c.close()
    print(f"\nlongest idle in transaction during {len(ids)} transmissions of {demora} s: {mais_longa:.3f} s")
    assert mais_longa < demora / 4, mais_longa
    assert [(r["status"], r["message"]) for r in replies] == [("success", "lento")] * len(ids), replies
    assert [linha(env, i)[0] for i in ids] == ["Autorizada"] * len(ids)


def test_transmitir_fechada_apos_receber_nada_gravado_e_a_proxima_consulta_antes(env):
    """The service closes after receiving the NF-e: nothing is recorded and the
    claim stays, lapsed; the next transmission asks the authority first and,
    the NF-e not there, sends it."""
    nfe_id = assinada(env)
    antes = linha(env, nfe_id)
    env.stub.script("POST", TRANSMITIR, Answer(close=True))
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    assert (r["status"], r["data"]["resultado"]) == ("error", "desconhecido"), r
    assert linha(env, nfe_id) == antes
    assert indice(env, nfe_id)[0] == "ASSINADO"
    assert len(vez(env, nfe_id)) == 1
    env.stub.script("POST", CONSULTAR, NAO_CONSTA)
    env.stub.script("POST", TRANSMITIR, ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100}))
    assert call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)["status"] == "success"
    assert (env.stub.count("POST", TRANSMITIR), env.stub.count("POST", CONSULTAR)) == (2, 1)
    assert vez(env, nfe_id) == []


def test_transmissoes_lentas_nao_param_o_servidor(env):
    """Transmissions waiting on the authority (more than the request workers)
    hold no worker: other requests are answered meanwhile, and each outcome is
    recorded once its answer arrives."""
    ids = [assinada(env) for _ in range(3)]
    env.stub.script("POST", TRANSMITIR, Answer(json={"status": "ok", "message": "lento", "data": {
        "chNFe": CHAVE, "nProt": PROT, "cStat": 100}}, delay=3))
    clients = [velmar.sign_in(env.srv, env.t) for _ in ids]
    results = [None] * len(ids)

    def transmitir(i):
        results[i] = call(clients[i], "nfe.transmitir", nfe_id=ids[i], timeout=30)

    threads = [threading.Thread(target=transmitir, args=(i,)) for i in range(len(ids))]
    for t in threads:
        t.start()
    try:
        env.stub.wait_for(len(ids), "POST", TRANSMITIR)
        started = time.monotonic()
        expect(call(env.c, "nfe.obter", nfe_id=ids[0]), "success", "NF-e obtida com sucesso")
        assert time.monotonic() - started < 2.0
    finally:
        for t in threads:
            t.join(30)
        for c in clients:
            c.close()
    assert [r["message"] for r in results] == ["lento"] * len(ids)
    assert [linha(env, i)[0] for i in ids] == ["Autorizada"] * len(ids)


def test_transmitir_recusas_nada_enviado(env):
    q(env, "ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS xml_assinado TEXT")
    sem_assinatura = nfe(env)
    outra_empresa = assinada(env, empresa=2)
    nfce = assinada(env, mod="65", indice="ASSINADO")
    cases = [
        ("nfe.transmitir", {}, "Parâmetro nfe_id obrigatório"),
        ("nfe.transmitir", {"nfe_id": "abc"}, "Parâmetro nfe_id obrigatório"),
        ("nfe.transmitir", {"nfe_id": sem_assinatura}, "XML assinado não encontrado. Execute assinar primeiro."),
        # another company's document is not reached from this session
        ("nfe.transmitir", {"nfe_id": outra_empresa}, "XML assinado não encontrado. Execute assinar primeiro."),
        ("fiscal.transmitir", {"nfe_id": sem_assinatura, "modelo": 56}, "[FiscalContext] Modelo inválido: 56"),
    ]
    for command, data, message in cases:
        expect(call(env.c, command, data, timeout=30), "error", message)

    q(env, "UPDATE public.empresa SET idcsc = '' WHERE cod = 1")
    expect(call(env.c, "nfce.transmitir", nfe_id=nfce, timeout=30), "error",
           "[FiscalContext] NFC-e requer IdCSC (idcsc) preenchido na empresa")
    q(env, "UPDATE public.empresa SET cert_base64 = NULL WHERE cod = 1")
    expect(call(env.c, "nfe.transmitir", nfe_id=sem_assinatura, timeout=30), "error",
           "[FiscalContext] Certificado digital não encontrado para esta empresa")

    assert env.stub.count() == 0
    assert linha(env, outra_empresa)[0] == "Assinada"


def test_nfce_transmitir_modelo_65(env):
    nfce = assinada(env, mod="65")
    env.stub.script("POST", TRANSMITIR, ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100}))
    r = call(env.c, "nfce.transmitir", nfe_id=nfce, timeout=30)
    assert r["status"] == "success", r
    body = env.stub.last("POST", TRANSMITIR).json
    assert (body["modelo"], body["csc_id"], body["csc_token"]) == (65, "000001", "CSC-TOKEN")
    assert indice(env, nfce)[0] == "AUTORIZADO"


# --- status query -------------------------------------------------------------------

# answer of /nfe/consultar; the reply's message and situation; the row afterwards.
CONSULTAS = [
    pytest.param(
        ok({"cStat": 100, "nProt": PROT, "xMotivo": "Autorizado o uso da NF-e"}),
        "Status atualizado: Autorizada — Autorizado o uso da NF-e", "Autorizada",
        ("Autorizada", CHAVE, PROT, 100, "Autorizado o uso da NF-e", 2, None, ASSINADO, True), "AUTORIZADO",
        id="100"),
    pytest.param(
        ok({"cStat": 101, "nProt": "135260000099999", "xMotivo": "Cancelamento homologado"}),
        "Status atualizado: Cancelada — Cancelamento homologado", "Cancelada",
        ("Cancelada", CHAVE, "135260000099999", 101, "Cancelamento homologado", 2, None, ASSINADO, False),
        "CANCELADO", id="101"),
    pytest.param(
        # Only the code and text: situation, protocol and environment stay.
        ok({"cStat": 217, "nProt": PROT, "xMotivo": "NF-e não consta na base"}),
        "Status atualizado: Pendente — NF-e não consta na base", "Pendente",
        ("Assinada", CHAVE, None, 217, "NF-e não consta na base", None, None, ASSINADO, False), "ASSINADO",
        id="217"),
    pytest.param(
        ok({"cStat": 100, "nProt": PROT, "xMotivo": "Autorizado", "xml_completo": PROC}),
        "Status atualizado: Autorizada — Autorizado", "Autorizada",
        ("Autorizada", CHAVE, PROT, 100, "Autorizado o uso da NF-e", 2, PROC, PROC, True), "AUTORIZADO",
        id="xml_completo"),
    pytest.param(
        # A complete XML whose protocol holds a code that decides nothing: the document is 'Pendente'.
        ok({"cStat": 999, "xMotivo": "Erro não catalogado", "xmlCompleto": PROC.replace("<cStat>100<", "<cStat>999<")}),
        "Status atualizado: Pendente — Erro não catalogado", "Pendente",
        ("Pendente", CHAVE, PROT, 999, "", 2, PROC.replace("<cStat>100<", "<cStat>999<"),
         PROC.replace("<cStat>100<", "<cStat>999<"), False), "RASCUNHO",
        id="xml_completo_pendente"),
    pytest.param(
        # A denial, with the complete XML whose protocol holds it: recorded denied.
        ok({"cStat": 110, "xMotivo": "Uso Denegado", "xmlCompleto": PROC.replace("<cStat>100<", "<cStat>110<")}),
        "Status atualizado: Denegada — Uso Denegado", "Denegada",
        ("Denegada", CHAVE, PROT, 110, "Uso Denegado", 2, PROC.replace("<cStat>100<", "<cStat>110<"),
         PROC.replace("<cStat>100<", "<cStat>110<"), False), "DENEGADO",
        id="xml_completo_denegada"),
]


@pytest.mark.parametrize("answer,message,situacao,row,index", CONSULTAS)
def test_atualizar_status(env, answer, message, situacao, row, index):
    nfe_id = assinada(env, idnfe=CHAVE, tpamb=None)
    env.stub.script("POST", CONSULTAR, answer)
    r = call(env.c, "nfe.atualizar_status", {"nfe_id": str(nfe_id), "chave": OUTRA_CHAVE}, timeout=30)
    assert (r["status"], r["message"]) == ("success", message), r
    assert (r["data"]["nfe_id"], r["data"]["situacao"]) == (nfe_id, situacao), r
    assert linha(env, nfe_id) == row
    assert indice(env, nfe_id)[0] == index
    body = env.stub.last("POST", CONSULTAR).json
    # The stored key replaces the client's; a NULL environment is homologation.
    assert (body["chave"], body["tpamb"], body["ambiente"], body["modelo"]) == (CHAVE, 2, 2, 55)


def test_atualizar_status_recusas(env):
    q(env, "ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS xml_assinado TEXT")
    sem_chave = nfe(env, idnfe="")
    outra_empresa = nfe(env, empresa=2, idnfe=CHAVE)
    for data, message in [({}, "nfe_id obrigatório"), ({"nfe_id": 0}, "nfe_id obrigatório"),
                          ({"nfe_id": outra_empresa}, "Documento não encontrado"),
                          ({"nfe_id": 99999999}, "Documento não encontrado"),
                          ({"nfe_id": sem_chave}, "Chave não disponível")]:
        expect(call(env.c, "nfe.atualizar_status", data, timeout=30), "error", message)
    assert env.stub.count() == 0


def test_atualizar_status_falha_do_servico_nada_gravado(env):
    nfe_id = assinada(env, idnfe=CHAVE)
    antes = linha(env, nfe_id)
    env.stub.script("POST", CONSULTAR, Answer(status=503, json={"status": "error", "message": "fora do ar"}))
    expect(call(env.c, "fiscal.atualizar_status", nfe_id=nfe_id, timeout=30), "error", "Tordix HTTP 503: fora do ar")
    assert linha(env, nfe_id) == antes


REPARO = ", mas o resultado não foi registrado; execute nfe.atualizar_status para registrá-lo"
AUTORIZADO_100 = ok({"cStat": 100, "nProt": PROT, "xMotivo": "Autorizado o uso da NF-e"})

# answer of /nfe/consultar; what a trigger on the document's row does to the
# write (fail it, or skip it silently); the reply's message.
NAO_REGISTRADAS = [
    pytest.param(AUTORIZADO_100, "RAISE EXCEPTION 'gravação indisponível'", "NF-e autorizada pela SEFAZ" + REPARO,
                 id="autorizada_falha"),
    pytest.param(AUTORIZADO_100, "RETURN NULL", "NF-e autorizada pela SEFAZ" + REPARO, id="autorizada_ignorada"),
    pytest.param(ok({"cStat": 101, "nProt": "135260000099999", "xMotivo": "Cancelamento homologado"}),
                 "RETURN NULL", "NF-e cancelada na SEFAZ" + REPARO, id="cancelada_ignorada"),
    pytest.param(ok({"cStat": 217, "xMotivo": "NF-e não consta na base"}), "RETURN NULL",
                 "Situação da NF-e consultada na SEFAZ" + REPARO, id="pendente_ignorada"),
]


@pytest.mark.parametrize("answer,gatilho,message", NAO_REGISTRADAS)
def test_atualizar_status_nao_registrado_nunca_responde_sucesso(env, answer, gatilho, message):
    """The repair answers success only when the row says what the authority
    said; otherwise nothing of it is kept (neither row nor index) and the reply
    says so, and the same query repairs once the row can be written."""
    nfe_id = assinada(env, idnfe=CHAVE)
    antes = linha(env, nfe_id)
    q(env, "CREATE OR REPLACE FUNCTION public.t70_recusa() RETURNS trigger LANGUAGE plpgsql AS"
           f" $$ BEGIN {gatilho}; END $$")
    q(env, "CREATE TRIGGER t70_recusa BEFORE UPDATE ON nfe.nfe FOR EACH ROW"
           f" WHEN (NEW.id = {nfe_id}) EXECUTE FUNCTION public.t70_recusa()")
    try:
        env.stub.script("POST", CONSULTAR, answer)
        r = call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
        assert (r["status"], r["message"]) == ("error", message), r
        assert (r["data"]["nfe_id"], r["data"]["registrado"], r["data"]["cStat"]) == (
            nfe_id, False, answer.json["data"]["cStat"]), r
        assert linha(env, nfe_id) == antes
        assert indice(env, nfe_id)[0] == "ASSINADO"
    finally:
        q(env, "DROP TRIGGER t70_recusa ON nfe.nfe")
    env.stub.script("POST", CONSULTAR, answer)
    r = call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    assert r["status"] == "success" and r["message"].startswith("Status atualizado: "), r
    assert linha(env, nfe_id)[3] == answer.json["data"]["cStat"]


# A final document the status answer would take back; its row stays as it is.
MANTIDAS = [
    pytest.param("Autorizada", "AUTORIZADO", 100, "Autorizado o uso da NF-e", NAO_CONSTA,
                 f"NF-e já autorizada (cStat 100, protocolo {PROT}); situação mantida — a consulta respondeu cStat 217:"
                 " Rejeição: NF-e não consta na base de dados da SEFAZ", id="autorizada_217"),
    pytest.param("Autorizada", "AUTORIZADO", 100, "Autorizado o uso da NF-e",
                 # a complete XML whose protocol holds another code is not stored over it either
                 ok({"cStat": 110, "xMotivo": "Uso Denegado",
                     "xmlCompleto": PROC.replace("<cStat>100<", "<cStat>110<")}),
                 f"NF-e já autorizada (cStat 100, protocolo {PROT}); situação mantida — a consulta respondeu cStat 110:"
                 " Uso Denegado", id="autorizada_110_xml"),
    pytest.param("Cancelada", "CANCELADO", 135, "Evento registrado e vinculado a NF-e", NAO_CONSTA,
                 f"NF-e já cancelada (cStat 135, protocolo {PROT}); situação mantida — a consulta respondeu cStat 217:"
                 " Rejeição: NF-e não consta na base de dados da SEFAZ", id="cancelada_217"),
    pytest.param("Cancelada", "CANCELADO", 135, "Evento registrado e vinculado a NF-e", AUTORIZADO_100,
                 f"NF-e já cancelada (cStat 135, protocolo {PROT}); situação mantida — a consulta respondeu cStat 100:"
                 " Autorizado o uso da NF-e", id="cancelada_100"),
]


@pytest.mark.parametrize("situacao,indice_status,cstat,msnstat,answer,message", MANTIDAS)
def test_atualizar_status_nunca_desfaz_autorizada_ou_cancelada(env, situacao, indice_status, cstat, msnstat, answer,
                                                               message):
    nfe_id = assinada(env, situacao=situacao, indice=indice_status, idnfe=CHAVE, nprot=PROT, cstat=cstat,
                      msnstat=msnstat, nfexml=PROC)
    antes = linha(env, nfe_id)
    env.stub.script("POST", CONSULTAR, answer)
    r = call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    expect(r, "success", message)
    assert ({k: r["data"][k] for k in ("nfe_id", "situacao", "cStat", "nProt", "xMotivo", "cStat_consulta")} ==
            {"nfe_id": nfe_id, "situacao": situacao, "cStat": cstat, "nProt": PROT, "xMotivo": msnstat,
             "cStat_consulta": answer.json["data"]["cStat"]}), r
    assert linha(env, nfe_id) == antes
    assert indice(env, nfe_id)[0] == indice_status


def test_atualizar_status_autorizada_sem_protocolo_na_resposta_mantem_o_gravado(env):
    """An authorised document confirmed by an answer without protocol keeps its own."""
    nfe_id = assinada(env, situacao="Autorizada", indice="AUTORIZADO", idnfe=CHAVE, nprot=PROT, cstat=100)
    env.stub.script("POST", CONSULTAR, ok({"cStat": 100, "xMotivo": "Autorizado o uso da NF-e"}))
    expect(call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30), "success",
           "Status atualizado: Autorizada — Autorizado o uso da NF-e")
    assert linha(env, nfe_id)[:4] == AUTORIZADA + (100,)


def test_atualizar_status_durante_a_transmissao_nao_desfaz_a_autorizacao(env):
    """The race as it happens: the status query asks the authority while the
    transmission is still out; the authority authorises the transmission and
    it is recorded; only then does the query's answer "não consta" (217)
    arrive. The document stays authorised with its code and protocol."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    espera = 30

    def transmitir_autoriza(request):
        env.stub.wait_for(1, "POST", CONSULTAR, timeout=espera)  # the query is out first
        return ok({"chNFe": CHAVE, "nProt": PROT, "cStat": 100, "xMotivo": "Autorizado o uso da NF-e"}, "Processado")

    def consulta_nao_consta(request):
        # answered once the authorisation is recorded
        sql = velmar.pg_connect(dbname=env.t["db"])
        sql.autocommit = True
        try:
            deadline = time.monotonic() + espera
            while velmar.sql(sql, "SELECT situacao FROM nfe.nfe WHERE id = %s", (nfe_id,))[0][0] != "Autorizada":
                assert time.monotonic() < deadline
                time.sleep(0.05)
        finally:
            sql.close()
        return NAO_CONSTA

    env.stub.script("POST", TRANSMITIR, transmitir_autoriza)
    env.stub.script("POST", CONSULTAR, consulta_nao_consta)
    outro = velmar.sign_in(env.srv, env.t)
    results = {}
    try:
        worker = threading.Thread(target=lambda: results.update(
            transmitir=call(outro, "nfe.transmitir", nfe_id=nfe_id, timeout=60)))
        worker.start()
        env.stub.wait_for(1, "POST", TRANSMITIR)
        results["status"] = call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=60)
        worker.join(60)
    finally:
        outro.close()
    expect(results["transmitir"], "success", "Processado")
    expect(results["status"], "success",
           f"NF-e já autorizada (cStat 100, protocolo {PROT}); situação mantida — a consulta respondeu cStat 217:"
           " Rejeição: NF-e não consta na base de dados da SEFAZ")
    assert results["status"]["data"]["situacao"] == "Autorizada"
    assert linha(env, nfe_id)[:5] == AUTORIZADA + (100, "Autorizado o uso da NF-e")
    assert indice(env, nfe_id)[:4] == ("AUTORIZADO", 42, CHAVE, PROT)


# --- service check --------------------------------------------------------------------


def test_verificar_servico(env):
    env.stub.script("POST", VERIFICAR, ok({"cStat": 107, "xMotivo": "Serviço em Operação"}, "Serviço ok"))
    cases = [
        # command, request, members of the body sent
        ("nfe.verificarservico", {}, {"modelo": 55, "ambiente": 2}),
        ("nfe.verificarservico", {"modelo": 65, "tpamb": 1}, {"modelo": 65, "ambiente": 1}),
        ("fiscal.verificarservico", {"modelo": "65"}, {"modelo": "65", "ambiente": 2}),
    ]
    for command, data, sent in cases:
        expect(call(env.c, command, data, timeout=30), "success", "Serviço ok",
               {"cStat": 107, "xMotivo": "Serviço em Operação"})
        body = env.stub.last("POST", VERIFICAR).json
        assert {k: body[k] for k in sent} == sent, (command, body)


# --- older tenants -------------------------------------------------------------------


def test_coluna_xml_assinado_so_pela_migracao(make_server, fresh_tenant):
    """A tenant from before the signed-XML column: no command adds it (a table
    change at first use would lock the table under the station's request); the
    versioned migration does."""
    coluna = ("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'nfe' AND table_name = 'nfe'"
              " AND column_name = 'xml_assinado'")
    velmar.sql(fresh_tenant, "ALTER TABLE nfe.nfe DROP COLUMN xml_assinado")
    velmar.sql(fresh_tenant, "UPDATE public.empresa SET cert_base64 = %s WHERE cod = 1", (CERT,))
    nfe_id = velmar.sql(fresh_tenant, "INSERT INTO nfe.nfe (idemp, mod, tpamb) VALUES (1, '55', 2) RETURNING id")[0][0]
    stub = TordixStub()
    try:
        srv = make_server(for_tenant=fresh_tenant, env={"TORDIX_URL": stub.url})
        with velmar.sign_in(srv, fresh_tenant) as c:
            for command in ("nfe.assinar", "nfe.transmitir"):
                assert call(c, command, nfe_id=nfe_id, timeout=30)["status"] == "error", command
        assert velmar.sql(fresh_tenant, coluna) == [(0,)]
        assert migrate(srv, fresh_tenant)["status"] == "success"
        assert velmar.sql(fresh_tenant, coluna) == [(1,)]
        with velmar.sign_in(srv, fresh_tenant) as c:
            expect(call(c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "error",
                   "XML assinado não encontrado. Execute assinar primeiro.")
        assert stub.count("POST", "/api/v1/fiscal/assinar") == 0
    finally:
        stub.close()


@pytest.mark.parametrize("command,request_modelo,modelo,sent_modelo", [
    ("nfe.assinar", None, "55", 55),
    ("nfe.assinar", 65, "55", 65),      # model 55 is signed; the member travels as sent
    ("nfce.assinar", None, "65", 65),
    ("fiscal.assinar", "65", "65", "65"),
], ids=["nfe", "nfe_modelo_65", "nfce", "fiscal_modelo_texto"])
def test_assinar_grava_xml_e_assinada(env, command, request_modelo, modelo, sent_modelo):
    nfe_id = rascunho(env, mod=modelo)
    env.stub.script("POST", ASSINAR, ok({"xml_assinado": XML_ASSINADO_SERVICO}, "Assinado"))
    data = {"nfe_id": nfe_id, "xml": "[forjado]", "ambiente": 1}
    if request_modelo is not None:
        data["modelo"] = request_modelo
    expect(call(env.c, command, data, timeout=30), "success", "Assinado",
           {"xml_assinado": XML_ASSINADO_SERVICO, "nfe_id": nfe_id})
    assert linha(env, nfe_id)[0::7] == ("Assinada", XML_ASSINADO_SERVICO)
    assert indice(env, nfe_id)[0] == "RASCUNHO"  # signing leaves the index alone

    body = env.stub.last("POST", ASSINAR).json
    assert body["xml"].startswith("[infNFe]\r\n") and "\r\ntpAmb=2\r\n" in body["xml"], body["xml"]
    assert f"\r\nModelo={modelo}\r\n" in body["xml"], body["xml"]
    assert (body["modelo"], body["ambiente"], body["cert_base64"], body["uf"]) == (sent_modelo, 2, CERT, "SP")


@pytest.mark.parametrize("answer", [
    Answer(json={"status": "error", "message": "Schema inválido", "data": {"erros": ["x"]}}),
    ok({}, "sem xml"),
], ids=["recusa", "sem_xml_assinado"])
def test_assinar_sem_xml_do_servico_nada_gravado(env, answer):
    nfe_id = rascunho(env)
    env.stub.script("POST", ASSINAR, answer)
    r = call(env.c, "nfe.assinar", nfe_id=nfe_id, timeout=30)
    assert r["status"] == answer.json["status"].replace("ok", "success"), r
    assert "nfe_id" not in r["data"]
    assert linha(env, nfe_id)[0::7] == ("Em Digitação", None)


def test_assinar_falhas_do_ini(env):
    producao = rascunho(env, tpamb=None)
    modelo_65 = rascunho(env, mod="65")
    outra_empresa = rascunho(env, empresa=2)
    expect(call(env.c, "nfe.assinar", nfe_id=modelo_65, timeout=30), "error",
           "Erro ao gerar INI: GerarINI: modelo no banco (65) difere do modelo da operação (55)")
    expect(call(env.c, "nfe.assinar", nfe_id=outra_empresa, timeout=30), "error",
           f"Erro ao gerar INI: NF-e não encontrada: {outra_empresa}")
    # A document without environment takes the company's (production) in the
    # context, while its INI says homologation.
    q(env, "UPDATE public.empresa SET operacional = 'true' WHERE cod = 1")
    expect(call(env.c, "nfe.assinar", nfe_id=producao, timeout=30), "error",
           "Erro ao preparar assinar: XML inconsistente: Contexto.tpAmb=1 (Produção) mas INI.tpAmb=2 (Homologação). "
           f"Verifique GerarINIDocumento para doc_id={producao}.")
    assert env.stub.count() == 0
    assert [linha(env, i)[0] for i in (producao, modelo_65, outra_empresa)] == ["Em Digitação"] * 3


# --- lifecycle ----------------------------------------------------------------------


def test_ciclo_assinar_transmitir_consultar(env):
    """A draft signed, authorised, signed again (an authorised document is
    re-signed as it stands: 'Assinada'), transmitted again and answered 204
    (authorised again, its protocol kept), then found cancelled by the status
    query."""
    nfe_id = rascunho(env)
    proc = PROC.replace(CHAVE, OUTRA_CHAVE)
    env.stub.script("POST", ASSINAR, ok({"xml_assinado": XML_ASSINADO_SERVICO}))
    env.stub.script("POST", TRANSMITIR,
                    ok({"chNFe": OUTRA_CHAVE, "nProt": PROT, "cStat": 100, "xmlCompleto": proc}),
                    ok({"cStat": 204, "xMotivo": "Duplicidade de NF-e"}))
    env.stub.script("POST", CONSULTAR, ok({"cStat": 101, "nProt": "135260000099999", "xMotivo": "Cancelada"}))

    assert call(env.c, "nfe.assinar", nfe_id=nfe_id, timeout=30)["status"] == "success"
    assert call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)["status"] == "success"
    assert env.stub.last("POST", TRANSMITIR).json["xml_assinado"] == XML_ASSINADO_SERVICO
    assert linha(env, nfe_id)[:3] + linha(env, nfe_id)[6:8] == ("Autorizada", OUTRA_CHAVE, PROT, proc, proc)

    assert call(env.c, "nfe.assinar", nfe_id=nfe_id, timeout=30)["status"] == "success"
    assert linha(env, nfe_id)[0::7] == ("Assinada", XML_ASSINADO_SERVICO)
    expect(call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30), "success", "",
           {"cStat": 100, "xMotivo": "Duplicidade de NF-e", "nfe_id": nfe_id})
    # The duplicate answer names no key nor protocol: those of the first authorisation stay.
    assert linha(env, nfe_id)[:5] == ("Autorizada", OUTRA_CHAVE, PROT, 100, "Duplicidade de NF-e")
    assert indice(env, nfe_id)[:3] == ("AUTORIZADO", 42, OUTRA_CHAVE)

    r = call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    expect(r, "success", "Status atualizado: Cancelada — Cancelada")
    assert env.stub.last("POST", CONSULTAR).json["chave"] == OUTRA_CHAVE
    assert linha(env, nfe_id)[:4] == ("Cancelada", OUTRA_CHAVE, "135260000099999", 101)
    assert indice(env, nfe_id)[0] == "CANCELADO"
    assert env.stub.count() == 5

    # The certificate went to the fiscal service only: the audit keeps the requests as sent.
    eventos = q(env, "SELECT comando, dados_novos::text FROM auditoria.evento WHERE comando LIKE 'nfe.%%'")
    assert eventos
    assert not [e for e in eventos if CERT in e[1] or CERT_SENHA in e[1]]
