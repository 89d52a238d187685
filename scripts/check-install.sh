#!/bin/bash
# Builds the library alone (release, no sanitizers), installs it into a scratch prefix and builds the
# consumer of tests/install/ against it twice: through find_package(KaNuv) (with the self-compile of
# every installed header) and through pkg-config with a plain g++ line; runs the consumer both times.
# A node and a proxy in one process take a reverse channel on loopback through the client handle only.
# The client engine's exported operations (its pool, its connections, the raw request head) run against
# a keep-alive server on loopback, built both ways. The exported classes with headers of their own are
# built both ways with no -std option, so the level the package carries is the one they get, and run.
# So are the published forms of the exported operations: a build that fails names the operation whose
# parameter list or result left its form.
# The README's first server and first client are built both ways too (the README must hold them as they
# are in tests/install/), and the client fetches a page from the server over loopback. The recipes of
# docs/recipes.md (held there as they are in tests/install/recipes/) are built and run against their peers
# (the reverse-channel node against nuvrc proxy, the connect bound against a port that never answers).
# KANUV_JOBS bounds the parallel build jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
ROOT=$(pwd)
BUILD=${KANUV_INSTALL_CHECK_BUILD:-build/install-check}
JOBS=${KANUV_JOBS:-$(nproc)}

# The README's copy of tests/install/NAME.cpp: the cpp block after the heading.
readme_program() {
  awk -v heading="$1" '$0 == heading { found = 1; next }
    found && /^```cpp$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' README.md
}
echo "== the README's first programs match tests/install/"
for pair in "first_server:## First server" "first_client:## First client"; do
  name=${pair%%:*}
  diff -u <(readme_program "${pair#*:}") "tests/install/$name.cpp" || {
    echo "README.md's section \"${pair#*:}\" differs from tests/install/$name.cpp"
    exit 1
  }
done

echo "== docs/recipes.md holds tests/install/recipes/ as they are"
python3 - <<'PYEOF'
import glob, os, sys
page = open('docs/recipes.md', encoding='utf-8').read()
bad = 0
languages = {'.cpp': 'cpp', '.py': 'python', '.wsdl': 'xml'}
for path in sorted(p for p in glob.glob('tests/install/recipes/*') if os.path.splitext(p)[1] in languages):
    marker = f'`{path}`:\n\n```{languages[os.path.splitext(path)[1]]}\n'
    at = page.find(marker)
    shown = page[at + len(marker):page.find('\n```', at + len(marker))] if at >= 0 else None
    if shown != open(path, encoding='utf-8').read().rstrip('\n'):
        print(f'docs/recipes.md does not hold {path} as it is')
        bad += 1
sys.exit(1 if bad else 0)
PYEOF

# Waits up to 30 s (or until process PID ends) for a line of LOG that the sed expression EXPRESSION
# matches; prints what it extracts.
first_match() {
  local log=$1 pid=$2 expression=$3 found=""
  for _ in $(seq 1 300); do
    found=$(sed -n "$expression" "$log" | head -n 1)
    [ -n "$found" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  printf '%s' "$found"
}

# Waits up to 30 s for "listening on PORT" in LOG of process PID; prints the port.
listening_port() { first_match "$1" "$2" 's/^listening on \([0-9][0-9]*\)$/\1/p'; }

# Starts the first server on a free loopback port, has the first client fetch /hello/ from it and
# stops the server through its standard input; every wait is bounded.
run_first_programs() {
  local dir=$1 log=$SCRATCH/first_server.log fifo=$SCRATCH/first_server.in port="" out
  rm -f "$fifo" && mkfifo "$fifo"
  "$dir/first_server" 0 <"$fifo" >"$log" 2>&1 &
  local pid=$!
  exec 3>"$fifo"
  port=$(listening_port "$log" "$pid")
  if [ -z "$port" ]; then
    echo "first_server did not start:"; cat "$log"; kill "$pid" 2>/dev/null || true; exec 3>&-; return 1
  fi
  out=$(timeout 60 "$dir/first_client" "http://127.0.0.1:$port/hello/") || {
    echo "first_client failed: $out"; kill "$pid" 2>/dev/null || true; exec 3>&-; return 1
  }
  echo "$out" | sed 's/^/   /'
  [ "$out" = "$(printf '200 OK\nHello from KaNuv')" ] || { echo "unexpected answer"; exec 3>&-; return 1; }
  echo >&3
  exec 3>&-
  timeout 30 tail --pid="$pid" -f /dev/null || { echo "first_server did not stop"; kill "$pid"; return 1; }
  wait "$pid" || { echo "first_server failed:"; cat "$log"; return 1; }
}

# Runs the recipes of docs/recipes.md against their peers on loopback: the handler server (on
# 127.0.0.2, so that the proxy is used for it), tinyproxy with Basic authentication, the HTTPS server
# with throw-away certificates. Each server stops through its standard input; every wait is bounded.
run_recipes() {
  local dir=$1 work=$SCRATCH/recipes-run port tls proxy out
  mkdir -p "$work/home"
  export KANUV_HOME=$work/home
  mkfifo "$work/handler.in" "$work/https.in"
  "$dir/handler_server" 0 127.0.0.2 <"$work/handler.in" >"$work/handler.log" 2>&1 &
  local handler=$!
  exec 4>"$work/handler.in"
  port=$(listening_port "$work/handler.log" "$handler")
  [ -n "$port" ] || { echo "handler_server did not start:"; cat "$work/handler.log"; return 1; }
  out=$(timeout 60 "$dir/post" "http://127.0.0.2:$port/echo/" "recipe body")
  echo "$out" | sed 's/^/   post: /'
  [ "$out" = "$(printf '200 OK\nX-Note: from the post recipe\nrecipe body')" ] || { echo "post: unexpected"; return 1; }
  local rc=0
  out=$(timeout 60 "$dir/timeouts" "http://127.0.0.2:$port/slow/" 1) || rc=$?
  echo "   timeouts: $out (exit $rc)"
  [ "$rc" = 3 ] || { echo "timeouts: expected exit 3"; return 1; }
  # A listener whose accept queue is full: the system drops every further SYN, so a connect never finishes
  # and only the connect time-out the recipe sets (2 s) ends it.
  python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
held = []
for _ in range(8):
    c = socket.socket(); c.setblocking(False); c.connect_ex(s.getsockname()); held.append(c)
time.sleep(0.5)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1])); __import__("os").rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(120)' "$work/full.port" &
  local full=$!
  for _ in $(seq 1 100); do [ -s "$work/full.port" ] && break; sleep 0.1; done
  local started=$SECONDS
  rc=0
  out=$(timeout 60 "$dir/timeouts" "http://127.0.0.1:$(cat "$work/full.port")/" 5 2) || rc=$?
  local took=$((SECONDS - started))
  kill "$full" 2>/dev/null; wait "$full" 2>/dev/null || true
  rm -f "$work/full.port"
  echo "   timeouts, a port that never answers: $out (exit $rc after ${took} s)"
  [ "$rc" = 4 ] || { echo "timeouts: expected exit 4 (connect time-out)"; return 1; }
  [ "$took" -ge 1 ] && [ "$took" -le 10 ] || { echo "timeouts: the connect took ${took} s, bound 2 s"; return 1; }
  out=$(timeout 60 "$dir/snf_restart" "$work/buffer" send "http://127.0.0.2:$port/echo/" stored) &&
    out=$(timeout 90 "$dir/snf_restart" "$work/buffer" deliver) || { echo "snf_restart failed: $out"; return 1; }
  echo "$out" | sed 's/^/   snf_restart: /'
  proxy=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogFile "%s"\nBasicAuth ann s3cret\nConnectPort %s\nAllow 127.0.0.1\n' \
    "$proxy" "$work/tinyproxy.log" "$port" >"$work/tinyproxy.conf"
  tinyproxy -d -c "$work/tinyproxy.conf" &
  local tinyproxy=$!
  for _ in $(seq 1 100); do (echo >"/dev/tcp/127.0.0.1/$proxy") 2>/dev/null && break; sleep 0.1; done
  out=$(timeout 60 "$dir/proxy_client" "127.0.0.1:$proxy" ann s3cret basic "http://127.0.0.2:$port/echo/") || {
    echo "proxy_client failed: $out"; kill "$tinyproxy"; return 1
  }
  echo "   proxy_client: $(echo "$out" | head -1) through tinyproxy"
  kill "$tinyproxy"; wait "$tinyproxy" 2>/dev/null || true
  echo >&4; exec 4>&-
  timeout 30 tail --pid="$handler" -f /dev/null || { echo "handler_server did not stop"; kill "$handler"; return 1; }

  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=recipe CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  for id in server client; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=recipe-$id" -keyout "$work/$id.key" -out "$work/$id.csr" 2>/dev/null
    printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=IP:127.0.0.1\n' \
      >"$work/$id.ext"
    openssl x509 -req -in "$work/$id.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
      -extfile "$work/$id.ext" -out "$work/$id.pem" 2>/dev/null
  done
  # A certificate file that cannot be read: the recipe asks the server made with it and ends with nuv-972
  # instead of listening on a port that would refuse every TLS client.
  rc=0
  out=$(timeout 60 "$dir/https_server" 0 "$work/missing.pem" "$work/server.key" "$work/ca.pem" </dev/null 2>&1) || rc=$?
  echo "   https_server, a certificate file that is missing: exit $rc, $(echo "$out" | grep -c 'nuv-972') nuv-972"
  [ "$rc" = 1 ] && [[ "$out" == *"https_server: nuv-972: "*"missing.pem"* ]] && [[ "$out" != *"listening on"* ]] || {
    echo "https_server: expected exit 1 with nuv-972 for the missing certificate file:"; echo "$out"; return 1
  }
  "$dir/https_server" 0 "$work/server.pem" "$work/server.key" "$work/ca.pem" require <"$work/https.in" \
    >"$work/https.log" 2>&1 &
  local https=$!
  exec 4>"$work/https.in"
  tls=$(listening_port "$work/https.log" "$https")
  [ -n "$tls" ] || { echo "https_server did not start:"; cat "$work/https.log"; return 1; }
  out=$(timeout 60 "$dir/client_certificate" "https://127.0.0.1:$tls/hello/" "$work/ca.pem" "$work/client.pem" \
    "$work/client.key")
  echo "$out" | sed 's/^/   client_certificate: /'
  [ "$out" = "$(printf '200 OK (server recipe-server)\nHello over TLS, recipe-client')" ] || {
    echo "client_certificate: unexpected"; return 1
  }
  if curl -s --max-time 30 --cacert "$work/ca.pem" "https://127.0.0.1:$tls/hello/" >/dev/null; then
    echo "https_server served a client without a certificate"; return 1
  fi
  echo >&4; exec 4>&-
  timeout 30 tail --pid="$https" -f /dev/null || { echo "https_server did not stop"; kill "$https"; return 1; }
  run_rc_node "$dir" "$work" || return 1
  run_messenger_rpc "$dir" "$work" || return 1
  unset KANUV_HOME
}

