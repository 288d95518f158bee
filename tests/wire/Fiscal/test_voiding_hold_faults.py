"""Hostile checks of the fiscal claims: the hold a voiding
keeps on its range while it is at the authority or its outcome unknown.
Codes of the authority that say nothing of the voiding, and a 102 passed on
by a failing service; what settles a hold (CNPJ, environment, state); CT-e
voidings without series or end number, of model 67, and of the other
family's model; NF-e and CT-e rows that do not say their numbering; a send
and a voiding from two stations at once; the client hanging up, the server
killed, the database cut as a hold is taken, lapses or goes back."""

import signal
import threading

import pytest

import cte_fixtures
import cte_fixtures
import nfe_fixtures
import velmar
from pg_fault_proxy import FaultProxy
from claim_helpers import (AUTORIZADA, CTE_8_12, CTE_AUTORIZADO, CTE_INUTILIZADO, CTE_SEM_RESULTADO,  # noqa: F401
                           INUTILIZADA, INUTILIZAR_NFE, INUTILIZA_40_45, cortado, cte, cte_faixas, cte_modulo, faixas,
                           nfe_42, seguradas, seguradas_cte)
from nfe_fixtures import TRANSMITIR, assinada, env, modulo  # noqa: F401
from tordix_stub import Answer, Porta, ok
from velmar import call

INUTILIZAR_CTE = cte_fixtures.INUTILIZAR
ENVIAR_CTE = cte_fixtures.ENVIAR
CNPJ_EMPRESA = "11222333000181"
OUTRO_CNPJ = "98765432000198"


def falha_do_servico(cstat):
    """The service says it failed, and passes on a code of the authority."""
    return Answer(json={"status": "error", "message": "Falha ao inutilizar", "data": {"cStat": cstat,
                                                                                      "xMotivo": "Erro"}})


def codigo(cstat):
    return ok({"cStat": cstat, "xMotivo": "Situação não informada"})


# --- codes that say nothing of the voiding ------------------------------------------------


@pytest.mark.parametrize("resposta", [
    pytest.param(codigo(105), id="ok-105"),
    pytest.param(codigo(108), id="ok-108"),
    pytest.param(codigo(999), id="ok-999"),
    pytest.param(falha_do_servico(999), id="falha-999"),
    pytest.param(falha_do_servico(105), id="falha-105"),
    pytest.param(Answer(json={"status": "ok", "message": "", "data": {"xMotivo": "Processando"}}, status=500),
                 id="http-500"),
])
def test_nfe_inutilizacao_com_codigo_que_nada_diz_segura_a_faixa(faixas, resposta):
    """The voiding of 40-45 is answered with a code that says neither voided
    nor refused: NF-e 42 is not transmitted, nothing is recorded voided."""
    env = faixas
    nfe_fixtures.q(env, "DELETE FROM nfe.inutilizacao")
    nfe_id = assinada(env, idnfe="", nprot=None)
    env.stub.script("POST", INUTILIZAR_NFE, resposta)
    env.stub.script("POST", TRANSMITIR, AUTORIZADA)
    r = call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
    assert r["status"] == "error", r
    transmissao = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    assert env.stub.count("POST", TRANSMITIR) == 0, (r, transmissao)
    assert seguradas(env) == [(1, 40, 45)], r
    assert nfe_fixtures.q(env, "SELECT count(*) FROM nfe.inutilizacao")[0][0] == 0


@pytest.mark.parametrize("resposta", [
    pytest.param(codigo("105"), id="ok-105"),
    pytest.param(codigo("108"), id="ok-108"),
    pytest.param(falha_do_servico("999"), id="falha-999"),
    pytest.param(falha_do_servico("105"), id="falha-105"),
])
def test_cte_inutilizacao_com_codigo_que_nada_diz_segura_a_faixa(cte_faixas, resposta):
    cte = cte_faixas
    cte_id = cte_fixtures.completo(cte)
    cte.stub.script("POST", INUTILIZAR_CTE, resposta)
    cte.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    r = call(cte.c, "cte.inutilizar", CTE_8_12, timeout=30)
    assert r["status"] == "error", r
    envio = call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert cte.stub.count("POST", ENVIAR_CTE) == 0, (r, envio)
    assert seguradas_cte(cte) == [("57", 1, 8, 12)], r


