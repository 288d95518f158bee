"""How lines are cut out of what the socket brings: a connection reads into
its thread's buffer and keeps only the line still under way, so every way a
client's bytes may arrive (a line in parts, several lines in one read, a
line and the start of the next) must give the same lines, in order, and a
peer that vanishes mid-line must leave nothing counted behind.

Each split waits until the server has read the first part (its socket's
receive queue is empty), so the parts arrive in reads of their own."""

import json
import socket
import threading
import time

import pytest

import velmar
from limits_helpers import (BUDGET, PONG, SMALL_QUEUE, SlowCep, client_from, open_descriptors, server_log,  # noqa: F401
                            signed, unread)


def read_by_server(srv):
    velmar.wait_until(lambda: unread(srv) == 0, what="the server reads what was sent")


def split_sends(c, srv, data, cuts):
    """`data` sent in parts cut at `cuts`, each read by the server before the next goes."""
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    start = 0
    for cut in list(cuts) + [len(data)]:
        c.send_raw(data[start:cut])
        read_by_server(srv)
        start = cut


def pipelined(token):
    """A ping ended by CRLF, an empty line, a query of the session and a ping."""
    query = json.dumps({"command": "query", "token": token, "data": {"sql": "SELECT 2 AS n"}},
                       separators=(",", ":"))
    return b'{"command":"ping"}\r\n\n' + query.encode() + b'\n{"command":"ping"}\n'


def expect_pipelined(c):
    assert c.recv_line(timeout=30) == PONG
    reply = json.loads(c.recv_line(timeout=30))
    assert (reply["status"], reply["data"]["rows"]) == ("success", [{"n": "2"}]), reply
    assert c.recv_line(timeout=30) == PONG


def test_pipelined_lines_cut_at_every_byte_are_answered_in_order(server, tenant):
    """The same three lines, cut in two at every byte (a line's start, its
    CR, its LF, mid-token), and once sent a byte at a time: each way, the
    same replies in order."""
    with signed(server, tenant) as c:
        data = pipelined(c.token)
        sent = []
        for cut in range(1, len(data)):
            # Three lines a cut, under the line rate of 30 a second.
            while len(sent) >= 9 and time.monotonic() - sent[-9] < 1.05:
                time.sleep(0.05)  # pacing: under the line rate
            sent.append(time.monotonic())
            split_sends(c, server, data, [cut])
            expect_pipelined(c)
        split_sends(c, server, data, range(1, len(data)))
        expect_pipelined(c)


def test_lines_sent_in_parts_while_a_sign_in_runs_are_answered_after_it(server, tenant):
    """A legacy sign-in line, then two pings and an empty line sent a byte at
    a time while the sign-in runs outside: kept and answered after it, in
    order."""
    with server.connect(timeout=30) as c:
        auth = {"command": "auth", "client_id": tenant["db"], "request_id": "1",
                "data": {"client_id": tenant["db"], "username": tenant["role"], "password": tenant["password"],
                         "database": tenant["db"], "servidor_db": tenant["pghost"],
                         "porta_db": int(tenant["pgport"])}}
        c.send(auth)
        rest = b'{"command":"ping"}\r\n\n{"command":"ping"}\n'
        split_sends(c, server, rest, range(1, len(rest)))
        first = json.loads(c.recv_line(timeout=60))
        assert first["status"] == "success", first
        assert c.recv_line(timeout=30) == PONG
        assert c.recv_line(timeout=30) == PONG


def test_peers_vanishing_mid_line_leave_nothing_counted(make_server):
    """100 connections of one address each send 40 KiB of a line and reset
    (or close) mid-line; once the server has closed them all, the address's
    whole ceiling (1 MiB of a 16-MiB budget) is free again: a line of
    800 KiB from it is answered, and one past the ceiling still refused."""
    srv = make_server(ini={"Server": BUDGET}, env=SMALL_QUEUE)
    source = "127.0.72.1"
    partial = b'{"command":"ping","pad":"' + b"y" * (40 * 1024)
    descriptors = open_descriptors(srv.proc.pid)
    for i in range(100):
        c = client_from(srv, source, timeout=30)
        c.send_raw(partial)
        read_by_server(srv)
        if i % 2 == 0:  # a reset, the other half an orderly close
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()
    # A connection's line is given back as its descriptor closes.
    velmar.wait_until(lambda: open_descriptors(srv.proc.pid) <= descriptors, what="the server closes them")
    with client_from(srv, source, timeout=60) as c:
        c.send_raw(b'{"command":"ping","pad":"' + b"y" * (800 * 1024) + b'"}\n')
        assert c.recv_line(timeout=60) == PONG
    with client_from(srv, source, timeout=60) as c:
        try:
            c.send_raw(b'{"command":"ping","pad":"' + b"y" * (1100 * 1024) + b'"}\n')
        except OSError:
            pass  # closed while sending
        reply = json.loads(c.recv_line(timeout=60))
        assert reply["status"] == "error" and "por endereço" in reply["message"], reply
    assert "Requisição acima do limite de memória de respostas" in server_log(srv)



