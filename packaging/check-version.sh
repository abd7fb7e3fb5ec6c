#!/usr/bin/env bash
# Every program prints the one version, without a display.
# usage: check-version.sh "quorvane X.Y.Z" PROGRAM...
set -u
want=$1
shift
status=0
for program in "$@"; do
    got=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version 2>&1)
    rc=$?
    if [[ $rc -ne 0 || $got != "$want" ]]; then
        echo "FAIL: $program --version gave '$got' (status $rc), expected '$want'"
        status=1
    fi
done
exit $status
