#!/bin/bash
# Opening reverse administration channels over TLS against `openssl s_time -new` on loopback. The
# test proxy (RcChannelBench proxy: tests/KaNuvHttp/support/RcProxyHarness.h, client certificates
# required) runs on PROXY_CPUS (default 6,7); against it, one after the other and on the same two
# CPUs LOAD_CPUS (default 4,5):
#   channels  a node opens COUNT (default 500) administration channels, one after the other (the
#             "RCCOMM", the proxy's 200, the 38 turn-around bytes), each handed to the node's
#             dispatcher as an establisher does; the proxy must have turned every one. Each makes a
#             full handshake: the node forgets its TLS sessions after each channel ("full")
#   resumed channels  the same, each channel resuming the TLS session of the one before, as a
#             node's client does by default; every measured channel must have resumed
#   s_time    `openssl s_time -new` full handshakes with the node's certificate, for as long as
#             the channels took in the same run (at least 2 s)
#   s_time -www /   the same with one request and its answer after each handshake: like the
#             channel's exchange, the client then waits for the proxy to finish its side of the
#             handshake (the client certificate's check) before it goes on
#   s_time -reuse -www /   resumed handshakes, each with one request and its answer, against the
#             resumed channels (without -www, s_time never reads the TLS 1.3 ticket and makes full
#             handshakes: the reading is what brings the next session)
# It prints channels per second against handshakes per second and their ratio (target: at least
# 0.8 against s_time -new; resumed channels against s_time -reuse -www /), with the CPU time per channel or handshake of the opening side (the node's opening thread,
# found by its name; s_time's process) and of the proxy (/proc/PID/stat). Each measurement runs
# RUNS times (default 3), alternating which goes first; medians with the minimum and maximum.
# With CALLGRIND=1 it counts instructions instead (steady where other work shares the machine):
# the node process under callgrind opening 20 and 120 channels (full, then resumed), and s_time
# -new -www / and -reuse -www / under callgrind for 2 and 6 s; the difference of two counts over
# the difference of the connections is one channel's or one handshake's (the proxy runs natively).
#   bash bench/rc/run-channel-bench.sh
# Builds RcChannelBench in release (build/bench-rc). Not part of CI: the figures depend on the
# machine and on whatever else runs on it.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/bench-common.sh
source bench/bench-common.sh
RUNS=${RUNS:-3}
COUNT=${COUNT:-500}
PROXY_CPUS=${PROXY_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-4,5}
BUILD=${KANUV_RC_BENCH_BUILD:-build/bench-rc}

for p in openssl python3 taskset; do
  command -v "$p" >/dev/null || { echo "$p is needed"; exit 2; }
done
BENCH=$(build_bench_target "$BUILD" RcChannelBench)

