#!/bin/bash
# nuvserve against nginx on loopback. Both servers are confined to the same CPUs (SERVER_CPUS,
# default 6,7; nginx runs one worker per CPU) and the load generators to two others (CLIENT_CPUS,
# default 4,5). Each server runs in a session of its own (setsid): the system shares CPU time
# between sessions first and between a session's threads second, so a server sharing the
# script's session with the load generators would get CPU in proportion to its thread count.
#   http   wrk, 2 threads, kept-alive connections (HTTP_CONNS, default 16, 256, 4,096 and 10,000), 10 s
#          after a warm-up of 2 s, GET /bytes/1024 (nginx answers the same 1 KiB from memory: a
#          `return 200` with the same bytes, so that it opens no file per request): requests/s,
#          99th-percentile latency, the servers' CPU time per request (user and system, from
#          /proc/PID/stat before and after), their context switches per request (perf stat, or
#          /proc/PID/task/*/status without perf),
#          ratios nuvserve/nginx
#   https  the same over TLS at HTTPS_CONNS (default 256); both servers hold the same certificate and key
#   pipelining  the http row at 256 connections with nuvserve in pipelining mode (one thread per
#          connection) and in socket-set mode against nginx: the p99 latencies and CPU per request
#   stime  openssl s_time -new for 10 s: new TLS connections (full handshakes) per second, ratio
#   idle   10,000 idle kept-alive connections to nuvserve (MAX_CONNECTIONS 15000), over HTTP and
#          over TLS: resident memory per connection and thread count (targets: 16 KiB, 32 KiB);
#          then the same against a fresh nginx's workers
#   soak   wrk, 100 connections, 30 s against nuvserve: fails unless 0 errors and 0 non-2xx
#   resume openssl s_time -new and -reuse (TLS 1.2), 10 s each, against an nginx that resumes sessions
#   allocs plain HTTP as in http for 5 s, each server with a counting malloc (malloc_count.c,
#          built here, by LD_PRELOAD, after malloc_count_check.c showed that it counts every kind of
#          allocation call): allocation calls per request of nuvserve and of nginx
# http, https, pipelining and stime run RUNS rounds (default 3); the order of nuvserve and nginx
# alternates between rounds. Each round first waits, up to LOAD_WAIT seconds (default 180), for the
# 1-minute load average to fall below LOAD_LIMIT (default 1.0) and prints it; a round taken above the
# limit is marked "LOADED" and left out of the medians (when every round was loaded, the medians of
# all rounds are printed and marked so). Results are the median with the
# minimum and maximum (median min..max). Benchmark with nothing else running: no builds, tests or
# other load generators.
# MODE picks the dispatcher's mode of nuvserve: socketset (default), pipelining (nuvserve
# --pipelining: one thread per connection), or "socketset pipelining" for both against the same
# nginx in the same run.
#   [MODE=...] bash bench/server/run-server-bench.sh [http|https|pipelining|stime|idle|soak|resume|allocs]...
#   (default: all)
# Builds nuvserve in release (build/bench-server); installs wrk and nginx when missing.
# Not part of CI: the figures depend on the machine and on whatever else runs on it.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/bench-common.sh
source bench/bench-common.sh
SECTIONS=("$@")
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(http https pipelining stime idle soak resume allocs)
RUNS=${RUNS:-3}
read -r -a HTTP_CONNS <<<"${HTTP_CONNS:-16 256 4096 10000}"
read -r -a HTTPS_CONNS <<<"${HTTPS_CONNS:-256}"
WARMUP=${WARMUP:-2s}
DURATION=${DURATION:-10s}
LOAD_LIMIT=${LOAD_LIMIT:-1.0}
LOAD_WAIT=${LOAD_WAIT:-180}
SERVER_CPUS=${SERVER_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
IDLE_COUNT=${IDLE_COUNT:-10000}
# nginx's workers: one per server CPU ("6,7" or "4-7,9").
NGINX_WORKERS=$(python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b) - int(a) + 1 if b else 1
print(n)' "$SERVER_CPUS")
BUILD=${KANUV_SERVER_BENCH_BUILD:-build/bench-server}
read -r -a MODES <<<"${MODE:-socketset}"
for m in "${MODES[@]}"; do
  case "$m" in
    socketset | pipelining) ;;
    *) echo "unknown MODE $m (socketset, pipelining)"; exit 2 ;;
  esac
