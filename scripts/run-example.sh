#!/bin/bash
# Installs what is missing and builds the release build; runs the core-services example, then
# starts the example server nuvserve on a free loopback port over a one-page site, fetches the
# page with nuvget and stops the server with SIGTERM. KANUV_JOBS bounds the build jobs (default: the
# number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${KANUV_RELEASE_BUILD:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON >/dev/null
cmake --build "$BUILD" -j "${KANUV_JOBS:-$(nproc)}"
"$BUILD/examples/kanuv_example"

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/site" "$WORK/home"
echo '<!doctype html><title>nuvserve</title><p>Served by nuvserve, fetched by nuvget.</p>' >"$WORK/site/index.html"
export KANUV_HOME="$WORK/home"

"$BUILD/examples/nuvserve" --port 0 --root "$WORK/site" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's/^nuvserve listening on \([0-9]*\)$/\1/p' "$WORK/server.out")
  [ -n "$PORT" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$PORT" ]; then
  echo "nuvserve did not start:"
  cat "$WORK/server.err"
  exit 1
fi
echo "nuvserve listening on $PORT; GET /files/index.html with nuvget:"
"$BUILD/examples/nuvget" "http://127.0.0.1:$PORT/files/index.html"
kill -TERM "$SERVER_PID"
status=0
wait "$SERVER_PID" || status=$?
SERVER_PID=""
tail -n 1 "$WORK/server.out"
exit "$status"
