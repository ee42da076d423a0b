#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, libraries instrumented for coverage) into
# build-fuzz and runs each one for FUZZ_SECONDS (default 60) on a scratch copy of its seed corpus,
# FUZZ_JOBS targets at once (default: one per core). Fails when a target finds a crash, a leak, a
# sanitizer report or a failed check; the reproducer is left in build-fuzz/artifacts/<target>/.
#   FUZZ_SECONDS=300 scripts/fuzz.sh            # every target
#   scripts/fuzz.sh image_check_fuzz            # one target
#   FUZZ_DEBUG_INFO=-g1 scripts/fuzz.sh         # line tables only, as CI builds
#   FUZZ_CMAKE_ARGS=-DCMAKE_UNITY_BUILD=ON scripts/fuzz.sh   # more configure options, as CI gives
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 ${FUZZ_DEBUG_INFO:--g} -DNDEBUG" \
  -DQUEN_MARK_FUZZ=ON -DQUEN_MARK_BUILD_TESTS=OFF -DQUEN_MARK_BUILD_BENCH=OFF \
  -DQUEN_MARK_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" ${FUZZ_CMAKE_ARGS:-} >/dev/null

mapfile -t all <"$build/fuzz/targets.txt"  # the targets fuzz/CMakeLists.txt declares
targets=("${@:-${all[@]}}")
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Longest input worth trying per target: heads and JSON bodies are small; pictures need room for
# a few chunks and frames.
max_len() {
  case $1 in
    image_check_fuzz) echo 65536 ;;
    json_record_fuzz | gateway_app_fuzz) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target and prints its report in one piece, so that reports of targets running side by side
# do not interleave.
fuzz_one() {
  local target=$1
  local work="$build/corpus-work/$target"
  local artifacts="$build/artifacts/$target/"
  local log="$build/$target.log"
  mkdir -p "$work" "$artifacts"
  # The seeds stay untouched; new inputs go to the work corpus, which later runs start from.
  if "$build/fuzz/$target" "$work" "fuzz/corpus/$target" -max_total_time="$seconds" \
      -max_len="$(max_len "$target")" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$artifacts" >"$log" 2>&1; then
    printf '== %s: %ss\n%s\n' "$target" "$seconds" \
      "$(grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | sed 's/^/   /')"
  else
    printf '== %s: %ss\n!! %s failed; see %s and %s\n%s\n' "$target" "$seconds" "$target" "$log" "$artifacts" \
      "$(tail -n 40 "$log")"
    return 1
  fi
}

# Each target still gets its full time on a core of its own; up to $jobs run at once.
pids=()
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do
    wait -n || true  # a slot is free; each target's status is collected below
  done
  fuzz_one "$target" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit $status
