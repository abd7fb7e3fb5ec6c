#!/usr/bin/env bash
# Builds the Debian packages from the release preset (quorvane, quorvane-sim,
# libquorvane0, libquorvane-dev and, when the Python module is built,
# python3-quorvane) and
# checks them: lintian, the desktop entry, the API page and examples, the
# installed README's links, no build paths inside; then, as
# root, installs them with apt-get, uses the installed programs, builds the
# C++ and C examples against the installed library, removes them and checks nothing
# is left.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
build=$root/build/release

say() { echo "package-test: $*" >&2; }
fail() {
    say "FAIL: $*"
    exit 1
}

say "building the package"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
rm -f "$build"/quorvane_*.deb "$build"/quorvane-sim_*.deb "$build"/libquorvane0_*.deb "$build"/libquorvane-dev_*.deb "$build"/python3-quorvane_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version=$("$build/src/cli/quorvane-cli" --version)
version=${version#quorvane }
deb=$build/quorvane_${version}_amd64.deb
debs=()
packages=()
for package in quorvane quorvane-sim libquorvane0 libquorvane-dev python3-quorvane; do
    file=$build/${package}_${version}_amd64.deb
    if [ ! -f "$file" ]; then
        # The Python module is built only where pybind11 is found.
        [ "$package" = python3-quorvane ] && continue
        fail "cpack made no $file"
    fi
    debs+=("$file")
    packages+=("$package")
    say "built $file"
done

work=$(mktemp -d)
sim_pid=
installed_by_us=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    if [ -n "$installed_by_us" ]; then apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

say "lintian"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" || fail "lintian reports errors"

for file in "${debs[@]}"; do dpkg-deb -x "$file" "$work/root"; done
# Each package holds what it says: the library alone, the headers and the
# development files apart.
lib_files=$(dpkg-deb -c "$build/libquorvane0_${version}_amd64.deb")
grep -q '/libquorvane\.so\.0 -> ' <<<"$lib_files" || fail "libquorvane0 holds no libquorvane.so.0"
if grep -q 'include/\|\.so -> \|pkgconfig\|cmake/' <<<"$lib_files"; then
    fail "libquorvane0 holds development files"
fi
[[ $(dpkg-deb -f "$build/libquorvane-dev_${version}_amd64.deb" Depends) == *"libquorvane0 (= $version)"* ]] ||
    fail "libquorvane-dev does not depend on libquorvane0 (= $version)"
# The simulator alone, for machines without Qt; the programs' package brings it.
sim_deb=$build/quorvane-sim_${version}_amd64.deb
grep -q ' \./usr/bin/quorvane-sim$' <<<"$(dpkg-deb -c "$sim_deb")" || fail "quorvane-sim holds no /usr/bin/quorvane-sim"
if grep -q 'quorvane-sim' <<<"$(dpkg-deb -c "$deb")"; then fail "the quorvane package still holds the simulator's files"; fi
[[ $(dpkg-deb -f "$sim_deb" Depends) != *qt6* && $(dpkg-deb -f "$sim_deb" Depends) != *libgl* ]] ||
    fail "quorvane-sim depends on Qt: $(dpkg-deb -f "$sim_deb" Depends)"
for field in Replaces Breaks; do
    [ "$(dpkg-deb -f "$sim_deb" "$field")" = "quorvane (<< $version)" ] || fail "quorvane-sim has no $field: quorvane (<< $version)"
done
[[ $(dpkg-deb -f "$deb" Depends) == *"quorvane-sim (= $version)"* ]] || fail "quorvane does not depend on quorvane-sim (= $version)"
desktop-file-validate "$work/root/usr/share/applications/quorvane.desktop" || fail "the desktop entry is not valid"
# The web service: a user unit that runs the packaged program, installed and left off.
unit=$work/root/usr/lib/systemd/user/quorvane-serve.service
[ -f "$unit" ] || fail "quorvane holds no /usr/lib/systemd/user/quorvane-serve.service"
{ grep -qx 'ExecStart=quorvane-serve' "$unit" && [ -x "$work/root/usr/bin/quorvane-serve" ]; } ||
    fail "the user unit does not run the packaged /usr/bin/quorvane-serve"
grep -qx 'Restart=on-failure' "$unit" || fail "the user unit does not restart the service when it fails"
grep -q 'systemctl --user enable --now quorvane-serve' "$unit" || fail "the user unit does not say how to enable it"
if dpkg-deb -c "$deb" | grep -q '\.wants/'; then fail "the quorvane package enables the web service"; fi
[ -f "$work/root/usr/share/man/man1/quorvane-serve.1.gz" ] || fail "quorvane holds no quorvane-serve(1)"
# The API page and the examples go with the packages for programmers.
holds() {
    local list
    list=$(dpkg-deb -c "$build/${1}_${version}_amd64.deb")
    grep -q " \./usr/share/doc/$1/$2\$" <<<"$list" || fail "$1 holds no /usr/share/doc/$1/$2"
}
for f in api.md examples/cpp/CMakeLists.txt examples/cpp/enroll_verify.cpp; do holds libquorvane-dev "$f"; done
if [[ " ${packages[*]} " == *" python3-quorvane "* ]]; then
    for f in api.md examples/sync.py examples/database.py; do holds python3-quorvane "$f"; done
fi
# The installed README's links lead to files installed beside it.
readme_dir=$work/root/usr/share/doc/quorvane
links=$(grep -o '](\([^)#]*\))' "$readme_dir/README.md" | sed 's/^](//; s/)$//' | grep -v '://' | sort -u)
[ -n "$links" ] || fail "found no links in the installed README"
while IFS= read -r link; do
    [ -e "$readme_dir/$link" ] || fail "the installed README links to $link, which no package installs"
done <<<"$links"
# Installed programs must not reach back into the tree they were built in.
if grep -rlaF "$root" "$work/root"; then fail "files above name the source or build tree $root"; fi

say "the library-only build, with Qt hidden, and the wheel from it"
lib_build=$root/build/lib
rm -rf "$lib_build"
# Anything there that looked for Qt would stop the configure.
cmake --preset lib -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON --no-warn-unused-cli >/dev/null || fail "configuring the lib preset without Qt"
cmake --build --preset lib -j "$(nproc)" --target package >/dev/null || fail "building the lib preset and its packages"
[ ! -e "$lib_build/quorvane_${version}_amd64.deb" ] || fail "the lib preset made a quorvane package without the dialog"
lib_debs=()
for package in quorvane-sim libquorvane0 libquorvane-dev python3-quorvane; do
    lib_debs+=("$lib_build/${package}_${version}_amd64.deb")
    [ -f "${lib_debs[-1]}" ] || fail "the lib preset made no ${lib_debs[-1]}"
done
lintian --fail-on error --tag-display-limit 0 "${lib_debs[@]}" || fail "lintian reports errors in the lib preset's packages"
for f in libquorvane.so.0 src/cli/quorvane-cli src/sim/quorvane-sim python/quorvane/_quorvane.cpython-311-x86_64-linux-gnu.so; do
    [ -f "$lib_build/$f" ] || fail "the lib preset built no $f"
    if ldd "$lib_build/$f" | grep -i 'libqt\|libGL'; then fail "$f from the lib preset loads Qt"; fi
done
[ ! -e "$lib_build/src/app" ] || fail "the lib preset built the dialog"
# As README tells integrators: from the tree, no download.
/usr/bin/python3 -m build --wheel --no-isolation --outdir "$work/dist" python >/dev/null 2>&1 ||
    fail "python3 -m build --wheel --no-isolation python"
[ -f "$work/dist/quorvane-$version-cp311-cp311-linux_x86_64.whl" ] || fail "no wheel: $(ls "$work/dist")"

if [ "$(id -u)" -ne 0 ]; then
    say "SKIPPED the install, run and removal checks: they need root (apt-get install)"
    exit 0
fi

installed_by_us=1
say "quorvane-sim alone, as on a headless machine"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$sim_deb" >/dev/null
if dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q 'install ok installed'; then
    fail "installing quorvane-sim installed quorvane"
fi
out=$(cd / && env -i PATH=/usr/bin:/bin /usr/bin/quorvane-sim --version) || fail "quorvane-sim --version alone"
[ "$out" = "quorvane $version" ] || fail "quorvane-sim --version alone printed '$out'"
if ldd /usr/bin/quorvane-sim | grep -i 'libqt\|libGL'; then fail "quorvane-sim loads Qt"; fi
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quorvane-sim >/dev/null
[ ! -e /usr/bin/quorvane-sim ] || fail "purging quorvane-sim left /usr/bin/quorvane-sim"

# An older quorvane held the simulator itself: the upgrade moves the file
# over to quorvane-sim instead of stopping on it.
old=$work/old
mkdir -p "$old/DEBIAN" "$old/usr/bin"
printf 'Package: quorvane\nVersion: 0.0.1\nArchitecture: amd64\nMaintainer: %s\nDescription: older release\n' \
    "Quorvane developers <quorvane@example.org>" >"$old/DEBIAN/control"
printf '#!/bin/sh\n' >"$old/usr/bin/quorvane-sim"
chmod 755 "$old/usr/bin/quorvane-sim"
dpkg-deb --root-owner-group --build "$old" "$work/quorvane_0.0.1_amd64.deb" >/dev/null
dpkg -i "$work/quorvane_0.0.1_amd64.deb" >/dev/null || fail "installing the older quorvane"

say "installing with apt-get, upgrading the older quorvane"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null || fail "the upgrade from the older quorvane"
[ "$(dpkg-query -S /usr/bin/quorvane-sim)" = "quorvane-sim: /usr/bin/quorvane-sim" ] ||
    fail "/usr/bin/quorvane-sim belongs to $(dpkg-query -S /usr/bin/quorvane-sim)"
for package in "${packages[@]}"; do dpkg -L "$package"; done >"$work/files.list"

# The installed programs, from a clean environment and from /, so that nothing
# of the source tree can help them.
run() { (cd / && exec env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" "$@"); }
mkdir -p "$work/home" && mkdir -m 700 "$work/run"

for program in quorvane quorvane-cli quorvane-sim; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
    out=$(run "/usr/bin/$program" --version) || fail "$program --version failed"
    [ "$out" = "quorvane $version" ] || fail "$program --version printed '$out'"
    page=$(run man -w "$program") || fail "man -w $program finds no page"
    [ "$page" = "/usr/share/man/man1/$program.1.gz" ] || fail "man -w $program: $page"
done

# Starts the installed simulator from / with a clean environment; its
# pseudo-terminal in $pty, its pid in $sim_pid.
start_sim() {
    (cd / && exec env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$work/run" /usr/bin/quorvane-sim) \
        >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    pty=
    for _ in $(seq 300); do
        pty=$(head -n1 "$work/sim.out")
        [ -n "$pty" ] && break
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$pty" ] || fail "quorvane-sim printed no pseudo-terminal: $(cat "$work/sim.err")"
}

say "quorvane-sim and quorvane-cli test"
start_sim
out=$(run /usr/bin/quorvane-cli -p "$pty" test) || fail "quorvane-cli -p $pty test: $out"
kill -TERM "$sim_pid"
status=0
wait "$sim_pid" || status=$?
sim_pid=
[ "$status" -eq 0 ] || fail "quorvane-sim ended with status $status on SIGTERM"
[ -z "$(ls -A "$work/run/quorvane-sim-$(id -u)" 2>/dev/null)" ] || fail "quorvane-sim left its advert behind"

say "bash completion"
bash packaging/check-completion.sh /usr/share/bash-completion/completions/quorvane-cli \
    /usr/bin/quorvane-cli /usr/bin/quorvane-sim || fail "the installed completion"
# bash-completion loads it on first use from where the package put it.
spec=$(bash -c 'source /usr/share/bash-completion/bash_completion && _completion_loader quorvane-cli; complete -p quorvane-cli' 2>&1) || true
[[ $spec == *" -F _quorvane_cli "* ]] || fail "bash-completion does not load the completion: $spec"

say "the C++ example against the installed library"
[ "$(pkg-config --modversion quorvane)" = "$version" ] || fail "pkg-config --modversion quorvane"
# The copy libquorvane-dev installed, as a user would find it.
cp -r /usr/share/doc/libquorvane-dev/examples/cpp "$work/example"
# From / with a clean environment: only what the packages installed can help.
run cmake -S "$work/example" -B "$work/example-build" >"$work/example.log" 2>&1 ||
    fail "configuring examples/cpp against /usr: $(cat "$work/example.log")"
run cmake --build "$work/example-build" >>"$work/example.log" 2>&1 ||
    fail "building examples/cpp: $(cat "$work/example.log")"
libs=$(ldd "$work/example-build/enroll_verify")
grep -qE '=> (/usr)?/lib/[^ ]*libquorvane\.so\.0 ' <<<"$libs" || fail "the example does not use the installed libquorvane.so.0: $libs"
start_sim
out=$(run "$work/example-build/enroll_verify" "$pty" 3 2>&1) || fail "the example: $out"
grep -q '^slot 3: verified' <<<"$out" || fail "the example printed: $out"
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=

say "the C example against the installed library"
grep -qx '/usr/include/quorvane/quorvane.h' "$work/files.list" || fail "libquorvane-dev installs no /usr/include/quorvane/quorvane.h"
cp -r examples/c "$work/example-c"
flags=$(run pkg-config --cflags --libs quorvane) || fail "pkg-config --cflags --libs quorvane"
# shellcheck disable=SC2086
run cc -std=c11 -Wall -Wextra -Werror -o "$work/enroll_verify_c" "$work/example-c/enroll_verify.c" $flags ||
    fail "examples/c does not build as C against the installed header and library"
libs=$(ldd "$work/enroll_verify_c")
grep -qE '=> (/usr)?/lib/[^ ]*libquorvane\.so\.0 ' <<<"$libs" || fail "the C example does not use the installed libquorvane.so.0: $libs"
start_sim
out=$(run "$work/enroll_verify_c" "$pty" 3 2>&1) || fail "the C example: $out"
grep -q '^slot 3: verified' <<<"$out" || fail "the C example printed: $out"
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=

say "removing"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null
installed_by_us=
left=
while IFS= read -r path; do
    # Directories such as /usr/bin belong to others too; only ours must go.
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        case $path in */quorvane | */quorvane/*) [ -e "$path" ] && left+=" $path" ;; esac
    elif [ -e "$path" ] || [ -L "$path" ]; then
        left+=" $path"
    fi
done <"$work/files.list"
[ -z "$left" ] || fail "left after removal:$left"

say "all checks passed"
