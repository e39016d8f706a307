#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then echo sudo; else
      echo "setup: run as root (or install sudo) to install packages" >&2; exit 1
    fi
  fi
}
SUDO=$(need_root)

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3
  g++-multilib
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  wine wine32
  googletest libgtest-dev libbenchmark-dev
  libpng-dev
  clang libclang-rt-14-dev
  valgrind libc6-dbg:i386
  imagemagick graphicsmagick libwpg-tools
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info libglib2.0-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# wine32 and the 32-bit libraries come from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  missing+=(wine32)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
