"""NF-e cancellation, correction letter, number voiding, DANFE and e-mail through the fiscal service."""

import base64
import datetime
import threading

import pytest

import velmar
from nfe_eventos_fixtures import (CCE, CERT, CHAVE, CONSULTAR, CORRECAO, EVENTO_1, OUTRA, SMTP_SENHA,  # noqa: F401
                                  TERCEIRA, call, carta, cartas, cce_morta, env, eventos_da_autoridade, eventos_env,
                                  linha, linhas, listadas, nfeproc, nova_nfe, rascunho_descritivel, registros, sign_in)
from emissao_morta import PASSOS, resposta_no_passo
from tordix_stub import Answer, CCeAutoridade, Porta, ok

CANCELAR = "/api/v1/nfe/cancelar"
INUTILIZAR = "/api/v1/nfe/inutilizar"
DANFE = "/api/v1/nfe/danfe"
EMAIL = "/api/v1/nfe/email"
POR_CHAVE = "/api/v1/nfe/recuperar-xml-chave"

MOTIVO_14 = "Erro de digita"           # 14 bytes
MOTIVO_15_ACENTO = "Erro de digitaç"    # 15 characters, 16 bytes


# --- cancellation ---------------------------------------------------------------


def test_cancelar_refusals_send_nothing(env):
    sem_protocolo = nova_nfe(env, idnfe=CHAVE)
    sem_chave = nova_nfe(env, nprot="135260000000001")
    outra_empresa = nova_nfe(env, empresa=2, idnfe=CHAVE, nprot="1")
    cases = [
        ({"motivo": MOTIVO_15_ACENTO}, "Parâmetro nfe_id obrigatório"),
        ({"nfe_id": sem_protocolo, "motivo": MOTIVO_14}, "Motivo deve ter pelo menos 15 caracteres"),
        ({"nfe_id": sem_protocolo, "motivo": MOTIVO_15_ACENTO},
         "Protocolo não disponível. Documento precisa estar Autorizado."),
        ({"nfe_id": sem_chave, "motivo": MOTIVO_15_ACENTO}, "Chave não disponível. Documento precisa estar Autorizado."),
        ({"nfe_id": outra_empresa, "motivo": MOTIVO_15_ACENTO}, f"Documento não encontrado: {outra_empresa}"),
    ]
    for data, message in cases:
        r = call(env, "nfe.cancelar", data)
        assert (r["status"], r["message"]) == ("error", message), data
    assert env.stub.count() == 0


# The authority's codes of a cancellation: the event registered, and one out of time.
@pytest.mark.parametrize("codigo", [135, 155])
def test_cancelar_records_cancellation_and_index(env, codigo):
    nfe_id = nova_nfe(env, indice=True, idnfe=CHAVE, nprot="135260000000001", tpamb=1)
    env.stub.script("POST", CANCELAR, ok({"cStat": codigo}, "Cancelamento homologado"))
    r = call(env, "nfe.cancelar", {"nfe_id": nfe_id, "motivo": MOTIVO_15_ACENTO, "chave": "x", "tpamb": 2})
    assert (r["status"], r["message"], r["data"]) == (
        "success", "Cancelamento homologado", {"cStat": codigo, "nfe_id": nfe_id})
    body = env.stub.last("POST", CANCELAR).json
    # Key, protocol and reason are the stored ones; the document's environment wins.
    assert (body["chave"], body["nprot"], body["motivo"], body["modelo"], body["ambiente"]) == (
        CHAVE, "135260000000001", MOTIVO_15_ACENTO, 55, 1)
    assert (body["cert_base64"], body["uf"], "tpamb" in body) == (CERT, "SP", False)
    assert linha(env, "SELECT situacao, cstat, msnstat, dtaaut IS NOT NULL FROM nfe.nfe WHERE id = %s", nfe_id) == (
        "Cancelada", 135, "Evento registrado e vinculado a NF-e", True)
    assert linha(env, "SELECT status_fiscal FROM fiscal.documento WHERE id_documento = %s", nfe_id) == ("CANCELADO",)


NAO_CONFIRMADO = ("Cancelamento não confirmado pela SEFAZ ({}): a NF-e não foi registrada como cancelada. Consulte "
                  "a situação (nfe.atualizar_status) antes de tentar novamente")


# A success of the service whose code is no cancellation: the authority refused
# it, or its code decides nothing (the request refused or not served, no code).
@pytest.mark.parametrize("answer,message,resultado", [
    (ok({"cStat": 501, "xMotivo": "Rejeição: Prazo de cancelamento superior ao previsto na Legislação"}),
     "SEFAZ rejeitou o cancelamento (cStat 501): Rejeição: Prazo de cancelamento superior ao previsto na "
     "Legislação", None),
    (ok({"cStat": 999, "xMotivo": "Rejeição: Erro não catalogado"}),
     NAO_CONFIRMADO.format("cStat 999: Rejeição: Erro não catalogado"), "desconhecido"),
    (ok({}, "Cancelamento homologado"), NAO_CONFIRMADO.format("resposta sem o código da SEFAZ"), "desconhecido"),
], ids=["501-recusa", "999-sem-situacao", "sem-codigo"])
def test_cancelar_without_the_authoritys_cancellation_records_nothing(env, answer, message, resultado):
    nfe_id = nova_nfe(env, indice=True, idnfe=CHAVE, nprot="135260000000001")
    env.stub.script("POST", CANCELAR, answer)
    r = call(env, "nfe.cancelar", {"nfe_id": nfe_id, "motivo": "Cliente desistiu da compra"})
    assert (r["status"], r["message"], r["data"].get("resultado"), r["data"]["nfe_id"]) == (
        "error", message, resultado, nfe_id), r
    assert linha(env, "SELECT situacao FROM nfe.nfe WHERE id = %s", nfe_id) == ("Autorizada",)
    assert linha(env, "SELECT status_fiscal FROM fiscal.documento WHERE id_documento = %s", nfe_id) == ("AUTORIZADO",)


