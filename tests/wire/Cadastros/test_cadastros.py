"""Customers, suppliers, employees, customer groups, price tables and payment
terms over the wire, signed in as the demo administrator (company 1; may also
enter company 2, not company 99)."""

import pytest

import velmar
from velmar import call, sql as run

SEM_ACESSO = "Usuário não possui acesso à empresa selecionada"


def ok(reply, message=None):
    assert reply["status"] == "success", reply
    if message is not None:
        assert reply["message"] == message
    return reply["data"]


def refused(reply, message, status="error"):
    assert (reply["status"], reply["message"]) == (status, message), reply


# --- customers: documents ----------------------------------------------------

INCOMPATIVEL = "Documento incompatível com o tipo de pessoa selecionado. Pessoa Física usa CPF; Jurídica usa CNPJ."


def test_cliente_novo_places_documents_by_person_type(fresh_signed_client):
    c, t = fresh_signed_client, fresh_signed_client.tenant
    cases = [
        # (request fields, stored (cpf, cgc, stafisjrd))
        ({"cpf": "123.456.789-09"}, ("12345678909", "", "F")),
        ({"cpf": "12.345.678/0001-95"}, ("", "12345678000195", "J")),
        ({"cgc": "123.456.789-09", "cpf": "12345678909", "stafisjrd": " f "}, ("12345678909", "", "F")),
        ({"stafisjrd": "J"}, ("", "", "J")),
        ({}, ("", "", "F")),
    ]
    for fields, stored in cases:
        data = ok(call(c, "cliente.novo", nome="  Cliente X  ", **fields), "Cliente cadastrado com sucesso")
        row = run(t, "SELECT cpf, cgc, stafisjrd, nome, cmpemp, ativo, consumidorfinal, codemp "
                     "FROM geral.clientes WHERE cod = %s", (data["cod"],))[0]
        assert row == stored + ("Cliente X", True, True, True, 1), fields

    before = run(t, "SELECT COUNT(*) FROM geral.clientes")[0][0]
    failures = [
        ({"cpf": "12.345.678/0001-95", "stafisjrd": "F"}, INCOMPATIVEL),
        ({"cpf": "12345678909", "stafisjrd": "J"}, INCOMPATIVEL),
        ({"cpf": "123.456.789-0X"}, "CPF/CNPJ contém caracteres inválidos."),
        ({"cpf": "12345678909", "cgc": "12345678000195"},
         "Cliente com documentos diferentes nos campos CPF e CNPJ. Confira o cadastro antes de emitir."),
        ({"cpf": "123.456.789-0"},
         "CPF/CNPJ do cliente com tamanho inválido: informe CPF com 11 dígitos ou CNPJ com 14 dígitos."),
        ({"stafisjrd": "PF", "cpf": "x"}, "Tipo de pessoa inválido. Selecione Pessoa Física ou Jurídica."),
    ]
    for fields, message in failures:
        refused(call(c, "cliente.novo", nome="Falha", **fields), "Erro ao cadastrar cliente: " + message)
    refused(call(c, "cliente.novo", nome="   "), 'Erro ao cadastrar cliente: Campo "Nome" é obrigatório')
    assert run(t, "SELECT COUNT(*) FROM geral.clientes")[0][0] == before

    # cmpemp false keeps the customer private to its company
    data = ok(call(c, "cliente.novo", nome="Privado", cmpemp=False))
    assert run(t, "SELECT cmpemp FROM geral.clientes WHERE cod = %s", (data["cod"],))[0][0] is False


def test_cliente_alterar_replaces_every_column(fresh_signed_client):
    c, t = fresh_signed_client, fresh_signed_client.tenant
    cod = ok(call(c, "cliente.novo", nome="Original", cpf="12345678909"))["cod"]
    run(t, "UPDATE geral.clientes SET numend = 7, limitepagardepois = 50, dtansc = '2000-01-02', idgrp = 3 "
           "WHERE cod = %s", (cod,))

    data = ok(call(c, "cliente.alterar", cod=cod, nome="Novo Nome", cgc="12.345.678/0001-95", dtansc=""),
              "Cliente alterado com sucesso")
    assert data == {"cod": cod, "afetados": 1}
    row = run(t, "SELECT nome, cpf, cgc, stafisjrd, numend, limitepagardepois, dtansc, cmpemp, idgrp, ativo, "
                 "dtaultalt IS NOT NULL FROM geral.clientes WHERE cod = %s", (cod,))[0]
    assert row[:4] == ("Novo Nome", "", "12345678000195", "J")
    assert row[4] == 0 and float(row[5]) == 0 and row[6] is None
    assert row[7:] == (False, 3, True, True)

    # the code is checked first, then the name and the documents, then existence
    refused(call(c, "cliente.alterar", cod=0, nome=""), "Código do cliente é obrigatório")
    refused(call(c, "cliente.alterar", cod=999999, nome="X", cpf="1,2"),
            "Erro ao alterar cliente: CPF/CNPJ contém caracteres inválidos.")
    refused(call(c, "cliente.alterar", cod=999999, nome="X"), "Cliente não encontrado para alteração")


