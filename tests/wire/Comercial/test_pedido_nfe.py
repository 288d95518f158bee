"""NF-e and NFC-e drafts from sales orders ("pedido.gerarnfe"): header, items
with taxes from the product's tax rule, instalments, index entry, reuse of an
editable draft, refusals, one transaction per draft and shared numbering."""

import threading
from decimal import Decimal

import pytest

import velmar
from conftest import family_env, migrate
from velmar import call, expect

nf = family_env()

PREFIXO = "Erro ao gerar NF-e do pedido: "


def db(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


@pytest.fixture(scope="module")
def cad(nf):
    c = nf
    db(c, "INSERT INTO geral.muncp (cod, codest, nome) VALUES (3550308, 'SP', 'São Paulo'),"
          " (3304557, 'RJ', 'Rio de Janeiro')")
    db(c, "INSERT INTO public.empresa (cod, nome, idcliente, operacional) VALUES (88, 'Outro grupo', 88, 'false')")
    clientes = [
        # cod, nome, nomefnt, cpf, cgc, ine, endrco, cep, uf, nomemun, codmun, subtrib, prcsubtrib, prcmarg
        (8801, "Ana Lima", None, "123.456.789-09", "", "", "Rua A, 1", "01001-000", "SP ", " são paulo", 0,
         False, 0, 0),
        (8802, "Loja Rio Ltda", "Loja Rio", "", "11.222.333/0001-81", "isento", "Av. B, 2", "20040002", "RJ",
         "Niterói", 3303302, True, 18, 40),
        (8803, "Cep Curto", None, "12345678909", "", "", "Rua C", "1234", "SP", "São Paulo", 0, False, 0, 0),
        (8804, "Sem UF", None, "12345678909", "", "", "Rua D", "01001000", "S", "São Paulo", 0, False, 0, 0),
        (8805, "Sem Rua", None, "12345678909", "", "", "  ", "01001000", "SP", "São Paulo", 0, False, 0, 0),
        (8806, "Sem Documento", None, "", "", "", "Rua F", "01001000", "SP", "São Paulo", 0, False, 0, 0),
        (8807, "Contribuinte", None, "", "11222333000181", "123.456", "Rua G", "01001000", "SP", "Santos", 0,
         False, 0, 0),
    ]
    for row in clientes:
        db(c, "INSERT INTO geral.clientes (cod, codemp, nome, nomefnt, cpf, cgc, ine, endrco, bairro, cep, uf,"
              " nomemun, codmun, subtrib, prcsubtrib, prcmarg, consumidorfinal)"
              " VALUES (%s, 1, %s, %s, %s, %s, %s, %s, 'Centro', %s, %s, %s, %s, %s, %s, %s, false)", *row)
    # id, cfop, cfop_f, orig, tribicms, icms, bcicms, ipi, pis, cofins
    regras = [
        (8801, 5102, 6102, 0, " 102 ", 18, 0, -5, 1.65, 7.6),
        (8802, 5102, 6102, 2, "00", 18, 61.11, 10, 0, 0),
        (8803, 5102, 6102, 0, "x", -4, 0, 0, 0, 0),
        (8804, 0, 6102, 0, "00", 18, 0, 0, 0, 0),
    ]
    for row in regras:
        db(c, "INSERT INTO tributacao.trib (id, codemp, nome, cfop, cfop_f, orig, tribicms, icms, bcicms, ipi, pis,"
              " cofins) VALUES (%s, 1, 'Regra', %s, %s, %s, %s, %s, %s, %s, %s, %s)", *row)
    und = db(c, "INSERT INTO estoque.und (nome) VALUES ('CX') RETURNING cod")[0][0]
    # cod, nome, codbrras, digbrras, ncm, codtrib, codund
    produtos = [
        (8801, "Parafuso", "789123456789", "5", " 73181500 ", 8801, und),
        (8802, "Porca", "7891234567895", "9", "73181600", 8802, None),
        (8803, "Arruela", "", "", "7318.16.00", 8801, None),
        (8804, "Sem regra", "", "", "73181600", None, None),
        (8805, "Regra ausente", "", "", "73181600", 9999, None),
        (8806, "Sem CFOP", "", "", "73181600", 8804, None),
        (8807, "ICMS negativo", "", "", "73181600", 8803, None),
    ]
    for row in produtos:
        db(c, "INSERT INTO estoque.prdto (cod, codemp, multemp, nome, codbrras, digbrras, ncm, codtrib, codund,"
              " staprod) VALUES (%s, 1, 'F', %s, %s, %s, %s, %s, %s, true)", *row)
    return c


def pedido(c, codcli, itens, parcelas=(), codemp=1, stavnd="A"):
    """An order written straight into the tables; items are (product, qty, unit, discount, total)."""
    codvnd = db(c, "INSERT INTO vendas.vnd (codemp, stavnd, codcli, dtalnc) VALUES (%s, %s, %s, CURRENT_DATE)"
                   " RETURNING cod", codemp, stavnd, codcli)[0][0]
    for codprod, qtde, vlrunit, vlrdsc, vlrtot in itens:
        db(c, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtot, xped, nitemped)"
              " VALUES (%s, %s, %s, %s, %s, %s, 'PC-1', '7')", codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtot)
    for codfrmpgto, vlrtot, dtavnc in parcelas:
        db(c, "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc) VALUES (%s, %s, %s, %s)",
           codvnd, codfrmpgto, vlrtot, dtavnc)
    return codvnd


