#!/bin/bash
# Keep-alive GETs of a 1 KiB file from nginx on loopback: `nuvget -n COUNT` (one client shared by
# the threads) against a small libcurl program doing the same (one handle per thread), on one
# thread and on THREADS threads. The clients run on CLIENT_CPUS (default 4,5), nginx on
# SERVER_CPUS (default 6,7) with one worker per CPU.
#   port     the URL names nginx's port
#   noport   the URL names no port: nuvget takes it from the broker port table, where SERVER_PORT
#            of "nuv.cb" is nginx's port and "nuv.cb.ports" holds 1,000 entries for other hosts
#            (libcurl, which knows no broker, gets the explicit URL)
# RUNS rounds (default 3) alternate which client goes first; printed are the medians (with min and
# max) of requests per second, CPU time per request (user + system, from the client's rusage) and
# the nuvget/libcurl ratio of each round. FUTEX=1 (default) then counts the futex calls of one more
# run of each client (perf stat), per COUNT requests.
# UPLOADS=1 (default) adds the upload rows: keep-alive POSTs of 1 KiB, 10 MiB and 100 MiB bodies
# (UPLOAD_COUNTS, default 2000, 40 and 4 requests) on one thread, nuvget (toward a server of another
# maker: "Content-Length", no "Expect") against libcurl, to upload_sink.c on SERVER_CPUS, which reads
# each body whole before it answers 204. Printed are requests and MiB per second, CPU time per
# request and the ratios as above; with strace installed, also the socket calls (poll, recvfrom,
# sendto) per request of one more run of each. GETS=0 leaves out the GET rows.
#   [RUNS=3] [FUTEX=1] [UPLOADS=1] [GETS=1] bash bench/client/run-client-bench.sh [COUNT] [THREADS]
# Builds nuvget in release (build/bench-client) and installs libcurl's headers when they are
# missing (the benchmark is not part of the default build). Not part of CI: the figures depend on
# the machine and on whatever else runs on it.
set -euo pipefail
cd "$(dirname "$0")/../.."
COUNT=${1:-20000}
THREADS=${2:-8}
RUNS=${RUNS:-3}
FUTEX=${FUTEX:-1}
UPLOADS=${UPLOADS:-1}
GETS=${GETS:-1}
read -r -a UPLOAD_COUNTS <<<"${UPLOAD_COUNTS:-2000 40 4}"
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
SERVER_CPUS=${SERVER_CPUS:-6,7}
BUILD=${KANUV_CLIENT_BENCH_BUILD:-build/bench-client}

if ! dpkg-query -W -f='${Status}' libcurl4-openssl-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends libcurl4-openssl-dev
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${KANUV_JOBS:-3}" --target nuvget >/dev/null
NUVGET=$PWD/$BUILD/examples/nuvget

WORK=$(mktemp -d)
NGINX_PID=""
SINK_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  [ -n "$SINK_PID" ] && kill "$SINK_PID" 2>/dev/null && wait "$SINK_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
gcc -O2 -o "$WORK/curl_keepalive" bench/client/curl_keepalive.c -lcurl -lpthread
gcc -O2 -o "$WORK/upload_sink" bench/client/upload_sink.c -lpthread

# Runs a client on the client CPUs: "req/s cpu-us-per-request user-us system-us", or fails with its
# error output.
cat >"$WORK/timed.py" <<'PY'
import os, re, subprocess, sys
count = int(sys.argv[1])
p = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
err = p.stderr.read().decode(errors="replace")
_, status, usage = os.wait4(p.pid, 0)
rate = re.search(r": ([0-9]+) req/s", err)
# nuvget -n counts the responses that were not 2xx: a run with any is no measurement.
failed = re.search(r"(\d+) of \d+ responses were not 2xx", err)
if failed:
    sys.stderr.write(f"{failed.group(1)} of {count} responses failed\n")
if failed or status != 0 or not rate:
    sys.stderr.write(err)
    sys.exit(1)
