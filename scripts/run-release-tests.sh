#!/bin/bash
# The release build as users build it (build/release, the build of scripts/run-example.sh too) with
# the tests, the examples and the benchmarks (compiled, not run), then every test: the sanitizers'
# allocators and time-outs hide what the plain build does (the heap an idle connection keeps, the
# tests that skip under a sanitizer runtime). Called by scripts/run-tests.sh after the ASan/UBSan build.
# KANUV_JOBS bounds the build jobs and KANUV_RELEASE_TEST_JOBS the tests run at once (default for both:
# the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KANUV_RELEASE_BUILD:-build/release}
JOBS=${KANUV_JOBS:-$(nproc)}
TEST_JOBS=${KANUV_RELEASE_TEST_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_SANITIZE=OFF -DKANUV_TSAN=OFF \
      -DKANUV_TESTS=ON -DKANUV_EXAMPLES=ON -DKANUV_BENCH=ON -DKANUV_FUZZ=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
ctest --output-on-failure -j "$TEST_JOBS" --timeout 300
