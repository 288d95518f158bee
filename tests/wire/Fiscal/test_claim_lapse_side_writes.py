"""Hostile checks of the documents-in-flight claim: commands
beside the emission that write what it sends while a send's outcome is
unknown (a CIOT, the trash, an imported XML, the month's tax rate), answers
after an unknown send that say the authority holds the document (539, a
duplicate RPS), a denial, and a cancellation answered without the
authority's word."""

import re

import pytest

import velmar
from mdfe_fixtures import (CONSULTAR as MDFE_CONSULTAR, ENVIAR as MDFE_ENVIAR, GERAR as GERAR_CIOT,  # noqa: F401
                           autoridade_mdfe, config, dados, emissao, env, filhos, linha, manifesto, mdfe_env, q)
from nfe_fixtures import (ASSINADO, CHAVE as CHAVE_NFE, CONSULTAR as NFE_CONSULTAR, OUTRA_CHAVE,  # noqa: F401
                          PROT as PROT_NFE, TRANSMITIR, assinada, autoridade_nfe, env as nfe_env, item,
                          linha as nfe_linha, modulo, nfe as nova_nfe)
from nfse_fixtures import (AUTORIZADA as NFSE_AUTORIZADA, ENVIAR as NFSE_ENVIAR, db as nfse_db, draft,  # noqa: F401
                           env as nfse_e, enviar, nfse_env, tributacao)
from tordix_stub import Answer, Autoridade, ok

call = velmar.call


def autoridade_mdfe_ciot():
    """The authority of MDF-e registering the CIOT a manifest was sent with."""
    base = autoridade_mdfe()
    return Autoridade("chMDFe", chave_envio=base.chave_envio, chave_consulta=base.chave_consulta,
                      conteudo=lambda b: re.findall(r"\r\nCIOT=(.*?)\r\n", b["ini_mdfe"]))


def test_mdfe_ciot_gerado_durante_o_lapso(emissao):
    env = emissao
    q(env, "UPDATE public.empresa SET cert_base64 = 'Q0VSVA==', pwdcert = 'senha' WHERE cod = 1")
    q(env, "TRUNCATE mdfe.efrete_config, mdfe.ciot_dados, mdfe.efrete_operacao")
    sefaz = autoridade_mdfe_ciot()
    env.stub.script("POST", MDFE_ENVIAR, sefaz.registra(Answer(close=True)))
    env.stub.script("POST", MDFE_CONSULTAR, sefaz.consulta())
    env.stub.script("POST", GERAR_CIOT, ok({"ciot": "123456789012", "protocolo": "P9"}, "Gerado"))
    id_ = manifesto(env, status="L", cstat=0, ide_modal=1, ide_serie=1, ide_nmdf=7)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    config(env)
    dados(env, id_)
    assert call(env.c, "mdfe.enviar", {"id": id_})["data"]["resultado"] == "desconhecido"
    # A second station generates the CIOT while the manifest is at the authority.
    outro = velmar.sign_in(env.srv, env.tenant)
    try:
        mudanca = call(outro, "mdfe.gerar_ciot", {"id": id_})
    finally:
        outro.close()
    call(env.c, "mdfe.consultar", {"id": id_})
    [(chave, ciots)] = sefaz.registrados.items()
    assert linha(env, id_, "status", "chavemdfe") == ("A", chave)
    assert [c for c in linha(env, id_, "rodo_ciot") if c] == ciots, mudanca
    assert mudanca["status"] == "error", mudanca


