"""Hostile checks of the fiscal claims: an authorisation the
authority grants out of time (cStat 150) on a CT-e or an MDF-e, and an
MDF-e's refusal inside the service's "ok"; an emission or a correction
letter answered about another key; a correction letter or a voiding of the
CT-e whose answer nobody heard; a letter registered and not recorded (the
tenant database cut); an NF-e changed while the fiscal service signs it; a
voiding over an NF-e whose transmission claim stands."""

import threading

import pytest

import velmar
import cte_fixtures
import cte_fixtures
import mdfe_fixtures
import nfe_fixtures
from emissao_morta import PASSOS, resposta_no_passo
from nfe_eventos_fixtures import (CCE as NFE_CCE, CHAVE as CHAVE_CCE, CORRECAO, eventos_env, listadas,  # noqa: F401
                                  nova_nfe)
from cte_fixtures import CCE, CHAVE as CHAVE_CTE, DOCUMENTO, INUTILIZAR, chave_do_ini
from mdfe_fixtures import mdfe_env  # noqa: F401  (fixture)
from nfe_fixtures import (ASSINAR, CHAVE, OUTRA_CHAVE, PROC, PROT, TRANSMITIR, XML_ASSINADO_SERVICO,  # noqa: F401
                              assinada, env, itens, linha, modulo, rascunho, vez)
from tordix_stub import Answer, Porta, ok
from velmar import call
from claim_helpers import IDS_SEM_RESPOSTA, SEM_RESPOSTA, cte, cte_modulo, mdfe  # noqa: F401

OUTRA_CHAVE_CTE = "35260311222333000181570010000009991876543219"
CTE_ENVIAR = "/api/v1/cte/enviar"
MDFE_ENVIAR = "/api/v1/mdfe/enviar"
INUTILIZAR_NFE = "/api/v1/nfe/inutilizar"
# What the authority's out-of-time authorisation says (the same code for CT-e and MDF-e).
FORA_DE_PRAZO = "Autorizado o uso, autorização concedida fora de prazo"


def cte_estado(m, cte_id):
    return cte_fixtures.estado(m, cte_id)[:5] + cte_fixtures.q(
        m, "SELECT transmissao_desde IS NOT NULL FROM cte.cte WHERE id = %s", (cte_id,))[0]


def cte_documentos(m, cte_id):
    return [n for (n,) in cte_fixtures.q(m, "SELECT numero FROM cte.cte_documento WHERE id_cte = %s ORDER BY id",
                                     (cte_id,))]


# --- an authorisation out of time ------------------------------------------------------


def test_cte_autorizado_fora_de_prazo_e_autorizado(cte):
    """cStat 150 authorises the CT-e as 100 does (the status query records it
    so). Before, the emission recorded it "Rejeitado", gave the mark back and
    answered an error, and a second station's change landed on a CT-e the
    authority holds."""
    cte_id = cte_fixtures.completo(cte)

    def autoriza(request):
        chave = chave_do_ini(request.json["ini_cte"])
        return ok({"cStat": "150", "chCTe": chave, "nProt": "135260000000150", "xMotivo": FORA_DE_PRAZO})

    cte.stub.script("POST", CTE_ENVIAR, autoriza)
    r = cte_fixtures.call(cte, "cte.enviar", id=cte_id)
    chave, _ = cte_fixtures.gerada(cte)
    assert cte_estado(cte, cte_id) == ("Autorizado", 2, chave, "135260000000150", 150, False), r
    assert r["status"] == "success", r
    mudanca = cte_fixtures.call(cte, "cte.documento.inserir", **dict(DOCUMENTO, id_cte=cte_id, numero="202"))
    assert mudanca["status"] == "error", mudanca
    assert cte_documentos(cte, cte_id) == ["5"]


