"""Module "estoque" over the wire: the movement ledger and its balances, the
stock module's locations, and stock documents from creation to undo.

Each test has its own tenant copy and server (stock_fixtures.env); the
ledger scenario at the top checks that every writer lands in both balances.
"""

import re
import datetime
import threading
import time

import pytest

import velmar
from stock_fixtures import COMPANY, FOREIGN, SISTER, env, expect, ok  # noqa: F401

PROTOCOLO = re.compile(r"^\d{17}(\d+)$")


def movements(env, where="TRUE", args=()):
    return env.db("SELECT codprd, codlcstq, qtdent::float8, qtdesda::float8, codemp, codentsdaprd, histcmp "
                  "FROM estoque.mvprd WHERE " + where + " ORDER BY cod", args)


def stored_balance(env, prd):
    return dict(env.db("SELECT codlocstq, stqatual::float8 FROM estoque.prdtosald WHERE idemp = 1 AND codprdto = %s",
                       (prd,)))


def new_doc(env, kind, loc, items, **extra):
    cod = ok(env.call("estoque.doccriar", dict({"staentsda": kind, "codlcstq": loc}, **extra)))["cod"]
    for prd, qtde in items:
        ok(env.call("estoque.docitemadd", {"codentsdaprd": cod, "codprd": prd, "qtde": qtde}), "Item salvo")
    return cod


# --------------------------------------------------------------------- the ledger

def test_every_writer_lands_in_both_balances(env):
    call = env.call
    # manual entries and exits, one with both quantities
    ok(call("estoque.mvnovo", {"codprd": 101, "codlcstq": 1, "qtdent": 20, "histcmp": "Compra"}))
    ok(call("estoque.mvnovo", {"codprd": 101, "codlcstq": 2, "qtdent": 5, "qtdesda": 3}))
    ok(call("estoque.mvnovo", {"codprd": 101, "codlcstq": 1, "qtdesda": 4.5}))
    # an entry document finalised and undone leaves nothing behind
    undone = new_doc(env, "E", 1, [(101, 100)])
    ok(call("estoque.docfinalizar", {"cod": undone}), "Documento finalizado com sucesso")
    ok(call("estoque.docdesfin", {"cod": undone}), "Finalização desfeita com sucesso")
    ok(call("estoque.docexcluir", {"cod": undone}), "Documento excluído")
    # an exit document finalised
    sale = new_doc(env, "S", 2, [(101, 1.5)])
    ok(call("estoque.docfinalizar", {"cod": sale}))
    # an entry document still open: pending only
    pending_in = new_doc(env, "E", 1, [(101, 7)])
    pending_out = new_doc(env, "S", 2, [(101, 2)])
    # an inventory of location 1: 15.5 counted 15 -> exit 0.5
    inv = ok(call("inventario.novo", {"codlcstq": 1}))["cod"]
    assert ok(call("inventario.iniciar", {"cod": inv}))["total_produtos"] == 1
    ok(call("inventario.lancar", {"cod": inv, "codprd": 101, "qtde_contada": 15}))
    ok(call("inventario.conferir", {"cod": inv}))
    assert ok(call("inventario.finalizar", {"cod": inv}))["total_ajustes"] == 1
    # an adjustment of the whole product to 12 (from 15 + 0.5 = 15.5): exit 3.5 at location 1
    adj = call("estoque.ajustarsaldo", {"codprd": 101, "slddesejado": 12})
    expect(adj, "success", "Saldo ajustado: 15.5 → 12 (ajuste: -3.5)",
           {"saldo_anterior": 15.5, "saldo_novo": 12.0, "ajuste": -3.5, "tipo": "saida"})

    saldo = call("estoque.saldo", {"codprd": 101})
    expect(saldo, "success", "Saldo do produto: 12")
    assert saldo["data"] == {
        "codprd": 101, "saldo_total": 12.0, "saldo_pendente_entrada": 7.0, "saldo_pendente_saida": 2.0,
        "saldo_futuro": 17.0,
        "por_local": [
            {"codlcstq": 1, "locnome": "Depósito", "total_entrada": 20.0, "total_saida": 8.5, "saldo": 11.5},
            {"codlcstq": 2, "locnome": "Loja", "total_entrada": 5.0, "total_saida": 4.5, "saldo": 0.5},
        ],
    }
    assert list(saldo["data"]) == ["codprd", "saldo_total", "saldo_pendente_entrada", "saldo_pendente_saida",
                                   "saldo_futuro", "por_local"]
    # the stored balance follows the ledger per location
    assert stored_balance(env, 101) == {1: 11.5, 2: 0.5}
    one = ok(call("estoque.saldo", {"codprd": 101, "codlcstq": 2}))
    assert (one["saldo_total"], [r["codlcstq"] for r in one["por_local"]]) == (0.5, [2])

    ext = call("estoque.extrato", {"codprd": 101})
    d = ext["data"]
    assert ext["message"] == "6 movimentação(ões)"
    assert list(d) == ["produto", "saldo_atual", "saldo_inicial", "total_entradas", "total_saidas", "dtainicio",
                       "dtafim", "linhas", "rodape", "total_linhas"]
    assert d["produto"] == {"cod": 101, "nome": "Parafuso", "codbrras": "7890101", "vlrcustounit": 2.5}
    assert [(l["tipo"], l["qtde"], l["saldo_acumulado"]) for l in d["linhas"]] == [
        ("E", 20.0, 20.0), ("E", 5.0, 22.0), ("S", 4.5, 17.5), ("S", 1.5, 16.0), ("S", 0.5, 15.5),
        ("S", 3.5, 12.0)]
    assert d["linhas"][-1]["histcmp"] == "Ajuste negativo de saldo"
    assert d["linhas"][4]["histcmp"] == "Ajuste inventário #%d" % inv
    assert d["rodape"] == {"saldo_inicial": 0.0, "total_entradas": 25.0, "total_saidas": 13.0, "saldo_final": 12.0}
    assert (d["saldo_atual"], d["total_linhas"]) == (12.0, 6)
    assert list(d["linhas"][0]) == ["cod", "dtacad", "hrcad", "tipo", "qtde", "qtdent", "qtdesda", "histcmp",
                                    "codlcstq", "locnome", "codvnd", "delta_acum", "saldo_acumulado"]

    locs = ok(call("estoque.loclistar"))
    by_cod = {l["cod"]: (l["total_movimentos"], l["saldo_geral"]) for l in locs["items"]}
    assert by_cod == {1: (4, 11.5), 2: (2, 0.5)}
    assert list(locs["items"][0]) == ["cod", "codemp", "nome", "total_movimentos", "saldo_geral"]


