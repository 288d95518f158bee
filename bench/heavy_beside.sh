#!/usr/bin/env bash
# A short list beside heavy ones: "und.listar" on 2 connections while
# HEAVY_CONNS (4) connections ask the 10,000-row "estoque.saldolista", on two
# servers (Release, rate limit lifted) on one PostgreSQL, ROUNDS times with
# the order turned every round. Prints und.listar's req/s, p50, p99 and max
# (µs) and the heavy lists' req/s a line: a heavy line must hold no other
# connection's line for its duration.
#
#   BASE=old/build-bench/PVelmarServer HEAD=build-bench/PVelmarServer ./bench/heavy_beside.sh
#   ROUNDS=6 SECS=3 HEAVY_CONNS=4 NOLOGIN=1 ...
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=pair_servers.sh
source bench/pair_servers.sh
# und.listar on 2 connections while HEAVY_CONNS connections ask the 10,000-row balance list.
for r in $(seq 1 "$ROUNDS"); do
  order="base head"; [ $((r % 2)) -eq 0 ] && order="head base"
  for side in $order; do
    "$LOADBIN" --port "${PORT[$side]}" --db velmar_bench --role velmar_bench --pghost 127.0.0.1 --pgport "$PG_PORT" --spread \
      "${LOGIN[@]}" --conns "${HEAVY_CONNS:-4}" --seconds "$(( ${SECS:-3} + 3 ))" --warmup 0 --line "${LINES[saldo_10000]}" >"$W/heavy.json" &
    hp=$!
    sleep 1.5
    out=$("$LOADBIN" --port "${PORT[$side]}" --db velmar_bench --role velmar_bench --pghost 127.0.0.1 --pgport "$PG_PORT" --spread \
          "${LOGIN[@]}" --conns 2 --seconds "${SECS:-3}" --warmup 0 --line "${LINES[und_listar]}")
    wait $hp
    python3 -c "import json,sys; d=json.loads(sys.argv[1]); h=json.load(open(sys.argv[2])); print('$r und_listar_beside_saldo $side rps', d['rps'], 'p50', d['p50_us'], 'p99', d['p99_us'], 'max', d['max_us'], 'heavy rps', h['rps'])" "$out" "$W/heavy.json"
  done
done
