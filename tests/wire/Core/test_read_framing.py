"""How lines are cut out of what the socket brings: a connection reads into
its thread's buffer and keeps only the line still under way, so every way a
client's bytes may arrive (a line in parts, several lines in one read, a
line and the start of the next) must give the same lines, in order, and a
peer that vanishes mid-line must leave nothing counted behind.

Each split waits until the server has read the first part (its socket's
receive queue is empty), so the parts arrive in reads of their own."""

import json
import socket
import time

import pytest

import velmar
from limits_helpers import (BUDGET, PONG, SMALL_QUEUE, client_from, open_descriptors, server_log, signed,  # noqa: F401
                            unread)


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


@pytest.mark.serial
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
