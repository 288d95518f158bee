"""Hostile checks of the fiscal claims: what a status query
records from an answer about another document (a denial of another NF-e's
or MDF-e's key, a cancellation of another NFS-e), and what a denied NF-e
still lets through."""

import pytest

import velmar
import mdfe_fixtures
import nfe_fixtures
import nfse_fixtures
from mdfe_fixtures import manifesto, mdfe_env  # noqa: F401
from nfe_fixtures import CHAVE, OUTRA_CHAVE, PROC, PROT, assinada, linha, modulo  # noqa: F401
from nfse_fixtures import AUTORIZADA, issued, nfse_env  # noqa: F401
from tordix_stub import ok
from velmar import call
from claim_helpers import nfse  # noqa: F401

NFE_CONSULTAR = "/api/v1/nfe/consultar"
MDFE_CONSULTAR = "/api/v1/mdfe/consultar"
NFSE_CONSULTAR = "/api/v1/nfse/consultar"
MDFE_CHAVE = "51240511222333000181580010000000071123456780"
MDFE_OUTRA_CHAVE = "51240511222333000181580010000000081123456781"


@pytest.fixture
def nfe(modulo):  # noqa: F811
    modulo.stub.reset()
    nfe_fixtures.q(modulo, "UPDATE public.empresa SET cert_base64 = %s, pwdcert = %s, operacional = 'false'"
                               " WHERE cod IN (1, 2)", (nfe_fixtures.CERT, nfe_fixtures.CERT_SENHA))
    return modulo


@pytest.fixture
def mdfe(mdfe_env):  # noqa: F811
    mdfe_env.stub.reset()
    mdfe_fixtures.q(mdfe_env, "TRUNCATE mdfe.mdfe CASCADE")
    mdfe_fixtures.q(mdfe_env, "DELETE FROM fiscal.documento WHERE tipo = 'MDFE'")
    return mdfe_env


@pytest.mark.parametrize("comando", ["nfe.atualizar_status", "nfe.consultar"])
def test_nfe_denegacao_de_outra_chave_nao_e_gravada(nfe, comando):
    """The service answers the status query with a denial of another NF-e's
    key (chNFe): the NF-e asked about is not the one denied."""
    nfe_id = assinada(nfe, idnfe=CHAVE)
    nfe.stub.script("POST", NFE_CONSULTAR, ok({"cStat": 302, "chNFe": OUTRA_CHAVE, "nProt": PROT,
                                               "xMotivo": "Uso Denegado: Irregularidade do destinatário"}))
    r = call(nfe.c, comando, {"nfe_id": nfe_id}, timeout=30)
    assert linha(nfe, nfe_id)[:2] == ("Assinada", CHAVE), r


@pytest.mark.parametrize("status,cstat", [("L", 0), ("X", 0), ("D", 110)], ids=["rascunho", "lixeira", "denegado"])
def test_mdfe_denegacao_de_outra_chave_nao_e_gravada(mdfe, status, cstat):
    """The key asked with stays the manifest's, and its status stays, when
    the answer denies another key (chMDFe)."""
    id_ = manifesto(mdfe, status=status, cstat=cstat, chavemdfe=MDFE_CHAVE, ide_serie=1, ide_nmdf=7)
    mdfe.stub.script("POST", MDFE_CONSULTAR, ok({"cStat": 110, "chMDFe": MDFE_OUTRA_CHAVE, "nProt": "1",
                                                 "xMotivo": "Uso Denegado"}))
    r = call(mdfe.c, "mdfe.consultar", {"id": id_})
    assert mdfe.stub.last("POST", MDFE_CONSULTAR).json["chave"] == MDFE_CHAVE
    velmar.expect(r, "error", f"A SEFAZ respondeu sobre outra chave ({MDFE_OUTRA_CHAVE}), não a deste MDF-e "
                              f"({MDFE_CHAVE}): nada foi registrado; consulte novamente")
    assert r["data"]["resultado"] == "desconhecido", r
    assert mdfe_fixtures.linha(mdfe, id_, "status", "chavemdfe") == (status, MDFE_CHAVE), r