# The messenger recipe answers the sender recipe and curl; the RPC server recipe answers python's zeep
# through the WSDL the recipes ship. Each server stops through its standard input; every wait is bounded.
run_messenger_rpc() {
  local dir=$1 work=$2 port out server
  rm -f "$work/messenger.in" "$work/rpc.in" && mkfifo "$work/messenger.in" "$work/rpc.in"
  "$dir/messenger" <"$work/messenger.in" >"$work/messenger.log" 2>&1 &
  server=$!
  exec 4>"$work/messenger.in"
  port=$(listening_port "$work/messenger.log" "$server")
  [ -n "$port" ] || { echo "messenger did not start:"; cat "$work/messenger.log"; return 1; }
  out=$(timeout 60 "$dir/msg_send" "http://127.0.0.1:$port/recipe/upper/a/b" hello)
  echo "   msg_send to upper/a/b: $(echo $out)"
  [ "$out" = "$(printf 'OK\nHELLO')" ] || { echo "msg_send: unexpected"; return 1; }
  out=$(timeout 60 "$dir/msg_send" "http://127.0.0.1:$port/recipe/count" hello)
  echo "   msg_send to count: $(echo $out)"
  [ "$out" = "$(printf 'OK\nBytes: 5\n5')" ] || { echo "msg_send: unexpected"; return 1; }
  out=$(curl -sS -m 30 --data-binary hello "http://127.0.0.1:$port/recipe/upper/")
  echo "   curl to upper: $out"
  [ "$out" = HELLO ] || { echo "messenger: unexpected answer to curl"; return 1; }
  echo >&4; exec 4>&-
  timeout 30 tail --pid="$server" -f /dev/null || { echo "messenger did not stop"; kill "$server"; return 1; }

  "$dir/rpc_server" <"$work/rpc.in" >"$work/rpc.log" 2>&1 &
  server=$!
  exec 4>"$work/rpc.in"
  port=$(listening_port "$work/rpc.log" "$server")
  [ -n "$port" ] || { echo "rpc_server did not start:"; cat "$work/rpc.log"; return 1; }
  # Debian's python3-zeep belongs to the system's python.
  out=$(timeout 60 /usr/bin/python3 "$ROOT/tests/install/recipes/rpc_add_call.py" \
    "$ROOT/tests/install/recipes/rpc_add.wsdl" "http://127.0.0.1:$port/calc/" 2>&1) || true
  echo "$out" | sed 's/^/   zeep: /'
  [ "$out" = "$(printf '5\nSOAP-ENV:Client An invalid argument was detected by the RPC server.')" ] || {
    echo "rpc_server: unexpected answer to zeep"; return 1
  }
  echo >&4; exec 4>&-
  timeout 30 tail --pid="$server" -f /dev/null || { echo "rpc_server did not stop"; kill "$server"; return 1; }
}

