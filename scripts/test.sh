#!/usr/bin/env bash
# Builds Pellorin and runs every test: the plain build, then the whole suite
# again under ThreadSanitizer and under AddressSanitizer with
# UndefinedBehaviorSanitizer. Any sanitizer report fails the run.
# PELLORIN_TEST_BUILDS="plain" (or "plain thread") runs fewer builds.
set -euo pipefail
cd "$(dirname "$0")/.."

builds=${PELLORIN_TEST_BUILDS:-plain thread address}
# Most tests wait on a pseudo-terminal or on a time-out, not on the CPU:
# run several per core.
cores=$(nproc)
jobs=$(( cores * 2 > 16 ? cores * 2 : 16 ))

# A report stops the process at once, so the test that ran it fails.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"

costs=""
for kind in $builds; do
  case "$kind" in
    plain) dir=build; flags=() ;;
    thread|address) dir=build-$kind; flags=(-DPELLORIN_SANITIZE="$kind") ;;
    *) echo "unknown build: $kind" >&2; exit 2 ;;
  esac
  echo "== $kind build ($dir)"
  scripts/build.sh "$dir" "${flags[@]}"
  # ctest starts the tests that took longest last time first, so that the
  # 30-second time-outs do not end the run alone: a fresh build takes the
  # times of the build before it.
  mkdir -p "$dir/Testing/Temporary"
  if [ -n "$costs" ] && [ ! -s "$dir/Testing/Temporary/CTestCostData.txt" ]; then
    cp "$costs" "$dir/Testing/Temporary/CTestCostData.txt"
  fi
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
  costs=$dir/Testing/Temporary/CTestCostData.txt
done
