"""Hostile checks of the MDF-e transmission mark: a status query answered
with a code of the authority that is not the manifest's situation."""

import pytest

import velmar
from test_mdfe import CERT, env, linha, manifesto, mdfe_env, q  # noqa: F401  (fixtures)
from test_mdfe_emissao import CHAVE_NFE, CONSULTAR, ENVIAR, autoridade_mdfe, emissao, filhos  # noqa: F401
from tordix_stub import Answer, Autoridade, ok

call = velmar.call

NAO_E_SITUACAO = [
    ("656", "Rejeição: Consumo Indevido"),
    ("108", "Serviço Paralisado Momentaneamente (curto prazo)"),
    ("999", "Rejeição: Erro não catalogado"),
    ("105", "Lote em processamento"),
]


@pytest.mark.xfail(strict=True, reason="mdfe.consultar answered with any code (656, 108, 999) removes the lapsed "
                                       "mark, so a change lands on a manifest the authority holds")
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


@pytest.mark.xfail(strict=True, reason="an answer with status 'error' carrying the authority's code 100 gives the "
                                       "mark back with nothing recorded")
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
