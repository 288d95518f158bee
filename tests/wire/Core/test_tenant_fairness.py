"""No tenant waits for another: request workers shared fairly between tenant
databases, sign-ins off the request workers, outside-call threads shared the
same way, and connection slots that a flood of unauthenticated connections
cannot take.

The timing tests compare tenant B's latency with a quiet figure measured in
the same test and run in the serial pass; the goals themselves are in bench/."""

import json
import selectors
import socket
import threading
import time

import pytest

import velmar
from conftest import _sign_in
from test_core_outside import PACE, QUIET_LINES, SlowCep, bound, p99, timed_calls

PONG = '{"status":"ok","message":"pong"}'


def client_from(server, source, timeout=5):
    """A client whose connection comes from the loopback address `source`."""
    c = velmar.Client.__new__(velmar.Client)
    c.sock = socket.create_connection((server.host, server.port), timeout=timeout, source_address=(source, 0))
    c.buf = b""
    c.token = None
    return c


def answers_ping(c, timeout):
    try:
        c.send_line('{"command":"ping"}')
        return c.recv_line(timeout=timeout) == PONG
    except (OSError, TimeoutError):
        return False


@pytest.fixture
def second_tenant(pg, tenant_template):
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_tenant(pg, t)


# --- request workers -----------------------------------------------------------


@pytest.mark.serial
def test_long_requests_of_one_tenant_leave_another_served(make_server, fresh_tenant, second_tenant):
    # Two workers: before, A's two long requests held both.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"RequestWorkers": 2}})
    assert "[Config] RequestWorkers: 2\n" in srv.stdout_text()
    b = _sign_in(srv, second_tenant)
    longs = []
    for _ in range(2):
        c = srv.connect(timeout=30)
        c.legacy_auth(fresh_tenant)
        longs.append(c)
    try:
        quiet = timed_calls(b, QUIET_LINES, 3)
        t0 = time.monotonic()
        for c in longs:
            for _ in range(2):
                c.send({"command": "query", "token": c.token, "data": {"sql": "SELECT pg_sleep(2.5) AS s"}})
        busy = timed_calls(b, QUIET_LINES, 4)
        # The stall guarded against is a whole request of A (2.5 s).
        assert p99(busy) < bound(quiet, 0.250), (p99(busy), p99(quiet))
        for c in longs:
            for _ in range(2):
                assert c.recv(timeout=30)["status"] == "success"
        # A's share is one worker: its four requests ran one after another.
        assert time.monotonic() - t0 >= 4 * 2.5 - 0.5
    finally:
        for c in longs + [b]:
            c.close()


