#!/usr/bin/env bash
# Flood and bystanders (bench/flood_bystanders.py) against a throwaway cluster; see bench/cluster_run.sh.
#
#   ./bench/flood_bystanders.sh                       the Release bench build (built when missing)
#   VELMAR_BIN=build-asan/PVelmarServer ./bench/flood_bystanders.sh   any other build
#   BENCH_SECONDS=10 BENCH_REPORT=bench/results/x.md ./bench/flood_bystanders.sh
exec "$(dirname "$0")/cluster_run.sh" "$(dirname "$0")/flood_bystanders.py"
