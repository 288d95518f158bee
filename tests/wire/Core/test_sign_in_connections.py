"""Sign-in as the connection sees it: the sessions of a sign-in burst, the
token-less room under a flood of silent connections, the time a connection
has to present a token, and the lane every sign-in line takes.

A NAT office signs in from one address, its terminals together; an attacker
holds one silent connection on each of thousands of addresses; a client
that signs in again and again never presents a token. Each test prints the
figure that matters to the operator."""

import collections
import itertools
import socket
import threading
import time

import pytest

import velmar
from strangers_fixtures import CountingProxy
from limits_helpers import client_from, legacy_auth_data, made_up  # noqa: F401


def present(c, token):
    """The token on the connection's next line: the reply, or None when the
    server closed the connection instead."""
    c.send({"command": "status", "token": token, "request_id": "p"})
    return received(c)


SIGN_INS_WAIT = 180


def received(c):
    """The connection's next reply, or None when the server closed it."""
    try:
        line = c.recv_line(timeout=velmar.REPLY_WAIT)
    except (OSError, TimeoutError):
        return None
    return velmar.parse_reply(line) if line else None


@pytest.mark.tsan
def test_fifty_terminals_of_one_role_behind_one_address_that_sign_in_together_all_work(make_server, fresh_tenant):
    # Before, the 21st sign-in ended the oldest session no line had
    # presented yet, created a moment before: 30 of the 50 found a dead
    # token. (The connection cap of one role from one address is no part
    # of this test.) The grace is long enough that a slow or busy machine
    # signs in all fifty and presents every token within it.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"UserMaxClients": 100,
                                                               "UnusedSessionGraceSeconds": 120}})
    terminals = [client_from(srv, "127.0.0.7", timeout=30) for _ in range(50)]
    try:
        started = time.monotonic()
        for c in terminals:
            c.send({"command": "auth", "data": legacy_auth_data(fresh_tenant)})
        # Each terminal presents its token as soon as its sign-in is
        # answered, as a real one does (a client that reads fifty replies in
        # turn first spends its own 15 s on the others' replies).
        signed, replies = [None] * 50, [None] * 50

        # One address's sign-ins connect two at a time: the last of fifty is
        # answered after the other 49, which takes a busy machine well over 30 s.
        def terminal(i, c):
            signed[i] = c.recv(timeout=SIGN_INS_WAIT)
            if signed[i].get("status") == "success":
                replies[i] = present(c, signed[i]["data"]["token"])

        threads = [threading.Thread(target=terminal, args=(i, c)) for i, c in enumerate(terminals)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        burst = time.monotonic() - started
        for r in signed:
            velmar.expect(r, "success", "Autenticado com sucesso")
        served = sum(1 for r in replies if r and r["status"] == "success")
        print(f"\n50 sign-ins of one role from one address in {burst:.2f} s, tokens presented after:"
              f" {served} of 50 served")
        assert served == 50, [r for r in replies if not r or r["status"] != "success"][:3]
    finally:
        for c in terminals:
            c.close()


class SilentFlood:
    """Silent connections from `addresses` loopback addresses, one at a time
    from each in turn, about a thousand a second (a faster loop only starves
    the office's own threads of the interpreter), `held` of them kept open
    (the oldest closed as a new one opens), until stopped."""

    def __init__(self, srv, addresses=4000, held=600):
        self.srv, self.held = srv, held
        self.sources = [f"127.1.{i // 250}.{i % 250 + 1}" for i in range(addresses)]
        self.opened = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        open_socks = collections.deque()
        for source in itertools.cycle(self.sources):
            if self.stop.is_set():
                break
            try:
                s = socket.create_connection((self.srv.host, self.srv.port), timeout=2, source_address=(source, 0))
                open_socks.append(s)
                self.opened += 1
            except OSError:
                time.sleep(0.01)  # pacing of the flood
            while len(open_socks) > self.held:
                open_socks.popleft().close()
            time.sleep(0.001)  # pacing of the flood
        for s in open_socks:
            s.close()

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)


@pytest.mark.serial
def test_a_flood_of_silent_connections_from_4000_addresses_leaves_an_offices_sign_ins_served(make_server,
                                                                                              fresh_tenant):
    # 1,000 signed-in places, 500 token-less ones. Before, the full room gave
    # up the oldest connection of the address holding the most places: the
    # office signing in, never one of the flood's, each alone on its address.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"MaxClients": 1000, "UserMaxClients": 100}})
    flood = SilentFlood(srv)
    outcomes = collections.Counter()

    def terminal(rounds):
        for _ in range(rounds):
            try:
                with client_from(srv, "127.0.0.5", timeout=10) as c:
                    c.send({"command": "auth", "data": legacy_auth_data(fresh_tenant)})
                    r = c.recv(timeout=10)
                    reply = present(c, r["data"]["token"]) if r["status"] == "success" else r
                    outcomes["served" if reply and reply["status"] == "success" else repr(reply)] += 1
            except (OSError, TimeoutError, ConnectionError) as e:
                outcomes[type(e).__name__] += 1

    try:
        deadline = time.monotonic() + 20
        while flood.opened < 1000 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert flood.opened >= 1000, "the flood never filled the room"
        t0, opened = time.monotonic(), flood.opened
        office = [threading.Thread(target=terminal, args=(10,)) for _ in range(8)]
        for t in office:
            t.start()
        for t in office:
            t.join(120)
        rate = (flood.opened - opened) / (time.monotonic() - t0)
        print(f"\noffice of 8 terminals behind one address, 80 sign-ins under a flood of silent connections"
              f" from 4,000 addresses ({rate:.0f} a second): {dict(outcomes)}")
        assert outcomes == {"served": 80}, dict(outcomes)
        # A live token still gets in.
        with client_from(srv, "127.0.0.6") as c:
            token = c.legacy_auth(fresh_tenant)
            assert present(c, token)["status"] == "success"
    finally:
        flood.close()


