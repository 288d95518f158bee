"""A line that waited for its tenant's one slot and is claimed by the thread
that gave the slot back (whichever worker its connection belongs to), with
PostgreSQL failing at each step of it: its reply lost or never sent, its
COMMIT's reply lost, its backend terminated during its statement, or the
line holding the slot losing its backend while the claimed one waits.

Each line is answered once and in order; a write that may have reached
PostgreSQL is never run again and is answered as written (settled), as not
written, or as uncertain, never as a plain failure; and the slot comes back:
the next lines of both connections run.

Two request workers and a share of one: the line holding the slot waits on
an advisory lock held outside the server, and the claimed line is granted at
the end of its batch. The server reaches its database through a proxy that
loses replies on purpose (pg_fault_proxy)."""

import json
import re

import pytest

import velmar
from limits_helpers import unread
from pg_fault_proxy import INCERTO, PERDIDA, FaultProxy
from velmar import expect

HOLD = 7131  # the slot's holder waits on it
COD = 9711   # the unit the claimed change alters
GATE = "public.claimed_gate"  # locked outside: a claimed statement on it waits

EXECUTADO = "Erro ao executar comando: "
ALTERADA = "Unidade alterada com sucesso"
FALHOU = "Erro ao alterar unidade: "


def db(env, statement, *args):
    return velmar.sql(env["tenant"], statement, args)


@pytest.fixture(scope="module")
def env(pg, server_binary, migrated_template):
    t = velmar.clone_when_free(pg, migrated_template)
    proxy = FaultProxy(t["pgport"])
    srv = velmar.server_for(t, binary=server_binary, ini={
        "Database": {"Port": proxy.port}, "Server": {"RequestWorkers": 2, "TenantWorkerShare": 50}})
    try:
        srv.start()
        e = {"tenant": t, "server": srv, "proxy": proxy}
        db(e, "CREATE TABLE public.claimed_writes (mark text)")
        db(e, f"CREATE TABLE {GATE} (mark text)")
        db(e, f'GRANT ALL ON public.claimed_writes, {GATE} TO "%s"' % t["role"])
        # Read like a read, it writes: what it did is committed once, by the server's own COMMIT.
        db(e, "CREATE FUNCTION public.claimed_mark(k text) RETURNS text LANGUAGE sql AS"
              " $$ INSERT INTO public.claimed_writes (mark) VALUES (k); SELECT k $$")
        db(e, "CREATE VIEW public.claimed_view AS SELECT public.claimed_mark('view') AS r")
        db(e, 'GRANT ALL ON public.claimed_view TO "%s"' % t["role"])
        db(e, "INSERT INTO estoque.und (cod, nome, nomedsc, tipn) VALUES (%s, 'UN', 'Unidade', 'I')", COD)
        yield e
    finally:
        srv.cleanup()
        proxy.close()
        velmar.drop_tenant(pg, t)


def legacy(cmd, sql):
    return {"command": cmd, "data": {"sql": sql}}


def alterar(nomedsc):
    return {"command": "und.alterar", "data": {"cod": COD, "nome": "UN", "nomedsc": nomedsc, "tipn": "I"}}


def obter():
    return {"command": "und.obter", "data": {"cod": COD}}


def insert(mark):
    return f"INSERT INTO public.claimed_writes (mark) VALUES ('{mark}')"


def claimed_writes(e, mark, table="public.claimed_writes"):
    return db(e, f"SELECT count(*) FROM {table} WHERE mark = %s", mark)[0][0]


def unit(e):
    return db(e, "SELECT nomedsc FROM estoque.und WHERE cod = %s", COD)[0][0]


def terminate_lock_waiter(e, text):
    """Terminates the backend (the server's) that waits for a lock running a statement holding `text`."""
    waiting = ("SELECT {} FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
               " AND position(%s in query) > 0")
    velmar.wait_until(lambda: db(e, waiting.format("count(*)"), text)[0][0] == 1, what=f"{text} waiting on a lock")
    assert db(e, waiting.format("pg_terminate_backend(pid)"), text) == [(True,)]


