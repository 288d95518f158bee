"""A stub of the Tordix fiscal service on 127.0.0.1, for every fiscal wire test.

    from tordix_stub import Answer, tordix  # noqa: F401  (the fixture)

    def test_x(tordix, make_server):
        tordix.script("POST", "/api/v1/nfe/consultar",
                      Answer(json={"status": "ok", "message": "x", "data": {"cStat": 100}}))
        srv = make_server(env={"TORDIX_URL": tordix.url})
        ...
        assert tordix.count("POST", "/api/v1/nfe/consultar") == 1
        assert tordix.last("POST", "/api/v1/nfe/consultar").json["tenant_id"] == 1

Answers are scripted per method and path (the query string is ignored). Several
answers for one path are given in turn and the last one repeats; a path without
a script gets the default answer (status "ok" with an empty "data"). Every
request is recorded, also those that hang or are closed without an answer.
"""

import contextlib
import dataclasses
import http.server
import json as jsonlib
import threading
import time
from dataclasses import dataclass, field
from types import SimpleNamespace

import pytest

import velmar


@dataclass
class Answer:
    """One scripted answer.

    status    HTTP status
    json      a value sent as the JSON body (wins over body)
    body      raw bytes or text sent as the body
    delay     seconds to wait before answering
    hang      never answer (until the stub closes)
    gate      a threading.Event: the answer waits until the test sets it (or
              the stub closes); `Porta` below names one
    close     close the connection without an answer
    redirect  a Location (path or URL) sent with status 302 unless `status` is a 3xx
    headers   extra headers
    """

    status: int = 200
    json: object = None
    body: object = b""
    delay: float = 0.0
    hang: bool = False
    gate: object = None
    close: bool = False
    redirect: str = None
    headers: dict = field(default_factory=dict)

    def payload(self):
        if self.json is not None:
            return jsonlib.dumps(self.json, ensure_ascii=False).encode("utf-8")
        return self.body.encode("utf-8") if isinstance(self.body, str) else bytes(self.body)


class Porta(threading.Event):
    """Holds the answers given it until the test lets them go:

        porta = Porta()
        tordix.script("POST", "/api/v1/cte/enviar", Answer(json=..., gate=porta))
        ... start the call, wait for it to reach the stub, act meanwhile ...
        porta.set()
    """


def ok(data=None, message="", **extra):
    """The usual success answer of the service."""
    return Answer(json=dict({"status": "ok", "message": message, "data": data or {}}, **extra))


