"""The clients a stop must not wait for (guessers whose sign-ins wait out
their address's delay, sign-ins whose database connect PostgreSQL never
answers) are served as before while no stop is under way: a delayed sign-in
is answered after its delay, a slow connect succeeds, a connect never
answered fails at the connect's time-out, not earlier."""

import contextlib
import time

import pytest

import velmar
from conftest import clone_when_free
from limits_helpers import client_from, sign_in_line
from pg_fault_proxy import FaultProxy

GUESSER = "127.0.63.1"


@contextlib.contextmanager
def hostile_station(pg, server_binary, tenant_template, grace, connect_timeout, delay_ms):
    """A server of its own on a fresh tenant, reaching PostgreSQL through a
    fault proxy, whose failed sign-ins cost their address `delay_ms`; unit
    inserts named 'HS...' sleep as many seconds as the digits after 'HS'
    say. Yields (tenant, proxy, server, a client signed in)."""
    t = clone_when_free(pg, tenant_template)
    proxy = FaultProxy(t["pgport"])
    srv = velmar.server_for(t, binary=server_binary, ini={
        "Database": {"Port": proxy.port, "ConnectTimeoutSeconds": connect_timeout},
        "Server": {"ShutdownGraceSeconds": str(grace), "RequestWorkers": "8", "TenantWorkerShare": "100"},
        "Seguranca": {"LoginAtrasoPassoMs": delay_ms, "LoginAtrasoMaximoSegundos": max(1, -(-delay_ms // 1000))}})
    try:
        velmar.sql(t, "CREATE FUNCTION public.hs_lento() RETURNS trigger LANGUAGE plpgsql AS"
                      " $$ BEGIN PERFORM pg_sleep(substr(NEW.nome, 3)::int); RETURN NEW; END $$")
        velmar.sql(t, "CREATE TRIGGER hs_lento BEFORE INSERT ON estoque.und FOR EACH ROW"
                      " WHEN (NEW.nome LIKE 'HS%') EXECUTE FUNCTION public.hs_lento()")
        srv.start()
        c = srv.connect(timeout=60)
        c.legacy_auth(t)
        yield t, proxy, srv, c
    finally:
        proxy.close()
        srv.cleanup()
        velmar.drop_tenant(pg, t)


def failed_once(srv, tenant, source):
    with client_from(srv, source, timeout=60) as c:
        line = sign_in_line(tenant, "auth")
        line["data"]["password"] = "errada"
        assert c.call(line, timeout=60)["status"] == "error"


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
