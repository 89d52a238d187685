#!/bin/bash
# Keep-alive GETs of a 1 KiB file from nginx on loopback: `nuvget -n COUNT` against
# a small libcurl program doing the same, on one thread and on THREADS threads.
#   bash bench/client/run-client-bench.sh [COUNT] [THREADS]
# Builds nuvget in release (build/bench-client) and installs libcurl's headers when
# they are missing (the benchmark is not part of the default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
COUNT=${1:-20000}
THREADS=${2:-8}
BUILD=${KANUV_CLIENT_BENCH_BUILD:-build/bench-client}

if ! dpkg-query -W -f='${Status}' libcurl4-openssl-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends libcurl4-openssl-dev
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j3 --target nuvget >/dev/null

WORK=$(mktemp -d)
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
gcc -O2 -o "$WORK/curl_keepalive" bench/client/curl_keepalive.c -lcurl -lpthread

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
chmod 755 "$WORK"
mkdir -p "$WORK/html" "$WORK/logs"
head -c 1024 /dev/urandom > "$WORK/html/1k.bin"
chmod 644 "$WORK/html/1k.bin"
cat > "$WORK/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/html;
  }
}
CONF
/usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$PORT/1k.bin" && break
  sleep 0.05
done
curl -sf -o /dev/null "http://127.0.0.1:$PORT/1k.bin" || { echo "nginx did not start:"; cat "$WORK/logs/error.log"; exit 1; }
URL="http://127.0.0.1:$PORT/1k.bin"
MKTMP=$(mktemp -d "$WORK/home.XXXX")

rate() { sed -n 's/.*: \([0-9]*\) req\/s.*/\1/p'; }
run() {
  local threads=$1
  local n c
  local out
  out=$(KANUV_HOME="$MKTMP" "$BUILD/examples/nuvget" -n "$COUNT" -c "$threads" -o /dev/null "$URL" 2>&1) || { echo "nuvget failed: $out"; exit 1; }
  n=$(echo "$out" | rate)
  out=$("$WORK/curl_keepalive" "$URL" "$COUNT" "$threads" 2>&1) || { echo "libcurl program failed: $out"; exit 1; }
  c=$(echo "$out" | rate)
  echo "threads=$threads nuvget=${n} req/s libcurl=${c} req/s ratio(nuvget/libcurl)=$(python3 -c "print(f'{$n/$c:.2f}')")"
}
run 1
run "$THREADS"
