#!/bin/bash
# Runs one libFuzzer target for a bounded time from a copy of its seeds and
# prints how many inputs it ran and for how long. Usage:
#   run_fuzzer.sh FUZZER SEED_DIR SECONDS
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$seeds"/* "$corpus"/
log="$corpus.log"
trap 'rm -rf "$corpus" "$log"' EXIT
set +e
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -artifact_prefix="$corpus/" \
  "$corpus" >"$log" 2>&1
status=$?
set -e
grep -E '^Done [0-9]+ runs|stat::number_of_executed_units|stat::average_exec_per_sec' "$log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  for crash in "$corpus"/crash-* "$corpus"/leak-* "$corpus"/timeout-*; do
    [ -e "$crash" ] && { echo "input that failed ($crash):"; od -A d -c "$crash" | head -n 20; }
  done
  exit "$status"
fi
