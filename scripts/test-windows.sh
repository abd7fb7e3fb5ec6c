#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64 and runs their tests under Wine
# against the Linux quorvane-sim: the core's tests, the CLI and the simulator,
# the dialog and the installer, each a CTest entry of the windows preset. One
# virtual display, one wineserver and one private prefix
# (build/windows/wineprefix) serve the whole run.
# QUORVANE_WINAPP_SHOTS=DIR retakes the Windows dialog's screenshots there.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}

# The peer of the Windows tests is the Linux simulator.
LINUX_SIM=$PWD/build/release/src/sim/quorvane-sim
if [[ ! -x $LINUX_SIM ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$JOBS" --target quorvane-sim
fi

echo "== windows: configure and build" >&2
cmake --preset windows -DQUORVANE_LINUX_SIM="$LINUX_SIM" >/dev/null
cmake --build --preset windows -j "$JOBS"
(cd build/windows && cpack -G ZIP >/dev/null)
ZIP=$(ls build/windows/package/quorvane-*-windows-x64.zip)
echo "$ZIP" >&2
# One copy of each program, the demo script, the README and the licences, all at the top;
# the web service's page and client in js/.
# The SDK in its own folder.
listed=$(cmake -E tar tf "$ZIP" | sed 's|^[^/]*/||' | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')
if [[ $listed != "LICENSE.txt README.md THIRD-PARTY.txt js/demo.html js/quorvane.js quorvane-cli.exe quorvane-demo.cmd quorvane-serve.exe quorvane-sim.exe quorvane.exe sdk/README.md sdk/examples/c/enroll_verify.c sdk/examples/csharp/EnrollVerify.cs sdk/examples/csharp/Quorvane.cs sdk/include/quorvane/quorvane.h sdk/quorvane.def sdk/quorvane.dll sdk/quorvane.lib " ]]; then
    echo "FAIL: the zip holds: $listed" >&2
    exit 1
fi

echo "== windows: tests under Wine" >&2
bash scripts/ctest-flaky.sh --preset windows -j "$JOBS" --timeout 600
