"""Many connections of one tenant wait for its one slot while a line holds
it; each waiting line is granted in turn, most of them on the thread that
gave the slot back, whichever request worker their connection belongs to.
Clients that reset or half-close while their lines wait, and a stop that
comes while the granted lines run, leave every line answered once, in
order, run at most once, and the slot free."""

import json
import signal
import socket

import pytest

import velmar
from limits_helpers import one_slot_server, reset, signed, unread

LOCK = 7131
WAITERS = 9  # well beyond the two request workers
ROUNDS = 4


def line(token, command, sql, request_id):
    return {"command": command, "token": token, "request_id": request_id, "data": {"sql": sql}}


def batch(*lines):
    return "".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines)


@pytest.fixture
def one_slot(make_server, fresh_tenant):
    return one_slot_server(make_server, fresh_tenant, "granted_runs", "conn int, round int, step int"), fresh_tenant


def hold_the_slot(srv, t, first):
    """`first` takes the tenant's one slot and waits on LOCK, held by the returned connection."""
    holder = velmar.pg_connect(dbname=t["db"])
    holder.autocommit = False
    velmar.sql(holder, "SELECT pg_advisory_xact_lock(%s)", (LOCK,))
    first.send(line(first.token, "query", f"SELECT pg_advisory_xact_lock({LOCK}) IS NULL AS l", "hold"))
    velmar.wait_lock_waiters(t)
    return holder


def queue_lines(srv, conns, rnd):
    """Each connection sends two lines at once (an insert, then a read of it)
    that wait for the slot; read by the server before this returns."""
    for i, c in enumerate(conns):
        c.send_raw(batch(
            line(c.token, "execute", f"INSERT INTO public.granted_runs VALUES ({i}, {rnd}, 1)", f"{i}.1"),
            line(c.token, "query", f"SELECT count(*) AS n FROM public.granted_runs WHERE conn = {i} AND round = {rnd}",
                 f"{i}.2")))
    velmar.wait_until(lambda: unread(srv) == 0, what="every waiting line read")


@pytest.mark.tsan
def test_waiting_lines_of_clients_that_reset_or_half_close_are_answered_once(one_slot):
    srv, t = one_slot
    first = signed(srv, t, timeout=30)
    conns = [signed(srv, t, timeout=30) for _ in range(WAITERS)]
    try:
        for rnd in range(ROUNDS):
            holder = hold_the_slot(srv, t, first)
            queue_lines(srv, conns, rnd)
            # A third reset while their lines wait, a third shut their sending side.
            for i, c in enumerate(conns):
                if i % 3 == 1:
                    reset(c)
                elif i % 3 == 2:
                    c.sock.shutdown(socket.SHUT_WR)
            holder.commit()
            holder.close()
            assert first.recv(timeout=30)["status"] == "success", rnd
            for i, c in enumerate(conns):
                if i % 3 == 1:
                    continue
                replies = [c.recv(timeout=30) for _ in range(2)]
                # In order: the insert, then the read that sees it.
                assert [r["data"] for r in replies] == [{"affected_rows": 1}, {"rows": [{"n": "1"}], "count": 1}], (
                    rnd, i, replies)
                if i % 3 == 2:
                    assert c.closed(timeout=10), (rnd, i)  # everything it sent was answered
            runs = dict(((i, n) for i, n in velmar.sql(
                t, "SELECT conn, count(*) FROM public.granted_runs WHERE round = %s GROUP BY conn", (rnd,))))
            # Answered ones ran once; a reset one's lines ran at most once.
            assert all(runs.get(i) == 1 for i in range(WAITERS) if i % 3 != 1), (rnd, runs)
            assert all(n <= 1 for n in runs.values()), (rnd, runs)
            for i, c in enumerate(conns):
                if i % 3 != 0:
                    c.close()
                    conns[i] = signed(srv, t, timeout=30)
        # The slot is free: every connection, old and new, is served.
        for c in [first] + conns:
            assert c.call(line(c.token, "query", "SELECT 5 AS n", "last"), timeout=30)["data"]["rows"] == [{"n": "5"}]
    finally:
        first.close()
        for c in conns:
            c.close()


@pytest.mark.tsan
def test_a_stop_while_granted_lines_wait_answers_each_of_them(one_slot):
    srv, t = one_slot
    first = signed(srv, t, timeout=30)
    conns = [signed(srv, t, timeout=30) for _ in range(WAITERS)]
    try:
        holder = hold_the_slot(srv, t, first)
        queue_lines(srv, conns, 0)
        srv.proc.send_signal(signal.SIGINT)
        srv.wait_output("Encerrando servidor...")
        holder.commit()
        holder.close()
        assert first.recv(timeout=30)["status"] == "success"
        for i, c in enumerate(conns):
            replies = [c.recv(timeout=30) for _ in range(2)]
            assert [r["data"] for r in replies] == [{"affected_rows": 1}, {"rows": [{"n": "1"}], "count": 1}], (
                i, replies)
            assert c.closed(timeout=10), i
        assert srv.stop(timeout=30) == 0
        assert velmar.sql(t, "SELECT count(*), count(DISTINCT conn) FROM public.granted_runs") == [(WAITERS, WAITERS)]
    finally:
        first.close()
        for c in conns:
            c.close()
