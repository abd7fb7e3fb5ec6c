#!/usr/bin/env bash
# The commands a program's --help lists in its "commands:" block, one a line.
# usage: help-commands.sh PROGRAM
"$1" --help | awk '
    /^commands:/ { inside = 1; next }
    inside && /^$/ { exit }
    inside && /^  [a-z]/ {
        line = substr($0, 3)
        cut = index(line, "  ")
        if (cut) line = substr(line, 1, cut - 1)
        n = split(line, alternatives, "|")
        for (i = 1; i <= n; i++) {
            split(alternatives[i], words, " ")
            if (words[1] ~ /^[a-z][a-z-]*$/) print words[1]
        }
    }' | sort -u
