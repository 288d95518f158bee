"""Hostile checks of the fiscal claims: the hold a voiding
keeps on its range, after its mends. The authority a hold names against the
one the request goes to (state in lower case or as a code, "tpamb" against
"ambiente", an environment of 0, the company's state or environment changed
before the resend); the model a voiding holds against the one it sends
(text, float, negative); the numbering a document goes under when its row
says 0 or disagrees with its signed XML, and a CT-e OS row described as a
CT-e; a resend that took a lapsed hold over and never left, its COMMIT's
reply lost; codes a CT-e voiding is answered with that decide nothing; a
102 the service failed around whose record is cut."""

import re

import pytest

import cte_fixtures
import cte_fixtures
import nfe_fixtures
import velmar
from claim_helpers import (AUTORIZADA, CTE_8_12, CTE_AUTORIZADO, CTE_INUTILIZADO, INUTILIZADA,  # noqa: F401
                           INUTILIZAR_NFE, INUTILIZA_40_45, cortado, cte, cte_faixas, cte_modulo, faixas, nfe_42,
                           seguradas, seguradas_cte)
from nfe_fixtures import TRANSMITIR, assinada, env, modulo  # noqa: F401
from tordix_stub import Answer, ok
from velmar import call

INUTILIZAR_CTE = cte_fixtures.INUTILIZAR
ENVIAR_CTE = cte_fixtures.ENVIAR
CTE_40_45 = dict(CTE_8_12, nIni=40, nFim=45)
FAMILIAS = {
    "nfe": ("nfe.inutilizar", INUTILIZAR_NFE, INUTILIZA_40_45),
    "cte": ("cte.inutilizar", INUTILIZAR_CTE, CTE_40_45),
}


def destinos(m):
    return [r[0] for r in cte_fixtures.q(m, "SELECT destino FROM nfe.faixa_em_inutilizacao")]


def perdida(m, comando, caminho, pedido):
    """`pedido` reached the service and its answer was lost: held, lapsed."""
    m.stub.script("POST", caminho, Answer(close=True))
    r = call(m.c, comando, pedido, timeout=30)
    assert r["data"].get("resultado") == "desconhecido", r
    return r


def numero(valor):
    """A member as a reader of JSON takes it: a number, or a text holding one."""
    try:
        return float(str(valor).strip())
    except ValueError:
        return None


# --- the authority a hold names ------------------------------------------------------------


@pytest.mark.parametrize("familia, extra", [
    ("nfe", {"uf": "sp"}),
    ("nfe", {"tpamb": 1}),
    ("nfe", {"ambiente": "1"}),
    ("cte", {"uf": " rj "}),
    ("cte", {"ambiente": "1"}),
    pytest.param("nfe", {"ambiente": 0, "tpamb": 1}),
    pytest.param("nfe", {"uf": 33}),
    pytest.param("cte", {"uf": 33}),
], ids=["nfe-uf-minuscula", "nfe-tpamb", "nfe-ambiente-texto", "cte-uf-com-espacos", "cte-ambiente-texto",
        "nfe-ambiente-zero-tpamb-1", "nfe-uf-codigo", "cte-uf-codigo"])
def test_faixa_segura_nomeia_a_sefaz_a_que_o_pedido_foi(cte_faixas, familia, extra):
    """A voiding lost on its way: the authority its hold names (state and
    environment) is the one the request the service received names, or it
    was refused unsent."""
    m = cte_faixas
    comando, caminho, pedido = FAMILIAS[familia]
    m.stub.script("POST", caminho, Answer(close=True))
    r = call(m.c, comando, dict(pedido, **extra), timeout=30)
    if m.stub.count("POST", caminho) == 0:
        assert r["status"] == "error", r
        return
    enviado = m.stub.last("POST", caminho).json
    ambiente = numero(enviado.get("ambiente"))
    esperado = f"{str(enviado.get('uf')).strip().upper()}|{enviado.get('ambiente') if ambiente is None else int(ambiente)}"
    assert destinos(m) == [esperado], (enviado.get("uf"), enviado.get("ambiente"), r)


@pytest.mark.parametrize("familia", [
    "nfe",
    pytest.param("cte"),
])
def test_faixa_segura_nomeia_o_cnpj_com_que_o_pedido_foi(cte_faixas, familia):
    m = cte_faixas
    comando, caminho, pedido = FAMILIAS[familia]
    perdida(m, comando, caminho, dict(pedido, cnpj=98765432000198))
    enviado = m.stub.last("POST", caminho).json.get("cnpj")
    cnpjs = [r[0] for r in cte_fixtures.q(m, "SELECT cnpj FROM nfe.faixa_em_inutilizacao")]
    assert cnpjs == [re.sub(r"\D", "", str(enviado))], (enviado, cnpjs)


