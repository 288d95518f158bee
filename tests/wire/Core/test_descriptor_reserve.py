"""A server within its descriptor reserve, and the room a
line holds while it waits on the outside-call pool or the sign-in lane.

Within the reserve, who pays must be who flooded: an office of a few
stations behind one address must not be refused for a swarm of single
addresses that took the descriptors."""

import json
import socket
import struct
import time

import pytest

import velmar
from limits_helpers import (INVALIDAS, SCALED_BUDGET, SMALL_QUEUE, answers_ping_raw, into_the_reserve,  # noqa: F401
                            open_descriptors, pinged, raw_line, read_by_server, tokenless_reader, wrong_auth_line)


@pytest.mark.parametrize("office", [1, 2], ids=["tie-with-the-swarm", "two-stations-among-a-swarm"])
def test_within_the_reserve_an_office_signing_in_is_not_refused_for_a_swarm_of_single_addresses(make_server,
                                                                                                  office):
    """Forty addresses of a swarm hold one token-less connection each; an
    office behind one address has `office` stations connected, signing in.
    The server then reaches its descriptor reserve (the swarm's doing). The
    office's next station, then a fresh address's station connect: both
    must be answered."""
    srv = make_server()
    held = []
    try:
        for i in range(40):
            s = pinged(f"127.0.71.{i + 1}", srv)
            assert s is not None, i
            held.append(s)
        for _ in range(office):
            s = pinged("127.0.72.1", srv)
            assert s is not None
            held.append(s)
        into_the_reserve(srv)
        station = pinged("127.0.72.1", srv)
        fresh = pinged("127.0.73.1", srv)
        print(f"\nwithin the reserve, office holding {office}: fresh address "
              f"{'served' if fresh else 'closed'}, office's next station {'served' if station else 'closed'}")
        for s in (fresh, station):
            if s is not None:
                held.append(s)
        assert fresh is not None
        assert station is not None
    finally:
        for s in held:
            s.close()


def test_within_the_reserve_a_swarm_newcomer_sheds_its_own_kind_not_an_office_signing_in(make_server):
    """Forty addresses of a swarm hold one token-less connection each, quiet
    since before the office's two stations connected. The server reaches
    its reserve and one more swarm address connects: what gives way must be
    swarm connections, and the office's stations still answer."""
    srv = make_server()
    swarm, office = [], []
    try:
        for i in range(40):
            s = pinged(f"127.0.76.{i + 1}", srv)
            assert s is not None, i
            swarm.append(s)
        for _ in range(2):
            s = pinged("127.0.77.1", srv)
            assert s is not None
            office.append(s)
        into_the_reserve(srv)
        # A newcomer of the swarm's block, which holds the most strangers'
        # connections: closed at once (its block pays), or served by
        # shedding its block's own; never the office's.
        newcomer = pinged("127.0.76.200", srv)
        if newcomer is not None:
            swarm.append(newcomer)
        still = [answers_ping_raw(s) for s in office]
        print(f"\nwithin the reserve, a swarm newcomer: office stations answering {still}")
        assert all(still), still
    finally:
        for s in swarm + office:
            s.close()

def test_outside_the_reserve_the_address_holding_the_most_is_still_served(make_server):
    """The newcomer of the address holding the most token-less connections
    is closed at once only within the descriptor reserve: with descriptors
    to spare, its thirty-first connection is served like a fresh address's."""
    srv = make_server()
    held = []
    try:
        for _ in range(30):
            s = pinged("127.0.74.1", srv)
            assert s is not None
            held.append(s)
        held.append(pinged("127.0.74.2", srv))
        again = pinged("127.0.74.1", srv)
        assert again is not None
        held.append(again)
    finally:
        for s in held:
            if s is not None:
                s.close()


def big_ping(srv, source, size):
    """A token-less ping of `size` bytes from `source`: its reply's message,
    or the refusal's."""
    with tokenless_reader(srv, source) as s:
        try:
            s.sendall(b'{"command":"ping","pad":"' + b"z" * size + b'"}\n')
        except OSError:
            pass
        got = raw_line(s)  # short when closed by the server while the rest was sent
    return json.loads(got)["message"] if got.endswith(b"\n") else "(fechada)"


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def test_a_sign_in_line_waiting_its_delay_gives_its_room_back_when_its_client_resets(make_server, tenant):
    """An address failed a sign-in, so its next one waits a 20-s delay. Its
    connection sends a 1.5-MB sign-in line, which waits there counted for
    the address (2 MiB here); then the client resets it. The address left
    nothing behind: its next connection's 1.5-MB ping fits and is answered
    long before the delay would have ended."""
    srv = make_server(ini={"Server": SCALED_BUDGET, "Seguranca": {"LoginAtrasoPassoMs": 20000}}, env=SMALL_QUEUE)
    source = "127.0.75.1"
    with tokenless_reader(srv, source) as s:
        s.sendall(wrong_auth_line(tenant))
        assert INVALIDAS in s.recv(4096).decode()
    waiting = tokenless_reader(srv, source)
    held = [waiting]
    try:
        waiting.sendall(wrong_auth_line(tenant, pad=1_500_000))
        velmar.wait_until(lambda: read_by_server(waiting), timeout=20, what="the sign-in line read by the server")
        # While it waits, the address's room holds it: a second 1.5-MB line does not fit.
        assert "por endereço" in big_ping(srv, source, 1_500_000)
        held.remove(waiting)
        reset(waiting)
        t0 = time.monotonic()
        answers = []

        def answered():
            answers.append(big_ping(srv, source, 1_500_000))
            return answers[-1] == "pong"

        velmar.wait_until(answered, timeout=30, what="the address's 1.5-MB ping answered", interval=0.2)
        took = time.monotonic() - t0
    finally:
        for s in held:
            s.close()
    print(f"\nreset while the sign-in line waited its delay: the address's big ping answered after {took:.1f} s,"
          f" {len(answers) - 1} refused before")
    assert took < 10, (took, answers)
