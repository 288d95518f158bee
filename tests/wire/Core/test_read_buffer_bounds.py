"""Attacks on the memory a client can pin outside the reply budget: the read
buffer of an unfinished line (a connection without a token may fill it, and
so may a signed-in one) and the room a connection keeps of its last large
reply after it went out.

Each test compares the server's resident size with its own figure taken
before the attack, on a small reply budget and with the sanitizer's
quarantine small, so that what stays resident is what the server holds."""

import json
import socket
import threading
import time

import pytest

from limits_helpers import (BIG_QUERY, BUDGET, PONG, SMALL_QUEUE, client_from, resident_kib, server_log,  # noqa: F401
                            signed, slow_reader, steady_resident_kib, unread)


def send_until_closed(c, data):
    """Sends `data`; a server that closes the connection meanwhile ends it."""
    try:
        c.send_raw(data)
    except OSError:
        pass


# The budget, and what the allocator keeps of blocks freed meanwhile.
SLACK_KIB = 64 * 1024


@pytest.mark.memory
def test_unfinished_lines_of_connections_without_a_token_stay_within_the_budget(make_server):
    """Their read buffers count in a ceiling of their own, beside the
    replies: those that cannot get room are answered so and closed, and
    another client is served meanwhile. Before, the server went 47 -> 439-519
    MiB and held it for the connections' life."""
    srv = make_server(ini={"Server": BUDGET}, env=SMALL_QUEUE)
    pid = srv.proc.pid
    base = resident_kib(pid)
    # 4 addresses x 25 connections, each within its address's share, each
    # sending a line one byte short of the longest one the server reads.
    line = b'{"command":"ping","pad":"' + b"y" * (4 * 1024 * 1024 - 40)
    clients = [client_from(srv, f"127.0.63.{1 + i % 4}", timeout=30) for i in range(100)]
    try:
        threads = [threading.Thread(target=send_until_closed, args=(c, line)) for c in clients]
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
        assert "Requisição acima do limite de memória de respostas (conexões sem sessão) — desconectando: 127.0.63." \
            in server_log(srv)
        # Another address is served as before.
        other = client_from(srv, "127.0.63.9", timeout=10)
        with other:
            other.send_line('{"command":"ping"}')
            assert other.recv_line(timeout=10) == PONG
    finally:
        for c in clients:
            c.close()


