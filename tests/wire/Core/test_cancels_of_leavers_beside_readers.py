"""Signed-in clients from many addresses, each starting a long read and
resetting, over and over: every read is cancelled at PostgreSQL (the cancels
go out from a few threads of their own), and beside them readers of the same
tenant and of another one, and an outside call of the other tenant, are
served about as fast as with nobody resetting. PostgreSQL's connections do
not pile up: a cancelled read's connection is closed (the cancel may still be
on its way to its backend), and the leavers' backends end with them.

Each leaver costs PostgreSQL two backends (its sign-in's check of its role,
then its read's pooled connection) and the child that takes its cancel: about
0.1 s of CPU here, mostly the kernel's work of starting and ending processes.
The leavers are paced so that PostgreSQL, on the same machine as the server
and this test, does not take every core: what is measured is what the
cancels cost the others through the server, not a machine without CPU."""

import socket
import struct
import threading
import time

import pytest

import velmar
from limits_helpers import SlowCep, bound, client_from, p99, timed_calls

SOURCES = [f"127.0.0.{i}" for i in range(2, 61)]
# Eight request workers, half each tenant: four slots. Three leavers' reads
# run at a time, so a reader of their tenant always finds a slot, and what
# it pays is the cancels', not the reads'.
INI = {"Server": {"RequestWorkers": 8, "TenantWorkerShare": 50, "UserMaxClients": 1000}}
AT_ONCE = 3
LEAVER_ROUND = 0.6  # seconds at least from one read of a lane to its next: 5 leavers a second
CHURN = 15  # seconds of resets measured: every address leaves about once


@pytest.fixture
def second_tenant(pg, tenant_template):
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_later(t)


class Activity:
    """One connection watching the tenant database: the markers of the
    statements running now, and the most backends the database had."""

    def __init__(self, db):
        self.db = db
        self.conn = velmar.pg_connect(dbname=db)
        self.cond = threading.Condition()
        self.active = set()
        self.most = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            rows = velmar.sql(self.conn, "SELECT state, substring(query from 'leaver_[0-9_]+') FROM pg_stat_activity"
                                         " WHERE datname = %s AND pid <> pg_backend_pid()", (self.db,))
            with self.cond:
                self.active = {m for state, m in rows if state == "active" and m}
                self.most = max(self.most, len(rows))
                self.cond.notify_all()
            time.sleep(0.005)

    def wait(self, marker, running, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while (marker in self.active) != running:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def backends(self):
        return velmar.sql(self.conn, "SELECT count(*) FROM pg_stat_activity WHERE datname = %s"
                                     " AND pid <> pg_backend_pid()", (self.db,))[0][0]

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.conn.close()


def leave_over_and_over(srv, t, source, gate, stop, watch, cancels, faults):
    """Signs in from `source`, starts a minute's read, resets once it runs;
    again until `stop`. `cancels`: seconds from each reset to its read's end."""
    k = 0
    while not stop.is_set():
        k += 1
        marker = f"leaver_{source.rsplit('.', 1)[1]}_{k}"
        # Signed in once its turn came: a connection must present its token
        # within the token deadline, and a turn may be longer than that.
        with gate:
            if stop.is_set():
                return  # the churn measured beside the readers is over
            began = time.monotonic()
            try:
                c = client_from(srv, source, timeout=60)
                c.legacy_auth(t, client_id=marker)
            except Exception as e:  # noqa: BLE001 - reported with the others
                faults.append(("sign-in", source, repr(e)))
                return
            c.send({"command": "query", "token": c.token, "data": {"sql": f"SELECT pg_sleep(60) AS s, '{marker}' AS m"}})
            if not watch.wait(marker, True, 30):
                faults.append(("never ran", marker))
                c.close()
                return
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            gone = time.monotonic()
            if not watch.wait(marker, False, 10):
                faults.append(("not cancelled", marker))
                return
            cancels.append(time.monotonic() - gone)
            time.sleep(max(0.0, began + LEAVER_ROUND - time.monotonic()))


@pytest.mark.serial
def test_reads_cancelled_over_and_over_cost_only_their_clients(make_server, fresh_tenant, second_tenant, pg):
    stub = SlowCep(0)
    srv = make_server(for_tenant=fresh_tenant, ini=INI, env={"VELMAR_CEP_URL": stub.url})
    a_reader = srv.connect(timeout=30)
    a_reader.legacy_auth(fresh_tenant, client_id="a_reader")
    b_reader = srv.connect(timeout=30)
    b_reader.legacy_auth(second_tenant, client_id="b_reader")
    b_caller = velmar.sign_in(srv, second_tenant)
    watch = Activity(fresh_tenant["db"])
    read = [{"command": "query", "data": {"sql": "SELECT 1 AS n"}}]
    lookup = [{"command": "geral.consultarcep", "data": {"cep": "01001000"}}]
    jobs = [(a_reader, read), (b_reader, read), (b_caller, lookup)]

    def measure(seconds):
        out = [None] * len(jobs)

        def run(i):
            out[i] = timed_calls(jobs[i][0], jobs[i][1], seconds)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
        for th in threads:
            th.start()
        for th in threads:
            th.join(seconds + 120)
        assert all(o for o in out), "a reader failed"
        return out

    stop = threading.Event()
    gate = threading.Semaphore(AT_ONCE)
    cancels, faults = [], []
    leavers = [threading.Thread(target=leave_over_and_over,
                                args=(srv, fresh_tenant, s, gate, stop, watch, cancels, faults)) for s in SOURCES]
    try:
        measure(1)  # the first lines of a session load what it needs once
        quiet = measure(3)
        for th in leavers:
            th.start()
        velmar.wait_until(lambda: len(cancels) >= AT_ONCE, timeout=60, what="the first cancels")
        busy = measure(CHURN)
        stop.set()
        for th in leavers:
            th.join(90)
        assert faults == [], faults[:5]
        most = watch.most
        limit = velmar.sql(pg, "SHOW max_connections")[0][0]
        names = ("reader of the tenant", "reader of another tenant", "outside call of another tenant")
        print(f"\n{len(cancels)} reads cancelled, reset to end: p99 {p99(cancels) * 1000:.0f} ms,"
              f" longest {max(cancels) * 1000:.0f} ms; the tenant's backends at most {most} (max_connections {limit})")
        for name, q, b in zip(names, quiet, busy):
            print(f"{name}: p99 quiet {p99(q) * 1000:.1f} ms ({len(q)}), beside the resets {p99(b) * 1000:.1f} ms"
                  f" ({len(b)})")
        for name, q, b in zip(names, quiet, busy):
            assert p99(b) <= bound(q), (name, p99(b), p99(q))
        # The churn measured: about a reset from every address.
        assert len(cancels) >= len(SOURCES), len(cancels)
        assert max(cancels) < 5, max(cancels)
        # Each leaver holds its session's connection while signed in, no more.
        assert most <= len(SOURCES) + 20 < int(limit), (most, limit)
        # The pool recovers: the leavers' connections end with them, and the
        # tenant's reader goes on.
        velmar.wait_until(lambda: watch.backends() <= 3, timeout=30, what="the leavers' backends gone")
        assert a_reader.call(read[0], timeout=15)["status"] == "success"
    finally:
        stop.set()
        watch.close()
        for c in (a_reader, b_reader, b_caller):
            c.close()
        stub.close()
