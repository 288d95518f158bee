"""Intake of bills to pay ("docfinanceiro") over the wire, on a clone of the
migrated template: upload checks, extraction guard, supplier rules and the
posting by integracao.doc_processar, with the CNPJ registry played by a stub."""

import base64
import hashlib
import json

import pytest

import velmar
from conftest import clone_when_free
from lookup_fixtures import Stub
from velmar import banco_recusou, call, expect, sql

FORNECEDOR = "11222333000181"   # valid check digits
EMPRESA_CNPJ = "11444777000161"
PDF = b"%PDF-1.4 boleto"
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 8
JPEG = b"\xff\xd8\xff\xe0jpeg"
WEBP = b"RIFF\x10\0\0\0WEBPVP8 "


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture(scope="module")
def env(pg, server_binary, migrated_template):
    stub = Stub()
    t = clone_when_free(pg, migrated_template)
    srv = velmar.server_for(t, binary=server_binary, env={"VELMAR_CNPJ_URL": stub.url})
    try:
        srv.start()
        admin = velmar.sign_in(srv, t)
    except Exception:
        srv.cleanup()
        velmar.drop_tenant(pg, t)
        stub.close()
        raise
    yield {"t": t, "srv": srv, "admin": admin, "stub": stub}
    admin.close()
    srv.cleanup()
    velmar.drop_tenant(pg, t)
    stub.close()


_users = iter(range(700, 800))


def user_with(env, rights):
    """A signed-in user of company 1 with the given {module: {action: bool}} rights."""
    t = env["t"]
    cod = next(_users)
    login = f"fin{cod}"
    sql(t, 'INSERT INTO usuario."user" (cod, login, senha, nome, status) VALUES (%s, %s, %s, %s, true)',
        (cod, login, hashlib.md5(b"senha1").hexdigest(), login))
    sql(t, "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (%s, 1, true)", (cod,))
    for modulo, acoes in rights.items():
        cols = ", ".join(acoes)
        marks = ", ".join(["%s"] * len(acoes))
        sql(t, f"INSERT INTO usuario.funcao (cod_user, nome_modulo, {cols}) VALUES (%s, %s, {marks})",
            (cod, modulo, *acoes.values()))
    return velmar.sign_in(env["srv"], t, login=login, password="senha1")


def receber(c, data, mime="application/pdf", nome="boleto.pdf"):
    return call(c, "docfinanceiro.receber", arquivo=b64(data), mime=mime, nome=nome)


def novo_doc(c, tag):
    r = receber(c, PDF + tag.encode())
    expect(r, "success", "")
    return r["data"]["items"][0]["id"]


COMANDOS = ["docfinanceiro.listar", "docfinanceiro.obter", "docfinanceiro.receber", "docfinanceiro.regra",
            "docfinanceiro.processar", "docfinanceiro.limpar", "docfinanceiro.nada"]


def test_rights(env):
    sem = user_with(env, {"FIN_PAGAR": {"consulta": False}})
    for cmd in COMANDOS:
        expect(call(sem, cmd, id=1), "error", "Sem permissão: FIN_PAGAR / consulta")

    leitor = user_with(env, {"FIN_PAGAR": {"consulta": True}})
    expect(call(leitor, "docfinanceiro.listar"), "success", "")
    expect(call(leitor, "docfinanceiro.nada"), "error", "Comando de documento financeiro desconhecido")
    for cmd, msg in [("docfinanceiro.receber", "FIN_PAGAR / novo"), ("docfinanceiro.extracao", "FIN_PAGAR / salvar"),
                     ("docfinanceiro.erro", "FIN_PAGAR / salvar"), ("docfinanceiro.ignorar", "FIN_PAGAR / alterar"),
                     ("docfinanceiro.limpar", "FIN_PAGAR / alterar"), ("docfinanceiro.processar", "FIN_PAGAR / salvar"),
                     ("docfinanceiro.regra", "FIN_CONFIG / salvar"),
                     ("docfinanceiro.remover_regra", "FIN_CONFIG / salvar")]:
        expect(call(leitor, cmd, id=1), "error", "Sem permissão: " + msg)

    # The parent module grants reading through the "FIN_%" pattern.
    pai = user_with(env, {"financeiro": {"consulta": True, "novo": True}})
    expect(receber(pai, PDF + b"pai"), "success", "")

    # A session without a signed-in user.
    c = env["srv"].connect()
    try:
        c.legacy_auth(env["t"])
        expect(call(c, "docfinanceiro.listar"), "error", "Sessão operacional necessária")
    finally:
        c.close()