done

missing=()
for p in wrk nginx openssl python3; do command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON >/dev/null
cmake --build "$BUILD" -j "${KANUV_JOBS:-2}" --target nuvserve >/dev/null
NUVSERVE=$PWD/$BUILD/examples/nuvserve
# 10,000 connections take as many descriptors on each side.
ulimit -n "$(ulimit -Hn)"
most_conns=$IDLE_COUNT
for c in "${HTTP_CONNS[@]}" "${HTTPS_CONNS[@]}"; do [ "$c" -gt "$most_conns" ] && most_conns=$c; done
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((most_conns + 200)) ]; then
  echo "open-file limit $(ulimit -n) is below $((most_conns + 200)): the runs with $most_conns connections will fail"
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# A stopped run (Ctrl-C, timeout) still stops its servers.
trap 'exit 130' INT TERM
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mkdir -p "$WORK/html/bytes" "$WORK/logs" "$WORK/home"
chmod 755 "$WORK"
export KANUV_HOME="$WORK/home"
python3 -c 'import sys; sys.stdout.write("".join(chr(97 + i % 26) for i in range(1024)))' >"$WORK/html/bytes/1024"
# nginx answers the benchmark's path from memory with these bytes (letters only: nothing to quote).
BODY_1K=$(cat "$WORK/html/bytes/1024")
chmod -R a+rX "$WORK/html"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null

# Starts nuvserve pinned to the server CPUs; its port goes to NUV_PORT and its pid to NUV_PID.
# Stops the script with nuvserve's error output when it does not say it listens within 10 s.
# NUV_PRELOAD, when set, is nuvserve's LD_PRELOAD.
start_nuvserve() {
  local out err
  out=$(mktemp "$WORK/nuvserve.XXXXXX.out")
  err="${out%.out}.err"
  : >"$err"
  env ${NUV_PRELOAD:+LD_PRELOAD="$NUV_PRELOAD"} setsid taskset -c "$SERVER_CPUS" "$NUVSERVE" --port 0 "$@" >"$out" 2>"$err" &
  NUV_PID=$!
  PIDS+=("$NUV_PID")
  for _ in $(seq 200); do
    grep -q '^nuvserve listening on' "$out" && break
    sleep 0.05
  done
  NUV_PORT=$(sed -n 's/^nuvserve listening on //p' "$out")
  if [ -z "$NUV_PORT" ]; then
    echo "nuvserve $* did not start listening within 10 s:"
    cat "$err"
    exit 1
  fi
  cat "$err" >>"$WORK/nuvserve.err"
}

# Starts an nginx of its own (directory $WORK/<name>) pinned to the server CPUs, serving the
# same files over HTTP on NGINX_HTTP_PORT and HTTPS on NGINX_HTTPS_PORT; its master's pid goes to
# NGINX_PID. NGINX_PRELOAD, when set, is its LD_PRELOAD (the workers are forked, not executed).
start_nginx() {
  local dir="$WORK/$1"
  mkdir -p "$dir/logs"
  NGINX_HTTP_PORT=$(free_port)
  NGINX_HTTPS_PORT=$(free_port)
  cat >"$dir/nginx.conf" <<CONF
worker_processes $NGINX_WORKERS;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$NGINX_HTTP_PORT;
    listen 127.0.0.1:$NGINX_HTTPS_PORT ssl;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets off;
    root $WORK/html;
    open_file_cache max=64 inactive=60s;
    location = /bytes/1024 { return 200 "$BODY_1K"; }
  }
}
CONF
  env ${NGINX_PRELOAD:+LD_PRELOAD="$NGINX_PRELOAD"} setsid taskset -c "$SERVER_CPUS" /usr/sbin/nginx -p "$dir" \
    -c "$dir/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  for _ in $(seq 200); do
    [ "$(pgrep -c -P "$NGINX_PID" 2>/dev/null || true)" -ge "$NGINX_WORKERS" ] &&
      curl -sf -o /dev/null "http://127.0.0.1:$NGINX_HTTP_PORT/bytes/1024" && return 0
    sleep 0.05
  done
  echo "nginx ($1) did not start within 10 s:"
  cat "$dir/logs/error.log"
  exit 1
}
stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_nginx nginx
MAIN_NGINX_PID=$NGINX_PID
HTTP_PORT_NGINX=$NGINX_HTTP_PORT
HTTPS_PORT_NGINX=$NGINX_HTTPS_PORT
# The nuvserve option of a mode.
mode_option() { [ "$1" = pipelining ] && echo --pipelining || true; }
declare -A HTTP_PORT_NUV HTTPS_PORT_NUV HTTP_PID_NUV HTTPS_PID_NUV
for m in "${MODES[@]}"; do
  # shellcheck disable=SC2046
  start_nuvserve --set nuv.http:MAX_CONNECTIONS=$((most_conns + 1000)) $(mode_option "$m")
  HTTP_PORT_NUV[$m]=$NUV_PORT
  HTTP_PID_NUV[$m]=$NUV_PID
  # shellcheck disable=SC2046
  start_nuvserve --set nuv.http:MAX_CONNECTIONS=$((most_conns + 1000)) --tls "$WORK/cert.pem" "$WORK/key.pem" \
    $(mode_option "$m")
  HTTPS_PORT_NUV[$m]=$NUV_PORT
  HTTPS_PID_NUV[$m]=$NUV_PID
