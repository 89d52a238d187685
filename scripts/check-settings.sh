#!/bin/bash
# Fails when docs/settings.md's tables and the code disagree: a key the library reads (a quoted key passed to
# one of the configuration readers) that has no row, a row for a key nothing reads (the migration's key lists
# count as read), a default whose constant or member, named in the row, holds another value in the code, or a
# setting docs/errors.md names (in backquotes) that nothing reads.
# `scripts/check-settings.sh DIR` checks the tree at DIR.
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$ROOT"
python3 - <<'EOF'
import glob, re, sys

READERS = ('GetAttrValue|GetValue|GetInt|GetBool|GetText|Value|Int|Plain|Upper|Text|LookupInt|LookupValue|'
           'LookupBool|FirstValue|ReadInt|take|SetValue|HasChanged|ResolverSetting')
KEY = r'[A-Z][A-Z0-9_]{2,}'

sources = [p for d in ('KaNuv*', 'include') for p in glob.glob(f'{d}/**/*.[ch]*', recursive=True)
           if p.endswith(('.cpp', '.h')) and not p.endswith('Messages.h')]
texts = {p: open(p, encoding='utf-8').read() for p in sources}
platform = {p: open(p, encoding='utf-8').read() for p in glob.glob('platform/**/*.h', recursive=True)}

read, migrated = set(), set()
for text in texts.values():
    read.update(re.findall(rf'\b(?:{READERS})\(\s*"({KEY})"', text))
    for block in re.findall(r'const char\* const \w+Keys\[\] = \{(.*?)\};', text, re.S):
        migrated.update(re.findall(rf'"({KEY})"', block))

doc = open('docs/settings.md', encoding='utf-8').read()
section = doc.split('## Settings by namespace', 1)[1].split('\n## ', 1)[0]

def cells(line):
    return [c.strip() for c in line.strip().strip('|').split('|')]

rows, documented, bad = [], set(), 0
header = None
for line in section.splitlines():
    if line.startswith('|'):
        c = cells(line)
        if c[0] == 'key':
            header = c
        elif not set(c[0]) <= set('-'):
            rows.append((dict(zip(header, c)), line))
            documented.update(re.findall(rf'`({KEY})`', c[0]))
    else:
        documented.update(re.findall(rf'`({KEY})`', line))

for key in sorted(read - documented):
    print(f'docs/settings.md: the code reads {key}, which has no row')
    bad += 1
for row, _ in rows:
    for key in re.findall(rf'`({KEY})`', row['key']):
        if key not in read | migrated:
            print(f'docs/settings.md: {key} has a row but nothing reads it')
            bad += 1


def definition(owner, name):
    """The initialiser text of `name` (a constant or member), preferring files that define `owner`."""
    pattern = re.compile(rf'\b{re.escape(name)}\s*(?:=|\{{)\s*([^;{{}},]+?)\s*[;}},]')
    found = []
    for path, text in list(texts.items()) + list(platform.items()):
        for m in pattern.finditer(text):
            own = owner and re.search(rf'\b(?:class|struct)\s+{re.escape(owner)}\b', text)
            found.append((0 if own else 1, 0 if path.endswith('.h') else 1, m.group(1)))
    return sorted(found)[0][2] if found else None


def value(owner, name, depth=0):
    text = definition(owner, name)
    if text is None or depth > 4:
        return None
    text = re.sub(r'\b(\d+)(?:LL|L|U|u)\b', r'\1', text.strip())
    if re.fullmatch(r'"[^"]*"', text):
        return text.strip('"')
    if re.fullmatch(r'[\d\s*+()\-]+', text):
        return eval(text)  # digits and arithmetic only
    if re.fullmatch(r'[A-Za-z_]\w*', text):
        inner = value(owner, text, depth + 1)
        return text if inner is None else inner
    return text


def number(text):
    try:
        return float(text.replace(',', ''))
    except ValueError:
        return None