def test_cancelar_refused_by_service_changes_nothing(env):
    nfe_id = nova_nfe(env, indice=True, idnfe=CHAVE, nprot="135260000000001")
    env.stub.script("POST", CANCELAR, Answer(json={"status": "error", "message": "Prazo de cancelamento superado"}))
    r = call(env, "nfe.cancelar", {"nfe_id": nfe_id, "motivo": "Cliente desistiu da compra"})
    assert (r["status"], r["message"]) == ("error", "Prazo de cancelamento superado")
    assert linha(env, "SELECT situacao FROM nfe.nfe WHERE id = %s", nfe_id) == ("Autorizada",)
    assert linha(env, "SELECT status_fiscal FROM fiscal.documento WHERE id_documento = %s", nfe_id) == ("AUTORIZADO",)


# --- correction letter ----------------------------------------------------------


def test_cce_sequence_storage_and_list(env):
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    assert cartas(env, nfe_id) == ("0 carta(s) de correção", [])
    env.stub.script("POST", CCE, ok({"cStat": 135, "xMotivo": "Evento registrado" + "x" * 200,
                                     "dhEvento": "13/12/2026 10:20:30"}, "CC-e registrada"))
    r = call(env, "nfe.cce", {"nfe_id": nfe_id, "correcao": CORRECAO})  # no sequence: 1
    assert (r["status"], r["data"]["nfe_id"], r["data"]["num_evento"]) == ("success", nfe_id, 1), r
    body = env.stub.last("POST", CCE).json
    assert (body["chave"], body["correcao"], body["nseq_evento"], body["modelo"]) == (CHAVE, CORRECAO, 1, 55)

    env.stub.script("POST", CCE, ok({"cStat": "136", "xMotivo": "Vinculado", "dhEvento": ""}))
    r = call(env, "nfe.cce", {"nfe_id": nfe_id, "correcao": CORRECAO, "nseq_evento": 0})  # 0: the next free
    assert (r["status"], r["data"]["num_evento"]) == ("success", 2), r
    assert env.stub.last("POST", CCE).json["nseq_evento"] == 2

    message, rows = cartas(env, nfe_id)
    assert message == "2 carta(s) de correção"
    assert [(c["num_evento"], c["xcorrecao"], c["status"]) for c in rows] == [(1, CORRECAO, "135"), (2, CORRECAO, "136")]
    assert rows[0]["dhevento"] == "2026-12-13T10:20:30"
    assert rows[0]["xretorno"] == ("Evento registrado" + "x" * 200)[:150]
    assert linha(env, "SELECT tpevento, dhevento IS NOT NULL FROM nfe.cce WHERE idnfe = %s AND num_evento = 2",
                 nfe_id) == (110110, True)


def test_cce_rejections(env):
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sem_chave = nova_nfe(env)
    for data, message in [
        ({"correcao": CORRECAO}, "nfe_id obrigatório"),
        ({"nfe_id": nfe_id, "correcao": "Curta demais"}, "Correção deve ter pelo menos 15 caracteres"),
        ({"nfe_id": sem_chave, "correcao": CORRECAO}, "Chave não disponível. Documento precisa estar Autorizado."),
        ({"nfe_id": 999999, "correcao": CORRECAO}, "Documento não encontrado"),
    ]:
        r = call(env, "nfe.cce", data)
        assert (r["status"], r["message"]) == ("error", message), data
    assert env.stub.count() == 0

    for data, message in [
        ({"cStat": 501, "xMotivo": "Rejeição: Prazo do evento excedido"},
         "SEFAZ rejeitou a CC-e (cStat 501): Rejeição: Prazo do evento excedido"),
        ({"cStat": 501}, "SEFAZ rejeitou a CC-e (cStat 501): SEFAZ rejeitou o evento"),
    ]:
        env.stub.script("POST", CCE, ok(data))
        r = call(env, "nfe.cce", {"nfe_id": nfe_id, "correcao": CORRECAO})
        assert (r["status"], r["message"]) == ("error", message)
    assert linhas(env, "SELECT 1 FROM nfe.cce WHERE idnfe = %s", nfe_id) == []


def test_cce_next_sequence_is_kept_only_for_an_accepted_letter(env):
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    env.stub.script("POST", CCE, ok({"cStat": 501, "xMotivo": "Rejeição: Prazo do evento excedido"}),
                    ok({"cStat": 135, "xMotivo": "Evento registrado", "dhEvento": ""}))
    r = call(env, "nfe.cce", {"nfe_id": nfe_id, "correcao": CORRECAO, "nseq_evento": 0})
    assert (r["status"], r["message"]) == ("error", "SEFAZ rejeitou a CC-e (cStat 501): Rejeição: Prazo do evento excedido")
    assert linhas(env, "SELECT num_evento FROM nfe.cce WHERE idnfe = %s", nfe_id) == []
    r = call(env, "nfe.cce", {"nfe_id": nfe_id, "correcao": CORRECAO, "nseq_evento": 0})
    assert (r["status"], r["data"]["num_evento"]) == ("success", 1), r


