"""Point of sale: tickets and items with their totals, lookups and listings, product groups."""

from decimal import Decimal

import pytest

import velmar
from conftest import family_env
from velmar import call, expect

pdv = family_env()

SEM_ACESSO = "Usuário não possui acesso à empresa selecionada"


def db(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


@pytest.fixture(scope="module")
def produtos(pdv):
    """Products of company 1: 7001 at 10.00 per KG (unit 2), 7002 at 2.50 without a unit."""
    db(pdv, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, codund, codbrras, ncm, multemp) VALUES "
            "(7001, 1, 'Queijo minas', 10.00, 2, '7890000070011', '04069000', 'N'), "
            "(7002, 1, 'Pão francês', 2.50, NULL, '', '19059090', 'N')")
    return {"queijo": 7001, "pao": 7002}


def abrir(c, codcx=1, **extra):
    r = call(c, "pdv.abrirvenda", codcx=codcx, codctrlcx=10, **extra)
    expect(r, "success", "Venda aberta com sucesso")
    assert list(r["data"]) == ["codvnd", "stavnd"] and r["data"]["stavnd"] == "A"
    return r["data"]["codvnd"]


def totais(c, codvnd):
    return db(c, "SELECT vlrtotprd, vlrtotbrt, vlrtotliq FROM vendas.vnd WHERE cod = %s", codvnd)[0]


# --- tickets and items ----------------------------------------------------------


def test_abrir_venda(pdv):
    for data, msg in (({}, "Caixa é obrigatório para abrir venda"),
                      ({"codcx": "3", "codctrlcx": 1}, "Caixa é obrigatório para abrir venda"),
                      ({"codcx": 3}, "Controle de caixa é obrigatório para abrir venda"),
                      ({"codcx": 3, "codctrlcx": 1, "codemp": 99}, SEM_ACESSO)):
        expect(call(pdv, "pdv.abrirvenda", data), "error", msg)
    codvnd = abrir(pdv, codcx=3, obs="  mesa 4 ")
    row = db(pdv, "SELECT codemp, codcx, codctrlcx, stavnd, codcli, codfun, coduser, idtipvnd, dtalnc = CURRENT_DATE,"
                  " hrslnc IS NOT NULL, obs, vlrtotprd, vlrtotbrt, vlrtotliq, vlrtotfch, dsctotprc, dsctotvlr, vlrtotadd"
                  " FROM vendas.vnd WHERE cod = %s", codvnd)[0]
    assert row[:11] == (1, 3, 10, "A", None, pdv.user_id, pdv.user_id, None, True, True, "mesa 4")
    assert all(v == 0 for v in row[11:])
    codvnd2 = abrir(pdv, codcx=3, codemp=2, codcli=0, codfun=0)
    assert db(pdv, "SELECT codemp, codfun FROM vendas.vnd WHERE cod = %s", codvnd2) == [(2, None)]


def test_itens_e_totais(pdv, produtos):
    codvnd = abrir(pdv)
    # No price: the product's sale price and, without a unit, its unit; one unit by default.
    r = call(pdv, "pdv.adicionaritem", codvnd=codvnd, codprod=produtos["queijo"], vlrunit=0)
    expect(r, "success", "Item adicionado com sucesso")
    assert list(r["data"]) == ["coditm", "codvnd", "vlrtot", "vlrtotb"]
    assert (r["data"]["codvnd"], r["data"]["vlrtot"], r["data"]["vlrtotb"]) == (codvnd, 10.0, 10.0)
    queijo = r["data"]["coditm"]
    assert db(pdv, "SELECT qtde, vlrunit, codund FROM vendas.vnditns WHERE cod = %s", queijo) == \
        [(Decimal(1), Decimal(10), 2)]
    assert totais(pdv, codvnd) == (10, 10, 10)

    # A price sent keeps the unit as sent (none here).
    r = call(pdv, "pdv.adicionaritem", codvnd=codvnd, codprod=produtos["queijo"], qtde=3, vlrunit=5, vlrdsc=1,
             lote=" L1 ", hist=" fatiado ")
    pao = r["data"]["coditm"]
    assert (r["data"]["vlrtotb"], r["data"]["vlrtot"]) == (15.0, 14.0)
    assert db(pdv, "SELECT codund, lote, hist FROM vendas.vnditns WHERE cod = %s", pao) == [(None, "L1", "fatiado")]
    assert totais(pdv, codvnd) == (24, 25, 24)

    r = call(pdv, "pdv.alteraritemqtde", coditm=pao, codvnd=codvnd, qtde=2)
    expect(r, "success", "Quantidade alterada com sucesso", {"coditm": pao, "qtde": 2.0, "vlrtot": 9.0})
    assert totais(pdv, codvnd) == (19, 20, 19)

    r = call(pdv, "pdv.alteraritemvalor", coditm=pao, codvnd=codvnd, vlrunit=7.5)
    expect(r, "success", "Valor do item alterado", {"coditm": pao, "vlrunit": 7.5, "vlrtot": 14.0})
    assert totais(pdv, codvnd) == (24, 25, 24)

    r = call(pdv, "pdv.obtervenda", codvnd=codvnd)
    expect(r, "success", f"Venda {codvnd} com 2 item(ns)")
    assert (r["data"]["vlrtotliq"], r["data"]["vlrtotbrt"]) == (24.0, 25.0)
    assert [i["cod"] for i in r["data"]["itens"]] == [queijo, pao]
    assert list(r["data"]["itens"][0]) == ["cod", "codprod", "qtde", "vlrunit", "vlrdsc", "vlrtot", "vlrtotb", "lote",
                                           "hist", "status", "ncm", "nome", "codund", "codbrras"]
    assert (r["data"]["itens"][0]["codund"], r["data"]["itens"][1]["codund"]) == ("KG", "")

    r = call(pdv, "pdv.removeritem", coditm=queijo, codvnd=codvnd)
    expect(r, "success", "Item removido com sucesso", {"coditm": queijo, "afetados": 1})
    assert totais(pdv, codvnd) == (14, 15, 14)
    call(pdv, "pdv.removeritem", coditm=pao, codvnd=codvnd)
    assert totais(pdv, codvnd) == (0, 0, 0)
    expect(call(pdv, "pdv.obtervenda", codvnd=codvnd), "success", f"Venda {codvnd} com 0 item(ns)")