@pytest.mark.serial
def test_connections_signing_in_back_to_back_count_only_their_own_time(make_server, fresh_tenant):
    # Twenty connections of one address send the legacy "auth" again and
    # again for twice their token deadline and never present a token. Their
    # lines wait for the address's two connect places: the server's time,
    # never counted against the deadline, so every line is answered. Once
    # they stop, their own time runs: each is closed about the deadline after
    # its last reply.
    deadline = 5  # TokenDeadlineSeconds here (15 by default)
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"TokenDeadlineSeconds": deadline}})
    answered, closed_after = collections.Counter(), {}
    line = {"command": "auth", "data": legacy_auth_data(fresh_tenant)}

    def back_to_back(i):
        c = client_from(srv, "127.0.0.8", timeout=60)
        started = time.monotonic()
        try:
            # At most 90 lines each: past the first hundred sessions every
            # reply is the unused sessions' cap, a failed sign-in, and a
            # connection is closed after 100 of them (a fast server gets there
            # within the ten seconds).
            while time.monotonic() - started < 2 * deadline and answered[i] < 90:
                c.send(line)
                c.recv(timeout=30)  # a session, or the fresh sessions' cap: answered either way
                answered[i] += 1
            last = time.monotonic()
            closed = c.closed(timeout=30)
            closed_after[i] = time.monotonic() - last if closed else None
        finally:
            c.close()

    threads = [threading.Thread(target=back_to_back, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    done = [v for v in closed_after.values() if v is not None]
    print(f"\n20 connections signing in back to back for {2 * deadline} s: {sum(answered.values())} answered, closed"
          f" {min(done):.1f} to {max(done):.1f} s after their last reply")
    assert len(answered) == 20 and len(closed_after) == 20, (answered, closed_after)
    assert len(done) == 20, closed_after
    assert min(done) > deadline - 2 and max(done) < deadline + 5, closed_after


@pytest.mark.tsan
@pytest.mark.parametrize("with_token", [False, True], ids=["without-its-token", "with-its-token"])
@pytest.mark.long
def test_a_sign_in_line_on_a_bound_connection_takes_its_addresss_connect_place(make_server, pg, tenant, with_token):
    # Each connect to the database server is 3 s late. Before, a sign-in
    # line of a connection that had presented a token ran on the outside-call
    # pool (or a request worker) and took no connect place: five connects at
    # once from one address.
    proxy = CountingProxy(tenant["pgport"])
    srv = make_server(ini={"Database": {"Port": proxy.port}})
    via_proxy = dict(tenant, pgport=proxy.port)
    clients = []
    # Roles of the cluster the server has never pooled on the tenant's
    # database, with a password of their own: the database server refuses
    # the server's login as them, after a connect of its own. (A role the
    # cluster does not have is refused from the server's list, no connect.)
    roles = [made_up() for _ in range(6)]
    for role in roles:
        velmar._ensure_role(pg, role, "outra-senha")
    try:
        for source in ["127.0.0.1"] * 5 + ["127.0.0.2"]:
            c = client_from(srv, source, timeout=30)
            token = c.legacy_auth(via_proxy)
            assert present(c, token)["status"] == "success"
            clients.append(c)
        time.sleep(1.1)  # the server's list of roles, older than a second, is read again for them
        proxy.delay_connects(3)
        before = proxy.accepted
        for c, role in zip(clients, roles):
            sign_in = {"command": "auth.pdvlogin", "data": {"login": "admin", "senha": "x", "empresa_cod": 1,
                                                            "dbuser": role, "dbname": tenant["db"]}}
            if with_token:
                sign_in["token"] = c.token
            c.send(sign_in)
        # Two connects of the first address under way, the other address's
        # one; no other until the first of them is through (3 s).
        velmar.wait_until(lambda: proxy.accepted - before >= 3, what="three connects at the proxy")
        assert proxy.accepted - before == 3, proxy.accepted - before
        for c in clients:
            r = c.recv(timeout=30)
            assert r["status"] == "error", r
        # Every one was answered, in turns of two; the connections stay bound.
        assert all(c.call({"command": "status"})["status"] == "success" for c in clients)
    finally:
        for c in clients:
            c.close()
        proxy.close()
        for role in roles:
            velmar.sql(pg, f'DROP ROLE IF EXISTS "{role}"')
