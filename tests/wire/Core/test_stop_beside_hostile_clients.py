"""A stop beside clients that make it hard: guessers whose sign-ins wait out
their address's delay, sign-ins whose database connect PostgreSQL never
answers (one more of the same address waiting for a connect place behind
them), and a write still running. The stop ends within its grace and a few
seconds, exits 0, and the write is answered or its outcome logged, never
lost silently; a second signal only hurries it. Outside a stop the same
clients are served as before: a delayed sign-in is answered after its
delay, a slow connect succeeds, a connect never answered fails at the
connect's time-out, not earlier."""

import signal
import subprocess
import time

import pytest

import velmar
from limits_helpers import behind_proxy, client_from, read_by_server, server_log, sign_in_line

GUESSER = "127.0.63.1"
GUESSERS = ["127.0.63.1", "127.0.63.2", "127.0.63.3", "127.0.63.4"]
# Sign-ins whose connects hang: an address runs two connects at once, so the
# third line of 127.0.64.1 waits for a place of its own address meanwhile.
HANGERS = ["127.0.64.1", "127.0.64.1", "127.0.64.2", "127.0.64.1"]
HUNG_CONNECTS = 3


def slowed_inserts(t):
    """Unit inserts named 'HS...' sleep as many seconds as the digits after 'HS' say."""
    velmar.sql(t, "CREATE FUNCTION public.hs_lento() RETURNS trigger LANGUAGE plpgsql AS"
                  " $$ BEGIN PERFORM pg_sleep(substr(NEW.nome, 3)::int); RETURN NEW; END $$")
    velmar.sql(t, "CREATE TRIGGER hs_lento BEFORE INSERT ON estoque.und FOR EACH ROW"
                  " WHEN (NEW.nome LIKE 'HS%') EXECUTE FUNCTION public.hs_lento()")


