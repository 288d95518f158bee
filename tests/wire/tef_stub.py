"""A stub of the Fenzor TEF proxy on 127.0.0.1, for the card-payment wire tests.

    from tef_stub import Answer, TefStub, ok

    stub = TefStub()
    stub.script("POST", "/api/v1/tef/transactions", Answer(status=423, json={"status": "error", "detail": "ocupado"}))
    r = call(c, "tef.iniciar", {..., "fenzor_url": stub.url})
    assert stub.starts == 1
    assert stub.last("POST").raw_body.startswith(b'{"idempotency_key":')

It serves the seven endpoints of the proxy and the query of a start by its
idempotency key. Answers are scripted per method and raw path (as it arrived,
escapes and query included): several answers are given in turn and the last one
repeats; an answer may also be a function of the request. A path without a
script gets the proxy's usual success: a start is authorized under a new
transaction id, a query reports the transaction's recorded status ("authorized"
for one it never saw), confirm, reverse and cancel report "confirmed",
"reversed" and "cancelled", the health report carries version "1.4.2". Every
request is recorded (method, raw path, headers, body).

Every start the stub charged is kept in `charges` (key, reference, amount,
transaction id, status), also when its answer is then lost:

    stub.script("POST", START, stub.charge_then(close=True))  # approves, then hangs up
    stub.script("POST", START, stub.charge_then(hang=True))   # approves, never answers
    stub.script("POST", START, stub.charge_after(8))          # at work 8 s, knows the charge only then
    stub.script("POST", START, stub.charge_when(release))     # at work until release.set()
    stub.script("POST", transaction_path(txn, "/confirm"), stub.finish_then(close=True))

The query "GET /api/v1/tef/transactions?idempotency_key=…&reference=…" answers
the last charge of that key, or 404 with status "not_found".
"""

import itertools
import json as jsonlib
import uuid
from dataclasses import dataclass
from urllib.parse import parse_qs, quote, unquote, urlsplit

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


FINISHED = (("/confirm", "confirmed"), ("/reverse", "reversed"), ("/cancel", "cancelled"))


class TefStub(RecordingStub):
    methods = ("GET", "POST")

    def __init__(self):
        self.charges = []
        super().__init__()

    def _request(self, method, raw_path, headers, body):
        return Request(method, raw_path, headers, body)

    # --- the proxy's own record ----------------------------------------------------

    def _charge(self, request, status="authorized"):
        body = request.json or {}
        charge = {"key": body.get("idempotency_key"), "reference": body.get("reference"),
                  "amount": body.get("amount"), "transaction_id": new_transaction_id(), "status": status}
        with self._lock:
            self.charges.append(charge)
        return charge

    def _finish(self, txn, status):
        with self._lock:
            for charge in self.charges:
                if charge["transaction_id"] == txn:
                    charge["status"] = status

    def _known(self, txn):
        with self._lock:
            return next((c for c in self.charges if c["transaction_id"] == txn), None)

    def charges_for(self, key):
        with self._lock:
            return [dict(c) for c in self.charges if c["key"] == key]

    def charge_then(self, close=False, hang=False, status="authorized"):
        """A start answer: the charge is made and recorded, then the connection
        is closed (`close`), left without an answer (`hang`) or answered."""
        def answer(request):
            charge = self._charge(request, status)
            if close or hang:
                return Answer(close=close, hang=hang)
            return ok({"transaction_id": charge["transaction_id"], "status": status}, "Transação aprovada")
        return answer

    def charge_after(self, seconds, status="authorized"):
        """A start answer of a proxy that works `seconds` on it and knows the
        transaction only once it answers (the charge is recorded then, also
        when the caller has gone meanwhile)."""
        def answer(request):
            self._stopping.wait(seconds)
            charge = self._charge(request, status)
            return ok({"transaction_id": charge["transaction_id"], "status": status}, "Transação aprovada")
        return answer

    def charge_when(self, release, status="authorized"):
        """A start answer of a proxy that works on it until the test sets
        `release` (a threading.Event), a customer slow at the pinpad: the
        charge is recorded and answered only then, also when the caller has
        gone meanwhile. Never charged if the stub closes first."""
        def answer(request):
            while not release.wait(0.05):
                if self._stopping.is_set():
                    return Answer(close=True)
            charge = self._charge(request, status)
            return ok({"transaction_id": charge["transaction_id"], "status": status}, "Transação aprovada")
        return answer

    def finish_then(self, close=False, hang=False):
        """A confirm, reverse or cancel answer: done and recorded, then as `charge_then`."""
        def answer(request):
            rest = request.path[len(START) + 1:]
            for suffix, status in FINISHED:
                if rest.endswith(suffix):
                    txn = unquote(rest[:-len(suffix)])
                    self._finish(txn, status)
                    if close or hang:
                        return Answer(close=close, hang=hang)
                    return ok({"transaction_id": txn, "status": status})
            raise AssertionError(request.path)
        return answer

    def _fallback(self, request):
        path = request.path
        if request.method == "GET" and path == HEALTH:
            return ok(HEALTH_DATA, "online")
        if request.method == "POST" and path == START:
            return self.charge_then()(request)
        if request.method == "GET" and path.startswith(START + "?"):
            query = parse_qs(urlsplit(path).query)
            key = (query.get("idempotency_key") or [None])[0]
            found = self.charges_for(key)
            if not found:
                return Answer(status=404, json={"status": "not_found", "detail": "Transação não encontrada"})
            return ok({"transaction_id": found[-1]["transaction_id"], "status": found[-1]["status"]})
        if request.method == "POST" and path == ADMIN:
            return ok({"operation": (request.json or {}).get("operation")}, "Operação concluída")
        if path.startswith(START + "/"):
            rest = path[len(START) + 1:]
            if request.method == "POST" and any(rest.endswith(suffix) for suffix, _ in FINISHED):
                return self.finish_then()(request)
            if request.method == "GET":
                known = self._known(unquote(rest))
                return ok({"transaction_id": unquote(rest), "status": known["status"] if known else "authorized"})
        return Answer(status=404, json={"status": "error", "detail": "Not Found"})

    def reset(self):
        with self._lock:
            self._scripts.clear()
            self.requests.clear()
            self.charges.clear()

    @property
    def starts(self):
        """How many charges were asked for."""
        return len(self.calls("POST", START))

    def close(self):
        self._stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
