"""What a connection without a token can hold is bounded per address and in
time: a few addresses with many connections cost only themselves. One
address holds at most its share of the token-less room (its own oldest goes
past it), a connection waiting its address's sign-in delay counts there like
any other, a token-less connection lives a bounded time however it behaves,
and a server out of descriptors sheds the addresses holding the most and
goes on serving, without spinning.

Each flood runs in a process of its own, so that its connections never take
this interpreter's time from the clients a test measures."""

import os
import resource
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import velmar
from limits_helpers import (Flood, INVALIDAS, at_once, client_from, desktop_sign_in, fail_at_once,  # noqa: F401
                            legacy_auth, open_descriptors, served)


class TokenlessFlood:
    """tokenless_flood.py against `srv`: `count` connections from each of
    `sources` re-sending a wrong legacy "auth" on every reply, and `churn`
    short connections a second."""

    def __init__(self, srv, tenant, sources, count, churn):
        self.proc = subprocess.Popen(
            [sys.executable, str(Path(velmar.__file__).with_name("tokenless_flood.py")), srv.host, str(srv.port),
             tenant["db"], tenant["role"], str(tenant["pgport"]), ",".join(sources), str(count), str(churn)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def close(self):
        """Stops the flood; returns its summary line."""
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.stdout.read().strip()


def cpu_seconds(pid):
    """User and system CPU time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.serial
def test_a_flood_from_four_guessing_addresses_leaves_other_tenants_stations_served(make_server, tenant, fresh_tenant):
    # 300 signed-in places: a token-less room of 150, 30 of them per address.
    # A delay capped at 5 s (15 by default): the flood's connections still
    # spend nearly all their time waiting one, and the failures that reach
    # the cap end sooner.
    srv = make_server(ini={"Server": {"MaxClients": 300, "TokenlessPerAddress": 30},
                           "Seguranca": {"LoginAtrasoMaximoSegundos": 5}})
    flooders = [f"127.0.51.{i}" for i in range(1, 5)]
    # Each flooding address failed 30 times: its further sign-ins wait the
    # capped delay. The four addresses fail at the same time (each address's
    # delays are its own).
    failing = at_once([lambda source=source: fail_at_once(srv, source, 30,
                                                          lambda c: legacy_auth(c, tenant, password="errada"))
                       for source in flooders])
    assert not [f for f in failing if isinstance(f, Exception)], failing
    flood = TokenlessFlood(srv, tenant, flooders, 100, 30)  # 400 connections: more than the room
    results = {}

    def station(i, wait=0.0):
        # A desktop of another tenant from a fresh address; one waits 2 s
        # between its connect and its sign-in.
        try:
            with client_from(srv, f"127.0.52.{i}", timeout=60) as c:
                if wait:
                    time.sleep(wait)  # the user types the password
                first = legacy_auth(c, fresh_tenant, client_id=f"pc{i}")
                second = None
                if first.get("status") == "success":
                    c.token = first["data"]["token"]
                    second = c.call({"command": "auth.validarsessao", "data": {}}, timeout=60)
                results[i] = ((first, second), 0)
        except (OSError, TimeoutError, ConnectionError, ValueError) as e:
            results[i] = e

    try:
        time.sleep(3)  # pacing: the flood under way, its connections in their delays
        held = open_descriptors(srv.proc.pid)
        threads = [threading.Thread(target=station, args=(i,)) for i in range(1, 9)]
        threads.append(threading.Thread(target=station, args=(9, 2.0)))
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    finally:
        summary = flood.close()
    print(f"\nflood of 4 addresses x 100 + 30 short connections a second ({summary}): {held} descriptors held,"
          f" {sum(served(r) for r in results.values())} of 9 stations served")
    assert all(served(results.get(i)) for i in range(1, 10)), results
    # The four addresses held their shares (and the server its own
    # descriptors), not the 400 connections they opened.
    assert held < 300, held
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "Conexões sem token do endereço no limite (30)" in log


@pytest.mark.parametrize("ini, bound", [
    # Delays of 3, 6, 9 s ...: the ten seconds of its life end during one.
    ({"Server": {"TokenlessLifeSeconds": 10}, "Seguranca": {"LoginAtrasoPassoMs": 3000}}, "life"),
    # Delays of a millisecond: a hundred failed lines come first.
    ({"Server": {"TokenlessLifeSeconds": 600},
      "Seguranca": {"LoginAtrasoPassoMs": 1, "LoginAtrasoMaximoSegundos": 1}}, "lines"),
])
@pytest.mark.long
def test_a_connection_that_keeps_failing_sign_ins_is_closed_within_its_bounded_life(make_server, tenant, ini, bound):
    srv = make_server(ini=ini)
    c = client_from(srv, "127.0.53.1", timeout=60)
    t0 = time.monotonic()
    answered = 0
    try:
        while time.monotonic() - t0 < 90:
            try:
                r = legacy_auth(c, tenant, password="errada")
            except (OSError, ValueError, ConnectionError):
                break
            if r is None or r.get("message") != INVALIDAS:
                break
            answered += 1
            time.sleep(0.05)  # under the line limit
        lived = time.monotonic() - t0
        assert c.closed(timeout=5)
    finally:
        c.close()
    print(f"\nwrong sign-ins on one connection ({bound}): closed after {lived:.1f} s and {answered} replies")
    if bound == "life":
        assert 9 < lived < 14 and answered < 100, (lived, answered)
    else:
        assert answered == 100 and lived < 90, (lived, answered)


@pytest.mark.serial
def test_a_server_out_of_descriptors_sheds_the_flooding_addresses_and_serves_a_fresh_one(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant)
    pid = srv.proc.pid
    assert served(desktop_sign_in(srv, fresh_tenant, "127.0.54.9", "quieto"))
    idle0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(1)  # a quiet second's CPU, the figure to compare with
    quiet = (cpu_seconds(pid) - idle0) / (time.monotonic() - t0)
    # Fewer descriptors than the four addresses' 4 x 100 token-less places.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (300, 300))
    flood = Flood(srv, 150, sources=[f"127.0.55.{i}" for i in range(1, 5)], own_process=True)
    try:
        # Within its reserve (the last eighth of 300): from there a newcomer
        # of the block holding the most is closed at once, so the flood
        # never holds more.
        velmar.wait_until(lambda: open_descriptors(pid) >= 260, what="the server within its descriptor reserve")
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        took = []
        for i in range(3):
            t = time.monotonic()
            r = desktop_sign_in(srv, fresh_tenant, f"127.0.56.{i + 1}", f"novo{i}")
            took.append(time.monotonic() - t if served(r) else float("inf"))
        time.sleep(max(0.0, 3 - (time.monotonic() - t0)))  # pacing: at least 3 s of the flood measured
        busy = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
    finally:
        flood.close()
    print(f"\nout of descriptors (4 addresses x 150, limit 300, {flood.reconnects} reconnects): fresh sign-ins"
          f" {', '.join(f'{t:.2f}' for t in took)} s; CPU {quiet:.2f} -> {busy:.2f} s a second")
    assert max(took) < 5, took
    # No spin: a small part of one core, whatever the flood.
    assert busy < max(0.8, 10 * quiet), (quiet, busy)
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "Descritores de arquivo esgotados" in log