def test_upload_checks(env):
    c = env["admin"]
    grande = b"%PDF-" + b"x" * (2097152 - 5)
    texto = b64(grande)
    assert len(texto) == 2796204
    cases = [
        (texto, "application/pdf", "success", ""),
        (texto + "A", "application/pdf", "error", "Arquivo deve ter até 2 MB"),
        ("", "application/pdf", "error", "Arquivo deve ter até 2 MB"),
        (b64(PDF) + "\n", "application/pdf", "error", "Arquivo inválido"),
        (b64(b"%PDF-12").rstrip("="), "application/pdf", "error", "Arquivo inválido"),
        ("@@@@", "application/pdf", "error", "Arquivo inválido"),
        (b64(JPEG), "image/jpeg", "success", ""),
        (b64(PNG), "image/png", "success", ""),
        (b64(WEBP), "image/webp", "success", ""),
        (b64(PNG), "image/jpeg", "error", "Envie PDF, JPG, PNG ou WebP válido"),
        (b64(PDF + b"caps"), "APPLICATION/PDF", "error", "Envie PDF, JPG, PNG ou WebP válido"),
        (b64(b"GIF89a"), "image/gif", "error", "Envie PDF, JPG, PNG ou WebP válido"),
    ]
    for arquivo, mime, status, msg in cases:
        r = call(c, "docfinanceiro.receber", arquivo=arquivo, mime=mime, nome="x", timeout=30)
        expect(r, status, msg)
        if status == "success":
            assert list(r["data"]["items"][0]) == ["id", "status", "extraido", "resultado"]
    # The 2 MB file is stored whole and read back.
    r = call(c, "docfinanceiro.listar")
    big = [row for row in r["data"]["items"] if row["nome"] == "x" and row["mime"] == "application/pdf"]
    assert list(r["data"]["items"][0]) == ["id", "nome", "mime", "status", "motivo", "resultado", "extraido",
                                           "criado_em", "atualizado_em"]
    got = call(c, "docfinanceiro.obter", id=big[0]["id"], timeout=30)["data"]["items"][0]
    assert got["arquivo"] == texto and got["hash"] == hashlib.md5(grande).hexdigest()


def test_upload_name_and_same_file(env):
    c = env["admin"]
    r = receber(c, PDF + b"nome", nome="C:\\docs\\pasta/boleto.pdf")
    doc = r["data"]["items"][0]
    assert doc["status"] == "NOVO"
    assert call(c, "docfinanceiro.obter", id=doc["id"])["data"]["items"][0]["nome"] == "boleto.pdf"
    r = receber(c, PDF + b"longo", nome="ç" * 200)
    nome = call(c, "docfinanceiro.obter", id=r["data"]["items"][0]["id"])["data"]["items"][0]["nome"]
    assert nome == "ç" * 180

    call(c, "docfinanceiro.erro", id=doc["id"], motivo="ilegível")
    again = receber(c, PDF + b"nome")
    expect(again, "success", "")
    assert again["data"]["items"][0]["id"] == doc["id"]
    assert again["data"]["items"][0]["status"] == "ERRO"

    # A stored row with the same hash but another content is a conflict.
    outro = PDF + b"forjado"
    sql(env["t"], "INSERT INTO integracao.documento_financeiro (idemp, usuario_id, nome, mime, arquivo, hash)"
                  " VALUES (1, 1, 'f', 'application/pdf', 'JVBERi0=', %s)", (hashlib.md5(outro).hexdigest(),))
    expect(receber(c, outro), "error", "Conflito de integridade do arquivo")


