#!/usr/bin/env bash
# One check of the Windows dialog (quorvane.exe) or of its installer, under
# Wine on the run's virtual display. The dialog is driven by window messages
# through winapp_driver.exe, against the Linux quorvane-sim on its pty as the
# prefix's COM9, or against the Windows quorvane-sim.exe's virtual drive on
# loopback TCP. CTest runs each check as winapp_CHECK, one at a time (one
# dialog per user).
# usage: winapp_check.sh CHECK LINUX_SIM   (inside scripts/wine-env.sh)
# QUORVANE_WINAPP_SHOTS=DIR: the captions check retakes the screenshots there.
set -uo pipefail
CHECK=${1:?which check}
SIM=${2:-}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
: "${QUORVANE_WINDOWS_BUILD:?run through scripts/wine-env.sh}"
BUILD=$QUORVANE_WINDOWS_BUILD
APP=$BUILD/src/winapp/quorvane.exe
DRIVER=$BUILD/tests/winapp/winapp_driver.exe
WINSIM=$BUILD/src/sim/quorvane-sim.exe
SHOTS=${QUORVANE_WINAPP_SHOTS:+$(realpath "$QUORVANE_WINAPP_SHOTS")}
[[ -n ${DISPLAY:-} ]] || { echo "no display: the wine_display fixture did not run"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-winapp.XXXXXX")
SIM_PID=
WINSIM_PID=
APP_PIDS=()
FAILS=0
cleanup() {
    for p in "${APP_PIDS[@]}"; do kill "$p" 2>/dev/null; done
    [[ -n $SIM_PID ]] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
    [[ -n $WINSIM_PID ]] && kill "$WINSIM_PID" 2>/dev/null && wait "$WINSIM_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# Every check starts as a first start: the dialog remembers its values here.
forget_settings() { wine64 reg delete 'HKCU\Software\Quorvane' /f >/dev/null 2>&1 </dev/null; }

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
    else
        echo "ok: $2"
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

# A dialog a failed step left open would refuse the next start.
end_apps() {
    local p
    for p in "${APP_PIDS[@]}"; do wait_exit "$p" 5 || kill "$p" 2>/dev/null; done
    APP_PIDS=()
}

start_sim() {
    [[ -x $SIM ]] || { echo "no Linux simulator at '$SIM' (QUORVANE_LINUX_SIM)"; exit 1; }
    exec {SIM_OUT}< <(exec "$SIM" --place-delay 150 --lift-delay 50 --seed 7 "$@" 2>"$WORK/sim.err" & echo "pid=$!"; wait)
    local line
    read -r -t 20 line <&"$SIM_OUT" && SIM_PID=${line#pid=}
    read -r -t 20 PTY <&"$SIM_OUT" || { echo "simulator did not start: $(cat "$WORK/sim.err")"; exit 1; }
    ln -sfn "$PTY" "$WINEPREFIX/dosdevices/com9"
}

# Starts a Windows simulator (wine64 PROGRAM ARGS...) and waits for its
# drive's address; $WINSIM_PID and $USB_ADDR.
start_winsim() {
    : >"$WORK/winsim.out"
    wine64 "$@" >"$WORK/winsim.out" 2>"$WORK/winsim.err" </dev/null &
    WINSIM_PID=$!
    local i
    for ((i = 0; i < 600; i++)); do
        USB_ADDR=$(tr -d '\r' <"$WORK/winsim.out" | sed -n 1p)
        [[ $USB_ADDR == tcp:127.0.0.1:[0-9]* ]] && return 0
        kill -0 "$WINSIM_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "FAIL: quorvane-sim.exe gave no TCP address: $(cat "$WORK/winsim.out" "$WORK/winsim.err")"
    FAILS=$((FAILS + 1))
    return 1
}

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

# ---------------------------------------------------------------- the installed programs

SETUP=$(ls "$BUILD"/package/quorvane-*-setup-x64.exe 2>/dev/null | head -1)
DEST="$WINEPREFIX/drive_c/Program Files/Quorvane"
MENU="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvane"
INSTALLED='C:\Program Files\Quorvane'
UNINST_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane'
# The simulator's secret files live in the user's local application data.
SECRETS="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Quorvane"

need_setup() { [[ -n $SETUP ]] || { echo "FAIL: no installer in $BUILD/package"; exit 1; }; }
install_silently() { timeout 300 wine64 "$SETUP" /S "$@" >/dev/null 2>&1 </dev/null; }
SDK_FILES=(sdk/quorvane.dll sdk/quorvane.lib sdk/quorvane.def sdk/README.md sdk/include/quorvane/quorvane.h
    sdk/examples/c/enroll_verify.c sdk/examples/csharp/Quorvane.cs sdk/examples/csharp/EnrollVerify.cs)
sdk_installed() { local f; for f in "${SDK_FILES[@]}"; do [[ -f $DEST/$f ]] || return 1; done; }
registered() { timeout 120 wine64 reg query "$UNINST_KEY" /v UninstallString </dev/null 2>&1 | tr -d '\r' | grep -q uninstall.exe; }
programs_gone() {
    [[ ! -e $DEST/quorvane.exe && ! -e $DEST/quorvane-cli.exe && ! -e $DEST/quorvane-sim.exe &&
        ! -e $DEST/quorvane-demo.cmd && ! -e $DEST/README.md && ! -e $DEST/LICENSE.txt ]]
}
# The uninstaller copies itself away and returns at once; its copy does the work.
uninstall_silently() {
    timeout 120 wine64 "$INSTALLED\\uninstall.exe" /S >/dev/null 2>&1 </dev/null
    local i
    for ((i = 0; i < 600; i++)); do programs_gone && [[ ! -e $DEST/uninstall.exe || -e $DEST/notes.txt ]] && break; sleep 0.1; done
    sleep 1  # its last steps: the menu and the entry
}
# An installed simulator running as its own Linux process (pattern: its arguments).
sim_runs() { pgrep -f "Quorvane.quorvane-sim\.exe $1" >/dev/null; }

# The web service: its start-up entry, the installed one's processes in this
# prefix (not another build's, nor the win_serve test's build copy running
# beside this check), and the status line of an answer from the Linux side.
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
SERVE_CONFIG="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Quorvane"
run_value() {
    timeout 120 wine64 reg query "$RUN_KEY" /v "Quorvane web service" >"$WORK/run.out" 2>&1 </dev/null
    sed -n 's/^ *Quorvane web service *REG_SZ *//p' "$WORK/run.out" | tr -d '\r'
}
# What Windows does at sign-in: runs the start-up entry, with the user's rights.
sign_in() {
    [[ $(run_value) == "$ENTRY" ]] || return 0
    wine64 "$INSTALLED\\quorvane-serve.exe" --background >/dev/null 2>&1 </dev/null &
    APP_PIDS+=("$!")
    local i
    for ((i = 0; i < 300; i++)); do answers "$PORT" && break; sleep 0.1; done
}
serve_pids() {
    local p
    for p in $(pgrep -f 'Quorvane.quorvane-serve\.exe'); do
        tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$p"
    done
}
http_status() {
    timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n" "$2" "$1" >&3 &&
        head -1 <&3 | cut -d" " -f2' _ "$@" 2>/dev/null
}
port_taken() { timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$1" 2>/dev/null; }
answers() {
    local i
    for ((i = 0; i < 300; i++)); do [[ $(http_status "$1" /v1/ports) == 401 ]] && return 0; sleep 0.1; done
    return 1
}

case $CHECK in

# Every control of the template with its class, visibility, enabled state and
# Chinese caption at start.
controls)
    forget_settings
    start_app env
    if drive "dialog shows its controls" find dump; then
        diff <(sed -n '/^> dump$/,/^> /p' <<<"$OUT" | grep -v '^>' | sed -E 's#"[0-9]+/[0-9]+/[0-9]+"$#"DATE"#;s#"[0-9:]+ [AP]M"$#"TIME"#') \
            "$ROOT/tests/winapp/controls-start.txt" >"$WORK/controls.diff" ||
            { echo "FAIL: controls at start differ from tests/winapp/controls-start.txt"; sed 's/^/    /' "$WORK/controls.diff"; FAILS=$((FAILS + 1)); }
    fi
    drive "the dialog closes" find close
    ;;

captions)
    forget_settings
    start_app env
    drive "English captions, then Chinese again" find pixels:1092:black click:1195 wait:1202:"Con Mode" \
        wait:1171:"Is press Finger" wait:1201:"Communication Information" ${SHOTS:+shot:$(winpath "$SHOTS/screenshot-win-en.png")} \
        click:1193 wait:1171:检测手指 ${SHOTS:+shot:$(winpath "$SHOTS/screenshot-win-zh.png")} close
    ;;

# A second start shows only the message and ends; the first runs on.
single-instance)
    forget_settings
    start_app env
    drive "the first dialog is up" find
    start_app env
    SECOND=${APP_PIDS[-1]}
    drive "a second start is refused" box:"Program already is running." count:1 find
    check 'wait_exit "$SECOND"' "the second quorvane.exe ended"
    drive "the first dialog closes" find close
    check 'wait_exit "${APP_PIDS[0]}"' "the first quorvane.exe ended"
    ;;

serial)
    forget_settings
    start_sim --capacity 500
    start_app env
    session "serial COM9" "select:1111:COM9"
    end_apps
    ;;

