#!/usr/bin/env bash
# Runs the CSerial tests under Wine with a silent simulator's pty as COM6.
# usage: serial_peer.sh SERIAL_TESTS_EXE SIM
set -uo pipefail
: "${WINEPREFIX:?}"
COM=${QUORVANE_TEST_COM:-com6}
exec {SIM_OUT}< <(exec "$2" --silent 2>/dev/null & echo "pid=$!"; wait)
read -r -t 20 line <&"$SIM_OUT"
SIM_PID=${line#pid=}
trap 'kill "$SIM_PID" 2>/dev/null' EXIT
read -r -t 20 PTY <&"$SIM_OUT" || { echo "simulator did not start"; exit 1; }
ln -sfn "$PTY" "$WINEPREFIX/dosdevices/$COM"
QUORVANE_TEST_PORT=${COM^^} "${WINE64:-wine64}" "$1"
