#!/usr/bin/env bash
# Builds the benchmark tree (Release, rate limit lifted), starts a throwaway
# PostgreSQL with a seeded tenant and a server, runs the workloads against the
# server and the same SQL directly through libpq, prints the table and writes
# it to bench/results/<date>.md.
#
#   ./bench/run.sh                 default: 5 s per workload after 1 s warm-up
#   BENCH_SECONDS=10 ./bench/run.sh
#   BENCH_SOAK_MINUTES=10 ./bench/run.sh   adds the soak (100 connections at 29 lines/s)
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=../scripts/lib.sh
source scripts/lib.sh

SECONDS_EACH="${BENCH_SECONDS:-5}"
WARMUP="${BENCH_WARMUP:-1}"
SOAK_MINUTES="${BENCH_SOAK_MINUTES:-0}"
JOBS="${BENCH_JOBS:-3}"
BUILD="$VELMAR_ROOT/build-bench"
TENANT_DB=velmar_bench
TENANT_ROLE=velmar_bench

ensure_packages
log "compilando $BUILD (Release, VELMAR_BENCH_NO_RATE_LIMIT=ON)"
cmake -S "$VELMAR_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DVELMAR_BENCH_NO_RATE_LIMIT=ON -DVELMAR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target PVelmarServer velmar_load pg_baseline >/dev/null
echo "rate limit lifted (benchmark build): the server under test accepts more than 30 lines/s per connection"

