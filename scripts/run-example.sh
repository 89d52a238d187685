#!/bin/bash
# Installs what is missing, builds the release build and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${KANUV_RELEASE_BUILD:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
"$BUILD/examples/kanuv_example" "$@"
