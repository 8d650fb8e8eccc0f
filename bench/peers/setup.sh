#!/usr/bin/env bash
# Creates one virtual environment per peer under build/peers/ (the library
# and its tests depend on neither peer), and checks that ours is installed
# in .venv. Safe to run again: a venv that already imports its peer is kept.
#
#   bash bench/peers/setup.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

PY=${NERIVO_PYTHON:-}
if [ -z "$PY" ]; then
  for cand in /root/.pyenv/versions/3.12.*/bin/python3.12 "$(command -v python3.12 || true)"; do
    if [ -n "$cand" ] && [ -x "$cand" ]; then PY=$cand; break; fi
  done
fi
[ -n "$PY" ] || { echo "setup: no python3.12 found (set NERIVO_PYTHON)" >&2; exit 1; }

ROOT=build/peers
mkdir -p "$ROOT"

make_venv() {  # name, import check, packages...
  local name=$1 check=$2; shift 2
  local venv=$ROOT/$name
  if [ -x "$venv/bin/python" ] && "$venv/bin/python" -c "$check" 2>/dev/null; then
    echo "setup: $venv ready"
    return
  fi
  "$PY" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q "$@" numpy
  "$venv/bin/python" -c "$check"
  echo "setup: $venv created"
}

make_venv chroma "import chromadb" chromadb

# sqlite-vec is a loadable extension. Python's own sqlite3 module is often
# built without extension loading (so it is on the pyenv builds here), and
# the system SQLite may predate what sqlite-vec needs; pysqlite3-binary is
# the same DB-API module over a recent SQLite with FTS5 and extension loading.
make_venv sqlitevec "import sqlite_vec, pysqlite3" sqlite-vec pysqlite3-binary

# Ours: the module built from this tree, in the project's venv.
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c "import nerivo_ai_memory" 2>/dev/null; then
  echo "setup: nerivo_ai_memory is not installed in .venv; run:" >&2
  echo "  bash scripts/setup.sh && .venv/bin/python -m pip install --no-build-isolation ." >&2
  exit 1
fi
.venv/bin/python -c "import numpy" || .venv/bin/python -m pip install -q numpy
echo "setup: .venv ready"
