#!/usr/bin/env bash
# Sets up a fresh machine and runs every test:
#   1. a -Werror build in build-tests/ (build/ is scripts/run.sh's) with its whole test suite (unit,
#      loopback HTTP, launcher end to end, soak, crash consistency, dashboard in headless Chromium)
#      through CTest;
#   2. both programs and their tests cross-built for Windows with MinGW-w64, the tests and an end-to-end
#      check of both programs run under Wine;
#   3. an AddressSanitizer + UndefinedBehaviorSanitizer build with its whole test suite;
#   4. a ThreadSanitizer build of the concurrency tests;
#   5. the libFuzzer targets, each for FUZZ_SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage() { printf '\n==== %s (%ds elapsed)\n' "$1" $((SECONDS - started)); }

stage "installing packages"
bash scripts/install-deps.sh --all
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  # Each stage has a tree of its own, apart from scripts/run.sh's build/; every option is set anyway,
  # so a tree left half-configured by an earlier run is brought back to this form.
  cmake -S . -B "$dir" -G Ninja -DQUEN_MARK_BUILD_TESTS=ON -DQUEN_MARK_SANITIZE= -DQUEN_MARK_FUZZ=OFF "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 900
}

stage "build and tests (-Werror)"
run_suite build-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUEN_MARK_WERROR=ON -DQUEN_MARK_BUILD_BENCH=ON

stage "Windows build and tests under Wine"
bash scripts/test-windows.sh

stage "build and tests (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUEN_MARK_WERROR=ON -DQUEN_MARK_SANITIZE=address,undefined \
  -DQUEN_MARK_BUILD_BENCH=OFF

stage "concurrency tests (TSan)"
bash scripts/tsan.sh

stage "fuzzing"
FUZZ_SECONDS=${FUZZ_SECONDS:-45} bash scripts/fuzz.sh

stage "all passed"
