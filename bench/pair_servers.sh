# Sourced by bench/ab_pair.sh, bench/heavy_beside.sh, bench/alloc_per_line.sh
# and bench/floor.sh: one throwaway PostgreSQL with the bench tenant (the
# units, 1,000 CFOP rows, a table for the INSERTs) and the shared database
# as ./run.sh makes them, and two servers (BASE and HEAD, Release, rate
# limit lifted) on it; sets PORT, PID, PASS, UND_COD, LOGIN (NOLOGIN=1: the
# legacy "auth" alone), PACE (RATE), LINES (the workloads' lines by name),
# LOADBIN, W (a work directory removed at exit, with PIDS stopped) and
# ticks PID (the process's CPU ticks so far). SIDES names the servers
# started here ("base head"; empty: none): a script that starts its own
# calls start_server SIDE BINARY [NAME=VALUE...] (the values in the
# server's environment).
# shellcheck shell=bash
# shellcheck source=../scripts/lib.sh
source scripts/lib.sh
ROUNDS="${ROUNDS:-6}"
SIDES="${SIDES-base head}"
if [[ " $SIDES " == *" base "* ]]; then : "${BASE:?BASE: the server binary before the change}"; fi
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
# The shared database as ./run.sh makes it: the server reads its lists of
# databases and roles there. Without it every sign-in checks its role on
# the tenant's database, and the lists are tried again (a failed connect of
# some milliseconds) every few seconds while sign-ins come.
create_shared_db "$PASS" >/dev/null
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
start_server() {  # start_server SIDE BINARY [NAME=VALUE...]
  local side="$1" bin="$2" d="$W/$1"
  shift 2
  mkdir -p "$d"; cp "$bin" "$d/PVelmarServer"
  PORT[$side]="$(free_port)"
  printf '[Database]\nHost=127.0.0.1\nPort=%s\nPassword=%s\n[Server]\nPort=%s\n' "$PG_PORT" "$PASS" "${PORT[$side]}" >"$d/pralix.ini"
  (cd "$d" && exec env "$@" ./PVelmarServer >stdout.txt 2>stderr.txt) &
  PID[$side]=$!; PIDS+=("$!")
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/${PORT[$side]}") 2>/dev/null && break; sleep 0.1; done
}
for side in $SIDES; do
  if [ "$side" = base ]; then start_server base "$BASE"; else start_server "$side" "$HEAD"; fi
done
export VELMAR_BENCH_PASSWORD="$PASS"
LOGIN=(--login admin --senha velmar2024 --empresa 1)
PACE=()
[ -n "${RATE:-}" ] && PACE=(--rate "$RATE")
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
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
