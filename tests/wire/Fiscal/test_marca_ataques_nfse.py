"""Hostile checks of the NFS-e transmission mark: the service's own failure
answered readably after the municipality received the RPS."""

import pytest

from test_nfse import AUTORIZADA, ENVIAR, db, draft, enviar, env, nfse_env, tributacao  # noqa: F401  (fixtures)
from tordix_stub import Answer, ok
from velmar import call


@pytest.mark.xfail(strict=True, reason="a readable error of the service itself (no word of the municipality) "
                                       "gives the mark back: the NFS-e changes while the municipality holds its RPS")
@pytest.mark.parametrize("falha", [
    Answer(json={"status": "error", "message": "Tempo esgotado aguardando a prefeitura"}),
    Answer(status=408, json={"status": "error", "message": "Request Timeout"}),
], ids=["erro-200", "http-408"])
def test_nfse_erro_do_proprio_servico_nao_solta_a_marca(env, falha):
    recebidos = []

    def prefeitura_recebe(request):
        recebidos.append(request.json["ini_rps"])
        return falha

    env.stub.script("POST", ENVIAR, prefeitura_recebe, ok(AUTORIZADA))
    nfse_id = draft(env)
    tributacao(env)
    primeiro = enviar(env, nfse_id)
    mudanca = call(env.c, "nfse.salvar", id=nfse_id, tomador_razao="Outro Tomador")
    enviar(env, nfse_id)
    # recorded with what the municipality received first
    assert db(env, "SELECT tomador_razao FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [("Tomador Ltda",)], (
        primeiro, mudanca)
    assert mudanca["status"] == "error", mudanca
