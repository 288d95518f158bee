"""Purchase orders ("compras") and goods receipts ("entrada") over the wire, on
a migrated tenant copy of their own per test (the supplier links table comes
from the migration).

Seed rows (company 1 unless said otherwise):
  products 7101 "Parafuso" (cost 5, price 10, balance 10), 7102 "Porca" (cost 5,
           price 10 locked, balance -4), 7103 "Arruela" (cost 0, price 10),
           7104 "Servico" (keeps no stock), 7105 "Bucha", 7106 "Rebite",
           7301 "Trava" (company 3, not shared)
  units 901 "UN", 902 " pct "; location 1 "Depósito"
  suppliers 7901 "Fornecedor Um", 7902 "ACME Ltda" (trade name "Acme"),
            7931 "Outro" (company 3)
  company 3 belongs to another group: the demo administrator may not enter it.
"""

import datetime
import time

import pytest

import velmar
from stock_fixtures import Env, expect, ok
from compras_fixtures import counts, env, one  # noqa: F401

TODAY = datetime.date.today()


def new_order(env, lines, status="A", idfrn=7901, emp=1):
    """An order written straight into the tables; lines are (product, quantity, unit price)."""
    oid = one(env, "INSERT INTO compras.cmp (idemp, idfrn, status, dtaemissao, dtacd) "
                   "VALUES (%s, %s, %s, CURRENT_DATE, NOW()) RETURNING id", (emp, idfrn, status))
    for n, (prd, qtde, vlr) in enumerate(lines, 1):
        env.db("INSERT INTO compras.cmpitens (idcmp, id, idprod, und, qtde, vlrunit, vlrdsc, vlrtot) "
               "VALUES (%s, %s, %s, 'UN', %s, %s, 0, %s)", (oid, n, prd, qtde, vlr, qtde * vlr))
    return oid


def new_receipt(env, items, status="A", tipo="SEM_NF", idfrn=7901, nome_frn="Fornecedor Um", idcmp=None,
                ndoc="NF123", chnfe=None, dtaentrada="2026-03-10", codlocstq=None):
    """A receipt written straight into the tables; items are dicts of item columns."""
    rid = one(env, "INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, "
                   "chnfe, idcmp, codlocstq, dtacd) VALUES (1, 'MANUAL', %s, %s, %s, %s, %s, %s, %s, %s, %s, NOW()) "
                   "RETURNING id", (tipo, status, idfrn, nome_frn, ndoc, dtaentrada, chnfe, idcmp, codlocstq))
    ids = []
    for it in items:
        row = dict({"resolver_status": "MATCH_EXACT", "orig_codigo": "", "orig_desc": "item", "orig_cfop": "5102"},
                   **it)
        row.setdefault("orig_qtde", row.get("qtde"))
        row.setdefault("orig_vlrunit", row.get("vlrunit"))
        cols = ", ".join(row)
        ids.append(one(env, "INSERT INTO compras.entrada_itens (identrada, %s) VALUES (%%s, %s) RETURNING id"
                       % (cols, ", ".join(["%s"] * len(row))), (rid,) + tuple(row.values())))
    return rid, ids


def products(env, *cods):
    return {r[0]: (r[1], r[2]) for r in env.db(
        "SELECT cod, vlrcustounit::float8, vlrvnd::float8 FROM estoque.prdto WHERE cod = ANY(%s)", (list(cods),))}


# ======================================================================= orders

def test_order_lifecycle_defaults_lines_and_totals(env):
    call = env.call
    r = call("compras.novo", {"idfrn": 7902, "ndoc": " 55 ", "vlrfrete": 5})
    oid = ok(r, "Pedido de compra criado")["id"]
    assert env.db("SELECT dtaemissao, dtaentrada, cfop, status, totvlrnota::float8, totvlrfrete::float8, ndoc "
                  "FROM compras.cmp WHERE id = %s", (oid,)) == [(TODAY, TODAY, 1102, "A", 5.0, 5.0, "55")]

    expect(call("compras.item_inserir", {"idcmp": oid, "idprod": 7101, "qtde": 2, "vlrunit": 10.5, "vlrdsc": 1}),
           "success", "Item adicionado", {"id": 1})
    expect(call("compras.item_inserir", {"idcmp": oid, "idprod": 7102, "und": "", "hist": " x "}),
           "success", "Item adicionado", {"id": 2})
    assert env.db("SELECT id, vlrtot::float8, und, hist FROM compras.cmpitens WHERE idcmp = %s ORDER BY id", (oid,)) \
        == [(1, 20.0, "UN", ""), (2, 0.0, "", "x")]
    assert env.db("SELECT totvlrprod::float8, totvlrdsc::float8, totvlrnota::float8 FROM compras.cmp WHERE id = %s",
                  (oid,)) == [(20.0, 1.0, 25.0)]

    itens = call("compras.listar_itens", {"id": oid})
    assert itens["message"] == "2 item(s)"
    assert list(itens["data"]["itens"][0]) == ["id", "idprod", "idcmp", "und", "qtde", "vlrunit", "vlrtot", "vlrdsc",
                                               "nome_produto"]

    compra = ok(call("compras.buscar", {"id": oid}), "Compra encontrada")["compra"]
    assert list(compra) == ["id", "ndoc", "serie", "dtaemissao", "dtaentrada", "totvlrnota", "totvlrprod",
                            "totvlrfrete", "totvlrdsc", "totvlripi", "totvlricms", "vlrfrete", "cfop", "obs", "chnfe",
                            "status", "status_descricao", "dtabx", "dtacd", "idfrn", "nome_fornecedor",
                            "cnpj_fornecedor", "fone_fornecedor", "email_fornecedor", "itens"]
    assert (compra["dtaemissao"], compra["status_descricao"], compra["nome_fornecedor"], compra["cnpj_fornecedor"]) \
        == (TODAY.isoformat(), "Aberto", "Acme", "222")
    assert [(i["id"], i["nome_produto"], i["vlrtot"]) for i in compra["itens"]] == [(1, "Parafuso", 20.0),
                                                                                 (2, "Porca", 0.0)]

    expect(call("compras.item_excluir", {"id": 2, "idcmp": oid}), "success", "Item removido")
    # altered while open: both dates are sent, the totals follow the new freight
    expect(call("compras.alterar", {"id": oid, "idfrn": 7901, "ndoc": "56", "dtaemissao": "2026-01-02",
                                    "dtaentrada": "2026-01-05", "vlrfrete": 2}), "success", "Pedido atualizado")
    assert env.db("SELECT ndoc, dtaentrada, cfop, totvlrnota::float8 FROM compras.cmp WHERE id = %s", (oid,)) == [
        ("56", datetime.date(2026, 1, 5), 1102, 22.0)]
    expect(call("compras.cancelar", {"id": oid}), "success", "Pedido cancelado")
    expect(call("compras.alterar", {"id": oid, "ndoc": "57"}), "error", "Pedido não encontrado ou não está aberto")
    assert env.db("SELECT ndoc, status FROM compras.cmp WHERE id = %s", (oid,)) == [("56", "C")]
    expect(call("compras.buscar", {"id": 0}), "error", "Erro: id é obrigatório")
    expect(call("compras.buscar", {"id": 999999}), "error", "Compra não encontrada")
    expect(call("compras.item_inserir", {"idcmp": oid}), "error",
           "Erro ao inserir item: idcmp e idprod são obrigatórios")
    expect(call("compras.nada"), "invalid_command", "Comando desconhecido: compras.nada")


