"""Known peers and strangers: what peers that never signed in do costs only
them, however many addresses they come from. A swarm of stranger addresses
keeps the token-less room full; the stations of addresses that signed in
lately, and a new shop's first station from a block of its own, are served
all the same."""

import json
import random
import time

import pytest

import velmar
from strangers_fixtures import (Swarm, at_once, blocks, client_from, enter, legacy_auth, open_descriptors, served,
                                sign_in_on, sign_ins_forgotten, station, station_at_door)

# A token-less room of 100 (MaxClients 200); an office of ten fits one address's share.
ROOM = {"Server": {"MaxClients": 200, "TokenlessPerAddress": 20}}


def signed_in_desktop(srv, tenant, source):
    c = client_from(srv, source, timeout=30)
    reply = legacy_auth(c, tenant, client_id="desk")
    assert reply["status"] == "success", reply
    c.token = reply["data"]["token"]
    velmar.expect(c.call({"command": "auth.validarsessao", "data": {}}), "success", "Sessão válida")
    return c


@pytest.mark.serial
@pytest.mark.parametrize("every", [0.5, None], ids=["pinging-swarm", "silent-swarm"])
def test_a_swarm_keeping_the_room_full_leaves_known_stations_served(make_server, fresh_tenant, every):
    srv = make_server(for_tenant=fresh_tenant, ini=ROOM)
    office, login_screen, desk = "127.2.0.1", "127.2.0.2", "127.2.0.3"
    # Stations of these addresses signed in before (yesterday): known peers.
    for source in (office, login_screen):
        assert served(station(srv, fresh_tenant, source, "before")), source
    desktop = signed_in_desktop(srv, fresh_tenant, desk)
    # 96 addresses in 8 blocks, 2 connections each: the room of 100 stays full.
    swarm = Swarm(srv, blocks(8, 12, second=1), per_address=2, every=every)
    try:
        velmar.wait_until(lambda: swarm.reconnects >= 60, timeout=60, what="the swarm cycling through the full room")
        rnd = random.Random(113)
        jobs = [lambda i=i, t=rnd.uniform(0.5, 5.0): station(srv, fresh_tenant, office, f"pc{i}", typing=t)
                for i in range(10)]
        jobs.append(lambda: station(srv, fresh_tenant, login_screen, "screen", typing=1.0, idle_pings=4))
        results = at_once(jobs)
        desk_reply = desktop.call({"command": "auth.validarsessao", "data": {}}, timeout=30)
        reconnects = swarm.reconnects
    finally:
        swarm.close()
        desktop.close()
    cut = [i for i, r in enumerate(results) if not served(r)]
    print(f"\nswarm of 96 addresses x 2 ({reconnects} reconnects): office {10 - len([i for i in cut if i < 10])}"
          f" of 10 served, login screen {'served' if 10 not in cut else 'cut'}; cut: {[results[i] for i in cut][:2]}")
    assert not cut, results
    velmar.expect(desk_reply, "success", "Sessão válida")


@pytest.mark.serial
def test_a_new_shops_first_sign_in_is_served_under_a_flood_from_other_blocks(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini=ROOM)
    quiet = station(srv, fresh_tenant, "127.3.0.1", "quiet", typing=2.0)
    assert served(quiet), quiet
    swarm = Swarm(srv, blocks(8, 12, second=1), per_address=2, every=0.5)
    try:
        velmar.wait_until(lambda: swarm.reconnects >= 60, timeout=60, what="the swarm cycling through the full room")
        # Two stations of a shop whose address is new (a block of its own),
        # their users typing for 2 s after connecting.
        results = at_once([lambda i=i: station(srv, fresh_tenant, "127.3.1.1", f"new{i}", typing=2.0)
                           for i in range(2)])
    finally:
        swarm.close()
    print(f"\nnew shop: quiet sign-in {quiet[1]:.2f} s; under the swarm "
          f"{[round(r[1], 2) if served(r) else r for r in results]}")
    assert all(served(r) for r in results), results
    # Served within a bounded time: a small multiple of the quiet sign-in.
    assert max(r[1] for r in results) <= 10 * quiet[1] + 5, (quiet[1], results)


@pytest.mark.serial
def test_sign_ins_sent_and_forgotten_leave_the_descriptors_bounded_by_the_room(make_server, fresh_tenant):
    """Made-up "auth.pdvlogin" lines of one tenant from 64 addresses in 4
    blocks, each client closing at once, 400 a second for 8 s: the server
    holds no more descriptors than the token-less room and its own, and
    within seconds of the flood's end it is back to its quiet count."""
    srv = make_server(for_tenant=fresh_tenant, ini=ROOM)
    pid = srv.proc.pid
    desktop = signed_in_desktop(srv, fresh_tenant, "127.2.0.3")
    quiet = open_descriptors(pid)
    line = (json.dumps({"command": "auth.pdvlogin", "data": {
        "login": "ninguem", "senha": "x", "empresa_cod": velmar.DEMO_EMPRESA,
        "dbuser": fresh_tenant["role"], "dbname": fresh_tenant["db"]}}) + "\n").encode()
    peak = [quiet]
    flood = sign_ins_forgotten(srv, blocks(4, 16, second=4), rate=400, seconds=8, line=line)
    try:
        while flood.is_alive():
            peak.append(open_descriptors(pid))
            time.sleep(0.1)  # sampling pace
        flood.join()
        ended = time.monotonic()
        velmar.wait_until(lambda: open_descriptors(pid) <= quiet + 5, timeout=30,
                          what="the flood's descriptors given back")
        back = time.monotonic() - ended
        desk_reply = desktop.call({"command": "auth.validarsessao", "data": {}}, timeout=30)
    finally:
        flood.kill()
        desktop.close()
    print(f"\nsign-ins sent and forgotten: descriptors quiet {quiet}, peak {max(peak)}, back in {back:.1f} s")
    velmar.expect(desk_reply, "success", "Sessão válida")
    # The room (100) and the lane's lines bound what the flood holds.
    assert max(peak) <= quiet + 100 + 40, (quiet, max(peak))
    assert back <= 5, back



