#!/usr/bin/env bash
# Builds Varnox and runs every test (unit, concurrency, end-to-end over ptys and in tmux).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
