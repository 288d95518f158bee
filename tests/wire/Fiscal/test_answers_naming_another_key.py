"""Hostile checks of the fiscal claims: answers that name
another document's key somewhere other than the member that says whose
answer it is (a complete XML's Id or protocol, a letter's event XML, a
listed event) on a CT-e's emission and status query, an NF-e's
transmission, its status query and the one a transmission makes after a
lapsed claim; a status answer about another NF-e settling a pending
correction letter; a CT-e cancellation answered about another key; an
MDF-e refusal naming another key; an NFS-e cancellation answered about
another NFS-e's number; the CT-e's letter and voiding answered "ok" around
a refusal or a code that tells nothing."""

import pytest

import cte_fixtures
import cte_fixtures
import mdfe_fixtures
import mdfe_fixtures
import nfe_fixtures
import velmar
from fiscal_docs import chave as chave_com_dv
from nfe_eventos_fixtures import (CCE as NFE_CCE, CHAVE as CHAVE_CCE, CONSULTAR as NFE_CONSULTAR,  # noqa: F401
                                  CORRECAO, EVENTO_1, carta, eventos_env, listadas, nfeproc, nova_nfe)
from cte_fixtures import CHAVE as CHAVE_CTE, chave_do_ini
from claim_helpers import cte, cte_modulo, eventos, mdfe, nfse  # noqa: F401
from mdfe_fixtures import mdfe_env  # noqa: F401  (fixture)
from nfe_fixtures import CHAVE, OUTRA_CHAVE, PROT, TRANSMITIR, assinada, env, linha, modulo  # noqa: F401
from nfse_fixtures import CANCELAR as NFSE_CANCELAR, issued, nfse_env  # noqa: F401  (fixture)
from tordix_stub import Answer, ok
from velmar import call

CTE_ENVIAR = "/api/v1/cte/enviar"
CTE_CONSULTAR = "/api/v1/cte/consultar"
CTE_CANCELAR = "/api/v1/cte/cancelar"
OUTRO_CTE = chave_com_dv(CHAVE_CTE[:-9] + "87654321")
OUTRA_NFE_CCE = CHAVE_CCE[:-10] + "9876543210"


def cte_proc(chave, prot="135260000000777"):
    """An authorised CT-e's complete XML: its own key in its Id and in its protocol."""
    return (f'<cteProc versao="4.00"><CTe><infCte Id="CTe{chave}" versao="4.00"/></CTe>'
            f'<protCTe><infProt><chCTe>{chave}</chCTe><nProt>{prot}</nProt><cStat>100</cStat></infProt>'
            f'</protCTe></cteProc>')


def nfe_proc(id_chave, prot_chave):
    """An NF-e's complete XML whose Id and protocol may name different keys."""
    return (f'<nfeProc versao="4.00"><NFe><infNFe Id="NFe{id_chave}" versao="4.00"/></NFe>'
            f'<protNFe><infProt><chNFe>{prot_chave}</chNFe><nProt>{PROT}</nProt><cStat>100</cStat></infProt>'
            f'</protNFe></nfeProc>')


def cte_gravado(m, cte_id):
    return cte_fixtures.q(m, "SELECT status, COALESCE(xml_autorizado, '') FROM cte.cte WHERE id = %s", (cte_id,))[0]


# --- a CT-e cancellation answered about another key ----------------------------------


@pytest.mark.parametrize("cstat", ["101", "135"])
def test_cte_cancelamento_respondido_sobre_outra_chave_nada_registra(cte, cstat):  # noqa: F811
    """The authority's word on another CT-e's cancellation says nothing of
    this one: never recorded cancelled, never a plain success."""
    cte_id = cte_fixtures.completo(cte, status="Autorizado", situacao=2, chave_acesso=CHAVE_CTE, ambiente=1)
    cte.stub.script("POST", CTE_CANCELAR, ok({"cStat": cstat, "chCTe": OUTRO_CTE, "nProt": "135260000000101",
                                              "xMotivo": "Cancelamento homologado"}))
    r = call(cte.c, "cte.cancelar", {"id": cte_id, "xJust": "Frete desfeito pelo cliente"}, timeout=30)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert cte_fixtures.estado(cte, cte_id)[:2] == ("Autorizado", 2), r


# --- the CT-e's letter and voiding answered "ok" around a code that is no success --------


