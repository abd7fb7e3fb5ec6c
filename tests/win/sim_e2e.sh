#!/usr/bin/env bash
# quorvane-sim.exe under Wine: its virtual drive and its control channel on
# loopback TCP, reached by quorvane-cli.exe and by `quorvane-sim.exe ctl`;
# Ctrl-C ends it cleanly.
# usage: sim_e2e.sh SIM_EXE CLI_EXE
set -uo pipefail

SIM=$(realpath "$1")
CLI=$(realpath "$2")
WINE=${WINE64:-wine64}
: "${WINEPREFIX:?the Wine prefix}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-win-sim.XXXXXX")
SIM_PID=
FAILS=0
cleanup() {
    [[ -n $SIM_PID ]] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 1
# Only the transport under test: no serial port to fall back on.
unset QUORVANE_PORT QUORVANE_VIRTUAL_USB

check() {
    if ! eval "$1"; then
        echo "FAIL: $2"
        FAILS=$((FAILS + 1))
    fi
}

# run EXPECTED_EXIT PROGRAM ARGS...: output (without CRs) in $OUT.
run() {
    local want=$1
    shift
    # Through a file: a Wine service started on the way keeps no pipe open.
    timeout -k 5 120 "$WINE" "$@" >"$WORK/out" 2>&1 </dev/null
    local rc=$?
    OUT=$(tr -d '\r' <"$WORK/out")
    if [[ $rc != "$want" ]]; then
        echo "FAIL: ${*##*/} exited $rc, expected $want"
        echo "$OUT" | sed 's/^/    /'
        FAILS=$((FAILS + 1))
        return 1
    fi
}
cli() { local want=$1; shift; QUORVANE_VIRTUAL_USB=$USB_ADDR run "$want" "$CLI" "$@"; }
ctl() { local want=$1; shift; run "$want" "$SIM" ctl --tcp "$CTL_PORT" "$@"; }

# The simulator prints its drive's address, then its control address.
"$WINE" "$SIM" --usb-tcp 0 --ctl-tcp 0 --capacity 500 --place-delay 150 --lift-delay 50 --seed 7 \
    >"$WORK/sim.out" 2>"$WORK/sim.err" </dev/null &
SIM_PID=$!
for ((i = 0; i < 600; i++)); do
    [[ $(tr -d '\r' <"$WORK/sim.out" | grep -c '^tcp:127\.0\.0\.1:[0-9]*$') == 2 ]] && break
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
done
USB_ADDR=$(tr -d '\r' <"$WORK/sim.out" | sed -n 1p)
CTL_PORT=$(tr -d '\r' <"$WORK/sim.out" | sed -n 2p)
CTL_PORT=${CTL_PORT##*:}
if [[ $USB_ADDR != tcp:127.0.0.1:* || -z $CTL_PORT ]]; then
    echo "FAIL: quorvane-sim.exe did not start: $(cat "$WORK/sim.out" "$WORK/sim.err")"
    exit 1
fi
echo "ok: quorvane-sim.exe started: drive $USB_ADDR, control port $CTL_PORT"
# Its TCP clients present a secret it keeps in the user's local application
# data, where the tools below find it by themselves.
# Only this simulator's ports count: others (the installed demo's) may have
# files of their own there.
USB_PORT=${USB_ADDR##*:}
own_secrets() {
    find "$WINEPREFIX/drive_c/users" \( -path "*/Quorvane/sim-$USB_PORT.secret" -o \
        -path "*/Quorvane/sim-$CTL_PORT.secret" \) 2>/dev/null | sort
}
SECRETS=$(own_secrets)
check '[[ $(grep -c . <<<"$SECRETS") == 2 ]] && grep -q "sim-${CTL_PORT}.secret" "$WORK/sim.err"' \
    "one secret file per port, named on stderr (found: $SECRETS; said: $(cat "$WORK/sim.err"))"

# The host over the virtual drive: the connection test, an enrollment, an image.
cli 0 --usb --capacity 500 test
cli 0 --usb --capacity 500 enroll 5 --count 2 && check '[[ $OUT == *"Template No : 5"* ]]' "enroll over the Windows simulator's drive names its slot"
cli 0 --usb --capacity 500 image capture -o finger.bmp &&
    check '[[ $(head -c 2 finger.bmp) == BM && $(stat -c %s finger.bmp) == $((54 + 1024 + 256 * 360)) ]]' \
        "image capture over the Windows simulator's drive writes a grey BMP"

# The control channel answers and moves the module's finger.
ctl 0 status && check '[[ $OUT == "ok device_id=1 capacity=500 "* && $OUT == *" enrolled=1 "* ]]' \
    "ctl status tells the enrolled template (said: $OUT)"
ctl 0 auto off
ctl 0 press 3 && check '[[ $OUT == "ok finger=3" ]]' "ctl press answers the finger (said: $OUT)"
ctl 0 status && check '[[ $OUT == *" finger=3 "* ]]' "the pressed finger is on the sensor (said: $OUT)"
ctl 0 lift
ctl 0 status && check '[[ $OUT == *" finger=0 "* ]]' "lift takes it away (said: $OUT)"
ctl 1 bogus && check '[[ $OUT == error* ]]' "an unknown control command is an error (said: $OUT)"

# Without the secret neither the drive nor the control channel serves.
(umask 077 && printf '%064d\n' 0 >"$WORK/wrong.secret")
QUORVANE_VIRTUAL_USB_SECRET="Z:$WORK/wrong.secret" cli 3 --usb --capacity 500 test &&
    check '[[ $OUT == *"refused us: wrong secret"* ]]' "the drive refuses a wrong secret (said: $OUT)"
ctl 1 --secret-file "Z:$WORK/wrong.secret" press 4 &&
    check '[[ $OUT == *"refused us: wrong secret"* ]]' "the control channel refuses a wrong secret (said: $OUT)"
ctl 0 status && check '[[ $OUT == *" finger=0 "* ]]' "a refused client moved no finger (said: $OUT)"

# Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event) ends it cleanly.
kill -INT "$SIM_PID"
for ((i = 0; i < 300; i++)); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$SIM_PID" 2>/dev/null; then
    echo "FAIL: quorvane-sim.exe still runs after Ctrl-C"
    FAILS=$((FAILS + 1))
else
    wait "$SIM_PID"
    rc=$?
    SIM_PID=
    check '[[ $rc == 0 ]] && grep -q "stopped" "$WORK/sim.err"' "Ctrl-C ends quorvane-sim.exe with status 0 (status $rc: $(tr -d '\r' <"$WORK/sim.err"))"
    ctl 1 status && check '[[ $OUT == *"cannot reach 127.0.0.1:$CTL_PORT"* ]]' "after Ctrl-C its control port is closed (said: $OUT)"
    check '[[ -z $(own_secrets) ]]' "after Ctrl-C its secret files are gone"
fi

# Without its drive it has nothing to serve on Windows.
run 2 "$SIM" --seed 7 && check '[[ $OUT == *"--usb-tcp"* ]]' "no --usb-tcp is refused with a pointer to it (said: $OUT)"

if ((FAILS)); then
    echo "$FAILS check(s) failed"
    exit 1
fi
echo "all passed"