def test_order_list_filters_are_values_and_status_l_is_hidden(env):
    a = new_order(env, [(7101, 1, 1)], idfrn=7902)
    env.db("UPDATE compras.cmp SET ndoc = 'O''Brien 1' WHERE id = %s", (a,))
    b = new_order(env, [], status="L")
    c = new_order(env, [], idfrn=7931)  # a supplier of another company: not shown
    lst = ok(env.call("compras.listar"), "Compras carregadas")
    assert lst["total_registros"] == 2 and {r["id"] for r in lst["compras"]} == {a, c}
    by_id = {r["id"]: r for r in lst["compras"]}
    assert (by_id[a]["nome_fornecedor"], by_id[a]["qtd_itens"], by_id[c]["nome_fornecedor"]) == ("Acme", 1,
                                                                                                  "SEM FORNECEDOR")
    assert list(by_id[a]) == ["id", "ndoc", "dtaemissao", "dtaentrada", "totvlrnota", "totvlrprod", "totvlrfrete",
                              "totvlrdsc", "status", "status_descricao", "dtabx", "dtacd", "idfrn", "nome_fornecedor",
                              "cnpj_fornecedor", "qtd_itens"]
    env.db("UPDATE geral.frndor SET nomefnt = 'Ação Acme' WHERE cod = 7902")
    for busca, expected in [("o'brien", [a]), ("AÇÃO", [a]), ("' OR 1=1 --", []), ("sem forn", [c]), ("%", [])]:
        got = ok(env.call("compras.listar", {"busca": busca}))["compras"]
        assert [r["id"] for r in got] == expected, busca
    assert ok(env.call("compras.listar", {"status": "L"}))["total_registros"] == 0, b
    forn = ok(env.call("compras.listar_fornecedores", {"busca": "acm"}), "Fornecedores carregados")["fornecedores"]
    assert forn == [{"cod": 7902, "nome": "Ação Acme", "nome_completo": "ACME Ltda", "cgc": "222", "fone": None,
                     "email": None}]


def test_order_lines_only_for_companies_the_user_may_enter(env):
    foreign = new_order(env, [(7301, 1, 1)], emp=3)
    before = env.db("SELECT id, qtde FROM compras.cmpitens WHERE idcmp = %s", (foreign,))
    expect(env.call("compras.item_inserir", {"idcmp": foreign, "idprod": 7101}), "error",
           "Erro ao inserir item: Pedido não encontrado")
    expect(env.call("compras.item_excluir", {"id": 1, "idcmp": foreign}), "error", "Item não encontrado")
    expect(env.call("compras.listar_itens", {"id": foreign}), "success", "0 item(s)", {"itens": []})
    assert env.db("SELECT id, qtde FROM compras.cmpitens WHERE idcmp = %s", (foreign,)) == before


# ====================================================================== receber

