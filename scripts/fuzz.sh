#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer (with leak
# checking) and UndefinedBehaviorSanitizer into build-fuzz/ (or
# $FUZZ_BUILD_DIR), then runs each for $FUZZ_SECONDS seconds (default 60)
# from a copy of the committed seed corpus. Any crash, leak, timeout, memory
# blow-up or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=(fuzz_frangi fuzz_smooth)

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVASCULON_SANITIZE=ON -DVASCULON_BUILD_FUZZ=ON -DVASCULON_BUILD_TESTS=OFF \
  -DVASCULON_BUILD_EXAMPLES=OFF -DVASCULON_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# An allocation the sanitizer cannot serve returns null, as it would for a
# host: clang sizes an impossible `new (std::nothrow) T[n]` (a negative slice
# count beside a zero extent) as SIZE_MAX instead of throwing, and the
# library must then report exhausted memory.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log="$build/$target.log"
  echo "== fuzz $target for ${seconds}s ($(ls fuzz/corpus/"$target" | wc -l) seeds)"
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$build/$target-" "$corpus" >"$log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    echo "fuzz $target: ${runs:-?} executions, no failure ($(ls "$corpus" | wc -l) corpus entries)"
  else
    echo "fuzz $target FAILED; the end of its log ($log):"
    tail -n 60 "$log"
    status=1
  fi
done
exit $status
