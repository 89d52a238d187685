#!/bin/bash
# Fails when docs/api.md names what a consumer of the installed library does not have: a row of its index of
# public headers without the header in include/ (or a header of include/<Module>/ without its row), a header the
# page names that is not installed, or a class, function or member it names (in backquotes, outside code blocks)
# that no installed header declares. The installed headers are those of include/ and every platform header they
# reach through quoted includes, as the install step copies them. `scripts/check-api.sh DIR` checks the tree at DIR.
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$ROOT"
python3 - <<'PYEOF'
import glob, os, re, sys

page = open('docs/api.md', encoding='utf-8').read()
bad = []

# The index against include/.
index = page.split('## Every public header', 1)[1]
rows = set(re.findall(r'^\| `([A-Za-z]+/[A-Za-z0-9_]+\.h)` \|', index, re.M))
headers = {p[len('include/'):] for p in glob.glob('include/*/*.h')}
bad += [f'docs/api.md: {h} has no row' for h in sorted(headers - rows)]
bad += [f'docs/api.md: a row names {h}, which include/ does not have' for h in sorted(rows - headers)]

# What the install step copies: include/, the platform headers it names on its own, and every header
# reached from those through a quoted include.
roots = ['include', 'platform/KaPax', 'platform/KaSec']
extra = re.findall(r'foreach\(_name ([^)]*)\)', open('cmake/KaNuvInstallHeaders.cmake', encoding='utf-8').read())
pending = sorted(headers) + [name for names in extra for name in names.split()]
installed = {}
while pending:
    name = pending.pop()
    if name in installed:
        continue
    path = next((os.path.join(r, name) for r in roots if os.path.isfile(os.path.join(r, name))), None)
    if path is None:
        continue
    installed[name] = open(path, encoding='utf-8', errors='replace').read()
    pending += re.findall(r'^\s*#\s*include\s+"([^"]+)"', installed[name], re.M)

def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'//[^\n]*', ' ', text)
    return re.sub(r'"(?:[^"\\\n]|\\.)*"', '""', text)
code = '\n'.join(strip_comments(t) for t in installed.values())

def declared(name):
    n = re.escape(name)
    patterns = [rf'\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?{n}\b\s*(?:final\s*)?[:{{<]',
                rf'\benum\s+(?:class\s+|struct\s+)?{n}\b', rf'DECLARE_EXCEPTION\(\s*{n}\s*,',
                rf'\busing\s+{n}\s*=', rf'\btypedef\b[^;]*\b{n}\s*;', rf'\bnamespace\s+{n}\b',
                rf'\b{n}\s*\(', rf'\b{n}\s*(?:=|;|\{{|,|\[)', rf'\b{n}\s*$']
    return any(re.search(p, code, re.M) for p in patterns)

# Outside the index and the code blocks: every header named and every name in backquotes.
prose = re.sub(r'```.*?```', '', page.split('## Every public header', 1)[0], flags=re.S)
for line in prose.splitlines():
    module = None
    for token in re.findall(r'`([^`]+)`', line):
        if token.endswith('.h') and not token.startswith('...'):
            if '/' in token:
                module = token.split('/')[0]
                name = token
            elif module:
                name = f'{module}/{token}'
            else:
                bad.append(f'docs/api.md: {token} is named without its module'); continue
            pattern = '^' + re.escape(name).replace(r'\*', '[A-Za-z0-9_]*') + '$'
            if not any(re.match(pattern, h) for h in installed):
                bad.append(f'docs/api.md: {token} is not an installed header')
            continue
        if token.startswith(('_', '...')):
            continue  # a family of names ("the platform's `_t` types", "`...Impl.h`")
        m = re.fullmatch(r'((?:[A-Za-z_][A-Za-z0-9_]*::)*[A-Za-z_][A-Za-z0-9_]*)(\(.*\))?', token)
        if not m:
            continue
        parts = m.group(1).split('::')
        # Settings keys (upper case) are checked against the code by check-settings.sh; a lone lower-case word
        # is an argument's or a variable's name.
        if re.fullmatch(r'[A-Z0-9_]+', parts[-1]) or (len(parts) == 1 and parts[0][0].islower()):
            continue
        for part in parts:
            if not declared(part):
                bad.append(f'docs/api.md: {token} names {part}, which no installed header declares')
                break

print('\n'.join(bad) if bad else
      f'api: each of the {len(headers)} public headers has its row; every header and name the page gives is installed')
sys.exit(1 if bad else 0)
PYEOF