def test_extraction_states_and_events(env):
    c = env["admin"]
    doc = novo_doc(c, "extr")
    expect(call(c, "docfinanceiro.extracao", id=doc, extraido=[1]), "error", "Dados de leitura ausentes")
    expect(call(c, "docfinanceiro.extracao", id=doc, extraido={"a": "x" * 16000}), "error",
           "Dados de leitura muito grandes")
    r = call(c, "docfinanceiro.extracao", id=doc, extraido={"valor": "10.00"})
    expect(r, "success", "", {"items": [{"id": doc}]})
    expect(call(c, "docfinanceiro.extracao", id=doc, extraido={"valor": "11.00"}, esperado={"valor": "9.00"}),
           "error", "Documento não editável ou não encontrado")
    expect(call(c, "docfinanceiro.extracao", id=doc, extraido={"valor": "11.00"}, esperado={"valor": "10.00"},
                acao="REVISAO"), "success", "")
    expect(call(c, "docfinanceiro.extracao", id=999999, extraido={}), "error",
           "Documento não editável ou não encontrado")
    got = call(c, "docfinanceiro.obter", id=doc)["data"]["items"][0]
    assert (got["status"], json.loads(got["extraido"])) == ("PENDENTE", {"valor": "11.00"})

    expect(call(c, "docfinanceiro.erro", id=doc), "success", "", {"items": [{"id": doc}]})
    got = call(c, "docfinanceiro.obter", id=doc)["data"]["items"][0]
    assert (got["status"], got["motivo"]) == ("ERRO", "Falha na leitura")
    expect(call(c, "docfinanceiro.ignorar", id=doc), "success", "", {"items": [{"id": doc}]})
    # "erro" leaves an ignored document alone.
    expect(call(c, "docfinanceiro.erro", id=doc, motivo="x"), "success", "", {"items": []})
    hist = call(c, "docfinanceiro.historico", id=doc)["data"]["items"]
    assert [h["acao"] for h in hist] == ["LEITURA", "REVISAO", "IGNORADO"]
    assert list(hist[0]) == ["acao", "dados", "criado_em", "usuario_id"]
    assert json.loads(hist[1]["dados"]) == {"valor": "11.00"}

    expect(call(c, "docfinanceiro.limpar", id=doc), "success", "", {"items": [{"id": doc}]})
    assert sql(env["t"], "SELECT count(*) FROM integracao.documento_financeiro_evento WHERE documento_id = %s",
               (doc,))[0][0] == 0
    expect(call(c, "docfinanceiro.limpar", id=doc), "error", "Documento já lançado ou não encontrado")


def test_rules(env):
    c = env["admin"]
    esc = {"idhistp": 1, "idcnt": 2, "idforma": 3}
    expect(call(c, "docfinanceiro.regra", cnpj="11444777000161", tipo="PAGAR", escolhas=esc), "success", "",
           {"items": [{"cnpj": "11444777000161"}]})
    esc2 = dict(esc, idforma=4)
    expect(call(c, "docfinanceiro.regra", cnpj="11444777000161", tipo="PAGAR", escolhas=esc2), "success", "")
    # The mask typed by a person is dropped: the same rule as the bare CNPJ.
    expect(call(c, "docfinanceiro.regra", cnpj="11.444.777/0001-61", tipo="PAGAR", escolhas=esc2), "success", "",
           {"items": [{"cnpj": "11444777000161"}]})
    for errado in ("11.444.777/0001-62", "11444777000162", "12ABC34501DE36", "12ABC34501DE3A", "00000000000000"):
        expect(call(c, "docfinanceiro.regra", cnpj=errado, tipo="PAGAR", escolhas=esc), "error",
               "CNPJ inválido para regra")
    expect(call(c, "docfinanceiro.regra", cnpj="11444777000161", tipo="PAGAR", escolhas="x"), "error",
           "Escolhas ausentes")
    # A kind the table's check refuses: its SQLSTATE, never the constraint's name.
    expect(call(c, "docfinanceiro.regra", cnpj="11444777000161", tipo="OUTRO", escolhas=esc), "error",
           banco_recusou("23514"))
    regras = [x for x in call(c, "docfinanceiro.regras")["data"]["items"] if x["cnpj"] == "11444777000161"]
    assert len(regras) == 1 and json.loads(regras[0]["escolhas"]) == esc2
    assert list(regras[0]) == ["cnpj", "tipo", "escolhas", "atualizado_em"]
    expect(call(c, "docfinanceiro.remover_regra", cnpj="11444777000161", tipo="PAGAR"), "success", "",
           {"items": [{"cnpj": "11444777000161"}]})
    expect(call(c, "docfinanceiro.remover_regra", cnpj="11444777000161", tipo="PAGAR"), "success", "",
           {"items": []})


