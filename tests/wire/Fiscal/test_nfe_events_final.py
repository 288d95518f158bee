"""Hostile checks of the NF-e's events and stored XML beside the authority: the
voiding and the cancellation are kept by the authority for good, so a
refusal is never a success and an answer nobody heard is never a plain
failure; an authorised XML stored later never undoes a cancellation nor
brings another NF-e's key."""

import pytest

from nfe_eventos_fixtures import CHAVE, call, env, eventos_env, linha, nfeproc, nova_nfe  # noqa: F401  (fixtures)
from tordix_stub import Answer, ok

INUTILIZAR = "/api/v1/nfe/inutilizar"
MOTIVO = "Falha do sistema ao numerar"


def voidings(env):
    # the table comes with the first voiding
    if linha(env, "SELECT to_regclass('nfe.inutilizacao') IS NULL")[0]:
        return 0
    return linha(env, "SELECT count(*) FROM nfe.inutilizacao")[0]


# The service's answer, and what the reply must not be: the authority's
# refusal of a number already used is not a voiding; a closed connection, a
# gateway's 504 page or an empty 200 leave it unknown whether the authority
# voided the numbers.
CASOS = [
    pytest.param(ok({"cStat": 241, "xMotivo": "Rejeição: Um número da faixa já foi utilizado"}, "Processado"),
                 "success", id="recusa_241"),
    pytest.param(ok({"cStat": 241, "xMotivo": "Rejeição: Um número da faixa já foi utilizado"},
                    "Processado"), "success", id="recusa_241"),
    pytest.param(Answer(close=True), "plain_failure", id="fechada_sem_resposta"),
    pytest.param(Answer(status=504, body="<html>Gateway Time-out</html>"), "plain_failure", id="http_504"),
    pytest.param(Answer(status=200, body=b""), "plain_failure", id="200_vazio"),
]


@pytest.mark.parametrize("resposta,proibido", CASOS)
def test_inutilizacao_recusada_ou_sem_resposta(env, resposta, proibido):
    """Before, a refusal was answered success and recorded as a voiding, and
    an unheard answer was a plain failure."""
    env.stub.script("POST", INUTILIZAR, resposta)
    antes = voidings(env)
    r = call(env, "nfe.inutilizar", {"num_inicial": 77, "serie": 1, "motivo": MOTIVO})
    assert env.stub.count("POST", INUTILIZAR) == 1
    assert r["status"] == "error", r
    assert voidings(env) == antes, r
    if proibido == "success":
        assert r["message"] == (f"SEFAZ rejeitou a inutilização (cStat {resposta.json['data']['cStat']}): "
                                f"{resposta.json['data']['xMotivo']}"), r
    else:
        assert r["data"].get("resultado") == "desconhecido", r


# --- an authorised XML stored over what the authority decided since -------------

POR_CHAVE = "/api/v1/nfe/recuperar-xml-chave"
OUTRA_CHAVE = CHAVE[:-4] + "0001"
CANCELADA = dict(situacao="Cancelada", idnfe=CHAVE, nprot="135260000000001", cstat=101, tpamb=1)


def gravada(env, nfe_id):
    return linha(env, "SELECT situacao, idnfe, nprot, cstat FROM nfe.nfe WHERE id = %s", nfe_id)


def obtida_do_servico(env, nfe_id):
    env.stub.script("POST", POR_CHAVE, ok({"xml_completo": nfeproc()}))
    return call(env, "nfe.obterxml", {"nfe_id": nfe_id})


def importada(xml):
    return lambda env, nfe_id: call(env, "nfe.importarxml", {"nfe_id": nfe_id, "xml": xml})


# The NF-e as recorded, how an nfeProc with its authorisation (cStat 100)
# reaches it: fetched from the fiscal service by the resolver, or imported
# by a client; the authorisation of another key imported over an authorised
# one, which is refused.
GUARDADOS = [
    pytest.param(CANCELADA, obtida_do_servico, "success", id="cancelada_xml_do_servico"),
    pytest.param(CANCELADA, importada(nfeproc()), "success", id="cancelada_xml_importado"),
    pytest.param(dict(situacao="Autorizada", idnfe=CHAVE, nprot="135260000000001", cstat=100, tpamb=1),
                 importada(nfeproc(chave=OUTRA_CHAVE, nprot="135260000000999")), "error",
                 id="autorizada_outra_chave"),
]


@pytest.mark.parametrize("cols,guardar,status", GUARDADOS)
def test_xml_autorizado_guardado_nunca_desfaz_a_situacao(env, cols, guardar, status):
    """Before, the cancelled NF-e was recorded 'Autorizada' again (by a read:
    "nfe.obterxml"), and the authorised one took the other NF-e's key."""
    nfe_id = nova_nfe(env, **cols)
    antes = gravada(env, nfe_id)
    r = guardar(env, nfe_id)
    assert r["status"] == status, r
    if status == "error":
        assert r["message"] == f"XML de outra NF-e (chave {OUTRA_CHAVE}): não é o desta NF-e", r
    assert gravada(env, nfe_id) == antes, r
    assert (linha(env, "SELECT COALESCE(nfexml, '') FROM nfe.nfe WHERE id = %s", nfe_id)[0] == nfeproc()) == (
        status == "success"), r


def test_consulta_cancelada_com_o_xml_autorizado_fica_cancelada(env):
    """The status query answers the cancellation (101) with the NF-e's
    authorised nfeProc beside it, as the service sends the document's XML:
    the XML is stored and the NF-e stays cancelled (before, the protocol
    inside the XML wrote 'Autorizada' over the cancellation)."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="135260000000001", cstat=100, tpamb=1)
    env.stub.script("POST", "/api/v1/nfe/consultar", ok({
        "cStat": 101, "xMotivo": "Cancelamento de NF-e homologado", "nProt": "135260000000777", "chNFe": CHAVE,
        "xmlCompleto": nfeproc()}))
    r = call(env, "nfe.atualizar_status", {"nfe_id": nfe_id})
    assert linha(env, "SELECT situacao, cstat FROM nfe.nfe WHERE id = %s", nfe_id) == ("Cancelada", 101), r


@pytest.mark.parametrize("resposta", [pytest.param(r.values[0], id=r.id) for r in CASOS if r.values[1] != "success"])
def test_cancelamento_sem_resposta_e_resultado_desconhecido(env, resposta):
    """Before, a plain failure ("Tordix indisponível")."""
    nfe_id = nova_nfe(env, idnfe=CHAVE, nprot="135260000000001")
    env.stub.script("POST", "/api/v1/nfe/cancelar", resposta)
    r = call(env, "nfe.cancelar", {"nfe_id": nfe_id, "motivo": "Cliente desistiu da compra"})
    assert linha(env, "SELECT situacao FROM nfe.nfe WHERE id = %s", nfe_id) == ("Autorizada",)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
