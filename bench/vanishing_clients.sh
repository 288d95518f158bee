#!/usr/bin/env bash
# Vanishing clients (bench/vanishing_clients.py) against a throwaway cluster; see bench/cluster_run.sh.
#
#   ./bench/vanishing_clients.sh                       the Release bench build (built when missing)
#   VELMAR_BIN=build-asan/PVelmarServer ./bench/vanishing_clients.sh   any other build
exec "$(dirname "$0")/cluster_run.sh" "$(dirname "$0")/vanishing_clients.py"
