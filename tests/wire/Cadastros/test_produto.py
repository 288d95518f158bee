"""Product catalogue, prices per price table and supplier product links over
the wire, on a migrated tenant copy shared by the module.

The demo administrator signs into company 1 (`c1`) and company 2 (`c2`); company
3 is of another group and may not be entered. Every test creates the rows it
looks at, with names that carry its own marker.
"""

import collections
import threading
import time

import pytest

import velmar
from migration_fixtures import clone_when_free, migrated_template, sign_in  # noqa: F401

SEM_ACESSO = "Usuário não possui acesso à empresa selecionada"


class Paced:
    """A signed-in client that stays under the server's 30 lines a second."""

    def __init__(self, client):
        self.client = client
        self.sent = collections.deque()

    def __call__(self, command, **data):
        while len(self.sent) >= 25 and time.monotonic() - self.sent[0] < 1.05:
            time.sleep(0.02)  # pacing: under the line limit
        while len(self.sent) >= 25:
            self.sent.popleft()
        self.sent.append(time.monotonic())
        return self.client.call({"command": command, "data": data})


@pytest.fixture(scope="module")
def env(pg, migrated_template, server_binary):
    t = clone_when_free(pg, migrated_template)
    conn = velmar.pg_connect(t["db"])
    with conn.cursor() as cur:
        cur.execute("INSERT INTO public.empresa (cod, nome, idcliente) VALUES (3, 'Outro Grupo', 77)")
        cur.execute("INSERT INTO geral.frndor (codemp, cod, nome, nomefnt) VALUES (1, 9001, 'Fornecedor Um', ''), "
                    "(1, 9002, 'Fornecedor Dois', 'Dois Fantasia')")
    srv = velmar.server_for(t, binary=server_binary)
    srv.start()
    c1, c2 = sign_in(srv, t, empresa=1), sign_in(srv, t, empresa=2)
    yield Paced(c1), Paced(c2), conn, (lambda: sign_in(srv, t, empresa=1))
    c1.close()
    c2.close()
    conn.close()
    srv.cleanup()
    velmar.drop_tenant(pg, t)


@pytest.fixture
def c1(env):
    return env[0]


@pytest.fixture
def c2(env):
    return env[1]


@pytest.fixture
def db(env):
    conn = env[2]

    def run(statement, args=()):
        with conn.cursor() as cur:
            cur.execute(statement, args)
            return cur.fetchall() if cur.description else None

    return run


def expect(reply, status, message, data=None):
    assert (reply["status"], reply["message"]) == (status, message), reply
    if data is not None:
        assert reply["data"] == data, reply
    return reply.get("data")


def ok(reply, message=None):
    assert reply["status"] == "success", reply
    if message is not None:
        assert reply["message"] == message, reply
    return reply["data"]


def refused(reply, message):
    expect(reply, "error", message)


def unit(db, nome="UN"):
    return db("SELECT cod FROM estoque.und WHERE nome = %s", (nome,))[0][0]


def produto(db, emp, nome, multemp="T", cod=None, **cols):
    """A product row written directly; returns its code."""
    cols = dict(cols, codemp=emp, nome=nome, multemp=multemp)
    if cod is not None:
        cols["cod"] = cod
    names = ", ".join(cols)
    marks = ", ".join(["%s"] * len(cols))
    return db(f"INSERT INTO estoque.prdto ({names}) VALUES ({marks}) RETURNING cod", tuple(cols.values()))[0][0]


# --- visibility and ownership ------------------------------------------------


def test_visibility_and_ownership_table(c1, c2, db):
    own = produto(db, 1, "Zvis Proprio", multemp="N", codbrras="7890001")
    shared = produto(db, 2, "Zvis Compartilhado", multemp="T", codbrras="7890002")
    private = produto(db, 2, "Zvis Privado", multemp="N", codbrras="7890003")
    listed = {r["cod"] for r in ok(c1("produto.listar", busca="zvis"))["items"]}
    found = {r["cod"] for r in ok(c1("produto.buscar", termo="Zvis"))["items"]}
    assert listed == found == {own, shared}

    cases = [
        # (product, obter, change of the row by company 1, stock flag)
        (own, True, True, "Produto agora movimenta estoque"),
        (shared, True, False, "Produto agora movimenta estoque"),
        (private, False, False, "Produto não encontrado"),
    ]
    for cod, visible, owner, flag in cases:
        reply = c1("produto.obter", cod=cod)
        if visible:
            assert ok(reply, "Produto obtido com sucesso")["produto"]["cod"] == cod
        else:
            refused(reply, "Produto não encontrado")
        reply = c1("produto.alterar", cod=cod, nome="Zvis Alterado")
        if owner:
            ok(reply, "Produto alterado com sucesso")
        else:
            refused(reply, "Produto não encontrado para alteração")
        reply = c1("produto.salvarfoto", cod=cod, img="data:image/png;base64,AAAA")
        if owner:
            assert ok(reply, "Foto salva com sucesso") == {"cod": cod}
        else:
            refused(reply, "Produto não encontrado")
        reply = c1("produto.excluir", cod=cod)
        if owner:
            ok(reply, "Produto desativado com sucesso")
        else:
            refused(reply, "Produto não encontrado")
        reply = c1("produto.alterar_ctrl_estoque", cod=cod)
        assert reply["message"] == flag, (cod, reply)

    # company 2's rows are untouched by company 1's changes; the stock flag
    # of a shared product is set on its owner's row
    assert db("SELECT nome, img, staprod, stactrlsldo FROM estoque.prdto WHERE cod = %s", (shared,))[0] == \
        ("Zvis Compartilhado", None, True, True)
    assert db("SELECT nome, staprod, stactrlsldo FROM estoque.prdto WHERE cod = %s", (private,))[0] == \
        ("Zvis Privado", True, False)
    # the owner reaches its private product
    assert ok(c2("produto.obter", cod=private))["produto"]["nome"] == "Zvis Privado"
    # a company the user may not enter is refused before anything is read
    refused(c1("produto.obter", cod=own, codemp=3), SEM_ACESSO)
    refused(c1("produto.listar", codemp=3), SEM_ACESSO)