# --- correction letter of unknown outcome ---------------------------------------

SEM_RESULTADO = ("CC-e sem resultado da SEFAZ ({}): a sequência {} fica pendente e será conferida pela próxima "
                 "CC-e ou pela consulta desta NF-e")
JA_REGISTRADA = "Evento registrado (a SEFAZ já tinha esta sequência: cStat 573)"


def enviadas(env):
    return [(b.json["nseq_evento"], b.json["correcao"]) for b in env.stub.calls("POST", CCE)]


def test_cce_answer_lost_stays_pending_and_the_next_letter_settles_it(env):
    """The authority registers letter 1 and the connection is cut before its
    answer: the sequence stays, listed as pending; the next letter goes with
    sequence 1 and its own text, the 573 records letter 1 as registered, and
    the new letter is sent again with sequence 2."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    env.stub.script("POST", CCE, sefaz.perde_resposta(), sefaz.responde())
    r = carta(env, nfe_id)
    assert (r["status"], r["message"]) == ("error", SEM_RESULTADO.format("Tordix indisponível", 1)), r
    assert (r["data"]["nfe_id"], r["data"]["num_evento"], r["data"]["pendente"]) == (nfe_id, 1, True)
    # after the lost answer: the authority holds 1 letter, the list shows it pending
    assert sefaz.sequencias(CHAVE) == [1]
    assert listadas(env, nfe_id) == [(1, CORRECAO, "PENDENTE")]
    assert cartas(env, nfe_id)[1][0]["dhevento"] == ""

    r = carta(env, nfe_id, OUTRA)
    assert (r["status"], r["data"]["num_evento"]) == ("success", 2), r
    assert enviadas(env) == [(1, CORRECAO), (1, OUTRA), (2, OUTRA)]
    assert sefaz.sequencias(CHAVE) == [1, 2]
    assert listadas(env, nfe_id) == [(1, CORRECAO, "135"), (2, OUTRA, "135")]
    assert [c["xretorno"] for c in cartas(env, nfe_id)[1]] == [JA_REGISTRADA, "Evento registrado e vinculado a NF-e"]
    # settled once: the next letter goes out alone
    assert carta(env, nfe_id)["data"]["num_evento"] == 3
    assert enviadas(env)[3:] == [(3, CORRECAO)]


# the answer of the first letter; whether its sequence stays pending and the reply.
PRIMEIRA_RESPOSTA = [
    pytest.param(Answer(close=True), True, SEM_RESULTADO.format("Tordix indisponível", 1), id="conexao_cortada"),
    pytest.param(Answer(status=502, body="<html>Bad Gateway</html>"), True,
                 SEM_RESULTADO.format("Tordix HTTP 502: Erro ao parsear resposta do Tordix", 1), id="http_502"),
    pytest.param(Answer(status=200, body="{"), True,
                 SEM_RESULTADO.format("Erro ao parsear resposta do Tordix", 1), id="resposta_ilegivel"),
    # the service's own refusal, without the authority's code, says nothing of the letter
    pytest.param(Answer(status=400, json={"status": "error", "message": "Certificado vencido"}), True,
                 SEM_RESULTADO.format("Tordix HTTP 400: Certificado vencido", 1), id="servico_recusou"),
    pytest.param(Answer(json={"status": "error", "message": "Evento inválido"}), True,
                 SEM_RESULTADO.format("Evento inválido", 1), id="servico_recusou_200"),
    pytest.param(ok({"cStat": 494, "xMotivo": "Rejeição: NF-e inexistente"}), False,
                 "SEFAZ rejeitou a CC-e (cStat 494): Rejeição: NF-e inexistente", id="sefaz_rejeitou"),
    pytest.param(Answer(status=400, json={"status": "error", "message": "Rejeitado",
                                          "data": {"cStat": 494, "xMotivo": "Rejeição: NF-e inexistente"}}), False,
                 "SEFAZ rejeitou a CC-e (cStat 494): Rejeição: NF-e inexistente", id="sefaz_rejeitou_http_400"),
]


@pytest.mark.parametrize("resposta,pendente,message", PRIMEIRA_RESPOSTA)
def test_cce_only_a_definite_answer_gives_the_sequence_back(env, resposta, pendente, message):
    """A letter that may have reached the authority without its answer keeps
    its sequence, pending; one the authority refused gives it back."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    env.stub.script("POST", CCE, resposta)
    r = carta(env, nfe_id)
    assert (r["status"], r["message"]) == ("error", message), r
    assert listadas(env, nfe_id) == ([(1, CORRECAO, "PENDENTE")] if pendente else [])


# a pending letter 1 (its answer was lost; the authority did not register it)
# holds the next letter back only until settled: the next letter goes with
# sequence 1 and its own text. The answer to that; the letters then listed;
# the reply to the new letter.
CONFERENCIA = [
    pytest.param(ok({"cStat": 135, "xMotivo": "Evento registrado", "dhEvento": ""}, "CC-e registrada"),
                 [(1, OUTRA, "135")], ("success", "CC-e registrada"), id="registrada_no_lugar_da_pendente"),
    pytest.param(ok({"cStat": 501, "xMotivo": "Rejeição: Prazo do evento excedido"}),
                 [(1, CORRECAO, "PENDENTE")], ("error", "SEFAZ rejeitou a CC-e (cStat 501): Rejeição: Prazo do evento "
                                                         "excedido"), id="rejeitada"),
    pytest.param(Answer(status=400, json={"status": "error", "message": "Rejeitado", "data": {
        "cStat": 501, "xMotivo": "Rejeição: Prazo do evento excedido"}}),
                 [(1, CORRECAO, "PENDENTE")], ("error", "SEFAZ rejeitou a CC-e (cStat 501): Rejeição: Prazo do evento "
                                                         "excedido"), id="rejeitada_http_400"),
    # sent again without an answer: the row holds the text sent last
    pytest.param(Answer(close=True), [(1, OUTRA, "PENDENTE")], ("error", SEM_RESULTADO.format("Tordix indisponível", 1)),
                 id="ainda_sem_resposta"),
    pytest.param(Answer(status=400, json={"status": "error", "message": "Certificado vencido"}),
                 [(1, OUTRA, "PENDENTE")], ("error", SEM_RESULTADO.format("Tordix HTTP 400: Certificado vencido", 1)),
                 id="servico_recusou_sem_codigo"),
]


