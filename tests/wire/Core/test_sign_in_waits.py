"""A sign-in line waiting on the server's timer (its address's delay, its
turn for its tenant's sign-in place): whose time the wait is, and what a
client that ends its input or goes meanwhile gets.

Two clocks see such a wait apart. The connection's token deadline (the time
it has to present a token) counts only the client's own time, so a sign-in
the server kept waiting is still served. Its token-less life counts every
wait, so a stranger's line left waiting holds nothing for free. A client
that only shut its sending side (a shell client, `nc -N`) still gets its
reply; one that resets gives its line and its descriptor back at once."""

import socket
import struct
import time

import pytest

import velmar
from limits_helpers import half_closed, sign_in_line
from strangers_fixtures import CountingProxy, client_from, server_holds, server_socket_of

# One sign-in place per tenant database, held by a sign-in whose own connect
# to the database is late; connects may take that long.
ONE_PLACE = {"Seguranca": {"LoginVagasPorBanco": 1}, "Database": {"ConnectTimeoutSeconds": 60}}


def place_server(make_server, tenant, proxy, ini):
    sections = {s: dict(k) for s, k in ONE_PLACE.items()}
    for s, keys in ini.items():
        sections.setdefault(s, {}).update(keys)
    sections["Database"]["Port"] = proxy.port
    srv = make_server(for_tenant=tenant, ini=sections)
    # The first sign-in reads the server's lists and fills the pool.
    with client_from(srv, "127.0.70.250", timeout=60) as c:
        velmar.expect(c.call(sign_in_line(tenant, "auth"), timeout=60), "success", "Autenticado com sucesso")
    return srv


def holding_the_place(srv, tenant, proxy, seconds, source):
    """A legacy "auth" from `source` whose own connect to the database is
    `seconds` late, holding the tenant's one sign-in place that long; its
    client, once that connect is under way."""
    proxy.delay_connects(seconds)
    before = proxy.accepted
    c = client_from(srv, source, timeout=seconds + 60)
    c.send(sign_in_line(tenant, "auth"))
    velmar.wait_until(lambda: proxy.accepted > before, timeout=30, what="the holder's connect under way")
    proxy.delay_connects(0)  # the next connects on time
    return c


def test_a_sign_in_kept_waiting_for_a_place_past_the_token_deadline_is_served(make_server, fresh_tenant):
    # The token deadline is 1 s; the place is held 4 s. The wait is the
    # server's: the station is served and presents its token.
    proxy = CountingProxy(fresh_tenant["pgport"])
    try:
        srv = place_server(make_server, fresh_tenant, proxy, {"Server": {"TokenDeadlineSeconds": 1}})
        with holding_the_place(srv, fresh_tenant, proxy, 4, "127.0.70.1") as holder:
            with client_from(srv, "127.0.70.2", timeout=60) as c:
                t = time.monotonic()
                r = c.call(sign_in_line(fresh_tenant, "auth"), timeout=60)
                waited = time.monotonic() - t
                velmar.expect(r, "success", "Autenticado com sucesso")
                c.token = r["data"]["token"]
                velmar.expect(c.call({"command": "auth.validarsessao", "data": {}}), "success", "Sessão válida")
            velmar.expect(holder.recv(timeout=60), "success", "Autenticado com sucesso")
        assert waited > 2, waited  # it did wait for the place
    finally:
        proxy.close()


def test_a_strangers_line_kept_waiting_for_a_place_counts_in_its_tokenless_life(make_server, fresh_tenant):
    # Token-less life 10 s; the place is held 16 s. The waiting stranger's
    # connection is closed at the end of its life, unanswered, while the
    # holder (its line on the lane, the server's time) is served.
    proxy = CountingProxy(fresh_tenant["pgport"])
    try:
        srv = place_server(make_server, fresh_tenant, proxy, {"Server": {"TokenlessLifeSeconds": 10}})
        with holding_the_place(srv, fresh_tenant, proxy, 16, "127.0.71.1") as holder:
            with client_from(srv, "127.0.71.2", timeout=60) as c:
                t = time.monotonic()
                c.send(sign_in_line(fresh_tenant, "auth"))
                got = c.recv_line(timeout=60)
                closed_after = time.monotonic() - t
            velmar.expect(holder.recv(timeout=60), "success", "Autenticado com sucesso")
        assert got is None, got
        assert closed_after < 15, closed_after
    finally:
        proxy.close()


def fail_once(srv, tenant, source):
    """A wrong password from `source`: its next sign-ins there wait its
    delay. Returns once the server closed that connection."""
    c = client_from(srv, source, timeout=30)
    r = c.call(dict(sign_in_line(tenant, "auth"), data=dict(sign_in_line(tenant, "auth")["data"], password="errada")),
               timeout=30)
    assert r["status"] == "error", r
    c.leave()


@pytest.mark.parametrize("wait", ["address-delay", "place"])
def test_a_half_closed_client_whose_sign_in_waits_gets_its_reply(make_server, fresh_tenant, wait):
    # As `printf '{...}\n' | nc -N host port`: the line, then the end of
    # input. Before, the end of input of a line waiting on the server's
    # timer was taken for a client gone: closed, no reply.
    proxy = CountingProxy(fresh_tenant["pgport"])
    try:
        srv = place_server(make_server, fresh_tenant, proxy, {"Seguranca": {"LoginAtrasoPassoMs": 2000}})
        source = "127.0.72.1"
        holder = None
        if wait == "address-delay":
            fail_once(srv, fresh_tenant, source)
        else:
            holder = holding_the_place(srv, fresh_tenant, proxy, 3, "127.0.72.2")
        with client_from(srv, source, timeout=60) as c:
            t = time.monotonic()
            replies = half_closed(c, [sign_in_line(fresh_tenant, "auth")], timeout=60)
            took = time.monotonic() - t
        if holder:
            velmar.expect(holder.recv(timeout=60), "success", "Autenticado com sucesso")
            holder.close()
        assert [(r["status"], r["message"]) for r in replies] == [("success", "Autenticado com sucesso")], replies
        assert took > 1.5, took  # it did wait
    finally:
        proxy.close()


def reset(c):
    """Closes with a reset, as a client killed or one that closes with its reply unread."""
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


@pytest.mark.parametrize("first", ["reset", "end-of-input-then-reset"])
def test_a_client_resetting_while_its_sign_in_waits_gives_its_descriptor_back_at_once(make_server, tenant, first):
    # The address waits 20 s; its client resets after 0.5 s, right away or
    # after ending its input. Its connection closes at once.
    srv = make_server(ini={"Seguranca": {"LoginAtrasoPassoMs": 20000, "LoginAtrasoMaximoSegundos": 20}})
    source = "127.0.73.1"
    fail_once(srv, tenant, source)
    c = client_from(srv, source, timeout=30)
    c.send(sign_in_line(tenant, "auth"))
    if first == "end-of-input-then-reset":
        c.sock.shutdown(socket.SHUT_WR)
    with pytest.raises(TimeoutError):
        c.recv_line(timeout=1)  # waiting its delay
    inode = server_socket_of(c)
    t = time.monotonic()
    reset(c)
    velmar.wait_until(lambda: not server_holds(srv.proc.pid, inode), timeout=15,
                      what="the waiting line's descriptor back")
    assert time.monotonic() - t < 5
