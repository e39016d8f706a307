#!/usr/bin/env bash
# Prints the peer comparison table: whole-process wpgtool against
# GraphicsMagick (gm) and ImageMagick on many small files and on large images,
# against its own single job, against writing the output's bytes alone, and
# `wpgtool encode` against reading the same PNG with libpng alone; then the
# filter's own benchmarks as ratios to memcpy (scripts/bench.sh).  Every ratio
# comes from commands run in turn in the same run.  Not part of the tests.
#
#   scripts/compare_peers.sh                  # the whole table, about 4 minutes
#   RUNS=11 WARMUP=2 scripts/compare_peers.sh # more rounds (defaults 7 and 1)
#   ROWS="small large" scripts/compare_peers.sh  # some sections: small large encode
#   FILTER_BENCH=0 scripts/compare_peers.sh   # without the filter's benchmarks
#   SMALL_FILES=1000 scripts/compare_peers.sh # a larger batch (default 512)
#   scripts/compare_peers.sh noise8 longrun8  # the older per-file comparison: wpgtool,
#   scripts/compare_peers.sh some.wpg         #   gm and ImageMagick on images by kind or file
#
# wpgtool and the helpers come from the optimised `bench` preset (build/bench)
# unless WPGTOOL names another wpgtool.  The inputs are generated from fixed
# seeds by bench's wpgbench_image (the same files on every run); work files go
# to WORKDIR when it is set, else to /dev/shm when there is one, else to /tmp.  IM_CONVERT names
# ImageMagick's convert for the large images (empty: leave it out); IM_MOGRIFY
# its mogrify for the small files, left out unless named (it adds a minute).
# See bench/README.md for what each row measures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

for peer in gm python3 dd; do
  command -v "$peer" >/dev/null || { echo "compare_peers: $peer is not installed (scripts/setup.sh)" >&2; exit 1; }
done
# Debian's own ImageMagick 6 programs, before any other `convert` on PATH.
im_default() { command -v "$1-im6.q16" || command -v "$1" || true; }
im_convert=${IM_CONVERT-$(im_default convert)}
im_mogrify=${IM_MOGRIFY:-}

cmake --preset bench >/dev/null
cmake --build build/bench --target wpgbench_image wpgbench_pngread
if [ -z "${WPGTOOL:-}" ]; then
  cmake --build build/bench --target wpgtool || {
    echo "compare_peers: could not build wpgtool in build/bench" >&2; exit 1; }
fi
wpgtool=${WPGTOOL:-build/bench/bin/wpgtool}
[ -x "$wpgtool" ] || { echo "compare_peers: no wpgtool at $wpgtool" >&2; exit 1; }
bin=build/bench/bin

base=${WORKDIR:-/tmp}
if [ -z "${WORKDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/wpgflt-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ $# -gt 0 ]; then
  [ -n "$im_convert" ] || { echo "compare_peers: ImageMagick's convert is not installed" >&2; exit 1; }
  inputs=()
  for item in "$@"; do
    if [ -f "$item" ]; then
      inputs+=("$item")
    else
      "$bin/wpgbench_image" "$item" "$work/$item.wpg"
      inputs+=("$work/$item.wpg")
    fi
  done
  exec python3 bench/time_peers.py --wpgtool "$wpgtool" --convert "$im_convert" --workdir "$work" \
    --runs "${RUNS:-10}" --warmup "${WARMUP:-2}" --formats "${FORMATS:-pgm png}" "${inputs[@]}"
fi

small_files=${SMALL_FILES:-512}
samples=(samples/*.wpg)
[ "$small_files" -gt "${#samples[@]}" ] || { echo "compare_peers: SMALL_FILES must exceed ${#samples[@]}" >&2; exit 2; }
echo "compare_peers: making the inputs in $work"
mkdir "$work/small" "$work/large" "$work/run"
cp "${samples[@]}" "$work/small/"
"$bin/wpgbench_image" --batch "$work/small" $((small_files - ${#samples[@]}))
for kind in photo8 colour8; do
  "$bin/wpgbench_image" "$kind" "$work/large/$kind.wpg"
done
# The PNGs to encode come from another writer than ours: gm's palette PNG of
# the 256-colour image, and the same pixels as 8-bit RGB.
gm convert "$work/large/colour8.wpg" "PNG8:$work/large/palette.png"
gm convert "$work/large/colour8.wpg" -type TrueColor "PNG24:$work/large/rgb.png"

python3 bench/peer_table.py --wpgtool "$wpgtool" --reader "$bin/wpgbench_pngread" \
  --im-convert "$im_convert" --im-mogrify "$im_mogrify" \
  --small "$work/small" --large "$work/large" \
  --palette-png "$work/large/palette.png" --rgb-png "$work/large/rgb.png" \
  --workdir "$work/run" --runs "${RUNS:-7}" --warmup "${WARMUP:-1}" \
  --rows "${ROWS:-small large encode}"

if [ "${FILTER_BENCH:-1}" != 0 ]; then
  echo
  echo "The filter's own benchmarks (scripts/bench.sh; its full output in build/bench/bench-console.txt):"
  status=0
  bash scripts/bench.sh >build/bench/bench-console.txt 2>&1 || status=$?
  python3 bench/bench_ratios.py build/bench/bench-results.json || status=$?
  exit "$status"
fi