@pytest.mark.parametrize("conferencia,depois,reply", CONFERENCIA)
def test_cce_pending_letter_settled_by_the_next(env, conferencia, depois, reply):
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    env.stub.script("POST", CCE, Answer(close=True), conferencia)
    assert carta(env, nfe_id)["data"]["pendente"] is True
    r = carta(env, nfe_id, OUTRA)
    assert (r["status"], r["message"]) == reply, r
    assert enviadas(env) == [(1, CORRECAO), (1, OUTRA)]
    assert listadas(env, nfe_id) == depois
    if depois[0][2] == "PENDENTE":  # the texts that may have reached the authority: a refused one is not
        textos = [CORRECAO] if depois[0][1] == CORRECAO else [CORRECAO, OUTRA]
        assert linha(env, "SELECT correcoes_enviadas FROM nfe.cce WHERE idnfe = %s", nfe_id) == (textos,)


def test_cce_resends_refused_by_the_service_do_not_block_the_nfe(env):
    """The authority registers letter 1 and its answer is lost; the service
    refuses (HTTP 400) every request it was sent before (sequence and text).
    The next letter is no resend: it settles letter 1 (573) and takes 2; the
    NF-e takes letters on."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    vistos = set()
    autoridade = sefaz.responde()

    def servico(request):
        pedido = (request.json["nseq_evento"], request.json["correcao"])
        if pedido in vistos:
            return Answer(status=400, json={"status": "error", "message": "Evento já enviado"})
        vistos.add(pedido)
        return autoridade(request)

    perdida = sefaz.perde_resposta()

    def primeira_perdida(request):
        vistos.add((request.json["nseq_evento"], request.json["correcao"]))
        return perdida(request)

    env.stub.script("POST", CCE, primeira_perdida, servico)
    assert carta(env, nfe_id)["data"]["pendente"] is True
    for numero, correcao in [(2, OUTRA), (3, "Peso bruto: 12,5 kg e não 15 kg")]:
        r = carta(env, nfe_id, correcao)
        assert (r["status"], r["data"]["num_evento"]) == ("success", numero), r
    assert sefaz.sequencias(CHAVE) == [1, 2, 3]
    assert [(n, s) for n, _, s in listadas(env, nfe_id)] == [(1, "135"), (2, "135"), (3, "135")]


def test_cce_two_letters_racing_for_one_sequence_leave_one_row(env):
    """A letter of sequence 1 is at the authority: another letter of the NF-e,
    of sequence 1 or any other, is refused before any call; once the first is
    recorded, sequence 1 is refused to anyone who asks for it again."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    porta = Porta()
    sefaz = CCeAutoridade()
    env.stub.script("POST", CCE, sefaz.responde(porta=porta), sefaz.responde())
    primeira = {}
    estacao = sign_in(env.srv, env.tenant)
    t = threading.Thread(target=lambda: primeira.update(
        velmar.call(estacao, "nfe.cce", {"nfe_id": nfe_id, "correcao": CORRECAO}, timeout=30)))
    t.start()
    try:
        env.stub.wait_for(1, "POST", CCE)
        na_sefaz = ("A CC-e de sequência 1 desta NF-e está na SEFAZ; aguarde o resultado antes de enviar outra "
                    "CC-e")
        for data in [{}, {"nseq_evento": 1}, {"nseq_evento": 0}, {"nseq_evento": 2}]:
            r = call(env, "nfe.cce", dict({"nfe_id": nfe_id, "correcao": OUTRA}, **data))
            assert (r["status"], r["message"]) == ("error", na_sefaz), (data, r)
        assert env.stub.count("POST", CCE) == 1
    finally:
        porta.set()
        t.join()
        estacao.close()
    assert (primeira["status"], primeira["data"]["num_evento"]) == ("success", 1), primeira
    r = call(env, "nfe.cce", {"nfe_id": nfe_id, "correcao": OUTRA, "nseq_evento": 1})
    assert (r["status"], r["message"]) == (
        "error", "A CC-e de sequência 1 desta NF-e já existe; envie a correção com a próxima sequência"), r
    assert env.stub.count("POST", CCE) == 1
    assert listadas(env, nfe_id) == [(1, CORRECAO, "135")]
    assert sefaz.sequencias(CHAVE) == [1]