class CCeAutoridade:
    """The authority's side of correction letters, as answers for "/nfe/cce":
    a letter is registered once per (key, sequence) and answered 135; the same
    sequence again is answered 573 "Duplicidade de Evento" and registers
    nothing.

        sefaz = CCeAutoridade()
        tordix.script("POST", "/api/v1/nfe/cce", sefaz.perde_resposta(), sefaz.responde())
        ...
        assert sefaz.sequencias(CHAVE) == [1, 2]

    `perde_resposta` registers the letter and closes the connection without
    an answer, `registra_e_responde(answer)` registers it and sends `answer`;
    `responde(segura=s)` holds the answer s seconds after
    registering (the stub's close releases it); with `responde(porta=p)` the
    letter reaches the authority only once the test sets `p`.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self.registradas = {}  # (key, sequence) -> correction text

    def sequencias(self, chave):
        with self._lock:
            return sorted(n for (k, n) in self.registradas if k == chave)

    def _registrar(self, request):
        body = request.json
        chave, seq = body["chave"], int(body["nseq_evento"])
        with self._lock:
            if (chave, seq) in self.registradas:
                return False
            self.registradas[(chave, seq)] = body["correcao"]
            return True

    def responde(self, segura=0.0, porta=None):
        def answer(request):
            while porta is not None and not porta.wait(0.05):
                pass
            if not self._registrar(request):
                return ok({"cStat": 573, "xMotivo": "Rejeição: Duplicidade de Evento"})
            return Answer(json={"status": "ok", "message": "Evento registrado", "data": {
                "cStat": 135, "xMotivo": "Evento registrado e vinculado a NF-e", "dhEvento": "14/12/2026 10:00:00"}},
                delay=segura)
        return answer

    def perde_resposta(self):
        return self.registra_e_responde(Answer(close=True))

    def registra_e_responde(self, resposta):
        """Registers the letter and answers `resposta` (the service's own failure)."""
        def answer(request):
            self._registrar(request)
            return resposta
        return answer

    def registrar_de_fora(self, chave, sequencia, texto):
        """A letter another system had registered."""
        with self._lock:
            self.registradas[(chave, sequencia)] = texto

    def consulta(self, com_texto=False):
        """The NF-e's status answer ("/nfe/consultar") listing the letters
        registered under the key asked for; with `com_texto`, each with its
        text ("xCorrecao")."""
        def answer(request):
            with self._lock:
                registradas = sorted(self.registradas.items())
            eventos = [dict({"tpEvento": "110110", "nSeqEvento": n, "cStat": 135, "xMotivo": "Evento registrado",
                             "dhEvento": "14/12/2026 09:30:00"}, **({"xCorrecao": texto} if com_texto else {}))
                       for (chave, n), texto in registradas if chave == request.json.get("chave")]
            return ok({"cStat": 100, "xMotivo": "Autorizado o uso da NF-e", "nProt": "1", "eventos": eventos})
        return answer


class Autoridade:
    """The authority's side of one kind of document, as answers for its
    emission and status query: an emission registers the document under its
    key with what it carried, once (the same key again is answered 204
    "Duplicidade"); the status query answers 100 with the registered key and
    protocol, or 217 when the authority has nothing under the key.

        sefaz = Autoridade("chCTe", chave_envio=..., chave_consulta=..., conteudo=...)
        tordix.script("POST", ENVIAR, sefaz.registra(Answer(close=True)))  # registered, no answer
        tordix.script("POST", CONSULTAR, sefaz.consulta())
        assert sefaz.registrados == {CHAVE: [...]}

    `registra(falha)` registers the document and answers `falha` (an Answer:
    a close, an error page, an empty body; a callable gets the request);
    without `falha` it answers the authorisation. With `porta` the answer
    waits for the test to set it. With `digest` (a function of the request)
    the authority keeps the digest of what it registered and its duplicate
    and status answers carry it as "digVal", as the authority's protocol does.
    """

    def __init__(self, campo_chave, chave_envio, chave_consulta, conteudo, cstat_texto=False, digest=None):
        self._lock = threading.Lock()
        self._codigo = str if cstat_texto else int  # the CT-e's service writes its codes as text
        self.campo_chave = campo_chave
        self.chave_envio, self.chave_consulta, self.conteudo = chave_envio, chave_consulta, conteudo
        self.digest = digest
        self.registrados = {}  # key -> what the emission carried
        self.digests = {}  # key -> the digest of what it registered, with `digest`

    @staticmethod
    def protocolo(chave):
        return "1" + chave[-14:]

    def _com_digest(self, chave, dados):
        if chave in self.digests:
            dados["digVal"] = self.digests[chave]
        return dados

    def _autorizado(self, chave, motivo="Autorizado o uso"):
        return self._com_digest(chave, {"cStat": self._codigo(100), self.campo_chave: chave,
                                        "nProt": self.protocolo(chave), "xMotivo": motivo})

    def registra(self, falha=None, porta=None):
        def answer(request):
            chave = self.chave_envio(request.json)
            with self._lock:
                if chave in self.registrados:
                    return ok(self._com_digest(chave, {"cStat": self._codigo(204), self.campo_chave: chave,
                                                       "xMotivo": "Rejeição: Duplicidade"}))
                self.registrados[chave] = self.conteudo(request.json)
                if self.digest is not None:
                    self.digests[chave] = self.digest(request.json)
            if falha is None:
                resposta = ok(self._autorizado(chave), "Processado")
            else:
                resposta = falha(request) if callable(falha) else falha
            return dataclasses.replace(resposta, gate=porta) if porta is not None else resposta
        return answer

    def consulta(self):
        def answer(request):
            chave = self.chave_consulta(request.json)
            with self._lock:
                registrado = chave in self.registrados
            if not registrado:
                return ok({"cStat": self._codigo(217),
                           "xMotivo": "Rejeição: documento não consta na base de dados da SEFAZ"})
            return ok(self._autorizado(chave), "Consultado")
        return answer


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes

    @property
    def json(self):
        return jsonlib.loads(self.body.decode("utf-8")) if self.body else None


class RecordingStub:
    """A threading HTTP server on 127.0.0.1 that records every request and
    answers from scripts per (method, path), given in turn, the last repeating.

    A subclass says how a request is recorded (`_request`) and what a path
    without a script gets (`_fallback`); an answer may be a function of the
    request.
    """

    methods = ("GET", "POST", "PUT", "DELETE")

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
                answer = stub._record(stub._request(self.command, self.path, dict(self.headers), body))
                if answer.delay:
                    stub._stopping.wait(answer.delay)
                while answer.gate is not None and not answer.gate.wait(0.05) and not stub._stopping.is_set():
                    pass
                if answer.hang:
                    stub._stopping.wait()
                if answer.close or answer.hang:
                    self.close_connection = True
                    return
                status = answer.status
                headers = dict(answer.headers)
                if answer.redirect:
                    status = status if 300 <= status < 400 else 302
                    headers["Location"] = answer.redirect
                data = answer.payload()
                self.send_response(status)
                if answer.json is not None:
                    headers.setdefault("Content-Type", "application/json")
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        for method in self.methods:
            setattr(Handler, "do_" + method, Handler._serve)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def _request(self, method, raw_path, headers, body):
        raise NotImplementedError

    def _fallback(self, request):
        raise NotImplementedError

    def script(self, method, path, *answers):
        """Answers for `method` and `path`, given in turn; the last repeats."""
        with self._lock:
            self._scripts[(method.upper(), path)] = list(answers)
        return self

    def _record(self, request):
        with self._lock:
            self.requests.append(request)
            answers = self._scripts.get((request.method, request.path))
            if answers:
                answer = answers.pop(0) if len(answers) > 1 else answers[0]
            else:
                answer = self._fallback
        return answer(request) if callable(answer) else answer

    def calls(self, method=None, path=None):
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r.method == method.upper()) and (path is None or r.path == path)]

    def last(self, method=None, path=None):
        found = self.calls(method, path)
        assert found, f"no {method or ''} {path or ''} request reached the stub"
        return found[-1]

    def close(self):
        self._stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def stop_listening(self):
        """Closes the listening socket, answers under way still served: from
        then on a request is refused at connect (it never leaves the client)."""
        self.httpd.shutdown()
        self.httpd.socket.close()

    def then_refuse(self, answer):
        """`answer`, after which every later request is refused at connect:
        the stub stops listening before it sends it."""
        def refuse_after(request):
            self.stop_listening()
            return answer(request) if callable(answer) else answer
        return refuse_after


