#!/usr/bin/env bash
# The kernel's floor under a ping: the server and a bare epoll line server
# (bench/floor_server.cpp, one thread, a fixed reply, nothing read) answer the
# same closed loop of "ping" lines, in alternating rounds; each one's CPU per
# request (utime + stime of its process) and requests per second. What the
# server spends above the floor is its own work; the floor itself is the
# wake-ups, receives and sends any server pays on this machine.
#
#   ./bench/floor.sh                 2 connections, 5 s, 3 rounds
#   FLOOR_CONNS=8 FLOOR_ROUNDS=5 ./bench/floor.sh
set -euo pipefail

cd "$(dirname "$0")/.."
source scripts/lib.sh

CONNS="${FLOOR_CONNS:-2}"
SECS="${FLOOR_SECONDS:-5}"
ROUNDS="${FLOOR_ROUNDS:-3}"
BUILD="$VELMAR_ROOT/build-bench"

cmake -S "$VELMAR_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DVELMAR_BENCH_NO_RATE_LIMIT=ON -DVELMAR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"${BENCH_JOBS:-3}" --target PVelmarServer velmar_load floor_server >/dev/null

WORK="$(mktemp -d /tmp/velmar-floor.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The server needs no database for "ping": its address points at a closed port.
mkdir -p "$WORK/server"
cp "$BUILD/PVelmarServer" "$WORK/server/"
SRV_PORT="$(free_port)"
printf '[Database]\nHost=127.0.0.1\nPort=%s\nPassword=-\n[Server]\nPort=%s\n' "$(free_port)" "$SRV_PORT" \
  >"$WORK/server/pralix.ini"
(cd "$WORK/server" && exec ./PVelmarServer >stdout.txt 2>stderr.txt) &
SRV_PID=$!
PIDS+=("$SRV_PID")
FLOOR_PORT="$(free_port)"
"$BUILD/floor_server" "$FLOOR_PORT" &
FLOOR_PID=$!
PIDS+=("$FLOOR_PID")
wait_port "$SRV_PORT"
wait_port "$FLOOR_PORT"

CLK_TCK="$(getconf CLK_TCK)"
run() {  # run NAME PORT PID
  local t0 t1
  t0="$(ticks "$3")"
  "$BUILD/velmar_load" --port "$2" --conns "$CONNS" --seconds "$SECS" --warmup 1 \
    --line '{"command":"ping"}' >"$WORK/$1.json"
  t1="$(ticks "$3")"
  python3 - "$1" "$WORK/$1.json" "$((t1 - t0))" "$CLK_TCK" <<'PY'
import json, sys
name, path, ticks, hz = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
r = json.load(open(path))
# The ticks also cover the warm-up second: spread them over every request.
total = r["all_requests"]
print(f"{name:7s} {r['rps']:>9.0f} req/s  {ticks * 1e6 / hz / max(1, total):6.1f} us CPU/req"
      f"  p50 {r.get('p50_us', 0)} us  errors {r.get('errors', 0)}")
PY
}

echo "ping, $CONNS connections in a closed loop, ${SECS} s per run"
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then
    run floor "$FLOOR_PORT" "$FLOOR_PID"
    run server "$SRV_PORT" "$SRV_PID"
  else
    run server "$SRV_PORT" "$SRV_PID"
    run floor "$FLOOR_PORT" "$FLOOR_PID"
  fi
done
