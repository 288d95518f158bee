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
# shellcheck source=../scripts/lib.sh
source scripts/lib.sh
ROUNDS="${ROUNDS:-6}"
: "${BASE:?BASE: the server binary before the change}"
HEAD="${HEAD:-$VELMAR_ROOT/build-bench/PVelmarServer}"
LOADBIN="${LOADBIN:-$VELMAR_ROOT/build-bench/velmar_load}"
W="$(mktemp -d /tmp/ab.XXXXXX)"
PGTMP="$W/pg"; mkdir -p "$PGTMP"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done; sleep 1; pg_stop "$PGTMP" || true; rm -rf "$W"; }
trap cleanup EXIT
pg_start "$PGTMP" "$(free_port)" fast
PASS="$(openssl rand -hex 16)"
create_tenant velmar_bench velmar_bench "$PASS" demo >/dev/null
psql_super -d velmar_bench <<<"CREATE TABLE IF NOT EXISTS public.bench_writes (k text NOT NULL, at timestamptz NOT NULL DEFAULT now()); GRANT ALL ON public.bench_writes TO velmar_bench;" >/dev/null
UND_COD="$(psql_super -d velmar_bench -tA <<<"SELECT MIN(cod) FROM estoque.und;")"
declare -A PORT PID
for side in base head; do
  d="$W/$side"; mkdir -p "$d"
  if [ $side = base ]; then cp "$BASE" "$d/PVelmarServer"; else cp "$HEAD" "$d/PVelmarServer"; fi
  PORT[$side]="$(free_port)"
  printf '[Database]\nHost=127.0.0.1\nPort=%s\nPassword=%s\n[Server]\nPort=%s\n' "$PG_PORT" "$PASS" "${PORT[$side]}" >"$d/pralix.ini"
  (cd "$d" && exec ./PVelmarServer >stdout.txt 2>stderr.txt) &
  PID[$side]=$!; PIDS+=("$!")
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/${PORT[$side]}") 2>/dev/null && break; sleep 0.1; done
done
export VELMAR_BENCH_PASSWORD="$PASS"
LOGIN=(--login admin --senha velmar2024 --empresa 1)
# NOLOGIN=1: the legacy "auth" alone, as the capacity row signs in (a user
# holds at most UserMaxClients connections).
[ -n "${NOLOGIN:-}" ] && LOGIN=()
SQL_ROW="SELECT cod, nome, nomedsc, tipn FROM estoque.und WHERE cod = $UND_COD"
SALDO_CODES="$(seq -s, 900001 910000)"
declare -A LINES
LINES[ping]='{"command":"ping"}'
LINES[status]='{"command":"status","token":"{token}"}'
LINES[query_list]='{"command":"query","token":"{token}","data":{"sql":"SELECT cod, nome, nomedsc, tipn FROM estoque.und ORDER BY nome"}}'
LINES[query_row]="{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_ROW\"}}"
LINES[execute_insert]="{\"command\":\"execute\",\"token\":\"{token}\",\"data\":{\"sql\":\"INSERT INTO public.bench_writes (k) VALUES ('s{seq}')\"}}"
LINES[und_listar]='{"command":"und.listar","token":"{token}"}'
LINES[und_obter]="{\"command\":\"und.obter\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD}}"
LINES[und_alterar]="{\"command\":\"und.alterar\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD,\"nome\":\"B00\",\"nomedsc\":\"Unidade alterada {seq}\",\"tipn\":\"I\"}}"
LINES[saldo_10000]="{\"command\":\"estoque.saldolista\",\"token\":\"{token}\",\"data\":{\"produtos\":[$SALDO_CODES]}}"
WLS="${WLS:-query_row execute_insert und_listar und_obter saldo_10000}"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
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
