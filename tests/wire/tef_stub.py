"""A stub of the Fenzor TEF proxy on 127.0.0.1, for the card-payment wire tests.

    from tef_stub import Answer, TefStub, ok

    stub = TefStub()
    stub.script("POST", "/api/v1/tef/transactions", Answer(status=423, json={"status": "error", "detail": "ocupado"}))
    r = call(c, "tef.iniciar", {..., "fenzor_url": stub.url})
    assert stub.starts == 1
    assert stub.last("POST").raw_body.startswith(b'{"idempotency_key":')

It serves the seven endpoints of the proxy. Answers are scripted per method and
raw path (as it arrived, escapes and query included): several answers are given
in turn and the last one repeats; an answer may also be a function of the request.
A path without a script gets the proxy's usual success: a start is authorized
under a new transaction id, a query reports "authorized", confirm, reverse and
cancel report "confirmed", "reversed" and "cancelled", the health report carries
version "1.4.2". Every request is recorded (method, raw path, headers, body).
"""

import http.server
import itertools
import json as jsonlib
import threading
import uuid
from dataclasses import dataclass
from urllib.parse import quote, unquote

from tordix_stub import Answer, ok  # noqa: F401  (re-exported for the test modules)

START = "/api/v1/tef/transactions"
ADMIN = "/api/v1/tef/administrative"
HEALTH = "/health"
HEALTH_DATA = {"version": "1.4.2", "backend": "PayGo", "dll_carregada": True, "abi_version": "3",
               "acbr_inicializado": True, "pgweblib_encontrada": True, "pgweblib_version": "4.1",
               "pinpad_detectado": True, "pinpad_info": "PPC930 COM3", "extra": 1}

_ids = itertools.count(1)
_RUN = uuid.uuid4().hex[:8]


def new_transaction_id():
    """A transaction id no other test uses (the column is unique per database)."""
    return f"TX-{_RUN}-{next(_ids)}"


def transaction_path(txn, suffix=""):
    """The raw path of one transaction, its id escaped as one segment (dots too)."""
    return f"{START}/{quote(txn, safe='').replace('.', '%2E')}{suffix}"


@dataclass
class Request:
    method: str
    path: str  # raw, as it arrived
    headers: dict
    raw_body: bytes

    @property
    def json(self):
        """The body; its members keep the order they were sent in."""
        return jsonlib.loads(self.raw_body.decode("utf-8")) if self.raw_body else None


def _usual(request):
    path = request.path
    if request.method == "GET" and path == HEALTH:
        return ok(HEALTH_DATA, "online")
    if request.method == "POST" and path == START:
        return ok({"transaction_id": new_transaction_id(), "status": "authorized"}, "Transação aprovada")
    if request.method == "POST" and path == ADMIN:
        return ok({"operation": (request.json or {}).get("operation")}, "Operação concluída")
    if path.startswith(START + "/"):
        rest = path[len(START) + 1:]
        for suffix, status in (("/confirm", "confirmed"), ("/reverse", "reversed"), ("/cancel", "cancelled")):
            if request.method == "POST" and rest.endswith(suffix):
                return ok({"transaction_id": unquote(rest[:-len(suffix)]), "status": status})
        if request.method == "GET":
            return ok({"transaction_id": unquote(rest), "status": "authorized"})
    return Answer(status=404, json={"status": "error", "detail": "Not Found"})


class TefStub:
    def __init__(self):
        self.requests = []
        self._scripts = {}
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                answer = stub._answer(Request(self.command, self.path, dict(self.headers), body))
                if answer.delay:
                    stub._stopping.wait(answer.delay)
                if answer.hang:
                    stub._stopping.wait()
                if answer.close or answer.hang:
                    self.close_connection = True
                    return
                data = answer.payload()
                self.send_response(answer.status)
                if answer.json is not None:
                    self.send_header("Content-Type", "application/json")
                for k, v in answer.headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = _serve  # noqa: N815

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def script(self, method, path, *answers):
        """Answers (or functions of the request) for `method` and raw `path`, in turn; the last repeats."""
        with self._lock:
            self._scripts[(method.upper(), path)] = list(answers)
        return self

    def reset(self):
        with self._lock:
            self._scripts.clear()
            self.requests.clear()

    def _answer(self, request):
        with self._lock:
            self.requests.append(request)
            answers = self._scripts.get((request.method, request.path))
            answer = (answers.pop(0) if len(answers) > 1 else answers[0]) if answers else _usual
        return answer(request) if callable(answer) else answer

    def calls(self, method=None, path=None):
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r.method == method.upper()) and (path is None or r.path == path)]

    def last(self, method=None, path=None):
        found = self.calls(method, path)
        assert found, f"no {method or ''} {path or ''} request reached the stub"
        return found[-1]

    @property
    def starts(self):
        """How many charges were asked for."""
        return len(self.calls("POST", START))

    def close(self):
        self._stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
