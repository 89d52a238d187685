#!/bin/bash
# nuvserve against nginx on loopback. Both servers are confined to the same CPUs (SERVER_CPUS,
# default 6,7; nginx runs one worker per CPU) and the load generators to two others (CLIENT_CPUS,
# default 4,5). Each server runs in a session of its own (setsid): the system shares CPU time
# between sessions first and between a session's threads second, so a server sharing the
# script's session with the load generators would get CPU in proportion to its thread count.
#   http   wrk, 2 threads, 100 kept-alive connections, 10 s, GET /bytes/1024 (nginx: a file with the
#          same 1 KiB body): requests/s, 99th-percentile latency, the servers' CPU time per request
#          (user and system, from /proc/PID/stat before and after), ratios nuvserve/nginx
#   https  the same over TLS; both servers hold the same certificate and key
#   stime  openssl s_time -new for 10 s: new TLS connections (full handshakes) per second, ratio
#   idle   10,000 idle kept-alive connections to nuvserve (MAX_CONNECTIONS 15000), over HTTP and
#          over TLS: resident memory per connection and thread count (targets: 16 KiB, 32 KiB);
#          then the same against a fresh nginx's workers
#   soak   wrk, 100 connections, 30 s against nuvserve: fails unless 0 errors and 0 non-2xx
#   resume openssl s_time -new and -reuse (TLS 1.2), 10 s each, against an nginx that resumes sessions
#   allocs plain HTTP as in http for 5 s, each server with a counting malloc (malloc_count.c,
#          built here, by LD_PRELOAD, after malloc_count_check.c showed that it counts every kind of
#          allocation call): allocation calls per request of nuvserve and of nginx
# http, https and stime run RUNS times (default 3), alternating the servers, and print the median
# with the minimum and maximum (median min..max).
# MODE picks the dispatcher's mode of nuvserve: socketset (default), pipelining (nuvserve
# --pipelining: one thread per connection), or "socketset pipelining" for both against the same
# nginx in the same run.
#   [MODE=...] bash bench/server/run-server-bench.sh [http|https|stime|idle|soak|resume|allocs]...   (default: all)
# Builds nuvserve in release (build/bench-server); installs wrk and nginx when missing.
# Not part of CI: the figures depend on the machine and on whatever else runs on it.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/bench-common.sh
source bench/bench-common.sh
SECTIONS=("$@")
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(http https stime idle soak resume allocs)
RUNS=${RUNS:-3}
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
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE_COUNT + 200)) ]; then
  echo "open-file limit $(ulimit -n) is below $((IDLE_COUNT + 200)): the idle section will fail"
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
mkdir -p "$WORK/html/bytes" "$WORK/logs" "$WORK/home"
chmod 755 "$WORK"
export KANUV_HOME="$WORK/home"
python3 -c 'import sys; sys.stdout.write("".join(chr(97 + i % 26) for i in range(1024)))' >"$WORK/html/bytes/1024"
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
  start_nuvserve $(mode_option "$m")
  HTTP_PORT_NUV[$m]=$NUV_PORT
  HTTP_PID_NUV[$m]=$NUV_PID
  # shellcheck disable=SC2046
  start_nuvserve --tls "$WORK/cert.pem" "$WORK/key.pem" $(mode_option "$m")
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


# wrk against a URL for a duration, with the CPU time of the server pids given after it:
# "requests/s p99-ms errors non-2xx cpu-us-per-request".
wrk_run() {
  local url=$1 duration=$2 out before after
  shift 2
  before=$(cpu_ticks "$@")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c100 -d"$duration" --latency "$url")
  after=$(cpu_ticks "$@")
  echo "$out" >>"$WORK/wrk.log"
  echo "$out" | wrk_summary "$before" "$after"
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


# Each run loads every mode's nuvserve, then nginx: "<label> (<mode>)" lines per mode.
compare() {
  local label=$1 scheme=$2 nginx_url=$3 m i
  declare -A nuv_rps nuv_p99 nuv_cpu
  local nginx_rps="" nginx_p99="" nginx_cpu=""
  for i in $(seq "$RUNS"); do
    for m in "${MODES[@]}"; do
      local port=${HTTP_PORT_NUV[$m]} pid=${HTTP_PID_NUV[$m]}
      [ "$scheme" = https ] && port=${HTTPS_PORT_NUV[$m]} && pid=${HTTPS_PID_NUV[$m]}
      read -r rps p99 errors non2xx cpu <<<"$(wrk_run "$scheme://127.0.0.1:$port/bytes/1024" 10s "$pid")"
      echo "$label run $i nuvserve ($m): $rps req/s, p99 $p99 ms, $cpu us CPU per request, errors $errors," \
        "non-2xx $non2xx"
      nuv_rps[$m]+="$rps "; nuv_p99[$m]+="$p99 "; nuv_cpu[$m]+="$cpu "
    done
    read -r rps p99 errors non2xx cpu <<<"$(wrk_run "$nginx_url" 10s "$MAIN_NGINX_PID")"
    echo "$label run $i nginx:    $rps req/s, p99 $p99 ms, $cpu us CPU per request, errors $errors, non-2xx $non2xx"
    nginx_rps+="$rps "; nginx_p99+="$p99 "; nginx_cpu+="$cpu "
  done
  for m in "${MODES[@]}"; do
    # shellcheck disable=SC2086
    echo "$label ($m), median (min..max) of $RUNS runs: nuvserve $(range ${nuv_rps[$m]}) req/s," \
      "p99 $(range ${nuv_p99[$m]}) ms, CPU $(range ${nuv_cpu[$m]}) us/request;" \
      "nginx $(range $nginx_rps) req/s, p99 $(range $nginx_p99) ms, CPU $(range $nginx_cpu) us/request;" \
      "ratios nuvserve/nginx (per run): req/s $(ratio_range "${nuv_rps[$m]}" "$nginx_rps")," \
      "p99 $(ratio_range "${nuv_p99[$m]}" "$nginx_p99"), CPU per request $(ratio_range "${nuv_cpu[$m]}" "$nginx_cpu")"
  done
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
    http) compare "HTTP" http "http://127.0.0.1:$HTTP_PORT_NGINX/bytes/1024" ;;
    https) compare "HTTPS" https "https://127.0.0.1:$HTTPS_PORT_NGINX/bytes/1024" ;;
    stime)
      declare -A nuv
      ngx=""
      for i in $(seq "$RUNS"); do
        for m in "${MODES[@]}"; do
          a=$(stime_run "${HTTPS_PORT_NUV[$m]}")
          echo "s_time -new run $i: nuvserve ($m) $a conn/s"
          nuv[$m]+="$a "
        done
        b=$(stime_run "$HTTPS_PORT_NGINX")
        echo "s_time -new run $i: nginx $b conn/s"
        ngx+="$b "
      done
      for m in "${MODES[@]}"; do
        # shellcheck disable=SC2086
        echo "s_time -new ($m): nuvserve $(range ${nuv[$m]}) conn/s, nginx $(range $ngx) conn/s," \
          "ratio nuvserve/nginx $(ratio_range "${nuv[$m]}" "$ngx") (per run)"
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
        read -r rps p99 errors non2xx cpu <<<"$(wrk_run "http://127.0.0.1:${HTTP_PORT_NUV[$m]}/bytes/1024" 30s \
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
      echo "unknown section $section (http, https, stime, idle, soak, resume, allocs)"
      exit 2
      ;;
  esac
done
