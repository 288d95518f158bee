"""A TCP proxy between the server and PostgreSQL that loses replies on purpose.

Every connection is forwarded both ways while the proxy reads the frontend
protocol: simple queries ('Q'), and prepared statements by their Parse text
('P', 'B', 'E'). A rule names a statement by a regular expression (and, with
`after`, only once an earlier statement of the same connection matched
`after`):

    proxy = FaultProxy(pg_port)
    proxy.drop_reply("^COMMIT$", after=r"INSERT INTO vendas\\.vnditns")

When the rule fires, the statement is forwarded, PostgreSQL runs it, and its
reply is thrown away up to the ReadyForQuery that ends it; then both sides of
that connection are closed. So the statement has provably run (committed, for
a COMMIT) and the client sees a connection lost without a reply.
`forward=False` closes the connection before the statement goes out instead;
`rows=N` lets the reply's first N rows through and then closes both sides (a
connection lost in the middle of a result); with `hold=True` it holds the rest
instead (PostgreSQL silent mid-result) until `release()`, then lets it through
(`held` is set while a reply is held).
`then_refuse=True` (or `refuse_connects`) makes new connections fail from the
cut on, until `clear`. Each rule fires
once; `fired` counts the cuts made.

`syncs(pattern)` tells how the statements went out: one list of statement
texts per sync point (a simple query, or the run of extended-protocol
statements a Sync closes, all answered by one ReadyForQuery), for the sync
points holding a statement that matches `pattern`."""

import contextlib
import re
import socket
import struct
import threading
import time

# Start-up requests answered by one untyped byte.
SSL_REQUEST = 80877103
GSSENC_REQUEST = 80877104


class Rule:
    def __init__(self, pattern, after=None, forward=True, then_refuse=False, rows=None, hold=False):
        self.pattern = re.compile(pattern, re.I | re.S)
        self.rows = rows
        self.hold = hold
        self.after = re.compile(after, re.I | re.S) if after else None
        self.forward = forward
        self.then_refuse = then_refuse
        self.spent = False


class FaultProxy:
    def __init__(self, upstream_port, upstream_host="127.0.0.1"):
        self.upstream = (upstream_host, upstream_port)
        self.lock = threading.Lock()  # guards rules, fired, refusing, conns
        self.rules = []
        self.fired = 0
        self.refusing = False
        self.connect_delay = 0.0
        self.delayed = 0  # connects held back by connect_delay right now
        self.conns = []
        self.held = threading.Event()  # a reply is held (a rule with hold=True)
        self.released = threading.Event()
        self.sync_points = []  # statement texts per sync point, every connection, oldest first
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    # --- control ---------------------------------------------------------------

    def drop_reply(self, pattern, after=None, forward=True, then_refuse=False, rows=None):
        with self.lock:
            self.rules.append(Rule(pattern, after, forward, then_refuse, rows))

    def hold_reply(self, pattern, rows):
        """The reply of the next statement matching `pattern` stops after
        `rows` rows, the connection kept open, until `release()`."""
        self.released.clear()
        with self.lock:
            self.rules.append(Rule(pattern, rows=rows, hold=True))

    def release(self):
        self.held.clear()
        self.released.set()

    def refuse_connects(self, on=True):
        with self.lock:
            self.refusing = on

    def delay_connects(self, seconds):
        """Each new connection reaches the database server `seconds` late (a
        slow network or a database server busy accepting)."""
        with self.lock:
            self.connect_delay = seconds

    def syncs(self, pattern):
        rx = re.compile(pattern, re.I | re.S)
        with self.lock:
            return [list(p) for p in self.sync_points if any(rx.search(t) for t in p)]

    def clear(self):
        with self.lock:
            self.sync_points = []
            self.rules = []
            self.fired = 0
            self.refusing = False
            self.connect_delay = 0.0

    def close(self):
        self.closed = True
        self.released.set()  # a held reply's thread ends with the rest
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            c.cut()

    # --- forwarding ------------------------------------------------------------

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                refusing, delay = self.refusing, self.connect_delay
            if refusing:
                client.close()
            elif delay > 0:
                threading.Thread(target=self._open, args=(client, delay), daemon=True).start()
            else:
                self._open(client)

    def _open(self, client, delay=0.0):
        if delay > 0:
            with self.lock:
                self.delayed += 1
            time.sleep(delay)  # the fault itself: a connect this late
            with self.lock:
                self.delayed -= 1
        try:
            server = socket.create_connection(self.upstream, timeout=5)
            server.settimeout(None)
        except OSError:
            client.close()
            return
        conn = _Conn(self, client, server)
        with self.lock:
            self.conns.append(conn)
        conn.start()

    def _rule_for(self, conn, text):
        """The rule that fires for `text` on `conn`, marked spent; else None."""
        with self.lock:
            for rule in self.rules:
                if rule.spent:
                    continue
                if rule.after and rule not in conn.primed:
                    if rule.after.search(text):
                        conn.primed.add(rule)
                    continue
                if rule.pattern.search(text):
                    rule.spent = True
                    self.fired += 1
                    if rule.then_refuse:
                        self.refusing = True
                    return rule
        return None


def _read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    return buf


def _cstr(body, at):
    end = body.index(b"\0", at)
    return body[at:end].decode("utf-8", "replace"), end + 1