def test_rules_alphanumeric_cnpj(env):
    """A rule of an alphanumeric CNPJ typed with mask or in lower case is kept
    under its 14 characters in capitals, and removed by any of those forms."""
    c, t = env["admin"], env["t"]
    esc = {"idhistp": 1, "idcnt": 2, "idforma": 3}
    for typed in ("12.abc.345/01de-35", "12abc34501de35", "12ABC34501DE35", "12.ABC.345/01DE-35"):
        expect(call(c, "docfinanceiro.regra", cnpj=typed, tipo="PAGAR", escolhas=esc), "success", "",
               {"items": [{"cnpj": "12ABC34501DE35"}]})
        assert sql(t, "SELECT cnpj FROM integracao.documento_financeiro_regra WHERE idemp = 1 AND cnpj ILIKE '12%%'"
                      " AND tipo = 'PAGAR'") == [("12ABC34501DE35",)], typed
    expect(call(c, "docfinanceiro.remover_regra", cnpj="12.abc.345/01de-35", tipo="PAGAR"), "success", "",
           {"items": [{"cnpj": "12ABC34501DE35"}]})
    assert sql(t, "SELECT count(*) FROM integracao.documento_financeiro_regra WHERE cnpj = '12ABC34501DE35'") == [(0,)]


def bill(numero, cnpj=FORNECEDOR, **extra):
    x = {"tipo": "PAGAR", "quantidade_documentos": 1, "confianca": 0.99, "alertas": [], "fornecedor_cnpj": cnpj,
         "pagador_cnpj": EMPRESA_CNPJ, "moeda": "BRL", "valor": "150.25", "emissao": "2024-01-10",
         "vencimento": "2024-02-10", "numero": numero, "descricao": "Conta"}
    x.update(extra)
    return x


def escolhas(t):
    """A company account, a finance history and a payment method of company 1."""
    sql(t, "UPDATE public.empresa SET cnpj = %s WHERE cod = 1", ("11.444.777/0001-61",))
    conta = sql(t, "INSERT INTO financeiro.tb002 (idemp, nome) VALUES (1, 'Banco') RETURNING id")[0][0]
    hist = sql(t, "INSERT INTO contabilidade.histpad (nome, tipo, financeiro) VALUES ('Contas', 'D', true)"
                  " RETURNING cod")[0][0]
    forma = sql(t, "INSERT INTO financeiro.tb003 (nome) VALUES ('Boleto') RETURNING id")[0][0]
    return {"idhistp": hist, "idcnt": conta, "idforma": forma}


