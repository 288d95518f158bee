#!/usr/bin/env bash
# Swarm and office (bench/swarm_office.py) against a throwaway cluster; see bench/cluster_run.sh.
#
#   ./bench/swarm_office.sh                       the Release bench build (built when missing)
#   VELMAR_BIN=build-asan/PVelmarServer ./bench/swarm_office.sh   any other build
#   BENCH_MAX_CLIENTS=1000 BENCH_SWARM=254x3 BENCH_REPORT=bench/results/x.md ./bench/swarm_office.sh
exec "$(dirname "$0")/cluster_run.sh" "$(dirname "$0")/swarm_office.py"
