#!/usr/bin/env bash
# File transfer on loopback: nuvfx against curl with nginx, in one run.
#   get  1 GiB downloads: "nuvfx get" from "nuvfx serve" against "curl" from nginx serving the same
#        file, each writing a local file
#   put  1 GiB uploads: "nuvfx put" to "nuvfx serve" against "curl -T" to nginx with dav_methods PUT
# each with one client and with 16 clients in parallel (PARALLEL_MB each, default 1024), RUNS rounds
# (default 3) alternating the two, servers and clients confined to the same CPUs (CPUS, default
# 4-7; nginx runs one worker per CPU). Prints MB/s per run, the medians with their ranges, the
# ratios nuvfx/nginx, and CPU seconds per GB of the servers (from /proc/PID/stat) and of the
# clients (user and system of the client processes).
# nuvfx runs with CONTENT_ENCODING NONE: between peers of this library PUT bodies are deflated
# otherwise. Not part of CI: the figures depend on the machine and on whatever else runs on it
# (the disk takes every upload and every downloaded copy: 16 GiB per parallel round at the default).
# INPUT_BYTES (default 65536) sets nuvfx's BUFFERSIZE_INPUT_STREAM on both sides: the library's
# default input buffer (8192) splits nearly every 8 KiB chunk of a bulk body over two reads;
# INPUT_BYTES=0 keeps the default.
# Builds nuvfx in release (build/bench-fx); installs curl and nginx when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/bench-common.sh
source bench/bench-common.sh
SECTIONS=("$@")
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(get put)
RUNS=${RUNS:-3}
CPUS=${CPUS:-4-7}
SIZE_MB=${SIZE_MB:-1024}
PARALLEL=${PARALLEL:-16}
PARALLEL_MB=${PARALLEL_MB:-1024}
INPUT_BYTES=${INPUT_BYTES:-65536}
NUVFX_SET="--set nuv.http:CONTENT_ENCODING=NONE"
[ "$INPUT_BYTES" -gt 0 ] && NUVFX_SET="$NUVFX_SET --set nuv.http:BUFFERSIZE_INPUT_STREAM=$INPUT_BYTES"
NGINX_WORKERS=$(python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b) - int(a) + 1 if b else 1
print(n)' "$CPUS")
BUILD=${KANUV_FX_BENCH_BUILD:-build/bench-fx}

missing=()
for p in curl nginx python3; do command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON >/dev/null
cmake --build "$BUILD" -j "${KANUV_JOBS:-2}" --target nuvfx >/dev/null
NUVFX=$PWD/$BUILD/examples/nuvfx

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
chmod 755 "$WORK"
mkdir -p "$WORK/base/up" "$WORK/tmp" "$WORK/home" "$WORK/html/up" "$WORK/nginx/logs" "$WORK/nginx/body" "$WORK/out"
chmod 777 "$WORK/html/up" "$WORK/nginx/body"
export KANUV_HOME="$WORK/home"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/src.bin"
head -c $((PARALLEL_MB * 1024 * 1024)) /dev/urandom >"$WORK/src-par.bin"
# Both servers serve the same files.
ln "$WORK/src.bin" "$WORK/base/big.bin"
ln "$WORK/src-par.bin" "$WORK/base/par.bin"
ln "$WORK/src.bin" "$WORK/html/big.bin"
ln "$WORK/src-par.bin" "$WORK/html/par.bin"
chmod a+r "$WORK/src.bin" "$WORK/src-par.bin"

# shellcheck disable=SC2086 # NUVFX_SET is a list of options
taskset -c "$CPUS" "$NUVFX" serve --port 0 --base "$WORK/base" --temp "$WORK/tmp" --allow all \
  $NUVFX_SET >"$WORK/nuvfx.out" 2>"$WORK/nuvfx.err" &
NUV_PID=$!
PIDS+=("$NUV_PID")
for _ in $(seq 200); do
  grep -q '^nuvfx listening on' "$WORK/nuvfx.out" && break
  sleep 0.05
done
NUV_PORT=$(sed -n 's/^nuvfx listening on //p' "$WORK/nuvfx.out")
[ -n "$NUV_PORT" ] || { echo "nuvfx serve did not start:"; cat "$WORK/nuvfx.err"; exit 1; }
NUV_URL="http://127.0.0.1:$NUV_PORT/nuvfxserver/"

NGINX_PORT=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $NGINX_WORKERS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $WORK/nginx/body;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/html;
    location /up/ { dav_methods PUT; create_full_put_path on; dav_access user:rw all:r; }
  }
}
CONF
taskset -c "$CPUS" /usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
for _ in $(seq 200); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$NGINX_PORT/big.bin" && break
  sleep 0.05
done
NGINX_URL="http://127.0.0.1:$NGINX_PORT"