# (qtde, vlrunit, vlrdsc) -> (gross, net), computed in numeric
LINHAS = [
    ((2, 10, 0), (20, 20)),
    ((1, 10, 15), (10, -5)),  # a discount above the gross total is stored as it is
    ((3, 0.1, 0), (Decimal("0.3"), Decimal("0.3"))),
    ((0.5, 2.5, 0.25), (Decimal("1.25"), Decimal("1.00"))),
]


def test_linhas(pdv, produtos):
    codvnd = abrir(pdv)
    for (qtde, vlrunit, vlrdsc), (brt, liq) in LINHAS:
        r = call(pdv, "pdv.adicionaritem", codvnd=codvnd, codprod=produtos["pao"], qtde=qtde, vlrunit=vlrunit,
                 vlrdsc=vlrdsc)
        row = db(pdv, "SELECT vlrtotb, vlrtot FROM vendas.vnditns WHERE cod = %s", r["data"]["coditm"])[0]
        assert row == (brt, liq), (qtde, vlrunit, vlrdsc)
    assert totais(pdv, codvnd) == (Decimal("16.30"), Decimal("31.55"), Decimal("16.30"))

    # The line discount is an amount that stays when quantity or price change.
    coditm = call(pdv, "pdv.adicionaritem", codvnd=codvnd, codprod=produtos["pao"], qtde=1, vlrunit=10,
                  vlrdsc=2)["data"]["coditm"]
    assert call(pdv, "pdv.alteraritemqtde", coditm=coditm, codvnd=codvnd, qtde=3)["data"]["vlrtot"] == 28.0
    assert db(pdv, "SELECT vlrtotb, vlrtot, vlrdsc FROM vendas.vnditns WHERE cod = %s", coditm) == \
        [(30, 28, 2)]
    assert call(pdv, "pdv.alteraritemvalor", coditm=coditm, codvnd=codvnd, vlrunit=12)["data"]["vlrtot"] == 34.0


def test_item_e_totais_juntos(pdv, produtos):
    """An item change and the ticket's totals are written together or not at all,
    and two terminals changing one ticket at once leave totals that match its items."""
    codvnd = abrir(pdv)
    coditm = call(pdv, "pdv.adicionaritem", codvnd=codvnd, codprod=produtos["pao"], vlrunit=3)["data"]["coditm"]
    db(pdv, "CREATE FUNCTION public.recusar_totais() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'totais recusados'; END $$")
    db(pdv, f"CREATE TRIGGER recusar_totais BEFORE UPDATE ON vendas.vnd FOR EACH ROW WHEN (NEW.cod = {codvnd}) "
            "EXECUTE FUNCTION public.recusar_totais()")
    try:
        for command, data, prefixo in (
                ("pdv.adicionaritem", {"codprod": produtos["pao"], "vlrunit": 9}, "Erro ao adicionar item: "),
                ("pdv.alteraritemqtde", {"coditm": coditm, "qtde": 4}, "Erro ao alterar item: "),
                ("pdv.alteraritemvalor", {"coditm": coditm, "vlrunit": 8}, "Erro ao alterar valor: "),
                ("pdv.removeritem", {"coditm": coditm}, "Erro ao remover item: ")):
            r = call(pdv, command, dict(data, codvnd=codvnd))
            assert r["status"] == "error" and r["message"].startswith(prefixo), (command, r)
    finally:
        db(pdv, "DROP TRIGGER recusar_totais ON vendas.vnd")
    assert db(pdv, "SELECT cod, qtde, vlrunit FROM vendas.vnditns WHERE codvnd = %s", codvnd) == [(coditm, 1, 3)]
    assert totais(pdv, codvnd) == (3, 3, 3)

    # two terminals of their own: raw sends bypass the pacing of the shared client
    terminais = [velmar.sign_in(pdv.server, pdv.tenant) for _ in range(2)]
    try:
        for rodada in range(8):
            for c, vlr in zip(terminais, (1 + rodada, 100 + rodada)):
                c.send({"command": "pdv.adicionaritem", "token": c.token,
                        "data": {"codvnd": codvnd, "codprod": produtos["pao"], "vlrunit": vlr}})
            assert [c.recv()["status"] for c in terminais] == ["success", "success"]
    finally:
        for c in terminais:
            c.close()
    soma = db(pdv, "SELECT sum(vlrtotb), sum(vlrtot) FROM vendas.vnditns WHERE codvnd = %s", codvnd)[0]
    assert totais(pdv, codvnd) == (soma[1], soma[0], soma[1]) == (867, 867, 867)


