#!/usr/bin/env bash
# Sets everything up, then runs every test: the core tests (normal and
# sanitizer builds) through CTest, the module's tests through pytest, and a
# smoke test of the repaired wheel in a clean virtual environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

cmake -S . -B build/core -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/core -j "$jobs"
ctest --test-dir build/core --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNERIVO_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

python -m pip install -q --disable-pip-version-check --no-build-isolation .
python -m pytest -q tests/python

# The wheel a user would install: self-contained, installed into an empty
# virtual environment, every method run from there.
bash scripts/check_wheel.sh