done
nuv_urls=()
for m in "${MODES[@]}"; do nuv_urls+=("http://127.0.0.1:${HTTP_PORT_NUV[$m]}" "https://127.0.0.1:${HTTPS_PORT_NUV[$m]}"); done
for url in "http://127.0.0.1:$HTTP_PORT_NGINX" "https://127.0.0.1:$HTTPS_PORT_NGINX" "${nuv_urls[@]}"; do
  if ! curl -sfk -o "$WORK/check" "$url/bytes/1024" || ! cmp -s "$WORK/check" "$WORK/html/bytes/1024"; then
    echo "no 1 KiB answer from $url"
    cat "$WORK/nginx/logs/error.log" "$WORK/nuvserve.err" 2>/dev/null
    exit 1
  fi
done


# Context switches (voluntary and not) of every thread of the processes with these pids and of
# their children, as far as the threads still run.
ctx_switches() {
  local p c total=0 pids=("$@") children
  for p in "$@"; do
    mapfile -t children < <(pgrep -P "$p" || true)
    pids+=("${children[@]}")
  done
  for p in "${pids[@]}"; do
    c=$(cat /proc/"$p"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print n + 0}')
    total=$((total + c))
  done
  echo "$total"
}

# Prints "<what>: load average <1-minute load average>", marked LOADED when it is above LOAD_LIMIT;
# false then (the round is left out of the medians).
round_is_quiet() {
  local la waited=0
  # The 1-minute average still carries the previous round's own load (four busy CPUs): wait, up to
  # LOAD_WAIT seconds, for it to fall below the limit before judging the machine.
  while la=$(cut -d' ' -f1 /proc/loadavg) && [ "$waited" -lt "$LOAD_WAIT" ] &&
    python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > float(sys.argv[2]) else 1)' "$la" "$LOAD_LIMIT"; do
    sleep 5
    waited=$((waited + 5))
  done
  if python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > float(sys.argv[2]) else 1)' "$la" "$LOAD_LIMIT"; then
    echo "$1: load average $la LOADED (above $LOAD_LIMIT: left out of the medians)"
    return 1
  fi
  echo "$1: load average $la"
}

