"""Module "cobranca": bank billing slips generated, registered, queried and
cancelled through the Tordix stub, and the remittance batches of an account.

One private copy of the migrated tenant, one stub and one server whose
TORDIX_URL is that stub, signed in to company 1; every test starts without
slips, batches or the titles, customers and accounts it made.
"""

import json
import threading
from types import SimpleNamespace

import pytest

import velmar
from conftest import clone_when_free
from tordix_stub import Answer, TordixStub, ok
from velmar import call, expect

GERAR, REGISTRAR = "/api/v1/boleto/gerar", "/api/v1/boleto/registrar"
CONSULTAR, CANCELAR = "/api/v1/boleto/consultar", "/api/v1/boleto/cancelar"
GERADO = {"linhaDigitavel": "23790.12345 6", "codigoBarras": "2379000000", "nossoNumero": "NN-9",
          "pdfBase64": "JVBERi0x"}


@pytest.fixture(scope="module")
def cob_env(pg, migrated_template, server_binary):
    t = clone_when_free(pg, migrated_template)
    stub = TordixStub()
    velmar.sql(t, "UPDATE public.empresa SET fantazia = ' Loja Velmar ', nome = 'Velmar Ltda',"
                  " cnpj = ' 12.345.678/0001-90 ', ender = 'Rua A', numero = NULL, bairro = 'Centro',"
                  " cidade = 'Curitiba', cep = '80000-000', uf = 'PR', tel = '4133334444' WHERE cod = 1")
    srv = velmar.server_for(t, binary=server_binary, env={"TORDIX_URL": stub.url})
    srv.start()
    c = velmar.sign_in(srv, t)
    yield SimpleNamespace(c=c, srv=srv, stub=stub, tenant=t)
    c.close()
    srv.cleanup()
    stub.close()
    velmar.drop_tenant(pg, t)


@pytest.fixture
def env(cob_env):
    cob_env.stub.reset()
    for statement in ("DELETE FROM financeiro.cobranca_remessa_item", "DELETE FROM financeiro.cobranca_remessa",
                      "DELETE FROM financeiro.cobranca_bancaria",
                      "DELETE FROM financeiro.tb001 WHERE histcmp LIKE 'cobteste%'",
                      "DELETE FROM financeiro.tb002 WHERE nome LIKE 'cobteste%'",
                      "DELETE FROM geral.clientes WHERE nome LIKE 'cobteste%'"):
        velmar.sql(cob_env.tenant, statement)
    return cob_env


def db(env, statement, args=None):
    return velmar.sql(env.tenant, statement, args)


def insert(env, table, cols):
    names = ", ".join(cols)
    marks = ", ".join(["%s"] * len(cols))
    key = "cod" if table == "geral.clientes" else "id"
    return db(env, f"INSERT INTO {table} ({names}) VALUES ({marks}) RETURNING {key}", tuple(cols.values()))[0][0]


def conta(env, **cols):
    base = dict(idemp=1, nome="cobteste banco", ativo=True, boleto_habilitado=True, cobbanco=3, cobag="1234",
                cobagdig="5", cobcnt="67890", cobcntdig="1", cobcarteira="109", cobcarteiravariacao="019",
                cobcodcedente="CED1", cobconvenio="778899", coblocalpgto="Pagavel em qualquer banco",
                cobinst="Nao receber apos 30 dias", cobaceite="S", cobespdoc="DM", cobpercjuros="2,5",
                cobmulta="2", cobdiasprotsto="3", ultnumremessa=None)
    base.update(cols)
    return insert(env, "financeiro.tb002", base)


def cliente(env, **cols):
    base = dict(nome="cobteste Cliente Um", nomebol="Cliente Boleto", cgc="12.345.678/0001-90", cpf="",
                endrco="Rua B\nFundos", numend=45, compend="Sala 2", bairro="Batel", nomemun="Curitiba", uf="PR",
                cep="80420-000", email="c@x.com", fone="4130000000", fone2="")
    base.update(cols)
    return insert(env, "geral.clientes", base)


def titulo(env, idfav=None, **cols):
    base = dict(idemp=1, tiplnc="C", tipfav="C", idfav=idfav, status="A", vlr=1234.5, vlrsld=1234.5,
                dtavnc="2026-03-10", dtaemiss="2026-03-01", ndoc="NF-77", histcmp="cobteste Venda", prc=1, totprc=3)
    base.update(cols)
    return insert(env, "financeiro.tb001", base)