user, system = usage.ru_utime * 1e6 / count, usage.ru_stime * 1e6 / count
print(rate.group(1), f"{user + system:.1f}", f"{user:.1f}", f"{system:.1f}")
PY
# Median, min and max of the numbers on standard input: "median (min-max)".
cat >"$WORK/median.py" <<'PY'
import statistics, sys
v = [float(x) for x in sys.stdin.read().split()]
fmt = sys.argv[1] if len(sys.argv) > 1 else "{:.0f}"
print(fmt.format(statistics.median(v)), "(" + fmt.format(min(v)) + "-" + fmt.format(max(v)) + ")")
PY

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WORKERS=$(python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b) - int(a) + 1 if b else 1
print(n)' "$SERVER_CPUS")
chmod 755 "$WORK"
mkdir -p "$WORK/html" "$WORK/logs"
head -c 1024 /dev/urandom >"$WORK/html/1k.bin"
chmod 644 "$WORK/html/1k.bin"
cat >"$WORK/nginx.conf" <<CONF
worker_processes $WORKERS;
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
taskset -c "$SERVER_CPUS" /usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$PORT/1k.bin" && break
  sleep 0.05
done
curl -sf -o /dev/null "http://127.0.0.1:$PORT/1k.bin" || { echo "nginx did not start:"; cat "$WORK/logs/error.log"; exit 1; }
URL="http://127.0.0.1:$PORT/1k.bin"
NOPORT_URL="http://127.0.0.1/1k.bin"

# Two configuration stores: an empty one for the port row; for the noport row, the broker's port
# in "nuv.cb" and 1,000 entries for other hosts (names, name patterns, addresses, address
# patterns) in "nuv.cb.ports".
PLAIN_HOME=$(mktemp -d "$WORK/home.XXXX")
CB_HOME=$(mktemp -d "$WORK/home.XXXX")
mkdir -p "$CB_HOME/conf/db/default"
chmod 700 "$CB_HOME/conf" "$CB_HOME/conf/db" "$CB_HOME/conf/db/default"
echo "SERVER_PORT=$PORT" >"$CB_HOME/conf/db/default/nuv.cb.cfg"
python3 - "$CB_HOME/conf/db/default/nuv.cb.ports.cfg" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(1000):
        port = 20000 + i
        kind = i % 4
        if kind == 0: entry = f"host{i}.bench.example:{port}"
        elif kind == 1: entry = f"*.zone{i}.example:{port}"
        elif kind == 2: entry = f"10.{i // 250}.{i % 250}.7:{port}"
        else: entry = f"10.{i % 250}.*.*:{port}"
        f.write(f"entry{i}={entry}\n")