def test_itens_so_em_venda_existente_e_acessivel(pdv, produtos):
    """Item actions address a ticket by its key alone: a key with no ticket, or
    a ticket of a company the user may not enter, gets no item and loses none."""
    alheia = db(pdv, "INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd, vlrtotprd, vlrtotbrt, vlrtotliq)"
                     " VALUES (99, 1, 10, 'A', 5, 5, 5) RETURNING cod")[0][0]
    coditm = db(pdv, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtotb, vlrtot)"
                     " VALUES (%s, 7002, 2, 2.5, 0, 5, 5) RETURNING cod", alheia)[0][0]
    inexistente = db(pdv, "SELECT COALESCE(MAX(cod), 0) + 1000 FROM vendas.vnd")[0][0]
    for codvnd in (inexistente, alheia):
        casos = [
            ("pdv.adicionaritem", {"codvnd": codvnd, "codprod": 7002, "vlrunit": 3}, "Venda não encontrada"),
            ("pdv.alteraritemqtde", {"coditm": coditm, "codvnd": codvnd, "qtde": 9}, "Item não encontrado na venda"),
            ("pdv.alteraritemvalor", {"coditm": coditm, "codvnd": codvnd, "vlrunit": 9},
             "Erro ao alterar valor: Item não encontrado nesta venda"),
            ("pdv.removeritem", {"coditm": coditm, "codvnd": codvnd}, "Item não encontrado para remoção"),
        ]
        for command, data, msg in casos:
            expect(call(pdv, command, data), "error", msg)
    assert db(pdv, "SELECT count(*) FROM vendas.vnditns WHERE codvnd = %s", inexistente) == [(0,)]
    assert db(pdv, "SELECT cod, qtde, vlrunit FROM vendas.vnditns WHERE codvnd = %s", alheia) == [
        (coditm, Decimal("2"), Decimal("2.5"))]
    assert totais(pdv, alheia) == (5, 5, 5)


def test_recusas_dos_itens(pdv, produtos):
    codvnd = abrir(pdv)
    outra = abrir(pdv)
    coditm = call(pdv, "pdv.adicionaritem", codvnd=codvnd, codprod=produtos["pao"])["data"]["coditm"]
    casos = [
        ("pdv.adicionaritem", {"codprod": 7002}, "Código da venda é obrigatório"),
        ("pdv.adicionaritem", {"codvnd": codvnd}, "Código do produto é obrigatório"),
        ("pdv.adicionaritem", {"codvnd": codvnd, "codprod": 7002, "qtde": 0}, "Quantidade deve ser maior que zero"),
        ("pdv.alteraritemqtde", {"codvnd": codvnd, "qtde": 1}, "Código do item é obrigatório"),
        ("pdv.alteraritemqtde", {"coditm": coditm, "qtde": 1}, "Código da venda é obrigatório"),
        ("pdv.alteraritemqtde", {"coditm": coditm, "codvnd": codvnd}, "Quantidade deve ser maior que zero"),
        ("pdv.alteraritemqtde", {"coditm": coditm, "codvnd": outra, "qtde": 2}, "Item não encontrado na venda"),
        ("pdv.alteraritemvalor", {"coditm": coditm, "vlrunit": 3}, "Erro ao alterar valor: Venda e item são obrigatórios"),
        ("pdv.alteraritemvalor", {"coditm": coditm, "codvnd": codvnd, "vlrunit": 0},
         "Erro ao alterar valor: O novo valor deve ser maior que zero"),
        ("pdv.alteraritemvalor", {"coditm": coditm, "codvnd": outra, "vlrunit": 3},
         "Erro ao alterar valor: Item não encontrado nesta venda"),
        ("pdv.removeritem", {"codvnd": codvnd}, "Código do item é obrigatório"),
        ("pdv.removeritem", {"coditm": coditm}, "Código da venda é obrigatório"),
        ("pdv.removeritem", {"coditm": coditm, "codvnd": outra}, "Item não encontrado para remoção"),
        ("pdv.obtervenda", {}, "Código da venda é obrigatório"),
    ]
    for command, data, msg in casos:
        expect(call(pdv, command, data), "error", msg)
    assert db(pdv, "SELECT qtde, vlrunit FROM vendas.vnditns WHERE cod = %s", coditm) == [(1, Decimal("2.5"))]
    assert totais(pdv, codvnd) == (Decimal("2.5"), Decimal("2.5"), Decimal("2.5"))
    # A product that does not exist keeps the price as sent.
    r = call(pdv, "pdv.adicionaritem", codvnd=outra, codprod=999999, qtde=2)
    assert (r["status"], r["data"]["vlrtot"]) == ("success", 0.0)


