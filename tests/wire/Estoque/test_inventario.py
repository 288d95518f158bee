"""Module "inventario" over the wire: the state machine, the snapshot taken
from the stored balance, the adjustments written at finalisation, and the
one-open-inventory rule under concurrent requests.
"""

import re
import time

import pytest

import velmar
from stock_fixtures import FOREIGN, SISTER, env, expect, ok  # noqa: F401

PROTOCOLO = re.compile(r"^\d{17}(\d+)$")

# What every state-changing command answers in every state: success (and
# the state it leads to) or the refusal, which changes nothing.
SUCCESS = {
    "inventario.iniciar": ({"RA"}, "Inventário iniciado — 0 produto(s) incluídos", "CT"),
    "inventario.lancar": ({"CT"}, "Item lançado com sucesso", "CT"),
    "inventario.conferir": ({"CT"}, "Inventário em conferência — 0 item(ns) não contado(s)", "CF"),
    "inventario.finalizar": ({"CF"}, "Inventário finalizado — 0 ajuste(s) gerado(s)", "FN"),
    "inventario.cancelar": ({"RA", "CT", "CF"}, "Inventário cancelado", "CA"),
}
REFUSAL = {
    "inventario.iniciar": dict.fromkeys(["CT", "CF", "FN", "CA"], "Inventário precisa estar em Rascunho para iniciar"),
    "inventario.lancar": dict.fromkeys(["RA", "CF", "FN", "CA"], "Inventário precisa estar Em contagem para lançar itens"),
    "inventario.conferir": dict.fromkeys(["RA", "CF", "FN", "CA"],
                                         "Inventário precisa estar Em contagem para passar para Conferência"),
    "inventario.finalizar": dict.fromkeys(["RA", "CT", "FN", "CA"],
                                          "Inventário precisa estar em Conferência para finalizar"),
    "inventario.cancelar": {"FN": "Inventário finalizado não pode ser cancelado", "CA": "Inventário já está cancelado"},
}
STATES = ["RA", "CT", "CF", "FN", "CA"]


def state(env, cod):
    return env.db("SELECT status FROM estoque.inventario WHERE cod = %s", (cod,))[0][0]


def test_state_machine(env):
    # One inventory per (command, state), put in its state directly.
    cods = {}
    for command in SUCCESS:
        for st in STATES:
            cods[command, st] = env.db("INSERT INTO estoque.inventario (codemp, codlcstq, status) "
                                       "VALUES (1, 1, %s) RETURNING cod", (st,))[0][0]
    for (command, st), cod in cods.items():
        r = env.call(command, {"cod": cod, "codprd": 101, "qtde_contada": 1, "motivo": "teste"})
        states, message, after = SUCCESS[command]
        if st in states:
            assert (r["status"], r["message"], state(env, cod)) == ("success", message, after), (command, st, r)
        else:
            assert (r["status"], r["message"], state(env, cod)) == ("error", REFUSAL[command][st], st), (command, st, r)

    for command in SUCCESS:
        expect(env.call(command, {"codprd": 1, "qtde_contada": 1}), "error",
               "Código do inventário e produto são obrigatórios" if command == "inventario.lancar"
               else "Código do inventário é obrigatório", {})
        expect(env.call(command, {"cod": 999999, "codprd": 1, "qtde_contada": 1}), "error",
               "Inventário não encontrado", {})
        # another company's inventory is not found under the session's company
        expect(env.call(command, {"cod": cods[command, "RA"], "codprd": 1, "qtde_contada": 1, "codemp": SISTER}),
               "error", "Inventário não encontrado", {})
    expect(env.call("inventario.obter", {"cod": cods["inventario.iniciar", "RA"], "codemp": FOREIGN}), "error",
           "Usuário não possui acesso à empresa selecionada", {})
    expect(env.call("inventario.nada"), "invalid_command", "Comando não reconhecido: inventario.nada", {})


