#!/usr/bin/env bash
# Runs one libFuzzer target for FUZZ_SECONDS (default 4) on its seed corpus.
# Usage: run-target.sh BINARY SEED_DIR WORK_DIR
# New corpus entries are written to WORK_DIR/corpus, findings to WORK_DIR/artifacts;
# the seed folder is only read (copy a finding there to keep it as a regression input).
set -euo pipefail
binary=$1 seeds=$2 work=$3
seconds=${FUZZ_SECONDS:-4}
mkdir -p "$work/corpus" "$work/artifacts"
# Every seed runs first, so a regression input fails the run even when the time is short.
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
