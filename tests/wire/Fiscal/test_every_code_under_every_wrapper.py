"""Every code of the authority, under the service's "ok" and under its
"error", answered to every kind of fiscal call: what the document is left in
(claim or mark, situation, recorded rows) and the reply's "resultado" follow
the outcome table row of that code, whatever the wrapper. One server for the
module, a fresh document per case.

The table below is written here on its own, from the rules the documents
follow, never read from the server's code."""

import re

import pytest

import fiscal_docs as fd
import velmar
from fiscal_docs import q, sql_de
from conftest import clone_when_free
from tordix_stub import Answer, ok, servidor_fiscal

# --- the table -------------------------------------------------------------------------

CODIGOS = [100, 150, 101, 151, 155, 102, 103, 104, 105, 108, 109, 110, 128, 132, 135, 136, 204, 205, 217, 225,
           301, 302, 303, 539, 563, 573, 656, 678, 999, 1000, "sem_codigo", "ilegivel"]
INVOLUCROS = ["ok", "error"]
CASOS = [(c, w) for c in CODIGOS for w in INVOLUCROS]
IDS = [f"{c}-{w}" for c, w in CASOS]

AUTORIZA, CANCELA, DENEGA = {100, 150}, {101, 151, 155}, {110, 205, 301, 302, 303}
NADA_DECIDE = {103, 104, 105, 108, 109, 656, 678, 999}


def recusa(codigo):
    """A code from 200 to 998 that refuses the request: not the service's own failures nor "not there"."""
    return isinstance(codigo, int) and 200 <= codigo <= 998 and codigo not in NADA_DECIDE | {217}


def decisao(tipo, codigo):
    """What `codigo` decides for a call of kind `tipo`: one of "autorizada", "denegada", "duplicada",
    "recusada", "registrada", "cancelada", "encerrada", "inutilizada", "nao_consta", "desconhecida"."""
    if not isinstance(codigo, int):
        return "desconhecida"
    proprio = {
        "emissao": {**{c: "autorizada" for c in AUTORIZA}, **{c: "denegada" for c in DENEGA}, 204: "duplicada"},
        "retomada": {**{c: "autorizada" for c in AUTORIZA}, **{c: "denegada" for c in DENEGA}, 204: "duplicada"},
        "consulta": {**{c: "autorizada" for c in AUTORIZA}, **{c: "cancelada" for c in CANCELA},
                     **{c: "denegada" for c in DENEGA}, 132: "encerrada", 135: "registrada", 217: "nao_consta"},
        "cancelamento": {**{c: "registrada" for c in CANCELA}, 135: "registrada", 573: "duplicada"},
        "encerramento": {132: "registrada", 135: "registrada", 573: "duplicada"},
        "carta": {135: "registrada", 136: "registrada", 573: "duplicada"},
        "manifestacao": {135: "registrada", 136: "registrada", 573: "duplicada"},
        "inutilizacao": {102: "inutilizada", 563: "inutilizada"},
    }[tipo]
    if codigo in proprio:
        return proprio[codigo]
    if tipo == "consulta":
        return "desconhecida"  # a query the authority refused says nothing of the document
    return "recusada" if recusa(codigo) else "desconhecida"


def resposta(codigo, involucro, dados=None):
    """The service's answer: `codigo` (or none, or an unreadable body) under its "ok" or its "error"."""
    if codigo == "ilegivel":
        return Answer(body='{"status": "%s", "message": "x", "data": {"cStat": ' % involucro,
                      headers={"Content-Type": "application/json"})
    data = dict(dados or {})
    if codigo != "sem_codigo":
        data.update(cStat=codigo, xMotivo=f"Código {codigo}")
    mensagem = "Processado" if involucro == "ok" else "Falha no serviço fiscal"
    return Answer(json={"status": involucro, "message": mensagem, "data": data})


def conferir(r, estado, esperado):
    """The state a case left against the decision's: `esperado` is one state or a set of them."""
    aceitos = esperado if isinstance(esperado, set) else {esperado}
    assert estado in aceitos, (estado, esperado, r)
    desconhecido = isinstance(r.get("data"), dict) and r["data"].get("resultado") == "desconhecido"
    if estado == "marcada":
        assert r["status"] == "error" and desconhecido, r
    elif estado == "livre":
        assert r["status"] == "error" and not desconhecido, r


