#!/usr/bin/env python3
"""Writes fuzz seeds: every request object written in the wire tests (dict
literals with a "command" key), once as written and once with the live-token
mark, plus a few raw lines the dict literals cannot express.

    seeds_from_wire.py OUT_DIR
"""

import ast
import hashlib
import json
import sys
from pathlib import Path

TOKEN_MARK = "$TKN$"
WIRE = Path(__file__).resolve().parents[1] / "wire"

RAW = [
    '{"command":"ping"}',
    '{"command": "ping"}\r',
    '{"command":"auth.ping","token":"$TKN$"}',
    '{"command":"status","token":"$TKN$"}\n{"command":"pdv.ping"}',
    '{"command":"query","token":"$TKN$","data":{"sql":"SELECT 1"}}',
    '{"command":"execute","token":"$TKN$","data":{}}',
    '{"command":"report","token":"$TKN$","request_id":"r1"}',
    '{"command":"logoff","token":"$TKN$"}',
    '{"command":"auth","data":{"client_id":"c","username":"u","password":"p","database":"d","servidor_db":"h","porta_db":1}}',
    '{"command":"cliente.listar","token":"$TKN$","data":{"pagina":1,"limite":10,"ordem":"nome"}}',
    '{"command":"status.x","token":"$TKN$","data":null}',
    'GET / HTTP/1.1\r\n',
    '[1,2,3]',
]


def literal(node):
    """The value of a literal node; names and calls become a placeholder text."""
    try:
        return ast.literal_eval(node)
    except (ValueError, SyntaxError, TypeError):
        if isinstance(node, ast.Dict):
            return {literal(k): literal(v) for k, v in zip(node.keys, node.values) if k is not None}
        if isinstance(node, (ast.List, ast.Tuple)):
            return [literal(e) for e in node.elts]
        return "x"


def requests_in(path):
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if not isinstance(node, ast.Dict):
            continue
        keys = [k.value for k in node.keys if isinstance(k, ast.Constant)]
        if "command" not in keys:
            continue
        obj = literal(node)
        if isinstance(obj, dict) and isinstance(obj.get("command"), str):
            yield obj


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    lines = set(RAW)
    for path in sorted(WIRE.rglob("test_*.py")):
        for obj in requests_in(path):
            try:
                lines.add(json.dumps(obj, ensure_ascii=False, separators=(",", ":")))
                lines.add(json.dumps(dict(obj, token=TOKEN_MARK), ensure_ascii=False, separators=(",", ":")))
            except (TypeError, ValueError):
                continue
    for line in lines:
        data = line.encode("utf-8")
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
    print(f"{len(lines)} seeds in {out}")


if __name__ == "__main__":
    main()
