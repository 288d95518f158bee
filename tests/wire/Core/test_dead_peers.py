"""Peers that stop answering: a terminal that vanishes without a word (power
lost, a network gone) gives its place back within about KeepAliveSeconds +
three probes KeepAliveIntervalSeconds apart, found by TCP keep-alive; a reply the peer takes nothing of for
WriteStallSeconds closes the connection, while a slow reader that keeps
reading gets the whole reply however long it takes.

The vanished terminals are real: they connect from a network namespace whose
link is then taken down (vanish_net.py)."""

import secrets
import socket
import time

import pytest

import velmar
from limits_helpers import StubRelay, USER_CAP, pdv_sign_in, presents, refused, relay_ini  # noqa: F401
from vanish_net import VanishingNet

ADMIN = {"login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD, "empresa_cod": velmar.DEMO_EMPRESA}
KEEPALIVE = 2  # seconds of silence before the first probe, in these tests
INTERVAL = 2  # seconds between the unanswered probes (three of them)


def server_log(srv):
    return next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")


def test_a_vanished_terminal_gives_its_place_back(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UserMaxClients": 2, "KeepAliveSeconds": KEEPALIVE,
                                                                    "KeepAliveIntervalSeconds": INTERVAL}})
    assert f"[Config] KeepAliveSeconds: {KEEPALIVE} | WriteStallSeconds: 30\n" in srv.stdout_text()
    assert f"[Config] KeepAliveIntervalSeconds: {INTERVAL}\n" in srv.stdout_text()
    held = []
    with VanishingNet() as net:
        try:
            # The user's two places, held by two terminals of the namespace.
            for _ in range(2):
                t = net.client(srv)
                r = t.call({"command": "auth.pdvlogin",
                            "data": dict(ADMIN, dbuser=fresh_tenant["role"], dbname=fresh_tenant["db"])})
                assert r["status"] == "success", r
                t.token = r["data"]["token"]
                assert t.call({"command": "status"})["status"] == "success"
                held.append(t)
            net.vanish()
            vanished = time.monotonic()
            served = place_back_after(srv, fresh_tenant, 2, vanished, held)
            print(f"\nKeepAliveSeconds {KEEPALIVE}: the vanished terminals' places came back after {served} s")
        finally:
            for c in held:
                c.close()


def place_back_after(srv, tenant, cap, vanished, held):
    """The same user at another station: refused while the vanished
    terminals hold the user's `cap` places, served once their sockets fail.
    Returns the seconds from `vanished` until served."""
    station = pdv_sign_in(srv, tenant)
    held.append(station)
    c, reply = presents(srv, station.token)
    held.append(c)
    refused(reply, USER_CAP.format(cap))
    served = None
    while served is None and time.monotonic() - vanished < KEEPALIVE + 3 * INTERVAL + 60:
        time.sleep(0.5)
        c, reply = presents(srv, station.token)
        held.append(c)
        if reply and reply["status"] == "success":
            served = time.monotonic() - vanished
    assert served is not None, "the vanished terminals kept their places"
    # KeepAliveSeconds + the three unanswered probes, and room for a busy
    # machine's sign-ins between the polls.
    assert served < KEEPALIVE + 3 * INTERVAL + 15, served
    return served


def test_a_relayed_terminal_whose_network_vanishes_gives_its_place_back(make_server, fresh_tenant):
    # The relay service sits in the namespace: when its network goes, the
    # agent's socket to it hears nothing more, while its connection to our
    # own port stays alive on the loopback.
    with VanishingNet() as net:
        listener = net.socket()
        listener.bind((net.client_address, 0))
        listener.listen(8)
        relay = StubRelay(listener=listener)
        held = []
        try:
            srv = make_server(for_tenant=fresh_tenant,
                              ini=dict(relay_ini(relay, "relay-" + secrets.token_hex(8)),
                                       Server={"UserMaxClients": 1, "KeepAliveSeconds": KEEPALIVE,
                                               "KeepAliveIntervalSeconds": INTERVAL}))
            relay.accept_control()
            t = relay.open_session()
            r = t.call({"command": "auth.pdvlogin",
                        "data": dict(ADMIN, dbuser=fresh_tenant["role"], dbname=fresh_tenant["db"])})
            assert r["status"] == "success", r
            t.token = r["data"]["token"]
            assert t.call({"command": "status"})["status"] == "success"
            net.vanish()
            served = place_back_after(srv, fresh_tenant, 1, time.monotonic(), held)
            print(f"\nKeepAliveSeconds {KEEPALIVE}: the relayed terminal's place came back after {served} s")
        finally:
            for c in held:
                c.close()
            relay.close()


# --- replies the peer reads slowly, or not at all -------------------------------------