def test_processing(env):
    c, t, stub = env["admin"], env["t"], env["stub"]
    expect(call(c, "docfinanceiro.regra", cnpj=FORNECEDOR, tipo="PAGAR", escolhas=escolhas(t)), "success", "")

    # Low confidence: the document waits for review.
    doc = novo_doc(c, "revisar")
    call(c, "docfinanceiro.extracao", id=doc, extraido=bill("1", confianca=0.5))
    r = call(c, "docfinanceiro.processar", id=doc)
    expect(r, "success", "")
    res = json.loads(r["data"]["items"][0]["resultado"])
    assert res["status"] == "PENDENTE" and "motivo" in res, res

    # Unknown supplier, registry answers: posted as a payable title.
    stub.route(f"/api/cnpj/v1/{FORNECEDOR}", {"cnpj": FORNECEDOR, "razao_social": "Fornecedor Ltda",
                                              "situacao_cadastral": "2", "uf": "SP"})
    doc = novo_doc(c, "pagar")
    call(c, "docfinanceiro.extracao", id=doc, extraido=bill("NF-77"))
    r = call(c, "docfinanceiro.processar", id=doc, timeout=15)
    expect(r, "success", "")
    res = json.loads(r["data"]["items"][0]["resultado"])
    assert res["status"] == "PROCESSADO" and res["fornecedor_criado"] is True, res
    assert stub.requests[-1]["headers"].get("User-Agent") == "VelmarERP/DocumentoFinanceiro"
    assert sql(t, "SELECT nome FROM geral.frndor WHERE cgc = %s", (FORNECEDOR,))[0][0] == "Fornecedor Ltda"
    calls = len(stub.requests)

    # Processed: the stored result again; it can be neither ignored nor deleted.
    again = call(c, "docfinanceiro.processar", id=doc)
    assert json.loads(again["data"]["items"][0]["resultado"]) == res
    expect(call(c, "docfinanceiro.ignorar", id=doc), "success", "", {"items": []})
    expect(call(c, "docfinanceiro.limpar", id=doc), "error", "Documento já lançado ou não encontrado")
    expect(call(c, "docfinanceiro.extracao", id=doc, extraido={}), "error",
           "Documento não editável ou não encontrado")
    same = receber(c, PDF + b"pagar")
    assert same["data"]["items"][0]["id"] == doc and same["data"]["items"][0]["status"] == "PROCESSADO"

    # Known supplier now, and a CNPJ with punctuation: no registry call.
    doc2 = novo_doc(c, "conhecido")
    call(c, "docfinanceiro.extracao", id=doc2, extraido=bill("NF-78", valor="10.00"))
    res2 = json.loads(call(c, "docfinanceiro.processar", id=doc2)["data"]["items"][0]["resultado"])
    assert res2["status"] == "PROCESSADO" and res2["fornecedor_criado"] is False, res2
    doc3 = novo_doc(c, "pontuado")
    call(c, "docfinanceiro.extracao", id=doc3, extraido=bill("NF-79", cnpj="11.222.333/0001-81"))
    call(c, "docfinanceiro.processar", id=doc3)
    assert len(stub.requests) == calls

    # A payment receipt of that bill settles the open title.
    recibo = novo_doc(c, "recibo")
    call(c, "docfinanceiro.extracao", id=recibo, extraido=bill(
        "NF-77", tipo="COMPROVANTE", situacao_pagamento="EFETIVADO", direcao="SAIDA", pagamento="2024-02-09",
        transacao="TX-1"))
    r = call(c, "docfinanceiro.processar", id=recibo, manual=True, escolhas=res["escolhas"])
    pago = json.loads(r["data"]["items"][0]["resultado"])
    assert pago["status"] == "PROCESSADO" and pago["titulo_id"] == res["titulo_id"] and pago["movimento_id"], pago
    assert sql(t, "SELECT status, vlrsld FROM financeiro.tb001 WHERE id = %s", (res["titulo_id"],))[0] == ("F", 0)
    hist = [h["acao"] for h in call(c, "docfinanceiro.historico", id=recibo)["data"]["items"]]
    assert hist == ["LEITURA", "LANCAMENTO_REVISADO"]

    # Ignored: the function's own refusal, bare.
    doc4 = novo_doc(c, "ignorado")
    call(c, "docfinanceiro.ignorar", id=doc4)
    expect(call(c, "docfinanceiro.processar", id=doc4), "error", "Documento ignorado")
    expect(call(c, "docfinanceiro.processar", id=999999), "error", "Documento não encontrado")


@pytest.mark.parametrize("answer", [
    (404, {"erro": "x"}),
    (200, [1, 2]),
    (200, {"cnpj": "00000000000000", "razao_social": "Outro", "situacao_cadastral": "2"}),
])
def test_registry_failures_leave_no_data(env, answer):
    c, t, stub = env["admin"], env["t"], env["stub"]
    cnpj = "11444777000242"  # valid, no supplier
    status, body = answer
    stub.route(f"/api/cnpj/v1/{cnpj}", body, status)
    esc = escolhas(t)
    doc = novo_doc(c, f"reg{status}{json.dumps(body)}")
    call(c, "docfinanceiro.extracao", id=doc, extraido=bill("R1", cnpj=cnpj))
    r = call(c, "docfinanceiro.processar", id=doc, manual=True, escolhas=esc, timeout=15)
    expect(r, "success", "")
    assert json.loads(r["data"]["items"][0]["resultado"]) == {
        "status": "PENDENTE", "motivo": "Consulta do CNPJ indisponível ou cadastro não ativo; tente novamente"}
    assert f"/api/cnpj/v1/{cnpj}" in stub.paths()
    assert sql(t, "SELECT count(*) FROM geral.frndor WHERE cgc = %s", (cnpj,))[0][0] == 0
