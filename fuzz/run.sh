#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer + AddressSanitizer) and runs each for a bounded time.
# FUZZ_SECONDS sets the time per fuzzer (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANTIX_FUZZ=ON -DBRANTIX_TESTS=OFF >/dev/null
cmake --build build-fuzz --target domain_xml_fuzz sshd_config_fuzz qemu_img_fuzz qcow2_header_fuzz
for target in domain_xml sshd_config qemu_img qcow2_header; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  cp fuzz/seeds/$target/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $target for ${seconds}s"
  build-fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -max_len=131072 -print_final_stats=1 \
    "$corpus" 2>build-fuzz/$target.log || { tail -50 build-fuzz/$target.log; exit 1; }
  grep -E 'stat::number_of_executed_units' build-fuzz/$target.log || true
done
