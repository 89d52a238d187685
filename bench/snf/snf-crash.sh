#!/bin/bash
# The nuvsnf crash test at length: KILLS (default 1000) SIGKILLs of `nuvsnf send --random` (to a dead
# target, with and without --limit) and of `nuvsnf deliver` (to the python3 peer), in rounds of 12
# send kills and up to 8 deliver kills (fewer when a deliver run empties the buffer first), each
# round checked: every printed RID delivered with its SHA-256, every received body one that was
# written, no body file left (tests/examples/nuvsnf_crash.py).
#   [KILLS=1000] [SEED=n] bash bench/snf/snf-crash.sh
# Builds nuvsnf in release (build/bench-snf); the buffer goes below BENCH_DIR (default
# build/snf-bench-work). Exit 0 when every round passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
KILLS=${KILLS:-1000}
SEED=${SEED:-$(date +%s)}
BUILD=${KANUV_SNF_BENCH_BUILD:-build/bench-snf}
BENCH_DIR=${BENCH_DIR:-$PWD/build/snf-bench-work}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON >/dev/null
cmake --build "$BUILD" -j "${KANUV_JOBS:-3}" --target nuvsnf >/dev/null
mkdir -p "$BENCH_DIR"
WORK=$(mktemp -d "$BENCH_DIR/crash.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
echo "seed $SEED, rounds of up to 12 send kills and 8 deliver kills until $KILLS kills"
start=$(date +%s)
python3 tests/examples/nuvsnf_crash.py --nuvsnf "$PWD/$BUILD/examples/nuvsnf" --work "$WORK" --rounds 100000 \
  --kills "$KILLS" --send-kills 12 --deliver-kills 8 --seed "$SEED"
echo "took $(($(date +%s) - start)) s"
