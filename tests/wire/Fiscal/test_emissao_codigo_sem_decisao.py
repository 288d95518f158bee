"""An emission answered "ok" with a code the outcome table says decides
nothing (the request not served, still in process, "not there", an event's
or a closing's code, a code out of range) is an unknown outcome, exactly as
the same code wrapped in the service's "error": the claim stays, a second
station's change is refused, nothing is recorded as refused; the next
emission asks the authority first, and a duplicate answer after a takeover
settles the document to what the authority holds. Never recorded authorised
with content the authority never saw. CT-e, MDF-e and NF-e."""

import re

import pytest

import fiscal_docs as fd
import velmar
from conftest import clone_when_free
from fiscal_docs import chave, q, sql_de
from tordix_stub import Autoridade, de_outra_estacao, ok, servidor_fiscal


@pytest.fixture
def m(pg, migrated_template, server_binary):
    with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as s:
        yield s




def sem_decisao(cstat):
    """The service's "ok" around a code that decides nothing, with the authority's text."""
    return lambda request: ok({"cStat": cstat, "xMotivo": f"Código {cstat}"}, "Processado")


def desconhecido(r, doc_id, membro="id"):
    assert r["status"] == "error", r
    assert (r["data"][membro], r["data"]["resultado"]) == (doc_id, "desconhecido"), r


# --- CT-e ------------------------------------------------------------------------------

CTE_ENVIAR, CTE_CONSULTAR, CTE_GERAR = "/api/v1/cte/enviar", "/api/v1/cte/consultar", "/api/v1/cte/gerar-xml"


def autoridade_cte():
    """Registers the document numbers a CT-e's description carried, under its key (the signer's)."""
    return Autoridade("chCTe", chave_envio=lambda b: fd.CTE_CHAVE, chave_consulta=lambda b: b["chave"],
                      conteudo=lambda b: re.findall(r"\r\nnumero=(.*?)\r\n", b["ini_cte"]), cstat_texto=True)


@pytest.mark.parametrize("cstat", ["999", "656", "108", "217", "135", "1000"])
def test_cte_ok_com_codigo_sem_decisao_mantem_a_marca(m, cstat):
    sefaz = autoridade_cte()
    m.stub.script("POST", CTE_GERAR, ok({"xmlAssinado": fd.CTE_ASSINADO}))
    m.stub.script("POST", CTE_ENVIAR, sefaz.registra(sem_decisao(cstat)), sefaz.registra())
    # not there at first: the resend takes the send over and hears the duplicate
    m.stub.script("POST", CTE_CONSULTAR, ok({"cStat": "217", "xMotivo": "Rejeição: CT-e não consta"}),
                  sefaz.consulta())
    cte_id = fd.cte_completo(sql_de(m))
    desconhecido(velmar.call(m.c, "cte.enviar", {"id": cte_id}, timeout=30), cte_id)
    assert q(m, "SELECT status, transmissao_desde IS NOT NULL FROM cte.cte WHERE id = %s", (cte_id,)) == [
        ("A", True)]
    mudanca = de_outra_estacao(m, "cte.documento.inserir", fd.cte_documento(cte_id, "202"))
    assert mudanca["status"] == "error", mudanca
    velmar.call(m.c, "cte.enviar", {"id": cte_id}, timeout=30)
    velmar.call(m.c, "cte.consultar", {"id": cte_id}, timeout=30)
    documentos = [n for (n,) in q(m, "SELECT numero FROM cte.cte_documento WHERE id_cte = %s ORDER BY id",
                                  (cte_id,))]
    assert sefaz.registrados == {fd.CTE_CHAVE: ["101"]}
    assert documentos == ["101"], mudanca
    assert q(m, "SELECT status, transmissao_desde FROM cte.cte WHERE id = %s", (cte_id,)) == [("Autorizado", None)]


# --- MDF-e -----------------------------------------------------------------------------

MDFE_ENVIAR, MDFE_CONSULTAR = "/api/v1/mdfe/enviar", "/api/v1/mdfe/consultar"
OUTRA_NFE = chave("3526031122233300018155001000000043" + "1" + "12345678")