# Each case: the claimed line's session ("legacy": a role's "auth"; "user":
# "auth.login"), its line, the fault (a proxy rule armed before the slot is
# given back; "statement": its backend terminated while the statement waits;
# "holder": the slot holder's backend terminated instead of its lock given
# back), its reply, and what it wrote (check(e) == written).
CASES = [
    dict(id="execute INSERT whose reply is lost", session="legacy", line=legacy("execute", insert("lost")),
         rule=dict(pattern=r"^INSERT INTO public\.claimed_writes", forward=True),
         reply=("error", EXECUTADO + INCERTO), check=lambda e: claimed_writes(e, "lost"), written=1),
    dict(id="execute INSERT cut before it goes out", session="legacy", line=legacy("execute", insert("cut")),
         rule=dict(pattern=r"^INSERT INTO public\.claimed_writes", forward=False),
         reply=("error", EXECUTADO + INCERTO), check=lambda e: claimed_writes(e, "cut"), written=0),
    dict(id="query whose reply is lost", session="legacy",
         line=legacy("query", "SELECT count(*) AS n FROM public.claimed_writes"),
         rule=dict(pattern=r"^SELECT count\(\*\) AS n FROM public\.claimed_writes$", forward=True),
         reply=("error", "Erro: " + PERDIDA), check=lambda e: 0, written=0),
    # Its first round trip holds no COMMIT: cut, nothing of it stays, and it is sent once more.
    dict(id="change whose first round trip is cut", session="user", line=alterar("first cut"),
         rule=dict(pattern=r"^UPDATE estoque\.und", forward=False),
         reply=("success", ALTERADA), check=lambda e: unit(e) == "first cut", written=1),
    dict(id="change whose first round trip's reply is lost", session="user", line=alterar("first lost"),
         rule=dict(pattern=r"^UPDATE estoque\.und", forward=True),
         reply=("success", ALTERADA), check=lambda e: unit(e) == "first lost", written=1),
    dict(id="change whose COMMIT reply is lost", session="user", line=alterar("lost commit"),
         rule=dict(pattern="^COMMIT$", after=r"INSERT INTO auditoria\.evento", forward=True),
         reply=("success", ALTERADA), check=lambda e: unit(e) == "lost commit", written=1),
    dict(id="change whose COMMIT never arrives", session="user", line=alterar("commit cut"),
         rule=dict(pattern="^COMMIT$", after=r"INSERT INTO auditoria\.evento", forward=False),
         reply=("error", FALHOU + PERDIDA), check=lambda e: unit(e) == "commit cut", written=0),
    dict(id="change whose COMMIT fate cannot be read", session="user", line=alterar("commit unknown"),
         rule=dict(pattern="^COMMIT$", after=r"INSERT INTO auditoria\.evento", forward=True, then_refuse=True),
         reply=("error", FALHOU + INCERTO), check=lambda e: unit(e) == "commit unknown", written=1),
    dict(id="query that writes, its COMMIT reply lost", session="legacy",
         line=legacy("query", "SELECT r FROM public.claimed_view"),
         rule=dict(pattern="^COMMIT$", after="^ROLLBACK TO SAVEPOINT velmar_leitura", forward=True),
         reply=("success", "Query executada com sucesso"), check=lambda e: claimed_writes(e, "view"), written=1),
    dict(id="query that writes, its COMMIT fate unknown", session="legacy",
         line=legacy("query", "SELECT r FROM public.claimed_view"),
         rule=dict(pattern="^COMMIT$", after="^ROLLBACK TO SAVEPOINT velmar_leitura", forward=True,
                   then_refuse=True),
         reply=("error", "Erro: " + INCERTO), check=lambda e: claimed_writes(e, "view"), written=1),
    dict(id="read whose backend is terminated", session="legacy",
         line=legacy("query", f"SELECT count(*) AS n FROM {GATE}"),
         fault="statement", reply=("error", "Erro: " + PERDIDA), check=lambda e: 0, written=0),
    dict(id="write whose backend is terminated", session="legacy",
         line=legacy("execute", f"INSERT INTO {GATE} (mark) VALUES ('terminated')"),
         fault="statement", reply=("error", EXECUTADO + INCERTO),
         check=lambda e: claimed_writes(e, "terminated", GATE), written=0),
    dict(id="slot holder whose backend is terminated", session="legacy",
         line=legacy("execute", insert("after holder")), fault="holder",
         reply=("success", "Comando executado com sucesso"), check=lambda e: claimed_writes(e, "after holder"),
         written=1),
]