class TordixStub(RecordingStub):
    def __init__(self):
        self._default = ok()
        super().__init__()

    def _request(self, method, raw_path, headers, body):
        return Request(method, raw_path.split("?", 1)[0], headers, body)

    def _fallback(self, request):
        return self._default

    def default(self, answer):
        with self._lock:
            self._default = answer
        return self

    def reset(self):
        with self._lock:
            self._scripts.clear()
            self.requests.clear()
            self._default = ok()

    # --- what came in -----------------------------------------------------

    def count(self, method=None, path=None):
        return len(self.calls(method, path))

    def wait_for(self, count, method=None, path=None, timeout=30):
        """Waits until at least `count` matching requests arrived."""
        deadline = time.monotonic() + timeout
        while self.count(method, path) < count:
            if time.monotonic() > deadline:
                raise TimeoutError(f"{self.count(method, path)} of {count} requests within {timeout}s")
            time.sleep(0.02)


@pytest.fixture
def tordix():
    """A running stub; closed after the test (hanging answers are released)."""
    stub = TordixStub()
    yield stub
    stub.close()


@pytest.fixture
def tordix_factory():
    """Factory for tests that need more than one stub."""
    made = []

    def make():
        s = TordixStub()
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


@contextlib.contextmanager
def servidor_fiscal(pg, t, server_binary, ini=None):
    """A server over the tenant copy `t` whose fiscal service is a stub: company 1
    signed in, a superuser connection to the copy. Yields them as `c`, `srv`,
    `t`, `sql` and `stub`; all of it, the copy too, goes when the block ends.

        with servidor_fiscal(pg, clone_when_free(pg, migrated_template), server_binary) as m:
            yield m
    """
    stub = TordixStub()
    srv = velmar.server_for(t, binary=server_binary, env={"TORDIX_URL": stub.url}, ini=ini)
    srv.start()
    c = velmar.sign_in(srv, t)
    conn = velmar.pg_connect(dbname=t["db"])
    conn.autocommit = True
    try:
        yield SimpleNamespace(c=c, srv=srv, t=t, sql=conn, stub=stub)
    finally:
        conn.close()
        c.close()
        srv.cleanup()
        stub.close()
        velmar.drop_tenant(pg, t)


def de_outra_estacao(m, command, data):
    """`command` sent by another station of the same user over the server of
    `servidor_fiscal` (its own sign-in, closed after the reply)."""
    outro = velmar.sign_in(m.srv, m.t)
    try:
        return velmar.call(outro, command, data, timeout=30)
    finally:
        outro.close()