def test_receber_checks_every_element_before_writing(env):
    call = env.call
    oid = new_order(env, [(7101, 10, 5), (7102, 4, 2)], idfrn=7902)

    def receber(itens):
        return call("compras.receber", {"pedido_id": oid, "itens": itens})

    first = receber([{"item_id": 1, "quantidade": 9.5}])
    rid = first["data"]["entrada_id"]
    expect(first, "success", "Entrada #%d criada — pedido P" % rid, {
        "entrada_id": rid, "pedido_id": oid, "status_pedido": "P",
        "itens": [{"codprd": 7101, "nome": "Parafuso", "qtde": 9.5, "vlrunit": 5.0}]})
    assert env.db("SELECT origem, tipo, status, idfrn, nome_frn, dtaentrada, obs, idcmp FROM compras.entrada "
                  "WHERE id = %s", (rid,)) == [("PEDIDO", "SEM_NF", "A", 7902, "Acme", TODAY, "", oid)]
    assert env.db("SELECT orig_codigo, orig_desc, orig_gtin, orig_unidade, orig_qtde::float8, codprd, "
                  "resolver_status, resolver_matched_by, vlrtot::float8 FROM compras.entrada_itens "
                  "WHERE identrada = %s", (rid,)) == [
        ("INT-7101", "Parafuso", "", "UN", 9.5, 7101, "MATCH_EXACT", "item_pedido", 47.5)]

    before = counts(env)
    refusals = [
        ([{"item_id": 1, "quantidade": 0.502}],
         'Produto "Parafuso": receber 0.502 excede pendente de 0.500'),
        ([{"item_id": 1, "quantidade": 0.5}, {"item_id": 2, "quantidade": 0}],
         "Item 2: quantidade deve ser maior que zero"),
        ([5], "Item 1: item_id inválido"),
        ([{"item_id": 2, "quantidade": 1}, {"item_id": 0, "quantidade": 1}], "Item 2: item_id inválido"),
        ([{"item_id": 99, "quantidade": 1}], "Item 1 (id=99) não pertence a este pedido"),
        ([], "Informe ao menos um item para receber"),
        (None, "Informe ao menos um item para receber"),
    ]
    for itens, message in refusals:
        expect(receber(itens), "error", "Erro ao receber pedido: " + message)
    expect(call("compras.receber", {"itens": [{"item_id": 1, "quantidade": 1}]}), "error",
           "Erro ao receber pedido: pedido_id é obrigatório")
    assert counts(env) == before

    # 0.001 of tolerance above the pending 0.5
    second = ok(receber([{"item_id": 1, "quantidade": 0.5005}]))
    assert second["status_pedido"] == "P"
    # a cancelled receipt's quantities are pending again
    expect(call("entrada.cancelar", {"id": rid}), "success", "Entrada cancelada")
    ok(receber([{"item_id": 1, "quantidade": 9.5}]))
    last = ok(receber([{"item_id": 2, "quantidade": 4}]))
    assert last["status_pedido"] == "F"
    assert one(env, "SELECT status FROM compras.cmp WHERE id = %s", (oid,)) == "F"
    expect(receber([{"item_id": 2, "quantidade": 1}]), "error",
           "Erro ao receber pedido: Pedido já totalmente recebido")

    cancelled = new_order(env, [(7101, 1, 1)], status="C")
    expect(call("compras.receber", {"pedido_id": cancelled, "itens": [{"item_id": 1, "quantidade": 1}]}), "error",
           "Erro ao receber pedido: Pedido cancelado — não pode ser recebido")
    foreign = new_order(env, [(7301, 1, 1)], emp=3)
    expect(call("compras.receber", {"pedido_id": foreign, "itens": [{"item_id": 1, "quantidade": 1}]}), "error",
           "Erro ao receber pedido: Pedido não encontrado")
    nobody = new_order(env, [(7101, 1, 1)], idfrn=0)
    rid = ok(call("compras.receber", {"pedido_id": nobody, "itens": [{"item_id": 1, "quantidade": 1}]}))["entrada_id"]
    assert one(env, "SELECT nome_frn FROM compras.entrada WHERE id = %s", (rid,)) == ""
    assert ok(call("compras.buscar", {"id": nobody}))["compra"]["nome_fornecedor"] == "SEM FORNECEDOR"


def test_concurrent_receber_within_one_pending_quantity_makes_one_receipt(env):
    oid = new_order(env, [(7101, 10, 5)])
    holder = env.connect_db()
    holder.autocommit = False
    with holder.cursor() as cur:
        cur.execute("SELECT id FROM compras.cmp WHERE id = %s FOR UPDATE", (oid,))
    a, b = env.call, env.second()
    a.send("compras.receber", {"pedido_id": oid, "itens": [{"item_id": 1, "quantidade": 6}]})
    b.send("compras.receber", {"pedido_id": oid, "itens": [{"item_id": 1, "quantidade": 6}]})
    velmar.wait_lock_waiters(env.client.tenant, 2)
    holder.commit()
    replies = sorted([a.recv(), b.recv()], key=lambda r: r["status"])
    assert [r["status"] for r in replies] == ["error", "success"], replies
    assert replies[0]["message"] == 'Erro ao receber pedido: Produto "Parafuso": receber 6.000 excede pendente de 4.000'
    assert one(env, "SELECT COUNT(*) FROM compras.entrada WHERE idcmp = %s", (oid,)) == 1


# ================================================================ receipt drafts

