#!/bin/bash
# Messages of nuvmsg against plain HTTP of nuvserve on loopback. Both servers are confined to the
# same CPUs (SERVER_CPUS, default 6,7) and the load generators to two others (CLIENT_CPUS, default
# 4,5).
#   serve  wrk --latency, 2 threads, 50 kept-alive connections, 10 s, each replaying one recorded
#          message ("GET" with a 1 KiB body, "NUVMessageID" and a property, as nuvmsg send wrote
#          it) to `nuvmsg serve --keep-alive`, and the same bytes with the path /echo/ to nuvserve:
#          requests/s, 99th-percentile latency, the servers' CPU time per request (user and system,
#          from /proc/PID/stat before and after), ratios nuvmsg/nuvserve (target: 0.8 or more)
#   plain  the same as serve with the recorded message's body as written, not deflated: without
#          "Content-Encoding" and "contenttypenuvinternal", framed by "Content-Length" (the answers
#          then come back plain too), so that the figures show the servers and not zlib
#   send   `nuvmsg send -n COUNT -c 8 -d @FILE` (1 KiB) to nuvmsg serve, kept alive (--keep-alive)
#          and with its default close, against `nuvget -n COUNT -c 8 -d @FILE` to nuvserve's /echo/
#          (kept alive: nuvget has no way to close): messages or requests per second, ratios
# Both sections run RUNS times (default 3), alternating the servers, and print the median with the
# minimum and maximum (median min..max).
#   [RUNS=3] [COUNT=20000] bash bench/msg/run-msg-bench.sh [serve|plain|send]...   (default: all)
# Builds nuvmsg, nuvserve and nuvget in release (build/bench-msg, or KANUV_MSG_BENCH_BUILD);
# installs wrk when missing. Not part of CI: the figures depend on the machine and on whatever
# else runs on it.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/bench-common.sh
source bench/bench-common.sh
SECTIONS=("$@")
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(serve plain send)
RUNS=${RUNS:-3}
COUNT=${COUNT:-20000}
SERVER_CPUS=${SERVER_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
BUILD=${KANUV_MSG_BENCH_BUILD:-build/bench-msg}

missing=()
for p in wrk python3; do command -v "$p" >/dev/null || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON >/dev/null
cmake --build "$BUILD" -j "${KANUV_JOBS:-2}" --target nuvmsg nuvserve nuvget >/dev/null
NUVMSG=$PWD/$BUILD/examples/nuvmsg
NUVSERVE=$PWD/$BUILD/examples/nuvserve
NUVGET=$PWD/$BUILD/examples/nuvget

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
# 1 KiB that does not shrink under the library's compression of message bodies.
python3 -c 'import random, sys; random.seed(27); sys.stdout.buffer.write(random.randbytes(1024))' >"$WORK/body"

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

# The message server: one handler under its base path, answering with the body and properties.
start_server nuvmsg "$NUVMSG" serve --port 0 --base /bench --no-broker --keep-alive
MSG_PID=$SERVER_PID
MSG_PORT=$(echo "$SERVER_LINE" | sed -n 's|^nuvmsg serving http://localhost:\([0-9]*\)/bench .*|\1|p')
[ -n "$MSG_PORT" ] || { echo "nuvmsg serve said: $SERVER_LINE"; exit 1; }
start_server nuvserve "$NUVSERVE" --port 0
NUV_PID=$SERVER_PID
NUV_PORT=${SERVER_LINE#nuvserve listening on }
MSG_URL="http://127.0.0.1:$MSG_PORT/bench/"
ECHO_URL="http://127.0.0.1:$NUV_PORT/echo/"

# One message as nuvmsg send writes it, recorded by a one-shot listener; then the same bytes with
# the request target of each server, without "Connection" (the connection stays) and without
# "Expect: 100-continue" (wrk sends head and body at once and would count the interim answers).
python3 bench/msg/record_message.py "$WORK/recorded" >"$WORK/recorder.port" &
RECORDER=$!
PIDS+=("$RECORDER")
for _ in $(seq 200); do
  [ -s "$WORK/recorder.port" ] && break
  sleep 0.05
done
"$NUVMSG" send --keep-alive -d @"$WORK/body" -p X-Bench-Order=4711-blue \
  "http://127.0.0.1:$(cat "$WORK/recorder.port")/bench/" >/dev/null 2>&1 || true
wait "$RECORDER"
python3 - "$WORK/recorded" "$WORK" "$WORK/body" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
head, _, body = data.partition(b"\r\n\r\n")
lines = head.split(b"\r\n")
method, _, rest = lines[0].partition(b" ")
_, _, version = rest.partition(b" ")
assert method == b"GET" and body, lines[0]
fields = [l for l in lines[1:] if l.split(b":")[0].strip().lower() not in (b"connection", b"expect")]
names = [l.split(b":")[0].strip().lower() for l in fields]
assert b"nuvmessageid" in names and b"x-bench-order" in names, names
for name, target in (("msg", b"/bench/"), ("echo", b"/echo/")):
    request = b"\r\n".join([method + b" " + target + b" " + version] + fields) + b"\r\n\r\n" + body
    open(sys.argv[2] + "/request." + name, "wb").write(request)
    encoding = (b"content-encoding", b"contenttypenuvinternal", b"transfer-encoding")
    plain = [l for l in fields if l.split(b":")[0].strip().lower() not in encoding]
    written = open(sys.argv[3], "rb").read()
    request = b"\r\n".join([method + b" " + target + b" " + version] + plain +
                            [b"content-length: %d" % len(written)]) + b"\r\n\r\n" + written
    open(sys.argv[2] + "/plain." + name, "wb").write(request)
PY
echo "recorded message (head):"
sed -n '1,/^\r$/p' "$WORK/request.msg" | tr -d '\r' | sed 's/^/  /'

# Each server answers both forms twice on one connection with 200 and the body (deflated, as the
# recorded message announced it accepts, under "contenttypenuvinternal: gzip").
for pair in request.msg:$MSG_PORT request.echo:$NUV_PORT plain.msg:$MSG_PORT plain.echo:$NUV_PORT; do
  python3 - "$WORK/${pair%%:*}" "${pair#*:}" "$WORK/body" <<'PY'
import http.client, socket, sys, zlib
request = open(sys.argv[1], "rb").read()
body = open(sys.argv[3], "rb").read()
s = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10)
for _ in range(2):
    s.sendall(request)
    answer = http.client.HTTPResponse(s)
    answer.begin()
    data = answer.read()
    assert answer.status == 200, answer.status
    if (answer.getheader("contenttypenuvinternal") or "").lower() == "gzip":
        data = zlib.decompress(data)
    assert data == body, (answer.getheaders(), len(data))
PY
done


# wrk replaying a request file to a URL for 10 s, with the CPU time of the server pid given:
# "requests/s p99-ms errors non-2xx cpu-us-per-request".
wrk_run() {
  local url=$1 request=$2 pid=$3 out before after
  before=$(cpu_ticks "$pid")
  out=$(MSG_BENCH_REQUEST=$request taskset -c "$CLIENT_CPUS" wrk -t2 -c50 -d10s --latency \
    -s bench/msg/replay.lua "$url")
  after=$(cpu_ticks "$pid")
  echo "$out" >>"$WORK/wrk.log"
  echo "$out" | wrk_summary "$before" "$after"
}


# The 1-minute load average, printed with every run: the figures mean little on a busy machine.
load1() { cut -d' ' -f1 /proc/loadavg; }

# wrk against both servers with the request files "<form>.msg" and "<form>.echo".
serve_section() {
  local form=$1 label=$2 i rps p99 errors non2xx cpu first
  local msg_rps="" msg_p99="" msg_cpu="" nuv_rps="" nuv_p99="" nuv_cpu=""
  for i in $(seq "$RUNS"); do
    # Odd runs load nuvmsg first, even runs nuvserve.
    for first in msg nuv; do
      [ $((i % 2)) -eq 0 ] && first=$([ "$first" = msg ] && echo nuv || echo msg)
      if [ "$first" = msg ]; then
        read -r rps p99 errors non2xx cpu <<<"$(wrk_run "$MSG_URL" "$WORK/$form.msg" "$MSG_PID")"
        echo "$label run $i nuvmsg:   $rps req/s, p99 $p99 ms, $cpu us CPU per request, errors $errors," \
          "non-2xx $non2xx, load $(load1)"
        msg_rps+="$rps "; msg_p99+="$p99 "; msg_cpu+="$cpu "
      else
        read -r rps p99 errors non2xx cpu <<<"$(wrk_run "$ECHO_URL" "$WORK/$form.echo" "$NUV_PID")"
        echo "$label run $i nuvserve: $rps req/s, p99 $p99 ms, $cpu us CPU per request, errors $errors," \
          "non-2xx $non2xx, load $(load1)"
        nuv_rps+="$rps "; nuv_p99+="$p99 "; nuv_cpu+="$cpu "
      fi
    done
  done
  # shellcheck disable=SC2086
  echo "$label, median (min..max) of $RUNS runs: nuvmsg $(range $msg_rps) req/s, p99 $(range $msg_p99) ms," \
    "CPU $(range $msg_cpu) us/request; nuvserve $(range $nuv_rps) req/s, p99 $(range $nuv_p99) ms," \
    "CPU $(range $nuv_cpu) us/request; ratios nuvmsg/nuvserve (per run): req/s $(ratio_range "$msg_rps" "$nuv_rps")" \
    "(target 0.8 or more), p99 $(ratio_range "$msg_p99" "$nuv_p99"), CPU per request $(ratio_range "$msg_cpu" "$nuv_cpu")"
}

# Rate of one client run on the client CPUs, from the line it prints ("... msg/s" or "... req/s").
client_rate() {
  local out
  if ! out=$(taskset -c "$CLIENT_CPUS" "$@" 2>&1); then
    echo "failed: $* said: $out" >&2
    exit 1
  fi
  echo "$out" | sed -n 's/.*: \([0-9.]*\) \(msg\|req\)\/s$/\1/p' | tail -n 1
}

# Runs of nuvmsg send kept alive, nuvmsg send with its default close and nuvget (which keeps its
# connections and has no option to close them), the order rotating from run to run.
send_section() {
  local i j client rate
  local -A rates=()
  local clients=(msg-keep-alive msg-close get)
  for i in $(seq "$RUNS"); do
    for j in 0 1 2; do
      client=${clients[$(((i - 1 + j) % 3))]}
      case "$client" in
        msg-keep-alive) rate=$(client_rate "$NUVMSG" send --keep-alive -n "$COUNT" -c 8 -d @"$WORK/body" "$MSG_URL") ;;
        msg-close) rate=$(client_rate "$NUVMSG" send -n "$COUNT" -c 8 -d @"$WORK/body" "$MSG_URL") ;;
        get) rate=$(client_rate "$NUVGET" -o /dev/null -n "$COUNT" -c 8 -d @"$WORK/body" "$ECHO_URL") ;;
      esac
      echo "send run $i $client: $rate per second, load $(load1)"
      rates[$client]+="$rate "
    done
  done
  # shellcheck disable=SC2086
  echo "send, median (min..max) of $RUNS runs, $COUNT messages over 8 threads:" \
    "nuvmsg send --keep-alive $(range ${rates[msg-keep-alive]}) msg/s," \
    "nuvmsg send (close) $(range ${rates[msg-close]}) msg/s, nuvget (kept alive) $(range ${rates[get]}) req/s;" \
    "ratios to nuvget (per run): kept alive $(ratio_range "${rates[msg-keep-alive]}" "${rates[get]}")," \
    "close $(ratio_range "${rates[msg-close]}" "${rates[get]}")"
}

for section in "${SECTIONS[@]}"; do
  case "$section" in
    serve) serve_section request serve ;;
    plain) serve_section plain "plain (not deflated)" ;;
    send) send_section ;;
    *)
      echo "unknown section $section (serve, plain, send)"
      exit 2
      ;;
  esac
done