# The node recipe on 127.0.0.2 opens its administration channel to `nuvrc proxy` (TLS, on loopback, with the
# recipes' certificates: the proxy's core ID is "recipe-server"); a client of the proxy reaches the recipe's
# "/hello/" through a CONNECT tunnel. Both stop; every wait is bounded.
run_rc_node() {
  local dir=$1 work=$2 proxy port node key out=""
  rm -f "$work/rc_node.in" && mkfifo "$work/rc_node.in"
  "$NUVRC" proxy --port 0 --bind 127.0.0.1 --tls "$work/server.pem" "$work/server.key" --cacert "$work/ca.pem" \
    >"$work/rcproxy.log" 2>&1 &
  proxy=$!
  port=$(first_match "$work/rcproxy.log" "$proxy" 's/^nuvrc proxy listening on \([0-9][0-9]*\)$/\1/p')
  [ -n "$port" ] || { echo "nuvrc proxy did not start:"; cat "$work/rcproxy.log"; kill "$proxy"; return 1; }
  "$dir/rc_node" "127.0.0.1:$port,recipe-server" "$work/client.pem" "$work/client.key" "$work/ca.pem" 127.0.0.2 \
    <"$work/rc_node.in" >"$work/rc_node.log" 2>&1 &
  node=$!
  exec 5>"$work/rc_node.in"
  key=$(first_match "$work/rc_node.log" "$node" 's/^node \(127\.0\.0\.2:[0-9][0-9]*\) serving, .*$/\1/p')
  if [ -n "$key" ]; then
    # The tunnel completes once the node's administration channel has reached the proxy.
    for _ in $(seq 1 60); do
      out=$(curl -sS -f -p -x "http://127.0.0.1:$port" -m 10 "http://$key/hello/" 2>"$work/rc_curl.err") && break
      out=""
      sleep 0.5
    done
  fi
  echo >&5; exec 5>&-
  timeout 30 tail --pid="$node" -f /dev/null || kill "$node" 2>/dev/null
  kill "$proxy" 2>/dev/null; wait "$proxy" 2>/dev/null || true
  echo "   rc_node: ${out:-nothing} through nuvrc proxy's tunnel to $key"
  [ "$out" = "Hello from behind the firewall" ] || {
    echo "rc_node: no answer through the proxy:"; cat "$work/rc_node.log" "$work/rcproxy.log" "$work/rc_curl.err" 2>/dev/null
    return 1
  }
}

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/kanuv-install.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
PREFIX=$SCRATCH/prefix