def test_iniciar_normalises_and_listar_filters(env):
    call = env.call
    cases = [({"origem": "nfe"}, "NFE", "SEM_NF"), ({"origem": "compra", "tipo": " com_nf "}, "PEDIDO", "COM_NF"),
             ({"origem": " manual ", "tipo": "xx"}, "MANUAL", "SEM_NF"), ({}, "PEDIDO", "SEM_NF")]
    ids = []
    for extra, origem, tipo in cases:
        r = call("entrada.iniciar", dict({"idfrn": 7901, "nome_frn": " Fornecedor Um ", "ndoc": "N'1"}, **extra))
        ids.append(ok(r, "Entrada criada (Rascunho)")["id"])
        assert env.db("SELECT origem, tipo, status, nome_frn, dtaentrada, dtaemissao, idcmp, codlocstq "
                      "FROM compras.entrada WHERE id = %s", (ids[-1],)) == [
            (origem, tipo, "R", "Fornecedor Um", TODAY, None, None, None)], extra
    expect(call("entrada.iniciar", {"origem": "NFE"}), "error", "Erro ao iniciar entrada: idfrn é obrigatório")

    env.db("UPDATE compras.entrada SET status = 'X' WHERE id = %s", (ids[0],))
    env.db("UPDATE compras.entrada SET dtaentrada = '2026-01-15' WHERE id = %s", (ids[1],))
    total = lambda **f: ok(call("entrada.listar", f), "Entradas carregadas")["total"]  # noqa: E731
    assert total() == 3
    assert total(status="todos") == 4
    assert total(status="X") == 1
    assert total(busca="n'1") == 3
    assert total(busca="' OR ''='") == 0
    assert total(busca=str(ids[2])) >= 1
    assert total(origem="manual") == 1 and total(origem="todas") == 3
    assert total(tipo="com_nf") == 1
    assert total(data_ini="2026-01-01", data_fim="2026-01-31") == 1
    row = ok(call("entrada.listar", {"limit": 1}))["entradas"][0]
    assert list(row) == ["id", "origem", "tipo", "status", "status_label", "idfrn", "nome_frn", "ndoc", "dtaentrada",
                         "totvlrnota", "dtacd", "qtd_itens", "qtd_pendentes"]
    env.db("INSERT INTO compras.entrada (idemp, status, dtacd) SELECT 1, 'R', NOW() FROM generate_series(1, 205)")
    big = ok(call("entrada.listar", {"limit": 500}))
    assert (len(big["entradas"]), big["total"]) == (200, 208)


def test_items_matcher_status_and_removal(env):
    call = env.call
    env.db("INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, 7101, 7901, 'A1')")
    rid = ok(call("entrada.iniciar", {"idfrn": 7901}))["id"]
    exact = call("entrada.adicionar_item", {"identrada": rid, "orig_codigo": "A1", "orig_desc": "Parafuso sextavado",
                                            "orig_qtde": 3, "orig_vlrunit": 2.5})
    iid = exact["data"]["id"]
    expect(exact, "success", "Item adicionado — resolver: MATCH_EXACT", {
        "id": iid, "resolver_status": "MATCH_EXACT", "resolver_matched_by": "FORNECEDOR_CODIGO", "codprd": 7101})
    assert one(env, "SELECT status FROM compras.entrada WHERE id = %s", (rid,)) == "A"
    cand = call("entrada.adicionar_item", {"identrada": rid, "orig_codigo": "B2", "orig_desc": "Porca",
                                           "orig_qtde": 1, "orig_vlrunit": 1})
    expect(cand, "success", "Item adicionado — resolver: PENDING",
           {"id": cand["data"]["id"], "resolver_status": "PENDING", "resolver_matched_by": ""})
    assert one(env, "SELECT status FROM compras.entrada WHERE id = %s", (rid,)) == "P"
    assert env.db("SELECT orig_desc, qtde::float8, vlrtot::float8, codprd FROM compras.entrada_itens WHERE id = %s",
                  (iid,)) == [("Parafuso sextavado", 3.0, 7.5, 7101)]

    entrada = ok(call("entrada.buscar", {"id": rid}), "Entrada carregada")["entrada"]
    assert entrada["qtd_pendentes"] == 1 and entrada["status_label"] == "Pendente produto"
    assert list(entrada["itens"][0]) == [
        "id", "identrada", "orig_codigo", "orig_desc", "orig_gtin", "orig_ncm", "orig_unidade", "orig_cfop",
        "cfop_entrada", "orig_qtde", "orig_vlrunit", "codprd", "nome_produto", "prd_ctrl_estoque", "resolver_status",
        "resolver_matched_by", "qtde", "vlrunit", "vlrdsc", "vlrfrete_r", "vlrtot", "codund", "fator_conv", "lotefab"]

    expect(call("entrada.remover_item", {"id": cand["data"]["id"], "identrada": rid}), "success", "Item removido")
    assert one(env, "SELECT status FROM compras.entrada WHERE id = %s", (rid,)) == "A"
    expect(call("entrada.remover_item", {"id": iid, "identrada": rid}), "success", "Item removido")
    assert one(env, "SELECT status FROM compras.entrada WHERE id = %s", (rid,)) == "R"
    expect(call("entrada.remover_item", {"id": iid}), "error", "id e identrada são obrigatórios")

    # without a supplier the matcher is never asked: the supplier's code stays unmatched
    bare, _ = new_receipt(env, [], status="R", idfrn=None)
    r = ok(call("entrada.adicionar_item", {"identrada": bare, "orig_codigo": "A1", "orig_desc": "Parafuso"}))
    assert (r["resolver_status"], "codprd" in r) == ("PENDING", False)

    # a confirmed receipt takes no new item and loses none
    closed, (kept,) = new_receipt(env, [{"codprd": 7101, "qtde": 1, "vlrunit": 1}], status="C")
    before = counts(env)
    expect(call("entrada.adicionar_item", {"identrada": closed, "orig_codigo": "A1"}), "error",
           "Erro ao adicionar item: Entrada não encontrada ou já confirmada/cancelada")
    expect(call("entrada.remover_item", {"id": kept, "identrada": closed}), "error",
           "Item não encontrado ou entrada já confirmada/cancelada")
    assert counts(env) == before


