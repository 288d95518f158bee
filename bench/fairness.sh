#!/usr/bin/env bash
# Fairness between tenants (bench/fairness.py) against a throwaway cluster; see bench/cluster_run.sh.
#
#   ./bench/fairness.sh                       the Release bench build (built when missing)
#   VELMAR_BIN=build-asan/PVelmarServer ./bench/fairness.sh   any other build
#   BENCH_SECONDS=10 BENCH_REPORT=bench/results/x.md ./bench/fairness.sh
exec "$(dirname "$0")/cluster_run.sh" "$(dirname "$0")/fairness.py"
