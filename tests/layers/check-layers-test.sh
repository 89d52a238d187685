#!/bin/bash
# The layer check passes on this tree and fails, naming file, line and included file, on each
# kind of violation planted in a copy of it: a sub-folder using one above it, client and server
# using each other, a public header using a higher layer, a public header placed in no layer, a
# module using one above it (also by a header's old path kept in that module after the header moved
# down, or kept below for a header that moved up), and the platform using the library.
set -euo pipefail
SRC=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
CHECK="$SRC/scripts/check-layers.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

bash "$CHECK" "$SRC" >/dev/null || { echo "FAIL: the tree itself breaks the map"; bash "$CHECK" "$SRC"; exit 1; }

failures=0
# plant FILE LINE EXPECTED: adds LINE to FILE of a fresh copy; the check must fail with EXPECTED.
plant() {
    local file=$1 line=$2 expected=$3 out
    rm -rf "$WORK/tree"
    mkdir -p "$WORK/tree"
    (cd "$SRC" && cp -r --parents KaNuv* include platform "$WORK/tree/")
    if [ -f "$WORK/tree/$file" ]; then sed -i "1i $line" "$WORK/tree/$file"; else
        mkdir -p "$(dirname "$WORK/tree/$file")"
        echo "$line" >"$WORK/tree/$file"
    fi
    if out=$(bash "$CHECK" "$WORK/tree" 2>&1); then
        echo "FAIL: $file with $line passed"
        failures=$((failures + 1))
    elif ! grep -qF -- "$expected" <<<"$out"; then
        echo "FAIL: $file with $line: expected '$expected', got:"
        echo "$out"
        failures=$((failures + 1))
    else
        echo "ok: $expected"
    fi
}

# file | line planted at its top | what the check must say
while IFS='|' read -r file line expected; do
    plant "$file" "$line" "$expected"
done <<'CASES'
KaNuvHttp/message/MD5.cpp|#include "KaNuvHttp/client/HttpClientImpl.h"|KaNuvHttp/message/MD5.cpp:1: includes "KaNuvHttp/client/HttpClientImpl.h": KaNuvHttp/message may not use KaNuvHttp/client
KaNuvHttp/address/IPCache.cpp|#include "KaNuvHttp/HttpServer.h"|KaNuvHttp/address/IPCache.cpp:1: includes "KaNuvHttp/HttpServer.h": KaNuvHttp/address may not use KaNuvHttp/server
KaNuvHttp/client/HttpClient.cpp|#include "KaNuvHttp/server/HttpServerConnectionImpl.h"|KaNuvHttp/client/HttpClient.cpp:1: includes "KaNuvHttp/server/HttpServerConnectionImpl.h": KaNuvHttp/client may not use KaNuvHttp/server
KaNuvHttp/server/HttpServer.cpp|#include "KaNuvHttp/HttpClient.h"|KaNuvHttp/server/HttpServer.cpp:1: includes "KaNuvHttp/HttpClient.h": KaNuvHttp/server may not use KaNuvHttp/client
include/KaNuvHttp/HttpHeader.h|#include "KaNuvHttp/Dispatcher.h"|include/KaNuvHttp/HttpHeader.h:1: includes "KaNuvHttp/Dispatcher.h": KaNuvHttp/message may not use KaNuvHttp/dispatcher
include/KaNuvHttp/Unplaced.h|#pragma once|include/KaNuvHttp/Unplaced.h: public header placed in no layer
KaNuvHttp/Stray.cpp|#include "KaNuvCore/Object.h"|KaNuvHttp/Stray.cpp: not in a KaNuvHttp sub-folder of the map
KaNuvCore/Object.cpp|#include "KaNuvHttp/HttpHeader.h"|KaNuvCore/Object.cpp:1: includes "KaNuvHttp/HttpHeader.h": KaNuvCore may not use KaNuvHttp
KaNuvHttp/server/HttpServer.cpp|#include "KaNuvCb/CBPort.h"|KaNuvHttp/server/HttpServer.cpp:1: includes "KaNuvCb/CBPort.h": KaNuvHttp/server may not use KaNuvCb
KaNuvHttp/client/HttpClientImpl.cpp|#include "KaNuvCb/KaNuvCb.h"|KaNuvHttp/client/HttpClientImpl.cpp:1: includes "KaNuvCb/KaNuvCb.h": KaNuvHttp/client may not use KaNuvCb
KaNuvHttp/dispatcher/Dispatcher.cpp|#include "KaNuvHttp/LLBClient.h"|KaNuvHttp/dispatcher/Dispatcher.cpp:1: includes "KaNuvHttp/LLBClient.h": KaNuvHttp/dispatcher may not use KaNuvCb
KaNuvCb/CBLocate.cpp|#include "KaNuvSoap/SOAPEnvelope.h"|KaNuvCb/CBLocate.cpp:1: includes "KaNuvSoap/SOAPEnvelope.h": KaNuvCb may not use KaNuvSoap
platform/KaPax/KaPaxIo/InputStream_t.cpp|#include "KaNuvCore/Object.h"|platform/KaPax/KaPaxIo/InputStream_t.cpp:1:#include "KaNuvCore/Object.h": the platform includes the library
CASES

if [ $failures -ne 0 ]; then
    echo "$failures planted violations were not reported as expected"
    exit 1
fi
echo "every planted violation was reported"
