#!/usr/bin/env bash
# Builds the Python wheel from the tree, without downloads:
#   scripts/build-wheel.sh [CMAKE-BUILD-FOLDER [OUT-FOLDER]]
# The folder's extension goes in (default: the "lib" preset's, built first);
# the wheel lands in OUT-FOLDER (default: build/dist), its path on stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
# The extension is built for Debian's Python, so the wheel is too.
python=/usr/bin/python3

if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd -P)
else
    cmake --preset lib >/dev/null
    cmake --build --preset lib -j "$(nproc)" --target _quorvane >&2
    build=$root/build/lib
fi
out=${2:-$root/build/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd -P)

QUORVANE_BUILD_DIR=$build "$python" -m build --wheel --no-isolation --outdir "$out" python >&2
ls -t "$out"/quorvane-*.whl | head -n1
