#!/usr/bin/env bash
# quorvane-cli.exe under Wine against the Linux quorvane-sim: the simulator's
# pseudo-terminal is the prefix's COM5, its virtual drive a loopback TCP port.
# usage: cli_e2e.sh CLI_EXE SIM [serial|usb]
set -uo pipefail

CLI=$(realpath "$1")
SIM=$(realpath "$2")
WHICH=${3:-serial}
WINE=${WINE64:-wine64}
: "${WINEPREFIX:?the Wine prefix}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-win-e2e.XXXXXX")
SIM_PID=
FAILS=0
cleanup() {
    [[ -n $SIM_PID ]] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 1
# The simulator's adverts and secrets go in a folder of this run's own, apart
# from those of the tests beside it.
mkdir -m 700 "$WORK/run"

COM=${QUORVANE_TEST_COM:-com5}
USB_ADDR=

# Starts a simulator with the given options; its pty becomes $COM.
start_sim() {
    stop_sim
    exec {SIM_OUT}< <(XDG_RUNTIME_DIR="$WORK/run" exec "$SIM" --place-delay 150 --lift-delay 50 "$@" 2>"$WORK/sim.err" & echo "pid=$!"; wait)
    local line
    read -r -t 20 line <&"$SIM_OUT" && SIM_PID=${line#pid=}
    read -r -t 20 PTY <&"$SIM_OUT" || { echo "simulator did not start: $(cat "$WORK/sim.err")"; exit 1; }
    USB_ADDR=
    if [[ " $* " == *" --usb-tcp "* ]]; then read -r -t 20 USB_ADDR <&"$SIM_OUT"; fi
    ln -sfn "$PTY" "$WINEPREFIX/dosdevices/$COM"
}

stop_sim() {
    if [[ -n $SIM_PID ]]; then
        kill "$SIM_PID" 2>/dev/null
        wait "$SIM_PID" 2>/dev/null
        SIM_PID=
    fi
}

# cli EXPECTED_EXIT ARGS...: runs the Windows CLI, output in $OUT.
cli() {
    local want=$1
    shift
    # A hung program fails its case instead of the whole entry's time-out.
    # Through a file: a Wine service started on the way keeps no pipe open.
    timeout -k 5 120 "$WINE" "$CLI" "$@" >"$WORK/out" 2>&1 </dev/null
    local rc=$?
    OUT=$(<"$WORK/out")
    if [[ $rc != "$want" ]]; then
        echo "FAIL: quorvane-cli $* exited $rc, expected $want"
        echo "$OUT" | sed 's/^/    /'
        FAILS=$((FAILS + 1))
        return 1
    fi
    echo "ok: quorvane-cli $*"
}

check() {
    if ! eval "$1"; then
        echo "FAIL: $2"
        FAILS=$((FAILS + 1))
    fi
}

# An 8-bit grey BMP of 256 x 360: header, 256-entry palette, rows padded to 4.
is_grey_bmp() { [[ $(head -c 2 "$1") == BM && $(stat -c %s "$1") == $((54 + 1024 + 256 * 360)) ]]; }

serial_suite() {
    local P=(-p "${COM^^}" -b 115200 --capacity 500)
    # 1024-byte templates travel in chunks.
    start_sim --template-size 1024 --seed 7 --capacity 500
    cli 0 "${P[@]}" test
    cli 0 "${P[@]}" enroll 3 --count 2 && check '[[ $OUT == *"Template No : 3"* ]]' "enroll names its slot"
    cli 0 "${P[@]}" verify 3
    cli 0 "${P[@]}" identify && check '[[ $OUT == *3* ]]' "identify finds slot 3"
    cli 0 "${P[@]}" template get 3 -o t3.fpt && check '[[ $(stat -c %s t3.fpt) == 1024 ]]' "a chunked template of 1024 bytes"
    # The module refuses a second copy of a finger it holds: slot 3 goes first.
    cli 0 "${P[@]}" delete 3
    cli 0 "${P[@]}" template put 9 t3.fpt
    cli 0 "${P[@]}" template get 9 -o t9.fpt && check 'cmp -s t3.fpt t9.fpt' "template put then get gives the same bytes"
    cli 0 "${P[@]}" -b 921600 image capture -o finger.bmp && check 'is_grey_bmp finger.bmp' "image capture writes a grey BMP"
    mkdir -p backup
    cli 0 "${P[@]}" backup backup && check '[[ $(ls backup | tr "\n" " ") == "0009.fpt manifest.json " ]]' \
        "backup writes one file per used slot and its manifest"
    cli 0 "${P[@]}" delete --all
    cli 0 "${P[@]}" restore backup --verify
    cli 0 "${P[@]}" template get 9 -o r9.fpt && check 'cmp -s r9.fpt backup/0009.fpt' "restore puts each file back into the slot its manifest names"
    cli 0 "${P[@]}" diff backup
    # A folder without a manifest (as the dialog writes them) fills the slots from 1.
    rm backup/manifest.json
    cli 0 "${P[@]}" delete --all
    cli 0 "${P[@]}" restore backup
    cli 0 "${P[@]}" template get 1 -o r1.fpt && check 'cmp -s r1.fpt backup/0009.fpt' "restore without a manifest fills the slots from 1"
    # backup makes its folder.
    cli 0 "${P[@]}" backup new/folder && check '[[ -f new/folder/0001.fpt ]]' "backup creates a missing folder"

    # The envelope: a key pair in the default place (%APPDATA%), then a secure link.
    cli 0 keygen --force
    cli 0 "${P[@]}" --secure test
    cli 0 "${P[@]}" --secure verify 1

    # A corrupt answer in the middle of the image: no link, nothing written.
    start_sim --fault-corrupt 20
    cli 3 "${P[@]}" image capture -o bad.bmp
    check '[[ ! -e bad.bmp ]]' "no image file after a corrupt answer"

    # A module that never answers: the connection test times out.
    start_sim --silent
    cli 3 "${P[@]}" test
    # A port that does not exist: the text names the ports there are instead.
    cli 3 -p COM31 test &&
        check '[[ $OUT == *"Failed to open COM31 port!"*"COM31 does not exist on this computer (present: "* ]]' \
            "a missing port names the ports present (said: $OUT)"
    # The port list: every name once, each on its own line.
    cli 0 ports &&
        check '[[ $(grep -c "^COM[0-9]" <<<"$OUT") == 32 && $(grep -cE "^(COM[0-9]+)\b.*\b\1\b" <<<"$OUT") == 0 ]]' \
            "ports lists COM1 to COM32 once each (said: $OUT)"
}

usb_suite() {
    # Backup asks the drive about every slot: 500 of them keep it short.
    start_sim --usb-tcp 0 --capacity 500 --secret-file "$WORK/usb.secret"
    [[ -n $USB_ADDR ]] || { echo "FAIL: the simulator gave no TCP address"; exit 1; }
    export QUORVANE_VIRTUAL_USB=$USB_ADDR
    # The Linux simulator keeps its secret where a Linux host looks; the
    # Windows one is told where that is.
    export QUORVANE_VIRTUAL_USB_SECRET="Z:$WORK/usb.secret"
    cli 0 --usb --capacity 500 test
    cli 0 --usb --capacity 500 enroll 5 --count 2 && check '[[ $OUT == *"Template No : 5"* ]]' "USB enroll names its slot"
    cli 0 --usb --capacity 500 image capture -o usb.bmp && check 'is_grey_bmp usb.bmp' "USB image capture writes a grey BMP"
    mkdir -p ubackup
    cli 0 --usb --capacity 500 backup ubackup && check '[[ -f ubackup/0005.fpt ]]' "USB backup writes the slot's file"
    cli 0 --usb --capacity 500 delete --all
    cli 0 --usb --capacity 500 restore ubackup --verify
    cli 0 --usb --capacity 500 template get 5 -o u5.fpt && check 'cmp -s u5.fpt ubackup/0005.fpt' "USB restore puts the file back"
    # Only the loopback address is dialled.
    QUORVANE_VIRTUAL_USB=${USB_ADDR/127.0.0.1/10.0.0.1} cli 3 --usb test
    # Only with the simulator's secret.
    (umask 077 && printf '%064d\n' 0 >"$WORK/wrong.secret")
    QUORVANE_VIRTUAL_USB_SECRET="Z:$WORK/wrong.secret" cli 3 --usb test &&
        check '[[ $OUT == *"refused us: wrong secret"* ]]' "a wrong secret is refused (said: $OUT)"
    QUORVANE_VIRTUAL_USB_SECRET="Z:$WORK/absent.secret" cli 3 --usb test &&
        check '[[ $OUT == *"no secret file"* ]]' "a missing secret file is named (said: $OUT)"
    # Mistyped addresses and a drive nobody serves say so, under the first line.
    local bad
    for bad in tcp:localhost:47190 'C:\\quorvane.sock'; do
        QUORVANE_VIRTUAL_USB=$bad cli 3 --usb test &&
            check '[[ $OUT == *"Failed to open USB port!"*"QUORVANE_VIRTUAL_USB must look like tcp:127.0.0.1:PORT, not"* ]]' \
                "a malformed address is explained (said: $OUT)"
    done
    stop_sim
    cli 3 --usb test &&
        check '[[ $OUT == *"The virtual drive at $USB_ADDR refused the connection (is the simulator running?)"* ]]' \
            "a drive nobody serves is explained (said: $OUT)"
}

case $WHICH in
serial) serial_suite ;;
usb) usb_suite ;;
*) echo "unknown suite $WHICH"; exit 2 ;;
esac
stop_sim
if ((FAILS)); then
    echo "$FAILS check(s) failed"
    exit 1
fi
echo "all passed"
