#!/usr/bin/env bash
# Makes a fresh venv at VENV and installs ./python into it by running the
# install command of python/README.md as written, from the repository's top
# folder, with a python3 first on PATH that is not Debian's: the command must
# not depend on which python3 PATH finds.
#
#   install_venv.sh PYTHON VENV   (PYTHON: the interpreter the command must name)
set -euo pipefail
python=$1
venv=$2
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
command=$(sed -n 's/^    \(.* -m venv --system-site-packages VENV && .*\)$/\1/p' python/README.md)
if [ -z "$command" ] || [ "$(printf '%s\n' "$command" | wc -l)" -ne 1 ]; then
  echo "install_venv.sh: python/README.md has no single install command line" >&2
  exit 1
fi
case $command in
  "$python "*) ;;
  *) echo "install_venv.sh: the README's command does not start with $python: $command" >&2
     exit 1 ;;
esac
decoy=$(mktemp -d)
trap 'rm -rf "$decoy"' EXIT
printf '#!/bin/sh\necho "the python3 first on PATH ran: $*" >&2\nexit 97\n' > "$decoy/python3"
chmod +x "$decoy/python3"
rm -rf "$venv"
PATH="$decoy:$PATH" VENV="$venv" bash -euo pipefail -c "${command//VENV/\"\$VENV\"}"