# The forms a CNPJ is typed in: (typed, stored). A CNPJ is stored without mask,
# a lower-case letter as its capital; a text that is no CNPJ is refused by the
# customer register and kept as typed by the supplier register.
CNPJ_FORMAS = [
    ("11.222.333/0001-81", "11222333000181"),
    ("12ABC34501DE35", "12ABC34501DE35"),
    ("12.ABC.345/01DE-35", "12ABC34501DE35"),
    ("12abc34501de35", "12ABC34501DE35"),
    ("12.abc.345/01de-35", "12ABC34501DE35"),
    ("12ABC34501DE3A", None),
    ("12ABC3450*DE35", None),
]


def test_cnpj_forms_in_customers_and_suppliers(fresh_signed_client):
    c, t = fresh_signed_client, fresh_signed_client.tenant
    cliente = ok(call(c, "cliente.novo", nome="Cliente CNPJ", stafisjrd="J", cgc="11222333000181"))["cod"]
    fornecedor = ok(call(c, "fornecedor.novo", nome="Fornecedor CNPJ", cgc="11222333000181"))["cod"]
    caracteres = "CPF/CNPJ contém caracteres inválidos."
    for typed, stored in CNPJ_FORMAS:
        for command, fields in [("cliente.novo", {"cgc": typed}), ("cliente.novo", {"cpf": typed}),
                                ("cliente.alterar", {"cod": cliente, "cgc": typed})]:
            r = call(c, command, nome="Cliente CNPJ", stafisjrd="J", **fields)
            if stored is None:
                prefix = "Erro ao cadastrar cliente: " if command == "cliente.novo" else "Erro ao alterar cliente: "
                refused(r, prefix + caracteres)
                continue
            cod = ok(r)["cod"]
            assert run(t, "SELECT cpf, cgc, stafisjrd FROM geral.clientes WHERE cod = %s", (cod,)) == \
                [("", stored, "J")], (command, fields)
        # A person typing a CNPJ into a customer of the kind "F" still reads the incompatibility.
        if stored is not None:
            refused(call(c, "cliente.novo", nome="X", stafisjrd="F", cgc=typed),
                    "Erro ao cadastrar cliente: " + INCOMPATIVEL)

        for command, fields in [("fornecedor.novo", {}), ("fornecedor.alterar", {"cod": fornecedor})]:
            cod = ok(call(c, command, nome="Fornecedor CNPJ", cgc=typed, **fields)).get("cod", fornecedor)
            assert run(t, "SELECT cgc FROM geral.frndor WHERE cod = %s", (cod,)) == [(stored or typed,)], \
                (command, typed)

    # A search by part of an alphanumeric CNPJ finds it whatever the case of its letters.
    for command, fields, expected in [
        ("cliente.buscar", {"termo": "abc34501de"}, {"12ABC34501DE35"}),
        ("cliente.listar", {"busca": "abc34501de"}, {"12ABC34501DE35"}),
        ("fornecedor.listar", {"busca": "ABC34501DE"}, {"12ABC34501DE35", "12ABC34501DE3A"}),
    ]:
        assert {i["cgc"] for i in ok(call(c, command, **fields))["items"]} == expected, command


# --- customers: lists, searches and the sharing rule ------------------------


