#!/bin/bash
# Installs what is missing, builds the sanitizer test build and runs every test, then the release
# build and every test (scripts/run-release-tests.sh), then the ThreadSanitizer build and its tests
# (scripts/run-tsan-tests.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${KANUV_TEST_BUILD:-build/test}
# KANUV_JOBS bounds the build jobs (default: the number of processors); the tests run as many at once.
JOBS=${KANUV_JOBS:-$(nproc)}
TEST_JOBS=$(nproc)
# Line tables only (-g1): sanitizer reports keep file and line, and the build
# costs about a quarter less than with full debug information.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKANUV_SANITIZE=ON \
      -DKANUV_TESTS=ON -DKANUV_EXAMPLES=ON -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$BUILD" && ctest --output-on-failure -j "$TEST_JOBS" --timeout 300)
bash scripts/run-release-tests.sh
bash scripts/run-tsan-tests.sh
