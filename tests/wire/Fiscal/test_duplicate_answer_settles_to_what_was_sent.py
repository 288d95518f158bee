"""A duplicate answer (204; the NFS-e's "RPS já informado") after an earlier
send means the authority holds what it was sent first under the key. The
document is recorded authorised only when what it holds now is that text:
the authority's digest (digVal) names the send it holds, else the first send
kept under the key is compared. Content changed meanwhile (in the database,
by another system; with the claim given back or not) is never recorded as
authorised: the document stays claimed and says "registrado na SEFAZ com
conteúdo a conferir". Identical content is recorded authorised as before.
CT-e, MDF-e, NF-e and NFS-e."""

import base64
import hashlib
import re

import pytest

import fiscal_docs as fd
import velmar
from conftest import clone_when_free
from fiscal_docs import chave, q, sql_de
from tordix_stub import Answer, Autoridade, ok, servidor_fiscal

A_CONFERIR = "registrado na SEFAZ com conteúdo a conferir"


@pytest.fixture
def m(pg, migrated_template, server_binary):
    with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as s:
        yield s




def b64(digest):
    return base64.b64encode(digest).decode()


def sha256(texto):
    return b64(hashlib.sha256(texto.encode()).digest())


def a_conferir(r, doc_id, membro="id"):
    assert r["status"] == "error", r
    assert A_CONFERIR in r["message"], r
    assert (r["data"][membro], r["data"]["resultado"]) == (doc_id, "desconhecido"), r


# How the first send ends: the service's "ok" around a code that decides
# nothing, or no answer at all. Either way the authority registered it.
PRIMEIRO = {
    "codigo_999": lambda request: ok({"cStat": "999", "xMotivo": "Rejeição: Erro não catalogado"}, "Processado"),
    "perdido": Answer(close=True),
}

# What happens to the document before the resend: (changed content, claim given back).
CASOS = [
    pytest.param(p, mudou, solta, id=f"{p}-{'mudou' if mudou else 'igual'}-{'solta' if solta else 'retida'}")
    for p in PRIMEIRO for (mudou, solta) in [(True, True), (True, False), (False, True), (False, False)]
]


# --- CT-e ------------------------------------------------------------------------------

CTE_ENVIAR, CTE_CONSULTAR, CTE_GERAR = "/api/v1/cte/enviar", "/api/v1/cte/consultar", "/api/v1/cte/gerar-xml"


def sha1_do_ini(body):
    return b64(hashlib.sha1(body["ini_cte"].encode()).digest())


def cte_assinado(request):
    """The signer's XML of the description sent: its DigestValue follows the description."""
    return ok({"xmlAssinado": fd.CTE_ASSINADO.replace(
        "</CTe>", f"<Signature><SignedInfo><Reference><DigestValue>{sha1_do_ini(request.json)}</DigestValue>"
                  "</Reference></SignedInfo></Signature></CTe>")})


def autoridade_cte():
    return Autoridade("chCTe", chave_envio=lambda b: fd.CTE_CHAVE, chave_consulta=lambda b: b["chave"],
                      conteudo=lambda b: re.findall(r"\r\nnumero=(.*?)\r\n", b["ini_cte"]), cstat_texto=True,
                      digest=sha1_do_ini)


def cte_linha(m, cte_id):
    return q(m, "SELECT status, msnstat, transmissao_desde IS NOT NULL FROM cte.cte WHERE id = %s", (cte_id,))[0]