STALL = 2  # WriteStallSeconds in these tests
ROWS = 12000  # about 12 MB of reply: far more than both socket buffers hold


def big_query(c):
    c.send({"command": "query", "token": c.token,
            "data": {"sql": f"SELECT repeat('x', 1000) AS t FROM generate_series(1, {ROWS})"}})


def slow_client(srv, rcvbuf=32 * 1024):
    """A client with a small receive buffer, so the server's write waits on its reading."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect((srv.host, srv.port))
    c = velmar.Client.__new__(velmar.Client)
    c.sock, c.buf, c.token = s, b"", None
    return c


def read_at(c, rate, until_line_end=True, seconds=None):
    """Reads at about `rate` bytes a second until the reply line ends (or for
    `seconds`); returns (bytes read, whether the server closed)."""
    got, chunk, t0 = 0, max(1024, int(rate / 20)), time.monotonic()
    c.sock.settimeout(10)
    while seconds is None or time.monotonic() - t0 < seconds:
        try:
            data = c.sock.recv(chunk)
        except (ConnectionResetError, BrokenPipeError):
            return got, True
        if not data:
            return got, True
        got += len(data)
        if until_line_end and data.endswith(b"\n"):
            return got, False
        time.sleep(max(0.0, got / rate - (time.monotonic() - t0)))  # pacing: the reader's rate
    return got, False


@pytest.mark.serial
def test_a_slow_reader_gets_the_whole_reply_and_one_that_stops_is_closed(make_server, tenant):
    srv = make_server(ini={"Server": {"WriteStallSeconds": STALL}})
    assert f"| WriteStallSeconds: {STALL}\n" in srv.stdout_text()
    slow = slow_client(srv)
    stopped = slow_client(srv)
    try:
        slow.legacy_auth(tenant)
        stopped.legacy_auth(tenant)
        # A steady reader at 1.5 MB/s: about 8 s for the reply, four times
        # the stall time (and before, cut 5 s after the reply began).
        big_query(slow)
        t0 = time.monotonic()
        got, closed = read_at(slow, 1.5e6)
        took = time.monotonic() - t0
        print(f"\na reader at 1.5 MB/s: {got} bytes in {took:.1f} s, closed: {closed}")
        assert not closed and got > ROWS * 1000, (got, closed)
        assert took > 3 * STALL, took
        assert slow.call({"command": "status"})["status"] == "success"
        # A reader that stops after a little: closed once the write made no
        # progress for the stall time, while the slow reader stays.
        big_query(stopped)
        read_at(stopped, 1e6, until_line_end=False, seconds=0.5)
        stop = time.monotonic()
        deadline = stop + STALL + 5
        while "Resposta sem leitura" not in server_log(srv) and time.monotonic() < deadline:
            time.sleep(0.1)
        closed_after = time.monotonic() - stop
        assert f"[WARNING] Resposta sem leitura há {STALL} s — desconectando: 127.0.0.1" in server_log(srv)
        assert STALL - 0.5 <= closed_after < STALL + 5, closed_after
        got, closed = read_at(stopped, 50e6, seconds=5)
        assert closed and got < ROWS * 1000, (got, closed)
        assert slow.call({"command": "status"})["status"] == "success"
    finally:
        slow.close()
        stopped.close()


@pytest.mark.serial
def test_a_reader_at_8_kib_a_second_is_not_cut_and_one_taking_nothing_is(make_server, tenant):
    # At 8 KiB a second the socket's room for the next write frees only every
    # few minutes, while the peer's TCP acknowledges what it reads every few
    # seconds (about every 3 s with this receive buffer): that is progress.
    stall = 6
    srv = make_server(ini={"Server": {"WriteStallSeconds": stall}})
    slow = slow_client(srv, rcvbuf=16 * 1024)
    stopped = slow_client(srv, rcvbuf=16 * 1024)
    try:
        slow.legacy_auth(tenant)
        stopped.legacy_auth(tenant)
        big_query(slow)
        big_query(stopped)
        # Three times the stall time reading at 8 KiB a second (before, cut
        # after the stall time), beside a peer that takes nothing.
        got, closed = read_at(slow, 8192, until_line_end=False, seconds=3 * stall)
        print(f"\na reader at 8 KiB/s: {got} bytes in {3 * stall} s, closed: {closed}")
        assert not closed, got
        rest, closed = read_at(slow, 50e6)
        assert not closed and got + rest > ROWS * 1000, (got, rest)
        assert slow.call({"command": "status"})["status"] == "success"
        got, closed = read_at(stopped, 50e6, seconds=5)
        assert closed and got < ROWS * 1000, (got, closed)
        assert f"[WARNING] Resposta sem leitura há {stall} s — desconectando: 127.0.0.1" in server_log(srv)
    finally:
        slow.close()
        stopped.close()
