"""Hostile input over the wire: lines cut anywhere across reads, limits at
their exact edges, malformed lines, and memory after many abusive
connections. Plain framing and single-limit cases live in test_core_protocol."""

import json
import random
import socket
import time

import pytest

import velmar
from velmar import Client
from limits_helpers import resident_kib  # noqa: F401

PONG = '{"status":"ok","message":"pong"}'


def send_in_pieces(client, data, rng, max_piece=40, pause=0.002):
    """Writes `data` cut at random byte offsets, one send per piece, pausing so
    the server sees most pieces as reads of their own."""
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pos = 0
    while pos < len(data):
        n = rng.randint(1, max_piece)
        client.send_raw(data[pos:pos + n])
        pos += n
        time.sleep(pause)  # pacing: the pieces reach the server in reads of their own


def batch(token, rng, size):
    """A mixed batch and, per line, a check of its reply."""
    lines, checks = [], []
    for i in range(size):
        kind = rng.choice(["task", "task", "pong", "spaced_ping", "status"])
        end = rng.choice([b"\n", b"\r\n"])
        if kind == "task":
            # Multi-byte characters, so cuts also fall inside UTF-8 sequences.
            name = f"t-{i}-ação-€-{rng.randint(0, 10**6)}"
            body = json.dumps({"command": "task", "token": token, "data": {"task_name": name}}, ensure_ascii=False)
            checks.append(("task", name))
        elif kind == "pong":
            body = '{"command":"ping"}'
            checks.append(("pong", None))
        elif kind == "spaced_ping":
            body = '{"command": "ping"}'
            checks.append(("envelope_pong", None))
        else:
            body = json.dumps({"command": "status", "token": token})
            checks.append(("status", None))
        lines.append(body.encode("utf-8") + end)
    return b"".join(lines), checks


def assert_reply(raw, check):
    kind, expected = check
    if kind == "pong":
        assert raw == PONG
        return
    reply = json.loads(raw)
    if kind == "task":
        assert (reply["status"], reply["message"]) == ("success", "Tarefa agendada com sucesso")
        assert (reply["data"]["task_name"], reply["data"]["schedule"]) == (expected, "now")
    elif kind == "envelope_pong":
        assert (reply["status"], reply["message"], reply["data"]) == ("success", "pong", {})
    else:
        assert (reply["status"], reply["message"]) == ("success", "Servidor operacional")


@pytest.mark.parametrize("seed,max_piece", [(1, 3), (2, 17), (3, 64), (4, 200), (5, 1)])
def test_random_cuts_are_reassembled_and_answered_once_in_order(server, tenant, seed, max_piece):
    rng = random.Random(seed)
    with server.connect() as c:
        c.legacy_auth(tenant)
        # 28 lines plus the "auth" stay inside one rate window of 30.
        data, checks = batch(c.token, rng, 28)
        send_in_pieces(c, data, rng, max_piece=max_piece, pause=0.002 if max_piece > 1 else 0.0005)
        for check in checks:
            assert_reply(c.recv_line(timeout=10), check)
        # Each line answered once: nothing further arrives, the connection stays open.
        assert not c.closed(timeout=0.5)
        assert c.buf == b""


def test_cr_and_lf_in_separate_reads(server, tenant):
    with server.connect() as c:
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for piece in (b'{"command":"ping"}\r', b"\n", b'{"command":', b'"ping"}\r', b"\n"):
            c.send_raw(piece)
            time.sleep(0.05)  # pacing: each piece in a read of its own
        assert [c.recv_line(), c.recv_line()] == [PONG, PONG]
        # A CR not directly before the LF stays in the line: the marker no
        # longer matches, so the processor answers with the envelope.
        c.send_raw(b'{"command":"ping"\r}\n')
        assert json.loads(c.recv_line())["message"] == "pong"


