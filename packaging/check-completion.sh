#!/usr/bin/env bash
# Drives quorvane-cli's bash completion the way bash does on <TAB>.
# usage: check-completion.sh COMPLETION_SCRIPT QUORVANE_CLI QUORVANE_SIM
set -uo pipefail

script=$1 cli=$2 sim=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sim_pid=
cleanup()
{
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# A private advert directory: only our simulator is listed.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

# shellcheck source=/dev/null
source "$script"
# The function bash itself would call for quorvane-cli.
spec=$(complete -p quorvane-cli 2>/dev/null) || { echo "FAIL: no completion registered for quorvane-cli"; exit 1; }
fn=$(sed -n 's/.*-F \([^ ]*\).*/\1/p' <<<"$spec")

failures=0
# complete LINE: what <TAB> offers at the end of LINE (a trailing space starts a new word).
complete_line()
{
    local line=$1
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$cli
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$cli ${line#* }" COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$fn" quorvane-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}
expect()
{
    local line=$1 want=$2 got
    got=$(complete_line "$line")
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line<TAB>' offered '$got', expected '$want'"
        failures=$((failures + 1))
    fi
}

mkdir "$work/files" "$work/files/backup.d"
touch "$work/files/b.fpt"
cd "$work/files" || exit 1

# line                                        offered
expect 'quorvane-cli en'                      'enroll'
expect 'quorvane-cli --json e'                'empty-id enroll'
expect 'quorvane-cli --b'                     '--baud'
expect 'quorvane-cli -b 1'                    '115200 19200'
expect 'quorvane-cli param '                  'get set'
expect 'quorvane-cli param set '              'auto-learn baudrate device-id duplication-check security-level'
expect 'quorvane-cli -p /dev/ttyS0 param g'   'get'
expect 'quorvane-cli --capacity 500 sn '      'get set'
expect 'quorvane-cli --timeout 5 sn '        'get set'
expect 'quorvane-cli enroll 3 --'             '--all-ports --baud --capacity --count --device-id --help --image --json --port --quiet --secure --timeout --trace --usb --version'
expect 'quorvane-cli enroll 3 --image '       'b.fpt backup.d'
expect 'quorvane-cli template put 3 '         'b.fpt backup.d'
expect 'quorvane-cli backup '                 'backup.d'
expect 'quorvane-cli delete 3 '               ''
# Every command the program itself lists, and nothing else.
expect 'quorvane-cli '                        "$(bash "$here/help-commands.sh" "$cli" | paste -sd' ')"

# --port offers what `quorvane-cli ports` lists, a running simulator's pty among them.
"$sim" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
pty=
for _ in $(seq 300); do
    pty=$(head -n1 "$work/sim.out")
    [[ -n $pty ]] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $pty ]]; then
    echo "FAIL: quorvane-sim printed no pseudo-terminal"; cat "$work/sim.err"
    failures=$((failures + 1))
else
    expect "quorvane-cli -p $pty" "$pty"
    ports=" $(complete_line 'quorvane-cli test --port ') "
    [[ $ports == *" $pty "* ]] || { echo "FAIL: --port offered '$ports', not the simulator's $pty"; failures=$((failures + 1)); }
fi

((failures == 0)) && echo "completion: all cases passed"
exit $((failures > 0))