@pytest.mark.parametrize("cfop, message", [
    ("1102", None),
    ("5102", "CFOP de entrada deve iniciar com 1, 2 ou 3"),
    ("12a4", "Informe um CFOP válido com 4 dígitos"),
    ("102", "Informe um CFOP válido com 4 dígitos"),
    ("0000", "Informe um CFOP válido com 4 dígitos"),
])
def test_alterar_cfop_item(env, cfop, message):
    rid, (iid,) = new_receipt(env, [{"codprd": 7101, "qtde": 1, "vlrunit": 1}])
    r = env.call("entrada.alterar_cfop_item", {"id": iid, "identrada": rid, "cfop": cfop})
    if message is None:
        expect(r, "success", "CFOP alterado para " + cfop)
        env.db("UPDATE compras.entrada SET status = 'C' WHERE id = %s", (rid,))
        expect(env.call("entrada.alterar_cfop_item", {"id": iid, "identrada": rid, "cfop": "2102"}), "error",
               "Erro ao alterar CFOP: Item não encontrado ou entrada já confirmada/cancelada")
        assert one(env, "SELECT cfop_entrada FROM compras.entrada_itens WHERE id = %s", (iid,)) == "1102"
    else:
        expect(r, "error", "Erro ao alterar CFOP: " + message)


def test_cadastrar_produto_item(env):
    call = env.call
    rid, (by_name, no_unit, no_code, done) = new_receipt(env, [
        {"resolver_status": "PENDING", "orig_codigo": "K1", "orig_desc": " Chave 10mm ", "orig_unidade": "PCT",
         "orig_gtin": "789", "orig_qtde": 2, "orig_vlrunit": 4.25},
        {"resolver_status": "PENDING", "orig_codigo": "K2", "orig_desc": "Chave 12mm", "orig_qtde": 1,
         "orig_vlrunit": 1},
        {"resolver_status": "PENDING", "orig_codigo": "", "orig_desc": "Chave 14mm", "orig_qtde": 1,
         "orig_vlrunit": 1},
        {"codprd": 7101, "qtde": 1, "vlrunit": 1}], status="P")
    lowest = one(env, "SELECT MIN(cod) FROM estoque.und")

    r = call("entrada.cadastrar_produto_item", {"id_item": by_name, "stactrlsldo": False})
    cod = r["data"]["codprd"]
    expect(r, "success", "Produto cadastrado e vinculado com sucesso", {
        "codprd": cod, "nome": "Chave 10mm", "status": "AUTO_CREATED", "vinculo_criado": True, "itens_pendentes": 2})
    assert env.db("SELECT codemp, nome, codund, codbrras, vlrcustounit::float8, stactrlsldo, multemp, vlrvnd::float8 "
                  "FROM estoque.prdto WHERE cod = %s", (cod,)) == [(1, "Chave 10mm", 902, "789", 4.25, False, "T", 0.0)]
    assert env.db("SELECT codprd, codfrn, cod_frn, und_frn FROM estoque.produto_fornecedores WHERE cod_frn = 'K1'") == [
        (cod, 7901, "K1", "PCT")]
    assert env.db("SELECT codprd, resolver_status, qtde::float8, vlrtot::float8 FROM compras.entrada_itens "
                  "WHERE id = %s", (by_name,)) == [(cod, "AUTO_CREATED", 2.0, 8.5)]

    cod2 = ok(call("entrada.cadastrar_produto_item", {"id_item": no_unit}))["codprd"]
    assert one(env, "SELECT codund FROM estoque.prdto WHERE cod = %s", (cod2,)) == lowest
    last = ok(call("entrada.cadastrar_produto_item", {"id_item": no_code}))
    assert (last["vinculo_criado"], last["itens_pendentes"]) == (False, 0)
    assert one(env, "SELECT COUNT(*) FROM estoque.produto_fornecedores WHERE codprd = %s", (last["codprd"],)) == 0
    assert one(env, "SELECT status FROM compras.entrada WHERE id = %s", (rid,)) == "A"

    for data, message in [({"id_item": done}, "Item já está resolvido (status: MATCH_EXACT)"),
                          ({}, '"id_item" é obrigatório'), ({"id_item": 999999}, "Item não encontrado")]:
        expect(call("entrada.cadastrar_produto_item", data), "error", "Erro ao cadastrar produto: " + message)


def test_atualizar_precos_and_instalments(env):
    call = env.call
    r = call("entrada.atualizar_precos", {"itens": [{"codprd": 7101, "vlrvnd": 11.5}, {"codprd": 0, "vlrvnd": 1},
                                                    {"codprd": 999999, "vlrvnd": 3}, {"codprd": 7301, "vlrvnd": 9}]})
    expect(r, "success", "3 preço(s) atualizado(s)", {"atualizados": 3})
    assert products(env, 7101, 7301) == {7101: (5.0, 11.5), 7301: (1.0, 2.0)}
    expect(call("entrada.atualizar_precos", {"itens": []}), "error", "itens é obrigatório e não pode ser vazio")

    rid, _ = new_receipt(env, [])
    save = lambda **f: call("entrada.salvar_fatura", dict({"identrada": rid}, **f))  # noqa: E731
    for data, message in [({"vlr": 0}, "vlr deve ser maior que zero"),
                          ({"vlr": 5, "tipo": "mensal"}, 'tipo deve ser "prazo" ou "vista"'),
                          ({"identrada": 0, "vlr": 5}, "identrada é obrigatório")]:
        expect(save(**data), "error", "Erro ao salvar fatura: " + message)
    p1 = ok(save(vlr=70, tipo="PRAZO", ndup="001", dtavnc="2026-04-10"), "Fatura salva")["id"]
    v1 = ok(save(vlr=30, tipo="Vista", tpag="01"))["id"]
    assert ok(save(id=p1, vlr=71, ndup="001"))["id"] == p1
    lst = call("entrada.listar_faturas", {"identrada": rid})
    expect(lst, "success", "", {"faturas": [
        {"id": v1, "ndup": "", "dtavnc": None, "vlr": 30.0, "tipo": "vista", "tpag": "01", "obs": ""},
        {"id": p1, "ndup": "001", "dtavnc": None, "vlr": 71.0, "tipo": "prazo", "tpag": "", "obs": ""}],
        "total": 2})
    expect(call("entrada.excluir_fatura", {"id": v1}), "success", "Fatura excluída")
    expect(call("entrada.excluir_fatura", {"id": v1}), "error", "Fatura não encontrada")
    expect(save(id=v1, vlr=5), "error", "Fatura não encontrada")  # the one just deleted
    assert ok(call("entrada.listar_faturas", {"identrada": rid}))["total"] == 1


