#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64 and runs their tests under Wine
# against the Linux quorvane-sim. One wineserver and one private prefix
# (build/windows/wineprefix) serve the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}
export PATH=/usr/lib/wine:$PATH
export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="

# The peer of the Windows tests is the Linux simulator.
if [[ ! -x build/release/src/sim/quorvane-sim ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$JOBS" --target quorvane-sim
fi

echo "== windows: configure and build" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$JOBS"
(cd build/windows && cpack -G ZIP >/dev/null)
ZIP=$(ls build/windows/package/quorvane-*-windows-x64.zip)
echo "$ZIP" >&2
# One copy of each program, the demo script and the README, all at the top.
listed=$(cmake -E tar tf "$ZIP" | sed 's|^[^/]*/||' | grep -v '/$' | grep -v '^LICENSE\|^COPYING' | sort | tr '\n' ' ')
if [[ $listed != "README.md quorvane-cli.exe quorvane-demo.cmd quorvane-sim.exe quorvane.exe " ]]; then
    echo "FAIL: the zip holds: $listed" >&2
    exit 1
fi

# One server for the whole run; the prefix is made by the first test.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be running already
trap 'wineserver -k 2>/dev/null || true' EXIT

echo "== windows: tests under Wine" >&2
ctest --preset windows -j "$JOBS" --timeout 600 --repeat until-pass:2

# The native dialog and the installer, on a virtual display of their own.
echo "== windows: the dialog and the installer under Wine" >&2
bash scripts/test-winapp.sh
