#!/bin/bash
# Fails when a relative link of README.md, CONTRIBUTING.md or docs/*.md names a file that does not exist,
# or a heading of a Markdown file that it does not have (anchors as GitHub makes them from headings).
# Prints file:line and the link for each. `scripts/check-links.sh DIR` checks the tree at DIR.
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$ROOT"
python3 - README.md CONTRIBUTING.md docs/*.md <<'EOF'
import os, re, sys

def anchors(path):
    """The anchors of a Markdown file's headings, outside fenced code."""
    found, fenced, seen = set(), False, {}
    for line in open(path, encoding='utf-8'):
        if line.startswith('```'):
            fenced = not fenced
        if fenced or not line.startswith('#'):
            continue
        text = line.lstrip('#').strip().lower()
        slug = re.sub(r'[^\w\- ]', '', text).replace(' ', '-')
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f'{slug}-{n}')
    return found

bad = 0
for path in sys.argv[1:]:
    fenced = False
    for lineno, line in enumerate(open(path, encoding='utf-8'), 1):
        if line.startswith('```'):
            fenced = not fenced
        if fenced:
            continue
        for target in re.findall(r'\]\(([^)\s]+)\)', line):
            if re.match(r'[a-z]+:', target):
                continue  # http:, https:, mailto:
            file, _, anchor = target.partition('#')
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if not os.path.exists(dest):
                print(f'{path}:{lineno}: {target}: no file {dest}')
                bad += 1
            elif anchor and dest.endswith('.md') and anchor not in anchors(dest):
                print(f'{path}:{lineno}: {target}: {dest} has no heading "{anchor}"')
                bad += 1
if bad:
    sys.exit(1)
print('links: every relative link names a file (and heading) that exists')
EOF
