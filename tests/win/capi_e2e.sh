#!/usr/bin/env bash
# The C interface on Windows: capi_test.exe, linked against quorvane.dll, under
# Wine against two Linux simulators on COM ports of the prefix (one feeds
# fingers, one never does, for the cancel). Also: the DLL exports exactly the
# functions quorvane.h declares, and the program takes them from the DLL.
# With BUILD_DIR, CMAKE and CC, the SDK as the zip ships it too: its C
# example built from the installed sdk/ folder alone, run beside its DLL.
# usage: capi_e2e.sh CAPI_TEST_EXE SIM QUORVANE_H [BUILD_DIR CMAKE CC]
set -uo pipefail

EXE=$(realpath "$1")
SIM=$(realpath "$2")
HEADER=$3
BUILD=${4:-} CMAKE=${5:-} CC=${6:-}
DLL=$(dirname "$EXE")/quorvane.dll
WINE=${WINE64:-wine64}
: "${WINEPREFIX:?the Wine prefix}"
COM=${QUORVANE_TEST_COM:-com11}
MANUAL_COM=${QUORVANE_TEST_MANUAL_COM:-com12}
OBJDUMP=${OBJDUMP:-x86_64-w64-mingw32-objdump}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-win-capi.XXXXXX")
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    rm -f "$WINEPREFIX/dosdevices/$COM" "$WINEPREFIX/dosdevices/$MANUAL_COM"
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

[[ -f $DLL ]] || fail "no quorvane.dll beside $EXE"
imports=$("$OBJDUMP" -p "$EXE" | grep 'DLL Name:')
grep -q 'DLL Name: quorvane.dll' <<<"$imports" || fail "capi_test.exe does not import quorvane.dll"
declared=$(grep -oE 'QUORVANE_CALL quorvane_[a-z_]+\(' "$HEADER" | sed 's/QUORVANE_CALL //; s/($//' | sort -u)
# The export table's lines: [ordinal] name.
exported=$("$OBJDUMP" -p "$DLL" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[ *[0-9]+\]/ { print $NF }' | sort -u)
[[ $declared == "$exported" ]] || fail "quorvane.dll exports other than quorvane.h declares: $(diff <(echo "$declared") <(echo "$exported"))"
echo "ok: quorvane.dll exports the $(grep -c . <<<"$declared") functions of quorvane.h and nothing else"

# start_sim COM OPTIONS...: a simulator whose pty is COM.
start_sim() {
    local com=$1
    shift
    "$SIM" --capacity 500 --place-delay 100 --lift-delay 50 "$@" >"$WORK/$com.out" 2>"$WORK/$com.err" &
    PIDS+=($!)
    local pty=
    for ((i = 0; i < 300; i++)); do
        pty=$(head -n1 "$WORK/$com.out" 2>/dev/null)
        [[ -n $pty ]] && break
        sleep 0.1
    done
    [[ -n $pty ]] || fail "quorvane-sim printed no pseudo-terminal: $(cat "$WORK/$com.err")"
    ln -sfn "$pty" "$WINEPREFIX/dosdevices/$com"
}
start_sim "$COM"
start_sim "$MANUAL_COM" --manual

cd "$WORK" || exit 1
timeout -k 5 180 "$WINE" "$EXE" "${COM^^}" "${MANUAL_COM^^}" >"$WORK/out" 2>&1 </dev/null
rc=$?
tr -d '\r' <"$WORK/out"
[[ $rc == 0 ]] || fail "capi_test.exe exited $rc"

[[ -n $BUILD ]] || exit 0
"$CMAKE" --install "$BUILD" --component sdk --prefix "$WORK/zip" >/dev/null || fail "installing the sdk component"
SDK=$WORK/zip/sdk
"$CC" -std=c11 -Wall -Wextra -Werror -I "$SDK/include" -o "$SDK/enroll_verify.exe" "$SDK/examples/c/enroll_verify.c" \
    "$SDK/quorvane.lib" || fail "the SDK's C example does not build from the SDK alone"
# A fresh module: slot 7 above holds this finger already.
start_sim "$COM"
(cd "$SDK" && timeout -k 5 120 "$WINE" ./enroll_verify.exe "${COM^^}" 3 >"$WORK/sdk.out" 2>&1 </dev/null)
rc=$?
OUT=$(tr -d '\r' <"$WORK/sdk.out")
[[ $rc == 0 && $OUT == *"slot 3: verified"* && $OUT == *"slot 3: template of "* ]] ||
    fail "the SDK's C example exited $rc: $OUT"
echo "ok: the SDK's C example, built from its folder, enrolls, verifies and reads a template through its quorvane.dll"