def test_count_and_adjustments(env):
    call = env.call
    # stored balances of location 1 come from the ledger through the trigger
    env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) VALUES "
           "(1, 101, 1, 10, 0), (1, 102, 1, 10, 0), (1, 103, 1, 4, 4), (1, 105, 1, 5, 0), "
           "(1, 101, 2, 50, 0), (2, 101, 1, 70, 0)")
    env.db("INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 61, 'Carlos')")
    cod = ok(call("inventario.novo", {"codlcstq": 1, "codfun": 61, "obs": "Anual"}), "Inventário criado em rascunho")["cod"]
    expect(call("inventario.novo", {"codlcstq": 1}), "error",
           "Já existe um inventário aberto para este local de estoque", {})
    expect(call("inventario.novo", {}), "error", "Local de estoque é obrigatório", {})

    expect(call("inventario.iniciar", {"cod": cod}), "success", "Inventário iniciado — 3 produto(s) incluídos",
           {"cod": cod, "total_produtos": 3})
    # movements after the start do not move the reference
    env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) VALUES (1, 101, 1, 100, 0)")

    expect(call("inventario.lancar", {"cod": cod, "codprd": 101}), "error",
           "Quantidade contada deve ser zero ou positiva", {})
    expect(call("inventario.lancar", {"cod": cod, "codprd": 101, "qtde_contada": -1}), "error",
           "Quantidade contada deve ser zero ou positiva", {})
    r = call("inventario.lancar", {"cod": cod, "codprd": 101, "qtde_contada": 0, "obs": "caixa aberta"})
    item = ok(r, "Item lançado com sucesso")["item"]
    assert list(item) == ["cod", "codprd", "nomeprd", "saldo_ref", "qtde_contada", "diferenca"]
    assert (item["saldo_ref"], item["qtde_contada"], item["diferenca"]) == (10.0, 0.0, -10.0)
    ok(call("inventario.lancar", {"cod": cod, "codprd": 101, "qtde_contada": 7}))
    ok(call("inventario.lancar", {"cod": cod, "codprd": 102, "qtde_contada": 10.00005}))
    item = ok(call("inventario.lancar", {"cod": cod, "codprd": 103, "qtde_contada": 4}))["item"]
    assert (item["nomeprd"], item["saldo_ref"], item["diferenca"]) == ("Arruela", 0.0, 4.0)
    # 105 (reference 5) is never counted

    expect(call("inventario.conferir", {"cod": cod}), "success",
           "Inventário em conferência — 1 item(ns) não contado(s)", {"cod": cod, "itens_nao_contados": 1})
    expect(call("inventario.lancar", {"cod": cod, "codprd": 105, "qtde_contada": 1}), "error",
           "Inventário precisa estar Em contagem para lançar itens", {})

    # a closing update that fails takes the adjustments back with it
    env.db("CREATE FUNCTION estoque.recusa_fn() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.status = 'FN' THEN RAISE EXCEPTION 'Fechamento bloqueado'; END IF; RETURN NEW; END $$")
    env.db("CREATE TRIGGER recusa_fn BEFORE UPDATE ON estoque.inventario FOR EACH ROW EXECUTE FUNCTION estoque.recusa_fn()")
    expect(call("inventario.finalizar", {"cod": cod}), "error",
           "Erro ao finalizar inventário: Fechamento bloqueado (SQLSTATE: P0001)", {})
    assert env.db("SELECT COUNT(*) FROM estoque.mvprd WHERE histcmp LIKE 'Ajuste%'") == [(0,)]
    assert (state(env, cod), env.db("SELECT COUNT(codmvprd) FROM estoque.inventario_item")) == ("CF", [(0,)])
    env.db("DROP TRIGGER recusa_fn ON estoque.inventario")

    r = call("inventario.finalizar", {"cod": cod})
    d = ok(r, "Inventário finalizado — 2 ajuste(s) gerado(s)")
    assert list(d) == ["cod", "total_ajustes", "protocolo"] and d["cod"] == cod
    assert PROTOCOLO.match(d["protocolo"]).group(1) == str(env.user_id)
    adjustments = env.db("SELECT codprd, codlcstq, qtdent::float8, qtdesda::float8, histcmp, coduser, codemp "
                         "FROM estoque.mvprd WHERE histcmp LIKE 'Ajuste%' ORDER BY codprd")
    assert adjustments == [(101, 1, 0.0, 3.0, "Ajuste inventário #%d" % cod, env.user_id, 1),
                           (103, 1, 4.0, 0.0, "Ajuste inventário #%d" % cod, env.user_id, 1)]
    linked = env.db("SELECT ii.codprd FROM estoque.inventario_item ii JOIN estoque.mvprd m ON m.cod = ii.codmvprd "
                    "WHERE ii.codinventario = %s ORDER BY 1", (cod,))
    assert linked == [(101,), (103,)]

    got = call("inventario.obter", {"cod": cod})
    d = ok(got, "Inventário obtido")
    h = d["inventario"]
    assert list(h) == ["cod", "status", "dtacad", "dtaaber", "dtafin", "codlcstq", "locnome", "codfun",
                       "nomeresponsavel", "obs", "protocolo"]
    assert (h["status"], h["locnome"], h["nomeresponsavel"], h["obs"], h["protocolo"]) == (
        "FN", "Depósito", "Carlos", "Anual", d["inventario"]["protocolo"])
    assert [(i["codprd"], i["nomeprd"], i["saldo_ref"], i["qtde_contada"], i["diferenca"]) for i in d["itens"]] == [
        (103, "Arruela", 0.0, 4.0, 4.0), (105, "Bucha", 5.0, None, -5.0), (101, "Parafuso", 10.0, 7.0, -3.0),
        (102, "Porca", 10.0, 10.00005, 0.00005)]
    assert list(d["itens"][0]) == ["cod", "codprd", "nomeprd", "cdrbarras", "undnome", "saldo_ref", "qtde_contada",
                                   "diferenca", "obs"]
    assert (d["itens"][2]["cdrbarras"], d["itens"][2]["undnome"], d["itens"][0]["undnome"]) == ("7890101", "UN", "")

    lst = call("inventario.listar", {"status": "FN"})
    expect(lst, "success", "1 inventário(s)")
    row = lst["data"]["items"][0]
    assert (row["cod"], row["total_itens"], row["itens_contados"], lst["data"]["total"]) == (cod, 4, 3, 1)
    # a finalised inventory no longer blocks its location
    ok(call("inventario.novo", {"codlcstq": 1}))
    assert ok(call("inventario.listar", {"codlcstq": 1}))["total"] == 2
    assert ok(call("inventario.listar", {"limite": 1, "offset": 1}))["items"][0]["cod"] == cod


