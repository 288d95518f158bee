"""Hostile checks of the CT-e beside the authority: a hand
registration of an authorisation over a CT-e the authority has decided for
good (cancelled, denied, or authorised under its recorded key), as a second
station with an old screen sends it; a cancellation whose answer nobody
heard."""

import pytest

import velmar
from cte_fixtures import CANCELAR, CHAVE, ENVIAR, call, com_indice, completo, em, env, estado, modulo, q  # noqa: F401
from tordix_stub import Answer

OUTRA_CHAVE = CHAVE[:-9] + "876543219"

# The CT-e as recorded (status, situacao, key, protocol, cstat), the key
# registered by hand, and the refusal.
DECIDIDOS = [
    pytest.param(("Cancelado", 3, CHAVE, "135000000000001", 101), CHAVE,
                 "CT-e autorizado ou cancelado não pode ser alterado", id="cancelado"),
    pytest.param(("Denegado", 4, CHAVE, "", 301), CHAVE, "CT-e denegado pela SEFAZ não pode ser alterado",
                 id="denegado"),
    pytest.param(("Autorizado", 2, CHAVE, "135000000000001", 100), OUTRA_CHAVE,
                 f"CT-e já autorizado sob a chave {CHAVE}: outra autorização não pode ser registrada",
                 id="autorizado_outra_chave"),
]


@pytest.mark.parametrize("gravado,chave,recusa", DECIDIDOS)
def test_cte_autorizacao_a_mao_nunca_desfaz_o_que_a_autoridade_decidiu(em, gravado, chave, recusa):
    """Before, each was recorded "Autorizado" under the key typed in."""
    status, situacao, chave_gravada, protocolo, cstat = gravado
    cte_id = com_indice(em, completo(em, status=status, situacao=situacao, chave_acesso=chave_gravada,
                                      protocolo_autorizacao=protocolo, cstat=cstat))
    r = call(em, "cte.registrar_autorizacao", id=cte_id, chave=chave, nprot="135777777777777")
    velmar.expect(r, "error", recusa)
    assert estado(em, cte_id)[:5] == gravado, r
    assert em.stub.count() == 0


def test_cte_autorizacao_a_mao_da_mesma_chave_e_idempotente(em):
    """The same key and protocol registered twice (a double click) stays a success."""
    cte_id = com_indice(em, completo(em))
    for _ in range(2):
        r = call(em, "cte.registrar_autorizacao", id=cte_id, chave=CHAVE, nprot="135000000000001")
        assert r["status"] == "success", r
    assert estado(em, cte_id)[:5] == ("Autorizado", 2, CHAVE, "135000000000001", 100)


@pytest.mark.parametrize("resposta", [
    Answer(close=True), Answer(status=504, body="<html>Gateway Time-out</html>"), Answer(status=200, body=b""),
], ids=["fechada_sem_resposta", "http_504", "200_vazio"])
def test_cte_cancelamento_sem_resposta_e_resultado_desconhecido(em, resposta):
    cte_id = com_indice(em, completo(em, status="Autorizado", situacao=2, chave_acesso=CHAVE,
                                      protocolo_autorizacao="135000000000001", cstat=100))
    em.stub.script("POST", CANCELAR, resposta)
    r = call(em, "cte.cancelar", id=cte_id, xJust="Erro de digitação no tomador")
    assert em.stub.count("POST", CANCELAR) == 1
    assert estado(em, cte_id)[:2] == ("Autorizado", 2)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
