#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the shipped sources of a configured build tree,
# warnings as errors. Tests, benchmarks, fuzzers and testing/ are left out.
#
#   scripts/tidy.sh [BUILD_DIR]    (BUILD_DIR: a configured build tree; default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || {
  echo "tidy: $build/compile_commands.json is missing (configure $build first)" >&2
  exit 1
}
root=$(pwd)
# Every shipped translation unit the build knows, tests excluded.
mapfile -t files < <(grep -o '"file": *"[^"]*"' "$build/compile_commands.json" | sed 's/.*"\([^"]*\)"$/\1/' |
  grep -E "^$root/(app|center|config|ctl|pkg)/|^$root/main\.cpp$" | grep -v '_test\.cpp$' | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "tidy: no sources in $build/compile_commands.json" >&2; exit 1; }
jobs=$(nproc)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
run-clang-tidy -quiet -p "$build" -j "$jobs" -header-filter="^$root/(app|center|config|ctl|pkg)/" "${files[@]}" >"$out" 2>&1 || rc=$?
if [ "$rc" != 0 ]; then
  grep -E 'warning:|error:' -A3 "$out" | sed 's/\x1b\[[0-9;]*m//g' >&2 || cat "$out" >&2
  echo "tidy: clang-tidy found faults in ${#files[@]} sources" >&2
  exit 1
fi
echo "tidy: ${#files[@]} sources clean"
