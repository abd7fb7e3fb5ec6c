#!/usr/bin/env bash
# Makes the private Wine prefix once; later runs find it ready.
set -euo pipefail
: "${WINEPREFIX:?}"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wine64 wineboot -i >/dev/null 2>&1 || true
fi
[[ -d $WINEPREFIX/dosdevices ]]