def numbered_query(token, n, size):
    """A query answering `n`, padded so that the line with its LF is `size` bytes."""
    head = json.dumps({"command": "query", "token": token, "data": {"sql": f"SELECT {n} AS n"}, "pad": ""},
                      separators=(",", ":"))
    pad = size - len(head) - 1
    assert pad >= 0
    return head[:-2].encode() + b"y" * pad + b'"}\n'


# Line sizes with their LF: around a signed-in connection's own read room
# (512), a few kilobytes, and enough of them that one burst is more than a read.
BURST_SIZES = [120, 511, 512, 513, 1024, 1025] + [4000] * 18


def expect_numbered(c, count):
    for n in range(count):
        reply = json.loads(c.recv_line(timeout=60))
        assert (reply["status"], reply["data"]["rows"]) == ("success", [{"n": str(n)}]), (n, reply)


@pytest.mark.parametrize("end", ["open", "half-closed"])
def test_a_burst_of_long_lines_is_answered_once_each_in_order(server, tenant, end):
    """A signed-in client sends 24 lines of 120 bytes to 4 KB in one send,
    more than one read takes: each is answered once, in order; a client that
    shuts its side after the burst gets every reply, then the close."""
    with signed(server, tenant) as c:
        c.call({"command": "status", "token": c.token}, timeout=30)  # its lines carry its token from here
        c.send_raw(b"".join(numbered_query(c.token, n, size) for n, size in enumerate(BURST_SIZES)))
        if end == "half-closed":
            c.sock.shutdown(socket.SHUT_WR)
        expect_numbered(c, len(BURST_SIZES))
        if end == "half-closed":
            assert c.recv_line(timeout=30) is None


def test_a_long_line_in_small_parts_is_answered_once(server, tenant):
    """Lines longer than a signed-in connection's read room, each sent in
    parts of 97 bytes that the server reads one by one, and a short line
    sent with the last part: each answered once, in order."""
    with signed(server, tenant) as c:
        c.call({"command": "status", "token": c.token}, timeout=30)
        data = numbered_query(c.token, 0, 1500) + numbered_query(c.token, 1, 600) + numbered_query(c.token, 2, 120)
        split_sends(c, server, data, range(97, len(data) - 120, 97))
        expect_numbered(c, 3)


ROOM = 512  # what a signed-in connection reads into before its thread's buffer

# Lines (sizes with their LF) sent in parts cut at the offsets given, each
# part but the last read by the server before the next goes: so a read ends
# exactly at the room's edge, a byte before or after it, with a line's LF as
# the room's last byte, or a line's first bytes behind a full room. `end`: the
# client stays ("open"), shuts its side with the last part ("shut"), or once
# the server has read it ("shut after").
EDGE_CASES = [
    ("a line whose LF is the room's last byte", [ROOM, 120], [ROOM], "open"),
    ("a full room ending mid-line", [700, 120], [ROOM], "open"),
    ("a full room ending one byte before the LF", [ROOM + 1, 120], [ROOM], "open"),
    ("a line and the next one's start filling the room", [300, 400, 120], [ROOM], "open"),
    ("511 bytes, then the LF alone", [ROOM, 120], [ROOM - 1], "open"),
    ("rooms filled one after the other", [1536, 1024, ROOM], [ROOM * k for k in range(1, 6)], "open"),
    ("exactly a room and the side shut with it", [ROOM], [], "shut"),
    ("exactly a room read, then the side shut", [ROOM], [], "shut after"),
    ("a full room of two lines, then the side shut", [200, ROOM - 200], [], "shut after"),
    ("a room and a line's start, the rest with the side shut", [ROOM - 10, 900], [ROOM + 40], "shut"),
]


@pytest.mark.parametrize("sizes, cuts, end", [c[1:] for c in EDGE_CASES], ids=[c[0] for c in EDGE_CASES])
def test_lines_cut_at_the_read_rooms_edge_are_answered_once_in_order(server, tenant, sizes, cuts, end):
    with signed(server, tenant) as c:
        c.call({"command": "status", "token": c.token}, timeout=30)  # signed in: its reads go to its room
        data = b"".join(numbered_query(c.token, n, size) for n, size in enumerate(sizes))
        split_sends(c, server, data[:cuts[-1]] if cuts else b"", cuts[:-1])
        c.send_raw(data[cuts[-1] if cuts else 0:])
        if end == "shut after":
            read_by_server(server)
        if end != "open":
            c.sock.shutdown(socket.SHUT_WR)
        expect_numbered(c, len(sizes))
        if end == "open":
            assert c.call({"command": "ping"}, timeout=30)["message"] == "pong"
        else:
            assert c.recv_line(timeout=30) is None  # then the close, nothing more


def ping_line(token, size):
    """A ping carrying `token`, padded so that the line with its LF is `size` bytes."""
    head = b'{"command":"ping","token":"' + token.encode() + b'","pad":"'
    return head + b"y" * (size - len(head) - 3) + b'"}\n'


