"""What the wire tests of the server's bounds share: clients from a chosen
loopback address, floods of connections, slow services and readers, the
server's resident size and open descriptors, sign-in lines made by hand, and
the quiet figures (p99, bound) a timing test compares with.

    from limits_helpers import Flood, client_from, open_descriptors, resident_kib
"""

import contextlib
import fcntl
import gc
import json
import multiprocessing
import os
import resource
import subprocess
import secrets
import selectors
import socket
import struct
import termios
import threading
import time

import pytest

import velmar
from conftest import clone_when_free
from lookup_fixtures import JsonGetService
from pg_fault_proxy import FaultProxy
from velmar import Client


PACE = 0.05  # 20 lines/s, under the rate limit of 30


class SlowCep(JsonGetService):
    """Postal-code service on 127.0.0.1 answering every query after `delay`;
    with `only`, the codes beginning so after `delay`, the others at once.
    With `release` (an event), every answer waits for it too; with `extra` (a
    JSON text), the address also carries it as its member "extra"."""

    def __init__(self, delay, only=None, release=None, extra=None):
        self.delay = delay
        self.only = only
        self.release = release
        self.extra = extra
        self.started = []
        super().__init__()

    def answer(self, path):
        self.started.append(path)
        cep = path.split("/")[2]
        if self.only is None or cep.startswith(self.only):
            time.sleep(self.delay)  # the service's answer time
        if self.release is not None:
            self.release.wait(60)
        body = json.dumps({"cep": cep[:5] + "-" + cep[5:], "logradouro": "Rua " + cep, "complemento": "",
                           "bairro": "Centro", "localidade": "Cidade", "uf": "SP", "ibge": "3550308", "ddd": "11"})
        if self.extra is not None:
            body = body[:-1] + ', "extra": ' + self.extra + "}"
        return body


def fork_process(target, args=()):
    """Starts `target(*args)` in a forked child process and returns it. This
    interpreter's objects are frozen first: a collection here soon after the
    fork would otherwise write to every object, so copy every page of the
    heap the child shares, a stall of a tenth of a second or more charged to
    whatever the test times then (the readers beside a flood)."""
    gc.freeze()
    p = multiprocessing.get_context("fork").Process(target=target, args=args, daemon=True)
    p.start()
    return p


def p99(samples):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * 0.99))]


def timed_calls(client, lines, seconds):
    """Sends the lines in turn for `seconds`, one at a time; returns the latencies."""
    out = []
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        t0 = time.monotonic()
        r = client.call(dict(lines[i % len(lines)]), timeout=30)
        out.append(time.monotonic() - t0)
        assert r["status"] in ("ok", "success"), r
        i += 1
        time.sleep(PACE)  # pacing
    return out


def bound(quiet, floor=0.050):
    return max(floor, 3 * p99(quiet))


QUIET_LINES = [{"command": "ping"}, {"command": "und.listar", "data": {}}]


