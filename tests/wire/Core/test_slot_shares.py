"""Shares under attack: one tenant cannot hold every connection slot, one
signed-in user not most of its tenant's, one address not the tokenless
slots, and anonymous sign-ins never spend the outside-call share of the
database they name.

Each test prints the figure that matters to the operator: the other
tenant's (or the new address's) sign-in time under the attack."""

import itertools
import statistics
import threading
import time

import pytest

import velmar
from test_core_outside import PACE, SlowCep, bound, p99
from test_tenant_fairness import Flood, client_from

ADMIN = {"login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD, "empresa_cod": velmar.DEMO_EMPRESA}


@pytest.fixture
def second_tenant(pg, tenant_template):
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_tenant(pg, t)


def legacy_sign_in(srv, tenant, source="127.0.0.1", timeout=5):
    """A connection from `source` signed in by the legacy "auth"; its token is
    presented on a line of its own. Returns (client, seconds the sign-in took)."""
    c = client_from(srv, source, timeout=timeout)
    t0 = time.monotonic()
    c.legacy_auth(tenant)
    took = time.monotonic() - t0
    assert c.call({"command": "status"})["status"] == "success"
    return c, took


def presents(srv, token, source="127.0.0.1", timeout=1):
    """A new connection whose first line presents `token`; (client, served?)."""
    c = client_from(srv, source)
    c.token = token
    c.send({"command": "status", "token": token})
    try:
        line = c.recv_line(timeout=timeout)
    except TimeoutError:
        return c, False
    return c, line is not None and '"success"' in line


def open_count(clients):
    return sum(not c.closed(timeout=0.05) for c in clients)


def test_one_tenant_gives_slots_back_when_another_waits(make_server, fresh_tenant, second_tenant):
    # Twelve slots: a tenant's share is six, the tokenless slots six.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"MaxClients": 12}})
    assert "[Config] TenantSlotShare: 50% | UserMaxClients: 20\n" in srv.stdout_text()
    a_conns, b_conns = [], []

    def a_open():
        a_conns[:] = [c for c in a_conns if not c.closed(timeout=0.05)]
        return len(a_conns)

    try:
        b, quiet = legacy_sign_in(srv, second_tenant, source="127.0.0.2")
        b.close()
        # Nobody waits: tenant A takes every slot, beyond its share.
        for _ in range(12):
            a_conns.append(legacy_sign_in(srv, fresh_tenant)[0])
        # B's sign-in waits for a slot: A's longest-idle connection gives one back.
        b, took = legacy_sign_in(srv, second_tenant, source="127.0.0.2", timeout=10)
        b_conns.append(b)
        print(f"\ntenant B sign-in: quiet {quiet * 1000:.0f} ms, while tenant A held every slot {took * 1000:.0f} ms")
        assert took < 1.0, took
        assert a_open() == 11
        # B's terminals presenting its live token take A's slots beyond A's share, and no more.
        for _ in range(5):
            c, served = presents(srv, b.token, source="127.0.0.2")
            b_conns.append(c)
            assert served
        assert a_open() == 6
        waiting, served = presents(srv, b.token, source="127.0.0.2", timeout=1)
        b_conns.append(waiting)
        assert not served, "a tenant at its share lost a slot to another at its share"
        assert a_open() == 6
        # A freed slot goes to the waiting terminal.
        a_conns.pop(0).close()
        assert '"success"' in (waiting.recv_line(timeout=5) or "")
        # With free slots a tenant's own terminals are served, beyond its share.
        for c in b_conns[-2:]:
            c.close()
        del b_conns[-2:]
        for _ in range(2):
            c, took = legacy_sign_in(srv, fresh_tenant)
            a_conns.append(c)
            assert took < 1.0, took
        assert a_open() == 7
    finally:
        for c in a_conns + b_conns:
            c.close()
    srv.stop()
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "[WARNING] Conexão fechada para dar vaga (base acima da sua parte): 127.0.0.1" in log


def test_one_user_holds_at_most_its_cap_of_connections(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UserMaxClients": 2}})
    assert "UserMaxClients: 2\n" in srv.stdout_text()
    terminals, others = [], []
    try:
        for _ in range(2):
            c = srv.connect()
            r = c.call({"command": "auth.pdvlogin", "data": dict(ADMIN, dbuser=fresh_tenant["role"],
                                                                  dbname=fresh_tenant["db"])})
            assert r["status"] == "success", r
            c.token = r["data"]["token"]
            assert c.call({"command": "status"})["status"] == "success"
            terminals.append(c)
            time.sleep(0.1)
        # Legacy sessions are clients, not users: no cap.
        for _ in range(3):
            others.append(legacy_sign_in(srv, fresh_tenant)[0])
        # The user's third connection: its longest-idle one (the first) is closed.
        assert terminals[1].call({"command": "status"})["status"] == "success"
        third, served = presents(srv, terminals[1].token, timeout=5)
        terminals.append(third)
        assert served
        assert terminals[0].closed(timeout=3)
        assert not terminals[1].closed(timeout=0.3) and not third.closed(timeout=0.1)
        assert open_count(others) == 3
    finally:
        for c in terminals + others:
            c.close()


@pytest.mark.serial
def test_tokenless_flood_from_five_addresses_leaves_a_new_address_signing_in(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant)
    floods = []
    quiet = [legacy_sign_in(srv, fresh_tenant, source="127.0.0.9")[1] for _ in range(3)]
    try:
        # Five addresses, twelve unfinished lines each (ten slots each: every
        # tokenless slot), reconnecting as soon as they are closed.
        floods = [Flood(srv, 12, source=f"127.0.0.{3 + i}") for i in range(5)]
        time.sleep(1.5)
        took = []
        for _ in range(9):
            try:
                c, t = legacy_sign_in(srv, fresh_tenant, source="127.0.0.9", timeout=5)
                c.close()
            except (OSError, TimeoutError, AssertionError, ConnectionError):
                t = float("inf")
            took.append(t)
        print(f"\nsign-ins from a new address under the flood: quiet p50 {statistics.median(quiet) * 1000:.0f} ms,"
              f" flood p50 {statistics.median(took) * 1000:.0f} ms, max {max(took) * 1000:.0f} ms,"
              f" {sum(t < 5 for t in took)} of 9 within 5 s")
        assert sum(t < 5 for t in took) == 9, took
        assert sum(f.reconnects for f in floods) >= 5, "the flood's connections were never closed"
    finally:
        for f in floods:
            f.close()


@pytest.mark.serial
def test_anonymous_sign_ins_naming_a_tenant_leave_its_outside_calls_alone(make_server, fresh_tenant):
    cep = SlowCep(0)
    # Eight outside threads: before, the guessers' 32 lines queued for B's share of four.
    srv = make_server(for_tenant=fresh_tenant, env={"VELMAR_CEP_URL": cep.url}, ini={"Server": {"OutsideWorkers": 8}})
    b = velmar.sign_in(srv, fresh_tenant)
    stop = threading.Event()
    tries = itertools.count()
    failed = []

    def lookups(n):
        out = []
        for _ in range(n):
            t0 = time.monotonic()
            r = b.call({"command": "geral.consultarcep", "data": {"cep": "01001000"}}, timeout=30)
            out.append(time.monotonic() - t0)
            assert r["status"] == "success", r
            time.sleep(PACE)
        return out

    def sign_ins(n):
        out = []
        for _ in range(n):
            t0 = time.monotonic()
            c = velmar.sign_in(srv, fresh_tenant)
            out.append(time.monotonic() - t0)
            c.close()
        return out

    def guess(k):
        # Failed sign-ins naming B's database, a made-up login each, a new
        # address every 25 tries (under the failures allowed per address).
        for rnd in itertools.count():
            if stop.is_set():
                return
            try:
                with client_from(srv, f"127.1.{k}.{rnd % 250 + 1}", timeout=30) as g:
                    for _ in range(25):
                        if stop.is_set():
                            return
                        r = g.call({"command": "auth.pdvlogin",
                                    "data": {"login": f"inventado{next(tries)}", "senha": "x", "empresa_cod": 1,
                                             "dbuser": fresh_tenant["role"], "dbname": fresh_tenant["db"]}},
                                   timeout=30)
                        failed.append(r["status"] == "error")
                        time.sleep(0.04)
            except (OSError, TimeoutError, ConnectionError):
                time.sleep(0.05)

    try:
        quiet, quiet_in = lookups(20), sign_ins(5)
        guessers = [threading.Thread(target=guess, args=(k,), daemon=True) for k in range(32)]
        for t in guessers:
            t.start()
        time.sleep(1)
        busy, busy_in = lookups(20), sign_ins(5)
        stop.set()
        for t in guessers:
            t.join(30)
        print(f"\nunder 32 anonymous guessers naming tenant B: B's outside call p50"
              f" {statistics.median(quiet) * 1000:.0f} -> {statistics.median(busy) * 1000:.0f} ms,"
              f" B's sign-in p50 {statistics.median(quiet_in) * 1000:.0f} ->"
              f" {statistics.median(busy_in) * 1000:.0f} ms ({len(failed)} failed sign-ins)")
        assert len(failed) > 100 and all(failed)
        assert statistics.median(busy) < bound(quiet), (statistics.median(busy), p99(quiet))
        assert max(busy_in) < 5, busy_in
    finally:
        stop.set()
        cep.close()
        b.close()