@pytest.mark.tsan
@pytest.mark.parametrize("case", CASES, ids=[c["id"] for c in CASES])
def test_a_claimed_line_is_answered_once_when_postgresql_fails(env, case):
    t, srv, proxy = env["tenant"], env["server"], env["proxy"]
    proxy.clear()
    before = case["check"](env)  # read before the gate is locked
    holders = []
    for lock in (f"SELECT pg_advisory_xact_lock({HOLD})", f"LOCK TABLE {GATE} IN ACCESS EXCLUSIVE MODE"):
        h = velmar.pg_connect(dbname=t["db"])
        h.autocommit = False
        velmar.sql(h, lock)
        holders.append(h)
    a = srv.connect(timeout=30)
    b = None
    try:
        a.legacy_auth(t)
        if case["session"] == "user":
            b = velmar.sign_in(srv, t)
        else:
            b = srv.connect(timeout=30)
            b.legacy_auth(t)
        after = obter() if case["session"] == "user" else legacy("query", "SELECT 2 AS n")
        # The holder takes the tenant's one slot and waits; the claimed line and the one behind it wait for the slot.
        a.send(dict(legacy("query", f"SELECT pg_advisory_xact_lock({HOLD}) IS NULL AS l"), token=a.token))
        velmar.wait_lock_waiters(t)
        if "rule" in case:
            proxy.drop_reply(**case["rule"])
        b.send_raw("".join(json.dumps(dict(x, token=b.token)) + "\n" for x in (case["line"], after)))
        velmar.wait_until(lambda: unread(srv) == 0, what="the claimed lines read")
        if case.get("fault") == "holder":
            terminate_lock_waiter(env, f"pg_advisory_xact_lock({HOLD})")
            held = a.recv(timeout=30)
            assert held["status"] == "error", held
        else:
            holders[0].commit()
            held = a.recv(timeout=30)
            assert (held["status"], held["data"].get("rows")) == ("success", [{"l": "f"}]), held
        if case.get("fault") == "statement":
            terminate_lock_waiter(env, GATE)
        first, second = b.recv(timeout=30), b.recv(timeout=30)
        assert (first["status"], first["message"]) == case["reply"], first
        if "rule" in case:
            assert proxy.fired == 1
        # The line behind it, answered after it (refused connects leave it only an error).
        if not case.get("rule", {}).get("then_refuse"):
            assert second["status"] == "success" and "affected_rows" not in second["data"], second
            if case["session"] == "legacy":
                assert second["data"]["rows"] == [{"n": "2"}], second
        proxy.clear()
        holders[1].commit()
        # Written as answered, once: nothing was run again.
        assert case["check"](env) - before == case["written"]
        # The slot came back: both connections are served, each reply its own line's.
        # (A refused connect pauses the database's new connects for a moment.)
        for c, command, data in ((a, "query", {"sql": "SELECT 3 AS n"}), (b, after["command"], after["data"])):
            velmar.wait_until(lambda: velmar.call(c, command, data)["status"] == "success",
                              what="the connection served again", interval=0.2)
        assert case["check"](env) - before == case["written"]
    finally:
        proxy.clear()
        for h in holders:
            h.close()
        a.close()
        if b is not None:
            b.close()