def test_cte_inutilizacao_com_tpamb_so_se_acerta_com_a_da_mesma_sefaz(cte_faixas):
    m = cte_faixas
    perdida(m, "cte.inutilizar", INUTILIZAR_CTE, dict(CTE_8_12, tpamb=1))
    primeira = m.stub.last("POST", INUTILIZAR_CTE).json.get("ambiente")
    m.stub.script("POST", INUTILIZAR_CTE, CTE_INUTILIZADO)
    r = call(m.c, "cte.inutilizar", dict(CTE_8_12, ambiente=1), timeout=30)
    enviados = [c.json.get("ambiente") for c in m.stub.calls("POST", INUTILIZAR_CTE)]
    # Sent to an authority the first did not go to, it says nothing of it.
    assert enviados == [primeira] or enviados == [primeira, primeira], (enviados, r)
    assert seguradas_cte(m) == [("57", 1, 8, 12)], r


@pytest.mark.parametrize("membro, coluna, antes, depois", [
    ("uf", "uf", "SP", "RJ"),
    ("ambiente", "operacional", 2, 1),
], ids=["uf", "ambiente"])
@pytest.mark.parametrize("familia", ["nfe", "cte"])
def test_empresa_mudou_de_sefaz_entre_a_inutilizacao_perdida_e_o_reenvio(cte_faixas, familia, membro, coluna,
                                                                         antes, depois):
    """The voiding of 40-45 went, naming no state nor environment, to the
    company's authority and was lost; then the company's state (or
    environment) changes. The resend naming none goes to the new authority:
    refused unsent; the resend naming the first's settles the hold."""
    m = cte_faixas
    comando, caminho, pedido = FAMILIAS[familia]
    guardada = cte_fixtures.q(m, "SELECT uf, operacional FROM public.empresa WHERE cod = 1")[0]
    valor = {"uf": lambda v: v, "operacional": lambda v: "true" if v == 1 else "false"}[coluna]
    try:
        cte_fixtures.q(m, f"UPDATE public.empresa SET {coluna} = %s WHERE cod = 1", (valor(antes),))
        perdida(m, comando, caminho, pedido)
        cte_fixtures.q(m, f"UPDATE public.empresa SET {coluna} = %s WHERE cod = 1", (valor(depois),))
        m.stub.script("POST", caminho, INUTILIZADA)
        r = call(m.c, comando, pedido, timeout=30)
        assert r["status"] == "error" and "sem resultado registrado" in r["message"], r
        assert m.stub.count("POST", caminho) == 1
        r = call(m.c, comando, dict(pedido, **{membro: antes}), timeout=30)
        assert r["status"] == "success", r
        assert [str(c.json.get(membro)) for c in m.stub.calls("POST", caminho)] == [str(antes)] * 2
        assert seguradas(m) == []
    finally:
        cte_fixtures.q(m, "UPDATE public.empresa SET uf = %s, operacional = %s WHERE cod = 1", guardada)


# --- the model a voiding holds and the one it sends ----------------------------------------


@pytest.mark.parametrize("comando, caminho, pedido", [
    pytest.param("fiscal.inutilizar", INUTILIZAR_NFE, dict(INUTILIZA_40_45, modelo=57.0), id="fiscal-modelo-float-57"),
    pytest.param("fiscal.inutilizar", INUTILIZAR_NFE, dict(INUTILIZA_40_45, modelo="-57"), id="fiscal-modelo-negativo-texto"),
    pytest.param("fiscal.inutilizar", INUTILIZAR_NFE, dict(INUTILIZA_40_45, modelo=" 65 "), id="fiscal-modelo-65-com-espacos"),
    pytest.param("nfe.inutilizar", INUTILIZAR_NFE, dict(INUTILIZA_40_45, modelo="57"), id="nfe-modelo-57-texto"),
    pytest.param("cte.inutilizar", INUTILIZAR_CTE, dict(CTE_40_45, modelo=67.0), id="cte-modelo-67-float"),
    pytest.param("cte.inutilizar", INUTILIZAR_CTE, dict(CTE_40_45, modelo=0, mod="55"), id="cte-modelo-zero-mod-55"),
    pytest.param("fiscal.inutilizar", INUTILIZAR_NFE, dict(INUTILIZA_40_45, modelo="57.0"),
                 id="fiscal-modelo-texto-decimal-57"),
    pytest.param("cte.inutilizar", INUTILIZAR_CTE, dict(CTE_40_45, modelo="55.0"),
                 id="cte-modelo-texto-decimal-55"),
    pytest.param("cte.inutilizar", INUTILIZAR_CTE, dict(CTE_40_45, modelo=-55),
                 id="cte-modelo-negativo"),
])
def test_inutilizacao_segura_o_modelo_que_envia(cte_faixas, comando, caminho, pedido):
    """A voiding lost on its way holds the model the service received (as a
    number, or a text holding one), or was refused unsent."""
    m = cte_faixas
    m.stub.script("POST", caminho, Answer(close=True))
    r = call(m.c, comando, pedido, timeout=30)
    if m.stub.count("POST", caminho) == 0:
        assert r["status"] == "error" and "inutilização não enviada" in r["message"], r
        assert seguradas(m) == []
        return
    enviado = m.stub.last("POST", caminho).json.get("modelo")
    modelos = [int(r[0]) for r in cte_fixtures.q(m, "SELECT mod FROM nfe.faixa_em_inutilizacao")]
    assert [numero(enviado)] == modelos, (enviado, modelos, r)


