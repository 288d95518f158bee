"""The line protocol: framing, limits, pings, envelope, token rule, router."""

import json
import re
import time

import pytest

import velmar
from velmar import DEMO_LOGIN, DEMO_PASSWORD

PONG = '{"status":"ok","message":"pong"}'


def envelope_keys(reply):
    return list(reply.keys())


def test_compact_ping_gets_the_fixed_pong(client):
    client.send_line('{"command":"ping"}')
    assert client.recv_line() == PONG
    client.send_line('{"Command":"PING","x":1}')  # letter case ignored
    assert client.recv_line() == PONG


@pytest.mark.parametrize("line", ['{"command": "ping"}', '{"command":"AUTH.PING"}', '{"command":"pdv.ping"}'])
def test_other_pings_get_the_envelope(client, line):
    client.send_line(line)
    raw = client.recv_line()
    reply = json.loads(raw)
    assert reply["status"] == "success" and reply["message"] == "pong" and reply["data"] == {}
    # Wire form: spaced members, fixed order, no "code" when empty.
    assert raw.startswith('{ "status" : "success", "message" : "pong", "request_id" : "", "timestamp" : "')
    assert raw.endswith('", "data" : {} }')
    assert re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", reply["timestamp"])


def test_crlf_and_lf_line_ends(client):
    client.send_raw(b'{"command":"ping"}\r\n{"command":"ping"}\n')
    assert client.recv_line() == PONG
    assert client.recv_line() == PONG


def test_replies_come_in_request_order(client, tenant):
    client.legacy_auth(tenant)
    batch = "".join(json.dumps({"command": c, "token": client.token}) + "\n"
                    for c in ["status", "xyz.listar", "ping", "abc.x", "status"])
    client.send_raw(batch)
    got = [client.recv() for _ in range(5)]
    assert [r["message"] for r in got] == ["Servidor operacional", "Módulo não encontrado: xyz", "pong",
                                           "Módulo não encontrado: abc", "Servidor operacional"]


def test_line_not_starting_with_brace_closes_without_reply(client):
    client.send_line("GET / HTTP/1.1")
    assert client.closed(timeout=3)
    assert client.recv_line(timeout=1) is None


def test_unknown_token_on_first_line_closes(client):
    client.send({"command": "status", "token": "0" * 32})
    assert client.closed(timeout=3)
    assert client.buf == b""


def test_thirty_lines_pass_and_the_31st_closes(client):
    client.send_raw(b'{"command":"ping"}\n' * 31)
    answers = [client.recv_line() for _ in range(30)]
    assert answers == [PONG] * 30
    assert client.closed(timeout=3)
    assert client.buf == b""


def test_rate_window_restarts_after_a_second(client):
    client.send_raw(b'{"command":"ping"}\n' * 30)
    assert [client.recv_line() for _ in range(30)] == [PONG] * 30
    time.sleep(1.1)  # the rate window's second runs out: a clock, no event to wait for
    client.send_raw(b'{"command":"ping"}\n' * 5)
    assert [client.recv_line() for _ in range(5)] == [PONG] * 5


def test_lines_sent_under_the_rate_while_a_slow_line_runs_are_no_burst(client, tenant):
    # 20 lines a second for 2 s while a statement holds the connection: they
    # wait in the socket and are read at once, yet the client kept the rate.
    client.legacy_auth(tenant)
    client.send({"command": "query", "token": client.token, "data": {"sql": "SELECT pg_sleep(2) AS s"}})
    for _ in range(40):
        client.send_raw(b'{"command":"ping"}\n')
        time.sleep(0.05)  # pacing: 20 lines a second
    assert client.recv(timeout=10)["status"] == "success"
    assert [client.recv_line(timeout=5) for _ in range(40)] == [PONG] * 40
    # Beyond the rate, still closed (in a rate window of its own).
    time.sleep(1.1)
    client.send_raw(b'{"command":"ping"}\n' * 31)
    assert [client.recv_line() for _ in range(30)] == [PONG] * 30
    assert client.closed(timeout=3)


