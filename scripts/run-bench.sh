#!/bin/bash
# Builds the benchmarks (release, no sanitizers) and runs them; pass a filter regex to run some.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${KANUV_BENCH_BUILD:-build/bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_BENCH=ON >/dev/null
# KANUV_JOBS bounds the build jobs (default: the number of processors).
cmake --build "$BUILD" -j "${KANUV_JOBS:-$(nproc)}"
for b in "$BUILD"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" ${1:+--benchmark_filter="$1"}
done
