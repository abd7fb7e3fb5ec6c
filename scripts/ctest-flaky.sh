#!/usr/bin/env bash
# ctest with one retry for a failed test, and every test that needed it named
# at the end of the run. The retry keeps a loaded machine's run going; a test
# that passed only on its second try is a flake, a defect to fix, so it is
# never passed over in silence.
# usage: scripts/ctest-flaky.sh CTEST-ARGUMENTS...   (exit status: ctest's)
set -uo pipefail
log=$(mktemp "${TMPDIR:-/tmp}/quorvane-ctest.XXXXXX")
trap 'rm -f "$log"' EXIT
ctest "$@" --repeat until-pass:2 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
# "Test #12: name ....***Failed" and, on its retry, "Test #12: name ....   Passed".
flaky=$(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) \.+ *(\*\*\*[A-Za-z]+|Passed) .*$/\2 \1/p' "$log" | awk '
    $1 == "Passed" { passed[$2] = 1; next }
    { failed[$2] = 1 }
    END { for (t in failed) if (t in passed) print t }' | sort)
if [[ -n $flaky ]]; then
    echo
    echo "Flaky tests: each failed, then passed on its retry:"
    sed 's/^/    FLAKY: /' <<<"$flaky"
fi
exit "$status"
