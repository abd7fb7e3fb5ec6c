#!/usr/bin/env bash
# Installs what building and testing Quorvane needs on Debian 12. Safe to rerun.
# With --lib, only what the library, the Python module and wheel, the CLI and
# the simulator need (the "lib" preset): no Qt, Wine, MinGW, NSIS or clang.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgmp-dev
  xvfb xauth fonts-noto-cjk
  clang libclang-rt-14-dev
  libssl-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 fonts-wqy-microhei nsis
  dpkg-dev fakeroot file lintian scdoc desktop-file-utils man-db bash-completion
  pybind11-dev python3-dev python3-pytest
  python3-build python3-setuptools python3-venv
  mono-mcs mono-runtime
  libcpp-httplib-dev nlohmann-json3-dev
  chromium
)

LIB_PACKAGES=(
  build-essential cmake ninja-build pkg-config scdoc file
  pybind11-dev python3-dev
  python3-build python3-setuptools python3-venv
)
if [ "${1:-}" = --lib ]; then PACKAGES=("${LIB_PACKAGES[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then SUDO=(sudo); else
    echo "setup: need root (or sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