def test_obter_venda_e_conferencia_fiscal(pdv, produtos):
    db(pdv, "INSERT INTO geral.clientes (cod, codemp, nome, cpf, endrco, bairro, cep, uf, nomemun) VALUES "
            "(7101, 1, 'Ana Souza', '12345678909', 'Rua A', 'Centro', '01001000', 'SP', 'São Paulo')")
    codvnd = abrir(pdv, codcli=7101)
    call(pdv, "pdv.adicionaritem", codvnd=codvnd, codprod=produtos["queijo"], qtde=2)
    db(pdv, "INSERT INTO nfe.nfe (id, idemp, idvnd, mod, nnf, situacao, cstat, status) VALUES "
            "(7201, 1, %s, 65, 10, 'Autorizada', 100, 'A'), (7202, 1, %s, 65, 11, 'Cancelada', 101, 'A'),"
            "(7203, 1, %s, 65, 12, 'Inutilizada', 151, NULL), (7204, 1, %s, 55, 13, 'Em Digitação', NULL, 'L'),"
            "(7205, 1, %s, 55, 14, NULL, NULL, NULL), (7206, 2, %s, 55, 15, 'Autorizada', 100, 'A')",
       *([codvnd] * 6))
    r = call(pdv, "pdv.obtervenda", codvnd=codvnd, conferencia_fiscal=True)
    expect(r, "success", f"Venda {codvnd} com 1 item(ns)")
    d = r["data"]
    assert list(d) == ["cod", "stavnd", "codcx", "codctrlcx", "codcli", "nomecli", "vlrtotliq", "vlrtotbrt", "itens",
                       "fiscal_documentos", "conferencia_fiscal", "ambiente_fiscal", "cliente_cpf", "cliente_cnpj",
                       "cliente_endereco", "cliente_bairro", "cliente_cep", "cliente_uf", "cliente_cidade"]
    assert d["fiscal_documentos"] == [
        {"id": 7205, "mod": 55, "nnf": 14, "situacao": "", "cstat": 0},
        {"id": 7201, "mod": 65, "nnf": 10, "situacao": "Autorizada", "cstat": 100}]
    assert {k: d[k] for k in ("cod", "stavnd", "codcx", "codctrlcx", "codcli", "nomecli", "vlrtotliq",
                              "conferencia_fiscal", "ambiente_fiscal", "cliente_cpf", "cliente_cnpj",
                              "cliente_cidade")} == \
        {"cod": codvnd, "stavnd": "A", "codcx": 1, "codctrlcx": 10, "codcli": 7101, "nomecli": "Ana Souza",
         "vlrtotliq": 20.0, "conferencia_fiscal": 1, "ambiente_fiscal": 2, "cliente_cpf": "12345678909",
         "cliente_cnpj": "", "cliente_cidade": "São Paulo"}

    r = call(pdv, "pdv.obtervenda", codvnd=codvnd, codemp=2)
    assert "fiscal_documentos" not in r["data"] and r["data"]["conferencia_fiscal"] == 1
    # A ticket of another company is not found, whatever "codemp" says.
    outra = abrir(pdv, codemp=2)
    expect(call(pdv, "pdv.obtervenda", codvnd=outra, codemp=2), "error", "Venda não encontrada")


def test_despacho(pdv):
    codvnd = abrir(pdv)
    assert call(pdv, "PDV.ObterVenda", codvnd=codvnd)["status"] == "success"
    for command in ("pdv.Inexistente", "pdv.finalizar", "pdv.cancelar", "pdv.dividir"):
        expect(call(pdv, command), "invalid_command", "Comando PDV não reconhecido: " + command)


# --- lookups and listings -------------------------------------------------------


