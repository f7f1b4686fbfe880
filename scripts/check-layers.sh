#!/usr/bin/env bash
# Fails when a dependency runs up the layers:
#
#   main.cpp -> app -> center/* -> pkg/* -> pkg/sys      (config: beside center, used by app)
#
# Within pkg/: pkg/grpcx (the RPC plumbing) stands on pkg/calls (the control calls' policy,
# which knows no server) and pkg/net (the acceptor and the probe); those two use only pkg/sys,
# and pkg/net the logger too.
#
# Checked twice: the #include lines of every source, and the link graph CMake knows (targets
# made by brantix_library and brantix_proto belong to their folder). Shipped code never reaches
# testing/, and the two halves of center never reach each other.
#
#   scripts/check-layers.sh [BUILD_DIR]    (BUILD_DIR: a configured build tree; default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# forbidden FROM TO: whether a file or target in folder FROM may not use folder TO.
forbidden() {
  local from=$1 to=$2
  [ "$from" = "$to" ] && return 1
  case "$from" in
    testing) return 1 ;;
    pkg/sys*) case "$to" in pkg/sys*) return 1 ;; *) return 0 ;; esac ;;
    pkg/calls*) case "$to" in pkg/sys*) return 1 ;; *) return 0 ;; esac ;;
    pkg/net*) case "$to" in pkg/sys* | pkg/logx*) return 1 ;; *) return 0 ;; esac ;;
    pkg/*) case "$to" in pkg/*) return 1 ;; *) return 0 ;; esac ;;
    center/control*) case "$to" in pkg/*) return 1 ;; *) return 0 ;; esac ;;
    center/reporter*) case "$to" in pkg/*) return 1 ;; *) return 0 ;; esac ;;
    config*) case "$to" in pkg/*) return 1 ;; *) return 0 ;; esac ;;
    ctl*) case "$to" in pkg/* | config*) return 1 ;; *) return 0 ;; esac ;;
    app*) case "$to" in pkg/* | center/* | config*) return 1 ;; *) return 0 ;; esac ;;
    main) case "$to" in pkg/* | center/* | config* | app*) return 1 ;; *) return 0 ;; esac ;;
  esac
  return 1
}

# The layer folder of a repository path: pkg/NAME, center/NAME, or the first component.
folder() {
  case "$1" in
    pkg/* | center/*) echo "$1" | cut -d/ -f1-2 ;;
    main.cpp) echo main ;;
    *) echo "${1%%/*}" ;;
  esac
}

up=0
report() {
  echo "up: $1"
  up=$((up + 1))
}

# 1. #include lines. Tests may also include testing/.
while IFS= read -r file; do
  [ -f "$file" ] || continue
  from=$(folder "$file")
  while IFS= read -r inc; do
    case "$inc" in pkg/* | center/* | app/* | config/* | ctl/* | testing/*) ;; *) continue ;; esac
    to=$(folder "$inc")
    case "$to:$file" in testing:*_test.cpp | testing:*_test.h) continue ;; esac
    if forbidden "$from" "$to"; then report "$file includes $inc"; fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -co --exclude-standard 'main.cpp' 'app/*' 'center/*' 'config/*' 'ctl/*' 'pkg/*' 'testing/*' |
  grep -E '\.(h|cpp)$')

# 2. The link graph.
if [ -f "$build/CMakeCache.txt" ]; then
  declare -A dir_of
  while IFS=: read -r cmakelists name; do
    dir_of[$name]=$(folder "$(dirname "$cmakelists")/x")
  done < <(git ls-files -co --exclude-standard '*CMakeLists.txt' | xargs grep -oE '^(brantix_library|brantix_proto|add_library)\([a-z_0-9]+' |
    sed 's/:[a-z_]*(/:/')
  for name in "${!dir_of[@]}"; do dir_of[$name]=${dir_of[$name]%/x}; done
  dot=$(mktemp -d)
  trap 'rm -rf "$dot"' EXIT
  cmake --graphviz="$dot/deps.dot" "$build" >/dev/null
  while read -r from_t to_t; do
    from=${dir_of[$from_t]:-}
    to=${dir_of[$to_t]:-}
    [ -n "$from" ] && [ -n "$to" ] || continue
    if forbidden "$from" "$to"; then report "target $from_t ($from) links $to_t ($to)"; fi
  done < <(sed -n 's|.*// \([^ ]*\) -> \([^ ]*\)$|\1 \2|p' "$dot/deps.dot" | sort -u)
  [ "$(sed -n 's|.*// \([^ ]*\) -> \([^ ]*\)$|\1 \2|p' "$dot/deps.dot" | wc -l)" -gt 0 ] ||
    { echo "no link edges found in CMake's graph" >&2; exit 2; }
else
  echo "no configured build tree at $build: link graph not checked" >&2
  exit 2
fi

if [ "$up" -gt 0 ]; then
  echo "$up dependencies run up the layers"
  exit 1
fi
echo "layers: no dependency runs up"