def test_nfse_cancelamento_de_outra_nfse_nao_e_gravado(nfse):
    nfse_id = issued(nfse)
    nfse.stub.script("POST", NFSE_CONSULTAR, ok({"situacao": "Cancelada", "numero": "2024000999"},
                                                "Consulta realizada"))
    r = call(nfse.c, "nfse.consultar", id=nfse_id)
    assert nfse_fixtures.db(nfse, "SELECT status, numero_nfse FROM nfse.nfse WHERE id = %s", (nfse_id,)) == [
        ("AUTORIZADO", AUTORIZADA["numero_nfse"])], r


def test_mdfe_salvar_sem_momento_nao_responde_o_texto_do_banco(mdfe):
    """After a refusal the manifest is a draft again and is changed: a change
    that leaves out the emission moment leaves it without one (the next
    emission describes its own). A moment or a value the database refuses is
    answered by its SQLSTATE; the driver's text goes to the log only."""
    id_ = manifesto(mdfe, status="L", ide_serie=1, ide_nmdf=31, ide_cmdf=12345678,
                    ide_dhemi="2026-12-01 10:00:00")
    velmar.expect(call(mdfe.c, "mdfe.salvar", {"id": id_, "ufini": "MT"}), "success", "", {"id": id_})
    assert mdfe_fixtures.linha(mdfe, id_, "ide_dhemi", "ide_ufini") == (None, "MT")
    for pedido, sqlstate in [({"dhemi": "ontem"}, "22007"), ({"vcarga": 1e20}, "22003")]:
        r = call(mdfe.c, "mdfe.salvar", dict(pedido, id=id_))
        velmar.expect(r, "error", velmar.banco_recusou(sqlstate, "mdfe.salvar: "))
    assert 'invalid input syntax for type timestamp: "ontem"' in mdfe_fixtures.server_log(mdfe)
    assert mdfe_fixtures.linha(mdfe, id_, "ide_dhemi", "ide_ufini") == (None, "MT")


@pytest.mark.parametrize("resposta", [
    {"cStat": 100, "xMotivo": "Autorizado o uso da NF-e"},
    {"cStat": 100, "xMotivo": "Autorizado o uso da NF-e", "xmlCompleto": PROC},
    {"cStat": 101, "xMotivo": "Cancelamento de NF-e homologado"},
], ids=["100", "100-nfeproc", "101"])
def test_nfe_denegada_nao_e_desfeita_pela_consulta(nfe, resposta):
    """A denied NF-e is the authority's for good: no later status answer
    turns it authorised or cancelled (nfe.consultar keeps it)."""
    nfe_id = assinada(nfe, situacao="Denegada", indice="DENEGADO", idnfe=CHAVE, nprot=PROT, cstat=302,
                      msnstat="Uso Denegado")
    nfe.stub.script("POST", NFE_CONSULTAR, ok(dict(resposta, chNFe=CHAVE, nProt=PROT)))
    r = call(nfe.c, "nfe.atualizar_status", {"nfe_id": nfe_id}, timeout=30)
    assert linha(nfe, nfe_id)[:4] == ("Denegada", CHAVE, PROT, 302), r


@pytest.mark.parametrize("cstat", [100, 101])
def test_mdfe_denegado_nao_e_desfeito_pela_consulta(mdfe, cstat):
    id_ = manifesto(mdfe, status="D", cstat=110, chavemdfe=MDFE_CHAVE, ide_serie=1, ide_nmdf=7)
    mdfe.stub.script("POST", MDFE_CONSULTAR, ok({"cStat": cstat, "chMDFe": MDFE_CHAVE, "nProt": "1",
                                                 "xMotivo": "Autorizado o uso do MDF-e"}))
    r = call(mdfe.c, "mdfe.consultar", {"id": id_})
    assert mdfe_fixtures.linha(mdfe, id_, "status", "cstat") == ("D", 110), r