@pytest.fixture
def clientes(fresh_signed_client):
    """Company 1: 'Ana Souza' (F, active), 'Beta Comercio' (J), 'Carlos Inativo'
    (inactive); company 2: 'Dora Compartilhada' (shared) and 'Eva Privada' (not
    shared); plus 240 filler customers 'Zz nnn' of company 1."""
    c, t = fresh_signed_client, fresh_signed_client.tenant
    rows = [
        (1, "Ana Souza", "F", "12345678909", "", True, True),
        (1, "Beta Comercio", "J", "", "12345678000195", True, False),
        (1, "Carlos Inativo", "F", "98765432100", "", False, False),
        (2, "Dora Compartilhada", "F", "11122233344", "", True, True),
        (2, "Eva Privada", "F", "55566677788", "", True, False),
    ]
    ids = {}
    for emp, nome, tipo, cpf, cgc, ativo, cmp in rows:
        ids[nome] = run(t, "INSERT INTO geral.clientes (codemp, nome, stafisjrd, cpf, cgc, ativo, cmpemp, fone) "
                           "VALUES (%s,%s,%s,%s,%s,%s,%s,'1133334444') RETURNING cod",
                        (emp, nome, tipo, cpf, cgc, ativo, cmp))[0][0]
    run(t, "INSERT INTO geral.clientes (codemp, nome, stafisjrd, ativo, cmpemp) "
           "SELECT 1, 'Zz ' || lpad(g::text, 3, '0'), 'F', TRUE, FALSE FROM generate_series(1, 240) g")
    return c, t, ids


def test_cliente_listar_paging_filters_and_sharing(clientes):
    c, t, ids = clientes
    data = ok(call(c, "cliente.listar", limite=1000))
    assert (data["limite"], data["pagina"], len(data["items"])) == (200, 1, 200)
    # active customers of company 1 and the shared one of company 2
    assert data["total"] == 243
    names = [r["nome"] for r in data["items"]]
    assert names[:3] == ["Ana Souza", "Beta Comercio", "Dora Compartilhada"]
    assert "Eva Privada" not in names and "Carlos Inativo" not in names

    data = ok(call(c, "cliente.listar", pagina=0, limite=2))
    assert (data["pagina"], [r["nome"] for r in data["items"]]) == (1, ["Ana Souza", "Beta Comercio"])
    reply = call(c, "cliente.listar", pagina=5, offset=1, limite=2)
    assert ok(reply, "2 de 243 clientes")["pagina"] == 5
    assert [r["nome"] for r in reply["data"]["items"]] == ["Beta Comercio", "Dora Compartilhada"]

    assert [r["nome"] for r in ok(call(c, "cliente.listar", ativo="n"))["items"]] == ["Carlos Inativo"]
    assert ok(call(c, "cliente.listar", ativo="x", limite=1))["total"] == 244
    assert [r["nome"] for r in ok(call(c, "cliente.listar", tipo="j"))["items"]] == ["Beta Comercio"]
    assert [r["nome"] for r in ok(call(c, "cliente.listar", busca="souza"))["items"]] == ["Ana Souza"]
    refused(call(c, "cliente.listar", ordem="nome desc"),
            'Erro ao listar clientes: Campo de ordenação "nome desc" não é permitido')
    # company 2 sees its own customers and none of company 1's private ones
    assert sorted(r["nome"] for r in ok(call(c, "cliente.listar", codemp=2))["items"]) == \
        ["Ana Souza", "Dora Compartilhada", "Eva Privada"]
    # a company written as text is checked as the company the command uses
    for codemp in (99, "99", " 99 ", 99.0):
        refused(call(c, "cliente.listar", codemp=codemp), SEM_ACESSO)
    assert sorted(r["nome"] for r in ok(call(c, "cliente.listar", codemp="2"))["items"]) == \
        ["Ana Souza", "Dora Compartilhada", "Eva Privada"]


def test_cliente_buscar_and_obter(clientes):
    c, t, ids = clientes
    data = ok(call(c, "cliente.buscar", termo="a"), None)
    names = [r["nome"] for r in data["items"]]
    assert "Carlos Inativo" not in names and "Eva Privada" not in names and "Dora Compartilhada" in names
    assert len(names) <= 50
    found = ok(call(c, "cliente.buscar", termo="123456789"), "1 cliente(s) encontrado(s)")
    assert found["items"][0]["nome_display"] == "Ana Souza (CPF: 12345678909)"
    assert ok(call(c, "cliente.buscar", termo="123.456.789"))["total"] == 0
    refused(call(c, "cliente.buscar", termo="   "), "Informe um termo para busca")

    # by code: any company, inactive too
    for nome in ("Eva Privada", "Carlos Inativo"):
        cli = ok(call(c, "cliente.obter", cod=ids[nome]), "Cliente obtido com sucesso")["cliente"]
        assert cli["nome"] == nome and cli["grupo_nome"] is None
    refused(call(c, "cliente.obter", cod=0), "Código do cliente é obrigatório")
    refused(call(c, "cliente.obter", cod=999999), "Cliente não encontrado")