# --- what settles a CT-e hold: the same voiding only --------------------------------------


@pytest.mark.parametrize("primeira, reenvio, acerta", [
    pytest.param(None, OUTRO_CNPJ, False, id="sem-cnpj-outro-cnpj"),
    pytest.param(None, "11.222.333/0001-81", True, id="sem-cnpj-o-da-empresa-com-mascara"),
    pytest.param("11.222.333/0001-81", CNPJ_EMPRESA, True, id="mascara-e-digitos"),
    pytest.param(CNPJ_EMPRESA, OUTRO_CNPJ, False, id="outro-cnpj"),
])
def test_faixa_de_cte_sem_resultado_so_se_acerta_com_o_mesmo_cnpj(cte_faixas, primeira, reenvio, acerta):
    """The voiding of CT-e 8-12 reached the service and no answer came back;
    a voiding of the same numbers answered settles the hold only when it is
    the same one (the same CNPJ, with or without its mask)."""
    cte = cte_faixas
    cte_id = cte_fixtures.completo(cte)
    cte.stub.script("POST", INUTILIZAR_CTE, Answer(close=True))
    r = call(cte.c, "cte.inutilizar", dict(CTE_8_12, **({"cnpj": primeira} if primeira else {})), timeout=30)
    assert (r["status"], r["data"].get("resultado")) == ("error", "desconhecido"), r
    cte.stub.script("POST", INUTILIZAR_CTE, CTE_INUTILIZADO)
    call(cte.c, "cte.inutilizar", dict(CTE_8_12, cnpj=reenvio), timeout=30)
    cte.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    envio = call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30)
    if acerta:
        assert seguradas_cte(cte) == []
        assert cte.stub.count("POST", ENVIAR_CTE) == 1, envio
    else:
        assert cte.stub.count("POST", ENVIAR_CTE) == 0, envio
        velmar.expect(envio, "error", CTE_SEM_RESULTADO)
        assert seguradas_cte(cte) == [("57", 1, 8, 12)]


@pytest.mark.parametrize("membro, primeiro, reenvio", [("ambiente", 1, 2), ("uf", "SP", "RJ")],
                         ids=["producao-e-homologacao", "outra-uf"])
@pytest.mark.parametrize("familia", ["nfe", "cte"])
def test_faixa_sem_resultado_nao_se_acerta_com_outra_sefaz(cte_faixas, familia, membro, primeiro, reenvio):
    m = cte_faixas
    if familia == "nfe":
        comando, caminho, pedido = "nfe.inutilizar", INUTILIZAR_NFE, INUTILIZA_40_45
    else:
        comando, caminho, pedido = "cte.inutilizar", INUTILIZAR_CTE, dict(CTE_8_12, nIni=40, nFim=45)
    m.stub.script("POST", caminho, Answer(close=True))
    r = call(m.c, comando, dict(pedido, **{membro: primeiro}), timeout=30)
    assert r["data"].get("resultado") == "desconhecido", r
    m.stub.script("POST", caminho, INUTILIZADA)
    r = call(m.c, comando, dict(pedido, **{membro: reenvio}), timeout=30)
    # Another authority's voiding of those numbers is refused unsent while the
    # first's outcome is unknown, and settles nothing.
    assert r["status"] == "error" and "sem resultado registrado" in r["message"], r
    enviados = [c.json.get(membro) for c in m.stub.calls("POST", caminho)]
    assert enviados == [primeiro]
    assert len(seguradas(m)) == 1


def test_faixa_de_nfe_sem_cnpj_se_acerta_com_o_cnpj_da_empresa_com_mascara(faixas):
    """The NF-e voiding of 40-45 went under the company's CNPJ (it named
    none); the same voiding naming that CNPJ with its mask settles it."""
    env = faixas
    env.stub.script("POST", INUTILIZAR_NFE, Answer(close=True))
    assert call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)["data"].get("resultado") == "desconhecido"
    env.stub.script("POST", INUTILIZAR_NFE, INUTILIZADA)
    r = call(env.c, "nfe.inutilizar", dict(INUTILIZA_40_45, cnpj="11.222.333/0001-81"), timeout=30)
    assert r["status"] == "success", r
    assert seguradas(env) == []


