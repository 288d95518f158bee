"""Who a server within its descriptor reserve sheds.

A flood chooses much of what the shed sees: how many single addresses it
spreads over, how often its own connections send a line, whether a line of
its own waits unread. An office's stations that connected first, or that
hold a few while a flood keeps its own busy, and a station that just
connected or signed in, must not pay for it."""

import socket
import threading

import pytest

import velmar
from limits_helpers import (INVALIDAS, PONG_LINE, answers_ping_raw, client_from, close_all, hold,  # noqa: F401
                            into_the_reserve, legacy_auth, pinged, raw_line, read_by_server, unread_while_delayed,
                            wrong_auth_line)


def singles(srv, prefix, count):
    """One token-less connection, answered one ping, from each of `count` addresses."""
    held = []
    for i in range(count):
        s = pinged(f"{prefix}.{i + 1}", srv)
        assert s is not None, (prefix, i)
        held.append(s)
    return held


class Busy:
    """Keeps `conns` sending a ping each and reading its answer, round after
    round, so that none of them ever looks quiet; a connection the server
    closes is dropped."""

    def __init__(self, conns):
        self.conns = list(conns)
        self.rounds = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set() and self.conns:
            live = []
            for s in self.conns:
                try:
                    s.sendall(b'{"command":"ping"}\n')
                    live.append(s)
                except OSError:
                    pass
            self.conns = [s for s in live if raw_line(s) == PONG_LINE]
            self.rounds += 1
            self.stop.wait(0.1)  # under the lines-a-second limit of each connection

    def close(self):
        self.stop.set()
        self.thread.join(30)
        return len(self.conns)


def test_within_the_reserve_a_swarm_arriving_after_an_office_sheds_its_own_not_the_office(make_server):
    """An office's two stations connect (their users typing passwords); then
    forty single addresses of a swarm connect, one each. The server reaches
    its reserve and one more swarm address connects: what gives way must be
    the swarm's, and the office's stations still answer."""
    srv = make_server()
    office, flood, newcomer = [], [], None
    try:
        office = hold(srv, "127.0.91.1", 2)
        flood = singles(srv, "127.0.92", 40)
        into_the_reserve(srv)
        # A newcomer of the swarm's block, which holds the most strangers'
        # connections: closed at once (its block pays), or served by
        # shedding its block's own; never the office's.
        newcomer = pinged("127.0.92.200", srv)
        still = [answers_ping_raw(s) for s in office]
        print(f"\nwithin the reserve, a swarm that arrived after the office: office stations answering {still}")
        assert all(still), still
    finally:
        close_all(office, flood, [newcomer])


@pytest.mark.parametrize("heavy_busy", [
    False,
    True,
], ids=["heavy-quiet", "heavy-keeps-sending"])
def test_within_the_reserve_an_address_holding_the_most_sheds_before_an_office_of_three(make_server, heavy_busy):
    """Twenty single addresses hold one token-less connection each; then an
    address holds 24; then an office's three stations connect. When the
    heavy address is quiet, its own give way; keeping each of its 24 busy
    with pings must not change that: the server reaches its reserve, a fresh
    address connects, and the office's stations still answer."""
    srv = make_server()
    busy = None
    flood, heavy, office, fresh = [], [], [], None
    try:
        flood = singles(srv, "127.0.93", 20)
        heavy = hold(srv, "127.0.94.1", 24)
        office = hold(srv, "127.0.95.1", 3)
        if heavy_busy:
            busy = Busy(heavy)
            velmar.wait_until(lambda: busy.rounds >= 3, timeout=30, what="the heavy address's pings under way")
        into_the_reserve(srv)
        fresh = pinged("127.0.96.1", srv)
        assert fresh is not None
        if busy:
            busy.stop.set()
            busy.thread.join(30)
        still = [answers_ping_raw(s) for s in office]
        heavy_left = sum(answers_ping_raw(s) for s in heavy)
        print(f"\nwithin the reserve, heavy address {'busy' if heavy_busy else 'quiet'}: office stations "
              f"answering {still}, heavy still holding {heavy_left} of 24")
        assert all(still), still
    finally:
        if busy:
            busy.close()
        close_all(flood, heavy, office, [fresh])