# Its other tenant's connection presents its token only at the end, within
# the token deadline of its accept at a quiet machine's pace: in the serial pass.
@pytest.mark.serial
def test_unfinished_lines_of_a_tenants_sessions_count_in_its_share(make_server, tenant, fresh_tenant):
    """Ten sessions of one tenant each send 3 MiB of a line and stop: their
    buffers count in the tenant's 8-MiB share, so those past it are answered
    with the share named and closed, the server holds no more than the
    budget, and another tenant's 4-MB reply is served meanwhile."""
    srv = make_server(ini={"Server": BUDGET}, env=SMALL_QUEUE)
    pid = srv.proc.pid
    with signed(srv, fresh_tenant) as warm:
        assert warm.call(BIG_QUERY, timeout=30)["data"]["count"] == 4000
    base = resident_kib(pid)
    sessions = [signed(srv, tenant) for _ in range(10)]
    other = signed(srv, fresh_tenant)
    try:
        for c in sessions:
            assert c.call({"command": "status"})["status"] == "success"  # its token presented
        lines = [f'{{"token":"{c.token}","command":"query","data":{{"sql":"SELECT 1 AS n -- '.encode()
                 + b"y" * (3 * 1024 * 1024) for c in sessions]
        threads = [threading.Thread(target=send_until_closed, args=(c, line)) for c, line in zip(sessions, lines)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        held = max(resident_kib(pid), steady_resident_kib(srv))
        refused = 0
        for c in sessions:
            try:
                reply = c.recv_line(timeout=3)
            except OSError:
                continue
            if reply is not None:
                reply = json.loads(reply)
                assert reply["status"] == "error", reply
                assert reply["message"] == ("Erro: a requisição não cabe no limite de memória de respostas da base de"
                                            " 8388608 bytes (TenantReplyShare); conexão encerrada"), reply
                refused += 1
        print(f"\n10 sessions x a 3-MiB unfinished line: {refused} refused, resident {base // 1024} ->"
              f" {held // 1024} MiB (budget 16 MiB)")
        assert refused >= 7, refused
        assert held - base < SLACK_KIB, (base, held)
        assert other.call(BIG_QUERY, timeout=30)["data"]["count"] == 4000
    finally:
        for c in sessions + [other]:
            c.close()


@pytest.mark.memory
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


@pytest.mark.memory
def test_replies_left_unsent_in_the_room_of_a_larger_one_count_what_they_hold(make_server, tenant):
    """Thirteen sessions each read a 7.6-MB reply whole (its 8-MiB room kept
    a moment), then ask a 4.3-MB one and read nothing. What waits counts by
    the memory it holds: the room's spare beside the budget while it fits
    the kept rooms' ceiling, else given back, so the server holds little
    more than the replies. Before, each kept the 8-MiB room with only the
    reply's size counted."""
    budget, share = 128 * 1024 * 1024, 64 * 1024 * 1024
    # The unread replies wait for the measure, however long the sessions before took.
    srv = make_server(ini={"Server": {"ReplyMemoryBytes": budget, "TenantReplyShare": 50, "UserMaxClients": 50,
                                      "WriteStallSeconds": 600}}, env=SMALL_QUEUE)
    pid = srv.proc.pid
    rows = lambda n: {"command": "query",  # noqa: E731
                      "data": {"sql": f"SELECT repeat('x', 1000) AS t FROM generate_series(1, {n})"}}
    with signed(srv, tenant) as warm:  # pools, caches and one big reply settle first
        assert warm.call(rows(7500), timeout=60)["data"]["count"] == 7500
    sessions = []
    try:
        for i in range(13):
            c = slow_reader(srv, tenant, source=f"127.0.66.{1 + i % 4}", window=65536)
            sessions.append(c)
            assert c.call({"command": "status"})["status"] == "success"  # its token presented
        base = steady_resident_kib(srv)
        for c in sessions:
            assert c.call(rows(7500), timeout=60)["data"]["count"] == 7500
            c.send(rows(4300) | {"token": c.token})
        held = steady_resident_kib(srv)
        print(f"\n13 sessions x a 4.3-MB reply unread after a 7.6-MB one: resident {base // 1024} -> "
              f"{held // 1024} MiB (share {share >> 20} MiB)")
        # No more than the replies themselves (less what the kernel took of
        # them) and what the allocator keeps meanwhile: before, each session
        # also held the spare of its 8-MiB room (78 -> 156 MiB).
        replies_kib = len(sessions) * 4300 * 1000 // 1024
        assert held - base < replies_kib + 8 * 1024, (base, held)
        # Each gets its reply whole once it reads.
        for c in sessions[:2]:
            reply = json.loads(c.recv_line(timeout=60))
            assert (reply["status"], reply["data"]["count"]) == ("success", 4300), reply["message"]
    finally:
        for c in sessions:
            c.close()


@pytest.mark.parametrize("where, served", [
    ("first", True),
    ("past_64_kib", False),
    ("unknown", False),
], ids=["token-first", "token-past-64-KiB", "unknown-token"])
def test_a_stations_long_first_line_counts_in_its_share_while_peers_without_a_token_fill_theirs(
        make_server, tenant, where, served):
    """Peers without a token keep the ceiling of their unfinished lines full
    (2 MiB of a 16-MiB budget); a signed-in station then sends a 1-MB line
    as the first of a fresh connection. Its live token in the line's first
    bytes counts the line in its tenant's share, and it is served; a token
    past the first 64 KiB, or one no session holds, leaves it among the
    peers without one, refused with their ceiling named."""
    srv = make_server(ini={"Server": BUDGET}, env=SMALL_QUEUE)
    station = signed(srv, tenant)  # its session lives while this connection does
    stop = threading.Event()
    pad = b"y" * (400 * 1024)
    # The flood's open connections, shut when the test ends: a connection the
    # server keeps would otherwise hold its thread until its token-less life ends.
    held, held_lock = set(), threading.Lock()

    def flood(source):
        # An unfinished line of 400 KB, sent again on a new connection
        # whenever the server closes the last one.
        while not stop.is_set():
            try:
                c = client_from(srv, source, timeout=30)
            except OSError:
                stop.wait(0.05)  # pacing: a refused connect tried again
                continue
            with c:
                with held_lock:
                    held.add(c)
                send_until_closed(c, b'{"command":"ping","pad":"' + pad)
                try:
                    while not stop.is_set() and c.sock.recv(4096):
                        pass
                except OSError:
                    pass
                with held_lock:
                    held.discard(c)

    floods = [threading.Thread(target=flood, args=(f"127.0.67.{1 + i % 6}",)) for i in range(12)]
    try:
        for t in floods:
            t.start()
        wait_for_log = time.monotonic() + 30
        while "(conexões sem sessão) — desconectando: 127.0.67." not in server_log(srv):
            assert time.monotonic() < wait_for_log, "the flood never fills its ceiling"
            time.sleep(0.1)  # pacing of the log's reads
        token = {"first": station.token, "past_64_kib": station.token, "unknown": "f" * len(station.token)}[where]
        sql = "SELECT 1 AS n -- " + "x" * 1_000_000
        if where == "past_64_kib":
            line = json.dumps({"command": "query", "data": {"sql": sql}, "token": token})
        else:
            line = json.dumps({"token": token, "command": "query", "data": {"sql": sql}})
        fresh = client_from(srv, "127.0.0.1", timeout=60)
        with fresh:
            send_until_closed(fresh, line.encode() + b"\n")
            raw = fresh.recv_line(timeout=60)
        assert raw is not None
        reply = json.loads(raw)
        if served:
            assert (reply["status"], reply["data"].get("rows")) == ("success", [{"n": "1"}]), reply
        else:
            assert (reply["status"], reply["message"]) == (
                "error", "Erro: a requisição de uma conexão sem sessão não cabe no limite de memória de 1048576 bytes"
                " por endereço; entre no sistema antes de enviá-la; conexão encerrada"), reply
    finally:
        stop.set()
        with held_lock:
            for c in held:
                try:
                    c.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in floods:
            t.join(60)
        station.close()