# wrk against a URL with a number of connections, a warm-up of WARMUP first, then a timed run of
# the duration, with the CPU time and the context switches of the server pids given after it:
# "requests/s p99-ms errors non-2xx cpu-us-per-request context-switches-per-request".
wrk_run() {
  local url=$1 duration=$2 conns=$3 out before after cs_before cs_after summary requests threads=2
  shift 3
  [ "$conns" -lt "$threads" ] && threads=$conns
  taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$conns" -d"$WARMUP" "$url" >/dev/null 2>&1 || true
  before=$(cpu_ticks "$@")
  cs_before=$(ctx_switches "$@")
  # perf counts the switches of threads that end during the run too (pipelining mode's connection
  # threads); /proc only those of the threads still there.
  local perf_pid="" perf_out="$WORK/perf-cs.$$"
  if command -v perf >/dev/null; then
    perf stat -x, -e context-switches -o "$perf_out" -p "$(for p in "$@"; do echo "$p"; pgrep -P "$p"; done | paste -sd,)" \
      2>/dev/null &
    perf_pid=$!
  fi
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$conns" -d"$duration" --timeout 10s --latency "$url")
  after=$(cpu_ticks "$@")
  cs_after=$(ctx_switches "$@")
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    local counted
    counted=$(awk -F, '/context-switches/ && $1 ~ /^[0-9]+$/ {print $1}' "$perf_out" 2>/dev/null || true)
    [ -n "$counted" ] && cs_before=0 && cs_after=$counted
  fi
  echo "$out" >>"$WORK/wrk.log"
  summary=$(echo "$out" | wrk_summary "$before" "$after")
  requests=$(echo "$out" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
  echo "$summary $(python3 -c 'import sys; r = int(sys.argv[1] or 0); print(f"{int(sys.argv[2]) / r:.3f}" if r else "0")' \
    "$requests" "$((cs_after - cs_before))")"
}

# New TLS connections per second with openssl s_time -new for 10 s.
stime_run() {
  local start end out
  start=$(date +%s.%N)
  out=$(taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:$1" -new -time 10 2>&1)
  end=$(date +%s.%N)
  echo "$out" | python3 -c "
import re, sys
t = sys.stdin.read()
m = re.search(r'(\d+) connections in [0-9.]+ real seconds', t) or re.search(r'(\d+) connections in', t)
print(f'{int(m.group(1)) / ($end - $start):.0f}')"
}


# "median (min..max)" of the quiet rounds' values (the first list), or of all rounds (the second)
# when every round was loaded.
pick() { if [ -n "${1// /}" ]; then range $1; else range $2; fi; }
pick_ratio() { if [ -n "${1// /}" ]; then ratio_range "$1" "$2"; else ratio_range "$3" "$4"; fi; }

# RUNS alternated rounds at one number of connections: each round loads every mode's nuvserve and
# nginx, nuvserve first in odd rounds and nginx first in even ones; "<label> c=<n> (<mode>)" lines.
# compare LABEL SCHEME NGINX_URL CONNS MODE...
compare() {
  local label=$1 scheme=$2 nginx_url=$3 conns=$4 m i quiet order who
  shift 4
  local modes=("$@")
  declare -A qv av
  local quiet_rounds=0
  for i in $(seq "$RUNS"); do
    quiet=0
    round_is_quiet "$label c=$conns round $i" && quiet=1 && quiet_rounds=$((quiet_rounds + 1))
    order=("${modes[@]}" nginx)
    [ $((i % 2)) = 0 ] && order=(nginx "${modes[@]}")
    for who in "${order[@]}"; do
      local url pid name
      if [ "$who" = nginx ]; then
        url=$nginx_url pid=$MAIN_NGINX_PID name="nginx"
      else
        local port=${HTTP_PORT_NUV[$who]}
        pid=${HTTP_PID_NUV[$who]}
        [ "$scheme" = https ] && port=${HTTPS_PORT_NUV[$who]} && pid=${HTTPS_PID_NUV[$who]}
        url="$scheme://127.0.0.1:$port/bytes/1024" name="nuvserve ($who)"
      fi
      read -r rps p99 errors non2xx cpu cs <<<"$(wrk_run "$url" "$DURATION" "$conns" "$pid")"
      echo "$label c=$conns round $i $name: $rps req/s, p99 $p99 ms, $cpu us CPU per request," \
        "$cs context switches per request, errors $errors, non-2xx $non2xx"
      for k in rps p99 cpu cs; do
        local v
        case $k in rps) v=$rps ;; p99) v=$p99 ;; cpu) v=$cpu ;; cs) v=$cs ;; esac
        av[$who.$k]+="$v "
        [ "$quiet" = 1 ] && qv[$who.$k]+="$v "
      done
    done
  done
  local note="medians of $quiet_rounds quiet rounds of $RUNS"
  [ "$quiet_rounds" = 0 ] && note="every round LOADED: medians of all $RUNS rounds, indicative only"
  for m in "${modes[@]}"; do
    echo "$label c=$conns ($m), $note: nuvserve $(pick "${qv[$m.rps]:-}" "${av[$m.rps]:-}") req/s," \
      "p99 $(pick "${qv[$m.p99]:-}" "${av[$m.p99]:-}") ms, CPU $(pick "${qv[$m.cpu]:-}" "${av[$m.cpu]:-}") us/request," \
      "$(pick "${qv[$m.cs]:-}" "${av[$m.cs]:-}") context switches/request;" \
      "nginx $(pick "${qv[nginx.rps]:-}" "${av[nginx.rps]:-}") req/s, p99 $(pick "${qv[nginx.p99]:-}" "${av[nginx.p99]:-}") ms," \
      "CPU $(pick "${qv[nginx.cpu]:-}" "${av[nginx.cpu]:-}") us/request," \
      "$(pick "${qv[nginx.cs]:-}" "${av[nginx.cs]:-}") context switches/request;" \
      "ratios nuvserve/nginx (per round): req/s" \
      "$(pick_ratio "${qv[$m.rps]:-}" "${qv[nginx.rps]:-}" "${av[$m.rps]:-}" "${av[nginx.rps]:-}")," \
      "p99 $(pick_ratio "${qv[$m.p99]:-}" "${qv[nginx.p99]:-}" "${av[$m.p99]:-}" "${av[nginx.p99]:-}")," \
      "CPU per request $(pick_ratio "${qv[$m.cpu]:-}" "${qv[nginx.cpu]:-}" "${av[$m.cpu]:-}" "${av[nginx.cpu]:-}")"
  done
}