# --------------------------------------------------------------------- movements

@pytest.mark.parametrize("codvnd, iditensvnd, alterar, excluir", [
    (5, None, "Não é permitido alterar movimentos vinculados a vendas",
     "Não é permitido excluir movimentos vinculados a vendas"),
    (None, 7, "Movimento alterado com sucesso", "Não é permitido excluir movimentos vinculados a itens de venda"),
    # 0 passes the sale check but the statements' own lock still holds
    (0, None, "Movimento não encontrado ou não pode ser alterado", "Movimento não pode ser excluído"),
    (None, None, "Movimento alterado com sucesso", "Movimento excluído com sucesso"),
])
def test_sale_lock(env, codvnd, iditensvnd, alterar, excluir):
    cod = env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda, codvnd, iditensvnd) "
                 "VALUES (1, 101, 1, 4, 0, %s, %s) RETURNING cod", (codvnd, iditensvnd))[0][0]
    r = env.call("estoque.mvalterar", {"cod": cod, "qtdent": 9, "codlcstq": 2})
    assert (r["status"] == "success", r["message"]) == (alterar.endswith("sucesso"), alterar), r
    changed = env.db("SELECT qtdent::float8, codlcstq FROM estoque.mvprd WHERE cod = %s", (cod,))[0]
    assert changed == ((9.0, 2) if alterar.endswith("sucesso") else (4.0, 1))
    assert stored_balance(env, 101) == ({1: 0.0, 2: 9.0} if alterar.endswith("sucesso") else {1: 4.0})
    r = env.call("estoque.mvexcluir", {"cod": cod})
    assert (r["status"] == "success", r["message"]) == (excluir.endswith("sucesso"), excluir), r
    assert len(env.db("SELECT 1 FROM estoque.mvprd WHERE cod = %s", (cod,))) == (0 if excluir.endswith("sucesso") else 1)


