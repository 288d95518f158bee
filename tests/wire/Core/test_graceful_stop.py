"""A stop (SIGTERM, SIGINT) is graceful: accepting ends, the lines in flight
run to their replies and are answered, then the connections close. A write
running when the signal comes is committed and answered once: none is lost
or doubled. A connection waiting for its next line closes at once."""

import datetime
import signal
import socket
import subprocess
import time

import pytest

import velmar
from limits_helpers import behind_proxy, client_from, read_by_server, sign_in_line, stop_code

WRITERS = 4


@pytest.fixture
def slow_units(make_server, migrated_tenant):
    """A server whose unit inserts sleep 2 s in a trigger, so a stop comes
    while they run."""
    t = migrated_tenant
    velmar.sql(t, "CREATE FUNCTION public.gs_lento() RETURNS trigger LANGUAGE plpgsql AS"
                  " $$ BEGIN PERFORM pg_sleep(2); RETURN NEW; END $$")
    velmar.sql(t, "CREATE TRIGGER gs_lento BEFORE INSERT ON estoque.und FOR EACH ROW"
                  " WHEN (NEW.nome LIKE 'GS%') EXECUTE FUNCTION public.gs_lento()")
    srv = make_server(for_tenant=t, ini={"Server": {"RequestWorkers": "8", "TenantWorkerShare": "100"}})
    return srv, t


def sleeping(t):
    return velmar.sql(t, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                         " AND wait_event = 'PgSleep'")[0][0]


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return False
    except OSError:
        return True


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_writes_in_flight_at_stop_are_answered_once(slow_units, sig):
    srv, t = slow_units
    writers = [velmar.sign_in(srv, t) for _ in range(WRITERS)]
    idle = velmar.sign_in(srv, t)
    for i, c in enumerate(writers):
        c.send({"command": "und.novo", "token": c.token, "data": {"nome": f"GS{i}", "nomedsc": "Parada"}})
    velmar.wait_until(lambda: sleeping(t) == WRITERS, what="every insert running")

    srv.proc.send_signal(sig)
    srv.wait_output("Encerrando servidor...")
    # Accepting ends at once; the idle connection closes without waiting for the writes.
    velmar.wait_until(lambda: refused(srv.port), what="accepting to end")
    assert idle.closed(timeout=1.5)

    replies = [c.recv(timeout=30) for c in writers]
    for r in replies:
        assert (r["status"], r["message"]) == ("success", "Unidade cadastrada com sucesso"), r
    for c in writers:
        assert c.closed(timeout=10)  # the connection ends after its reply
    assert srv.proc.wait(timeout=30) == 0
    rows = velmar.sql(t, "SELECT count(*) FROM estoque.und WHERE nome LIKE 'GS%'")[0][0]
    assert rows == WRITERS
    assert srv.stdout_text().count("Encerrando servidor...") == 1


def test_grace_over_closes_what_is_left(make_server, migrated_tenant):
    """A line running past ShutdownGraceSeconds does not hold the stop: its
    connection is closed and the process ends."""
    t = migrated_tenant
    velmar.sql(t, "CREATE FUNCTION public.gs_preso() RETURNS trigger LANGUAGE plpgsql AS"
                  " $$ BEGIN PERFORM pg_sleep(20); RETURN NEW; END $$")
    velmar.sql(t, "CREATE TRIGGER gs_preso BEFORE INSERT ON estoque.und FOR EACH ROW"
                  " WHEN (NEW.nome = 'GSX') EXECUTE FUNCTION public.gs_preso()")
    srv = make_server(for_tenant=t, ini={"Server": {"ShutdownGraceSeconds": "1"}})
    c = velmar.sign_in(srv, t)
    c.send({"command": "und.novo", "token": c.token, "data": {"nome": "GSX", "nomedsc": "Presa"}})
    velmar.wait_until(lambda: sleeping(t) == 1, what="the insert running")
    started = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    assert c.closed(timeout=10)
    assert time.monotonic() - started < 10
    # The statement itself runs on in PostgreSQL until it is ended there.
    velmar.sql(t, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                  " WHERE datname = current_database() AND pid <> pg_backend_pid()")
    assert srv.proc.wait(timeout=60) == 0
    log = (srv.logs_dir / (datetime.date.today().strftime("%Y%m%d") + "_server.log")).read_text(encoding="utf-8")
    assert "Encerramento: 1 conexão(ões) ainda ocupadas após a espera — fechando" in log


def test_a_stop_ends_while_postgresql_holds_a_result_half_way(pg, server_binary, tenant_template):
    """A read whose result PostgreSQL stops sending half-way (held by a proxy
    that keeps its connection open and says nothing more) does not hold the
    stop past its grace: the client's connection is closed and the process
    ends, the result still held."""
    with behind_proxy(pg, server_binary, tenant_template) as (t, proxy, srv, c):
        proxy.hold_reply(r"generate_series\(1, 6000\)", rows=3000)
        c.send({"command": "query", "token": c.token,
                "data": {"sql": "SELECT repeat('x', 1000) AS t FROM generate_series(1, 6000)"}})
        assert proxy.held.wait(30), "the read never reached its held rows"
        started = time.monotonic()
        srv.proc.send_signal(signal.SIGINT)
        assert c.closed(timeout=30)
        try:
            code = srv.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        print(f"\nstopped with a result held: exit {code} after {time.monotonic() - started:.1f} s")
        assert code == 0, "the server did not end while PostgreSQL held a result"
        assert proxy.held.is_set()  # nothing let it go meanwhile


def test_a_stop_ends_while_a_line_waits_for_a_database_connect(pg, server_binary, tenant_template):
    """A sign-in whose database connect PostgreSQL never answers (accepted,
    the startup never answered) does not hold the stop for the connect's
    time-out: past the grace the connect is shut like an open connection."""
    with behind_proxy(pg, server_binary, tenant_template, connect_timeout=120) as (t, proxy, srv, c):
        proxy.delay_connects(600)
        waiting = srv.connect(timeout=30)
        waiting.send(sign_in_line(t, "auth"))
        velmar.wait_until(lambda: proxy.delayed >= 1, what="the sign-in's connect under way")
        code, took = stop_code(srv, signal.SIGINT, 60)
        print(f"\nstopped with a connect under way: exit {code} after {took:.1f} s")
        assert code == 0 and took < 20, (code, took)


def test_a_stop_ends_while_a_sign_in_waits_its_delay(make_server, tenant):
    """A sign-in line waiting out its address's delay (a minute here: the
    address failed once) has not begun: a stop closes its connection at once
    instead of holding the grace for the delay."""
    srv = make_server(ini={"Seguranca": {"LoginAtrasoPassoMs": 60000, "LoginAtrasoMaximoSegundos": 60},
                           "Server": {"ShutdownGraceSeconds": 30}})
    guesser = "127.0.61.1"
    with client_from(srv, guesser, timeout=30) as c:
        line = sign_in_line(tenant, "auth")
        line["data"]["password"] = "errada"
        assert c.call(line, timeout=30)["status"] == "error"
    waiting = client_from(srv, guesser, timeout=30)
    waiting.send(sign_in_line(tenant, "auth"))
    velmar.wait_until(lambda: read_by_server(waiting.sock), what="the delayed line read")
    code, took = stop_code(srv, signal.SIGINT, 60)
    print(f"\nstopped with a sign-in in its delay: exit {code} after {took:.1f} s")
    assert code == 0 and took < 15, (code, took)
    assert waiting.closed(timeout=5)