WORK=$(mktemp -d)
PROXY_PID=""
cleanup() {
  if [ -n "$PROXY_PID" ]; then kill "$PROXY_PID" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/root"
"$BENCH" pki "$WORK"

# Starts the proxy; sets PROXY_PID and PROXY_PORT. Its output goes to $WORK/proxy.out.
start_proxy() {
  : >"$WORK/proxy.out"
  taskset -c "$PROXY_CPUS" "$BENCH" proxy "$WORK/root" "$WORK/proxy.pem" "$WORK/proxy.key" "$WORK/ca.pem" \
    >"$WORK/proxy.out" 2>"$WORK/proxy.err" &
  PROXY_PID=$!
  for _ in $(seq 400); do
    PROXY_PORT=$(awk '/^port /{print $2}' "$WORK/proxy.out")
    [ -n "$PROXY_PORT" ] && return 0
    sleep 0.05
  done
  echo "the proxy did not start"; cat "$WORK/proxy.err"; exit 1
}
stop_proxy() { kill "$PROXY_PID" 2>/dev/null || true; wait "$PROXY_PID" 2>/dev/null || true; PROXY_PID=""; }
# Channels the proxy has turned so far (it reports once a second while the count moves).
turned() { awk '/^records /{t=$4} END{print t+0}' "$WORK/proxy.out"; }

declare -a RATE CPU PCPU SRATE SCPU SPCPU WRATE WCPU WPCPU RRATE RCPU RPCPU URATE UCPU UPCPU
seconds_last=2
seconds_resumed=2
# run_channels [resume]: full handshakes, or each channel resuming the session of the one before.
run_channels() {
  local resume="${1:-}"
  start_proxy
  local before after out
  before=$(cpu_ticks "$PROXY_PID")
  local full=(full)
  [ "$resume" = resume ] && full=()
  # The node keeps its channels open until its standard input (the fifo) ends: the proxy reads each
  # channel's turn-around after the node has gone on, so wait for the last one before letting it go.
  rm -f "$WORK/hold" "$WORK/node.out"
  mkfifo "$WORK/hold"
  RC_BENCH_HOLD=1 taskset -c "$LOAD_CPUS" "$BENCH" node "$PROXY_PORT" "$COUNT" "$WORK/node.pem" "$WORK/node.key" \
        "$WORK/ca.pem" proxy-core "${full[@]}" <"$WORK/hold" >"$WORK/node.out" &
  local node_pid=$! hold
  exec {hold}>"$WORK/hold"
  for _ in $(seq 6000); do
    grep -q '^channels ' "$WORK/node.out" && break
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.05
  done
  out=$(grep '^channels ' "$WORK/node.out" || true)
  for _ in $(seq 100); do
    [ -z "$out" ] || [ "$(turned)" -ge $((COUNT + 5)) ] && break
    sleep 0.1
  done
  after=$(cpu_ticks "$PROXY_PID")
  local got; got=$(turned)
  exec {hold}>&-
  wait "$node_pid" || { echo "the node failed"; stop_proxy; exit 1; }
  [ -n "$out" ] || { echo "the node printed no result"; stop_proxy; exit 1; }
  stop_proxy
  [ "$got" -ge $((COUNT + 5)) ] || { echo "the proxy turned $got of $((COUNT + 5)) channels"; sort "$WORK/proxy.err" | uniq -c; exit 1; }
  read -r _ count _ seconds _ rate _ cpu _ _ _ resumed <<<"$out"
  local pcpu
  pcpu=$(python3 -c "import sys; print(f'{(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[3])*1e6/int(sys.argv[4]):.0f}')" \
         "$before" "$after" "$(getconf CLK_TCK)" "$((count + 5))")
  if [ "$resume" = resume ]; then
    [ "$resumed" -eq "$count" ] || { echo "only $resumed of $count channels resumed their session"; exit 1; }
    RRATE+=("$rate"); RCPU+=("$cpu"); RPCPU+=("$pcpu")
    seconds_resumed=$(python3 -c "import math,sys; print(max(2, math.ceil(float(sys.argv[1]))))" "$seconds")
  else
    [ "$resumed" -eq 0 ] || { echo "$resumed of $count full-handshake channels resumed a session"; exit 1; }
    RATE+=("$rate"); CPU+=("$cpu"); PCPU+=("$pcpu")
    seconds_last=$(python3 -c "import math,sys; print(max(2, math.ceil(float(sys.argv[1]))))" "$seconds")
  fi
  echo "  run $run, ${resume:+resumed }channels: $count in ${seconds}s, $rate/s, opening thread ${cpu} us CPU, proxy ${pcpu} us CPU per channel"
}
# run_s_time [www|reuse]: s_time -new, s_time -new -www / with "www", s_time -reuse -www / with "reuse".
run_s_time() {
  local www=() how=-new seconds=$seconds_last
  [ "${1:-}" = www ] && www=(-www /)
  [ "${1:-}" = reuse ] && { www=(-www /); how=-reuse; seconds=$seconds_resumed; }
  start_proxy
  local before after out
  before=$(cpu_ticks "$PROXY_PID")
  # Wall time and the child's CPU time around s_time, then its own summary line.
  out=$(taskset -c "$LOAD_CPUS" python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
p = subprocess.run(sys.argv[1:], capture_output=True, text=True)
wall = time.monotonic() - start
u = resource.getrusage(resource.RUSAGE_CHILDREN)
line = next((l for l in p.stdout.splitlines() if " connections in " in l and "real" not in l), "0 connections")
print(line.split()[0], f"{wall:.3f}", f"{u.ru_utime + u.ru_stime:.3f}")' \
    openssl s_time -connect "127.0.0.1:$PROXY_PORT" "$how" -time "$seconds" "${www[@]}" \
    -cert "$WORK/node.pem" -key "$WORK/node.key" -CAfile "$WORK/ca.pem" -verify 2)
  sleep 0.3
  after=$(cpu_ticks "$PROXY_PID")
  stop_proxy
  read -r count wall cpu_s <<<"$out"
  [ "$count" -gt 0 ] || { echo "s_time made no connection"; exit 1; }
  local rate cpu pcpu
  rate=$(python3 -c "import sys; print(f'{int(sys.argv[1])/float(sys.argv[2]):.1f}')" "$count" "$wall")
  cpu=$(python3 -c "import sys; print(f'{float(sys.argv[1])*1e6/int(sys.argv[2]):.0f}')" "$cpu_s" "$count")
  pcpu=$(python3 -c "import sys; print(f'{(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[3])*1e6/int(sys.argv[4]):.0f}')" \
         "$before" "$after" "$(getconf CLK_TCK)" "$count")
  if [ "$how" = -reuse ]; then
    URATE+=("$rate"); UCPU+=("$cpu"); UPCPU+=("$pcpu")
  elif [ ${#www[@]} -gt 0 ]; then
    WRATE+=("$rate"); WCPU+=("$cpu"); WPCPU+=("$pcpu")
  else
    SRATE+=("$rate"); SCPU+=("$cpu"); SPCPU+=("$pcpu")
  fi
  echo "  run $run, s_time $how ${www[*]}: $count in ${wall}s, $rate/s, s_time ${cpu} us CPU, proxy ${pcpu} us CPU per handshake"
}

# Instructions (callgrind's total) of the command, which writes its output to $WORK/cg.stdout.
instructions() {
  rm -f "$WORK"/cg.out*
  taskset -c "$LOAD_CPUS" valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" "$@" >"$WORK/cg.stdout" \
    2>"$WORK/cg.err" || { cat "$WORK/cg.err"; exit 1; }
  awk '/^summary:/{print $2}' "$WORK/cg.out"
}
per_connection() { python3 -c "import sys; print(f'{(int(sys.argv[2])-int(sys.argv[1]))/(int(sys.argv[4])-int(sys.argv[3]))/1e6:.2f}')" "$@"; }
if [ "${CALLGRIND:-0}" = 1 ]; then
  command -v valgrind >/dev/null || { echo "valgrind is needed"; exit 2; }
  for how in full resume; do
    start_proxy
    extra=(full); [ "$how" = resume ] && extra=()
    a=$(instructions "$BENCH" node "$PROXY_PORT" 20 "$WORK/node.pem" "$WORK/node.key" "$WORK/ca.pem" proxy-core "${extra[@]}")
    b=$(instructions "$BENCH" node "$PROXY_PORT" 120 "$WORK/node.pem" "$WORK/node.key" "$WORK/ca.pem" proxy-core "${extra[@]}")
    echo "channels ($how): $(per_connection "$a" "$b" 20 120) M instructions per channel (node process); $(awk '{print $NF}' "$WORK/cg.stdout") resumed of 120"
    stop_proxy
  done
  for how in -new -reuse; do
    start_proxy
    a=$(instructions openssl s_time -connect "127.0.0.1:$PROXY_PORT" "$how" -time 2 -www / -cert "$WORK/node.pem" \
        -key "$WORK/node.key" -CAfile "$WORK/ca.pem" -verify 2)
    ca=$(awk '/ connections in /&&!/real/{print $1; exit}' "$WORK/cg.stdout")
    b=$(instructions openssl s_time -connect "127.0.0.1:$PROXY_PORT" "$how" -time 6 -www / -cert "$WORK/node.pem" \
        -key "$WORK/node.key" -CAfile "$WORK/ca.pem" -verify 2)
    cb=$(awk '/ connections in /&&!/real/{print $1; exit}' "$WORK/cg.stdout")
    echo "s_time $how -www /: $(per_connection "$a" "$b" "$ca" "$cb") M instructions per handshake ($ca and $cb connections)"
    stop_proxy
  done
  exit 0
fi

for run in $(seq "$RUNS"); do
  # s_time runs as long as the channels took in the run before (the first s_time of the first run
  # runs 2 s): alternate which goes first from the second run on.
  if [ "$run" -eq 1 ] || [ $((run % 2)) -eq 1 ]; then
    run_channels
    run_s_time
    run_s_time www
    run_channels resume
    run_s_time reuse
  else
    run_s_time reuse
    run_channels resume
    run_s_time www
    run_s_time
    run_channels
  fi
done
ratio=$(ratio_range "${RATE[*]}" "${SRATE[*]}")
wratio=$(ratio_range "${RATE[*]}" "${WRATE[*]}")
echo "channels: $(range "${RATE[@]}")/s, opening thread $(range "${CPU[@]}") us CPU, proxy $(range "${PCPU[@]}") us CPU per channel"
echo "s_time -new: $(range "${SRATE[@]}")/s, s_time $(range "${SCPU[@]}") us CPU, proxy $(range "${SPCPU[@]}") us CPU per handshake"
echo "s_time -new -www /: $(range "${WRATE[@]}")/s, s_time $(range "${WCPU[@]}") us CPU, proxy $(range "${WPCPU[@]}") us CPU per handshake"
echo "resumed channels: $(range "${RRATE[@]}")/s, opening thread $(range "${RCPU[@]}") us CPU, proxy $(range "${RPCPU[@]}") us CPU per channel"
echo "s_time -reuse -www /: $(range "${URATE[@]}")/s, s_time $(range "${UCPU[@]}") us CPU, proxy $(range "${UPCPU[@]}") us CPU per handshake"
echo "ratio channels/s_time -new: $ratio (target >= 0.8); channels/s_time -new -www /: $wratio"
echo "ratio resumed channels/s_time -reuse -www /: $(ratio_range "${RRATE[*]}" "${URATE[*]}")"