@pytest.mark.parametrize("falha", [
    pytest.param(Answer(status=408, json={"status": "error", "message": "Tempo esgotado aguardando a SEFAZ"}),
                 id="http_408"),
    pytest.param(Answer(json={"status": "error", "message": "Falha ao ler o retorno da SEFAZ"}), id="status_erro"),
])
def test_cce_registered_but_answered_with_the_service_error_is_settled_by_the_next_letter(env, falha):
    """The authority registers letter 1 and the service answers its own error
    without the authority's code: the sequence stays pending, and the next
    letter settles it (573: registered) and takes 2, instead of being
    refused 573 for ever."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    env.stub.script("POST", CCE, sefaz.registra_e_responde(falha), sefaz.responde())
    r = carta(env, nfe_id)
    assert (r["status"], r["data"]["num_evento"], r["data"]["pendente"]) == ("error", 1, True), r
    assert listadas(env, nfe_id) == [(1, CORRECAO, "PENDENTE")]
    for numero, correcao in [(2, OUTRA), (3, CORRECAO)]:
        r = carta(env, nfe_id, correcao)
        assert (r["status"], r["data"]["num_evento"]) == ("success", numero), r
    assert enviadas(env) == [(1, CORRECAO), (1, OUTRA), (2, OUTRA), (3, CORRECAO)]
    assert sefaz.sequencias(CHAVE) == [1, 2, 3]
    assert listadas(env, nfe_id) == [(1, CORRECAO, "135"), (2, OUTRA, "135"), (3, CORRECAO, "135")]


# the NF-e's events the authority lists; whether letter 1 is then registered,
# and the letters of other sequences it lists registered (recorded, their
# text unconfirmed).
EVENTOS = [
    pytest.param([{"tpEvento": "110111", "nSeqEvento": 1, "cStat": 135}, EVENTO_1], True, [], id="listada"),
    pytest.param([dict(EVENTO_1, nSeqEvento=2), dict(EVENTO_1, tpEvento="110111")], False, [(2, "", "INCERTA")],
                 id="outra_sequencia"),
    pytest.param([dict(EVENTO_1, cStat=501)], False, [], id="nao_registrada"),
]


@pytest.mark.parametrize("comando", ["nfe.consultar", "nfe.atualizar_status"])
@pytest.mark.parametrize("eventos,registrada,outras", EVENTOS)
def test_cce_pending_letter_settled_by_the_nfe_status_query(env, comando, eventos, registrada, outras):
    """A letter whose answer was lost stays pending until the NF-e's status
    answer lists it registered; a list without it settles nothing."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    env.stub.script("POST", CCE, Answer(close=True))
    env.stub.script("POST", CONSULTAR, ok({"cStat": 100, "xMotivo": "Autorizado o uso da NF-e", "nProt": "1",
                                           "eventos": eventos}))
    assert carta(env, nfe_id)["data"]["pendente"] is True
    r = call(env, comando, {"nfe_id": nfe_id, "chave": CHAVE})
    assert r["status"] == "success", r
    if registrada:
        assert listadas(env, nfe_id) == [(1, CORRECAO, "135")] + outras
        assert cartas(env, nfe_id)[1][0]["dhevento"] == "2026-12-14T09:30:00"
    else:
        assert listadas(env, nfe_id) == [(1, CORRECAO, "PENDENTE")] + outras
    assert env.stub.count("POST", CCE) == 1


INCERTA = "Evento registrado na SEFAZ com um dos textos enviados nesta sequência; o texto será confirmado pela " \
          "consulta da NF-e"


@pytest.mark.parametrize("assenta", ["proxima_carta", "nfe.atualizar_status", "nfe.consultar"])
def test_cce_three_letters_each_sequence_holds_the_authority_text(env, assenta):
    """Letter 1 never reaches the authority and its call ends unanswered;
    letter 2 goes with the pending sequence 1, is registered, and its answer
    is lost too. What settles sequence 1 afterwards without naming the text
    (the next letter's 573, or the NF-e's status query asked with the NF-e's
    own key listing no text) cannot tell which of the two the authority
    holds: the sequence is the authority's with no text recorded, until the
    status answer that names it settles it with letter 2's."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    env.stub.script("POST", CCE, Answer(close=True), sefaz.perde_resposta(), sefaz.responde())
    env.stub.script("POST", CONSULTAR, eventos_da_autoridade(sefaz))
    assert carta(env, nfe_id)["data"]["pendente"] is True
    assert sefaz.sequencias(CHAVE) == []
    assert carta(env, nfe_id, OUTRA)["data"]["pendente"] is True
    assert sefaz.registradas == {(CHAVE, 1): OUTRA}
    assert listadas(env, nfe_id) == [(1, OUTRA, "PENDENTE")]
    if assenta == "proxima_carta":
        r = carta(env, nfe_id, TERCEIRA)
        assert (r["status"], r["data"]["num_evento"]) == ("success", 2), r
        assert enviadas(env) == [(1, CORRECAO), (1, OUTRA), (1, TERCEIRA), (2, TERCEIRA)]
        assert listadas(env, nfe_id) == [(1, "", "INCERTA"), (2, TERCEIRA, "135")]
    else:
        r = call(env, assenta, {"nfe_id": nfe_id})  # no key in the request: the NF-e's own
        assert r["status"] == "success", r
        assert env.stub.last("POST", CONSULTAR).json["chave"] == CHAVE
        assert listadas(env, nfe_id) == [(1, "", "INCERTA")]
        assert carta(env, nfe_id, TERCEIRA)["data"]["num_evento"] == 2
    assert cartas(env, nfe_id)[1][0]["xretorno"] == INCERTA
    assert linha(env, "SELECT correcoes_enviadas FROM nfe.cce WHERE idnfe = %s AND num_evento = 1",
                 nfe_id) == ([CORRECAO, OUTRA],)
    env.stub.script("POST", CONSULTAR, eventos_da_autoridade(sefaz, com_texto=True))
    assert call(env, "nfe.atualizar_status", {"nfe_id": nfe_id})["status"] == "success"
    assert {n: sefaz.registradas[(CHAVE, n)] for n in sefaz.sequencias(CHAVE)} == {
        n: texto for n, texto, s in listadas(env, nfe_id) if s == "135"}
    assert [s for _, _, s in listadas(env, nfe_id)] == ["135", "135"]


def test_cce_status_query_settles_with_the_authority_event_text(env):
    """Letter 1 registered and its answer lost, letter 2 under the pending
    sequence answered by nobody: the row holds the text sent last, and the
    status query's event text, when the authority lists it, settles which
    text sequence 1 holds."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    env.stub.script("POST", CCE, sefaz.perde_resposta(), sefaz.registra_e_responde(Answer(close=True)))
    env.stub.script("POST", CONSULTAR, eventos_da_autoridade(sefaz, com_texto=True))
    assert carta(env, nfe_id)["data"]["pendente"] is True
    assert carta(env, nfe_id, OUTRA)["data"]["pendente"] is True
    assert sefaz.registradas == {(CHAVE, 1): CORRECAO}
    assert call(env, "nfe.atualizar_status", {"nfe_id": nfe_id})["status"] == "success"
    assert listadas(env, nfe_id) == [(1, CORRECAO, "135")]


