#!/usr/bin/env bash
# Runs every unit test binary under ThreadSanitizer and fails on any report in
# which our own code makes one of the accesses.
#
#   scripts/tsan-run.sh [BUILD_DIR]     (default build-tsan; configured and built here)
#   scripts/tsan-run.sh --judge DIR     (only judge the reports in DIR, e.g. kept by
#                                        BRANTIX_TSAN_LOGS=DIR on a run)
#
# gRPC, abseil and protobuf come from Debian, built without ThreadSanitizer: the locks inside them
# are invisible to it, and every hand-off through them (and through the gRPC and protobuf code
# their headers put into our objects) reads as a race. Suppressing by library name would also
# hide a race of ours whenever gRPC calls our code. So nothing is suppressed by name; instead
# each report is read here: for every access (and every stack of other kinds of report) the first
# frame that is neither the sanitizer's, the C/C++ runtime's nor generated protobuf code is
# taken, and the report counts when that frame is in our sources. What is left out is counted
# and summed up; what counts is printed whole.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build-tsan
[ "${1:-}" != --judge ] && [ -n "${1:-}" ] && build=$1

# Judges the reports in the files of folder $1 (one report: the lines between two rules of "=").
judge() {
  awk -v root="$root/" -v build="$root/$build/" '
    # A frame of a library built without the sanitizer (gRPC, abseil, protobuf), even a std::
    # template instantiated there: what it does goes through locks the sanitizer cannot see.
    function library(line) {
      return line ~ /\((libgrpc|libgpr|libabsl|libprotobuf|libupb|libaddress_sorting)[^ ]*\.so/
    }
    function runtime(line) {
      if (library(line)) return 0
      return line ~ /libsanitizer|tsan_interceptors|sanitizer_common/ ||
             line ~ /#[0-9]+ (operator new|operator delete|malloc|calloc|realloc|free|memcpy|memmove|memset|memcmp|strlen|strcmp|pthread_[a-z_]+|__libc_[a-z_]+) / ||
             line ~ /#[0-9]+ (std::|__gnu_cxx::|void std::|bool std::)/ ||
             line ~ /\/usr\/include\/c\+\+\// ||
             line ~ /\/generated\/.*\.pb\.(h|cc):/ || line ~ /\.pb\.(h|cc):[0-9]/
    }
    function ours(line) {
      return index(line, root) > 0 && index(line, build) == 0
    }
    function judge(   i, counted, mine, seen) {
      # A data race counts when both accesses are ours (an access whose stack the sanitizer
      # could not restore is not known to be ours); another report when any stack is.
      mine = 0
      seen = 0
      for (i = 1; i <= nstacks; i++) {
        seen++
        if (first[i] != "" && ours(first[i])) mine++
      }
      counted = race ? (seen > 0 && mine == seen) : mine > 0
      if (nlines == 0) return
      if (counted) {
        ourreports++
        for (i = 1; i <= nlines; i++) print text[i]
      } else {
        libreports++
      }
    }
    /^==================$/ { if (inreport) judge(); inreport = !inreport; nlines = 0; nstacks = 0; cur = 0; race = 0; next }
    !inreport { next }
    /WARNING: ThreadSanitizer: data race/ { race = 1 }
    {
      text[++nlines] = $0
      if ($0 ~ /^ +#[0-9]+ /) {
        if (cur > 0 && first[cur] == "" && !runtime($0)) first[cur] = $0
        next
      }
      # Where a thread was made, a block allocated or a mutex created is no access.
      if ($0 ~ /created by|created at|Location is|allocated by/) { cur = 0; next }
      # Each other heading ("Read of size 8 ...:", "Previous write ...:") starts an access,
      # its stack the frames that follow (none when it could not be restored).
      if ($0 ~ /^  [A-Z]/) { nstacks++; first[nstacks] = ""; cur = nstacks }
    }
    END {
      printf "ThreadSanitizer: %d report(s) in our code, %d inside libraries built without it (not counted)\n", ourreports, libreports
      exit ourreports > 0
    }
  ' $(ls "$1"/* 2>/dev/null || echo /dev/null)
}

if [ "${1:-}" = --judge ]; then
  judge "$2"
  exit
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANTIX_SANITIZE=thread \
  ${BRANTIX_WERROR:+-DBRANTIX_WERROR=$BRANTIX_WERROR} >/dev/null
# Every unit test binary the build has (the configuration lists them): a new one runs here too.
mapfile -t tests < <(grep -v '^$' "$build/unit-tests.txt")
targets=()
for t in "${tests[@]}"; do targets+=("$(basename "$t")"); done
cmake --build "$build" --target "${targets[@]}"

if [ -n "${BRANTIX_TSAN_LOGS:-}" ]; then
  logs=$BRANTIX_TSAN_LOGS
  rm -rf "$logs" && mkdir -p "$logs"
else
  logs=$(mktemp -d)
  trap 'rm -rf "$logs"' EXIT
fi
# Left out here (they run in the other tiers): 200 calls at once, which tests capacity, not
# order, and under the sanitizer makes thousands of reports inside gRPC; writing them stalls
# every thread for minutes, and the tests after it then miss bounds meant for slow machines.
# Likewise a watcher that never reads: it takes tens of megabytes of events through gRPC before
# gRPC stops taking them, about a hundred events a second under the sanitizer (the order of the
# watchers' steps is checked here by the other events test).
declare -A skip=([grpcx_test]="-ServerTest.TwoHundredSlowCallsRunAtOnce:EventsTest.AWatcherThatDoesNotReadIsDroppedAndTheOthersKeepUp")
failed=0
for t in "${tests[@]}"; do
  name=$(basename "$t")
  echo "-- $name"
  filter=()
  if [ -n "${skip[$name]:-}" ]; then filter=("--gtest_filter=${skip[$name]}"); fi
  # The tests' own failures decide the status; the reports are judged below.
  if ! (cd "$build" && TSAN_OPTIONS="halt_on_error=0 exitcode=0 history_size=7 second_deadlock_stack=1 log_path=$logs/$name" \
    "./$t" --gtest_brief=1 "${filter[@]}"); then
    failed=1
  fi
done

judge "$logs" || failed=1
exit $failed