# A module that goes away is noticed: the dialog goes back to the
# disconnected state and says what happened and what to do.
lost-link)
    forget_settings
    start_sim
    start_app env
    drive "lost link: connect" find select:1111:COM9 click:1195 click:1099 enabled:1124:1 enabled:1173:1 nobox || { end_apps; exit 1; }
    kill "$SIM_PID" && wait "$SIM_PID" 2>/dev/null
    SIM_PID=
    drive "lost link: noticed" find click:1173 wait:1129:"Fail, error code=2" \
        wait:1129:"The port of the module on COM9 is gone: plug the module in again, then Connect." \
        enabled:1099:1 enabled:1124:0 enabled:1173:0 enabled:1111:1 close
    end_apps
    ;;

# The operator's choices come back after a restart; the Chinese first start
# only until then.
remembered)
    forget_settings
    start_sim --capacity 500
    start_app env
    drive "choices made, then the dialog closed" find click:1195 click:1189 select:1111:COM9 select:1112:38400 \
        set:1194:7 select:1114:500 close
    end_apps
    start_app env
    drive "a restart shows the remembered choices" find wait:1171:"Is press Finger" checked:1195:1 checked:1193:0 \
        checked:1189:1 checked:1188:0 wait:1111:COM9 wait:1112:38400 wait:1194:7 wait:1114:500 close
    end_apps
    forget_settings
    ;;

