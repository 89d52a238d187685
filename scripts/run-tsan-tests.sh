#!/bin/bash
# The ThreadSanitizer build in build/tsan: the platform and the library built
# with -fsanitize=thread, and only the test executables of the concurrency
# promises (tests/TsanTests.cmake: socket sets, TLS connections, sequencers,
# the configuration store, tracing, threads), which then all run. Called by
# scripts/run-tests.sh after the ASan/UBSan build. Line tables only (-g1), as there.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KANUV_TSAN_BUILD:-build/tsan}
# KANUV_JOBS bounds the build jobs (default: the number of processors); the tests run as many at once.
JOBS=${KANUV_JOBS:-$(nproc)}
TEST_JOBS=$(nproc)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKANUV_TSAN=ON -DKANUV_SANITIZE=OFF \
      -DKANUV_TESTS=ON -DKANUV_EXAMPLES=OFF -DKANUV_BENCH=OFF -DKANUV_FUZZ=OFF -DCMAKE_CXX_FLAGS="-O1" \
      -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# Any report fails its test, except the deliberate misuse in the suppressions.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt}
cd "$BUILD"
ctest --output-on-failure -j "$TEST_JOBS" --timeout 300
