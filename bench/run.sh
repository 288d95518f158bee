#!/usr/bin/env bash
# Builds the benchmark tree (Release, rate limit lifted), starts a throwaway
# PostgreSQL with a seeded tenant, a server and a pgbouncer (transaction
# pooling) in front of the same database, runs the workloads against the
# server and the same SQL through libpq directly and through pgbouncer,
# prints the table and writes it to bench/results/<date>.md.
#
#   ./bench/run.sh                 default: 5 s per workload after 1 s warm-up, one round
#   BENCH_SECONDS=10 BENCH_ROUNDS=3 ./bench/run.sh   rounds turn the order round
#   BENCH_SOAK_MINUTES=10 ./bench/run.sh   adds the soak (100 connections at 29 lines/s)
#   BENCH_TENANTS=0 ./bench/run.sh         leaves out the 100 tenants at 20 lines/s each
#   BENCH_IDLE_SECONDS=60 ./bench/run.sh   how long 100 signed-in connections stay silent while the
#                                  server's CPU is measured (the idle row; bench/idle_cpu.sh measures it
#                                  alone, repeated, two builds side by side, with the threads that woke)
#   BENCH_REPORT=bench/results/x.md ./bench/run.sh   writes the table there
#   BENCH_PREVIOUS=bench/results/y.md ./bench/run.sh adds y's figures beside these
#   BENCH_SERVER=old/PVelmarServer ./bench/run.sh   measures that server (another commit's Release
#                                  build, rate limit lifted) with this tree's tools and workloads
#   BENCH_PG_PORT, BENCH_PGB_PORT, BENCH_SERVER_PORT, BENCH_SLOW_PORT, BENCH_FLOOR_PORT,
#   BENCH_FLOOR_READ_PORT          the ports of PostgreSQL, pgbouncer, the server, the slow outside
#                                  service and the bare line servers of the floor rows (default: free ones)
#   BENCH_CAPACITY_CONNS=32 ./bench/run.sh   connections of the capacity row (one-row read)
#   BENCH_WORKLOADS="query_list query_250 query_1000 cfop_250 cfop_1000 und_listar" ./bench/run.sh
#                                  only these rows (names as in the report), none of the rows after
#                                  the rounds (slow lookups, ceiling, tenants, idle)
#   BENCH_WORKLOADS="query_row floor_ping floor_read" ./bench/run.sh   the machine's floor: a bare
#                                  epoll line server (bench/floor_server.cpp) answers the ping and the
#                                  one-row read beside the server and pgbouncer, order turned each round
#   BENCH_DECODE=dom ./bench/run.sh   the load client builds each reply's whole document (Boost.JSON
#                                  DOM) before reading its status, as it did before; the default,
#                                  stream, parses and validates every reply whole without building one
#
# Beside the server's CPU per request the report gives PostgreSQL's (its
# postmaster's children, live and reaped), pgbouncer's and the load client's,
# each over the same workload.
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=../scripts/lib.sh
source scripts/lib.sh

SECONDS_EACH="${BENCH_SECONDS:-5}"
WARMUP="${BENCH_WARMUP:-1}"
SOAK_MINUTES="${BENCH_SOAK_MINUTES:-0}"
ROUNDS="${BENCH_ROUNDS:-1}"
CAPACITY_CONNS="${BENCH_CAPACITY_CONNS:-32}"
JOBS="${BENCH_JOBS:-3}"
BUILD="$VELMAR_ROOT/build-bench"
TENANT_DB=velmar_bench
TENANT_ROLE=velmar_bench

ensure_packages
# The peer: a bare pgbouncer hop in front of the same database.
if [ "$(dpkg-query -W -f='${Status}' pgbouncer 2>/dev/null || true)" != "install ok installed" ]; then
  log "instalando pgbouncer"
  apt_=(env DEBIAN_FRONTEND=noninteractive apt-get)
  is_root || apt_=(sudo "${apt_[@]}")
  "${apt_[@]}" install -y --no-install-recommends pgbouncer >/dev/null \
    || { "${apt_[@]}" update >/dev/null && "${apt_[@]}" install -y --no-install-recommends pgbouncer >/dev/null; }
fi
log "compilando $BUILD (Release, VELMAR_BENCH_NO_RATE_LIMIT=ON)"
cmake -S "$VELMAR_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DVELMAR_BENCH_NO_RATE_LIMIT=ON -DVELMAR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target PVelmarServer velmar_load pg_baseline floor_server >/dev/null
echo "rate limit lifted (benchmark build): the server under test accepts more than 30 lines/s per connection"