class _Conn:
    def __init__(self, proxy, client, server):
        self.proxy, self.client, self.server = proxy, client, server
        self.primed = set()
        self.statements = {}  # prepared statement name -> text
        self.bound = ""  # text of the statement the last Bind named
        self.unsynced = []  # texts executed since the last sync point
        self.swallow = threading.Event()  # drop server replies up to the next ReadyForQuery, then cut
        self.rows_left = None  # rows of the reply still let through before the cut
        self.hold = False  # at the cut, the reply is held until the proxy releases it, not cut

    def start(self):
        threading.Thread(target=self._frontend, daemon=True).start()

    def cut(self):
        for s in (self.client, self.server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass

    def _frontend(self):
        try:
            # Start-up: untyped messages until the StartupMessage itself.
            while True:
                head = _read_exact(self.client, 8)
                length, code = struct.unpack("!ii", head)
                rest = _read_exact(self.client, length - 8)
                self.server.sendall(head + rest)
                if code in (SSL_REQUEST, GSSENC_REQUEST):
                    self.client.sendall(_read_exact(self.server, 1))  # 'N': go on in clear
                    continue
                break
            threading.Thread(target=self._backend, daemon=True).start()
            while True:
                head = _read_exact(self.client, 5)
                kind = head[:1]
                length = struct.unpack("!i", head[1:])[0]
                body = _read_exact(self.client, length - 4)
                text = None
                if kind == b"Q":
                    text, _ = _cstr(body, 0)
                elif kind == b"P":
                    name, at = _cstr(body, 0)
                    query, _ = _cstr(body, at)
                    self.statements[name] = query
                    if name == "":
                        text = query  # unnamed: runs at the Execute that follows
                        self.bound = query
                elif kind == b"B":
                    _, at = _cstr(body, 0)
                    name, _ = _cstr(body, at)
                    self.bound = self.statements.get(name, "")
                elif kind == b"E":
                    text = self.bound
                self._note_sync_point(kind, text)
                if kind in (b"Q", b"E") and text is not None:
                    rule = self.proxy._rule_for(self, text.strip())
                    if rule is not None:
                        if not rule.forward:
                            self.cut()
                            return
                        if rule.rows is not None:
                            self.rows_left = rule.rows
                            self.hold = rule.hold
                        else:
                            self.swallow.set()
                self.server.sendall(head + body)
        except (OSError, ConnectionError, ValueError):
            self.cut()

    def _note_sync_point(self, kind, text):
        if kind == b"E":
            self.unsynced.append(text.strip())
        elif kind in (b"Q", b"S"):
            point = self.unsynced + ([text.strip()] if kind == b"Q" else [])
            self.unsynced = []
            with self.proxy.lock:
                self.proxy.sync_points.append(point)

    def _backend(self):
        try:
            while True:
                head = _read_exact(self.server, 5)
                length = struct.unpack("!i", head[1:])[0]
                body = _read_exact(self.server, length - 4)
                if self.swallow.is_set():
                    if head[:1] == b"Z":
                        self.cut()
                        return
                    continue
                if self.rows_left is not None and head[:1] == b"D":
                    if self.rows_left == 0 and self.hold:
                        self.proxy.held.set()
                        self.proxy.released.wait()
                        self.rows_left = None
                    elif self.rows_left == 0:
                        self.cut()
                        return
                    else:
                        self.rows_left -= 1
                self.client.sendall(head + body)
        except (OSError, ConnectionError):
            self.cut()


# What the client is answered when a write's outcome was lost with its connection.
PERDIDA = "banco de dados indisponível — tente novamente"
INCERTO = "Resultado incerto: consulte antes de repetir a operação"

# How a COMMIT's reply is lost, and how the write is settled:
# (case, fault armed on the COMMIT, reply message, written?)
LOST_COMMITS = [
    ("commit ran, reply lost", dict(forward=True), None, True),
    ("commit never arrived", dict(forward=False), PERDIDA, False),
    ("commit ran, fate unreadable", dict(forward=True, then_refuse=True), INCERTO, True),
]


@contextlib.contextmanager
def station_behind_proxy(pg, binary, template):
    """A tenant cloned from `template`, its server reaching the database
    through a FaultProxy, and a client signed in to it; the client carries
    .tenant, .server and .proxy. Everything is taken down on leaving."""
    import velmar
    from conftest import clone_when_free
    t = clone_when_free(pg, template)
    proxy = FaultProxy(t["pgport"])
    srv = velmar.server_for(t, binary=binary, ini={"Database": {"Port": proxy.port}})
    try:
        srv.start()
        c = velmar.sign_in(srv, t)
    except Exception:
        srv.cleanup()
        proxy.close()
        velmar.drop_tenant(pg, t)
        raise
    c.tenant, c.server, c.proxy = t, srv, proxy
    try:
        yield c
    finally:
        c.close()
        srv.cleanup()
        proxy.close()
        velmar.drop_tenant(pg, t)


def fault_free(station, command, **data):
    """For a test's fixture (`yield from`): the station with no fault armed,
    and after the test, the server answering `command` again (a refused
    reconnect pauses new connects of the database for a moment)."""
    import velmar
    station.proxy.clear()
    yield station
    station.proxy.clear()
    deadline = time.monotonic() + velmar.EVENT_WAIT
    while velmar.call(station, command, **data)["status"] != "success":
        assert time.monotonic() < deadline, "the server did not come back after the fault"
        time.sleep(0.2)