# ================================================================= confirmation

def test_confirmation_posts_everything_once(env):
    call = env.call
    oid = new_order(env, [(7101, 10, 7), (7102, 3, 8), (7104, 1, 4), (7105, 10, 5), (7106, 10, 5)], idfrn=7902)
    rid, items = new_receipt(env, [
        {"codprd": 7101, "qtde": 10, "vlrunit": 7, "resolver_status": "MATCH_CONFIRMED", "orig_codigo": "P-01",
         "orig_desc": "parafuso acme"},
        {"codprd": 7102, "qtde": 3, "vlrunit": 8},
        {"codprd": 7103, "qtde": 2, "vlrunit": 9.5},
        {"codprd": 7104, "qtde": 1, "vlrunit": 4},
        {"codprd": 7105, "qtde": 9.9995, "vlrunit": 5.004},
        {"codprd": 7106, "qtde": 9.998, "vlrunit": 5.006},
    ], tipo="COM_NF", idfrn=None, nome_frn="acme LTDA", idcmp=oid)
    env.db("INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, vlr, tipo) VALUES "
           "(%s, 1, '', 70, 'prazo'), (%s, 1, '002', 30, 'vista')", (rid, rid))

    suppliers = one(env, "SELECT COUNT(*) FROM geral.frndor")
    r = call("entrada.confirmar", {"id": rid})
    assert list(r["data"]) == ["status", "sucesso", "id_entsdaprd", "id_pagar", "eventos"]
    doc, pagar = r["data"]["id_entsdaprd"], r["data"]["id_pagar"]
    expect(r, "success", "Entrada confirmada com sucesso", {
        "status": "CONFIRMADO", "sucesso": True, "id_entsdaprd": doc, "id_pagar": pagar,
        "eventos": ["entrada.confirmada", "estoque.movimentado", "custo.atualizado", "financeiro.criado"]})

    assert env.db("SELECT codemp, codlcstq, coduser, numdoc, dtacad, staentsda, staabrfch FROM estoque.entsdaprd") == [
        (1, 1, env.user_id, "NF123", datetime.date(2026, 3, 10), "S", "F")]
    assert env.db("SELECT codprd, qtde::float8 FROM estoque.entsdaprditens WHERE codentsdaprd = %s ORDER BY cod",
                  (doc,)) == [(7101, 10.0), (7102, 3.0), (7103, 2.0), (7104, 1.0), (7105, 9.9995), (7106, 9.998)]
    assert env.db("SELECT codprd, codlcstq, codentsdaprd, qtdent::float8, qtdesda::float8, histcmp, dtaent "
                  "FROM estoque.mvprd ORDER BY cod") == [
        (p, 1, doc, q, 0.0, "EC NF123", datetime.date(2026, 3, 10))
        for p, q in [(7101, 10.0), (7102, 3.0), (7103, 2.0), (7105, 9.9995), (7106, 9.998)]]
    # average cost and price: 10 at 5 + 10 at 7; -4 + 3 at 8 (price locked); nothing + 2 at 9.5 (no old cost)
    assert products(env, 7101, 7102, 7103, 7104) == {7101: (6.0, 12.0), 7102: (8.0, 10.0), 7103: (9.5, 10.0),
                                                     7104: (3.0, 6.0)}

    today30 = TODAY + datetime.timedelta(days=30)
    assert env.db("SELECT id, idemp, iduser, status, tiplnc, tipfav, idfav, dtaemiss, dtavnc, prc, totprc, "
                  "vlr::float8, vlrsld::float8, ndoc, obs, idcmp FROM financeiro.tb001 WHERE id >= %s ORDER BY id",
                  (pagar,)) == [
        (pagar, 1, env.user_id, "A", "D", "F", 7902, datetime.date(2026, 3, 10), today30, 1, 1, 70.0, 70.0, "NF123",
         "Entrada de Compra #%d" % rid, oid),
        (pagar + 1, 1, env.user_id, "P", "D", "F", 7902, datetime.date(2026, 3, 10), datetime.date(2026, 3, 10), 1,
         1, 30.0, 0.0, "NF123", "Dup.002 - Entrada #%d" % rid, oid)]
    assert env.db("SELECT codemp, codprd, codfrn, cod_frn, desc_frn, ativo FROM estoque.produto_fornecedores") == [
        (1, 7101, 7902, "P-01", "parafuso acme", True)]
    assert env.db("SELECT status, idfrn, id_entsdaprd, dtaconfirmacao IS NOT NULL FROM compras.entrada "
                  "WHERE id = %s", (rid,)) == [("C", 7902, doc, True)]
    assert one(env, "SELECT status FROM compras.cmp WHERE id = %s", (oid,)) == "F"
    assert one(env, "SELECT COUNT(*) FROM geral.frndor") == suppliers

    div = env.db("SELECT tipo, iditem_entrada, codprd, esperado::float8, recebido::float8, diferenca::float8, "
                 "observacao, status, idcmp FROM compras.divergencia_recebimento ORDER BY tipo, iditem_entrada")
    assert div == [
        ("DOCUMENTO", 0, None, None, None, None, "Entrada com NF-e sem chave informada", "PENDENTE", oid),
        ("PRECO", items[5], 7106, 5.0, 5.006, pytest.approx(0.006), None, "PENDENTE", oid),
        ("PRODUTO", items[2], 7103, 0.0, 2.0, 2.0, "Produto não consta no pedido", "PENDENTE", oid),
        ("QUANTIDADE", items[5], 7106, 10.0, 9.998, pytest.approx(-0.002), None, "PENDENTE", oid)]

    before = counts(env)
    expect(call("entrada.confirmar", {"id": rid}), "error", "Entrada já confirmada")
    expect(call("entrada.cancelar", {"id": rid}), "success", "Entrada cancelada")
    assert one(env, "SELECT status FROM compras.entrada WHERE id = %s", (rid,)) == "C"
    assert counts(env) == before


