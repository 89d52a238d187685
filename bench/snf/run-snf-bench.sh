#!/bin/bash
# Store-and-forward against SQLite and against a direct client, in one run.
#
# send: `nuvsnf send --buffered --random BYTES -n COUNT` (each request buffered: record, body file,
# valid mark) against snf_sqlite.c (one transaction per request inserting the same target text,
# priority and a random body of the same size; WAL), with 1 KiB and 100 KiB bodies:
#   sync       nuvsnf --sync against synchronous=FULL
#   nosync     without --sync against synchronous=OFF
#   limit      1 KiB with a buffer limit (--limit) and 1,000 requests buffered before the clock
#              starts (every limit check rewrites both data files), sync on and off, against SQLite
#              with 1,000 rows inserted first
# Both write below BENCH_DIR (default build/snf-bench-work: keep it on a disk, not on tmpfs).
# Each round runs nuvsnf first in odd rounds and SQLite first in even ones, and prints the 1-minute
# load average as it starts. Printed: the medians (min-max) of req/s, the nuvsnf/SQLite ratio per
# round, and the syncs (fsync + fdatasync) per request of one more run of each, counted with perf:
# only the timed requests (nuvsnf's preload is a run of its own; SQLite's preload inserts are taken
# off by a second count of the preload and one request).
#
# deliver: DELIVER_COUNT (10,000) buffered 1 KiB requests delivered by `nuvsnf deliver` to nginx on
# loopback (a location answering 204) against `nuvget -n DELIVER_COUNT -X POST -d @FILE` sending the
# same bodies directly, both with NUV_SERVER=false, deliver with its default (a worker keeps its
# connection for its run and releases it after) and with KEEP_CONNECTIONS_OPEN; req/s and CPU time
# per request (from rusage; deliver's includes reading the 10,000 stored requests at start). One
# more default deliver runs with its buffer on tmpfs (TMPFS_DIR, default /dev/shm; TMPFS_DIR= skips
# it): the difference to the row on the disk is what the body files and data files cost there.
#
#   [RUNS=3 (at least 3)] [COUNT=1000] [DELIVER_COUNT=10000] [PARTS=send,deliver] bash bench/snf/run-snf-bench.sh
# The clients run on CLIENT_CPUS (default 4,5), nginx on SERVER_CPUS (default 6,7). Builds nuvsnf and
# nuvget in release (build/bench-snf) and installs libsqlite3-dev when it is missing. Not part of CI:
# the figures depend on the machine, its disk and whatever else runs on it.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${RUNS:-3}
if [ "$RUNS" -lt 3 ]; then
  echo "RUNS=$RUNS: the medians need at least 3 rounds" >&2
  exit 2
fi
PARTS=${PARTS:-send,deliver}
TMPFS_DIR=${TMPFS_DIR-/dev/shm}
COUNT=${COUNT:-1000}
DELIVER_COUNT=${DELIVER_COUNT:-10000}
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
SERVER_CPUS=${SERVER_CPUS:-6,7}
BUILD=${KANUV_SNF_BENCH_BUILD:-build/bench-snf}
BENCH_DIR=${BENCH_DIR:-$PWD/build/snf-bench-work}

if ! dpkg-query -W -f='${Status}' libsqlite3-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends libsqlite3-dev
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON >/dev/null
cmake --build "$BUILD" -j "${KANUV_JOBS:-3}" --target nuvsnf nuvget >/dev/null
NUVSNF=$PWD/$BUILD/examples/nuvsnf
NUVGET=$PWD/$BUILD/examples/nuvget

mkdir -p "$BENCH_DIR"
WORK=$(mktemp -d "$BENCH_DIR/run.XXXXXX")
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
  if [ -n "${TMPFS_WORK:-}" ]; then rm -rf "$TMPFS_WORK"; fi
}
trap cleanup EXIT
gcc -O2 -o "$WORK/snf_sqlite" bench/snf/snf_sqlite.c -lsqlite3
mkdir -p "$WORK/home" "$WORK/html" "$WORK/logs"
export KANUV_HOME=$WORK/home
echo "filesystem of $BENCH_DIR: $(findmnt -n -o FSTYPE,OPTIONS -T "$BENCH_DIR" 2>/dev/null || echo '?')"
# With "discard", deleting a file whose blocks reached the disk waits for the device's TRIM: a
# delivered body that was written back before delivery then costs far more than one still cached.
if findmnt -n -o OPTIONS -T "$BENCH_DIR" 2>/dev/null | tr ',' '\n' | grep -qx discard; then
  echo "note: $BENCH_DIR is mounted with discard; the bodies delivered below are still in the page cache"