def test_mdfe_autorizado_fora_de_prazo_e_autorizado(mdfe):
    """Before, the manifest stayed a draft (status "L", cStat 150), the mark
    went back and the reply said success; a second station added an NF-e."""
    mdfe.stub.script("POST", MDFE_ENVIAR, ok({"cStat": 150, "nProt": "150", "xMotivo": FORA_DE_PRAZO}))
    r = velmar.call(mdfe.c, "mdfe.enviar", {"id": mdfe.id})
    assert mdfe_fixtures.linha(mdfe, mdfe.id, "status", "cstat", "transmissao_desde") == ("A", 150, None), r
    mudanca = velmar.call(mdfe.c, "mdfe.nfe.inserir", {"idmdfe": mdfe.id, "chnfe": "N2"})
    assert mudanca["status"] == "error", mudanca
    assert mdfe_fixtures.q(mdfe, "SELECT chnfe FROM mdfe.mdfe_nfe WHERE idmdfe = %s", (mdfe.id,)) == [("N1",)]


def test_mdfe_rejeitado_nunca_e_sucesso(mdfe):
    """The authority's refusal inside the service's "ok" is a refusal: before,
    the reply said success with the service's own word."""
    mdfe.stub.script("POST", MDFE_ENVIAR, ok({"cStat": 611, "xMotivo": "Rejeição: chave de acesso inválida"},
                                             "Processado"))
    r = velmar.call(mdfe.c, "mdfe.enviar", {"id": mdfe.id})
    velmar.expect(r, "error", "mdfe.enviar: SEFAZ rejeitou o MDF-e (cStat 611): Rejeição: chave de acesso inválida")
    assert mdfe_fixtures.linha(mdfe, mdfe.id, "status", "situacao", "transmissao_desde") == ("L", "REJEITADO", None)


# --- an emission answered about another key ---------------------------------------------


