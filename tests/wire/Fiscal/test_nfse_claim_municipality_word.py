"""Hostile checks of the NFS-e transmission mark: answers after the
municipality may have received the RPS. Only the municipality's word (the
issued NFS-e's number, or its refusal with its code) settles the NFS-e; the
service's own failure, or a success without a number, keeps the mark."""

import pytest

from nfse_fixtures import AUTORIZADA, ENVIAR, db, draft, env, enviar, nfse_env, tributacao  # noqa: F401
from tordix_stub import Answer, ok
from velmar import call

RECUSA = {"status": "error", "message": "E160 RPS inválido", "error": {"codigo": "E160", "campo": "Tomador"}}


# the first answer, after the municipality received the RPS; whether it settles the NFS-e
@pytest.mark.parametrize("falha,assenta", [
    (Answer(json={"status": "error", "message": "Tempo esgotado aguardando a prefeitura"}), False),
    (Answer(status=408, json={"status": "error", "message": "Request Timeout"}), False),
    (ok(), False),
    (ok({"protocolo": "PROT-9", "numero_nfse": " "}), False),
    (Answer(json={"status": "error", "message": "Falha", "error": {"mensagem": "Tempo esgotado"}}), False),
    (Answer(json=RECUSA), True),
    (Answer(status=400, json=RECUSA), True),
], ids=["erro-200", "http-408", "ok-sem-dados", "ok-sem-numero", "erro-sem-codigo", "recusa-da-prefeitura",
        "recusa-http-400"])
def test_nfse_so_a_palavra_da_prefeitura_solta_a_marca(env, falha, assenta):
    recebidos = []

    def prefeitura_recebe(request):
        recebidos.append(request.json["ini_rps"])
        return falha

    env.stub.script("POST", ENVIAR, prefeitura_recebe, ok(AUTORIZADA))
    nfse_id = draft(env)
    tributacao(env)
    primeiro = enviar(env, nfse_id)
    assert primeiro["status"] == "error", primeiro
    assert (primeiro["data"].get("resultado") == "desconhecido") != assenta, primeiro
    # nothing recorded as issued
    assert db(env, "SELECT status, numero_nfse FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [("RASCUNHO", None)]
    mudanca = call(env.c, "nfse.salvar", id=nfse_id, tomador_razao="Outro Tomador", dtamss="2024-03-07 10:00:00")
    assert mudanca["status"] == ("success" if assenta else "error"), mudanca
    assert enviar(env, nfse_id)["status"] == "success"
    # recorded with what the municipality received last
    tomador = "Outro Tomador" if assenta else "Tomador Ltda"
    assert db(env, "SELECT tomador_razao, status FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [
        (tomador, "AUTORIZADO")], (primeiro, mudanca)
    enviados = [req.json["ini_rps"] for req in env.stub.calls("POST", ENVIAR)]
    assert len(enviados) == 2 and (enviados[0] == enviados[1]) != assenta
    assert f"RazaoSocial={tomador}\r\n" in enviados[1]