def test_cce_pending_row_of_an_older_server_is_settled(env):
    """A pending row without a sending time (left by an earlier version of the
    server) is settled like a lost answer."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    with env.sql.cursor() as cur:
        cur.execute("INSERT INTO nfe.cce (idnfe, tpevento, xcorrecao, status, num_evento)"
                    " VALUES (%s, 110110, %s, 'PENDENTE', 1)", (nfe_id, CORRECAO))
    sefaz = CCeAutoridade()
    sefaz.registradas[(CHAVE, 1)] = CORRECAO
    env.stub.script("POST", CCE, sefaz.responde())
    r = carta(env, nfe_id, OUTRA)
    assert (r["status"], r["data"]["num_evento"]) == ("success", 2), r
    assert listadas(env, nfe_id) == [(1, CORRECAO, "135"), (2, OUTRA, "135")]
    assert sefaz.sequencias(CHAVE) == [1, 2]


def test_cce_server_killed_during_the_call_then_settled_after_restart(env, make_server):
    """The server is killed (SIGKILL) while the authority holds letter 1's
    answer: the reservation stays, listed as pending; after the restart, once
    the call could no longer be running, the next letter settles it and takes 2."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1")
    sefaz = CCeAutoridade()
    env.stub.script("POST", CCE, sefaz.responde(segura=30), sefaz.responde())
    srv = cce_morta(env, make_server, nfe_id, CORRECAO, chamadas=1)
    # after the crash: the authority holds 1 letter, the list shows it pending
    assert sefaz.sequencias(CHAVE) == [1]
    assert listadas(env, nfe_id) == [(1, CORRECAO, "PENDENTE")]

    srv.start()
    c = velmar.sign_in(srv, env.tenant)
    try:
        # the call could no longer be running (instead of waiting 110 s)
        with env.sql.cursor() as cur:
            cur.execute("UPDATE nfe.cce SET dhevento = dhevento - interval '111 seconds'"
                        " WHERE idnfe = %s AND status = 'PENDENTE'", (nfe_id,))
        r = velmar.call(c, "nfe.cce", {"nfe_id": nfe_id, "correcao": OUTRA, "nseq_evento": 0}, timeout=30)
    finally:
        c.close()
    assert (r["status"], r["data"]["num_evento"]) == ("success", 2), r
    assert enviadas(env) == [(1, CORRECAO), (1, OUTRA), (2, OUTRA)]
    assert sefaz.sequencias(CHAVE) == [1, 2]
    assert listadas(env, nfe_id) == [(1, CORRECAO, "135"), (2, OUTRA, "135")]


# --- voiding --------------------------------------------------------------------


def test_inutilizar_single_number_current_year_and_log(env):
    env.stub.script("POST", INUTILIZAR, ok({"cStat": 102, "xMotivo": "Inutilização homologada", "nProt": "99"},
                                           "Inutilizado"))
    r = call(env, "nfe.inutilizar", {"num_inicial": 41, "num_final": 0, "serie": "2",
                                     "motivo": "Falha do sistema ao numerar"})
    assert (r["status"], r["message"]) == ("success", "Inutilizado"), r
    assert {k: r["data"][k] for k in ("serie", "num_inicial", "num_final")} == {
        "serie": 2, "num_inicial": 41, "num_final": 41}
    body = env.stub.last("POST", INUTILIZAR).json
    assert (body["num_inicial"], body["num_final"], body["ano"], body["cnpj"], body["modelo"], body["ambiente"]) == (
        41, 41, datetime.date.today().year, "11222333000181", 55, 2)
    assert linha(env, "SELECT idemp, serie, num_ini, num_fin, cstat, xmotivo, nprot, dhretorno IS NOT NULL"
                      " FROM nfe.inutilizacao ORDER BY id DESC LIMIT 1") == (
        1, 2, 41, 41, 102, "Inutilização homologada", "99", True)