# The pipelining row: nuvserve in pipelining mode (started here when MODE did not ask for it) and
# in socket-set mode against nginx, at 256 connections.
pipelining_section() {
  local m
  for m in pipelining socketset; do
    if [ -z "${HTTP_PORT_NUV[$m]:-}" ]; then
      # shellcheck disable=SC2046
      start_nuvserve --set nuv.http:MAX_CONNECTIONS=$((most_conns + 1000)) $(mode_option "$m")
      HTTP_PORT_NUV[$m]=$NUV_PORT
      HTTP_PID_NUV[$m]=$NUV_PID
    fi
  done
  compare "pipelining" http "http://127.0.0.1:$HTTP_PORT_NGINX/bytes/1024" 256 pipelining socketset
}

idle() {
  local label=$1 mode=$2 port pid
  shift 2
  # shellcheck disable=SC2046
  start_nuvserve --set nuv.http:MAX_CONNECTIONS=15000 $(mode_option "$mode") "$@"
  port=$NUV_PORT
  pid=$NUV_PID
  local scheme=http tls=""
  [ $# -gt 0 ] && scheme=https && tls=--tls
  curl -sfk -o /dev/null "$scheme://127.0.0.1:$port/bytes/1024"
  local result
  result=$(taskset -c "$CLIENT_CPUS" python3 bench/server/idle_connections.py "$pid" 127.0.0.1 "$port" /bytes/1024 \
    "$IDLE_COUNT" $tls)
  if [ "$mode" = pipelining ]; then
    echo "idle $label ($mode), $IDLE_COUNT connections: $result (one thread per connection)"
  else
    echo "idle $label ($mode), $IDLE_COUNT connections: $result (64 connections per socket set, 6 threads each," \
      "$(( (IDLE_COUNT + 63) / 64 * 6 )) set threads expected)"
  fi
  stop_server "$pid"
  # The same against a fresh nginx's workers, for comparison: none of the earlier rounds' memory.
  local workers
  start_nginx "nginx-idle-$label-$mode"
  workers=$(pgrep -d, -P "$NGINX_PID")
  port=$NGINX_HTTP_PORT
  [ -n "$tls" ] && port=$NGINX_HTTPS_PORT
  result=$(taskset -c "$CLIENT_CPUS" python3 bench/server/idle_connections.py "$workers" 127.0.0.1 "$port" \
    /bytes/1024 "$IDLE_COUNT" $tls)
  echo "idle $label, $IDLE_COUNT connections, nginx workers ($NGINX_WORKERS): $result"
  stop_server "$NGINX_PID"
}

# Allocation calls per request of plain HTTP keep-alive, each server under the counting malloc.
# The counter is a shared page: nginx's forked workers count into the master's.
allocs() {
  local lib="$WORK/malloc_count.so" counter rps p99 errors non2xx cpu before after
  cc -O2 -shared -fPIC -o "$lib" bench/server/malloc_count.c -ldl
  # The counter must see every allocation call, the aligned ones included (nginx's pools are).
  cc -O2 -o "$WORK/malloc_count_check" bench/server/malloc_count_check.c
  head -c 4096 /dev/zero >"$WORK/allocs.check"
  MALLOC_COUNT_FILE=$WORK/allocs.check LD_PRELOAD=$lib "$WORK/malloc_count_check" ||
    { echo "allocs: malloc_count.so misses allocation calls"; exit 1; }
  count() { python3 -c 'import struct, sys; print(struct.unpack("Q", open(sys.argv[1], "rb").read(8))[0])' "$1"; }
  # "<requests> <allocation calls>" of a 5 s wrk run.
  measure() {
    local url=$1 file=$2 out
    taskset -c "$CLIENT_CPUS" wrk -t2 -c100 -d1s "$url" >/dev/null
    before=$(count "$file")
    out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c100 -d5s "$url")
    after=$(count "$file")
    echo "$(echo "$out" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p') $((after - before))"
  }
  per_request() { python3 -c 'import sys; print(f"{int(sys.argv[2]) / int(sys.argv[1]):.1f}")' "$@"; }
  for m in "${MODES[@]}"; do
    counter="$WORK/allocs.nuvserve.$m"
    head -c 4096 /dev/zero >"$counter"
    # shellcheck disable=SC2046
    MALLOC_COUNT_FILE=$counter NUV_PRELOAD=$lib start_nuvserve $(mode_option "$m")
    read -r requests calls <<<"$(measure "http://127.0.0.1:$NUV_PORT/bytes/1024" "$counter")"
    echo "allocs ($m): nuvserve $(per_request "$requests" "$calls") allocation calls per request" \
      "($calls in $requests requests)"
    stop_server "$NUV_PID"
  done
  counter="$WORK/allocs.nginx"
  head -c 4096 /dev/zero >"$counter"
  MALLOC_COUNT_FILE=$counter NGINX_PRELOAD=$lib start_nginx nginx-allocs
  read -r requests calls <<<"$(measure "http://127.0.0.1:$NGINX_HTTP_PORT/bytes/1024" "$counter")"
  echo "allocs: nginx $(per_request "$requests" "$calls") allocation calls per request ($calls in $requests requests)"
  stop_server "$NGINX_PID"
}

