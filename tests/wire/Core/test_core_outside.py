"""No tenant stalls the others: outside calls run off the request workers,
the pool connects without holding its lock, the pool has a cap, and slow or
unfinished lines cannot hold a connection slot.

Timing bounds: the stalls these tests guard against last seconds (a slow
service holds both request workers for its whole answer time). Latencies are
measured over hundreds of requests and compared with a bound of 50 ms, or
three times the quiet figure of the same run when the (shared, sanitizer)
machine is slower than that; they run in the serial pass."""

import json
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

import velmar
from conftest import _sign_in
from lookup_fixtures import JsonGetService
from limits_helpers import PACE, QUIET_LINES, SlowCep, bound, half_closed, p99, sign_in_line, timed_calls  # noqa: F401


@pytest.fixture
def slow_cep():
    stubs = []

    def make(delay):
        s = SlowCep(delay)
        stubs.append(s)
        return s

    yield make
    for s in stubs:
        s.close()


def cep_env(stub):
    return {"VELMAR_CEP_URL": stub.url}


def lookup(client, cep):
    client.send({"command": "geral.consultarcep", "token": client.token, "data": {"cep": cep}})


@pytest.mark.serial
def test_slow_lookups_leave_other_clients_served(make_server, fresh_tenant, slow_cep):
    # The four lookups wait on the service for the whole measured window
    # (about 150 lines); before, they held both request workers for it.
    window = 8
    stub = slow_cep(window + 2)
    srv = make_server(for_tenant=fresh_tenant, env=cep_env(stub))
    other = _sign_in(srv, fresh_tenant)
    callers = [_sign_in(srv, fresh_tenant) for _ in range(4)]
    try:
        quiet = timed_calls(other, QUIET_LINES, 3)
        ceps = [f"0100100{i}" for i in range(4)]
        for c, cep in zip(callers, ceps):
            lookup(c, cep)
        started = time.monotonic()
        busy = timed_calls(other, QUIET_LINES, window)
        assert len(stub.started) == 4  # all four really waited on the service meanwhile
        assert p99(busy) < bound(quiet), (p99(busy), p99(quiet))
        for c, cep in zip(callers, ceps):
            r = c.recv(timeout=30)
            assert (r["status"], r["message"]) == ("success", "CEP encontrado"), r
            assert r["data"]["cep"] == cep[:5] + "-" + cep[5:] and r["data"]["logradouro"] == "Rua " + cep
        assert time.monotonic() - started >= window
    finally:
        for c in callers + [other]:
            c.close()


