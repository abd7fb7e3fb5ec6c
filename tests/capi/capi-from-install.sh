#!/usr/bin/env bash
# Installs libquorvane's two components into a scratch prefix and drives the C
# interface from outside the tree against quorvane-sim:
#   c       tests/capi/capi_test.c compiled as C with pkg-config's flags, and
#           examples/c built with find_package(Quorvane)
#   csharp  tests/capi/capi_test.cs with examples/csharp/Quorvane.cs, by mcs and mono
# usage: capi-from-install.sh c|csharp BUILD_DIR SOURCE_DIR QUORVANE_SIM CMAKE
set -euo pipefail
mode=$1 build=$2 src=$3 sim=$4 cmake=$5

fail() { echo "capi-from-install ($mode): FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
for component in lib dev; do
    "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
header=$prefix/include/quorvane/quorvane.h
[ -f "$header" ] || fail "no include/quorvane/quorvane.h installed"
lib=$(dirname "$(find "$prefix" -name 'libquorvane.so.0' | head -n1)")
[ -n "$lib" ] && [ -d "$lib" ] || fail "no libquorvane.so.0 installed"

# start_sim NAME OPTIONS...: its pseudo-terminal in $pty.
start_sim() {
    local name=$1
    shift
    "$sim" --capacity 500 --place-delay 100 --lift-delay 50 "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pids+=($!)
    pty=
    for _ in $(seq 300); do
        pty=$(head -n1 "$work/$name.out" 2>/dev/null || true)
        [ -n "$pty" ] && return 0
        sleep 0.1
    done
    fail "quorvane-sim printed no pseudo-terminal: $(cat "$work/$name.err")"
}

case $mode in
c)
    # Every function the header declares is in the library.
    declared=$(grep -oE 'QUORVANE_CALL quorvane_[a-z_]+\(' "$header" | sed 's/QUORVANE_CALL //; s/($//' | sort -u)
    exported=$(nm -D --defined-only "$lib/libquorvane.so.0" | awk '$2 == "T" { sub(/@.*/, "", $3); print $3 }' | grep '^quorvane_' | sort -u)
    missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
    [ -z "$missing" ] || fail "declared in quorvane.h but not exported: $missing"
    [ "$(echo "$declared" | wc -l)" -gt 50 ] || fail "too few declarations found in quorvane.h: $declared"

    export PKG_CONFIG_PATH=$lib/pkgconfig
    cp "$src/tests/capi/capi_test.c" "$work/"
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror -pedantic -o "$work/capi_test" "$work/capi_test.c" \
        $(pkg-config --cflags --libs quorvane) -pthread || fail "capi_test.c does not build as C"

    cp -r "$src/examples/c" "$work/example"
    "$cmake" -S "$work/example" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/example.log" 2>&1 ||
        fail "configure examples/c: $(cat "$work/example.log")"
    "$cmake" --build "$work/example-build" >>"$work/example.log" 2>&1 || fail "build examples/c: $(cat "$work/example.log")"

    start_sim auto; auto=$pty
    start_sim manual --manual; manual=$pty
    (cd "$work" && LD_LIBRARY_PATH=$lib ./capi_test "$auto" "$manual") || fail "capi_test"
    # A fresh module: the same finger twice would be a duplicate.
    start_sim example; auto=$pty
    out=$(LD_LIBRARY_PATH=$lib "$work/example-build/enroll_verify_c" "$auto" 12 2>&1) || fail "examples/c: $out"
    grep -q '^slot 12: verified' <<<"$out" && grep -q '^slot 12: template of [1-9][0-9]* bytes' <<<"$out" ||
        fail "examples/c printed: $out"
    ;;
csharp)
    command -v mcs >/dev/null && command -v mono >/dev/null || fail "mcs and mono are needed (scripts/setup.sh installs them)"
    mcs -nologo -warnaserror -out:"$work/capi_test.exe" "$src/tests/capi/capi_test.cs" "$src/examples/csharp/Quorvane.cs" ||
        fail "capi_test.cs does not build"
    mcs -nologo -warnaserror -out:"$work/EnrollVerify.exe" "$src/examples/csharp/EnrollVerify.cs" "$src/examples/csharp/Quorvane.cs" ||
        fail "examples/csharp does not build"
    start_sim auto; auto=$pty
    start_sim manual --manual; manual=$pty
    LD_LIBRARY_PATH=$lib mono "$work/capi_test.exe" "$auto" "$manual" || fail "capi_test.exe"
    start_sim example; auto=$pty
    out=$(LD_LIBRARY_PATH=$lib mono "$work/EnrollVerify.exe" "$auto" 12 2>&1) || fail "examples/csharp: $out"
    grep -q '^slot 12: verified' <<<"$out" || fail "examples/csharp printed: $out"
    ;;
*) fail "no mode $mode" ;;
esac
echo "capi-from-install ($mode): ok"