def test_movement_checks_search_and_read(env):
    call = env.call
    for data, message in [
        ({"codlcstq": 1, "qtdent": 1}, "Produto é obrigatório"),
        ({"codprd": 101, "qtdent": 1}, "Local de estoque é obrigatório"),
        ({"codprd": 101, "codlcstq": 1, "qtdent": 0, "qtdesda": -2}, "Informe qtdent (entrada) ou qtdesda (saída) com valor maior que zero"),
        ({"codprd": 101, "codlcstq": 1, "qtdent": "5"}, "Informe qtdent (entrada) ou qtdesda (saída) com valor maior que zero"),
    ]:
        expect(call("estoque.mvnovo", data), "error", message, {})
    assert env.db("SELECT COUNT(*) FROM estoque.mvprd")[0][0] == 0

    a = ok(call("estoque.mvnovo", {"codprd": 101, "codlcstq": 1, "qtdent": 5, "qtdesda": 3, "lote": "L1",
                                   "loteval": "2027-01-31", "dtaent": "2026-01-02"}), "Movimento registrado com sucesso")
    assert a == {"cod": a["cod"], "codprd": 101, "qtdent": 5.0, "qtdesda": 3.0}
    assert ok(call("estoque.saldo", {"codprd": 101}))["saldo_total"] == 2.0
    env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda, codvnd, dtacad) VALUES "
           "(1, 102, 1, 0, 1, 77, CURRENT_DATE - 3), (1, 102, 1, 0, 1, 78, CURRENT_DATE), "
           "(2, 102, 1, 0, 1, 77, CURRENT_DATE)")

    expect(call("estoque.mvbuscar", {"dtafim": "2030-01-01"}), "error",
           "Informe codprd, codvnd ou dtainicio para buscar movimentos", {})
    r = call("estoque.mvbuscar", {"codvnd": 77, "dtafim": datetime.date.today().isoformat()})
    expect(r, "success", "1 movimento(s) encontrado(s)")
    assert [(i["codprd"], i["codvnd"], i["entsdanome"]) for i in r["data"]["items"]] == [(102, 77, "Saída")]
    assert list(r["data"]["items"][0]) == [
        "cod", "codemp", "codprd", "codlcstq", "codvnd", "dtacad", "hrscad", "qtdent", "qtdesda", "histcmp", "lote",
        "lotefab", "idsetor", "codentsdaprd", "coduser", "prodnome", "codbrras", "locnome", "entsdanome"]
    # a negative code passes the presence check and filters nothing
    assert ok(call("estoque.mvbuscar", {"codprd": -1}))["total"] == 3
    assert ok(call("estoque.mvbuscar", {"codvnd": 77, "codemp": SISTER}))["total"] == 1

    m = ok(call("estoque.mvobter", {"cod": a["cod"]}), "Movimento obtido com sucesso")["movimento"]
    assert (m["coduser"], m["lote"], m["loteval"], m["dtaent"], m["entsdanome"], m["prodnome"], m["locnome"]) == (
        env.user_id, "L1", "2027-01-31 00:00:00", "2026-01-02 00:00:00", "Entrada", "Parafuso", "Depósito")
    assert "iditensvnd" not in m and len(m) == 26
    expect(call("estoque.mvobter", {"cod": 999999}), "error", "Movimento não encontrado", {})
    expect(call("estoque.mvobter", {}), "error", "Código do movimento é obrigatório", {})
    r = call("estoque.mvnovo", {"codprd": 101, "codlcstq": 1, "qtdent": 1, "dtaent": "2026-02-30"})
    assert r["status"] == "error" and r["message"].startswith("Erro ao registrar movimento: "), r


def test_movement_list_paging(env):
    env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) "
           "SELECT 1, CASE WHEN g % 2 = 0 THEN 101 ELSE 102 END, 1, 1, 0 FROM generate_series(1, 510) g")
    r = env.call("estoque.mvlistar", {"pagina": 0, "limite": 1000})
    expect(r, "success", "500 de 510 movimento(s)")
    assert (len(r["data"]["items"]), r["data"]["total"], r["data"]["pagina"], r["data"]["limite"]) == (500, 510, 1, 500)
    assert list(r["data"]) == ["items", "total", "pagina", "limite"]
    assert list(r["data"]["items"][0]) == [
        "cod", "codprd", "codlcstq", "codvnd", "dtacad", "qtdent", "qtdesda", "histcmp", "lote", "codentsdaprd",
        "coduser", "prodnome", "codbrras", "locnome", "entsdanome"]
    r = env.call("estoque.mvlistar", {"busca": "PORC", "pagina": 2, "limite": 200})
    expect(r, "success", "55 de 255 movimento(s)")
    assert {i["prodnome"] for i in r["data"]["items"]} == {"Porca"}
    expect(env.call("estoque.mvlistar", {"limite": 0}), "success", "0 de 510 movimento(s)")


def test_balance_list_and_types(env):
    env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) VALUES "
           "(1, 3, 1, 10, 0), (1, 3, 2, 0, 4), (2, 3, 1, 50, 0)")
    expect(env.call("estoque.saldolista", {"produtos": []}), "success", "0 saldos retornados", {"items": []})
    expect(env.call("estoque.saldolista", {"produtos": [3, "7"]}), "success", "1 saldo(s) retornado(s)",
           {"items": [{"codprd": 3, "total_entrada": 10.0, "total_saida": 4.0, "saldo": 6.0}], "total": 1})
    expect(env.call("estoque.saldolista", {}), "error", "Array \"produtos\" com os códigos é obrigatório", {})
    r = env.call("estoque.saldolista", {"produtos": [3, "1) OR (1=1"]})
    assert r["status"] == "error" and r["message"].startswith("Erro ao obter saldos: "), r
    expect(env.call("estoque.saldo", {"codprd": 555}), "success", "Saldo do produto: 0",
           {"codprd": 555, "saldo_total": 0.0, "saldo_pendente_entrada": 0.0, "saldo_pendente_saida": 0.0,
            "saldo_futuro": 0.0, "por_local": []})
    env.db("INSERT INTO estoque.tpmv (nome) VALUES ('Transferência'), ('Avaria')")
    r = env.call("estoque.entsdalistar")
    expect(r, "success", "2 tipo(s)")
    assert [i["nome"] for i in r["data"]["items"]] == ["Avaria", "Transferência"]
    assert list(r["data"]["items"][0]) == ["cod", "nome"]
    expect(env.call("ESTOQUE.SALDO", {"codprd": 555}), "success", "Saldo do produto: 0")
    expect(env.call("estoque.naoexiste"), "invalid_command", "Comando não reconhecido: estoque.naoexiste", {})


