#!/usr/bin/env bash
# Builds the sanitizer tree and runs the unit tests and the wire tests against a
# throwaway PostgreSQL cluster. Both suites always run; the exit code is non-zero
# when either failed.
#
# While working on one area, a subset runs faster:
#   VELMAR_WIRE_TESTS="tests/wire/test_x.py"  pytest arguments (default tests/wire)
#   VELMAR_CTEST_ARGS="-R Pool"               extra ctest arguments
#   VELMAR_FUZZ_SECONDS=0                     skips the fuzz runs
#   VELMAR_WIRE_JOBS=1                        wire tests in one process (default min(nproc, 8))
#   VELMAR_BUILD_JOBS=3                       compiler jobs (default nproc)
set -euo pipefail

cd "$(dirname "$0")"
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

ensure_packages
build_asan

PGTMP="$(mktemp -d /tmp/velmar-test-pg.XXXXXX)"
cleanup() {
  pg_stop "$PGTMP" || true
  rm -rf "$PGTMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pg_start "$PGTMP" "$(free_port)" fast

export VELMAR_REPO="$VELMAR_ROOT"
export VELMAR_BIN="$VELMAR_ASAN_DIR/PVelmarServer"
export VELMAR_TEST_PGHOST=127.0.0.1
export VELMAR_TEST_PGPORT="$PG_PORT"
export VELMAR_TEST_PGUSER=postgres
export VELMAR_TEST_PGPASSWORD="$PG_SUPERPASS"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

unit_rc=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  ctest --test-dir "$VELMAR_ASAN_DIR" --output-on-failure -j"$(nproc)" ${VELMAR_CTEST_ARGS:-} || unit_rc=$?

# Leak checks stay off for the server: it may end with worker threads still
# holding their buffers, which is not a leak worth failing a wire test over.
# The wire tests run on several workers, each with databases of its own; the
# tests marked "serial" (they measure time or memory, or stop a cluster) run
# afterwards on their own. Exit code 5 is a pass that selected no test.
wire_jobs="${VELMAR_WIRE_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"
wire_pass() {
  local rc=0
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" ${VELMAR_WIRE_TESTS:-tests/wire} || rc=$?
  [ "$rc" -eq 5 ] && rc=0
  return "$rc"
}
wire_rc=0
if [ "$wire_jobs" -gt 1 ]; then
  wire_pass -n "$wire_jobs" --dist loadgroup -m "not serial" || wire_rc=$?
  wire_pass -m serial || wire_rc=$?
else
  wire_pass || wire_rc=$?
fi

# Each fuzz harness for a bounded time; kept crash cases are replayed first.
fuzz_rc=0
if [ "${VELMAR_FUZZ_SECONDS:-20}" != 0 ]; then
  tests/fuzz/run_fuzz.sh "${VELMAR_FUZZ_SECONDS:-20}" || fuzz_rc=$?
fi

# Every C++ file stays as .clang-format writes it.
format_rc=0
scripts/check_format.sh || format_rc=$?

echo
echo "unit tests: $([ "$unit_rc" -eq 0 ] && echo ok || echo "FAILED ($unit_rc)")"
echo "wire tests: $([ "$wire_rc" -eq 0 ] && echo ok || echo "FAILED ($wire_rc)")"
echo "fuzz tests: $([ "$fuzz_rc" -eq 0 ] && echo ok || echo "FAILED ($fuzz_rc)")"
echo "format:     $([ "$format_rc" -eq 0 ] && echo ok || echo "FAILED (scripts/check_format.sh --fix)")"
[ "$unit_rc" -eq 0 ] && [ "$wire_rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ] && [ "$format_rc" -eq 0 ]