def rascunhos(c, codvnd):
    return db(c, "SELECT id FROM nfe.nfe WHERE idvnd = %s ORDER BY id", codvnd)


def gerado(r, codvnd, itens):
    expect(r, "success", f"NF-e gerada a partir do pedido {codvnd} (nfe_id={r['data']['nfe_id']}, {itens} item(ns))")
    assert list(r["data"]) == ["nfe_id", "nnf", "serie", "itens"]
    assert r["data"]["itens"] == itens
    return r["data"]


ITENS = [(8801, 2, 50, 0, 100), (8802, 1, 110, 10, 100)]


def test_rascunho_do_pedido(cad):
    c = cad
    codvnd = pedido(c, 8801, ITENS, parcelas=[(0, 60, "2025-03-10"), (4, 40, "2025-02-10")])
    d = gerado(call(c, "pedido.gerarnfe", codvnd=codvnd), codvnd, 2)
    assert d["serie"] == 1
    cab = db(c, "SELECT idemp, idvnd, idos, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod,"
                " demi = CURRENT_DATE, dsaient = CURRENT_DATE, natop, tpnf, regime, cli_nome, cli_nomefnt,"
                " cli_cnpjcpf, cli_tipdoc, cli_inscst, cli_end, cli_bairro, cli_cep, cli_codcidade, cli_nomecidade,"
                " cli_uf, cli_pais, cli_nomepais, cli_consumidorfinal, indiedest, trans_frete, situacao, cstat,"
                " msnstat, status FROM nfe.nfe WHERE id = %s", d["nfe_id"])
    assert cab == [(1, codvnd, None, 2, 1, 1, d["nnf"], 1, 1, 0, 1, "55", True, True, "VENDA DE MERCADORIA", 1, 1,
                    "Ana Lima", "Ana Lima", "12345678909", "CPF", "", "Rua A, 1", "Centro", "01001000", 3550308,
                    " são paulo", "SP", 1058, "Brasil", False, 9, 9, "Em Digitação", 0, "", "A")]
    itens = db(c, "SELECT idprod, nomeprd, codbarras, ncm, cst, cstipi, cstpis, cstcofins, cfop, und, qtda, vunit,"
                  " vtot, vtotb, vdsc, aliqicms, aliqipi, vicms, vipi, vpis, vcofins, bsicmsst, vicmsst, orig, xped,"
                  " nitemped FROM nfe.nfeprod WHERE idnfe = %s ORDER BY id", d["nfe_id"])
    D = Decimal
    assert itens == [
        # T 100, ICMS base the whole total; a negative IPI rate gives no IPI.
        (8801, "Parafuso", "7891234567895", "73181500", 102, "99", "07", "07", 5102, "CX", D(2), D(50), D(100),
         D(100), D(0), D(18), D(-5), D(18), D(0), D("1.65"), D("7.6"), D(0), D(0), 0, "PC-1", "7"),
        # bcicms 61.11: base 61.11, ICMS 10.9998 unrounded; 13 digits stay as they are.
        (8802, "Porca", "7891234567895", "73181600", 0, "99", "07", "07", 5102, "UN", D(1), D(110), D(100),
         D(110), D(10), D(18), D(10), D("10.9998"), D(10), D(0), D(0), D(0), D(0), 2, "PC-1", "7"),
    ]
    assert db(c, "SELECT idtipdoc, dtavnc::text, vlrprc FROM nfe.nfeduplicatas WHERE idnfe = %s ORDER BY id",
              d["nfe_id"]) == [(4, "2025-02-10", D(40)), (None, "2025-03-10", D(60))]
    assert db(c, "SELECT empresa, tipo, modelo, numero, serie, cliente_id, nome_cliente, cpf_cnpj, status_fiscal,"
                 " ambiente, origem, data_emissao::date = CURRENT_DATE FROM fiscal.documento"
                 " WHERE id_documento = %s", d["nfe_id"]) == \
        [(1, "NFE", 55, d["nnf"], 1, 8801, "Ana Lima", "12345678909", "RASCUNHO", 2, "ERP", True)]

    # While the draft is being edited it comes back, whatever changed in the order.
    db(c, "UPDATE nfe.nfe SET situacao = 'Em Edição' WHERE id = %s", d["nfe_id"])
    r = call(c, "pedido.gerarnfe", codvnd=codvnd, modelo=55)
    expect(r, "success", "Esta venda já possui um documento fiscal em preparação; o documento existente será"
                         " reutilizado",
           {"nfe_id": d["nfe_id"], "nnf": d["nnf"], "serie": 1, "itens": 2, "existente": True,
            "situacao": "Em Edição"})
    # An NFC-e draft of the order is another document, with the NFC-e series.
    db(c, "UPDATE public.empresa SET nfe_serie = 7, operacional = 'true' WHERE cod = 1")
    try:
        nfce = gerado(call(c, "pedido.gerarnfe", codvnd=codvnd, modelo=65), codvnd, 2)
    finally:
        db(c, "UPDATE public.empresa SET nfe_serie = 1, operacional = 'false' WHERE cod = 1")
    assert nfce["serie"] == 7
    assert db(c, "SELECT mod, natop, tpamb FROM nfe.nfe WHERE id = %s", nfce["nfe_id"]) == \
        [("65", "VENDA AO CONSUMIDOR", 1)]
    assert db(c, "SELECT tipo FROM fiscal.documento WHERE id_documento = %s", nfce["nfe_id"]) == [("NFCE",)]
    # A signed draft is no longer reused: the next one takes the next number.
    db(c, "UPDATE nfe.nfe SET situacao = 'Assinada' WHERE id = %s", d["nfe_id"])
    novo = gerado(call(c, "pedido.gerarnfe", codvnd=codvnd, natop="REMESSA", indpres=9, tpamb=1, serie=1), codvnd, 2)
    assert novo["nnf"] == d["nnf"] + 1 and novo["nfe_id"] != d["nfe_id"]
    assert db(c, "SELECT natop, indpres, tpamb FROM nfe.nfe WHERE id = %s", novo["nfe_id"]) == [("REMESSA", 9, 1)]


