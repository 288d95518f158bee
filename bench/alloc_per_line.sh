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
# shellcheck source=../scripts/lib.sh
source scripts/lib.sh
BIN="${BIN:-$VELMAR_ROOT/build-bench/PVelmarServer}"
LOADBIN="${LOADBIN:-$VELMAR_ROOT/build-bench/velmar_load}"
W="$(mktemp -d /tmp/alloc.XXXXXX)"
PGTMP="$W/pg"; mkdir -p "$PGTMP"
gcc -O2 -shared -fPIC -o "$W/alloc_count.so" bench/alloc_count.c
SPID=""
cleanup() { [ -n "$SPID" ] && kill -INT "$SPID" 2>/dev/null; sleep 1; pg_stop "$PGTMP" || true; rm -rf "$W"; }
trap cleanup EXIT
pg_start "$PGTMP" "$(free_port)" fast
PASS="$(openssl rand -hex 16)"
create_tenant velmar_bench velmar_bench "$PASS" demo >/dev/null
psql_super -d velmar_bench <<<"CREATE TABLE IF NOT EXISTS public.bench_writes (k text NOT NULL, at timestamptz NOT NULL DEFAULT now()); GRANT ALL ON public.bench_writes TO velmar_bench;" >/dev/null
UND_COD="$(psql_super -d velmar_bench -tA <<<"SELECT MIN(cod) FROM estoque.und;")"
d="$W/srv"; mkdir -p "$d"; cp "$BIN" "$d/PVelmarServer"
PORT="$(free_port)"
printf '[Database]\nHost=127.0.0.1\nPort=%s\nPassword=%s\n[Server]\nPort=%s\n' "$PG_PORT" "$PASS" "$PORT" >"$d/pralix.ini"
COUNTS="$W/counts"
(cd "$d" && ALLOC_COUNT_FILE="$COUNTS" LD_PRELOAD="$W/alloc_count.so" exec ./PVelmarServer >stdout.txt 2>stderr.txt) &
SPID=$!
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
export VELMAR_BENCH_PASSWORD="$PASS"
SQL_ROW="SELECT cod, nome, nomedsc, tipn FROM estoque.und WHERE cod = $UND_COD"
declare -A LINES
LINES[query_row]="{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_ROW\"}}"
LINES[execute_insert]="{\"command\":\"execute\",\"token\":\"{token}\",\"data\":{\"sql\":\"INSERT INTO public.bench_writes (k) VALUES ('s{seq}')\"}}"
LINES[und_obter]="{\"command\":\"und.obter\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD}}"
LINES[und_alterar]="{\"command\":\"und.alterar\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD,\"nome\":\"B00\",\"nomedsc\":\"Unidade alterada {seq}\",\"tipn\":\"I\"}}"
total() {
  local before
  before=0; [ -f "$COUNTS" ] && before=$(wc -l <"$COUNTS")
  kill -USR2 "$SPID"
  for _ in $(seq 1 100); do [ -f "$COUNTS" ] && [ "$(wc -l <"$COUNTS")" -gt "$before" ] && break; sleep 0.05; done
  tail -1 "$COUNTS"
}
for wl in ${WLS:-query_row execute_insert und_obter und_alterar}; do
  a0=$(total)
  out=$("$LOADBIN" --port "$PORT" --db velmar_bench --role velmar_bench --pghost 127.0.0.1 --pgport "$PG_PORT" --spread \
        --login admin --senha velmar2024 --empresa 1 --conns "${CONNS:-2}" --seconds "${SECS:-3}" --warmup 1 --line "${LINES[$wl]}")
  a1=$(total)
  python3 -c "import json,sys; d=json.loads(sys.argv[1]); n=d['all_requests']; print('$wl', d['rps'], round((int(sys.argv[3])-int(sys.argv[2]))/max(n,1),1))" "$out" "$a0" "$a1"
done