def test_buscar_produtos_limite_e_codigos(pdv):
    db(pdv, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, codbrras, codint) "
            "SELECT 7300 + g, 1, 'Parafuso ' || lpad(g::text, 3, '0'), 0.5, '', 'PRF' || g "
            "FROM generate_series(1, 210) g")
    db(pdv, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, staprod) VALUES (7599, 1, 'Parafuso inativo', 1, false)")
    db(pdv, "INSERT INTO estoque.prdto_codbrras (codprd, codbrras) VALUES (7301, '111222'), (7301, '333444')")
    for limite, n in ((500, 200), (0, 50), (-4, 50), (3, 3), ("7", 50)):
        r = call(pdv, "pdv.buscarprodutos", termo="parafuso", limite=limite)
        expect(r, "success", "")
        assert (len(r["data"]["produtos"]), r["data"]["total"]) == (n, n), limite
    r = call(pdv, "pdv.buscarprodutos", termo="333444")
    assert [(p["cod"], p["codbrras"]) for p in r["data"]["produtos"]] == [(7301, "333444")]
    assert list(r["data"]["produtos"][0]) == ["cod", "nome", "vlrvnd", "codund", "staprod", "img", "codbrras",
                                              "codint", "codctaprd", "nomegrupo"]
    # one row per further bar code
    assert sorted(p["codbrras"] for p in call(pdv, "pdv.buscarprodutos", termo="Parafuso 001")["data"]["produtos"]) \
        == ["111222", "333444"]
    # a LIKE wildcard in the term is a plain character
    assert call(pdv, "pdv.buscarprodutos", termo="Paraf%")["data"]["total"] == 0


def test_mais_vendidos_conta_vendas_fechadas(pdv, produtos):
    db(pdv, "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES "
            "(7401, 1, 'F', CURRENT_DATE - 3), (7402, 1, 'A', CURRENT_DATE), (7403, 1, 'F', CURRENT_DATE - 120),"
            "(7404, 2, 'F', CURRENT_DATE), (7405, 1, 'F', CURRENT_DATE)")
    db(pdv, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde) VALUES "
            "(7401, 7001, 2), (7405, 7001, 1.5), (7401, 7002, 5), (7402, 7001, 50), (7403, 7001, 50), (7404, 7002, 80)")
    r = call(pdv, "pdv.buscarprodutosmaisvendidos")
    expect(r, "success", "")
    assert [(p["cod"], p["totalvendido"]) for p in r["data"]["produtos"] if p["cod"] in (7001, 7002)] == \
        [(7002, 5.0), (7001, 3.5)]
    assert list(r["data"]["produtos"][0]) == ["cod", "nome", "vlrvnd", "codund", "staprod", "img", "codctaprd",
                                              "nomegrupo", "totalvendido"]


def test_clientes_funcionarios_formas_prazos(pdv):
    db(pdv, "INSERT INTO geral.clientes (cod, codemp, cmpemp, nome, cgc, cpf, fone, trvcarteira, trvboleto, ativo) VALUES "
            "(7501, 1, false, 'Mercado Bom Preço', '44.555.666/0001-77', NULL, '1133330000', true, NULL, true), "
            "(7502, 2, false, 'Mercado da Filial', NULL, NULL, NULL, false, false, true), "
            "(7503, 2, true, 'Mercado Compartilhado', NULL, '987.654.321-00', NULL, false, true, true), "
            "(7504, 1, false, 'Mercado Inativo', NULL, NULL, NULL, false, false, false), "
            "(7505, 1, false, 'Loja Alfa', '12ABC34501DE35', NULL, NULL, false, false, true)")
    nomes = lambda r: [x["nome"] for x in r["data"]["clientes"]]  # noqa: E731
    assert nomes(call(pdv, "pdv.buscarcliente", termo="mercado")) == ["Mercado Bom Preço", "Mercado Compartilhado"]
    assert nomes(call(pdv, "pdv.buscarcliente", termo="44555666")) == ["Mercado Bom Preço"]
    assert nomes(call(pdv, "pdv.buscarcliente", termo="44.555")) == []  # the term is compared as sent
    assert nomes(call(pdv, "pdv.buscarcliente", termo="abc34501de")) == ["Loja Alfa"]  # a CNPJ's letters in any case
    r = call(pdv, "pdv.buscarcliente", termo="5432100")
    assert r["data"]["clientes"] == [{"cod": 7503, "nome": "Mercado Compartilhado", "doc": "", "trvcarteira": False,
                                      "trvboleto": True, "limitepagardepois": 0.0, "codprzpgto": 0, "idtipdoc": 0}]

    db(pdv, "INSERT INTO geral.funcnr (codemp, cod, nome, cpf, cmpemp) VALUES "
            "(1, 7601, 'Carlos Vendedor', '11122233344', false), (2, 7602, 'Carla Filial', NULL, false),"
            "(2, 7603, 'Carmem Geral', NULL, true)")
    r = call(pdv, "pdv.buscarfuncionarios", termo="car")
    expect(r, "success", "")
    assert r["data"]["funcionarios"] == [{"cod": 7601, "nome": "Carlos Vendedor", "cpf": "11122233344"},
                                         {"cod": 7603, "nome": "Carmem Geral", "cpf": ""}]
    assert [f["cod"] for f in call(pdv, "pdv.buscarfuncionarios", termo="2233")["data"]["funcionarios"]] == [7601]

    db(pdv, "INSERT INTO financeiro.tb003 (nome, abv, pdv) VALUES ('Fiado', 'FIA', false)")
    r = call(pdv, "pdv.listarformaspgto")
    formas = r["data"]["formas"]
    assert r["message"] == f"{len(formas)} forma(s) de pagamento" and r["data"]["total"] == len(formas)
    assert "Fiado" not in [f["nome"] for f in formas] and formas
    assert list(formas[0]) == ["id", "nome", "abv", "tipolnc", "boleto", "cor", "corfont", "tpag", "gerafinvnd", "pdv"]

    db(pdv, "INSERT INTO financeiro.przpgto (nome, qtdedias) VALUES ('A prazo 7501', NULL)")
    r = call(pdv, "pdv.listarprazospgto")
    prazos = r["data"]["prazos"]
    assert r["message"] == f"{len(prazos)} prazo(s) de pagamento"
    assert [list(p.items())[1:] for p in prazos if p["nome"] == "A prazo 7501"] == [[("nome", "A prazo 7501"),
                                                                                   ("dias", 0)]]


