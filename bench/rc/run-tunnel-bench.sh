#!/bin/bash
# Tunnel set-up through the reverse-channel proxy against tinyproxy's CONNECT, on loopback. A node
# (`nuvrc node`, bound to 127.0.0.2, TLS) keeps its administration channel to `nuvrc proxy --buffer`;
# each tunnel is a CONNECT to the node's server key, the proxy's 200, then one GET of the node's
# ping page through the tunnel and its answer (bench/rc/tunnel_load.c). Through nuvrc the 200 comes
# after a store-and-forward round trip over the administration channel and the node's data channel;
# through tinyproxy (config in a temporary directory) it comes after tinyproxy's own connection to
# the same node port. Both proxies run on PROXY_CPUS (default 6,7), the node on NODE_CPUS (default
# 4,5), the load on LOAD_CPUS (default 2,3):
#   seq   COUNT tunnels (default 1000) one after another
#   par   COUNT tunnels, 50 (PARALLEL) at once: rounds of 50 started together
# Two floors run in the same sections, on the same CPUs:
#   plain  the same tunnels through a second pair that opens its channels over plain HTTP (a
#          proxy without --tls, a node with --http whose client engine opens its data channels
#          plain too: ENFORCE_CLIENT_PROTOCOL=HTTP): the same path without TLS
#   tls    (seq only) what the TLS of one data channel costs by itself: COUNT rounds of a
#          connection, a TLS 1.3 handshake resuming the session of the round before and one small
#          request and its answer (bench/rc/tls_setup_load.c, on NODE_CPUS as the node's client)
#          against a minimal TLS 1.3 server (bench/rc/tls_floor_server.c, PROXY_CPUS) with the
#          proxy's certificate and key, client certificates required as by the proxy, whose answer
#          is the 38 bytes of a bodiless 200 (`openssl s_server -www`, once the floor's server, wrote
#          a 9 KB page of its own that cost more than a whole tunnel)
# Each section runs nuvrc, plain and tinyproxy RUNS times (default 3, at least 3 for the medians
# the targets are read from), nuvrc first in odd rounds and last in even ones, after WARMUP
# (default 20) tunnels that are not counted. Printed: p50 and p99 of the set-up (CONNECT sent ->
# 200) and of the whole (-> the ping's answer) in microseconds, their ratios against tinyproxy,
# the ratio of the TLS set-up to the plain one plus the TLS floor, and the proxies' and the node's
# CPU time per tunnel (/proc/PID/stat); medians over the rounds, each round and summary with the
# 1-minute load average (/proc/loadavg). Target: set-up p50 of 50 at once within 2x tinyproxy's.
#   bash bench/rc/run-tunnel-bench.sh [seq|par]...   (default: both)
# PROXY_ARGS adds arguments to both `nuvrc proxy` (for example "--set nuv.rcp:DELIVERY_INTERVAL=1":
# how often the proxy's store-and-forward scans for requests to deliver, in milliseconds).
# With PERF=1 the nuvrc proxy and the node run the seq section again under `perf record -g`
# (reports in $PERF_DIR, default /tmp/kanuv-tunnel-perf); PERF_PAIR=plain records the plain pair.
# With SEGMENTS=1, COUNT tunnels one after another through the plain pair run again under
# `perf trace` of its proxy and node, and bench/rc/tunnel_segments.py prints the median time of
# each step between the proxy's read of the CONNECT and its 200, as the proxy's work, the node's,
# or a hop between them (needs perf and the right to trace the two processes).
# Builds nuvrc and RcChannelBench (for the test PKI) in release (build/bench-tunnel). Not part of
# CI: the figures depend on the machine and on whatever else runs on it.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/bench-common.sh
source bench/bench-common.sh
SECTIONS=("$@")
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(seq par)
RUNS=${RUNS:-3}
COUNT=${COUNT:-1000}
PARALLEL=${PARALLEL:-50}
WARMUP=${WARMUP:-20}
PROXY_CPUS=${PROXY_CPUS:-6,7}
NODE_CPUS=${NODE_CPUS:-4,5}
LOAD_CPUS=${LOAD_CPUS:-2,3}
BUILD=${KANUV_TUNNEL_BENCH_BUILD:-build/bench-tunnel}
PING=/Brantholm/Kavelin/NUV/ping

