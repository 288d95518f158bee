"""Attacks on what a connection without a token can hold, played as a
hostile client: many addresses each within its share of the token-less
room, and many single addresses at the open-file limit. Each flood runs in a
process of its own, so that its connections never take this interpreter's
time from the stations a test measures."""

import resource
import threading

import pytest

import velmar
from limits_helpers import Flood, open_descriptors, served
from strangers_fixtures import station


def stations_at_once(srv, tenant, prefix, n, typing=()):
    """`n` desktops from fresh addresses `prefix`.1 ... at once; those whose
    index is in `typing` wait 2 s between their connect and their sign-in."""
    results = [None] * n

    def run(i):
        results[i] = station(srv, tenant, f"{prefix}.{i + 1}", f"pc{i}", 2.0 if i in typing else 0.0)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


@pytest.mark.serial
def test_a_room_filled_by_many_addresses_within_their_share_leaves_fresh_stations_served(make_server, fresh_tenant):
    # A token-less room of 150, 30 of them per address: ten addresses hold
    # their shares (300 connections of unfinished lines, reconnecting as soon
    # as they are closed) and no one of them goes past its own.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"MaxClients": 300, "TokenlessPerAddress": 30}})
    assert served(station(srv, fresh_tenant, "127.0.60.250", "quiet"))
    flood = Flood(srv, 30, sources=[f"127.0.61.{i}" for i in range(1, 11)], own_process=True)
    try:
        velmar.wait_until(lambda: flood.reconnects >= 300, what="the flood cycling through the full room")
        results = stations_at_once(srv, fresh_tenant, "127.0.62", 8, typing={6, 7})
    finally:
        flood.close()
    cut = [i for i, r in enumerate(results) if not served(r)]
    print(f"\nroom of 150 filled by 10 addresses x 30 ({flood.reconnects} reconnects): {8 - len(cut)} of 8 fresh"
          f" stations served; cut: {cut} {[results[i] for i in cut][:2]}")
    # A fresh address holds one connection: an address holding its whole
    # share gives up its own before that one.
    assert not cut, results


@pytest.mark.serial
def test_a_server_out_of_descriptors_held_by_many_single_addresses_serves_a_fresh_station(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant)
    pid = srv.proc.pid
    assert served(station(srv, fresh_tenant, "127.0.99.250", "quiet"))
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (300, 300))
    # 320 addresses holding one connection each: no address holds more than
    # the station's; the stations' addresses sort after the flood's (they
    # were shed first, by the order of the names: 0 of 4 served).
    flood = Flood(srv, 1, sources=[f"127.0.{70 + i // 200}.{1 + i % 200}" for i in range(320)], own_process=True)
    try:
        # Within its reserve (the last eighth of 300): from there a newcomer
        # of the block holding the most is closed at once, so the flood
        # never holds more.
        velmar.wait_until(lambda: open_descriptors(pid) >= 260, what="the server within its descriptor reserve")
        velmar.wait_until(lambda: flood.reconnects >= 100, what="the flood cycling through the descriptors")
        results = stations_at_once(srv, fresh_tenant, "127.0.99", 4)
    finally:
        flood.close()
    cut = [i for i, r in enumerate(results) if not served(r)]
    print(f"\nout of descriptors, 320 addresses x 1 ({flood.reconnects} reconnects): {4 - len(cut)} of 4 fresh"
          f" stations served; cut: {[results[i] for i in cut][:2]}")
    assert not cut, results

