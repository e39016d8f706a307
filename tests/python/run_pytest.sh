#!/usr/bin/env bash
# Runs one pytest file with the venv's python.  pytest's exit status 5 (no
# tests collected) means the file lost its tests, and counts as a failure.
#
#   run_pytest.sh VENV/bin/python FILE
set -uo pipefail
python=$1
file=$2
"$python" -m pytest -p no:cacheprovider -q -rfEs "$file"
status=$?
if [ "$status" -eq 5 ]; then
  echo "run_pytest: pytest collected no tests from $file" >&2
  exit 1
fi
exit "$status"