def test_statement_defaults_and_period(env):
    today = datetime.date.today()
    env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda, dtacad) VALUES "
           "(1, 101, 1, 8, 0, DATE '2020-01-10'), (1, 101, 2, 0, 3, DATE '2020-02-10')")
    r = env.call("estoque.extrato", {"codprd": 101})
    d = ok(r, "0 movimentação(ões)")
    assert (d["dtainicio"], d["dtafim"]) == (today.replace(day=1).isoformat(), today.isoformat())
    assert (d["saldo_inicial"], d["saldo_atual"], d["total_linhas"]) == (5.0, 5.0, 0)
    assert d["rodape"] == {"saldo_inicial": 5.0, "total_entradas": 0.0, "total_saidas": 0.0, "saldo_final": 5.0}
    d = ok(env.call("estoque.extrato", {"codprd": 101, "codlcstq": 2, "dtainicio": "2020-02-01",
                                        "dtafim": "2020-02-28"}))
    assert [(l["tipo"], l["qtde"], l["delta_acum"], l["saldo_acumulado"]) for l in d["linhas"]] == [("S", 3.0, -3.0, -3.0)]
    assert (d["saldo_atual"], d["saldo_inicial"], d["linhas"][0]["locnome"], d["linhas"][0]["codvnd"]) == (
        -3.0, 0.0, "Loja", 0)
    expect(env.call("estoque.extrato", {}), "error", "Informe o produto (codprd)", {})
    # the statement is of the session's company only
    expect(env.call("estoque.extrato", {"codprd": 104}), "error", "Produto não encontrado", {})
    r = env.call("estoque.extrato", {"codprd": 101, "dtainicio": "ontem"})
    assert r["status"] == "error" and r["message"].startswith("Erro no extrato: "), r


def test_adjustment(env):
    env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) VALUES (1, 102, 2, 12, 0)")
    expect(env.call("estoque.ajustarsaldo", {"codprd": 102, "slddesejado": 12.00005}), "success",
           "Saldo já está correto. Nenhum ajuste necessário.",
           {"saldo_atual": 12.0, "saldo_desejado": 12.00005, "ajuste": 0.0})
    expect(env.call("estoque.ajustarsaldo", {"codprd": 102, "slddesejado": 10}), "success",
           "Saldo ajustado: 12 → 10 (ajuste: -2)",
           {"saldo_anterior": 12.0, "saldo_novo": 10.0, "ajuste": -2.0, "tipo": "saida"})
    assert movements(env, "codprd = 102")[1:] == [(102, 1, 0.0, 2.0, 1, None, "Ajuste negativo de saldo")]
    r = ok(env.call("estoque.ajustarsaldo", {"codprd": 102, "slddesejado": 10.25, "codlcstq": 2, "motivo": "Recontagem"}))
    assert (r["ajuste"], r["tipo"]) == (0.25, "entrada")
    assert movements(env, "codprd = 102")[-1] == (102, 2, 0.25, 0.0, 1, None, "Recontagem")
    expect(env.call("estoque.ajustarsaldo", {"slddesejado": 1}), "error", "Código do produto é obrigatório", {})


def test_company_scope_of_rows_addressed_by_code(env):
    foreign = env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) "
                     "VALUES (3, 301, 4, 5, 0) RETURNING cod")[0][0]
    sister = env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) "
                    "VALUES (2, 104, 3, 5, 0) RETURNING cod")[0][0]
    for command, data in [("estoque.mvobter", {"cod": foreign}),
                          ("estoque.mvalterar", {"cod": foreign, "qtdent": 1}),
                          ("estoque.mvexcluir", {"cod": foreign})]:
        expect(env.call(command, data), "error", "Movimento não encontrado", {})
    assert env.db("SELECT qtdent::float8 FROM estoque.mvprd WHERE cod = %s", (foreign,)) == [(5.0,)]
    ok(env.call("estoque.mvobter", {"cod": sister}))
    for command in ("estoque.saldo", "estoque.mvnovo", "estoque.loclistar", "estoque.doccriar"):
        expect(env.call(command, {"codemp": FOREIGN, "codprd": 301, "codlcstq": 4, "qtdent": 1}), "error",
               "Usuário não possui acesso à empresa selecionada", {})
    assert ok(env.call("estoque.saldo", {"codemp": SISTER, "codprd": 104}))["saldo_total"] == 5.0


