#!/usr/bin/env bash
# Builds the sanitizer trees and runs the unit tests and the wire tests against
# a throwaway PostgreSQL cluster: every wire test against the ASan + UBSan
# server, and the concurrency tests (marked "tsan") once more against the
# ThreadSanitizer server. Every suite always runs; the exit code is non-zero
# when any failed. A failed wire test keeps its servers' output and logs under
# var/test-failures/.
#
# While working on one area, a subset runs faster:
#   VELMAR_WIRE_TESTS="tests/wire/test_x.py"  pytest arguments (default tests/wire)
#   GTEST_FILTER="Pool*"                      unit tests by name (GoogleTest's filter)
#   VELMAR_FUZZ_SECONDS=0                     skips the fuzz runs (default 30 s a harness)
#   VELMAR_WIRE_JOBS=1                        wire tests in one process (default min(nproc, 8))
#   VELMAR_BUILD_JOBS=3                       compiler jobs (default nproc)
#   VELMAR_TSAN=0                             skips the ThreadSanitizer build and pass
set -euo pipefail

cd "$(dirname "$0")"
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# How long each stage took, printed at the end.
stage_times=()
stage_started=$SECONDS
stage_done() {
  stage_times+=("$(printf '%-22s %4d s' "$1" $((SECONDS - stage_started)))")
  stage_started=$SECONDS
}

ensure_packages
mkdir -p "$VELMAR_LOG_DIR"
stage_done "packages"

