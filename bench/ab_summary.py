#!/usr/bin/env python3
"""Sums up bench/ab_pair.sh's lines: per workload, the median of the per-round
head ÷ base ratios of requests a second with their range, and each side's
median CPU µs per request and p99 (for "idle": each side's median CPU ms over
the silent time).

  ./bench/ab_pair.sh > pair.txt; python3 bench/ab_summary.py pair.txt
"""

import statistics
import sys
from collections import defaultdict

rounds = defaultdict(dict)  # (workload, round) -> side -> (req/s, cpu, p99 or None)
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) < 6 or not parts[0].isdigit():
        continue
    r, wl, side = parts[0], parts[1], parts[2]
    if wl == "idle":
        rounds[(wl, r)][side] = (None, float(parts[5]), None)
    else:
        rounds[(wl, r)][side] = (float(parts[3]), float(parts[5]), float(parts[7]) if len(parts) >= 8 else None)

by_wl = defaultdict(list)
for (wl, _), sides in rounds.items():
    if "base" in sides and "head" in sides:
        by_wl[wl].append(sides)

print("| workload | rounds | head ÷ base req/s, median (range) | base CPU | head CPU | base p99 | head p99 |")
print("|---|---:|---:|---:|---:|---:|---:|")
for wl, rs in by_wl.items():
    cpu_b = statistics.median(s["base"][1] for s in rs)
    cpu_h = statistics.median(s["head"][1] for s in rs)
    if wl == "idle":
        print(f"| idle, CPU ms over the silent time | {len(rs)} | — | {cpu_b:.3f} ms | {cpu_h:.3f} ms | — | — |")
        continue
    ratios = sorted(s["head"][0] / s["base"][0] for s in rs if s["base"][0])
    p99 = {side: [s[side][2] for s in rs if s[side][2] is not None] for side in ("base", "head")}
    p99_text = [f"{statistics.median(v):.0f} µs" if v else "—" for v in (p99["base"], p99["head"])]
    print(f"| {wl} | {len(rs)} | {statistics.median(ratios):.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f}) | "
          f"{cpu_b:.1f} µs/req | {cpu_h:.1f} µs/req | {p99_text[0]} | {p99_text[1]} |")