def still_open(s):
    """The server has not closed `s` (nothing to read yet, or a reply)."""
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)


def test_within_the_reserve_lines_left_unread_by_a_flood_spare_it_nothing(make_server, tenant):
    """An address fails a sign-in, so that its next ones wait a 30-s delay;
    it opens 20 connections, each sending a wrong sign-in line (which waits
    the delay) and then a long unfinished line the server does not read
    while the first waits. Ten single addresses and an office of three
    stations hold connections too. Within the reserve, fresh addresses
    connect one after the other: each must be answered (the singles pay for
    them), and the office's stations still answer."""
    srv = make_server(ini={"Seguranca": {"LoginAtrasoPassoMs": 30000}})
    source = "127.0.97.1"
    with socket.create_connection((srv.host, srv.port), timeout=30, source_address=(source, 0)) as s:
        s.sendall(wrong_auth_line(tenant))
        assert INVALIDAS in raw_line(s).decode()
    heavy, flood, office, fresh = [], [], [], []
    try:
        for _ in range(20):
            heavy.append(unread_while_delayed(srv, tenant, source))
        flood = singles(srv, "127.0.98", 10)
        office = hold(srv, "127.0.99.1", 3)
        # Every heavy line is in its delay with bytes behind it the server left unread.
        velmar.wait_until(lambda: not any(read_by_server(s) for s in heavy), timeout=20,
                          what="bytes left unread behind each heavy line")
        into_the_reserve(srv)
        for i in range(16):
            fresh.append(pinged(f"127.0.100.{i + 1}", srv))
        still = [answers_ping_raw(s) for s in office]
        served = [s is not None for s in fresh]
        heavy_left = sum(still_open(s) for s in heavy)
        print(f"\nwithin the reserve, an address of 20 with bytes left unread: office stations answering {still},"
              f" heavy still holding {heavy_left} of 20, fresh addresses served {sum(served)} of 16")
        assert all(served), served
        assert all(still), still
    finally:
        close_all(heavy, flood, office, fresh)


# Serial: how many of the swarm a newcomer's accept sheds depends on how soon
# the shed connections' descriptors come back, which a loaded machine delays.
@pytest.mark.serial
@pytest.mark.parametrize("swarm_busy, moment", [
    (False, "typing"),
    (True, "typing"),
    (False, "signed"),
    (True, "signed"),
], ids=["swarm-quiet-typing", "swarm-keeps-sending-typing", "swarm-quiet-signed", "swarm-keeps-sending-signed"])
def test_within_the_reserve_a_fresh_station_signing_in_is_not_shed_for_a_swarm(make_server, tenant, swarm_busy,
                                                                                moment):
    """Forty single addresses hold one token-less connection each; the
    server reaches its reserve. A fresh station connects (and, `signed`,
    signs in); while its user types (or opens a screen), twelve more swarm
    addresses connect (those that find the server within its reserve shed).
    Then the station signs in (or sends its first line with its token): it
    must be served, whether the swarm is quiet or keeps each of its
    connections sending a ping."""
    srv = make_server()
    busy = None
    flood, more = [], []
    station = None
    try:
        flood = singles(srv, "127.0.101", 40)
        if swarm_busy:
            busy = Busy(flood)
            velmar.wait_until(lambda: busy.rounds >= 3, timeout=30, what="the swarm's pings under way")
        into_the_reserve(srv)
        station = client_from(srv, "127.0.102.1", timeout=60)
        if moment == "signed":
            first = legacy_auth(station, tenant, client_id="estacao")
            velmar.expect(first, "success", first["message"])
            station.token = first["data"]["token"]
        if busy:
            # The user types: the swarm goes on meanwhile.
            rounds = busy.rounds
            velmar.wait_until(lambda: busy.rounds >= rounds + 3, timeout=30, what="the swarm's pings go on")
        # As many as the descriptors shed for the station's own accept, and more.
        for i in range(12):
            more.append(pinged(f"127.0.101.{200 + i}", srv))
        try:
            if moment == "signed":
                reply = station.call({"command": "auth.validarsessao", "data": {}}, timeout=60)
            else:
                reply = legacy_auth(station, tenant, client_id="estacao")
        except (OSError, ValueError, ConnectionError) as e:
            reply = {"status": "(fechada)", "message": repr(e)}
        print(f"\nwithin the reserve, swarm {'busy' if swarm_busy else 'quiet'}, station {moment}: its line "
              f"{reply.get('status')} {reply.get('message')}; swarm newcomers served "
              f"{sum(s is not None for s in more)} of 12")
        assert reply.get("status") == "success", reply
    finally:
        if busy:
            busy.close()
        if station is not None:
            station.close()
        close_all(flood, more)