def hostile_station(pg, server_binary, tenant_template, grace, connect_timeout, delay_ms):
    """A server of its own on a fresh tenant, reaching PostgreSQL through a
    fault proxy, whose failed sign-ins cost their address `delay_ms`, with
    slowed inserts (slowed_inserts). Yields (tenant, proxy, server, a client
    signed in)."""
    return behind_proxy(pg, server_binary, tenant_template, grace=grace, connect_timeout=connect_timeout,
                        ini={"Server": {"RequestWorkers": "8", "TenantWorkerShare": "100"},
                             "Seguranca": {"LoginAtrasoPassoMs": delay_ms,
                                           "LoginAtrasoMaximoSegundos": max(1, -(-delay_ms // 1000))}},
                        prepare=slowed_inserts)


def failed_once(srv, tenant, source):
    with client_from(srv, source, timeout=60) as c:
        line = sign_in_line(tenant, "auth")
        line["data"]["password"] = "errada"
        assert c.call(line, timeout=60)["status"] == "error"


def sleeping(t):
    return velmar.sql(t, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                         " AND wait_event = 'PgSleep'")[0][0]


def reply_or_none(c, timeout):
    try:
        return c.recv(timeout=timeout)
    except (OSError, TimeoutError, ValueError):
        return None


# (second signal, grace, seconds the write sleeps, the stop's bound in seconds)
STOPS = [
    pytest.param(False, 3, 2, 3 + 5, id="one-signal"),
    pytest.param(True, 30, 10, 5, id="second-signal"),
]


@pytest.mark.parametrize("second, grace, write_secs, bound", STOPS)
def test_a_stop_beside_guessers_hanging_connects_and_a_write(pg, server_binary, tenant_template,
                                                             second, grace, write_secs, bound):
    with hostile_station(pg, server_binary, tenant_template, grace, 120, 60000) as (t, proxy, srv, c):
        for g in GUESSERS:
            failed_once(srv, t, g)
        guessers = [client_from(srv, g, timeout=60) for g in GUESSERS]
        for g in guessers:
            g.send(sign_in_line(t, "auth"))
        # The write's database connection is open before connects hang.
        assert c.call({"command": "query", "data": {"sql": "SELECT 1"}})["status"] == "success"
        proxy.delay_connects(600)
        hangers = [client_from(srv, h, timeout=60) for h in HANGERS]
        for h in hangers:
            h.send(sign_in_line(t, "auth"))
        velmar.wait_until(lambda: proxy.delayed >= HUNG_CONNECTS, what="the sign-ins' connects under way")
        for w in guessers + hangers:
            velmar.wait_until(lambda w=w: read_by_server(w.sock), what="the waiting lines read")
        name = f"HS{write_secs}"
        c.send({"command": "und.novo", "token": c.token, "data": {"nome": name, "nomedsc": "Parada"}})
        velmar.wait_until(lambda: sleeping(t) == 1, what="the write running")

        started = time.monotonic()
        srv.proc.send_signal(signal.SIGINT)
        srv.wait_output("Encerrando servidor...")
        if second:
            srv.proc.send_signal(signal.SIGINT)
        # A line waiting out its delay has not begun: its connection closes at once.
        for g in guessers:
            assert g.closed(timeout=5), "a guesser's delayed line held its connection at the stop"
        reply = reply_or_none(c, bound + 5)
        try:
            code = srv.proc.wait(timeout=bound + 30)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - started
        log = server_log(srv)
        print(f"\nstop ({'two signals' if second else 'one signal'}): exit {code} after {took:.1f} s; "
              f"write reply {reply}")
        assert code == 0, (code, log[-3000:])
        assert took < bound, (took, log[-3000:])
        for h in hangers:
            assert h.closed(timeout=5)
        if not second:
            # Within the grace: the write ends, is committed and answered.
            assert reply is not None and reply["status"] == "success", (reply, log[-3000:])
            assert velmar.sql(t, "SELECT count(*) FROM estoque.und WHERE nome = %s", (name,))[0][0] == 1
        elif reply is None:
            # Cut by the second signal: its outcome is logged, not lost silently.
            assert any("Action: und.novo" in line for line in log.splitlines()), \
                f"the write cut by the second signal was neither answered nor logged:\n{log[-3000:]}"
        else:
            assert reply["status"] in ("success", "error"), reply


def test_a_delayed_sign_in_is_answered_after_its_delay_without_a_stop(pg, server_binary, tenant_template):
    with hostile_station(pg, server_binary, tenant_template, 30, 10, 1500) as (t, proxy, srv, c):
        guesser = GUESSER
        failed_once(srv, t, guesser)
        started = time.monotonic()
        with client_from(srv, guesser, timeout=60) as w:
            reply = w.call(sign_in_line(t, "auth"), timeout=60)
        took = time.monotonic() - started
        assert reply["status"] in ("ok", "success"), reply
        assert took >= 1.4, f"the address's delay was not kept ({took:.2f} s)"
        assert c.call({"command": "ping"})["message"] == "pong"


# (the proxy's connect delay, the connect's time-out, expected to sign in)
CONNECTS = [
    pytest.param(1.5, 10, True, id="slow-connect"),
    pytest.param(600, 3, False, id="black-hole"),
]


@pytest.mark.parametrize("delay, timeout, succeeds", CONNECTS)
def test_a_connect_without_a_stop_keeps_its_time_out(pg, server_binary, tenant_template, delay, timeout, succeeds):
    with hostile_station(pg, server_binary, tenant_template, 30, timeout, 1000) as (t, proxy, srv, c):
        proxy.delay_connects(delay)
        started = time.monotonic()
        with srv.connect(timeout=60) as w:
            reply = w.call(sign_in_line(t, "auth"), timeout=60)
        took = time.monotonic() - started
        print(f"\nconnect delayed {delay} s, time-out {timeout} s: {reply} after {took:.1f} s")
        if succeeds:
            assert reply["status"] in ("ok", "success"), reply
            assert took >= delay
        else:
            assert reply["status"] == "error", reply
            assert timeout - 0.2 <= took < timeout + 3, f"a connect never answered failed after {took:.1f} s"
        # The others are served meanwhile and after.
        assert c.call({"command": "ping"})["message"] == "pong"
