#!/usr/bin/env bash
# Installs what is missing, builds brantix and runs it with etc/config.toml (or the arguments given).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target brantix
if [ $# -eq 0 ]; then set -- -c etc/config.toml; fi
exec build/brantix "$@"