# --------------------------------------------------------------------- locations

def test_locations(env):
    call = env.call
    expect(call("estoque.locnovo", {"nome": "LOJA"}), "error", "Já existe um local com este nome", {})
    other = ok(call("estoque.locnovo", {"nome": "Depósito", "codemp": SISTER}), "Local de estoque cadastrado com sucesso")
    r = call("estoque.locnovo", {"nome": "  "})
    expect(r, "error", 'Erro ao cadastrar local: Campo "Nome" é obrigatório', {})
    new = ok(call("estoque.locnovo", {"nome": "Vitrine"}))["cod"]
    # a rename may repeat another location's name
    expect(call("estoque.localterar", {"cod": new, "nome": "Loja"}), "success", "Local alterado com sucesso", {"cod": new})
    expect(call("estoque.localterar", {"cod": other["cod"], "nome": "X"}), "error", "Local não encontrado para alteração", {})
    expect(call("estoque.locbuscar", {"termo": "   "}), "error", "Informe um termo para busca", {})
    r = call("estoque.locbuscar", {"termo": "loj"})
    expect(r, "success", "2 local(ais) encontrado(s)")
    assert sorted(i["cod"] for i in r["data"]["items"]) == sorted([2, new])
    assert list(r["data"]["items"][0]) == ["cod", "codemp", "nome"]

    env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) VALUES "
           "(1, 101, 2, 1, 0), (1, 101, 2, 0, 1), (2, 104, 2, 3, 0)")
    expect(call("estoque.locobter", {"cod": 2}), "success", "Local obtido com sucesso",
           {"local": {"cod": 2, "codemp": 1, "nome": "Loja", "total_movimentos": 3}})
    expect(call("estoque.locobter", {"cod": 3}), "error", "Local de estoque não encontrado", {})
    expect(call("estoque.locexcluir", {"cod": 2}), "error",
           "Não é possível excluir: local possui 3 movimento(s) de estoque", {})
    expect(call("estoque.locexcluir", {"cod": 3}), "error", "Local de estoque não encontrado", {})
    expect(call("estoque.locexcluir", {"cod": new}), "success", "Local de estoque excluído com sucesso", {"cod": new})
    assert env.db("SELECT COUNT(*) FROM estoque.locstq WHERE cod IN (2, %s)", (new,)) == [(1,)]

    env.db("INSERT INTO estoque.locstq (codemp, nome) SELECT 1, 'Z' || lpad(g::text, 3, '0') FROM generate_series(1, 250) g")
    r = call("estoque.loclistar", {"limite": 300})
    expect(r, "success", "200 de 252 local(ais)")
    assert (len(r["data"]["items"]), r["data"]["limite"], r["data"]["pagina"]) == (200, 200, 1)
    r = call("estoque.loclistar", {"limite": 200, "pagina": 2})
    assert [i["nome"] for i in r["data"]["items"]][-1] == "Z250" and len(r["data"]["items"]) == 52


def test_concurrent_location_names_create_one(env):
    second = env.second()
    holder = env.connect_db()
    # Both requests wait on the table; the name check must still see the winner.
    with holder.cursor() as cur:
        cur.execute("BEGIN")
        cur.execute("LOCK TABLE estoque.locstq IN SHARE MODE")
        env.call.send("estoque.locnovo", {"nome": "Corredor"})
        second.send("estoque.locnovo", {"nome": "CORREDOR"})
        velmar.wait_lock_waiters(env.client.tenant, 2)
        cur.execute("COMMIT")
    replies = sorted([env.call.recv()["message"], second.recv()["message"]])
    assert replies == ["Já existe um local com este nome", "Local de estoque cadastrado com sucesso"]
    assert env.db("SELECT COUNT(*) FROM estoque.locstq WHERE UPPER(nome) = 'CORREDOR'") == [(1,)]


# --------------------------------------------------------------------- documents

