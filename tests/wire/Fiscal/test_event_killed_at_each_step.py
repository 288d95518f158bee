"""A fiscal event (a cancellation, a manifest's closing, a voiding, the
recipient's manifestation) whose server is killed (SIGKILL) at each step of
its call: with the request at the authority and its answer not back, after
the answer with the outcome's write cut, with that write's COMMIT run and its
reply lost, with the COMMIT never run. Afterwards the document holds nothing
the authority did not say (its event recorded only if the authority
registered it and the write committed), the event is not sent again by the
server on its own, and the authority's word (the status query, or the same
request sent again) settles it."""

import dataclasses
from types import SimpleNamespace

import pytest

import fiscal_docs as fd
import velmar
from fiscal_docs import q, sql_de
from conftest import clone_when_free
from emissao_morta import PASSOS, esperar_corte, morta_no_passo, resposta_no_passo
from tordix_stub import Autoridade, Porta, ok, servidor_fiscal

PASSOS_TODOS = ["no_ar", *PASSOS]


@pytest.fixture(scope="module")
def modulo(pg, migrated_template, server_binary):
    with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as s:
        q(s, "UPDATE public.empresa SET cert_base64 = 'Q0VSVA==', pwdcert = 'senha', idcsc = '000001',"
             " csc = 'CSC', operacional = 'false' WHERE cod = 1")
        yield s


@pytest.fixture
def m(modulo):
    modulo.stub.reset()
    return modulo




def nfe_autorizada(m):
    q(m, "DELETE FROM nfe.transmissao_vez")
    return fd.nfe_assinada(sql_de(m), situacao="Autorizada", idnfe=fd.NFE_CHAVE, nprot="135260000012345")


def cte_autorizado(m):
    q(m, "DELETE FROM cte.cte")
    return fd.cte_completo(sql_de(m), status="Autorizado", situacao=2, chave_acesso=fd.CTE_CHAVE,
                           protocolo_autorizacao="135260000000001")


def mdfe_autorizado(m):
    q(m, "DELETE FROM mdfe.mdfe_nfe")
    q(m, "DELETE FROM mdfe.mdfe")
    id_ = fd.mdfe_rascunho(sql_de(m))
    q(m, "UPDATE mdfe.mdfe SET status = 'A', situacao = 'AUTORIZADO', chavemdfe = %s, chmdfe = %s,"
         " protocolo = '158260000000001' WHERE id = %s", (fd.MDFE_CHAVE, fd.MDFE_CHAVE, id_))
    return id_


NFE_DE_FORA = fd.chave("3526011122233300018155001000001238100001238")

