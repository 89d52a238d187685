#!/bin/bash
# The link check passes on this tree and fails, naming file, line and link, on each kind of broken
# link planted in a copy of the documents: a file that is not there, a heading a document does not
# have, a heading of the same document; a link inside a code block and a web link are left alone.
set -euo pipefail
SRC=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
CHECK="$SRC/scripts/check-links.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

bash "$CHECK" "$SRC" >/dev/null || { echo "FAIL: the tree itself has broken links"; bash "$CHECK" "$SRC"; exit 1; }

failures=0
# plant FILE TEXT EXPECTED: appends TEXT to FILE of a fresh copy; EXPECTED "" means the check must pass,
# otherwise it must fail and say EXPECTED.
plant() {
    local file=$1 text=$2 expected=$3 out
    rm -rf "$WORK/tree"
    mkdir -p "$WORK/tree"
    (cd "$SRC" && cp -r --parents README.md CONTRIBUTING.md docs "$WORK/tree/")
    printf '%b\n' "$text" >>"$WORK/tree/$file"
    if out=$(bash "$CHECK" "$WORK/tree" 2>&1); then
        if [ -n "$expected" ]; then
            echo "FAIL: $file with $text passed"
            failures=$((failures + 1))
            return
        fi
    elif [ -z "$expected" ] || ! grep -qF -- "$expected" <<<"$out"; then
        echo "FAIL: $file with $text: expected '${expected:-a pass}', got:"
        echo "$out"
        failures=$((failures + 1))
        return
    fi
    echo "ok: $file with $text"
}

# file | text appended | what the check must say ("" = it passes)
while IFS='|' read -r file text expected; do
    plant "$file" "$text" "$expected"
done <<'CASES'
README.md|See [the guide](docs/guide.md).|: docs/guide.md: no file docs/guide.md
docs/limits.md|See [errors](errors.md#no-such-heading).|: errors.md#no-such-heading: docs/errors.md has no heading "no-such-heading"
docs/errors.md|Back to [the top](#nowhere).|: #nowhere: docs/errors.md has no heading "nowhere"
CONTRIBUTING.md|See [the map](docs/architecture.md#modules) and [the web](https://example.org/x).|
docs/examples.md|```sh\n[not a link](missing.md)\n```|
CASES

if [ $failures -ne 0 ]; then
    echo "$failures planted links were not handled as expected"
    exit 1
fi
echo "every planted link was handled as expected"
