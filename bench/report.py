#!/usr/bin/env python3
"""Turns the JSON results of bench/run.sh into the table, prints it and writes it."""

import argparse
import datetime
import json
import os
import re
from pathlib import Path

WORKLOADS = [
    # name, label, what the baseline runs
    ("ping", "compact ping", None),
    ("status", 'legacy "status"', None),
    ("query_list", 'legacy "query", list of all units', "same SELECT"),
    ("query_row", 'legacy "query", one row', "same SELECT"),
    ("query_row_cap", 'legacy "query", one row, {cap} connections (capacity)', "same SELECT"),
    ("execute_insert", 'legacy "execute", INSERT', "same INSERT"),
    ("query_250", 'legacy "query", list of 250 rows', "same SELECT"),
    ("query_1000", 'legacy "query", list of 1,000 rows', "same SELECT"),
    ("cfop_250", '"cfop.listar" 250 rows (signed in)', "COUNT + SELECT"),
    ("cfop_1000", '"cfop.listar" 1,000 rows (signed in)', "COUNT + SELECT"),
    ("und_listar", '"und.listar" (signed in)', "COUNT + SELECT"),
    ("und_obter", '"und.obter" (signed in)', "SELECT by key"),
    ("und_alterar", '"und.alterar" + audit', "UPDATE + audit INSERT"),
    ("nfecns_listar", '"nfecns.listar" 50 of 5,000 NF-e with item sums', None),
    ("nfe_inserir", '"nfe.inserir" numbered under its lock + index row', None),
    ("saldo_10000", '"estoque.saldolista" 10,000 rows (stock balance)', "same SELECT"),
    ("dash_fin", '"financeiro.dashboard" over 100,000 titles', "the dashboard's statements"),
]

# The machine's floor: a bare line server (bench/floor_server.cpp) beside the
# server and pgbouncer on the same request. name, label.
FLOOR_ROWS = [
    ("floor_ping", "compact ping"),
    ("floor_read", 'legacy "query", one row'),
]

GOAL_PGB_RATIO = 1.0


def load(path):
    try:
        return json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None


