#!/usr/bin/env bash
# The Windows dialog at the display scales operators use, each on a virtual
# screen of its own size: 100, 125 and 150 % on 1366 x 768, 150 % on
# 1920 x 1080, and 150 % on 1024 x 768, where it scrolls both ways. The
# scale is a setting of the Wine prefix, so the run has a prefix of its own
# and changes it between the screens.
# usage: test_dialog_fit.sh TEST_EXE [--screenshots DIR APP_EXE DRIVER_EXE]
# QUORVANE_FIT_SCREENS="1366x768:120 ..." runs only those screens (size:dpi).
set -uo pipefail
EXE=$(realpath "$1")
SHOTS= APP= DRIVER=
if [[ ${2:-} == --screenshots ]]; then
    SHOTS=$(realpath "$3") APP=$(realpath "$4") DRIVER=$(realpath "$5")
fi

# Each screen gets its own display; this script runs again inside it.
if [[ -z ${QUORVANE_FIT_SCREEN:-} ]]; then
    # shellcheck source=../../scripts/wine-env.sh
    . "$(dirname "$0")/../../scripts/wine-env.sh" --build "$(dirname "$EXE")/../.."
    # The scale is the prefix's: a prefix of its own, not the build's shared one.
    export WINEPREFIX=${QUORVANE_FIT_PREFIX:-$(dirname "$EXE")/wineprefix-fit}
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
        mkdir -p "$WINEPREFIX"
        wine64 wineboot -i >/dev/null 2>&1 </dev/null
        # The Chinese captions' glyphs, linked behind the dialog fonts as
        # Windows does with its own CJK fonts.
        FONT=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
        [[ -f $FONT ]] && ln -sfn "$FONT" "$WINEPREFIX/drive_c/windows/Fonts/wqy-microhei.ttc"
        for face in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif"; do
            wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v "$face" \
                /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null 2>&1 </dev/null
        done
        wineserver -w
    fi
    FAILS=0
    for screen in ${QUORVANE_FIT_SCREENS:-1366x768:96 1366x768:120 1366x768:144 1920x1080:144 1024x768:144}; do
        echo "== ${screen%%:*} at $((${screen##*:} * 100 / 96)) %"
        xvfb-run -a -s "-screen 0 ${screen%%:*}x24" env QUORVANE_FIT_SCREEN="$screen" bash "$0" "$@" ||
            FAILS=$((FAILS + 1))
    done
    ((FAILS)) && { echo "dialog fit: $FAILS screens failed"; exit 1; }
    echo "dialog fit: all screens passed"
    exit 0
fi

SIZE=${QUORVANE_FIT_SCREEN%%:*}
DPI=${QUORVANE_FIT_SCREEN##*:}
# The server reads the scale when it starts, and a server of another display
# would hand the dialog no screen.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
# Wine takes the scale from the user's desktop settings, as Windows did
# before per-monitor scaling; the virtual desktop fills the screen and
# draws the title bars.
wine64 reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$DPI" /f >/dev/null 2>&1 </dev/null
wine64 reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1 </dev/null
wine64 reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$SIZE" /f >/dev/null 2>&1 </dev/null
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null

timeout 300 wine64 "$EXE" "$DPI" </dev/null 2>&1 | tr -d '\r'
RC=${PIPESTATUS[0]}

# The picture of the scaled dialog for the README: English, on the laptop
# screen at 125 %, where it scrolls.
if [[ -n $SHOTS && $RC == 0 && $QUORVANE_FIT_SCREEN == 1366x768:120 ]]; then
    wine64 "$APP" >/dev/null 2>&1 </dev/null &
    APP_PID=$!
    SHOT="Z:${SHOTS//\//\\}\\screenshot-win-125.png"
    timeout 300 wine64 "$DRIVER" find click:1195 wait:1171:"Is press Finger" "shot:$SHOT" click:1193 close \
        </dev/null 2>&1 | tr -d '\r'
    wait "$APP_PID"
fi
wineserver -k 2>/dev/null
exit "$RC"
