#!/usr/bin/env bash
# The Windows dialog (quorvane.exe) under Wine on a virtual display, driven by
# window messages through winapp_driver.exe, against the Linux quorvane-sim on
# its pty as the prefix's COM7, and against the Windows quorvane-sim.exe's
# virtual drive on loopback TCP; then the installer and its demo entry.
# Expects the windows and release builds; one wineserver serves the run.
# usage: scripts/test-winapp.sh [--screenshots DIR]
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# Wine draws its windows on X: give the run its own virtual display.
if [[ -z ${QUORVANE_WINAPP_DISPLAY:-} ]]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" env QUORVANE_WINAPP_DISPLAY=1 bash "$0" "$@"
fi

SHOTS=
[[ ${1:-} == --screenshots ]] && SHOTS=$(realpath "$2")

BUILD=$ROOT/build/windows
APP=$BUILD/src/winapp/quorvane.exe
DRIVER=$BUILD/tests/winapp/winapp_driver.exe
WINSIM=$BUILD/src/sim/quorvane-sim.exe
SIM=${QUORVANE_LINUX_SIM:-$ROOT/build/release/src/sim/quorvane-sim}
export PATH=/usr/lib/wine:$PATH
export WINEPREFIX=${WINEPREFIX:-$BUILD/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
for f in "$APP" "$DRIVER" "$WINSIM" "$SIM"; do
    [[ -x $f || -f $f ]] || { echo "missing $f (build the windows and release presets first)"; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-winapp.XXXXXX")
SIM_PID=
WINSIM_PID=
APP_PIDS=()
FAILS=0
cleanup() {
    for p in "${APP_PIDS[@]}"; do kill "$p" 2>/dev/null; done
    [[ -n $SIM_PID ]] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
    [[ -n $WINSIM_PID ]] && kill "$WINSIM_PID" 2>/dev/null && wait "$WINSIM_PID" 2>/dev/null
    wineserver -k 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# A wineserver started before this display would hand the dialog no screen.
wineserver -k 2>/dev/null
[[ -f $WINEPREFIX/system.reg ]] || wine64 wineboot -i >/dev/null 2>&1 </dev/null
wineserver -p >/dev/null 2>&1

# Once per prefix: a font with the Chinese captions' glyphs, linked behind the
# dialog fonts, and a virtual desktop so that Wine draws the title bar itself.
if [[ ! -f $WINEPREFIX/.quorvane-winapp ]]; then
    FONT=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
    [[ -f $FONT ]] && ln -sfn "$FONT" "$WINEPREFIX/drive_c/windows/Fonts/wqy-microhei.ttc"
    link=$(printf 'wqy-microhei.ttc,WenQuanYi Micro Hei' | od -An -tx1 -v | tr -s ' \n' ',,' | sed 's/^,//;s/,$//')
    {
        echo REGEDIT4
        echo
        echo '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]'
        for face in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif"; do
            echo "\"$face\"=hex(7):$link,00,00"
        done
        echo
        echo '[HKEY_CURRENT_USER\Software\Wine\Explorer]'
        echo '"Desktop"="Default"'
        echo
        echo '[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]'
        echo '"Default"="1024x768"'
    } > "$WORK/winapp.reg"
    wine64 regedit /S "Z:${WORK//\//\\}\\winapp.reg" >/dev/null 2>&1 </dev/null && touch "$WINEPREFIX/.quorvane-winapp"
    # The desktop takes its size at the next start.
    wineserver -k 2>/dev/null
    wineserver -p >/dev/null 2>&1
fi

# Every run starts as a first start: the dialog remembers its values here.
forget_settings() { wine64 reg delete 'HKCU\Software\Quorvane' /f >/dev/null 2>&1 </dev/null; }
forget_settings

# A Linux path as Wine's Z: drive shows it.
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

start_app() {
    "$@" wine64 "$APP" >"$WORK/app.log" 2>&1 &
    APP_PIDS+=($!)
}

# drive NAME STEP...: one driver run; its output in $OUT.
drive() {
    local name=$1
    shift
    # To a file: Wine's own services, started by whichever program comes
    # first, keep the output they inherited open long after it has ended.
    timeout 600 wine64 "$DRIVER" "$@" >"$WORK/driver.out" 2>&1 </dev/null
    local rc=$?
    OUT=$(tr -d '\r' <"$WORK/driver.out")
    if [[ $rc != 0 ]]; then
        echo "FAIL: $name"
        echo "$OUT" | sed 's/^/    /'
        FAILS=$((FAILS + 1))
        return 1
    fi
    echo "ok: $name"
}

check() {
    if ! eval "$1"; then
        echo "FAIL: $2"
        FAILS=$((FAILS + 1))
    fi
}

# Waits for a started program to end; fails after SECONDS (60).
wait_exit() {
    local pid=$1 i
    for ((i = 0; i < ${2:-60} * 10; i++)); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
        sleep 0.1
    done
    return 1
}

start_sim() {
    stop_sim
    exec {SIM_OUT}< <(exec "$SIM" --place-delay 150 --lift-delay 50 --seed 7 "$@" 2>"$WORK/sim.err" & echo "pid=$!"; wait)
    local line
    read -r -t 20 line <&"$SIM_OUT" && SIM_PID=${line#pid=}
    read -r -t 20 PTY <&"$SIM_OUT" || { echo "simulator did not start: $(cat "$WORK/sim.err")"; exit 1; }
    USB_ADDR=
    if [[ " $* " == *" --usb-tcp "* ]]; then read -r -t 20 USB_ADDR <&"$SIM_OUT"; fi
    ln -sfn "$PTY" "$WINEPREFIX/dosdevices/com7"
}

stop_sim() {
    if [[ -n $SIM_PID ]]; then
        kill "$SIM_PID" 2>/dev/null
        wait "$SIM_PID" 2>/dev/null
        SIM_PID=
    fi
}

# ---------------------------------------------------------------- the dialog

# Every control of the template with its class, visibility, enabled state and
# Chinese caption at start; then the English set.
start_app env
if drive "dialog shows its controls" find dump; then
    diff <(sed -n '/^> dump$/,/^> /p' <<<"$OUT" | grep -v '^>' | sed -E 's#"[0-9]+/[0-9]+/[0-9]+"$#"DATE"#;s#"[0-9:]+ [AP]M"$#"TIME"#') \
        "$ROOT/tests/winapp/controls-start.txt" >"$WORK/controls.diff" ||
        { echo "FAIL: controls at start differ from tests/winapp/controls-start.txt"; sed 's/^/    /' "$WORK/controls.diff"; FAILS=$((FAILS + 1)); }
fi
drive "English captions, then Chinese again" find pixels:1092:black click:1195 wait:1202:"Con Mode" \
    wait:1171:"Is press Finger" wait:1201:"Communication Information" ${SHOTS:+shot:$(winpath "$SHOTS/screenshot-win-en.png")} \
    click:1193 wait:1171:检测手指 ${SHOTS:+shot:$(winpath "$SHOTS/screenshot-win-zh.png")}

# A second start shows only the message and ends; the first runs on.
start_app env
SECOND=${APP_PIDS[-1]}
drive "a second start is refused" box:"Program already is running." count:1 find
check 'wait_exit "$SECOND"' "the second quorvane.exe ended"
drive "the first dialog closes" find close
check 'wait_exit "${APP_PIDS[0]}"' "the first quorvane.exe ended"

# ---------------------------------------------------------------- with a module

# The scripted run: Connect, Enroll, Verify, Up Image, Disconnect.
session() {
    local name=$1 mode_steps=$2
    drive "$name: connect" find $mode_steps click:1099 enabled:1124:1 enabled:1164:1 nobox || return
    drive "$name: enroll" find set:1162:5 select:1209:2 click:1164 wait:1129:"Template No : 5" enabled:1164:1 || return
    drive "$name: verify" find click:1165 wait:1129:"Learn Result" enabled:1164:1 || return
    drive "$name: up image" find pixels:1092:black click:1172 wait:1129:"Uploading finger image is success." \
        enabled:1164:1 pixels:1092:image || return
    drive "$name: disconnect" find click:1124 enabled:1099:1 enabled:1164:0 pixels:1092:black close
}

# A dialog a failed step left open would refuse the next start.
end_apps() {
    local p
    for p in "${APP_PIDS[@]}"; do wait_exit "$p" 5 || kill "$p" 2>/dev/null; done
    APP_PIDS=()
}

start_sim --capacity 500
start_app env
session "serial COM7" "select:1111:COM7"
end_apps

# The operator's choices come back after a restart; the Chinese first start
# only until then.
start_app env
drive "choices made, then the dialog closed" find click:1195 click:1189 select:1111:COM7 select:1112:38400 \
    set:1194:7 select:1114:500 close
end_apps
start_app env
drive "a restart shows the remembered choices" find wait:1171:"Is press Finger" checked:1195:1 checked:1193:0 \
    checked:1189:1 checked:1188:0 wait:1111:COM7 wait:1112:38400 wait:1194:7 wait:1114:500 close
end_apps
forget_settings

# Closing the dialog inside a flow that only Stop ends (Identify) ends the
# flow, closes the dialog and ends the process.
start_app env
drive "close during Identify" find select:1111:COM7 click:1099 enabled:1166:1 click:1166 \
    wait:1129:"Input your finger" close
check 'wait_exit "${APP_PIDS[-1]}" 30' "quorvane.exe ended after a close during Identify"
end_apps
stop_sim

# USB: the Windows simulator's virtual drive (the Linux one's is the same
# drive code, tested through quorvane-cli.exe).
: >"$WORK/winsim.out"  # read below before the simulator may have written it
"wine64" "$WINSIM" --usb-tcp 0 --capacity 500 --place-delay 150 --lift-delay 50 --seed 7 \
    >"$WORK/winsim.out" 2>"$WORK/winsim.err" </dev/null &
WINSIM_PID=$!
for ((i = 0; i < 600; i++)); do
    USB_ADDR=$(tr -d '\r' <"$WORK/winsim.out" | sed -n 1p)
    [[ $USB_ADDR == tcp:127.0.0.1:[0-9]* ]] && break
    kill -0 "$WINSIM_PID" 2>/dev/null || break
    sleep 0.1
done
if [[ $USB_ADDR == tcp:127.0.0.1:[0-9]* ]]; then
    start_app env QUORVANE_VIRTUAL_USB="$USB_ADDR"
    session "USB over quorvane-sim.exe's drive" "click:1189"
    end_apps
else
    echo "FAIL: quorvane-sim.exe gave no TCP address: $(cat "$WORK/winsim.out" "$WORK/winsim.err")"
    FAILS=$((FAILS + 1))
fi
# Ctrl-C, as Wine delivers SIGINT to a console program.
kill -INT "$WINSIM_PID" 2>/dev/null
check 'wait_exit "$WINSIM_PID" 30' "quorvane-sim.exe ended on Ctrl-C"
WINSIM_PID=

# ---------------------------------------------------------------- the installer

# Silent install into the prefix's Program Files, the installed CLI runs, the
# uninstaller is registered and removes the files again.
SETUP=$(ls "$BUILD"/package/quorvane-*-setup-x64.exe 2>/dev/null | head -1)
DEST="$WINEPREFIX/drive_c/Program Files/Quorvane"
MENU="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvane"
if [[ -z $SETUP ]]; then
    echo "FAIL: no installer in $BUILD/package"
    FAILS=$((FAILS + 1))
else
    FAILS_BEFORE=$FAILS
    rm -rf "$DEST"
    timeout 300 wine64 "$SETUP" /S >/dev/null 2>&1 </dev/null
    check '[[ -f $DEST/quorvane.exe && -f $DEST/quorvane-cli.exe && -f $DEST/uninstall.exe ]]' "the installer put the programs into Program Files"
    check '[[ -f $DEST/quorvane-sim.exe && -f $DEST/quorvane-demo.cmd ]]' "the installer put the simulator and the demo script into Program Files"
    check '[[ -f $MENU/Quorvane.lnk ]]' "the installer made the Start-menu entry"
    check '[[ -f "$MENU/Quorvane demo (simulated module).lnk" ]]' "the installer made the demo's Start-menu entry"
    VERSION_OUT=$(timeout 120 wine64 "C:\\Program Files\\Quorvane\\quorvane-cli.exe" --version 2>&1 </dev/null | tr -d '\r')
    check '[[ $VERSION_OUT == *[0-9].[0-9]* ]]' "the installed quorvane-cli.exe --version runs (said: $VERSION_OUT)"
    REG_OUT=$(timeout 120 wine64 reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane' /v UninstallString 2>&1 </dev/null | tr -d '\r')
    check '[[ $REG_OUT == *uninstall.exe* ]]' "the uninstaller is registered in Add/Remove Programs (said: $REG_OUT)"
    # The demo as installed: its script starts the simulator and the dialog,
    # which reaches the module by Usb alone.
    timeout 120 wine64 cmd /c "C:\\Program Files\\Quorvane\\quorvane-demo.cmd" >/dev/null 2>&1 </dev/null
    drive "the installed demo: Usb, Connect" find click:1189 click:1099 enabled:1124:1 enabled:1164:1 nobox \
        click:1124 enabled:1099:1 close
    # The demo's simulator runs until its window closes; with the prefix's
    # server go all its programs, so that the uninstaller may remove them.
    wineserver -k 2>/dev/null
    wineserver -p >/dev/null 2>&1
    # The uninstaller copies itself away and returns at once; its copy removes the files.
    timeout 120 wine64 "C:\\Program Files\\Quorvane\\uninstall.exe" /S >/dev/null 2>&1 </dev/null
    gone() { [[ ! -e $DEST/quorvane.exe && ! -e $DEST/quorvane-cli.exe && ! -e $DEST/quorvane-sim.exe &&
        ! -e $DEST/quorvane-demo.cmd && ! -e $DEST/uninstall.exe && ! -e $MENU ]]; }
    for ((i = 0; i < 600; i++)); do gone && break; sleep 0.1; done
    check 'gone' "the uninstaller removed the files and the Start-menu entries"
    ((FAILS == FAILS_BEFORE)) && echo "ok: installer ${SETUP##*/}: installed with the demo, $VERSION_OUT, uninstalled"
fi

if ((FAILS)); then
    echo "winapp: $FAILS failed"
    exit 1
fi
echo "winapp: all passed"