@pytest.mark.tsan
def test_replies_keep_request_order_on_one_connection(make_server, fresh_tenant, slow_cep):
    stub = slow_cep(2)
    srv = make_server(for_tenant=fresh_tenant, env=cep_env(stub))
    c = _sign_in(srv, fresh_tenant)
    try:
        lines = [
            {"command": "geral.consultarcep", "token": c.token, "data": {"cep": "01001000"}},
            {"command": "ping"},
            {"command": "geral.consultarcep", "token": c.token, "data": {"cep": "02002000"}},
            {"command": "auth.ping", "token": c.token},
        ]
        c.send_raw("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines))
        first = c.recv(timeout=30)
        assert (first["status"], first["data"]["cep"]) == ("success", "01001-000")
        assert c.recv_line(timeout=5) == '{"status":"ok","message":"pong"}'
        third = c.recv(timeout=30)
        assert (third["status"], third["data"]["cep"]) == ("success", "02002-000")
        assert (c.recv(timeout=5)["message"]) == "pong"
        assert stub.started == ["/ws/01001000/json/", "/ws/02002000/json/"]
    finally:
        c.close()


@pytest.mark.tsan
def test_queued_calls_wait_for_a_free_outside_thread(make_server, fresh_tenant, slow_cep):
    stub = slow_cep(2)
    srv = make_server(for_tenant=fresh_tenant, env=cep_env(stub), ini={"Server": {"OutsideWorkers": 1}})
    assert "[Config] OutsideWorkers: 1\n" in srv.stdout_text()
    assert "[Config] MaxConnections: max_connections do PostgreSQL - 10\n" in srv.stdout_text()
    a, b = _sign_in(srv, fresh_tenant), _sign_in(srv, fresh_tenant)
    try:
        t0 = time.monotonic()
        lookup(a, "01001000")
        lookup(b, "02002000")
        assert a.recv(timeout=30)["status"] == "success"
        assert b.recv(timeout=30)["status"] == "success"
        assert time.monotonic() - t0 >= 3.8  # one after the other, none refused
    finally:
        a.close()
        b.close()


CALL_SECONDS = 8


@pytest.mark.tsan
@pytest.mark.parametrize("how", ["reset", "close"])
def test_client_leaving_during_its_outside_call(make_server, fresh_tenant, slow_cep, pg, how):
    """A reset ends the session at once; a close is an end of input like a
    shell client's, so the session ends once the call's reply went out."""
    # The call takes long enough that a slow machine still ends a reset
    # session well before it comes back.
    stub = slow_cep(CALL_SECONDS)
    srv = make_server(for_tenant=fresh_tenant, env=cep_env(stub))
    c = _sign_in(srv, fresh_tenant)
    token = c.token
    lookup(c, "01001000")
    velmar.wait_until(lambda: stub.started, what="the call at the service")
    called = time.monotonic()
    if how == "reset":
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()

    def session_ended():
        with srv.connect() as probe:
            probe.send({"command": "ping", "token": token})
            return probe.closed(timeout=1)

    if how == "reset":
        # The session ended with its connection, before the call came back.
        velmar.wait_until(session_ended, timeout=CALL_SECONDS - 2, what="the session's end")
        assert time.monotonic() < called + CALL_SECONDS
    velmar.wait_until(session_ended, timeout=CALL_SECONDS + velmar.EVENT_WAIT, what="the session's end")
    assert backends(pg, fresh_tenant["db"]) == 0
    assert srv.running()


@pytest.mark.tsan
def test_end_of_input_answers_every_line_received_in_order(make_server, fresh_tenant, slow_cep):
    """Outside calls and inline lines behind them are all answered after the
    client shut its side, then the connection closes and the session ends."""
    stub = slow_cep(1)
    srv = make_server(for_tenant=fresh_tenant, env=cep_env(stub))
    c = _sign_in(srv, fresh_tenant)
    try:
        lines = [
            {"command": "geral.consultarcep", "token": c.token, "data": {"cep": "01001000"}},
            {"command": "ping"},
            {"command": "und.listar", "token": c.token, "data": {}},
            {"command": "geral.consultarcep", "token": c.token, "data": {"cep": "02002000"}},
            {"command": "auth.ping", "token": c.token},
        ]
        replies = half_closed(c, lines)
        assert [r["status"] for r in replies] == ["success", "ok", "success", "success", "success"], replies
        assert [replies[0]["data"]["cep"], replies[3]["data"]["cep"]] == ["01001-000", "02002-000"]
        assert replies[4]["message"] == "pong"
        assert stub.started == ["/ws/01001000/json/", "/ws/02002000/json/"]
    finally:
        c.close()
    with srv.connect() as probe:  # the session ended with the connection
        probe.send({"command": "ping", "token": c.token})
        assert probe.closed(timeout=5)


@pytest.mark.parametrize("command", ["auth", "auth.login", "auth.pdvlogin"])
def test_sign_in_line_of_a_half_closed_client_is_answered(make_server, fresh_tenant, command):
    srv = make_server(for_tenant=fresh_tenant)
    with srv.connect() as c:
        replies = half_closed(c, [sign_in_line(fresh_tenant, command), {"command": "ping"}])
    assert [r["status"] for r in replies] == ["success", "ok"], replies
    assert replies[0]["data"]["token"]


@pytest.mark.skipif(not shutil.which("nc"), reason="nc not installed")
def test_printed_login_line_works_through_nc(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant)
    line = json.dumps(sign_in_line(fresh_tenant, "auth"), separators=(",", ":")) + "\n"
    # As ./run.sh says to paste it, with more time to wait on a loaded machine:
    # nc shuts its sending side at the end of its input.
    out = subprocess.run(["nc", "-q", "5", "127.0.0.1", str(srv.port)], input=line.encode(), capture_output=True,
                         timeout=30).stdout.decode()
    replies = [json.loads(x) for x in out.splitlines()]
    assert [(r["status"], r["message"]) for r in replies] == [("success", "Autenticado com sucesso")], out


@pytest.fixture
def second_tenant(pg, tenant_template):
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    with pg.cursor() as cur:
        cur.execute(f'ALTER DATABASE "{t["db"]}" CONNECTION LIMIT -1')
    velmar.drop_tenant(pg, t)


@pytest.mark.serial
def test_refusing_database_leaves_other_tenants_served(make_server, fresh_tenant, second_tenant, pg):
    srv = make_server(for_tenant=fresh_tenant)
    a = _sign_in(srv, fresh_tenant)
    bs = [_sign_in(srv, second_tenant) for _ in range(2)]
    try:
        quiet = timed_calls(a, QUIET_LINES, 3)
        for b in bs:
            assert b.call({"command": "und.listar", "data": {}})["status"] == "success"
        with pg.cursor() as cur:
            cur.execute(f'ALTER DATABASE "{second_tenant["db"]}" CONNECTION LIMIT 0')
            cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s",
                        (second_tenant["db"],))

        stop = threading.Event()
        b_replies = []

        def hammer(b):
            while not stop.is_set():
                b_replies.append(b.call({"command": "und.listar", "data": {}}, timeout=30))
                time.sleep(PACE)  # pacing of the load

        threads = [threading.Thread(target=hammer, args=(b,)) for b in bs]
        for t in threads:
            t.start()
        busy = timed_calls(a, QUIET_LINES, 8)
        stop.set()
        for t in threads:
            t.join(60)
        assert p99(busy) < bound(quiet), (p99(busy), p99(quiet))
        assert b_replies and all(r["status"] == "error" for r in b_replies), b_replies[:3]
        # No driver text (host, port) reaches a client.
        assert not any("127.0.0.1" in r["message"] or "port" in r["message"] for r in b_replies), b_replies[:3]

        with pg.cursor() as cur:
            cur.execute(f'ALTER DATABASE "{second_tenant["db"]}" CONNECTION LIMIT -1')
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while True:
            r = bs[0].call({"command": "und.listar", "data": {}}, timeout=30)
            if r["status"] == "success":
                break
            assert time.monotonic() < deadline, r
            time.sleep(0.5)
    finally:
        for c in bs + [a]:
            c.close()


