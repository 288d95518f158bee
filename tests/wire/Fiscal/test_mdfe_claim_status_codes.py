"""Hostile checks of the MDF-e transmission mark: a status query answered
with a code of the authority that is not the manifest's situation."""

import pytest

import velmar
from fiscal_docs import NAO_E_SITUACAO
from mdfe_fixtures import (CERT, CHAVE_NFE, CONSULTAR, ENVIAR, autoridade_mdfe, emissao, env, filhos,  # noqa: F401
                           linha, manifesto, mdfe_env, q)
from tordix_stub import Answer, Autoridade, ok

call = velmar.call


@pytest.mark.parametrize("codigo,motivo", NAO_E_SITUACAO, ids=[c for c, _ in NAO_E_SITUACAO])
def test_mdfe_consulta_recusada_nao_solta_a_marca(emissao, codigo, motivo):
    env = emissao
    sefaz = autoridade_mdfe()
    env.stub.script("POST", ENVIAR, sefaz.registra(Answer(close=True)))
    env.stub.script("POST", CONSULTAR, ok({"cStat": int(codigo), "xMotivo": motivo}), sefaz.consulta())
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=7)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    assert call(env.c, "mdfe.enviar", {"id": id_})["data"]["resultado"] == "desconhecido"
    # The client follows the reply: the status query.
    call(env.c, "mdfe.consultar", {"id": id_})
    outro = velmar.sign_in(env.srv, env.tenant)
    try:
        mudanca = call(outro, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": CHAVE_NFE})
    finally:
        outro.close()
    call(env.c, "mdfe.consultar", {"id": id_})
    [(chave, nfes)] = sefaz.registrados.items()
    assert linha(env, id_, "status", "cstat", "chavemdfe") == ("A", 100, chave)
    assert [k for (k,) in q(env, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s ORDER BY id", (id_,))] == nfes
    assert mudanca["status"] == "error", mudanca


def test_mdfe_erro_do_servico_com_codigo_de_autorizacao_nao_solta_a_marca(emissao):
    env = emissao
    sefaz = autoridade_mdfe()
    env.stub.script("POST", ENVIAR, sefaz.registra(Answer(json={
        "status": "error", "message": "Falha ao gravar o XML autorizado", "data": {"cStat": 100, "xMotivo": "x"}})))
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=7)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    primeiro = call(env.c, "mdfe.enviar", {"id": id_})
    mudanca = call(env.c, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": CHAVE_NFE})
    call(env.c, "mdfe.consultar", {"id": id_})
    [(chave, nfes)] = sefaz.registrados.items()
    assert linha(env, id_, "status", "cstat", "chavemdfe") == ("A", 100, chave)
    assert [k for (k,) in q(env, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s ORDER BY id", (id_,))] == nfes, (
        primeiro, mudanca)
    assert mudanca["status"] == "error", mudanca


def test_mdfe_gateway_504_nao_consta_ainda_e_registro_tardio(emissao):
    """A gateway answers 504 while the service still works on the manifest;
    the status query finds nothing yet (217). That keeps the mark: a change
    is refused, and once the authority registers the first send the next
    emission records it with the keys it was sent with."""
    env = emissao
    sefaz = autoridade_mdfe()
    no_servico = []

    def gateway_504(request):
        no_servico.append(request)
        return Answer(status=504, body="<html><body>504 Gateway Time-out</body></html>")

    env.stub.script("POST", ENVIAR, gateway_504, sefaz.registra())
    env.stub.script("POST", CONSULTAR, sefaz.consulta())
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=9)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    assert call(env.c, "mdfe.enviar", {"id": id_})["data"]["resultado"] == "desconhecido"
    r = call(env.c, "mdfe.consultar", {"id": id_})
    assert (r["status"], r["data"]["resultado"]) == ("error", "desconhecido"), r
    mudanca = call(env.c, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": CHAVE_NFE})
    for request in no_servico:  # the service finishes: the authority registers the first send
        sefaz.registra()(request)
    call(env.c, "mdfe.enviar", {"id": id_})
    [(chave, nfes)] = sefaz.registrados.items()
    assert linha(env, id_, "status", "cstat", "chavemdfe", "transmissao_desde") == ("A", 100, chave, None)
    assert [k for (k,) in q(env, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s ORDER BY id", (id_,))] == nfes
    assert mudanca["status"] == "error", mudanca
    assert env.stub.count("POST", ENVIAR) == 1
