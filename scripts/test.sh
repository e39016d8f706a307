#!/usr/bin/env bash
# Sets up the machine, then builds and tests every target, one stage after
# another.  A stage that fails to configure or build counts as one failure and
# the others still run.  The last line is the summary "N passed, M failed",
# counted over the tests of all stages; the exit status is non-zero when
# anything failed.
#
# Environment: WPGFLT_BUILD_ROOT (default build/) holds one folder per stage,
# reused from run to run; WPGFLT_JOBS (default: all cores); WPGFLT_STAGES, a
# space-separated subset of the stage names below; WPGFLT_FUZZ_BUDGET, the
# seconds of fuzzing that all fuzz targets share, each an equal part (default 360).
set -uo pipefail

# Braced so that bash reads the whole script before running any of it: an edit
# to this file while it runs then cannot change what the run does.
{

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_ROOT=${WPGFLT_BUILD_ROOT:-$ROOT/build}
JOBS=${WPGFLT_JOBS:-$(nproc)}
LOGS=$BUILD_ROOT/logs

# One line per stage:  name | configure preset | extra cmake arguments | extra ctest arguments
# The stage builds in $BUILD_ROOT/<name>, always with warnings as errors.
STAGES=(
  "native  | native  | | "
  "linux32 | linux32 | | "
  # Under wine a test program very rarely dies while exiting after all of its
  # tests passed (seen about once in ten cold runs, never reproduced alone);
  # such a test gets one more run.  A test that fails in its own right fails twice.
  "win32   | win32   | | --repeat until-pass:2"
  # The whole suite under AddressSanitizer and UBSan.
  "asan     | asan    | | "
  # The 32-bit suite with every test program run under valgrind memcheck
  # (scripts/memcheck.sh); the test that writes 2 GiB would take most of an
  # hour there.
  "valgrind | linux32 | -DCMAKE_CROSSCOMPILING_EMULATOR=$ROOT/scripts/memcheck.sh | -E DataBeyondTwoGigabytes"
  # Concurrent loads and saves, and the PNG writer's helper threads, under
  # ThreadSanitizer.
  "tsan     | tsan    | -DWPGFLT_BUILD_TOOLS=ON | -L ^threads$"
  # Each fuzz target for its share of WPGFLT_FUZZ_BUDGET (360 s for all), after
  # replaying its seed corpus and every crash or timeout input kept in
  # fuzz/regressions/.
  "fuzz     | fuzz    | -DWPGFLT_BUILD_TOOLS=OFF -DWPGFLT_FUZZ_BUDGET=${WPGFLT_FUZZ_BUDGET:-360} | -L ^fuzz$"
)

# A sanitizer report ends the test that shows it, so it counts as a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=0
failed=0
summaries=()

trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  printf '%s' "${s%"${s##*[![:space:]]}"}"
}

# Prints "passed failed skipped" from a ctest JUnit file.  Tests that ctest
# could not run (a missing program, a failed discovery) count as failed;
# tests the program itself skipped do not count either way.
count_junit() {
  python3 - "$1" <<'EOF'
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status = case.get("status", "")
    skip = case.find("skipped")
    if status == "run" and case.find("failure") is None:
        passed += 1
    elif status == "disabled" or (skip is not None and
                                  skip.get("message", "").startswith("SKIP_")):
        skipped += 1
    else:
        failed += 1
print(passed, failed, skipped)
EOF
}

# Prints "passed failed" from ctest's own closing line, when there is no JUnit file.
count_summary() {
  local f t
  read -r f t < <(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\)$/\1 \2/p' \
    "$1" | tail -n 1) || return 1
  echo "$((t - f)) $f"
}

show_tail() {
  echo "---- last lines of $1"
  tail -n "${2:-40}" "$1"
  echo "----"
}

run_stage() {
  local name=$1 preset=$2 cmake_args=$3 ctest_args=$4
  local dir=$BUILD_ROOT/$name
  local start=$SECONDS
  local junit=$dir/ctest-junit.xml
  echo "== $name: configure, build and test (preset $preset, $JOBS jobs)"

  # shellcheck disable=SC2086  # the extra arguments are word lists
  if ! cmake --preset "$preset" -B "$dir" -DWPGFLT_WERROR=ON $cmake_args \
      >"$LOGS/$name-configure.log" 2>&1 </dev/null; then
    show_tail "$LOGS/$name-configure.log"
    failed=$((failed + 1))
    summaries+=("$name: configure FAILED ($((SECONDS - start)) s)")
    return
  fi
  if ! cmake --build "$dir" -j "$JOBS" >"$LOGS/$name-build.log" 2>&1 </dev/null; then
    grep -E -A12 'error|FAILED' "$LOGS/$name-build.log" | head -n 60
    show_tail "$LOGS/$name-build.log" 20
    failed=$((failed + 1))
    summaries+=("$name: build FAILED ($((SECONDS - start)) s)")
    return
  fi

  rm -f "$junit"
  local ctest_status=0
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" -j "$JOBS" --timeout 600 --output-on-failure \
    --output-junit "$junit" $ctest_args >"$LOGS/$name-test.log" 2>&1 </dev/null ||
    ctest_status=$?

  # The wine server of this stage's prefix lingers a few seconds; let it go.
  if [ -d "$dir/wine" ]; then
    WINEPREFIX=$dir/wine timeout 60 wineserver -w >/dev/null 2>&1 || true
  fi

  local p=0 f=0 s=0
  if [ -s "$junit" ] && read -r p f s < <(count_junit "$junit"); then
    :
  elif read -r p f < <(count_summary "$LOGS/$name-test.log"); then
    s=0  # ctest's dashboard modes (-T memcheck) write no JUnit file
  else
    p=0 f=0 s=0
  fi
  if [ $((p + f)) -eq 0 ]; then
    echo "$name: no test results"
    f=1
  elif [ "$ctest_status" -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "$name: ctest failed without a failing test"
    f=1
  fi
  if [ "$f" -gt 0 ]; then
    grep -E '\*\*\*Failed|\(Failed\)|\(Not Run\)|\(Timeout\)|\(SEGFAULT\)|Exception' \
      "$LOGS/$name-test.log" | head -n 40
    echo "(full output: $LOGS/$name-test.log)"
  fi
  passed=$((passed + p))
  failed=$((failed + f))
  summaries+=("$name: $p passed, $f failed, $s skipped ($((SECONDS - start)) s)")
}

mkdir -p "$LOGS"
total_start=$SECONDS

echo "== setup"
if ! bash "$ROOT/scripts/setup.sh" </dev/null; then
  echo "setup failed; trying the stages anyway"
  failed=$((failed + 1))
  summaries+=("setup: FAILED")
fi

cd "$ROOT" || exit 1
wanted=${WPGFLT_STAGES:-}
for line in "${STAGES[@]}"; do
  IFS='|' read -r name preset cmake_args ctest_args <<<"$line"
  name=$(trim "$name")
  if [ -n "$wanted" ] && [[ " $wanted " != *" $name "* ]]; then
    continue
  fi
  run_stage "$name" "$(trim "$preset")" "$(trim "$cmake_args")" "$(trim "$ctest_args")"
done

echo "== results ($((SECONDS - total_start)) s)"
for s in "${summaries[@]}"; do
  echo "   $s"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
exit
}