def test_stock_flag_of_a_code_shared_by_two_companies_is_ambiguous(c1, db):
    cod = 880001
    produto(db, 1, "Zamb Um", multemp="T", cod=cod)
    produto(db, 2, "Zamb Dois", multemp="T", cod=cod)
    refused(c1("produto.alterar_ctrl_estoque", cod=cod, stactrlsldo=True),
            "Produto ambíguo entre empresas — altere pelo cadastro do produto")
    assert db("SELECT bool_or(stactrlsldo) FROM estoque.prdto WHERE cod = %s", (cod,))[0][0] is False
    # obter reads the own row of a code that another company also shares
    assert ok(c1("produto.obter", cod=cod))["produto"]["nome"] == "Zamb Um"
    refused(c1("produto.alterar_ctrl_estoque", cod=0), "Código do produto é obrigatório")
    expect(c1("produto.alterar_ctrl_estoque", cod=cod - 1, stactrlsldo=False), "error", "Produto não encontrado")


# --- insert and change -------------------------------------------------------


def test_novo_and_alterar_defaults(c1, db):
    und, kg = unit(db), unit(db, "KG")
    stored = ("SELECT tipitns, multemp, stqngtv, staprod, stactrlsldo, ctrlstq, codund, codundent, codctaprd, "
              "undcnv::float, dtacad IS NOT NULL, codemp FROM estoque.prdto WHERE cod = %s")
    cases = [
        # (sent, stored)
        ({}, ("0", "T", "N", True, False, True, und, None, None, 1.0, True, 1)),
        ({"tipitns": "", "multemp": "", "stqngtv": " "}, ("P", "T", "N", True, False, True, und, None, None, 1.0,
                                                          True, 1)),
        ({"tipitns": " 04 ", "multemp": "N", "stqngtv": "S", "staprod": False, "stactrlsldo": True,
          "ctrlstq": False, "codundent": kg, "codctaprd": 0, "undcnv": 12.5},
         ("04", "N", "S", False, True, False, und, kg, None, 12.5, True, 1)),
        ({"tipitns": 7, "multemp": None, "codemp": 2}, ("0", "T", "N", True, False, True, und, None, None, 1.0,
                                                        True, 2)),
    ]
    for sent, row in cases:
        data = ok(c1("produto.novo", nome="  Znovo  ", codund=und, **sent), "Produto cadastrado com sucesso")
        assert list(data) == ["cod"]
        assert db(stored, (data["cod"],))[0] == row, sent
        assert db("SELECT nome FROM estoque.prdto WHERE cod = %s", (data["cod"],))[0][0] == "Znovo"

    before = db("SELECT COUNT(*) FROM estoque.prdto")[0][0]
    refused(c1("produto.novo", nome="  ", codund=und), 'Erro ao cadastrar produto: Campo "Nome" é obrigatório')
    refused(c1("produto.novo", nome="Zsem unidade"), "Unidade de saída é obrigatória")
    refused(c1("produto.novo", nome="Zsem unidade", codund=0), "Unidade de saída é obrigatória")
    refused(c1("produto.novo", nome="Zoutra", codund=und, codemp=3), SEM_ACESSO)
    assert db("SELECT COUNT(*) FROM estoque.prdto")[0][0] == before

    # a change resets every column it does not send, keeps the unit on 0 and
    # reactivates a deactivated product
    cod = ok(c1("produto.novo", nome="Zalt", codund=und, stactrlsldo=True, ctrlstq=False, staprod=False,
                vlrvnd=10.5, ncm="1234"))["cod"]
    data = ok(c1("produto.alterar", cod=cod, nome="Zalt 2", codund=0), "Produto alterado com sucesso")
    assert data == {"cod": cod, "afetados": 1}
    assert db("SELECT nome, staprod, stactrlsldo, ctrlstq, vlrvnd::float, ncm, codund, dtaultalt IS NOT NULL "
              "FROM estoque.prdto WHERE cod = %s", (cod,))[0] == ("Zalt 2", True, False, True, 0.0, "", und, True)
    ok(c1("produto.alterar", cod=cod, nome="Zalt 3", codund=kg, tipitns=""))
    assert db("SELECT codund, tipitns FROM estoque.prdto WHERE cod = %s", (cod,))[0] == (kg, "P")
    refused(c1("produto.alterar", cod=0, nome=""), "Código do produto é obrigatório")
    refused(c1("produto.alterar", cod=cod, nome=" "), 'Erro ao alterar produto: Campo "Nome" é obrigatório')

    prod = ok(c1("produto.obter", cod=cod))["produto"]
    assert (prod["undnome"], prod["numprodfab_1"], prod["gruponome"], prod["img"], prod["cest"]) == \
        ("KG", "", "", "", "")
    assert prod["dtacad"] == db("SELECT to_char(dtacad, 'DD/MM/YYYY') FROM estoque.prdto WHERE cod = %s",
                                (cod,))[0][0]