def test_outro_estado_e_substituicao(cad):
    c = cad
    codvnd = pedido(c, 8802, [(8801, 1, 100, 0, 100), (8802, 1, 100, 0, 100), (8807, 1, 100, 0, 100)],
                    parcelas=[(1, 300, "2025-01-10")])
    d = gerado(call(c, "pedido.gerarnfe", codvnd=codvnd), codvnd, 3)
    assert db(c, "SELECT indpag, cli_cnpjcpf, cli_tipdoc, cli_inscst, indiedest, cli_codcidade, cli_nomefnt"
                 " FROM nfe.nfe WHERE id = %s", d["nfe_id"]) == \
        [(0, "11222333000181", "CNPJ", "isento", 2, 3303302, "Loja Rio")]
    # Interstate CFOP; substitution: base = ICMS base, amount = (40 × 100 / 100) × 18 / 100.
    D = Decimal
    assert db(c, "SELECT cfop, vicms, bsicmsst, vicmsst, cst FROM nfe.nfeprod WHERE idnfe = %s ORDER BY id",
              d["nfe_id"]) == [(6102, D(18), D(100), D("7.2"), 102),
                               (6102, D("10.9998"), D("61.11"), D("7.2"), 0),
                               (6102, D(-4), D(100), D("7.2"), 0)]
    # A state registration other than "ISENTO" makes the customer a contributor.
    codvnd = pedido(c, 8807, [(8801, 1, 10, 0, 10)])
    d = gerado(call(c, "pedido.gerarnfe", codvnd=codvnd), codvnd, 1)
    assert db(c, "SELECT indiedest, cli_codcidade FROM nfe.nfe WHERE id = %s", d["nfe_id"]) == [(1, 0)]


