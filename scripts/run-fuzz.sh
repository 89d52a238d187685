#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for the given number of
# seconds on a scratch copy of its seed corpus; reports what the fuzzer found.
# Usage: run-fuzz.sh <seconds> [target...]   (targets by name, e.g. uri; default all)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ]; then
  echo "usage: $0 <seconds> [target...]" >&2
  exit 2
fi
SECS=$1; shift
if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  # CI installs clang (scripts/install-deps.sh): there a missing compiler is a failure, not a skip.
  if [ "${CI:-}" = "true" ]; then
    echo "clang++ not found: the fuzz build cannot run (scripts/install-deps.sh installs clang)" >&2
    exit 1
  fi
  echo "clang++ not found: skipping the fuzz run (install clang and libclang-rt-14-dev)"
  exit 0
fi

ROOT=$(pwd)
BUILD=${KANUV_FUZZ_BUILD:-build/fuzz}
if [ $# -gt 0 ]; then
  TARGETS=("$@")
else
  TARGETS=()
  for f in fuzz/targets/*.cpp; do
    n=$(basename "$f" .cpp)
    TARGETS+=("${n,,}")
  done
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="-O1 -g" -DKANUV_FUZZ=ON -DKANUV_SANITIZE=ON -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=OFF >/dev/null
START=$(date +%s)
cmake --build "$BUILD" --target "${TARGETS[@]/#/fuzz_}"
echo "== fuzz build: $(( $(date +%s) - START ))s"

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/kanuv-fuzz.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
FOUND=0
for t in "${TARGETS[@]}"; do
  FINDINGS="$ROOT/$BUILD/findings/$t"
  mkdir -p "$SCRATCH/$t" "$FINDINGS"
  [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$SCRATCH/$t/"
  DICT=()
  [ -f "fuzz/dict/$t.dict" ] && DICT=("-dict=fuzz/dict/$t.dict")
  echo "== fuzz_$t for ${SECS}s"
  touch "$SCRATCH/$t.start"
  set +e
  "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$FINDINGS/" "${DICT[@]}" "$SCRATCH/$t" >"$SCRATCH/$t.log" 2>&1
  rc=$?
  set -e
  grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$SCRATCH/$t.log" || true
  mapfile -t ARTIFACTS < <(find "$FINDINGS" -maxdepth 1 -type f -newer "$SCRATCH/$t.start" ! -name last-run.log | sort)
  if [ $rc -ne 0 ] || [ ${#ARTIFACTS[@]} -gt 0 ]; then
    FOUND=1
    cp "$SCRATCH/$t.log" "$FINDINGS/last-run.log"
    echo "!! fuzz_$t found a problem (exit $rc); log: $FINDINGS/last-run.log"
    grep -E "ERROR: |SUMMARY: |check failed|runtime error" "$SCRATCH/$t.log" | head -5 || true
    for a in "${ARTIFACTS[@]}"; do echo "   input: $a"; done
    echo "   reproduce: $BUILD/fuzz/fuzz_$t <input>; keep the input in fuzz/corpus/$t/ once fixed"
  else
    echo "   no findings ($(find "$SCRATCH/$t" -type f | wc -l) corpus entries after the run)"
  fi
done
echo "== fuzz build and runs: $(( $(date +%s) - START ))s"
exit $FOUND