def half_closed(client, lines, timeout=30):
    """Sends the lines, shuts the sending side as a shell client whose input
    ended does, and reads until the server closes: the replies."""
    client.send_raw("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines))
    client.sock.shutdown(socket.SHUT_WR)
    replies = []
    while (line := client.recv_line(timeout=timeout)) is not None:
        replies.append(json.loads(line))
    return replies


def sign_in_line(tenant, command):
    """A sign-in line as a terminal pastes it; the legacy "auth" as ./run.sh prints it."""
    if command == "auth":
        data = {"client_id": "demo", "database": tenant["db"], "username": tenant["role"],
                "password": tenant["password"], "servidor_db": "127.0.0.1", "porta_db": int(tenant["pgport"])}
        return {"command": "auth", "request_id": "1", "data": data}
    return {"command": command, "data": {"login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD,
                                         "empresa_cod": 1, "dbuser": tenant["role"], "dbname": tenant["db"]}}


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


def open_unfinished(server, source, start):
    """A connection from `source` that has sent `start` (an unfinished line,
    or nothing), non-blocking; None when the server refused it (after a
    short pause, the flood's pacing)."""
    try:
        s = socket.create_connection((server.host, server.port), timeout=2, source_address=(source, 0))
        if start:
            s.sendall(start)
        s.setblocking(False)
        return s
    except OSError:
        time.sleep(0.01)  # pacing of the flood
        return None


def reap_closed(sel, timeout, closed):
    """Waits up to `timeout` for the flood's sockets in `sel`; each one the
    server closed (or reset) is unregistered, closed and given to
    `closed(key)`, so the flood can open another in its place. Bytes the
    server sent on an open one are read and dropped."""
    for key, _ in sel.select(timeout=timeout):
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            closed(key)


class Flood:
    """`n` connections from `source` (from each of `sources`) that each send an
    unfinished line and reconnect as soon as the server closes them."""

    def __init__(self, server, n, source="127.0.0.1", sources=None, own_process=False):
        """`own_process`: the flood runs in a child process, so that its
        reconnects never take this interpreter's time from the clients a
        test measures beside it."""
        self.server, self.n, self.sources = server, n, list(sources or [source])
        if own_process:
            self.stop, self._count = multiprocessing.Event(), multiprocessing.Value("q", 0)
            self._reconnects = 0
            self.thread = fork_process(self._run)
        else:
            self.stop, self._count = threading.Event(), None
            self.thread = threading.Thread(target=self._run, daemon=True)
            self._reconnects = 0
            self.thread.start()

    @property
    def reconnects(self):
        return self._count.value if self._count is not None else self._reconnects

    def _counted(self):
        if self._count is not None:
            with self._count.get_lock():
                self._count.value += 1
        else:
            self._reconnects += 1

    def _closed(self, key, owed):
        self._counted()
        owed.append(key.data)

    def _open(self, sel, source):
        s = open_unfinished(self.server, source, b'{"command":"ping"')
        if s is not None:
            sel.register(s, selectors.EVENT_READ, source)
        return s is not None

    def _run(self):
        sel = selectors.DefaultSelector()
        owed = [src for src in self.sources for _ in range(self.n)]
        while not self.stop.is_set():
            owed = [src for src in owed if not self._open(sel, src) and not self.stop.is_set()]
            reap_closed(sel, 0.1, lambda key: self._closed(key, owed))
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def close(self):
        self.stop.set()
        self.thread.join(10)
        if isinstance(self.thread, multiprocessing.Process) and self.thread.is_alive():
            self.thread.kill()


class TrickleFlood:
    """`n` connections from each of `sources`, in a child process, that never
    sign in: each sends an unfinished line ('{"command":"ping"', or a line cut
    in half) and then one byte more every `every` seconds, never a newline,
    and reconnects as soon as the server closes it. `longest` is the longest
    life (seconds) of a connection the server closed, `cut` how many it
    closed; `still_open` the age of the oldest one open at the end."""

    STARTS = (b'{"command":"ping"', b'{"command":"auth","data":{"database":"')

    def __init__(self, server, n, sources, every=0.2):
        self.server, self.n, self.sources, self.every = server, n, list(sources), every
        self.stop = multiprocessing.Event()
        self._cut = multiprocessing.Value("q", 0)
        self._longest = multiprocessing.Value("d", 0.0)
        self._oldest_open = multiprocessing.Value("d", 0.0)
        self.process = fork_process(self._run)

    @property
    def cut(self):
        return self._cut.value

    @property
    def longest(self):
        return self._longest.value

    @property
    def still_open(self):
        return self._oldest_open.value

    def _open(self, sel, source, k):
        s = open_unfinished(self.server, source, self.STARTS[k % len(self.STARTS)])
        if s is not None:
            sel.register(s, selectors.EVENT_READ, (source, time.monotonic()))
        return s is not None

    def _closed(self, key, owed):
        with self._cut.get_lock():
            self._cut.value += 1
        life = time.monotonic() - key.data[1]
        with self._longest.get_lock():
            self._longest.value = max(self._longest.value, life)
        owed.append(key.data[0])

    def _run(self):
        sel = selectors.DefaultSelector()
        owed = [src for src in self.sources for _ in range(self.n)]
        k = 0
        next_byte = time.monotonic() + self.every
        while not self.stop.is_set():
            still = []
            for src in owed:
                k += 1
                if not self._open(sel, src, k) and not self.stop.is_set():
                    still.append(src)
            owed = still
            reap_closed(sel, 0.05, lambda key: self._closed(key, owed))
            if time.monotonic() >= next_byte:
                next_byte = time.monotonic() + self.every
                for key in list(sel.get_map().values()):
                    try:
                        key.fileobj.send(b"x")
                    except OSError:
                        pass  # closed by the server: seen by the next select
        now = time.monotonic()
        self._oldest_open.value = max((now - key.data[1] for key in sel.get_map().values()), default=0.0)
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def close(self):
        self.stop.set()
        self.process.join(10)
        if self.process.is_alive():
            self.process.kill()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# About 4 MB of reply: 4,000 rows of a 1,000-character text.
BIG_QUERY = {"command": "query", "data": {"sql": "SELECT repeat('x', 1000) AS t FROM generate_series(1, 4000)"}}


SMALL_QUEUE = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=4:abort_on_error=0"}


# Readers that take nothing keep their replies held for the whole test: on a
# loaded machine the wait for the server to go quiet may pass the 30-s write
# stall, which would close them and give their share back under the test.
HELD_UNREAD = {"WriteStallSeconds": 600}


def signed(srv, tenant, client_id=None, timeout=10):
    c = srv.connect(timeout=timeout)
    c.legacy_auth(tenant, client_id=client_id)
    return c


# Two request workers (the fewest there are), half each: one slot for a
# tenant, so that its lines follow one another.
ONE_SLOT = {"Server": {"RequestWorkers": 2, "TenantWorkerShare": 50}}


def one_slot_server(make_server, tenant, table, columns):
    """A server giving `tenant` one slot (ONE_SLOT), and a table of the
    tenant's that its role may write."""
    srv = make_server(for_tenant=tenant, ini=ONE_SLOT)
    velmar.sql(tenant, f"CREATE TABLE public.{table} ({columns})")
    velmar.sql(tenant, f'GRANT ALL ON public.{table} TO "{tenant["role"]}"')
    return srv


def reset(c):
    """Closes `c` with a reset (SO_LINGER 0): its peer is gone at once."""
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def running(pg, t, marker):
    """Statements of the tenant database running now whose text holds `marker`."""
    return velmar.sql(pg, "SELECT count(*) FROM pg_stat_activity WHERE datname = %s AND state = 'active'"
                          " AND pid <> pg_backend_pid() AND strpos(query, %s) > 0", (t["db"], marker))[0][0]


def slow_reader(srv, tenant, source=None, user=False, window=4096):
    """A signed-in client with a small receive window: a large reply waits
    in the server, not in the kernel's buffers. `user`: signed in as the
    demo user too ("auth.login")."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    sock.settimeout(10)
    if source:
        sock.bind((source, 0))
    sock.connect(("127.0.0.1", srv.port))
    c = Client.__new__(Client)
    c.sock, c.buf, c.token = sock, b"", None
    c.legacy_auth(tenant)
    if user:
        reply = c.call({"command": "auth.login", "data": {"login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD,
                                                          "empresa_cod": velmar.DEMO_EMPRESA}},
                       timeout=velmar.SIGN_IN_WAIT)
        assert reply["status"] == "success", reply
    return c


class SlowReaders:
    """Clients reading 2 KB of their replies every half second, each on a
    thread of its own, for as long as the test runs; `got[i]` is what
    client i has read."""

    def __init__(self, clients):
        self.clients, self.got, self.stop = clients, [b""] * len(clients), threading.Event()
        self.threads = [threading.Thread(target=self._read, args=(i,)) for i in range(len(clients))]

    def _read(self, i):
        sock = self.clients[i].sock
        sock.settimeout(0.5)
        while not self.stop.is_set():
            try:
                chunk = sock.recv(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.got[i] += chunk
            self.stop.wait(0.5)

    def start(self):
        for t in self.threads:
            t.start()

    def answered(self):
        """The replies read whole (their first line)."""
        return [json.loads(g.split(b"\n", 1)[0]) for g in self.got if b"\n" in g]

    def close(self):
        self.stop.set()
        for c in self.clients:
            c.close()
        for t in self.threads:
            if t.is_alive():
                t.join()


def steady_resident_kib(srv):
    """The server's resident size once it has nothing left to do but feed
    its slow readers: in the last second it took less than a tenth of a core
    (every line it could take has run)."""
    def cpu_ticks():
        with open(f"/proc/{srv.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    per_second = os.sysconf("SC_CLK_TCK")
    samples, deadline = [(time.monotonic(), cpu_ticks())], time.monotonic() + 120
    while True:
        time.sleep(0.1)  # pacing of the samples
        samples.append((time.monotonic(), cpu_ticks()))
        old = [s for s in samples if samples[-1][0] - s[0] >= 1.0]
        if old and samples[-1][1] - old[-1][1] < per_second / 10:
            break
        assert time.monotonic() < deadline, "the server never went quiet"
    return max(resident_kib(srv.proc.pid) for _ in range(5) if not time.sleep(0.1))


# A 32-MiB budget, 16 MiB a tenant: one 10-MB reply fits, a second does not.
SCALED_BUDGET = {"ReplyMemoryBytes": 32 * 1024 * 1024, "TenantReplyShare": 50, "UserMaxClients": 50} | HELD_UNREAD


# The budget, and what the sanitizer's allocator keeps of the results read
# and freed meanwhile: before, every reply was kept whole to go out (19 x 10 MB).
GROWTH_KIB = 96 * 1024


INVALIDAS = "Erro na autenticação: Credenciais inválidas"


OK = "Autenticado com sucesso"


def legacy_auth(c, tenant, password=None, client_id="c"):
    data = {"client_id": client_id, "username": tenant["role"],
            "password": tenant["password"] if password is None else password, "database": tenant["db"],
            "servidor_db": tenant["pghost"], "porta_db": int(tenant["pgport"])}
    return c.call({"command": "auth", "data": data}, timeout=60)


def at_once(jobs, timeout=120):
    """Runs the callables released together; returns their results (or the
    exception each raised), in order."""
    release = threading.Barrier(len(jobs))
    results = [None] * len(jobs)

    def run(i, job):
        try:
            release.wait(timeout=30)
            results[i] = job()
        except Exception as e:  # noqa: BLE001 - the caller's assertion lists it
            results[i] = e

    threads = [threading.Thread(target=run, args=(i, j)) for i, j in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return results


def fail_at_once(srv, source, n, attempt):
    """`n` failed sign-ins from `source`, each on a connection of its own,
    sent together (an address that has not failed yet is never delayed)."""
    clients = [client_from(srv, source, timeout=60) for _ in range(n)]
    try:
        replies = at_once([lambda c=c: attempt(c) for c in clients])
    finally:
        for c in clients:
            c.close()
    assert all(isinstance(r, dict) and r["status"] == "error" for r in replies), replies[:3]
    return replies


def desktop_sign_in(srv, tenant, source, client_id):
    """A desktop's start: the legacy "auth", then a line carrying its token.
    Returns (replies, seconds)."""
    with client_from(srv, source, timeout=60) as c:
        t = time.monotonic()
        first = legacy_auth(c, tenant, client_id=client_id)
        if first.get("status") != "success":
            return (first, None), time.monotonic() - t
        c.token = first["data"]["token"]
        second = c.call({"command": "auth.validarsessao", "data": {}}, timeout=60)
        return (first, second), time.monotonic() - t


ADMIN = {"login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD, "empresa_cod": velmar.DEMO_EMPRESA}


USER_CAP = "Limite de conexões do usuário atingido ({}); aguarde ou encerre uma conexão de outra sessão"


def legacy_sign_in(srv, tenant, source="127.0.0.1", timeout=velmar.SIGN_IN_WAIT):
    """A connection from `source` signed in by the legacy "auth"; its token is
    presented on a line of its own. Returns (client, seconds the sign-in took)."""
    c = client_from(srv, source, timeout=timeout)
    t0 = time.monotonic()
    c.legacy_auth(tenant, timeout=timeout)
    took = time.monotonic() - t0
    assert c.call({"command": "status"})["status"] == "success"
    return c, took


def pdv_sign_in(srv, tenant, source="127.0.0.1"):
    """A terminal signed in by "auth.pdvlogin" as the demo user; its token is
    presented on its next line."""
    c = client_from(srv, source)
    r = c.call({"command": "auth.pdvlogin", "data": dict(ADMIN, dbuser=tenant["role"], dbname=tenant["db"])})
    assert r["status"] == "success", r
    c.token = r["data"]["token"]
    return c


def presents(srv, token, source="127.0.0.1", timeout=velmar.REPLY_WAIT):
    """A new connection whose first line presents `token`: (client, reply)."""
    c = client_from(srv, source)
    c.token = token
    c.send({"command": "status", "token": token, "request_id": "r1"})
    try:
        line = c.recv_line(timeout=timeout)
    except TimeoutError:
        return c, None
    return c, json.loads(line) if line else None


def refused(reply, message):
    assert reply is not None, "no reply"
    assert (reply["status"], reply["message"], reply["request_id"]) == ("error", message, "r1"), reply


EMPRESA = "EMP-77"


class RelayedClient(velmar.Client):
    """The client's side of a relayed session: the relay's session socket."""

    def __init__(self, sock, pending=b""):
        sock.settimeout(5)
        self.sock = sock
        self.buf = pending
        self.token = None


def read_line(sock, buf, timeout=5):
    """(line without CR LF, rest) read from a raw socket; line None on close."""
    deadline = time.monotonic() + timeout
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no line within {timeout}s (pending {buf!r})")
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            return None, buf
        buf += chunk
    line, rest = buf.split(b"\n", 1)
    return line.rstrip(b"\r").decode("utf-8"), rest


class StubRelay:
    def __init__(self, register_answer="OK", listener=None):
        """`listener`: a listening socket to serve on (default a new one on 127.0.0.1)."""
        self.listener = listener or socket.create_server(("127.0.0.1", 0))
        self.host, self.port = self.listener.getsockname()[:2]
        self.register_answer = register_answer
        self.control = None
        self.control_buf = b""
        self.register_line = None
        self.sessions = []

    def close(self):
        for s in [self.control, self.listener, *self.sessions]:
            if s is not None:
                s.close()

    def accept(self, timeout=10):
        self.listener.settimeout(timeout)
        conn, _ = self.listener.accept()
        return conn

    def accept_control(self, timeout=10):
        self.control = self.accept(timeout)
        self.register_line, self.control_buf = read_line(self.control, b"")
        self.control.sendall(self.register_answer.encode() + b"\r\n")

    def open_session(self, session_id=None):
        """Announces a session, takes its JOIN and returns the relayed client."""
        session_id = session_id or secrets.token_hex(6)
        self.control.sendall(f"NEW_SESSION client=198.51.100.7 session_id={session_id}\r\n".encode())
        conn = self.accept()
        self.sessions.append(conn)
        join, rest = read_line(conn, b"")
        assert join == f"JOIN session_id={session_id}"
        conn.sendall(b"OK\r\n")
        return RelayedClient(conn, rest)


def relay_ini(relay, token):
    return {"Relay": {"Enabled": "True", "Host": relay.host, "Port": relay.port,
                      "EmpresaID": EMPRESA, "Token": token}}


@pytest.fixture
def relay():
    r = StubRelay()
    yield r
    r.close()


@pytest.fixture
def token():
    return "relay-" + secrets.token_hex(12)


def legacy_auth_data(tenant, **over):
    data = {"client_id": "c", "username": tenant["role"], "password": tenant["password"], "database": tenant["db"],
            "servidor_db": tenant["pghost"], "porta_db": int(tenant["pgport"])}
    data.update(over)
    return data


def made_up():
    return "inventado_" + secrets.token_hex(4)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def served(result):
    return isinstance(result, tuple) and result[0][1] is not None and result[0][1]["message"] == "Sessão válida"


def server_log(srv):
    return "".join(p.read_text(encoding="utf-8", errors="replace") for p in srv.logs_dir.glob("*_server.log"))


def unread(srv):
    """Bytes waiting in the receive queues of the server's sockets."""
    port = f":{srv.port:04X}"
    with open("/proc/net/tcp") as f:
        rows = [r.split() for r in f.read().splitlines()[1:]]
    return sum(int(r[4].split(":")[1], 16) for r in rows if r[1].endswith(port))


BUDGET = {"ReplyMemoryBytes": 16 * 1024 * 1024, "TenantReplyShare": 50}


def zeros(n):
    return "[" + ",".join(["0"] * n) + "]"


class PeakSampler:
    """The server's resident size sampled every 20 ms while the test runs;
    `peak` the largest seen."""

    def __init__(self, pid):
        self.pid, self.base = pid, resident_kib(pid)
        self.peak, self.stop = self.base, threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, resident_kib(self.pid))
            time.sleep(0.02)  # pacing of the samples

    def close(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def replies_and_peak(srv, clients, lines, between=None, timeout=120):
    """Each client sends its line (a text or a request); `between`, if given,
    runs once all are sent (it waits for the calls to reach a service and lets
    them answer); then every reply is read. Returns the replies, and the
    server's resident size before and at its peak while they ran (KiB)."""
    sampler = PeakSampler(srv.proc.pid)
    try:
        for c, line in zip(clients, lines):
            if isinstance(line, str):
                c.send_line(line)
            else:
                c.send(line)
        if between is not None:
            between()
        replies = [c.recv(timeout=timeout) for c in clients]
    finally:
        peak = sampler.close()
    return replies, sampler.base, peak


def a_session_goes_on(clients, replies):
    """A session whose line was refused without closing it goes on: a small
    line is served."""
    open_ = [c for c, r in zip(clients, replies) if not r["message"].endswith("conexão encerrada")]
    assert open_, [r["message"] for r in replies]
    assert open_[0].call({"command": "ping"})["message"] == "pong"


def names_a_ceiling(reply):
    return reply["status"] == "success" or "(TenantReplyShare)" in reply["message"] or \
        "(ReplyMemoryBytes)" in reply["message"]


def tokenless_reader(srv, source):
    """A connection from `source` that reads little: its receive buffer is
    small, so what it leaves unread stays in the server."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source, 0))
    s.settimeout(30)
    s.connect((srv.host, srv.port))
    return s


def _hex_endpoint(address, port):
    return "%08X:%04X" % (int.from_bytes(socket.inet_aton(address), "little"), port)


def _server_end(s):
    """The /proc/net/tcp row (split) of the server's end of the connection
    `s`; None when the server holds none."""
    server = _hex_endpoint(*s.getpeername())
    client = _hex_endpoint(*s.getsockname())
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if fields[1] == server and fields[2] == client:
                return fields
    return None


def read_by_server(s):
    """True once the server has read everything `s` sent: nothing waits in
    `s`'s send queue nor in the server's receive queue of that connection."""
    if fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0\0\0\0") != b"\0\0\0\0":
        return False
    fields = _server_end(s)
    return fields is None or int(fields[4].split(":")[1], 16) == 0  # None: closed by the server


def server_socket_inode(s):
    """The inode of the server's end of the connection `s` (None when the
    server holds none), for holds_socket."""
    fields = _server_end(s)
    return fields[9] if fields else None


def holds_socket(pid, inode):
    """True while process `pid` has the socket `inode` open."""
    target = f"socket:[{inode}]"
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def wrong_auth_line(tenant, pad=0):
    """A legacy "auth" with a wrong role password, `pad` bytes longer."""
    data = {"client_id": "grande", "username": tenant["role"], "password": "errada", "database": tenant["db"],
            "servidor_db": tenant["pghost"], "porta_db": int(tenant["pgport"])}
    return json.dumps({"command": "auth", "data": data, "pad": "p" * pad}).encode() + b"\n"


def raw_line(s):
    """The bytes read up to the end of a line, or what came before the
    server closed the connection (nothing when it closed at once)."""
    got = b""
    try:
        while not got.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return got


PONG_LINE = b'{"status":"ok","message":"pong"}\n'


def pinged(source, srv, timeout=10):
    """A connection from `source` that was answered one ping (so the server
    holds it, without a token); None when it was closed instead."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect((srv.host, srv.port))
    try:
        s.sendall(b'{"command":"ping"}\n')
        got = raw_line(s)
    except OSError:
        got = b""
    if got != PONG_LINE:
        s.close()
        return None
    return s


