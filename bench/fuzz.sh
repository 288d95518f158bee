#!/usr/bin/env bash
# Longer fuzzing runs than ./test.sh's: ./bench/fuzz.sh [SECONDS per harness] [harness...]
# (default 600 s each; harnesses fuzz_framing and fuzz_process).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
exec tests/fuzz/run_fuzz.sh "$seconds" "$@"