@pytest.mark.parametrize("resposta", [
    ok({"cStat": 100, "chNFe": OUTRA_CHAVE, "nProt": PROT, "xMotivo": "Autorizado o uso da NF-e"}),
    ok({"cStat": 100, "nProt": PROT, "xMotivo": "Autorizado o uso da NF-e",
        "xmlCompleto": PROC.replace(CHAVE, OUTRA_CHAVE)}),
    ok({"cStat": 204, "chNFe": OUTRA_CHAVE, "nProt": PROT, "xMotivo": "Rejeição: Duplicidade de NF-e"}),
    ok({"cStat": 302, "chNFe": OUTRA_CHAVE, "nProt": PROT, "xMotivo": "Uso Denegado"}),
], ids=["100", "100-so-no-xml", "204", "302"])
def test_nfe_transmissao_respondida_sobre_outra_chave_nada_registra(env, resposta):  # noqa: F811
    """The signed XML sent carries CHAVE; an answer about OUTRA_CHAVE says
    nothing of this NF-e. Before, it was recorded authorised (or denied)
    under the other key and its claim given back."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", TRANSMITIR, resposta)
    r = call(env.c, "nfe.transmitir", {"nfe_id": nfe_id}, timeout=30)
    assert linha(env, nfe_id)[:3] == ("Assinada", "", None), r
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert OUTRA_CHAVE in r["message"] and CHAVE in r["message"], r
    assert len(vez(env, nfe_id)) == 1, r  # kept, lapsed: the status query settles it
    mudanca = call(env.c, "nfe.item_inserir", {"idnfe": nfe_id, "idprod": 5, "nomeprd": "Porca", "vunit": 3.5})
    assert mudanca["status"] == "error", mudanca


def test_cte_emissao_respondida_sobre_outra_chave_nada_registra(cte):
    """Before, the CT-e was recorded authorised under the other key, its mark
    given back."""
    cte_id = cte_fixtures.completo(cte)
    cte.stub.script("POST", CTE_ENVIAR, ok({"cStat": "100", "chCTe": OUTRA_CHAVE_CTE, "nProt": "135260000000100",
                                            "xMotivo": "Autorizado o uso do CT-e"}))
    r = cte_fixtures.call(cte, "cte.enviar", id=cte_id)
    chave, _ = cte_fixtures.gerada(cte)
    assert cte_estado(cte, cte_id) == ("A", 0, chave, "", 0, True), r
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert OUTRA_CHAVE_CTE in r["message"], r


# --- the CT-e's letter and voiding -----------------------------------------------------


@pytest.mark.parametrize("resposta", SEM_RESPOSTA, ids=IDS_SEM_RESPOSTA)
@pytest.mark.parametrize("comando,caminho,dados", [
    ("cte.cce", CCE, {"chave": CHAVE_CTE, "nseq_evento": 1, "grupo": "ide", "campo": "natOp",
                      "valor": "Prestação de serviço"}),
    ("cte.inutilizar", INUTILIZAR, {"serie": 1, "numero_inicial": 50, "numero_final": 60,
                                    "justificativa": "Falha do sistema ao numerar"}),
], ids=["cce", "inutilizar"])
def test_cte_evento_sem_resposta_e_resultado_desconhecido(cte, comando, caminho, dados, resposta):
    """The request reached the service and no answer came back: the
    authority may hold the letter or the voiding. Before, a plain failure."""
    cte_id = cte_fixtures.com_indice(cte, cte_fixtures.completo(
        cte, status="Autorizado", situacao=2, chave_acesso=CHAVE_CTE, protocolo_autorizacao="1", cstat=100))
    cte.stub.script("POST", caminho, resposta)
    r = cte_fixtures.call(cte, comando, id=cte_id, **dados)
    assert cte.stub.count("POST", caminho) == 1
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r


# --- an NF-e changed while it is signed ------------------------------------------------


@pytest.mark.parametrize("comando,dados,texto", [
    ("nfe.item_inserir", {"idprod": 5, "nomeprd": "Porca", "vunit": 3.5}, "Porca"),
    ("nfe.atualizar", {"natop": "Venda", "cli_nome": "Outro cliente"}, "Outro cliente"),
], ids=["item", "cabecalho"])
def test_nfe_alterada_durante_a_assinatura_nao_fica_assinada_com_o_conteudo_antigo(env, comando, dados, texto):  # noqa: F811
    """A second station changes the NF-e while the fiscal service signs it.
    Before, the change landed and the signature of the content read before it
    was stored: the NF-e "Assinada" with an XML lacking the change, which
    "nfe.transmitir" then sends to the authority."""
    nfe_id = rascunho(env)
    porta = Porta()
    env.stub.script("POST", ASSINAR, Answer(json={"status": "ok", "message": "Assinado",
                                                  "data": {"xml_assinado": XML_ASSINADO_SERVICO}}, gate=porta))
    assinatura = {}
    t = threading.Thread(target=lambda: assinatura.update(call(env.c, "nfe.assinar", {"nfe_id": nfe_id},
                                                               timeout=30)))
    t.start()
    outro = velmar.sign_in(env.srv, env.t)
    try:
        env.stub.wait_for(1, "POST", ASSINAR)
        membro = "idnfe" if comando == "nfe.item_inserir" else "nfe_id"
        mudanca = call(outro, comando, dict(dados, **{membro: nfe_id}), timeout=30)
    finally:
        porta.set()
        t.join(30)
        outro.close()
    assinado = env.stub.last("POST", ASSINAR).json["xml"]
    situacao, xml = linha(env, nfe_id)[0::7]
    if mudanca["status"] == "success":
        assert (situacao, xml) == ("Em Digitação", None), (assinatura, mudanca)
        assert assinatura["status"] == "error", assinatura
    else:
        assert texto not in assinado and situacao == "Assinada", (assinatura, mudanca)
    assert texto in assinado or mudanca["status"] == "error" or situacao != "Assinada"
    if comando == "nfe.item_inserir":
        assert itens(env, nfe_id) == (["Produto", "Porca"] if mudanca["status"] == "success" else ["Produto"])


# --- a voiding of a number at the authority --------------------------------------------


@pytest.mark.parametrize("desde", ["now()", "now() - interval '1 day'"], ids=["em-transmissao", "sem-resultado"])
def test_nfe_inutilizacao_nao_alcanca_nfe_em_transmissao(env, desde):  # noqa: F811
    """NF-e 42 is at the authority, or was sent and its outcome is unknown:
    its number is not voided under it (the authority would void it before
    the NF-e lands, or refuse). Before, the voiding went out and was
    recorded."""
    nfe_id = assinada(env, idnfe="", nprot=None)
    nfe_fixtures.q(env, f"INSERT INTO nfe.transmissao_vez (idemp, idnfe, dono, desde) VALUES (1, %s, 'outra', {desde})",
                       (nfe_id,))
    env.stub.script("POST", INUTILIZAR_NFE, ok({"cStat": 102, "nProt": "1", "xMotivo": "Inutilização homologada"}))
    r = call(env.c, "nfe.inutilizar", {"serie": 1, "num_inicial": 40, "num_final": 45,
                                       "motivo": "Falha do sistema ao numerar"}, timeout=30)
    velmar.expect(r, "error", "A faixa inclui a NF-e 42, em transmissão ou enviada à SEFAZ sem resultado registrado: "
                              "consulte a situação da NF-e antes de inutilizar")
    assert env.stub.count("POST", INUTILIZAR_NFE) == 0
    assert nfe_fixtures.q(env, "SELECT count(*) FROM nfe.inutilizacao") == [(0,)]


# --- a correction letter ---------------------------------------------------------------


@pytest.fixture
def eventos(eventos_env):  # noqa: F811
    eventos_env.stub.reset()
    return eventos_env


def test_cce_respondida_sobre_outra_nfe_fica_pendente(eventos):
    """The letter went under CHAVE_CCE and the answer registers an event of
    another NF-e: before, this NF-e's letter was recorded registered (135)."""
    nfe_id = nova_nfe(eventos, idnfe=CHAVE_CCE, nprot="1")
    outra = CHAVE_CCE[:-10] + "9876543210"
    eventos.stub.script("POST", NFE_CCE, ok({"cStat": 135, "chNFe": outra, "nSeqEvento": 1,
                                             "xMotivo": "Evento registrado e vinculado a NF-e"}))
    r = call(eventos.c, "nfe.cce", {"nfe_id": nfe_id, "correcao": CORRECAO, "nseq_evento": 0}, timeout=30)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    assert outra in r["message"], r
    assert [s for _, _, s in listadas(eventos, nfe_id)] != ["135"], r


def test_cce_aceita_e_nao_gravada_nao_responde_o_texto_do_driver(eventos, make_server):
    """The authority registers the letter and the tenant database is cut as
    its row is written: the reply says the letter was registered and not
    recorded, never the driver's own text."""
    nfe_id = nova_nfe(eventos, idnfe=CHAVE_CCE, nprot="1")
    eventos.stub.script("POST", NFE_CCE, ok({"cStat": 135, "nSeqEvento": 1,
                                             "xMotivo": "Evento registrado e vinculado a NF-e"}))
    r = resposta_no_passo(make_server, eventos.tenant, eventos.stub.url,
                          {"command": "nfe.cce", "data": {"nfe_id": nfe_id, "correcao": CORRECAO, "nseq_evento": 0}},
                          PASSOS["apos_a_resposta"](r"^UPDATE nfe\.cce\s+SET dhevento"))
    assert r["status"] == "error", r
    assert r["data"].get("resultado") in ("nao_registrado", "registro_incerto"), r
    for texto in ("server closed", "connection", "SQLSTATE", "terminating", "could not", "no connection"):
        assert texto not in r["message"], r
