"""Attacks on the memory a client can pin outside the reply budget: the read
buffer of an unfinished line (a connection without a token may fill it) and
the room a connection keeps of its last large reply after it went out.

Each test compares the server's resident size with its own figure taken
before the attack, on a small reply budget and with the sanitizer's
quarantine small, so that what stays resident is what the server holds."""

import threading
import time

import pytest

from test_reply_bounds import SMALL_QUEUE, signed, steady_resident_kib
from test_robustness import resident_kib
from test_tenant_fairness import client_from

def unread(srv):
    """Bytes waiting in the receive queues of the server's sockets."""
    port = f":{srv.port:04X}"
    with open("/proc/net/tcp") as f:
        rows = [r.split() for r in f.read().splitlines()[1:]]
    return sum(int(r[4].split(":")[1], 16) for r in rows if r[1].endswith(port))


BUDGET = {"ReplyMemoryBytes": 16 * 1024 * 1024, "TenantReplyShare": 50}
# The budget, and what the allocator keeps of blocks freed meanwhile.
SLACK_KIB = 64 * 1024


@pytest.mark.serial
@pytest.mark.xfail(strict=True, reason="the read buffer of an unfinished line is not counted in any budget: a"
                                        " connection without a token pins up to 4 MiB for its 15 s")
def test_unfinished_lines_of_connections_without_a_token_stay_within_the_budget(make_server):
    srv = make_server(ini={"Server": BUDGET}, env=SMALL_QUEUE)
    pid = srv.proc.pid
    base = resident_kib(pid)
    # 4 addresses x 25 connections, each within its address's share, each
    # sending a line one byte short of the longest one the server reads.
    line = b'{"command":"ping","pad":"' + b"y" * (4 * 1024 * 1024 - 40)
    clients = [client_from(srv, f"127.0.63.{1 + i % 4}", timeout=30) for i in range(100)]
    try:
        threads = [threading.Thread(target=c.send_raw, args=(line,)) for c in clients]
        for t in threads:
            t.start()
        # The lines are read as fast as the server takes them; each
        # connection closes 15 s after its accept: the peak is what counts.
        held = base
        while any(t.is_alive() for t in threads) or unread(srv):
            held = max(held, resident_kib(pid))
            time.sleep(0.1)  # pacing of the samples
        held = max(held, resident_kib(pid))
        print(f"\n100 token-less connections x a 4-MiB unfinished line: resident {base // 1024} ->"
              f" {held // 1024} MiB at the peak (budget 16 MiB)")
        assert held - base < SLACK_KIB, (base, held)
    finally:
        for c in clients:
            c.close()


@pytest.mark.serial
def test_sessions_idle_after_one_large_reply_read_whole_stay_within_the_budget(make_server, tenant):
    srv = make_server(ini={"Server": BUDGET}, env=SMALL_QUEUE)
    pid = srv.proc.pid
    # One reply of 7 MB: within the tenant's 8-MiB share when it goes out alone.
    big = {"command": "query", "data": {"sql": "SELECT repeat('x', 7000000) AS t"}}
    with signed(srv, tenant) as warm:
        assert warm.call(big, timeout=60)["data"]["count"] == 1
    time.sleep(1)  # pacing: the warm-up's blocks given back
    base = resident_kib(pid)
    sessions = []
    try:
        # 40 sessions, one after another: each reads its reply whole and
        # then stays, idle, as a desktop left open does.
        for _ in range(40):
            c = srv.connect(timeout=10, source=f"127.0.65.{1 + len(sessions) % 10}")
            c.legacy_auth(tenant)
            sessions.append(c)
            r = c.call(big, timeout=60)
            assert r["status"] == "success", r["message"]
        held = steady_resident_kib(srv)
        print(f"\n40 idle sessions after one 7-MB reply each: resident {base // 1024} -> {held // 1024} MiB"
              " (budget 16 MiB)")
        assert held - base < SLACK_KIB, (base, held)
    finally:
        for c in sessions:
            c.close()