def test_cliente_excluir_guards_permanent_delete(clientes):
    c, t, ids = clientes
    ana, beta = ids["Ana Souza"], ids["Beta Comercio"]
    data = ok(call(c, "cliente.excluir", cod=ana), "Cliente desativado com sucesso")
    assert data == {"cod": ana, "permanente": False}
    assert run(t, "SELECT ativo FROM geral.clientes WHERE cod = %s", (ana,))[0][0] is False
    ok(call(c, "cliente.excluir", cod=ana), "Cliente desativado com sucesso")

    # sales of any company keep the row
    run(t, "INSERT INTO vendas.vnd (codcli, codemp, stavnd) VALUES (%s,1,'F'),(%s,2,'A'),(%s,2,'F')", (ana, ana, ana))
    refused(call(c, "cliente.excluir", cod=ana, permanente=True),
            "Cliente possui 3 venda(s) e não pode ser excluído permanentemente. Use permanente=false para desativá-lo.")
    assert run(t, "SELECT COUNT(*) FROM geral.clientes WHERE cod = %s", (ana,))[0][0] == 1

    assert ok(call(c, "cliente.excluir", cod=beta, permanente=True), "Cliente excluído permanentemente") == \
        {"cod": beta, "permanente": True}
    assert run(t, "SELECT COUNT(*) FROM geral.clientes WHERE cod = %s", (beta,))[0][0] == 0
    refused(call(c, "cliente.excluir", cod=beta), "Cliente não encontrado")
    refused(call(c, "cliente.excluir"), "Código do cliente é obrigatório")


def test_cliente_satellites_flow_code_and_reports(clientes):
    c, t, ids = clientes
    ana, beta, carlos, dora = (ids[n] for n in ("Ana Souza", "Beta Comercio", "Carlos Inativo", "Dora Compartilhada"))
    run(t, "INSERT INTO geral.clientes_limite (codcli, limite_credito, limite_utilizado, limite_aprovador, "
           "limite_validade) VALUES (%s, 1000, 250, 1, '2030-12-31')", (ana,))
    run(t, "INSERT INTO geral.clientescrd (idcli, dtacd, hist, vlr, tipcd, iduser) "
           "SELECT %s, timestamp '2024-01-01' + g * interval '1 hour', 'h' || g, g, 'C', 1 "
           "FROM generate_series(1, 120) g", (ana,))
    run(t, "INSERT INTO geral.municipio (cod, nome, uf) VALUES (3550308, 'São Paulo', 'SP') ON CONFLICT DO NOTHING")
    run(t, "INSERT INTO geral.clientesend (codcli, tpoend, endrco, numend, codmuncp) "
           "VALUES (%s, 'E', 'Rua A', 10, 3550308)", (ana,))
    run(t, "INSERT INTO geral.clientestel (codcli, tpotel, dddtel, numtel, email) "
           "VALUES (%s, 'C', '11', '99999', ' a@b.c ')", (ana,))

    lim = ok(call(c, "cliente.limite", cod=ana), "1 registro(s) de limite")["limites"][0]
    assert (lim["limite_disponivel"], lim["aprovador_nome"], lim["limite_validade"]) == (750.0, "Administrador",
                                                                                        "31/12/2030")
    cred = ok(call(c, "cliente.creditos", cod=ana, limite=0), "100 lançamento(s)")
    assert cred["total"] == 100 and cred["creditos"][0]["hist"] == "h120"
    assert ok(call(c, "cliente.creditos", cod=ana, limite=3))["total"] == 3
    end = ok(call(c, "cliente.enderecos", cod=ana), "1 endereço(s)")["enderecos"][0]
    assert (end["endrco"], end["cidade"], end["bairro"]) == ("Rua A", "São Paulo", "")
    assert ok(call(c, "cliente.contatos", cod=ana), "1 contato(s)")["contatos"][0]["email"] == "a@b.c"
    assert ok(call(c, "cliente.contatos", cod=beta), "0 contato(s)") == {"contatos": [], "total": 0}
    refused(call(c, "cliente.limite", cod=0), "Código do cliente é obrigatório")

    run(t, "UPDATE geral.clientes SET codigo_flow = 'FL-1' WHERE cod IN (%s, %s)", (dora, carlos))
    data = ok(call(c, "cliente.buscarporcodigoflow", codigo_flow=" FL-1 "), "Cliente encontrado")
    assert (data["cod"], data["nome"], data["codigo_flow"]) == (dora, "Dora Compartilhada", "FL-1")
    run(t, "UPDATE geral.clientes SET codigo_flow = 'FL-2' WHERE cod = %s", (carlos,))
    refused(call(c, "cliente.buscarporcodigoflow", codigo_flow="FL-2"), "Cliente não encontrado para o codigo_flow: FL-2")
    refused(call(c, "cliente.buscarporcodigoflow", codigo_flow=" "), "Informe o codigo_flow")

    rel = ok(call(c, "cliente.relatorio_cadastro", tipo="j"), "1 cliente(s) encontrado(s)")
    assert [r["nome"] for r in rel["clientes"]] == ["Beta Comercio"]
    assert ok(call(c, "cliente.relatorio_cadastro", ordem="cod"))["total"] == 243

    run(t, "INSERT INTO vendas.vnd (codcli, codemp, stavnd, dtalnc, vlrtotliq) VALUES "
           "(%s,1,'F','2024-01-10',100),(%s,1,'F','2024-02-10',50.5),(%s,1,'F','2024-03-10',999),"
           "(%s,1,'A','2024-01-10',70),(%s,2,'F','2024-01-10',80),(%s,1,'F','2024-01-05',30)",
        (ana, ana, ana, beta, beta, dora))
    rel = ok(call(c, "cliente.relatorio_compradores", dtafim="2024-02-28"), "2 cliente(s) com compras")
    assert [(r["nome"], r["qtde_compras"], r["total_comprado"], r["ticket_medio"]) for r in rel["clientes"]] == \
        [("Ana Souza", 2, 150.5, 75.25), ("Dora Compartilhada", 1, 30.0, 30.0)]
    assert rel["clientes"][0]["primeira_compra"].startswith("2024-01-10")
    assert ok(call(c, "cliente.relatorio_compradores", tipo="J"))["total"] == 0