PY
chmod 600 "$CB_HOME"/conf/db/default/*.cfg
KANUV_HOME="$CB_HOME" "$NUVGET" -o "$WORK/check" "$NOPORT_URL" 2>"$WORK/noport.err" && cmp -s "$WORK/check" "$WORK/html/1k.bin" ||
  { echo "nuvget did not reach nginx through the broker port table:"; cat "$WORK/noport.err"; exit 1; }

nuvget_cmd() { # threads row
  local home=$PLAIN_HOME url=$URL
  [ "$2" = noport ] && home=$CB_HOME url=$NOPORT_URL
  echo env KANUV_HOME="$home" taskset -c "$CLIENT_CPUS" "$NUVGET" -n "$COUNT" -c "$1" -o /dev/null "$url"
}
curl_cmd() { echo taskset -c "$CLIENT_CPUS" "$WORK/curl_keepalive" "$URL" "$COUNT" "$1"; }
measure() { # file command...
  local out
  out=$(python3 "$WORK/timed.py" "$COUNT" "${@:2}") || { echo "client failed: ${*:2}"; exit 1; }
  echo "$out" >>"$1"
}

R="$WORK/results"
mkdir -p "$R"
[ "$GETS" = 1 ] && echo "COUNT=$COUNT RUNS=$RUNS client CPUs $CLIENT_CPUS, nginx ($WORKERS workers) on CPUs $SERVER_CPUS"
[ "$GETS" = 1 ] && for round in $(seq "$RUNS"); do
  for t in 1 "$THREADS"; do
    # shellcheck disable=SC2046
    if [ $((round % 2)) -eq 1 ]; then
      measure "$R/nuv.$t.port" $(nuvget_cmd "$t" port)
      measure "$R/curl.$t" $(curl_cmd "$t")
      measure "$R/nuv.$t.noport" $(nuvget_cmd "$t" noport)
    else
      measure "$R/nuv.$t.noport" $(nuvget_cmd "$t" noport)
      measure "$R/curl.$t" $(curl_cmd "$t")
      measure "$R/nuv.$t.port" $(nuvget_cmd "$t" port)
    fi
  done
done

column() { cut -d' ' -f"$2" "$1"; }
[ "$GETS" = 1 ] && for t in 1 "$THREADS"; do
  c="$R/curl.$t"
  echo "threads=$t libcurl: $(column "$c" 1 | python3 "$WORK/median.py") req/s," \
    "$(column "$c" 2 | python3 "$WORK/median.py" '{:.1f}') us CPU/request" \
    "(user $(column "$c" 3 | python3 "$WORK/median.py" '{:.1f}' | cut -d' ' -f1)," \
    "system $(column "$c" 4 | python3 "$WORK/median.py" '{:.1f}' | cut -d' ' -f1))"
  for row in port noport; do
    n="$R/nuv.$t.$row"
    ratios=$(paste -d' ' <(column "$n" 1) <(column "$c" 1) | awk '{printf "%.3f ", $1 / $2}')
    cpu_ratios=$(paste -d' ' <(column "$n" 2) <(column "$c" 2) | awk '{printf "%.3f ", $1 / $2}')
    echo "threads=$t $row nuvget: $(column "$n" 1 | python3 "$WORK/median.py") req/s," \
      "$(column "$n" 2 | python3 "$WORK/median.py" '{:.1f}') us CPU/request" \
      "(user $(column "$n" 3 | python3 "$WORK/median.py" '{:.1f}' | cut -d' ' -f1)," \
      "system $(column "$n" 4 | python3 "$WORK/median.py" '{:.1f}' | cut -d' ' -f1));" \
      "ratio(nuvget/libcurl) req/s $(echo "$ratios" | python3 "$WORK/median.py" '{:.2f}')," \
      "CPU/request $(echo "$cpu_ratios" | python3 "$WORK/median.py" '{:.2f}')"
  done
done

if [ "$GETS" = 1 ] && [ "$FUTEX" = 1 ]; then
  futex() { # command...: futex calls of one run
    perf stat -x, -e syscalls:sys_enter_futex -o "$WORK/futex" -- "$@" >/dev/null 2>&1 || { echo "?"; return; }
    awk -F, '/sys_enter_futex/ {print $1}' "$WORK/futex"
  }
  for t in 1 "$THREADS"; do
    # shellcheck disable=SC2046
    echo "threads=$t futex calls per $COUNT requests: nuvget $(futex $(nuvget_cmd "$t" port))," \
      "nuvget noport $(futex $(nuvget_cmd "$t" noport)), libcurl $(futex $(curl_cmd "$t"))"
  done
fi

[ "$UPLOADS" = 1 ] || exit 0
taskset -c "$SERVER_CPUS" "$WORK/upload_sink" 0 >"$WORK/sink.port" &
SINK_PID=$!
for _ in $(seq 100); do
  [ -s "$WORK/sink.port" ] && break
  sleep 0.05
done
UPLOAD_URL="http://127.0.0.1:$(cat "$WORK/sink.port")/upload"
head -c 1024 /dev/urandom >"$WORK/1KiB"
head -c $((10 << 20)) /dev/urandom >"$WORK/10MiB"
head -c $((100 << 20)) /dev/urandom >"$WORK/100MiB"
declare -A BYTES=([1KiB]=1024 [10MiB]=$((10 << 20)) [100MiB]=$((100 << 20)))
nuvget_upload() { # size count
  echo env KANUV_HOME="$PLAIN_HOME" taskset -c "$CLIENT_CPUS" "$NUVGET" -n "$2" --set nuv.http:NUV_SERVER=false \
    -o /dev/null -d "@$WORK/$1" "$UPLOAD_URL"
}
curl_upload() { echo taskset -c "$CLIENT_CPUS" "$WORK/curl_keepalive" "$UPLOAD_URL" "$2" 1 "$WORK/$1"; }
measure_upload() { # file count command...
  local out
  out=$(python3 "$WORK/timed.py" "$2" "${@:3}") || { echo "client failed: ${*:3}"; exit 1; }
  echo "$out" >>"$1"
}
echo "uploads: RUNS=$RUNS, one thread, client CPUs $CLIENT_CPUS, upload_sink on CPUs $SERVER_CPUS"
sizes=(1KiB 10MiB 100MiB)
for round in $(seq "$RUNS"); do
  for i in 0 1 2; do
    size=${sizes[$i]} n=${UPLOAD_COUNTS[$i]}
    # shellcheck disable=SC2046
    if [ $((round % 2)) -eq 1 ]; then
      measure_upload "$R/up.nuv.$size" "$n" $(nuvget_upload "$size" "$n")
      measure_upload "$R/up.curl.$size" "$n" $(curl_upload "$size" "$n")
    else
      measure_upload "$R/up.curl.$size" "$n" $(curl_upload "$size" "$n")
      measure_upload "$R/up.nuv.$size" "$n" $(nuvget_upload "$size" "$n")
    fi
  done
done
for size in "${sizes[@]}"; do
  for who in curl nuv; do
    f="$R/up.$who.$size"
    name=$([ "$who" = nuv ] && echo nuvget || echo libcurl)
    mibs=$(column "$f" 1 | awk -v b="${BYTES[$size]}" '{printf "%.1f ", $1 * b / 1048576}')
    line="upload $size $name: $(column "$f" 1 | python3 "$WORK/median.py") req/s,"
    line+=" $(echo "$mibs" | python3 "$WORK/median.py" '{:.1f}') MiB/s,"
    line+=" $(column "$f" 2 | python3 "$WORK/median.py" '{:.1f}') us CPU/request"
    if [ "$who" = nuv ]; then
      c="$R/up.curl.$size"
      ratios=$(paste -d' ' <(column "$f" 1) <(column "$c" 1) | awk '{printf "%.3f ", $1 / $2}')
      cpu_ratios=$(paste -d' ' <(column "$f" 2) <(column "$c" 2) | awk '{printf "%.3f ", $1 / $2}')
      line+="; ratio(nuvget/libcurl) req/s $(echo "$ratios" | python3 "$WORK/median.py" '{:.2f}'),"
      line+=" CPU/request $(echo "$cpu_ratios" | python3 "$WORK/median.py" '{:.2f}')"
    fi
    echo "$line"
  done
done
if command -v strace >/dev/null; then
  calls() { # count command...: poll, recvfrom and sendto calls per request of one run
    strace -f -c -o "$WORK/strace" -- "${@:2}" >/dev/null 2>&1 || { echo "?"; return; }
    awk -v n="$1" '$NF ~ /^(poll|ppoll|recvfrom|sendto)$/ {s += $4} END {printf "%.1f", s / n}' "$WORK/strace"
  }
  for i in 0 1 2; do
    size=${sizes[$i]} n=${UPLOAD_COUNTS[$i]}
    # shellcheck disable=SC2046
    echo "upload $size socket calls (poll, recvfrom, sendto) per request: nuvget" \
      "$(calls "$n" $(nuvget_upload "$size" "$n")), libcurl $(calls "$n" $(curl_upload "$size" "$n"))"
  done
fi
