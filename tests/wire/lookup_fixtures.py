"""Stub outside services and a signed-in server for the lookup, vehicle and
general-query tests."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import velmar
from conftest import _sign_in

PLACA_CREDENCIAL = "conta@velmar.demo:0123456789abcdef0123456789abcdef"


class Stub:
    """HTTP server on 127.0.0.1 replaying canned answers by path (with query)
    and recording every request it gets."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.arrived = threading.Condition()
        stub = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                with stub.arrived:
                    stub.requests.append({"path": self.path, "headers": dict(self.headers.items())})
                    stub.arrived.notify_all()
                status, body = stub.routes.get(self.path, (404, {"erro": "sem rota"}))
                data = body if isinstance(body, (bytes, str)) else json.dumps(body)
                data = data.encode("utf-8") if isinstance(data, str) else data
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def route(self, path, body, status=200):
        self.routes[path] = (status, body)

    def paths(self):
        return [r["path"] for r in self.requests]

    def wait_paths(self, count, timeout=30):
        """The paths once `count` requests have arrived (or all so far after
        `timeout`): a server that gave up on a slow stub has answered before
        the stub's thread recorded the request."""
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.requests) >= count, timeout)
        return self.paths()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class JsonGetService:
    """HTTP service on 127.0.0.1 answering every GET with 200 and the JSON
    text `answer(path)` gives (run on the request's own thread, so it may
    wait); a client that gave up before the answer is no error."""

    def __init__(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = service.answer(self.path)
                body = body.encode() if isinstance(body, str) else body
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def answer(self, path):
        raise NotImplementedError

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def stub():
    s = Stub()
    yield s
    s.close()


def service_env(base, credencial=PLACA_CREDENCIAL):
    return {
        "VELMAR_CEP_URL": base,
        "VELMAR_VEICULO_URL": base,
        "VELMAR_PLACA_URL": base,
        "VELMAR_PLACA_CREDENCIAL": credencial,
    }


@pytest.fixture
def db(pg, fresh_tenant):
    """Superuser connection (autocommit) to the private tenant copy."""
    conn = velmar.pg_connect(dbname=fresh_tenant["db"])
    yield conn
    conn.close()


@pytest.fixture
def shared_db(pg, tenant_template):
    conn = velmar.pg_connect(dbname="velmardsk")
    yield conn
    conn.close()


@pytest.fixture
def lk(make_server, fresh_tenant, stub):
    """Admin of company 1 on a server over a private tenant copy, whose outside
    services all point at `stub`."""
    srv = make_server(for_tenant=fresh_tenant, env=service_env(stub.url))
    c = _sign_in(srv, fresh_tenant)
    c.server = srv
    c.tenant = fresh_tenant
    yield c
    c.close()


def sql(conn, text, *args):
    return velmar.sql(conn, text, args)