# --- the numbering an NF-e goes under ------------------------------------------------------


@pytest.mark.parametrize("coluna, valor", [("nnf", 50), ("serie", 2), ("mod", "65")],
                         ids=["numero-50", "serie-2", "modelo-65"])
def test_nfe_cuja_linha_difere_da_chave_nao_escapa_da_faixa_segura(faixas, coluna, valor):
    env = faixas
    nfe_id = assinada(env, idnfe="", nprot=None)
    nfe_fixtures.q(env, f"UPDATE nfe.nfe SET {coluna} = %s WHERE id = %s", (valor, nfe_id))
    perdida(env, "nfe.inutilizar", INUTILIZAR_NFE, INUTILIZA_40_45)
    env.stub.script("POST", TRANSMITIR, AUTORIZADA)
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    assert env.stub.count("POST", TRANSMITIR) == 0, r


@pytest.mark.parametrize("coluna, valor", [
    pytest.param("mod", None, id="mod-nulo"),
    pytest.param("serie", None, id="serie-nula"),
    pytest.param("nnf", None, id="numero-nulo"),
    pytest.param("nnf", 0, id="numero-zero"),
    pytest.param("serie", 0, id="serie-zero"),
    pytest.param("mod", "0", id="modelo-zero"),
    pytest.param("nnf", 50, id="numero-50-chave-42"),
])
def test_inutilizacao_alcanca_nfe_em_transmissao_de_numeracao_zero_ou_divergente(faixas, coluna, valor):
    """NF-e 42 of series 1 (its signed XML's key) is at the authority, its
    row saying nothing (NULL), 0 or another number: the voiding of 40-45 is
    refused unsent."""
    env = faixas
    nfe_id = assinada(env, idnfe="", nprot=None)
    nfe_fixtures.q(env, f"UPDATE nfe.nfe SET {coluna} = %s WHERE id = %s", (valor, nfe_id))
    nfe_fixtures.q(env, "INSERT INTO nfe.transmissao_vez (idemp, idnfe, dono, desde) VALUES (1, %s, 'outra', now())",
                       (nfe_id,))
    env.stub.script("POST", INUTILIZAR_NFE, INUTILIZADA)
    try:
        r = call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
        assert env.stub.count("POST", INUTILIZAR_NFE) == 0, r
    finally:
        nfe_fixtures.q(env, "DELETE FROM nfe.transmissao_vez WHERE idnfe = %s", (nfe_id,))
        nfe_fixtures.q(env, "DELETE FROM nfe.inutilizacao")


# --- a CT-e OS row, described as a CT-e ------------------------------------------------------


def modelos_descritos(m):
    return [re.search(r"\r\nmod=(\d*)\r\n", c.json["ini_cte"]).group(1)
            for c in m.stub.calls("POST", cte_fixtures.GERAR)]