def test_one_byte_over_the_buffer_cap_closes_without_reply(server):
    # 4 MiB + 1 waiting bytes close the connection even though the last one is
    # the LF: the cap counts the buffer before any line is taken out of it.
    head, tail = b'{"command":"ping","pad":"', b'"}'
    body = head + b"x" * (4194304 - len(head) - len(tail)) + tail
    assert len(body) + 1 == 4194305
    with server.connect(timeout=10) as c:
        try:
            c.send_raw(body + b"\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert c.closed(timeout=10)
        assert c.buf == b""
    with server.connect() as c:  # the server goes on
        c.send_line('{"command":"ping"}')
        assert c.recv_line() == PONG


# The line rate counts within a second: the lines must reach the server
# within one, so the test runs in the serial pass, not beside other workers.
@pytest.mark.serial
def test_empty_lines_do_not_count_towards_the_rate_window(client):
    rng = random.Random(7)
    data = b"".join(b'{"command":"ping"}\n' + b"\n" * rng.randint(0, 3) + b"\r\n" * rng.randint(0, 1)
                    for _ in range(30))
    send_in_pieces(client, data, rng, max_piece=50)
    assert [client.recv_line() for _ in range(30)] == [PONG] * 30
    client.send_line('{"command":"ping"}')  # the 31st within the window
    assert client.closed(timeout=3)
    assert client.buf == b""


DEEP = 100000

HOSTILE = [
    # (id, line bytes, expected status, message prefix)
    ("deep_nesting", b'{"command":"status","data":' + b"[" * DEEP + b"]" * DEEP + b"}", "error", "Erro ao processar: "),
    ("invalid_utf8", b'{"command":"ping\xff\xfe"}', "error", "Erro ao processar: "),
    ("nul_byte", b'{"command":"st\x00atus"}', "error", "Erro ao processar: "),
    # A NUL in any text is refused before the token is even looked at.
    ("escaped_nul", b'{"command":"task","data":{"task_name":"a\\u0000b"}}', "error",
     "Erro ao processar: caractere nulo não permitido"),
    # An out-of-range number still parses; the port then reads as its default.
    ("number_overflow", b'{"command":"auth","data":{"porta_db":1e999999}}', "error", "Credenciais incompletas"),
    # The ping marker anywhere in the line wins, before any parsing.
    ("duplicate_keys", b'{"command":"status","command":"ping"}', "ok", "pong"),
    ("truncated", b'{"command":"status","data":{"a":"', "error", "Erro ao processar: "),
    ("array_only", b"{}" + b"[1,2]", "error", "Erro ao processar: "),
    ("big_string", b'{"command":"x.y","data":{"s":"' + b"z" * (3 * 1024 * 1024) + b'"}}', "invalid_token",
     "Token inválido ou expirado"),
    ("lone_surrogate", b'{"command":"task","data":{"task_name":"\\ud800"}}', "error", "Erro ao processar: "),
]


@pytest.mark.parametrize("line,status,prefix", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_line_gets_one_reply_and_the_connection_goes_on(client, line, status, prefix):
    client.send_raw(line + b"\n")
    reply = client.recv(timeout=15)
    assert reply["status"] == status and reply["message"].startswith(prefix), reply
    client.send_line('{"command":"ping"}')
    assert client.recv_line() == PONG


def abuse_round(srv, conns=60):
    """Many connections at once, each leaving a large unfinished line behind,
    some of them going over the cap, then all of them gone."""
    held = []
    for i in range(conns):
        c = srv.connect(timeout=10)
        try:
            c.send_raw(b'{"command":"status","pad":"' + b"y" * (256 * 1024 if i % 10 else 4200 * 1024))
        except (BrokenPipeError, ConnectionResetError):
            pass
        held.append(c)
    # No event tells the server read them all: a slow read makes the round
    # lighter, never red.
    time.sleep(0.5)
    for c in held:
        c.close()
    # Every connection has left the server once a new one is served.
    deadline = time.monotonic() + velmar.EVENT_WAIT
    while True:
        with srv.connect() as c:
            c.send_line('{"command":"ping"}')
            if c.recv_line() == PONG:
                break
        assert time.monotonic() < deadline
    time.sleep(1.0)  # the allocator gives freed blocks back: no event to wait for


# Measures memory: in the serial pass.
@pytest.mark.memory
def test_memory_returns_to_its_level_after_abusive_connections(make_server):
    # A small quarantine, so the sanitizer build returns freed blocks soon
    # enough for the resident size to mean something.
    srv = make_server(env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=4:abort_on_error=0"})
    abuse_round(srv)  # first round: allocator pools and thread caches settle
    settled = resident_kib(srv.proc.pid)
    for _ in range(3):
        abuse_round(srv)
    after = resident_kib(srv.proc.pid)
    # Three rounds moved ~60 MiB each through the read buffers; what stays
    # must be allocator slack, not a per-connection leak.
    assert after - settled < 16 * 1024, (settled, after)
    assert srv.running()


# Reads nothing for a fixed time against the write deadline: in the serial pass.
@pytest.mark.serial
def test_peer_that_stops_reading_is_dropped_at_the_write_deadline(make_server, tenant):
    server = make_server(ini={"Server": {"WriteStallSeconds": 5}})
    # A small receive window, so the reply below outgrows what the kernel
    # buffers hold while this peer reads nothing.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", server.port))
    stalled = Client.__new__(Client)
    stalled.sock, stalled.buf, stalled.token = sock, b"", None
    stalled.legacy_auth(tenant)
    rows, width = 160, 65536
    stalled.send({"command": "query", "token": stalled.token,
                  "data": {"sql": f"SELECT repeat('x', {width}) AS v FROM generate_series(1, {rows})"}})
    # The stalled write holds no worker: others are served meanwhile (a
    # slow start of the reply makes this check weaker, never red).
    time.sleep(1)
    with server.connect() as other:
        other.send_line('{"command":"ping"}')
        assert other.recv_line() == PONG
    time.sleep(6.5)  # past the 5 s write deadline: read nothing before it
    sock.settimeout(velmar.EVENT_WAIT)
    got, ended = len(stalled.buf), False
    while not ended:
        try:
            chunk = sock.recv(1 << 20)
        except ConnectionResetError:
            ended = True
        except socket.timeout:
            break
        else:
            ended = not chunk
            got += len(chunk)
    sock.close()
    # The server ended the connection with the reply cut short.
    assert ended
    assert 0 < got < rows * width
