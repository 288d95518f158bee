"""A send that takes over the lapsed claim of a send whose outcome is unknown
(the authority asked first answers "not there", or the NFS-e's mark is taken
over as it is) and whose own request never leaves (the fiscal service
refuses the connection): the earlier send may still land, so the claim stays
lapsed, a second station's change is refused, and the reply says the earlier
outcome is still unknown. NF-e, MDF-e, CT-e, and the NFS-e's emission and
cancellation."""

import pytest

import velmar
from conftest import clone_when_free
import fiscal_docs as fd
from fiscal_docs import chave, q
from tordix_stub import de_outra_estacao, ok, servidor_fiscal

NAO_SAIU = "Nada foi enviado agora (Tordix indisponível), mas "
NAO_CONSTA = {"xMotivo": "Rejeição: documento não consta na base de dados da SEFAZ"}


@pytest.fixture
def m(pg, migrated_template, server_binary):
    """A server of its own over a tenant copy (its stub stops listening in each test)."""
    with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as s:
        yield s



def nao_saiu(r, documento, membro_id, doc_id):
    """The reply of a takeover that never left: the earlier send's outcome still unknown."""
    assert r["status"] == "error", r
    assert r["message"].startswith(NAO_SAIU + documento), r
    assert (r["data"][membro_id], r["data"]["resultado"]) == (doc_id, "desconhecido"), r


# --- NF-e ------------------------------------------------------------------------------


def test_nfe_retomada_que_nao_sai_mantem_a_vez(m):
    nfe_id = fd.nfe_assinada(lambda *a: q(m, *a))
    q(m, "INSERT INTO nfe.transmissao_vez (idemp, idnfe, dono, desde) VALUES (1, %s, 'morto', '-infinity')",
      (nfe_id,))
    m.stub.script("POST", "/api/v1/nfe/consultar", m.stub.then_refuse(ok(dict(NAO_CONSTA, cStat=217))))
    r = velmar.call(m.c, "nfe.transmitir", {"nfe_id": nfe_id}, timeout=30)
    nao_saiu(r, "a transmissão anterior da NF-e", "nfe_id", nfe_id)
    mudanca = de_outra_estacao(m, "nfe.atualizar", {"nfe_id": nfe_id, "cli_nome": "Outro cliente"})
    velmar.expect(mudanca, "error", "NF-e transmitida à SEFAZ sem resultado registrado: não pode ser alterada antes "
                                    "de a situação ser consultada (nfe.atualizar_status)")
    assert q(m, "SELECT situacao, cli_nome FROM nfe.nfe WHERE id = %s", (nfe_id,)) == [("Assinada", "Cliente")]
    assert q(m, "SELECT count(*) FROM nfe.transmissao_vez WHERE idnfe = %s", (nfe_id,)) == [(1,)]
    assert m.stub.count("POST", "/api/v1/fiscal/transmitir") == 0


# --- MDF-e -----------------------------------------------------------------------------

OUTRA_NFE = chave("3526031122233300018155001000000043" + "1" + "12345678")