LISTAR = [
    ({}, {"aberta", "orcamento_antigo", "fechada_hoje", "lixo_hoje", "aspas"}),
    ({"status": "PADRAO"}, {"aberta", "orcamento_antigo", "fechada_hoje", "lixo_hoje", "aspas"}),
    ({"status": "TODOS"}, {"aberta", "orcamento_antigo", "fechada_hoje", "fechada_antiga", "cancelada_antiga",
                           "lixo_hoje", "aspas"}),
    ({"status": "f"}, {"fechada_hoje", "fechada_antiga"}),
    ({"busca": "D'Ávila"}, {"aspas"}),  # with a search every status and day
    ({"busca": "antiga"}, {"fechada_antiga", "cancelada_antiga"}),
    ({"busca": "antiga", "status": "C"}, {"cancelada_antiga"}),
    ({"busca": "%"}, set()),
    ({"status": "TODOS", "dtainicio": "2020-01-01", "dtafim": "2020-12-31"}, {"fechada_antiga", "aspas"}),
    ({"status": "TODOS", "dtainicio": "2020-06-01"}, {"aberta", "orcamento_antigo", "fechada_hoje", "lixo_hoje",
                                                      "cancelada_antiga"}),
]


def test_listar_vendas_filtros(pdv):
    # Company 2 holds only the tickets of this test.
    db(pdv, "DELETE FROM vendas.vnd WHERE codemp = 2")
    db(pdv, "INSERT INTO vendas.vnd (codemp, stavnd, dtalnc, hrslnc, obs) VALUES "
            "(2, 'A', CURRENT_DATE, now(), 'aberta'), (2, 'O', DATE '2021-03-01', NULL, 'orcamento_antigo'),"
            "(2, 'F', CURRENT_DATE, now(), 'fechada_hoje'), (2, 'F', DATE '2020-02-02', NULL, 'fechada_antiga'),"
            "(2, 'C', DATE '2021-02-02', NULL, 'cancelada_antiga'), (2, 'L', CURRENT_DATE, now(), 'lixo_hoje'),"
            "(2, 'A', DATE '2020-05-05', NULL, 'aspas D''Ávila')")
    for data, esperado in LISTAR:
        r = call(pdv, "pdv.listarvendas", dict(data, codemp=2))
        assert r["status"] == "success", (data, r)
        obs = {v["obs"].replace("aspas D'Ávila", "aspas") for v in r["data"]["vendas"]}
        assert obs == esperado, data
        assert r["message"] == f"{len(esperado)} de {len(esperado)} pedidos" and r["data"]["total"] == len(esperado)
    r = call(pdv, "pdv.listarvendas", codemp=2, status="TODOS", limite=2, offset=1)
    # launch time descending, the key breaking ties
    assert (r["message"], [v["obs"] for v in r["data"]["vendas"]]) == ("2 de 7 pedidos", ["fechada_hoje", "aberta"])
    assert list(r["data"]["vendas"][0]) == ["cod", "stavnd", "data_pedido", "dtafch", "nomecli", "nomevend",
                                            "vlrtotliq", "vlrtotbrt", "obs", "qtditns"]
    r = call(pdv, "pdv.listarvendas", codemp=2, dtainicio="31/12/2020")
    assert r["status"] == "error" and r["message"].startswith("Erro ao listar vendas: "), r
    assert r["message"] == velmar.banco_recusou("22008", "Erro ao listar vendas: "), r
    expect(call(pdv, "pdv.listarvendas", codemp=99), "error", SEM_ACESSO)