def preparar(env, idtitulo, idconta):
    r = call(env.c, "cobranca.preparar", idtitulo=idtitulo, idconta=idconta)
    assert r["status"] == "success", r
    return r["data"]["id"]


def slip(env, cid):
    return db(env, "SELECT status, idconta, mensagem_erro, nosso_numero, linha_digitavel, pdf_base64, situacao_banco,"
                   " protocolo_externo FROM financeiro.cobranca_bancaria WHERE id = %s", (cid,))[0]


def set_status(env, cid, status):
    db(env, "UPDATE financeiro.cobranca_bancaria SET status = %s WHERE id = %s", (status, cid))


def gerar_ok(env, cid, data=None):
    env.stub.script("POST", GERAR, ok({"message": "Boleto gerado", "raw": "R1", "data": data or GERADO}))
    return call(env.c, "cobranca.solicitardocumento", id=cid)


# --------------------------------------------------------------------- slips


def test_disponiveis_and_preparar(env):
    cli = cliente(env)
    tit = titulo(env, cli)
    pago = titulo(env, cli, status="Q")
    pagar = titulo(env, cli, tiplnc="D")
    ok_conta = conta(env)
    other = conta(env, nome="cobteste outro")
    off = conta(env, nome="cobteste sem boleto", boleto_habilitado=False)
    inactive = conta(env, nome="cobteste inativa", ativo=False)

    ids = [i["id"] for i in call(env.c, "cobranca.titulosdisponiveis")["data"]["items"]]
    assert tit in ids and pago not in ids and pagar not in ids

    for idtitulo, idconta, message in [
        (0, ok_conta, "Título e conta financeira são obrigatórios"),
        (tit, 0, "Título e conta financeira são obrigatórios"),
        (tit, off, "Título ou conta inválidos para cobrança"),
        (tit, inactive, "Título ou conta inválidos para cobrança"),
        (pago, ok_conta, "Título ou conta inválidos para cobrança"),
        (pagar, ok_conta, "Título ou conta inválidos para cobrança"),
    ]:
        expect(call(env.c, "cobranca.preparar", idtitulo=idtitulo, idconta=idconta), "error",
               "Erro ao preparar cobrança: " + message)

    r = call(env.c, "cobranca.preparar", idtitulo=tit, idconta=ok_conta)
    expect(r, "success", "Cobrança preparada")
    cid = r["data"]["id"]
    row = db(env, "SELECT status, ambiente, modalidade, numero_documento, valor::text, data_vencimento::text"
                  " FROM financeiro.cobranca_bancaria WHERE id = %s", (cid,))[0]
    assert row == ("RASCUNHO", "HOMOLOGACAO", "CNAB_MANUAL", "NF-77", "1234.50", "2026-03-10")
    assert tit not in [i["id"] for i in call(env.c, "cobranca.titulosdisponiveis")["data"]["items"]]

    # A second preparation only moves the slip to the other account.
    set_status(env, cid, "GERADA")
    expect(call(env.c, "cobranca.preparar", idtitulo=tit, idconta=other), "success", "Cobrança preparada",
           {"id": cid})
    assert slip(env, cid)[:2] == ("GERADA", other)


def test_listar_filters_are_bound(env):
    cli = cliente(env, nome="cobteste O'Brien")
    a = preparar(env, titulo(env, cli, ndoc="X-1"), conta(env))
    b = preparar(env, titulo(env, cli, ndoc="Y-2"), conta(env, nome="cobteste b"))
    set_status(env, a, "REJEITADA")
    r = call(env.c, "cobranca.listar")
    assert r["status"] == "success", r
    assert [i["id"] for i in r["data"]["items"]] == [a, b] and r["data"]["total"] == 2
    item = r["data"]["items"][0]
    assert list(item)[:5] == ["id", "idemp", "idtitulo", "idconta", "status"]
    assert list(item)[-6:] == ["pdf_disponivel", "ndoc", "prc", "totprc", "cliente", "conta"]
    assert item["pdf_disponivel"] is False and item["cliente"] == "cobteste O'Brien"
    for filters, expected in [({"status": " rascunho "}, [b]), ({"busca": "o'brien"}, [a, b]),
                              ({"busca": "Y-2"}, [b]), ({"busca": "' OR 1=1 --"}, [])]:
        got = call(env.c, "cobranca.listar", filters)
        assert [i["id"] for i in got["data"]["items"]] == expected, (filters, got)