@pytest.mark.parametrize("comando,caminho,dados", [
    ("cte.cce", cte_fixtures.CCE, {"chave": CHAVE_CTE, "nseq_evento": 1, "grupo": "ide", "campo": "natOp",
                                       "valor": "Prestação de serviço"}),
    ("cte.inutilizar", cte_fixtures.INUTILIZAR, {"serie": 1, "numero_inicial": 50, "numero_final": 60,
                                                     "justificativa": "Falha do sistema ao numerar"}),
], ids=["cce", "inutilizar"])
@pytest.mark.parametrize("cstat,resultado", [("241", None), ("999", "desconhecido"), ("108", "desconhecido")],
                         ids=["recusa", "999", "108"])
def test_cte_evento_ok_sem_sucesso_da_autoridade_e_erro(cte, comando, caminho, dados, cstat, resultado):  # noqa: F811
    """The service says ok around the authority's refusal, or around a code
    that says the request itself was not served: never a plain success."""
    cte.stub.script("POST", caminho, ok({"cStat": cstat, "xMotivo": "Rejeição ou serviço paralisado"}))
    r = call(cte.c, comando, dados, timeout=30)
    assert (r["status"], r["data"].get("resultado")) == ("error", resultado), r


# --- a CT-e answer whose complete XML is another CT-e's ------------------------------


# What the answer says of whose it is: the key sent, or nothing.
MEMBRO_CHAVE = [pytest.param(True, id="chCTe-do-cte"), pytest.param(False, id="sem-chCTe")]


@pytest.mark.parametrize("com_chave", MEMBRO_CHAVE)
def test_cte_emissao_com_xml_de_outra_chave_nada_registra(cte, com_chave):  # noqa: F811
    cte_id = cte_fixtures.completo(cte)

    def autoriza(request):
        data = {"cStat": "100", "nProt": "135260000000777", "xMotivo": "Autorizado o uso do CT-e",
                "xmlCompleto": cte_proc(OUTRO_CTE)}
        if com_chave:
            data["chCTe"] = chave_do_ini(request.json["ini_cte"])
        return ok(data)

    cte.stub.script("POST", CTE_ENVIAR, autoriza)
    antes = cte_gravado(cte, cte_id)[0]
    r = call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30)
    gravado = cte_gravado(cte, cte_id)
    assert OUTRO_CTE not in gravado[1], (r, gravado)
    assert (r["status"], r["data"].get("resultado"), gravado[0]) == ("error", "desconhecido", antes), r


@pytest.mark.parametrize("com_chave", MEMBRO_CHAVE)
def test_cte_consulta_com_xml_de_outra_chave_nada_registra(cte, com_chave):  # noqa: F811
    cte_id = cte_fixtures.completo(cte, chave_acesso=CHAVE_CTE, status="Rejeitado")
    data = {"cStat": "100", "nProt": "135260000000777", "xMotivo": "Autorizado o uso do CT-e",
            "xmlCompleto": cte_proc(OUTRO_CTE)}
    if com_chave:
        data["chCTe"] = CHAVE_CTE
    cte.stub.script("POST", CTE_CONSULTAR, ok(data))
    r = call(cte.c, "cte.consultar", {"id": cte_id}, timeout=30)
    gravado = cte_gravado(cte, cte_id)
    assert OUTRO_CTE not in gravado[1], (r, gravado)
    assert (r["status"], r["data"].get("resultado"), gravado[0]) == ("error", "desconhecido", "Rejeitado"), r


# --- an event answered with another document's event XML ------------------------------


def evento_xml(raiz, membro, chave):
    return f"<{raiz}><evento><infEvento><{membro}>{chave}</{membro}></infEvento></evento></{raiz}>"


def test_nfe_cancelamento_com_o_xml_do_evento_de_outra_nfe_nada_registra(eventos):  # noqa: F811
    nfe_id = nova_nfe(eventos, indice=True, idnfe=CHAVE_CCE, nprot="135260000000001")
    eventos.stub.script("POST", "/api/v1/nfe/cancelar", ok({
        "cStat": 135, "xMotivo": "Evento registrado e vinculado a NF-e",
        "xml": evento_xml("procEventoNFe", "chNFe", OUTRA_NFE_CCE)}))
    r = call(eventos.c, "nfe.cancelar", {"nfe_id": nfe_id, "motivo": "Cliente desistiu da compra"}, timeout=30)
    situacao = nfe_fixtures.q(eventos, "SELECT situacao FROM nfe.nfe WHERE id = %s", (nfe_id,))[0][0]
    assert (r["status"], r["data"].get("resultado"), situacao) == ("error", "desconhecido", "Autorizada"), r


