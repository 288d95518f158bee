"""Sales orders ("pedido"): header, items, instalments, trash, finalising and
undoing through the tenant database, and the stock reservations kept in step."""

import threading

import pytest

import velmar
from conftest import family_env
from velmar import call, expect

ped = family_env()


def db(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


@pytest.fixture(scope="module")
def cadastro(ped):
    db(ped, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd) VALUES (8701, 1, 'Parafuso', 2), (8702, 1, 'Porca', 1)")
    db(ped, "INSERT INTO financeiro.przpgto (cod, nome, qtdeprc, qtdedias, qtdedp) VALUES"
            " (8701, '30/60/90', 3, 30, 30), (8702, 'À vista', 1, 30, 0)")
    return ped


def novo(c, **extra):
    r = call(c, "pedido.novo", **extra)
    expect(r, "success", "Pedido criado com sucesso")
    assert list(r["data"]) == ["codvnd"]
    return r["data"]["codvnd"]


def reservas(c, codvnd):
    return db(c, "SELECT codprd, quantidade::float, status FROM estoque.reserva_pedido"
                 " WHERE idemp = 1 AND idpedido = %s ORDER BY codprd", codvnd)


def evento(c, codvnd):
    return db(c, "SELECT titulo, tipo, status, inicio::text, fim::text, dia_inteiro, origem, origem_id"
                 " FROM geral.agenda_eventos WHERE codemp = 1 AND origem_chave = %s", f"PEDIDO_VENDA:1:{codvnd}")


def status_evento(c, codvnd):
    return [e[2] for e in evento(c, codvnd)]


def test_ciclo_do_pedido(cadastro):
    c = cadastro
    codvnd = novo(c, obs="Entrega rápida", dsctotvlr=5)
    assert evento(c, codvnd) == []  # no delivery date, no event
    assert db(c, "SELECT codemp, stavnd, codcli, dtalnc = CURRENT_DATE, dtaentrg FROM vendas.vnd WHERE cod = %s",
              codvnd) == [(1, "A", None, True, None)]

    r = call(c, "pedido.item_inserir", codvnd=codvnd, codprod=8701, qtde=2, vlrunit=10, vlrdsc=1)
    expect(r, "success", "Item adicionado com sucesso")
    item = r["data"]["cod"]
    expect(call(c, "pedido.item_inserir", codvnd=codvnd, codprod=8701, qtde=3, vlrunit=10, vlrtot=30),
           "success", "Item adicionado com sucesso")
    expect(call(c, "pedido.item_inserir", codvnd=codvnd, codprod=8702, qtde=0, vlrunit=1),
           "success", "Item adicionado com sucesso")
    # vlrtot 0 is recomputed; the totals ignore the order discount.
    assert db(c, "SELECT vlrtot::float FROM vendas.vnditns WHERE cod = %s", item) == [(19.0,)]
    r = call(c, "pedido.obter", codvnd=codvnd)
    expect(r, "success", "OK")
    p = r["data"]["pedido"]
    assert (p["vlrtotbrt"], p["vlrtotliq"], p["dsctotvlr"], p["obs"]) == (50, 49, 5, "Entrega rápida")
    # Two items of one product reserve 5; a zero quantity reserves nothing.
    assert reservas(c, codvnd) == [(8701, 5.0, "ATIVA")]

    r = call(c, "pedido.itens", codvnd=codvnd)
    expect(r, "success", "3 item(ns)")
    assert [i["nomeprod"] for i in r["data"]["itens"]] == ["Parafuso", "Parafuso", "Porca"]

    r = call(c, "pedido.alterar", codvnd=codvnd, dtaentrg="2024-05-20", obs="Entrega rápida", dsctotvlr=5)
    expect(r, "success", "Pedido alterado com sucesso", {"codvnd": codvnd})
    assert evento(c, codvnd) == [(f"Entrega do Pedido #{codvnd}", "entrega", "agendado", "2024-05-20 08:00:00",
                                  "2024-05-20 18:00:00", True, "pedido", codvnd)]

    expect(call(c, "pedido.excluir", codvnd=codvnd), "success", "Pedido movido para lixeira")
    assert reservas(c, codvnd) == [(8701, 5.0, "CANCELADA")]
    assert status_evento(c, codvnd) == ["cancelado"]
    expect(call(c, "pedido.alterar", codvnd=codvnd), "error", "Pedido está na lixeira e não pode ser editado")
    expect(call(c, "pedido.excluir", codvnd=codvnd), "error", "Pedido já está na lixeira")
    r = call(c, "pedido.listar")
    assert codvnd not in [x["cod"] for x in r["data"]["items"]]
    r = call(c, "pedido.listar", stavnd="todos")
    assert codvnd in [x["cod"] for x in r["data"]["items"]]

    expect(call(c, "pedido.restaurar", codvnd=codvnd), "success", "Pedido restaurado da lixeira")
    expect(call(c, "pedido.restaurar", codvnd=codvnd), "error", "Pedido não está na lixeira")
    assert reservas(c, codvnd) == [(8701, 5.0, "ATIVA")]
    assert status_evento(c, codvnd) == ["agendado"]

    expect(call(c, "pedido.finalizar", codvnd=codvnd), "error",
           "Selecione um caixa de vendas aberto para finalizar o pedido")
    r = call(c, "pedido.gerar_parcelas", codvnd=codvnd, codprzpgto=8702, dtabase="2024-01-10")
    expect(r, "success", "1 parcela(s) gerada(s)")
    r = call(c, "pedido.finalizar", codvnd=codvnd, codcx=1)
    expect(r, "success", f"Pedido #{codvnd} finalizado com sucesso")
    assert r["data"]["idsfinanceiro"] != ""
    assert reservas(c, codvnd) == [(8701, 5.0, "BAIXADA")]
    assert status_evento(c, codvnd) == ["concluido"]
    expect(call(c, "pedido.alterar", codvnd=codvnd), "error",
           "Pedido já finalizado não pode ser editado — desfaça a baixa primeiro")
    expect(call(c, "pedido.excluir", codvnd=codvnd), "error", "Não é possível excluir pedido finalizado")
    # A second closing: the database's own message, bare.
    r = call(c, "pedido.finalizar", codvnd=codvnd, codcx=1)
    assert r["status"] == "error" and r["message"].startswith(f"Venda {codvnd} não está aberta")

    nfe = db(c, "INSERT INTO nfe.nfe (idemp, idvnd, status, situacao) VALUES (1, %s, 'A', 'Autorizada') RETURNING id",
             codvnd)[0][0]
    expect(call(c, "pedido.desfazer", codvnd=codvnd), "error",
           "Este pedido já possui NF-e autorizada pela SEFAZ — cancele a nota antes de desfazer o pedido")
    db(c, "UPDATE nfe.nfe SET situacao = 'Cancelada' WHERE id = %s", nfe)
    expect(call(c, "pedido.desfazer", codvnd=codvnd), "success", "1 venda(s) reaberta(s)")
    assert db(c, "SELECT stavnd FROM vendas.vnd WHERE cod = %s", codvnd) == [("A",)]
    assert reservas(c, codvnd) == [(8701, 5.0, "ATIVA")]
    assert status_evento(c, codvnd) == ["agendado"]
    # Clearing the delivery date of an open order removes its event.
    expect(call(c, "pedido.alterar", codvnd=codvnd), "success", "Pedido alterado com sucesso")
    assert evento(c, codvnd) == []

    # Removing the product's items cancels its reservation.
    for i in call(c, "pedido.itens", codvnd=codvnd)["data"]["itens"]:
        expect(call(c, "pedido.item_excluir", cod=i["cod"], codvnd=codvnd), "success", "Item removido com sucesso")
    # The last quantity held (3 after the first removal) is released.
    assert reservas(c, codvnd) == [(8701, 3.0, "CANCELADA")]


def test_erros(cadastro):
    c = cadastro
    for command, data, status, msg in (
            ("pedido.obter", {}, "error", "codvnd é obrigatório"),
            ("pedido.obter", {"codvnd": 999999}, "error", "Pedido não encontrado"),
            ("pedido.obter", {"codvnd": 1, "codemp": 99}, "error", "Usuário não possui acesso à empresa selecionada"),
            ("pedido.item_inserir", {"codvnd": 1}, "error", "codvnd e codprod são obrigatórios"),
            ("pedido.item_inserir", {"codvnd": 999999, "codprod": 8701}, "error", "Pedido não encontrado"),
            ("pedido.item_alterar", {"cod": 1}, "error", "cod e codvnd são obrigatórios"),
            ("pedido.parcela_inserir", {"codvnd": 1}, "error", "codvnd e codfrmpgto são obrigatórios"),
            ("pedido.parcela_excluir", {}, "error", "cod é obrigatório"),
            ("pedido.nada", {}, "invalid_command", "Comando não reconhecido: pedido.nada"),
    ):
        expect(call(c, command, data), status, msg)
    codvnd = novo(c)
    expect(call(c, "pedido.item_inserir", codvnd=codvnd, codprod=999999), "error",
           "Produto #999999 não encontrado — selecione um produto válido na busca")
    r = call(c, "pedido.item_alterar", cod=999999, codvnd=codvnd)
    expect(r, "error", "Item não encontrado")
    # Filters are bound: a quote in the search text is just text.
    r = call(c, "pedido.listar", busca="x' OR '1'='1", stavnd="TODOS")
    expect(r, "success", "0 pedido(s)")
    assert r["data"] == {"items": [], "total": 0}


def test_numeros_distintos(cadastro):
    """Concurrent creations, and the point of sale's tickets, never share a number."""
    c = cadastro
    clientes = [velmar.sign_in(c.server, c.tenant) for _ in range(2)]
    numeros = []

    def criar(cl):
        numeros.append(call(cl, "pedido.novo")["data"]["codvnd"])

    threads = [threading.Thread(target=criar, args=(cl,)) for cl in clientes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for cl in clientes:
        cl.close()
    ticket = db(c, "INSERT INTO vendas.vnd (codemp, stavnd) VALUES (1, 'A') RETURNING cod")[0][0]
    outro = novo(c)
    assert len(set(numeros + [ticket, outro])) == 4


@pytest.mark.parametrize("total,n,esperado", [
    (100.00, 3, [33.33, 33.33, 33.34]),
    (10.00, 3, [3.33, 3.33, 3.34]),
    (0.05, 3, [0.01, 0.01, 0.03]),
    (1.15, 5, [0.23] * 5),
    (0.58, 2, [0.29, 0.29]),
])
def test_parcelas_em_centavos(cadastro, total, n, esperado):
    c = cadastro
    db(c, "UPDATE financeiro.przpgto SET qtdeprc = %s WHERE cod = 8701", n)
    codvnd = novo(c)
    r = call(c, "pedido.gerar_parcelas", codvnd=codvnd, codprzpgto=8701, vlrtotal=total, dtabase="2024-01-10")
    expect(r, "success", f"{n} parcela(s) gerada(s)")
    assert [p["vlrtot"] for p in r["data"]["parcelas"]] == esperado
    assert db(c, "SELECT SUM(vlrtot)::text FROM vendas.extrcxfrmpgto WHERE codvnd = %s", codvnd) == \
        [(f"{total:.2f}",)]
    db(c, "UPDATE financeiro.przpgto SET qtdeprc = 3 WHERE cod = 8701")


def test_plano_de_parcelas(cadastro):
    c = cadastro
    codvnd = novo(c)
    expect(call(c, "pedido.gerar_parcelas", codvnd=codvnd, codprzpgto=8701), "error",
           "Erro ao gerar parcelas: Valor do pedido não encontrado ou zero")
    # Hand-made instalments are replaced by the plan.
    expect(call(c, "pedido.parcela_inserir", codvnd=codvnd, codfrmpgto=1, vlrtot=7, dtavnc="2024-01-01"),
           "success", "Parcela adicionada com sucesso")
    for base in ("2024-01-10", "10-01-2024", "10/01/2024", "2024/01/10"):
        r = call(c, "pedido.gerar_parcelas", codvnd=codvnd, codprzpgto=8701, vlrtotal=90, dtabase=base)
        expect(r, "success", "3 parcela(s) gerada(s)")
        assert list(r["data"]) == ["parcelas", "total", "vlrtotal"]
        assert [list(p) for p in r["data"]["parcelas"]] == [["numero", "dtavnc", "vlrtot", "cod"]] * 3
        assert [p["dtavnc"] for p in r["data"]["parcelas"]] == ["2024-02-09", "2024-03-10", "2024-04-09"]
    r = call(c, "pedido.parcelas", codvnd=codvnd)
    expect(r, "success", "3 parcela(s)")
    assert [p["vlrtot"] for p in r["data"]["parcelas"]] == [30, 30, 30]

    r = call(c, "pedido.gerar_parcelas", codvnd=codvnd, codprzpgto=8702, vlrtotal=12.5, dtabase="2024-01-10")
    assert [(p["dtavnc"], p["vlrtot"]) for p in r["data"]["parcelas"]] == [("2024-01-10", 12.5)]

    for base in ("2024-13-01", "amanhã", "31/02/2024"):
        r = call(c, "pedido.gerar_parcelas", codvnd=codvnd, codprzpgto=8701, vlrtotal=10, dtabase=base)
        expect(r, "error", f"Erro ao gerar parcelas: '{base}' não é uma data válida")
    # A failed run leaves the previous plan alone.
    assert db(c, "SELECT COUNT(*) FROM vendas.extrcxfrmpgto WHERE codvnd = %s", codvnd) == [(1,)]


def test_consultas(cadastro):
    c = cadastro
    db(c, "DELETE FROM vendas.parametros WHERE idemp = 1")
    r = call(c, "pedido.parametros")
    expect(r, "success", "OK", {"parametros": {}})

    db(c, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, codint, multemp) VALUES"
          " (8710, 1, 'X Y Z', 4, 'INT-9', 'F'), (8711, 2, 'Alheio XYZ', 1, '', 'F')")
    db(c, "INSERT INTO estoque.tbprc (cod, codemp, nome) VALUES (8710, 1, 'Atacado')")
    db(c, "INSERT INTO estoque.prdprc (codtbprc, codprd, vlrprc) VALUES (8710, 8710, 3.5)")
    r = call(c, "pedido.buscar_produtos", busca="x.y-z", idtbprc=8710)
    expect(r, "success", "1 produto(s)")
    p = r["data"]["produtos"][0]
    assert list(p) == ["cod", "nome", "codund", "nomeund", "vlrvnd", "codbrras", "codint", "staprod", "vlrtbprc"]
    assert (p["cod"], p["vlrvnd"], p["vlrtbprc"]) == (8710, 4, 3.5)
    r = call(c, "pedido.buscar_produtos", busca="8701")
    assert [x["cod"] for x in r["data"]["produtos"]] == [8701]
    r = call(c, "pedido.buscar_produtos", busca="x.y-z")
    assert r["data"]["produtos"][0]["vlrtbprc"] == 4  # no price table: the sale price

    expect(call(c, "pedido.produtos_recentes_cliente"), "error", "codcli é obrigatório")
    db(c, "INSERT INTO geral.clientes (cod, codemp, nome) VALUES (8720, 1, 'Cliente Fiel')")
    for dias, qtd in ((0, 1), (10, 1)):
        codvnd = novo(c, codcli=8720)
        call(c, "pedido.item_inserir", codvnd=codvnd, codprod=8710, qtde=2, vlrunit=4)
    old = novo(c, codcli=8720)
    call(c, "pedido.item_inserir", codvnd=old, codprod=8701, qtde=1, vlrunit=2)
    db(c, "UPDATE vendas.vnd SET dtalnc = CURRENT_DATE - 40 WHERE cod = %s", old)
    r = call(c, "pedido.produtos_recentes_cliente", codcli=8720, dias=0, limite=150)
    expect(r, "success", "1 produto(s) habitual(is)")
    i = r["data"]["items"][0]
    assert (i["cod"], i["qtdpedidos"], i["qtdtotal"]) == (8710, 2, 4)
    r = call(c, "pedido.produtos_recentes_cliente", codcli=8720, dias=60)
    assert [x["cod"] for x in r["data"]["items"]] == [8710, 8701]

    for command in ("pedido.tipovenda_listar", "pedido.formapgto_listar", "pedido.prazopgto_listar",
                    "pedido.buscar_funcionarios"):
        assert call(c, command)["status"] == "success"