def test_confirmation_refusals_and_nothing_written(env):
    call = env.call
    pending, _ = new_receipt(env, [{"codprd": 7101, "qtde": 1, "vlrunit": 1},
                                   {"resolver_status": "PENDING", "orig_codigo": "Z9", "orig_desc": "Desconhecido",
                                    "orig_qtde": 2, "orig_vlrunit": 3}])
    # an item whose product the company cannot see is pending too
    hidden, _ = new_receipt(env, [{"codprd": 7301, "qtde": 1, "vlrunit": 1}])
    cancelled, _ = new_receipt(env, [], status="X")
    odd, _ = new_receipt(env, [], status="Q")
    before = counts(env)
    r = call("entrada.confirmar", {"id": pending})
    expect(r, "success", "1 produto(s) precisam ser identificados antes de confirmar a entrada")
    assert r["data"]["status"] == "PENDENTE_PRODUTO" and r["data"]["sucesso"] is False
    assert [list(p.items()) for p in r["data"]["pendentes"]] == [[
        ("id", r["data"]["pendentes"][0]["id"]), ("orig_codigo", "Z9"), ("orig_desc", "Desconhecido"),
        ("orig_gtin", None), ("orig_ncm", None), ("orig_unidade", None), ("orig_qtde", 2.0), ("orig_vlrunit", 3.0)]]
    assert call("entrada.confirmar", {"id": hidden})["data"]["status"] == "PENDENTE_PRODUTO"
    for rid, status, message in [(cancelled, "error", "Entrada cancelada"),
                                 (odd, "error", "Status inválido para confirmação: Q"),
                                 (999999, "error", "Entrada não encontrada"),
                                 (0, "error", "Erro ao confirmar entrada: id é obrigatório")]:
        expect(call("entrada.confirmar", {"id": rid}), status, message)
    assert counts(env) == before


def test_bad_item_after_a_valid_one_writes_nothing_then_posts_once(env):
    rid, (good, bad) = new_receipt(env, [{"codprd": 7101, "qtde": 2, "vlrunit": 7},
                                         {"codprd": 7103, "qtde": 0, "vlrunit": 1}], idfrn=None,
                                   nome_frn="Fornecedor Novo", tipo="COM_NF", chnfe="1" * 44)
    env.db("INSERT INTO compras.entrada_faturas (identrada, idemp, vlr, tipo) VALUES (%s, 1, 10, 'prazo')", (rid,))
    before = counts(env)
    expect(env.call("entrada.confirmar", {"id": rid}), "error",
           "Erro ao confirmar entrada: Quantidade inválida (0.000) para o produto 7103")
    env.db("UPDATE compras.entrada_itens SET qtde = 1, vlrunit = -1 WHERE id = %s", (bad,))
    expect(env.call("entrada.confirmar", {"id": rid}), "error",
           "Erro ao confirmar entrada: Custo negativo (-1.0000) para o produto 7103 — verifique o lançamento")
    assert counts(env) == before
    assert products(env, 7101) == {7101: (5.0, 10.0)}
    assert one(env, "SELECT status FROM compras.entrada WHERE id = %s", (rid,)) == "A"

    env.db("UPDATE compras.entrada_itens SET vlrunit = 1 WHERE id = %s", (bad,))
    r = ok(env.call("entrada.confirmar", {"id": rid}), "Entrada confirmada com sucesso")
    assert one(env, "SELECT COUNT(*) FROM estoque.mvprd") == 2
    assert one(env, "SELECT COUNT(*) FROM financeiro.tb001 WHERE idcmp IS NULL AND id = %s", (r["id_pagar"],)) == 1
    # the supplier no one had is registered and linked
    assert env.db("SELECT f.codemp, f.dtacad FROM geral.frndor f JOIN compras.entrada e ON e.idfrn = f.cod "
                  "WHERE e.id = %s AND f.nome = 'Fornecedor Novo'", (rid,)) == [(1, TODAY)]
    expect(env.call("entrada.confirmar", {"id": rid}), "error", "Entrada já confirmada")
    assert one(env, "SELECT COUNT(*) FROM estoque.mvprd") == 2