def test_within_the_reserve_a_signed_in_desktop_is_never_shed_for_a_flood_leaving_bytes_unread(make_server, tenant):
    """An address fails a sign-in, so that its next ones wait a 30-s delay;
    it opens 40 connections, each with a wrong sign-in line waiting the
    delay and bytes behind it the server does not read meanwhile. A desktop
    is signed in. Within the reserve, sixteen fresh addresses connect one
    after the other: the signed-in desktop is never shed. How many fresh
    addresses are served depends on how many of the flood's lines are still
    on the lane (some are for seconds, in waits the server counts as its
    own): those left waiting their delay with bytes unread are never shed,
    so once they are all that is left a fresh address is refused, on a
    loaded machine from the first (the fault test_descriptor_reserve_flood_shapes.py pins:
    a flood leaving bytes unread sheds others instead of its own)."""
    srv = make_server(ini={"Seguranca": {"LoginAtrasoPassoMs": 30000}})
    source = "127.0.103.1"
    with socket.create_connection((srv.host, srv.port), timeout=30, source_address=(source, 0)) as s:
        s.sendall(wrong_auth_line(tenant))
        assert INVALIDAS in raw_line(s).decode()
    desk = client_from(srv, "127.0.104.1", timeout=60)
    heavy, fresh = [], []
    try:
        desk.token = legacy_auth(desk, tenant, client_id="mesa")["data"]["token"]
        velmar.expect(desk.call({"command": "auth.validarsessao", "data": {}}, timeout=60), "success",
                      "Sessão válida")
        for _ in range(40):
            heavy.append(unread_while_delayed(srv, tenant, source))
        velmar.wait_until(lambda: not any(read_by_server(s) for s in heavy), timeout=20,
                          what="bytes left unread behind each heavy line")
        into_the_reserve(srv)
        for i in range(16):
            fresh.append(pinged(f"127.0.105.{i + 1}", srv))
        served = [s is not None for s in fresh]
        heavy_left = sum(still_open(s) for s in heavy)
        # The desktop sends nothing while the descriptors may be gone: the
        # sanitizer's own checks need descriptors and report falsely without one.
        desk_open = still_open(desk.sock)
        print(f"\nwithin the reserve, an address of 40 with bytes left unread and no one else: fresh addresses "
              f"served {served}, heavy still holding {heavy_left} of 40, signed-in desktop open: {desk_open}")
        assert desk_open
    finally:
        desk.close()
        close_all(heavy, fresh)


@pytest.mark.parametrize("office", [
    24,
    pytest.param(26),
], ids=["shop-of-24", "shop-of-26"])
def test_within_the_reserve_a_shop_behind_one_address_is_not_refused_for_a_swarm(make_server, office):
    """Forty single addresses of a swarm hold one token-less connection
    each; then a shop's `office` stations behind one address connect, their
    users signing in. The server reaches its reserve (the swarm's doing);
    the shop's next station connects: it must be answered."""
    srv = make_server()
    flood, shop, station = [], [], None
    try:
        flood = singles(srv, "127.0.106", 40)
        shop = hold(srv, "127.0.107.1", office)
        into_the_reserve(srv)
        station = pinged("127.0.107.1", srv)
        print(f"\nwithin the reserve, a shop of {office} among a swarm of 40: its next station "
              f"{'served' if station else 'closed'}")
        assert station is not None
    finally:
        close_all(flood, shop, [station])