# --- Session resumption: openssl s_time -new (full handshakes) and -reuse (resumed sessions) against
# an nginx of its own that resumes too (session cache and tickets on; the nginx above has tickets
# off), same certificate, same CPUs, RUNS alternating rounds: connections per second, medians.
resume_section() {
  local port workers conf=$WORK/nginx-resume.conf m i mode
  port=$(free_port)
  workers=$(echo "$SERVER_CPUS" | tr ',' '\n' | grep -c .)
  mkdir -p "$WORK/resume-logs"
  cat >"$conf" <<RCONF
worker_processes $workers;
pid $WORK/nginx-resume.pid;
error_log $WORK/resume-logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  ssl_session_cache shared:RESUME:10m;
  ssl_session_tickets on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $WORK/html;
  }
}
RCONF
  setsid taskset -c "$SERVER_CPUS" /usr/sbin/nginx -p "$WORK" -c "$conf" -g 'daemon off;' &
  PIDS+=($!)
  for _ in $(seq 100); do
    curl -sfk -o /dev/null "https://127.0.0.1:$port/bytes/1024" && break
    sleep 0.05
  done
  # Connections per second of one s_time run of 10 s with -new or -reuse (wall clock).
  stime_mode_run() {
    local start end out
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    out=$(taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:$1" $2 -time 10 2>&1)
    end=$(date +%s.%N)
    echo "$out" | python3 -c "
import re, sys
m = re.search(r'(\\d+) connections in', sys.stdin.read())
print(f'{int(m.group(1)) / ($end - $start):.0f}' if m else '0')"
  }
  median() { python3 -c 'import statistics, sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):g}")' "$@"; }
  # s_time's reconnections leave before a TLS 1.3 ticket arrives (with any server): -reuse runs on TLS 1.2.
  for mode in "-new" "-reuse -tls1_2"; do
    declare -A nuv_r=()
    local ngx_r=""
    for i in $(seq "$RUNS"); do
      for m in "${MODES[@]}"; do
        a=$(stime_mode_run "${HTTPS_PORT_NUV[$m]}" "$mode")
        echo "s_time $mode run $i: nuvserve ($m) $a conn/s"
        nuv_r[$m]+="$a "
      done
      b=$(stime_mode_run "$port" "$mode")
      echo "s_time $mode run $i: nginx (resuming) $b conn/s"
      ngx_r+="$b "
    done
    for m in "${MODES[@]}"; do
      # shellcheck disable=SC2086
      echo "s_time $mode ($m): nuvserve $(range ${nuv_r[$m]}) conn/s," \
        "nginx $(range $ngx_r) conn/s," \
        "ratio of medians $(python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" \
          "$(median ${nuv_r[$m]})" "$(median $ngx_r)")"
    done
  done
}