def test_inutilizar_refusals(env):
    motivo = "Falha do sistema ao numerar"
    cases = [
        ({"serie": 1, "motivo": motivo}, "num_inicial obrigatório"),
        ({"num_inicial": 10, "num_final": 9, "serie": 1, "motivo": motivo}, "num_final deve ser >= num_inicial"),
        ({"num_inicial": 10, "motivo": motivo}, "serie obrigatório"),
        ({"num_inicial": 10, "serie": 1, "motivo": "curto"}, "Motivo deve ter pelo menos 15 caracteres"),
    ]
    for data, message in cases:
        r = call(env, "nfe.inutilizar", data)
        assert (r["status"], r["message"]) == ("error", message), data
    assert env.stub.count() == 0


def test_inutilizar_sem_registro_nao_envia(env):
    """A tenant not yet migrated has no voiding record: nothing goes to the
    authority (a voiding cannot be undone, and its record would be lost) and no
    command creates the table."""
    with env.sql.cursor() as cur:
        cur.execute("ALTER TABLE nfe.inutilizacao RENAME TO inutilizacao_guardada")
    try:
        r = call(env, "nfe.inutilizar", {"num_inicial": 51, "serie": 1, "motivo": "Falha do sistema ao numerar"})
        assert (r["status"], r["message"]) == (
            "error", "Registro de inutilização indisponível. Inutilização não enviada; atualize o banco deste"
                     " cliente (schema.atualizar)."), r
        assert env.stub.count("POST", INUTILIZAR) == 0
        assert linha(env, "SELECT to_regclass('nfe.inutilizacao')") == (None,)
    finally:
        with env.sql.cursor() as cur:
            cur.execute("ALTER TABLE nfe.inutilizacao_guardada RENAME TO inutilizacao")


@pytest.mark.parametrize("passo,resultado,texto", [
    ("apos_a_resposta", "nao_registrado", "não foi registrada neste banco"),
    ("commit_perdido", "registro_incerto", "pode não ter sido registrada (a confirmação do banco de dados não chegou)"),
])
def test_inutilizacao_homologada_e_nao_registrada_nunca_e_sucesso(env, make_server, passo, resultado, texto):
    """The authority voided the numbers and the record's write failed (or its
    COMMIT's reply was lost): the numbers are gone for good, so the reply says
    so and that the record was not (or may not have been) written."""
    # The hold an earlier case's cut left on 61-62 (the database unreachable
    # from that server) would refuse this voiding until it lapses.
    with env.sql.cursor() as cur:
        cur.execute("DELETE FROM nfe.faixa_em_inutilizacao")
    env.stub.script("POST", INUTILIZAR, ok({"cStat": 102, "xMotivo": "Inutilização homologada", "nProt": "77"},
                                           "Inutilizado"))
    r = resposta_no_passo(make_server, env.tenant, env.stub.url,
                          {"command": "nfe.inutilizar",
                           "data": {"num_inicial": 61, "num_final": 62, "serie": 3, "motivo": "Falha do sistema ao numerar"}},
                          PASSOS[passo](r"^INSERT INTO nfe\.inutilizacao"))
    assert env.stub.count("POST", INUTILIZAR) == 1
    assert (r["status"], r["message"], r["data"]["resultado"], r["data"]["nProt"]) == (
        "error", f"Números 61 a 62 da série 3 inutilizados pela SEFAZ (protocolo 77), mas a inutilização {texto}",
        resultado, "77"), r


# --- DANFE ----------------------------------------------------------------------


def test_danfe_logo_added_kept_or_missing(env):
    env.stub.script("POST", DANFE, ok({"pdf_base64": "JVBERi0="}, "DANFE gerado"))
    # Before the print settings exist: no logo, and the DANFE goes on.
    with env.sql.cursor() as cur:
        cur.execute("SELECT to_regclass('public.cfg_impressora') IS NOT NULL")
        if not cur.fetchone()[0]:
            r = call(env, "nfe.danfe", {"nfe_id": 1})
            assert (r["status"], r["data"]) == ("success", {"pdf_base64": "JVBERi0="}), r
            assert "logo_base64" not in env.stub.last("POST", DANFE).json

    r = call(env, "impressora.logo_salvar", {"logo_base64": "TE9HTy1FTVBSRVNB"})
    assert r["status"] == "success", r
    r = call(env, "nfe.danfe", {"nfe_id": 1, "nfexml": "<nfeProc/>"})
    assert (r["status"], r["message"]) == ("success", "DANFE gerado")
    body = env.stub.last("POST", DANFE).json
    assert (body["logo_base64"], body["modelo"], body["nfexml"]) == ("TE9HTy1FTVBSRVNB", 55, "<nfeProc/>")
    call(env, "nfe.danfe", {"nfe_id": 1, "logo_base64": "Q0xJRU5URQ=="})
    assert env.stub.last("POST", DANFE).json["logo_base64"] == "Q0xJRU5URQ=="


def test_danfe_preview(env):
    for data in ({"previa": True}, {"previa": True, "nfe_id": 0}):
        r = call(env, "nfe.danfe", data)
        assert (r["status"], r["message"]) == ("error", "Salve a nota antes de visualizar a previa")
    assert env.stub.count() == 0

    nfe_id = rascunho_descritivel(env, situacao="Em Digitação", tpamb=1)
    env.stub.script("POST", DANFE, ok({"pdf_base64": "JVBERi0="}, "Prévia"))
    r = call(env, "nfe.danfe", {"nfe_id": nfe_id, "previa": True, "nfexml": "<cliente/>", "tpamb": 1})
    assert (r["status"], r["message"], r["data"]) == ("success", "Prévia", {"pdf_base64": "JVBERi0="}), r
    body = env.stub.last("POST", DANFE).json
    # A request of its own: the description as "nfexml", nothing of the client's, the company's environment.
    assert body["nfexml"].startswith("[infNFe]") and "\r\nModelo=55\r\n" in body["nfexml"]
    assert (body["modelo"], body["ambiente"], "nfe_id" in body, "previa" in body) == (55, 2, False, False)
    # "previa" counts only as a JSON boolean.
    call(env, "nfe.danfe", {"nfe_id": nfe_id, "previa": "true", "nfexml": "<cliente/>"})
    assert env.stub.last("POST", DANFE).json["nfexml"] == "<cliente/>"