def test_cliente_unknown_command(signed_client):
    refused(call(signed_client, "cliente.naoexiste"), "Comando não reconhecido: cliente.naoexiste",
            status="invalid_command")


# --- suppliers and employees -------------------------------------------------


def test_fornecedor_numbering_list_and_change(fresh_signed_client):
    c, t = fresh_signed_client, fresh_signed_client.tenant
    assert ok(call(c, "fornecedor.novo", nome="Alfa", nomefnt="Alfa Pecas", cgc="12.345", email="vendas@alfa.com"),
              "Fornecedor criado com sucesso") == {"cod": 1}
    assert ok(call(c, "fornecedor.novo", nome="Beta", stafisjrd="F", cpf="111"))["cod"] == 2
    # A supplier's code is its key across the tenant: company 2 continues the series.
    assert ok(call(c, "fornecedor.novo", codemp=2, nome="Gama", cmpemp=True))["cod"] == 3
    refused(call(c, "fornecedor.novo", codemp=99, nome="X"), SEM_ACESSO)
    row = run(t, "SELECT stafisjrd, cmpemp, cgc, dtacad = CURRENT_DATE FROM geral.frndor WHERE codemp = 1 AND cod = 1")
    assert row == [("J", False, "12.345", True)]

    data = ok(call(c, "fornecedor.listar"), "3 de 3 fornecedor(es)")
    assert sorted(r["nome"] for r in data["items"]) == ["Alfa", "Beta", "Gama"]
    assert ok(call(c, "fornecedor.listar", codemp=2))["total"] == 1
    assert ok(call(c, "fornecedor.listar", tipo="f"))["total"] == 0
    assert [r["nome"] for r in ok(call(c, "fornecedor.listar", tipo="F"))["items"]] == ["Beta"]
    # the type is a bound value: a quote in it is just text
    assert ok(call(c, "fornecedor.listar", tipo="J' OR '1'='1"))["total"] == 0
    for busca in ("PECAS", "345", "@alfa"):
        assert [r["nome"] for r in ok(call(c, "fornecedor.listar", busca=busca))["items"]] == ["Alfa"], busca
    run(t, "INSERT INTO geral.frndor (codemp, nome) SELECT 1, 'F' || g FROM generate_series(1, 230) g")
    assert len(ok(call(c, "fornecedor.listar", limite=0))["items"]) == 20
    assert len(ok(call(c, "fornecedor.listar", limite=500))["items"]) == 200
    # rows inserted without a code got the next ones of the table
    assert run(t, "SELECT MIN(cod), MAX(cod) FROM geral.frndor WHERE codemp = 1 AND nome LIKE 'F%%'") == [(4, 233)]

    assert ok(call(c, "fornecedor.alterar", cod=2, nome="Beta 2"), "Fornecedor atualizado com sucesso") is not None
    assert run(t, "SELECT nome, stafisjrd, cpf, cmpemp FROM geral.frndor WHERE codemp = 1 AND cod = 2") == \
        [("Beta 2", "J", "", False)]
    refused(call(c, "fornecedor.alterar", cod=500, nome="X"), "Fornecedor não encontrado")
    refused(call(c, "fornecedor.alterar", cod=0), "cod é obrigatório")

    assert ok(call(c, "fornecedor.obter", cod=1), "OK")["fornecedor"]["nome"] == "Alfa"
    refused(call(c, "fornecedor.obter", cod=9999), "Fornecedor não encontrado")
    assert ok(call(c, "fornecedor.enderecos", cod=1), "0 endereço(s)") == {"enderecos": [], "total": 0}
    run(t, "INSERT INTO geral.frndortel (codfrn, tpotel, dddtel, numtel, cnt) VALUES (1, 'C', '11', '5555', 'Joao')")
    assert ok(call(c, "fornecedor.contatos", cod=1), "1 contato(s)")["contatos"] == \
        [{"tpotel": "C", "dddtel": "11", "numtel": "5555", "cnt": "Joao"}]


