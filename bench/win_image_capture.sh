#!/usr/bin/env bash
# Image capture 256 x 360 at 921,600 baud by quorvane-cli.exe under Wine,
# against quorvane-sim pacing its bytes: host elapsed time / wire time.
# The cost of starting the program and connecting is taken out by timing a
# bare connection test the same way. Not a test: prints the figures.
# usage: bench/win_image_capture.sh [RUNS]   (after scripts/test-windows.sh built things)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
CLI=$PWD/build/windows/src/cli/quorvane-cli.exe
. scripts/wine-env.sh
# The Linux simulator the windows build was configured with.
SIM=$(sed -n 's/^QUORVANE_LINUX_SIM:FILEPATH=//p' build/windows/CMakeCache.txt)
wineserver -p </dev/null >/dev/null 2>&1 || true

WORK=$(mktemp -d)
exec {SIM_OUT}< <(exec "$SIM" --pace --place-delay 0 --lift-delay 0 2>/dev/null & echo "pid=$!"; wait)
read -r line <&"$SIM_OUT"
SIM_PID=${line#pid=}
trap 'kill $SIM_PID 2>/dev/null; rm -rf "$WORK"' EXIT
read -r PTY <&"$SIM_OUT"
ln -sfn "$PTY" "$WINEPREFIX/dosdevices/com8"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
elapsed() {
    local t0 t1
    t0=$(date +%s.%N)
    wine64 "$CLI" -p COM8 -b 921600 -q "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}

wine64 "$CLI" -p COM8 -b 921600 -q test >/dev/null 2>&1  # warm up
BASE=$(for _ in $(seq "$RUNS"); do elapsed test; done | median)
CAPT=$(for _ in $(seq "$RUNS"); do elapsed image capture -o "$WORK/f.bmp"; done | median)
# Module to host beyond the connection test: the capture's answer, the upload's
# answer, and 92,160 pixels in 496-byte packets with 14 bytes of frame each.
BYTES=$((26 + 26 + 256 * 360 + 14 * ((256 * 360 + 495) / 496)))
WIRE=$(echo "$BYTES * 10 / 921600" | bc -l)
printf 'connection test: %.3f s, capture: %.3f s, capture alone: %.3f s, wire: %.3f s, elapsed/wire: %.3f\n' \
    "$BASE" "$CAPT" "$(echo "$CAPT - $BASE" | bc -l)" "$WIRE" "$(echo "($CAPT - $BASE) / $WIRE" | bc -l)"
