#!/usr/bin/env python3
"""Swarm and office: a pinging swarm of many stranger addresses keeps the
token-less room full (each connection sends "ping" every 0.5 s and is reopened
as soon as the server closes it), while an office of OFFICE stations behind
one known address (a station there signed in before) signs in, its users
typing 0.5-5 s after each station connects, and LOGIN_SCREEN stations of
another known address sit on the login screen (a ping a second for 4 s)
before they sign in; a desktop signed in before keeps working. A new shop's
first station (an address of a block of its own, never seen) signs in too.
Figures: how many are served, their sign-in times quiet and under the swarm,
the swarm's reconnects.

Run through bench/swarm_office.sh (a throwaway cluster; VELMAR_BIN,
VELMAR_TEST_PG*). BENCH_MAX_CLIENTS: the server's MaxClients (the token-less
room is half of it; default 5000); BENCH_SWARM: addresses x connections of
each (default 254x10, in /24 blocks of 127.1.x.y); BENCH_OFFICE (default 30)."""

import os
import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "wire"))

import velmar  # noqa: E402
from strangers_fixtures import Swarm, at_once, blocks, legacy_auth, served, station  # noqa: E402
from strangers_fixtures import client_from  # noqa: E402

MAX_CLIENTS = int(os.environ.get("BENCH_MAX_CLIENTS", "5000"))
ADDRESSES, PER_ADDRESS = (int(n) for n in os.environ.get("BENCH_SWARM", "254x10").split("x"))
OFFICE = int(os.environ.get("BENCH_OFFICE", "30"))
LOGIN_SCREEN = 5


def round_of(srv, a_t, b_t, office, screen, new_shop, seed):
    rnd = random.Random(seed)
    jobs = [lambda i=i, t=rnd.uniform(0.5, 5.0): station(srv, a_t, office, f"pc{i}", typing=t) for i in range(OFFICE)]
    jobs += [lambda i=i: station(srv, b_t, screen, f"tela{i}", typing=1.0, idle_pings=4) for i in range(LOGIN_SCREEN)]
    jobs.append(lambda: station(srv, a_t, new_shop, "novo", typing=2.0))
    results = at_once(jobs, timeout=300)
    times = [r[1] for r in results if served(r)]
    return (sum(served(r) for r in results[:OFFICE]), sum(served(r) for r in results[OFFICE:OFFICE + LOGIN_SCREEN]),
            served(results[-1]), times)


def figure(n, of, times):
    if not times:
        return f"{n}/{of}"
    return f"{n}/{of}, p50 {statistics.median(times):.2f} s, max {max(times):.2f} s"


def main():
    pg = velmar.pg_connect()
    tpl = velmar.make_tenant(pg, "velmar_swarm_tpl", demo=True)
    velmar.ensure_shared_db(pg, tpl["password"])
    a_t = velmar.clone_tenant(pg, tpl, "velmar_swarm_a")
    b_t = velmar.clone_tenant(pg, tpl, "velmar_swarm_b")
    srv = velmar.server_for(a_t, binary=os.environ["VELMAR_BIN"],
                            ini={"Server": {"MaxClients": MAX_CLIENTS, "TokenlessPerAddress": max(OFFICE, 20)}})
    srv.start()
    rows = []
    office, screen, desk = "127.2.0.1", "127.2.0.2", "127.2.0.3"
    try:
        # Stations of the office and of the login screens signed in before: known peers.
        assert served(station(srv, a_t, office, "ontem")) and served(station(srv, b_t, screen, "ontem"))
        desktop = client_from(srv, desk, timeout=60)
        reply = legacy_auth(desktop, a_t, client_id="mesa")
        desktop.token = reply["data"]["token"]
        desktop.call({"command": "auth.validarsessao", "data": {}}, timeout=60)  # its token presented
        q_office, q_screen, q_new, q_times = round_of(srv, a_t, b_t, office, screen, "127.3.0.1", 1)
        rows.append(("quiet", f"{q_office}/{OFFICE}", f"{q_screen}/{LOGIN_SCREEN}", "served" if q_new else "cut",
                     figure(len(q_times), OFFICE + LOGIN_SCREEN + 1, q_times), "-"))
        print(rows[-1], flush=True)
        sources = blocks((ADDRESSES + 253) // 254, 254, second=1)[:ADDRESSES]
        swarm = Swarm(srv, sources, per_address=PER_ADDRESS, every=0.5)
        try:
            velmar.wait_until(lambda: swarm.reconnects >= 200, timeout=120, what="the swarm filling the room")
            for k in range(2):
                before = swarm.reconnects
                n_office, n_screen, n_new, times = round_of(srv, a_t, b_t, office, screen, f"127.3.{k + 1}.1", k + 2)
                try:
                    desk_ok = desktop.call({"command": "auth.validarsessao", "data": {}}, timeout=60).get("message")
                except (OSError, TimeoutError, ConnectionError) as e:
                    desk_ok = repr(e)
                rows.append((f"swarm {ADDRESSES} x {PER_ADDRESS}, round {k + 1}", f"{n_office}/{OFFICE}",
                             f"{n_screen}/{LOGIN_SCREEN}", "served" if n_new else "cut",
                             figure(len(times), OFFICE + LOGIN_SCREEN + 1, times),
                             f"{swarm.reconnects - before} reconnects; desktop: {desk_ok}"))
                print(rows[-1], flush=True)
        finally:
            swarm.close()
            desktop.close()
    finally:
        srv.cleanup()
        for t in (a_t, b_t, tpl):
            try:
                velmar.drop_tenant(pg, t)
            except Exception:  # noqa: BLE001
                pass

    out = os.environ.get("BENCH_REPORT") or str(
        ROOT / "bench" / "results" / f"{time.strftime('%Y-%m-%d')}-swarm-office.md")
    lines = [f"# Swarm and office ({time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
             f"{Path(os.environ['VELMAR_BIN']).parent.name}/PVelmarServer, MaxClients {MAX_CLIENTS}: "
             f"a token-less room of {MAX_CLIENTS // 2})", "",
             f"An office of {OFFICE} stations behind one known address (users typing 0.5-5 s after connecting),"
             f" {LOGIN_SCREEN} login-screen stations of another known address and a new shop's first station"
             " sign in at once, quiet and while the swarm keeps the room full. Goal: all served, in about"
             " their quiet time.", "",
             "| Load | office | login screens | new shop | sign-ins | swarm |", "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    Path(out).write_text("\n".join(lines) + "\n", encoding="utf-8")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
