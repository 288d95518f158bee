"""A client that resets while its line runs on a request worker: a read
nobody will read is cancelled at PostgreSQL at once, and its worker, its
tenant's slot and its pooled connection serve the tenant's next line. A write
runs to its end (its row is there afterwards), and a client that only shuts
its sending side after its line still gets its answer.

The tenant has one slot (two request workers, half each), so a line of
another client of the tenant waits for the one the leaver held."""

import socket
import time

import pytest

import velmar
from limits_helpers import ONE_SLOT, one_slot_server, reset, running, server_log, signed, unread

LONG = 60  # seconds of a statement nobody would wait for


@pytest.fixture
def one_slot(make_server, fresh_tenant):
    return one_slot_server(make_server, fresh_tenant, "left_rows", "n int"), fresh_tenant


@pytest.mark.tsan
def test_a_read_whose_client_resets_is_cancelled_and_its_slot_serves_the_next_line(one_slot, pg):
    srv, t = one_slot
    leaver, other = signed(srv, t), signed(srv, t)
    try:
        marker = f"pg_sleep({LONG})"
        leaver.send({"command": "query", "token": leaver.token, "data": {"sql": f"SELECT {marker} AS s"}})
        velmar.wait_until(lambda: running(pg, t, marker) == 1, what="the long read running")
        # The tenant's next line waits for the slot the read holds.
        other.send({"command": "query", "token": other.token, "request_id": "next", "data": {"sql": "SELECT 7 AS n"}})
        reset(leaver)
        gone = time.monotonic()
        reply = other.recv(timeout=15)
        took = time.monotonic() - gone
        assert (reply["status"], reply["data"]) == ("success", {"rows": [{"n": "7"}], "count": 1}), reply
        print(f"\nthe next line of the tenant answered {took * 1000:.0f} ms after the reset")
        assert took < 5, took
        velmar.wait_until(lambda: running(pg, t, marker) == 0, timeout=5, what="the cancelled read gone")
        # The pooled connection the cancel was sent on is gone too; the tenant's
        # lines are served on fresh ones.
        for _ in range(3):
            r = other.call({"command": "query", "data": {"sql": "SELECT 8 AS n"}}, timeout=15)
            assert r["data"]["rows"] == [{"n": "8"}], r
    finally:
        other.close()
    velmar.wait_until(lambda: "cliente desconectou" in server_log(srv), what="the cancel logged")


@pytest.mark.tsan
def test_a_waiting_read_whose_client_resets_is_never_sent(make_server, fresh_tenant, pg):
    # One slot (two request workers, the fewest there are, half each): the
    # lines waiting for it run oldest first.
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini=ONE_SLOT)
    holder, leaver, other = signed(srv, t), signed(srv, t), signed(srv, t)
    lock = velmar.pg_connect(dbname=t["db"])
    lock.autocommit = False
    try:
        velmar.sql(lock, "SELECT pg_advisory_xact_lock(7141)")
        holder.send({"command": "query", "token": holder.token,
                     "data": {"sql": "SELECT pg_advisory_xact_lock(7141) IS NULL AS l"}})
        velmar.wait_lock_waiters(t)
        marker = f"pg_sleep({LONG - 1})"
        leaver.send({"command": "query", "token": leaver.token, "data": {"sql": f"SELECT {marker} AS s"}})
        velmar.wait_until(lambda: unread(srv) == 0, what="the leaver's line waiting for the slot")
        other.send({"command": "query", "token": other.token, "data": {"sql": "SELECT 6 AS n"}})
        velmar.wait_until(lambda: unread(srv) == 0, what="the other line waiting for the slot")
        reset(leaver)
        lock.rollback()
        assert holder.recv(timeout=15)["status"] == "success"
        reply = other.recv(timeout=15)
        assert reply["data"]["rows"] == [{"n": "6"}], reply
        # Whichever of the two waiting lines had the slot first, the next
        # line finds it free: the leaver's read was never sent.
        reply = other.call({"command": "query", "data": {"sql": "SELECT 5 AS n"}}, timeout=15)
        assert reply["data"]["rows"] == [{"n": "5"}], reply
        assert running(pg, t, marker) == 0
    finally:
        lock.close()
        holder.close()
        other.close()


def test_a_read_through_a_command_whose_client_resets_is_cancelled(make_server, fresh_tenant, pg):
    # A module's own read (a register's list) waiting on a table another
    # transaction holds: its wait ends with its client.
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini=ONE_SLOT)
    leaver, other = velmar.sign_in(srv, t), signed(srv, t)
    holder = velmar.pg_connect(dbname=t["db"])
    holder.autocommit = False
    try:
        # Once before: the tenant's first command loads its schema's facts.
        assert leaver.call({"command": "und.listar", "data": {}})["status"] == "success"
        velmar.sql(holder, "LOCK TABLE estoque.und IN ACCESS EXCLUSIVE MODE")
        leaver.send({"command": "und.listar", "token": leaver.token, "data": {}})
        velmar.wait_lock_waiters(t)
        other.send({"command": "query", "token": other.token, "data": {"sql": "SELECT 9 AS n"}})
        reset(leaver)
        reply = other.recv(timeout=15)
        assert reply["data"]["rows"] == [{"n": "9"}], reply
        velmar.wait_until(lambda: velmar.sql(t, "SELECT count(*) FROM pg_locks WHERE NOT granted")[0][0] == 0,
                          timeout=5, what="the cancelled read no longer waiting")
    finally:
        holder.rollback()
        holder.close()
        other.close()
    # Logged once, as the client gone, not as a fault of the server.
    log = server_log(srv)
    assert "cliente desconectou" in log and "[ERROR]" not in log, log[-2000:]


# What runs to its end although its client left: a write (two statements,
# never judged a read), whose row is there afterwards; and a read whose
# client only shut its sending side, which is answered.
@pytest.mark.parametrize("sql, leave, answered", [
    ("INSERT INTO public.left_rows VALUES (1); SELECT pg_sleep(2) AS s", reset, False),
    ("SELECT pg_sleep(2) AS s", lambda c: c.sock.shutdown(socket.SHUT_WR), True),
], ids=["write-reset", "read-half-closed"])
def test_what_is_not_cancelled_when_its_client_leaves(one_slot, pg, sql, leave, answered):
    srv, t = one_slot
    c = signed(srv, t)
    try:
        c.send({"command": "query", "token": c.token, "request_id": "last", "data": {"sql": sql}})
        velmar.wait_until(lambda: running(pg, t, "pg_sleep(2)") == 1, what="the statement running")
        leave(c)
        if answered:
            reply = c.recv(timeout=15)
            assert (reply["status"], reply["data"]["count"]) == ("success", 1), reply
            assert c.closed(timeout=10)
        velmar.wait_until(lambda: running(pg, t, "pg_sleep(2)") == 0, what="the statement ended")
    finally:
        c.close()
    if not answered:
        assert velmar.sql(t, "SELECT count(*) FROM public.left_rows")[0][0] == 1
    assert "cliente desconectou" not in server_log(srv)