# Each event: how its document is made, the request, the stub's path and the authority's registration,
# the statement that records it, what the document says before and once recorded, and how the
# authority's word is asked afterwards (a command and the answer it gets).
EVENTOS = {
    "nfe_cancelamento": SimpleNamespace(
        preparar=nfe_autorizada, comando="nfe.cancelar", pedido=dict(motivo="Cliente desistiu da compra"),
        membro_id="nfe_id", caminho="/api/v1/nfe/cancelar",
        registro=ok({"cStat": 135, "chNFe": fd.NFE_CHAVE, "nProt": "135260000000777", "xMotivo": "Evento registrado"}),
        gravacao=r"^UPDATE nfe\.nfe\s+SET situacao = 'Cancelada'",
        estado="SELECT situacao FROM nfe.nfe WHERE id = %s", antes="Autorizada", depois="Cancelada",
        assentar=("nfe.atualizar_status", {}, "/api/v1/nfe/consultar",
                  ok({"cStat": 101, "chNFe": fd.NFE_CHAVE, "nProt": "135260000000777",
                      "xMotivo": "Cancelamento de NF-e homologado"}))),
    "cte_cancelamento": SimpleNamespace(
        preparar=cte_autorizado, comando="cte.cancelar", pedido=dict(justificativa="Cliente desistiu do frete"),
        membro_id="id", caminho="/api/v1/cte/cancelar",
        registro=ok({"cStat": "101", "chCTe": fd.CTE_CHAVE, "nProt": "135999", "xMotivo": "Cancelamento homologado"}),
        gravacao=r"^UPDATE cte\.cte\s+SET chave_acesso = CASE",
        estado="SELECT status FROM cte.cte WHERE id = %s", antes="Autorizado", depois="Cancelado",
        assentar=("cte.consultar", {}, "/api/v1/cte/consultar",
                  ok({"cStat": "101", "chCTe": fd.CTE_CHAVE, "nProt": "135999",
                      "xMotivo": "Cancelamento de CT-e homologado"}))),
    "mdfe_cancelamento": SimpleNamespace(
        preparar=mdfe_autorizado, comando="mdfe.cancelar", pedido=dict(justificativa="Viagem desfeita pelo cliente"),
        membro_id="id", caminho="/api/v1/mdfe/cancelar",
        registro=ok({"cStat": 135, "chMDFe": fd.MDFE_CHAVE, "nProt": "1", "xMotivo": "Evento registrado"}),
        gravacao=r"^UPDATE mdfe\.mdfe\s+SET chavemdfe = CASE",
        estado="SELECT situacao FROM mdfe.mdfe WHERE id = %s", antes="AUTORIZADO", depois="CANCELADO",
        assentar=("mdfe.consultar", {}, "/api/v1/mdfe/consultar",
                  ok({"cStat": 101, "chMDFe": fd.MDFE_CHAVE, "xMotivo": "Cancelamento de MDF-e homologado"}))),
    "mdfe_encerramento": SimpleNamespace(
        preparar=mdfe_autorizado, comando="mdfe.encerrar", pedido=dict(c_mun="5103403", dt_enc="2026-12-14"),
        membro_id="id", caminho="/api/v1/mdfe/encerrar",
        registro=ok({"cStat": 135, "chMDFe": fd.MDFE_CHAVE, "nProt": "1", "xMotivo": "Evento registrado"}),
        gravacao=r"^UPDATE mdfe\.mdfe\s+SET chavemdfe = CASE",
        estado="SELECT situacao FROM mdfe.mdfe WHERE id = %s", antes="AUTORIZADO", depois="ENCERRADO",
        assentar=("mdfe.consultar", {}, "/api/v1/mdfe/consultar",
                  ok({"cStat": 132, "chMDFe": fd.MDFE_CHAVE, "xMotivo": "Encerramento de MDF-e homologado"}))),
}


def estado(m, ev, doc_id):
    return q(m, ev.estado, (doc_id,))[0][0]


@pytest.mark.parametrize("passo", PASSOS_TODOS)
@pytest.mark.parametrize("nome", list(EVENTOS))
def test_evento_morto_em_cada_passo_assentado_pela_palavra_da_autoridade(m, make_server, nome, passo):
    ev = EVENTOS[nome]
    doc_id = ev.preparar(m)
    linha = {"command": ev.comando, "data": dict(ev.pedido, **{ev.membro_id: doc_id})}
    porta = Porta()
    try:
        if passo == "no_ar":
            m.stub.script("POST", ev.caminho, dataclasses.replace(ev.registro, gate=porta))
            morta_no_passo(make_server, m.t, m.stub.url, linha, lambda proxy: m.stub.wait_for(1, "POST", ev.caminho))
        else:
            m.stub.script("POST", ev.caminho, ev.registro)
            morta_no_passo(make_server, m.t, m.stub.url, linha, esperar_corte, PASSOS[passo](ev.gravacao))
    finally:
        porta.set()
    # Recorded only where the write committed (its reply lost); else as before.
    depois_da_morte = estado(m, ev, doc_id)
    assert depois_da_morte == (ev.depois if passo == "commit_perdido" else ev.antes), depois_da_morte
    comando, extra, caminho, palavra = ev.assentar
    m.stub.script("POST", caminho, palavra)
    m.stub.script("POST", "/api/v1/cte/gerar-xml", ok({"xmlAssinado": fd.CTE_ASSINADO}))
    r = velmar.call(m.c, comando, dict(extra, **{ev.membro_id: doc_id}), timeout=30)
    assert estado(m, ev, doc_id) == ev.depois, r
    assert m.stub.count("POST", ev.caminho) == 1


# --- the NF-e's voiding and the recipient's manifestation: settled by the same request again -----