# --- listing ------------------------------------------------------------------


@pytest.fixture(scope="module")
def catalogo(env):
    """Company 1: 'Zlist 001'..'Zlist 205' (type '0', category A for the odd
    ones); plus a shared product of company 2 with ledger rows of both
    companies and open stock documents."""
    conn = env[2]
    with conn.cursor() as cur:
        cur.execute("INSERT INTO estoque.ctaprd (codemp, nome) VALUES (1, 'Zcat A') RETURNING cod")
        cat = cur.fetchone()[0]
        cur.execute("INSERT INTO estoque.prdto (codemp, nome, multemp, tipitns, codctaprd, vlrvnd, codbrras) "
                    "SELECT 1, 'Zlist ' || lpad(g::text, 3, '0'), 'N', '0', "
                    "CASE WHEN g %% 2 = 1 THEN %s END, 1000 - g, 'zb' || g FROM generate_series(1, 205) g", (cat,))
        cur.execute("INSERT INTO estoque.prdto (codemp, nome, multemp, tipitns) VALUES (2, 'Zlist Saldo', 'T', 'S') "
                    "RETURNING cod")
        saldo = cur.fetchone()[0]
        cur.execute("INSERT INTO estoque.mvprd (codemp, codprd, qtdent, qtdesda) VALUES "
                    "(2, %s, 10, 0), (2, %s, 0, 3.5), (1, %s, 100, 0)", (saldo, saldo, saldo))
        cur.execute("INSERT INTO estoque.entsdaprd (codemp, staabrfch, staentsda) VALUES "
                    "(2, 'A', 'E'), (2, 'A', 'S'), (2, 'F', 'E'), (1, 'A', 'E') RETURNING cod")
        docs = [r[0] for r in cur.fetchall()]
        cur.execute("INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde) VALUES "
                    "(%s, %s, 4), (%s, %s, 1), (%s, %s, 2), (%s, %s, 50), (%s, %s, 8)",
                    (docs[0], saldo, docs[0], saldo, docs[1], saldo, docs[2], saldo, docs[3], saldo))
    return cat, saldo


def test_listar_paging_filters_and_order(c1, catalogo):
    cat, _ = catalogo
    data = ok(c1("produto.listar", busca="zlist 0", pagina=0, limite=1000))
    assert (data["pagina"], data["limite"], data["total"], len(data["items"])) == (1, 200, 99, 99)
    reply = c1("produto.listar", busca="ZLIST", limite=100, pagina=3)
    assert ok(reply, "6 de 206 produtos")["items"][0]["nome"] == "Zlist 201"

    assert ok(c1("produto.listar", busca="zlist", codgrupo=cat, limite=1))["total"] == 103
    assert ok(c1("produto.listar", busca="zlist", tipo=" s "))["total"] == 1
    assert ok(c1("produto.listar", busca="zb20"))["total"] == 7  # bar codes ZB20, ZB200..ZB205
    assert ok(c1("produto.listar", busca="zlist%"))["total"] == 0  # a value, not a pattern

    first = lambda **kw: ok(c1("produto.listar", busca="zlist 0", limite=1, **kw))["items"][0]["nome"]
    assert first(ordem="") == first() == "Zlist 001"
    assert first(ordem=" VLRVND ") == "Zlist 099"
    refused(c1("produto.listar", ordem="preco"),
            'Erro ao listar produtos: Campo de ordenação "preco" não é permitido')
    refused(c1("produto.listar", ordem="nome; DROP TABLE estoque.prdto"),
            'Erro ao listar produtos: Campo de ordenação "nome; DROP TABLE estoque.prdto" não é permitido')


