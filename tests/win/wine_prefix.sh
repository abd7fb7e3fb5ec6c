#!/usr/bin/env bash
# Makes the private Wine prefix once, and starts the prefix's server and its
# background services with their output going nowhere: a service started by
# a test would hold that test's output pipe open after the test ends. The
# server stays up until wine_display.sh stop, so the whole run shares it.
set -euo pipefail
: "${WINEPREFIX:?run through scripts/wine-env.sh}"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wine64 wineboot -i </dev/null >/dev/null 2>&1 || true
fi

# Once per prefix: a font with the Chinese captions' glyphs linked behind the
# dialog fonts (real Windows links its own), a virtual desktop so that Wine
# draws the title bar itself, and no crash dialog waiting for a click.
if [[ ! -f $WINEPREFIX/.quorvane-winapp ]]; then
    FONT=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
    [[ -f $FONT ]] && ln -sfn "$FONT" "$WINEPREFIX/drive_c/windows/Fonts/wqy-microhei.ttc"
    link=$(printf 'wqy-microhei.ttc,WenQuanYi Micro Hei' | od -An -tx1 -v | tr -s ' \n' ',,' | sed 's/^,//;s/,$//')
    reg=$WINEPREFIX/drive_c/quorvane-winapp.reg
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
        echo
        echo '[HKEY_CURRENT_USER\Software\Wine\WineDbg]'
        echo '"ShowCrashDialog"=dword:00000000'
    } >"$reg"
    wine64 regedit /S 'C:\quorvane-winapp.reg' </dev/null >/dev/null 2>&1
    rm -f "$reg"
    touch "$WINEPREFIX/.quorvane-winapp"
    # The desktop takes its size at the server's next start.
    wineserver -k 2>/dev/null || true
fi

wineserver -p </dev/null >/dev/null 2>&1 || true
wine64 cmd /c exit </dev/null >/dev/null 2>&1
[[ -d $WINEPREFIX/dosdevices ]]
