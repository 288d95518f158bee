"""Who a server within its descriptor reserve sheds, once an
address holding more than an office pays with its own first and a swarm
pays before an office.

The flood still chooses what the shed sees: how many connections each of
its addresses holds (none past an office's ten), how many lines each sends
(never the five that mark it chatty), whether its sign-ins succeed, whether
a line of its own waits unread. An office's stations, a fresh station, and
a station whose login screen keeps its connection alive must not pay for
it."""

import socket
import time

import pytest

import velmar
from limits_helpers import (INVALIDAS, PONG_LINE, answers_ping_raw, client_from, close_all, hold,  # noqa: F401
                            into_the_reserve, legacy_auth, open_descriptors, pinged, raw_line, read_by_server,
                            unread_while_delayed, wrong_auth_line)

# An office of a few stations behind one address (TokenlessPerAddress / 10
# by default): an address holding more is a flood's before it is an office's.
OFFICE = 10


def spread(srv, prefix, addresses, each):
    """`each` token-less connections, answered one ping, from each of
    `addresses` addresses: never more than an office from any of them."""
    held = []
    for i in range(addresses):
        held += hold(srv, f"{prefix}.{i + 1}", each)
    return held


def ping(s):
    s.sendall(b'{"command":"ping"}\n')
    return raw_line(s) == PONG_LINE


def newcomers(srv, prefix, count):
    """`count` connections of fresh addresses, one after the other, each
    within the reserve (those that are answered are returned)."""
    return [pinged(f"{prefix}.{200 + i}", srv) for i in range(count)]


def unread_singles(srv, tenant, prefix, count):
    """One connection from each of `count` addresses that failed a sign-in:
    its wrong sign-in line waits the address's delay, with bytes behind it
    the server does not read meanwhile."""
    flood = []
    for i in range(count):
        source = f"{prefix}.{i + 1}"
        with socket.create_connection((srv.host, srv.port), timeout=30, source_address=(source, 0)) as s:
            s.sendall(wrong_auth_line(tenant))
            assert INVALIDAS in raw_line(s).decode()
        flood.append(unread_while_delayed(srv, tenant, source))
    velmar.wait_until(lambda: not any(read_by_server(s) for s in flood), timeout=20,
                      what="bytes left unread behind each flood line")
    return flood


@pytest.mark.parametrize("addresses, each", [
    pytest.param(5, OFFICE),
    pytest.param(20, 2),
    pytest.param(5, OFFICE + 1),
], ids=["ten-each", "two-each", "eleven-each"])
def test_within_the_reserve_a_flood_spread_within_an_office_each_sheds_its_own(make_server, addresses, each):
    """A flood of `addresses` addresses holds `each` token-less connections
    per address, never more than an office (so none is past an office);
    then an office's three stations connect, their users signing in. The
    server reaches its reserve; a fresh station connects, and the flood
    goes on connecting from fresh addresses of its own. The fresh station
    and the office's stations must still answer."""
    srv = make_server()
    flood, office, station, more = [], [], None, []
    try:
        flood = spread(srv, "127.0.111", addresses, each)
        office = hold(srv, "127.0.112.1", 3)
        into_the_reserve(srv)
        station = pinged("127.0.113.1", srv)
        more = newcomers(srv, "127.0.111", 12)
        station_ok = station is not None and answers_ping_raw(station)
        still = [answers_ping_raw(s) for s in office]
        flood_left = sum(answers_ping_raw(s) for s in flood)
        print(f"\nwithin the reserve, a flood of {addresses} addresses x {each}: fresh station "
              f"{'answering' if station_ok else 'closed'}, office stations answering {still}, flood still "
              f"holding {flood_left} of {len(flood)}")
        assert station_ok
        assert all(still), still
    finally:
        close_all(flood, office, [station], more)


