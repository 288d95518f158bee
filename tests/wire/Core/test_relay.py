"""The relay tunnel: clients reaching the server through a relay it dials out to.

A stub relay on 127.0.0.1 plays the relay service: it takes the agent's
REGISTER, announces sessions on the control connection and hands each joined
session connection to the test as an ordinary line client.
"""

import time

import pytest

import velmar
from limits_helpers import EMPRESA, StubRelay, read_line, relay, relay_ini, token  # noqa: F401

PONG = '{"status":"ok","message":"pong"}'


@pytest.fixture
def relayed_server(make_server, relay, token):
    srv = make_server(ini=relay_ini(relay, token))
    relay.accept_control()
    return srv


def wait_for_stdout(server, text, timeout=velmar.EVENT_WAIT):
    deadline = time.monotonic() + timeout
    while text not in server.stdout_text():
        assert time.monotonic() < deadline, f"{text!r} not printed:\n{server.stdout_text()}"
        time.sleep(0.05)


def test_registers_and_never_shows_the_token(relayed_server, relay, token):
    assert relay.register_line == f"REGISTER empresa_id={EMPRESA} token={token}"
    wait_for_stdout(relayed_server, "[Relay] Registrado com sucesso — aguardando sessoes...\n")
    relay.control.sendall(b"PING\r\n")
    line, relay.control_buf = read_line(relay.control, relay.control_buf)
    assert line == "PONG"
    relayed_server.stop()
    assert token not in relayed_server.stdout_text() + relayed_server.stderr_text()
    for log in relayed_server.logs_dir.glob("*.log"):
        assert token not in log.read_text(encoding="utf-8", errors="replace"), log.name


def test_relayed_ping_gets_the_compact_pong(relayed_server, relay):
    c = relay.open_session("abc")
    c.send_line('{"command":"ping"}')
    assert c.recv_line() == PONG
    c.send_raw(b'{"command":"ping"}\r\n{"Command":"PING"}\n')
    assert [c.recv_line(), c.recv_line()] == [PONG, PONG]


def test_relayed_legacy_auth_and_query(relayed_server, relay, tenant):
    c = relay.open_session()
    c.legacy_auth(tenant)
    reply = c.call({"command": "query", "data": {"sql": "SELECT 1 AS one"}})
    assert reply["status"] == "success", reply


def test_relayed_client_obeys_the_line_rate(relayed_server, relay):
    c = relay.open_session()
    c.send_raw(b'{"command":"ping"}\n' * 31)
    assert [c.recv_line() for _ in range(30)] == [PONG] * 30
    # The server drops the local connection; the agent ends the relay side.
    assert c.closed(timeout=3)
    assert c.buf == b""


def test_relayed_client_obeys_the_auth_deadline(relayed_server, relay):
    c = relay.open_session()
    start = time.monotonic()
    assert c.closed(timeout=25)
    assert 13 <= time.monotonic() - start <= 22


def test_closing_the_relayed_client_ends_its_session(relayed_server, relay, tenant):
    c = relay.open_session()
    token = c.legacy_auth(tenant)
    assert c.call({"command": "status"})["status"] == "success"  # binds the token to the relayed connection
    c.close()
    deadline = time.monotonic() + velmar.EVENT_WAIT
    while True:
        with relayed_server.connect() as probe:
            probe.send({"command": "status.x", "token": token})
            if probe.closed(timeout=1) and probe.buf == b"":
                break
        assert time.monotonic() < deadline, "token still valid after the relayed client left"
        time.sleep(0.1)


def test_sessions_survive_a_control_reconnect(relayed_server, relay):
    c = relay.open_session()
    relay.control.close()  # the agent reconnects after its 10 s wait
    c.send_line('{"command":"ping"}')
    assert c.recv_line() == PONG
    wait_for_stdout(relayed_server, "[Relay] Erro: ")
    assert "— reconectando em 10s" in relayed_server.stdout_text()


def test_refused_registration_is_printed_and_stop_is_prompt(make_server, token):
    relay = StubRelay(register_answer="ERR empresa bloqueada")
    try:
        srv = make_server(ini=relay_ini(relay, token))
        relay.accept_control()
        wait_for_stdout(srv, "[Relay] Registro rejeitado: ERR empresa bloqueada\n")
        out = srv.stdout_text()
        assert "[Relay] Resposta: ERR empresa bloqueada\n" in out
        assert "[Relay] Registrado" not in out
        # The agent now waits 10 s before the next REGISTER; stopping must not.
        start = time.monotonic()
        assert srv.stop() == 0
        assert time.monotonic() - start < 5
    finally:
        relay.close()


def test_unreachable_relay_is_printed_and_the_server_serves(make_server, token):
    relay = StubRelay()
    relay.close()  # nothing listens on its port any more
    srv = make_server(ini=relay_ini(relay, token))
    wait_for_stdout(srv, "[Relay] Erro: ")
    assert (f"[Relay] Erro: Falha ao conectar a 127.0.0.1:{relay.port}: Connection refused"
            " — reconectando em 10s\n") in srv.stdout_text()
    with srv.connect() as c:
        c.send_line('{"command":"ping"}')
        assert c.recv_line() == PONG
