"""Hostile checks of the documents-in-flight claim: answers of the fiscal
service that carry a code of the authority which is not the document's
situation (a query refused for overuse, the service paralysed, an
uncatalogued error)."""

import pytest

import velmar
from cte_fixtures import (CONSULTAR, DOCUMENTO, ENVIAR, autoridade_cte, call, com_indice, completo, em,  # noqa: F401
                          env, modulo, q, registrado_pela_consulta)
from fiscal_docs import NAO_E_SITUACAO
from tordix_stub import Answer, ok


@pytest.mark.parametrize("codigo,motivo", NAO_E_SITUACAO, ids=[c for c, _ in NAO_E_SITUACAO])
def test_cte_consulta_recusada_nao_solta_a_marca(em, codigo, motivo):
    sefaz = autoridade_cte()
    em.stub.script("POST", ENVIAR, sefaz.registra(Answer(close=True)))
    em.stub.script("POST", CONSULTAR, ok({"cStat": codigo, "xMotivo": motivo}), sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    assert call(em, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    # The client follows the reply: it sends again, and the new send asks first.
    call(em, "cte.enviar", id=cte_id)
    # A second station's change: the authority holds the CT-e, so it must be refused.
    mudanca = call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202"))
    # Then the status query the reply pointed to, answered by the authority.
    call(em, "cte.consultar", id=cte_id)
    # Recorded with what the authority holds (its documents, one send), the change refused.
    registrado_pela_consulta(em, sefaz, cte_id)
    assert mudanca["status"] == "error", mudanca


def erro_com_codigo(campo, cstat):
    """The service speaking of its own failure while the authority's code rides along (it did reach it)."""
    def answer(request):
        return Answer(status=200, json={"status": "error", "message": "Falha ao gravar o XML autorizado",
                                        "data": {"cStat": cstat, "xMotivo": "Autorizado o uso do CT-e"}})
    return answer


def test_cte_erro_do_servico_com_codigo_de_autorizacao_nao_solta_a_marca(em):
    sefaz = autoridade_cte()
    em.stub.script("POST", ENVIAR, sefaz.registra(erro_com_codigo("chCTe", "100")))
    em.stub.script("POST", CONSULTAR, sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    primeiro = call(em, "cte.enviar", id=cte_id)
    mudanca = call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202"))
    call(em, "cte.consultar", id=cte_id)
    registrado_pela_consulta(em, sefaz, cte_id)
    assert mudanca["status"] == "error", (primeiro, mudanca)


def test_cte_gateway_504_registro_tardio_e_duplicidade(em):
    """A gateway answers 504 while the service still works on the CT-e; the
    status query finds nothing yet (217), the CT-e is changed and sent again;
    meanwhile the authority registered the first send."""
    sefaz = autoridade_cte()
    no_servico = []

    def gateway_504(request):
        no_servico.append(request)  # the service behind the gateway goes on with it
        return Answer(status=504, body="<html><body>504 Gateway Time-out</body></html>")

    em.stub.script("POST", ENVIAR, gateway_504, sefaz.registra())
    em.stub.script("POST", CONSULTAR, sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    assert call(em, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    call(em, "cte.consultar", id=cte_id)  # 217: not there yet
    mudanca = call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202"))
    for request in no_servico:  # the service finishes: the authority registers the first send
        sefaz.registra()(request)
    segundo = call(em, "cte.enviar", id=cte_id)
    [(chave, documentos)] = sefaz.registrados.items()
    status, _, chave_gravada = q(em, "SELECT status, situacao, chave_acesso FROM cte.cte WHERE id = %s", (cte_id,))[0]
    gravados = [n for (n,) in q(em, "SELECT numero FROM cte.cte_documento WHERE id_cte = %s ORDER BY id", (cte_id,))]
    # Never recorded authorised under the authority's key with lists the authority does not hold.
    assert not (status == "Autorizado" and chave_gravada == chave and gravados != documentos), (
        mudanca, segundo, status, gravados, documentos)