def test_cte_de_linha_67_descrito_como_57_nao_escapa_da_faixa_57(cte_faixas):
    """The voiding of CT-e (57) 8-12 was lost on its way. CT-e 10 whose row
    says model 67 is described to the service as model 57 (its key is a
    CT-e's): it is not sent."""
    m = cte_faixas
    cte_id = cte_fixtures.completo(m, modelo="67")
    perdida(m, "cte.inutilizar", INUTILIZAR_CTE, CTE_8_12)
    m.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    envio = call(m.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert m.stub.count("POST", ENVIAR_CTE) == 0, (envio, modelos_descritos(m))


def test_inutilizacao_57_nao_sai_com_cte_de_linha_67_na_sefaz(cte_faixas):
    m = cte_faixas
    livre = cte_fixtures.completo(m, modelo="67")
    m.stub.script("POST", ENVIAR_CTE, Answer(close=True))
    call(m.c, "cte.enviar", {"id": livre}, timeout=30)
    assert modelos_descritos(m) == ["57"]
    cte_fixtures.q(m, "UPDATE cte.cte SET transmissao_desde = now(), transmissao_dono = 'outra' WHERE id = %s", (livre,))
    m.stub.script("POST", INUTILIZAR_CTE, CTE_INUTILIZADO)
    r = call(m.c, "cte.inutilizar", dict(CTE_8_12, modelo=57), timeout=30)
    assert m.stub.count("POST", INUTILIZAR_CTE) == 0, r


# --- a resend that took a lapsed hold over, its COMMIT's reply lost --------------------------


@pytest.mark.parametrize("familia", ["nfe", "cte"])
def test_reenvio_com_commit_perdido_nao_solta_a_faixa_sem_resultado(cte_faixas, make_server, familia):
    """The voiding of 40-45 was lost on its way (held, lapsed). The same
    voiding is sent again: it takes the hold over, its COMMIT's reply is lost
    and the database refuses connections, so it is not sent. Once the
    database is back, the first voiding's outcome is as unknown as before:
    the document of those numbers is still refused, unsent."""
    m = cte_faixas
    comando, caminho, pedido = FAMILIAS[familia]
    if familia == "nfe":
        envio, dados, saida = "nfe.transmitir", {"nfe_id": nfe_42(m)}, TRANSMITIR
        m.stub.script("POST", TRANSMITIR, AUTORIZADA)
    else:
        envio, dados, saida = "cte.enviar", {"id": cte_fixtures.completo(m, numero=42)}, ENVIAR_CTE
        m.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    perdida(m, comando, caminho, pedido)
    m.stub.script("POST", caminho, INUTILIZADA)
    r, fired, seguinte = cortado(make_server, m.t, m.stub.url, "^COMMIT$", {"command": comando, "data": pedido},
                                 after="INSERT INTO nfe\\.faixa_em_inutilizacao", then_refuse=True,
                                 consulta=(envio, dados))
    assert fired == 1 and r["status"] == "error", r
    assert m.stub.count("POST", caminho) == 1, r
    assert m.stub.count("POST", saida) == 0, seguinte
    assert len(seguradas(m)) == 1, seguinte


# --- codes a CT-e voiding is answered with -------------------------------------------------


@pytest.mark.parametrize("cstat, segura", [("100", True), ("150", True), ("205", False)],
                         ids=["100", "150", "205"])
def test_cte_inutilizacao_com_codigo_que_nao_inutiliza_nao_responde_sucesso(cte_faixas, cstat, segura):
    """The service says ok with a code that is neither 102 nor a plain
    refusal: the reply is no success (the numbers were not voided, or it is
    not known); the range stays held unless the code decides it."""
    m = cte_faixas
    m.stub.script("POST", INUTILIZAR_CTE, ok({"cStat": cstat, "xMotivo": "Situação"}))
    r = call(m.c, "cte.inutilizar", CTE_8_12, timeout=30)
    assert (len(seguradas_cte(m)) == 1) == segura, r
    assert r["status"] == "error", r


# --- a 102 the service failed around, its record cut ----------------------------------------


def test_102_com_falha_do_servico_e_registro_cortado_devolve_a_faixa(faixas, make_server):
    """The service failed around the authority's 102 and the database is cut
    as the voiding is recorded: the reply says the numbers are voided and not
    recorded; once the database is back the range is not left held."""
    env = faixas
    nfe_fixtures.q(env, "DELETE FROM nfe.inutilizacao")
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", INUTILIZAR_NFE, Answer(json={"status": "error", "message": "Falha ao salvar o retorno",
                                                         "data": {"cStat": 102, "nProt": "7",
                                                                  "xMotivo": "Inutilização homologada"}}))
    env.stub.script("POST", TRANSMITIR, ok({"cStat": 206, "xMotivo": "NF-e já está inutilizada na Base de dados"}))
    r, seguinte = velmar.com_banco_cortado_ao_gravar(make_server, env.t, env.stub.url, "INSERT INTO nfe.inutilizacao",
                                                     {"command": "nfe.inutilizar", "data": INUTILIZA_40_45},
                                                     ("nfe.transmitir", {"nfe_id": nfe_id}))
    assert r["status"] == "error" and r["message"].startswith(
        "Números 40 a 45 da série 1 inutilizados pela SEFAZ (protocolo 7), mas"), r
    assert env.stub.count("POST", TRANSMITIR) == 1, seguinte
    assert seguradas(env) == []