@pytest.mark.parametrize("comando, caminho, pedido, cstat", [
    ("mdfe.cancelar", "/api/v1/mdfe/cancelar", {"justificativa": "Carga não embarcada"}, 135),
    ("mdfe.encerrar", "/api/v1/mdfe/encerrar", {"c_mun": "5103403"}, 132),
])
def test_mdfe_evento_com_o_xml_de_outro_mdfe_nada_registra(mdfe, comando, caminho, pedido, cstat):  # noqa: F811
    id_ = mdfe_fixtures.manifesto(mdfe, **mdfe_fixtures.INICIAL_AUTORIZADO)
    mdfe.stub.script("POST", caminho, ok({"cStat": cstat, "xMotivo": "Evento registrado",
                                          "xml": evento_xml("procEventoMDFe", "chMDFe", OUTRO_MDFE)}))
    r = call(mdfe.c, comando, dict(pedido, id=id_), timeout=30)
    assert (r["status"], mdfe_fixtures.linha(mdfe, id_, "status", "situacao")) == ("error", ("A", "AUTORIZADO")), r


# --- an MDF-e refusal naming another key ----------------------------------------------


OUTRO_MDFE = mdfe_fixtures.CHAVE[:-10] + "9876543210"


def test_mdfe_recusa_com_outra_chave_guarda_a_chave_enviada(mdfe):  # noqa: F811
    """A refusal (539: the number held under another key) names the key the
    authority holds the number under: the manifest keeps the key it was sent
    under, so its status query never asks about, nor records, the other
    manifest's authorisation."""
    mdfe.stub.script("POST", "/api/v1/mdfe/enviar", ok({
        "cStat": 539, "chMDFe": OUTRO_MDFE,
        "xMotivo": "Rejeição: Duplicidade de MDF-e, com diferença na Chave de Acesso"}))
    r = call(mdfe.c, "mdfe.enviar", {"id": mdfe.id}, timeout=30)
    assert r["status"] == "error", r
    enviada = mdfe.stub.last("POST", "/api/v1/mdfe/enviar").json
    mdfe.stub.script("POST", "/api/v1/mdfe/consultar", ok({
        "cStat": 100, "chMDFe": OUTRO_MDFE, "nProt": "135260000000999", "xMotivo": "Autorizado o uso do MDF-e"}))
    consulta = call(mdfe.c, "mdfe.consultar", {"id": mdfe.id}, timeout=30)
    gravado = mdfe_fixtures.linha(mdfe, mdfe.id, "status", "COALESCE(chavemdfe, '')")
    assert gravado[0] != "A" and gravado[1] != OUTRO_MDFE, (r, consulta, gravado, enviada)


# --- an NF-e answer whose complete XML names another key ------------------------------


@pytest.mark.parametrize("chnfe, completo", [
    pytest.param(CHAVE, nfe_proc(OUTRA_CHAVE, OUTRA_CHAVE), id="chNFe-da-nfe-xml-de-outra"),
    pytest.param(None, nfe_proc(OUTRA_CHAVE, OUTRA_CHAVE), id="so-o-xml-de-outra"),
    pytest.param(None, nfe_proc(CHAVE, OUTRA_CHAVE), id="protocolo-de-outra"),
])
def test_nfe_consulta_com_xml_de_outra_chave_nada_registra(env, chnfe, completo):  # noqa: F811
    nfe_id = assinada(env)
    data = {"cStat": 100, "nProt": PROT, "xMotivo": "Autorizado o uso da NF-e", "xmlCompleto": completo}
    if chnfe:
        data["chNFe"] = chnfe
    env.stub.script("POST", nfe_fixtures.CONSULTAR, ok(data))
    r = call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    gravado = linha(env, nfe_id)
    assert OUTRA_CHAVE not in (gravado[6] or ""), (r, gravado)
    assert (r["status"], r["data"].get("resultado"), gravado[0]) == ("error", "desconhecido", "Assinada"), r


def test_nfe_transmissao_com_protocolo_de_outra_chave_nada_registra(env):  # noqa: F811
    """The complete XML carries this NF-e's Id and another key's protocol,
    and the answer names no key of its own."""
    nfe_id = assinada(env)
    env.stub.script("POST", TRANSMITIR, ok({"cStat": 100, "nProt": PROT, "xMotivo": "Autorizado o uso da NF-e",
                                            "xmlCompleto": nfe_proc(CHAVE, OUTRA_CHAVE)}, "Processado"))
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    gravado = linha(env, nfe_id)
    assert (r["status"], r["data"].get("resultado"), gravado[0]) == ("error", "desconhecido", "Assinada"), (r, gravado)