fi

# Runs a command on the client CPUs: "req/s cpu-us-per-request", from the "<n> requests in <s> s:
# <rate> req/s" line it prints on standard error and its rusage; fails with its error output.
cat >"$WORK/timed.py" <<'PY'
import os, re, subprocess, sys
count = int(sys.argv[1])
p = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
err = p.stderr.read().decode(errors="replace")
_, status, usage = os.wait4(p.pid, 0)
rate = re.search(r"(\d+) requests in [0-9.]+ s: ([0-9]+) req/s", err)
# nuvget -n counts the responses that were not 2xx: a run with any is no measurement.
failed = re.search(r"(\d+) of \d+ responses were not 2xx", err)
if failed:
    sys.stderr.write(f"{failed.group(1)} of {count} responses failed\n")
if failed or status != 0 or not rate or int(rate.group(1)) != count:
    sys.stderr.write(err)
    sys.exit(1)
print(rate.group(2), f"{(usage.ru_utime + usage.ru_stime) * 1e6 / count:.1f}")
PY
cat >"$WORK/median.py" <<'PY'
import statistics, sys
v = [float(x) for x in sys.stdin.read().split()]
fmt = sys.argv[1] if len(sys.argv) > 1 else "{:.0f}"
print(fmt.format(statistics.median(v)), "(" + fmt.format(min(v)) + "-" + fmt.format(max(v)) + ")")
PY
R=$WORK/results
mkdir -p "$R"
# Field $2 of the lines of file $1.
column() { cut -d' ' -f"$2" "$1"; }
measure() { # file count command...
  local out
  out=$(python3 "$WORK/timed.py" "$2" taskset -c "$CLIENT_CPUS" "${@:3}") || { echo "failed: ${*:3}"; exit 1; }
  echo "$out" >>"$1"
}
# Syncs (fsync and fdatasync) of one run of the command.
sync_count() { # command...
  perf stat -x, -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync -o "$WORK/perf" -- "$@" \
    >/dev/null 2>&1 || { echo "?"; return; }
  awk -F, '/sys_enter_f/ {s += $1} END {printf "%d", s}' "$WORK/perf"
}
# Syncs per request of one run of the command.
syncs() { # count command...
  local total
  total=$(sync_count "${@:2}")
  [ "$total" = "?" ] && { echo "?"; return; }
  awk -v s="$total" -v n="$1" 'BEGIN {printf "%.2f", s / n}'
}
# The syncs per timed request of a command whose run also does untimed work (SQLite's preload):
# a second run of the same with one timed request counts that work, which is taken off.
syncs_timed() { # count command-with-count... -- command-with-one...
  local args=("${@:2}") i full one
  for i in "${!args[@]}"; do [ "${args[$i]}" = "--" ] && break; done
  full=$(sync_count "${args[@]:0:$i}")
  one=$(sync_count "${args[@]:$((i + 1))}")
  if [ "$full" = "?" ] || [ "$one" = "?" ] || [ "$1" -le 1 ]; then echo "?"; return; fi
  awk -v a="$full" -v b="$one" -v n="$1" 'BEGIN {printf "%.2f", (a - b) / (n - 1)}'
}
loadavg() { cut -d' ' -f1 /proc/loadavg; }
TARGET=http://127.0.0.1:9/snf

