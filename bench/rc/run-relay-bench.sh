#!/bin/bash
# The reverse-channel relay against socat on loopback. A source sends bytes through a relay to a
# sink: through a pair of the proxy's socket-set pool (RcRelayProxy: the client's CONNECT read and
# answered 200, a plain data channel to the sink, DisSocketSetPool::AddPair), and through
# `socat TCP-LISTEN:...,fork TCP:...` between the same ends. Both relays are confined to the same
# two CPUs (RELAY_CPUS, default 6,7), the load generators to others (LOAD_CPUS, default 4,5).
#   stream   1 stream and 50 streams at once, STREAM_SECONDS each (default 10): MB/s and the ratio
#            relay/socat, with the relays' CPU time per MB (user and system, /proc/PID/stat)
#   ping     1-byte ping-pong through each relay to an echo peer, PINGS round trips (default
#            20000): median and 99th percentile in microseconds, and the ratio of the p99s
#   duplex   two ways at once over a TLS data channel: one connection writes for STREAM_SECONDS
#            while it reads its bytes back from an echo peer behind a TLS end (socat
#            OPENSSL-LISTEN, self-signed certificate); the relay's data channel, and socat's
#            OPENSSL connection, carry both ways through TLS: MB/s each way and the ratio
# Each measurement runs RUNS times (default 3, at least 3 for the medians the targets are read
# from), the relay first in odd rounds and socat first in even ones; the median is printed with the
# minimum and maximum, and each round and summary with the 1-minute load average (/proc/loadavg:
# a figure taken under a load near the CPU count says more about the other work than the relays).
# Targets: at least socat's throughput, a p99 within 2x socat's.
#   bash bench/rc/run-relay-bench.sh [stream|ping|duplex]...   (default: all three)
# Builds RcRelayProxy in release (build/bench-rc); installs socat when missing.
# Not part of CI: the figures depend on the machine and on whatever else runs on it.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/bench-common.sh
source bench/bench-common.sh
SECTIONS=("$@")
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(stream ping duplex)
RUNS=${RUNS:-3}
SECONDS_EACH=${STREAM_SECONDS:-10}
PINGS=${PINGS:-20000}
RELAY_CPUS=${RELAY_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-4,5}
BUILD=${KANUV_RC_BENCH_BUILD:-build/bench-rc}
[ "$RUNS" -ge 3 ] || echo "note: RUNS=$RUNS; the targets are read from medians of at least 3 rounds"

missing=()
for p in socat python3 cc openssl; do command -v "$p" >/dev/null || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
PROXY=$(build_bench_target "$BUILD" RcRelayProxy)

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
cc -O2 -pthread -o "$WORK/relay_load" bench/rc/relay_load.c
LOAD=$WORK/relay_load
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

SINK=$(free_port)
ECHO=$(free_port)
taskset -c "$LOAD_CPUS" "$LOAD" sink "$SINK" & PIDS+=($!)
taskset -c "$LOAD_CPUS" "$LOAD" echo "$ECHO" & PIDS+=($!)
wait_port "$SINK"; wait_port "$ECHO"
# The TLS end in front of the echo peer, for the duplex section (its complaint about the port
# probe below, a connection without TLS, is not shown).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$WORK/tls.key" -out "$WORK/tls.crt" 2>/dev/null
cat "$WORK/tls.key" "$WORK/tls.crt" > "$WORK/tls.pem"
TLS_ECHO=$(free_port)
taskset -c "$LOAD_CPUS" socat "OPENSSL-LISTEN:$TLS_ECHO,bind=127.0.0.1,fork,reuseaddr,cert=$WORK/tls.pem,verify=0" \
  "TCP:127.0.0.1:$ECHO" 2>/dev/null & PIDS+=($!)
wait_port "$TLS_ECHO"

# start_relay KIND TARGET [tls]: starts the relay toward TARGET (with tls: over TLS), sets
# RELAY_PID and RELAY_PORT.
start_relay() {
  RELAY_PORT=$(free_port)
  if [ "$1" = relay ]; then
    # The port probe below is a connection without a CONNECT: the proxy reports it on stderr.
    # shellcheck disable=SC2046
    taskset -c "$RELAY_CPUS" "$PROXY" "$RELAY_PORT" "$2" $([ "${3:-}" = tls ] && echo "$WORK/tls.crt") >/dev/null 2>&1 &
  elif [ "${3:-}" = tls ]; then
    taskset -c "$RELAY_CPUS" socat "TCP-LISTEN:$RELAY_PORT,bind=127.0.0.1,fork,reuseaddr" \
      "OPENSSL:127.0.0.1:$2,cafile=$WORK/tls.crt" 2>/dev/null &
  else
    taskset -c "$RELAY_CPUS" socat "TCP-LISTEN:$RELAY_PORT,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:$2" 2>/dev/null &
  fi
  RELAY_PID=$!
  PIDS+=("$RELAY_PID")
  wait_port "$RELAY_PORT"
}
stop_relay() { kill "$RELAY_PID" 2>/dev/null || true; wait "$RELAY_PID" 2>/dev/null || true; }
connect_flag() { [ "$1" = relay ] && echo 1 || echo 0; }
# The relays in the order of round $1: the relay first in odd rounds, socat first in even ones.
kinds() { if [ $(($1 % 2)) -eq 1 ]; then echo relay socat; else echo socat relay; fi; }
load1() { cut -d' ' -f1 /proc/loadavg; }
# CPU ticks of a relay with its children that have ended (socat forks one per connection): fields
# 14 to 17 of /proc/PID/stat (utime, stime, cutime, cstime) and those of its live children.
relay_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13 + $14 + $15}' || echo 0)))
  done
  echo "$total"
}