for p in tinyproxy python3 taskset cc openssl; do
  command -v "$p" >/dev/null || { echo "$p is needed (scripts/install-deps.sh installs tinyproxy)"; exit 2; }
done
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON \
      -DKANUV_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KANUV_JOBS:-2}" --target nuvrc RcChannelBench >/dev/null
NUVRC=$PWD/$BUILD/examples/nuvrc
[ -x "$NUVRC" ] || NUVRC=$(find "$PWD/$BUILD/examples" -name nuvrc -type f -perm -u+x | head -1)
PKI=$PWD/$BUILD/bench/RcChannelBench

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
cc -O2 -pthread -o "$WORK/tunnel_load" bench/rc/tunnel_load.c
cc -O2 -o "$WORK/tls_setup_load" bench/rc/tls_setup_load.c -lssl -lcrypto
cc -O2 -o "$WORK/tls_floor_server" bench/rc/tls_floor_server.c -lssl -lcrypto
LOAD=$WORK/tunnel_load
TLS_LOAD=$WORK/tls_setup_load
"$PKI" pki "$WORK" >/dev/null
mkdir -p "$WORK/home" "$WORK/buffer" "$WORK/plain-buffer"
export KANUV_HOME=$WORK/home
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_line FILE PATTERN: the first line of FILE matching the extended regular expression, within 20 s.
wait_line() {
  local line
  for _ in $(seq 400); do
    line=$(grep -E -m1 "$2" "$1" || true)
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.05
  done
  return 1
}

# The proxy, then the node with its administration channel to it. PROXY_ARGS splits into words.
# shellcheck disable=SC2086
taskset -c "$PROXY_CPUS" "$NUVRC" proxy --port 0 --tls "$WORK/proxy.pem" "$WORK/proxy.key" --cacert "$WORK/ca.pem" \
  --buffer "$WORK/buffer" --wait 30 ${PROXY_ARGS:-} >"$WORK/proxy.out" 2>"$WORK/proxy.err" &
