#!/usr/bin/env bash
# Two servers (Release, rate limit lifted) on one PostgreSQL, each workload
# run on one then the other, ROUNDS times with the order turned every round:
# a before-and-after measure that holds on a machine busy with other work.
# Prints "round workload side req/s errors CPU-µs-per-request" a line.
#
#   BASE=old/build-bench/PVelmarServer HEAD=build-bench/PVelmarServer ./bench/ab_pair.sh
#   ROUNDS=10 SECS=5 CONNS=32 NOLOGIN=1 WLS="query_row" ...   (defaults: 6, 3, 2, signed in, the five below)
#   also: ping, status, query_list (all units), query_250 and query_1000 (CFOP
#   rows by the legacy "query"), cfop_250 and cfop_1000 ("cfop.listar"), und_alterar (update + audit),
#   idle (100 signed-in connections silent for IDLE_SECS, default 60: the
#   line's last figure is then the server's CPU over that time in ms)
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
# 1,000 CFOP rows for the long lists, as bench/run.sh seeds them.
psql_super -d velmar_bench >/dev/null <<'SQL'
INSERT INTO tributacao.cfop (codemp, codop, nome)
SELECT 1, 1000 + g, 'Operação de teste número ' || g || ' — venda de mercadoria'
FROM generate_series(1, 1000) g
WHERE (SELECT COUNT(*) FROM tributacao.cfop) < 1000;
SQL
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
SQL_CFOP="SELECT id, codemp, codop, nome FROM tributacao.cfop ORDER BY codop"
declare -A LINES
LINES[ping]='{"command":"ping"}'
LINES[status]='{"command":"status","token":"{token}"}'
LINES[query_list]='{"command":"query","token":"{token}","data":{"sql":"SELECT cod, nome, nomedsc, tipn FROM estoque.und ORDER BY nome"}}'
LINES[query_row]="{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_ROW\"}}"
LINES[execute_insert]="{\"command\":\"execute\",\"token\":\"{token}\",\"data\":{\"sql\":\"INSERT INTO public.bench_writes (k) VALUES ('s{seq}')\"}}"
for n in 250 1000; do
  LINES[query_$n]="{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_CFOP LIMIT $n\"}}"
  LINES[cfop_$n]="{\"command\":\"cfop.listar\",\"token\":\"{token}\",\"data\":{\"limite\":$n}}"
done
LINES[und_listar]='{"command":"und.listar","token":"{token}"}'
LINES[und_obter]="{\"command\":\"und.obter\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD}}"
LINES[und_alterar]="{\"command\":\"und.alterar\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD,\"nome\":\"B00\",\"nomedsc\":\"Unidade alterada {seq}\",\"tipn\":\"I\"}}"
LINES[saldo_10000]="{\"command\":\"estoque.saldolista\",\"token\":\"{token}\",\"data\":{\"produtos\":[$SALDO_CODES]}}"
WLS="${WLS:-query_row execute_insert und_listar und_obter saldo_10000}"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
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
            "${LOGIN[@]}" --conns "${CONNS:-2}" --seconds "${SECS:-3}" --warmup 1 --line "${LINES[$wl]}")
      t1=$(ticks "${PID[$side]}")
      python3 -c "import json,sys; d=json.loads(sys.argv[1]); n=d['all_requests']; print('$r $wl $side', d['rps'], d['errors'], round((int(sys.argv[2])*1e6/$(getconf CLK_TCK))/max(n,1),1))" "$out" "$((t1-t0))"
    done
  done
done
# Each server's resident size after the workloads, now and at its peak.
for side in base head; do
  echo "rss $side $(awk '/VmRSS/ {print $2}' "/proc/${PID[$side]}/status") KiB, peak $(awk '/VmHWM/ {print $2}' "/proc/${PID[$side]}/status") KiB"
done