declare -A MBS CPU P50 P99 LOAD
# The ratio of the medians of two series.
median_ratio() {
  python3 -c 'import statistics,sys; a=[float(x) for x in sys.argv[1].split()]; b=[float(x) for x in sys.argv[2].split()]; print(f"{statistics.median(a)/statistics.median(b):.2f}")' "$1" "$2"
}
for section in "${SECTIONS[@]}"; do
  case $section in
    stream)
      for streams in 1 50; do
        for run in $(seq "$RUNS"); do
          for kind in $(kinds "$run"); do
            start_relay "$kind" "$SINK"
            before=$(relay_ticks "$RELAY_PID")
            mbs=$(taskset -c "$LOAD_CPUS" "$LOAD" source "$RELAY_PORT" "$streams" "$SECONDS_EACH" "$(connect_flag "$kind")")
            # socat's child for a connection ends, and is reaped, just after the source closes it.
            sleep 0.3
            after=$(relay_ticks "$RELAY_PID")
            stop_relay
            cpu=$(python3 -c "import sys; t=(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[3]); print(f'{t*1e6/(float(sys.argv[4])*float(sys.argv[5])):.1f}')" \
                  "$before" "$after" "$(getconf CLK_TCK)" "$mbs" "$SECONDS_EACH")
            MBS[$kind.$streams]+="$mbs "
            CPU[$kind.$streams]+="$cpu "
            load=$(load1)
            LOAD[stream.$streams]+="$load "
            echo "  run $run, $streams stream(s), $kind: $mbs MB/s, $cpu us CPU/MB (load $load)"
          done
        done
        r=$(median_ratio "${MBS[relay.$streams]}" "${MBS[socat.$streams]}")
        c=$(median_ratio "${CPU[relay.$streams]}" "${CPU[socat.$streams]}")
        # shellcheck disable=SC2086
        echo "stream $streams: relay $(range ${MBS[relay.$streams]}) MB/s, $(range ${CPU[relay.$streams]}) us CPU/MB;" \
             "socat $(range ${MBS[socat.$streams]}) MB/s, $(range ${CPU[socat.$streams]}) us CPU/MB; ratio $r," \
             "CPU per MB ratio $c; load $(range ${LOAD[stream.$streams]})"
      done
      ;;
    ping)
      for run in $(seq "$RUNS"); do
        for kind in $(kinds "$run"); do
          start_relay "$kind" "$ECHO"
          read -r p50 p99 < <(taskset -c "$LOAD_CPUS" "$LOAD" pingpong "$RELAY_PORT" "$PINGS" "$(connect_flag "$kind")")
          stop_relay
          P50[$kind]+="$p50 "
          P99[$kind]+="$p99 "
          load=$(load1)
          LOAD[ping]+="$load "
          echo "  run $run, ping-pong, $kind: p50 $p50 us, p99 $p99 us (load $load)"
        done
      done
      r=$(median_ratio "${P99[relay]}" "${P99[socat]}")
      # shellcheck disable=SC2086
      echo "ping: relay p50 $(range ${P50[relay]}) us, p99 $(range ${P99[relay]}) us;" \
           "socat p50 $(range ${P50[socat]}) us, p99 $(range ${P99[socat]}) us; p99 ratio $r; load $(range ${LOAD[ping]})"
      ;;
    duplex)
      for run in $(seq "$RUNS"); do
        for kind in $(kinds "$run"); do
          start_relay "$kind" "$TLS_ECHO" tls
          before=$(relay_ticks "$RELAY_PID")
          mbs=$(taskset -c "$LOAD_CPUS" "$LOAD" duplex "$RELAY_PORT" "$SECONDS_EACH" "$(connect_flag "$kind")")
          sleep 0.3
          after=$(relay_ticks "$RELAY_PID")
          stop_relay
          # Both ways' bytes pass the relay: its CPU time per MB carried.
          cpu=$(python3 -c "import sys; t=(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[3]); print(f'{t*1e6/(2*float(sys.argv[4])*float(sys.argv[5])):.1f}')" \
                "$before" "$after" "$(getconf CLK_TCK)" "$mbs" "$SECONDS_EACH")
          MBS[$kind.duplex]+="$mbs "
          CPU[$kind.duplex]+="$cpu "
          load=$(load1)
          LOAD[duplex]+="$load "
          echo "  run $run, two ways over TLS, $kind: $mbs MB/s each way, $cpu us CPU/MB (load $load)"
        done
      done
      r=$(median_ratio "${MBS[relay.duplex]}" "${MBS[socat.duplex]}")
      c=$(median_ratio "${CPU[relay.duplex]}" "${CPU[socat.duplex]}")
      # shellcheck disable=SC2086
      echo "duplex TLS: relay $(range ${MBS[relay.duplex]}) MB/s each way, $(range ${CPU[relay.duplex]}) us CPU/MB;" \
           "socat $(range ${MBS[socat.duplex]}) MB/s each way, $(range ${CPU[socat.duplex]}) us CPU/MB; ratio $r," \
           "CPU per MB ratio $c; load $(range ${LOAD[duplex]})"
      ;;
    *) echo "unknown section $section (stream, ping, duplex)"; exit 2 ;;
  esac
done
