"""Hostile checks of the CT-e's status query: a denial the
answer gives for another key (its module's fixtures clash by name with the
NF-e's, hence a file of its own beside test_status_query_other_document.py)."""

import pytest

from cte_fixtures import CHAVE, CONSULTAR, call, com_indice, completo, em, env, estado, modulo, q  # noqa: F401
from tordix_stub import ok

OUTRA_CHAVE = CHAVE[:-9] + "876543219"


def test_cte_denegacao_de_outra_chave_nao_e_gravada(em):
    cte_id = com_indice(em, completo(em, status="Rascunho", situacao=1, chave_acesso=CHAVE))
    em.stub.script("POST", CONSULTAR, ok({"cStat": "301", "chCTe": OUTRA_CHAVE, "nProt": "135000000000009",
                                          "xMotivo": "Uso Denegado: Irregularidade fiscal do emitente"}))
    r = call(em, "cte.consultar", id=cte_id)
    assert em.stub.last("POST", CONSULTAR).json["chave"] == CHAVE
    assert estado(em, cte_id)[:3] == ("Rascunho", 1, CHAVE), r


@pytest.mark.parametrize("cstat", ["100", "101"])
def test_cte_denegado_nao_e_desfeito_pela_consulta(em, cstat):
    cte_id = com_indice(em, completo(em, status="Denegado", situacao=4, chave_acesso=CHAVE, cstat=301))
    em.stub.script("POST", CONSULTAR, ok({"cStat": cstat, "chCTe": CHAVE, "nProt": "135000000000009",
                                          "xMotivo": "Autorizado o uso do CT-e"}))
    r = call(em, "cte.consultar", id=cte_id)
    assert estado(em, cte_id)[:3] == ("Denegado", 4, CHAVE), r
