#!/usr/bin/env bash
# Installs only what the build needs, builds the filter, the kernel and wpgtool
# for this machine (no tests), shows the sample WPG files' info and decodes
# them to PNG. Safe to run again.
#   WPGFLT_BUILD_DIR  build folder (default build/sample; not build/native,
#                     which scripts/test.sh builds with its tests)
#   WPGFLT_SAMPLE_OUT where the PNGs go (default out/samples)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${WPGFLT_BUILD_DIR:-build/sample}
out_dir=${WPGFLT_SAMPLE_OUT:-out/samples}

bash scripts/setup.sh --build
cmake --preset native -B "$build_dir" -DWPGFLT_BUILD_TESTS=OFF -DWPGFLT_GDK_PIXBUF=OFF \
  -DWPGFLT_WERROR=OFF >/dev/null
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
