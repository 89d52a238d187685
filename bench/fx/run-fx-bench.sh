#!/usr/bin/env bash
# File transfer on loopback: nuvfx against curl with nginx, in one run.
#   get  1 GiB downloads: "nuvfx get" from "nuvfx serve" against "curl" from nginx serving the same
#        file, each writing a local file
#   put  1 GiB uploads: "nuvfx put" to "nuvfx serve" against "curl -T" to nginx with dav_methods PUT
#   get-chunks  the 1 GiB download again from a second "nuvfx serve" whose BUFFERSIZE_OUTPUT_STREAM
#        is 1 MiB: chunks that large go from the file to the socket by sendfile (the default 8 KiB
#        chunks are read into place and written)
#   put-deflate  1 GiB uploads with the default CONTENT_ENCODING (deflated, at the level the client
#        picks for the file) against the same upload uncompressed, both "nuvfx put"
# each of get and put with one client and with 16 clients in parallel (PARALLEL_MB each, default
# 1024), RUNS rounds (at least 3, default 3), the side that goes first alternating from round to
# round, servers and clients confined to the same CPUs (CPUS, default 4-7; nginx runs one worker per
# CPU). Prints per round the MB/s, the seconds and the 1-minute load average, then the medians with
# their ranges, the ratios, and CPU seconds per GB of the servers (from /proc/PID/stat) and of the
# clients (user and system of the client processes). The rows the speed targets name: "GET server
# CPU per GB nuvfx/nginx" (nginx sends with sendfile) and "PUT defaults/uncompressed" (time).
# nuvfx runs with CONTENT_ENCODING NONE except in put-deflate: between peers of this library PUT
# bodies are deflated otherwise. Not part of CI: the figures depend on the machine and on whatever else runs on it
# (the disk takes every upload and every downloaded copy: 16 GiB per parallel round at the default).
# INPUT_BYTES (default 65536) sets nuvfx's BUFFERSIZE_INPUT_STREAM on both sides: the library's
# default input buffer (8192) splits nearly every 8 KiB chunk of a bulk body over two reads;
# INPUT_BYTES=0 keeps the default.
# Builds nuvfx in release (build/bench-fx) unless KANUV_FX_BENCH_NUVFX names a nuvfx program to run
# (another build, to compare two versions); installs curl and nginx when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/bench-common.sh
source bench/bench-common.sh
SECTIONS=("$@")
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(get get-chunks put put-deflate)
RUNS=${RUNS:-3}
[ "$RUNS" -lt 3 ] && RUNS=3
CPUS=${CPUS:-4-7}
SIZE_MB=${SIZE_MB:-1024}
PARALLEL=${PARALLEL:-16}
PARALLEL_MB=${PARALLEL_MB:-1024}
INPUT_BYTES=${INPUT_BYTES:-65536}
NUVFX_INPUT=""
[ "$INPUT_BYTES" -gt 0 ] && NUVFX_INPUT="--set nuv.http:BUFFERSIZE_INPUT_STREAM=$INPUT_BYTES"
NUVFX_SET="--set nuv.http:CONTENT_ENCODING=NONE $NUVFX_INPUT"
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
NUVFX=${KANUV_FX_BENCH_NUVFX:-}
if [ -z "$NUVFX" ]; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON >/dev/null
  cmake --build "$BUILD" -j "${KANUV_JOBS:-2}" --target nuvfx >/dev/null
  NUVFX=$PWD/$BUILD/examples/nuvfx
fi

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

