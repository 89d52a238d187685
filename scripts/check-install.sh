#!/bin/bash
# Builds the library alone (release, no sanitizers), installs it into a scratch prefix and builds the
# consumer of tests/install/ against it twice: through find_package(KaNuv) (with the self-compile of
# every installed header) and through pkg-config with a plain g++ line; runs the consumer both times.
# A node and a proxy in one process take a reverse channel on loopback through the client handle only.
# The client engine's exported operations (its pool, its connections, the raw request head) run against
# a keep-alive server on loopback, built both ways.
# The README's first server and first client are built both ways too (the README must hold them as they
# are in tests/install/), and the client fetches a page from the server over loopback.
# KANUV_JOBS bounds the parallel build jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
ROOT=$(pwd)
BUILD=${KANUV_INSTALL_CHECK_BUILD:-build/install-check}
JOBS=${KANUV_JOBS:-$(nproc)}

# The README's copy of tests/install/NAME.cpp: the cpp block after the heading.
readme_program() {
  awk -v heading="$1" '$0 == heading { found = 1; next }
    found && /^```cpp$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' README.md
}
echo "== the README's first programs match tests/install/"
for pair in "first_server:## First server" "first_client:## First client"; do
  name=${pair%%:*}
  diff -u <(readme_program "${pair#*:}") "tests/install/$name.cpp" || {
    echo "README.md's section \"${pair#*:}\" differs from tests/install/$name.cpp"
    exit 1
  }
done

# Starts the first server on a free loopback port, has the first client fetch /hello/ from it and
# stops the server through its standard input; every wait is bounded.
run_first_programs() {
  local dir=$1 log=$SCRATCH/first_server.log fifo=$SCRATCH/first_server.in port="" out
  rm -f "$fifo" && mkfifo "$fifo"
  "$dir/first_server" 0 <"$fifo" >"$log" 2>&1 &
  local pid=$!
  exec 3>"$fifo"
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^listening on \([0-9][0-9]*\)$/\1/p' "$log")
    [ -n "$port" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "first_server did not start:"; cat "$log"; kill "$pid" 2>/dev/null || true; exec 3>&-; return 1
  fi
  out=$(timeout 60 "$dir/first_client" "http://127.0.0.1:$port/hello/") || {
    echo "first_client failed: $out"; kill "$pid" 2>/dev/null || true; exec 3>&-; return 1
  }
  echo "$out" | sed 's/^/   /'
  [ "$out" = "$(printf '200 OK\nHello from KaNuv')" ] || { echo "unexpected answer"; exec 3>&-; return 1; }
  echo >&3
  exec 3>&-
  timeout 30 tail --pid="$pid" -f /dev/null || { echo "first_server did not stop"; kill "$pid"; return 1; }
  wait "$pid" || { echo "first_server failed:"; cat "$log"; return 1; }
}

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
echo "== reverse channel between two clients (find_package)"
timeout 120 "$SCRATCH/consumer/reverse_channel"
echo "== exported operations of the client engine (find_package)"
timeout 120 "$SCRATCH/consumer/exported_operations"
echo "== first client and first server (find_package)"
run_first_programs "$SCRATCH/consumer"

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
echo "== exported operations of the client engine (pkg-config)"
(cd "$ROOT/tests/install" &&
  g++ -std=c++20 -Wall -Wextra -Werror exported_operations.cpp $(pkg-config --cflags --libs kanuv) \
    -Wl,-rpath,"$(pkg-config --variable=libdir kanuv)" -o "$SCRATCH/exported_operations_pc")
timeout 120 "$SCRATCH/exported_operations_pc"
echo "== first client and first server (pkg-config)"
mkdir -p "$SCRATCH/pc"
for name in first_server first_client; do
  (cd "$ROOT/tests/install" &&
    g++ -std=c++20 -Wall -Wextra -Werror $name.cpp $(pkg-config --cflags --libs kanuv) \
      -Wl,-rpath,"$(pkg-config --variable=libdir kanuv)" -o "$SCRATCH/pc/$name")
done
run_first_programs "$SCRATCH/pc"
echo "install check passed"
