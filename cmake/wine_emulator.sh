#!/bin/sh
# Runs a Windows program under wine: wine_emulator.sh [--win64] PREFIX PROGRAM [ARGS...]
# The prefix is created on first use (32-bit, or 64-bit with --win64);
# concurrent first uses wait for one another.
set -e
arch=win32
if [ "$1" = --win64 ]; then
  arch=win64
  shift
fi
prefix=$1
shift
export WINEPREFIX="$prefix" WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.ready" ]; then
      wine wineboot -i >/dev/null 2>&1 || true  # a first real run would finish it
      mkdir -p "$prefix" && touch "$prefix/.ready"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"