def test_nfe_lixeira_pela_consulta_durante_o_lapso(nfe_env):
    env = nfe_env
    sefaz = autoridade_nfe()
    env.stub.script("POST", TRANSMITIR, sefaz.registra(Answer(close=True)))
    env.stub.script("POST", NFE_CONSULTAR, sefaz.consulta())
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item(env, nfe_id)
    assert call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)["data"]["resultado"] == "desconhecido"
    outro = velmar.sign_in(env.srv, env.t)
    try:
        mudanca = call(outro, "nfecns.excluir", {"ids": [nfe_id]})
    finally:
        outro.close()
    call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    assert sefaz.registrados == {CHAVE_NFE: ASSINADO}
    assert nfe_linha(env, nfe_id)[:2] == ("Autorizada", CHAVE_NFE)
    status = velmar.sql(env.sql, "SELECT COALESCE(status, 'A') FROM nfe.nfe WHERE id = %s", (nfe_id,))
    assert (mudanca["status"], status) == ("error", [("A",)]), mudanca


def mudar_tributacao(env):
    """The accountant of another station corrects the month's rate."""
    outro = velmar.sign_in(env.srv, env.tenant)
    try:
        mudanca = call(outro, "tributacaomensal.salvar", dict(
            competencia="2024-03", aliquota_efetiva_simples=6, percentual_iss=5, regime_retencao="NAO_RETER",
            fonte="Contabilidade"))
    finally:
        outro.close()
    assert mudanca["status"] == "success", mudanca


def mudar_prestador(env):
    """The company's trade name and address are changed."""
    nfse_db(env, "UPDATE public.empresa SET fantazia = 'Outro Nome', bairro = 'Outro Bairro' WHERE cod = 1")


# what changes during the lapse, outside the NFS-e itself
@pytest.mark.parametrize("mudar", [mudar_tributacao, mudar_prestador], ids=["tributacao", "prestador"])
def test_nfse_reenvio_apos_desconhecido_com_tributacao_mudada_no_lapso(nfse_e, mudar):
    env = nfse_e
    env.stub.script("POST", NFSE_ENVIAR, Answer(close=True), ok(NFSE_AUTORIZADA))
    nfse_id = draft(env)
    tributacao(env, percentual_iss=2)
    antes = nfse_db(env, "SELECT fantazia, bairro FROM public.empresa WHERE cod = 1")
    try:
        assert enviar(env, nfse_id)["data"]["resultado"] == "desconhecido"
        mudar(env)
        segundo = enviar(env, nfse_id)
    finally:
        nfse_db(env, "UPDATE public.empresa SET fantazia = %s, bairro = %s WHERE cod = 1", antes[0])
    assert (segundo["status"], segundo["data"]["aliquota_iss_aplicada"]) == ("success", 2), segundo
    enviados = [req.json["ini_rps"] for req in env.stub.calls("POST", NFSE_ENVIAR)]
    # The same RPS again, and the NFS-e recorded with what was sent first.
    assert nfse_db(env, "SELECT aliquota::numeric, valoriss::text, status FROM nfse.nfse WHERE id = %s",
                   (nfse_id,)) == [(2, "24.69", "AUTORIZADO")]
    assert len(enviados) == 2 and enviados[0] == enviados[1]
    assert "Aliquota=2.0000\r\n" in enviados[1]


