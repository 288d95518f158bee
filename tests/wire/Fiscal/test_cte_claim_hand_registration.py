"""Hostile checks of the CT-e's transmission mark: an answer
of denial, and a hand registration while a send's outcome is unknown."""

import pytest

import velmar
from cte_fixtures import (CONSULTAR, DOCUMENTO, ENVIAR, autoridade_cte, call, com_indice, completo, em,  # noqa: F401
                          env, estado, gerada, indice_status, modulo, mudancas_do_cte, q)
from tordix_stub import Answer, Autoridade, ok


def test_cte_autorizacao_registrada_a_mao_durante_o_lapso(em):
    """Another key's authorisation typed in while the send is unknown is
    refused; the status query then records what the authority holds."""
    sefaz = autoridade_cte()
    em.stub.script("POST", ENVIAR, sefaz.registra(Answer(close=True)))
    em.stub.script("POST", CONSULTAR, sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    assert call(em, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    mudanca = call(em, "cte.registrar_autorizacao", id=cte_id, chave="9" * 44, nprot="135999")
    call(em, "cte.consultar", id=cte_id)
    [chave] = sefaz.registrados
    assert estado(em, cte_id)[:5] == ("Autorizado", 2, chave, Autoridade.protocolo(chave), 100), mudanca
    velmar.expect(mudanca, "error", f"CT-e enviado à SEFAZ sob a chave {chave} sem resultado registrado: só a "
                                    "autorização dessa chave pode ser registrada (ou consulte a situação do CT-e)")


def test_cte_autorizacao_da_chave_enviada_registrada_durante_o_lapso(em):
    """The key that was sent, registered by hand during the lapse, is the
    outcome: recorded authorised, the mark gone, nothing sent again."""
    em.stub.script("POST", ENVIAR, Answer(close=True))
    cte_id = com_indice(em, completo(em))
    assert call(em, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    chave, _ = gerada(em)
    velmar.expect(call(em, "cte.registrar_autorizacao", id=cte_id, chave=chave, nprot="135999"), "success",
                  "CT-e registrado como Autorizado (protocolo 135999)",
                  {"id": cte_id, "nprot": "135999", "chave": chave, "cstat": 100})
    assert estado(em, cte_id)[:5] == ("Autorizado", 2, chave, "135999", 100)
    assert q(em, "SELECT transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [(None,)]
    velmar.expect(call(em, "cte.enviar", id=cte_id), "error",
                  "CT-e já autorizado ou cancelado não pode ser enviado novamente")
    assert em.stub.count("POST", ENVIAR) == 1


DENEGADO = "CT-e denegado pela SEFAZ não pode ser alterado"


# A denial decides the CT-e for good, whether the service says ok or error around it.
@pytest.mark.parametrize("resposta", [
    ok({"cStat": "301", "xMotivo": "Uso Denegado: Irregularidade fiscal do emitente"}),
    ok({"cStat": "301", "xMotivo": "Uso Denegado: Irregularidade fiscal do emitente"}, "Denegado", status="error"),
], ids=["ok", "erro"])
def test_cte_denegado_mantem_a_marca(em, resposta):
    em.stub.script("POST", ENVIAR, resposta)
    cte_id = com_indice(em, completo(em))
    [(doc_id,)] = q(em, "SELECT id FROM cte.cte_documento WHERE id_cte = %s", (cte_id,))
    primeiro = call(em, "cte.enviar", id=cte_id)
    velmar.expect(primeiro, "error", "[301] Uso Denegado: Irregularidade fiscal do emitente")
    chave, _ = gerada(em)
    assert estado(em, cte_id)[:6] == ("Denegado", 4, chave, "", 301, "Uso Denegado: Irregularidade fiscal do emitente")
    assert indice_status(em, cte_id) == [("DENEGADO", True)]
    recusas = {"cte.salvar": "Erro ao salvar CT-e: " + DENEGADO,
               "cte.excluir": "Somente CT-e em Rascunho pode ser movido para lixeira (situação atual: Denegado)"}
    for command, data in mudancas_do_cte(cte_id, doc_id):
        velmar.expect(call(em, command, **data), "error", recusas.get(command, DENEGADO))
    velmar.expect(call(em, "cte.enviar", id=cte_id), "error", "CT-e denegado pela SEFAZ não pode ser enviado novamente")
    assert q(em, "SELECT numero FROM cte.cte_documento WHERE id_cte = %s", (cte_id,)) == [("5",)]
    assert em.stub.count("POST", ENVIAR) == 1