# Starts "nuvfx serve" with the extra options given; sets SERVED_PID and SERVED_URL.
start_nuvfx() {
  local name=$1 port
  shift
  # shellcheck disable=SC2086 # NUVFX_SET is a list of options
  taskset -c "$CPUS" "$NUVFX" serve --port 0 --base "$WORK/base" --temp "$WORK/tmp" --allow all \
    $NUVFX_SET "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SERVED_PID=$!
  PIDS+=("$SERVED_PID")
  for _ in $(seq 200); do
    grep -q '^nuvfx listening on' "$WORK/$name.out" && break
    sleep 0.05
  done
  port=$(sed -n 's/^nuvfx listening on //p' "$WORK/$name.out")
  [ -n "$port" ] || { echo "nuvfx serve did not start:"; cat "$WORK/$name.err"; exit 1; }
  SERVED_URL="http://127.0.0.1:$port/nuvfxserver/"
}
start_nuvfx nuvfx
NUV_PID=$SERVED_PID
NUV_URL=$SERVED_URL
start_nuvfx nuvfx-chunks --set nuv.http:BUFFERSIZE_OUTPUT_STREAM=1048576
CHUNKS_PID=$SERVED_PID
CHUNKS_URL=$SERVED_URL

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
# "<MB/s> <server CPU s per GB> <client CPU s per GB> <seconds>" for BYTES per client.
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
print(f"{count * nbytes / (end - start) / 1e6:.0f} {(after - before) / clk / gb:.3f} {client / gb:.2f} {end - start:.2f}")' \
    "$start" "$end" "$count" "$bytes" "$before" "$after" "$CLK" "$times"
}
wait_clients() {
  local p
  for p in $(jobs -p); do
    case " ${PIDS[*]} " in *" $p "*) ;; *) wait "$p" || true ;; esac
  done
}
# The shell command of client $3 of side $2 for kind $1 (get, put, pget, pput): "nuvfx" (CONTENT_ENCODING
# NONE), "nuvfx-chunks" (the server with 1 MiB chunks), "nuvfx-deflate" (the client's default encoding)
# or "nginx".
transfer_command() {
  local kind=$1 side=$2 i=$3 file=big.bin src=$WORK/src.bin
  case "$kind" in pget | pput) file=par.bin; src=$WORK/src-par.bin ;; esac
  case "$side-$kind" in
    nuvfx-get | nuvfx-pget)
      echo "rm -f '$WORK/out/$i'; '$NUVFX' get '$NUV_URL' $file '$WORK/out/$i' $NUVFX_SET" ;;
    nuvfx-chunks-get)
      echo "rm -f '$WORK/out/$i'; '$NUVFX' get '$CHUNKS_URL' $file '$WORK/out/$i' $NUVFX_SET" ;;
    nginx-get | nginx-pget) echo "curl -sf -o '$WORK/out/$i' '$NGINX_URL/$file'" ;;
    nuvfx-put | nuvfx-pput)
      echo "'$NUVFX' put '$NUV_URL' '$src' up/$i.bin $NUVFX_SET | grep -qx OK" ;;
    nuvfx-deflate-put)
      echo "'$NUVFX' put '$NUV_URL' '$src' up/$i.bin $NUVFX_INPUT | grep -qx OK" ;;
    nginx-put | nginx-pput) echo "curl -sf -T '$src' '$NGINX_URL/up/$i.bin'" ;;
  esac
}
server_of() {
  case "$1" in nginx) echo "$NGINX_PID" ;; nuvfx-chunks) echo "$CHUNKS_PID" ;; *) echo "$NUV_PID" ;; esac
}
clean_outputs() { rm -f "$WORK"/out/* "$WORK"/base/up/* "$WORK"/html/up/*; }

load1() { cut -d' ' -f1 /proc/loadavg; }

# RUNS rounds of `kind` for side A against side B, the one that goes first alternating; prints each
# round and the medians. A row of its own names the ratio the targets ask for: "cpu" (server CPU per
# GB) or "time".
run_pair() {
  local kind=$1 count=$2 bytes=$3 label=$4 a=$5 b=$6 row=$7 i side first second r s c t
  local -A rate srv cli secs
  for side in "$a" "$b"; do rate[$side]=""; srv[$side]=""; cli[$side]=""; secs[$side]=""; done
  for i in $(seq "$RUNS"); do
    if [ $((i % 2)) -eq 1 ]; then first=$a; second=$b; else first=$b; second=$a; fi
    local line="$label round $i (load $(load1), $first first):"
    for side in "$first" "$second"; do
      clean_outputs
      read -r r s c t <<<"$(measure "$(server_of "$side")" "$count" "$bytes" "$kind" "$side")"
      rate[$side]+="$r "; srv[$side]+="$s "; cli[$side]+="$c "; secs[$side]+="$t "
      line+=" $side $r MB/s ${t}s (server $s, clients $c CPU s/GB);"
    done
    echo "$line"
  done
  clean_outputs
  # shellcheck disable=SC2086 # each series is a list of values
  echo "$label: $a $(range ${rate[$a]}) MB/s, $b $(range ${rate[$b]}) MB/s, ratio $(ratio_range "${rate[$a]}" "${rate[$b]}");" \
    "server CPU s/GB $a $(range ${srv[$a]}), $b $(range ${srv[$b]}); client CPU s/GB $a $(range ${cli[$a]}), $b $(range ${cli[$b]})"
  case "$row" in
    cpu) echo "$label: server CPU per GB $a/$b $(ratio_range "${srv[$a]}" "${srv[$b]}")" ;;
    time) echo "$label: time $a/$b $(ratio_range "${secs[$a]}" "${secs[$b]}") ($(range ${secs[$a]}) s vs $(range ${secs[$b]}) s)" ;;
  esac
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
      run_pair get 1 $((SIZE_MB * 1024 * 1024)) "GET 1 client" nuvfx nginx cpu
      run_pair pget "$PARALLEL" $((PARALLEL_MB * 1024 * 1024)) "GET $PARALLEL clients" nuvfx nginx cpu ;;
    get-chunks)
      run_pair get 1 $((SIZE_MB * 1024 * 1024)) "GET 1 client, 1 MiB chunks" nuvfx-chunks nginx cpu ;;
    put)
      run_pair put 1 $((SIZE_MB * 1024 * 1024)) "PUT 1 client" nuvfx nginx time
      run_pair pput "$PARALLEL" $((PARALLEL_MB * 1024 * 1024)) "PUT $PARALLEL clients" nuvfx nginx time ;;
    put-deflate)
      run_pair put 1 $((SIZE_MB * 1024 * 1024)) "PUT 1 client, defaults vs uncompressed" nuvfx-deflate nuvfx time ;;
    *) echo "unknown section $s (get, get-chunks, put, put-deflate)"; exit 2 ;;
  esac
done