def test_listar_balances_of_the_owning_company(c1, c2, catalogo):
    _, saldo = catalogo
    for client in (c1, c2):
        row = ok(client("produto.listar", busca="zlist saldo"))["items"][0]
        assert (row["saldo_total"], row["saldo_pendente_entrada"], row["saldo_pendente_saida"]) == (6.5, 5, 2)
        assert (row["cst"], row["orig_trib"], row["aliqicms_trib"], row["ncm"]) == ("", "0", 0, "")
    row = ok(c1("produto.listar", busca="zlist 001"))["items"][0]
    assert (row["saldo_total"], row["saldo_pendente_entrada"], row["saldo_pendente_saida"]) == (0, 0, 0)


def test_grupos_and_porgrupo(c1, c2, catalogo):
    cat, _ = catalogo
    grupos = ok(c1("produto.listargrupos"))["items"]
    assert {"cod": cat, "nome": "Zcat A", "total_produtos": 103} in grupos
    assert all(g["cod"] != cat for g in ok(c2("produto.listargrupos"))["items"])
    data = ok(c1("produto.porgrupo", codgrupo=cat))
    assert (data["total"], data["codgrupo"], data["items"][0]["nome"]) == (103, cat, "Zlist 001")
    refused(c1("produto.porgrupo", codgrupo=0), "Código do grupo é obrigatório")


def test_buscar_matches_code_prefixes_and_name(c1, db):
    hit_code = produto(db, 1, "Zbus codigo", multemp="N", cod=770012)
    produto(db, 1, "Zbus barra", multemp="N", codbrras="770012999")
    produto(db, 1, "Zbus interno", multemp="N", codint="770012-A")
    produto(db, 1, "Zbus fab", multemp="N", numprodfab="770012/X")
    produto(db, 1, "Zbus 770012 nome", multemp="N")
    produto(db, 1, "Zbus meio", multemp="N", codbrras="99770012")
    produto(db, 1, "Zbus inativo 770012", multemp="N", staprod=False)
    data = ok(c1("produto.buscar", termo=" 770012 "), "5 produto(s) encontrado(s)")
    assert [r["nome"] for r in data["items"]] == \
        ["Zbus 770012 nome", "Zbus barra", "Zbus codigo", "Zbus fab", "Zbus interno"]
    assert hit_code in [r["cod"] for r in data["items"]]
    refused(c1("produto.buscar", termo="  "), "Informe um termo para busca")


# --- permanent delete, categories, manufacturers, history ------------------------


def test_excluir_permanente_guards(c1, db):
    cod = produto(db, 1, "Zexc", multemp="N")
    for n in range(3):
        db("INSERT INTO vendas.vnditns (codvnd, codprod) VALUES (%s, %s)", (n, cod))
    refused(c1("produto.excluir", cod=cod, permanente=True),
            "Produto possui 3 item(ns) em vendas. Use permanente=false para desativá-lo.")
    db("DELETE FROM vendas.vnditns WHERE codprod = %s", (cod,))
    db("INSERT INTO estoque.mvprd (codemp, codprd, qtdent) VALUES (2, %s, 1)", (cod,))
    refused(c1("produto.excluir", cod=cod, permanente=True),
            "Produto possui 1 movimento(s) de estoque. Use permanente=false para desativá-lo.")
    assert db("SELECT staprod FROM estoque.prdto WHERE cod = %s", (cod,))[0][0] is True
    db("DELETE FROM estoque.mvprd WHERE codprd = %s", (cod,))
    expect(c1("produto.excluir", cod=cod, permanente=True), "success", "Produto excluído permanentemente",
           {"cod": cod, "permanente": True})
    assert db("SELECT COUNT(*) FROM estoque.prdto WHERE cod = %s", (cod,))[0][0] == 0
    refused(c1("produto.excluir", cod=cod), "Produto não encontrado")
    refused(c1("produto.excluir"), "Código do produto é obrigatório")


