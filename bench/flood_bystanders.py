#!/usr/bin/env python3
"""Flood and bystanders: what a few addresses with many token-less connections
cost everyone else. Tenant A's role is guessed: four addresses fail 30 legacy
"auth" lines each, then hold FLOOD_PER_ADDRESS connections each that re-send a
wrong "auth" on every reply, with CHURN short connections a second. Meanwhile
desktops of tenant B sign in from fresh addresses (the legacy "auth", then a
line carrying the token), one of them 2 s after its connect. Figures: B's
sign-ins served and their time (quiet and under the flood), the descriptors
the server holds, and its CPU a second.

Then the cost of waiting: DELAYED connections of addresses that failed
(50 per address), each with a sign-in line waiting its delay or a turn, and the server's CPU a
second meanwhile (it must not grow with their number).

Run through bench/flood_bystanders.sh (a throwaway cluster; VELMAR_BIN,
VELMAR_TEST_PG*). BENCH_SECONDS: seconds of each measurement (default 10)."""

import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "wire"))
sys.path.insert(0, str(ROOT / "tests" / "wire" / "Core"))

import velmar  # noqa: E402
from test_sign_in_costs import desktop_sign_in, fail_at_once, legacy_auth  # noqa: E402
from test_tenant_fairness import client_from  # noqa: E402
from test_tokenless_bounds import TokenlessFlood, cpu_seconds, open_descriptors, served  # noqa: E402

SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))
FLOOD_PER_ADDRESS = int(os.environ.get("BENCH_FLOOD_PER_ADDRESS", "750"))
CHURN = float(os.environ.get("BENCH_CHURN", "200"))
DELAYED = [int(n) for n in os.environ.get("BENCH_DELAYED", "16,400").split(",")]


def cpu_rate(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)  # the measurement window
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def bystanders(srv, tenant, prefix, n):
    """`n` desktops of `tenant` from fresh addresses at once, the last one
    signing in 2 s after its connect: (served, seconds of each served)."""
    results = [None] * n

    def desktop(i):
        try:
            with client_from(srv, f"{prefix}.{i + 1}", timeout=60) as c:
                if i == n - 1:
                    time.sleep(2)  # the user types the password
                t = time.monotonic()
                first = legacy_auth(c, tenant, client_id=f"pc{i}")
                second = None
                if first.get("status") == "success":
                    c.token = first["data"]["token"]
                    second = c.call({"command": "auth.validarsessao", "data": {}}, timeout=60)
                results[i] = ((first, second), time.monotonic() - t)
        except (OSError, TimeoutError, ConnectionError, ValueError) as e:
            results[i] = e

    threads = [threading.Thread(target=desktop, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    ok = [r[1] for r in results if served(r)]
    return len(ok), ok


def main():
    pg = velmar.pg_connect()
    tpl = velmar.make_tenant(pg, "velmar_flood_tpl", demo=True)
    velmar.ensure_shared_db(pg, tpl["password"])
    a_t = velmar.clone_tenant(pg, tpl, "velmar_flood_a")
    b_t = velmar.clone_tenant(pg, tpl, "velmar_flood_b")
    srv = velmar.server_for(a_t, binary=os.environ["VELMAR_BIN"])
    srv.start()
    rows = []
    try:
        pid = srv.proc.pid
        quiet_n, quiet = bystanders(srv, b_t, "127.0.61", 10)
        quiet_cpu = cpu_rate(pid, 2)
        flooders = [f"127.0.62.{i}" for i in range(1, 5)]
        for source in flooders:
            fail_at_once(srv, source, 30, lambda c: legacy_auth(c, a_t, password="errada"))
        flood = TokenlessFlood(srv, a_t, flooders, FLOOD_PER_ADDRESS, CHURN)
        try:
            time.sleep(5)  # the flood under way, its connections in their delays
            held = open_descriptors(pid)
            busy_cpu = cpu_rate(pid, SECONDS)
            busy_n, busy = bystanders(srv, b_t, "127.0.63", 10)
        finally:
            summary = flood.close()
        rows.append(("flood: 4 addresses x {} re-sending wrong sign-ins + {:.0f} short/s".format(FLOOD_PER_ADDRESS, CHURN),
                     f"{quiet_n}/10, p50 {statistics.median(quiet):.2f} s" if quiet else f"{quiet_n}/10",
                     f"{busy_n}/10, p50 {statistics.median(busy):.2f} s, max {max(busy):.2f} s" if busy else f"{busy_n}/10",
                     f"{held} descriptors; CPU {quiet_cpu:.2f} -> {busy_cpu:.2f} s/s; {summary}"))
        print(rows[-1], flush=True)

        # The cost of waiting: connections of addresses that failed, each
        # with a sign-in line waiting its delay or a turn.
        for k, n in enumerate(DELAYED):
            # 50 connections per address (within its share), every address failed.
            waiters = [f"127.{65 + k}.0.{i + 1}" for i in range((n + 49) // 50)]
            for source in waiters:
                fail_at_once(srv, source, 30, lambda c: legacy_auth(c, a_t, password="errada"))
            flood = TokenlessFlood(srv, a_t, waiters, n // len(waiters), 0)
            try:
                time.sleep(5)  # every connection's first line in its delay
                rate = cpu_rate(pid, SECONDS)
            finally:
                summary = flood.close()
            rows.append((f"{n} connections waiting their delay or a turn", "-", "-",
                         f"CPU {rate:.2f} s/s; {summary}"))
            print(rows[-1], flush=True)
    finally:
        srv.cleanup()
        for t in (a_t, b_t, tpl):
            try:
                velmar.drop_tenant(pg, t)
            except Exception:  # noqa: BLE001
                pass

    out = os.environ.get("BENCH_REPORT") or str(
        ROOT / "bench" / "results" / f"{time.strftime('%Y-%m-%d')}-flood-bystanders.md")
    lines = [f"# Flood and bystanders ({time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
             f"{Path(os.environ['VELMAR_BIN']).parent.name}/PVelmarServer, default settings)", "",
             "Ten desktops of tenant B from fresh addresses sign in at once (one 2 s after its connect),"
             " quiet and under the load. Goal: all served, in about their quiet time; CPU not growing with"
             " the number of waiting connections.", "",
             "| Load | B quiet | B under load | server |", "|---|---|---|---|"]
    lines += [f"| {a} | {b} | {c} | {d} |" for a, b, c, d in rows]
    Path(out).write_text("\n".join(lines) + "\n", encoding="utf-8")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