def test_mdfe_reenvio_apos_desconhecido_respondido_539(emissao):
    env = emissao
    registrado = []

    def recebe_e_cala(request):
        registrado.append(re.findall(r"\r\nchNFe=(.*?)\r\n", request.json["ini_mdfe"]))
        return Answer(close=True)

    env.stub.script("POST", MDFE_ENVIAR, recebe_e_cala, ok({
        "cStat": 539, "xMotivo": "Rejeição: Duplicidade de MDF-e com diferença na Chave de Acesso"}))
    # The query asks under the key the description gives now, not the one registered.
    env.stub.script("POST", MDFE_CONSULTAR, ok({"cStat": 217, "xMotivo": "Rejeição: MDF-e não consta na base"}))
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=11)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    assert call(env.c, "mdfe.enviar", {"id": id_})["data"]["resultado"] == "desconhecido"
    segundo = call(env.c, "mdfe.enviar", {"id": id_})
    outro = velmar.sign_in(env.srv, env.tenant)
    try:
        mudanca = call(outro, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": "N2"})
    finally:
        outro.close()
    assert registrado == [["N1"]]
    assert (mudanca["status"], linha(env, id_, "status")) == ("error", ("L",)), (segundo, mudanca)
    assert linha(env, id_, "transmissao_desde")[0] is not None, segundo


def test_nfe_denegada_nunca_registrada_autorizada(nfe_env):
    env = nfe_env
    env.stub.script("POST", TRANSMITIR,
                    ok({"cStat": 302, "xMotivo": "Uso Denegado: Irregularidade fiscal do destinatário",
                        "chNFe": CHAVE_NFE}),
                    ok({"cStat": 205, "xMotivo": "Rejeição: NF-e está denegada na base de dados da SEFAZ",
                        "chNFe": CHAVE_NFE}))
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item(env, nfe_id)
    primeiro = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    segundo = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    situacao, _, _, cstat = nfe_linha(env, nfe_id)[:4]
    assert (situacao, cstat) != ("Autorizada", 100), (primeiro, segundo)
    assert segundo["status"] == "error", segundo


RPS_JA_INFORMADO = {"status": "error", "message": "E10 RPS já informado",
                    "error": {"codigo": "E10", "mensagem": "RPS já informado."}}


# "RPS já informado" after a send whose outcome is unknown: the municipality
# holds the first RPS. Without the NFS-e's number the NFS-e stays claimed; with
# it, it is recorded. On a first send it is the municipality's refusal.
@pytest.mark.parametrize("desconhecido_antes,resposta,emitida", [
    (True, RPS_JA_INFORMADO, False),
    (True, dict(RPS_JA_INFORMADO, data=NFSE_AUTORIZADA), True),
    (False, RPS_JA_INFORMADO, False),
], ids=["sem-numero", "com-numero", "primeiro-envio"])
def test_nfse_reenvio_apos_desconhecido_rps_ja_informado(nfse_e, desconhecido_antes, resposta, emitida):
    env = nfse_e
    env.stub.script("POST", NFSE_ENVIAR, *([Answer(close=True)] if desconhecido_antes else []), Answer(json=resposta))
    nfse_id = draft(env)
    tributacao(env)
    if desconhecido_antes:
        assert enviar(env, nfse_id)["data"]["resultado"] == "desconhecido"
    segundo = enviar(env, nfse_id)
    outro = velmar.sign_in(env.srv, env.tenant)
    try:
        mudanca = call(outro, "nfse.salvar", dict(id=nfse_id, tomador_razao="Outro Tomador",
                                                   dtamss="2024-03-07 10:00:00"))
    finally:
        outro.close()
    retida = desconhecido_antes and not emitida
    assert segundo["status"] == ("success" if emitida else "error"), segundo
    assert segundo["data"].get("resultado") == ("desconhecido" if retida else None), segundo
    assert nfse_db(env, "SELECT tomador_razao, status, numero_nfse, transmissao_desde IS NOT NULL FROM nfse.nfse"
                        " WHERE id = %s", (nfse_id,)) == [
        ("Outro Tomador" if not desconhecido_antes else "Tomador Ltda",
         "AUTORIZADO" if emitida else "RASCUNHO",
         NFSE_AUTORIZADA["numero_nfse"] if emitida else None,
         retida)], (segundo, mudanca)
    assert mudanca["status"] == ("success" if not desconhecido_antes else "error"), mudanca


# A cancellation answered by the service as done, with a code of the authority
# that is not a cancellation: the request was refused or not served.
@pytest.mark.parametrize("codigo,motivo", [(656, "Rejeição: Consumo Indevido"),
                                           (108, "Serviço Paralisado Momentaneamente (curto prazo)")])
def test_nfe_cancelamento_sem_palavra_da_autoridade(nfe_env, codigo, motivo):
    env = nfe_env
    nfe_id = nova_nfe(env, situacao="Autorizada", indice="AUTORIZADO", idnfe=CHAVE_NFE, nprot=PROT_NFE, cstat=100)
    env.stub.script("POST", "/api/v1/nfe/cancelar", ok({"cStat": codigo, "xMotivo": motivo}, motivo))
    r = call(env.c, "nfe.cancelar", {"nfe_id": nfe_id, "motivo": "Cliente desistiu da compra"})
    assert velmar.sql(env.sql, "SELECT situacao FROM nfe.nfe WHERE id = %s", (nfe_id,)) == [("Autorizada",)], r
    assert r["status"] == "error", r


def test_nfe_xml_importado_durante_o_lapso(nfe_env):
    env = nfe_env
    sefaz = autoridade_nfe()
    env.stub.script("POST", TRANSMITIR, sefaz.registra(Answer(close=True)))
    env.stub.script("POST", NFE_CONSULTAR, sefaz.consulta())
    nfe_id = assinada(env, idnfe="", nprot=None, cli_nome="Cliente")
    item(env, nfe_id)
    assert call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)["data"]["resultado"] == "desconhecido"
    outra = f'<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe Id="NFe{OUTRA_CHAVE}" versao="4.00"/></NFe>'
    proc = (f'<nfeProc versao="4.00">{outra}<protNFe><infProt><chNFe>{OUTRA_CHAVE}</chNFe><nProt>{PROT_NFE}</nProt>'
            f'<cStat>100</cStat></infProt></protNFe></nfeProc>')
    outro = velmar.sign_in(env.srv, env.t)
    try:
        mudanca = call(outro, "nfe.importarxml", {"nfe_id": nfe_id, "xml": proc})
    finally:
        outro.close()
    call(env.c, "nfe.atualizar_status", nfe_id=nfe_id, timeout=30)
    assert sefaz.registrados == {CHAVE_NFE: ASSINADO}
    assert nfe_linha(env, nfe_id)[:2] == ("Autorizada", CHAVE_NFE), mudanca
    assert mudanca["status"] == "error", mudanca


