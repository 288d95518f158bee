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

import itertools
import json as jsonlib
import uuid
from dataclasses import dataclass
from urllib.parse import quote, unquote

from tordix_stub import Answer, RecordingStub, ok  # noqa: F401  (re-exported for the test modules)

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


class TefStub(RecordingStub):
    methods = ("GET", "POST")

    def _request(self, method, raw_path, headers, body):
        return Request(method, raw_path, headers, body)

    def _fallback(self, request):
        return _usual(request)

    def reset(self):
        with self._lock:
            self._scripts.clear()
            self.requests.clear()

    @property
    def starts(self):
        """How many charges were asked for."""
        return len(self.calls("POST", START))

    def close(self):
        self._stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
