"""Signed-in clients from many addresses that misuse their connection's read
room (a line that never ends, sent a byte at a time or a room at a time, and
lines of exactly a room's size faster than the line rate) beside signed-in
clients reading: the readers are answered once each, in order, about as fast
as with nobody else there, and each misusing client is stopped by its own
limit (the unfinished line's age, the line rate) and nobody else."""

import multiprocessing
import selectors
import socket
import threading
import time

import pytest

from limits_helpers import bound, fork_process, legacy_sign_in, p99, server_log

SOURCES = [f"127.0.0.{i}" for i in range(2, 61)]
PARTIAL_LINE_SECONDS = 6
ROOM = 512
KINDS = ("trickle", "room parts", "room lines")


def room_ping(token):
    """A ping carrying `token`, exactly a room long with its LF."""
    head = b'{"command":"ping","token":"' + token.encode() + b'","pad":"'
    return head + b"y" * (ROOM - len(head) - 3) + b'"}\n'


def flood(socks, stop, lives):
    """In a child process: each connection misuses its room by its kind until
    the server closes it; `lives[i]` is how long connection i lived (0 while open)."""
    sel = selectors.DefaultSelector()
    started = time.monotonic()
    for i, (s, kind, token) in enumerate(socks):
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sel.register(s, selectors.EVENT_READ, i)
    line = {i: room_ping(token) for i, (_, _, token) in enumerate(socks)}
    begun = set()  # the never-ending lines' first room went out
    next_at = {"trickle": 0.0, "room parts": 0.0, "room lines": 0.0}
    every = {"trickle": 0.2, "room parts": 0.1, "room lines": 1 / 45}  # 45 lines a second: past the rate
    while not stop.is_set():
        now = time.monotonic()
        for kind in KINDS:
            if now < next_at[kind]:
                continue
            next_at[kind] = now + every[kind]
            for i, (s, k, _) in enumerate(socks):
                if k != kind or lives[i]:
                    continue
                if kind == "room lines":
                    data = line[i]
                elif i not in begun:
                    data = line[i][:ROOM - 3]  # a line's start: its token, no end
                    begun.add(i)
                else:
                    data = b"y" * (1 if kind == "trickle" else ROOM)
                try:
                    s.send(data)
                except BlockingIOError:
                    pass
                except OSError:
                    lives[i] = now - started
        for key, _ in sel.select(timeout=0.005):
            i = key.data
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                lives[i] = lives[i] or time.monotonic() - started
    for s, _, _ in socks:
        s.close()


def reader(c, seconds, latencies, failures):
    """Pipelined pairs (a 200-row list starting at n, then the single row n + 1)
    for `seconds`: each pair's time, and what came back out of order."""
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        t0 = time.monotonic()
        c.send({"command": "query", "token": c.token,
                "data": {"sql": f"SELECT g AS n FROM generate_series({n}, {n + 199}) g"}})
        c.send({"command": "query", "token": c.token, "data": {"sql": f"SELECT {n + 1} AS n"}})
        try:
            first, second = c.recv(timeout=30), c.recv(timeout=30)
        except Exception as e:  # noqa: BLE001 - reported with the others
            failures.append(repr(e))
            return
        latencies.append(time.monotonic() - t0)
        rows = ((first.get("data") or {}).get("rows"), (second.get("data") or {}).get("rows"))
        if rows[0] is None or len(rows[0]) != 200 or rows[0][0] != {"n": str(n)} or rows[1] != [{"n": str(n + 1)}]:
            failures.append((n, first.get("message"), second.get("message")))
        n += 2
        time.sleep(0.1)  # pacing: 20 lines a second, under the rate


def read_for(clients, seconds):
    latencies, failures = [], []
    threads = [threading.Thread(target=reader, args=(c, seconds, latencies, failures)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 60)
    return latencies, failures


@pytest.mark.serial
def test_signed_in_clients_misusing_their_read_room_cost_only_themselves(make_server, tenant):
    srv = make_server(ini={"Server": {"PartialLineSeconds": PARTIAL_LINE_SECONDS}})
    readers = [legacy_sign_in(srv, tenant)[0] for _ in range(4)]
    socks = []
    for k, source in enumerate(SOURCES):
        c = legacy_sign_in(srv, tenant, source=source)[0]
        socks.append((c.sock, KINDS[k % len(KINDS)], c.token))
    try:
        quiet, failures = read_for(readers, 4)
        assert failures == [], failures[:3]

        stop = multiprocessing.Event()
        lives = multiprocessing.Array("d", len(socks))
        child = fork_process(flood, (socks, stop, lives))
        for s, _, _ in socks:
            s.close()  # the child holds them now
        try:
            busy, failures = read_for(readers, 4)
            # Every misusing connection is stopped by its own limit.
            deadline = time.monotonic() + PARTIAL_LINE_SECONDS + 30
            while not all(lives) and time.monotonic() < deadline:
                time.sleep(0.2)
        finally:
            stop.set()
            child.join(10)
            if child.is_alive():
                child.kill()
        assert failures == [], failures[:3]
        by_kind = {kind: [lives[i] for i, (_, k, _) in enumerate(socks) if k == kind] for kind in KINDS}
        print(f"\nreaders' p99: quiet {p99(quiet) * 1000:.1f} ms ({len(quiet)} pairs), beside "
              f"{len(socks)} misusing clients {p99(busy) * 1000:.1f} ms ({len(busy)} pairs); lives (s): " +
              ", ".join(f"{kind} {min(v):.1f}-{max(v):.1f}" for kind, v in by_kind.items()))
        assert p99(busy) <= bound(quiet), (p99(busy), p99(quiet))
        assert len(busy) >= len(quiet) // 2, (len(busy), len(quiet))
        # An unfinished line lives its age and no more (the watch looks at
        # most a second late); lines past the rate are cut within the second.
        for kind in ("trickle", "room parts"):
            assert all(PARTIAL_LINE_SECONDS - 0.5 <= life <= PARTIAL_LINE_SECONDS + 10 for life in by_kind[kind]), \
                (kind, by_kind[kind])
        assert all(0 < life <= 5 for life in by_kind["room lines"]), by_kind["room lines"]
        log = server_log(srv)
        assert "Linha incompleta há mais de 6 s — desconectando: 127.0.0." in log
        assert "Rate limit excedido — desconectando: 127.0.0." in log
        # The readers' sessions go on.
        for c in readers:
            assert c.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}}, timeout=30)["status"] == "success"
    finally:
        for c in readers:
            c.close()