# Closing the dialog inside a flow that only Stop ends (Identify) ends the
# flow, closes the dialog and ends the process.
close-during-identify)
    forget_settings
    start_sim --capacity 500
    start_app env
    drive "close during Identify" find select:1111:COM9 click:1099 enabled:1166:1 click:1166 \
        wait:1129:"Input your finger" close
    check 'wait_exit "${APP_PIDS[-1]}" 30' "quorvane.exe ended after a close during Identify"
    end_apps
    ;;

# USB: the Windows simulator's virtual drive (the Linux one's is the same
# drive code, tested through quorvane-cli.exe).
usb)
    forget_settings
    if start_winsim "$WINSIM" --usb-tcp 0 --capacity 500 --place-delay 150 --lift-delay 50 --seed 7; then
        start_app env QUORVANE_VIRTUAL_USB="$USB_ADDR"
        session "USB over quorvane-sim.exe's drive" "click:1189"
        end_apps
    fi
    # Ctrl-C, as Wine delivers SIGINT to a console program.
    kill -INT "$WINSIM_PID" 2>/dev/null
    check 'wait_exit "$WINSIM_PID" 30' "quorvane-sim.exe ended on Ctrl-C"
    WINSIM_PID=
    ;;

# Silent install into the prefix's Program Files; the installed CLI runs and
# the uninstaller is registered.
install)
    need_setup
    rm -rf "$DEST"
    install_silently
    check '[[ -f $DEST/quorvane.exe && -f $DEST/quorvane-cli.exe && -f $DEST/uninstall.exe ]]' "the installer put the programs into Program Files"
    check '[[ -f $DEST/quorvane-sim.exe && -f $DEST/quorvane-demo.cmd ]]' "the installer put the simulator and the demo script into Program Files"
    check '[[ -f $DEST/LICENSE.txt && -f $DEST/README.md ]]' "the installer put the licence and the README beside them"
    check '[[ -f $MENU/Quorvane.lnk ]]' "the installer made the Start-menu entry"
    check '[[ -f "$MENU/Quorvane demo (simulated module).lnk" ]]' "the installer made the demo's Start-menu entry"
    VERSION_OUT=$(timeout 120 wine64 "$INSTALLED\\quorvane-cli.exe" --version 2>&1 </dev/null | tr -d '\r')
    check '[[ $VERSION_OUT == *[0-9].[0-9]* ]]' "the installed quorvane-cli.exe --version runs (said: $VERSION_OUT)"
    check 'registered' "the uninstaller is registered in Add/Remove Programs"
    check '[[ ! -e $DEST/sdk ]]' "without /SDK the SDK is left out"
    ;;

