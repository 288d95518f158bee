#!/usr/bin/env bash
# An idle server's CPU: 100 signed-in connections held open and silent while
# the server's threads' CPU time is summed (velmar_load --idle-cpu), and the
# threads that woke in that time, with how often (each thread's scheduler
# timeslices, /proc/<pid>/task/<tid>/schedstat). Each server given is
# measured in turn on one throwaway PostgreSQL, BENCH_IDLE_REPEATS times,
# each time freshly started.
#
#   ./bench/idle_cpu.sh                                  this tree's Release build, 3 × 60 s
#   BENCH_IDLE_SECONDS=20 BENCH_IDLE_REPEATS=1 ./bench/idle_cpu.sh
#   ./bench/idle_cpu.sh before=/tmp/old/PVelmarServer after=build-bench/PVelmarServer
#                                  label=binary pairs (another commit's Release build), alternated per repeat
#   BENCH_IDLE_CONNS=100, BENCH_PG_PORT, BENCH_SERVER_PORT
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=../scripts/lib.sh
source scripts/lib.sh

SECONDS_IDLE="${BENCH_IDLE_SECONDS:-60}"
REPEATS="${BENCH_IDLE_REPEATS:-3}"
CONNS="${BENCH_IDLE_CONNS:-100}"
BUILD="$VELMAR_ROOT/build-bench"
TENANT_DB=velmar_idle
TENANT_ROLE=velmar_idle

ensure_packages
log "compilando $BUILD (Release)"
cmake -S "$VELMAR_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DVELMAR_BENCH_NO_RATE_LIMIT=ON -DVELMAR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"${BENCH_JOBS:-3}" --target PVelmarServer velmar_load >/dev/null

SERVERS=("$@")
[ ${#SERVERS[@]} -gt 0 ] || SERVERS=("this=$BUILD/PVelmarServer")

WORK="$(mktemp -d /tmp/velmar-idle.XXXXXX)"
PGTMP="$WORK/pg"
SRV_PID=""
stop_server() {
  if [ -n "$SRV_PID" ] && kill -0 "$SRV_PID" 2>/dev/null; then
    kill -INT "$SRV_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SRV_PID" 2>/dev/null || true
  fi
  SRV_PID=""
}
cleanup() {
  stop_server
  pg_stop "$PGTMP" || true
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$PGTMP"
PG_PORT="${BENCH_PG_PORT:-$(free_port)}"
pg_start "$PGTMP" "$PG_PORT" fast
TENANT_PASS="$(openssl rand -hex 16)"
create_tenant "$TENANT_DB" "$TENANT_ROLE" "$TENANT_PASS" demo
# The shared database as ./run.sh makes it: the server reads its lists of
# databases and roles there. Without it every sign-in checks its role on
# the tenant's database, and the lists are tried again (a failed connect of
# some milliseconds) every few seconds while sign-ins come.
create_shared_db "$TENANT_PASS" >/dev/null
export VELMAR_BENCH_PASSWORD="$TENANT_PASS"

# "tid name timeslices cpu_ns" of every thread of the server.
wakes() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm" 2>/dev/null)" \
      "$(awk '{print $3, $1}' "$t/schedstat" 2>/dev/null || echo 0 0)"
  done
}

# measure LABEL BINARY: one run; prints "LABEL cpu_ms" and the threads that woke.
measure() {
  local label="$1" bin="$2" dir="$WORK/server-$1"
  mkdir -p "$dir"
  cp "$bin" "$dir/PVelmarServer"
  local port="${BENCH_SERVER_PORT:-$(free_port)}"
  (umask 077 && printf '[Database]\nHost=127.0.0.1\nPort=%s\nPassword=%s\n[Server]\nPort=%s\n' \
    "$PG_PORT" "$TENANT_PASS" "$port" >"$dir/pralix.ini")
  (cd "$dir" && exec ./PVelmarServer >stdout.txt 2>stderr.txt) &
  SRV_PID=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$SRV_PID" 2>/dev/null || die "o servidor terminou ao iniciar: $(tail -n 20 "$dir/stdout.txt")"
    sleep 0.1
  done
  "$BUILD/velmar_load" --port "$port" --db "$TENANT_DB" --role "$TENANT_ROLE" --spread \
    --login admin --senha velmar2024 --empresa 1 \
    --conns "$CONNS" --idle --server-pid "$SRV_PID" --idle-cpu "$SECONDS_IDLE" >"$WORK/idle.json" &
  local load=$!
  # The sign-ins take a few seconds; the wake count covers the silent time after them.
  sleep 5
  wakes "$SRV_PID" >"$WORK/w0"
  sleep "$((SECONDS_IDLE > 8 ? SECONDS_IDLE - 4 : 4))"
  wakes "$SRV_PID" >"$WORK/w1"
  wait "$load" || true
  stop_server
  python3 - "$label" "$WORK/idle.json" "$WORK/w0" "$WORK/w1" "$((SECONDS_IDLE > 8 ? SECONDS_IDLE - 4 : 4))" <<'PY'
import json, sys
label, idle, w0, w1, span = sys.argv[1], json.load(open(sys.argv[2])), sys.argv[3], sys.argv[4], int(sys.argv[5])
def read(p):
    return {l.split()[0]: (l.split()[1], int(l.split()[2]), int(l.split()[3])) for l in open(p) if len(l.split()) == 4}
a, b = read(w0), read(w1)
woke = sorted(((b[t][1] - a[t][1], (b[t][2] - a[t][2]) / 1e6, t, b[t][0]) for t in b if t in a and b[t][1] > a[t][1]),
              reverse=True)
gone = [t for t in a if t not in b]
print(f"{label}: {idle['idle_cpu_ms']:.3f} ms over {idle['idle_cpu_seconds']:.0f} s, {idle['conns']} connections "
      f"({idle['failed']} failed); threads woken over {span} s: "
      + (", ".join(f"{n}/{t} ×{w} {ms:.3f} ms" for w, ms, t, n in woke) or "none")
      + (f"; {len(gone)} thread(s) ended meanwhile" if gone else ""))
PY
}

for r in $(seq 1 "$REPEATS"); do
  for s in "${SERVERS[@]}"; do
    measure "${s%%=*}" "${s#*=}"
  done
  # The order turns each repeat, so neither side always runs first.
  SERVERS=("${SERVERS[@]:1}" "${SERVERS[0]}")
done
