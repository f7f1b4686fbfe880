#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings are errors) and runs every test: the
# layering check, the unit and real-binary suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the libraries with threads under ThreadSanitizer, a bounded run of
# each fuzzer, the Debian package (built, lintian, installed, purged) and the tier on a real
# libvirt host, run with the installed agent.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANTIX_WERROR=ON >/dev/null
scripts/check-layers.sh build
cmake --build build
(cd build && ctest --output-on-failure -j2)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRANTIX_SANITIZE=address,undefined \
  -DBRANTIX_WERROR=ON >/dev/null
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2)

echo "== ThreadSanitizer"
BRANTIX_WERROR=ON scripts/tsan-run.sh build-tsan

if [ -x fuzz/run.sh ]; then
  echo "== fuzzers"
  fuzz/run.sh
fi

# On a throwaway machine (CI sets CI=true; BRANTIX_PACKAGE_TIER=1 asks for it elsewhere) the
# package is built, checked and installed, the real-hypervisor tier runs the installed agent with
# the installed configuration as its base, and the package is purged again whatever the outcome.
# Elsewhere the host's packages are left alone and the tier runs the agent of the build tree.
if [ "${CI:-}" = true ] || [ "${BRANTIX_PACKAGE_TIER:-0}" = 1 ]; then
  echo "== package"
  tests/package/run.sh install
  trap 'tests/package/run.sh purge >/dev/null 2>&1 || true' EXIT
  echo "== real hypervisor (installed agent)"
  BRANTIX_AGENT_BINARY=/usr/bin/brantix BRANTIX_AGENT_CONFIG=/etc/brantix/config.toml \
    tests/hypervisor/run.sh build
  trap - EXIT
  tests/package/run.sh purge
else
  echo "== package: built and checked only on a throwaway machine (CI=true or BRANTIX_PACKAGE_TIER=1)"
  echo "== real hypervisor"
  tests/hypervisor/run.sh build
fi