@pytest.mark.parametrize("cstat", [100, 101, 302])
def test_nfe_consulta_antes_de_retransmitir_sobre_outra_chave_nada_registra(env, cstat):  # noqa: F811
    """A claim left by a transmission whose outcome is unknown, lapsed: the
    next transmission asks first, and the answer is about another key."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    nfe_fixtures.q(env, "INSERT INTO nfe.transmissao_vez (idemp, idnfe, dono, desde)"
                            " VALUES (1, %s, 'morto', now() - interval '111 seconds')", (nfe_id,))
    env.stub.script("POST", nfe_fixtures.CONSULTAR, ok({
        "cStat": cstat, "chNFe": OUTRA_CHAVE, "nProt": PROT, "xMotivo": "Resposta sobre outra NF-e",
        "xmlCompleto": nfe_proc(OUTRA_CHAVE, OUTRA_CHAVE)}))
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    gravado = linha(env, nfe_id)
    assert env.stub.count("POST", TRANSMITIR) == 0, r
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), (r, gravado)
    assert gravado[:3] == ("Assinada", "", None), (r, gravado)
    assert len(nfe_fixtures.vez(env, nfe_id)) == 1, r


# --- a pending correction letter and a status answer about another NF-e ---------------


@pytest.mark.parametrize("comando", ["nfe.consultar", "nfe.atualizar_status"])
@pytest.mark.parametrize("onde", ["resposta", "evento"])
def test_cce_pendente_nao_assentada_pela_resposta_de_outra_nfe(eventos, comando, onde):  # noqa: F811
    """A letter whose answer was lost stays pending when the status answer
    listing sequence 1 registered is about another NF-e: the answer's key,
    or the listed event's own, is not this NF-e's."""
    nfe_id = nova_nfe(eventos, idnfe=CHAVE_CCE, nprot="1")
    evento = dict(EVENTO_1, xCorrecao="Texto da carta de outra NF-e")
    if onde == "evento":
        evento["chNFe"] = OUTRA_NFE_CCE
    eventos.stub.script("POST", NFE_CCE, Answer(close=True))
    eventos.stub.script("POST", NFE_CONSULTAR, ok({
        "cStat": 100, "xMotivo": "Autorizado o uso da NF-e", "nProt": "1",
        "chNFe": OUTRA_NFE_CCE if onde == "resposta" else CHAVE_CCE,
        "xmlCompleto": nfeproc(OUTRA_NFE_CCE if onde == "resposta" else CHAVE_CCE, nprot="1"), "eventos": [evento]}))
    assert carta(eventos, nfe_id)["data"]["pendente"] is True
    r = call(eventos.c, comando, {"nfe_id": nfe_id}, timeout=30)
    assert listadas(eventos, nfe_id) == [(1, CORRECAO, "PENDENTE")], r


# --- an NFS-e cancellation answered about another NFS-e -------------------------------


def test_nfse_cancelamento_respondido_sobre_outra_nfse_nada_registra(nfse):
    """The municipality's answer names another NFS-e's number, as the status
    query's answer may: it says nothing of this one."""
    nfse_id = issued(nfse)
    nfse.stub.script("POST", NFSE_CANCELAR, ok({"numero": "2024000999", "situacao": "Cancelada"}, "Cancelado"))
    r = call(nfse.c, "nfse.cancelar", {"id": nfse_id}, timeout=30)
    gravado = velmar.sql(nfse.tenant, "SELECT status, transmissao_desde IS NOT NULL FROM nfse.nfse WHERE id = %s",
                         (nfse_id,))
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), (r, gravado)
    assert gravado == [("AUTORIZADO", True)], r


def test_cce_registrada_com_o_xml_do_evento_de_outra_nfe_fica_pendente(eventos):  # noqa: F811
    """The letter's answer carries no "chNFe"; the event's XML it carries
    is another NF-e's."""
    nfe_id = nova_nfe(eventos, idnfe=CHAVE_CCE, nprot="1")
    eventos.stub.script("POST", NFE_CCE, ok({
        "cStat": 135, "xMotivo": "Evento registrado e vinculado a NF-e",
        "xml": f"<procEventoNFe><evento><infEvento><chNFe>{OUTRA_NFE_CCE}</chNFe><nSeqEvento>1</nSeqEvento>"
               f"</infEvento></evento></procEventoNFe>"}))
    r = carta(eventos, nfe_id)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert listadas(eventos, nfe_id) == [(1, CORRECAO, "PENDENTE")], r
