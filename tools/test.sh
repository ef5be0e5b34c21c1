#!/usr/bin/env bash
# Builds Varnox with every test and runs them all (unit, concurrency, end-to-end over ptys and
# in tmux), warnings treated as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DVARNOX_TESTS=ON -DVARNOX_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
