#!/bin/bash
# RPC calls of nuvrpc serve against plain HTTP of nuvserve and against a gSOAP server on loopback.
# The servers are confined to the same CPUs (SERVER_CPUS, default 6,7) and the load generators
# to two others (CLIENT_CPUS, default 4,5).
#   serve  wrk --latency, 2 threads, 50 kept-alive connections, 10 s, each posting one recorded
#          "Add" envelope (1 and 2, as nuvrpc call writes it to a server that is not a NUV server:
#          "text/xml; charset=UTF-8", a SOAPAction ending in "#Add", framed by "Content-Length")
#          to `nuvrpc serve`, the same bytes to the gSOAP server built here from bench/rpc (calc.h,
#          gsoap_calc_server.cpp: soap_serve with kept-alive connections, one thread each), and
#          with the path /echo/ to nuvserve: calls per second, 99th-percentile latency, the
#          servers' CPU time per request (user and system, from /proc/PID/stat before and after),
#          ratios nuvrpc/nuvserve (target: 0.5 or more) and nuvrpc/gSOAP (targets: 1.0 or more
#          calls/s, p99 at most 2x)
#   call   `nuvrpc call -n COUNT -c 8 Add 1 2` to nuvrpc serve: calls per second
#   perf   (not run by default) perf record of nuvrpc serve for 10 s under the wrk load of serve:
#          the servers' own and inclusive shares of the busiest functions and libraries
# Both sections run RUNS times (default 3), alternating the servers, and print the median with the
# minimum and maximum (median min..max).
# wrk gives up on a request after WRK_TIMEOUT (default 2s, wrk's own); such time-outs are counted
# and reported, not fatal.
#   [RUNS=3] [COUNT=20000] [WRK_TIMEOUT=2s] bash bench/rpc/run-rpc-bench.sh [serve|call|perf]...   (default: serve call)
# Builds nuvrpc and nuvserve in release and the gSOAP server (build/bench-rpc, or
# KANUV_RPC_BENCH_BUILD); installs wrk, gsoap and libgsoap-dev when missing. Not part of CI: the
# figures depend on the machine and on whatever else runs on it.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/bench-common.sh
source bench/bench-common.sh
SECTIONS=("$@")
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(serve call)
RUNS=${RUNS:-3}
COUNT=${COUNT:-20000}
SERVER_CPUS=${SERVER_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
WRK_TIMEOUT=${WRK_TIMEOUT:-2s}
BUILD=${KANUV_RPC_BENCH_BUILD:-build/bench-rpc}

missing=()
for p in wrk python3 soapcpp2; do command -v "$p" >/dev/null || missing+=("$p"); done
[ -e /usr/include/stdsoap2.h ] || missing+=(libgsoap-dev)
if [ ${#missing[@]} -gt 0 ]; then
  missing=("${missing[@]/soapcpp2/gsoap}")
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON >/dev/null
cmake --build "$BUILD" -j "${KANUV_JOBS:-2}" --target nuvrpc nuvserve >/dev/null
NUVRPC=$PWD/$BUILD/examples/nuvrpc
NUVSERVE=$PWD/$BUILD/examples/nuvserve
# The gSOAP server: soapcpp2's server code for calc.h (SOAP 1.1, no WSDL or samples), optimized
# as the library is.
GSOAP_DIR=$PWD/$BUILD/gsoap
mkdir -p "$GSOAP_DIR"
soapcpp2 -1 -S -L -x -w -d "$GSOAP_DIR" bench/rpc/calc.h >"$GSOAP_DIR/soapcpp2.log" 2>&1
g++ -O2 -std=c++17 -I"$GSOAP_DIR" -o "$GSOAP_DIR/gsoap_calc_server" bench/rpc/gsoap_calc_server.cpp \
  "$GSOAP_DIR/soapC.cpp" "$GSOAP_DIR/soapServer.cpp" -lgsoap++ -pthread
GSOAP=$GSOAP_DIR/gsoap_calc_server

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/home"
export KANUV_HOME="$WORK/home"

# Starts a server pinned to the server CPUs, waits (10 s at most) for the line its output starts
# with, and leaves that line in SERVER_LINE and its pid in SERVER_PID.
start_server() {
  local name=$1 out
  shift
  out="$WORK/$name.out"
  taskset -c "$SERVER_CPUS" "$@" >"$out" 2>"$WORK/$name.err" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  for _ in $(seq 200); do
    [ -s "$out" ] && break
    sleep 0.05
  done
  SERVER_LINE=$(head -n 1 "$out")
  if [ -z "$SERVER_LINE" ]; then
    echo "$name did not start within 10 s:"
    cat "$WORK/$name.err"
    exit 1
  fi
}

# The RPC server on its own messenger, only on loopback.
start_server nuvrpc "$NUVRPC" serve --bind 127.0.0.1
RPC_PID=$SERVER_PID
RPC_PORT=$(echo "$SERVER_LINE" | sed -n 's|^nuvrpc serving [A-Za-z]*://[^:/]*:\([0-9]*\)/.*|\1|p')
RPC_PATH=$(echo "$SERVER_LINE" | sed -n 's|^nuvrpc serving [A-Za-z]*://[^/]*\(/.*\)|\1|p')
if [ -z "$RPC_PORT" ] || [ -z "$RPC_PATH" ]; then
  echo "nuvrpc serve said: $SERVER_LINE"
  exit 1
fi
start_server nuvserve "$NUVSERVE" --port 0
NUV_PID=$SERVER_PID
NUV_PORT=${SERVER_LINE#nuvserve listening on }
start_server gsoap "$GSOAP" 0
GSOAP_PID=$SERVER_PID
GSOAP_PORT=${SERVER_LINE#gsoap serving }
RPC_URL="http://127.0.0.1:$RPC_PORT$RPC_PATH"
ECHO_URL="http://127.0.0.1:$NUV_PORT/echo/"
GSOAP_URL="http://127.0.0.1:$GSOAP_PORT$RPC_PATH"

# One call as nuvrpc call writes it to a server that is not a NUV server (a plain envelope, not
# deflated, framed by "Content-Length"), recorded by a one-shot listener; then the same bytes for
# nuvrpc serve and gSOAP (which ignores the path), and with the path /echo/ for nuvserve.
python3 bench/msg/record_message.py "$WORK/recorded" >"$WORK/recorder.port" &
RECORDER=$!
PIDS+=("$RECORDER")
for _ in $(seq 200); do
  [ -s "$WORK/recorder.port" ] && break
  sleep 0.05
done
"$NUVRPC" call --set nuv.http:NUV_SERVER=false --url "http://127.0.0.1:$(cat "$WORK/recorder.port")$RPC_PATH" \
  Add 1 2 >/dev/null 2>&1 || true
wait "$RECORDER"
python3 - "$WORK/recorded" "$WORK" "$RPC_PATH" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
head, _, body = data.partition(b"\r\n\r\n")
lines = head.split(b"\r\n")
method, _, rest = lines[0].partition(b" ")
_, _, version = rest.partition(b" ")
assert method == b"POST" and body, lines[0]
fields = dict((l.split(b":")[0].strip().lower(), l.partition(b":")[2].strip()) for l in lines[1:])
assert fields.get(b"content-type") == b"text/xml; charset=UTF-8", fields
assert fields.get(b"soapaction", b"").endswith(b"#Add"), fields
assert int(fields.get(b"content-length", b"-1")) == len(body), fields
assert b"<Add>" in body, body
for name, target in (("rpc", sys.argv[3].encode()), ("echo", b"/echo/")):
    request = b"\r\n".join([method + b" " + target + b" " + version] + lines[1:]) + b"\r\n\r\n" + body
    open(sys.argv[2] + "/request." + name, "wb").write(request)
open(sys.argv[2] + "/envelope", "wb").write(body)
PY
echo "recorded call:"
tr -d '\r' <"$WORK/request.rpc" | sed 's/^/  /'
echo

# Each server answers the bytes twice on one connection with 200: the RPC servers with an
# "AddResponse" whose "result" is 3, nuvserve with the envelope as it came.
for check in rpc:$RPC_PORT gsoap:$GSOAP_PORT echo:$NUV_PORT; do
  python3 - "${check%%:*}" "${check#*:}" "$WORK" <<'PY'
import http.client, socket, sys, xml.etree.ElementTree as ET
kind, port, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
request = open(work + ("/request.echo" if kind == "echo" else "/request.rpc"), "rb").read()
envelope = open(work + "/envelope", "rb").read()
s = socket.create_connection(("127.0.0.1", port), timeout=10)
for _ in range(2):
    s.sendall(request)
    answer = http.client.HTTPResponse(s)
    answer.begin()
    data = answer.read()
    assert answer.status == 200, (kind, answer.status, data[:300])
    if kind == "echo":
        assert data == envelope, (kind, data[:300])
        continue
    results = [e.text for e in ET.fromstring(data).iter() if e.tag.rpartition("}")[2] == "AddResponse"
               for e in e if e.tag.rpartition("}")[2] == "result"]
    assert results == ["3"], (kind, data)
print(kind, "answers 200", "with the envelope" if kind == "echo" else "with result 3")
PY
done

# The 1-minute load average, printed with every run: the figures mean little on a busy machine.
load1() { cut -d' ' -f1 /proc/loadavg; }

# wrk replaying a request file to a URL for 10 s, with the CPU time of the server pid given:
# "requests/s p99-ms errors non-2xx cpu-us-per-request timeouts", where errors counts the socket
# errors other than time-outs.
wrk_run() {
  local url=$1 request=$2 pid=$3 out before after summary timeouts
  before=$(cpu_ticks "$pid")
  out=$(MSG_BENCH_REQUEST=$request taskset -c "$CLIENT_CPUS" wrk -t2 -c50 -d10s --timeout "$WRK_TIMEOUT" \
    --latency -s bench/msg/replay.lua "$url")
  after=$(cpu_ticks "$pid")
  echo "$out" >>"$WORK/wrk.log"
  summary=$(echo "$out" | wrk_summary "$before" "$after")
  timeouts=$(echo "$out" | sed -n 's/.*Socket errors:.*timeout \([0-9]*\).*/\1/p')
  timeouts=${timeouts:-0}
  read -r rps p99 errors non2xx cpu <<<"$summary"
  echo "$rps $p99 $((errors - timeouts)) $non2xx $cpu $timeouts"
}


# wrk against the three servers, the order rotating from run to run. A run with socket errors or
# answers other than 2xx stops the script: its figures would not be those of calls answered. A
# request that wrk gave up waiting for (WRK_TIMEOUT) is only counted and reported: on a loaded
# machine any of the servers may leave one unanswered for that long, and the rate still counts
# only answered calls; the time-outs of each server are printed with the medians.
serve_section() {
  local i j server rps p99 errors non2xx cpu timeouts
  local -A rates=() p99s=() cpus=() lost=()
  local servers=(nuvrpc nuvserve gsoap)
  for i in $(seq "$RUNS"); do
    for j in 0 1 2; do
      server=${servers[$(((i - 1 + j) % 3))]}
      case "$server" in
        nuvrpc) read -r rps p99 errors non2xx cpu timeouts <<<"$(wrk_run "$RPC_URL" "$WORK/request.rpc" "$RPC_PID")" ;;
        nuvserve)
          read -r rps p99 errors non2xx cpu timeouts <<<"$(wrk_run "$ECHO_URL" "$WORK/request.echo" "$NUV_PID")"
          ;;
        gsoap)
          read -r rps p99 errors non2xx cpu timeouts <<<"$(wrk_run "$GSOAP_URL" "$WORK/request.rpc" "$GSOAP_PID")"
          ;;
      esac
      printf 'serve run %d %-8s %s calls/s, p99 %s ms, %s us CPU per request, errors %s, non-2xx %s, time-outs %s, load %s\n' \
        "$i" "$server:" "$rps" "$p99" "$cpu" "$errors" "$non2xx" "$timeouts" "$(load1)"
      lost[$server]=$((${lost[$server]:-0} + timeouts))
      if [ "$errors" != 0 ] || [ "$non2xx" != 0 ]; then
        echo "$server: socket errors or answers other than 2xx under wrk; its output:"
        tail -n 20 "$WORK/wrk.log"
        exit 1
      fi
      rates[$server]+="$rps "; p99s[$server]+="$p99 "; cpus[$server]+="$cpu "
    done
  done
  echo "serve, median (min..max) of $RUNS runs:"
  for server in "${servers[@]}"; do
    # shellcheck disable=SC2086
    printf '  %-8s %s calls/s, p99 %s ms, CPU %s us/request, %s time-outs\n' "$server" "$(range ${rates[$server]})" \
      "$(range ${p99s[$server]})" "$(range ${cpus[$server]})" "${lost[$server]}"
  done
  echo "  nuvrpc/nuvserve (per run): calls/s $(ratio_range "${rates[nuvrpc]}" "${rates[nuvserve]}")" \
    "(target 0.5 or more), p99 $(ratio_range "${p99s[nuvrpc]}" "${p99s[nuvserve]}")," \
    "CPU per request $(ratio_range "${cpus[nuvrpc]}" "${cpus[nuvserve]}")"
  echo "  nuvrpc/gSOAP (per run): calls/s $(ratio_range "${rates[nuvrpc]}" "${rates[gsoap]}") (target 1.0 or more)," \
    "p99 $(ratio_range "${p99s[nuvrpc]}" "${p99s[gsoap]}") (target 2.0 or less)," \
    "CPU per request $(ratio_range "${cpus[nuvrpc]}" "${cpus[gsoap]}")"
}

# nuvrpc call's own rate ("COUNT calls in S s: R calls/s"), on the client CPUs.
call_section() {
  local i out rate series=""
  for i in $(seq "$RUNS"); do
    if ! out=$(taskset -c "$CLIENT_CPUS" "$NUVRPC" call --url "$RPC_URL" -n "$COUNT" -c 8 Add 1 2 2>&1); then
      echo "nuvrpc call failed: $out"
      exit 1
    fi
    rate=$(echo "$out" | sed -n 's/.*: \([0-9.]*\) calls\/s$/\1/p' | tail -n 1)
    echo "call run $i: $rate calls/s, load $(load1)"
    series+="$rate "
  done
  # shellcheck disable=SC2086
  echo "call, median (min..max) of $RUNS runs, $COUNT calls of Add 1 2 over 8 threads: $(range $series) calls/s"
}

# Where nuvrpc serve's time goes under wrk: 10 s of samples with their call stacks (DWARF: the
# release build keeps no frame pointers) while wrk posts the recorded call.
perf_section() {
  local load
  command -v perf >/dev/null || { echo "perf: not installed (linux-perf)"; exit 1; }
  MSG_BENCH_REQUEST=$WORK/request.rpc taskset -c "$CLIENT_CPUS" wrk -t2 -c50 -d13s \
    -s bench/msg/replay.lua "$RPC_URL" >"$WORK/perf-wrk.log" &
  load=$!
  sleep 1
  perf record -q -F 199 --call-graph dwarf,16384 -o "$WORK/perf.data" -p "$RPC_PID" -- sleep 10 2>/dev/null
  wait "$load"
  echo "perf, nuvrpc serve under wrk ($(sed -n 's/^Requests\/sec: *//p' "$WORK/perf-wrk.log") calls/s):"
  echo "  by library:"
  perf report -i "$WORK/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | sed -n 1,8p | sed 's/ *$//; s/^/  /'
  echo "  own time, the busiest 25 functions:"
  perf report -i "$WORK/perf.data" --no-children --sort symbol --stdio -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | sed -n 1,25p | sed 's/ *$//; s/^/  /'
  echo "  inclusive (with what they call), the busiest 40 functions of the process:"
  perf report -i "$WORK/perf.data" --children --sort symbol --stdio -g none 2>/dev/null |
    grep '\[\.\]' | grep -v '0x0000' | sed -n 1,40p | sed 's/ *$//; s/^/  /'
}

for section in "${SECTIONS[@]}"; do
  case "$section" in
    serve) serve_section ;;
    call) call_section ;;
    perf) perf_section ;;
    *)
      echo "unknown section $section (serve, call, perf)"
      exit 2
      ;;
  esac
done