def test_nfce_sem_cliente(cad):
    c = cad
    codvnd = pedido(c, None, [(8801, 1, 10, 0, 10)])
    expect(call(c, "pedido.gerarnfe", codvnd=codvnd), "error",
           "Pedido sem cliente vinculado — obrigatório para emissão de NF-e")
    d = gerado(call(c, "pedido.gerarnfe", codvnd=codvnd, modelo=65), codvnd, 1)
    assert db(c, "SELECT cli_nome, cli_cnpjcpf, cli_tipdoc, cli_cep, cli_uf, cli_codcidade, cli_consumidorfinal,"
                 " indiedest FROM nfe.nfe WHERE id = %s", d["nfe_id"]) == [("", "", "", "", "", None, True, 9)]
    # The address rules are those of the NF-e: an NFC-e takes a short postal code.
    codvnd = pedido(c, 8803, [(8801, 1, 10, 0, 10)])
    gerado(call(c, "pedido.gerarnfe", codvnd=codvnd, modelo=65), codvnd, 1)


@pytest.mark.parametrize("codcli,itens,extra,mensagem", [
    (8801, ITENS, {"codvnd": 0}, "codvnd ou idos é obrigatório"),
    (8801, ITENS, {"codvnd": 99999999}, "Pedido não encontrado"),
    (8801, ITENS, {"codemp": 2}, "Pedido não encontrado"),
    (8801, ITENS, {"codemp": 88}, "Usuário não possui acesso à empresa selecionada"),
    (99999, ITENS, {}, "Cliente do pedido não encontrado"),
    (8803, ITENS, {}, 'CEP do cliente inválido (esperado 8 dígitos): "1234"'),
    (8804, ITENS, {}, "UF do cliente inválida"),
    (8805, ITENS, {}, "Endereço do cliente não cadastrado"),
    (8806, ITENS, {}, "CPF/CNPJ do cliente não informado. Cadastre o documento para gerar a NF-e."),
    (8801, [], {}, "Pedido sem itens"),
])
def test_recusas(cad, codcli, itens, extra, mensagem):
    c = cad
    codvnd = pedido(c, codcli, itens)
    expect(call(c, "pedido.gerarnfe", dict({"codvnd": codvnd}, **extra)), "error", mensagem)
    assert rascunhos(c, codvnd) == []


def test_pedido_na_lixeira(cad):
    c = cad
    codvnd = pedido(c, 8801, ITENS, stavnd="L")
    expect(call(c, "pedido.gerarnfe", codvnd=codvnd), "error", "Pedido está na lixeira")


@pytest.mark.parametrize("codprod,mensagem", [
    (8803, 'Produto "Arruela" (cod 8803): NCM ausente ou inválido — cadastre o NCM com 8 dígitos'),
    (8804, 'Produto "Sem regra" (cod 8804): sem tributação cadastrada (codtrib)'),
    (8805, 'Produto "Regra ausente": tributação 9999 não encontrada'),
    (8806, 'Produto "Sem CFOP": CFOP interno não configurado na tributação'),
    (88999, "Produto 88999 do pedido não encontrado"),
])
def test_falha_no_terceiro_item_nao_deixa_nada(cad, codprod, mensagem):
    c = cad
    antes = db(c, "SELECT COALESCE(MAX(nnf), 0) FROM nfe.nfe WHERE idemp = 1 AND mod = '55' AND serie = 1")[0][0]
    codvnd = pedido(c, 8801, ITENS + [(codprod, 1, 5, 0, 5)], parcelas=[(1, 205, "2025-01-10")])
    expect(call(c, "pedido.gerarnfe", codvnd=codvnd), "error", PREFIXO + mensagem)
    assert rascunhos(c, codvnd) == []
    assert db(c, "SELECT COUNT(*) FROM nfe.nfeprod p WHERE NOT EXISTS (SELECT 1 FROM nfe.nfe n WHERE n.id = p.idnfe)"
                 " UNION ALL SELECT COUNT(*) FROM nfe.nfeduplicatas d"
                 " WHERE NOT EXISTS (SELECT 1 FROM nfe.nfe n WHERE n.id = d.idnfe)") == [(0,), (0,)]
    # The number was not used up.
    ok = pedido(c, 8801, ITENS)
    assert gerado(call(c, "pedido.gerarnfe", codvnd=ok), ok, 2)["nnf"] == antes + 1


