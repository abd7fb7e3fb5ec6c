#!/usr/bin/env bash
# The Windows dialog's and the installer's checks alone (the winapp entries
# of the windows preset's tests), after scripts/test-windows.sh has built
# everything once.
# usage: scripts/test-winapp.sh [--screenshots DIR]   (DIR: retake the pictures)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --screenshots ]]; then
    export QUORVANE_WINAPP_SHOTS=$(realpath "$2")
fi
ctest --preset windows -L winapp
