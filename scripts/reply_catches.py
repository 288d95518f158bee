#!/usr/bin/env python3
"""Lists the hand-written catch blocks in src/ that answer the client: a
catch block whose body builds an error reply (Reply(...), Refusal(...), a
reply's Status or Message set, a result finished with an error status)
instead of leaving the exception to the action frame (RunAction). The
frames themselves (TCommandBase::RunAction, ActionFailed; the command
processor's TCommandProcessor::RunLegacy, LegacyFailed) are not counted, nor
are the fault boundaries of FAULT_BOUNDARIES.

  scripts/reply_catches.py [--count] [paths...]
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from long_functions import functions, strip_code  # noqa: E402

CATCH = re.compile(r'\bcatch\s*\(')
ANSWERS = re.compile(r'\bReply\s*\(|\bRefusal\s*\(|\bStatus\s*=\s*TRequestStatus|->Message\s*=|\bFinalizarResultado\s*\('
                     r'|\bActionFailed\s*\(|\bLegacyFailed\s*\(')
# Frames defined among other code: (file name ending, function), whose own
# catch block is the frame's.
FRAME_FUNCTIONS = {('uCommandProcessor.cpp', 'TCommandProcessor::RunLegacy')}

# Fault boundaries outside command code, with no action frame to leave a
# failure to: the fiscal service's client turns a transport failure, an
# unreadable body or unreadable data into the result its contract promises
# (a reply value in its profile's wording), which each caller reads
# (status checked, message taken over) or passes on.
FAULT_BOUNDARIES = ('SQLDBComandos/Fiscal/uTordixClient.cpp',)


def catches(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        code = strip_code(f.read())
    frames = [(start, start + n - 1) for name, start, n in functions(path)
              if any(path.endswith(end) and name == fn for end, fn in FRAME_FUNCTIONS)]
    for m in CATCH.finditer(code):
        # the handler's parameter list, then its body
        i = m.end()
        depth = 1
        while i < len(code) and depth:
            depth += {'(': 1, ')': -1}.get(code[i], 0)
            i += 1
        j = code.find('{', i)
        if j < 0:
            continue
        depth, k = 1, j + 1
        while k < len(code) and depth:
            depth += {'{': 1, '}': -1}.get(code[k], 0)
            k += 1
        body = code[j:k]
        line = code.count('\n', 0, m.start()) + 1
        if ANSWERS.search(body) and not any(a <= line <= b for a, b in frames):
            yield line


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--count', action='store_true', help='print only the number of such blocks')
    ap.add_argument('paths', nargs='*', default=['src'])
    args = ap.parse_args()
    rows = []
    for root in args.paths:
        files = [root] if os.path.isfile(root) else [
            os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith(('.cpp', '.h'))]
        for path in sorted(files):
            if path.endswith('SQLDBComandos/uCommandBase.h'):
                continue  # the frame itself
            if path.endswith(FAULT_BOUNDARIES):
                continue
            rows.extend((path, line) for line in catches(path))
    if args.count:
        print(len(rows))
    else:
        for path, line in rows:
            print(f'{path}:{line}')
        print(f'{len(rows)} catch block(s) answering the client outside the action frame')
    return 0


if __name__ == '__main__':
    sys.exit(main())