def test_quantidade_invalida(cad):
    c = cad
    codvnd = pedido(c, 8801, [(8801, 0, 5, 0, 0)])
    expect(call(c, "pedido.gerarnfe", codvnd=codvnd), "error", PREFIXO + 'Produto "Parafuso": quantidade inválida')
    assert rascunhos(c, codvnd) == []


def test_outra_empresa_do_grupo(cad):
    c = cad
    codvnd = pedido(c, 8801, [(8801, 1, 10, 0, 10)], codemp=2)
    # The product belongs to company 1 only.
    expect(call(c, "pedido.gerarnfe", codvnd=codvnd, codemp=2), "error",
           PREFIXO + "Produto 8801 do pedido não encontrado")
    db(c, "UPDATE estoque.prdto SET multemp = 'T' WHERE cod = 8801")
    try:
        d = gerado(call(c, "pedido.gerarnfe", codvnd=codvnd, codemp=2), codvnd, 1)
    finally:
        db(c, "UPDATE estoque.prdto SET multemp = 'F' WHERE cod = 8801")
    # Company 2 is in RJ: the SP customer is another state.
    assert db(c, "SELECT n.idemp, p.cfop FROM nfe.nfe n JOIN nfe.nfeprod p ON p.idnfe = n.id WHERE n.id = %s",
              d["nfe_id"]) == [(2, 6102)]


