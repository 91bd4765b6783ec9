#!/usr/bin/env bash
# Soak runs: the handshaked soak tests (a send and a receive each under the
# Roland and the Sample Dump handshake, with the fixed fault plan) with
# 10,000 messages each, or PELLORIN_SOAK_MESSAGES. Builds into build/ first;
# extra arguments go to the test binary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build
export PELLORIN_SOAK_MESSAGES=${PELLORIN_SOAK_MESSAGES:-10000}
exec build/tests/pellorin_tests --gtest_filter='SoakE2E/*' "$@"
