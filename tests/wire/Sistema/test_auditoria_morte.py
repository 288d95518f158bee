"""The audit event commits with the change it records: a server killed at any moment of a run of
changing commands leaves no written row without its event. Changes written one statement at a time
and changes written in a transaction scope of the command are both covered."""

import signal
import time

import pytest

import velmar
from velmar import call, expect

ROUNDS = 16
CLIENTS = 3
LINES = 18  # per client and round, under the line limit

# (command, table, data): a unit is one auto-committed statement, a standard history a scope with its lock
CHANGES = (
    ("und.novo", "estoque.und", lambda name: {"nome": name, "nomedsc": "Morte"}),
    ("histpad.novo", "contabilidade.histpad", lambda name: {"nome": name, "tipo": "C"}),
)


def kill_and_settle(srv, t, clients):
    srv.stop(sig=signal.SIGKILL)
    for c in clients:
        c.close()
    # The killed server's backends end; what they committed stays.
    velmar.sql(t, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                  " WHERE datname = current_database() AND pid <> pg_backend_pid()")


def without_event(t, table, prefix):
    return velmar.sql(t, f"SELECT r.nome FROM {table} r WHERE r.nome LIKE %s AND NOT EXISTS"
                         " (SELECT 1 FROM auditoria.evento e WHERE e.dados_novos->>'nome' = r.nome)"
                         " ORDER BY r.nome", (prefix + "%",))


@pytest.mark.long
def test_killed_server_leaves_no_change_without_its_event(make_server, migrated_tenant):
    t = migrated_tenant
    srv = make_server(for_tenant=t)
    written = 0
    for rnd in range(ROUNDS):
        clients = [velmar.sign_in(srv, t) for _ in range(CLIENTS)]
        for n, c in enumerate(clients):
            for i in range(LINES):
                command, _, data = CHANGES[(n + i) % len(CHANGES)]
                c.send({"command": command, "data": data(f"Morte {rnd:02d}-{n}-{i:02d}"), "token": c.token})
        # killed at a different moment of the run each round
        time.sleep(0.02 + (rnd % 8) * 0.035)  # pacing: where in the run the kill falls
        kill_and_settle(srv, t, clients)
        srv.start()
    for _, table, _ in CHANGES:
        assert without_event(t, table, "Morte ") == [], table
        written += velmar.sql(t, f"SELECT count(*) FROM {table} WHERE nome LIKE 'Morte %%'")[0][0]
    # the kills fell inside the runs: some changes were written, not all
    assert 0 < written < ROUNDS * CLIENTS * LINES


def test_events_of_answered_commands_carry_their_outcome(fresh_signed_client):
    """An event written with its change gets the reply's data once the command answered; a refused
    command, which wrote nothing, is recorded after its reply with its message."""
    c = fresh_signed_client
    t = c.tenant
    for command, table, data in CHANGES:
        r = call(c, command, data("Completo"))
        assert r["status"] == "success", r
        cod = r["data"]["cod"]
        assert velmar.sql(t, "SELECT resultado->>'cod', sucesso, mensagem_erro FROM auditoria.evento"
                             " WHERE comando = %s AND dados_novos->>'nome' = 'Completo'", (command,)) == \
            [(str(cod), True, None)], command
        r = call(c, command, {"nomedsc": "Sem nome"})
        assert r["status"] == "error", r
        assert velmar.sql(t, "SELECT sucesso, mensagem_erro FROM auditoria.evento"
                             " WHERE comando = %s AND dados_novos->>'nomedsc' = 'Sem nome'", (command,)) == \
            [(False, r["message"])], command
    # reads leave no event
    call(c, "und.listar")
    assert velmar.sql(t, "SELECT count(*) FROM auditoria.evento WHERE comando = 'und.listar'") == [(0,)]


# --------------------------------------------------------- a sale closed by a database function

CRD, DEB, CART, BOL, PIX = 11, 12, 13, 14, 15
TRAVA = 9094  # the advisory lock the closing's COMMIT waits for


