#!/usr/bin/env bash
# Makes the private Wine prefix once, and starts the prefix's server and its
# background services with their output going nowhere: a service started by
# a test would hold that test's output pipe open after the test ends.
set -euo pipefail
: "${WINEPREFIX:?}"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wine64 wineboot -i </dev/null >/dev/null 2>&1 || true
fi
# Stays up for a while after the last Wine process, so the tests share it.
wineserver -p30 </dev/null >/dev/null 2>&1 || true
wine64 cmd /c exit </dev/null >/dev/null 2>&1
[[ -d $WINEPREFIX/dosdevices ]]
