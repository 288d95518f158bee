"""Sessions and the connections that use them: who ends a session and when,
and whom each line is charged to.

A session whose token no line has presented outlives the connection that
signed in (sign in on one connection, work on another), and ends after
UnusedSessionSeconds or, once past its grace, when its holder holds more
than 20 such sessions. A session a line presented ends with that connection. Each
line runs in the shares of the tenant of the token it carries and counts the
connection for that session's holder: its user, or a role of the legacy
"auth" from one address."""

import json
import os
import threading
import time

import pytest

import velmar
from acesso_fixtures import add_user, grant, md5
from limits_helpers import (ADMIN, USER_CAP, client_from, half_closed, legacy_sign_in, pdv_sign_in,  # noqa: F401
                            presents, refused, resident_kib, sign_in_line)


@pytest.fixture
def second_tenant(pg, tenant_template):
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_later(t)


def pdvlogin(c, tenant, login=velmar.DEMO_LOGIN, password=velmar.DEMO_PASSWORD):
    r = c.call({"command": "auth.pdvlogin", "data": {"login": login, "senha": password, "empresa_cod": 1,
                                                     "dbuser": tenant["role"], "dbname": tenant["db"]}})
    assert r["status"] == "success", r
    return r["data"]["token"]


def login_direct(c, tenant):
    r = c.call({"command": "auth.login", "data": dict(ADMIN, dbuser=tenant["role"], dbname=tenant["db"])})
    assert r["status"] == "success", r
    return r["data"]["token"]


def alive(srv, token, source="127.0.0.1"):
    """Presents the token on a connection of its own, then closes it (which
    ends the session): only for a token about to be thrown away."""
    c, reply = presents(srv, token, source=source)
    c.close()
    return bool(reply and reply["status"] == "success")


def sessions(watcher):
    r = watcher.call({"command": "status"})
    assert r["status"] == "success", r
    return r["data"]["active_sessions"]


def sessions_settle(watcher, expected, timeout=velmar.EVENT_WAIT, interval=0.1):
    """The session count once it reached `expected` (the server has seen every
    close, a cleanup pass has run), or the last count read at the deadline."""
    deadline = time.monotonic() + timeout
    while (n := sessions(watcher)) != expected and time.monotonic() < deadline:
        time.sleep(interval)
    return n


# --- item: a session never presented survives its connection ---------------------------


def test_a_session_signed_in_on_one_connection_works_on_another(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant)
    kinds = [("auth", lambda c: c.legacy_auth(fresh_tenant)),
             ("auth.pdvlogin", lambda c: pdvlogin(c, fresh_tenant)),
             ("auth.login", lambda c: login_direct(c, fresh_tenant))]
    for name, sign_in in kinds:
        a = client_from(srv, "127.0.0.1")
        token = sign_in(a)
        a.leave()
        b, reply = presents(srv, token)
        assert reply and reply["status"] == "success", (name, reply)
        assert b.call({"command": "auth.ping", "token": token})["message"] == "pong", name
        # Presented on B, the session now ends with B.
        b.close()
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while alive(srv, token) and time.monotonic() < deadline:
            time.sleep(0.1)
        probe, reply = presents(srv, token)
        assert reply is None and probe.closed(timeout=3), (name, reply)
        probe.close()


def test_the_printed_login_lines_work_as_pasted_one_after_another(make_server, fresh_tenant):
    """./run.sh prints the legacy "auth" for `echo … | nc -q 2` and then the
    "auth.login" to send with the token received: each pasted on a
    connection of its own, the second still finds the session."""
    srv = make_server(for_tenant=fresh_tenant)
    with srv.connect() as c:
        [reply] = half_closed(c, [sign_in_line(fresh_tenant, "auth")])
    assert (reply["status"], reply["message"]) == ("success", "Autenticado com sucesso"), reply
    token = reply["data"]["token"]
    with srv.connect() as c:
        replies = half_closed(c, [{"command": "auth.login", "token": token, "data": ADMIN},
                                  {"command": "und.listar", "token": token, "data": {}}])
    assert [(r["status"], r["message"]) for r in replies][0] == ("success", "Login realizado com sucesso"), replies
    assert replies[1]["status"] == "success", replies


# Long enough for the 49 sign-ins below on a machine shared with another
# full test run (they took over 15 s there, 10 s at a load of 30 on 8 cores).
GRACE = 30


