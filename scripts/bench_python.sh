#!/usr/bin/env bash
# Times the Python package against wpgtool (bench/python_bench.py): builds the
# bench preset's wpgtool and image generator, installs ./python into a fresh
# venv (build/bench/python-venv) with the README's command and Debian's
# python3, writes the 4000 x 4000 8-bit benchmark image to WPGFLT_BENCH_DIR
# (by default /dev/shm, a memory file system) and runs the comparison.  wpgtool
# loads the package's own filter library, so both sides decode with the same
# build of it.  Not part of the test command.
#
#   scripts/bench_python.sh [--rounds N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=/usr/bin/python3
venv=$root/build/bench/python-venv

cmake --preset bench >/dev/null
cmake --build build/bench --target wpgtool wpgbench_image

rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv" && "$venv"/bin/pip install -q --no-build-isolation ./python
package=$("$venv"/bin/python -c "import os, wpgflt; print(os.path.dirname(wpgflt.__file__))")

dir=${WPGFLT_BENCH_DIR:-}
if [ -z "$dir" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then dir=/dev/shm; else dir=${TMPDIR:-/tmp}; fi
fi
work=$(mktemp -d "$dir/wpgflt-python-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
build/bench/bin/wpgbench_image photo8 "$work/photo8.wpg"

"$venv"/bin/python bench/python_bench.py --wpgtool build/bench/bin/wpgtool \
  --filter "$package/libwpgflt.so" "$@" "$work/photo8.wpg"
