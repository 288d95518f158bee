"""A cancel sent for a client that left reaches its own read and nothing
else: not a read of the next connection that takes the same socket number,
not the next line on the same pooled connection when the reset comes as the
read ends; and a client whose network vanishes (no RST, no FIN) counts as
gone only once the kernel gives its connection up (TCP keep-alive)."""

import random
import signal
import threading
import time

import velmar
from limits_helpers import ONE_SLOT, at_once, behind_proxy, reset, running, signed, stop_code
from vanish_net import VanishingNet


def test_the_next_connection_on_the_socket_number_of_a_leaver_reads_on(make_server, fresh_tenant, pg):
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini=ONE_SLOT)
    for k in range(5):
        leaver = signed(srv, t)
        marker = f"pg_sleep(60.{k})"
        leaver.send({"command": "query", "token": leaver.token, "data": {"sql": f"SELECT {marker} AS s"}})
        velmar.wait_until(lambda: running(pg, t, marker) == 1, what="the long read running")
        reset(leaver)
        velmar.wait_until(lambda: running(pg, t, marker) == 0, timeout=10, what="the read cancelled")
        # The next connections come while the server forgets the leaver's:
        # one of them has its socket's number; each read runs to its end.
        comers = [signed(srv, t) for _ in range(3)]
        try:
            for i, c in enumerate(comers):
                c.send({"command": "query", "token": c.token, "data": {"sql": f"SELECT pg_sleep(0.3) IS NULL, {i} AS n"}})
            for i, c in enumerate(comers):
                r = c.recv(timeout=30)
                assert (r["status"], r["data"]["rows"][0]["n"]) == ("success", str(i)), r
        finally:
            for c in comers:
                c.close()


def test_clients_that_take_the_socket_numbers_of_clients_that_closed_are_served(make_server, fresh_tenant):
    # Each client closes after its line (a FIN: the server half-closes, then
    # closes), and the next comes on the number its socket had: none is
    # taken for a client gone.
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini={"Server": {"UserMaxClients": 1000}})
    wrong = []

    def come_and_go(k):
        for i in range(60):
            c = srv.connect(timeout=30)
            try:
                c.legacy_auth(t, client_id=f"c{k}")
                r = c.call({"command": "query", "data": {"sql": f"SELECT {i} AS n"}}, timeout=30)
                if r["status"] != "success":
                    wrong.append(r)
            finally:
                c.close()

    failed = [r for r in at_once([lambda k=k: come_and_go(k) for k in range(4)], timeout=300) if r is not None]
    assert failed == [] and wrong == [], (failed, len(wrong), wrong[:3])


def test_a_reset_as_the_read_ends_never_reaches_the_next_line_on_its_connection(make_server, fresh_tenant):
    # The leaver and the stayer share a pooled connection (one client id):
    # the stayer's line runs on it right after the leaver's read, whatever
    # moment the reset comes.
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini=ONE_SLOT)
    stayer = signed(srv, t, client_id="shared")
    stop = threading.Event()
    wrong = []
    answered = [0]

    def stay():
        n = 0
        while not stop.is_set():
            n += 1
            r = stayer.call({"command": "query", "data": {"sql": f"SELECT pg_sleep(0.01) IS NULL, {n} AS n"}}, timeout=30)
            if r["status"] != "success" or r["data"]["rows"][0]["n"] != str(n):
                wrong.append(r)
                return
            answered[0] += 1
            time.sleep(0.04)  # pacing: under the line rate

    th = threading.Thread(target=stay)
    th.start()
    rnd = random.Random(14)
    try:
        for _ in range(40):
            leaver = signed(srv, t, client_id="shared")
            leaver.send({"command": "query", "token": leaver.token, "data": {"sql": "SELECT pg_sleep(0.05) AS s"}})
            # The fault injected: a reset at any moment around the read's end.
            time.sleep(rnd.uniform(0.02, 0.09))
            reset(leaver)
        stop.set()
        th.join(60)
        assert wrong == [], wrong
        assert answered[0] > 40, answered
    finally:
        stop.set()
        stayer.close()


KEEPALIVE = 2  # seconds of silence before the first probe
INTERVAL = 2  # between the three unanswered probes


def test_a_vanished_client_counts_as_gone_when_its_kernel_gives_up(make_server, fresh_tenant, pg):
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini={"Server": {"KeepAliveSeconds": KEEPALIVE,
                                                    "KeepAliveIntervalSeconds": INTERVAL}})
    with VanishingNet() as net:
        c = net.client(srv, timeout=30)
        try:
            c.legacy_auth(t)
            marker = "pg_sleep(59)"
            c.send({"command": "query", "token": c.token, "data": {"sql": f"SELECT {marker} AS s"}})
            velmar.wait_until(lambda: running(pg, t, marker) == 1, what="the long read running")
            net.vanish()
            vanished = time.monotonic()
            velmar.wait_until(lambda: running(pg, t, marker) == 0, timeout=KEEPALIVE + 3 * INTERVAL + 30,
                              what="the read cancelled", interval=0.1)
            took = time.monotonic() - vanished
            print(f"\nthe vanished client's read was cancelled {took:.1f} s after its network went")
            # Not before the probes went unanswered; soon after.
            assert KEEPALIVE + 3 * INTERVAL - 1 <= took <= KEEPALIVE + 3 * INTERVAL + 10, took
        finally:
            c.close()


def test_a_cancel_postgresql_never_answers_holds_nothing(pg, server_binary, tenant_template):
    # The cancel's own connection reaches PostgreSQL's address and is never
    # answered (a proxy that takes it and waits): the read runs to its end as
    # before there were cancels, and the server still stops within its grace.
    with behind_proxy(pg, server_binary, tenant_template) as (t, proxy, srv, c):
        assert c.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}})["status"] == "success"
        proxy.delay_connects(600)
        marker = "pg_sleep(3)"
        c.send({"command": "query", "token": c.token, "data": {"sql": f"SELECT {marker} AS s"}})
        velmar.wait_until(lambda: running(pg, t, marker) == 1, what="the read running")
        reset(c)
        velmar.wait_until(lambda: running(pg, t, marker) == 0, timeout=15, what="the read at its end")
        code, took = stop_code(srv, signal.SIGTERM, 30)
        print(f"\nstopped with a cancel unanswered: exit {code} after {took:.1f} s")
        assert code == 0, "the server did not end while a cancel waited for PostgreSQL"
        velmar.drop_tenant(pg, t)