def pdvlogin(dbname, role, login="caixa"):
    # The tenant's own role: the connect then fails on the database name alone.
    return {"command": "auth.pdvlogin",
            "data": {"login": login, "senha": "x", "empresa_cod": 1, "dbuser": role, "dbname": dbname}}


@pytest.mark.serial
def test_failed_connects_leave_other_tenants_served(make_server, fresh_tenant):
    # Every guess names a database of its own (refused from the server's own
    # list, without a connect); the address's rate of such names, which would
    # answer them otherwise, is out of the way here.
    srv = make_server(for_tenant=fresh_tenant, ini={"Seguranca": {"LoginMaxFalhasEndereco": 100000}})
    a = _sign_in(srv, fresh_tenant)
    guessers = [srv.connect() for _ in range(4)]
    try:
        quiet = timed_calls(a, QUIET_LINES, 3)
        stop = threading.Event()
        replies = []

        def guess(g, n):
            i = 0
            while not stop.is_set():
                try:
                    replies.append(g.call(pdvlogin(f"velmar_nx_{n}_{i}", fresh_tenant["role"]), timeout=30))
                except ConnectionError:
                    # A connection that keeps failing sign-ins is closed; the guesser takes another.
                    g = srv.connect()
                    guessers.append(g)
                    continue
                i += 1
                time.sleep(PACE)  # pacing of the load

        threads = [threading.Thread(target=guess, args=(g, n)) for n, g in enumerate(guessers)]
        for t in threads:
            t.start()
        busy = timed_calls(a, QUIET_LINES, 8)
        stop.set()
        for t in threads:
            t.join(60)
        assert len(replies) > 40
        # Each failed connect is itself work of a request worker (a few ms,
        # more under the sanitizer), so a list may wait behind two of them;
        # before, each failure slept 1 s under the pool lock.
        assert p99(busy) < bound(quiet, 0.100), (p99(busy), p99(quiet))
        for r in replies:
            # A database that does not exist is no tenant's: refused as wrong credentials.
            assert (r["status"], r["message"], r["code"]) == \
                ("error", "Erro na autenticação: Credenciais inválidas", "ERR_PDV_LOGIN"), r
        log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in srv.logs_dir.glob("*_server.log"))
        assert "não é banco de tenant | DB=velmar_nx_" in log  # logged, a line per period
    finally:
        for c in guessers + [a]:
            c.close()


def backends(pg, db, at_most=0, timeout=velmar.EVENT_WAIT):
    """The server's connections to `db`, waited for while above `at_most`: a
    closed connection's backend leaves a moment after the close. Autovacuum
    workers visit a database too and are not counted."""
    deadline = time.monotonic() + timeout
    while True:
        with pg.cursor() as cur:
            cur.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = %s AND backend_type = 'client backend'",
                        (db,))
            n = cur.fetchone()[0]
        if n <= at_most or time.monotonic() >= deadline:
            return n
        time.sleep(0.05)


