#!/usr/bin/env bash
# Builds Pellorin (into build/, or the directory given) and runs every
# benchmark: the real binary against the instrument emulator on
# pseudo-terminals, each figure beside a limit measured in the same run.
# The table replaces what stands between the bench markers in README.md.
# Extra arguments go to the benchmark program (e.g. --runs 3, or names).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# The benchmarks drive the program through the test rig, so testing must be on.
scripts/build.sh "$dir" -DBUILD_TESTING=ON

table=$(mktemp /tmp/pellorin-bench.XXXXXX.md)
trap 'rm -f "$table" "$table.readme"' EXIT
"$dir/bench/pellorin-bench" --markdown "$table" "$@"

grep -q '^<!-- bench:begin -->$' README.md && grep -q '^<!-- bench:end -->$' README.md || {
  echo "README.md has no <!-- bench:begin --> / <!-- bench:end --> markers; the table is in $table" >&2
  trap - EXIT
  exit 1
}
awk -v table="$table" '
  /^<!-- bench:end -->$/ { skipping = 0 }
  !skipping { print }
  /^<!-- bench:begin -->$/ { while ((getline line < table) > 0) print line; skipping = 1 }
' README.md >"$table.readme"
cat "$table.readme" >README.md
echo "README.md: table updated"
