#!/usr/bin/env bash
# Sets up, builds and runs every test: the GoogleTest suites in a normal
# build, under AddressSanitizer + UBSan and (the threaded parts) under
# ThreadSanitizer, a bounded fuzzing run, and the page's tests in headless
# Chromium. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
export CTEST_PARALLEL_LEVEL=$jobs
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step() { printf '\n==== %s ====\n' "$*"; }

for preset in default asan tsan; do
  step "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  step "test $preset"
  ctest --preset "$preset" -j "$jobs" --timeout 600
done

if [ -d fuzz ]; then
  step "fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  bash fuzz/run.sh build/fuzz "${VELMORIN_FUZZ_SECONDS:-60}"
fi

if [ -f tests/page/package.json ]; then
  step "page tests"
  (cd tests/page && npm ci --no-audit --no-fund && node --test --test-concurrency=1 ./*.test.mjs)
fi

step "all tests passed"
