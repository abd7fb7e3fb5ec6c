#!/usr/bin/env bash
# The virtual display of a Windows test run, and its end.
#   wine_display.sh start: an Xvfb of its own, recorded for scripts/wine-env.sh
#   wine_display.sh stop:  ends the run's wineserver and that Xvfb
# Started before the prefix's server: Wine's desktop takes the display its
# first program had, so a server started without one gives dialogs no screen.
set -uo pipefail
: "${QUORVANE_WINE_DISPLAY_FILE:?run through scripts/wine-env.sh}"

stop_xvfb() {
    local num pid
    read -r num pid 2>/dev/null <"$QUORVANE_WINE_DISPLAY_FILE" || return 0
    kill "$pid" 2>/dev/null
    rm -f "$QUORVANE_WINE_DISPLAY_FILE"
}

case ${1:-} in
start)
    wineserver -k 2>/dev/null
    stop_xvfb
    mkdir -p "$(dirname "$QUORVANE_WINE_DISPLAY_FILE")"
    fifo=$(mktemp -u "${TMPDIR:-/tmp}/quorvane-xvfb.XXXXXX")
    mkfifo -m 600 "$fifo"
    # Detached, with its output nowhere: CTest waits for every holder of a
    # test's output pipe.
    setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" </dev/null >/dev/null 2>&1 &
    pid=$!
    num=
    read -r -t 20 num <"$fifo"
    rm -f "$fifo"
    if [[ -z $num ]]; then
        echo "Xvfb did not start"
        kill "$pid" 2>/dev/null
        exit 1
    fi
    echo "$num $pid" >"$QUORVANE_WINE_DISPLAY_FILE"
    echo "display :$num (Xvfb $pid)"
    ;;
stop)
    wineserver -k 2>/dev/null
    stop_xvfb
    ;;
*)
    echo "usage: wine_display.sh start|stop" >&2
    exit 2
    ;;
esac