INI = (
    "[Cedente]\r\nCNPJCPF=12.345.678/0001-90\r\nNome=Loja Velmar\r\nLogradouro=Rua A\r\nNumero=0\r\n"
    "Bairro=Centro\r\nCidade=Curitiba\r\nCEP=80000-000\r\nUF=PR\r\nTelefone=4133334444\r\nTipoPessoa=1\r\n"
    "RespEmis=0\r\nCodigoCedente=CED1\r\nConvenio=778899\r\nModalidade=109\r\nCaracTitulo=0\r\n"
    "[Conta]\r\nAgencia=1234\r\nDigitoAgencia=5\r\nConta=67890\r\nDigitoConta=1\r\n"
    "[Banco]\r\nNumero=003\r\n"
    "[Titulo1]\r\nNumeroDocumento={id}\r\nNossoNumero={nn}\r\nCarteira=109\r\nCarteiraVariacao=019\r\n"
    "DataDocumento=01/03/2026\r\nDataProcessamento=01/03/2026\r\nSeuNumero=NF-77\r\nVencimento=10/03/2026\r\n"
    "ValorDocumento=1234.50\r\nAceite=S\r\nEspecieDoc=DM\r\nLocalPagamento=Pagavel em qualquer banco\r\n"
    "Instrucao1=Nao receber apos 30 dias\r\nPercentualMoraJuros=2.5000\r\nValorMoraJuros=1.03\r\n"
    "DataMoraJuros=11/03/2026\r\nPercentualMulta=2.0000\r\nDataMulta=11/03/2026\r\nDataProtesto=13/03/2026\r\n"
    "Mensagem=N Doc: NF-77|cobteste Venda|Nao receber apos 30 dias|Apos o vencimento cobrar juros de 2.50%"
    " (1.03 por dia).\r\n"
    "Sacado.NomeSacado=Cliente Boleto\r\nSacado.CNPJCPF=12.345.678/0001-90\r\nSacado.Pessoa=1\r\n"
    "Sacado.Logradouro=Rua B|Fundos\r\nSacado.Numero=45\r\nSacado.Complemento=Sala 2\r\nSacado.Bairro=Batel\r\n"
    "Sacado.Cidade=Curitiba\r\nSacado.UF=PR\r\nSacado.CEP=80420-000\r\nSacado.Email=c@x.com\r\n"
    "Sacado.Fone=4130000000\r\n")


def sent_ini(env, cid):
    r = gerar_ok(env, cid)
    assert r["status"] == "success", r
    body = env.stub.last("POST", GERAR).json
    assert body["ambiente"] == 2
    return body["ini_titulo"]


def test_ini_golden_text(env):
    tit = titulo(env, cliente(env))
    cid = preparar(env, tit, conta(env))
    assert sent_ini(env, cid) == INI.format(id=tit, nn=f"{tit:07d}")


@pytest.mark.parametrize("banco,convenio,expected", [
    (3, "", "{id:07d}"), (11, "", "{id:05d}"), (0, "", "{id:011d}"), (8, "AG55", "AG55{id}"), (8, None, "{id}"),
])
def test_ini_nosso_numero(env, banco, convenio, expected):
    tit = titulo(env, cliente(env))
    cid = preparar(env, tit, conta(env, cobbanco=banco, cobconvenio=convenio))
    assert f"\r\nNossoNumero={expected.format(id=tit)}\r\n" in sent_ini(env, cid)


def test_ini_without_interest_fine_protest_or_customer(env):
    tit = titulo(env, None, tipfav="F", vlrsld=-80, ndoc=None)
    cid = preparar(env, tit, conta(env, cobpercjuros="", cobmulta=None, cobdiasprotsto="-2", banco_codigo="237",
                                   cobbanco=1))
    ini = sent_ini(env, cid)
    for absent in ("DataMoraJuros=", "DataMulta=", "DataProtesto="):
        assert absent not in ini
    for line in ("PercentualMoraJuros=0.0000", "ValorMoraJuros=0.00", "PercentualMulta=0.0000", "ValorDocumento=80.00",
                 "Modalidade=019", "[Banco]\r\nNumero=237", "Mensagem=N Doc: |cobteste Venda|Nao receber apos 30 dias",
                 "Sacado.NomeSacado=\r\nSacado.CNPJCPF=\r\nSacado.Pessoa=0\r\nSacado.Logradouro=\r\nSacado.Numero=0"):
        assert "\r\n" + line + "\r\n" in ini, line