def test_numeracao_compartilhada(cad):
    """Drafts from orders and the NF-e module's own drafts share one sequence
    per company, model and series, also when they are made at the same time."""
    c = cad
    clientes = [velmar.sign_in(c.server, c.tenant) for _ in range(3)]
    pedidos = [pedido(c, 8801, ITENS) for _ in range(2)]
    respostas = []

    def gerar(cl, codvnd):
        respostas.append(call(cl, "pedido.gerarnfe", codvnd=codvnd, timeout=15))

    def inserir(cl):
        respostas.append(call(cl, "nfe.inserir", mod=55, natop="VENDA", cli_nome="Balcão", timeout=15))

    threads = [threading.Thread(target=gerar, args=(clientes[0], pedidos[0])),
               threading.Thread(target=gerar, args=(clientes[1], pedidos[1])),
               threading.Thread(target=inserir, args=(clientes[2],))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for cl in clientes:
        cl.close()
    assert [r["status"] for r in respostas] == ["success"] * 3, respostas
    numeros = [r["data"]["nnf"] for r in respostas]
    assert len(set(numeros)) == 3

    # A number taken by another transaction under the same lock is seen.
    codvnd = pedido(c, 8801, ITENS)
    topo = db(c, "SELECT MAX(nnf) FROM nfe.nfe WHERE idemp = 1 AND mod = '55' AND serie = 1")[0][0]
    r = velmar.call_while_locked(
        c, c.tenant, "nfe.numero.1.55.1",
        [("INSERT INTO nfe.nfe (idemp, mod, serie, nnf, situacao, status) VALUES (1, '55', 1, %s, 'Assinada', 'A')",
          (topo + 1,))],
        "pedido.gerarnfe", {"codvnd": codvnd})
    assert r["status"] == "success", r
    assert r["data"]["nnf"] == topo + 2


def test_pedidos_repetidos_ao_mesmo_tempo(cad):
    """A double click makes one draft: the second request finds it under the lock."""
    c = cad
    codvnd = pedido(c, 8801, ITENS)
    clientes = [velmar.sign_in(c.server, c.tenant) for _ in range(2)]
    respostas = []
    threads = [threading.Thread(target=lambda cl=cl: respostas.append(
        call(cl, "pedido.gerarnfe", codvnd=codvnd, timeout=15))) for cl in clientes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for cl in clientes:
        cl.close()
    assert sorted(r["data"].get("existente", False) for r in respostas) == [False, True], respostas
    assert len(rascunhos(c, codvnd)) == 1


def test_estrutura_so_pela_migracao(make_server, fresh_tenant):
    """A tenant from before the service-order link: the draft is refused and no
    structure is changed under the request; the migration adds the link, its
    indexes and the wider natop."""
    srv = make_server(for_tenant=fresh_tenant)
    c = velmar.sign_in(srv, fresh_tenant)
    c.tenant = fresh_tenant
    objetos = ("SELECT (SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = 'nfe'"
               " AND table_name = 'nfe' AND column_name = 'idos'),"
               " to_regclass('nfe.nfe_os') IS NOT NULL, to_regclass('nfe.ix_nfe_os_origem') IS NOT NULL,"
               " to_regclass('nfe.uq_nfe_os_ativa') IS NOT NULL,"
               " (SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = 'nfe'"
               " AND table_name = 'nfe' AND column_name = 'natop')")
    db(c, "DROP TABLE nfe.nfe_os")
    db(c, "ALTER TABLE nfe.nfe DROP COLUMN idos, ALTER COLUMN natop TYPE varchar(30)")
    assert db(c, objetos) == [(0, False, False, False, 30)]
    db(c, "INSERT INTO tributacao.trib (id, cfop, cfop_f, icms) VALUES (8801, 5102, 6102, 18)")
    db(c, "INSERT INTO estoque.prdto (cod, codemp, nome, ncm, codtrib) VALUES (8801, 1, 'Parafuso', '73181500', 8801)")
    codvnd = pedido(c, None, [(8801, 1, 10, 0, 10)])
    natop = "VENDA DE MERCADORIA ADQUIRIDA DE TERCEIROS A CONSUMIDOR"
    r = call(c, "pedido.gerarnfe", codvnd=codvnd, modelo=65, natop=natop)
    assert r["status"] == "error" and r["message"].startswith("Erro ao gerar NF-e do pedido: "), r
    assert db(c, objetos) == [(0, False, False, False, 30)]
    assert db(c, "SELECT count(*) FROM nfe.nfe WHERE idvnd = %s", codvnd) == [(0,)]
    c.close()
    assert migrate(srv, fresh_tenant)["status"] == "success"
    assert db(c, objetos) == [(1, True, True, True, 60)]
    c = velmar.sign_in(srv, fresh_tenant)
    c.tenant = fresh_tenant
    d = gerado(call(c, "pedido.gerarnfe", codvnd=codvnd, modelo=65, natop=natop), codvnd, 1)
    assert db(c, "SELECT natop FROM nfe.nfe WHERE id = %s", d["nfe_id"]) == [(natop,)]


# --- service orders ------------------------------------------------------------------


def os_(c, codcli, itens, codemp=1, staos="C"):
    """A service order with parts (product, qty, unit, discount, total)."""
    cod = db(c, "INSERT INTO servico.os (codemp, codcli, staos) VALUES (%s, %s, %s) RETURNING cod",
             codemp, codcli, staos)[0][0]
    for codprod, qtde, vlrunit, vlrdsc, vlrtot in itens:
        db(c, "INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot) VALUES (%s, %s, %s, %s, %s, %s)",
           cod, codprod, qtde, vlrunit, vlrdsc, vlrtot)
    return cod


def notas(c, *oss):
    return db(c, "SELECT idos, idemp, iduser, obs FROM servico.tbupdmsn WHERE idos = ANY(%s) ORDER BY idos, id",
              list(oss))


@pytest.fixture(scope="module")
def mensagens(cad):
    db(cad, "INSERT INTO vendas.vndmsn (idemp, nome) VALUES (1, 'Faturamento'), (1, 'Outra')")
    return db(cad, "SELECT MIN(id) FROM vendas.vndmsn WHERE idemp = 1")[0][0]


def test_rascunho_de_varias_os(cad, mensagens):
    c = cad
    a = os_(c, 8801, [(8802, 1, 100, 0, 100), (8801, 3, 10, 0, 30)])
    b = os_(c, 8801, [(8801, 1, 10, 0, 10)])
    # The first one named leads; other numbers, non-positive ones and repeats of nothing are skipped.
    r = call(c, "pedido.gerarnfe", idos=b, idos_list=[b, 0, a, -4])
    expect(r, "success", f"NF-e gerada a partir de 2 OS somente com produtos (nfe_id={r['data']['nfe_id']}, 3 item(ns))")
    d = r["data"]
    assert list(d) == ["nfe_id", "nnf", "serie", "itens"]
    assert db(c, "SELECT idvnd, idos, indpag, cli_nome FROM nfe.nfe WHERE id = %s", d["nfe_id"]) == \
        [(None, b, 0, "Ana Lima")]
    # Items by service order, then by line.
    assert db(c, "SELECT idprod, vtot, xped, nitemped FROM nfe.nfeprod WHERE idnfe = %s ORDER BY id", d["nfe_id"]) == \
        [(8802, Decimal(100), "", ""), (8801, Decimal(30), "", ""), (8801, Decimal(10), "", "")]
    assert db(c, "SELECT COUNT(*) FROM nfe.nfeduplicatas WHERE idnfe = %s", d["nfe_id"]) == [(0,)]
    assert db(c, "SELECT idos, idemp FROM nfe.nfe_os WHERE idnfe = %s ORDER BY idos", d["nfe_id"]) == \
        [(a, 1), (b, 1)]
    obs = (f"NF-e nº {d['nnf']}, série {d['serie']}, preparada em rascunho a partir desta OS (2 OS agrupadas)."
           " Ainda não autorizada pela SEFAZ.")
    assert notas(c, a, b) == [(a, 1, c.user_id, obs), (b, 1, c.user_id, obs)]
    assert db(c, "SELECT DISTINCT idmsn FROM servico.tbupdmsn WHERE idos = %s", a) == [(mensagens,)]

    # Any service order of the group finds the draft, through its link.
    r = call(c, "pedido.gerarnfe", idos=a, codvnd=999)
    expect(r, "success", "Esta OS já possui uma NF-e; o documento existente foi aberto",
           {"nfe_id": d["nfe_id"], "nnf": d["nnf"], "serie": d["serie"], "itens": 3, "existente": True,
            "situacao": "Em Digitação"})
    # Through the service-order entry point alike, once the draft is signed a new one is made.
    db(c, "UPDATE nfe.nfe SET situacao = 'Assinada' WHERE id = %s", d["nfe_id"])
    r = call(c, "os.gerarnfe", idos=a, modelo=55)
    expect(r, "success", f"NF-e gerada a partir de 1 OS somente com produtos (nfe_id={r['data']['nfe_id']}, 2 item(ns))")


def test_os_recusas(cad, mensagens):
    c = cad
    a = os_(c, 8801, [(8801, 1, 10, 0, 10)])
    outro = os_(c, 8802, [(8801, 1, 10, 0, 10)])
    sem_cliente = os_(c, None, [(8801, 1, 10, 0, 10)])
    filial = os_(c, 8801, [(8801, 1, 10, 0, 10)], codemp=2)
    lixo = os_(c, 8801, [(8801, 1, 10, 0, 10)], staos="L")
    vazia = os_(c, 8801, [])
    for data, mensagem in [
        ({"idos": a, "idos_list": [a, a]}, "Uma ou mais OS selecionadas não foram encontradas"),
        ({"idos": a, "idos_list": [a, 99999999]}, "Uma ou mais OS selecionadas não foram encontradas"),
        ({"idos": 99999999}, "OS não encontrada"),
        ({"idos": filial}, "OS não encontrada"),
        ({"idos": a, "idos_list": [a, outro]}, "Todas as OS agrupadas devem pertencer ao mesmo cliente"),
        ({"idos": sem_cliente}, "Todas as OS agrupadas devem pertencer ao mesmo cliente"),
        ({"idos": lixo}, "Pedido está na lixeira"),
        ({"idos": vazia}, "Pedido sem itens"),
        ({"idos": a, "codemp": 88}, "Usuário não possui acesso à empresa selecionada"),
    ]:
        expect(call(c, "pedido.gerarnfe", data), "error", mensagem)
    assert db(c, "SELECT COUNT(*) FROM nfe.nfe WHERE idos = ANY(%s)", [a, outro, sem_cliente, filial, lixo, vazia]) \
        == [(0,)]
    assert notas(c, a, outro) == []


def test_os_falha_no_terceiro_item_nao_deixa_nada(cad, mensagens):
    c = cad
    a = os_(c, 8801, [(8801, 1, 10, 0, 10), (8802, 1, 10, 0, 10)])
    b = os_(c, 8801, [(8803, 1, 10, 0, 10)])
    r = call(c, "pedido.gerarnfe", idos=a, idos_list=[a, b])
    expect(r, "error", "Não foi possível preparar a NF-e da OS: "
                       'Produto "Arruela" (cod 8803): NCM ausente ou inválido — cadastre o NCM com 8 dígitos')
    # Header, links, items and the timeline notes go together.
    assert db(c, "SELECT COUNT(*) FROM nfe.nfe WHERE idos = %s", a) == [(0,)]
    assert db(c, "SELECT COUNT(*) FROM nfe.nfe_os WHERE idos IN (%s, %s)", a, b) == [(0,)]
    assert notas(c, a, b) == []