@pytest.mark.parametrize("primeiro,mudou,solta", CASOS)
def test_cte_duplicidade_registra_so_o_conteudo_enviado(m, primeiro, mudou, solta):
    sefaz = autoridade_cte()
    m.stub.script("POST", CTE_GERAR, cte_assinado)
    m.stub.script("POST", CTE_ENVIAR, sefaz.registra(PRIMEIRO[primeiro]), sefaz.registra())
    # not there yet when the resend asks first: the first send lands while it goes
    consultas = [] if solta else [ok({"cStat": "217", "xMotivo": "Rejeição: CT-e não consta"})]
    m.stub.script("POST", CTE_CONSULTAR, *consultas, sefaz.consulta())
    cte_id = fd.cte_completo(sql_de(m))
    primeiro_envio = velmar.call(m.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert primeiro_envio["data"]["resultado"] == "desconhecido", primeiro_envio
    if mudou:  # another system adds a document to the CT-e
        q(m, "INSERT INTO cte.cte_documento (id_cte, tipo, chave, numero) VALUES (%s, '00', '', '202')", (cte_id,))
    if solta:
        q(m, "UPDATE cte.cte SET transmissao_desde = NULL, transmissao_dono = NULL WHERE id = %s", (cte_id,))
    r = velmar.call(m.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert sefaz.registrados == {fd.CTE_CHAVE: ["101"]}
    assert m.stub.count("POST", CTE_ENVIAR) == 2
    if not mudou:
        assert cte_linha(m, cte_id)[::2] == ("Autorizado", False), r
        return
    a_conferir(r, cte_id)
    assert cte_linha(m, cte_id) == ("A", A_CONFERIR, True), r
    # the status query asked again records nothing either
    r = velmar.call(m.c, "cte.consultar", {"id": cte_id}, timeout=30)
    a_conferir(r, cte_id)
    assert cte_linha(m, cte_id) == ("A", A_CONFERIR, True), r


def test_cte_duplicidade_de_conteudo_que_este_servidor_nunca_enviou(m):
    """The authority holds the key with a digest no send of this server carried."""
    sefaz = autoridade_cte()
    sefaz.registrados[fd.CTE_CHAVE], sefaz.digests[fd.CTE_CHAVE] = ["999"], "b3V0cm8gY29udGXDumRv"
    m.stub.script("POST", CTE_GERAR, cte_assinado)
    m.stub.script("POST", CTE_ENVIAR, sefaz.registra())
    m.stub.script("POST", CTE_CONSULTAR, sefaz.consulta())
    cte_id = fd.cte_completo(sql_de(m))
    r = velmar.call(m.c, "cte.enviar", {"id": cte_id}, timeout=30)
    a_conferir(r, cte_id)
    assert cte_linha(m, cte_id) == ("A", A_CONFERIR, True), r


def test_cte_envio_guardado_antes_de_sair(m):
    """Each send is kept with its key, text and digest, also one whose answer never came."""
    m.stub.script("POST", CTE_GERAR, cte_assinado)
    m.stub.script("POST", CTE_ENVIAR, Answer(close=True))
    cte_id = fd.cte_completo(sql_de(m))
    velmar.call(m.c, "cte.enviar", {"id": cte_id}, timeout=30)
    ini = m.stub.calls("POST", CTE_ENVIAR)[0].json["ini_cte"]
    assert q(m, "SELECT banco = current_database(), tipo, id_documento, chave, texto, digest"
                " FROM fiscal.envio_guardado") == [(True, "CTe", cte_id, fd.CTE_CHAVE, ini, sha1_do_ini({"ini_cte": ini}))]


# --- MDF-e -----------------------------------------------------------------------------

MDFE_ENVIAR, MDFE_CONSULTAR = "/api/v1/mdfe/enviar", "/api/v1/mdfe/consultar"
OUTRA_NFE = chave("3526031122233300018155001000000043" + "1" + "12345678")


def autoridade_mdfe():
    return Autoridade("chMDFe", chave_envio=lambda b: fd.mdfe_chave_da_descricao(b["ini_mdfe"]),
                      chave_consulta=lambda b: b["chave"],
                      conteudo=lambda b: re.findall(r"\r\nchNFe=(.*?)\r\n", b["ini_mdfe"]),
                      digest=lambda b: sha256(b["ini_mdfe"]))


def mdfe_linha(m, id_):
    return q(m, "SELECT status, xmotivo, transmissao_desde IS NOT NULL FROM mdfe.mdfe WHERE id = %s", (id_,))[0]


@pytest.mark.parametrize("primeiro,mudou,solta", CASOS)
def test_mdfe_duplicidade_registra_so_o_conteudo_enviado(m, primeiro, mudou, solta):
    sefaz = autoridade_mdfe()
    m.stub.script("POST", MDFE_ENVIAR, sefaz.registra(PRIMEIRO[primeiro]), sefaz.registra())
    consultas = [] if solta else [ok({"cStat": 217, "xMotivo": "Rejeição: MDF-e não consta"})]
    m.stub.script("POST", MDFE_CONSULTAR, *consultas, sefaz.consulta())
    id_ = fd.mdfe_rascunho(sql_de(m))
    primeiro_envio = velmar.call(m.c, "mdfe.enviar", {"id": id_}, timeout=30)
    assert primeiro_envio["data"]["resultado"] == "desconhecido", primeiro_envio
    if mudou:
        q(m, "INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe, segcodbarra, codmun, nomemun)"
             " VALUES (%s, %s, '', '3550308', 'São Paulo')", (id_, OUTRA_NFE))
    if solta:
        q(m, "UPDATE mdfe.mdfe SET transmissao_desde = NULL, transmissao_dono = NULL WHERE id = %s", (id_,))
    r = velmar.call(m.c, "mdfe.enviar", {"id": id_}, timeout=30)
    assert list(sefaz.registrados.values()) == [[fd.NFE_NO_MDFE]]
    assert m.stub.count("POST", MDFE_ENVIAR) == 2
    if not mudou:
        assert mdfe_linha(m, id_)[::2] == ("A", False), r
        return
    a_conferir(r, id_)
    assert mdfe_linha(m, id_) == ("L", A_CONFERIR, True), r
    r = velmar.call(m.c, "mdfe.consultar", {"id": id_}, timeout=30)
    a_conferir(r, id_)
    assert mdfe_linha(m, id_) == ("L", A_CONFERIR, True), r


# --- NF-e ------------------------------------------------------------------------------

NFE_TRANSMITIR, NFE_CONSULTAR = "/api/v1/fiscal/transmitir", "/api/v1/nfe/consultar"
NFE_OUTRO_CONTEUDO = fd.NFE_ASSINADO.replace('versao="4.00"/>', 'versao="4.00"><det nItem="2"/></infNFe>')


def autoridade_nfe():
    return Autoridade("chNFe", chave_envio=lambda b: re.search(r'Id="NFe(\d{44})"', b["xml_assinado"]).group(1),
                      chave_consulta=lambda b: b["chave"], conteudo=lambda b: b["xml_assinado"],
                      digest=lambda b: sha256(b["xml_assinado"]))


def nfe_linha(m, nfe_id):
    return q(m, "SELECT situacao, msnstat, (SELECT count(*) FROM nfe.transmissao_vez v WHERE v.idnfe = n.id)"
                " FROM nfe.nfe n WHERE id = %s", (nfe_id,))[0]


@pytest.mark.parametrize("primeiro,mudou,solta", CASOS)
def test_nfe_duplicidade_registra_so_o_conteudo_enviado(m, primeiro, mudou, solta):
    sefaz = autoridade_nfe()
    primeira = PRIMEIRO[primeiro]
    m.stub.script("POST", NFE_TRANSMITIR, sefaz.registra(
        (lambda request: ok({"cStat": 999, "xMotivo": "Rejeição: Erro não catalogado"}, "Processado"))
        if primeiro == "codigo_999" else primeira), sefaz.registra())
    consultas = [] if solta else [ok({"cStat": 217, "xMotivo": "Rejeição: NF-e não consta"})]
    m.stub.script("POST", NFE_CONSULTAR, *consultas, sefaz.consulta())
    nfe_id = fd.nfe_assinada(sql_de(m))
    primeira_r = velmar.call(m.c, "nfe.transmitir", {"nfe_id": nfe_id}, timeout=30)
    assert primeira_r["data"]["resultado"] == "desconhecido", primeira_r
    if mudou:  # signed again by another system, the same key, another item
        q(m, "UPDATE nfe.nfe SET xml_assinado = %s WHERE id = %s", (NFE_OUTRO_CONTEUDO, nfe_id))
    if solta:
        q(m, "DELETE FROM nfe.transmissao_vez WHERE idnfe = %s", (nfe_id,))
    r = velmar.call(m.c, "nfe.transmitir", {"nfe_id": nfe_id}, timeout=30)
    assert sefaz.registrados == {fd.NFE_CHAVE: fd.NFE_ASSINADO}
    assert m.stub.count("POST", NFE_TRANSMITIR) == 2
    if not mudou:
        assert nfe_linha(m, nfe_id)[::2] == ("Autorizada", 0), r
        return
    a_conferir(r, nfe_id, "nfe_id")
    assert nfe_linha(m, nfe_id) == ("Assinada", A_CONFERIR, 1), r
    # the status query, and a transmission that asks it first, record nothing either
    for comando in ("nfe.atualizar_status", "nfe.transmitir"):
        r = velmar.call(m.c, comando, {"nfe_id": nfe_id}, timeout=30)
        a_conferir(r, nfe_id, "nfe_id")
        assert nfe_linha(m, nfe_id) == ("Assinada", A_CONFERIR, 1), r
    assert m.stub.count("POST", NFE_TRANSMITIR) == 2


# --- NFS-e -----------------------------------------------------------------------------

NFSE_ENVIAR, NFSE_CONSULTAR = "/api/v1/nfse/enviar-lote", "/api/v1/nfse/consultar"
NFSE_EMITIDA = {"numero_nfse": "2024000123", "protocolo": "PROT-77", "codigo_verificacao": "AB12CD"}
RPS_JA_INFORMADO = {"status": "error", "message": "E10 RPS já informado",
                    "error": dict(codigo="E10", mensagem="RPS já informado.", **NFSE_EMITIDA)}


def nfse_linha(m, id_):
    return q(m, "SELECT status, motivo, transmissao_desde IS NOT NULL FROM nfse.nfse WHERE id = %s", (id_,))[0]


@pytest.mark.parametrize("mudou,solta", [(True, True), (True, False), (False, False)],
                         ids=["mudou-solta", "mudou-retida", "igual-retida"])
def test_nfse_rps_ja_informado_registra_so_o_rps_enviado(m, mudou, solta):
    q(m, "UPDATE public.empresa SET cert_base64 = 'Q0VSVA==', pwdcert = 'senha', codmuncp = 3550308,"
         " operacional = 'false' WHERE cod = 1")
    m.stub.script("POST", NFSE_ENVIAR, Answer(close=True), Answer(json=RPS_JA_INFORMADO))
    r = velmar.call(m.c, "tributacaomensal.salvar", dict(
        competencia="2024-03", aliquota_efetiva_simples=6, percentual_iss=2, regime_retencao="NAO_RETER",
        fonte="Contabilidade"))
    assert r["status"] == "success", r
    id_ = velmar.call(m.c, "nfse.criar", dict(
        dtamss="2024-03-07 10:00:00", tomador_razao="Tomador Ltda", tomador_cnpj="44555666000177",
        tomador_cpfcnpj="44555666000177", valorservicos=1234.56, basecalculo=1234.56,
        valorliquidonfse=1234.56))["data"]["id"]
    primeira = velmar.call(m.c, "nfse.enviar", {"id": id_}, timeout=30)
    assert primeira["data"]["resultado"] == "desconhecido", primeira
    if mudou:  # another system changes the amount (and the RPS kept with the mark)
        q(m, "UPDATE nfse.nfse SET valorservicos = 999, rps_enviado = replace(rps_enviado, '1234.56', '999.00')"
             " WHERE id = %s", (id_,))
    if solta:
        q(m, "UPDATE nfse.nfse SET transmissao_desde = NULL, transmissao_dono = NULL WHERE id = %s", (id_,))
    r = velmar.call(m.c, "nfse.enviar", {"id": id_}, timeout=30)
    assert m.stub.count("POST", NFSE_ENVIAR) == 2
    if not mudou:
        assert r["status"] == "success", r
        assert nfse_linha(m, id_)[::2] == ("AUTORIZADO", False), r
        return
    a_conferir(r, id_)
    assert nfse_linha(m, id_) == ("RASCUNHO", A_CONFERIR, True), r
    # the status query answering the NFS-e's number records nothing either
    m.stub.script("POST", NFSE_CONSULTAR, ok(NFSE_EMITIDA))
    r = velmar.call(m.c, "nfse.consultar", {"id": id_}, timeout=30)
    a_conferir(r, id_)
    assert nfse_linha(m, id_) == ("RASCUNHO", A_CONFERIR, True), r


def test_cte_envio_recusado_nao_conta_como_conteudo_da_autoridade(m):
    """A send the authority refused with its code holds nothing: the CT-e changed
    after it and sent again (answer lost) is recorded authorised with what it sent then.
    The authority's answers carry no digest here: the first send that may be held counts."""
    sefaz = Autoridade("chCTe", chave_envio=lambda b: fd.CTE_CHAVE, chave_consulta=lambda b: b["chave"],
                       conteudo=lambda b: re.findall(r"\r\nnumero=(.*?)\r\n", b["ini_cte"]), cstat_texto=True)
    m.stub.script("POST", CTE_GERAR, cte_assinado)
    m.stub.script("POST", CTE_ENVIAR, ok({"cStat": "225", "xMotivo": "Rejeição: Falha no Schema XML"}),
                  sefaz.registra(Answer(close=True)))
    m.stub.script("POST", CTE_CONSULTAR, sefaz.consulta())
    cte_id = fd.cte_completo(sql_de(m))
    r = velmar.call(m.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert r["status"] == "error" and "resultado" not in r["data"], r
    r = velmar.call(m.c, "cte.documento.inserir", fd.cte_documento(cte_id, "202"))
    assert r["status"] == "success", r
    assert velmar.call(m.c, "cte.enviar", {"id": cte_id}, timeout=30)["data"]["resultado"] == "desconhecido"
    r = velmar.call(m.c, "cte.consultar", {"id": cte_id}, timeout=30)
    assert sefaz.registrados == {fd.CTE_CHAVE: ["101", "202"]}
    assert cte_linha(m, cte_id)[::2] == ("Autorizado", False), r
