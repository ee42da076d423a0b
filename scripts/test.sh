#!/usr/bin/env bash
# Sets up a fresh machine and runs every test, in five stages; it stops at the first that fails:
#   tests    a -Werror build in build-tests/ (build/ is scripts/run.sh's) with its whole test suite (unit,
#            loopback HTTP, launcher end to end, soak, crash consistency, dashboard in headless Chromium)
#            through CTest;
#   windows  both programs and their tests cross-built for Windows with MinGW-w64, the tests and an
#            end-to-end check of both programs run under Wine;
#   asan     an AddressSanitizer + UndefinedBehaviorSanitizer build with its whole test suite;
#   tsan     a ThreadSanitizer build of the tests labelled "concurrency";
#   fuzz     the libFuzzer targets, each for FUZZ_SECONDS.
# Each stage ends with its wall time and CPU time (user + system of every process it ran).
# Name stages to run only those, in the order given: scripts/test.sh asan tsan
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage() { printf '\n==== %s (%ds elapsed)\n' "$1" $((SECONDS - started)); }

# CPU seconds (user + system) of this script's finished child processes so far: cutime and cstime of
# /proc/<pid>/stat, which the kernel adds up over every descendant that was waited for (the same
# accounting as /usr/bin/time's).
cpu_seconds() {
  local fields
  read -ra fields </proc/$$/stat
  echo $(((fields[15] + fields[16]) / $(getconf CLK_TCK)))
}
minutes() { printf '%dm %02ds' $(($1 / 60)) $(($1 % 60)); }

stages=("$@")
((${#stages[@]})) || stages=(tests windows asan tsan fuzz)
for one in "${stages[@]}"; do
  [[ " tests windows asan tsan fuzz " == *" $one "* ]] || { echo "unknown stage: $one (tests, windows, asan, tsan, fuzz)" >&2; exit 2; }
done

stage "installing packages"
bash scripts/install-deps.sh --all
jobs=$(nproc)
# Line tables only (-g1): sanitizer reports and backtraces keep their files and lines, and every stage
# compiles about a quarter faster than with full debug information.
line_tables=-g1
# The stages after the first compile each target's sources in units of up to eight files (CMake's
# unity build): the heavy headers (Asio, Beast, JSON, GoogleTest) are then parsed, and their templates
# compiled, once per unit instead of once per file, which roughly halves those builds' CPU time.
# File-local names must therefore differ between the sources of one target. The tests stage keeps one
# unit per file, as every developer builds, so it still proves that each file compiles on its own
# includes. (Precompiled headers of the same libraries saved only a tenth of each file's time.)
unity=-DCMAKE_UNITY_BUILD=ON

run_suite() {
  local dir=$1; shift
  # Each stage has a tree of its own, apart from scripts/run.sh's build/; every option is set anyway,
  # so a tree left half-configured by an earlier run is brought back to this form.
  cmake -S . -B "$dir" -G Ninja -DQUEN_MARK_BUILD_TESTS=ON -DQUEN_MARK_SANITIZE= -DQUEN_MARK_FUZZ=OFF "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 900
}

run_tests() {
  stage "build and tests (-Werror)"
  run_suite build-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $line_tables -DNDEBUG" \
    -DQUEN_MARK_WERROR=ON -DQUEN_MARK_BUILD_BENCH=ON -DCMAKE_UNITY_BUILD=OFF
}
run_windows() {
  stage "Windows build and tests under Wine"
  CMAKE_EXTRA_ARGS=$unity bash scripts/test-windows.sh
}
run_asan() {
  stage "build and tests (ASan + UBSan)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=$line_tables" -DQUEN_MARK_WERROR=ON \
    -DQUEN_MARK_SANITIZE=address,undefined -DQUEN_MARK_BUILD_BENCH=OFF "$unity"
}
run_tsan() {
  stage "concurrency tests (TSan)"
  TSAN_DEBUG_INFO=$line_tables TSAN_CMAKE_ARGS=$unity bash scripts/tsan.sh
}
run_fuzz() {
  stage "fuzzing"
  FUZZ_SECONDS=${FUZZ_SECONDS:-45} FUZZ_DEBUG_INFO=$line_tables FUZZ_CMAKE_ARGS=$unity bash scripts/fuzz.sh
}

for one in "${stages[@]}"; do
  wall_before=$SECONDS cpu_before=$(cpu_seconds)
  "run_$one"
  printf '==== %s took %s wall, %s CPU\n' "$one" "$(minutes $((SECONDS - wall_before)))" \
    "$(minutes $(($(cpu_seconds) - cpu_before)))"
done

stage "all passed"