# The SDK chosen (/SDK) over the installed programs: its files as in the zip,
# the installed build's own.
install-sdk)
    need_setup
    install_silently /SDK
    check 'sdk_installed' "a silent install with /SDK put the SDK into Program Files (there: $(cd "$DEST" 2>/dev/null && find sdk -type f 2>&1 | tr '\n' ' '))"
    check 'cmp -s "$DEST/sdk/quorvane.dll" "$BUILD/src/capi/quorvane.dll" && cmp -s "$DEST/sdk/include/quorvane/quorvane.h" "$ROOT/include/quorvane/quorvane.h"' \
        "the installed quorvane.dll and quorvane.h are this build's"
    check '[[ -f $DEST/quorvane.exe ]]' "the programs stay installed beside it"
    ;;

# The demo as installed: its script starts the simulator and the dialog, which
# reaches the module by Usb alone; closing the dialog ends the simulator,
# which takes its secret files with it.
demo)
    need_setup
    forget_settings
    wine64 cmd /c "$INSTALLED\\quorvane-demo.cmd" >"$WORK/demo.out" 2>&1 </dev/null &
    DEMO_PID=$!
    drive "the installed demo: Usb, Connect" find click:1189 click:1099 enabled:1124:1 enabled:1164:1 nobox \
        click:1124 enabled:1099:1 close
    check 'wait_exit "$DEMO_PID" 60' "the demo script ended with its dialog"
    for ((i = 0; i < 100; i++)); do sim_runs "--usb-tcp 47190" || break; sleep 0.1; done
    check '! sim_runs "--usb-tcp 47190"' "no simulator runs after the demo's dialog closed"
    check '[[ ! -e $SECRETS/sim-47190.secret && ! -e $SECRETS/sim-47191.secret ]]' \
        "the demo's simulator left no secret files behind (found: $(ls "$SECRETS" 2>/dev/null | tr '\n' ' '))"
    ;;

# A running installed simulator (not the demo's: no clean stop for it) holds
# its file; Setup closes it and replaces the file.
install-over-running)
    need_setup
    if start_winsim "$INSTALLED\\quorvane-sim.exe" --usb-tcp 0 --seed 7; then
        check 'install_silently' "a silent install over a running simulator succeeds"
        check 'wait_exit "$WINSIM_PID" 30' "Setup closed the running simulator"
        check 'cmp -s "$DEST/quorvane-sim.exe" "$WINSIM"' "the installed simulator is this build's"
        WINSIM_PID=
        # Closed, not stopped: its secret stays behind (harmless, but not ours to leave).
        rm -f "$SECRETS/sim-${USB_ADDR##*:}.secret"
    fi
    ;;

