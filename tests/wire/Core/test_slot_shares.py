"""Admission under attack: fixed caps decide who is served, and no signed-in
connection is ever closed to make room. One tenant holds at most its cap of
the server, one signed-in user at most its own; a token presented beyond a
cap is refused with the limit named, and its session stays valid. The
token-less room's share per address holds a NAT office or a relay's
sign-ins: a full room gives up the connection longest without a line, so a
NAT office, a relay or a new address always gets in. Anonymous sign-ins never spend the
outside-call share of the database they name.

Each test prints the figure that matters to the operator: the other
tenant's (or the new address's) sign-in time under the attack."""

import itertools
import json
import statistics
import threading
import time

import pytest

import velmar
from limits_helpers import (ADMIN, Flood, PACE, SlowCep, USER_CAP, bound, client_from, legacy_sign_in,  # noqa: F401
                            p99, pdv_sign_in, presents, refused)

TENANT_CAP = "Limite de conexões da base atingido ({}); aguarde ou encerre uma conexão de outra sessão"
SERVER_CAP = "Limite de conexões do servidor atingido ({}); tente novamente em alguns instantes"


@pytest.fixture
def second_tenant(pg, tenant_template):
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_later(t)


def presents_once_freed(srv, token, source="127.0.0.1"):
    """`presents` again while the place a closed connection held is still
    being given back (its close reaches the server a moment later)."""
    deadline = time.monotonic() + velmar.EVENT_WAIT
    while True:
        c, reply = presents(srv, token, source=source)
        if (reply and reply["status"] == "success") or time.monotonic() > deadline:
            return c, reply
        c.close()
        time.sleep(0.1)


def still_served(clients):
    return all(c.call({"command": "status"})["status"] == "success" for c in clients)


@pytest.mark.tsan
def test_a_tenant_at_its_cap_is_refused_and_keeps_every_connection(make_server, fresh_tenant, second_tenant):
    # Twelve signed-in places; half of them (six) per tenant database.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"MaxClients": 12, "TenantSlotShare": 50}})
    assert "[Config] TenantSlotShare: 50% | UserMaxClients: 20\n" in srv.stdout_text()
    a_conns, b_conns, extra = [], [], []
    try:
        b, quiet = legacy_sign_in(srv, second_tenant, source="127.0.0.2")
        b.close()
        for _ in range(6):
            a_conns.append(legacy_sign_in(srv, fresh_tenant)[0])
        # The seventh: its sign-in is answered, its token refused with the
        # limit named, and that connection closes.
        seventh = client_from(srv, "127.0.0.1")
        extra.append(seventh)
        token = seventh.legacy_auth(fresh_tenant)
        seventh.send({"command": "status", "token": token, "request_id": "r1"})
        refused(json.loads(seventh.recv_line(timeout=5)), TENANT_CAP.format(6))
        assert seventh.closed(timeout=3)
        # The same token on another connection: refused again, never closing anyone.
        c, reply = presents(srv, token)
        extra.append(c)
        refused(reply, TENANT_CAP.format(6))
        # Another tenant signs in at once, and its terminals are served.
        b, took = legacy_sign_in(srv, second_tenant, source="127.0.0.2", timeout=10)
        b_conns.append(b)
        print(f"\ntenant B sign-in: quiet {quiet * 1000:.0f} ms, while tenant A held its cap {took * 1000:.0f} ms")
        assert took < max(2.0, 5 * quiet), (took, quiet)
        for _ in range(4):
            c, reply = presents(srv, b.token, source="127.0.0.2")
            b_conns.append(c)
            assert reply and reply["status"] == "success", reply
        assert still_served(a_conns), "a connection of the tenant at its cap was closed"
        # A place freed by A itself lets the refused token in: it stayed valid.
        a_conns.pop(0).close()
        c, reply = presents_once_freed(srv, token)
        a_conns.append(c)
        assert reply and reply["status"] == "success", reply
        assert still_served(a_conns + b_conns)
    finally:
        for c in a_conns + b_conns + extra:
            c.close()
    srv.stop()
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "[WARNING] " + TENANT_CAP.format(6) + " — recusando: 127.0.0.1" in log
    assert "dar vaga" not in log


