#!/usr/bin/env bash
# scripts/demo.sh as a user meets it, without a display and without building:
# the simulator serves a USB drive that the dialog is pointed at, and a
# SIGTERM or SIGHUP to the script ends the dialog and the simulator with it.
#
#     test_demo_script.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
SOURCE=$1
BUILD=$2
APP=$(readlink -f "$BUILD/src/app/quorvane")
SIM=$(readlink -f "$BUILD/src/sim/quorvane-sim")

TMP=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo-test.XXXXXX")
DEMO_PID=""
APP_PID=""
SIM_PID=""
# Ends whatever this test started and is still running.
reap() {
    local pid
    for pid in $DEMO_PID $APP_PID $SIM_PID; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    [ -n "$DEMO_PID" ] && wait "$DEMO_PID" 2>/dev/null
    DEMO_PID=""
    APP_PID=""
    SIM_PID=""
}
trap 'reap; rm -rf "$TMP"' EXIT

FAILED=0
fail() {
    echo "FAIL ($SIGNAL): $*" >&2
    FAILED=1
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

# The demo's child running PROGRAM, once there is one.
child_running() {
    local stat line rest pid ppid
    for stat in /proc/[0-9]*/stat; do
        # "pid (comm) state ppid ...": the name may hold blanks, so read after ")".
        { read -r line <"$stat"; } 2>/dev/null || continue
        pid=${line%% *}
        rest=${line##*) }
        rest=${rest#* }
        ppid=${rest%% *}
        [ "$ppid" = "$DEMO_PID" ] || continue
        [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$1" ] && { echo "$pid"; return 0; }
    done
    return 1
}

for SIGNAL in TERM HUP; do
    RUN="$TMP/$SIGNAL"
    mkdir -m 700 -p "$RUN/runtime" "$RUN/tmp"
    # Private lock, adverts, settings and work folder: a demo or test running
    # beside this one is neither seen nor disturbed.
    XDG_RUNTIME_DIR="$RUN/runtime" TMPDIR="$RUN/tmp" XDG_CONFIG_HOME="$RUN/config" QT_QPA_PLATFORM=offscreen \
        QUORVANE_DEMO_BUILD_DIR="$BUILD" \
        bash "$SOURCE/scripts/demo.sh" </dev/null >"$TMP/demo.out" 2>"$TMP/demo.err" &
    DEMO_PID=$!

    for _ in $(seq 600); do
        [ -z "$SIM_PID" ] && SIM_PID=$(child_running "$SIM")
        [ -z "$APP_PID" ] && APP_PID=$(child_running "$APP")
        [ -n "$SIM_PID" ] && [ -n "$APP_PID" ] && break
        alive "$DEMO_PID" || break
        sleep 0.1
    done
    if [ -z "$SIM_PID" ] || [ -z "$APP_PID" ]; then
        fail "the demo did not start the simulator and the dialog"
        reap
        continue
    fi

    # USB mode works in the demo: the simulator serves a drive, and the
    # dialog is told where it is.
    SOCKET=$(tr '\0' '\n' <"/proc/$SIM_PID/cmdline" | sed -n '/^--usb-socket$/{n;p}')
    if [ -z "$SOCKET" ]; then
        fail "the simulator has no USB drive"
    else
        for _ in $(seq 100); do [ -S "$SOCKET" ] && break; sleep 0.1; done
        [ -S "$SOCKET" ] || fail "no socket at $SOCKET"
        tr '\0' '\n' <"/proc/$APP_PID/environ" | grep -qxF "QUORVANE_VIRTUAL_USB=$SOCKET" ||
            fail "the dialog is not pointed at $SOCKET"
    fi

    kill "-$SIGNAL" "$DEMO_PID"
    for _ in $(seq 300); do
        alive "$DEMO_PID" || alive "$APP_PID" || alive "$SIM_PID" || break
        sleep 0.1
    done
    alive "$DEMO_PID" && fail "the script still runs 30 s after SIG$SIGNAL"
    alive "$APP_PID" && fail "the dialog still runs 30 s after SIG$SIGNAL"
    alive "$SIM_PID" && fail "the simulator still runs 30 s after SIG$SIGNAL"
    reap
    [ -z "$(ls -A "$RUN/tmp")" ] || fail "the demo left its work folder behind: $(ls -A "$RUN/tmp")"
    [ "$FAILED" = 0 ] || sed 's/^/    demo.sh: /' "$TMP/demo.err" >&2
done
exit "$FAILED"
