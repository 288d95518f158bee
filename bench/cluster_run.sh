#!/usr/bin/env bash
# Runs one Python workload of bench/ against a throwaway cluster and a server.
#
#   ./bench/cluster_run.sh bench/fairness.py       the Release bench build (built when missing)
#   VELMAR_BIN=build-asan/PVelmarServer ./bench/cluster_run.sh bench/fairness.py   any other build
#   BENCH_SECONDS=10 BENCH_REPORT=bench/results/x.md ./bench/cluster_run.sh bench/fairness.py
set -euo pipefail

[ $# -eq 1 ] || { echo "uso: $0 bench/<workload>.py" >&2; exit 2; }
WORKLOAD="$(realpath "$1")"
cd "$(dirname "$0")/.."
# shellcheck source=../scripts/lib.sh
source scripts/lib.sh

ensure_packages
if [ -z "${VELMAR_BIN:-}" ]; then
  BUILD="$VELMAR_ROOT/build-bench"
  cmake -S "$VELMAR_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DVELMAR_BENCH_NO_RATE_LIMIT=ON -DVELMAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j"${BENCH_JOBS:-3}" --target PVelmarServer >/dev/null
  export VELMAR_BIN="$BUILD/PVelmarServer"
fi
VELMAR_BIN="$(realpath "$VELMAR_BIN")"
export VELMAR_BIN

PGTMP="$(mktemp -d /tmp/velmar-bench-pg.XXXXXX)"
cleanup() {
  pg_stop "$PGTMP" || true
  rm -rf "$PGTMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pg_start "$PGTMP" "$(free_port)" fast
export VELMAR_REPO="$VELMAR_ROOT"
export VELMAR_TEST_PGHOST=127.0.0.1
export VELMAR_TEST_PGPORT="$PG_PORT"
export VELMAR_TEST_PGUSER=postgres
export VELMAR_TEST_PGPASSWORD="$PG_SUPERPASS"
python3 "$WORKLOAD"