PROXY_PID=$!; PIDS+=("$PROXY_PID")
line=$(wait_line "$WORK/proxy.out" '^nuvrc proxy listening on [0-9]+$') || { echo "nuvrc proxy did not start"; cat "$WORK/proxy.err"; exit 1; }
RC_PORT=${line##* }
NODE_PORT=$(free_port)
taskset -c "$NODE_CPUS" "$NUVRC" node --port "$NODE_PORT" --bind 127.0.0.2 --proxy "127.0.0.1:$RC_PORT,proxy-core" \
  --tls "$WORK/node.pem" "$WORK/node.key" --cacert "$WORK/ca.pem" >"$WORK/node.out" 2>"$WORK/node.err" &
NODE_PID=$!; PIDS+=("$NODE_PID")
line=$(wait_line "$WORK/node.out" '^nuvrc node [^ ]+ serving on [0-9]+$') || { echo "nuvrc node did not start"; cat "$WORK/node.err"; exit 1; }
NODE_KEY=$(echo "$line" | awk '{print $3}')

# The plain pair: the same, without TLS on either channel.
# shellcheck disable=SC2086
taskset -c "$PROXY_CPUS" "$NUVRC" proxy --port 0 --buffer "$WORK/plain-buffer" --wait 30 ${PROXY_ARGS:-} \
  >"$WORK/plain-proxy.out" 2>"$WORK/plain-proxy.err" &
PLAIN_PROXY_PID=$!; PIDS+=("$PLAIN_PROXY_PID")
line=$(wait_line "$WORK/plain-proxy.out" '^nuvrc proxy listening on [0-9]+$') || { echo "plain nuvrc proxy did not start"; cat "$WORK/plain-proxy.err"; exit 1; }
PLAIN_PORT=${line##* }
PLAIN_NODE_PORT=$(free_port)
taskset -c "$NODE_CPUS" "$NUVRC" node --port "$PLAIN_NODE_PORT" --bind 127.0.0.2 --proxy "127.0.0.1:$PLAIN_PORT" --http \
  --set nuv.http:ENFORCE_CLIENT_PROTOCOL=HTTP >"$WORK/plain-node.out" 2>"$WORK/plain-node.err" &
PLAIN_NODE_PID=$!; PIDS+=("$PLAIN_NODE_PID")
line=$(wait_line "$WORK/plain-node.out" '^nuvrc node [^ ]+ serving on [0-9]+$') || { echo "plain nuvrc node did not start"; cat "$WORK/plain-node.err"; exit 1; }
PLAIN_NODE_KEY=$(echo "$line" | awk '{print $3}')

# The TLS floor's server: the proxy's certificate and key, client certificates required.
TLS_PORT=$(free_port)
taskset -c "$PROXY_CPUS" "$WORK/tls_floor_server" "$TLS_PORT" "$WORK/proxy.pem" "$WORK/proxy.key" "$WORK/ca.pem" \
  >"$WORK/tls-floor.out" 2>"$WORK/tls-floor.err" &
TLS_PID=$!; PIDS+=("$TLS_PID")

# tinyproxy: CONNECT only to the node's port, from here.
TINY_PORT=$(free_port)
cat >"$WORK/tinyproxy.conf" <<EOF
Port $TINY_PORT
Listen 127.0.0.1
Timeout 30
MaxClients $((PARALLEL * 2 + 10))
LogFile "$WORK/tinyproxy.log"
LogLevel Warning
ConnectPort $NODE_PORT
Allow 127.0.0.1
EOF
taskset -c "$PROXY_CPUS" tinyproxy -d -c "$WORK/tinyproxy.conf" >/dev/null 2>&1 &
TINY_PID=$!; PIDS+=("$TINY_PID")

# The channel opens once the node's establisher has reached the proxy: wait until a tunnel works.
ready=""
for _ in $(seq 200); do
  if "$LOAD" "$RC_PORT" "$NODE_KEY" "$PING" 1 1 >/dev/null 2>&1 && "$LOAD" "$TINY_PORT" "$NODE_KEY" "$PING" 1 1 >/dev/null 2>&1 &&
    "$LOAD" "$PLAIN_PORT" "$PLAIN_NODE_KEY" "$PING" 1 1 >/dev/null 2>&1 &&
    "$TLS_LOAD" "$TLS_PORT" "$WORK/node.pem" "$WORK/node.key" "$WORK/ca.pem" 1 >/dev/null 2>&1; then
    ready=1; break
  fi
  sleep 0.1
done
[ -n "$ready" ] || { echo "no tunnel through every proxy, or no TLS floor server"; tail -5 "$WORK"/*.out "$WORK"/*.err; exit 1; }
echo "node $NODE_KEY, nuvrc proxy on $RC_PORT, tinyproxy on $TINY_PORT; plain node $PLAIN_NODE_KEY, proxy on $PLAIN_PORT;"
echo "TLS floor: minimal TLS 1.3 server on $TLS_PORT; $COUNT tunnels per section, $RUNS rounds"
[ "$RUNS" -ge 3 ] || echo "note: RUNS=$RUNS; the targets are read from medians of at least 3 rounds"

# measure KIND THREADS: one load run through that proxy; appends "setup_p50 setup_p99 total_p50
# total_p99 proxy_us node_us" per tunnel to RESULT[KIND.THREADS].
declare -A RESULT
measure() {
  local kind=$1 threads=$2 port pid node=$NODE_KEY npid=$NODE_PID out before after nbefore nafter
  case $kind in
    nuvrc) port=$RC_PORT; pid=$PROXY_PID ;;
    plain) port=$PLAIN_PORT; pid=$PLAIN_PROXY_PID; node=$PLAIN_NODE_KEY; npid=$PLAIN_NODE_PID ;;
    *) port=$TINY_PORT; pid=$TINY_PID ;;
  esac
  taskset -c "$LOAD_CPUS" "$LOAD" "$port" "$node" "$PING" "$WARMUP" "$threads" >/dev/null
  before=$(cpu_ticks "$pid"); nbefore=$(cpu_ticks "$npid")
  # Failed tunnels (reasons on standard error) are counted and left out of the figures.
  out=$(taskset -c "$LOAD_CPUS" "$LOAD" "$port" "$node" "$PING" "$COUNT" "$threads") || true
  after=$(cpu_ticks "$pid"); nafter=$(cpu_ticks "$npid")
  [ -n "$out" ] || { echo "$kind: the load program failed"; exit 1; }
  read -r _ n _ failed _ s50 _ s99 _ t50 _ t99 _ secs <<<"$out"
  [ "$failed" = 0 ] || echo "  $kind: $failed of $n tunnels failed"
  local cpu ncpu
  cpu=$(python3 -c "import sys; print(f'{(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[3])*1e6/int(sys.argv[4]):.0f}')" "$before" "$after" "$(getconf CLK_TCK)" "$n")
  ncpu=$(python3 -c "import sys; print(f'{(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[3])*1e6/int(sys.argv[4]):.0f}')" "$nbefore" "$nafter" "$(getconf CLK_TCK)" "$n")
  local load; load=$(cut -d' ' -f1 /proc/loadavg)
  RESULT[$kind.$threads]+="$s50 $s99 $t50 $t99 $cpu $ncpu $load;"
  printf '  %-9s %2d at once: set-up p50 %6d us p99 %6d us, whole p50 %6d us p99 %6d us; CPU/tunnel proxy %5d us node %5d us (%s s, load %s)\n' \
    "$kind" "$threads" "$s50" "$s99" "$t50" "$t99" "$cpu" "$ncpu" "$secs" "$load"
}
# measure_tls: one run of the TLS floor; appends "p50 p99 server_us" per round to RESULT[tls].
measure_tls() {
  local out before after
  taskset -c "$NODE_CPUS" "$TLS_LOAD" "$TLS_PORT" "$WORK/node.pem" "$WORK/node.key" "$WORK/ca.pem" "$WARMUP" >/dev/null
  before=$(cpu_ticks "$TLS_PID")
  out=$(taskset -c "$NODE_CPUS" "$TLS_LOAD" "$TLS_PORT" "$WORK/node.pem" "$WORK/node.key" "$WORK/ca.pem" "$COUNT") || true
  after=$(cpu_ticks "$TLS_PID")
  [ -n "$out" ] || { echo "tls: the load program failed"; exit 1; }
  read -r _ n _ failed _ resumed _ p50 _ p99 _ secs <<<"$out"
  [ "$failed" = 0 ] || echo "  tls: $failed of $n rounds failed"
  [ "$resumed" = "$((n - failed))" ] || echo "  tls: only $resumed of $((n - failed)) rounds resumed their session"
  local cpu
  cpu=$(python3 -c "import sys; print(f'{(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[3])*1e6/int(sys.argv[4]):.0f}')" "$before" "$after" "$(getconf CLK_TCK)" "$n")
  RESULT[tls]+="$p50 $p99 $cpu;"
  printf '  %-9s  1 at once: connect, resumed TLS 1.3, one request: p50 %6d us p99 %6d us; CPU/round server %5d us (%s s, load %s)\n' \
    tls "$p50" "$p99" "$cpu" "$secs" "$(cut -d' ' -f1 /proc/loadavg)"
}
# summary THREADS: medians over the runs and the ratios against tinyproxy; in seq, with the TLS floor.
summary() {
  python3 - "$1" "${RESULT[nuvrc.$1]}" "${RESULT[tinyproxy.$1]}" "${RESULT[plain.$1]}" "${RESULT[tls]:-}" <<'EOF'
import statistics, sys
def med(text):
    runs = [[float(x) for x in r.split()] for r in text.split(';') if r.strip()]
    return [statistics.median(c) for c in zip(*runs)]
n, t, p = med(sys.argv[2]), med(sys.argv[3]), med(sys.argv[4])
print(f"{sys.argv[1]} at once: set-up p50 {n[0]:.0f} vs {t[0]:.0f} us (ratio {n[0]/t[0]:.2f}), "
      f"p99 {n[1]:.0f} vs {t[1]:.0f} us (ratio {n[1]/t[1]:.2f}); whole p50 {n[2]:.0f} vs {t[2]:.0f} us "
      f"(ratio {n[2]/t[2]:.2f}), p99 {n[3]:.0f} vs {t[3]:.0f} us (ratio {n[3]/t[3]:.2f}); "
      f"CPU/tunnel nuvrc proxy {n[4]:.0f} us, tinyproxy {t[4]:.0f} us, node {n[5]:.0f} / {t[5]:.0f} us; "
      f"load {statistics.median([n[6], t[6]]):.2f}")
print(f"{sys.argv[1]} at once, plain channels: set-up p50 {p[0]:.0f} vs {t[0]:.0f} us (ratio {p[0]/t[0]:.2f}), "
      f"p99 {p[1]:.0f} vs {t[1]:.0f} us (ratio {p[1]/t[1]:.2f}); whole p50 {p[2]:.0f} us; "
      f"CPU/tunnel plain proxy {p[4]:.0f} us, node {p[5]:.0f} us")
if sys.argv[5].strip() and sys.argv[1] == "1":
    f = med(sys.argv[5])
    print(f"1 at once, TLS floor p50 {f[0]:.0f} us (ratio to tinyproxy's set-up {f[0]/t[0]:.2f}); TLS set-up / "
          f"(plain set-up + TLS floor) = {n[0]:.0f} / ({p[0]:.0f} + {f[0]:.0f}) = {n[0]/(p[0]+f[0]):.2f}")
EOF
}

for section in "${SECTIONS[@]}"; do
  case $section in
    seq) threads=1 ;;
    par) threads=$PARALLEL ;;
    *) echo "unknown section $section (seq, par)"; exit 2 ;;
  esac
  for run in $(seq "$RUNS"); do
    if [ $((run % 2)) -eq 1 ]; then
      measure nuvrc "$threads"; measure plain "$threads"; measure tinyproxy "$threads"
      [ "$threads" != 1 ] || measure_tls
    else
      [ "$threads" != 1 ] || measure_tls
      measure tinyproxy "$threads"; measure plain "$threads"; measure nuvrc "$threads"
    fi
  done
  summary "$threads"
done

if [ "${SEGMENTS:-0}" = 1 ] && command -v perf >/dev/null; then
  mapfile -t node_tids < <(ls "/proc/$PLAIN_NODE_PID/task")
  connect_bytes=$(python3 -c 'import sys; k=sys.argv[1]; print(len(f"CONNECT {k} HTTP/1.1\r\nHost: {k}\r\n\r\n"))' "$PLAIN_NODE_KEY")
  perf trace -p "$PLAIN_PROXY_PID,$PLAIN_NODE_PID" -e sendto,recvfrom,connect -o "$WORK/segments.trace" 2>/dev/null &
  TRACE_PID=$!
  sleep 1.5
  echo "plain pair under perf trace, step by step:"
  taskset -c "$LOAD_CPUS" "$LOAD" "$PLAIN_PORT" "$PLAIN_NODE_KEY" "$PING" "$COUNT" 1 || true
  kill -INT "$TRACE_PID"; wait "$TRACE_PID" 2>/dev/null || true
  python3 bench/rc/tunnel_segments.py "$WORK/segments.trace" "$connect_bytes" "${node_tids[@]}"
fi

if [ "${PERF:-0}" = 1 ] && command -v perf >/dev/null; then
  PERF_DIR=${PERF_DIR:-/tmp/kanuv-tunnel-perf}
  mkdir -p "$PERF_DIR"
  if [ "${PERF_PAIR:-}" = plain ]; then
    perf_proxy=$PLAIN_PROXY_PID; perf_node=$PLAIN_NODE_PID; perf_port=$PLAIN_PORT; perf_key=$PLAIN_NODE_KEY
  else
    perf_proxy=$PROXY_PID; perf_node=$NODE_PID; perf_port=$RC_PORT; perf_key=$NODE_KEY
  fi
  perf record -g -o "$PERF_DIR/proxy.data" -p "$perf_proxy" 2>/dev/null &
  P1=$!
  perf record -g -o "$PERF_DIR/node.data" -p "$perf_node" 2>/dev/null &
  P2=$!
  sleep 0.5
  taskset -c "$LOAD_CPUS" "$LOAD" "$perf_port" "$perf_key" "$PING" "$COUNT" 1 >/dev/null
  kill -INT "$P1" "$P2"; wait "$P1" "$P2" 2>/dev/null || true
  for side in proxy node; do
    perf report -i "$PERF_DIR/$side.data" --children --sort sym --stdio -g none >"$PERF_DIR/$side.full" 2>/dev/null || true
    grep -v '^#' "$PERF_DIR/$side.full" | grep -v '^$' | head -80 >"$PERF_DIR/$side.txt" || true
  done
  echo "perf reports: $PERF_DIR/proxy.txt, $PERF_DIR/node.txt"
fi