def wait_for(t, query, timeout=15):
    deadline = time.monotonic() + timeout
    while not velmar.sql(t, query):
        assert time.monotonic() < deadline, query
        time.sleep(0.05)


def test_killed_after_a_sale_closes_through_its_function_keeps_its_event(make_server, migrated_tenant):
    """"pdv.finalizarvenda" closes the ticket through vendas.f_fnlvnd, a SELECT: the server is killed while
    that transaction's COMMIT waits (a deferred trigger holds it), and the COMMIT then goes through without
    the server. The closed ticket has its event, which does not claim a success nobody answered."""
    t = migrated_tenant
    velmar.sql(t, "DELETE FROM vendas.parametros WHERE idemp IN (1, 2)")
    velmar.sql(t, "INSERT INTO vendas.parametros (idemp, idtipcnt_credito, idtipcnt_debito, idtipcnt_carteira,"
                  " idtipcnt_bol, idtipcnt_pix) VALUES (1, %s, %s, %s, %s, %s)", (CRD, DEB, CART, BOL, PIX))
    velmar.sql(t, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, stactrlsldo, multemp)"
                  " VALUES (8102, 1, 'Livre', 10, false, 'N')")
    velmar.sql(t, "CREATE FUNCTION public.t94_espera() RETURNS trigger LANGUAGE plpgsql AS"
                  f" $$ BEGIN PERFORM pg_advisory_xact_lock_shared({TRAVA}); RETURN NEW; END $$")
    velmar.sql(t, "CREATE CONSTRAINT TRIGGER t94_espera AFTER UPDATE ON vendas.vnd DEFERRABLE INITIALLY DEFERRED"
                  " FOR EACH ROW WHEN (NEW.stavnd = 'F') EXECUTE FUNCTION public.t94_espera()")
    srv = make_server(for_tenant=t)
    c = velmar.sign_in(srv, t)
    cod = call(c, "pdv.abrirvenda", codcx=4, codctrlcx=40, codemp=1)["data"]["codvnd"]
    expect(call(c, "pdv.adicionaritem", codvnd=cod, codprod=8102, qtde=10, vlrunit=10, vlrdsc=0), "success",
           "Item adicionado com sucesso")

    trava = velmar.pg_connect(dbname=t["db"])
    trava.autocommit = True
    try:
        velmar.sql(trava, "SELECT pg_advisory_lock(%s)", (TRAVA,))
        c.send({"command": "pdv.finalizarvenda", "data": {"codvnd": cod, "pagamentos": [{"idforma": 99,
                "valor": 100}]}, "token": c.token})
        # pg_locks shows the whole cluster: only this database's wait on the closing's lock counts
        wait_for(t, "SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = %d"
                    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())" % TRAVA)
        srv.stop(sig=signal.SIGKILL)
        c.close()
        velmar.sql(trava, "SELECT pg_advisory_unlock(%s)", (TRAVA,))
    finally:
        trava.close()
    # the COMMIT the server sent goes through after its death
    wait_for(t, f"SELECT 1 FROM vendas.vnd WHERE cod = {int(cod)} AND stavnd = 'F'")
    evento = ("SELECT sucesso, mensagem_erro, resultado FROM auditoria.evento WHERE comando = 'pdv.finalizarvenda'"
              " AND entidade_id = %s")
    assert velmar.sql(t, evento, (cod,)) == [(False, "Resultado ainda não conhecido", {})]
    # The next server's first audit of this database settles it: the row is there, so its transaction
    # committed; the reply nobody received is not claimed.
    srv.start()
    c = velmar.sign_in(srv, t)
    try:
        r = call(c, "und.novo", nome="Depois", nomedsc="Depois da morte")
        assert r["status"] == "success", r
    finally:
        c.close()
    assert velmar.sql(t, evento, (cod,)) == [
        (True, None, {"desfecho": "Alteração gravada; a resposta do comando não foi registrada"})]