def test_categorias_and_fabricantes(c1, c2, db):
    # company 2 has no groups: group 1, subgroup 1, class "00.00.000"
    cod = ok(c2("produto.novacategoria", nome=" Zcat Nova "), "Categoria criada com sucesso")["cod"]
    assert db("SELECT codemp, nome, codgrpprd, codsubgrpprd, codcfc FROM estoque.ctaprd WHERE cod = %s",
              (cod,))[0] == (2, "Zcat Nova", 1, 1, "00.00.000")
    g = db("INSERT INTO estoque.grpprd (codemp, nome) VALUES (1, 'G'), (1, 'G2') RETURNING cod")
    cod1 = ok(c1("produto.novacategoria", nome="Zcat Um", codcfc="01.02.003", codsubgrpprd=9))["cod"]
    assert db("SELECT codgrpprd, codsubgrpprd, codcfc FROM estoque.ctaprd WHERE cod = %s", (cod1,))[0] == \
        (min(r[0] for r in g), 9, "01.02.003")
    refused(c2("produto.novacategoria", nome=""), 'Erro ao criar categoria: Campo "Nome" é obrigatório')

    # company 1's categories are offered to company 2; not the other way round
    names2 = [r["nome"] for r in ok(c2("produto.listarcategorias"))["items"]]
    names1 = [r["nome"] for r in ok(c1("produto.listarcategorias"))["items"]]
    assert "Zcat Um" in names2 and "Zcat Nova" in names2 and "Zcat Nova" not in names1

    fab = ok(c1("produto.novofabricante", nome="Zfab"), "Fabricante criado com sucesso")["cod"]
    assert "Zfab" in [r["nome"] for r in ok(c1("produto.listarfabricantes"))["items"]]
    assert "Zfab" not in [r["nome"] for r in ok(c2("produto.listarfabricantes"))["items"]]
    assert ok(c1("produto.listarunidades"))["total"] >= 3

    # rows of a company the caller may not enter are not reached
    foreign_cat = db("INSERT INTO estoque.ctaprd (codemp, nome) VALUES (3, 'Zcat 3') RETURNING cod")[0][0]
    foreign_fab = db("INSERT INTO estoque.fbrcant (codemp, nome) VALUES (3, 'Zfab 3') RETURNING cod")[0][0]
    refused(c1("produto.excluircategoria", cod=foreign_cat), "Categoria não encontrada")
    refused(c1("produto.excluirfabricante", cod=foreign_fab), "Fabricante não encontrado")
    assert db("SELECT COUNT(*) FROM estoque.ctaprd WHERE cod = %s", (foreign_cat,))[0][0] == 1
    # company 1 may enter company 2: its category goes
    expect(c1("produto.excluircategoria", cod=cod), "success", "Categoria excluída", {"cod": cod})
    expect(c1("produto.excluirfabricante", cod=fab), "success", "Fabricante excluído", {"cod": fab})
    refused(c1("produto.excluircategoria", cod=cod), "Categoria não encontrada")
    refused(c1("produto.excluirfabricante", cod=0), "cod é obrigatório")


def test_historico_os_over_parts_and_services(c1, db):
    cod = produto(db, 1, "Zhist")
    cli = db("INSERT INTO geral.clientes (codemp, nome) VALUES (1, 'Cliente Hist') RETURNING cod")[0][0]
    os_ids = [db("INSERT INTO servico.os (codemp, codcli, dtalnc) VALUES (%s, %s, %s) RETURNING cod",
                 (emp, codcli, when))[0][0]
              for emp, codcli, when in [(1, cli, "2026-03-05 10:00"), (1, None, "2026-04-06 10:00"),
                                        (2, cli, "2026-05-07 10:00")]]
    db("INSERT INTO servico.ositens (idos, codprod, hist, qtde, vlrunit) VALUES (%s, %s, 'peça', 2, 10)",
       (os_ids[0], cod))
    db("INSERT INTO servico.ossrv (idos, codprod, hist, qtde, vlrunit) VALUES (%s, %s, NULL, 1, 50)",
       (os_ids[1], cod))
    db("INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit) VALUES (%s, %s, 1, 1)", (os_ids[2], cod))
    hist = expect(c1("produto.historico_os", codprd=cod), "success", "")["historico"]
    assert hist == [
        {"os_cod": os_ids[1], "data": "06/04", "cliente": "—", "eqp_dsc": "", "qtde": 1, "vlrunit": 50},
        {"os_cod": os_ids[0], "data": "05/03", "cliente": "Cliente Hist", "eqp_dsc": "peça", "qtde": 2,
         "vlrunit": 10},
    ]
    assert len(ok(c1("produto.historico_os", codprd=cod, limite=1))["historico"]) == 1
    assert len(ok(c1("produto.historico_os", codprd=cod, codemp=2))["historico"]) == 1
    # every company at once is only for a session that may address them all
    refused(c1("produto.historico_os", codprd=cod, codemp=0), SEM_ACESSO)
    refused(c1("produto.historico_os", codprd=0), "codprd obrigatório")


def test_unknown_command(c1):
    expect(c1("produto.Inexistente"), "invalid_command", "Comando não reconhecido: produto.Inexistente")
    expect(c1("produto.fornecedores.nada"), "invalid_command", "Comando desconhecido: produto.fornecedores.nada")


# --- prices ------------------------------------------------------------------------