@pytest.fixture(scope="module")
def m(pg, migrated_template, server_binary):
    with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as s:
        q(s, "UPDATE public.empresa SET cert_base64 = 'Q0VSVA==', pwdcert = 'senha', idcsc = '000001',"
             " csc = 'CSC', operacional = 'false' WHERE cod = 1")
        yield s


@pytest.fixture
def caso(m):
    """The module's server with no stub script, no claim of an NF-e, no CT-e and no voiding holding numbers."""
    m.stub.reset()
    q(m, "DELETE FROM nfe.transmissao_vez; DELETE FROM nfe.faixa_em_inutilizacao; DELETE FROM cte.cte")
    return m




def chamar(m, command, **data):
    return velmar.call(m.c, command, data, timeout=30)


# A status query that decides nothing: what an emission asks after a duplicate keeps the document unknown.
CONSULTA_NADA = ok({"cStat": 999, "xMotivo": "Rejeição: Erro não catalogado"})

# --- emissions -------------------------------------------------------------------------

# An emission's decision and the state it leaves: "marcada" (claim kept, outcome unknown), "livre"
# (claim given back, nothing authorised), "autorizada", "denegada".
def na_emissao_consultada(tipo, codigo, involucro):
    """A CT-e's or MDF-e's emission: an authorisation the service failed around is recorded from the status
    query the emission runs at once, which here decides nothing."""
    esperado = NA_EMISSAO[decisao(tipo, codigo)]
    return {"autorizada", "marcada"} if involucro == "error" and esperado == "autorizada" else esperado


NA_EMISSAO = {"autorizada": "autorizada", "denegada": "denegada", "recusada": "livre", "desconhecida": "marcada",
              # the authority holds what it was sent: recorded authorised with it, or kept for the status query
              "duplicada": {"autorizada", "marcada"}}

NFE_TRANSMITIR, NFE_CONSULTAR = "/api/v1/fiscal/transmitir", "/api/v1/nfe/consultar"


def estado_nfe(m, nfe_id):
    situacao = q(m, "SELECT situacao FROM nfe.nfe WHERE id = %s", (nfe_id,))[0][0]
    vez = q(m, "SELECT count(*) FROM nfe.transmissao_vez WHERE idnfe = %s", (nfe_id,))[0][0]
    if vez:
        assert situacao == "Assinada", situacao
        return "marcada"
    return {"Autorizada": "autorizada", "Denegada": "denegada"}.get(situacao, "livre")


def dados_nfe():
    return {"chNFe": fd.NFE_CHAVE, "nProt": "135260000012345"}


# the NF-e and the NFC-e: one transmission, each under its command and model
MODELOS = pytest.mark.parametrize("comando,modelo", [("nfe.transmitir", "55"), ("nfce.transmitir", "65")],
                                  ids=["nfe", "nfce"])


@MODELOS
@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_nfe_transmissao(caso, codigo, involucro, comando, modelo):
    caso.stub.script("POST", NFE_TRANSMITIR, resposta(codigo, involucro, dados_nfe()))
    caso.stub.script("POST", NFE_CONSULTAR, CONSULTA_NADA)
    nfe_id = fd.nfe_assinada(sql_de(caso), mod=modelo)
    r = chamar(caso, comando, nfe_id=nfe_id)
    conferir(r, estado_nfe(caso, nfe_id), NA_EMISSAO[decisao("emissao", codigo)])


NAO_CONSTA_NFE = ok({"cStat": 217, "xMotivo": "Rejeição: NF-e não consta na base de dados da SEFAZ"})


@MODELOS
@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_nfe_retomada(caso, codigo, involucro, comando, modelo):
    """The transmission that takes over a lapsed claim (the status query answered "not there")."""
    caso.stub.script("POST", NFE_TRANSMITIR, Answer(close=True), resposta(codigo, involucro, dados_nfe()))
    caso.stub.script("POST", NFE_CONSULTAR, NAO_CONSTA_NFE, CONSULTA_NADA)
    nfe_id = fd.nfe_assinada(sql_de(caso), mod=modelo)
    assert chamar(caso, comando, nfe_id=nfe_id)["data"]["resultado"] == "desconhecido"
    r = chamar(caso, comando, nfe_id=nfe_id)
    assert caso.stub.count("POST", NFE_TRANSMITIR) == 2, r
    conferir(r, estado_nfe(caso, nfe_id), NA_EMISSAO[decisao("retomada", codigo)])