@pytest.mark.parametrize("size, answered", [(4 * 1024 * 1024, True), (4 * 1024 * 1024 + 1, False)],
                         ids=["at the line cap", "one byte past it"])
def test_a_signed_in_line_at_the_line_cap_is_answered_and_one_byte_more_closes(server, tenant, size, answered):
    """The line cap (4 MiB with the LF) holds for a signed-in connection's
    reads too: its room, then its thread's buffer behind it."""
    with signed(server, tenant) as c:
        c.call({"command": "status", "token": c.token}, timeout=30)
        try:
            c.send_raw(ping_line(c.token, size))
        except (BrokenPipeError, ConnectionResetError):
            assert not answered
        if answered:
            assert c.recv_line(timeout=60) == PONG
            assert c.call({"command": "ping"}, timeout=30)["message"] == "pong"
        else:
            assert c.closed(timeout=30)
            assert c.buf == b""
    if not answered:
        assert "Buffer overflow (sem LF) — desconectando: 127.0.0.1" in server_log(server)


# How a signed-in peer leaves in the middle of a long line, by where its last
# read ends against the room: (the line's bytes sent in parts, each read by
# the server before the next; then how it goes).
LEAVING = [
    ("a long line's start, reset", [500 * 1024], "reset"),
    ("a line whose LF is the room's last byte, a long line's start behind it, reset", ["room line", 500 * 1024],
     "reset"),
    ("a long line's start, then exactly a room more, reset", [500 * 1024, ROOM], "reset"),
    ("a long line's start, then a room and a byte, side shut", [500 * 1024, ROOM + 1], "shut"),
]
# 6,000 rows of 1,000 bytes: 6 MB, within the tenant's 8-MiB share only
# when nothing of the lines above is still counted.
BIG = {"command": "query", "data": {"sql": "SELECT repeat('x', 1000) AS t FROM generate_series(1, 6000)"}}


def test_signed_in_peers_leaving_mid_line_at_the_rooms_edge_leave_nothing_counted(make_server, tenant):
    """Twelve sessions of one tenant, three of each way of leaving above,
    each holding half a megabyte of an unfinished line when it goes (six
    megabytes together, counted in its tenant's 8-MiB share while held):
    once the server has closed them, a 6-MB read of the tenant is served."""
    srv = make_server(ini={"Server": BUDGET}, env=SMALL_QUEUE)
    signed(srv, tenant).leave(timeout=30)  # the tenant's first session opens what stays open
    descriptors = open_descriptors(srv.proc.pid)
    for i in range(12):
        parts, how = LEAVING[i % len(LEAVING)][1:]
        c = signed(srv, tenant)
        c.call({"command": "status", "token": c.token}, timeout=30)
        unfinished = b'{"command":"ping","token":"' + c.token.encode() + b'","pad":"'
        for part in parts:
            if part == "room line":
                c.send_raw(numbered_query(c.token, 0, ROOM))
            else:
                c.send_raw(unfinished + b"y" * (part - len(unfinished)))
                unfinished = b""
            read_by_server(srv)
        if "room line" in parts:
            expect_numbered(c, 1)
        if how == "reset":
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.close()
        else:
            c.leave(timeout=30)
    velmar.wait_until(lambda: open_descriptors(srv.proc.pid) <= descriptors, what="the server closes them")
    with signed(srv, tenant) as c:
        reply = c.call(BIG, timeout=60)
        assert (reply["status"], reply["data"].get("count")) == ("success", 6000), reply["message"]
    assert "Requisição acima do limite de memória de respostas" not in server_log(srv)


@pytest.mark.tsan
def test_lines_sent_while_an_outside_call_is_held_are_answered_after_it_in_order(make_server, tenant):
    """While a signed-in client's lookup waits on its service, it sends a line
    of exactly a room, a line longer than what the connection reads meanwhile
    (64 KiB: the rest stays in its socket) and a line's first 300 bytes; once
    the call is answered, the rest of that line and a room-sized line. The
    call's reply comes first, then every line once, in order."""
    release = threading.Event()
    stub = SlowCep(0, release=release)
    srv = make_server(env={"VELMAR_CEP_URL": stub.url})
    try:
        with velmar.sign_in(srv, tenant) as c:
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            c.send({"command": "geral.consultarcep", "token": c.token, "data": {"cep": "01001000"}})
            velmar.wait_until(lambda: stub.started, what="the call at the service")
            third = numbered_query(c.token, 2, 700)
            c.send_raw(numbered_query(c.token, 0, ROOM))
            read_by_server(srv)
            c.send_raw(numbered_query(c.token, 1, 70 * 1024) + third[:300])
            time.sleep(0.2)  # pacing: the watch reads what it takes of them meanwhile
            release.set()
            reply = c.recv(timeout=30)
            assert (reply["status"], reply["data"]["cep"]) == ("success", "01001-000"), reply
            c.send_raw(third[300:] + numbered_query(c.token, 3, ROOM))
            expect_numbered(c, 4)
    finally:
        release.set()
        stub.close()