# Whatever the script started ends with it, however it ends: a SIGINT or
# SIGTERM runs the cleanup at once, whichever stage is running, since every
# long stage runs in the background and the script only waits for it (a trap
# waits for a command in the foreground to return, a whole build). The
# cleanup ends every process below this script (builds, fuzz runs, pytest
# workers and the servers they started), then stops the PostgreSQL cluster
# and removes its folder.
fuzz_pid=
PGTMP=
stage() {  # stage COMMAND...: runs it in the background and waits for it
  local rc=0
  "$@" &
  wait "$!" || rc=$?
  return "$rc"
}
descendants() {  # descendants PID: every process below PID
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
end_descendants() {
  # The whole tree is listed before any of it ends: a process whose parent
  # ended first is no longer found under this script.
  local pids i
  pids="$(descendants "$$")"
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null
  # A server answers its lines in flight before it ends; a few seconds, then
  # whatever is left is killed.
  for i in $(seq 1 50); do
    # An ended child of this script stays a zombie until reaped: not running.
    ps -o stat= -p "$(echo $pids | tr ' ' ,)" 2>/dev/null | grep -qv '^Z' || return 0
    sleep 0.2
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null
}
cleanup() {
  end_descendants || true
  if [ -n "$PGTMP" ]; then
    pg_stop "$PGTMP" || true
    rm -rf "$PGTMP"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

PGTMP="$(mktemp -d /tmp/velmar-test-pg.XXXXXX)"
pg_start "$PGTMP" "$(free_port)" fast
# Autovacuum stays off on the test cluster: its workers visit the run's
# hundreds of tenant databases in turn, and a DROP DATABASE or a copy of a
# template one of them is in waits for it to leave (forty tenants of one
# test took 45 s to drop, 2 s without it).
psql_super -d postgres -c "ALTER SYSTEM SET autovacuum = off" -c "SELECT pg_reload_conf()" >/dev/null

# The wire tests' run-wide pristine tenant template (the tenant files) is
# built beside the compile: every worker of the passes below copies it
# instead of building its own. A failed build is only logged: the first
# worker builds what is missing, and the tests that need it fail there.
templates_log="$VELMAR_LOG_DIR/templates.log"
VELMAR_REPO="$VELMAR_ROOT" VELMAR_TEST_PGHOST=127.0.0.1 VELMAR_TEST_PGPORT="$PG_PORT" VELMAR_TEST_PGUSER=postgres \
  VELMAR_TEST_PGPASSWORD="$PG_SUPERPASS" /usr/bin/python3 tests/wire/velmar.py >"$templates_log" 2>&1 &
templates_pid=$!

stage build_asan
stage_done "build (ASan)"
if ! wait "$templates_pid"; then
  tail -n 20 "$templates_log" >&2
  log "o modelo de banco dos testes de protocolo não foi construído (saída em $templates_log)"
fi
templates_pid=
stage_done "wire template"

# The ThreadSanitizer server compiles in the background at the lowest
# priority while the serial pass runs: its tests run one at a time and leave
# most cores idle, where the parallel pass leaves few (a compile beside it,
# even at nice 19, made it about 100 s longer). A compile at nice 19 takes
# only that idle time; the serial tests each compare with a quiet figure
# taken in the same test, beside the same compile. Half the cores' jobs. The
# fuzz harnesses run there too, at nice 19 as well, each for a bounded time
# on one core (kept crash cases are replayed first): their runs are counted
# in time, not in inputs, and the idle cores give each about a core. Both
# are waited for before the pass that needs them.
tsan_rc=0
tsan_built=0
tsan_pid=
tsan_log="$VELMAR_LOG_DIR/build-tsan.log"
tsan_start() {
  [ "${VELMAR_TSAN:-1}" != 0 ] || return 0
  VELMAR_BUILD_JOBS="${VELMAR_BUILD_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}" \
    nice -n 19 bash -c 'source scripts/lib.sh && build_tsan' >"$tsan_log" 2>&1 &
  tsan_pid=$!
}
tsan_wait() {
  [ -n "$tsan_pid" ] || return 0
  if wait "$tsan_pid"; then
    tsan_built=1
  else
    grep -E 'error|Error' "$tsan_log" | head -n 20 >&2 || true
    log "a compilação do servidor com ThreadSanitizer falhou (saída completa em $tsan_log)"
    tsan_rc=1
  fi
  tsan_pid=
}
fuzz_rc=0
fuzz_log="$VELMAR_LOG_DIR/fuzz.log"
fuzz_wait() {
  [ -n "$fuzz_pid" ] || return 0
  wait "$fuzz_pid" || fuzz_rc=$?
  fuzz_pid=
  cat "$fuzz_log"
}

# The throwaway cluster offers no GSSAPI: libpq (psql, the unit tests, the
# servers) goes straight to the password exchange instead of asking Kerberos
# for credentials on every connect first.
export PGGSSENCMODE=disable
export VELMAR_REPO="$VELMAR_ROOT"
export VELMAR_BIN="$VELMAR_ASAN_DIR/PVelmarServer"
export VELMAR_TEST_PGHOST=127.0.0.1
export VELMAR_TEST_PGPORT="$PG_PORT"
export VELMAR_TEST_PGUSER=postgres
export VELMAR_TEST_PGPASSWORD="$PG_SUPERPASS"
export VELMAR_TEST_PGSOCKET="$PGTMP"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The unit tests run beside the serial pass too, at nice 19 (see below):
# they are CPU work of about 20 s on every core, which the parallel pass
# leaves none of and the serial pass leaves most of. Their few bounds on
# time are seconds wide.
unit_rc=0
unit_pid=
unit_log="$VELMAR_LOG_DIR/unit-tests.log"
unit_start() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    nice -n 19 ctest --test-dir "$VELMAR_ASAN_DIR" --output-on-failure -j"$(nproc)" >"$unit_log" 2>&1 &
  unit_pid=$!
}
unit_wait() {
  [ -n "$unit_pid" ] || return 0
  wait "$unit_pid" || unit_rc=$?
  unit_pid=
  cat "$unit_log"
}

# Leak checks stay off for the server: it may end with worker threads still
# holding their buffers, which is not a leak worth failing a wire test over.
# The wire tests run on several workers, each with databases of its own, a
# test file on one worker (its module fixtures are built once); the tests
# marked "serial" (they measure time, or stop a cluster) run afterwards on
# their own. A test marked "memory" measures its own server's resident size,
# which the other workers leave as it is: it runs in the parallel pass. Exit
# code 5 is a pass that selected no test.
wire_jobs="${VELMAR_WIRE_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"
wire_pass() {
  local rc=0
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" ${VELMAR_WIRE_TESTS:-tests/wire} || rc=$?
  [ "$rc" -eq 5 ] && rc=0
  return "$rc"
}

parallel=(-n "$wire_jobs" --dist loadfile)
# The serial pass runs its tests one at a time on one worker of the same
# name as the parallel pass's first, whose pristine tenant template it takes.
serial=(-n 1)
[ "$wire_jobs" -gt 1 ] || { parallel=(); serial=(); }

wire_rc=0
# Its report gives each file's time (scripts/wire_file_seconds.py), the
# order in which the next run hands the files out.
stage wire_pass "${parallel[@]}" -m "not serial" --durations=30 --junitxml="$VELMAR_LOG_DIR/wire-parallel.xml" \
  || wire_rc=$?
stage_done "wire tests (parallel)"

# The tests that measure time, or stop a cluster, one at a time, with the
# ThreadSanitizer compile, the fuzz runs and the unit tests beside them (see
# above).
tsan_start
unit_start
if [ "${VELMAR_FUZZ_SECONDS:-30}" != 0 ]; then
  nice -n 19 tests/fuzz/run_fuzz.sh "${VELMAR_FUZZ_SECONDS:-30}" >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi
stage wire_pass "${serial[@]}" -m serial --durations=10 || wire_rc=$?
stage_done "wire tests (serial)"
unit_wait
stage_done "unit tests"
fuzz_wait
stage_done "fuzz"
tsan_wait
stage_done "build (TSan)"

# The concurrency tests against the ThreadSanitizer server: its first report
# ends the server (halt_on_error) and fails the test (the harness reads the
# server's output).
if [ "$tsan_built" -eq 1 ]; then
  VELMAR_BIN="$VELMAR_TSAN_DIR/PVelmarServer" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    stage wire_pass "${parallel[@]}" -m "tsan and not serial" || tsan_rc=$?
  stage_done "tsan tests"
fi

# Every C++ file stays as .clang-format writes it.
format_rc=0
stage scripts/check_format.sh || format_rc=$?
stage_done "format"

echo
printf '%s\n' "${stage_times[@]}"
echo "total                  $(printf '%4d' "$SECONDS") s"
echo
echo "unit tests: $([ "$unit_rc" -eq 0 ] && echo ok || echo "FAILED ($unit_rc)")"
echo "wire tests: $([ "$wire_rc" -eq 0 ] && echo ok || echo "FAILED ($wire_rc)")"
echo "tsan tests: $([ "$tsan_rc" -eq 0 ] && echo ok || echo "FAILED ($tsan_rc)")"
echo "fuzz tests: $([ "$fuzz_rc" -eq 0 ] && echo ok || echo "FAILED ($fuzz_rc)")"
echo "format:     $([ "$format_rc" -eq 0 ] && echo ok || echo "FAILED (scripts/check_format.sh --fix)")"
[ "$unit_rc" -eq 0 ] && [ "$wire_rc" -eq 0 ] && [ "$tsan_rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ] && [ "$format_rc" -eq 0 ]