def test_failed_sign_ins_leave_only_the_roles_check_connection_and_the_pool_has_a_cap(make_server, fresh_tenant, pg):
    # An idle connection may be taken after 1 s instead of 5: the second round
    # below waits for that age once per client, under the call's 5-s time-out.
    # The address's failures delay its later staff sign-ins by a step each,
    # which is not the figure here: the step is a millisecond.
    srv = make_server(for_tenant=fresh_tenant, ini={"Database": {"MaxConnections": 3, "EvictIdleSeconds": 1},
                                                    "Seguranca": {"LoginAtrasoPassoMs": 1}})
    assert "[Config] MaxConnections: 3\n" in srv.stdout_text()
    with srv.connect() as g:
        for i in range(12):
            r = g.call({"command": "auth.pdvlogin", "data": {"login": f"inventado{i}", "senha": "x", "empresa_cod": 1,
                                                              "dbuser": fresh_tenant["role"],
                                                              "dbname": fresh_tenant["db"]}})
            assert (r["status"], r["message"]) == ("error", "Usuário não encontrado"), r
            time.sleep(PACE)  # pacing: under the line limit
    # A made-up login is looked up on the role's pooled check connection:
    # twelve of them leave that one connection, none of their own.
    assert backends(pg, fresh_tenant["db"], at_most=1) <= 1

    # Five sessions of their own client ids: the least recently used idle
    # connection makes room, and every request is served.
    clients = []
    try:
        for i in range(5):
            c = srv.connect()
            clients.append(c)
            c.legacy_auth(fresh_tenant, client_id=f"caixa-{i}")
            r = c.call({"command": "query", "data": {"sql": "SELECT 1 AS um"}})
            assert r["data"]["rows"] == [{"um": "1"}], r
            assert backends(pg, fresh_tenant["db"], at_most=3) <= 3
        for c in clients:
            assert c.call({"command": "query", "data": {"sql": "SELECT 2 AS dois"}})["status"] == "success"
        assert backends(pg, fresh_tenant["db"], at_most=3) <= 3
    finally:
        for c in clients:
            c.close()


def test_unreachable_database_text_stays_in_the_log(make_server, tenant):
    srv = make_server(ini={"Database": {"Host": "127.0.0.1", "Port": velmar.free_port()}})
    with srv.connect() as c:
        r = c.call({"command": "auth", "data": {"client_id": "x", "username": tenant["role"],
                                                 "password": tenant["password"], "database": tenant["db"],
                                                 "servidor_db": "127.0.0.1", "porta_db": 5432}})
        assert (r["status"], r["message"]) == ("error", "Erro na autenticação: banco de dados indisponível")


# The time a connection has to present a live token, in the test below
# (TokenDeadlineSeconds; 15 by default).
TOKEN_DEADLINE = 4


def test_connection_without_token_closes_at_its_token_deadline_whatever_it_sends(make_server, tenant):
    server = make_server(ini={"Server": {"TokenDeadlineSeconds": TOKEN_DEADLINE}})
    assert f"[Config] TokenDeadlineSeconds: {TOKEN_DEADLINE}\n" in server.stdout_text()
    slow = server.connect()
    idle_lines = server.connect()
    t0 = time.monotonic()
    try:
        # One byte every half second, never a line end; and complete pings without a token.
        while time.monotonic() - t0 < TOKEN_DEADLINE + 10:
            try:
                slow.send_raw(b"{")
            except OSError:
                break
            try:
                idle_lines.send_raw(b'{"command":"ping"}\n')
            except OSError:
                pass
            if slow.closed(timeout=0.5):
                break
        closed_after = time.monotonic() - t0
        assert TOKEN_DEADLINE - 1 <= closed_after < TOKEN_DEADLINE + 4, closed_after
        assert idle_lines.closed(timeout=3)
        # A new client gets in and is served.
        with server.connect() as c:
            assert c.call({"command": "ping"})["message"] == "pong"
    finally:
        slow.close()
        idle_lines.close()


# The age at which an unfinished line closes its connection, in this test
# (PartialLineSeconds; 60 by default).
PARTIAL_LINE = 5


def test_unfinished_line_older_than_its_limit_closes_even_a_signed_in_connection(make_server, tenant):
    server = make_server(ini={"Server": {"PartialLineSeconds": PARTIAL_LINE}})
    assert f"[Config] PartialLineSeconds: {PARTIAL_LINE}\n" in server.stdout_text()
    c = server.connect()
    try:
        c.legacy_auth(tenant)
        assert c.call({"command": "status"})["status"] == "success"  # the token binds the connection
        t0 = time.monotonic()
        c.send_raw(b'{"command":"status",')
        # More bytes of the same line keep coming: the line's age counts, not the silence.
        while time.monotonic() - t0 < PARTIAL_LINE + 15:
            try:
                c.send_raw(b" ")
            except OSError:
                break
            if c.closed(timeout=0.5):
                break
        assert PARTIAL_LINE - 1 <= time.monotonic() - t0 < PARTIAL_LINE + 6
    finally:
        c.close()
