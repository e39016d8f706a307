#!/usr/bin/env bash
# Sets up the machine, then checks the formatting and builds and tests every
# target, one stage after another.  A stage that fails to configure or build
# counts as one failure and the others still run.  The last line is the summary
# "N passed, M failed", counted over the tests of all stages; the exit status is
# non-zero when anything failed.
#
# Each build stage is the CMake preset of its name (CMakePresets.json): it is
# configured, built and tested as
#     cmake --preset NAME && cmake --build --preset NAME && ctest --preset NAME
# would do it, in WPGFLT_BUILD_ROOT/NAME, so that `ctest --preset NAME` in a
# build of that preset runs what this script runs.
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
FUZZ_BUDGET=${WPGFLT_FUZZ_BUDGET:-360}

# The stages in the order they run; stage_NAME below runs each.
STAGES=(format native linux32 win64 win32 asan valgrind tsan fuzz plain)

# Every tracked C and C++ source as clang-format (the repository's
# .clang-format) would leave it.  Like the setup, the check counts as one
# failure when it fails and adds no test to the count.
stage_format() {
  local start=$SECONDS log=$LOGS/format.log
  echo "== format: clang-format --dry-run --Werror over the tracked C and C++ files"
  local list=$LOGS/format-files files=()
  if ! git -C "$ROOT" ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp' '*.cc' '*.hh' '*.cxx' \
      >"$list" 2>"$log"; then
    cat "$log"
    record_failure format "cannot list the tracked files ($((SECONDS - start)) s)"
    return
  fi
  mapfile -d '' files <"$list"
  if [ ${#files[@]} -eq 0 ] || ! command -v clang-format >/dev/null; then
    echo "format: no tracked sources, or no clang-format (scripts/setup.sh installs it)"
    record_failure format "FAILED ($((SECONDS - start)) s)"
    return
  fi
  local unformatted=()
  mapfile -t unformatted < <(cd "$ROOT" && printf '%s\0' "${files[@]}" |
    xargs -0 -n 8 -P "$JOBS" sh -c '
      for f do clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || printf "%s\n" "$f"; done
    ' sh | sort)
  if [ ${#unformatted[@]} -gt 0 ]; then
    echo "format: not as clang-format leaves them (run clang-format -i on them):"
    printf '   %s\n' "${unformatted[@]}"
    failed=$((failed + 1))
    summaries+=("format: ${#unformatted[@]} of ${#files[@]} files unformatted ($((SECONDS - start)) s)")
  else
    summaries+=("format: all ${#files[@]} files formatted ($((SECONDS - start)) s)")
  fi
}

stage_native() { run_stage native; }
stage_linux32() { run_stage linux32; }
# The win32 preset runs a test once more when it fails under wine.  Its zip
# carries the 64-bit codec when the win64 stage (before it) built one.
stage_win32() {
  local win64=""
  if [ -f "$BUILD_ROOT/win64/bin/wpgwic.dll" ]; then
    win64=$BUILD_ROOT/win64
  fi
  run_stage win32 "-DWPGFLT_WIN64_BUILD_DIR=$win64"
}
# The 64-bit Windows build: the filter, the kernel, the host layer, the WIC
# codec and the tool, with the filter's Windows tests and the codec's, under
# wine64; a failing test runs once more, as in win32.
stage_win64() { run_stage win64; }
# The whole suite under AddressSanitizer and UBSan.
stage_asan() { run_stage asan; }
# The 32-bit suite with every test program run under valgrind memcheck
# (scripts/memcheck.sh), all but the test that writes 2 GiB.
stage_valgrind() { run_stage valgrind; }
# Concurrent loads and saves, and the PNG writer's helper threads, under
# ThreadSanitizer.
stage_tsan() { run_stage tsan; }
# Each fuzz target for its share of WPGFLT_FUZZ_BUDGET, after replaying its
# seed corpus and every crash or timeout input kept in fuzz/regressions/.
stage_fuzz() { run_stage fuzz "-DWPGFLT_FUZZ_BUDGET=$FUZZ_BUDGET"; }
# The plain decoder and encoder alone (WPGFLT_PLAIN_CODEC), byte by byte as
# the packet rules read, under the unit tests (the call sequences among them)
# and a replay of every fuzz corpus: the fast paths that the other stages
# test must make the same kernel and host calls and write the same bytes.
stage_plain() { run_stage plain; }

# A sanitizer report ends the test that shows it, so it counts as a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=0
failed=0
summaries=()

record_failure() {
  failed=$((failed + 1))
  summaries+=("$1: $2")
}

# Prints "passed failed skipped" from a ctest JUnit file and ctest's list of
# the tests (--show-only=json-v1).  A test that did not run counts as skipped
# when it is disabled or has a skip condition of its own (SKIP_RETURN_CODE,
# SKIP_REGULAR_EXPRESSION, as GoogleTest's skips have), and as failed
# otherwise: ctest could not run it (a missing program, a failed discovery).
count_junit() {
  python3 - "$1" "$2" <<'EOF'
import json
import sys
import xml.etree.ElementTree as ET

with open(sys.argv[2]) as f:
    listing = json.load(f)
can_skip = {
    test["name"]
    for test in listing.get("tests", [])
    for prop in test.get("properties", [])
    if prop.get("name") in ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")
}
passed = failed = skipped = 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status = case.get("status", "")
    if status == "run" and case.find("failure") is None:
        passed += 1
    elif status == "disabled" or (status == "notrun" and case.get("name") in can_skip):
        skipped += 1
    else:
        failed += 1
print(passed, failed, skipped)
EOF
}

show_tail() {
  echo "---- last lines of $1"
  tail -n "${2:-40}" "$1"
  echo "----"
}

# presets_for NAME DIR: prints a folder from which `ctest --preset NAME` tests
# the build in DIR.  A test preset tests its configure preset's folder,
# ${sourceDir}/build/NAME, and ctest 3.25 does not honour --test-dir beside
# --preset; for another DIR it runs from $BUILD_ROOT/presets, which links to
# the repository's presets and whose build/NAME links to DIR.
presets_for() {
  local name=$1 dir=$2 view=$BUILD_ROOT/presets
  if [ "$dir" -ef "$ROOT/build/$name" ]; then
    printf '%s\n' "$ROOT"
    return
  fi
  mkdir -p "$view/build" &&
    ln -sfn "$ROOT/CMakePresets.json" "$view/CMakePresets.json" &&
    ln -sfn "$dir" "$view/build/$name" || return 1
  if [ -f "$ROOT/CMakeUserPresets.json" ]; then
    ln -sfn "$ROOT/CMakeUserPresets.json" "$view/CMakeUserPresets.json" || return 1
  else
    rm -f "$view/CMakeUserPresets.json"
  fi
  printf '%s\n' "$view"
}

# run_stage NAME [CMAKE_ARGUMENT...]: configures the preset NAME in
# $BUILD_ROOT/NAME with the extra arguments, builds it and runs its test preset.
run_stage() {
  local name=$1
  shift
  local dir=$BUILD_ROOT/$name
  local start=$SECONDS
  local junit=$dir/ctest-junit.xml listing=$dir/ctest-tests.json
  echo "== $name: configure, build and test (preset $name, $JOBS jobs)"

  if ! cmake --preset "$name" -B "$dir" "$@" \
      >"$LOGS/$name-configure.log" 2>&1 </dev/null; then
    show_tail "$LOGS/$name-configure.log"
    record_failure "$name" "configure FAILED ($((SECONDS - start)) s)"
    return
  fi
  if ! cmake --build "$dir" -j "$JOBS" >"$LOGS/$name-build.log" 2>&1 </dev/null; then
    grep -E -A12 'error|FAILED' "$LOGS/$name-build.log" | head -n 60
    show_tail "$LOGS/$name-build.log" 20
    record_failure "$name" "build FAILED ($((SECONDS - start)) s)"
    return
  fi

  rm -f "$junit" "$listing"
  local ctest_status=0 presets
  presets=$(presets_for "$name" "$dir") || {
    record_failure "$name" "cannot reach $dir through the presets ($((SECONDS - start)) s)"
    return
  }
  (cd "$presets" && ctest --preset "$name" -j "$JOBS" --output-junit "$junit") \
    >"$LOGS/$name-test.log" 2>&1 </dev/null || ctest_status=$?
  ctest --test-dir "$dir" --show-only=json-v1 >"$listing" 2>>"$LOGS/$name-test.log" </dev/null ||
    rm -f "$listing"

  # The wine server of this stage's prefix lingers a few seconds; let it go.
  if [ -d "$dir/wine" ]; then
    WINEPREFIX=$dir/wine timeout 60 wineserver -w >/dev/null 2>&1 || true
  fi

  local p=0 f=0 s=0
  if ! { [ -s "$junit" ] && [ -s "$listing" ] &&
         read -r p f s < <(count_junit "$junit" "$listing"); }; then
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

mkdir -p "$BUILD_ROOT" && BUILD_ROOT=$(cd "$BUILD_ROOT" && pwd) || exit 1
LOGS=$BUILD_ROOT/logs
mkdir -p "$LOGS" || exit 1
total_start=$SECONDS

wanted=${WPGFLT_STAGES:-}
for name in $wanted; do
  if [[ " ${STAGES[*]} " != *" $name "* ]]; then
    echo "WPGFLT_STAGES: no stage $name (the stages: ${STAGES[*]})" >&2
    exit 2
  fi
done

echo "== setup"
if ! bash "$ROOT/scripts/setup.sh" </dev/null; then
  echo "setup failed; trying the stages anyway"
  record_failure setup "FAILED"
fi

# The presets are read from the current folder.
cd "$ROOT" || exit 1
for name in "${STAGES[@]}"; do
  if [ -n "$wanted" ] && [[ " $wanted " != *" $name "* ]]; then
    continue
  fi
  "stage_$name"
done

echo "== results ($((SECONDS - total_start)) s)"
for s in "${summaries[@]}"; do
  echo "   $s"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
exit
}
