#!/usr/bin/env bash
# Builds the libFuzzer harnesses in the ASan + UBSan tree (clang-14,
# build-asan/, the one ./test.sh builds), replays every crash kept in
# tests/fuzz/crashes/<harness>/, then fuzzes each harness for SECONDS, seeded
# from the request lines of the wire tests, the harnesses side by side (one
# core each). A new crash is written to tests/fuzz/crashes/<harness>/ (keep
# it: it is replayed from then on) and makes the exit code non-zero.
#
# Each run starts from the seeds: libFuzzer runs its whole starting corpus
# before it looks at the clock, so a corpus kept across runs (it only grows)
# came to take the whole time on a busy machine, with nothing fuzzed.
#
#   tests/fuzz/run_fuzz.sh SECONDS [harness...]     (harnesses: fuzz_framing fuzz_process)
set -euo pipefail

cd "$(dirname "$0")/../.."
# shellcheck source=../../scripts/lib.sh
source scripts/lib.sh

SECONDS_EACH="${1:-20}"
shift || true
HARNESSES=("$@")
[ ${#HARNESSES[@]} -gt 0 ] || HARNESSES=(fuzz_framing fuzz_process)
BUILD="$VELMAR_ASAN_DIR"
build_asan --target "${HARNESSES[@]}" >/dev/null

SEEDS="$BUILD/fuzz-seeds"
rm -rf "$SEEDS"
started=$SECONDS
python3 tests/fuzz/seeds_from_wire.py "$SEEDS" >/dev/null
log "sementes: $((SECONDS - started)) s"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz_one HARNESS: the kept crashes replayed, then SECONDS of fuzzing; the
# lines for the terminal go to $BUILD/HARNESS.summary.
fuzz_one() {
  local h="$1" rc=0 started=$SECONDS
  local crashes="$VELMAR_ROOT/tests/fuzz/crashes/$h"
  local corpus="$BUILD/fuzz-corpus/$h"
  rm -rf "$corpus"
  mkdir -p "$crashes" "$corpus"
  # The in-process server's worker threads hold buffers across inputs, which
  # per-input leak checks would take for leaks.
  local leaks=1
  [ "$h" = fuzz_framing ] && leaks=0
  local opts=(-max_len=4096 -timeout=30 -rss_limit_mb=4096 -close_fd_mask=1 -detect_leaks=$leaks)

  local kept=()
  shopt -s nullglob
  kept=("$crashes"/*)
  shopt -u nullglob
  if [ ${#kept[@]} -gt 0 ]; then
    log "$h: reproduzindo ${#kept[@]} caso(s) guardado(s)"
    ASAN_OPTIONS=detect_leaks=$leaks "$BUILD/$h" "${opts[@]}" "${kept[@]}" >"$BUILD/$h.replay.log" 2>&1 \
      || { tail -n 40 "$BUILD/$h.replay.log"; log "$h: caso guardado ainda falha"; rc=1; }
  fi

  log "$h: fuzzing por ${SECONDS_EACH}s"
  if ! ASAN_OPTIONS=detect_leaks=$leaks "$BUILD/$h" "${opts[@]}" -max_total_time="$SECONDS_EACH" \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$SEEDS" >"$BUILD/$h.log" 2>&1; then
    tail -n 60 "$BUILD/$h.log"
    log "$h: FALHA (caso novo em $crashes/)"
    rc=1
  else
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$BUILD/$h.log" | tr '\n' ' ' || true
    echo
  fi
  log "$h: pronto em $((SECONDS - started)) s"
  return "$rc"
}

pids=()
for h in "${HARNESSES[@]}"; do
  fuzz_one "$h" >"$BUILD/$h.summary" 2>&1 &
  pids+=($!)
done
rc=0
for i in "${!HARNESSES[@]}"; do
  wait "${pids[$i]}" || rc=1
  cat "$BUILD/${HARNESSES[$i]}.summary" >&2
done
exit "$rc"