def test_one_tenants_lines_keep_their_order_while_waiting_for_its_share(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"RequestWorkers": 2}})
    a = srv.connect(timeout=30)
    other = srv.connect(timeout=30)
    try:
        a.legacy_auth(fresh_tenant)
        other.legacy_auth(fresh_tenant)
        other.send({"command": "query", "token": other.token, "data": {"sql": "SELECT pg_sleep(1) AS s"}})
        time.sleep(0.2)
        # The tenant's only worker is busy: these wait, in order, behind it.
        lines = [{"command": "query", "token": a.token, "data": {"sql": f"SELECT {i} AS n"}} for i in range(5)]
        lines.insert(2, {"command": "ping"})
        a.send_raw("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines))
        got = [a.recv_line(timeout=30) for _ in lines]
        assert got[2] == PONG
        assert [json.loads(x)["data"]["rows"][0]["n"] for i, x in enumerate(got) if i != 2] == \
            [str(i) for i in range(5)]
        assert other.recv(timeout=30)["status"] == "success"
    finally:
        a.close()
        other.close()


# --- outside-call threads --------------------------------------------------------


class SilentProxy:
    """Accepts connections on 127.0.0.1 and never answers, until closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.accepted = []
        self.open = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.open:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(s)

    def close(self):
        self.open = False
        self.sock.close()
        for s in self.accepted:
            s.close()


@pytest.mark.serial
def test_tef_calls_that_never_answer_hold_the_tenants_cap_of_outside_threads(make_server, migrated_tenant,
                                                                             second_tenant):
    proxy = SilentProxy()
    cep = SlowCep(0)
    srv = make_server(for_tenant=migrated_tenant, env={"VELMAR_CEP_URL": cep.url},
                      ini={"Server": {"OutsideWorkers": 4, "TenantOutsideMax": 2, "TenantOutsideShare": 100},
                           "TEF": {"FenzorPermitidos": proxy.url}})
    assert "TenantOutsideMax: 2\n" in srv.stdout_text()
    assert "[Config] TenantOutsideShare ignorado: use TenantOutsideMax\n" in srv.stdout_text()
    b = _sign_in(srv, second_tenant)
    pos = [_sign_in(srv, migrated_tenant) for _ in range(6)]
    try:
        def lookup():
            return b.call({"command": "geral.consultarcep", "data": {"cep": "01001000"}}, timeout=30)

        quiet = []
        for _ in range(10):
            t0 = time.monotonic()
            assert lookup()["status"] == "success"
            quiet.append(time.monotonic() - t0)
        for i, c in enumerate(pos):
            c.send({"command": "tef.iniciar", "token": c.token,
                    "data": {"idempotency_key": f"hang-{i}-{time.time()}", "terminal_id": f"CX{i}", "amount": 10,
                             "fenzor_url": proxy.url}})
        deadline = time.monotonic() + 10
        while len(proxy.accepted) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        # Tenant A holds its cap (2) and no more.
        assert len(proxy.accepted) == 2, len(proxy.accepted)
        busy = []
        for _ in range(10):
            t0 = time.monotonic()
            assert lookup()["status"] == "success"
            busy.append(time.monotonic() - t0)
        assert p99(busy) < bound(quiet), (p99(busy), p99(quiet))
        assert timed_calls(b, QUIET_LINES, 1)
    finally:
        proxy.close()
        cep.close()
        for c in pos + [b]:
            c.close()


# --- connection slots ---------------------------------------------------------------


def test_unauthenticated_connections_per_address_and_the_lobby(make_server):
    srv = make_server(ini={"Server": {"MaxClients": 40}})
    assert "[Config] MaxClients: 40\n" in srv.stdout_text()
    first = [client_from(srv, "127.0.0.1") for _ in range(10)]
    extra = later = None
    try:
        for c in first:
            assert answers_ping(c, 5)
        extra = client_from(srv, "127.0.0.1")
        assert not answers_ping(extra, 1), "an eleventh connection of one address got a slot"
        later = client_from(srv, "127.0.0.2")
        assert answers_ping(later, 5), "another address is served at once"
        first.pop().close()
        assert extra.recv_line(timeout=5) == PONG, "the freed slot went to the waiting connection"
    finally:
        for c in first + [extra, later]:
            if c:
                c.close()


def test_a_live_token_from_the_lobby_is_served_whoever_holds_the_tokenless_room(make_server, tenant):
    # Four signed-in places; the token-less room holds two, the lobby two.
    srv = make_server(ini={"Server": {"MaxClients": 4, "TenantSlotShare": 100}})
    signed = []
    for _ in range(2):
        c = srv.connect()
        c.legacy_auth(tenant)
        assert c.call({"command": "status"})["status"] == "success"  # binds: a signed-in place
        signed.append(c)
    plain = [client_from(srv, "127.0.0.1"), client_from(srv, "127.0.0.2")]  # the whole token-less room
    waiting = tokened = None
    try:
        for c in plain:
            assert answers_ping(c, 5)
        waiting = client_from(srv, "127.0.0.3")
        assert not answers_ping(waiting, 0.5)
        # A terminal reconnecting with its live token waits for nobody.
        tokened = srv.connect()
        tokened.send({"command": "status", "token": signed[0].token})
        assert json.loads(tokened.recv_line(timeout=5))["status"] == "success"
        with pytest.raises(TimeoutError):
            waiting.recv_line(timeout=0.5)
        # A freed token-less place goes to the waiting connection.
        plain.pop(0).close()
        assert waiting.recv_line(timeout=5) == PONG
    finally:
        for c in signed + plain + [waiting, tokened]:
            if c:
                c.close()


def test_a_full_lobby_refuses_the_newcomer_and_keeps_who_waits(make_server, tenant):
    # Two signed-in places; one token-less place and one in the lobby.
    srv = make_server(ini={"Server": {"MaxClients": 2, "TenantSlotShare": 100}})
    signed = []
    for _ in range(2):
        c = srv.connect()
        c.legacy_auth(tenant)
        assert c.call({"command": "status"})["status"] == "success"
        signed.append(c)
    others = []
    try:
        served, waiting = srv.connect(), srv.connect()
        others += [served, waiting]
        assert answers_ping(served, 5)
        newcomer = srv.connect()
        others.append(newcomer)
        assert newcomer.closed(timeout=3)
        assert not waiting.closed(timeout=0.5) and not served.closed(timeout=0.1)
        # The waiting connection presents a live token while every signed-in
        # place is held: refused with the limit named, the others untouched.
        waiting.send({"command": "status", "token": signed[0].token, "request_id": "r1"})
        reply = json.loads(waiting.recv_line(timeout=5))
        assert (reply["status"], reply["message"], reply["request_id"]) == (
            "error", "Limite de conexões do servidor atingido (2); tente novamente em alguns instantes", "r1"), reply
        assert waiting.closed(timeout=3)
        for c in signed:
            assert c.call({"command": "status"})["status"] == "success"
    finally:
        for c in signed + others:
            c.close()
    srv.stop()
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "[WARNING] Saguão cheio (1 aguardando) — recusando: 127.0.0.1" in log


class Flood:
    """`n` connections from `source` that each send an unfinished line and
    reconnect as soon as the server closes them."""

    def __init__(self, server, n, source="127.0.0.1"):
        self.server, self.n, self.source = server, n, source
        self.stop = threading.Event()
        self.reconnects = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, sel):
        try:
            s = socket.create_connection((self.server.host, self.server.port), timeout=2,
                                         source_address=(self.source, 0))
            s.sendall(b'{"command":"ping"')
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        except OSError:
            time.sleep(0.01)

    def _run(self):
        sel = selectors.DefaultSelector()
        for _ in range(self.n):
            self._open(sel)
        while not self.stop.is_set():
            for key, _ in sel.select(timeout=0.1):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self.reconnects += 1
                    self._open(sel)
            while len(sel.get_map()) < self.n and not self.stop.is_set():
                self._open(sel)
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def close(self):
        self.stop.set()
        self.thread.join(10)


@pytest.mark.serial
def test_reconnecting_flood_of_unfinished_lines_leaves_clients_served(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant)
    b = _sign_in(srv, fresh_tenant)
    flood = None
    try:
        quiet = timed_calls(b, QUIET_LINES, 3)
        flood = Flood(srv, 100)
        time.sleep(1)
        answered, busy = 0, []
        t_end = time.monotonic() + 18  # past the 15 s deadline that frees the flood's slots
        tries = 0
        while time.monotonic() < t_end:
            tries += 1
            with client_from(srv, "127.0.0.2", timeout=2) as c:
                answered += answers_ping(c, 1)
            busy += timed_calls(b, QUIET_LINES, 0.5)
        assert flood.reconnects >= 10, "the flood's connections were never closed"
        assert answered >= tries - 1, (answered, tries)
        assert p99(busy) < bound(quiet), (p99(busy), p99(quiet))
    finally:
        if flood:
            flood.close()
        b.close()


# --- size bounds --------------------------------------------------------------------


def test_model_import_beyond_the_bound_is_refused_whole(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"ImportMaxItems": 3}})
    assert "[Config] ImportMaxItems: 3\n" in srv.stdout_text()
    c = _sign_in(srv, fresh_tenant)

    def doc(stages=1, fields=0, options=0):
        return {"versao": "1.0", "modelo": {"nome": "Limite"},
                "etapas": [{"id": i + 1, "ordem": i + 1, "nome": f"E{i}"} for i in range(stages)],
                "checklists": [{"id": 100 + i, "idetapa": 1, "ordem": i + 1, "nome": f"C{i}"} for i in range(fields)],
                "opcoes": [{"id": 200 + i, "iditem": 100, "ordem": i + 1, "valor": "v", "label": "l"}
                           for i in range(options)]}

    def models():
        return velmar.sql(fresh_tenant, "SELECT count(*) FROM workflow.modelo")[0][0]

    try:
        before = models()
        for member, d in (("etapas", doc(stages=4)), ("checklists", doc(fields=4)),
                          ("opcoes", doc(fields=1, options=4))):
            r = c.call({"command": "os_modelo.importar", "data": {"json": d}})
            assert (r["status"], r["message"]) == ("error", f'JSON inválido: "{member}" com 4 itens (máximo 3)'), r
        assert models() == before, "a refused import wrote nothing"
        r = c.call({"command": "os_modelo.importar", "data": {"json": doc(stages=3, fields=3, options=3)}})
        assert (r["status"], r["message"]) == ("success", "Modelo importado com sucesso"), r
        assert models() == before + 1
    finally:
        c.close()
