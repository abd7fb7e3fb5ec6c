#!/usr/bin/env bash
# Builds the wheel from a build folder, installs it with pip (no index) into a
# fresh venv and runs the Python tests with that venv's python, from outside
# the tree: what they import can only come from the wheel.
#   test-wheel.sh SOURCE-DIR BUILD-DIR VERSION QUORVANE-SIM
set -euo pipefail
src=$1 build=$2 version=$3 sim=$4
fail() {
    echo "test-wheel: FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PYTHONPATH PYTHONHOME
export PYTHONDONTWRITEBYTECODE=1 PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1

/usr/bin/python3 -c 'import build' 2>/dev/null || fail "python3-build is missing (scripts/setup.sh installs it)"
wheel=$(bash "$src/scripts/build-wheel.sh" "$build" "$work/dist") || fail "building the wheel"
[ "$(basename "$wheel")" = "quorvane-$version-cp311-cp311-linux_x86_64.whl" ] || fail "the wheel is $wheel"

# As README has it: a plain venv, the wheel and nothing else.
/usr/bin/python3 -m venv "$work/plain"
"$work/plain/bin/pip" install -q --no-index "$wheel" || fail "pip install $wheel into a plain venv"
(cd "$work" && "$work/plain/bin/python" -c 'import quorvane; quorvane.Module') || fail "import quorvane in a plain venv"

# pytest comes from Debian's python3-pytest, through the system site; the
# venv's own site comes first, so quorvane is the wheel's.
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
py=$work/venv/bin/python
"$py" -m pip install -q --no-index --no-deps "$wheel" || fail "pip install $wheel"

cd "$work"
where=$("$py" -c 'import quorvane, quorvane._quorvane as m; print(quorvane.__file__); print(m.__file__)') ||
    fail "import quorvane from the venv"
site=$("$py" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
while IFS= read -r f; do
    [[ $f == "$site"/quorvane/* ]] || fail "quorvane came from $f, not from the venv's $site"
done <<<"$where"

# Nothing of ours beside the extension: no libquorvane, no path into a build.
so=$(sed -n 2p <<<"$where")
dyn=$(readelf -d "$so")
if grep -E 'NEEDED.*libquorvane|RPATH|RUNPATH' <<<"$dyn"; then fail "$so needs more than the wheel holds"; fi

QUORVANE_SIM=$sim QUORVANE_EXAMPLES=$src/examples/python \
    "$py" -m pytest -q -p no:cacheprovider "$src/tests/python" || fail "the Python tests against the wheel"
