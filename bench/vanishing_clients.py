#!/usr/bin/env python3
"""Vanishing clients: strangers that leave at every wait of a connection
without a token, by a reset (RST), a close (FIN) or a half-close (their
sending side shut, the socket kept open), from many addresses in a few
blocks. Each shape runs for a few seconds, then the server's open
descriptors are counted until they are back to their quiet count. Shapes:

- room: each connection sends a ping, or half a line, and leaves;
- delayed: each sends a real role's sign-in with a wrong password (its
  address is delayed after the first ones) and leaves while it waits;
- reserve: the same connections holding half a line, with the server's
  open-file limit set just above the room, so newcomers meet the reserve.

A signed-in desktop works throughout. Figures: connections made, the peak
of descriptors, the seconds after the flood until the quiet count.

Run through bench/vanishing_clients.sh (a throwaway cluster; VELMAR_BIN,
VELMAR_TEST_PG*). BENCH_SECONDS (default 6) a shape; BENCH_RATE (default 300)
connections a second."""

import json
import multiprocessing
import os
import random
import resource
import socket
import struct
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "wire"))

import velmar  # noqa: E402
from strangers_fixtures import blocks, client_from, legacy_auth, open_descriptors  # noqa: E402

SECONDS = float(os.environ.get("BENCH_SECONDS", "6"))
RATE = int(os.environ.get("BENCH_RATE", "300"))
WAYS = ("reset", "close", "half-close")


def leave(s, way):
    if way == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    elif way == "close":
        s.close()
    else:
        s.shutdown(socket.SHUT_WR)


def vanishing(server, sources, lines, seconds, rate, linger):
    """Connections from `sources` in turn, `rate` a second: each sends one of
    `lines`, waits up to `linger` seconds and leaves by one of WAYS (a
    half-closed socket is kept until the end). Runs in a process of its own."""

    def run():
        rnd = random.Random(113)
        t0, n, kept, due = time.monotonic(), 0, [], []
        while time.monotonic() - t0 < seconds:
            src = sources[n % len(sources)]
            n += 1
            try:
                s = socket.create_connection((server.host, server.port), timeout=2, source_address=(src, 0))
                s.sendall(rnd.choice(lines))
                due.append((time.monotonic() + rnd.uniform(0, linger), s, WAYS[n % len(WAYS)]))
            except OSError:
                pass
            now = time.monotonic()
            for item in [d for d in due if d[0] <= now]:
                due.remove(item)
                try:
                    leave(item[1], item[2])
                    if item[2] == "half-close":
                        kept.append(item[1])
                except OSError:
                    pass
            wait = t0 + n / rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)  # the flood's rate
        for _, s, way in due:
            try:
                leave(s, way)
                if way == "half-close":
                    kept.append(s)
            except OSError:
                pass
        time.sleep(30)  # the half-closed sockets stay open while the server is watched
        for s in kept:
            s.close()

    p = multiprocessing.get_context("fork").Process(target=run, daemon=True)
    p.start()
    return p


def shape(srv, name, lines, linger, desktop, quiet, limit=None):
    pid = srv.proc.pid
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    if limit:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
    flood = vanishing(srv, blocks(4, 16, second=5), lines, SECONDS, RATE, linger)
    peak = quiet
    t0 = time.monotonic()
    while time.monotonic() - t0 < SECONDS + linger:
        peak = max(peak, open_descriptors(pid))
        time.sleep(0.05)  # sampling pace
    ended = time.monotonic()
    back = None
    while time.monotonic() - ended < 25:
        if open_descriptors(pid) <= quiet + 2:
            back = time.monotonic() - ended
            break
        time.sleep(0.05)  # sampling pace
    left = open_descriptors(pid) - quiet
    try:
        desk = desktop.call({"command": "auth.validarsessao", "data": {}}, timeout=30).get("message")
    except (OSError, TimeoutError, ConnectionError) as e:
        desk = repr(e)
    flood.kill()
    if limit:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    return (name, f"{int(SECONDS * RATE)}", f"{peak} (quiet {quiet})",
            f"{back:.1f} s" if back is not None else f"not within 25 s ({left} left)", desk)


def main():
    pg = velmar.pg_connect()
    tpl = velmar.make_tenant(pg, "velmar_vanish_tpl", demo=True)
    velmar.ensure_shared_db(pg, tpl["password"])
    t = velmar.clone_tenant(pg, tpl, "velmar_vanish_a")
    srv = velmar.server_for(t, binary=os.environ["VELMAR_BIN"],
                            ini={"Server": {"MaxClients": 200, "TokenlessPerAddress": 20}})
    srv.start()
    rows = []
    try:
        desktop = client_from(srv, "127.2.0.3", timeout=60)
        reply = legacy_auth(desktop, t, client_id="mesa")
        desktop.token = reply["data"]["token"]
        desktop.call({"command": "auth.validarsessao", "data": {}}, timeout=60)
        quiet = open_descriptors(srv.proc.pid)
        wrong = (json.dumps({"command": "auth", "data": {
            "client_id": "x", "username": t["role"], "password": "errada", "database": t["db"],
            "servidor_db": t["pghost"], "porta_db": int(t["pgport"])}}) + "\n").encode()
        rows.append(shape(srv, "in the room (a ping or half a line)", [b'{"command":"ping"}\n', b'{"command":"pi'],
                          1.0, desktop, quiet))
        rows.append(shape(srv, "while delayed (a wrong password)", [wrong], 1.5, desktop, quiet))
        rows.append(shape(srv, "in the reserve (half a line)", [b'{"command":"pi'], 1.0, desktop, quiet,
                          limit=quiet + 100))
        for r in rows:
            print(r, flush=True)
        desktop.close()
    finally:
        srv.cleanup()
        for x in (t, tpl):
            try:
                velmar.drop_tenant(pg, x)
            except Exception:  # noqa: BLE001
                pass
    out = os.environ.get("BENCH_REPORT") or str(
        ROOT / "bench" / "results" / f"{time.strftime('%Y-%m-%d')}-vanishing-clients.md")
    lines = [f"# Vanishing clients ({time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
             f"{Path(os.environ['VELMAR_BIN']).parent.name}/PVelmarServer, a token-less room of 100)", "",
             f"Strangers of 64 addresses in 4 blocks, {RATE} connections a second for {SECONDS:g} s each shape,"
             " leaving by reset, close or half-close in turn. Goal: descriptors back to the quiet count within"
             " seconds, the signed-in desktop served.", "",
             "| Shape | connections | peak descriptors | back to quiet | desktop |", "|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    Path(out).write_text("\n".join(lines) + "\n", encoding="utf-8")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