@pytest.mark.xfail(strict=True, reason=(
    "MEDIUM: forty single addresses sign in with a valid login and never present the token (their "
    "connections are spared as 'just signed in'); within the reserve the office's two stations whose users "
    "are typing are shed in their place, and the signed-in flood keeps its descriptors; the sound form: a "
    "sign-in that is never followed by its token spares nobody beyond the first moment (a connection is "
    "'just signed in' only until its next line or a short while), and never before another address's "
    "station signing in"))
def test_within_the_reserve_a_flood_signed_in_without_presenting_its_token_sheds_its_own(make_server, tenant):
    """Forty single addresses each sign in with a valid role and never send
    a line with the token they got; then an office's two stations connect,
    their users typing. The server reaches its reserve and a fresh station
    connects: the office's stations must still answer."""
    srv = make_server()
    flood, office, fresh = [], [], None
    try:
        for i in range(40):
            c = client_from(srv, f"127.0.114.{i + 1}", timeout=60)
            flood.append(c)
            reply = legacy_auth(c, tenant, client_id=f"enxame{i}")
            velmar.expect(reply, "success", reply["message"])
        office = hold(srv, "127.0.115.1", 2)
        into_the_reserve(srv)
        fresh = pinged("127.0.116.1", srv)
        still = [answers_ping_raw(s) for s in office]
        print(f"\nwithin the reserve, forty signed in without a token: office stations answering {still}, "
              f"fresh station {'served' if fresh else 'closed'}")
        assert fresh is not None
        assert all(still), still
    finally:
        for c in flood:
            c.close()
        close_all(office, [fresh])


@pytest.mark.parametrize("swarm_lines, station_lines", [
    pytest.param(4, 1),
    pytest.param(1, 5),
], ids=["swarm-of-four-lines", "station-keeps-alive"])
def test_within_the_reserve_a_station_at_its_login_screen_is_not_shed_for_a_swarm(make_server, swarm_lines,
                                                                                 station_lines):
    """Forty single addresses hold one token-less connection each; a
    station connects and sends `station_lines` pings (its login screen);
    then each swarm connection sends lines up to `swarm_lines` in all. The
    server reaches its reserve and twelve more swarm addresses connect: the
    station must still answer."""
    srv = make_server()
    flood, station, more = [], None, []
    try:
        flood = spread(srv, "127.0.117", 40, 1)
        station = pinged("127.0.118.1", srv)
        assert station is not None
        for _ in range(station_lines - 1):
            assert ping(station)
        for _ in range(swarm_lines - 1):
            for s in flood:
                assert ping(s)
        into_the_reserve(srv)
        more = newcomers(srv, "127.0.117", 12)
        station_ok = answers_ping_raw(station)
        flood_left = sum(answers_ping_raw(s) for s in flood)
        print(f"\nwithin the reserve, swarm of {swarm_lines} lines, station of {station_lines}: station "
              f"{'answering' if station_ok else 'closed'}, swarm still holding {flood_left} of 40")
        assert station_ok
    finally:
        close_all(flood, [station], more)


def test_within_the_reserve_a_flood_of_single_addresses_leaving_bytes_unread_sheds_its_own(make_server, tenant):
    """Twenty single addresses each fail a sign-in (so their next ones wait
    a 30-s delay), then open a connection whose wrong sign-in line waits the
    delay with bytes behind it the server does not read meanwhile. An
    office's three stations connect; the server reaches its reserve; a
    fresh station connects. It and the office's stations must answer."""
    srv = make_server(ini={"Seguranca": {"LoginAtrasoPassoMs": 30000}})
    flood, office, fresh = [], [], None
    try:
        flood = unread_singles(srv, tenant, "127.0.119", 20)
        office = hold(srv, "127.0.120.1", 3)
        into_the_reserve(srv)
        fresh = pinged("127.0.121.1", srv)
        fresh_ok = fresh is not None and answers_ping_raw(fresh)
        still = [answers_ping_raw(s) for s in office]
        print(f"\nwithin the reserve, twenty single addresses with bytes unread: fresh station "
              f"{'answering' if fresh_ok else 'closed'}, office stations answering {still}")
        assert fresh_ok
        assert all(still), still
    finally:
        close_all(flood, office, [fresh])


