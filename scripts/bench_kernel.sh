#!/usr/bin/env bash
# Times whole wpgtool processes whose cost is mostly the kernel's file calls:
# `wpgtool info` on a file of 1,000,000 empty records, and `wpgtool decode
# -j 1 -d OUT` on 500 copies of samples/plasma-8bit.wpg.  Not part of the tests.
#
#   scripts/bench_kernel.sh
#   BASELINE=/other/build/bin/wpgtool scripts/bench_kernel.sh   # before and after, in turn
#   SYSCALLS=1 scripts/bench_kernel.sh                          # and strace -c -f counts
#   RUNS=20 WARMUP=3 RECORDS=200000 FILES=100 scripts/bench_kernel.sh
#
# wpgtool comes from the optimised `bench` preset (build/bench) unless WPGTOOL
# names another; SAMPLE names another small file for the batch.  The work
# files go to /dev/shm when there is one.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ -z "${WPGTOOL:-}" ]; then
  cmake --preset bench >/dev/null
  cmake --build build/bench --target wpgtool || {
    echo "bench_kernel: could not build wpgtool in build/bench" >&2; exit 1; }
fi
wpgtool=${WPGTOOL:-build/bench/bin/wpgtool}
[ -x "$wpgtool" ] || { echo "bench_kernel: no wpgtool at $wpgtool" >&2; exit 1; }
if [ "${SYSCALLS:-0}" != 0 ] && ! command -v strace >/dev/null; then
  echo "bench_kernel: strace is not installed (scripts/setup.sh)" >&2; exit 1
fi

base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/wpgflt-kernel.XXXXXX")
trap 'rm -rf "$work"' EXIT

extra=()
[ -n "${BASELINE:-}" ] && extra+=(--baseline "$BASELINE")
[ "${SYSCALLS:-0}" != 0 ] && extra+=(--syscalls)
python3 bench/time_kernel.py --wpgtool "$wpgtool" --workdir "$work" \
  --records "${RECORDS:-1000000}" --files "${FILES:-500}" \
  --sample "${SAMPLE:-samples/plasma-8bit.wpg}" \
  --runs "${RUNS:-10}" --warmup "${WARMUP:-2}" "${extra[@]}"
