#!/usr/bin/env bash
# Heap allocations per line of each workload, on one server (Release, rate
# limit lifted) with bench/alloc_count.c preloaded: the count is read before
# and after each run and divided by the lines run. Prints
# "workload req/s allocations-per-line" a line.
#
#   BIN=build-bench/PVelmarServer ./bench/alloc_per_line.sh
#   WLS="query_row und_obter" SECS=3 CONNS=2 ...   (defaults: the four below)
set -euo pipefail
cd "$(dirname "$0")/.."
# The cluster, the tenant, the shared database and the lines as the pairs have them; one server, started below.
# shellcheck disable=SC2034  # read by pair_servers.sh
SIDES=""
# shellcheck source=pair_servers.sh
source bench/pair_servers.sh
BIN="${BIN:-$VELMAR_ROOT/build-bench/PVelmarServer}"
gcc -O2 -shared -fPIC -o "$W/alloc_count.so" bench/alloc_count.c
COUNTS="$W/counts"
start_server srv "$BIN" ALLOC_COUNT_FILE="$COUNTS" LD_PRELOAD="$W/alloc_count.so"
SPID="${PID[srv]}"
total() {
  local before
  before=0; [ -f "$COUNTS" ] && before=$(wc -l <"$COUNTS")
  kill -USR2 "$SPID"
  for _ in $(seq 1 100); do [ -f "$COUNTS" ] && [ "$(wc -l <"$COUNTS")" -gt "$before" ] && break; sleep 0.05; done
  tail -1 "$COUNTS"
}
for wl in ${WLS:-query_row execute_insert und_obter und_alterar}; do
  a0=$(total)
  out=$("$LOADBIN" --port "${PORT[srv]}" --db velmar_bench --role velmar_bench --pghost 127.0.0.1 --pgport "$PG_PORT" --spread \
        --login admin --senha velmar2024 --empresa 1 --conns "${CONNS:-2}" --seconds "${SECS:-3}" --warmup 1 --line "${LINES[$wl]}")
  a1=$(total)
  python3 -c "import json,sys; d=json.loads(sys.argv[1]); n=d['all_requests']; print('$wl', d['rps'], round((int(sys.argv[3])-int(sys.argv[2]))/max(n,1),1))" "$out" "$a0" "$a1"
done
