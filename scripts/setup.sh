#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
#   bash scripts/setup.sh          everything: the build and every test stage
#   bash scripts/setup.sh --build  only what the native build of the filter
#                                  and wpgtool needs (compiler, CMake, Ninja,
#                                  pkg-config, libpng, zlib)
# Safe to run again: packages already present are left as they are.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libpng-dev zlib1g-dev
)
TEST_PACKAGES=(
  git python3
  g++-multilib zlib1g-dev:i386
  g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  wine wine32 wine64
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  valgrind libc6-dbg:i386
  time
  imagemagick graphicsmagick libwpg-tools
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info libglib2.0-bin
  strace
  dpkg-dev file lintian mmdebstrap
  python3-dev python3-venv python3-setuptools python3-wheel
  python3-pil python3-numpy python3-pytest python3-mypy
  qtbase5-dev qt6-base-dev python3-pyqt5
)

case "${1:-}" in
  "") PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"); want_i386=1 ;;
  --build) PACKAGES=("${BUILD_PACKAGES[@]}"); want_i386=0 ;;
  *) echo "usage: bash scripts/setup.sh [--build]" >&2; exit 2 ;;
esac

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then echo sudo; else
      echo "setup: run as root (or install sudo) to install packages" >&2; exit 1
    fi
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# wine32 and the 32-bit libraries come from the i386 architecture.
if [ "$want_i386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  SUDO=$(need_root)
  $SUDO dpkg --add-architecture i386
  missing+=(wine32)
fi
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=$(need_root)
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
