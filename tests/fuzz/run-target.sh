#!/usr/bin/env bash
# Runs one libFuzzer target for FUZZ_SECONDS (default 4) on its seed corpus, or for
# FUZZ_RUNS inputs when that is set. FUZZ_SEED fixes libFuzzer's seed and starts
# from the seed corpus alone (what `make test` does).
# Usage: run-target.sh BINARY SEED_DIR WORK_DIR
# New corpus entries are written to WORK_DIR/corpus, findings to WORK_DIR/artifacts;
# the seed folder is only read (copy a finding there to keep it as a regression input).
set -euo pipefail
binary=$1 seeds=$2 work=$3
limit=(-max_total_time="${FUZZ_SECONDS:-4}")
[[ -n "${FUZZ_RUNS:-}" ]] && limit=(-runs="$FUZZ_RUNS")
if [[ -n "${FUZZ_SEED:-}" ]]; then
  # A repeatable run starts from the seeds alone, apart from what exploring found.
  limit+=(-seed="$FUZZ_SEED")
  work=$work/seeded
  rm -rf "$work"
fi
mkdir -p "$work/corpus" "$work/artifacts"
# Every seed runs first, so a regression input fails the run even when the time is short.
exec "$binary" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
