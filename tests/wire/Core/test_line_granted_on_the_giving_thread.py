"""A line that waited for its tenant's share runs on the thread that gave the
slot back at the end of its own batch, even when its connection belongs to
another request worker; what its connection does meanwhile (its next lines,
a reset) is handled once, in order, and the slot always comes back.

Two request workers and a share of one: the first connection accepted goes
to one worker, the second to the other, so the second's line is granted at
the end of the first's."""

import json
import socket
import struct

import pytest

import velmar
from limits_helpers import unread

LOCK_FIRST = 7121
LOCK_SECOND = 7122


def lock_sql(key):
    return f"SELECT pg_advisory_xact_lock({key}) IS NULL AS l"


def line(token, command, sql, request_id):
    return {"command": command, "token": token, "request_id": request_id, "data": {"sql": sql}}


@pytest.fixture
def one_slot(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"RequestWorkers": 2, "TenantWorkerShare": 50}})
    holders = []
    for key in (LOCK_FIRST, LOCK_SECOND):
        h = velmar.pg_connect(dbname=fresh_tenant["db"])
        h.autocommit = False
        velmar.sql(h, "SELECT pg_advisory_xact_lock(%s)", (key,))
        holders.append(h)
    conns = []
    for _ in range(2):
        c = srv.connect(timeout=30)
        c.legacy_auth(fresh_tenant)
        conns.append(c)
    try:
        yield srv, holders, conns
    finally:
        for h in holders:
            h.close()
        for c in conns:
            c.close()


def park_behind_the_slot(srv, tenant, first, second, lines):
    """`first` takes the tenant's one slot and waits on LOCK_FIRST; `lines`
    go to `second` in one write and the first of them waits for the slot."""
    first.send(line(first.token, "query", lock_sql(LOCK_FIRST), "a1"))
    velmar.wait_lock_waiters(tenant)
    second.send_raw("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines))
    # Read by the server: its first line waits for the slot now.
    velmar.wait_until(lambda: unread(srv) == 0, what="the second connection's lines read")


@pytest.mark.tsan
def test_a_granted_line_and_the_lines_behind_it_are_answered_once_in_order(one_slot, fresh_tenant):
    srv, (first_holder, second_holder), (a, b) = one_slot
    velmar.sql(fresh_tenant, "CREATE TABLE public.granted_lines (n int)")
    velmar.sql(fresh_tenant, 'GRANT ALL ON public.granted_lines TO "%s"' % fresh_tenant["role"])
    park_behind_the_slot(srv, fresh_tenant, a, b, [
        line(b.token, "execute", "INSERT INTO public.granted_lines VALUES (1)", "b1"),
        line(b.token, "query", lock_sql(LOCK_SECOND), "b2"),
    ])
    first_holder.commit()
    assert a.recv(timeout=30)["status"] == "success"
    # The granted lines run; the second waits on its lock, and the next line
    # the client sends meanwhile waits behind it.
    velmar.wait_lock_waiters(fresh_tenant)
    b.send(line(b.token, "execute", "INSERT INTO public.granted_lines VALUES (3)", "b3"))
    second_holder.commit()
    replies = [b.recv(timeout=30) for _ in range(3)]
    # In order: the insert, the query that waited, the insert sent meanwhile.
    shapes = [(r["status"], sorted(r["data"])) for r in replies]
    assert shapes == [("success", ["affected_rows"]), ("success", ["count", "rows"]),
                      ("success", ["affected_rows"])], replies
    assert velmar.sql(fresh_tenant, "SELECT n FROM public.granted_lines ORDER BY n") == [(1,), (3,)]
    # Nothing was answered twice (it would come before this), and both connections are served as before.
    for c in (a, b):
        again = c.call(line(c.token, "query", "SELECT 1 AS n", "again"))
        assert again["data"]["rows"] == [{"n": "1"}], again


@pytest.mark.tsan
def test_a_granted_line_whose_client_resets_gives_the_slot_back(one_slot, fresh_tenant):
    srv, (first_holder, second_holder), (a, b) = one_slot
    park_behind_the_slot(srv, fresh_tenant, a, b, [line(b.token, "query", lock_sql(LOCK_SECOND), "b1")])
    first_holder.commit()
    assert a.recv(timeout=30)["status"] == "success"
    velmar.wait_lock_waiters(fresh_tenant)
    # The client resets while its line runs; the line ends, its reply has nobody to go to.
    b.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    b.close()
    second_holder.commit()
    # The one slot is free again: the other connection and a new one are served.
    assert a.call(line(a.token, "query", "SELECT 2 AS n", "a2"), timeout=30)["data"]["rows"] == [{"n": "2"}]
    with srv.connect(timeout=30) as c:
        c.legacy_auth(fresh_tenant)
        assert c.call(line(c.token, "query", "SELECT 3 AS n", "c1"), timeout=30)["data"]["rows"] == [{"n": "3"}]


@pytest.mark.tsan
def test_granted_lines_followed_by_an_outside_call_are_answered_in_order(make_server, fresh_tenant):
    """Nine connections' lines wait for the one slot, each followed by a line
    that runs on the outside-call pool and then another read: the granted
    lines run on the threads that gave the slot back, the outside calls'
    replies come back while those threads may still hold the connections,
    and every connection gets its three replies once, in order."""
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini={"Server": {"RequestWorkers": 2, "TenantWorkerShare": 50}})
    holder = velmar.pg_connect(dbname=t["db"])
    holder.autocommit = False
    velmar.sql(holder, "SELECT pg_advisory_xact_lock(%s)", (LOCK_FIRST,))
    first = srv.connect(timeout=30)
    first.legacy_auth(t)
    conns = []
    try:
        for _ in range(9):
            c = srv.connect(timeout=30)
            c.legacy_auth(t)
            conns.append(c)
        first.send(line(first.token, "query", lock_sql(LOCK_FIRST), "a1"))
        velmar.wait_lock_waiters(t)
        for i, c in enumerate(conns):
            c.send_raw("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in [
                line(c.token, "query", f"SELECT {i} AS n", "q1"),
                {"command": "sistema.diagnostico", "token": c.token, "data": {}},
                line(c.token, "query", f"SELECT {i + 100} AS n", "q2"),
            ]))
        velmar.wait_until(lambda: unread(srv) == 0, what="every waiting line read")
        holder.commit()
        assert first.recv(timeout=30)["status"] == "success"
        for i, c in enumerate(conns):
            replies = [c.recv(timeout=30) for _ in range(3)]
            assert replies[0]["data"]["rows"] == [{"n": str(i)}], (i, replies)
            assert replies[1]["message"] == "Diagnóstico concluído", (i, replies)
            assert replies[2]["data"]["rows"] == [{"n": str(i + 100)}], (i, replies)
        for c in [first] + conns:
            assert c.call(line(c.token, "query", "SELECT 1 AS n", "again"), timeout=30)["data"]["rows"] == [{"n": "1"}]
    finally:
        holder.close()
        first.close()
        for c in conns:
            c.close()