def test_ini_person_payer_and_missing_company_data(env):
    tit = titulo(env, cliente(env, cgc="", cpf="123.456.789-01", nomebol="", fone2="4199999999"))
    cid = preparar(env, tit, conta(env))
    ini = sent_ini(env, cid)
    for line in ("Sacado.NomeSacado=cobteste Cliente Um", "Sacado.CNPJCPF=123.456.789-01", "Sacado.Pessoa=0",
                 "Sacado.Fone=4199999999"):
        assert "\r\n" + line + "\r\n" in ini, line
    try:
        db(env, "UPDATE public.empresa SET fantazia = ' ', nome = '' WHERE cod = 1")
        set_status(env, cid, "RASCUNHO")
        expect(call(env.c, "cobranca.solicitardocumento", id=cid), "error",
               "Nome do cedente não cadastrado nos dados da empresa")
        assert slip(env, cid)[0] == "REJEITADA"
    finally:
        db(env, "UPDATE public.empresa SET fantazia = ' Loja Velmar ', nome = 'Velmar Ltda' WHERE cod = 1")


def test_gerar_registrar_consultar_cancelar(env):
    tit = titulo(env, cliente(env))
    cid = preparar(env, tit, conta(env, cobranca_ambiente="PRODUCAO"))
    expect(call(env.c, "cobranca.pdf", id=cid), "error", "PDF do boleto ainda não foi gerado")

    expect(gerar_ok(env, cid), "success", "Boleto gerado", {"id": cid, "pdf_base64": "JVBERi0x"})
    assert env.stub.last("POST", GERAR).json["ambiente"] == 1
    assert slip(env, cid)[:6] == ("GERADA", slip(env, cid)[1], None, "NN-9", "23790.12345 6", "JVBERi0x")
    assert db(env, "SELECT nosso_numero_boleto FROM financeiro.tb001 WHERE id = %s", (tit,))[0][0] == "NN-9"
    expect(call(env.c, "cobranca.pdf", id=cid), "success", "",
           {"pdf_base64": "JVBERi0x", "linha_digitavel": "23790.12345 6", "codigo_barras": "2379000000",
            "nosso_numero": "NN-9"})

    env.stub.script("POST", REGISTRAR, ok({"message": "Registrado", "data": {"nossoNumero": ""}}))
    expect(call(env.c, "cobranca.registrar", id=cid), "success", "Registrado", {"id": cid})
    assert slip(env, cid)[0] == "REGISTRADA" and slip(env, cid)[3] == "NN-9" and slip(env, cid)[7] == "Registrado"

    env.stub.script("POST", CONSULTAR, ok({"message": "Em aberto no banco"}))
    expect(call(env.c, "cobranca.consultar", id=cid), "success", "Em aberto no banco", {"id": cid})
    assert slip(env, cid)[0] == "REGISTRADA" and slip(env, cid)[6] == "Em aberto no banco"

    env.stub.script("POST", CANCELAR, ok({"message": "Baixado"}))
    expect(call(env.c, "cobranca.cancelar", id=cid), "success", "Baixado", {"id": cid})
    assert slip(env, cid)[0] == "CANCELADA" and env.stub.count("POST", CANCELAR) == 1
    expect(call(env.c, "cobranca.cancelar", id=cid), "error", "Cobrança não pode ser cancelada")


@pytest.mark.parametrize("answer,message", [
    (ok({"message": "Sem PDF", "data": dict(GERADO, pdfBase64="")}), "O Tordix não retornou o PDF do boleto: Sem PDF"),
    (Answer(json={"status": "error", "message": "Convênio inválido"}), "Convênio inválido"),
    (Answer(status=500, json={"status": "error", "message": "falha interna"}), "Tordix HTTP 500: falha interna"),
])
def test_gerar_failures_reject(env, answer, message):
    cid = preparar(env, titulo(env, cliente(env)), conta(env))
    env.stub.script("POST", GERAR, answer)
    expect(call(env.c, "cobranca.solicitardocumento", id=cid), "error", message)
    assert slip(env, cid)[0] == "REJEITADA" and slip(env, cid)[2] == message


def test_gerar_closed_connection_rejects(env):
    cid = preparar(env, titulo(env, cliente(env)), conta(env))
    env.stub.script("POST", GERAR, Answer(close=True))
    r = call(env.c, "cobranca.solicitardocumento", id=cid, timeout=30)
    assert r["status"] == "error" and r["message"], r
    assert slip(env, cid)[0] == "REJEITADA"


