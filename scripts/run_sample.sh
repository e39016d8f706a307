#!/usr/bin/env bash
# Sets up this machine, builds the native target, shows the sample WPG files'
# info and decodes them to PNG. Safe to run again.
#   WPGFLT_BUILD_DIR  build folder (default build/native)
#   WPGFLT_SAMPLE_OUT where the PNGs go (default out/samples)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${WPGFLT_BUILD_DIR:-build/native}
out_dir=${WPGFLT_SAMPLE_OUT:-out/samples}

bash scripts/setup.sh
cmake --preset native -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target wpgtool

tool="$build_dir/bin/wpgtool"
echo
echo "== wpgtool info samples/*.wpg"
"$tool" info samples/*.wpg
echo
echo "== wpgtool decode --force -d $out_dir samples/*.wpg"
"$tool" decode --force -d "$out_dir" samples/*.wpg
echo
echo "Decoded PNGs are in $out_dir/:"
ls -1 "$out_dir"/*.png