def test_colaborador_numbering_list_and_change(fresh_signed_client):
    c, t = fresh_signed_client, fresh_signed_client.tenant
    refused(call(c, "colaborador.novo", nome="  "), "nome é obrigatório")
    assert ok(call(c, "colaborador.novo", nome="Joana", email="j@x.com"), "Colaborador criado com sucesso") == {"cod": 1}
    assert ok(call(c, "colaborador.novo", codemp=2, nome="Outro"))["cod"] == 1
    run(t, "INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 12, 'Doze'), (1, 112, 'Cento'), (1, 120, 'C20'), "
           "(1, 7, 'Sete 12')")
    data = ok(call(c, "colaborador.listar", busca="12"), "4 de 4 colaborador(es)")
    assert sorted(r["cod"] for r in data["items"]) == [7, 12, 112, 120]
    assert all((r["staativo"], r["cmpemp"], r["cpf"]) == ("S", False, "") for r in data["items"])
    assert "Outro" not in [r["nome"] for r in ok(call(c, "colaborador.listar"))["items"]]

    assert ok(call(c, "colaborador.obter", cod=1), "OK")["colaborador"]["nome"] == "Joana"
    refused(call(c, "colaborador.obter", cod=999), "Colaborador não encontrado")
    ok(call(c, "colaborador.alterar", cod=1, nome=""), "Colaborador atualizado com sucesso")
    assert run(t, "SELECT nome, email FROM geral.funcnr WHERE codemp = 1 AND cod = 1") == [("", "")]
    refused(call(c, "colaborador.alterar", cod=999, nome="X"), "Colaborador não encontrado")
    refused(call(c, "colaborador.alterar", cod=1, codemp=99, nome="X"), SEM_ACESSO)


# --- customer groups, price tables, payment terms --------------------------


def test_clientegrupo_register(fresh_signed_client):
    c, t = fresh_signed_client, fresh_signed_client.tenant
    gid = ok(call(c, "clientegrupo.novo", nome=" Atacado "), "Grupo de cliente cadastrado com sucesso")["id"]
    ok(call(c, "clientegrupo.novo", nome="Varejo"))
    ok(call(c, "clientegrupo.novo", nome="Filial", idemp=2))
    refused(call(c, "clientegrupo.novo", nome="X", idemp=99), SEM_ACESSO)
    refused(call(c, "clientegrupo.novo", nome=" "), 'Erro ao cadastrar grupo de cliente: Campo "Nome" é obrigatório')

    data = ok(call(c, "clientegrupo.listar", limite=500, ordem="id"), "2 de 2 grupo(s)")
    assert (data["limite"], data["pagina"], [g["nome"] for g in data["items"]]) == (200, 1, ["Atacado", "Varejo"])
    refused(call(c, "clientegrupo.listar", ordem="idemp"),
            'Erro ao listar grupos de clientes: Campo de ordenação "idemp" não é permitido')
    assert ok(call(c, "clientegrupo.buscar", termo="VAR"), "1 grupo(s) encontrado(s)")["items"][0]["nome"] == "Varejo"
    refused(call(c, "clientegrupo.buscar", termo=""), "Informe um termo para busca")
    assert ok(call(c, "clientegrupo.obter", id=gid), "Grupo obtido com sucesso")["grupo"] == \
        {"id": gid, "idemp": 1, "nome": "Atacado"}

    assert ok(call(c, "clientegrupo.alterar", id=gid, nome="Atacado 2")) == {"id": gid, "afetados": 1}
    refused(call(c, "clientegrupo.alterar", id=0, nome=""), "ID do grupo é obrigatório")
    refused(call(c, "clientegrupo.alterar", id=99999, nome="X"), "Grupo de cliente não encontrado para alteração")

    # a group of a company the user may not enter is neither changed nor deleted
    other = run(t, "INSERT INTO geral.clientesgrupo (idemp, nome) VALUES (99, 'Alheio') RETURNING id")[0][0]
    refused(call(c, "clientegrupo.alterar", id=other, nome="Meu"), SEM_ACESSO)
    refused(call(c, "clientegrupo.excluir", id=other), SEM_ACESSO)
    assert run(t, "SELECT nome FROM geral.clientesgrupo WHERE id = %s", (other,)) == [("Alheio",)]

    assert ok(call(c, "clientegrupo.excluir", id=gid), "Grupo de cliente excluído com sucesso") == {"id": gid}
    refused(call(c, "clientegrupo.excluir", id=gid), "Grupo de cliente não encontrado")
    refused(call(c, "clientegrupo.x"), "Comando não reconhecido: clientegrupo.x", status="invalid_command")


