#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and real-binary suite,
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded run of each
# fuzzer, the Debian package (built, lintian, installed, purged) and the tier on a real libvirt
# host, run with the installed agent.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
(cd build && ctest --output-on-failure -j2)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRANTIX_SANITIZE=address,undefined >/dev/null
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2)

if [ -x fuzz/run.sh ]; then
  echo "== fuzzers"
  fuzz/run.sh
fi

# The package is built, checked and installed on this throwaway machine; the real-hypervisor tier
# then runs the installed agent with the installed configuration as its base, and the package is
# purged again whatever the outcome.
echo "== package"
tests/package/run.sh install
trap 'tests/package/run.sh purge >/dev/null 2>&1 || true' EXIT

echo "== real hypervisor"
BRANTIX_AGENT_BINARY=/usr/bin/brantix BRANTIX_AGENT_CONFIG=/etc/brantix/config.toml \
  tests/hypervisor/run.sh build

trap - EXIT
tests/package/run.sh purge