echo "== library (Release) in $BUILD"
# nuvrc too: the reverse-channel node recipe opens its channel to a real proxy.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_SANITIZE=OFF \
      -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=ON -DKANUV_BENCH=OFF -DKANUV_FUZZ=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target kanuv nuvrc
NUVRC=$ROOT/$BUILD/examples/nuvrc
echo "== install into $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >"$SCRATCH/install.log"
echo "   $(grep -c '^-- Installing' "$SCRATCH/install.log") files installed"

echo "== consumer through find_package(KaNuv), with the header self-compile"
cmake -S tests/install -B "$SCRATCH/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$PREFIX" >"$SCRATCH/consumer-configure.log" || {
  cat "$SCRATCH/consumer-configure.log"
  exit 1
}
grep "Self-compile check" "$SCRATCH/consumer-configure.log"
cmake --build "$SCRATCH/consumer" -j "$JOBS"
"$SCRATCH/consumer/kanuv_consumer"
echo "== reverse channel between two clients (find_package)"
timeout 120 "$SCRATCH/consumer/reverse_channel"
echo "== exported operations of the client engine (find_package)"
timeout 120 "$SCRATCH/consumer/exported_operations"
echo "== exported classes, built at the compiler's default language level (find_package)"
timeout 120 "$SCRATCH/consumer/exported_classes"
echo "== published forms of the exported operations, at the compiler's default language level (find_package)"
"$SCRATCH/consumer/exported_forms"
echo "== first client and first server (find_package)"
run_first_programs "$SCRATCH/consumer"
echo "== the recipes (find_package)"
run_recipes "$SCRATCH/consumer/recipes"

