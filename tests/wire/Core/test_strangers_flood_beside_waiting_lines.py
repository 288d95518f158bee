"""Signed-in clients whose lines wait for their tenant's one slot, granted
from one request worker's thread to another's connection, while peers that
never sign in flood the server from 59 addresses with lines that never end
(a byte every moment, no newline) and half-lines: every signed-in line is
answered once, in order, its p99 within the bound of a quiet figure taken
first in the same test, and the strangers are cut off by the token deadline
and the unfinished line's age."""

import json
import threading
import time

import pytest

import velmar
from limits_helpers import TrickleFlood, bound, p99

TOKEN_DEADLINE = 3
PARTIAL_LINE = 2


def lines_of(c, i, seconds, latencies, failures):
    """Two lines in one write, again and again for `seconds`: a read that
    holds the slot a moment, then one that waits behind it."""
    end = time.monotonic() + seconds
    k = 0
    try:
        while time.monotonic() < end:
            k += 1
            first = {"command": "query", "token": c.token,
                     "data": {"sql": f"SELECT count(*) + {i} AS n FROM generate_series(1, 20000)"}}
            second = {"command": "query", "token": c.token,
                      "data": {"sql": f"SELECT {k} AS n"}}
            t0 = time.monotonic()
            c.send_raw("".join(json.dumps(x) + "\n" for x in (first, second)))
            a, b = c.recv(timeout=30), c.recv(timeout=30)
            latencies.append(time.monotonic() - t0)
            if a["data"].get("rows") != [{"n": str(20000 + i)}] or b["data"].get("rows") != [{"n": str(k)}]:
                failures.append((i, k, a, b))
            time.sleep(0.1)  # 20 lines a second, within the line rate
    except Exception as e:  # noqa: BLE001 - reported with the others
        failures.append((i, k, repr(e)))


def measure(clients, seconds):
    latencies, failures = [], []
    threads = [threading.Thread(target=lines_of, args=(c, i, seconds, latencies, failures))
               for i, c in enumerate(clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return latencies, failures


@pytest.mark.serial
def test_waiting_lines_are_answered_in_order_through_a_strangers_flood(make_server, fresh_tenant):
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini={"Server": {
        "RequestWorkers": 2, "TenantWorkerShare": 50,
        "TokenDeadlineSeconds": TOKEN_DEADLINE, "PartialLineSeconds": PARTIAL_LINE}})
    clients = []
    try:
        for _ in range(6):
            c = srv.connect(timeout=30)
            c.legacy_auth(t)
            clients.append(c)
        measure(clients, 1)  # warm: each connection's statements prepared
        quiet, failures = measure(clients, 5)
        assert failures == [], failures[:3]
        flood = TrickleFlood(srv, 4, [f"127.0.0.{i}" for i in range(2, 61)])
        try:
            velmar.wait_until(lambda: flood.cut >= 59, what="the flood's first connections cut")
            flooded, failures = measure(clients, 8)
        finally:
            flood.close()
        print(f"\nwaiting lines beside a strangers' flood (59 addresses x 4): p99 {p99(quiet) * 1000:.1f} ms quiet,"
              f" {p99(flooded) * 1000:.1f} ms flooded ({len(quiet)}/{len(flooded)} pairs); strangers cut {flood.cut},"
              f" longest life {flood.longest:.1f} s, oldest open at the end {flood.still_open:.1f} s")
        assert failures == [], failures[:3]
        assert p99(flooded) <= bound(quiet), (p99(quiet), p99(flooded))
        # Cut by the unfinished line's age or the token deadline, whatever they trickle (the watch looks each second).
        assert flood.longest < TOKEN_DEADLINE + 2, flood.longest
        assert flood.still_open < TOKEN_DEADLINE + 2, flood.still_open
        # Nothing left over on the signed-in connections: each next reply is its own line's.
        for c in clients:
            r = c.call({"command": "query", "data": {"sql": "SELECT 'last' AS n"}}, timeout=30)
            assert r["data"]["rows"] == [{"n": "last"}], r
    finally:
        for c in clients:
            c.close()