def test_buffer_overflow_without_lf_closes(server):
    with server.connect() as c:
        chunk = b"{" + b"a" * (1024 * 1024)
        try:
            for _ in range(5):
                c.send_raw(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert c.closed(timeout=5)
    server.stop()
    log = next(server.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "[WARNING] Buffer overflow (sem LF) — desconectando: 127.0.0.1" in log


def test_exactly_max_buffer_passes(client):
    # 4 MiB in total with the LF last: the cap counts waiting bytes, so a
    # line of exactly that size is still processed.
    head, tail = b'{"command":"ping","pad":"', b'"}'
    body = head + b"x" * (4194303 - len(head) - len(tail)) + tail
    assert len(body) + 1 == 4194304
    client.send_raw(body + b"\n")
    assert client.recv_line(timeout=10) == PONG


def test_structured_command_needs_a_live_token(client):
    reply = client.call({"command": "cliente.listar"})
    assert (reply["status"], reply["message"], reply["request_id"]) == ("invalid_token", "Token inválido ou expirado", "")


def test_auth_exemption_is_case_sensitive(client):
    # "auth." without a token is routed (no class yet: unknown module).
    reply = client.call({"command": "auth.login"})
    assert reply["status"] != "invalid_token"
    reply = client.call({"command": "Auth.login"})
    assert (reply["status"], reply["message"]) == ("invalid_token", "Token inválido ou expirado")


def test_status_module_and_unknown_module(client, tenant):
    client.legacy_auth(tenant)
    for cmd in ("status.qualquer", "STATUS.x"):
        reply = client.call({"command": cmd})
        assert reply["status"] == "success" and reply["message"] == "Servidor operacional"
        assert list(reply["data"].keys()) == ["active_sessions", "uptime_minutes", "server_time"]
        assert reply["data"]["active_sessions"] >= 1
    reply = client.call({"command": "Xyz.listar"})
    assert (reply["status"], reply["message"], reply["data"]) == ("invalid_command", "Módulo não encontrado: Xyz", {})


def test_broken_json_and_non_object_json(client):
    client.send_line('{"command": "status",')
    reply = client.recv()
    assert reply["status"] == "error" and reply["message"].startswith("Erro ao processar: ")
    # The connection stays open.
    client.send_line('{"command":"ping"}')
    assert client.recv_line() == PONG


@pytest.mark.parametrize("data", [None, "texto", 5])
def test_structured_data_must_be_an_object(client, tenant, data):
    client.legacy_auth(tenant)
    reply = client.call({"command": "status.x", "data": data})
    assert reply["status"] == "error" and reply["message"].startswith("Erro ao processar: ")


# The time a connection has to present a live token in the tests below
# (TokenDeadlineSeconds; 15 by default).
DEADLINE = 8


def deadline_server(make_server):
    server = make_server(ini={"Server": {"TokenDeadlineSeconds": DEADLINE}})
    assert f"[Config] TokenDeadlineSeconds: {DEADLINE}\n" in server.stdout_text()
    return server


def test_unauthenticated_connection_closed_after_idle(make_server):
    server = deadline_server(make_server)
    with server.connect(timeout=30) as c:
        start = time.monotonic()
        assert c.closed(timeout=DEADLINE + 10)
        assert DEADLINE - 2 <= time.monotonic() - start <= DEADLINE + 7


def test_line_after_auth_deadline_closes(make_server, tenant):
    server = deadline_server(make_server)
    # Points on the deadline's clock, counted from the connect itself.
    accepted = time.monotonic()
    with server.connect(timeout=30) as c:
        # A line without token keeps the connection unauthenticated and open.
        reply = c.call({"command": "auth", "data": {}})
        assert reply["message"] == "Credenciais incompletas"
        time.sleep(max(0.0, accepted + DEADLINE - 4 - time.monotonic()))
        c.send_line('{"command": "ping"}')  # resets the idle timer, still within the deadline
        assert c.recv()["message"] == "pong"
        time.sleep(max(0.0, accepted + DEADLINE + 1 - time.monotonic()))
        c.send_line('{"command": "ping"}')  # past the deadline
        assert c.closed(timeout=3)
        assert c.buf == b""


def sign_in_by(c, tenant, command):
    """Signs `c` in by the legacy "auth", or by "auth.login"/"auth.pdvlogin" alone; no further line."""
    if command == "auth":
        return c.legacy_auth(tenant)
    r = c.call({"command": command, "data": {"login": DEMO_LOGIN, "senha": DEMO_PASSWORD, "empresa_cod": 1,
                                             "dbuser": tenant["role"], "dbname": tenant["db"]}})
    assert r["status"] == "success", r
    c.token = r["data"]["token"]
    return c.token


SIGN_INS = ["auth", "auth.login", "auth.pdvlogin"]


def test_only_a_presented_token_lifts_the_token_deadline(make_server, tenant):
    """A connection that signed in but never sent a line carrying its token is
    closed at the token deadline after accept like any connection without a
    token; one that presented it is served however long it waits."""
    server = deadline_server(make_server)
    silent, presented = {}, {}
    try:
        for command in SIGN_INS:
            for group in (silent, presented):
                c = server.connect(timeout=30)
                c.accepted = time.monotonic()
                group[command] = c
                sign_in_by(c, tenant, command)
            assert presented[command].call({"command": "status"})["status"] == "success"
        time.sleep(max(0.0, silent["auth"].accepted + DEADLINE - 3 - time.monotonic()))  # a point on its clock
        for command in SIGN_INS:
            assert not silent[command].closed(timeout=0.05), command
        for command in SIGN_INS:
            c = silent[command]
            assert c.closed(timeout=max(0.0, c.accepted + DEADLINE + 4 - time.monotonic())), command
            assert time.monotonic() - c.accepted >= DEADLINE - 1, command
        for command in SIGN_INS:
            assert not presented[command].closed(timeout=0.05), command
            assert presented[command].call({"command": "status"})["status"] == "success", command
    finally:
        for c in (*silent.values(), *presented.values()):
            c.close()


@pytest.mark.tsan
def test_a_room_of_half_the_slots_for_connections_without_a_token(make_server, tenant):
    from limits_helpers import answers_ping, client_from
    server = make_server(ini={"Server": {"MaxClients": 100}})
    signed = server.connect()
    signed.legacy_auth(tenant)
    assert signed.call({"command": "status"})["status"] == "success"
    clients = [client_from(server, f"127.0.0.{2 + i // 10}") for i in range(50)]
    newcomers = []
    try:
        # Fifty token-less places, with no limit per address: all served.
        assert all(answers_ping(c, 5) for c in clients)
        # Ten more from a new address of the same network block: each served
        # at once, past the full room as the first to go, since a calm
        # connection of its block keeps its place for a sign-in's time; so
        # each newcomer gives up only the one before it, and the fifty stay.
        for _ in range(10):
            newcomers.append(client_from(server, "127.0.0.9"))
            assert answers_ping(newcomers[-1], 5)
        stayed = [not c.closed(timeout=0.02) for c in clients + newcomers[-1:]]
        assert all(stayed), str([i for i, x in enumerate(stayed) if not x])
        assert all(c.closed(timeout=velmar.EVENT_WAIT) for c in newcomers[:-1])
        # The signed-in room is apart: a live token is served at once.
        with server.connect() as c:
            assert c.call({"command": "status", "token": signed.token})["status"] == "success"
    finally:
        for c in clients + newcomers + [signed]:
            c.close()