def test_service_failure_outside_generation_keeps_state(env):
    cid = preparar(env, titulo(env, cliente(env)), conta(env))
    set_status(env, cid, "GERADA")
    env.stub.script("POST", CONSULTAR, Answer(json={"status": "error", "message": "fora do ar"}))
    expect(call(env.c, "cobranca.consultar", id=cid), "error", "fora do ar")
    assert slip(env, cid)[0] == "GERADA" and slip(env, cid)[2] == "fora do ar"


def test_states_of_generation_confirmation_and_local_cancel(env):
    cid = preparar(env, titulo(env, cliente(env)), conta(env))
    for status in ("PENDENTE_GERACAO", "REGISTRADA", "PAGA", "CANCELADA"):
        set_status(env, cid, status)
        expect(call(env.c, "cobranca.solicitardocumento", id=cid), "error", "Cobrança não pode ser gerada neste estado")
    assert env.stub.count("POST", GERAR) == 0

    for status in ("RASCUNHO", "GERADA"):
        set_status(env, cid, status)
        expect(call(env.c, "cobranca.confirmardocumento", id=cid, sucesso=True), "error", "Cobrança não aguarda retorno")
    set_status(env, cid, "PENDENTE_GERACAO")
    expect(call(env.c, "cobranca.confirmardocumento", id=cid, sucesso=True, nosso_numero="77", linha_digitavel="L",
                codigo_barras="B", protocolo="P"), "success", "Retorno do boleto registrado")
    assert slip(env, cid)[0] == "GERADA" and slip(env, cid)[3] == "77" and slip(env, cid)[7] == "P"
    set_status(env, cid, "PENDENTE_GERACAO")
    expect(call(env.c, "cobranca.confirmardocumento", id=cid, erro="recusado"), "success", "Retorno do boleto registrado")
    assert slip(env, cid)[0] == "REJEITADA" and slip(env, cid)[2] == "recusado"

    set_status(env, cid, "GERADA")
    expect(call(env.c, "cobranca.cancelar", id=cid), "success", "Cobrança cancelada")
    assert slip(env, cid)[0] == "CANCELADA" and env.stub.count("POST", CANCELAR) == 0
    set_status(env, cid, "PAGA")
    expect(call(env.c, "cobranca.cancelar", id=cid), "error", "Cobrança não pode ser cancelada")
    expect(call(env.c, "cobranca.cancelar", id=999999), "error", "Cobrança não pode ser cancelada")


def test_unknown_command(env):
    expect(call(env.c, "cobranca.Apagar"), "invalid_command", "Comando de cobrança não reconhecido: cobranca.Apagar")


# --------------------------------------------------------------------- batches


def generated(env, idconta, status="GERADA", valor=100):
    cid = preparar(env, titulo(env, cliente(env), vlrsld=valor), idconta)
    set_status(env, cid, status)
    return cid


def counter(env, idconta):
    return db(env, "SELECT ultnumremessa FROM financeiro.tb002 WHERE id = %s", (idconta,))[0][0]


def test_criarremessa_numbers_items_and_refusals(env):
    acc = conta(env, coblayoutremss="400")
    other = conta(env, nome="cobteste outra")
    a, b = generated(env, acc, valor=100), generated(env, acc, "REGISTRADA", valor=50.25)
    draft = generated(env, acc, "RASCUNHO")
    foreign = generated(env, other)

    r = call(env.c, "cobranca.criarremessa", idconta=acc, ids=f" {a}, {b},{draft}, {foreign}")
    expect(r, "success", "Lote de remessa criado")
    row = db(env, "SELECT numero, layout_cnab, status, quantidade, valor_total::text FROM financeiro.cobranca_remessa"
                  " WHERE id = %s", (r["data"]["id"],))[0]
    assert row == (1, "400", "EM_PREPARACAO", 2, "150.25")
    empty = call(env.c, "cobranca.criarremessa", idconta=acc, ids=f"{draft},{foreign}")["data"]["id"]
    assert db(env, "SELECT numero, quantidade FROM financeiro.cobranca_remessa WHERE id = %s", (empty,))[0] == (2, 0)
    expect(call(env.c, "cobranca.solicitarremessa", id=empty), "error", "Remessa vazia ou em estado inválido")

    for data, message in [({"idconta": acc, "ids": "12, 15,x"}, "Lista de cobranças inválida"),
                          ({"idconta": acc, "ids": "  "}, "Conta e cobranças são obrigatórias"),
                          ({"idconta": 0, "ids": "1"}, "Conta e cobranças são obrigatórias"),
                          ({"idconta": 999999, "ids": "1"}, "Conta financeira não encontrada")]:
        expect(call(env.c, "cobranca.criarremessa", data), "error", "Erro ao criar remessa: " + message)
    r = call(env.c, "cobranca.criarremessa", idconta=acc, ids=",,")
    assert r["status"] == "error" and r["message"].startswith("Erro ao criar remessa: "), r
    # Nothing of a failed creation stays: no batch, no number used.
    assert db(env, "SELECT count(*) FROM financeiro.cobranca_remessa")[0][0] == 2 and counter(env, acc) == 2

    listed = call(env.c, "cobranca.remessas")
    assert listed["data"]["total"] == 2 and listed["data"]["items"][0]["id"] == empty
    assert listed["data"]["items"][0]["conta"] == "cobteste banco"