def test_within_the_reserve_an_office_just_signed_in_is_not_shed_for_a_flood_leaving_bytes_unread(make_server,
                                                                                                  tenant):
    """Twenty single addresses each leave a wrong sign-in line waiting its
    delay with bytes unread behind it. An office's three stations sign in
    (their users then choosing a company, no line sent yet). The server
    reaches its reserve and a fresh station connects: each office station's
    first line with its token must be answered."""
    srv = make_server(ini={"Seguranca": {"LoginAtrasoPassoMs": 30000}})
    flood, office, fresh = [], [], None
    try:
        flood = unread_singles(srv, tenant, "127.0.126", 20)
        for i in range(3):
            c = client_from(srv, "127.0.127.1", timeout=60)
            office.append(c)
            reply = legacy_auth(c, tenant, client_id=f"escritorio{i}")
            velmar.expect(reply, "success", reply["message"])
            c.token = reply["data"]["token"]
        into_the_reserve(srv)
        fresh = pinged("127.0.128.1", srv)
        answered = []
        for c in office:
            try:
                answered.append(c.call({"command": "auth.validarsessao", "data": {}}, timeout=30).get("status"))
            except (OSError, ValueError, ConnectionError) as e:
                answered.append(f"(fechada: {e!r})")
        print(f"\nwithin the reserve, twenty single addresses with bytes unread: office just signed in, its "
              f"first lines {answered}; fresh station {'served' if fresh else 'closed'}")
        assert answered == ["success"] * 3, answered
    finally:
        for c in office:
            c.close()
        close_all(flood, [fresh])

def queued(srv, prefix, count):
    """`count` connections of as many fresh addresses, opened at once and
    sending nothing: they wait in the server's accept queue."""
    socks = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((f"{prefix}.{i // 250 + 1}.{i % 250 + 1}", 0))
        s.setblocking(False)
        s.connect_ex((srv.host, srv.port))
        socks.append(s)
    return socks


def timed_ping(srv, source):
    t0 = time.monotonic()
    s = pinged(source, srv, timeout=60)
    return time.monotonic() - t0, s


@pytest.mark.serial
def test_within_the_reserve_a_swarm_queued_at_accept_does_not_slow_a_fresh_station(make_server):
    """A swarm of 2000 single addresses connects at once, sending nothing,
    and a fresh station's ping is timed while the swarm waits to be
    accepted (the quiet figure: what accepting the swarm costs it). The
    swarm goes; forty single addresses hold a connection each, the server
    reaches its reserve, and another swarm of 2000 does the same to a
    second fresh station: the shed each of those accepts brings must not
    hold the station back much more than the accepts themselves did."""
    srv = make_server()
    flood, swarm, fresh = [], [], []
    pid = srv.proc.pid
    try:
        before = open_descriptors(pid)
        swarm = queued(srv, "127.124", 2000)
        quiet, s = timed_ping(srv, "127.0.123.1")
        fresh.append(s)
        close_all(swarm)
        velmar.wait_until(lambda: open_descriptors(pid) < before + 20, timeout=60, what="the first swarm gone")
        flood = spread(srv, "127.0.122", 40, 1)
        into_the_reserve(srv)
        swarm = queued(srv, "127.125", 2000)
        slow, s = timed_ping(srv, "127.0.123.2")
        fresh.append(s)
        print(f"\na fresh station's ping behind a swarm of 2000 waiting to be accepted: {quiet * 1000:.0f} ms "
              f"outside the reserve, {slow * 1000:.0f} ms within it")
        assert s is not None
        assert slow < 3 * max(quiet, 0.2), (quiet, slow)
    finally:
        close_all(flood, swarm, fresh)
