#!/bin/bash
# Builds the library alone (release, no sanitizers), installs it into a scratch prefix and builds the
# consumer of tests/install/ against it twice: through find_package(KaNuv) (with the self-compile of
# every installed header) and through pkg-config with a plain g++ line; runs the consumer both times.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
ROOT=$(pwd)
BUILD=${KANUV_INSTALL_CHECK_BUILD:-build/install-check}
JOBS=$(nproc)

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/kanuv-install.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
PREFIX=$SCRATCH/prefix

echo "== library (Release) in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_SANITIZE=OFF \
      -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=OFF -DKANUV_BENCH=OFF -DKANUV_FUZZ=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
echo "== install into $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >"$SCRATCH/install.log"
echo "   $(grep -c '^-- Installing' "$SCRATCH/install.log") files installed"

echo "== consumer through find_package(KaNuv), with the header self-compile"
cmake -S tests/install -B "$SCRATCH/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$PREFIX" >"$SCRATCH/consumer-configure.log" || {
  cat "$SCRATCH/consumer-configure.log"
  exit 1
}
grep "Self-compile check" "$SCRATCH/consumer-configure.log"
cmake --build "$SCRATCH/consumer" -j "$JOBS"
"$SCRATCH/consumer/kanuv_consumer"

echo "== consumer through pkg-config"
LIBDIR=$(PKG_CONFIG_PATH= find "$PREFIX" -name kanuv.pc -printf '%h\n' | head -1)
[ -n "$LIBDIR" ] || { echo "kanuv.pc not installed"; exit 1; }
export PKG_CONFIG_PATH=$LIBDIR${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
echo "   cflags: $(pkg-config --cflags kanuv)"
echo "   libs:   $(pkg-config --libs kanuv)"
(cd "$ROOT/tests/install" &&
  g++ -std=c++20 main.cpp $(pkg-config --cflags --libs kanuv) -o "$SCRATCH/kanuv_consumer_pc")
LD_LIBRARY_PATH=$(pkg-config --variable=libdir kanuv)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  "$SCRATCH/kanuv_consumer_pc" "$(pkg-config --modversion kanuv)"
echo "install check passed"