def median_run(res, name, kind, rounds):
    """The round with the median requests/s (one round: that round)."""
    runs = [load(f"{res}/{name}.{kind}.{r}.json") for r in range(1, rounds + 1)]
    runs = [r for r in runs if r and r.get("rps") is not None]
    if not runs:
        return None
    runs.sort(key=lambda r: r["rps"])
    return runs[(len(runs) - 1) // 2]


def round_ratio(res, name, kind, rounds):
    """server req/s ÷ peer req/s taken within each round, median over the rounds."""
    spread = round_ratios(res, name, kind, rounds)
    return spread[0] if spread else None


def round_ratios(res, name, kind, rounds):
    """The per-round ratios' median, lowest and highest (None without a round)."""
    vals = []
    for r in range(1, rounds + 1):
        s = load(f"{res}/{name}.server.{r}.json")
        p = load(f"{res}/{name}.{kind}.{r}.json")
        if s and p and s.get("rps") and p.get("rps"):
            vals.append(s["rps"] / p["rps"])
    if not vals:
        return None
    vals.sort()
    return vals[(len(vals) - 1) // 2], vals[0], vals[-1]


def per_request_cpu(res, name, kind, rounds):
    """CPU µs per request of the processes around one side of a workload, median
    over the rounds: {"client": .., "pg": .., "pgb": ..} (pgb only for the pgbouncer side)."""
    got = {"client": [], "pg": [], "pgb": []}
    for r in range(1, rounds + 1):
        c = load(f"{res}/{name}.{kind}.{r}.json.cpu")
        s = load(f"{res}/{name}.{kind}.{r}.json")
        n = s and (s.get("all_requests") or s.get("requests"))
        if not c or not n:
            continue
        got["client"].append(c["client_s"] * 1e6 / n)
        got["pg"].append(c["pg_ticks"] * 1e6 / c["clk_tck"] / n)
        if kind == "pgb":
            got["pgb"].append(c["pgb_ticks"] * 1e6 / c["clk_tck"] / n)
    med = {}
    for k, v in got.items():
        if v:
            v.sort()
            med[k] = v[(len(v) - 1) // 2]
    return med


def cpu_by_round(res, name, cpu_kind, run_kind, rounds):
    """A process's CPU µs per request in each round: {round: µs}. cpu_kind names
    the ticks file (cpu: the server's, floorcpu: the bare line server's), run_kind
    the load client's result whose requests it is divided by."""
    got = {}
    for r in range(1, rounds + 1):
        c = load(f"{res}/{name}.{cpu_kind}.{r}.json")
        s = load(f"{res}/{name}.{run_kind}.{r}.json")
        if c and s and s.get("all_requests"):
            got[r] = c["cpu_ticks"] * 1e6 / c["clk_tck"] / s["all_requests"]
    return got


def median(vals):
    vals = sorted(vals)
    return vals[(len(vals) - 1) // 2] if vals else None


def rows_per_reply(res, name):
    c = load(f"{res}/{name}.rows.json")
    return c.get("rows") if c else None


def cpu_us_per_request(res, name, rounds):
    """Server CPU (user + system) per request, median over the rounds."""
    vals = []
    for r in range(1, rounds + 1):
        c = load(f"{res}/{name}.cpu.{r}.json")
        s = load(f"{res}/{name}.server.{r}.json")
        if c and s and s.get("all_requests"):
            vals.append(c["cpu_ticks"] * 1e6 / c["clk_tck"] / s["all_requests"])
    if not vals:
        return None
    vals.sort()
    return vals[(len(vals) - 1) // 2]


def statement_rows(tsv):
    """(calls, mean µs, text) of each statement in one round's pg_stat_statements dump."""
    rows = []
    for line in tsv.read_text().splitlines():
        parts = line.split("\t", 2)
        if len(parts) == 3 and parts[0].isdigit():
            rows.append((int(parts[0]), parts[1], parts[2]))
    return rows


def statements_per_request(res, name, rounds):
    """Statements PostgreSQL ran per server request, counted and divided within one
    round: the median round (by requests/s) among those whose dump was kept, else the
    last round (the unnumbered dump and the unnumbered result are both its copies)."""
    pairs = []
    for r in range(1, rounds + 1):
        tsv = Path(res) / f"{name}.statements.{r}.tsv"
        s = load(f"{res}/{name}.server.{r}.json")
        if tsv.exists() and s and s.get("rps") is not None:
            pairs.append((s, tsv))
    if pairs:
        pairs.sort(key=lambda p: p[0]["rps"])
        server, tsv = pairs[(len(pairs) - 1) // 2]
    else:
        server, tsv = load(f"{res}/{name}.server.json"), Path(res) / f"{name}.statements.tsv"
    if not server or not server.get("requests") or not tsv.exists():
        return None, []
    rows = statement_rows(tsv)
    # Warm-up requests count too: pg_stat_statements sees every call.
    total = sum(c for c, _, _ in rows)
    return total / max(server.get("all_requests") or server["requests"], 1), rows


def fmt(v, unit=""):
    if v is None:
        return "—"
    if isinstance(v, float):
        return f"{v:,.0f}{unit}" if abs(v) >= 100 else f"{v:.2f}{unit}"
    return f"{v}{unit}"


def previous_figures(path):
    """An earlier report's table (label -> its cells by column name) and its
    100-connection p99 (µs, or None)."""
    text = Path(path).read_text(encoding="utf-8")
    rows, head = {}, None
    for line in text.splitlines():
        if not line.startswith("| "):
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0] == "workload":
            # The main table only, not the one it set beside an earlier report.
            head = cells if "server/pgb" in cells and "p99 µs" in cells else None
        elif head and len(cells) == len(head):
            rows[cells[0]] = dict(zip(head, cells))
    m = re.search(r"## 100 connections at 29 lines/s.*?p99 ([\d,]+) µs", text, re.S)
    return rows, (int(m.group(1).replace(",", "")) if m else None)


def previous_report(path, current, ceiling):
    """The figures of an earlier report beside today's, for the workloads both have."""
    rows, ceiling_p99 = previous_figures(path)
    out(f"## Beside {Path(path).name}")
    out("")
    out("| workload | server/pgb before | now | p99 µs before | now | stmts/req before | now |")
    out("|---|---:|---:|---:|---:|---:|---:|")
    for label, (pratio, p99, spr) in current.items():
        was = rows.get(label)
        if not was:
            continue
        out(f"| {label} | {was['server/pgb'].replace(' ⚠', '')} | "
            f"{(f'{pratio:.2f}' if pratio is not None else '—')} | {was['p99 µs']} | {fmt(p99)} | "
            f"{was['stmts/req']} | {fmt(spr)} |")
    if ceiling and ceiling_p99 is not None:
        out("")
        out(f"- 100 connections at 29 lines/s (legacy one-row query): p99 {ceiling_p99:,.0f} µs before, "
            f"{ceiling['p99_us']:,.0f} µs now")
    out("")


parser = argparse.ArgumentParser()
parser.add_argument("results")
parser.add_argument("out")
parser.add_argument("--cores", default=str(os.cpu_count()))
parser.add_argument("--cpu", default="")
parser.add_argument("--und-rows", default="?")
parser.add_argument("--seconds", type=float, default=5)
parser.add_argument("--warmup", type=float, default=1)
parser.add_argument("--rounds", type=int, default=1)
parser.add_argument("--capacity-conns", type=int, default=32)
parser.add_argument("--decode", default="stream", help="how the load client read each reply: stream or dom")
parser.add_argument("--previous", default="", help="an earlier report: its figures shown beside these")
args = parser.parse_args()
res = args.results

lines = []
out = lines.append
now = datetime.datetime.now()
load1 = os.getloadavg()[0]
out(f"# Velmar AppServer benchmark, {now:%Y-%m-%d %H:%M}")
out("")
out(f"- Machine: {args.cores} cores (nproc) {args.cpu}; load average when the report was written: {load1:.1f}")
out("- Server: Release build with the per-connection rate limit lifted (benchmark build only), request workers at their default (one per core)")
out(f"- Each workload: 2 connections (server) or 2 threads with one libpq connection each (direct libpq, and "
    f"libpq through pgbouncer 1.18 in transaction pooling), closed loop, {args.seconds:g} s after "
    f"{args.warmup:g} s warm-up, {args.rounds} round(s) with the order server/direct/prepared/pgbouncer turned "
    f"round each round (median round shown); the capacity row: {args.capacity_conns} connections or threads "
    f"each side; units table: {args.und_rows} rows, CFOP table: 1,000 rows")
decode = ("parses every reply whole with Boost.JSON's parser, without building a document (every string "
          "unescaped, every number parsed, each value touched once)" if args.decode != "dom" else
          "builds every reply's whole Boost.JSON document (--decode dom)")
out(f"- The load client {decode}, inside the measured time; the libpq peers read "
    "every value of every row. Peers: direct libpq (unnamed statements), libpq prepared (PQprepare once, "
    "PQexecPrepared), libpq through pgbouncer")
out("- server/direct, server/prep and server/pgb = server req/s ÷ the peer's req/s, each taken within one round, "
    "median over the rounds (goal server/pgb ≥ 1.0); added p50 = server p50 − direct p50; CPU µs/req = the "
    "server process's user + system time over the workload ÷ its requests (warm-up included); µs/row = CPU "
    "µs/req ÷ rows per reply, for the lists")
out("")
out("| workload | server req/s | p50 µs | p99 µs | errors | disc. | stmts/req | CPU µs/req | µs/row | direct req/s | "
    "direct p50 µs | server/direct | added p50 µs | prepared req/s | server/prep | pgbouncer req/s | "
    "pgbouncer p50 µs | server/pgb |")
out("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
details = []
current = {}  # label -> (server/pgb, p99 µs, stmts/req), for the comparison with --previous
cpu_rows = []
for name, label, _ in WORKLOADS:
    label = label.format(cap=args.capacity_conns)
    s = median_run(res, name, "server", args.rounds) or load(f"{res}/{name}.server.json")
    b = median_run(res, name, "base", args.rounds)
    g = median_run(res, name, "pgb", args.rounds)
    q = median_run(res, name, "prep", args.rounds)
    if not s:
        continue
    spr, rows = statements_per_request(res, name, args.rounds)
    cpu = cpu_us_per_request(res, name, args.rounds)
    nrows = rows_per_reply(res, name)
    per_row = cpu / nrows if cpu is not None and nrows else None
    ratio = round_ratio(res, name, "base", args.rounds)
    pratio = round_ratio(res, name, "pgb", args.rounds)
    pspread = round_ratios(res, name, "pgb", args.rounds)
    dspread = round_ratios(res, name, "base", args.rounds)
    cs, cb, cg = (per_request_cpu(res, name, k, args.rounds) for k in ("server", "base", "pgb"))
    if cs:
        cpu_rows.append((label, cpu, cs, cb, cg, dspread, pspread))
    qratio = round_ratio(res, name, "prep", args.rounds)
    added = s["p50_us"] - b["p50_us"] if b and b.get("rps") else None
    flag = " ⚠" if pratio is not None and pratio < GOAL_PGB_RATIO else ""
    current[label] = (pratio, s["p99_us"], spr)
    out(f"| {label} | {fmt(s['rps'])} | {fmt(s['p50_us'])} | {fmt(s['p99_us'])} | "
        f"{s['errors']} | {s['disconnects'] + s['setup_failed']} | {fmt(spr)} | {fmt(cpu)} | "
        f"{(f'{per_row:.3f}' if per_row is not None else '—')} | "
        f"{fmt(b['rps']) if b else '—'} | {fmt(b['p50_us']) if b else '—'} | "
        f"{(f'{ratio:.2f}' if ratio is not None else '—')} | {fmt(added)} | "
        f"{fmt(q['rps']) if q else '—'} | {(f'{qratio:.2f}' if qratio is not None else '—')} | "
        f"{fmt(g['rps']) if g else '—'} | {fmt(g['p50_us']) if g else '—'} | "
        f"{(f'{pratio:.2f}' if pratio is not None else '—')}{flag} |")
    if g and g.get("first_error"):
        details.append(f"- {label} (pgbouncer): first error: `{g['first_error'][:200]}`")
    if s.get("first_error"):
        details.append(f"- {label}: first error: `{s['first_error'][:200]}`")
    if b and b.get("first_error"):
        details.append(f"- {label} (baseline): first error: `{b['first_error'][:200]}`")
    if rows:
        details.append(f"- {label}: statements seen by PostgreSQL (calls, mean µs, text):")
        for calls, mean, q in rows[:6]:
            details.append(f"    - {calls} × {mean} µs `{q[:160]}`")

out("")

def us(v):
    return "—" if v is None else (f"{v:,.0f}" if v >= 100 else f"{v:.1f}")


def spread_text(sp):
    return "—" if not sp else f"{sp[0]:.2f} ({sp[1]:.2f}-{sp[2]:.2f})"


if cpu_rows:
    out("## CPU per request of every process, and the spread of the ratios")
    out("")
    out("- Each side's processes over the same run (warm-up included), µs per request, median over the rounds: "
        "the server, PostgreSQL (its postmaster's children, live and reaped) and the load client (velmar_load or "
        "pg_baseline) when the server answers; PostgreSQL and the client for direct libpq; pgbouncer, PostgreSQL "
        "and the client through pgbouncer. Ratios: median (lowest-highest) of the per-round ratios")
    out("")
    out("| workload | server | PG (server) | client (server) | PG (direct) | client (direct) | pgbouncer | "
        "PG (pgb) | client (pgb) | server/direct | server/pgb |")
    out("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, cpu, cs, cb, cg, dsp, psp in cpu_rows:
        out(f"| {label} | {us(cpu)} | {us(cs.get('pg'))} | {us(cs.get('client'))} | {us(cb.get('pg'))} | "
            f"{us(cb.get('client'))} | {us(cg.get('pgb'))} | {us(cg.get('pg'))} | {us(cg.get('client'))} | "
            f"{spread_text(dsp)} | {spread_text(psp)} |")
    out("")
floor_rows = []
for name, label in FLOOR_ROWS:
    f = median_run(res, name, "floor", args.rounds)
    s = median_run(res, name, "server", args.rounds)
    if not f or not s:
        continue
    g = median_run(res, name, "pgb", args.rounds)
    fc = cpu_by_round(res, name, "floorcpu", "floor", args.rounds)
    sc = cpu_by_round(res, name, "cpu", "server", args.rounds)
    # Above the floor and the factor within each round: both sides ran minutes apart at most.
    both = [r for r in fc if r in sc]
    above = sorted(sc[r] - fc[r] for r in both)
    factor = median([sc[r] / fc[r] for r in both if fc[r] > 0])
    pgb = per_request_cpu(res, name, "pgb", args.rounds).get("pgb")
    loads = [c["load1"] for k in ("floor", "server", "pgb") for r in range(1, args.rounds + 1)
             if (c := load(f"{res}/{name}.{k}.{r}.json.cpu")) and "load1" in c]
    floor_rows.append((label, f, s, g, median(fc.values()), median(sc.values()), above, factor, pgb, loads))
if floor_rows:
    out("## The machine's floor")
    out("")
    out("- What any server must spend on this machine for the same request: a bare epoll line server "
        "(bench/floor_server.cpp: one thread, no JSON read, no session, no log) answers the same closed loop of "
        "2 connections; for the one-row read it runs the SELECT as one prepared statement on a libpq connection "
        "of its own per client connection (same database and role) and answers the row as \"query\" does. "
        "Floor, server and pgbouncer in an order turned each round; CPU µs/req = the process's user + system "
        "time ÷ its requests (warm-up included), median over the rounds; above the floor = server − floor "
        "within each round, median (lowest to highest); × floor = server ÷ floor within each round, median")
    loads = [x for row in floor_rows for x in row[9]]
    if loads:
        out(f"- Load average (1 min) at the end of these runs: {min(loads):.1f}-{max(loads):.1f}")
    out("")
    out("| request | floor req/s | floor p50 µs | floor CPU µs/req | server req/s | server p50 µs | "
        "server CPU µs/req | server above the floor µs/req | server CPU × floor | pgbouncer req/s | "
        "pgbouncer p50 µs | pgbouncer CPU µs/req |")
    out("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, f, s, g, fcpu, scpu, above, factor, pgb, _ in floor_rows:
        above_text = "—" if not above else f"{us(median(above))} ({us(above[0])} to {us(above[-1])})"
        out(f"| {label} | {fmt(f['rps'])} | {fmt(f['p50_us'])} | {us(fcpu)} | {fmt(s['rps'])} | "
            f"{fmt(s['p50_us'])} | {us(scpu)} | {above_text} | {(f'{factor:.2f}' if factor else '—')} | "
            f"{fmt(g['rps']) if g else '—'} | {fmt(g['p50_us']) if g else '—'} | {us(pgb)} |")
        if f.get("first_error"):
            details.append(f"- {label} (floor): first error: `{f['first_error'][:200]}`")
    out("")
quiet = load(f"{res}/und_listar.server.json")
slow = load(f"{res}/und_listar_slow.server.json")
if quiet and slow:
    lookups = load(f"{res}/slow_lookups.server.json") or {}
    out('## "und.listar" while 4 lookups wait on a service answering after 10 s')
    out("")
    out("| | req/s | p50 µs | p99 µs | max µs | errors |")
    out("|---|---:|---:|---:|---:|---:|")
    for label, r in (("quiet", quiet), ("with the slow lookups", slow)):
        out(f"| {label} | {fmt(r['rps'])} | {fmt(r['p50_us'])} | {fmt(r['p99_us'])} | {fmt(r['max_us'])} | "
            f"{r['errors']} |")
    out("")
    out(f"- p99 difference: {fmt(slow['p99_us'] - quiet['p99_us'])} µs (goal: within 2000 µs); lookups answered: "
        f"{lookups.get('all_requests', lookups.get('requests', '?'))}, errors {lookups.get('errors', '?')}")
    out("")
c = load(f"{res}/ceiling.server.json")
if c:
    out("## 100 connections at 29 lines/s each (legacy one-row query)")
    out("")
    out(f"- {fmt(c['rps'])} req/s (target {100 * 29}), p50 {fmt(c['p50_us'])} µs, p99 {fmt(c['p99_us'])} µs, "
        f"max {fmt(c['max_us'])} µs, errors {c['errors']}, disconnects {c['disconnects']}, "
        f"failed sign-ins {c['setup_failed']}")
    out("")
if args.previous:
    previous_report(args.previous, current, c)
m = load(f"{res}/tenants.server.json")
if m:
    out(f"## {m['conns']} tenants, one connection each at 20 lines/s (\"und.obter\", default settings)")
    out("")
    out(f"- {fmt(m['rps'])} req/s (target {m['conns'] * 20}, goal ≥ {m['conns'] * 195 // 10}), p50 {fmt(m['p50_us'])} µs, "
        f"p99 {fmt(m['p99_us'])} µs (goal < 10000), max {fmt(m['max_us'])} µs, errors {m['errors']}, "
        f"disconnects {m['disconnects']}, failed sign-ins {m['setup_failed']}")
    out("")
i = load(f"{res}/idle.json")
if i:
    out("## Resident memory per idle authenticated connection")
    out("")
    out(f"- {i['conns']} connections signed in (legacy \"auth\" + one \"status\"): RSS {i['rss_before_kib']} KiB → "
        f"{i['rss_held_kib']} KiB = **{i['kib_per_conn']:.1f} KiB per connection**; "
        f"{i['rss_after_close_kib']} KiB 1.5 s after they closed")
    if i.get("idle_cpu_ms", -1) >= 0:
        out(f"- Idle: the {i['conns']} connections open and silent for {i['idle_cpu_seconds']:.0f} s, the server's "
            f"threads used **{i['idle_cpu_ms']:.3f} ms** of CPU (goal < 10 ms)")
    out("")
soak = load(f"{res}/soak.server.json")
if soak:
    rss = load(f"{res}/soak.rss.json") or {}
    out("## Soak")
    out("")
    out(f"- {fmt(soak['seconds'])} s, 100 connections at 29 lines/s: {soak['requests']} requests, p99 "
        f"{fmt(soak['p99_us'])} µs, errors {soak['errors']}, disconnects {soak['disconnects']}; RSS "
        f"{rss.get('rss_start_kib')} → {rss.get('rss_end_kib')} KiB")
    out("")
skipped = Path(res) / "skipped.tsv"
if skipped.exists():
    out("## Skipped")
    out("")
    for line in skipped.read_text().splitlines():
        n, why = line.split("\t", 1)
        out(f"- {n}: {why}")
    out("")
if details:
    out("## Details")
    out("")
    lines.extend(details)
    out("")

text = "\n".join(lines)
print(text)
Path(args.out).write_text(text + "\n", encoding="utf-8")
print(f"\nwritten to {args.out}")
