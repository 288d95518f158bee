"""Hostile checks of the CT-e's transmission mark, second round: an answer
of denial, and a hand registration while a send's outcome is unknown."""

import pytest

import velmar
from test_cte import call, env, modulo, q  # noqa: F401  (fixtures)
from test_cte_emissao import (CONSULTAR, DOCUMENTO, ENVIAR, autoridade_cte, com_indice, completo,  # noqa: F401
                              em, estado)
from tordix_stub import Answer, Autoridade, ok


@pytest.mark.xfail(strict=True, reason="cte.registrar_autorizacao records any key on a CT-e whose send is unknown; "
                                       "the status query then asks under it and the CT-e stays recorded authorised "
                                       "under a key the authority does not hold")
def test_cte_autorizacao_registrada_a_mao_durante_o_lapso(em):
    sefaz = autoridade_cte()
    em.stub.script("POST", ENVIAR, sefaz.registra(Answer(close=True)))
    em.stub.script("POST", CONSULTAR, sefaz.consulta())
    cte_id = com_indice(em, completo(em))
    assert call(em, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    mudanca = call(em, "cte.registrar_autorizacao", id=cte_id, chave="9" * 44, nprot="135999")
    call(em, "cte.consultar", id=cte_id)
    [chave] = sefaz.registrados
    assert estado(em, cte_id)[:5] == ("Autorizado", 2, chave, Autoridade.protocolo(chave), 100), mudanca
    assert mudanca["status"] == "error", mudanca


@pytest.mark.xfail(strict=True, reason="a denied CT-e (301) is recorded 'Rejeitado' and its mark given back: a "
                                       "change lands on a CT-e the authority holds under its number for good")
def test_cte_denegado_mantem_a_marca(em):
    em.stub.script("POST", ENVIAR, ok({"cStat": "301", "xMotivo": "Uso Denegado: Irregularidade fiscal do emitente"}))
    cte_id = com_indice(em, completo(em))
    primeiro = call(em, "cte.enviar", id=cte_id)
    mudanca = call(em, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202"))
    assert q(em, "SELECT count(*) FROM cte.cte_documento WHERE id_cte = %s", (cte_id,)) == [(1,)], (primeiro, mudanca)
    assert estado(em, cte_id)[0] != "Rejeitado", primeiro
