#!/usr/bin/env bash
# Builds Pellorin and starts it against the instrument emulator, which
# plays a sampler at the far end of a pseudo-terminal: it dumps a patch
# bank every few seconds (try R), answers Sample Dump requests (H 2, then
# R), and acknowledges what it receives (try S with any .syx file).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build
log=$(mktemp /tmp/pellorin-emu.XXXXXX.log)
coproc EMU { exec build/tools/pellorin-emu --role demo "$@" 2>"$log"; }
emu_pid=$EMU_PID
trap 'kill "$emu_pid" 2>/dev/null || true' EXIT
read -r port <&"${EMU[0]}"
echo "Instrument emulator on $port (its log: $log)"
status=0
build/pellorin "/D$port" || status=$?
exit "$status"
