#!/bin/bash
# Fails when an #include of the library's sources or public headers points up the module map of
# docs/architecture.md ("Modules"): a module uses only the modules below it, and inside
# KaNuvHttp/ a sub-folder uses only the sub-folders below it. Prints file:line and the included
# file for every such include. `scripts/check-layers.sh DIR` checks the tree at DIR instead of
# this one (the layer test plants violations in a copy).
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$ROOT"

# The modules, lowest first; a module may include the ones before it.
MODULES=(KaNuvCore KaNuvHttp KaNuvCb KaNuvMsg KaNuvSoap KaNuvRpc KaNuvSnf KaNuvRc KaNuvFx)
# KaNuvHttp's sub-folders and their rank; a sub-folder may include lower ranks. client and
# server share a rank and include nothing of each other.
declare -A RANK=([common]=0 [message]=1 [address]=2 [client]=3 [server]=3 [dispatcher]=4)
# Seams: includes that point up the map on purpose, "including-file-name:included-header-name".
# None today: what the HTTP layer needs of the modules above it either moved down (the broker port
# table, the retry status) or is reached through interfaces of its own that the module above
# registers when the library loads (broker registration; the reverse channels' relay pairs,
# establishers and server settings). A new entry needs a comment saying why no interface serves.
SEAMS=(
)
# Public headers of KaNuvHttp without a source of their own name (Name.cpp or NameImpl.cpp): their
# sub-folder, or the module above for a header left at its old path that only includes the one it
# moved to up there (its users must be above it too).
declare -A PLACE=(
    [HttpTableValue]=message [MimeHeaderReaderImpl]=message [MimeHeaderWriterImpl]=message
    [HttpProxyInformation]=client [UriResolver]=client [RcOptions]=client
    [ClientHandler]=dispatcher [URIHandler]=dispatcher [DisGeneralSocketHandler]=dispatcher
    [DisInfoModule]=dispatcher [DispatcherImpl]=dispatcher [CBProcessStatus]=dispatcher
    [RACEstablisher]=dispatcher [LLBClient]=KaNuvCb [LLBServer]=KaNuvCb
)

declare -A MODRANK
for i in "${!MODULES[@]}"; do MODRANK[${MODULES[$i]}]=$i; done

# Sub-folder of every KaNuvHttp source, by its name.
declare -A SOURCE
while IFS= read -r f; do
    rest=${f#KaNuvHttp/}
    n=${f##*/}
    SOURCE[${n%.cpp}]=${rest%%/*}
done < <(find KaNuvHttp -mindepth 2 -name '*.cpp')

# Layer of a public KaNuvHttp header ("KaNuvHttp/sub", or a module above), or "" when it cannot
# be placed.
declare -A PUBLIC
for h in include/KaNuvHttp/*.h; do
    n=${h##*/}
    n=${n%.h}
    p=${PLACE[$n]:-}
    [ -z "$p" ] && p=${SOURCE[$n]:-${SOURCE[${n}Impl]:-${SOURCE[${n%Impl}]:-}}}
    # The HTTP exception classes belong to the message layer.
    if [ -z "$p" ] && [[ $n == *Exception* ]]; then p=message; fi
    if [ -n "$p" ] && [[ $p != KaNuv* ]]; then p="KaNuvHttp/$p"; fi
    PUBLIC[$n]=$p
done

fail=0
report() {
    echo "$1:$2: includes \"$3\": $4"
    fail=1
}

# Sets TO to the layer of an included path ("module" or "module/sub"), "" outside the library,
# "?" for a public KaNuvHttp header in no layer.
layer_of_included() {
    local inc=$1 rest n
    TO=""
    case $inc in
        KaNuvHttp/*/*.h)
            rest=${inc#KaNuvHttp/}
            TO="KaNuvHttp/${rest%%/*}"
            ;;
        KaNuvHttp/*.h)
            n=${inc#KaNuvHttp/}
            n=${n%.h}
            if [ -n "${PUBLIC[$n]:-}" ]; then TO=${PUBLIC[$n]}; else TO="?"; fi
            ;;
        KaNuv*/*) TO=${inc%%/*} ;;
    esac
}

# allowed FROM TO: FROM and TO are layers ("KaNuvHttp/client", "KaNuvCore").
allowed() {
    local from=$1 to=$2 fm=${1%%/*} tm=${2%%/*}
    [ "${MODRANK[$tm]:-99}" -lt "${MODRANK[$fm]}" ] && return 0
    [ "$fm" != "$tm" ] && return 1
    [ "$fm" != KaNuvHttp ] && return 0
    local fs=${from#*/} ts=${to#*/}
    [ "$fs" = "$ts" ] && return 0
    [ "${RANK[$ts]}" -lt "${RANK[$fs]}" ]
}

# check_include FILE LINE INCLUDED FROM
check_include() {
    local file=$1 lineno=$2 inc=$3 from=$4 to
    [[ $inc == */* ]] || return 0
    layer_of_included "$inc"
    to=$TO
    [ -z "$to" ] && return 0
    if [ "$to" = "?" ]; then
        report "$file" "$lineno" "$inc" "public header placed in no layer (add it to PLACE in scripts/check-layers.sh)"
        return 0
    fi
    allowed "$from" "$to" && return 0
    local seam="${file##*/}:${inc##*/}" s
    for s in "${SEAMS[@]}"; do [ "$s" = "$seam" ] && return 0; done
    report "$file" "$lineno" "$inc" "$from may not use $to"
}

# The platform never includes the library.
while IFS= read -r hit; do
    echo "$hit: the platform includes the library"
    fail=1
done < <(grep -rn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"KaNuv' platform || true)

# Layer of each library file: "module", "KaNuvHttp/sub", or "" for a file outside the map.
declare -A FROM
dirs=()
for m in "${MODULES[@]}"; do
    [ -d "$m" ] && dirs+=("$m")
    [ -d "include/$m" ] && dirs+=("include/$m")
done
while IFS= read -r f; do
    case $f in
        include/KaNuvHttp/*)
            n=${f##*/}
            n=${n%.h}
            if [ -z "${PUBLIC[$n]}" ]; then
                echo "$f: public header placed in no layer (add it to PLACE in scripts/check-layers.sh)"
                fail=1
                FROM[$f]=""
            else
                FROM[$f]=${PUBLIC[$n]}
            fi
            ;;
        include/*)
            rest=${f#include/}
            FROM[$f]=${rest%%/*}
            ;;
        KaNuvHttp/*)
            rest=${f#KaNuvHttp/}
            sub=${rest%%/*}
            if [ "$sub" = "$rest" ] || [ -z "${RANK[$sub]+x}" ]; then
                echo "$f: not in a KaNuvHttp sub-folder of the map"
                fail=1
                FROM[$f]=""
            else
                FROM[$f]="KaNuvHttp/$sub"
            fi
            ;;
        *) FROM[$f]=${f%%/*} ;;
    esac
done < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

while IFS= read -r hit; do
    f=${hit%%:*}
    rest=${hit#*:}
    lineno=${rest%%:*}
    inc=${rest#*:}
    inc=${inc#*\"}
    inc=${inc%%\"*}
    [ -n "${FROM[$f]:-}" ] && check_include "$f" "$lineno" "$inc" "${FROM[$f]}"
done < <(grep -rn --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${dirs[@]}" | sort -t: -k1,1 -k2,2n)

if [ $fail = 0 ]; then echo "layers: every include points down the map"; fi
exit $fail