def test_precos(c1, c2, db):
    cod = produto(db, 1, "Zpreco")
    db("INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 61, 'Atacado'), (1, 62, 'Varejo')")
    salvar = lambda client=c1, **kw: client("produto.salvarpreco", codprd=cod, **kw)
    assert ok(salvar(codtbprc=62, vlrprc=9.9, marckp=30), "Preço salvo com sucesso") == {"afetados": 1}
    assert ok(salvar(codtbprc=62, vlrprc=11.25)) == {"afetados": 1}           # same table: updated
    ok(salvar(vlrprc=12, codtbprc=0))                                          # the default price
    ok(salvar(vlrprc=13))                                                      # updates the default price
    ok(salvar(codtbprc=61, vlrprc=8, forceinsert=True))
    ok(salvar(codtbprc=61, vlrprc=7, forceinsert=True))                        # a second row for table 61
    ok(salvar(client=c2, vlrprc=20))                                           # company 2's own default

    data = ok(c1("produto.listarprecos", codprd=cod), "4 preço(s)")
    rows = [(r["codtbprc"], r["nometbprc"], r["vlrprc"]) for r in data["items"]]
    assert rows == [(None, "Padrão", 13), (61, "Atacado", 8), (61, "Atacado", 7), (62, "Varejo", 11.25)]
    varejo = data["items"][3]
    assert (varejo["marckp"], varejo["vlripi"], varejo["calcpeso"]) == (0, 0, False)  # reset by the second save

    table = lambda **kw: [r["vlrprc"] for r in ok(c1("produto.listarprecos", codprd=cod, **kw))["items"]]
    assert table(idtbprc=62, codtbprc=61) == [11.25]
    assert table(codtbprc=61) == [8, 7]
    assert len(table(codtbprc=0)) == 4

    # by code: updated whatever the table, within the caller's companies
    atacado = data["items"][1]["cod"]
    assert ok(salvar(cod=atacado, vlrprc=5, forceinsert=True)) == {"afetados": 1}
    assert db("SELECT vlrprc::float, codtbprc FROM estoque.prdprc WHERE cod = %s", (atacado,))[0] == (5.0, 61)
    foreign = db("INSERT INTO estoque.prdprc (codprd, codemp, vlrprc) VALUES (%s, 3, 1) RETURNING cod", (cod,))[0][0]
    refused(salvar(cod=foreign, vlrprc=99), "Registro de preço não encontrado")
    refused(c1("produto.excluirpreco", cod=foreign), "Registro de preço não encontrado")
    assert db("SELECT vlrprc::float FROM estoque.prdprc WHERE cod = %s", (foreign,))[0][0] == 1.0

    before = db("SELECT COUNT(*) FROM estoque.prdprc")[0][0]
    for value in (0, -1, "10"):
        refused(salvar(vlrprc=value), "Valor de venda deve ser maior que zero")
    refused(c1("produto.salvarpreco", vlrprc=1), "Código do produto é obrigatório")
    assert db("SELECT COUNT(*) FROM estoque.prdprc")[0][0] == before

    expect(c1("produto.excluirpreco", cod=atacado), "success", "Preço excluído com sucesso", {"cod": atacado})
    refused(c1("produto.excluirpreco", cod=atacado), "Registro de preço não encontrado")
    refused(c1("produto.excluirpreco", cod=0), "Código do registro de preço é obrigatório")
    refused(c1("produto.listarprecos", codprd=0), "Código do produto é obrigatório")


