#!/bin/bash
# Installs the Debian packages the build and the tests need, only when one is missing.
set -euo pipefail
PKGS=(g++ cmake ninja-build pkg-config ccache libssl-dev zlib1g-dev libexpat1-dev
      libgtest-dev libgmock-dev libbenchmark-dev openssl curl python3 clang-format nginx)
missing=()
# The header-reader benchmark compares against http_parser; nothing else links it.
PKGS+=(libhttp-parser-dev)
# The store-and-forward benchmark compares against SQLite.
PKGS+=(libsqlite3-dev)
# The client's proxy tests tunnel through tinyproxy; its Digest tests meet Apache httpd's mod_auth_digest.
PKGS+=(tinyproxy apache2)
# The SOAP number tests build a locale with a decimal comma from its source.
PKGS+=(locales)
# The RPC example's tests call it from another SOAP stack, zeep, given a WSDL.
PKGS+=(python3-zeep)
# The example server's load test, the server benchmark and the dispatcher's stalled-client tests use wrk.
PKGS+=(wrk)
# The relay benchmark compares the reverse-channel relay with socat.
PKGS+=(socat)
# As root the reverse-channel firewall test puts the node, the proxy and the client into network
# namespaces of their own (ip, sysctl) and has the node's drop every inbound connection (nft).
PKGS+=(iproute2 procps nftables)
# The fuzz build (scripts/run-fuzz.sh, run by CI) is clang's: its compiler and the runtimes of
# libFuzzer and the sanitizers.
PKGS+=(clang libclang-rt-14-dev)
# The information pages' screenshot script opens the status page in headless Chromium.
PKGS+=(chromium)
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
