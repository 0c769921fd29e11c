#!/usr/bin/env bash
# Sets up, builds and runs every test: the GoogleTest suites and the Python
# suites in a normal build (with the scale-out tests, which start a one-node
# Ceph cluster with its S3 gateway, Redis and HAProxy on loopback); the
# GoogleTest suites and the server's protocol and race tests again under
# AddressSanitizer + UBSan and (the threaded parts) under ThreadSanitizer;
# every fuzz target over its seeds; and the page's tests in headless
# Chromium; the .deb, installed on this machine and removed again; then the
# Windows build (MinGW-w64) and its tests under Wine (the resource block and
# the .msi among them). Exits non-zero on the first failure and
# prints how long each step took.
#
# VELMORIN_FUZZ_SECONDS=N fuzzes for N seconds instead of only replaying the
# seeds (see fuzz/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export CTEST_PARALLEL_LEVEL=$jobs
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The compiler cache (when installed) serves another checkout of the same
# sources too.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

step_name=""
step_start=0
times=()
end_step() {
  if [ -n "$step_name" ]; then
    times+=("$(printf '%6ds  %s' $((SECONDS - step_start)) "$step_name")")
    printf -- '---- %s: %ds\n' "$step_name" $((SECONDS - step_start))
    step_name=""
  fi
}
step() {
  end_step
  step_name="$*"
  step_start=$SECONDS
  printf '\n==== %s ====\n' "$*"
}
summary() {
  local status=$?
  end_step
  printf '\n==== times ====\n'
  printf '%s\n' "${times[@]}"
  printf '%6ds  total\n' "$SECONDS"
  return "$status"
}
trap summary EXIT

# The one thing no Debian package brings: the .NET SDK, whose dotnet client
# fetches the WebView2 SDK for the Windows step. Said first, so that a
# machine without it learns so before the long builds, not at the end.
if ! command -v dotnet >/dev/null; then
  cat >&2 <<'MSG'
test.sh: missing: the .NET SDK (the `dotnet` command). The Windows step
fetches the WebView2 SDK (NuGet package Microsoft.Web.WebView2) with it.
Install the .NET SDK so that `dotnet` is on the PATH, then run this again.
MSG
  exit 1
fi

step "setup"
bash scripts/setup.sh

for preset in default asan tsan; do
  step "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  step "test $preset"
  ctest --preset "$preset" -j "$jobs"
done

step "package: the .deb built, installed, run and removed"
bash tests/packaging/test_deb.sh build/default

if [ -d fuzz ]; then
  step "fuzz: build, replay the seeds"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  bash fuzz/run.sh build/fuzz "${VELMORIN_FUZZ_SECONDS:-0}"
fi

if [ -f tests/page/package.json ]; then
  step "page tests"
  (cd tests/page && npm ci --no-audit --no-fund && node --test --test-concurrency=1 ./*.test.mjs)
fi

step "windows: cross build, tests under Wine"
bash scripts/test_windows.sh

end_step
printf '\n==== all tests passed ====\n'
