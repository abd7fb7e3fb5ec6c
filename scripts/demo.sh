#!/usr/bin/env bash
# Builds Quorvane and starts the dialog on a simulated module: quorvane-sim
# runs in the background (a finger lands by itself whenever the tool asks for
# one), serving both a serial port and a virtual USB drive, and the dialog
# opens with the simulator's port already chosen. Closing the dialog stops the
# simulator; so does stopping the script (Ctrl-C, SIGTERM, a closed terminal).
#
# QUORVANE_DEMO_BUILD_DIR: use the programs of this build as they are, without
# setting up or building anything (default: set up and build build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${QUORVANE_DEMO_BUILD_DIR:-}" ]; then
    BUILD=$QUORVANE_DEMO_BUILD_DIR
else
    bash scripts/setup.sh
    cmake --preset release
    cmake --build --preset release
    BUILD=build/release
fi

# A platform chosen explicitly (vnc, offscreen ...) needs no display.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat <<'TEXT'
The demo opens a window, and this session has no display ($DISPLAY and
$WAYLAND_DISPLAY are unset).

Everything is built; run it on a virtual X display instead:

    xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/demo.sh

The window is then drawn where nobody sees it. To see and use it from another
machine, let Qt serve it over VNC and point a VNC viewer at port 5900 here:

    QT_QPA_PLATFORM=vnc:size=1280x1024 bash scripts/demo.sh
TEXT
    exit 0
fi

SIM="$BUILD/src/sim/quorvane-sim"
APP="$BUILD/src/app/quorvane"

# A folder of the user's own for the drive's socket (the per-user runtime
# folder when there is one): a socket in a shared place could be someone else's.
WORK=$(mktemp -d "${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/quorvane-demo.XXXXXX")
SIM_PID=""
APP_PID=""
stop() {
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop "$APP_PID"
    stop "$SIM_PID"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The simulator prints its serial device on the first line of its output.
"$SIM" --usb-socket "$WORK/usb.sock" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
PORT=""
for _ in $(seq 100); do
    PORT=$(head -n 1 "$WORK/sim.out" 2>/dev/null || true)
    [ -n "$PORT" ] && break
    if ! kill -0 "$SIM_PID" 2>/dev/null; then
        echo "demo: quorvane-sim did not start:" >&2
        cat "$WORK/sim.err" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$PORT" ]; then
    echo "demo: quorvane-sim did not report its port" >&2
    exit 1
fi
echo "demo: simulated module on $PORT and as a USB drive; press Connect (打开设备) in the dialog." >&2
# The dialog's USB mode finds the simulator's drive through this.
export QUORVANE_VIRTUAL_USB="$WORK/usb.sock"
# In the background, so that a signal to the script is handled at once (bash
# runs its traps only after a foreground child has ended) and ends both.
"$APP" --port "$PORT" &
APP_PID=$!
STATUS=0
wait "$APP_PID" || STATUS=$?
APP_PID=""
exit "$STATUS"