# One send case: the buffer (and database) made anew, PRELOAD requests in first.
snf_cmd() { # name bytes sync(0/1) limit(0/1)
  local dir=$WORK/snf-$1 args=()
  [ "$3" = 1 ] && args+=(--sync)
  [ "$4" = 1 ] && args+=(--limit 2000000000)
  echo "$NUVSNF" --dir "$dir" "${args[@]}" send "$TARGET" --buffered --random "$2" -n "$COUNT"
}
prepare_snf() { # name bytes limit(0/1)
  local dir=$WORK/snf-$1
  rm -rf "$dir"
  if [ "$3" = 1 ]; then
    "$NUVSNF" --dir "$dir" send "$TARGET" --buffered --random "$2" -n 1000 >/dev/null 2>&1
  fi
}
sqlite_cmd() { # name bytes sync(0/1) limit(0/1) [count]
  mkdir -p "$WORK/sqlite-$1"
  echo "$WORK/snf_sqlite" "$WORK/sqlite-$1" "${5:-$COUNT}" "$2" "$([ "$3" = 1 ] && echo full || echo off)" \
    "$([ "$4" = 1 ] && echo 1000 || echo 0)"
}
CASES=("sync-1k 1024 1 0" "sync-100k 102400 1 0" "nosync-1k 1024 0 0" "nosync-100k 102400 0 0"
  "limit-sync-1k 1024 1 1" "limit-nosync-1k 1024 0 1")

if [[ ",$PARTS," == *",send,"* ]]; then
echo "send: COUNT=$COUNT RUNS=$RUNS on CPUs $CLIENT_CPUS"
for round in $(seq "$RUNS"); do
  echo "round $round: load average $(loadavg), $([ $((round % 2)) -eq 1 ] && echo nuvsnf || echo SQLite) first"
  for c in "${CASES[@]}"; do
    read -r name bytes sync limit <<<"$c"
    prepare_snf "$name" "$bytes" "$limit"
    # shellcheck disable=SC2046
    if [ $((round % 2)) -eq 1 ]; then
      measure "$R/snf.$name" "$COUNT" $(snf_cmd "$name" "$bytes" "$sync" "$limit")
      measure "$R/sqlite.$name" "$COUNT" $(sqlite_cmd "$name" "$bytes" "$sync" "$limit")
    else
      measure "$R/sqlite.$name" "$COUNT" $(sqlite_cmd "$name" "$bytes" "$sync" "$limit")
      measure "$R/snf.$name" "$COUNT" $(snf_cmd "$name" "$bytes" "$sync" "$limit")
    fi
  done
done
for c in "${CASES[@]}"; do
  read -r name bytes sync limit <<<"$c"
  ratios=$(paste -d' ' <(column "$R/snf.$name" 1) <(column "$R/sqlite.$name" 1) | awk '{printf "%.3f ", $1 / $2}')
  prepare_snf "$name" "$bytes" "$limit"
  # shellcheck disable=SC2046
  snf_syncs=$(syncs "$COUNT" $(snf_cmd "$name" "$bytes" "$sync" "$limit"))
  if [ "$limit" = 1 ]; then
    # shellcheck disable=SC2046
    sqlite_syncs=$(syncs_timed "$COUNT" $(sqlite_cmd "$name" "$bytes" "$sync" "$limit") -- \
      $(sqlite_cmd "$name" "$bytes" "$sync" "$limit" 1))
  else
    # shellcheck disable=SC2046
    sqlite_syncs=$(syncs "$COUNT" $(sqlite_cmd "$name" "$bytes" "$sync" "$limit"))
  fi
  printf "%-16s nuvsnf %s req/s, SQLite %s req/s, ratio %s; syncs/request nuvsnf %s, SQLite %s\n" "$name" \
    "$(column "$R/snf.$name" 1 | python3 "$WORK/median.py")" "$(column "$R/sqlite.$name" 1 | python3 "$WORK/median.py")" \
    "$(echo "$ratios" | python3 "$WORK/median.py" '{:.2f}')" "$snf_syncs" "$sqlite_syncs"
done
fi

[[ ",$PARTS," == *",deliver,"* ]] || exit 0
# deliver: nginx answering 204 to every request on the plain port.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
chmod 755 "$WORK"
cat >"$WORK/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_buffer_size 16k;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$PORT;
    location / { return 204; }
  }
}
CONF
taskset -c "$SERVER_CPUS" /usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null -X POST -d x "http://127.0.0.1:$PORT/snf" && break
  sleep 0.05
done
curl -sf -o /dev/null -X POST -d x "http://127.0.0.1:$PORT/snf" || { echo "nginx did not start:"; cat "$WORK/logs/error.log"; exit 1; }
URL="http://127.0.0.1:$PORT/snf"
head -c 1024 /dev/urandom >"$WORK/body.bin"
OTHER=(--set nuv.http:NUV_SERVER=false)
DELIVER_DIR=$WORK/deliver
TMPFS_WORK=""
if [ -n "$TMPFS_DIR" ] && [ -d "$TMPFS_DIR" ]; then
  TMPFS_WORK=$(mktemp -d "$TMPFS_DIR/snf-bench.XXXXXX")
