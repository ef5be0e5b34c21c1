#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR/fuzz for a bounded time on its corpus.
set -euo pipefail
build=$(cd "${1:?usage: run_all.sh BUILD_DIR [SECONDS_EACH]}" && pwd)
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in "$build"/fuzz/fuzz_*; do
  name=$(basename "$target")
  corpus="$here/corpus/${name#fuzz_}"
  # A copy of the corpus, given by a relative path as a user would; the log stays outside it.
  work=$(mktemp -d)
  mkdir "$work/corpus"
  cp -r "$corpus"/. "$work/corpus"/ 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 corpus >"$work/log" 2>&1); then
    tail -n 60 "$work/log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$work/log" | tail -n 2 || true
  fi
  rm -rf "$work"
done
exit $status