WORK="$(mktemp -d /tmp/velmar-bench.XXXXXX)"
PGTMP="$WORK/pg"
SRV_PID=""
PGB_PID=""
PGB_DIR=""
SLOW_PID=""
FLOOR_PIDS=()
cleanup() {
  [ -n "$SLOW_PID" ] && kill "$SLOW_PID" 2>/dev/null || true
  for p in "${FLOOR_PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  # pgbouncer runs under runuser when we are root: stop it by its own pid.
  if [ -n "$PGB_DIR" ] && [ -s "$PGB_DIR/pgbouncer.pid" ]; then
    kill -INT "$(cat "$PGB_DIR/pgbouncer.pid")" 2>/dev/null || true
  fi
  if [ -n "$PGB_PID" ]; then kill -INT "$PGB_PID" 2>/dev/null || true; fi
  if [ -n "$SRV_PID" ] && kill -0 "$SRV_PID" 2>/dev/null; then
    kill -INT "$SRV_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SRV_PID" 2>/dev/null || true
  fi
  pg_stop "$PGTMP" || true
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- database: a cluster that counts statements, a tenant with 50+ units -----

mkdir -p "$PGTMP"
pg_start "$PGTMP" "${BENCH_PG_PORT:-$(free_port)}" fast
# pg_stat_statements shows which statements one server request really runs.
echo "shared_preload_libraries = 'pg_stat_statements'" | pg_run tee -a "$PGTMP/data/postgresql.conf" >/dev/null
pg_stop "$PGTMP"
pg_start "$PGTMP" "$PG_PORT" fast

TENANT_PASS="$(openssl rand -hex 16)"
create_tenant "$TENANT_DB" "$TENANT_ROLE" "$TENANT_PASS" demo
# The shared database as ./run.sh makes it: the server reads its lists of
# databases and roles there. Without it every sign-in checks its role on
# the tenant's database, and the lists are tried again (a failed connect of
# some milliseconds) every few seconds while sign-ins come.
create_shared_db "$TENANT_PASS" >/dev/null
psql_super -d "$TENANT_DB" <<<"CREATE EXTENSION IF NOT EXISTS pg_stat_statements;"
psql_role "$TENANT_ROLE" "$TENANT_PASS" "$TENANT_DB" <<'SQL'
INSERT INTO estoque.und (nome, nomedsc, tipn)
SELECT 'B' || lpad(g::text, 2, '0'), 'Unidade de teste ' || g, 'I'
FROM generate_series(1, 60) g
WHERE (SELECT COUNT(*) FROM estoque.und) < 50;
CREATE TABLE IF NOT EXISTS public.bench_writes (k text NOT NULL, at timestamptz NOT NULL DEFAULT now());
-- 1,000 CFOP rows for the long lists.
INSERT INTO tributacao.cfop (codemp, codop, nome)
SELECT 1, 1000 + g, 'Operação de teste número ' || g || ' — venda de mercadoria'
FROM generate_series(1, 1000) g
WHERE (SELECT COUNT(*) FROM tributacao.cfop) < 1000;
-- 5,000 NF-e of company 1 over the last 100 days, three items each, for the console.
INSERT INTO nfe.nfe (idemp, mod, serie, nnf, demi, cli_nome, cli_cnpjcpf, vl_doc, situacao, status)
SELECT 1, '55', 1, g, CURRENT_DATE - (g % 100), 'Cliente de teste ' || g, lpad(g::text, 14, '0'), g * 1.5,
       'Em Digitação', 'A'
FROM generate_series(1, 5000) g
WHERE (SELECT COUNT(*) FROM nfe.nfe) < 5000;
INSERT INTO nfe.nfeprod (idnfe, idprod, qtda, vunit, vtot, vicms, vicmsst, vl_frete)
SELECT n.id, i, 1, 10, 10, 1.8, 0.5, 1
FROM nfe.nfe n CROSS JOIN generate_series(1, 3) i
WHERE n.cli_nome LIKE 'Cliente de teste %' AND (SELECT COUNT(*) FROM nfe.nfeprod) < 15000;
ANALYZE nfe.nfe;
ANALYZE nfe.nfeprod;
-- 10,000 products of company 1 with two stock movements each, for the stock balance list.
INSERT INTO estoque.prdto (cod, codemp, nome, multemp, staprod)
SELECT 900000 + g, 1, 'Produto de carga ' || g, 'T', true
FROM generate_series(1, 10000) g
WHERE NOT EXISTS (SELECT 1 FROM estoque.prdto WHERE cod = 900001);
INSERT INTO estoque.mvprd (codemp, codprd, dtacad, qtdent, qtdesda)
SELECT 1, 900000 + g, CURRENT_DATE - (g % 30), 10 + g % 7, g % 5
FROM generate_series(1, 10000) g CROSS JOIN generate_series(1, 2) k
WHERE (SELECT COUNT(*) FROM estoque.mvprd WHERE codprd > 900000) < 20000;
ANALYZE estoque.mvprd;
-- 100,000 open and settled titles of company 1 over four months around today, for the finance dashboard.
INSERT INTO financeiro.tb001 (idemp, tiplnc, status, tipfav, idfav, dtavnc, vlr, vlrsld, prc, totprc)
SELECT 1, CASE WHEN g % 3 = 0 THEN 'D' ELSE 'C' END, CASE WHEN g % 10 = 0 THEN 'L' WHEN g % 7 = 0 THEN 'P' ELSE 'A' END,
       CASE WHEN g % 3 = 0 THEN 'F' ELSE 'C' END, 1 + g % 1000, CURRENT_DATE + (g % 120) - 60,
       (g % 1000) + 0.5, (g % 1000) + 0.5, 1, 1
FROM generate_series(1, 100000) g
WHERE (SELECT COUNT(*) FROM financeiro.tb001) < 100000;
ANALYZE financeiro.tb001;
SQL
UND_ROWS="$(psql_role "$TENANT_ROLE" "$TENANT_PASS" "$TENANT_DB" -tA <<<"SELECT COUNT(*) FROM estoque.und;")"
UND_COD="$(psql_role "$TENANT_ROLE" "$TENANT_PASS" "$TENANT_DB" -tA <<<"SELECT MIN(cod) FROM estoque.und;")"
log "tenant $TENANT_DB: $UND_ROWS unidades"

# --- pgbouncer: transaction pooling on loopback, auth file for the bench role --

PGB_DIR="$WORK/pgbouncer"
PGB_PORT="${BENCH_PGB_PORT:-$(free_port)}"
mkdir -p "$PGB_DIR"
cat >"$PGB_DIR/pgbouncer.ini" <<EOF
[databases]
$TENANT_DB = host=127.0.0.1 port=$PG_PORT dbname=$TENANT_DB
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $PGB_PORT
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $PGB_DIR/userlist.txt
pool_mode = transaction
max_client_conn = 200
default_pool_size = 4
logfile = $PGB_DIR/pgbouncer.log
pidfile = $PGB_DIR/pgbouncer.pid
EOF
(umask 077 && printf '"%s" "%s"\n' "$TENANT_ROLE" "$TENANT_PASS" >"$PGB_DIR/userlist.txt")
if is_root; then
  make_traversable "$PGB_DIR"
  chown -R postgres:postgres "$PGB_DIR"
fi
pg_run /usr/sbin/pgbouncer "$PGB_DIR/pgbouncer.ini" >"$WORK/pgbouncer.out" 2>&1 &
PGB_PID=$!
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PGB_PORT") 2>/dev/null && break
  kill -0 "$PGB_PID" 2>/dev/null || die "pgbouncer terminou ao iniciar: $(tail -n 5 "$WORK/pgbouncer.out")"
  sleep 0.1
done

# --- a slow outside service ----------------------------------------------------

# The postal-code service answers every query after 10 s: the lookups of the
# "slow outside calls" workload wait on it while other clients are measured.
SLOW_PORT="${BENCH_SLOW_PORT:-$(free_port)}"
python3 - "$SLOW_PORT" >/dev/null 2>&1 <<'PY' &
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class H(BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(10)
        body = json.dumps({"cep": "01001-000", "logradouro": "Praça da Sé", "complemento": "", "bairro": "Sé",
                           "localidade": "São Paulo", "uf": "SP", "ibge": "3550308", "ddd": "11"}).encode()
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *a):
        pass

s = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
s.daemon_threads = True
s.serve_forever()
PY
SLOW_PID=$!

# --- server ------------------------------------------------------------------

SRV_DIR="$WORK/server"
mkdir -p "$SRV_DIR"
cp "${BENCH_SERVER:-$BUILD/PVelmarServer}" "$SRV_DIR/PVelmarServer"
SRV_PORT="${BENCH_SERVER_PORT:-$(free_port)}"
(
  umask 077
  cat >"$SRV_DIR/pralix.ini" <<EOF
[Database]
Host=127.0.0.1
Port=$PG_PORT
Password=$TENANT_PASS
[Server]
Port=$SRV_PORT
EOF
)
# A crash leaves its core beside the server (kept with its output below).
(cd "$SRV_DIR" && ulimit -c unlimited 2>/dev/null; VELMAR_CEP_URL="http://127.0.0.1:$SLOW_PORT" exec ./PVelmarServer >stdout.txt 2>stderr.txt) &
SRV_PID=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$SRV_PORT") 2>/dev/null && break
  kill -0 "$SRV_PID" 2>/dev/null || die "o servidor terminou ao iniciar: $(tail -n 20 "$SRV_DIR/stdout.txt")"
  sleep 0.1
done

# --- workloads ---------------------------------------------------------------

RES="$WORK/results"
mkdir -p "$RES"
export VELMAR_BENCH_PASSWORD="$TENANT_PASS" PGPASSWORD="$TENANT_PASS"
# Each connection comes from a loopback address of its own, as a shop's
# terminals do: one address holding a hundred sessions of one role would meet
# the per-holder cap (UserMaxClients), which the workloads do not measure.
DECODE="${BENCH_DECODE:-stream}"
LOAD=("$BUILD/velmar_load" --port "$SRV_PORT" --db "$TENANT_DB" --role "$TENANT_ROLE"
      --pghost 127.0.0.1 --pgport "$PG_PORT" --spread --decode "$DECODE")
LOGIN=(--login admin --senha velmar2024 --empresa 1)
CONNINFO="host=127.0.0.1 port=$PG_PORT dbname=$TENANT_DB user=$TENANT_ROLE"
PGB_CONNINFO="host=127.0.0.1 port=$PGB_PORT dbname=$TENANT_DB user=$TENANT_ROLE"
CLK_TCK="$(getconf CLK_TCK)"
ROUND=1

psql_stats() { psql_super -d "$TENANT_DB" -tA "$@"; }

# CPU ticks (user + system) PostgreSQL used so far: the postmaster's own and
# its reaped children's, and its live children's (the backends, the writers).
PG_MAIN_PID="$(head -n 1 "$PGTMP/data/postmaster.pid")"
pg_ticks() {
  local t
  t="$(awk '{print $14 + $15 + $16 + $17}' "/proc/$PG_MAIN_PID/stat")"
  for c in $(pgrep -P "$PG_MAIN_PID"); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$c/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
pgb_ticks() {
  local pid
  pid="$(cat "$PGB_DIR/pgbouncer.pid" 2>/dev/null || echo "$PGB_PID")"
  awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0
}
# timed OUT CMD...: runs CMD with its output in OUT and writes OUT's CPU
# companion OUT.cpu (the load client's user + system seconds, PostgreSQL's
# and pgbouncer's ticks over the run, the load average when it ended).
timed() {
  local outf="$1"
  shift
  local p0 b0 p1 b1 tf="$WORK/time.$$"
  p0="$(pg_ticks)"; b0="$(pgb_ticks)"
  { TIMEFORMAT='%U %S'; time "$@" >"$outf" || true; } 2>"$tf"
  p1="$(pg_ticks)"; b1="$(pgb_ticks)"
  # The last line is time's: whatever the command wrote to stderr comes before it.
  read -r cu cs < <(tail -n 1 "$tf") || true
  [[ "${cu:-}" =~ ^[0-9.]+$ && "${cs:-}" =~ ^[0-9.]+$ ]] || { cu=0; cs=0; }
  echo "{\"client_s\":$(awk -v a="$cu" -v b="$cs" 'BEGIN { printf "%.3f", a + b }'),\"pg_ticks\":$((p1 - p0)),\"pgb_ticks\":$((b1 - b0)),\"clk_tck\":$CLK_TCK,\"load1\":$(cut -d' ' -f1 /proc/loadavg)}" >"$outf.cpu"
}

# CPU time of the server process so far, in clock ticks (user + system). A
# server that died meanwhile ends the run; its output is kept in var/log/.
server_ticks() {
  if [ ! -r "/proc/$SRV_PID/stat" ]; then
    local kept
    kept="$VELMAR_ROOT/var/log/bench-server-$(date +%Y%m%d-%H%M%S)"
    mkdir -p "$kept"
    cp "$SRV_DIR/stdout.txt" "$SRV_DIR/stderr.txt" "$kept/" 2>/dev/null || true
    cp -r "$SRV_DIR/logs" "$kept/" 2>/dev/null || true
    cp "$SRV_DIR"/PVelmarServer "$SRV_DIR"/core* "$kept/" 2>/dev/null || true
    die "o servidor terminou durante o benchmark; saída guardada em $kept: $(tail -n 5 "$SRV_DIR/stderr.txt" 2>/dev/null)"
  fi
  awk '{print $14 + $15}' "/proc/$SRV_PID/stat"
}

# load NAME CONNS [velmar_load args...]: runs the server side of a workload,
# records how many statements it ran per request and the server's CPU time.
load() {
  local name="$1" conns="$2"
  shift 2
  psql_stats <<<"SELECT pg_stat_statements_reset();" >/dev/null
  local t0 t1
  t0="$(server_ticks)"
  timed "$RES/$name.server.$ROUND.json" "${LOAD[@]}" --conns "$conns" --seconds "$SECONDS_EACH" --warmup "$WARMUP" "$@"
  t1="$(server_ticks)"
  echo "{\"cpu_ticks\":$((t1 - t0)),\"clk_tck\":$CLK_TCK}" >"$RES/$name.cpu.$ROUND.json"
  cp "$RES/$name.server.$ROUND.json" "$RES/$name.server.json"
  psql_stats -F $'\t' >"$RES/$name.statements.$ROUND.tsv" <<SQL
SELECT calls, round(mean_exec_time::numeric * 1000), regexp_replace(query, '\s+', ' ', 'g')
FROM pg_stat_statements
WHERE dbid = (SELECT oid FROM pg_database WHERE datname = '$TENANT_DB')
  AND query NOT ILIKE '%pg_stat_statements%'
ORDER BY calls DESC LIMIT 12;
SQL
  cp "$RES/$name.statements.$ROUND.tsv" "$RES/$name.statements.tsv"
  sleep 1  # closed connections leave the server's table
}

# peer KIND NAME [pg_baseline --sql/--arg ...]: the same SQL directly
# (base: unnamed statements; prep: prepared once per connection) or through
# pgbouncer (pgb).
peer() {
  local kind="$1" name="$2"
  shift 2
  local ci="$CONNINFO" extra=()
  [ "$kind" = pgb ] && ci="$PGB_CONNINFO"
  [ "$kind" = prep ] && extra=(--prepared)
  timed "$RES/$name.$kind.$ROUND.json" \
    "$BUILD/pg_baseline" --conninfo "$ci" --threads "${BASE_THREADS:-2}" --seconds "$SECONDS_EACH" --warmup "$WARMUP" \
    "${extra[@]}" "$@"
}

# rows NAME N: rows per reply of a list workload (for the CPU per row).
rows() { echo "{\"rows\":$2}" >"$RES/$1.rows.json"; }

# pair NAME LOAD_FN BASE_FN: one workload's server and peer runs, the server
# first on odd rounds and last on even ones.
pair() {
  if [ $((ROUND % 2)) -eq 1 ]; then "$2"; "$3"; else "$3"; "$2"; fi
}

# answers LINE [velmar_load args...]: true when the command answers "success"
# today (commands still being built are skipped, with a note).
answers() {
  local line="$1"
  shift
  local out
  out="$("${LOAD[@]}" --conns 1 --seconds 0.3 --warmup 0 --line "$line" "$@" || true)"
  if python3 -c 'import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if r["requests"]>0 and r["errors"]==0 and r["setup_failed"]==0 else 1)' "$out" 2>/dev/null; then
    return 0
  fi
  echo "$out" >"$RES/skip.$(echo "$line" | md5sum | cut -c1-8).json"
  return 1
}
skip() { printf '%s\t%s\n' "$1" "$2" >>"$RES/skipped.tsv"; log "pulado: $1 ($2)"; }

SQL_LIST="SELECT cod, nome, nomedsc, tipn FROM estoque.und ORDER BY nome"
SQL_ROW="SELECT cod, nome, nomedsc, tipn FROM estoque.und WHERE cod = $UND_COD"
SQL_CFOP="SELECT id, codemp, codop, nome FROM tributacao.cfop ORDER BY codop"
ALTERAR="{\"command\":\"und.alterar\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD,\"nome\":\"B00\",\"nomedsc\":\"Unidade alterada {seq}\",\"tipn\":\"I\"}}"

# selected NAME: whether BENCH_WORKLOADS (all when unset) names the workload.
selected() { [ -z "${BENCH_WORKLOADS:-}" ] || [[ " $BENCH_WORKLOADS " == *" $1 "* ]]; }

# wl NAME CONNS [velmar_load args...] [-- pg_baseline args...]: one workload,
# the server, direct, prepared and pgbouncer in an order turned one step
# round every round (round 1 starts with the server, round 2 with direct...).
wl() {
  local name="$1" conns="$2"
  shift 2
  selected "$name" || return 0
  local largs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do largs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  log "round $ROUND: $name"
  local sides=(server base prep pgb) k side
  for k in 0 1 2 3; do
    side="${sides[$(((k + ROUND - 1) % 4))]}"
    if [ "$side" = server ]; then
      load "$name" "$conns" "${largs[@]}"
    elif [ $# -gt 0 ]; then
      peer "$side" "$name" "$@"
    fi
  done
}

# --- the machine's floor -------------------------------------------------------

# Two bare epoll line servers (bench/floor_server.cpp, one thread, no JSON
# read, no session, no log): one answers every line with a fixed reply, the
# other runs the one-row read as one prepared statement on a libpq
# connection of its own per client connection (the tenant's database and
# role, as the server's) and answers the row as "query" does. Their CPU per
# request is what any server pays on this machine for the same request.
FLOOR_PORT="${BENCH_FLOOR_PORT:-$(free_port)}"
FLOOR_READ_PORT="${BENCH_FLOOR_READ_PORT:-$(free_port)}"
FLOOR_PID=""
FLOOR_READ_PID=""
if selected floor_ping; then
  "$BUILD/floor_server" "$FLOOR_PORT" >"$WORK/floor.out" 2>&1 &
  FLOOR_PID=$!
  FLOOR_PIDS+=("$!")
fi
if selected floor_read; then
  "$BUILD/floor_server" "$FLOOR_READ_PORT" --read "$CONNINFO" "$UND_COD" >"$WORK/floor_read.out" 2>&1 &
  FLOOR_READ_PID=$!
  FLOOR_PIDS+=("$!")
fi
for p in "$FLOOR_PID:$FLOOR_PORT" "$FLOOR_READ_PID:$FLOOR_READ_PORT"; do
  [ "${p%%:*}" ] || continue
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/${p##*:}") 2>/dev/null && break
    kill -0 "${p%%:*}" 2>/dev/null || die "o servidor mínimo terminou ao iniciar: $(tail -n 5 "$WORK"/floor*.out)"
    sleep 0.1
  done
done

# floor_side NAME PID PORT LINE: the bare line server's side of a floor row,
# the same closed loop as the server's without a sign-in, its process's CPU.
floor_side() {
  local name="$1" pid="$2" port="$3" line="$4" t0 t1
  [ -r "/proc/$pid/stat" ] || die "o servidor mínimo terminou durante o benchmark: $(tail -n 5 "$WORK"/floor*.out)"
  t0="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  timed "$RES/$name.floor.$ROUND.json" "$BUILD/velmar_load" --port "$port" --spread --decode "$DECODE" \
    --conns 2 --seconds "$SECONDS_EACH" --warmup "$WARMUP" --line "$line"
  t1="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  echo "{\"cpu_ticks\":$((t1 - t0)),\"clk_tck\":$CLK_TCK}" >"$RES/$name.floorcpu.$ROUND.json"
}

# floor_wl NAME PID PORT LINE [-- pg_baseline args...]: a floor row at 2
# connections: the bare line server, the server and (with pg_baseline args)
# pgbouncer on the same request, in an order turned one step round every round.
floor_wl() {
  local name="$1" pid="$2" port="$3" line="$4"
  shift 4
  selected "$name" || return 0
  [ "${1:-}" = "--" ] && shift
  log "round $ROUND: $name"
  local sides=(floor server pgb) k side
  [ $# -gt 0 ] || sides=(floor server)
  for k in "${!sides[@]}"; do
    side="${sides[$(((k + ROUND - 1) % ${#sides[@]}))]}"
    case "$side" in
      floor) floor_side "$name" "$pid" "$port" "$line" ;;
      server) load "$name" 2 --line "$line" ;;
      pgb) peer pgb "$name" "$@" ;;
    esac
  done
}

# Commands still being built are skipped, with a note.
declare -A READY
check() {
  local name="$1" line="$2"
  shift 2
  if answers "$line" "$@"; then READY[$name]=1; else skip "$name" "$line does not answer success yet"; fi
}
check und_listar '{"command":"und.listar","token":"{token}"}' "${LOGIN[@]}"
check und_obter "{\"command\":\"und.obter\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD}}" "${LOGIN[@]}"
check und_alterar "$ALTERAR" "${LOGIN[@]}"
check cfop_listar '{"command":"cfop.listar","token":"{token}","data":{"limite":250}}' "${LOGIN[@]}"
NFECNS_LISTAR='{"command":"nfecns.listar","token":"{token}","data":{"tipo_filtro":8,"data1":"2000-01-01","data2":"2100-01-01"}}'
NFE_INSERIR='{"command":"nfe.inserir","token":"{token}","data":{"serie":7,"natop":"VENDA DE MERCADORIA"}}'
check nfecns_listar "$NFECNS_LISTAR" "${LOGIN[@]}"
check nfe_inserir "$NFE_INSERIR" "${LOGIN[@]}"
SALDO_CODES="$(seq -s, 900001 910000)"
SALDO_LINE="{\"command\":\"estoque.saldolista\",\"token\":\"{token}\",\"data\":{\"produtos\":[$SALDO_CODES]}}"
SQL_SALDO="SELECT m.codprd, COALESCE(SUM(m.qtdent), 0) AS total_entrada, COALESCE(SUM(m.qtdesda), 0) AS total_saida, COALESCE(SUM(m.qtdent), 0) - COALESCE(SUM(m.qtdesda), 0) AS saldo FROM estoque.mvprd m WHERE m.codemp = \$1 AND m.codprd IN ($SALDO_CODES) GROUP BY m.codprd ORDER BY m.codprd"
DASH_LINE='{"command":"financeiro.dashboard","token":"{token}"}'
check saldo_10000 "$SALDO_LINE" "${LOGIN[@]}"
check dash_fin "$DASH_LINE" "${LOGIN[@]}"
# The finance dashboard's statements as the command runs them (company 1, a
# current balance of 0 where one is written into the statement).
DASH_SQL=()
ABERTOS="FROM financeiro.tb001 WHERE idemp = \$1 AND status IN ('A', 'P')"
CENT="SELECT ROUND(SUM(vlrsld) * 100)::bigint"
for cond in "AND tiplnc = 'C'" "AND tiplnc = 'D'" "AND tiplnc = 'C' AND dtavnc < CURRENT_DATE" \
            "AND tiplnc = 'C' AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 30" \
            "AND tiplnc = 'D' AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 30" \
            "AND tiplnc = 'C' AND dtavnc = CURRENT_DATE" "AND tiplnc = 'C' AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 7" \
            "AND tiplnc = 'D' AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 7" "AND tiplnc = 'D' AND dtavnc = CURRENT_DATE" \
            "AND tiplnc = 'C' AND dtavnc = CURRENT_DATE + 1"; do
  DASH_SQL+=(--sql "$CENT $ABERTOS $cond" --arg 1)
done
for cond in "AND tiplnc = 'C' AND dtavnc < CURRENT_DATE" "AND tiplnc = 'C' AND dtavnc = CURRENT_DATE" \
            "AND tiplnc = 'D' AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 7" \
            "AND tiplnc = 'C' AND dtavnc = CURRENT_DATE + 1" "AND tiplnc = 'C' AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 7"; do
  DASH_SQL+=(--sql "SELECT COUNT(*) $ABERTOS $cond" --arg 1)
done
DASH_SQL+=(--sql "SELECT COUNT(DISTINCT idfav) $ABERTOS AND tiplnc = 'C' AND dtavnc < CURRENT_DATE" --arg 1)
DASH_SQL+=(--sql "SELECT saldo FROM (SELECT dtavnc, CAST(\$2 AS numeric) + SUM(mov) OVER (ORDER BY dtavnc) AS saldo FROM (SELECT dtavnc, SUM(CASE WHEN tiplnc = 'C' THEN vlrsld WHEN tiplnc = 'D' THEN -vlrsld ELSE 0 END) AS mov $ABERTOS AND dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 60 GROUP BY dtavnc) m) r WHERE saldo < 0 ORDER BY dtavnc LIMIT 1" --arg 1 --arg 0.00)
DASH_SQL+=(--sql "SELECT g.data, COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0) AS entradas, COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0) AS saidas, CAST(\$2 AS numeric) + SUM(COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0) - COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0)) OVER (ORDER BY g.data) AS saldo_acumulado FROM (SELECT CURRENT_DATE + o AS data FROM generate_series(0, 29) o) g LEFT JOIN financeiro.tb001 t ON t.dtavnc = g.data AND t.idemp = \$1 AND t.status IN ('A', 'P') GROUP BY g.data ORDER BY g.data" --arg 1 --arg 0.00)
DASH_SQL+=(--sql "SELECT v.idfav, v.qtd_titulos, v.valor_total, v.max_dias_atraso, COALESCE((SELECT NULLIF(c.nome, '') FROM geral.clientes c WHERE c.cod = v.idfav AND v.idfav > 0), 'NÃO IDENTIFICADO') AS nome FROM (SELECT idfav, COUNT(*) AS qtd_titulos, SUM(vlrsld) AS valor_total, MAX(CURRENT_DATE - dtavnc) AS max_dias_atraso $ABERTOS AND tiplnc = 'C' AND dtavnc < CURRENT_DATE GROUP BY idfav) v ORDER BY v.valor_total DESC LIMIT 5" --arg 1)

for ROUND in $(seq 1 "$ROUNDS"); do
  wl ping 2 --line '{"command":"ping"}'
  wl status 2 --line '{"command":"status","token":"{token}"}'
  wl query_list 2 --line "{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_LIST\"}}" \
    -- --sql "$SQL_LIST"
  wl query_row 2 --line "{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_ROW\"}}" \
    -- --sql "$SQL_ROW"
  floor_wl floor_ping "$FLOOR_PID" "$FLOOR_PORT" '{"command":"ping"}'
  floor_wl floor_read "$FLOOR_READ_PID" "$FLOOR_READ_PORT" \
    "{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_ROW\"}}" -- --sql "$SQL_ROW"
  # Capacity: what each side carries with many connections at once.
  BASE_THREADS="$CAPACITY_CONNS" wl query_row_cap "$CAPACITY_CONNS" \
    --line "{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_ROW\"}}" -- --sql "$SQL_ROW"
  wl execute_insert 2 \
    --line "{\"command\":\"execute\",\"token\":\"{token}\",\"data\":{\"sql\":\"INSERT INTO public.bench_writes (k) VALUES ('s{seq}')\"}}" \
    -- --sql "INSERT INTO public.bench_writes (k) VALUES ('b{seq}')"
  rows query_list "$UND_ROWS"
  for n in 250 1000; do
    rows "query_$n" "$n"
    [ -n "${READY[cfop_listar]:-}" ] && rows "cfop_$n" "$n"
    wl "query_$n" 2 --line "{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_CFOP LIMIT $n\"}}" \
      -- --sql "$SQL_CFOP LIMIT $n"
  done
  if [ -n "${READY[cfop_listar]:-}" ]; then
    for n in 250 1000; do
      wl "cfop_$n" 2 "${LOGIN[@]}" --line "{\"command\":\"cfop.listar\",\"token\":\"{token}\",\"data\":{\"limite\":$n}}" \
        -- --sql "SELECT COUNT(*) as total FROM tributacao.cfop" \
           --sql "$SQL_CFOP LIMIT \$1 OFFSET \$2" --arg "$n" --arg 0
    done
  fi
  if [ -n "${READY[und_listar]:-}" ]; then
    wl und_listar 2 "${LOGIN[@]}" --line '{"command":"und.listar","token":"{token}"}' \
      -- --sql "SELECT COUNT(*) FROM estoque.und" --sql "$SQL_LIST"
  fi
  if [ -n "${READY[und_obter]:-}" ]; then
    wl und_obter 2 "${LOGIN[@]}" --line "{\"command\":\"und.obter\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD}}" \
      -- --sql 'SELECT cod, nome, nomedsc, tipn FROM estoque.und WHERE cod = $1' --arg "$UND_COD"
  fi
  if [ -n "${READY[nfecns_listar]:-}" ]; then
    wl nfecns_listar 2 "${LOGIN[@]}" --line "$NFECNS_LISTAR"
  fi
  if [ -n "${READY[nfe_inserir]:-}" ]; then
    # Both connections number the same series: every insert waits its turn on the numbering lock.
    wl nfe_inserir 2 "${LOGIN[@]}" --line "$NFE_INSERIR"
  fi
  if [ -n "${READY[saldo_10000]:-}" ]; then
    rows saldo_10000 10000
    wl saldo_10000 2 "${LOGIN[@]}" --line "$SALDO_LINE" -- --sql "$SQL_SALDO" --arg 1
  fi
  if [ -n "${READY[dash_fin]:-}" ]; then
    wl dash_fin 2 "${LOGIN[@]}" --line "$DASH_LINE" -- "${DASH_SQL[@]}"
  fi
  # Hook for workloads kept elsewhere (e.g. many tenants at a paced rate):
  # a script sourced once per round, with load/base/wl and the variables above.
  if [ -n "${BENCH_EXTRA:-}" ]; then
    # shellcheck disable=SC1090
    source "$BENCH_EXTRA"
  fi
  if [ -n "${READY[und_alterar]:-}" ]; then
    # The statements the command runs, as pg_stat_statements lists them for
    # it: the update and the audit event.
    wl und_alterar 2 "${LOGIN[@]}" --line "$ALTERAR" \
      -- --sql 'UPDATE estoque.und SET nome = $1, nomedsc = $2, tipn = $3 WHERE cod = $4' \
           --arg B00 --arg 'Unidade alterada {seq}' --arg I --arg "$UND_COD" \
         --sql "INSERT INTO auditoria.evento (idemp,modulo,entidade,entidade_id,acao,comando,origem,usuario_id,resumo,dados_novos,resultado,sucesso) VALUES (1,'und','und',\$1,'ALTERACAO','und.alterar','API',1,'und.alterar',\$2::jsonb,'{}'::jsonb,true) RETURNING id" \
           --arg "$UND_COD" --arg "{\"cod\":$UND_COD,\"nome\":\"B00\",\"nomedsc\":\"Unidade alterada {seq}\",\"tipn\":\"I\"}"
  fi
done
ROUND=1
[ -n "${BENCH_WORKLOADS:-}" ] && SOAK_MINUTES=0

# Slow outside calls: 4 connections each wait on a lookup that the service
# answers after 10 s, while 2 others list units. The list's figures compare
# with the quiet "und.listar" row above.
if [ -z "${BENCH_WORKLOADS:-}" ] && [ -e "$RES/und_listar.server.json" ]; then
  log "und.listar durante 4 consultas lentas (serviço responde em 10 s)"
  "${LOAD[@]}" "${LOGIN[@]}" --conns 4 --seconds "$((SECONDS_EACH + WARMUP + 2))" --warmup 0 --timeout 30 \
    --line '{"command":"geral.consultarcep","token":"{token}","data":{"cep":"01001000"}}' \
    >"$RES/slow_lookups.server.json" 2>/dev/null &
  SLOW_LOAD=$!
  sleep 1
  load und_listar_slow 2 "${LOGIN[@]}" --line '{"command":"und.listar","token":"{token}"}'
  wait "$SLOW_LOAD" || true
fi

# The protocol's ceiling: 100 connections at 29 lines/s each.
if [ -z "${BENCH_WORKLOADS:-}" ]; then
  log "100 conexões a 29 linhas/s"
  load ceiling 100 --rate 29 --line "{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_ROW\"}}"
fi

# Many active tenants on default settings: BENCH_TENANTS databases (100),
# copies of one demo tenant, one connection each at 20 lines/s ("und.obter").
TENANTS="${BENCH_TENANTS:-100}"
[ -n "${BENCH_WORKLOADS:-}" ] && TENANTS=0
if [ "$TENANTS" -gt 0 ] && [ -n "${READY[und_obter]:-}" ]; then
  log "$TENANTS inquilinos, uma conexão cada a 20 linhas/s"
  create_tenant velmar_bt_modelo "$TENANT_ROLE" "$TENANT_PASS" demo
  for n in $(seq 1 "$TENANTS"); do
    db_exists "velmar_bt_$n" && continue
    psql_super -d postgres -v db="velmar_bt_$n" -v role="$TENANT_ROLE" \
      <<<"CREATE DATABASE :\"db\" OWNER :\"role\" TEMPLATE velmar_bt_modelo;" >/dev/null
  done
  load tenants "$TENANTS" --db 'velmar_bt_{conn}' --rate 20 "${LOGIN[@]}" \
    --line '{"command":"und.obter","token":"{token}","data":{"cod":1}}'
fi

if [ -z "${BENCH_WORKLOADS:-}" ]; then
  log "memória e CPU de conexões autenticadas ociosas (${BENCH_IDLE_SECONDS:-60} s)"
  sleep 1
  "${LOAD[@]}" --conns 100 --idle --server-pid "$SRV_PID" --idle-cpu "${BENCH_IDLE_SECONDS:-60}" >"$RES/idle.json" || true
fi

if [ "$SOAK_MINUTES" -gt 0 ]; then
  log "soak: 100 conexões a 29 linhas/s por $SOAK_MINUTES min"
  rss0="$(awk '/VmRSS/ {print $2}' "/proc/$SRV_PID/status")"
  "${LOAD[@]}" --conns 100 --rate 29 --seconds "$((SOAK_MINUTES * 60))" --warmup 0 \
    --line '{"command":"status","token":"{token}"}' >"$RES/soak.server.json" || true
  rss1="$(awk '/VmRSS/ {print $2}' "/proc/$SRV_PID/status")"
  echo "{\"rss_start_kib\":$rss0,\"rss_end_kib\":$rss1}" >"$RES/soak.rss.json"
fi

mkdir -p bench/results
python3 bench/report.py "$RES" "${BENCH_REPORT:-bench/results/$(date +%Y-%m-%d).md}" \
  --cores "$(nproc)" --cpu "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)" \
  --und-rows "$UND_ROWS" --seconds "$SECONDS_EACH" --warmup "$WARMUP" --rounds "$ROUNDS" \
  --capacity-conns "$CAPACITY_CONNS" --decode "$DECODE" --previous "${BENCH_PREVIOUS:-}"