fi
fill() { # [directory]
  local dir=${1:-$DELIVER_DIR}
  rm -rf "$dir"
  "$NUVSNF" --dir "$dir" "${OTHER[@]}" send "$URL" --buffered -X POST -d @"$WORK/body.bin" -n "$DELIVER_COUNT" \
    >/dev/null 2>"$WORK/fill.err" || { cat "$WORK/fill.err"; exit 1; }
}
# keep: connections to the target stay open (KEEP_CONNECTIONS_OPEN), as nuvget's do.
deliver_cmd() { # keep(0/1) [directory]
  local keep=()
  [ "$1" = 1 ] && keep=(--set nuv.snf:KEEP_CONNECTIONS_OPEN=true)
  echo "$NUVSNF" --dir "${2:-$DELIVER_DIR}" "${OTHER[@]}" "${keep[@]}" deliver
}
# The default deliver with its buffer on tmpfs, after the round's others.
tmpfs_round() {
  [ -n "$TMPFS_WORK" ] || return 0
  # shellcheck disable=SC2046
  fill "$TMPFS_WORK/deliver" && measure "$R/deliver.tmpfs" "$DELIVER_COUNT" $(deliver_cmd 0 "$TMPFS_WORK/deliver")
  rm -rf "$TMPFS_WORK/deliver"
}
nuvget_cmd() { echo "$NUVGET" "${OTHER[@]}" -n "$DELIVER_COUNT" -X POST -d @"$WORK/body.bin" -o /dev/null "$URL"; }
echo "deliver: $DELIVER_COUNT requests of 1 KiB, RUNS=$RUNS, clients on CPUs $CLIENT_CPUS, nginx on CPUs $SERVER_CPUS"
for round in $(seq "$RUNS"); do
  echo "round $round: load average $(loadavg), $([ $((round % 2)) -eq 1 ] && echo "nuvsnf deliver" || echo "nuvsnf deliver (KEEP_CONNECTIONS_OPEN)") first"
  # shellcheck disable=SC2046
  if [ $((round % 2)) -eq 1 ]; then
    fill && measure "$R/deliver.0" "$DELIVER_COUNT" $(deliver_cmd 0)
    measure "$R/nuvget" "$DELIVER_COUNT" $(nuvget_cmd)
    fill && measure "$R/deliver.1" "$DELIVER_COUNT" $(deliver_cmd 1)
  else
    fill && measure "$R/deliver.1" "$DELIVER_COUNT" $(deliver_cmd 1)
    measure "$R/nuvget" "$DELIVER_COUNT" $(nuvget_cmd)
    fill && measure "$R/deliver.0" "$DELIVER_COUNT" $(deliver_cmd 0)
  fi
  tmpfs_round
done
echo "nuvget $(column "$R/nuvget" 1 | python3 "$WORK/median.py") req/s," \
  "$(column "$R/nuvget" 2 | python3 "$WORK/median.py" '{:.1f}') us CPU/request"
for keep in 0 1 tmpfs; do
  d=$R/deliver.$keep
  [ -s "$d" ] || continue
  ratios=$(paste -d' ' <(column "$d" 1) <(column "$R/nuvget" 1) | awk '{printf "%.3f ", $1 / $2}')
  cpu_ratios=$(paste -d' ' <(column "$d" 2) <(column "$R/nuvget" 2) | awk '{printf "%.3f ", $1 / $2}')
  case $keep in
    0) label="(default)" ;;
    1) label="(KEEP_CONNECTIONS_OPEN)" ;;
    *) label="(default, buffer on tmpfs)" ;;
  esac
  echo "nuvsnf deliver $label" \
    "$(column "$d" 1 | python3 "$WORK/median.py") req/s," \
    "$(column "$d" 2 | python3 "$WORK/median.py" '{:.1f}') us CPU/request;" \
    "ratio(deliver/nuvget) req/s $(echo "$ratios" | python3 "$WORK/median.py" '{:.2f}')," \
    "CPU/request $(echo "$cpu_ratios" | python3 "$WORK/median.py" '{:.2f}')"
done