CLK=$(getconf CLK_TCK)
# One transfer command per client (its index as $1), COUNT at once on the CPUs; prints
# "<MB/s> <server CPU s per GB> <client CPU s per GB>" for BYTES per client.
measure() {
  local server=$1 count=$2 bytes=$3 kind=$4 side=$5 i before after start end times=$WORK/times
  : >"$times"
  before=$(cpu_ticks "$server")
  start=$(date +%s.%N)
  for i in $(seq "$count"); do
    (
      TIMEFORMAT='%U %S'
      { time taskset -c "$CPUS" bash -c "$(transfer_command "$kind" "$side" "$i")" >/dev/null 2>>"$WORK/errors"; } \
        2>>"$times"
    ) &
  done
  wait_clients
  end=$(date +%s.%N)
  after=$(cpu_ticks "$server")
  python3 -c '
import sys
start, end, count, nbytes, before, after, clk = map(float, sys.argv[1:8])
client = sum(sum(float(x) for x in line.split()) for line in open(sys.argv[8]) if line.strip())
gb = count * nbytes / 1e9
print(f"{count * nbytes / (end - start) / 1e6:.0f} {(after - before) / clk / gb:.2f} {client / gb:.2f}")' \
    "$start" "$end" "$count" "$bytes" "$before" "$after" "$CLK" "$times"
}
wait_clients() {
  local p
  for p in $(jobs -p); do
    case " ${PIDS[*]} " in *" $p "*) ;; *) wait "$p" || true ;; esac
  done
}
# The shell command of client $3 of side $2 ("nuvfx" or "nginx") for kind $1 (get, put, pget, pput).
transfer_command() {
  local kind=$1 side=$2 i=$3 file=big.bin src=$WORK/src.bin
  case "$kind" in pget | pput) file=par.bin; src=$WORK/src-par.bin ;; esac
  case "$side-$kind" in
    nuvfx-get | nuvfx-pget)
      echo "rm -f '$WORK/out/$i'; '$NUVFX' get '$NUV_URL' $file '$WORK/out/$i' $NUVFX_SET" ;;
    nginx-get | nginx-pget) echo "curl -sf -o '$WORK/out/$i' '$NGINX_URL/$file'" ;;
    nuvfx-put | nuvfx-pput)
      echo "'$NUVFX' put '$NUV_URL' '$src' up/$i.bin $NUVFX_SET | grep -qx OK" ;;
    nginx-put | nginx-pput) echo "curl -sf -T '$src' '$NGINX_URL/up/$i.bin'" ;;
  esac
}
clean_outputs() { rm -f "$WORK"/out/* "$WORK"/base/up/* "$WORK"/html/up/*; }

run_kind() {
  local kind=$1 count=$2 bytes=$3 label=$4 i nuv ngx
  local nuv_rate="" ngx_rate="" nuv_srv="" ngx_srv="" nuv_cli="" ngx_cli=""
  for i in $(seq "$RUNS"); do
    clean_outputs
    read -r rate srv cli <<<"$(measure "$NUV_PID" "$count" "$bytes" "$kind" nuvfx)"
    nuv_rate+="$rate "; nuv_srv+="$srv "; nuv_cli+="$cli "
    nuv="$rate MB/s (server $srv, clients $cli CPU s/GB)"
    clean_outputs
    read -r rate srv cli <<<"$(measure "$NGINX_PID" "$count" "$bytes" "$kind" nginx)"
    ngx_rate+="$rate "; ngx_srv+="$srv "; ngx_cli+="$cli "
    ngx="$rate MB/s (server $srv, clients $cli CPU s/GB)"
    echo "$label run $i: nuvfx $nuv; nginx+curl $ngx"
  done
  clean_outputs
  # shellcheck disable=SC2086 # each series is a list of values
  echo "$label: nuvfx $(range $nuv_rate) MB/s, nginx+curl $(range $ngx_rate) MB/s, ratio $(ratio_range "$nuv_rate" "$ngx_rate");" \
    "server CPU s/GB nuvfx $(range $nuv_srv), nginx $(range $ngx_srv); client CPU s/GB nuvfx $(range $nuv_cli), curl $(range $ngx_cli)"
  if [ -s "$WORK/errors" ]; then
    echo "$label: failures:"
    sort -u "$WORK/errors" | head -5
    : >"$WORK/errors"
  fi
}

echo "CPUs $CPUS (nginx: $NGINX_WORKERS workers), $RUNS runs, $SIZE_MB MiB single, $PARALLEL x $PARALLEL_MB MiB parallel, nuvfx input buffer ${INPUT_BYTES:-default}"
for s in "${SECTIONS[@]}"; do
  case "$s" in
    get)
      run_kind get 1 $((SIZE_MB * 1024 * 1024)) "GET 1 client"
      run_kind pget "$PARALLEL" $((PARALLEL_MB * 1024 * 1024)) "GET $PARALLEL clients" ;;
    put)
      run_kind put 1 $((SIZE_MB * 1024 * 1024)) "PUT 1 client"
      run_kind pput "$PARALLEL" $((PARALLEL_MB * 1024 * 1024)) "PUT $PARALLEL clients" ;;
    *) echo "unknown section $s (get, put)"; exit 2 ;;
  esac
done