def test_concurrent_first_price_saves_keep_one_row(env, db):
    # four clients save the first price of the same product at the same moment
    cods = [produto(db, 1, f"Zpreco concorrente {n}") for n in range(15)]
    clients = [env[3]() for _ in range(4)]
    barrier = threading.Barrier(len(clients))
    replies = []

    def save(client, n):
        for cod in cods:
            barrier.wait()
            replies.append(client.call({"command": "produto.salvarpreco", "data": {"codprd": cod, "vlrprc": 10 + n}}))

    threads = [threading.Thread(target=save, args=(c, n)) for n, c in enumerate(clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for c in clients:
        c.close()
    assert [r["status"] for r in replies] == ["success"] * len(cods) * len(clients)
    assert db("SELECT COUNT(*), COUNT(DISTINCT codprd) FROM estoque.prdprc WHERE codprd = ANY(%s)",
              (cods,))[0] == (len(cods), len(cods))


# --- supplier links ---------------------------------------------------------------


def vinculos(c, **kw):
    return ok(c("produto.fornecedores.listar", **kw), "Vínculos carregados")["vinculos"]


def test_vincular_upsert_and_desvincular(c1, c2, db):
    kg = unit(db, "KG")
    a = produto(db, 1, "Zlink A", multemp="N", codund=kg)
    b = produto(db, 2, "Zlink B", multemp="T")
    private = produto(db, 2, "Zlink Privado", multemp="N")

    first = ok(c1("produto.fornecedores.vincular", codprd=a, codfrn=9001, cod_frn=" REF-1 ", desc_frn="Parafuso",
                  und_frn=" cx ", fator=-2), "Vínculo salvo")["id"]
    row = [r for r in vinculos(c1, codfrn=9001) if r["id"] == first][0]
    assert (row["cod_frn"], row["und_frn"], row["fator"], row["nome_produto"], row["und_produto"],
            row["nome_fornecedor"], row["codemp"]) == ("REF-1", "cx", 1, "Zlink A", "KG", "Fornecedor Um", 1)

    # the same supplier code moves to another (shared) product and is reactivated
    ok(c1("produto.fornecedores.desvincular", id=first), "Vínculo removido")
    assert all(r["id"] != first for r in vinculos(c1))
    again = ok(c1("produto.fornecedores.vincular", codprd=b, codfrn=9001, cod_frn="REF-1", fator=2.5))["id"]
    assert again == first
    assert db("SELECT codprd, codemp_produto, ativo, fator::float, dtaalt IS NOT NULL "
              "FROM estoque.produto_fornecedores WHERE id = %s", (first,))[0] == (b, 2, True, 2.5, True)
    assert [r["nome_produto"] for r in vinculos(c1, codprd=b)] == ["Zlink B"]

    # the database refuses a product company 1 may not link
    reply = c1("produto.fornecedores.vincular", codprd=private, codfrn=9002, cod_frn="REF-2")
    assert reply["status"] == "error" and reply["message"].startswith("Erro ao vincular: ")
    assert f"Produto {private} nao disponivel na empresa 1" in reply["message"]
    assert db("SELECT COUNT(*) FROM estoque.produto_fornecedores WHERE cod_frn = 'REF-2'")[0][0] == 0

    # another company's link is not touched by company 1
    other = ok(c2("produto.fornecedores.vincular", codprd=private, codfrn=9002, cod_frn="REF-3"))["id"]
    r = c1("produto.fornecedores.desvincular", id=other)
    assert (r["status"], r["message"]) == ("error", "Vínculo não encontrado"), r
    assert db("SELECT ativo FROM estoque.produto_fornecedores WHERE id = %s", (other,))[0][0] is True
    assert [r["nome_fornecedor"] for r in vinculos(c2, codfrn=9002)] == ["Dois Fantasia"]

    for data, message in [({"codfrn": 9001, "cod_frn": "X"}, "codprd é obrigatório"),
                          ({"codprd": a, "cod_frn": "X"}, "codfrn é obrigatório"),
                          ({"codprd": a, "codfrn": 9001, "cod_frn": "  "}, "cod_frn é obrigatório")]:
        refused(c1("produto.fornecedores.vincular", **data), "Erro ao vincular: " + message)
    refused(c1("produto.fornecedores.desvincular", id=0), "Erro ao desvincular: id é obrigatório")


# --- the matcher -----------------------------------------------------------------


def resolver(c, **data):
    return c("produto.fornecedores.resolver", **data)


def test_resolver_exact_steps(c1, db):
    kg = unit(db, "KG")
    own = produto(db, 1, "Zres Proprio", multemp="N", codbrras="ZG-1", codint="ZI-1", ncm="11111111", codund=kg)
    private = produto(db, 2, "Zres Privado", multemp="T", codbrras="ZG-2")
    produto(db, 1, "Zres Dup A", codbrras="ZG-DUP", codint="ZI-DUP")
    produto(db, 1, "Zres Dup B", codbrras="ZG-DUP", codint="ZI-2")
    db("INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, und_frn, fator) "
       "VALUES (1, %s, 9001, 'ZF-1', 'cx', 12)", (own,))
    # a link company 1 wrote for a shared product that is no longer shared
    db("INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, %s, 9001, 'ZF-2')",
       (private,))
    db("UPDATE estoque.prdto SET multemp = 'N' WHERE cod = %s", (private,))

    data = expect(resolver(c1, codfrn=9001, cod_frn="ZF-1"), "success",
                  "Produto identificado pelo código do fornecedor")
    assert data == {"status": "MATCH_EXACT", "matched_by": "FORNECEDOR_CODIGO", "confidence": "exact",
                    "produto": {"vinculo_id": data["produto"]["vinculo_id"], "codprd": own, "fator": 12,
                                "und_frn": "cx", "nome_produto": "Zres Proprio", "gtin": "ZG-1",
                                "ncm": "11111111"}}

    cases = [
        # (request, matched_by, codprd)
        ({"cod_frn": "ZF-2", "cod_int": "ZI-1"}, "CODIGO_INTERNO", own),       # link of an invisible product
        ({"gtin": "ZG-2", "cod_int": "ZI-1"}, "CODIGO_INTERNO", own),          # GTIN of an invisible product
        ({"gtin": "ZG-DUP", "cod_int": "ZI-2"}, "CODIGO_INTERNO", None),       # duplicated GTIN
        ({"gtin": " ZG-1 "}, "GTIN", own),
        ({"cod_int": "ZI-DUP"}, "CODIGO_INTERNO", None),
    ]
    for request, matched_by, codprd in cases:
        data = ok(resolver(c1, codfrn=9001, **request))
        assert data["status"] == "MATCH_EXACT" and data["matched_by"] == matched_by, request
        if codprd is not None:
            assert data["produto"]["codprd"] == codprd, request
        if matched_by != "FORNECEDOR_CODIGO":
            assert (data["produto"]["fator"], data["produto"]["und_frn"]) == (1, ""), request

    # a GTIN match with a supplier code writes the link once; the next call
    # matches by the supplier's code
    for expected in ("GTIN", "FORNECEDOR_CODIGO", "FORNECEDOR_CODIGO"):
        data = ok(resolver(c1, codfrn=9002, cod_frn="NOVO-1", gtin="ZG-1", desc_frn="Item Novo"))
        assert (data["matched_by"], data["produto"]["codprd"]) == (expected, own)
    assert db("SELECT codprd, desc_frn, fator::float, ativo FROM estoque.produto_fornecedores "
              "WHERE codfrn = 9002 AND cod_frn = 'NOVO-1'") == [(own, "Item Novo", 1.0, True)]

    expect(resolver(c1, codfrn=9001, cod_frn="NADA", gtin="NADA"), "success",
           "Produto não identificado — necessário criar ou vincular",
           {"status": "NOT_FOUND", "matched_by": None, "confidence": "none"})
    refused(resolver(c1, codfrn=0, cod_frn="ZF-1"), "Erro no resolver: codfrn é obrigatório")


def test_resolver_candidates(c1, db):
    kg, un = unit(db, "KG"), unit(db, "UN")
    ids = {}
    for nome, ncm, und in [("Zcand Cimento Cinza 50kg", "99232910", kg), ("Zcand Cimento Branco", "99232910", un),
                           ("Zcand Areia Fina", "99051000", kg), ("ZCAND CIMENTO% ESPECIAL DE ALTA RESISTENCIA 40", "00000000", un)]:
        ids[nome] = produto(db, 1, nome, ncm=ncm, codund=und)
    produto(db, 1, "Zcand Cimento Inativo", ncm="99232910", staprod=False)
    produto(db, 2, "Zcand Cimento Privado", multemp="N", ncm="99232910")

    def cands(**request):
        data = ok(resolver(c1, codfrn=9001, **request))
        assert (data["status"], data["matched_by"], data["confidence"]) == ("CANDIDATES", None, "candidate")
        return [(c["codprd"], c["score"], c["matches"]) for c in data["candidatos"]]

    cinza, branco = ids["Zcand Cimento Cinza 50kg"], ids["Zcand Cimento Branco"]
    especial, areia = ids["ZCAND CIMENTO% ESPECIAL DE ALTA RESISTENCIA 40"], ids["Zcand Areia Fina"]
    # NCM only
    assert cands(ncm="99232910") == [(cinza, 20, ["NCM"]), (branco, 20, ["NCM"])]
    # whole description (any letter case), with the unit of the product
    assert cands(desc_frn="ZCAND CIMENTO CINZA", ncm="99232910", und_frn=" KG ") == [
        (cinza, 60, ["NCM", "DESCRICAO_EXATA", "UNIDADE"]), (branco, 35, ["NCM", "DESCRICAO_PARCIAL"])]
    # first six characters only; a mismatching unit scores nothing
    assert cands(desc_frn="zcand cimento azul", ncm="99232910", und_frn="cx") == [
        (cinza, 35, ["NCM", "DESCRICAO_PARCIAL"]), (branco, 35, ["NCM", "DESCRICAO_PARCIAL"])]
    # a description longer than 40 characters is searched by its first 40
    long = "zcand cimento% especial de alta resistencia para obras"
    assert cands(desc_frn=long) == [(especial, 15, ["DESCRICAO_PARCIAL"])]
    # "%" keeps its LIKE meaning in the search but scores as plain text
    data = ok(resolver(c1, codfrn=9001, desc_frn="zcand%fina"))
    assert data["status"] == "NOT_FOUND"  # found by LIKE, but no criterion scores
    assert cands(desc_frn="zcand%fina", und_frn="kg") == [(areia, 10, ["UNIDADE"])]
    # a three-character description never scores the partial criterion
    assert cands(desc_frn="zcq", ncm="99051000") == [(areia, 20, ["NCM"])]
    data = ok(resolver(c1, codfrn=9001, desc_frn="zcq"))
    assert data["status"] == "NOT_FOUND"


def test_resolver_keeps_the_ten_best_in_stable_order(c1, db):
    codes = [produto(db, 1, f"Zdez Produto {n:02d}" + (" Extra" if n >= 3 else ""), ncm="99990000")
             for n in range(12)]
    data = ok(resolver(c1, codfrn=9001, ncm="99990000", desc_frn="zdez produto 0"),
              "10 candidato(s) encontrado(s) — aguardando confirmação")
    got = [(c["codprd"], c["score"]) for c in data["candidatos"]]
    # 00..09 contain the description whole (50 points), 10 and 11 only the
    # first six characters (35): those two are left out, ties keep their order
    assert got == [(cod, 50) for cod in codes[:10]]