def autoridade_mdfe():
    """Registers the NF-e keys a manifest's description carried, under the key it describes."""
    return Autoridade("chMDFe", chave_envio=lambda b: fd.mdfe_chave_da_descricao(b["ini_mdfe"]),
                      chave_consulta=lambda b: b["chave"],
                      conteudo=lambda b: re.findall(r"\r\nchNFe=(.*?)\r\n", b["ini_mdfe"]))


@pytest.mark.parametrize("cstat", [999, 108])
def test_mdfe_ok_com_codigo_sem_decisao_mantem_a_marca(m, cstat):
    sefaz = autoridade_mdfe()
    m.stub.script("POST", MDFE_ENVIAR, sefaz.registra(sem_decisao(cstat)), sefaz.registra())
    m.stub.script("POST", MDFE_CONSULTAR, ok({"cStat": 217, "xMotivo": "Rejeição: MDF-e não consta"}),
                  sefaz.consulta())
    id_ = fd.mdfe_rascunho(sql_de(m))
    desconhecido(velmar.call(m.c, "mdfe.enviar", {"id": id_}, timeout=30), id_)
    mudanca = de_outra_estacao(m, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": OUTRA_NFE})
    assert mudanca["status"] == "error", mudanca
    assert q(m, "SELECT status, transmissao_desde IS NOT NULL FROM mdfe.mdfe WHERE id = %s", (id_,)) == [("L", True)]
    velmar.call(m.c, "mdfe.enviar", {"id": id_}, timeout=30)
    velmar.call(m.c, "mdfe.consultar", {"id": id_}, timeout=30)
    assert list(sefaz.registrados.values()) == [[fd.NFE_NO_MDFE]]
    assert q(m, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s", (id_,)) == [(fd.NFE_NO_MDFE,)], mudanca
    assert q(m, "SELECT status, transmissao_desde FROM mdfe.mdfe WHERE id = %s", (id_,)) == [("A", None)]


# --- NF-e ------------------------------------------------------------------------------

NFE_TRANSMITIR, NFE_CONSULTAR = "/api/v1/fiscal/transmitir", "/api/v1/nfe/consultar"


@pytest.mark.parametrize("cstat", [999, 656, 217, 135])
def test_nfe_ok_com_codigo_sem_decisao_mantem_a_vez(m, cstat):
    sefaz = Autoridade("chNFe", chave_envio=lambda b: re.search(r'Id="NFe(\d{44})"', b["xml_assinado"]).group(1),
                       chave_consulta=lambda b: b["chave"], conteudo=lambda b: b["xml_assinado"])
    m.stub.script("POST", NFE_TRANSMITIR, sefaz.registra(sem_decisao(cstat)), sefaz.registra())
    m.stub.script("POST", NFE_CONSULTAR, ok({"cStat": 217, "xMotivo": "Rejeição: NF-e não consta"}),
                  sefaz.consulta())
    nfe_id = fd.nfe_assinada(sql_de(m))
    desconhecido(velmar.call(m.c, "nfe.transmitir", {"nfe_id": nfe_id}, timeout=30), nfe_id, "nfe_id")
    mudanca = de_outra_estacao(m, "nfe.atualizar", {"nfe_id": nfe_id, "cli_nome": "Outro cliente"})
    assert mudanca["status"] == "error", mudanca
    assert q(m, "SELECT situacao, cli_nome FROM nfe.nfe WHERE id = %s", (nfe_id,)) == [("Assinada", "Cliente")]
    assert q(m, "SELECT count(*) FROM nfe.transmissao_vez WHERE idnfe = %s", (nfe_id,)) == [(1,)]
    velmar.call(m.c, "nfe.transmitir", {"nfe_id": nfe_id}, timeout=30)
    assert sefaz.registrados == {fd.NFE_CHAVE: fd.NFE_ASSINADO}
    assert q(m, "SELECT situacao, idnfe, xml_assinado FROM nfe.nfe WHERE id = %s", (nfe_id,)) == [
        ("Autorizada", fd.NFE_CHAVE, fd.NFE_ASSINADO)]
    assert q(m, "SELECT count(*) FROM nfe.transmissao_vez WHERE idnfe = %s", (nfe_id,)) == [(0,)]