INUTILIZAR = "/api/v1/nfe/inutilizar"
INUTILIZA_40_45 = {"serie": 1, "num_inicial": 40, "num_final": 45, "motivo": "Falha do sistema ao numerar"}


@pytest.mark.parametrize("passo", PASSOS_TODOS)
def test_inutilizacao_morta_em_cada_passo_segura_a_faixa_ate_a_autoridade(m, make_server, passo):
    q(m, "DELETE FROM nfe.faixa_em_inutilizacao; DELETE FROM nfe.inutilizacao; DELETE FROM nfe.transmissao_vez")
    linha = {"command": "nfe.inutilizar", "data": INUTILIZA_40_45}
    inutilizada = ok({"cStat": 102, "nProt": "2", "xMotivo": "Inutilização homologada"})
    porta = Porta()
    try:
        if passo == "no_ar":
            m.stub.script("POST", INUTILIZAR, dataclasses.replace(inutilizada, gate=porta))
            morta_no_passo(make_server, m.t, m.stub.url, linha, lambda proxy: m.stub.wait_for(1, "POST", INUTILIZAR))
        else:
            m.stub.script("POST", INUTILIZAR, inutilizada)
            morta_no_passo(make_server, m.t, m.stub.url, linha, esperar_corte,
                           PASSOS[passo](r"^INSERT INTO nfe\.inutilizacao"))
    finally:
        porta.set()
    gravadas = q(m, "SELECT num_ini, num_fin FROM nfe.inutilizacao")
    seguradas = q(m, "SELECT num_ini, num_fin FROM nfe.faixa_em_inutilizacao")
    # The voiding is recorded (and its hold gone with it) only where its write committed; else the
    # range stays held: a transmission of one of its numbers is not sent.
    assert (gravadas, seguradas) == (([(40, 45)], []) if passo == "commit_perdido" else ([], [(40, 45)]))
    assert m.stub.count("POST", INUTILIZAR) == 1
    if passo != "commit_perdido":
        nfe_id = fd.nfe_assinada(sql_de(m))
        transmissao = velmar.call(m.c, "nfe.transmitir", {"nfe_id": nfe_id}, timeout=30)
        assert (transmissao["status"], m.stub.count("POST", "/api/v1/fiscal/transmitir")) == ("error", 0), transmissao
        # The hold of the killed server lapses (instead of waiting for its age); the same voiding again is
        # answered by the authority holding it (563), so it is recorded.
        q(m, "UPDATE nfe.faixa_em_inutilizacao SET desde = now() - interval '1 hour'")
        m.stub.script("POST", INUTILIZAR,
                      ok({"cStat": 563, "xMotivo": "Rejeição: Já existe pedido de Inutilização"}))
        r = velmar.call(m.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
        assert (r["status"], q(m, "SELECT num_ini, num_fin FROM nfe.inutilizacao"),
                q(m, "SELECT count(*) FROM nfe.faixa_em_inutilizacao")) == ("success", [(40, 45)], [(0,)]), r


MANIFESTACAO = "/api/v1/nfe/manifestacao"


@pytest.mark.parametrize("passo", PASSOS_TODOS)
def test_manifestacao_morta_em_cada_passo_nao_registra_o_que_a_autoridade_nao_disse(m, make_server, passo):
    q(m, "DELETE FROM nfe.manifestacoes_enviadas")
    linha = {"command": "nfeentrada.manifestar", "data": {"chave": NFE_DE_FORA, "tp_evento": "210200"}}
    registrada = ok({"cStat": 135, "nProt": "1", "xMotivo": "Evento registrado"})
    porta = Porta()
    try:
        if passo == "no_ar":
            m.stub.script("POST", MANIFESTACAO, dataclasses.replace(registrada, gate=porta))
            morta_no_passo(make_server, m.t, m.stub.url, linha,
                           lambda proxy: m.stub.wait_for(1, "POST", MANIFESTACAO))
        else:
            m.stub.script("POST", MANIFESTACAO, registrada)
            morta_no_passo(make_server, m.t, m.stub.url, linha, esperar_corte,
                           PASSOS[passo](r"^INSERT INTO nfe\.manifestacoes_enviadas"))
    finally:
        porta.set()
    gravadas = q(m, "SELECT status_retorno FROM nfe.manifestacoes_enviadas")
    assert len(gravadas) == (1 if passo == "commit_perdido" else 0), gravadas
    assert m.stub.count("POST", MANIFESTACAO) == 1
    # Sent again: the authority holds it (573), recorded as such.
    m.stub.script("POST", MANIFESTACAO, ok({"cStat": 573, "xMotivo": "Rejeição: Duplicidade de evento"}))
    r = velmar.call(m.c, "nfeentrada.manifestar", linha["data"], timeout=30)
    assert r["status"] == "success" and q(m, "SELECT count(*) FROM nfe.manifestacoes_enviadas")[0][0] >= 1, r


def autoridade_nfe():
    """Registers the signed XML a transmission carried, under its key."""
    return Autoridade("chNFe", chave_envio=lambda b: fd.NFE_CHAVE, chave_consulta=lambda b: b["chave"],
                      conteudo=lambda b: b["xml_assinado"])


# --- the NF-e's transmission: its claim's COMMIT cut before the request leaves ---------------------

TRANSMITIR, CONSULTAR = "/api/v1/fiscal/transmitir", "/api/v1/nfe/consultar"
CLAIM = r"^INSERT INTO nfe\.transmissao_vez"
AUDITORIA = ("SELECT sucesso, mensagem_erro FROM auditoria.evento WHERE comando = 'nfe.transmitir' AND id > %s"
             " ORDER BY id")


@pytest.mark.parametrize("passo", ["commit_nao_feito", "commit_perdido"])
def test_transmissao_com_o_commit_da_vez_cortado_nada_envia_e_depois_envia_uma_vez(m, make_server, passo):
    """The claim's COMMIT never reaches PostgreSQL (the server killed there), or runs with its reply lost
    (the server lives): nothing is sent then. Later the NF-e is sent once, after the authority is asked,
    and its audit never says the cut call succeeded."""
    q(m, "DELETE FROM nfe.transmissao_vez; DELETE FROM nfe.faixa_em_inutilizacao")
    sefaz = autoridade_nfe()
    m.stub.script("POST", TRANSMITIR, sefaz.registra())
    m.stub.script("POST", CONSULTAR, sefaz.consulta())
    nfe_id = fd.nfe_assinada(sql_de(m))
    [(antes,)] = q(m, "SELECT COALESCE(max(id), 0) FROM auditoria.evento")
    linha = {"command": "nfe.transmitir", "data": {"nfe_id": nfe_id}}
    if passo == "commit_nao_feito":
        morta_no_passo(make_server, m.t, m.stub.url, linha, esperar_corte, PASSOS[passo](CLAIM))
    else:
        r = resposta_no_passo(make_server, m.t, m.stub.url, linha, PASSOS[passo](CLAIM))
        assert r["status"] == "error", r
    assert m.stub.count("POST", TRANSMITIR) == 0
    # A claim that may have committed lapses (instead of waiting for its age).
    q(m, "UPDATE nfe.transmissao_vez SET desde = now() - interval '1 hour'")
    r = velmar.call(m.c, "nfe.transmitir", {"nfe_id": nfe_id}, timeout=30)
    assert r["status"] == "success", r
    assert (m.stub.count("POST", TRANSMITIR), sefaz.registrados) == (1, {fd.NFE_CHAVE: fd.NFE_ASSINADO})
    assert q(m, "SELECT situacao FROM nfe.nfe WHERE id = %s", (nfe_id,)) == [("Autorizada",)]
    # A new server's audited command settles the events a dead one left.
    outro = make_server(for_tenant=m.t)
    c = velmar.sign_in(outro, m.t)
    try:
        assert velmar.call(c, "und.novo", {"nome": "CORTE", "nomedsc": "Depois do corte"})["status"] == "success"
    finally:
        c.close()
    # the cut call's event (if it committed one) never says it succeeded; the later send's does
    eventos = q(m, AUDITORIA, (antes,))
    assert eventos and eventos[-1][0] and not any(s for s, _ in eventos[:-1]), eventos