def test_repair_receipt_posts_nothing_else(env):
    oid = new_order(env, [(7101, 5, 5)])
    rid, _ = new_receipt(env, [{"codprd": 7101, "qtde": 1, "vlrunit": 5, "orig_cfop": "5915"},
                               {"resolver_status": "PENDING", "orig_cfop": "6915", "orig_desc": "motor"}],
                         tipo="COM_NF", idcmp=oid, status="P")
    env.db("INSERT INTO compras.entrada_faturas (identrada, idemp, vlr, tipo) VALUES (%s, 1, 10, 'prazo')", (rid,))
    before = counts(env)
    expect(env.call("entrada.confirmar", {"id": rid}), "success",
           "Recebimento para conserto confirmado sem movimentar estoque, custo ou financeiro",
           {"status": "CONFIRMADO", "sucesso": True, "id_entsdaprd": 0, "id_pagar": 0,
            "eventos": ["entrada.confirmada", "bem_terceiro.recebido"]})
    after = counts(env)
    assert after.pop("compras.divergencia_recebimento") >= 1  # the order still compares what arrived
    before.pop("compras.divergencia_recebimento")
    assert after == before
    assert env.db("SELECT status, id_entsdaprd FROM compras.entrada WHERE id = %s", (rid,)) == [("C", None)]
    assert products(env, 7101) == {7101: (5.0, 10.0)}

    # one repair item beside a sale item is no repair receipt
    mixed, _ = new_receipt(env, [{"codprd": 7101, "qtde": 1, "vlrunit": 5, "orig_cfop": "5915"},
                                 {"codprd": 7102, "qtde": 1, "vlrunit": 5, "orig_cfop": "5102"}])
    assert ok(env.call("entrada.confirmar", {"id": mixed}))["eventos"][1] == "estoque.movimentado"


def test_empty_draft_confirms_and_needs_a_location(env):
    partly = new_order(env, [(7101, 5, 5)], status="P")
    rid, _ = new_receipt(env, [], status="R", idcmp=partly)
    env.db("DELETE FROM estoque.locstq")
    expect(env.call("entrada.confirmar", {"id": rid}), "error",
           "Erro ao confirmar entrada: Nenhum local de estoque disponível. Cadastre ao menos 1 em Estoque → Locais.")
    env.db("INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (7, 1, 'Loja')")
    r = ok(env.call("entrada.confirmar", {"id": rid}))
    assert env.db("SELECT cod, codlcstq FROM estoque.entsdaprd") == [(r["id_entsdaprd"], 7)]
    assert env.db("SELECT status, id_entsdaprd FROM compras.entrada WHERE id = %s", (rid,)) == [
        ("C", r["id_entsdaprd"])]
    # an order partly received stays so
    assert one(env, "SELECT status FROM compras.cmp WHERE id = %s", (partly,)) == "P"


def test_concurrent_confirmations_post_once(env):
    rid, _ = new_receipt(env, [{"codprd": 7101, "qtde": 4, "vlrunit": 7}], tipo="COM_NF", chnfe="2" * 44)
    env.db("INSERT INTO compras.entrada_faturas (identrada, idemp, vlr, tipo) VALUES (%s, 1, 28, 'vista')", (rid,))
    holder = env.connect_db()
    holder.autocommit = False
    with holder.cursor() as cur:
        cur.execute("SELECT id FROM compras.entrada WHERE id = %s FOR UPDATE", (rid,))
    before = counts(env)
    a, b = env.call, env.second()
    a.send("entrada.confirmar", {"id": rid})
    b.send("entrada.confirmar", {"id": rid})
    velmar.wait_lock_waiters(env.client.tenant, 2)
    holder.commit()
    replies = sorted([a.recv(), b.recv()], key=lambda r: r["status"])
    assert [(r["status"], r["message"]) for r in replies] == [("error", "Entrada já confirmada"),
                                                             ("success", "Entrada confirmada com sucesso")]
    after = counts(env)
    assert [after[t] - before[t] for t in ("estoque.entsdaprd", "estoque.mvprd", "financeiro.tb001")] == [1, 1, 1]
    # 10 at 5 plus 4 at 7, once
    assert products(env, 7101)[7101][0] == pytest.approx(5.5714, abs=1e-4)


def test_supplier_and_divergence_failures_never_undo_the_posting(env):
    oid = new_order(env, [(7101, 5, 5)])
    rid, _ = new_receipt(env, [{"codprd": 7101, "qtde": 2, "vlrunit": 6}], idfrn=None, nome_frn="Recusado",
                         idcmp=oid)
    env.db("ALTER TABLE geral.frndor ADD CONSTRAINT frndor_teste_ck CHECK (nome <> 'Recusado') NOT VALID")
    env.db("DROP INDEX compras.divergencia_recebimento_uq")
    r = ok(env.call("entrada.confirmar", {"id": rid}), "Entrada confirmada com sucesso")
    assert env.db("SELECT status, idfrn, id_entsdaprd FROM compras.entrada WHERE id = %s", (rid,)) == [
        ("C", None, r["id_entsdaprd"])]
    assert one(env, "SELECT COUNT(*) FROM estoque.mvprd WHERE codentsdaprd = %s", (r["id_entsdaprd"],)) == 1
    assert one(env, "SELECT status FROM compras.cmp WHERE id = %s", (oid,)) == "F"
    assert one(env, "SELECT COUNT(*) FROM compras.divergencia_recebimento") == 0
    assert one(env, "SELECT COUNT(*) FROM geral.frndor WHERE nome = 'Recusado'") == 0