# --- e-mail ---------------------------------------------------------------------


def test_email_sends_xml_and_danfe(env):
    xml = nfeproc()
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1", nfexml=xml, nnf=321, cli_email=" cliente@x.test ", emailsend=None)
    env.stub.script("POST", DANFE, ok({"pdf_base64": "JVBERi0xLjQ="}))
    env.stub.script("POST", EMAIL, ok({"enviado": True}, "ok"))
    r = call(env, "nfe.email", {"nfe_id": nfe_id})
    assert (r["status"], r["message"]) == ("success", "E-mail enviado para cliente@x.test"), r
    assert r["data"] == {"enviado": True, "nfe_id": nfe_id, "destinatario": "cliente@x.test"}

    danfe = env.stub.last("POST", DANFE).json
    assert (danfe["nfexml"], danfe["formato"], "modelo" in danfe, danfe["ambiente"]) == (xml, "A4", False, 2)
    email = env.stub.last("POST", EMAIL).json
    nome = env.empresa_nome
    assert list(email)[:10] == ["smtp_host", "smtp_port", "smtp_user", "smtp_passwd", "smtp_ssl", "destinatario",
                                "assunto", "corpo", "remetente_nome", "anexos"]
    assert (email["smtp_host"], email["smtp_port"], email["smtp_user"], email["smtp_passwd"], email["smtp_ssl"]) == (
        "smtp.empresa.test", 465, "nfe@empresa.test", SMTP_SENHA, True)
    assert (email["destinatario"], email["assunto"], email["remetente_nome"]) == (
        "cliente@x.test", f"NF-e 321 — {nome}", nome)
    assert email["corpo"] == (f"Olá,\n\nSegue em anexo a Nota Fiscal Eletrônica nº 321, com o XML e o DANFE (PDF)."
                              f"\n\n{nome}")
    assert email["anexos"] == [
        {"filename": "NFe_321.xml", "content_base64": base64.b64encode(xml.encode()).decode()},
        {"filename": "DANFE_321.pdf", "content_base64": "JVBERi0xLjQ="},
    ]
    assert linha(env, "SELECT emailsend FROM nfe.nfe WHERE id = %s", nfe_id) == (1,)

    r = call(env, "nfe.email", {"nfe_id": nfe_id, "destinatario": "  outro@x.test "})
    assert r["message"] == "E-mail enviado para outro@x.test"
    assert env.stub.last("POST", EMAIL).json["destinatario"] == "outro@x.test"
    assert linha(env, "SELECT emailsend FROM nfe.nfe WHERE id = %s", nfe_id) == (2,)
    # The SMTP password went only to the service: not to the server log.
    assert SMTP_SENHA not in registros(env)


def test_email_refusals(env):
    sem_email = nova_nfe(env, nfexml=nfeproc())
    sem_xml = nova_nfe(env, cli_email="a@x.test")  # no key, no XML: nothing to search outside
    com_xml = nova_nfe(env, cli_email="a@x.test", nfexml=nfeproc())
    cases = [
        ({}, "Parâmetro nfe_id obrigatório"),
        ({"nfe_id": 999999}, "Documento não encontrado: 999999"),
        ({"nfe_id": sem_email}, "Nenhum e-mail de destino informado e o cliente não tem e-mail cadastrado"),
        ({"nfe_id": sem_xml}, "XML completo não disponível — verifique o status da NF-e antes de enviar por e-mail"),
    ]
    for data, message in cases:
        r = call(env, "nfe.email", data)
        assert (r["status"], r["message"]) == ("error", message), data
    assert env.stub.count() == 0

    env.stub.script("POST", DANFE, Answer(json={"status": "error", "message": "Layout inválido"}))
    r = call(env, "nfe.email", {"nfe_id": com_xml})
    assert (r["status"], r["message"]) == ("error", "Falha ao gerar DANFE: Layout inválido")
    assert env.stub.count("POST", EMAIL) == 0

    with env.sql.cursor() as cur:
        cur.execute("UPDATE public.empresa SET email_smtp = '' WHERE cod = 1")
    try:
        r = call(env, "nfe.email", {"nfe_id": com_xml})
        assert (r["status"], r["message"]) == ("error", "Servidor SMTP não configurado (Setup > Dados da Empresa)")
    finally:
        with env.sql.cursor() as cur:
            cur.execute("UPDATE public.empresa SET email_smtp = 'smtp.empresa.test' WHERE cod = 1")


def test_fiscal_module_answers_events_with_requested_model(env):
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="1", nfexml=nfeproc(), cli_email="a@x.test", mod="65")
    env.stub.script("POST", DANFE, ok({"pdf_base64": "JVBERi0="}))
    r = call(env, "fiscal.email", {"nfe_id": nfe_id, "modelo": 65})
    assert r["status"] == "success", r
    assert env.stub.last("POST", DANFE).json["modelo"] == 65
    r = call(env, "fiscal.danfe", {"nfe_id": nfe_id})
    assert r["status"] == "success", r
    assert env.stub.last("POST", DANFE).json["modelo"] == 55
