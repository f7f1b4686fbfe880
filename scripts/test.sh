#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings are errors) and runs every test: the
# layering check, the unit and real-binary suite, clang-tidy on the shipped sources, the
# real-binary tests on a host that says 128 processors, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the libraries with threads under ThreadSanitizer, a bounded run of
# each fuzzer, the Debian package (built, lintian, installed, purged) and the tier on a real
# libvirt host, run with the installed agent. Each tier says when it starts and how long it took;
# a summary closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."

summary=()
run_start=$(date +%s)
# tier NAME COMMAND...: runs one tier, timed; a failing tier ends the run (after the summary).
tier() {
  local name=$1
  shift
  local start
  start=$(date +%s)
  echo "== $name"
  local rc=0
  "$@" || rc=$?
  if [ "$rc" = 0 ]; then
    summary+=("passed  $(printf '%5ds' $(( $(date +%s) - start )))  $name")
    echo "-- $name: passed in $(( $(date +%s) - start ))s"
  elif [ "$rc" = 77 ]; then  # the tier cannot run here, and has said why
    summary+=("skipped $(printf '%5ds' $(( $(date +%s) - start )))  $name")
    echo "-- $name: skipped"
  else
    summary+=("FAILED  $(printf '%5ds' $(( $(date +%s) - start )))  $name")
    echo "-- $name: FAILED (status $rc) after $(( $(date +%s) - start ))s"
    report
    exit "$rc"
  fi
}
skipped() {
  summary+=("skipped          $1: $2")
  echo "== $1: skipped ($2)"
}
report() {
  echo
  echo "== summary ($(( $(date +%s) - run_start ))s in all)"
  printf '   %s\n' "${summary[@]}"
}

# A tier runs as the left side of `||`, where bash ignores `set -e`: each step is chained, so
# that a failed build ends its tier instead of running the tests of what did not build.
build_and_test() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANTIX_WERROR=ON >/dev/null &&
    scripts/check-layers.sh build &&
    cmake --build build &&
    (cd build && ctest --output-on-failure -j2)
}
# Every test of the real binary again, each agent on a host that says 128 processors and 1 TiB
# (made up in the agent's private mount namespace: what the C library and gRPC count).
big_host() {
  (cd build && BRANTIX_TEST_HOST=128:1024 ctest --output-on-failure -j2 -L binary)
}
sanitized() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRANTIX_SANITIZE=address,undefined \
    -DBRANTIX_WERROR=ON >/dev/null &&
    cmake --build build-asan &&
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2)
}

tier "dependencies" scripts/install-deps.sh
tier "build and test" build_and_test
tier "clang-tidy" scripts/tidy.sh build
tier "real binary on a 128-processor, 1 TiB host" big_host
tier "AddressSanitizer + UndefinedBehaviorSanitizer" sanitized
tier "ThreadSanitizer" env BRANTIX_WERROR=ON scripts/tsan-run.sh build-tsan
if [ -x fuzz/run.sh ]; then
  tier "fuzzers" fuzz/run.sh
fi

# On a throwaway machine (CI sets CI=true; BRANTIX_PACKAGE_TIER=1 asks for it elsewhere) the
# package is built, checked and installed, the real-hypervisor tier runs the installed agent with
# the installed configuration as its base, and the package is purged again whatever the outcome.
# Elsewhere the host's packages are left alone and the tier runs the agent of the build tree.
if [ "${CI:-}" = true ] || [ "${BRANTIX_PACKAGE_TIER:-0}" = 1 ]; then
  # Set first: an install that fails half-way is purged too.
  trap 'tests/package/run.sh purge >/dev/null 2>&1 || true' EXIT
  tier "package" tests/package/run.sh install
  tier "real hypervisor (installed agent)" env BRANTIX_AGENT_BINARY=/usr/bin/brantix \
    BRANTIX_AGENT_CONFIG=/etc/brantix/config.toml tests/hypervisor/run.sh build
  trap - EXIT
  tier "package purge" tests/package/run.sh purge
else
  skipped "package" "built and checked only on a throwaway machine (CI=true or BRANTIX_PACKAGE_TIER=1)"
  tier "real hypervisor" tests/hypervisor/run.sh build
fi
report