def test_fichas_abertas_e_observacao(pdv, produtos):
    db(pdv, "INSERT INTO vendas.vnd (cod, codemp, codcx, codctrlcx, stavnd, hrslnc, obs) VALUES "
            "(7701, 1, 77, 1, 'A', '2026-01-01 09:05:00', 'Mesa 1'), (7702, 1, 77, 1, 'A', NULL, 'Divisão da venda #7701'),"
            "(7703, 1, 77, 2, 'A', NULL, 'DIVISAO DA VENDA #7'), (7704, 1, 77, 2, 'F', NULL, 'fechada'),"
            "(7705, 1, 77, 2, 'A', NULL, 'Mesa 2'), (7706, 2, 77, 2, 'A', NULL, 'outra empresa')")
    expect(call(pdv, "pdv.listarvendasabertas"), "error", "codcx é obrigatório")
    r = call(pdv, "pdv.listarvendasabertas", codcx=77)
    expect(r, "success", "2 ficha(s) aberta(s)")
    assert r["data"]["fichas"][0] == {"cod": 7701, "codcli": 0, "nomecli": "", "obs": "Mesa 1", "vlrtotliq": 0.0,
                                      "qtdeitens": 0, "hrslnc": "09:05"}
    assert [f["cod"] for f in r["data"]["fichas"]] == [7701, 7705]
    assert [f["cod"] for f in call(pdv, "pdv.listarvendasabertas", codcx=77, codctrlcx=2)["data"]["fichas"]] == [7705]

    expect(call(pdv, "pdv.atualizarobsvenda", obs="x"), "error", "codvnd é obrigatório")
    expect(call(pdv, "pdv.atualizarobsvenda", codvnd=7704, obs="x"), "error", "Venda não encontrada ou já fechada")
    expect(call(pdv, "pdv.atualizarobsvenda", codvnd=7705, obs="  Mesa 2 - varanda "), "success",
           "Observação atualizada", {"codvnd": 7705, "obs": "Mesa 2 - varanda"})
    assert db(pdv, "SELECT obs FROM vendas.vnd WHERE cod IN (7704, 7705) ORDER BY cod") == \
        [("fechada",), ("Mesa 2 - varanda",)]

    db(pdv, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot, vlrtotb, hist) VALUES "
            "(7701, 7001, 1, 10, 10, 10, NULL), (7701, 999999, 1, 1, 1, 1, 'sem produto')")
    r = call(pdv, "pdv.listaritens", codvnd=7701)
    expect(r, "success", "1 itens")
    assert list(r["data"]["itens"][0]) == ["cod", "codprod", "nome", "qtde", "vlrunit", "vlrdsc", "vlrtot", "vlrtotb",
                                           "unidade", "codbrras", "hist"]
    expect(call(pdv, "pdv.listaritens"), "error", "codvnd é obrigatório")


def test_carregar_parametros(pdv):
    db(pdv, "DELETE FROM vendas.parametros")
    expect(call(pdv, "pdv.carregarparametros"), "success", "", {"parametros": {}})
    db(pdv, "INSERT INTO geral.clientes (cod, codemp, nome, trvcarteira, trvboleto) VALUES (7801, 1, 'Consumidor', true, NULL)")
    db(pdv, "INSERT INTO vendas.parametros (idemp, idclientepadrao, idtipcnt_bol, idtipcnt_pix, codbrrasinterno) "
            "VALUES (1, 7801, 4, 5, '2')")
    r = call(pdv, "pdv.carregarparametros")
    assert r["data"]["parametros"] == {
        "idemp": 1, "idlcstq": 0, "idcfop": 0, "idtipcnt_credito": 0, "idtipcnt_debito": 0, "idtipcnt_carteira": 0,
        "idtipcnt_boleto": 4, "idtipcnt_pix": 5, "idclientepadrao": 7801, "nomeclipadrao": "Consumidor",
        "trvcarteira": True, "trvboleto": False, "idtipvndpdv": 0, "diasbol": 30, "codbrrasinterno": "2"}
    assert list(r["data"]["parametros"]) == [
        "idemp", "idlcstq", "idcfop", "idtipcnt_credito", "idtipcnt_debito", "idtipcnt_carteira", "idtipcnt_boleto",
        "idtipcnt_pix", "idclientepadrao", "nomeclipadrao", "trvcarteira", "trvboleto", "idtipvndpdv", "diasbol",
        "codbrrasinterno"]


# --- product groups ---------------------------------------------------------------