@pytest.mark.long
def test_unused_sessions_of_a_holder_are_at_most_twenty_past_their_grace(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UnusedSessionGraceSeconds": GRACE}})
    assert f"[Config] UnusedSessionGraceSeconds: {GRACE}\n" in srv.stdout_text()
    watcher = legacy_sign_in(srv, fresh_tenant, source="127.0.0.9")[0]
    try:
        before = sessions(watcher)
        started = time.monotonic()
        # 25 sign-ins of one user on a connection already working.
        tokens = [pdvlogin(watcher, fresh_tenant) for _ in range(25)]
        # The legacy "auth" counts per role and address: 22 from one address,
        # two more from another address are theirs.
        for _ in range(22):
            with client_from(srv, "127.0.0.2") as c:
                c.legacy_auth(fresh_tenant)
        for _ in range(2):
            with client_from(srv, "127.0.0.3") as c:
                c.legacy_auth(fresh_tenant)
        # Within their grace none is unused yet; past it each holder keeps 20.
        took = time.monotonic() - started
        print(f"\n49 sign-ins in {took:.1f} s")
        assert took < GRACE, f"the sign-ins took {took:.1f} s, past the grace"
        assert sessions(watcher) == before + 49
        # Past the grace a cleanup pass leaves 42; the watcher's lines a rate
        # window apart.
        assert sessions_settle(watcher, before + 42, timeout=GRACE + velmar.EVENT_WAIT, interval=1.1) == before + 42
        # The five oldest of the user's ended; the newest twenty answer.
        assert [alive(srv, t) for t in tokens[:6]] == [False] * 5 + [True]
        assert alive(srv, tokens[-1])
    finally:
        watcher.close()


def test_an_unused_session_ends_after_its_time_and_a_presented_one_lives_on(make_server, fresh_tenant):
    # Long enough that both sessions are counted before the unused one ends.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UnusedSessionSeconds": 10}})
    assert "[Config] UnusedSessionSeconds: 10\n" in srv.stdout_text()
    watcher = legacy_sign_in(srv, fresh_tenant, source="127.0.0.9")[0]
    try:
        before = sessions(watcher)
        with client_from(srv, "127.0.0.1") as a:
            unused = a.legacy_auth(fresh_tenant)
        with client_from(srv, "127.0.0.1") as a:
            used = pdvlogin(a, fresh_tenant)
        b, reply = presents(srv, used)
        assert reply and reply["status"] == "success", reply
        assert sessions_settle(watcher, before + 2) == before + 2
        # Past its time the cleanup (each second) ends the unused one alone.
        assert sessions_settle(watcher, before + 1, timeout=10 + velmar.EVENT_WAIT, interval=0.5) == before + 1
        assert b.call({"command": "auth.ping", "token": used})["message"] == "pong"
        probe, reply = presents(srv, unused)
        assert reply is None and probe.closed(timeout=3), reply
        probe.close()
        b.close()
    finally:
        watcher.close()


# Sign-ins of the figure below; VELMAR_SIGN_INS=100000 measures the large one.
SIGN_INS = int(os.environ.get("VELMAR_SIGN_INS", "600"))


FRESH_CAP = ("Limite de sessões ainda não usadas atingido (100); use os tokens já recebidos ou tente novamente"
             " em alguns segundos")


@pytest.mark.long
def test_many_sign_ins_on_working_connections_leave_twenty_sessions_per_address(make_server, fresh_tenant):
    # Within their grace (1 s here) a holder opens at most 100 sessions no
    # line presented from each address: the sign-ins beyond are refused with
    # the limit named. Past it, twenty unused ones stay per holder and address.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UnusedSessionGraceSeconds": 1}})
    watcher = legacy_sign_in(srv, fresh_tenant, source="127.0.0.9")[0]
    # Eight connections: fewer sign-ins of one login at once than the sign-in
    # limits take for a guesser's.
    conns = [legacy_sign_in(srv, fresh_tenant, source=f"127.0.2.{i + 1}")[0] for i in range(8)]
    line = json.dumps({"command": "auth.pdvlogin", "data": dict(ADMIN, dbuser=fresh_tenant["role"],
                                                                dbname=fresh_tenant["db"])}) + "\n"
    before, rss_before = sessions(watcher), resident_kib(srv.proc.pid)
    failed, refused = [], []
    # The sign-in lines just sent count in the line rate's current second:
    # the paced batches start in a second of their own.
    time.sleep(1.1)  # pacing: a rate window of their own

    def sign_ins(c, n):
        # Paced under the 30 lines a second, a few lines in flight. A
        # connection closed on the way ends its own session: it is a failure
        # here, not a session fewer in the count.
        try:
            for k in range(0, n, 10):
                batch = min(10, n - k)
                t0 = time.monotonic()
                c.send_raw(line * batch)
                for _ in range(batch):
                    r = c.recv(timeout=60)
                    if (r["status"], r["message"]) == ("error", FRESH_CAP):
                        refused.append(r)
                    elif r["status"] != "success":
                        failed.append(r)
                time.sleep(max(0.0, batch / 25 - (time.monotonic() - t0)))  # pacing
        except (OSError, ValueError, TimeoutError) as e:
            failed.append(repr(e))

    t0 = time.monotonic()
    threads = [threading.Thread(target=sign_ins, args=(c, SIGN_INS // len(conns))) for c in conns]
    for t in threads:
        t.start()
    for t in threads:
        t.join(3600)
    took = time.monotonic() - t0
    # Past the grace of the last ones a cleanup pass leaves twenty.
    held = sessions_settle(watcher, before + 20, interval=0.5)
    rss_after = resident_kib(srv.proc.pid)
    for c in conns:
        c.close()
    after = sessions_settle(watcher, before - len(conns))
    print(f"\n{SIGN_INS} sign-ins on {len(conns)} working connections in {took:.0f} s ({len(refused)} refused at the"
          f" cap of fresh sessions): sessions {before} -> {held}"
          f" ({after} once they closed), RSS {rss_before // 1024} -> {rss_after // 1024} MiB")
    watcher.close()
    assert not failed, failed[:3]
    assert len(refused) < SIGN_INS - 100, len(refused)
    # Twenty never-presented sessions stay per address: every sign-in was
    # answered, so counted, before the count is read.
    assert held == before + 20 * len(conns), (before, held)
    assert after == before - len(conns) + 20 * len(conns)


# --- item: each line is charged to the session of its own token -----------------------


@pytest.mark.tsan
@pytest.mark.serial
def test_a_line_runs_in_the_worker_share_of_its_own_tokens_tenant(make_server, fresh_tenant, second_tenant):
    # Two workers, one per tenant database.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"RequestWorkers": 2}})
    a = legacy_sign_in(srv, fresh_tenant, source="127.0.0.1")[0]
    mixed = legacy_sign_in(srv, fresh_tenant, source="127.0.0.2")[0]
    with client_from(srv, "127.0.0.3") as signer:
        b_token = signer.legacy_auth(second_tenant)
    try:
        quiet = []
        for _ in range(5):
            t0 = time.monotonic()
            assert a.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}})["status"] == "success"
            quiet.append(time.monotonic() - t0)
        # B's long line on a connection that presented A's token first.
        mixed.send({"command": "query", "token": b_token, "data": {"sql": "SELECT pg_sleep(3) AS s"}})
        velmar.wait_until(lambda: velmar.sql(second_tenant, "SELECT 1 FROM pg_stat_activity"
                                             " WHERE datname = current_database() AND wait_event = 'PgSleep'"),
                          what="B's query running")
        t0 = time.monotonic()
        r = a.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}}, timeout=10)
        took = time.monotonic() - t0
        print(f"\ntenant A's SELECT 1 while tenant B's pg_sleep(3) runs on a connection of A:"
              f" quiet max {max(quiet) * 1000:.0f} ms, now {took * 1000:.0f} ms")
        assert r["status"] == "success", r
        assert took < 1.5, took
        assert mixed.recv(timeout=10)["status"] == "success"
    finally:
        a.close()
        mixed.close()


