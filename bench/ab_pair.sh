#!/usr/bin/env bash
# Two servers (Release, rate limit lifted) on one PostgreSQL, each workload
# run on one then the other, ROUNDS times with the order turned every round:
# a before-and-after measure that holds on a machine busy with other work.
# Prints "round workload side req/s errors CPU-µs-per-request" a line.
#
#   BASE=old/build-bench/PVelmarServer HEAD=build-bench/PVelmarServer ./bench/ab_pair.sh
#   ROUNDS=10 SECS=5 CONNS=32 NOLOGIN=1 WLS="query_row" ...   (defaults: 6, 3, 2, signed in, the five below)
#   RATE=29 CONNS=100 SECS=10 WLS=query_row: each connection paced at RATE lines a second
#   (an office's load, not a closed loop); the p50 and p99 then tell the change
# Each line ends with the round's p50 and p99 in µs.
#   also: ping, status, query_list (all units), query_250 and query_1000 (CFOP
#   rows by the legacy "query"), cfop_250 and cfop_1000 ("cfop.listar"), und_alterar (update + audit),
#   idle (100 signed-in connections silent for IDLE_SECS, default 60: the
#   line's last figure is then the server's CPU over that time in ms)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=pair_servers.sh
source bench/pair_servers.sh
WLS="${WLS:-query_row execute_insert und_listar und_obter saldo_10000}"
for r in $(seq 1 "$ROUNDS"); do
  order="base head"; [ $((r % 2)) -eq 0 ] && order="head base"
  for wl in $WLS; do
    for side in $order; do
      if [ "$wl" = idle ]; then
        out=$("$LOADBIN" --port "${PORT[$side]}" --db velmar_bench --role velmar_bench --pghost 127.0.0.1 --pgport "$PG_PORT" \
              --spread --conns 100 --idle --server-pid "${PID[$side]}" --idle-cpu "${IDLE_SECS:-60}" || true)
        python3 -c "import json,sys; d=json.loads(sys.argv[1]); print('$r idle $side', d['conns'], d['failed'], d['idle_cpu_ms'])" "$out"
        continue
      fi
      t0=$(ticks "${PID[$side]}")
      out=$("$LOADBIN" --port "${PORT[$side]}" --db velmar_bench --role velmar_bench --pghost 127.0.0.1 --pgport "$PG_PORT" --spread \
            "${LOGIN[@]}" "${PACE[@]}" --conns "${CONNS:-2}" --seconds "${SECS:-3}" --warmup 1 --line "${LINES[$wl]}")
      t1=$(ticks "${PID[$side]}")
      python3 -c "import json,sys; d=json.loads(sys.argv[1]); n=d['all_requests']; print('$r $wl $side', d['rps'], d['errors'], round((int(sys.argv[2])*1e6/$(getconf CLK_TCK))/max(n,1),1), d['p50_us'], d['p99_us'])" "$out" "$((t1-t0))"
    done
  done
done
# Each server's resident size after the workloads, now and at its peak.
for side in base head; do
  echo "rss $side $(awk '/VmRSS/ {print $2}' "/proc/${PID[$side]}/status") KiB, peak $(awk '/VmHWM/ {print $2}' "/proc/${PID[$side]}/status") KiB"
done
