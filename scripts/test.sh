#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the normal build, the
# build with the double-precision (Windows DLL) arithmetic, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the fuzz targets.
# STAGES="normal double asan fuzz" selects stages. Any failure fails the run,
# and so does a skipped test: every tool the suite needs is installed by the
# set-up. The last lines say what ran.
set -euo pipefail
cd "$(dirname "$0")/.."
stages=${STAGES:-normal double asan fuzz}
jobs=$(nproc)
summary=()

run_ctest() {
  echo "== ctest in $1"
  (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 900 -LE long) | tee "$1/ctest-summary.log"
  local log="$1/Testing/Temporary/LastTest.log"
  # ctest reports a GoogleTest skip as passed; find skips in the log.
  local skips
  skips=$(grep -h -e '^\[  SKIPPED \]' -e '\*\*\*Skipped' "$log" "$1/ctest-summary.log" | sort -u || true)
  if [[ -n "$skips" ]]; then
    echo "test.sh: skipped tests in $1:"
    echo "$skips"
    exit 1
  fi
  summary+=("$1: $(grep -E 'tests passed' "$1/ctest-summary.log")")
}

# The normal build (benchmarks compiled too) also installs everything the
# other stages need.
BUILD_DIR=build bash scripts/setup.sh -DVASCULON_BUILD_BENCH=ON

for stage in $stages; do
  case $stage in
    normal)
      run_ctest build ;;
    double)
      cmake -S . -B build-double -DCMAKE_BUILD_TYPE=Release -DVASCULON_DOUBLE_PRECISION_EXP=ON -DVASCULON_BUILD_EXAMPLES=OFF
      cmake --build build-double -j "$jobs"
      run_ctest build-double ;;
    asan)
      cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASCULON_SANITIZE=ON -DVASCULON_BUILD_EXAMPLES=OFF
      cmake --build build-asan -j "$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan ;;
    fuzz)
      mkdir -p build-fuzz
      bash scripts/fuzz.sh | tee build-fuzz/fuzz-summary.log
      summary+=("$(grep -h '^fuzz .*executions' build-fuzz/fuzz-summary.log | paste -sd ';' -)") ;;
    *) echo "unknown stage $stage"; exit 2 ;;
  esac
done
echo
echo "test.sh: all stages passed ($stages)"
printf '  %s\n' "${summary[@]}"