def test_tbprc_register_and_guards(fresh_signed_client):
    c, t = fresh_signed_client, fresh_signed_client.tenant
    assert ok(call(c, "tbprc.novo", nome="Varejo", dscmax=5.5), "Tabela de preço cadastrada com sucesso") == {"cod": 1}
    assert ok(call(c, "tbprc.novo", nome="Atacado", tipvlr="D"))["cod"] == 2
    assert ok(call(c, "tbprc.novo", codemp=2, nome="Filial"))["cod"] == 1
    assert run(t, "SELECT tipvlr, tipvlr2, dscmax FROM estoque.tbprc WHERE codemp = 1 AND cod = 1")[0][:2] == ("C", "C")

    run(t, "INSERT INTO estoque.prdprc (codtbprc) VALUES (2), (2)")
    run(t, "INSERT INTO financeiro.tb003 (id, nome) VALUES (901, 'Cartão')")
    prazo = ok(call(c, "prazo.novo", nome="30 dias"))["id"]
    run(t, "INSERT INTO estoque.tbprcfrml (idtbprc, tipvlr, updvlr, tipfnc, idprzpgto, idfrmpgto) "
           "VALUES (1, 'C', 10, 0, %s, 901), (1, 'D', 2, 1, NULL, NULL), (2, 'C', 1, 0, NULL, NULL)", (prazo,))

    items = ok(call(c, "tbprc.listar"), "2 tabela(s) de preço")["items"]
    assert [(i["nome"], i["qtd_produtos"]) for i in items] == [("Atacado", 2), ("Varejo", 0)]
    assert [i["nome"] for i in ok(call(c, "tbprc.listar", busca="VAR"))["items"]] == ["Varejo"]
    rules = ok(call(c, "tbprc.formulas", cod=1), "2 regra(s)")["formulas"]
    assert [(r["tipvlr"], r["tipfnc"], r["nomeprz"], r["nomefrm"]) for r in rules] == \
        [("Adicionar", "R$", "30 dias", "Cartão"), ("Retirar", "%", "", "")]
    refused(call(c, "tbprc.formulas", cod=0), "Código da tabela é obrigatório")

    ok(call(c, "tbprc.alterar", cod=1, nome="Varejo 2"), "Tabela de preço alterada com sucesso")
    assert run(t, "SELECT nome, dscmax FROM estoque.tbprc WHERE codemp = 1 AND cod = 1") == [("Varejo 2", 0)]
    refused(call(c, "tbprc.alterar", cod=77, nome="X"), "Tabela não encontrada")
    refused(call(c, "tbprc.alterar", cod=0, nome="X"), "cod obrigatório")

    refused(call(c, "tbprc.excluir", cod=2), "Não é possível excluir: 2 produto(s) vinculado(s) a esta tabela")
    assert run(t, "SELECT COUNT(*) FROM estoque.tbprc WHERE cod = 2")[0][0] == 1
    # company 2 also has a table 1: its rules stay while it exists
    ok(call(c, "tbprc.excluir", cod=1), "Tabela de preço excluída com sucesso")
    assert run(t, "SELECT codemp FROM estoque.tbprc WHERE cod = 1") == [(2,)]
    assert run(t, "SELECT COUNT(*) FROM estoque.tbprcfrml WHERE idtbprc = 1")[0][0] == 2
    ok(call(c, "tbprc.excluir", cod=1, codemp=2))
    assert run(t, "SELECT COUNT(*) FROM estoque.tbprcfrml WHERE idtbprc = 1")[0][0] == 0
    # deleting is idempotent: a table that is gone answers success and changes nothing
    tabelas = run(t, "SELECT codemp, cod FROM estoque.tbprc ORDER BY 1, 2")
    ok(call(c, "tbprc.excluir", cod=1), "Tabela de preço excluída com sucesso")
    assert run(t, "SELECT codemp, cod FROM estoque.tbprc ORDER BY 1, 2") == tabelas
    refused(call(c, "tbprc.excluir", cod=1, codemp=99), SEM_ACESSO)


