#!/usr/bin/env bash
# Runs one fuzz target for the test suite.
#   run_target.sh replay BINARY NAME          every seed and regression input once
#   run_target.sh run    BINARY NAME SECONDS  fuzz for SECONDS, starting from them
# Environment (set by fuzz/CMakeLists.txt): FUZZ_SOURCE (the fuzz/ folder),
# FUZZ_WORK (a scratch folder of the build), FUZZ_MAX_LEN, FUZZ_TIMEOUT, FUZZ_DICT.
# New inputs go to $FUZZ_WORK/work/NAME, never into the source tree; a crash or
# timeout input lands in $FUZZ_WORK/artifacts/NAME/ and belongs, once fixed, in
# fuzz/regressions/NAME/.
set -euo pipefail
mode=$1 bin=$2 name=$3
src=${FUZZ_SOURCE:?} work=${FUZZ_WORK:?}
timeout=${FUZZ_TIMEOUT:-1}

inputs=()
for d in "$src/corpus/$name" "$src/regressions/$name"; do
  [ -d "$d" ] && inputs+=("$d")
done
dict=()
[ -n "${FUZZ_DICT:-}" ] && [ -f "$FUZZ_DICT" ] && dict=(-dict="$FUZZ_DICT")
artifacts="$work/artifacts/$name"
mkdir -p "$artifacts"

case $mode in
replay)
  # Each input runs once; a crash, a leak report or an input over the timeout fails.
  exec "$bin" -runs=0 -timeout="$timeout" -artifact_prefix="$artifacts/" "${inputs[@]}"
  ;;
run)
  seconds=${4:?}
  corpus="$work/work/$name"
  mkdir -p "$corpus"
  log="$work/$name.log"
  status=0
  "$bin" -max_total_time="$seconds" -timeout="$timeout" -max_len="${FUZZ_MAX_LEN:-4096}" \
    -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "${dict[@]}" "$corpus" "${inputs[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  echo "fuzz_$name: ${runs:-?} executions in ${seconds} s, ${rate:-?} exec/s, timeout ${timeout} s"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz_$name: failed; the input is in $artifacts/ (keep it in fuzz/regressions/$name/ once fixed)"
  fi
  exit "$status"
  ;;
*)
  echo "usage: $0 replay|run BINARY NAME [SECONDS]" >&2
  exit 2
  ;;
esac