def test_mdfe_retomada_que_nao_sai_mantem_a_marca(m):
    id_ = fd.mdfe_rascunho(lambda *a: q(m, *a), chavemdfe=fd.MDFE_CHAVE, ide_dhemi="2026-03-05 14:07:09",
                           transmissao_desde="-infinity", transmissao_dono="morto")
    m.stub.script("POST", "/api/v1/mdfe/consultar", m.stub.then_refuse(ok(dict(NAO_CONSTA, cStat=217))))
    r = velmar.call(m.c, "mdfe.enviar", {"id": id_}, timeout=30)
    nao_saiu(r, "o envio anterior do MDF-e", "id", id_)
    mudanca = de_outra_estacao(m, "mdfe.nfe.inserir", {"idmdfe": id_, "chnfe": OUTRA_NFE})
    assert mudanca["status"] == "error", mudanca
    assert q(m, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s", (id_,)) == [(fd.NFE_NO_MDFE,)]
    assert q(m, "SELECT status, transmissao_desde IS NOT NULL, ide_dhemi IS NOT NULL FROM mdfe.mdfe"
                " WHERE id = %s", (id_,)) == [("L", True, True)]
    assert m.stub.count("POST", "/api/v1/mdfe/enviar") == 0


# --- CT-e ------------------------------------------------------------------------------


def test_cte_retomada_que_nao_sai_mantem_a_marca(m):
    cte_id = fd.cte_completo(lambda *a: q(m, *a), chave_acesso=fd.CTE_CHAVE, xml_cte_original=fd.CTE_ASSINADO,
                             transmissao_desde="-infinity", transmissao_dono="morto")
    m.stub.script("POST", "/api/v1/cte/consultar", ok(dict(NAO_CONSTA, cStat="217")))
    # the description signed under the key sent before, and then the service is gone
    m.stub.script("POST", "/api/v1/cte/gerar-xml", m.stub.then_refuse(ok({"xmlAssinado": fd.CTE_ASSINADO})))
    r = velmar.call(m.c, "cte.enviar", {"id": cte_id}, timeout=30)
    nao_saiu(r, "o envio anterior do CT-e", "id", cte_id)
    mudanca = de_outra_estacao(m, "cte.documento.inserir", fd.cte_documento(cte_id, "202"))
    velmar.expect(mudanca, "error", "CT-e enviado à SEFAZ sem resultado registrado: não pode ser alterado antes de a "
                                    "situação ser consultada (consulte ou envie o CT-e novamente)")
    assert q(m, "SELECT numero FROM cte.cte_documento WHERE id_cte = %s", (cte_id,)) == [("101",)]
    assert q(m, "SELECT chave_acesso, transmissao_desde IS NOT NULL FROM cte.cte WHERE id = %s", (cte_id,)) == [
        (fd.CTE_CHAVE, True)]
    assert m.stub.count("POST", "/api/v1/cte/enviar") == 0


# --- NFS-e -----------------------------------------------------------------------------

RPS = "[Lote]\r\nNumeroLote=1\r\n\r\n[RPS001]\r\nNumero=5\r\n"


def nfse_marcada(m, **cols):
    """An NFS-e whose earlier call left its mark lapsed."""
    cols = dict(dict(idemp=1, numero=5, dtamss="2024-03-07 10:00:00", tomador_razao="Tomador Ltda",
                     valorservicos=100, status="RASCUNHO", rps_enviado=RPS, transmissao_desde="-infinity",
                     transmissao_dono="morto"), **cols)
    return q(m, f"INSERT INTO nfse.nfse ({', '.join(cols)}) VALUES ({', '.join(['%s'] * len(cols))}) RETURNING id",
             list(cols.values()))[0][0]


@pytest.mark.parametrize("comando, linha, documento", [
    ("nfse.enviar", {}, "o envio anterior da NFS-e"),
    ("nfse.cancelar", dict(numero_nfse="2024000123", status="AUTORIZADO"), "o envio anterior da NFS-e"),
], ids=["emissao", "cancelamento"])
def test_nfse_retomada_que_nao_sai_mantem_a_marca(m, comando, linha, documento):
    q(m, "UPDATE public.empresa SET codmuncp = 3550308, operacional = 'false' WHERE cod = 1")
    nfse_id = nfse_marcada(m, **linha)
    m.stub.stop_listening()
    r = velmar.call(m.c, comando, {"id": nfse_id}, timeout=30)
    nao_saiu(r, documento, "id", nfse_id)
    if comando == "nfse.enviar":
        mudanca = de_outra_estacao(m, "nfse.salvar", {"id": nfse_id, "tomador_razao": "Outro Tomador"})
        assert mudanca["status"] == "error", mudanca
    assert q(m, "SELECT tomador_razao, status, rps_enviado, transmissao_desde IS NOT NULL FROM nfse.nfse"
                " WHERE id = %s", (nfse_id,)) == [("Tomador Ltda", linha.get("status", "RASCUNHO"), RPS, True)]
