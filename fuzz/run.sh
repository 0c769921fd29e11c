#!/usr/bin/env bash
# Runs every fuzz target over a temporary copy of its seed corpus, sharing
# SECONDS between them, and fails on the first crash. Crashing inputs are
# kept in BUILD_DIR/fuzz-artifacts. With SECONDS 0 every target only replays
# its seeds once (what the test command does).
# Usage: bash fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)

targets=(container_reader_fuzz metadata_json_fuzz)
per_target=$((seconds / ${#targets[@]}))
if [ "$seconds" -gt 0 ] && [ "$per_target" -lt 1 ]; then per_target=1; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing; build it with the fuzz preset" >&2
    exit 1
  fi
  if [ "$per_target" -eq 0 ]; then
    echo "fuzz: $target replays its seeds"
    if ! "$binary" -timeout=10 -rss_limit_mb=2048 "$here/corpus/$target/"* >"$work/$target.log" 2>&1; then
      tail -n 60 "$work/$target.log" >&2
      echo "fuzz: $target failed on a seed" >&2
      exit 1
    fi
    echo "fuzz: $(grep -c '^Executed ' "$work/$target.log" || true) seeds run"
    continue
  fi
  mkdir -p "$work/$target"
  cp "$here/corpus/$target/"* "$work/$target/"
  echo "fuzz: $target for ${per_target}s"
  if ! "$binary" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 -max_len=140000 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$work/$target" \
      >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log" >&2
    echo "fuzz: $target failed; inputs in $artifacts" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/$target.log" || true
done
echo "fuzz: no crash"