echo "== consumer through pkg-config"
LIBDIR=$(PKG_CONFIG_PATH= find "$PREFIX" -name kanuv.pc -printf '%h\n' | head -1)
[ -n "$LIBDIR" ] || { echo "kanuv.pc not installed"; exit 1; }
export PKG_CONFIG_PATH=$LIBDIR${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
echo "   cflags: $(pkg-config --cflags kanuv)"
echo "   libs:   $(pkg-config --libs kanuv)"
(cd "$ROOT/tests/install" &&
  g++ -std=c++20 main.cpp $(pkg-config --cflags --libs kanuv) -o "$SCRATCH/kanuv_consumer_pc")
LD_LIBRARY_PATH=$(pkg-config --variable=libdir kanuv)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  "$SCRATCH/kanuv_consumer_pc" "$(pkg-config --modversion kanuv)"
echo "== exported operations of the client engine (pkg-config)"
(cd "$ROOT/tests/install" &&
  g++ -std=c++20 -Wall -Wextra -Werror exported_operations.cpp $(pkg-config --cflags --libs kanuv) \
    -Wl,-rpath,"$(pkg-config --variable=libdir kanuv)" -o "$SCRATCH/exported_operations_pc")
timeout 120 "$SCRATCH/exported_operations_pc"
echo "== exported classes, built at the compiler's default language level (pkg-config)"
(cd "$ROOT/tests/install" &&
  g++ -Wall -Wextra -Werror exported_classes.cpp $(pkg-config --cflags --libs kanuv) \
    -Wl,-rpath,"$(pkg-config --variable=libdir kanuv)" -o "$SCRATCH/exported_classes_pc")
timeout 120 "$SCRATCH/exported_classes_pc"
echo "== published forms of the exported operations, at the compiler's default language level (pkg-config)"
(cd "$ROOT/tests/install" &&
  g++ -Wall -Wextra -Werror exported_forms.cpp $(pkg-config --cflags --libs kanuv) \
    -Wl,-rpath,"$(pkg-config --variable=libdir kanuv)" -o "$SCRATCH/exported_forms_pc")
"$SCRATCH/exported_forms_pc"
echo "== first client and first server (pkg-config)"
mkdir -p "$SCRATCH/pc"
for name in first_server first_client; do
  (cd "$ROOT/tests/install" &&
    g++ -std=c++20 -Wall -Wextra -Werror $name.cpp $(pkg-config --cflags --libs kanuv) \
      -Wl,-rpath,"$(pkg-config --variable=libdir kanuv)" -o "$SCRATCH/pc/$name")
done
run_first_programs "$SCRATCH/pc"
echo "== the recipes (pkg-config)"
mkdir -p "$SCRATCH/pc/recipes"
PC_FLAGS="$(pkg-config --cflags --libs kanuv) -Wl,-rpath,$(pkg-config --variable=libdir kanuv)"
export PC_FLAGS OUT=$SCRATCH/pc/recipes
# shellcheck disable=SC2016
printf '%s\n' "$ROOT"/tests/install/recipes/*.cpp |
  xargs -P "$JOBS" -I{} sh -c 'g++ -Wall -Wextra -Werror "$1" $PC_FLAGS -o "$OUT/$(basename "$1" .cpp)"' _ {}
mkdir -p "$SCRATCH/pc-run/home"
export KANUV_HOME=$SCRATCH/pc-run/home
run_messenger_rpc "$SCRATCH/pc/recipes" "$SCRATCH/pc-run"
unset KANUV_HOME
echo "install check passed"
