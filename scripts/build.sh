#!/usr/bin/env bash
# Builds Pellorin into build/ (or the directory given), installing missing
# packages first. Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir" >/dev/null || ninja -C "$dir"