def into_the_reserve(srv, margin=8):
    """Lowers the server's descriptor limit so that its next descriptor is
    within its reserve (an eighth of the limit, at least 16), a few still free."""
    pid = srv.proc.pid
    limit = open_descriptors(pid) + margin
    assert limit - max(16, limit // 8) <= open_descriptors(pid) - margin
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
    return limit


def answers_ping_raw(s):
    try:
        s.sendall(b'{"command":"ping"}\n')
        return raw_line(s) == PONG_LINE
    except OSError:
        return False


def hold(srv, source, count):
    """`count` token-less connections of `source`, each answered one ping."""
    held = []
    for i in range(count):
        s = pinged(source, srv)
        assert s is not None, (source, i)
        held.append(s)
    return held


def close_all(*groups):
    for group in groups:
        for s in group:
            if s is not None:
                s.close()


def unread_while_delayed(srv, tenant, source, extra=200_000):
    """A connection of `source` (whose sign-ins wait its delay) whose wrong
    sign-in line waits the delay, followed by more bytes than the server
    reads while a line waits: some stay unread in its socket."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(30)
    s.connect((srv.host, srv.port))
    s.sendall(wrong_auth_line(tenant))
    s.settimeout(0.5)
    try:
        s.sendall(b'{"command":"ping","pad":"' + b"u" * extra)
    except socket.timeout:
        pass  # what the socket buffers could not take stays with the client
    s.settimeout(30)
    return s


@contextlib.contextmanager
def behind_proxy(pg, server_binary, tenant_template, grace=1, connect_timeout=None, ini=None, prepare=None):
    """A server of its own on a fresh tenant that reaches PostgreSQL through a
    fault proxy and is given `grace` seconds to stop (and `connect_timeout`
    seconds a database connect, when given; `ini`: more settings by section,
    `prepare(tenant)`: run before the server starts): yields (tenant, proxy,
    server, a client signed in); all of it is gone afterwards."""
    t = clone_when_free(pg, tenant_template)
    proxy = FaultProxy(t["pgport"])
    database = {"Port": proxy.port}
    if connect_timeout is not None:
        database["ConnectTimeoutSeconds"] = connect_timeout
    settings = {"Database": database, "Server": {"ShutdownGraceSeconds": str(grace)}}
    for section, values in (ini or {}).items():
        settings.setdefault(section, {}).update(values)
    srv = velmar.server_for(t, binary=server_binary, ini=settings)
    try:
        if prepare:
            prepare(t)
        srv.start()
        c = srv.connect(timeout=30)
        c.legacy_auth(t)
        yield t, proxy, srv, c
    finally:
        proxy.close()
        srv.cleanup()
        velmar.drop_tenant(pg, t)


def stop_code(srv, sig, timeout):
    """Sends `sig` to the server; its exit code (None: still running after
    `timeout` s) and the seconds it took."""
    started = time.monotonic()
    srv.proc.send_signal(sig)
    try:
        code = srv.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        code = None
    return code, time.monotonic() - started