@pytest.mark.tsan
def test_a_user_at_its_cap_is_refused_and_keeps_its_sessions(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UserMaxClients": 2}})
    assert "UserMaxClients: 2\n" in srv.stdout_text()
    terminals, others, extra = [], [], []
    try:
        for _ in range(2):
            c = pdv_sign_in(srv, fresh_tenant)
            assert c.call({"command": "status"})["status"] == "success"
            terminals.append(c)
        # Legacy sessions count per role and address: one from each of three.
        for i in range(3):
            others.append(legacy_sign_in(srv, fresh_tenant, source=f"127.0.0.{4 + i}")[0])
        # The user's third connection presenting a token of its own: refused,
        # and the user's sessions live on.
        c, reply = presents(srv, terminals[1].token)
        extra.append(c)
        refused(reply, USER_CAP.format(2))
        assert c.closed(timeout=3)
        # The documented sign-in: legacy "auth", then "auth.login" on the same
        # connection. The user is known only after "auth.login"; its next line
        # is refused and the connection closes.
        late = client_from(srv, "127.0.0.3")
        extra.append(late)
        late.legacy_auth(fresh_tenant)
        r = late.call({"command": "auth.login", "data": ADMIN})
        assert r["status"] == "success", r
        late.send({"command": "status", "token": late.token, "request_id": "r1"})
        refused(json.loads(late.recv_line(timeout=5)), USER_CAP.format(2))
        assert late.closed(timeout=3)
        assert still_served(terminals + others)
        # Its session stayed valid: with a place of the user's freed, it is served.
        terminals.pop(0).close()
        c, reply = presents_once_freed(srv, late.token)
        terminals.append(c)
        assert reply and reply["status"] == "success", reply
        assert still_served(terminals + others)
    finally:
        for c in terminals + others + extra:
            c.close()


@pytest.mark.tsan
def test_a_tenant_whose_calls_never_return_leaves_other_tenants_signing_in(make_server, fresh_tenant, second_tenant):
    # The postal-code service accepts and answers after a minute: every
    # connection of tenant A waits on its call.
    cep = SlowCep(60)
    srv = make_server(for_tenant=fresh_tenant, env={"VELMAR_CEP_URL": cep.url},
                      ini={"Server": {"MaxClients": 20, "TenantSlotShare": 50, "TenantOutsideMax": 9,
                                      "OutsideDestinationShare": 100}})
    a_conns, b_conns, refusals = [], [], 0
    try:
        # A tries for every place of the server; its cap (ten) holds.
        for _ in range(20):
            c = client_from(srv, "127.0.0.1")
            c.legacy_auth(fresh_tenant)
            c.send({"command": "auth.login", "data": ADMIN, "token": c.token, "request_id": "r1"})
            reply = json.loads(c.recv_line(timeout=10))
            if reply["status"] == "success":
                c.send({"command": "geral.consultarcep", "data": {"cep": "01001000"}, "token": c.token})
                a_conns.append(c)
            else:
                refused(reply, TENANT_CAP.format(10))
                refusals += 1
                c.close()
        assert (len(a_conns), refusals) == (10, 10)
        # Eight of A's calls wait at the service; of the rest one is refused
        # (beyond A's share of it), one queues (beyond A's nine places).
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while len(cep.started) < 8 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(cep.started) >= 8, cep.started
        took = []
        for i in range(4):
            b, t = legacy_sign_in(srv, second_tenant, source=f"127.0.0.{2 + i}", timeout=10)
            b_conns.append(b)
            took.append(t)
        print(f"\ntenant B sign-ins while tenant A's ten connections wait on their calls: "
              f"max {max(took) * 1000:.0f} ms, 4 of 4 served")
        assert max(took) < 5, took
        assert not any(c.closed(timeout=0.05) for c in a_conns), "a waiting connection was closed"
    finally:
        for c in a_conns + b_conns:
            c.close()
        cep.close()


@pytest.mark.serial
def test_tokenless_flood_from_five_addresses_leaves_a_new_address_signing_in(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant)
    floods = []
    quiet = [legacy_sign_in(srv, fresh_tenant, source="127.0.0.9")[1] for _ in range(3)]
    try:
        # Five addresses, twelve unfinished lines each, reconnecting as soon
        # as they are closed: all served, and the rest of the room stays free.
        floods = [Flood(srv, 12, source=f"127.0.0.{3 + i}") for i in range(5)]
        time.sleep(1.5)  # pacing: the floods under way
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
    finally:
        for f in floods:
            f.close()
    srv.stop()
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "dar vaga" not in log


@pytest.mark.serial
def test_sign_in_time_with_a_tenant_and_a_user_at_their_caps_and_a_tokenless_flood(make_server, fresh_tenant,
                                                                                   second_tenant):
    # 1,000 signed-in places: a tenant's cap is 20, a user's 5; the token-less
    # room holds 500.
    srv = make_server(for_tenant=fresh_tenant,
                      ini={"Server": {"MaxClients": 1000, "TenantSlotShare": 2, "UserMaxClients": 5}})
    held, floods = [], []

    def b_sign_ins(n):
        out = []
        for _ in range(n):
            c, t = legacy_sign_in(srv, second_tenant, source="127.0.0.9", timeout=10)
            c.close()
            out.append(t)
        return out

    try:
        quiet = b_sign_ins(5)
        # Tenant A at its cap with legacy sessions (five per address, a holder's
        # cap); tenant B's demo user at its own.
        for i in range(20):
            held.append(legacy_sign_in(srv, fresh_tenant, source=f"127.0.3.{i // 5 + 1}")[0])
        for _ in range(5):
            c = pdv_sign_in(srv, second_tenant, source="127.0.0.8")
            assert c.call({"command": "status"})["status"] == "success"
            held.append(c)
        c, reply = presents(srv, held[-1].token, source="127.0.0.8")
        refused(reply, USER_CAP.format(5))
        c.close()
        c, reply = presents(srv, held[0].token, source="127.0.3.1")
        refused(reply, TENANT_CAP.format(20))
        c.close()
        # 20 addresses x 20 token-less connections, all served.
        floods = [Flood(srv, 20, source=f"127.0.0.{10 + i}") for i in range(20)]
        time.sleep(2)  # pacing: the floods under way
        busy = b_sign_ins(5)
        print(f"\ntenant B sign-in: quiet p50 {statistics.median(quiet) * 1000:.0f} ms"
              f" (max {max(quiet) * 1000:.0f} ms); with tenant A and a user at their caps and 400"
              f" token-less connections from 20 addresses p50"
              f" {statistics.median(busy) * 1000:.0f} ms (max {max(busy) * 1000:.0f} ms)")
        assert max(busy) < 5, busy
        assert still_served(held)
    finally:
        for f in floods:
            f.close()
        for c in held:
            c.close()


@pytest.mark.tsan
def test_a_nat_office_signs_in_at_once_from_one_address(make_server, fresh_tenant):
    # Fifty terminals behind one address sign in together (the user cap is
    # no part of this test).
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UserMaxClients": 100}})
    results = [None] * 50

    def terminal(i):
        try:
            results[i] = legacy_sign_in(srv, fresh_tenant, source="127.0.0.7", timeout=30)[0]
        except (OSError, TimeoutError, AssertionError, ConnectionError) as e:
            results[i] = e

    threads = [threading.Thread(target=terminal, args=(i,)) for i in range(50)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        failed = [r for r in results if not isinstance(r, velmar.Client)]
        assert not failed, failed[:3]
        assert still_served(results)
    finally:
        for r in results:
            if isinstance(r, velmar.Client):
                r.close()


@pytest.mark.tsan
def test_repeated_refusals_and_closings_write_one_line_with_a_count(make_server, fresh_tenant):
    # Four token-less places; one place per user.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"MaxClients": 8, "TenantSlotShare": 100, "UserMaxClients": 1}})
    held = []
    try:
        terminal = pdv_sign_in(srv, fresh_tenant, source="127.0.0.3")
        held.append(terminal)
        assert terminal.call({"command": "status"})["status"] == "success"
        for _ in range(20):
            c, reply = presents(srv, terminal.token, source="127.0.0.4")
            refused(reply, USER_CAP.format(1))
            assert c.closed(timeout=3)
            c.close()
        # Thirty silent connections of one address: the four inside came
        # less than a sign-in's time ago, so the fifth is served past the
        # room as the first to go, and the last 25 each take its place.
        for _ in range(30):
            held.append(client_from(srv, "127.0.0.2"))
        assert held[-1].call({"command": "ping"})["message"] == "pong"
    finally:
        for c in held:
            c.close()
    srv.stop()
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8").splitlines()
    refusals = [line for line in log if USER_CAP.format(1) in line]
    closings = [line for line in log if "Conexões sem token no limite (4)" in line]
    # The first of each kind, then (at the latest when the server stops) the count of the rest.
    assert len(refusals) == 2 and refusals[0].endswith(" — recusando: 127.0.0.4"), refusals
    assert refusals[1].endswith(" — recusando: 127.0.0.4 (19 semelhantes omitidas em 10 s)"), refusals
    assert len(closings) == 2 and closings[0].endswith(" — fechando a conexão há mais tempo sem linha: 127.0.0.2"), closings
    assert closings[1].endswith(" (24 semelhantes omitidas em 10 s)"), closings


@pytest.mark.serial
def test_a_tokenless_room_full_from_250_addresses_leaves_sign_ins_and_reconnects_served(make_server, fresh_tenant):
    # 1,000 signed-in places, 500 token-less ones; 250 addresses hold four
    # silent connections each and reopen them as soon as they are closed:
    # twice the room, so every newcomer takes somebody's place.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"MaxClients": 1000}})
    terminal = pdv_sign_in(srv, fresh_tenant, source="127.0.0.9")
    assert terminal.call({"command": "status"})["status"] == "success"
    flood, back = None, []

    def timed(fn):
        t0 = time.monotonic()
        try:
            ok = fn()
        except (OSError, TimeoutError, AssertionError, ConnectionError):
            ok = False
        return time.monotonic() - t0 if ok else float("inf")

    # A connection is token-less until its first line is read: on a busy
    # machine the flood may open the room's 500 newer places before this
    # thread writes that line (seen once in about 15 runs at a load of 30),
    # and the oldest token-less place goes; a station then connects again, as
    # here once, within the time measured.
    def sign_in():
        for attempt in range(2):
            try:
                c, _ = legacy_sign_in(srv, fresh_tenant, source="127.0.0.8", timeout=10)
            except ConnectionError:
                if attempt == 0:
                    continue
                raise
            c.close()
            return True

    def reconnect():
        # Kept open: the first connection that presented a token to close ends its session.
        for _ in range(2):
            try:
                c, reply = presents(srv, terminal.token, source="127.0.0.9", timeout=10)
            except ConnectionError:
                continue
            back.append(c)
            if reply:
                return reply["status"] == "success"
        return False

    try:
        quiet_in, quiet_back = [timed(sign_in) for _ in range(3)], [timed(reconnect) for _ in range(3)]
        flood = Flood(srv, 4, sources=[f"127.0.1.{i}" for i in range(1, 251)], own_process=True)
        time.sleep(3)  # pacing: the flood under way
        busy_in, busy_back = [timed(sign_in) for _ in range(5)], [timed(reconnect) for _ in range(5)]
        print(f"\ntoken-less room full from 250 addresses ({flood.reconnects} reconnects):"
              f" new sign-in p50 {statistics.median(quiet_in) * 1000:.0f} -> {statistics.median(busy_in) * 1000:.0f} ms"
              f" (max {max(busy_in) * 1000:.0f} ms), reconnect with a live token p50"
              f" {statistics.median(quiet_back) * 1000:.0f} -> {statistics.median(busy_back) * 1000:.0f} ms"
              f" (max {max(busy_back) * 1000:.0f} ms)")
        assert flood.reconnects > 100, "the flood never filled the room"
        assert max(busy_in) < 5 and max(busy_back) < 5, (busy_in, busy_back)
        assert terminal.call({"command": "status"})["status"] == "success"
    finally:
        if flood:
            flood.close()
        for c in back + [terminal]:
            c.close()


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
            time.sleep(PACE)  # pacing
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
        # address every 2 tries (an address that failed waits a delay there
        # before its next sign-in: a new one keeps the flood as dense).
        for rnd in itertools.count():
            if stop.is_set():
                return
            try:
                with client_from(srv, f"127.1.{k}.{rnd % 250 + 1}", timeout=30) as g:
                    for _ in range(2):
                        if stop.is_set():
                            return
                        r = g.call({"command": "auth.pdvlogin",
                                    "data": {"login": f"inventado{next(tries)}", "senha": "x", "empresa_cod": 1,
                                             "dbuser": fresh_tenant["role"], "dbname": fresh_tenant["db"]}},
                                   timeout=30)
                        failed.append(r["status"] == "error")
                        time.sleep(0.04)  # pacing: under the line limit
            except (OSError, TimeoutError, ConnectionError):
                time.sleep(0.05)  # pacing of the guessers

    try:
        quiet, quiet_in = lookups(20), sign_ins(5)
        guessers = [threading.Thread(target=guess, args=(k,), daemon=True) for k in range(32)]
        for t in guessers:
            t.start()
        time.sleep(1)  # pacing: the guessers under way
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
        # B's sign-ins share PostgreSQL with the guessers' connects: slower, but served.
        assert statistics.median(busy_in) < max(5, 10 * statistics.median(quiet_in)), (busy_in, quiet_in)
        assert max(busy_in) < 30, busy_in
    finally:
        stop.set()
        cep.close()
        b.close()
