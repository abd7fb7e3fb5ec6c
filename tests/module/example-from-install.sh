#!/usr/bin/env bash
# Installs libquorvane's two components into a scratch prefix, builds
# examples/cpp against it with find_package(Quorvane) and once more with
# pkg-config, and runs both on quorvane-sim: the headers, the CMake package
# and the .pc file must work from outside the tree.
#   example-from-install.sh BUILD_DIR SOURCE_DIR QUORVANE_SIM CMAKE
set -euo pipefail
build=$1 src=$2 sim=$3 cmake=$4

fail() { echo "example-from-install: FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
for component in lib dev; do
    "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
# The library package holds only the library; the headers and the rest are the dev package's.
(cd "$prefix" && find . -type f -o -type l | sort) >"$work/files"
lib=$(dirname "$(find "$prefix" -name 'libquorvane.so.0' | head -n1)")
[ -n "$lib" ] && [ -d "$lib" ] || fail "no libquorvane.so.0 installed: $(cat "$work/files")"
[ -f "$prefix/include/quorvane/Module.h" ] || fail "no include/quorvane/Module.h"
[ -L "$lib/libquorvane.so" ] || fail "no libquorvane.so link for the linker"

# Only the API leaves the library.
others=$(nm -D --defined-only "$lib/libquorvane.so.0" | awk '$2 != "A" { print $3 }' | grep -v -e '8quorvane' -e '^quorvane_' || true)
[ -z "$others" ] || fail "symbols outside the API are exported: $others"

# A copy of the example: nothing of the tree is in reach.
cp -r "$src/examples/cpp" "$work/example"
"$cmake" -S "$work/example" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
    fail "configure: $(cat "$work/configure.log")"
"$cmake" --build "$work/build" >"$work/build.log" 2>&1 || fail "build: $(cat "$work/build.log")"

export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion quorvane)" = "$("$sim" --version | sed 's/^quorvane //')" ] || fail "pkg-config --modversion"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/enroll_verify_pc" "$work/example/enroll_verify.cpp" $(pkg-config --cflags --libs quorvane) ||
    fail "a build with pkg-config's flags"

# A fresh simulator for each program: the same finger twice would be a duplicate.
start_sim() {
    "$sim" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    pty=
    for _ in $(seq 300); do
        pty=$(head -n1 "$work/sim.out" 2>/dev/null || true)
        [ -n "$pty" ] && return 0
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "quorvane-sim printed no pseudo-terminal: $(cat "$work/sim.err")"
}
stop_sim() {
    kill "$sim_pid"
    wait "$sim_pid" || true
    sim_pid=
}

for program in "$work/build/enroll_verify" "$work/enroll_verify_pc"; do
    libs=$(LD_LIBRARY_PATH=$lib ldd "$program")
    grep -qF "$lib/libquorvane.so.0" <<<"$libs" || fail "$program does not load $lib/libquorvane.so.0: $libs"
    start_sim
    out=$(LD_LIBRARY_PATH=$lib "$program" "$pty" 7 2>&1) || fail "$program $pty 7: $out"
    grep -q "^slot 7: verified" <<<"$out" || fail "$program printed: $out"
    stop_sim
done
echo "example-from-install: ok"
