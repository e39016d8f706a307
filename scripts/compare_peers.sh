#!/usr/bin/env bash
# Times whole-process conversions of the same WPG file to PGM and to PNG by our
# wpgtool (`wpgtool decode IN.wpg -o OUT.pgm|OUT.png`), GraphicsMagick
# (`gm convert`) and ImageMagick (`convert`), and prints each program's median
# time and its ratio to wpgtool's.  Not part of the tests.
#
#   scripts/compare_peers.sh                  # the 4000 x 4000 photo-like 8-bit image
#   scripts/compare_peers.sh noise8 longrun8  # benchmark images by kind
#   scripts/compare_peers.sh some.wpg         # any WPG file
#   RUNS=20 WARMUP=3 scripts/compare_peers.sh
#   FORMATS=pgm scripts/compare_peers.sh      # PGM only (PNG is slow for the peers)
#
# Kinds: photo8 noise8 longrun8 document1 photo4 (see bench/README.md); they
# are written by fltSave through bench's wpgbench_image.  wpgtool and the
# image writer come from the optimised `bench` preset (build/bench) unless
# WPGTOOL names another wpgtool.  Each program runs RUNS times (default 10)
# after WARMUP untimed rounds (default 2), the three taking turns; the work
# files go to /dev/shm when there is one.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

for peer in gm convert python3; do
  command -v "$peer" >/dev/null || { echo "compare_peers: $peer is not installed (scripts/setup.sh)" >&2; exit 1; }
done

cmake --preset bench >/dev/null
cmake --build build/bench --target wpgbench_image
if [ -z "${WPGTOOL:-}" ]; then
  cmake --build build/bench --target wpgtool || {
    echo "compare_peers: could not build wpgtool in build/bench" >&2; exit 1; }
fi
wpgtool=${WPGTOOL:-build/bench/bin/wpgtool}
[ -x "$wpgtool" ] || { echo "compare_peers: no wpgtool at $wpgtool" >&2; exit 1; }

base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/wpgflt-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT

inputs=()
[ $# -gt 0 ] || set -- photo8
for item in "$@"; do
  if [ -f "$item" ]; then
    inputs+=("$item")
  else
    build/bench/bin/wpgbench_image "$item" "$work/$item.wpg"
    inputs+=("$work/$item.wpg")
  fi
done

python3 bench/time_peers.py --wpgtool "$wpgtool" --workdir "$work" \
  --runs "${RUNS:-10}" --warmup "${WARMUP:-2}" --formats "${FORMATS:-pgm png}" "${inputs[@]}"
