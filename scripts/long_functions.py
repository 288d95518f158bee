#!/usr/bin/env python3
"""Lists the C++ function bodies in src/ longer than a limit (100 lines).

A function's length runs from the line of its opening brace to the line of
its closing brace. Namespaces, classes, structs, unions, enums and extern
blocks are looked into; a brace block anywhere else at their level that
follows a parameter list is a function body. Comments, string and character
literals (raw strings too) are skipped.

  scripts/long_functions.py [--limit N] [--count] [paths...]
"""
import argparse
import os
import re
import sys

CONTAINER = re.compile(r'\b(namespace|class|struct|union|enum)\b|\bextern\s*"C"')


def strip_code(text):
    """The text with comments and literals blanked out, newlines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ')' + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:j]))
            i = j
        elif c in '"\'':
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(' ')
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * max(0, j - i - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def functions(path):
    """(name, first line, lines) of every function body in the file."""
    with open(path, encoding='utf-8', errors='replace') as f:
        code = strip_code(f.read())
    found = []
    # Each open brace: 'container', 'function' or 'other' (with its start).
    stack = []
    head_start = 0  # where the text before the next brace begins
    line = 1
    for i, c in enumerate(code):
        if c == '\n':
            line += 1
        elif c in ';':
            if not stack or stack[-1][0] == 'container':
                head_start = i + 1
        elif c == '{':
            in_scope = not stack or stack[-1][0] == 'container'
            if in_scope:
                head = code[head_start:i]
                if CONTAINER.search(head) and not re.search(r'\)\s*(const|noexcept|override|final|\s)*(->[^{]*)?$', head):
                    kind = 'container'
                elif ')' in head and not re.search(r'=\s*$', head.strip()[-1:] and head.rstrip()):
                    kind = 'function'
                else:
                    kind = 'other'
                name = ''
                if kind == 'function':
                    m = re.search(r'([~\w:]+(?:operator\s*[^\s(]+)?)\s*\(', head)
                    name = m.group(1) if m else '?'
                stack.append((kind, line, name))
            else:
                stack.append(('inner', line, ''))
        elif c == '}':
            if not stack:
                continue
            kind, start, name = stack.pop()
            if kind == 'function':
                found.append((name, start, line - start + 1))
            if not stack or stack[-1][0] == 'container':
                head_start = i + 1
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--limit', type=int, default=100)
    ap.add_argument('--count', action='store_true', help='print only the number of long functions')
    ap.add_argument('paths', nargs='*', default=['src'])
    args = ap.parse_args()
    rows = []
    for root in args.paths:
        files = [root] if os.path.isfile(root) else [
            os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith(('.cpp', '.h', '.hpp', '.cc'))]
        for path in sorted(files):
            for name, start, n in functions(path):
                if n > args.limit:
                    rows.append((n, path, start, name))
    rows.sort(key=lambda r: (-r[0], r[1], r[2]))
    if args.count:
        print(len(rows))
    else:
        for n, path, start, name in rows:
            print(f'{n:5d}  {path}:{start}  {name}')
        print(f'{len(rows)} function(s) over {args.limit} lines')
    return 0


if __name__ == '__main__':
    sys.exit(main())
