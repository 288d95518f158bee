"""Clients that reset, half-close and close in numbers, and connections the
server ends itself, beside clients that stay: a socket number a leaver gave
back serves its next client, a healthy client's line is never refused or
cancelled as its client's, a connection killed while its line runs closes
with nothing left behind, and a stop ends with cancels still unanswered."""

import os
import signal
import socket
import threading
import time

import velmar
from conftest import clone_when_free
from limits_helpers import (ONE_SLOT, behind_proxy, client_from, open_descriptors, reset, resident_kib, running,
                            sign_in_line, signed, stop_code, unread)
from pg_fault_proxy import FaultProxy


def _hold_slot(srv, t, key):
    """A client whose read holds the tenant's one slot until `lock` rolls back."""
    lock = velmar.pg_connect(dbname=t["db"])
    lock.autocommit = False
    velmar.sql(lock, f"SELECT pg_advisory_xact_lock({key})")
    holder = signed(srv, t)
    holder.send({"command": "query", "token": holder.token,
                 "data": {"sql": f"SELECT pg_advisory_xact_lock({key}) IS NULL AS l"}})
    velmar.wait_lock_waiters(t)
    return lock, holder


def _server_fd(srv, c):
    """The server's descriptor of the connection of client `c`, once accepted."""
    port = f":{c.sock.getsockname()[1]:04X}"
    with open("/proc/net/tcp") as f:
        inodes = {f"socket:[{r.split()[9]}]" for r in f.read().splitlines()[1:] if r.split()[2].endswith(port)}
    fds = f"/proc/{srv.proc.pid}/fd"
    found = []
    for n in os.listdir(fds):
        try:
            if os.readlink(f"{fds}/{n}") in inodes:
                found.append(int(n))
        except FileNotFoundError:
            pass
    return found[0] if found else None


def test_a_socket_number_a_waiting_leaver_gave_back_serves_its_next_client(make_server, fresh_tenant):
    # Each round a client's line waits for the slot, its client resets, the
    # slot comes free (the leaver's line refused, its socket closed), and a
    # new client, on the number just given back, sends a read at once.
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini=ONE_SLOT)
    reused = 0
    for key in range(20):
        lock, holder = _hold_slot(srv, t, 7300 + key)
        leaver = signed(srv, t)
        try:
            leaver.send({"command": "query", "token": leaver.token, "data": {"sql": "SELECT 1 AS n"}})
            velmar.wait_until(lambda: unread(srv) == 0, what="the leaver's line waiting for the slot")
            before = open_descriptors(srv.proc.pid)
            number = _server_fd(srv, leaver)
            reset(leaver)
            lock.rollback()
            assert holder.recv(timeout=15)["status"] == "success"
            velmar.wait_until(lambda: open_descriptors(srv.proc.pid) < before, what="the leaver's socket closed")
            # The leaver's pooled connection went with it: two numbers came
            # free, the lowest first.
            pair = []
            for _ in range(2):
                pair.append(srv.connect(timeout=10))
                velmar.wait_until(lambda: _server_fd(srv, pair[-1]) is not None, what="the connection accepted")
            same = [c for c in pair if _server_fd(srv, c) == number]
            nxt = (same or pair)[0]
            for c in pair:
                if c is not nxt:
                    c.close()
            reused += bool(same)
            try:
                nxt.legacy_auth(t)
                reply = nxt.call({"command": "query", "data": {"sql": f"SELECT {key} AS n"}}, timeout=15)
                assert (reply["status"], reply["data"]["rows"]) == ("success", [{"n": str(key)}]), (key, reply)
            finally:
                nxt.close()
        finally:
            lock.close()
            holder.close()
    print(f"\nthe next client had the leaver's socket number in {reused} of 20 rounds")
    assert reused > 0, "no round gave the next client the leaver's number: the test shows nothing"


def _churn(srv, t, source, rounds, stop):
    """Connections from `source` that end every way a client ends them; some
    signed in with a read in flight when they reset."""
    for i in range(rounds):
        if stop.is_set():
            return
        try:
            way = i % 4
            if way == 3:
                c = signed(srv, t)
                c.send({"command": "query", "token": c.token, "data": {"sql": "SELECT pg_sleep(0.2) AS s"}})
                reset(c)
                continue
            c = client_from(srv, source)
            c.send_line('{"command":"ping"}')
            if way == 0:
                reset(c)
            elif way == 1:
                c.sock.shutdown(socket.SHUT_WR)
                c.recv_line(timeout=10)
                c.close()
            else:
                c.close()
        except OSError:
            pass  # a refused connection is the server's right; only the readers' answers are judged


