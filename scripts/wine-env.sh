# The Wine environment of the Windows programs' tests and benchmarks: the
# windows build's private prefix (never the user's own), no Wine diagnostics
# in the output, no Mono or Gecko prompts, Debian's wine64 on PATH, and the
# virtual display of the run when one is up.
#
#   . scripts/wine-env.sh [--build DIR]             in a script
#   bash scripts/wine-env.sh [--build DIR] CMD...   one command in it
#
# DIR is the windows build folder (default: build/windows of this tree).
# shellcheck shell=bash

QUORVANE_WINDOWS_BUILD=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/windows
if [[ ${1:-} == --build ]]; then
    QUORVANE_WINDOWS_BUILD=$2
    shift 2
fi
export QUORVANE_WINDOWS_BUILD
export WINEPREFIX=$QUORVANE_WINDOWS_BUILD/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="
case ":$PATH:" in
*:/usr/lib/wine:*) ;;
*) export PATH=/usr/lib/wine:$PATH ;;
esac
export WINE64=${WINE64:-wine64}

# The run's display (see tests/win/wine_display.sh): "NUMBER PID" of its Xvfb.
export QUORVANE_WINE_DISPLAY_FILE=$QUORVANE_WINDOWS_BUILD/wine-display
if read -r _quorvane_display _quorvane_xvfb 2>/dev/null <"$QUORVANE_WINE_DISPLAY_FILE" &&
    kill -0 "$_quorvane_xvfb" 2>/dev/null; then
    export DISPLAY=:$_quorvane_display
fi
unset _quorvane_display _quorvane_xvfb

# Run, not sourced: the rest of the line is the command.
if [[ ${BASH_SOURCE[0]} == "$0" && $# -gt 0 ]]; then
    exec "$@"
fi
