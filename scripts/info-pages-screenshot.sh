#!/bin/bash
# Opens the status information page of a fresh nuvserve in headless Chromium, with a User-Agent
# that carries markup: keeps a screenshot (an artifact, not committed) and fails unless the page
# rendered its report, showed that User-Agent as text and logged no script errors.
#   scripts/info-pages-screenshot.sh [BUILD_DIR] [OUT_DIR]     (defaults: build/dev, BUILD_DIR/artifacts)
set -euo pipefail
build=${1:-build/dev}
out=${2:-$build/artifacts}
nuvserve=$build/examples/nuvserve
[ -x "$nuvserve" ] || { echo "no $nuvserve: build the examples first" >&2; exit 2; }
command -v chromium > /dev/null || bash "$(dirname "$0")/install-deps.sh"
mkdir -p "$out"
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/listening"
KANUV_HOME=$work/home "$nuvserve" --port 0 > "$work/listening" 2> "$work/nuvserve.err" &
pid=$!
exec 3< "$work/listening"
read -r -t 30 line <&3 || { echo "nuvserve did not start: $(cat "$work/nuvserve.err")" >&2; exit 1; }
port=${line##* }
url="http://127.0.0.1:$port/Brantholm/Kavelin/NUV/status?html"
agent='Mozilla/5.0 <script>document.title="owned"</script>'
chrome=(chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/profile" --user-agent="$agent"
        --enable-logging=stderr --v=0)

"${chrome[@]}" --window-size=900,700 --screenshot="$out/status-page.png" "$url" 2> "$work/shot.log" > /dev/null
"${chrome[@]}" --dump-dom "$url" > "$work/dom.html" 2> "$work/dom.log"

fail=0
[ -s "$out/status-page.png" ] || { echo "no screenshot" >&2; fail=1; }
grep -q "QX Kavelin HTTP Communication Status Report" "$work/dom.html" || { echo "the report did not render" >&2; fail=1; }
grep -q "<title>owned</title>" "$work/dom.html" && { echo "the User-Agent's markup ran on the page" >&2; fail=1; }
if grep -h "Uncaught\|CONSOLE.*rror" "$work/shot.log" "$work/dom.log"; then echo "script errors on the page" >&2; fail=1; fi
[ "$fail" -eq 0 ] && echo "status page rendered: $out/status-page.png"
exit "$fail"
