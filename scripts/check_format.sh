#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what .clang-format
# makes of it, and names the files. Name/value parameter lists keep their
# pairs inside "// clang-format off/on".
#
#   scripts/check_format.sh          check every tracked C++ file
#   scripts/check_format.sh --fix    rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
CF="$(command -v clang-format-14 || true)"
[ -n "$CF" ] || { echo "[velmar] clang-format-14 não encontrado" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')
else  # an exported tree without its repository
  mapfile -t files < <(find src tests bench -name '*.cpp' -o -name '*.h' | sort)
fi
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$CF" -i
  exit 0
fi
bad="$(printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$CF" --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)"
if [ -n "$bad" ]; then
  echo "[velmar] arquivos fora do formato (scripts/check_format.sh --fix):" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