def test_healthy_reads_are_answered_while_many_addresses_reset_and_close(make_server, fresh_tenant):
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini={"Server": {"UserMaxClients": 200}})
    readers = [signed(srv, t) for _ in range(3)]
    stop = threading.Event()
    sources = [f"127.0.{x}.{y}" for x in (3, 4) for y in (2, 3, 4)]
    churners = [threading.Thread(target=_churn, args=(srv, t, s, 120, stop), daemon=True) for s in sources]
    for th in churners:
        th.start()
    wrong = []
    try:
        deadline = time.monotonic() + 90
        n = 0
        while any(th.is_alive() for th in churners) and time.monotonic() < deadline:
            for i, r in enumerate(readers):
                n += 1
                reply = r.call({"command": "query", "data": {"sql": f"SELECT {n} AS n, pg_sleep(0.02) IS NULL AS z"}},
                               timeout=15)
                if reply.get("status") != "success" or reply["data"]["rows"][0]["n"] != str(n):
                    wrong.append((i, n, reply))
        print(f"\n{n} reads beside the churn, {len(wrong)} wrong")
    finally:
        stop.set()
        for th in churners:
            th.join(30)
        for r in readers:
            r.close()
    assert not wrong, wrong[:3]


def test_connections_killed_while_their_sign_in_runs_close_and_leave_nothing(pg, server_binary, tenant_template):
    # Each sign-in's database connect takes longer (a proxy that delays it)
    # than a connection without a token may live: the server kills the
    # connection while its line runs or waits for the lane. Every such
    # connection closes (a sign-in that ended first may be answered); the
    # server's descriptors and resident size level off over the batches.
    t = clone_when_free(pg, tenant_template)
    proxy = FaultProxy(t["pgport"])
    srv = velmar.server_for(t, binary=server_binary,
                            ini={"Database": {"Port": proxy.port, "ConnectTimeoutSeconds": 30},
                                 "Server": {"TokenlessLifeSeconds": 10}})
    try:
        srv.start()
        pid = srv.proc.pid
        fds, sizes = [], []
        for batch in range(3):
            # Each of a sign-in's connects waits: it ends well after the kill.
            proxy.delay_connects(11)
            killed = [client_from(srv, f"127.0.6.{batch * 8 + i + 2}") for i in range(6)]
            sent = time.monotonic()
            for c in killed:
                c.send(sign_in_line(t, "auth.login"))
            for c in killed:
                assert c.closed(timeout=120), "a connection killed while its sign-in ran stayed open"
                c.close()
            print(f"\nbatch {batch}: the killed connections closed {time.monotonic() - sent:.1f} s after their sign-in")
            proxy.delay_connects(0)
            with srv.connect(timeout=30) as ok:
                reply = ok.call(sign_in_line(t, "auth.login"), timeout=60)
                assert reply["status"] == "success", reply
            base = open_descriptors(pid)
            velmar.wait_until(lambda: open_descriptors(pid) <= base, what="descriptors given back")
            fds.append(open_descriptors(pid))
            sizes.append(resident_kib(pid))
        print(f"\ndescriptors {fds}, resident KiB {sizes}")
        assert fds[-1] <= fds[1] + 2, fds
        assert sizes[-1] - sizes[1] < 64 * 1024, sizes
    finally:
        proxy.close()
        srv.cleanup()
        velmar.drop_tenant(pg, t)


def test_a_stop_ends_with_many_cancels_unanswered(pg, server_binary, tenant_template):
    # More leavers than the cancels' threads: some cancels wait in their
    # queue, the others for a PostgreSQL that never answers them.
    with behind_proxy(pg, server_binary, tenant_template) as (t, proxy, srv, c):
        assert c.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}})["status"] == "success"
        leavers = [signed(srv, t) for _ in range(8)]
        proxy.delay_connects(600)
        marker = "pg_sleep(4)"
        for lv in leavers:
            lv.send({"command": "query", "token": lv.token, "data": {"sql": f"SELECT {marker} AS s"}})
        velmar.wait_until(lambda: running(pg, t, marker) >= 1, what="the reads running")
        for lv in leavers:
            reset(lv)
        code, took = stop_code(srv, signal.SIGINT, 30)
        print(f"\nstopped with cancels unanswered: exit {code} after {took:.1f} s")
        assert code == 0, "the server did not end while cancels waited for PostgreSQL"
        velmar.drop_tenant(pg, t)
