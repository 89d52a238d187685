#!/bin/bash
# A reverse-channel tunnel end to end with the nuvrc example, after the release build
# (bash scripts/run-example.sh makes it): a throw-away CA, proxy and node certificate made with
# openssl in a temporary directory, `nuvrc proxy --tls` on a free loopback port, `nuvrc node --tls`
# on 127.0.0.2 whose administration channel goes to that proxy, then curl fetches the node's ping
# page through a CONNECT tunnel of the proxy; both stop with SIGTERM and the directory goes.
# Data channels travel over TLS only: a pair started with --http takes the node's administration
# channel but refuses every CONNECT (503).
#   bash scripts/try-nuvrc.sh     (KANUV_RELEASE_BUILD names another build directory)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KANUV_RELEASE_BUILD:-build/release}
NUVRC="$BUILD/examples/nuvrc"
if [ ! -x "$NUVRC" ]; then
  echo "$NUVRC is not built: run bash scripts/run-example.sh first" >&2
  exit 2
fi
for tool in openssl curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (bash scripts/install-deps.sh installs it)" >&2; exit 2; }
done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/home"
export KANUV_HOME="$WORK/home"

# The CA, and a certificate for each side whose common name is its core ID.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=nuvrc try CA" -keyout "$WORK/ca.key" \
  -out "$WORK/ca.pem" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
for id in proxy-core node-a; do
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$id" -keyout "$WORK/$id.key" -out "$WORK/$id.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n%s\n' \
    'extendedKeyUsage=serverAuth,clientAuth' >"$WORK/$id.ext"
  openssl x509 -req -in "$WORK/$id.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 1 \
    -extfile "$WORK/$id.ext" -out "$WORK/$id.pem" 2>/dev/null
done

# Waits up to 10 s for a line of FILE that matches the sed expression; prints what it extracts.
first_match() {
  local file=$1 expression=$2 pid=$3 found=""
  for _ in $(seq 100); do
    found=$(sed -n "$expression" "$file" | head -n 1)
    [ -n "$found" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s' "$found"
}

# Ends the script when a program did not print its start line.
started_or_exit() {
  local program=$1 value=$2 errors=$3
  [ -n "$value" ] && return 0
  echo "$program did not start:" >&2
  cat "$errors" >&2
  exit 1
}

"$NUVRC" proxy --port 0 --bind 127.0.0.1 --tls "$WORK/proxy-core.pem" "$WORK/proxy-core.key" --cacert "$WORK/ca.pem" \
  >"$WORK/proxy.out" 2>"$WORK/proxy.err" &
PIDS+=($!)
PROXY_PORT=$(first_match "$WORK/proxy.out" 's/^nuvrc proxy listening on \([0-9]*\)$/\1/p' "${PIDS[0]}")
started_or_exit "nuvrc proxy" "$PROXY_PORT" "$WORK/proxy.err"
echo "nuvrc proxy listening on $PROXY_PORT"

# The node listens on 127.0.0.2: a node bound to 127.0.0.1 or localhost opens no reverse channels.
"$NUVRC" node --port 0 --bind 127.0.0.2 --proxy "127.0.0.1:$PROXY_PORT,proxy-core" \
  --tls "$WORK/node-a.pem" "$WORK/node-a.key" --cacert "$WORK/ca.pem" >"$WORK/node.out" 2>"$WORK/node.err" &
PIDS+=($!)
NODE_KEY=$(first_match "$WORK/node.out" 's/^nuvrc node \(.*\) serving on [0-9]*$/\1/p' "${PIDS[1]}")
started_or_exit "nuvrc node" "$NODE_KEY" "$WORK/node.err"
echo "nuvrc node $NODE_KEY started"

# The tunnel completes once the node's administration channel has reached the proxy: a few tries.
echo "curl -p -x http://127.0.0.1:$PROXY_PORT http://$NODE_KEY/Brantholm/Kavelin/NUV/ping"
for try in $(seq 20); do
  if curl -sS -f -p -x "http://127.0.0.1:$PROXY_PORT" -m 10 "http://$NODE_KEY/Brantholm/Kavelin/NUV/ping" \
    -o "$WORK/ping.out" 2>"$WORK/curl.err"; then
    cat "$WORK/ping.out"
    echo
    echo "the node's ping page came through the proxy's tunnel (try $try)"
    exit 0
  fi
  sleep 0.5
done
echo "no tunnel completed:" >&2
cat "$WORK/curl.err" "$WORK/proxy.out" "$WORK/node.out" >&2
exit 1