@pytest.mark.tsan
def test_presenting_a_users_token_counts_the_connection_for_that_user(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UserMaxClients": 2}})
    with client_from(srv, "127.0.0.9") as signer:
        admin = pdvlogin(signer, fresh_tenant)
    conns, served, refusals = [], 0, 0
    try:
        # Six connections, each first presenting a role-only token of its own
        # address, then working as admin: the user's cap holds.
        for i in range(6):
            c = legacy_sign_in(srv, fresh_tenant, source=f"127.0.1.{i + 1}")[0]
            conns.append(c)
            c.send({"command": "status", "token": admin, "request_id": "r1"})
            reply = json.loads(c.recv_line(timeout=5))
            if reply["status"] == "success":
                served += 1
            else:
                refused(reply, USER_CAP.format(2))
                assert c.closed(timeout=3)
                refusals += 1
        assert (served, refusals) == (2, 4)
        # The admin token itself stayed valid: refusals never end a session.
        still = [c for c in conns if not c.closed(timeout=0.05)]
        assert len(still) == 2 and all(c.call({"command": "status", "token": admin})["status"] == "success"
                                       for c in still)
    finally:
        for c in conns:
            c.close()


@pytest.mark.tsan
def test_auth_login_of_another_user_moves_the_connection_to_that_user(make_server, fresh_tenant):
    maria = add_user(fresh_tenant, "maria", md5("m"))
    grant(fresh_tenant, maria, 1)
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UserMaxClients": 1}})
    conns = []

    def login(c, who, password):
        return c.call({"command": "auth.login", "data": {"login": who, "senha": password, "empresa_cod": 1}})

    try:
        x = legacy_sign_in(srv, fresh_tenant, source="127.0.0.2")[0]
        conns.append(x)
        assert login(x, "admin", velmar.DEMO_PASSWORD)["status"] == "success"
        assert x.call({"command": "status"})["status"] == "success"
        # X switches to maria: admin's place is freed at once.
        assert login(x, "maria", "m")["status"] == "success"
        assert x.call({"command": "status"})["status"] == "success"
        y = pdv_sign_in(srv, fresh_tenant, source="127.0.0.3")
        conns.append(y)
        assert y.call({"command": "status"})["status"] == "success"
        # Maria is at her cap (X): Z's "auth.login" as maria is answered, its
        # next line refused with her limit, and Z closes.
        z = legacy_sign_in(srv, fresh_tenant, source="127.0.0.4")[0]
        conns.append(z)
        assert login(z, "maria", "m")["status"] == "success"
        z.send({"command": "status", "token": z.token, "request_id": "r1"})
        refused(json.loads(z.recv_line(timeout=5)), USER_CAP.format(1))
        assert z.closed(timeout=3)
        assert x.call({"command": "status"})["status"] == "success"
        assert y.call({"command": "status"})["status"] == "success"
    finally:
        for c in conns:
            c.close()


def test_a_user_bound_to_a_session_elsewhere_counts_the_next_line_of_a_connection_that_presented_it(
        make_server, fresh_tenant):
    """A role token presented on A gets a user through "auth.login" on another
    connection B: A's next line with that token counts A for that user, not
    for the role it was counted for, so it meets the user's cap."""
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UserMaxClients": 1}})
    conns = []
    try:
        y = pdv_sign_in(srv, fresh_tenant, source="127.0.0.3")
        conns.append(y)
        assert y.call({"command": "status"})["status"] == "success"  # the demo user at its cap
        a = legacy_sign_in(srv, fresh_tenant, source="127.0.0.2")[0]
        conns.append(a)
        assert a.call({"command": "status"})["status"] == "success"  # counted for the role
        b = client_from(srv, "127.0.0.4")
        conns.append(b)
        b.token = a.token
        r = b.call({"command": "auth.login", "data": ADMIN})
        assert r["status"] == "success", r
        a.send({"command": "status", "token": a.token, "request_id": "r1"})
        refused(json.loads(a.recv_line(timeout=5)), USER_CAP.format(1))
        assert a.closed(timeout=3)
        assert y.call({"command": "status"})["status"] == "success"
    finally:
        for c in conns:
            c.close()


# --- item: legacy sessions count per role and address ------------------------------------


@pytest.mark.tsan
def test_idle_legacy_sessions_of_one_address_leave_the_tenants_cashiers_served(make_server, fresh_tenant):
    # Forty places, twenty per tenant; a holder holds four.
    srv = make_server(for_tenant=fresh_tenant,
                      ini={"Server": {"MaxClients": 40, "TenantSlotShare": 50, "UserMaxClients": 4}})
    held, served, refusals = [], 0, 0
    try:
        # Twenty idle legacy "auth" sessions from one address: four are served.
        for _ in range(20):
            c = client_from(srv, "127.0.0.5")
            held.append(c)
            token = c.legacy_auth(fresh_tenant)
            c.send({"command": "status", "token": token, "request_id": "r1"})
            reply = json.loads(c.recv_line(timeout=5))
            if reply["status"] == "success":
                served += 1
            else:
                refused(reply, USER_CAP.format(4))
                refusals += 1
        assert (served, refusals) == (4, 16)
        # The same role from another address holds places of its own, and
        # the tenant's cashiers are served.
        held.append(legacy_sign_in(srv, fresh_tenant, source="127.0.0.6")[0])
        for i in range(4):
            c = pdv_sign_in(srv, fresh_tenant, source=f"127.0.0.{10 + i}")
            held.append(c)
            assert c.call({"command": "status"})["status"] == "success"
    finally:
        for c in held:
            c.close()