@pytest.mark.tsan
def test_a_granted_connection_whose_lines_change_tenant_waits_and_is_granted_again(make_server, tenant, fresh_tenant):
    """One connection signed in to two tenants sends a line of each in turn
    while both tenants' slot is held: its first line is granted on the thread
    that gave the first tenant's slot back, its second waits there for the
    other tenant's slot and is granted on the thread that gives that one back;
    its three replies come once, in order, and both slots come back."""
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"RequestWorkers": 2, "TenantWorkerShare": 50}})
    both = (fresh_tenant, tenant)
    holders, firsts = [], []
    mixed = srv.connect(timeout=30)
    try:
        for t, key in zip(both, (LOCK_FIRST, LOCK_SECOND)):
            h = velmar.pg_connect(dbname=t["db"])
            h.autocommit = False
            velmar.sql(h, "SELECT pg_advisory_xact_lock(%s)", (key,))
            holders.append(h)
            c = srv.connect(timeout=30)
            c.legacy_auth(t)
            c.send(line(c.token, "query", lock_sql(key), "hold"))
            velmar.wait_lock_waiters(t)
            firsts.append(c)
        tokens = []
        for t in both:
            mixed.legacy_auth(t)
            tokens.append(mixed.token)
        mixed.send_raw("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in [
            line(tokens[0], "query", "SELECT 1 AS n", "m1"),
            line(tokens[1], "query", "SELECT 2 AS n", "m2"),
            line(tokens[0], "query", "SELECT 3 AS n", "m3"),
        ]))
        velmar.wait_until(lambda: unread(srv) == 0, what="the mixed lines read")
        for h, c in zip(holders, firsts):
            h.commit()
            assert c.recv(timeout=30)["status"] == "success"
        replies = [mixed.recv(timeout=30) for _ in range(3)]
        assert [r["data"].get("rows") for r in replies] == [[{"n": "1"}], [{"n": "2"}], [{"n": "3"}]], replies
        for c in firsts:
            assert c.call(line(c.token, "query", "SELECT 4 AS n", "again"), timeout=30)["data"]["rows"] == [{"n": "4"}]
    finally:
        for h in holders:
            h.close()
        for c in firsts + [mixed]:
            c.close()
