#!/usr/bin/env bash
# The machine's floor under a ping and a one-row read: the server and a bare
# epoll line server (bench/floor_server.cpp, one thread, no JSON read, no
# session, no log) answer the same closed loop, in alternating rounds; each
# one's CPU per request (utime + stime of its process), requests per second
# and median latency, with the load average when the run ended. Ping: the
# bare server answers a fixed reply. Read: it runs the one-row read of
# "query" as one prepared statement on a libpq connection of its own per
# client connection, to the same tenant database and role as the server's,
# and answers the row as "query" does. What the server spends above the
# floor is its own work; the floor itself is the wake-ups, receives and sends
# (and, for the read, libpq) any server pays on this machine.
#
#   ./bench/floor.sh                 2 connections, 5 s, 3 rounds, ping and read
#   FLOOR_CONNS=8 FLOOR_ROUNDS=5 FLOOR_MODES=read ./bench/floor.sh
set -euo pipefail

cd "$(dirname "$0")/.."
source scripts/lib.sh

CONNS="${FLOOR_CONNS:-2}"
SECS="${FLOOR_SECONDS:-5}"
MODES="${FLOOR_MODES:-ping read}"
BUILD="$VELMAR_ROOT/build-bench"

cmake -S "$VELMAR_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DVELMAR_BENCH_NO_RATE_LIMIT=ON -DVELMAR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"${BENCH_JOBS:-3}" --target PVelmarServer velmar_load floor_server >/dev/null

# The cluster, the tenant and the read's line as the pairs have them; one server.
# shellcheck disable=SC2034  # read by pair_servers.sh
SIDES=""
LOADBIN="$BUILD/velmar_load"
# shellcheck source=pair_servers.sh
source bench/pair_servers.sh
ROUNDS="${FLOOR_ROUNDS:-3}"
start_server srv "$BUILD/PVelmarServer"

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

declare -A FLOOR_PORT FLOOR_PID
FLOOR_PORT[ping]="$(free_port)"
"$BUILD/floor_server" "${FLOOR_PORT[ping]}" &
FLOOR_PID[ping]=$!; PIDS+=("$!")
FLOOR_PORT[read]="$(free_port)"
PGPASSWORD="$PASS" "$BUILD/floor_server" "${FLOOR_PORT[read]}" --read \
  "host=127.0.0.1 port=$PG_PORT dbname=velmar_bench user=velmar_bench" "$UND_COD" &
FLOOR_PID[read]=$!; PIDS+=("$!")
FLOOR_PORT[threads]="$(free_port)"
PGPASSWORD="$PASS" "$BUILD/floor_server" "${FLOOR_PORT[threads]}" --read-threads \
  "host=127.0.0.1 port=$PG_PORT dbname=velmar_bench user=velmar_bench" "$UND_COD" &
FLOOR_PID[threads]=$!; PIDS+=("$!")
wait_port "${FLOOR_PORT[ping]}"
wait_port "${FLOOR_PORT[read]}"
wait_port "${FLOOR_PORT[threads]}"

CLK_TCK="$(getconf CLK_TCK)"
declare -A LINE=([ping]="${LINES[ping]}" [read]="${LINES[query_row]}")
run() {  # run MODE floor|threads|server
  local mode="$1" side="$2" pid port args=() t0 t1
  if [ "$side" = floor ]; then
    pid="${FLOOR_PID[$mode]}"; port="${FLOOR_PORT[$mode]}"
  elif [ "$side" = threads ]; then
    pid="${FLOOR_PID[threads]}"; port="${FLOOR_PORT[threads]}"
  else
    # The server's read signs in with the legacy "auth", as ./run.sh's one-row read does.
    pid="${PID[srv]}"; port="${PORT[srv]}"
    [ "$mode" = read ] && args=(--db velmar_bench --role velmar_bench --pghost 127.0.0.1 --pgport "$PG_PORT")
  fi
  t0="$(ticks "$pid")"
  "$LOADBIN" --port "$port" --spread "${args[@]}" --conns "$CONNS" --seconds "$SECS" --warmup 1 \
    --line "${LINE[$mode]}" >"$W/$mode.$side.json"
  t1="$(ticks "$pid")"
  python3 - "$mode" "$side" "$W/$mode.$side.json" "$((t1 - t0))" "$CLK_TCK" <<'PY'
import json, os, sys
mode, side, path, ticks, hz = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
r = json.load(open(path))
# The ticks also cover the warm-up second: spread them over every request.
total = r["all_requests"]
print(f"{mode:4s} {side:7s} {r['rps']:>9.0f} req/s  {ticks * 1e6 / hz / max(1, total):6.1f} us CPU/req"
      f"  p50 {r.get('p50_us', 0)} us  errors {r.get('errors', 0)}  load {os.getloadavg()[0]:.1f}")
PY
}

echo "$CONNS connections in a closed loop, ${SECS} s per run after 1 s warm-up; ping and the one-row read"
echo "(floor: one thread; threads: the bare read with a thread per connection)"
for round in $(seq 1 "$ROUNDS"); do
  for mode in $MODES; do
    sides=(floor server)
    [ "$mode" = read ] && sides=(floor threads server)
    if [ $((round % 2)) -eq 1 ]; then
      for side in "${sides[@]}"; do run "$mode" "$side"; done
    else
      for ((i = ${#sides[@]} - 1; i >= 0; i--)); do run "$mode" "${sides[i]}"; done
    fi
  done
done
