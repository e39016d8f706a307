#!/usr/bin/env bash
# Makes a fresh venv at VENV with PYTHON and installs ./python into it with
# the README's command, from the repository's top folder.
#
#   install_venv.sh PYTHON VENV
set -euo pipefail
python=$1
venv=$2
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv" && "$venv"/bin/pip install --no-build-isolation ./python