WORK="$(mktemp -d /tmp/velmar-bench.XXXXXX)"
PGTMP="$WORK/pg"
SRV_PID=""
SLOW_PID=""
cleanup() {
  [ -n "$SLOW_PID" ] && kill "$SLOW_PID" 2>/dev/null || true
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
pg_start "$PGTMP" "$(free_port)" fast
# pg_stat_statements shows which statements one server request really runs.
echo "shared_preload_libraries = 'pg_stat_statements'" | pg_run tee -a "$PGTMP/data/postgresql.conf" >/dev/null
pg_stop "$PGTMP"
pg_start "$PGTMP" "$PG_PORT" fast

TENANT_PASS="$(openssl rand -hex 16)"
create_tenant "$TENANT_DB" "$TENANT_ROLE" "$TENANT_PASS" demo
psql_super -d "$TENANT_DB" <<<"CREATE EXTENSION IF NOT EXISTS pg_stat_statements;"
psql_role "$TENANT_ROLE" "$TENANT_PASS" "$TENANT_DB" <<'SQL'
INSERT INTO estoque.und (nome, nomedsc, tipn)
SELECT 'B' || lpad(g::text, 2, '0'), 'Unidade de teste ' || g, 'I'
FROM generate_series(1, 60) g
WHERE (SELECT COUNT(*) FROM estoque.und) < 50;
CREATE TABLE IF NOT EXISTS public.bench_writes (k text NOT NULL, at timestamptz NOT NULL DEFAULT now());
SQL
UND_ROWS="$(psql_role "$TENANT_ROLE" "$TENANT_PASS" "$TENANT_DB" -tA <<<"SELECT COUNT(*) FROM estoque.und;")"
UND_COD="$(psql_role "$TENANT_ROLE" "$TENANT_PASS" "$TENANT_DB" -tA <<<"SELECT MIN(cod) FROM estoque.und;")"
log "tenant $TENANT_DB: $UND_ROWS unidades"

# --- a slow outside service ----------------------------------------------------

# The postal-code service answers every query after 10 s: the lookups of the
# "slow outside calls" workload wait on it while other clients are measured.
SLOW_PORT="$(free_port)"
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
cp "$BUILD/PVelmarServer" "$SRV_DIR/"
SRV_PORT="$(free_port)"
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
(cd "$SRV_DIR" && VELMAR_CEP_URL="http://127.0.0.1:$SLOW_PORT" exec ./PVelmarServer >stdout.txt 2>stderr.txt) &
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
LOAD=("$BUILD/velmar_load" --port "$SRV_PORT" --db "$TENANT_DB" --role "$TENANT_ROLE"
      --pghost 127.0.0.1 --pgport "$PG_PORT")
LOGIN=(--login admin --senha velmar2024 --empresa 1)
CONNINFO="host=127.0.0.1 port=$PG_PORT dbname=$TENANT_DB user=$TENANT_ROLE"

psql_stats() { psql_super -d "$TENANT_DB" -tA "$@"; }

# load NAME CONNS [velmar_load args...]: runs the server side of a workload and
# records how many statements it ran per request.
load() {
  local name="$1" conns="$2"
  shift 2
  psql_stats <<<"SELECT pg_stat_statements_reset();" >/dev/null
  "${LOAD[@]}" --conns "$conns" --seconds "$SECONDS_EACH" --warmup "$WARMUP" "$@" >"$RES/$name.server.json" || true
  psql_stats -F $'\t' >"$RES/$name.statements.tsv" <<SQL
SELECT calls, round(mean_exec_time::numeric * 1000), regexp_replace(query, '\s+', ' ', 'g')
FROM pg_stat_statements
WHERE dbid = (SELECT oid FROM pg_database WHERE datname = '$TENANT_DB')
  AND query NOT ILIKE '%pg_stat_statements%'
ORDER BY calls DESC LIMIT 12;
SQL
  sleep 1  # closed connections leave the server's table
}

# base NAME [pg_baseline --sql/--arg ...]
base() {
  local name="$1"
  shift
  "$BUILD/pg_baseline" --conninfo "$CONNINFO" --threads 2 --seconds "$SECONDS_EACH" --warmup "$WARMUP" "$@" \
    >"$RES/$name.base.json" || true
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

log "ping"
load ping 2 --line '{"command":"ping"}'
log "status"
load status 2 --line '{"command":"status","token":"{token}"}'

log "query (lista de $UND_ROWS linhas, legado)"
load query_list 2 --line "{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_LIST\"}}"
base query_list --sql "$SQL_LIST"
log "query (uma linha, legado)"
load query_row 2 --line "{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_ROW\"}}"
base query_row --sql "$SQL_ROW"
log "execute (insert, legado)"
load execute_insert 2 --line "{\"command\":\"execute\",\"token\":\"{token}\",\"data\":{\"sql\":\"INSERT INTO public.bench_writes (k) VALUES ('s{seq}')\"}}"
base execute_insert --sql "INSERT INTO public.bench_writes (k) VALUES ('b{seq}')"

if answers '{"command":"und.listar","token":"{token}"}' "${LOGIN[@]}"; then
  log "und.listar"
  load und_listar 2 "${LOGIN[@]}" --line '{"command":"und.listar","token":"{token}"}'
  base und_listar --sql "SELECT COUNT(*) FROM estoque.und" --sql "$SQL_LIST"
else
  skip und_listar "und.listar or auth.login does not answer success yet"
fi

if answers "{\"command\":\"und.obter\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD}}" "${LOGIN[@]}"; then
  log "und.obter"
  load und_obter 2 "${LOGIN[@]}" --line "{\"command\":\"und.obter\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD}}"
  base und_obter --sql 'SELECT cod, nome, nomedsc, tipn FROM estoque.und WHERE cod = $1' --arg "$UND_COD"
else
  skip und_obter "und.obter does not answer success yet"
fi

ALTERAR="{\"command\":\"und.alterar\",\"token\":\"{token}\",\"data\":{\"cod\":$UND_COD,\"nome\":\"B00\",\"nomedsc\":\"Unidade alterada {seq}\",\"tipn\":\"I\"}}"
if answers "$ALTERAR" "${LOGIN[@]}"; then
  log "und.alterar (com auditoria)"
  load und_alterar 2 "${LOGIN[@]}" --line "$ALTERAR"
  # The statements the command runs, as pg_stat_statements lists them for it:
  # the update and the audit event.
  base und_alterar \
    --sql 'UPDATE estoque.und SET nome = $1, nomedsc = $2, tipn = $3 WHERE cod = $4' \
      --arg B00 --arg 'Unidade alterada {seq}' --arg I --arg "$UND_COD" \
    --sql "INSERT INTO auditoria.evento (idemp,modulo,entidade,entidade_id,acao,comando,origem,usuario_id,resumo,dados_novos,resultado,sucesso) VALUES (1,'und','und',\$1,'ALTERACAO','und.alterar','API',1,'und.alterar',\$2::jsonb,'{}'::jsonb,true) RETURNING id" \
      --arg "$UND_COD" --arg "{\"cod\":$UND_COD,\"nome\":\"B00\",\"nomedsc\":\"Unidade alterada {seq}\",\"tipn\":\"I\"}"
else
  skip und_alterar "und.alterar does not answer success yet"
fi

# Slow outside calls: 4 connections each wait on a lookup that the service
# answers after 10 s, while 2 others list units. The list's figures compare
# with the quiet "und.listar" row above.
if [ -e "$RES/und_listar.server.json" ]; then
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
log "100 conexões a 29 linhas/s"
load ceiling 100 --rate 29 --line "{\"command\":\"query\",\"token\":\"{token}\",\"data\":{\"sql\":\"$SQL_ROW\"}}"

log "memória por conexão autenticada ociosa"
sleep 1
"${LOAD[@]}" --conns 100 --idle --server-pid "$SRV_PID" >"$RES/idle.json" || true

if [ "$SOAK_MINUTES" -gt 0 ]; then
  log "soak: 100 conexões a 29 linhas/s por $SOAK_MINUTES min"
  rss0="$(awk '/VmRSS/ {print $2}' "/proc/$SRV_PID/status")"
  "${LOAD[@]}" --conns 100 --rate 29 --seconds "$((SOAK_MINUTES * 60))" --warmup 0 \
    --line '{"command":"status","token":"{token}"}' >"$RES/soak.server.json" || true
  rss1="$(awk '/VmRSS/ {print $2}' "/proc/$SRV_PID/status")"
  echo "{\"rss_start_kib\":$rss0,\"rss_end_kib\":$rss1}" >"$RES/soak.rss.json"
fi

mkdir -p bench/results
python3 bench/report.py "$RES" "bench/results/$(date +%Y-%m-%d).md" \
  --cores "$(nproc)" --cpu "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)" \
  --und-rows "$UND_ROWS" --seconds "$SECONDS_EACH"
