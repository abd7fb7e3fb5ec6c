#!/usr/bin/env bash
# Each manual page names every long option and command its program's --help lists.
# usage: check-man-pages.sh PROGRAM PAGE.1.gz [PROGRAM PAGE.1.gz ...]
set -u
status=0
while (($# >= 2)); do
    program=$1 page=$2
    shift 2
    help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help) || {
        echo "FAIL: $program --help"; status=1; continue
    }
    # The roff source, with its escaped hyphens made plain again.
    text=$(gzip -dc "$page" | sed 's/\\-/-/g')
    words=$(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
    words+=" "$(bash "$(dirname "$0")/help-commands.sh" "$program")
    for word in $words; do
        grep -qE -- "(^|[^a-z-])${word}([^a-z-]|$)" <<<"$text" || {
            echo "FAIL: $(basename "$page") does not mention $word from $(basename "$program") --help"
            status=1
        }
    done
done
exit $status