def test_document_lifecycle(env):
    call = env.call
    env.db("INSERT INTO geral.tpodoc (cod, nome) VALUES (71, 'Requisição')")
    env.db("INSERT INTO contabilidade.histpad (cod, nome) VALUES (72, 'Consumo interno')")
    env.db("INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 73, 'Ana'), (2, 73, 'Outra Ana')")
    expect(call("estoque.doccriar", {"staentsda": "S"}), "error", "Local de estoque é obrigatório", {})
    entry = ok(call("estoque.doccriar", {"staentsda": "s", "codlcstq": 1}), "Documento criado com sucesso")["cod"]
    exit_ = ok(call("estoque.doccriar", {"staentsda": "S", "codlcstq": 2, "codtpdoc": 71, "codhstpad": 72,
                                         "codfun": 73, "idsetor": 9, "numdoc": "RQ-1", "cmphist": "Oficina",
                                         "dtacad": "2026-03-04"}))["cod"]
    assert env.db("SELECT staentsda, staabrfch, codtpdoc, numdoc, cmphist, coduser FROM estoque.entsdaprd "
                  "WHERE cod IN (%s, %s) ORDER BY cod", (entry, exit_)) == [
        ("E", "A", None, None, None, env.user_id), ("S", "A", 71, "RQ-1", "Oficina", env.user_id)]

    first = ok(call("estoque.docitemadd", {"codentsdaprd": exit_, "codprd": 101, "qtde": 5, "lote": "L9"}))["cod"]
    again = ok(call("estoque.docitemadd", {"codentsdaprd": exit_, "codprd": 101, "qtde": 2}))["cod"]
    assert again == first
    ok(call("estoque.docitemadd", {"codentsdaprd": exit_, "codprd": 102, "qtde": 3}))
    for data, message in [({"codprd": 101, "qtde": 1}, "Código do documento é obrigatório"),
                          ({"codentsdaprd": exit_, "qtde": 1}, "Produto é obrigatório"),
                          ({"codentsdaprd": exit_, "codprd": 101, "qtde": 0}, "Quantidade deve ser maior que zero")]:
        expect(call("estoque.docitemadd", data), "error", message, {})
    items = call("estoque.docitens", {"cod": exit_})
    expect(items, "success", "2 item(ns)")
    assert [(i["codprd"], i["qtde"], i["lote"], i["und"], i["codbrras"]) for i in items["data"]["items"]] == [
        (101, 2.0, "L9", "UN", "7890101"), (102, 3.0, "", "UN", "")]
    assert list(items["data"]["items"][0]) == ["cod", "codentsdaprd", "codprd", "nome", "und", "qtde", "vlrunit",
                                               "vlrtot", "lote", "codbrras"]

    expect(call("estoque.docfinalizar", {"cod": entry}), "error",
           "Documento não encontrado, já finalizado ou sem itens", {})
    expect(call("estoque.docfinalizar", {"cod": exit_}), "success", "Documento finalizado com sucesso", {"cod": exit_})
    assert movements(env, "codentsdaprd = %s", (exit_,)) == [
        (101, 2, 0.0, 2.0, 1, exit_, ""), (102, 2, 0.0, 3.0, 1, exit_, "")]
    assert env.db("SELECT DISTINCT codhstpd, idsetor, coduser, dtaent = CURRENT_DATE FROM estoque.mvprd "
                  "WHERE codentsdaprd = %s", (exit_,)) == [(72, 9, env.user_id, True)]
    staabrfch, protocolo = env.db("SELECT staabrfch, protocolo FROM estoque.entsdaprd WHERE cod = %s", (exit_,))[0]
    assert staabrfch == "F" and PROTOCOLO.match(protocolo).group(1) == str(env.user_id), protocolo
    expect(call("estoque.docfinalizar", {"cod": exit_}), "error",
           "Documento não encontrado, já finalizado ou sem itens", {})
    expect(call("estoque.docexcluir", {"cod": exit_}), "error", "Documento não encontrado ou já finalizado", {})
    assert len(movements(env, "codentsdaprd = %s", (exit_,))) == 2

    lst = call("estoque.doclistar", {"staabrfch": "A"})
    expect(lst, "success", "1 documento(s)")
    assert [d["cod"] for d in lst["data"]["items"]] == [entry] and lst["data"]["total"] == 1
    full = ok(call("estoque.doclistar", {"staentsda": "S"}))["items"][0]
    assert list(full) == ["cod", "codemp", "staentsda", "staabrfch", "dtacad", "hrscad", "codlcstq", "locnome",
                          "coduser", "cmphist", "numdoc", "vlrtot", "nometpdoc", "nomehistp", "nomefun"]
    assert (full["dtacad"], full["locnome"], full["nometpdoc"], full["nomehistp"], full["nomefun"], full["vlrtot"]) == (
        "2026-03-04 00:00:00", "Loja", "Requisição", "Consumo interno", "Ana", 0.0)
    assert ok(call("estoque.doclistar", {"dtaini": "2026-03-01", "dtafim": "2026-03-31"}))["total"] == 1

    # undo: the movements go, the document is open again
    expect(call("estoque.docdesfin", {"cod": exit_}), "success", "Finalização desfeita com sucesso", {"cod": exit_})
    assert movements(env, "codentsdaprd = %s", (exit_,)) == []
    assert env.db("SELECT staabrfch, protocolo FROM estoque.entsdaprd WHERE cod = %s", (exit_,)) == [("A", None)]
    r = call("estoque.docdesfin", {"cod": exit_})
    assert (r["status"], r["message"]) == ("error", "Erro ao desfazer finalização: Documento %d não está finalizado (SQLSTATE: P0001)" % exit_)

    expect(call("estoque.docitemdel", {"cod": first}), "success", "Item removido", {"cod": first})
    expect(call("estoque.docitemdel", {"cod": first}), "error", "Item não encontrado")
    expect(call("estoque.docexcluir", {"cod": exit_}), "success", "Documento excluído", {"cod": exit_})
    assert env.db("SELECT COUNT(*) FROM estoque.entsdaprditens WHERE codentsdaprd = %s", (exit_,)) == [(0,)]