# The web service at sign-in (/SERVE): the start-up entry runs the installed
# service in the background, which Setup starts at once; on a port of the
# test's own (serve.json), logging to its usual file. Without /SERVE no entry;
# an update keeps one, /NOSERVE drops it; the uninstaller stops the service
# and removes the entry and its files. Leaves the programs installed, and no
# entry, service or file of its own.
serve-autostart)
    need_setup
    for ((PORT = 20000 + RANDOM % 12000; ; PORT++)); do port_taken "$PORT" || break; done
    mkdir -p "$SERVE_CONFIG"
    [[ -e $SERVE_CONFIG/serve.json ]] && cp "$SERVE_CONFIG/serve.json" "$WORK/serve.json.kept"
    [[ -e $SERVE_CONFIG/serve-token ]] || NEW_TOKEN=1
    printf '{"port": %d}\n' "$PORT" >"$SERVE_CONFIG/serve.json"
    rm -f "$SECRETS/serve.log" "$SECRETS/serve.log.1"
    ENTRY="\"$INSTALLED\\quorvane-serve.exe\" --background"
    wine64 reg delete "$RUN_KEY" /v "Quorvane web service" /f >/dev/null 2>&1 </dev/null

    install_silently
    check '[[ -z $(run_value) ]]' "a silent install without /SERVE writes no start-up entry"
    check '[[ -z $(serve_pids) ]]' "and starts no web service"
    check '[[ -f $DEST/quorvane-serve.exe && -f $DEST/js/demo.html && -f $DEST/js/quorvane.js && -f $DEST/THIRD-PARTY.txt ]]' \
        "the installer put the web service, its page and client and THIRD-PARTY.txt into Program Files"

    # A log over 1 MiB moves aside when the service starts.
    mkdir -p "$SECRETS"
    head -c 1100000 /dev/zero | tr '\0' x >"$SECRETS/serve.log"
    install_silently /SERVE
    check '[[ $(run_value) == "$ENTRY" ]]' "/SERVE writes the start-up entry $ENTRY (found: $(run_value))"
    check '[[ -z $(serve_pids) ]]' "Setup does not start the service with its own rights"
    check '[[ -f "$MENU/Quorvane web service.lnk" ]]' "the Start menu has an entry that starts the service"
    sign_in
    check 'answers "$PORT"' "the service the entry starts answers on the port of its serve.json ($PORT)"
    check '[[ $(http_status "$PORT" /demo.html) == 200 ]]' "it serves the installed demo page"
    check 'grep -q "listening on http://127.0.0.1:$PORT" "$SECRETS/serve.log"' \
        "it logs to %LOCALAPPDATA%\\Quorvane\\serve.log (there: $(cat "$SECRETS/serve.log" 2>&1))"
    check '[[ $(serve_pids | wc -l) == 1 ]]' "one service runs"
    TOKEN=$(tr -d '\r\n' <"$SERVE_CONFIG/serve-token")
    check '[[ ${#TOKEN} == 64 ]] && ! grep -qF "$TOKEN" "$SECRETS/serve.log"' "the log holds no token"
    check '[[ $(stat -c %s "$SECRETS/serve.log.1") == 1100000 && $(stat -c %s "$SECRETS/serve.log") -lt 1000 ]]' \
        "the log over 1 MiB became serve.log.1, and the new one is short"
    # SO_REUSEADDR would let a second one share the port on Windows.
    timeout 120 wine64 "$INSTALLED\\quorvane-serve.exe" >"$WORK/second.out" 2>&1 </dev/null
    SECOND_RC=$?
    check '[[ $SECOND_RC == 1 ]] && grep -q "cannot listen on 127.0.0.1:$PORT" "$WORK/second.out"' \
        "a second service on the same port ends at once (status $SECOND_RC: $(tr -d '\r' <"$WORK/second.out"))"

    # By hand, with a log of its own in a folder it makes, on a port of its
    # own: --listen wins over the one in serve.json, held by the first.
    wine64 "$INSTALLED\\quorvane-serve.exe" --listen 0 --log "$(winpath "$WORK/logs/new/serve.log")" \
        >"$WORK/byhand.out" 2>&1 </dev/null &
    BYHAND_PID=$!
    APP_PIDS+=("$BYHAND_PID")
    for ((i = 0; i < 300; i++)); do grep -q "listening on" "$WORK/logs/new/serve.log" 2>/dev/null && break; sleep 0.1; done
    check 'grep -q "listening on http://127.0.0.1:" "$WORK/logs/new/serve.log" && ! grep -q "127.0.0.1:$PORT" "$WORK/logs/new/serve.log"' \
        "--log FILE: the log in a new folder, on the --listen port (there: $(cat "$WORK/logs/new/serve.log" 2>&1))"
    kill -INT "$BYHAND_PID" 2>/dev/null
    check 'wait_exit "$BYHAND_PID" 30' "the service started by hand ended on Ctrl-C"

    install_silently
    check '[[ $(run_value) == "$ENTRY" ]]' "an update without /SERVE keeps the entry"
    check '[[ -z $(serve_pids) ]]' "and closed the running service to replace it"
    sign_in
    check 'answers "$PORT" && [[ $(serve_pids | wc -l) == 1 ]]' "the entry starts the updated service, once"

    uninstall_silently
    for ((i = 0; i < 100; i++)); do [[ -z $(serve_pids) ]] && break; sleep 0.1; done
    check '[[ -z $(serve_pids) ]] && ! port_taken "$PORT"' "the uninstaller stopped the service"
    check '[[ -z $(run_value) ]]' "the uninstaller removed the start-up entry"
    check '[[ ! -e $DEST ]]' "the uninstaller removed the service's files and the folder (left: $(cd "$DEST" 2>/dev/null && find . | tr '\n' ' '))"
    check '[[ ! -e "$MENU/Quorvane web service.lnk" ]]' "and the service's Start-menu entry"

    install_silently
    check '[[ -z $(run_value) && -z $(serve_pids) ]]' "a new install without /SERVE has no entry and no service"
    install_silently /SERVE
    check '[[ $(run_value) == "$ENTRY" ]]' "with /SERVE again the entry is back"
    sign_in
    check 'answers "$PORT"' "and the service it starts runs"
    install_silently /NOSERVE
    check '[[ -z $(run_value) && -z $(serve_pids) ]]' "an update with /NOSERVE drops the entry and starts no service"
    for p in $(serve_pids); do kill "$p"; done
    wine64 reg delete "$RUN_KEY" /v "Quorvane web service" /f >/dev/null 2>&1 </dev/null
    rm -f "$SERVE_CONFIG/serve.json" "$SECRETS/serve.log" "$SECRETS/serve.log.1"
    [[ -e $WORK/serve.json.kept ]] && cp "$WORK/serve.json.kept" "$SERVE_CONFIG/serve.json"
    [[ -n ${NEW_TOKEN:-} ]] && rm -f "$SERVE_CONFIG/serve-token"
    rmdir "$SERVE_CONFIG" 2>/dev/null
    ;;

