#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the normal build, the
# build with the double-precision (Windows DLL) arithmetic, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the fuzz targets.
# STAGES="normal double asan fuzz" selects stages; any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
stages=${STAGES:-normal double asan fuzz}
jobs=$(nproc)

run_ctest() {
  echo "== ctest in $1"
  (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 900)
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
      bash scripts/fuzz.sh ;;
    *) echo "unknown stage $stage"; exit 2 ;;
  esac
done
echo "test.sh: all stages passed ($stages)"