def test_refused_undo_keeps_the_protocol(env):
    doc = new_doc(env, "E", 1, [(101, 4)])
    ok(env.call("estoque.docfinalizar", {"cod": doc}))
    before = env.db("SELECT staabrfch, protocolo FROM estoque.entsdaprd WHERE cod = %s", (doc,))
    env.db("CREATE OR REPLACE FUNCTION estoque.desfazfin_entsda(p_ids integer[], p_iduser integer) RETURNS integer "
           "LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'Período fechado'; END $$")
    expect(env.call("estoque.docdesfin", {"cod": doc}), "error", "Erro ao desfazer finalização: Período fechado (SQLSTATE: P0001)", {})
    assert env.db("SELECT staabrfch, protocolo FROM estoque.entsdaprd WHERE cod = %s", (doc,)) == before
    assert before[0][1] is not None
    assert len(movements(env, "codentsdaprd = %s", (doc,))) == 1


def test_failed_posting_leaves_no_movement(env):
    doc = new_doc(env, "S", 1, [(101, 1), (102, 2), (103, 3)])
    env.db("CREATE FUNCTION estoque.recusa_porca() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.codprd = 102 THEN RAISE EXCEPTION 'Produto bloqueado'; END IF; RETURN NEW; END $$")
    env.db("CREATE TRIGGER recusa_porca BEFORE INSERT ON estoque.mvprd FOR EACH ROW EXECUTE FUNCTION estoque.recusa_porca()")
    expect(env.call("estoque.docfinalizar", {"cod": doc}), "error", "Erro ao finalizar documento: Produto bloqueado (SQLSTATE: P0001)", {})
    assert movements(env) == []
    assert stored_balance(env, 101) == {}
    assert env.db("SELECT staabrfch, protocolo FROM estoque.entsdaprd WHERE cod = %s", (doc,)) == [("A", None)]
    env.db("DROP TRIGGER recusa_porca ON estoque.mvprd")
    # a closing stamp that fails takes the posted movements back with it
    env.db("CREATE FUNCTION estoque.recusa_fechamento() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "RAISE EXCEPTION 'Período fechado'; END $$")
    env.db("CREATE TRIGGER recusa_fechamento BEFORE UPDATE ON estoque.entsdaprd FOR EACH ROW "
           "EXECUTE FUNCTION estoque.recusa_fechamento()")
    expect(env.call("estoque.docfinalizar", {"cod": doc}), "error", "Erro ao finalizar documento: Período fechado (SQLSTATE: P0001)", {})
    assert movements(env) == [] and stored_balance(env, 101) == {}
    env.db("DROP TRIGGER recusa_fechamento ON estoque.entsdaprd")
    ok(env.call("estoque.docfinalizar", {"cod": doc}))
    assert len(movements(env)) == 3


def test_concurrent_finalisations_post_once(env):
    doc = new_doc(env, "E", 1, [(101, 1), (102, 2)])
    second = env.second()
    holder = env.connect_db()
    with holder.cursor() as cur:
        cur.execute("BEGIN")
        cur.execute("SELECT 1 FROM estoque.entsdaprd WHERE cod = %s FOR UPDATE", (doc,))
        env.call.send("estoque.docfinalizar", {"cod": doc})
        second.send("estoque.docfinalizar", {"cod": doc})
        velmar.wait_lock_waiters(env.client.tenant, 2)
        cur.execute("COMMIT")
    replies = sorted([env.call.recv()["message"], second.recv()["message"]])
    assert replies == ["Documento finalizado com sucesso", "Documento não encontrado, já finalizado ou sem itens"]
    assert len(movements(env, "codentsdaprd = %s", (doc,))) == 2
    assert stored_balance(env, 101) == {1: 1.0}


NOT_OPEN = "Documento não encontrado, já finalizado ou sem itens"


def items_and_postings(env, doc):
    """The document's items and the movements it posted, each as sorted (product, quantity)."""
    items = env.db("SELECT codprd, qtde::float8 FROM estoque.entsdaprditens WHERE codentsdaprd = %s ORDER BY 1",
                   (doc,))
    posted = env.db("SELECT codprd, (qtdent + qtdesda)::float8 FROM estoque.mvprd WHERE codentsdaprd = %s ORDER BY 1",
                    (doc,))
    return items, posted


def test_items_of_a_finalised_document_stay_as_posted(env):
    doc = new_doc(env, "E", 1, [(101, 1), (102, 2)])
    item = env.db("SELECT cod FROM estoque.entsdaprditens WHERE codentsdaprd = %s AND codprd = 102", (doc,))[0][0]
    ok(env.call("estoque.docfinalizar", {"cod": doc}), "Documento finalizado com sucesso")
    for command, data in [("estoque.docitemdel", {"cod": item}),
                          ("estoque.docitemadd", {"codentsdaprd": doc, "codprd": 103, "qtde": 4}),
                          ("estoque.docitemadd", {"codentsdaprd": doc, "codprd": 101, "qtde": 9})]:
        expect(env.call(command, data), "error", NOT_OPEN, {})
    assert items_and_postings(env, doc) == ([(101, 1.0), (102, 2.0)],) * 2
    expect(env.call("estoque.docitemadd", {"codentsdaprd": doc + 1000, "codprd": 101, "qtde": 1}), "error",
           "Documento não encontrado", {})

    # open again once the finalisation is undone
    ok(env.call("estoque.docdesfin", {"cod": doc}))
    ok(env.call("estoque.docitemdel", {"cod": item}), "Item removido")
    ok(env.call("estoque.docitemadd", {"codentsdaprd": doc, "codprd": 103, "qtde": 4}), "Item salvo")
    assert items_and_postings(env, doc) == ([(101, 1.0), (103, 4.0)], [])


@pytest.mark.parametrize("change", ["delete", "add"])
def test_item_change_racing_the_finalisation(env, change):
    """The item change and the finalisation take the document's header one
    after the other: either the change is in the posting or it is refused."""
    second = env.second()
    for _ in range(15):
        doc = new_doc(env, "S", 1, [(101, 1), (102, 2)])
        if change == "delete":
            item = env.db("SELECT cod FROM estoque.entsdaprditens WHERE codentsdaprd = %s AND codprd = 102",
                          (doc,))[0][0]
            command, data, done = "estoque.docitemdel", {"cod": item}, "Item removido"
        else:
            command, data, done = "estoque.docitemadd", {"codentsdaprd": doc, "codprd": 103, "qtde": 3}, "Item salvo"
        env.call.send("estoque.docfinalizar", {"cod": doc})
        second.send(command, data)
        finalised, changed = env.call.recv()["message"], second.recv()["message"]
        assert finalised == "Documento finalizado com sucesso"
        assert changed in (done, NOT_OPEN)
        items, posted = items_and_postings(env, doc)
        assert items == posted, (changed, items, posted)


def test_documents_of_other_companies(env):
    foreign = env.db("INSERT INTO estoque.entsdaprd (codemp, staentsda, staabrfch, codlcstq) VALUES (3, 'E', 'A', 4) "
                     "RETURNING cod")[0][0]
    item = env.db("INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde) VALUES (%s, 301, 2) RETURNING cod",
                  (foreign,))[0][0]
    sister = env.db("INSERT INTO estoque.entsdaprd (codemp, staentsda, staabrfch, codlcstq) VALUES (2, 'E', 'A', 3) "
                    "RETURNING cod")[0][0]
    env.db("INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde) VALUES (%s, 104, 6)", (sister,))

    refused = "Documento não encontrado, já finalizado ou sem itens"
    expect(env.call("estoque.docfinalizar", {"cod": sister}), "error", refused, {})
    expect(env.call("estoque.docfinalizar", {"cod": foreign}), "error", refused, {})
    expect(env.call("estoque.docfinalizar", {"cod": foreign, "codemp": FOREIGN}), "error",
           "Usuário não possui acesso à empresa selecionada", {})
    expect(env.call("estoque.docexcluir", {"cod": foreign}), "error", "Documento não encontrado ou já finalizado", {})
    expect(env.call("estoque.docitens", {"cod": foreign}), "success", "0 item(ns)", {"items": []})
    expect(env.call("estoque.docitemadd", {"codentsdaprd": foreign, "codprd": 301, "qtde": 9}), "error",
           "Documento não encontrado", {})
    expect(env.call("estoque.docitemdel", {"cod": item}), "error", "Item não encontrado", {})
    assert env.db("SELECT qtde::float8 FROM estoque.entsdaprditens WHERE codentsdaprd = %s", (foreign,)) == [(2.0,)]
    env.db("UPDATE estoque.entsdaprd SET staabrfch = 'F', protocolo = 'P' WHERE cod = %s", (foreign,))
    expect(env.call("estoque.docdesfin", {"cod": foreign}), "error", "Documento não encontrado", {})
    assert env.db("SELECT staabrfch, protocolo FROM estoque.entsdaprd WHERE cod = %s", (foreign,)) == [("F", "P")]

    # the sister company's document is finalised under its own company
    expect(env.call("estoque.docfinalizar", {"cod": sister, "codemp": SISTER}), "success",
           "Documento finalizado com sucesso", {"cod": sister})
    assert movements(env, "codentsdaprd = %s", (sister,)) == [(104, 3, 6.0, 0.0, SISTER, sister, "")]
