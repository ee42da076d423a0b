#!/usr/bin/env bash
# ThreadSanitizer run of the concurrency tests: builds, with gcc -fsanitize=thread into build-tsan, the
# test programs whose tests carry the CTest label "concurrency" (tests/*/CMakeLists.txt: the store, the
# HTTP server, the gateway service, and the soak and download race against the image-gateway program),
# then runs every test with that label. The soak runs against the TSan-built gateway, whose own race
# reports make it exit non-zero and so fail the soak.
#   TSAN_SOAK_SECONDS=20 scripts/tsan.sh     (TSAN_DEBUG_INFO=-g1: line tables only, as CI builds)
#   TSAN_CMAKE_ARGS=-DCMAKE_UNITY_BUILD=ON scripts/tsan.sh     (more configure options, as CI gives)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TSAN_BUILD_DIR:-build-tsan}
jobs=${TSAN_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 ${TSAN_DEBUG_INFO:--g} -DNDEBUG" \
  -DQUEN_MARK_SANITIZE=thread -DQUEN_MARK_WERROR=ON -DQUEN_MARK_BUILD_TESTS=ON -DQUEN_MARK_BUILD_BENCH=OFF \
  -DQUEN_MARK_FUZZ=OFF ${TSAN_CMAKE_ARGS:-} >/dev/null
# The programs holding labelled tests; CTest fails on a labelled program left unbuilt here.
cmake --build "$build" -j "$jobs" --target job_store_tests http_tests gateway_service_tests reliability_tests image_gateway_cli

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4}
export QUEN_MARK_SOAK_SECONDS=${TSAN_SOAK_SECONDS:-20}
export QUEN_MARK_SOAK_ACTORS=${QUEN_MARK_SOAK_ACTORS:-3}
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 -L concurrency