for section in "${SECTIONS[@]}"; do
  case "$section" in
    resume) resume_section ;;
    http) for c in "${HTTP_CONNS[@]}"; do compare "HTTP" http "http://127.0.0.1:$HTTP_PORT_NGINX/bytes/1024" "$c" "${MODES[@]}"; done ;;
    https)
      for c in "${HTTPS_CONNS[@]}"; do
        compare "HTTPS" https "https://127.0.0.1:$HTTPS_PORT_NGINX/bytes/1024" "$c" "${MODES[@]}"
      done
      ;;
    pipelining) pipelining_section ;;
    stime)
      declare -A nuv nuv_all
      ngx="" ngx_all="" quiet_rounds=0
      for i in $(seq "$RUNS"); do
        quiet=0
        round_is_quiet "s_time -new round $i" && quiet=1 && quiet_rounds=$((quiet_rounds + 1))
        order=("${MODES[@]}" nginx)
        [ $((i % 2)) = 0 ] && order=(nginx "${MODES[@]}")
        for who in "${order[@]}"; do
          if [ "$who" = nginx ]; then
            b=$(stime_run "$HTTPS_PORT_NGINX")
            echo "s_time -new round $i: nginx $b conn/s"
            ngx_all+="$b "
            [ "$quiet" = 1 ] && ngx+="$b "
          else
            a=$(stime_run "${HTTPS_PORT_NUV[$who]}")
            echo "s_time -new round $i: nuvserve ($who) $a conn/s"
            nuv_all[$who]+="$a "
            [ "$quiet" = 1 ] && nuv[$who]+="$a "
          fi
        done
      done
      note="medians of $quiet_rounds quiet rounds of $RUNS"
      [ "$quiet_rounds" = 0 ] && note="every round LOADED: medians of all $RUNS rounds, indicative only"
      for m in "${MODES[@]}"; do
        echo "s_time -new ($m), $note: nuvserve $(pick "${nuv[$m]:-}" "${nuv_all[$m]}") conn/s," \
          "nginx $(pick "$ngx" "$ngx_all") conn/s," \
          "ratio nuvserve/nginx $(pick_ratio "${nuv[$m]:-}" "$ngx" "${nuv_all[$m]}" "$ngx_all") (per round)"
      done
      ;;
    idle)
      for m in "${MODES[@]}"; do
        idle HTTP "$m"
        idle TLS "$m" --tls "$WORK/cert.pem" "$WORK/key.pem"
      done
      ;;
    soak)
      for m in "${MODES[@]}"; do
        read -r rps p99 errors non2xx cpu cs <<<"$(wrk_run "http://127.0.0.1:${HTTP_PORT_NUV[$m]}/bytes/1024" 30s 100 \
          "${HTTP_PID_NUV[$m]}")"
        echo "soak ($m) 30 s, 100 connections: $rps req/s, p99 $p99 ms, $cpu us CPU per request, errors $errors," \
          "non-2xx $non2xx"
        if [ "$errors" != 0 ] || [ "$non2xx" != 0 ]; then
          echo "soak ($m) FAILED"
          exit 1
        fi
      done
      ;;
    allocs) allocs ;;
    *)
      echo "unknown section $section (http, https, pipelining, stime, idle, soak, resume, allocs)"
      exit 2
      ;;
  esac
done