def test_tbprc_code_counts_tables_committed_while_waiting_for_the_lock(fresh_signed_client):
    # Two creations at once must not both take MAX + 1: another writer holds
    # the code lock and commits code 7 meanwhile; the waiting one takes 8.
    c, t = fresh_signed_client, fresh_signed_client.tenant
    result = velmar.call_while_locked(
        c, t, "estoque.tbprc.cod", [("INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 7, 'Outra')", None)],
        "tbprc.novo", {"nome": "Esperou"})
    assert (result["status"], result["message"], result["data"]) == \
        ("success", "Tabela de preço cadastrada com sucesso", {"cod": 8}), result
    assert run(t, "SELECT cod, nome FROM estoque.tbprc WHERE codemp = 1 ORDER BY cod") == [(7, "Outra"), (8, "Esperou")]


def test_prazo_register_and_guard(fresh_signed_client):
    c, t = fresh_signed_client, fresh_signed_client.tenant
    pid = ok(call(c, "prazo.novo", nome="Padrão"), "Prazo criado com sucesso")["id"]
    assert run(t, "SELECT codemp, qtdeprc, qtdedias, qtdedp FROM financeiro.przpgto WHERE cod = %s", (pid,)) == \
        [(1, 1, 30, 30)]
    ok(call(c, "prazo.novo", nome="A vista", qtdedp=0))
    refused(call(c, "prazo.novo", nome="X", qtdedias=0), "Erro ao criar: Intervalo entre parcelas deve ser ≥ 1")
    refused(call(c, "prazo.novo", nome=" "), "Erro ao criar: Descrição é obrigatória")
    refused(call(c, "prazo.novo", nome="X", qtdeprc=0), "Erro ao criar: Número de parcelas deve ser ≥ 1")
    refused(call(c, "prazo.novo", nome="X", qtdedp=-1), "Erro ao criar: Dias da 1ª parcela deve ser ≥ 0")

    data = ok(call(c, "prazo.listar"), "Prazos carregados")
    assert [p["nome"] for p in data["prazos"]] == ["A vista", "Padrão"] and data["total"] == 2
    assert [p["nome"] for p in ok(call(c, "prazo.listar", busca="PADR"))["prazos"]] == ["Padrão"]
    assert ok(call(c, "prazo.listar", busca="d'agua"))["total"] == 0
    assert ok(call(c, "prazo.buscar", id=pid), "Prazo encontrado")["prazo"]["nome"] == "Padrão"
    refused(call(c, "prazo.buscar", id=0), "Erro: id é obrigatório")

    other = run(t, "INSERT INTO financeiro.przpgto (codemp, nome) VALUES (2, 'Outra') RETURNING cod")[0][0]
    refused(call(c, "prazo.buscar", id=other), "Prazo não encontrado")
    refused(call(c, "prazo.alterar", id=0, nome=""), "Erro ao alterar: id é obrigatório")
    refused(call(c, "prazo.alterar", id=other, nome="Minha"), "Prazo não encontrado")
    ok(call(c, "prazo.alterar", id=pid, nome="Padrão 2", qtdeprc=3), "Prazo atualizado")
    assert run(t, "SELECT nome, qtdeprc FROM financeiro.przpgto WHERE cod = %s", (pid,)) == [("Padrão 2", 3)]

    run(t, "INSERT INTO vendas.vnd (codemp, codprzpgto) VALUES (1, %s), (1, %s), (1, %s), (2, %s)",
        (pid, pid, pid, other))
    refused(call(c, "prazo.excluir", id=pid),
            "Erro ao excluir: Prazo em uso em 3 pedido(s) — remova o vínculo antes de excluir")
    refused(call(c, "prazo.excluir", id=other), "Prazo não encontrado")
    run(t, "DELETE FROM vendas.vnd WHERE codemp = 1")
    ok(call(c, "prazo.excluir", id=pid), "Prazo excluído")
    refused(call(c, "prazo.x"), "Comando desconhecido: prazo.x", status="invalid_command")
