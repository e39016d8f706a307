#!/usr/bin/env bash
# Long fuzzing run of every fuzz target (or the ones named), for hours.
#
#   scripts/fuzz_long.sh [-H HOURS] [-j JOBS] [-m] [TARGET...]
#
#   -H HOURS  how long each target runs (default 4; fractions allowed: -H 0.5)
#   -j JOBS   parallel fuzzing processes per target (default: cores / targets, at least 1)
#   -m        merge the inputs that add coverage back into fuzz/corpus/TARGET/
#             (minimised with -merge=1) when the run ends
#   TARGET    a fuzz target that fuzz/CMakeLists.txt registers (info, load, ...;
#             default: all of them, side by side)
#
# Builds the fuzz preset in build/fuzz-long and fuzzes each target from its
# seed corpus and regression inputs, with the input length limit and the
# dictionary that fuzz/CMakeLists.txt gives it (the list it writes to
# build/fuzz-long/fuzz/targets.txt) and a 1-second timeout per input; writes:
#   build/fuzz-long/corpus/TARGET/      the grown corpus (kept between runs)
#   build/fuzz-long/artifacts/TARGET/   crash-*, timeout-*, leak-*, oom-* inputs
#   build/fuzz-long/TARGET.log          libFuzzer's output, with executions per second
# A found input belongs in fuzz/regressions/TARGET/ once its bug is fixed; the
# test suite replays that folder on every run.
set -euo pipefail
# Braced so that bash reads the whole script first: editing it during a run of
# hours cannot change what the run does.
{
cd "$(dirname "$0")/.."

hours=4
jobs=0
merge=0
while getopts "H:j:m" opt; do
  case $opt in
  H) hours=$OPTARG ;;
  j) jobs=$OPTARG ;;
  m) merge=1 ;;
  *) sed -n '2,21p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if ! [[ $hours =~ ^[0-9]*\.?[0-9]+$ ]] || ! [[ $jobs =~ ^[0-9]+$ ]]; then
  echo "fuzz_long.sh: -H takes a number of hours and -j a number of jobs" >&2
  exit 2
fi
seconds=$(python3 -c 'import sys; print(max(1, int(float(sys.argv[1]) * 3600)))' "$hours")

build=build/fuzz-long
cmake --preset fuzz -B "$build" -DWPGFLT_BUILD_TESTS=OFF >/dev/null

# The registered targets with their input length limits and dictionaries.
declare -A max_len=() dict=()
known=()
while IFS=$'\t' read -r name limit dictionary; do
  known+=("$name")
  max_len[$name]=$limit
  dict[$name]=$dictionary
done <"$build/fuzz/targets.txt"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${known[@]}")
for t in "${targets[@]}"; do
  if [ -z "${max_len[$t]+set}" ]; then
    echo "fuzz_long.sh: no fuzz target $t (the targets: ${known[*]})" >&2
    exit 2
  fi
done
if [ "$jobs" -le 0 ]; then
  jobs=$(( $(nproc) / ${#targets[@]} ))
  [ "$jobs" -ge 1 ] || jobs=1
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

pids=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  for d in fuzz/corpus/$t fuzz/regressions/$t; do [ -d "$d" ] && seeds+=("$d"); done
  options=()
  [ -n "${dict[$t]}" ] && options+=(-dict="${dict[$t]}")
  echo "fuzz_$t: $jobs job(s) for $seconds s; log $build/$t.log"
  # Each job has its own time limit; -fork keeps going past a crash and
  # leaves every crashing input in the artifacts folder.
  "$build/bin/fuzz_$t" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -max_len="${max_len[$t]}" \
    -use_value_profile=1 -print_final_stats=1 "${options[@]}" \
    -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$build/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

for t in "${targets[@]}"; do
  found=$(find "$build/artifacts/$t" -type f | wc -l)
  last=$(grep -E '^#[0-9]+' "$build/$t.log" | tail -n 1 || true)
  echo "fuzz_$t: ${last:-no progress line}; $found input(s) in $build/artifacts/$t/"
  [ "$found" -eq 0 ] || status=1
  if [ "$merge" -eq 1 ]; then
    "$build/bin/fuzz_$t" -merge=1 -max_len="${max_len[$t]}" "fuzz/corpus/$t" "$build/corpus/$t" \
      >>"$build/$t.log" 2>&1
    echo "fuzz_$t: merged into fuzz/corpus/$t/ ($(ls "fuzz/corpus/$t" | wc -l) files)"
  fi
done
exit $status
}
