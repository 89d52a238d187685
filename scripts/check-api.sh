#!/bin/bash
# Fails when docs/api.md's index of public headers and include/ disagree: a header of include/<Module>/ without
# its row, or a row for a header that is not there. `scripts/check-api.sh DIR` checks the tree at DIR.
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$ROOT"
python3 - <<'PYEOF'
import glob, re, sys
page = open('docs/api.md', encoding='utf-8').read()
index = page.split('## Every public header', 1)[1]
rows = set(re.findall(r'^\| `([A-Za-z]+/[A-Za-z0-9_]+\.h)` \|', index, re.M))
headers = {p[len('include/'):] for p in glob.glob('include/*/*.h')}
bad = [f'docs/api.md: {h} has no row' for h in sorted(headers - rows)]
bad += [f'docs/api.md: a row names {h}, which include/ does not have' for h in sorted(rows - headers)]
print('\n'.join(bad) if bad else f'api: each of the {len(headers)} public headers has its row')
sys.exit(1 if bad else 0)
PYEOF