# A denial decides the manifest for good, whether the service says ok or error around it.
@pytest.mark.parametrize("status", ["ok", "error"])
def test_mdfe_denegado_mantem_a_marca(emissao, status):
    env = emissao
    env.stub.script("POST", MDFE_ENVIAR, ok({"cStat": 301, "xMotivo": "Uso Denegado: Irregularidade fiscal"},
                                            "Processado", status=status))
    id_ = manifesto(env, status="L", ide_serie=1, ide_nmdf=12)
    filhos(env, id_, "mdfe_nfe", ["chnfe", "segcodbarra", "codmun", "nomemun"], [("N1", "", "3550308", "São Paulo")])
    primeiro = call(env.c, "mdfe.enviar", {"id": id_})
    mudanca = call(env.c, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": "N2"})
    assert q(env, "SELECT count(*) FROM mdfe.mdfe_nfe WHERE idmdfe = %s", (id_,)) == [(1,)], (primeiro, mudanca)
    velmar.expect(primeiro, "error", "MDF-e denegado pela SEFAZ: [301] Uso Denegado: Irregularidade fiscal")
    assert linha(env, id_, "status", "cstat", "situacao") == ("D", 301, "DENEGADO")
    velmar.expect(mudanca, "error", "Somente MDF-e em Rascunho pode ser alterado (situação atual: Denegado)")
    for comando, situacao in (("mdfe.enviar", "enviado"), ("mdfe.excluir", "movido para lixeira")):
        assert call(env.c, comando, {"id": id_})["message"].endswith(
            f"Somente MDF-e em Rascunho pode ser {situacao} (situação atual: Denegado)")
    assert call(env.c, "mdfe.listar", {"situacao": "DENEGADO"})["data"]["rows"][0]["situacao"] == "DENEGADO"
    assert env.stub.count("POST", MDFE_ENVIAR) == 1