def test_grupos(pdv):
    r = call(pdv, "pdv.novogrupo", nome="  Bebidas ", codemp=2)
    expect(r, "success", "Grupo PDV cadastrado com sucesso")
    bebidas = r["data"]["cod"]
    # the key is the table's own: a later insert without a key does not collide
    assert db(pdv, "SELECT codemp, nome, pdvfood, codgrpprd, codsubgrpprd FROM estoque.ctaprd WHERE cod = %s",
              bebidas) == [(2, "Bebidas", True, 1, 1)]
    db(pdv, "INSERT INTO estoque.ctaprd (codemp, nome) VALUES (1, 'Catálogo')")
    antes = db(pdv, "SELECT count(*) FROM estoque.ctaprd")
    expect(call(pdv, "pdv.novogrupo", nome="   "), "error", 'Erro ao cadastrar grupo: Campo "Nome" é obrigatório')
    assert db(pdv, "SELECT count(*) FROM estoque.ctaprd") == antes
    expect(call(pdv, "pdv.novogrupo", nome="X", codemp=99), "error", SEM_ACESSO)

    db(pdv, "INSERT INTO estoque.grpprd (codemp, nome) VALUES (1, 'Nível')")
    nivel = db(pdv, "SELECT min(cod) FROM estoque.grpprd WHERE codemp = 1")[0][0]
    lanches = call(pdv, "pdv.novogrupo", nome="Lanches", pdvfood=False, codsubgrpprd=4)["data"]["cod"]
    assert db(pdv, "SELECT codgrpprd, codsubgrpprd, pdvfood FROM estoque.ctaprd WHERE cod = %s", lanches) == \
        [(nivel, 4, False)]

    db(pdv, "INSERT INTO estoque.prdto (cod, codemp, nome, codctaprd, staprod, multemp) VALUES "
            "(7901, 1, 'Suco', %s, true, 'N'), (7902, 2, 'Refri', %s, true, 'N'), (7903, 1, 'Lanche velho', %s, false, 'N'),"
            "(7904, 1, 'Misto', %s, true, 'N')", bebidas, bebidas, lanches, lanches)
    admin = {g["cod"]: g for g in call(pdv, "pdv.listargruposadmin")["data"]["grupos"]}
    assert admin[bebidas] == {"cod": bebidas, "nome": "Bebidas", "pdvfood": True, "total_produtos": 1}
    assert admin[lanches]["pdvfood"] is False

    # Hidden groups and groups without products of the company stay off the sales screen.
    visiveis = lambda: {g["id"] for g in call(pdv, "pdv.listargrupos")["data"]["grupos"]}  # noqa: E731
    assert bebidas in visiveis() and lanches not in visiveis()
    expect(call(pdv, "pdv.ativargrupo", codgrupo=lanches), "success", "Grupo ativado no PDV",
           {"codgrupo": lanches, "pdvfood": True})
    assert lanches in visiveis()
    expect(call(pdv, "pdv.ativargrupo", codgrupo=lanches, pdvfood=False), "success", "Grupo desativado no PDV")
    expect(call(pdv, "pdv.ativargrupo", codgrupo=999999), "error", "Grupo não encontrado (cod=999999)")
    expect(call(pdv, "pdv.ativargrupo"), "error", "codgrupo é obrigatório")

    r = call(pdv, "pdv.produtosporgrupo", codgrupo=bebidas)
    expect(r, "success", "1 produto(s) no grupo")
    assert r["data"]["produtos"][0]["nome"] == "Suco" and r["data"]["produtos"][0]["staprod"] == 1
    assert (r["data"]["total"], r["data"]["codgrupo"]) == (1, bebidas)

    expect(call(pdv, "pdv.alterargrupo", cod=bebidas, nome="Bebidas geladas", pdvfood=False), "success",
           "Grupo PDV alterado com sucesso", {"cod": bebidas})
    expect(call(pdv, "pdv.alterargrupo", cod=999999, nome="X"), "error", "Grupo não encontrado")
    expect(call(pdv, "pdv.alterargrupo", nome="X"), "error", "cod obrigatório")

    # Active products of any company hold a group; inactive ones do not.
    expect(call(pdv, "pdv.excluirgrupo", cod=bebidas), "error",
           "Não é possível excluir: 2 produto(s) vinculado(s) a este grupo")
    db(pdv, "UPDATE estoque.prdto SET staprod = false WHERE cod = 7904")
    expect(call(pdv, "pdv.excluirgrupo", cod=lanches), "success", "Grupo PDV excluído com sucesso")
    assert db(pdv, "SELECT count(*) FROM estoque.ctaprd WHERE cod IN (%s, %s)", bebidas, lanches) == [(1,)]
    expect(call(pdv, "pdv.excluirgrupo", cod=999999), "success", "Grupo PDV excluído com sucesso")
    expect(call(pdv, "pdv.excluirgrupo"), "error", "cod obrigatório")


def test_grupos_criados_ao_mesmo_tempo(pdv):
    """Two creations at once get two keys of the table's own sequence."""
    terminais = [velmar.sign_in(pdv.server, pdv.tenant) for _ in range(2)]
    try:
        for i, c in enumerate(terminais):
            c.send({"command": "pdv.novogrupo", "data": {"nome": f"Simultâneo {i}"}, "token": c.token})
        replies = [c.recv() for c in terminais]
    finally:
        for c in terminais:
            c.close()
    assert [r["message"] for r in replies] == ["Grupo PDV cadastrado com sucesso"] * 2, replies
    cods = sorted(r["data"]["cod"] for r in replies)
    assert cods[0] != cods[1]
    assert db(pdv, "SELECT cod FROM estoque.ctaprd WHERE nome LIKE 'Simultâneo %%' ORDER BY cod") == [(c,) for c in cods]
