#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ with clang (installing clang
# and libclang-rt-14-dev first if they are missing) and runs each target
# for the given number of seconds, default 60, starting from its committed
# corpus in fuzz/corpus/<target>/. Inputs that reach new code, and any that
# crash or break a property, are left in fuzz/corpus-new/<target>/, the
# run's output in fuzz/corpus-new/<target>.log. Exits 1 if any target
# found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2; exit 2 ;;
esac

scripts/deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPELLORIN_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C build-fuzz fuzzers >/dev/null || ninja -C build-fuzz fuzzers

found=0
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  new=fuzz/corpus-new/$target
  log=fuzz/corpus-new/$target.log
  mkdir -p "$new"
  # The first directory takes the new inputs; the committed corpus is only
  # read. The program's own messages on standard output are dropped
  # (-close_fd_mask=1); libFuzzer reports on standard error.
  if build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -close_fd_mask=1 \
      -print_final_stats=1 -artifact_prefix="$new/" "$new" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target: ${runs:-?} runs in ${seconds}s, nothing found" >&2
  else
    found=1
    echo "$target: FOUND something, see $log and $new/" >&2
    grep -E 'PROPERTY FAILED|ERROR: |SUMMARY|Test unit written' "$log" >&2 || tail -n 20 "$log" >&2
  fi
done
exit "$found"