@pytest.mark.parametrize("coluna, valor", [("mod", None), ("mod", ""), ("serie", None), ("nnf", None)],
                         ids=["mod-nulo", "mod-vazio", "serie-nula", "numero-nulo"])
def test_nfe_sem_numeracao_gravada_nao_escapa_da_faixa_segura(faixas, coluna, valor):
    """NF-e 42 whose row does not say its model, series or number is still
    transmitted as NF-e 42 of series 1 (its signed XML): a hold of 40-45
    whose outcome is unknown keeps it from the authority all the same."""
    env = faixas
    nfe_id = assinada(env, idnfe="", nprot=None)
    nfe_fixtures.q(env, f"UPDATE nfe.nfe SET {coluna} = %s WHERE id = %s", (valor, nfe_id))
    env.stub.script("POST", INUTILIZAR_NFE, Answer(close=True))
    call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
    env.stub.script("POST", TRANSMITIR, AUTORIZADA)
    r = call(env.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    assert env.stub.count("POST", TRANSMITIR) == 0, r


# --- CT-e voidings without series, without end number, of model 67 -------------------------


@pytest.mark.parametrize("pedido, segura", [
    ({"nIni": 8, "nFim": 12}, ("57", 0, 8, 12)),
    ({"serie": 1, "nIni": 8}, ("57", 1, 8, 2147483647)),
    ({"serie": "1", "nIni": "8", "nFim": "12", "modelo": "57"}, ("57", 1, 8, 12)),
], ids=["sem-serie", "sem-numero-final", "textos"])
def test_inutilizacao_de_cte_incompleta_segura_o_que_pode_alcancar(cte_faixas, pedido, segura):
    """A voiding lost on its way whose series or end number the request does
    not give holds the series, or the numbers up, it may void: CT-e 10 of
    series 1 is not sent, until the same voiding is answered."""
    cte = cte_faixas
    cte_id = cte_fixtures.completo(cte)
    cte.stub.script("POST", INUTILIZAR_CTE, Answer(close=True))
    cte.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    pedido = dict(pedido, justificativa="Falha do sistema ao numerar")
    assert call(cte.c, "cte.inutilizar", pedido, timeout=30)["data"].get("resultado") == "desconhecido"
    assert seguradas_cte(cte) == [segura]
    envio = call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert envio["status"] == "error" and "sem resultado registrado" in envio["message"], envio
    assert cte.stub.count("POST", ENVIAR_CTE) == 0
    cte.stub.script("POST", INUTILIZAR_CTE, CTE_INUTILIZADO)
    assert call(cte.c, "cte.inutilizar", pedido, timeout=30)["status"] == "success"
    assert seguradas_cte(cte) == []
    call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert cte.stub.count("POST", ENVIAR_CTE) == 1


@pytest.mark.parametrize("cols", [{"serie": "001"}, {"serie": " 1"}, {"modelo": ""}, {"numero": None}],
                         ids=["serie-001", "serie-com-espaco", "modelo-vazio", "sem-numero"])
def test_cte_gravado_de_outro_jeito_nao_escapa_da_faixa_segura(cte_faixas, cols):
    """CT-e 10 of series 1, model 57, its columns written otherwise (or its
    number still to be given, the next one being 10): a lost voiding of 8-12
    keeps it from the authority."""
    m = cte_faixas
    cte_id = cte_fixtures.completo(m, **cols)
    if "numero" in cols:
        cte_fixtures.completo(m, numero=9)
    m.stub.script("POST", INUTILIZAR_CTE, Answer(close=True))
    m.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    call(m.c, "cte.inutilizar", CTE_8_12, timeout=30)
    velmar.expect(call(m.c, "cte.enviar", {"id": cte_id}, timeout=30), "error", CTE_SEM_RESULTADO)
    assert m.stub.count("POST", ENVIAR_CTE) == 0


def test_inutilizacao_de_cte_67_segura_so_o_modelo_67(cte_faixas):
    """The voiding of CT-e OS (model 67) 8-12 was lost on its way: it holds
    model 67's numbers only, and every CT-e is described to the service as
    model 57 (its row's model aside), so CT-e 10 goes out whatever its row says."""
    cte = cte_faixas
    os_id = cte_fixtures.completo(cte, modelo="67")
    cte.stub.script("POST", INUTILIZAR_CTE, Answer(close=True))
    cte.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    call(cte.c, "cte.inutilizar", dict(CTE_8_12, modelo=67), timeout=30)
    assert seguradas_cte(cte) == [("67", 1, 8, 12)]
    call(cte.c, "cte.enviar", {"id": os_id}, timeout=30)
    assert cte.stub.count("POST", ENVIAR_CTE) == 1


# --- the NF-e's and the CT-e's holds of the same numbers ------------------------------------


def test_inutilizacao_de_cte_nao_segura_a_nfe_dos_mesmos_numeros(cte_faixas):
    """While a CT-e voiding of 40-45 is at the authority, and after it was
    lost on its way, NF-e 42 is transmitted: the two families' numbers are
    apart."""
    m = cte_faixas
    nfe_id = nfe_42(m)
    porta = Porta()
    m.stub.script("POST", INUTILIZAR_CTE, Answer(gate=porta, close=True))
    m.stub.script("POST", TRANSMITIR, AUTORIZADA)
    reply = {}
    t = threading.Thread(target=lambda: reply.update(call(m.c, "cte.inutilizar", {
        "serie": 1, "nIni": 40, "nFim": 45, "justificativa": "Falha do sistema ao numerar"}, timeout=30)))
    t.start()
    outro = velmar.sign_in(m.srv, m.t)
    try:
        velmar.wait_until(lambda: m.stub.count("POST", INUTILIZAR_CTE) or reply, what="the voiding sent")
        assert not reply, reply
        r = call(outro, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
        assert (r["status"], m.stub.count("POST", TRANSMITIR)) == ("success", 1), r
    finally:
        porta.set()
        t.join()
        outro.close()
    assert reply["data"].get("resultado") == "desconhecido", reply
    assert seguradas_cte(m) == [("57", 1, 40, 45)]


def test_inutilizacao_de_nfe_nao_segura_o_cte_dos_mesmos_numeros(cte_faixas):
    """An NF-e voiding of 8-12 lost on its way leaves CT-e 10 free."""
    cte = cte_faixas
    cte_id = cte_fixtures.completo(cte)
    cte.stub.script("POST", INUTILIZAR_NFE, Answer(close=True))
    cte.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    r = call(cte.c, "nfe.inutilizar", {"serie": 1, "num_inicial": 8, "num_final": 12,
                                       "motivo": "Falha do sistema ao numerar"}, timeout=30)
    assert r["data"].get("resultado") == "desconhecido", r
    assert seguradas_cte(cte) == [("55", 1, 8, 12)]
    call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30)
    assert cte.stub.count("POST", ENVIAR_CTE) == 1


def test_inutilizacao_de_cte_do_modelo_55_nao_segura_nfe(cte_faixas):
    m = cte_faixas
    nfe_id = nfe_42(m)
    m.stub.script("POST", INUTILIZAR_CTE, Answer(close=True))
    m.stub.script("POST", TRANSMITIR, AUTORIZADA)
    v = call(m.c, "cte.inutilizar", {"modelo": 55, "serie": 1, "nIni": 40, "nFim": 45,
                                     "justificativa": "Falha do sistema ao numerar"}, timeout=30)
    assert v["status"] == "error", v
    r = call(m.c, "nfe.transmitir", nfe_id=nfe_id, timeout=30)
    assert (r["status"], m.stub.count("POST", TRANSMITIR)) == ("success", 1), (r, v)


def cte_10_em_transmissao(m):
    cte_id = cte_fixtures.completo(m)
    cte_fixtures.q(m, "UPDATE cte.cte SET transmissao_desde = now(), transmissao_dono = 'outra' WHERE id = %s", (cte_id,))


def nfe_42_em_transmissao(m):
    nfe_fixtures.q(m, "INSERT INTO nfe.transmissao_vez (idemp, idnfe, dono, desde) VALUES (1, %s, 'outra', now())",
                       (nfe_42(m),))


@pytest.mark.parametrize("documento, comando, caminho, pedido", [
    (cte_10_em_transmissao, "fiscal.inutilizar", INUTILIZAR_NFE,
     {"modelo": 57, "serie": 1, "num_inicial": 8, "num_final": 12, "motivo": "Falha do sistema ao numerar"}),
    (nfe_42_em_transmissao, "cte.inutilizar", INUTILIZAR_CTE,
     {"modelo": 55, "serie": 1, "nIni": 40, "nFim": 45, "justificativa": "Falha do sistema ao numerar"}),
], ids=["nfe-modelo-57", "cte-modelo-55"])
def test_inutilizacao_do_modelo_da_outra_familia_nao_alcanca_documento_na_sefaz(cte_faixas, documento, comando,
                                                                                caminho, pedido):
    m = cte_faixas
    documento(m)
    m.stub.script("POST", caminho, INUTILIZADA)
    r = call(m.c, comando, pedido, timeout=30)
    assert m.stub.count("POST", caminho) == 0, r


# --- a CT-e voiding and a send from two stations at once -----------------------------------


def test_inutilizacao_e_envio_de_cte_ao_mesmo_tempo_nunca_saem_os_dois(cte_faixas):
    """Two stations, at once: one sends CT-e N, the other voids N. Whichever
    comes first, the other is refused before it reaches the authority."""
    m = cte_faixas
    outro = velmar.sign_in(m.srv, m.t)
    try:
        for numero in range(100, 110):
            cte_id = cte_fixtures.completo(m, numero=numero)
            porta = Porta()
            m.stub.script("POST", INUTILIZAR_CTE, Answer(gate=porta, json=ok({"cStat": "241"}).json))
            m.stub.script("POST", ENVIAR_CTE, Answer(gate=porta, json=ok({"cStat": "999"}).json))
            antes = (m.stub.count("POST", INUTILIZAR_CTE), m.stub.count("POST", ENVIAR_CTE))
            largada = threading.Barrier(2)
            respostas = {}

            def pedir(nome, c, comando, dados):
                largada.wait()
                respostas[nome] = call(c, comando, dados, timeout=30)

            ts = [threading.Thread(target=pedir, args=("inutilizar", m.c, "cte.inutilizar",
                                                        dict(CTE_8_12, nIni=numero, nFim=numero))),
                  threading.Thread(target=pedir, args=("enviar", outro, "cte.enviar", {"id": cte_id}))]
            for t in ts:
                t.start()
            try:
                velmar.wait_until(lambda: (m.stub.count("POST", INUTILIZAR_CTE) > antes[0] or "inutilizar" in respostas)
                                  and (m.stub.count("POST", ENVIAR_CTE) > antes[1] or "enviar" in respostas),
                                  what="each request refused or at the authority")
                chegaram = (m.stub.count("POST", INUTILIZAR_CTE) - antes[0], m.stub.count("POST", ENVIAR_CTE) - antes[1])
            finally:
                porta.set()
                for t in ts:
                    t.join()
            assert sorted(chegaram) == [0, 1], (numero, chegaram, respostas)
    finally:
        outro.close()


# --- a resend taking a lapsed hold over while another station sends -----------------------


def test_cte_nao_sai_enquanto_a_mesma_inutilizacao_reenviada_esta_na_sefaz(cte_faixas):
    cte = cte_faixas
    cte_id = cte_fixtures.completo(cte)
    cte.stub.script("POST", INUTILIZAR_CTE, Answer(close=True))
    call(cte.c, "cte.inutilizar", CTE_8_12, timeout=30)
    porta = Porta()
    cte.stub.script("POST", INUTILIZAR_CTE, Answer(gate=porta, json=CTE_INUTILIZADO.json))
    cte.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    reply = {}
    t = threading.Thread(target=lambda: reply.update(call(cte.c, "cte.inutilizar", CTE_8_12, timeout=30)))
    t.start()
    outro = velmar.sign_in(cte.srv, cte.t)
    try:
        cte.stub.wait_for(2, "POST", INUTILIZAR_CTE)
        envio = call(outro, "cte.enviar", {"id": cte_id}, timeout=30)
        assert envio["status"] == "error" and "em andamento" in envio["message"], envio
        assert cte.stub.count("POST", ENVIAR_CTE) == 0
        # Nor is another voiding of its numbers sent meanwhile.
        r = call(outro, "cte.inutilizar", dict(CTE_8_12, nIni=10, nFim=20), timeout=30)
        assert r["status"] == "error" and cte.stub.count("POST", INUTILIZAR_CTE) == 2, r
    finally:
        porta.set()
        t.join()
        outro.close()
    assert reply["status"] == "success", reply
    assert seguradas_cte(cte) == []


# --- the client hanging up during a CT-e voiding ------------------------------------------


def test_cte_inutilizacao_respondida_sem_o_cliente_devolve_a_faixa(cte_faixas):
    """The client hangs up while the authority voids CT-e 8-12: the range is
    given back (the authority refuses CT-e 10 itself)."""
    cte = cte_faixas
    cte_id = cte_fixtures.completo(cte)
    porta = Porta()
    cte.stub.script("POST", INUTILIZAR_CTE, Answer(gate=porta, json=CTE_INUTILIZADO.json))
    c = velmar.sign_in(cte.srv, cte.t)
    c.send({"command": "cte.inutilizar", "token": c.token, "data": CTE_8_12})
    cte.stub.wait_for(1, "POST", INUTILIZAR_CTE)
    c.close()
    porta.set()
    cte.stub.script("POST", ENVIAR_CTE, ok({"cStat": "206", "xMotivo": "Rejeição: CT-e já está inutilizado"}))
    velmar.wait_until(lambda: call(cte.c, "cte.enviar", {"id": cte_id}, timeout=30)["message"].find(
        "em andamento") < 0, timeout=15, what="the voiding answered")
    assert cte.stub.count("POST", ENVIAR_CTE) == 1
    assert seguradas_cte(cte) == []


# --- the database cut as a hold is taken or given back -------------------------------------


def test_cte_inutilizacao_cortada_ao_devolver_a_faixa_nao_a_deixa_segura(cte_faixas, make_server):
    """The authority voided CT-e 8-12 and the database is cut as the hold is
    given back: the give-back is owed and paid by the next send, which goes
    to the authority (which refuses it itself) rather than being refused as
    if the voiding were still there."""
    cte = cte_faixas
    cte_id = cte_fixtures.completo(cte)
    cte.stub.script("POST", INUTILIZAR_CTE, CTE_INUTILIZADO)
    cte.stub.script("POST", ENVIAR_CTE, ok({"cStat": "206", "xMotivo": "Rejeição: CT-e já está inutilizado"}))
    r, seguinte = velmar.com_banco_cortado_ao_gravar(make_server, cte.t, cte.stub.url,
                                                     "DELETE FROM nfe.faixa_em_inutilizacao",
                                                     {"command": "cte.inutilizar", "data": CTE_8_12},
                                                     ("cte.enviar", {"id": cte_id}))
    assert r["status"] == "success", r
    assert cte.stub.count("POST", ENVIAR_CTE) == 1, seguinte
    assert seguradas_cte(cte) == []


VOIDINGS = [
    ("nfe.inutilizar", INUTILIZAR_NFE, INUTILIZA_40_45),
    ("cte.inutilizar", INUTILIZAR_CTE, {"serie": 1, "nIni": 40, "nFim": 45,
                                        "justificativa": "Falha do sistema ao numerar"}),
]


@pytest.mark.parametrize("comando, caminho, pedido", VOIDINGS, ids=["nfe", "cte"])
def test_inutilizacao_cortada_ao_tomar_a_faixa_nao_sai(cte_faixas, make_server, comando, caminho, pedido):
    """The database is cut before the hold is written: nothing goes to the
    authority, nothing stays held."""
    m = cte_faixas
    m.stub.script("POST", caminho, INUTILIZADA)
    r, fired, _ = cortado(make_server, m.t, m.stub.url, "INSERT INTO nfe\\.faixa_em_inutilizacao",
                          {"command": comando, "data": pedido}, then_refuse=True)
    assert fired == 1 and r["status"] == "error", r
    assert m.stub.count("POST", caminho) == 0
    assert seguradas(m) == []


@pytest.mark.parametrize("comando, caminho, pedido", VOIDINGS, ids=["nfe", "cte"])
def test_commit_da_faixa_sem_resposta_conferido_antes_de_enviar(cte_faixas, make_server, comando, caminho, pedido):
    """The hold's COMMIT runs and its reply is lost, the database reachable
    again at once: the server finds it committed, sends the voiding and
    gives the range back on its answer."""
    m = cte_faixas
    m.stub.script("POST", caminho, INUTILIZADA)
    r, fired, _ = cortado(make_server, m.t, m.stub.url, "^COMMIT$", {"command": comando, "data": pedido},
                          after="INSERT INTO nfe\\.faixa_em_inutilizacao")
    assert fired == 1 and r["status"] == "success", r
    assert m.stub.count("POST", caminho) == 1
    assert seguradas(m) == []


@pytest.mark.parametrize("comando, caminho, pedido", VOIDINGS, ids=["nfe", "cte"])
def test_commit_da_faixa_sem_resposta_e_banco_fora_nao_segura_a_faixa(cte_faixas, make_server, comando, caminho,
                                                                     pedido):
    """The hold's COMMIT runs, its reply is lost and the database refuses
    connections: the voiding is not sent. Once the database is back, a
    voiding of other numbers overlapping these goes out, as nothing of the
    first ever left."""
    m = cte_faixas
    m.stub.script("POST", caminho, INUTILIZADA)
    maior = dict(pedido, **({"num_final": 46} if comando == "nfe.inutilizar" else {"nFim": 46}))
    r, fired, seguinte = cortado(make_server, m.t, m.stub.url, "^COMMIT$", {"command": comando, "data": pedido},
                                 after="INSERT INTO nfe\\.faixa_em_inutilizacao", then_refuse=True,
                                 consulta=(comando, maior))
    assert fired == 1 and r["status"] == "error", r
    assert m.stub.count("POST", caminho) == 1, seguinte
    assert seguinte["status"] == "success", seguinte


# --- the server killed during the call, or restarted with a give-back owed -----------------


def test_servidor_morto_durante_a_inutilizacao_de_cte_segura_a_faixa(cte_faixas, make_server):
    """The server dies while the voiding of CT-e 8-12 is at the authority:
    once restarted, CT-e 10 is refused (the hold stands, then lapses), and
    only the same voiding sent again and answered frees it."""
    m = cte_faixas
    cte_id = cte_fixtures.completo(m)
    srv = make_server(for_tenant=m.t, env={"TORDIX_URL": m.stub.url})
    c = velmar.sign_in(srv, m.t)
    porta = Porta()
    m.stub.script("POST", INUTILIZAR_CTE, Answer(gate=porta, json=CTE_INUTILIZADO.json))
    m.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    c.send({"command": "cte.inutilizar", "token": c.token, "data": CTE_8_12})
    m.stub.wait_for(1, "POST", INUTILIZAR_CTE)
    srv.stop(signal.SIGKILL)
    porta.set()
    c.close()
    srv.start()
    c = velmar.sign_in(srv, m.t)
    try:
        envio = call(c, "cte.enviar", {"id": cte_id}, timeout=30)
        assert envio["status"] == "error" and "Inutilização dos números 8 a 12" in envio["message"], envio
        # Its lapse, as time would bring it.
        cte_fixtures.q(m, "UPDATE nfe.faixa_em_inutilizacao SET desde = '-infinity'")
        velmar.expect(call(c, "cte.enviar", {"id": cte_id}, timeout=30), "error", CTE_SEM_RESULTADO)
        assert m.stub.count("POST", ENVIAR_CTE) == 0
        assert call(c, "cte.inutilizar", CTE_8_12, timeout=30)["status"] == "success"
        assert seguradas_cte(m) == []
        call(c, "cte.enviar", {"id": cte_id}, timeout=30)
        assert m.stub.count("POST", ENVIAR_CTE) == 1
    finally:
        c.close()


@pytest.mark.xfail(strict=True, reason=(
    "LOW: a give-back owed (the authority answered the voiding, the database was cut as the hold went) lives only "
    "in the server's memory: restarted before paying it, the range stays held though the authority's word is "
    "known, and CT-e 10 is refused until the same voiding is sent again; the sound form keeps the debt past a "
    "restart (or records the answer with the hold, so the hold tells it was answered)"))
def test_devolucao_devida_sobrevive_ao_reinicio(cte_faixas, make_server):
    m = cte_faixas
    cte_id = cte_fixtures.completo(m)
    m.stub.script("POST", INUTILIZAR_CTE, CTE_INUTILIZADO)
    m.stub.script("POST", ENVIAR_CTE, ok({"cStat": "206", "xMotivo": "Rejeição: CT-e já está inutilizado"}))
    proxy = FaultProxy(m.t["pgport"])
    try:
        srv = make_server(for_tenant=m.t, env={"TORDIX_URL": m.stub.url}, ini={"Database": {"Port": proxy.port}})
        c = velmar.sign_in(srv, m.t)
        proxy.drop_reply("DELETE FROM nfe\\.faixa_em_inutilizacao", forward=False, then_refuse=True)
        r = c.call({"command": "cte.inutilizar", "data": CTE_8_12}, timeout=60)
        assert proxy.fired == 1 and r["status"] == "success", r
        c.close()
        srv.stop()
        proxy.clear()
        srv.start()
        c = velmar.sign_in(srv, m.t)
        try:
            envio = call(c, "cte.enviar", {"id": cte_id}, timeout=30)
        finally:
            c.close()
    finally:
        proxy.close()
    assert m.stub.count("POST", ENVIAR_CTE) == 1, envio


def test_inutilizacao_homologada_com_falha_do_servico_e_registrada(faixas):
    """The service says it failed but passes on the authority's 102 (voided,
    with its protocol): the numbers are the authority's voided ones, so the
    voiding is recorded (or the reply says it was not), never left as a plain
    failure."""
    env = faixas
    nfe_fixtures.q(env, "DELETE FROM nfe.inutilizacao")
    env.stub.script("POST", INUTILIZAR_NFE, Answer(json={"status": "error", "message": "Falha ao salvar o retorno",
                                                         "data": {"cStat": 102, "nProt": "7",
                                                                  "xMotivo": "Inutilização homologada"}}))
    r = call(env.c, "nfe.inutilizar", INUTILIZA_40_45, timeout=30)
    registro = nfe_fixtures.q(env, "SELECT num_ini, num_fin, nprot FROM nfe.inutilizacao")
    assert registro == [(40, 45, "7")] or "inutilizados pela SEFAZ" in r["message"], (r, registro)
    assert seguradas(env) == []


@pytest.mark.parametrize("familia", ["nfe", "cte"])
def test_banco_cortado_ao_caducar_a_faixa_a_mantem_segura(cte_faixas, make_server, familia):
    """No answer came back from the voiding of 40-45 and the database is cut
    as its hold is marked lapsed: once the database is back the document of
    those numbers is still refused, unsent."""
    m = cte_faixas
    if familia == "nfe":
        doc, comando, caminho, pedido = nfe_42(m), "nfe.inutilizar", INUTILIZAR_NFE, INUTILIZA_40_45
        envio, dados, saida = "nfe.transmitir", {"nfe_id": doc}, TRANSMITIR
        m.stub.script("POST", TRANSMITIR, AUTORIZADA)
    else:
        doc = cte_fixtures.completo(m, numero=42)
        comando, caminho, pedido = "cte.inutilizar", INUTILIZAR_CTE, dict(CTE_8_12, nIni=40, nFim=45)
        envio, dados, saida = "cte.enviar", {"id": doc}, ENVIAR_CTE
        m.stub.script("POST", ENVIAR_CTE, CTE_AUTORIZADO)
    m.stub.script("POST", caminho, Answer(close=True))
    r, fired, seguinte = cortado(make_server, m.t, m.stub.url, "UPDATE nfe\\.faixa_em_inutilizacao",
                                 {"command": comando, "data": pedido}, then_refuse=True, consulta=(envio, dados))
    assert fired == 1 and r["data"].get("resultado") == "desconhecido", r
    assert seguinte["status"] == "error" and "Inutilização dos números 40 a 45" in seguinte["message"], seguinte
    assert m.stub.count("POST", saida) == 0
    assert len(seguradas(m)) == 1