# Last: a silent uninstall with the demo's simulator running leaves neither
# files nor the entry; a file of the user's in the folder keeps the
# uninstaller and its entry until it is gone.
uninstall)
    need_setup
    if start_winsim "$INSTALLED\\quorvane-sim.exe" --usb-tcp 47190 --ctl-tcp 47191 --seed 7; then
        uninstall_silently
        check 'wait_exit "$WINSIM_PID" 30' "the uninstaller closed the running simulator"
        WINSIM_PID=
        check '[[ ! -e $DEST && ! -e $MENU ]]' "the uninstaller removed the folder and the Start-menu entries (left: $(ls "$DEST" 2>&1 | tr '\n' ' '))"
        check '! registered' "the uninstall entry is gone with the files"
        check '[[ ! -e $SECRETS/sim-47190.secret ]]' "the simulator was stopped cleanly (no secret file left)"
    fi
    install_silently
    echo "mine" >"$DEST/notes.txt"
    uninstall_silently
    check 'programs_gone && [[ -f $DEST/notes.txt && -f $DEST/uninstall.exe ]]' \
        "with a file of the user's left, the programs go and the uninstaller stays (left: $(ls "$DEST" 2>&1 | tr '\n' ' '))"
    check 'registered' "while files remain the uninstall entry stays"
    rm -f "$DEST/notes.txt"
    uninstall_silently
    check '[[ ! -e $DEST ]] && ! registered' "the second uninstall removes the rest and the entry"
    ;;

*)
    echo "unknown check $CHECK"
    exit 2
    ;;
esac

if ((FAILS)); then
    echo "winapp $CHECK: $FAILS failed"
    exit 1
fi
echo "winapp $CHECK: all passed"