def test_zero_balances_and_cancellation_notes(env):
    env.db("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) VALUES (1, 101, 2, 3, 3)")
    noted = ok(env.call("inventario.novo", {"codlcstq": 2, "obs": "Balanço"}))["cod"]
    expect(env.call("inventario.iniciar", {"cod": noted}), "success", "Inventário iniciado — 0 produto(s) incluídos",
           {"cod": noted, "total_produtos": 0})
    ok(env.call("inventario.conferir", {"cod": noted}))
    expect(env.call("inventario.cancelar", {"cod": noted, "motivo": "Loja fechada"}), "success",
           "Inventário cancelado", {"cod": noted})
    bare = ok(env.call("inventario.novo", {"codlcstq": 2}))["cod"]
    ok(env.call("inventario.cancelar", {"cod": bare, "motivo": "Duplicado"}))
    assert env.db("SELECT cod, obs, status FROM estoque.inventario ORDER BY cod") == [
        (noted, "Balanço | Cancelamento: Loja fechada", "CA"), (bare, "Cancelamento: Duplicado", "CA")]


def test_concurrent_openings_create_one(env):
    second = env.second()
    holder = env.connect_db()
    with holder.cursor() as cur:
        cur.execute("BEGIN")
        cur.execute("LOCK TABLE estoque.inventario IN SHARE MODE")
        env.call.send("inventario.novo", {"codlcstq": 2})
        second.send("inventario.novo", {"codlcstq": 2})
        velmar.wait_lock_waiters(env.client.tenant, 2)
        cur.execute("COMMIT")
    replies = sorted([env.call.recv()["message"], second.recv()["message"]])
    assert replies == ["Inventário criado em rascunho", "Já existe um inventário aberto para este local de estoque"]
    assert env.db("SELECT COUNT(*) FROM estoque.inventario WHERE codlcstq = 2") == [(1,)]