@pytest.mark.serial
@pytest.mark.parametrize("every", [0.5, None], ids=["pinging-swarm", "silent-swarm"])
def test_a_new_shop_is_served_under_a_swarm_of_single_connection_blocks(make_server, fresh_tenant, every):
    """130 blocks holding one connection each keep the room of 100 full,
    reopening at once what the server closes: nothing the swarm chooses (how
    often it pings, how fast it comes back, that every block holds as few as
    the new shop's) gives up a new shop's station whose user is typing. Its
    stations beyond its block's share wait at the door (a desktop connects
    again), never taking its own typing station's place."""
    srv = make_server(for_tenant=fresh_tenant, ini=ROOM)
    quiet = station(srv, fresh_tenant, "127.3.0.1", "quiet", typing=2.0)
    assert served(quiet), quiet
    swarm = Swarm(srv, blocks(130, 1, second=1), per_address=1, every=every)
    try:
        velmar.wait_until(lambda: swarm.reconnects >= 60, timeout=60, what="the swarm cycling through the full room")
        results = at_once([lambda i=i, t=t: station_at_door(srv, fresh_tenant, "127.3.1.1", f"new{i}", typing=t)
                           for i, t in enumerate((0.5, 2.0, 4.0))])
        reconnects = swarm.reconnects
    finally:
        swarm.close()
    print(f"\nnew shop under 130 single-connection blocks ({reconnects} reconnects): quiet {quiet[1]:.2f} s;"
          f" under the swarm {[round(r[1], 2) if served(r) else r for r in results]}")
    assert all(served(r) for r in results), results
    assert max(r[1] for r in results) <= 10 * quiet[1] + 5, (quiet[1], results)


@pytest.mark.serial
@pytest.mark.parametrize("every", [0.5, None], ids=["pinging-flood", "silent-flood"])
def test_a_flood_behind_a_known_shops_address_gives_up_none_of_its_stations_inside(make_server, fresh_tenant,
                                                                                    every):
    """A flood behind the shop's own NAT (its public address, known) starts
    while the shop's stations sit on the login screen, holds more than the
    address's share of 20 and reopens at once what the server closes: the
    stations keep their places and are served when their users type, the
    flood paying with its own newcomers."""
    srv = make_server(for_tenant=fresh_tenant, ini=ROOM)
    shop = "127.2.0.1"
    assert served(station(srv, fresh_tenant, shop, "before")), shop
    inside = [enter(srv, shop, tries=1) for _ in range(4)]
    assert None not in inside
    held = open_descriptors(srv.proc.pid)
    flood = Swarm(srv, [shop], per_address=30, every=every)
    try:
        # The flood holds the rest of the address's share and more; the
        # stations sign in within their token's deadline.
        velmar.wait_until(lambda: open_descriptors(srv.proc.pid) >= held + 17 and flood.reconnects >= 1,
                          timeout=8, what="the flood past the address's share")
        results = at_once([lambda c=c, i=i, t=t: sign_in_on(c, fresh_tenant, f"pc{i}", typing=t)
                           for i, (c, t) in enumerate(zip(inside, (0.5, 1.5, 3.0, 5.0)))])
        reconnects = flood.reconnects
    finally:
        flood.close()
    print(f"\nflood of 30 behind a known shop's address ({reconnects} reconnects): "
          f"{[round(r[1], 2) if served(r) else r for r in results]}")
    assert all(served(r) for r in results), results


def test_a_logins_name_guessed_by_strangers_never_locks_a_known_shop_out(make_server, fresh_tenant):
    """The cashier's login is no secret (it shows on every receipt): wrong
    passwords for it from ten stranger addresses block it for strangers,
    and the shop whose stations signed in lately keeps signing in with it."""
    srv = make_server(for_tenant=fresh_tenant)

    def pdv(source, senha):
        with client_from(srv, source, timeout=60) as c:
            r = c.call({"command": "auth.pdvlogin", "data": {
                "login": velmar.DEMO_LOGIN, "senha": senha, "empresa_cod": velmar.DEMO_EMPRESA,
                "dbuser": fresh_tenant["role"], "dbname": fresh_tenant["db"]}}, timeout=60)
            if r["status"] == "success":
                c.token = r["data"]["token"]
                velmar.expect(c.call({"command": "auth.validarsessao", "data": {}}), "success", "Sessão válida")
            return r["status"], r["message"]

    shop = "127.2.0.1"
    assert pdv(shop, velmar.DEMO_PASSWORD)[0] == "success"  # the shop is known from here
    for i in range(10):
        assert pdv(f"127.61.{i}.1", "errada") == ("error", "Senha inválida")
    blocked = ("error", "Muitas tentativas de login; tente novamente em alguns minutos")
    assert pdv("127.61.20.1", velmar.DEMO_PASSWORD) == blocked  # strangers pay
    assert pdv(shop, velmar.DEMO_PASSWORD)[0] == "success"
