#!/usr/bin/env bash
# Builds the optimised benchmarks (preset "bench", build/bench) and runs them,
# then prints every figure as a share of memcpy's rate for the same number of
# bytes, measured in the same run (this machine is shared, so absolute rates
# drift from run to run; the ratios hold better).
#
#   scripts/bench.sh                                  # everything, 3 repetitions
#   scripts/bench.sh --benchmark_filter='load/|memcpy' # any Google Benchmark option
#   BENCH_REPETITIONS=5 scripts/bench.sh
#
# Figures are bytes of image data (packed rows, row length x height) per
# second; each is the median over the repetitions, which run in random order.
# Files go to WPGFLT_BENCH_DIR, by default /dev/shm when there is one (still
# real files through the kernel's POSIX calls, without disk write-back noise).
# The raw results stay in build/bench/bench-results.json.
# Benchmarks are not part of the test command.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset bench >/dev/null
cmake --build build/bench --target wpgflt_bench

if [ -z "${WPGFLT_BENCH_DIR:-}" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export WPGFLT_BENCH_DIR=/dev/shm
  fi
fi

results=build/bench/bench-results.json
build/bench/bin/wpgflt_bench \
  --benchmark_repetitions="${BENCH_REPETITIONS:-3}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results" --benchmark_out_format=json \
  "$@"

python3 "$root/bench/bench_ratios.py" "$results"
