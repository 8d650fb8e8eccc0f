#!/usr/bin/env bash
# Sets everything up, builds the module and runs the demo on a default database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
.venv/bin/python examples/demo.py "$@"