for row, line in rows:
    cell = row.get('default', '')
    m = re.search(r'`(?:(\w+)::)?(\w+)`(?::\s*`?([^`)]+?)`?)?\)', cell)
    if not m:
        continue
    owner, name, stated = m.group(1), m.group(2), m.group(3)
    expected = stated if stated else re.match(r'"[^"]*"|`[^`]*`|[^\s(:;,]+', cell).group(0)
    expected = expected.strip().strip('"`')
    actual = value(owner, name)
    if actual is None:
        print(f'docs/settings.md: {row["key"]}: no definition of {name} found')
        bad += 1
        continue
    if isinstance(actual, (int, float)):
        unit = row.get('unit', '')
        if name.endswith('Ms') and unit == 's':
            actual /= 1000
        stated_value = number(expected)
        if stated_value is None and re.fullmatch(r'[A-Za-z_]\w*', expected):
            stated_value = value(owner, expected)  # an enumerator named by the table
        same = stated_value == actual
    else:
        same = str(actual).lower() == expected.lower()
    if not same:
        print(f'docs/settings.md: {row["key"]}: the table says {expected}, {name} is {actual}')
        bad += 1

# A key read from a namespace the code opens by its name belongs to that namespace's table: a row of the same key
# under another namespace (SERVER_PORT of nuv.http for the one of nuv.rcp) does not tell a reader about it. The
# namespace of a row is its table's "namespace" cell, else the namespaces its section heading names.
NAME = r'"((?:nuv|sec)\.[a-z][\w.]*)"'
ANYKEY = r'[A-Za-z][A-Za-z0-9_]{2,}'
opened = set()
for path, text in texts.items():
    for m in re.finditer(rf'(\w+)\s*=\s*(?:KaPaxConfig::)?ConfigNamespace_t\(\s*(?:KaPaxStr::String_t\(\s*)?{NAME}', text):
        var, namespace = m.groups()
        for key in re.findall(rf'\b{var}\s*\.\s*(?:{READERS})\(\s*"({ANYKEY})"', text):
            opened.add((namespace, key, path))
    for m in re.finditer(rf'ConfigNamespace_t\(\s*(?:KaPaxStr::String_t\(\s*)?{NAME}[^;]*?\.Open\(\)\s*'
                         rf'\.\s*(?:{READERS})\(\s*"({ANYKEY})"', text):
        opened.add((m.group(1), m.group(2), path))
placed = set()
heading_names = []
header = None
for line in section.splitlines():
    if line.startswith('### '):
        heading_names = re.findall(r'\b((?:nuv|sec)\.[a-z][a-z.]*[a-z])\b', line)
        header = None
    elif line.startswith('|'):
        c = cells(line)
        if c[0] == 'key':
            header = c
        elif header and not set(c[0]) <= set('-'):
            row = dict(zip(header, c))
            names = re.findall(r'\b((?:nuv|sec)\.[a-z][a-z.]*[a-z])\b', row.get('namespace', '')) or heading_names
            for key in re.findall(rf'`({ANYKEY})`', c[0]):
                placed.update((n, key) for n in names)
    else:
        # A key told of in the text, with its namespace on the same line.
        names = re.findall(r'\b((?:nuv|sec)\.[a-z][a-z.]*[a-z])\b', line)
        placed.update((n, key) for n in names for key in re.findall(rf'`({ANYKEY})`', line))
for namespace, key, path in sorted(opened):
    if (namespace, key) not in placed:
        print(f'docs/settings.md: {path} reads {key} of {namespace}, which has no row under that namespace')
        bad += 1

# docs/errors.md sends a reader to the setting behind a failure: a key it names in backquotes that nothing reads
# (a name misremembered, a key renamed) sends the reader nowhere. Environment variables the code reads count too.
environment = set()
for path in [p for d in ('KaNuv*', 'include', 'platform') for p in glob.glob(f'{d}/**/*.[ch]*', recursive=True)]:
    if path.endswith(('.cpp', '.h')):
        environment.update(re.findall(rf'getenv\(\s*"({KEY})"', open(path, encoding='utf-8').read()))
errors = open('docs/errors.md', encoding='utf-8').read()
named = set(re.findall(rf'`({KEY})`', errors))
for key in sorted(named - read - migrated - environment):
    print(f'docs/errors.md: names the setting {key}, which nothing reads')
    bad += 1

if bad:
    sys.exit(1)
print(f'settings: {len(read)} keys read by the code, each with a row; the defaults of the rows match the code; '
      f'{len(opened)} keys read from namespaces opened by name, each with a row under its namespace; '
      f'the {len(named)} keys docs/errors.md names are read')
EOF