def test_criarremessa_concurrent_numbers(env):
    acc = conta(env)
    a = generated(env, acc)
    second = velmar.sign_in(env.srv, env.tenant)
    replies = []
    try:
        threads = [threading.Thread(target=lambda c=c: replies.append(
            call(c, "cobranca.criarremessa", idconta=acc, ids=str(a)))) for c in (env.c, second)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        second.close()
    assert [r["status"] for r in replies] == ["success", "success"], replies
    numbers = sorted(n for (n,) in db(env, "SELECT numero FROM financeiro.cobranca_remessa WHERE idconta = %s", (acc,)))
    assert numbers == [1, 2]


def test_remessa_request_confirmation_and_sending(env):
    acc = conta(env)
    cli = cliente(env)
    cid = preparar(env, titulo(env, cli), acc)
    set_status(env, cid, "GERADA")
    rid = call(env.c, "cobranca.criarremessa", idconta=acc, ids=str(cid))["data"]["id"]

    expect(call(env.c, "cobranca.confirmarremessa", id=rid, sucesso=True), "error", "Remessa não aguarda retorno")
    expect(call(env.c, "cobranca.marcarremessaenviada", id=rid), "error", "Remessa ainda não foi gerada")
    (last_event,), = db(env, "SELECT COALESCE(MAX(id), 0) FROM auditoria.evento")  # the module's other tests came before
    r = call(env.c, "cobranca.solicitarremessa", id=rid)
    expect(r, "success", "Remessa pronta para geração pelo Tordix")
    assert r["data"]["integracao_pendente"] is True
    req = r["data"]["requisicao_tordix"]
    assert req["id"] == rid and req["status"] == "AGUARDANDO_GERACAO" and req["quantidade"] == 1
    itens = json.loads(req["itens"])
    assert [(i["cobranca"]["id"], i["titulo"]["id"], i["pagador"]["cod"]) for i in itens] == \
        [(cid, itens[0]["titulo"]["id"], cli)]
    expect(call(env.c, "cobranca.solicitarremessa", id=rid), "error", "Remessa vazia ou em estado inválido")
    # both requests are in the audit trail, the refused one as a failure
    assert db(env, "SELECT sucesso FROM auditoria.evento WHERE comando = 'cobranca.solicitarremessa' AND id > %s"
                   " ORDER BY id", (last_event,)) == [(True,), (False,)]

    expect(call(env.c, "cobranca.confirmarremessa", id=rid, sucesso=True, nome_arquivo="CB0101.REM",
                hash_arquivo="abc"), "success", "Retorno da remessa registrado")
    expect(call(env.c, "cobranca.marcarremessaenviada", id=rid), "success", "Remessa marcada como enviada")
    row = db(env, "SELECT status, nome_arquivo, hash_arquivo, gerado_em IS NOT NULL, enviado_em IS NOT NULL"
                  " FROM financeiro.cobranca_remessa WHERE id = %s", (rid,))[0]
    assert row == ("ENVIADA", "CB0101.REM", "abc", True, True)

    # A failed production is final.
    rid2 = call(env.c, "cobranca.criarremessa", idconta=acc, ids=str(cid))["data"]["id"]
    call(env.c, "cobranca.solicitarremessa", id=rid2)
    expect(call(env.c, "cobranca.confirmarremessa", id=rid2, erro="layout"), "success", "Retorno da remessa registrado")
    assert db(env, "SELECT status, mensagem_erro FROM financeiro.cobranca_remessa WHERE id = %s", (rid2,))[0] == \
        ("ERRO", "layout")
    expect(call(env.c, "cobranca.marcarremessaenviada", id=rid2), "error", "Remessa ainda não foi gerada")