CTE_ENVIAR, CTE_CONSULTAR, CTE_GERAR = "/api/v1/cte/enviar", "/api/v1/cte/consultar", "/api/v1/cte/gerar-xml"


def estado_cte(m, cte_id):
    status, marcado = q(m, "SELECT status, transmissao_desde IS NOT NULL FROM cte.cte WHERE id = %s", (cte_id,))[0]
    if marcado:
        assert status not in ("Autorizado", "Denegado", "Rejeitado"), status
        return "marcada"
    return {"Autorizado": "autorizada", "Denegado": "denegada"}.get(status, "livre")


def cte_com_codigo(codigo, involucro):
    # the CT-e's service writes its codes as text
    return resposta(str(codigo) if isinstance(codigo, int) else codigo, involucro,
                    {"chCTe": fd.CTE_CHAVE, "nProt": "135260000000001"})


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_cte_envio(caso, codigo, involucro):
    caso.stub.script("POST", CTE_GERAR, ok({"xmlAssinado": fd.CTE_ASSINADO}))
    caso.stub.script("POST", CTE_ENVIAR, cte_com_codigo(codigo, involucro))
    caso.stub.script("POST", CTE_CONSULTAR, CONSULTA_NADA)
    q(caso, "DELETE FROM cte.cte")
    cte_id = fd.cte_completo(sql_de(caso))
    r = chamar(caso, "cte.enviar", id=cte_id)
    conferir(r, estado_cte(caso, cte_id), na_emissao_consultada("emissao", codigo, involucro))


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_cte_retomada(caso, codigo, involucro):
    caso.stub.script("POST", CTE_GERAR, ok({"xmlAssinado": fd.CTE_ASSINADO}))
    caso.stub.script("POST", CTE_ENVIAR, Answer(close=True), cte_com_codigo(codigo, involucro))
    caso.stub.script("POST", CTE_CONSULTAR, ok({"cStat": "217", "xMotivo": "Rejeição: CT-e não consta"}),
                     CONSULTA_NADA)
    q(caso, "DELETE FROM cte.cte")
    cte_id = fd.cte_completo(sql_de(caso))
    assert chamar(caso, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    r = chamar(caso, "cte.enviar", id=cte_id)
    assert caso.stub.count("POST", CTE_ENVIAR) == 2, r
    esperado = na_emissao_consultada("retomada", codigo, involucro)
    # 539 to a CT-e's resend: it goes under the key written before its first send, so the number held
    # under another key is another document's
    conferir(r, estado_cte(caso, cte_id), esperado)


MDFE_ENVIAR, MDFE_CONSULTAR = "/api/v1/mdfe/enviar", "/api/v1/mdfe/consultar"


def estado_mdfe(m, id_):
    status, marcado = q(m, "SELECT status, transmissao_desde IS NOT NULL FROM mdfe.mdfe WHERE id = %s", (id_,))[0]
    if marcado:
        assert status == "L", status
        return "marcada"
    return {"A": "autorizada", "D": "denegada"}.get(status, "livre")


def mdfe_com_codigo(codigo, involucro):
    def answer(request):
        return resposta(codigo, involucro, {"chMDFe": fd.mdfe_chave_da_descricao(request.json["ini_mdfe"]),
                                            "nProt": "158260000000001"})
    return answer


def preparar_mdfe(m):
    q(m, "DELETE FROM mdfe.mdfe_nfe")
    q(m, "DELETE FROM mdfe.mdfe")
    return fd.mdfe_rascunho(sql_de(m))


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_mdfe_envio(caso, codigo, involucro):
    caso.stub.script("POST", MDFE_ENVIAR, mdfe_com_codigo(codigo, involucro))
    caso.stub.script("POST", MDFE_CONSULTAR, CONSULTA_NADA)
    id_ = preparar_mdfe(caso)
    r = chamar(caso, "mdfe.enviar", id=id_)
    conferir(r, estado_mdfe(caso, id_), na_emissao_consultada("emissao", codigo, involucro))


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_mdfe_retomada(caso, codigo, involucro):
    caso.stub.script("POST", MDFE_ENVIAR, Answer(close=True), mdfe_com_codigo(codigo, involucro))
    caso.stub.script("POST", MDFE_CONSULTAR, ok({"cStat": 217, "xMotivo": "Rejeição: MDF-e não consta"}),
                     CONSULTA_NADA)
    id_ = preparar_mdfe(caso)
    assert chamar(caso, "mdfe.enviar", id=id_)["data"]["resultado"] == "desconhecido"
    r = chamar(caso, "mdfe.enviar", id=id_)
    assert caso.stub.count("POST", MDFE_ENVIAR) == 2, r
    esperado = na_emissao_consultada("retomada", codigo, involucro)
    if codigo == 539:
        esperado = {"autorizada", "marcada"}  # the number held under another key: the earlier send
    conferir(r, estado_mdfe(caso, id_), esperado)


# --- events: cancellations, closing, letters, voidings -----------------------------------

# What an event's answer left: "registrada" (recorded, or the reply's success where nothing is kept),
# "desconhecida" (nothing recorded, "resultado" "desconhecido"), "recusada" (nothing recorded, an error
# that is no unknown outcome), "sucesso_sem_registro" (a success with nothing recorded: never right where
# the document keeps the event).
NO_EVENTO = {"registrada": "registrada", "recusada": "recusada", "desconhecida": "desconhecida",
             # the authority holds an event of this kind already: its status query tells which
             "duplicada": "desconhecida"}


def desfecho(r, registrado):
    if registrado:
        return "registrada"
    if isinstance(r.get("data"), dict) and r["data"].get("resultado") == "desconhecido":
        assert r["status"] == "error", r
        return "desconhecida"
    return "sucesso_sem_registro" if r["status"] == "success" else "recusada"


def esperado_evento(tipo, codigo, involucro, sem_codigo_ok):
    """The event's expected state; `sem_codigo_ok` what the service's "ok" without a code is taken as."""
    if codigo == "sem_codigo" and involucro == "ok":
        return sem_codigo_ok
    return NO_EVENTO.get(decisao(tipo, codigo), decisao(tipo, codigo))


NFE_CANCELAR = "/api/v1/nfe/cancelar"


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_nfe_cancelamento(caso, codigo, involucro):
    caso.stub.script("POST", NFE_CANCELAR, resposta(codigo, involucro, {"chNFe": fd.NFE_CHAVE, "nProt": "1352"}))
    nfe_id = fd.nfe_assinada(sql_de(caso), situacao="Autorizada", idnfe=fd.NFE_CHAVE, nprot="135260000012345")
    r = chamar(caso, "nfe.cancelar", nfe_id=nfe_id, motivo="Cliente desistiu da compra")
    (situacao,) = q(caso, "SELECT situacao FROM nfe.nfe WHERE id = %s", (nfe_id,))[0]
    assert situacao in ("Autorizada", "Cancelada"), situacao
    conferir_evento(r, desfecho(r, situacao == "Cancelada"), esperado_evento("cancelamento", codigo, involucro,
                                                                             "desconhecida"))


def conferir_evento(r, estado, esperado):
    aceitos = esperado if isinstance(esperado, set) else {esperado}
    assert estado in aceitos, (estado, esperado, r)


CTE_CANCELAR, CTE_CCE, CTE_INUTILIZAR = "/api/v1/cte/cancelar", "/api/v1/cte/cce", "/api/v1/cte/inutilizar"


def cte_autorizado(m):
    q(m, "DELETE FROM cte.cte")
    return fd.cte_completo(sql_de(m), status="Autorizado", situacao=2, chave_acesso=fd.CTE_CHAVE,
                           protocolo_autorizacao="135260000000001")


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_cte_cancelamento(caso, codigo, involucro):
    caso.stub.script("POST", CTE_CANCELAR, cte_com_codigo(codigo, involucro))
    cte_id = cte_autorizado(caso)
    r = chamar(caso, "cte.cancelar", id=cte_id, justificativa="Cliente desistiu do frete")
    (status,) = q(caso, "SELECT status FROM cte.cte WHERE id = %s", (cte_id,))[0]
    assert status in ("Autorizado", "Cancelado"), status
    conferir_evento(r, desfecho(r, status == "Cancelado"), esperado_evento("cancelamento", codigo, involucro,
                                                                           "registrada"))


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_cte_carta_de_correcao(caso, codigo, involucro):
    caso.stub.script("POST", CTE_CCE, cte_com_codigo(codigo, involucro))
    cte_id = cte_autorizado(caso)
    r = chamar(caso, "cte.cce", id=cte_id, chave=fd.CTE_CHAVE, nseq_evento=1,
               correcoes=[{"grupo": "ide", "campo": "xObs", "valor": "Nova observação"}])
    esperado = esperado_evento("carta", codigo, involucro, "registrada")
    if codigo == 573:
        esperado = "recusada"  # the CT-e's letters keep no sequence here: another letter holds it
    # nothing is kept of a CT-e's letter: its success is its record
    conferir_evento(r, desfecho(r, r["status"] == "success"), esperado)


def faixas_cte(m):
    return q(m, "SELECT num_ini, num_fin FROM nfe.faixa_em_inutilizacao WHERE mod = '57'")


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_cte_inutilizacao(caso, codigo, involucro):
    q(caso, "DELETE FROM nfe.faixa_em_inutilizacao")
    caso.stub.script("POST", CTE_INUTILIZAR, cte_com_codigo(codigo, involucro))
    r = chamar(caso, "cte.inutilizar", serie=1, nIni=8, nFim=12, justificativa="Falha do sistema ao numerar")
    seguradas = faixas_cte(caso)
    if seguradas:
        assert seguradas == [(8, 12)], seguradas
        estado = "marcada"
    else:
        estado = {"registrada": "inutilizada", "sucesso_sem_registro": "inutilizada", "recusada": "livre",
                  "desconhecida": "solta_sem_resultado"}[desfecho(r, False)]
    conferir(r, estado, NA_INUTILIZACAO[esperado_evento("inutilizacao", codigo, involucro, "inutilizada")])


# A voiding's decision and the state it leaves: recorded (NF-e) or answered voided, the hold given back
# ("livre") or kept with the outcome unknown ("marcada").
NA_INUTILIZACAO = {"inutilizada": "inutilizada", "recusada": "livre", "desconhecida": "marcada"}


NFE_INUTILIZAR = "/api/v1/nfe/inutilizar"


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_nfe_inutilizacao(caso, codigo, involucro):
    q(caso, "DELETE FROM nfe.faixa_em_inutilizacao; DELETE FROM nfe.inutilizacao")
    caso.stub.script("POST", NFE_INUTILIZAR, resposta(codigo, involucro, {"nProt": "2"}))
    r = chamar(caso, "nfe.inutilizar", serie=1, num_inicial=40, num_final=45, motivo="Falha do sistema ao numerar")
    seguradas = q(caso, "SELECT num_ini, num_fin FROM nfe.faixa_em_inutilizacao")
    gravadas = q(caso, "SELECT num_ini, num_fin FROM nfe.inutilizacao")
    if gravadas:
        assert (gravadas, seguradas, r["status"]) == ([(40, 45)], [], "success"), r
        estado = "inutilizada"
    elif seguradas:
        assert seguradas == [(40, 45)], seguradas
        estado = "marcada"
    else:
        estado = "livre"
    conferir(r, estado, NA_INUTILIZACAO[esperado_evento("inutilizacao", codigo, involucro, "inutilizada")])


MDFE_CANCELAR, MDFE_ENCERRAR = "/api/v1/mdfe/cancelar", "/api/v1/mdfe/encerrar"


def mdfe_autorizado(m):
    id_ = preparar_mdfe(m)
    q(m, "UPDATE mdfe.mdfe SET status = 'A', situacao = 'AUTORIZADO', chavemdfe = %s, chmdfe = %s,"
         " protocolo = '158260000000001' WHERE id = %s", (fd.MDFE_CHAVE, fd.MDFE_CHAVE, id_))
    return id_


@pytest.mark.parametrize("evento,caminho,comando,tipo,registrado", [
    ("cancelamento", MDFE_CANCELAR, "mdfe.cancelar", "cancelamento", "CANCELADO"),
    ("encerramento", MDFE_ENCERRAR, "mdfe.encerrar", "encerramento", "ENCERRADO"),
])
@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_mdfe_evento(caso, codigo, involucro, evento, caminho, comando, tipo, registrado):
    caso.stub.script("POST", caminho, resposta(codigo, involucro, {"chMDFe": fd.MDFE_CHAVE, "nProt": "1"}))
    id_ = mdfe_autorizado(caso)
    r = chamar(caso, comando, id=id_, justificativa="Viagem desfeita pelo cliente", c_mun="5103403",
               dt_enc="2026-12-14")
    (situacao,) = q(caso, "SELECT situacao FROM mdfe.mdfe WHERE id = %s", (id_,))[0]
    sem_codigo_ok = "registrada" if evento == "cancelamento" else "desconhecida"
    conferir_evento(r, desfecho(r, situacao == registrado), esperado_evento(tipo, codigo, involucro, sem_codigo_ok))


NFE_CCE = "/api/v1/nfe/cce"


def nfe_autorizada(m):
    return fd.nfe_assinada(sql_de(m), situacao="Autorizada", idnfe=fd.NFE_CHAVE, nprot="135260000012345")


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_nfe_carta_de_correcao(caso, codigo, involucro):
    # 573: the authority holds a letter under the sequence; its status query lists none of them
    caso.stub.script("POST", NFE_CCE, resposta(codigo, involucro, {"dhEvento": "14/12/2026 10:00:00"}),
                     ok({"cStat": 135, "xMotivo": "Evento registrado", "dhEvento": "14/12/2026 10:00:00"}))
    caso.stub.script("POST", NFE_CONSULTAR, CONSULTA_NADA)
    nfe_id = nfe_autorizada(caso)
    r = chamar(caso, "nfe.cce", nfe_id=nfe_id, correcao="Endereço do destinatário: Rua Nova, 10", nseq_evento=0)
    linhas = q(caso, "SELECT num_evento, status FROM nfe.cce WHERE idnfe = %s ORDER BY num_evento", (nfe_id,))
    if codigo == 573:
        # the authority's letter keeps sequence 1; this one goes under sequence 2
        assert linhas[0][0] == 1 and linhas[0][1] != "PENDENTE", (linhas, r)
        assert linhas[1:] == [(2, "135")] and r["status"] == "success", (linhas, r)
        return
    if not linhas:
        estado = desfecho(r, False)
    else:
        assert len(linhas) == 1 and linhas[0][0] == 1, linhas
        estado = "desconhecida" if linhas[0][1] == "PENDENTE" else "registrada"
        if estado == "desconhecida":
            assert r["status"] == "error" and r["data"].get("pendente") is True, r
    conferir_evento(r, estado, esperado_evento("carta", codigo, involucro, "desconhecida"))


MANIFESTACAO = "/api/v1/nfe/manifestacao"
NFE_DE_FORA = fd.chave("3526011122233300018155001000001238100001238")


@pytest.mark.parametrize("comando,pedido", [("nfeentrada.manifestar", {"tp_evento": "210200"}),
                                            ("nfeentrada.enviar_ciencia", {})], ids=["manifestar", "ciencia"])
@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_manifestacao(caso, codigo, involucro, comando, pedido):
    q(caso, "DELETE FROM nfe.manifestacoes_enviadas")
    caso.stub.script("POST", MANIFESTACAO, resposta(codigo, involucro, {"nProt": "1"}))
    r = chamar(caso, comando, chave=NFE_DE_FORA, **pedido)
    gravadas = q(caso, "SELECT status_retorno FROM nfe.manifestacoes_enviadas")
    esperado = esperado_evento("manifestacao", codigo, involucro, "desconhecida")
    if codigo == 573:
        esperado = "registrada" if comando == "nfeentrada.manifestar" else "sucesso_sem_registro"
    conferir_evento(r, desfecho(r, bool(gravadas)), esperado)


# --- status queries --------------------------------------------------------------------

# A status query of a document whose claim lapsed (its send's answer was lost): "autorizada",
# "denegada", "cancelada" settle it; anything else keeps it.
NA_CONSULTA = {"autorizada": "autorizada", "denegada": "denegada", "cancelada": "cancelada",
               "encerrada": "marcada", "registrada": "marcada", "nao_consta": "marcada", "desconhecida": "marcada"}


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_nfe_consulta(caso, codigo, involucro):
    caso.stub.script("POST", NFE_TRANSMITIR, Answer(close=True))
    caso.stub.script("POST", NFE_CONSULTAR, resposta(codigo, involucro, dados_nfe()))
    nfe_id = fd.nfe_assinada(sql_de(caso))
    assert chamar(caso, "nfe.transmitir", nfe_id=nfe_id)["data"]["resultado"] == "desconhecido"
    r = chamar(caso, "nfe.atualizar_status", nfe_id=nfe_id)
    situacao = q(caso, "SELECT situacao FROM nfe.nfe WHERE id = %s", (nfe_id,))[0][0]
    vez = q(caso, "SELECT count(*) FROM nfe.transmissao_vez WHERE idnfe = %s", (nfe_id,))[0][0]
    estado = "marcada" if vez else {"Autorizada": "autorizada", "Denegada": "denegada",
                                    "Cancelada": "cancelada"}.get(situacao, "livre:" + situacao)
    if vez:
        assert situacao == "Assinada", (situacao, r)
        assert r["status"] == "error" and r["data"].get("resultado") == "desconhecido", r
    assert estado == NA_CONSULTA[decisao("consulta", codigo)], (estado, r)


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_cte_consulta(caso, codigo, involucro):
    caso.stub.script("POST", CTE_GERAR, ok({"xmlAssinado": fd.CTE_ASSINADO}))
    caso.stub.script("POST", CTE_ENVIAR, Answer(close=True))
    caso.stub.script("POST", CTE_CONSULTAR, cte_com_codigo(codigo, involucro))
    q(caso, "DELETE FROM cte.cte")
    cte_id = fd.cte_completo(sql_de(caso))
    assert chamar(caso, "cte.enviar", id=cte_id)["data"]["resultado"] == "desconhecido"
    r = chamar(caso, "cte.consultar", id=cte_id)
    status, marcado = q(caso, "SELECT status, transmissao_desde IS NOT NULL FROM cte.cte WHERE id = %s", (cte_id,))[0]
    estado = "marcada" if marcado else {"Autorizado": "autorizada", "Denegado": "denegada",
                                        "Cancelado": "cancelada"}.get(status, "livre:" + status)
    if marcado:
        assert r["status"] == "error" and r["data"].get("resultado") == "desconhecido", r
    assert estado == NA_CONSULTA[decisao("consulta", codigo)], (estado, r)


@pytest.mark.parametrize("codigo,involucro", CASOS, ids=IDS)
def test_mdfe_consulta(caso, codigo, involucro):
    caso.stub.script("POST", MDFE_ENVIAR, Answer(close=True))
    chave = {}

    def consulta(request):
        return resposta(codigo, involucro, {"chMDFe": chave["v"], "nProt": "158260000000001"})
    caso.stub.script("POST", MDFE_CONSULTAR, consulta)
    id_ = preparar_mdfe(caso)
    assert chamar(caso, "mdfe.enviar", id=id_)["data"]["resultado"] == "desconhecido"
    chave["v"] = fd.mdfe_chave_da_descricao(caso.stub.last("POST", MDFE_ENVIAR).json["ini_mdfe"])
    r = chamar(caso, "mdfe.consultar", id=id_)
    status, situacao, marcado = q(caso, "SELECT status, situacao, transmissao_desde IS NOT NULL FROM mdfe.mdfe"
                                        " WHERE id = %s", (id_,))[0]
    estado = "marcada" if marcado else {"A": "autorizada", "D": "denegada", "F": "encerrada"}.get(status,
                                                                                             "livre:" + status)
    if estado == "autorizada" and situacao in ("CANCELADO", "ENCERRADO"):
        estado = "cancelada" if situacao == "CANCELADO" else "encerrada"
    if marcado:
        assert r["status"] == "error" and r["data"].get("resultado") == "desconhecido", r
    esperado = NA_CONSULTA[decisao("consulta", codigo)]
    if codigo == 132:
        esperado = "encerrada"  # a manifest's status query: closed
    if codigo == 135:
        esperado = {"encerrada", "marcada"}  # a manifest's event: its closing
    assert estado in (esperado if isinstance(esperado, set) else {esperado}), (estado, r)
