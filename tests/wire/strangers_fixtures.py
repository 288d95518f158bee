"""Known peers and strangers: a station that signs in from a source address,
and a swarm of stranger addresses that keeps the token-less room full. The
swarm runs in a process of its own, so that its connections never take this
interpreter's time from the stations a test measures.

    swarm = Swarm(srv, blocks(8, 12, first=1), per_address=3)   # 127.1.1.1 ... 127.1.8.12
    velmar.wait_until(lambda: swarm.reconnects >= 100)
    result = station(srv, tenant, "127.2.0.1", typing=2.0)
    assert served(result)
    swarm.close()
"""

import multiprocessing
import os
import selectors
import socket
import threading
import time

import velmar
from limits_helpers import fork_process, open_unfinished, reap_closed
from pg_fault_proxy import FaultProxy

PING = b'{"command":"ping"}\n'


def blocks(count, per_block, first=1, second=1):
    """`per_block` addresses in each of `count` /24 blocks: 127.`second`.`first`.1 ..."""
    return [f"127.{second}.{first + b}.{a + 1}" for b in range(count) for a in range(per_block)]


def client_from(server, source, timeout=5):
    return velmar.Client(server.host, server.port, timeout=timeout, source=source)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def legacy_auth(c, tenant, client_id="c", password=None):
    data = {"client_id": client_id, "username": tenant["role"],
            "password": tenant["password"] if password is None else password, "database": tenant["db"],
            "servidor_db": tenant["pghost"], "porta_db": int(tenant["pgport"])}
    return c.call({"command": "auth", "data": data}, timeout=60)


def station(srv, tenant, source, client_id="pc", typing=0.0, idle_pings=0):
    """A desktop from `source`: connects, sends `idle_pings` pings a second
    apart (a login screen), waits `typing` seconds (the user types the
    password), signs in with the legacy "auth" and presents its token.
    Returns ((auth reply, session reply), seconds of the sign-in) or the exception."""
    try:
        c = client_from(srv, source, timeout=60)
    except (OSError, TimeoutError, ConnectionError, ValueError) as e:
        return e
    try:
        for _ in range(idle_pings):
            c.send_line(PING.decode().strip())
            c.recv_line(timeout=30)
            time.sleep(1)  # a login screen's pace
    except (OSError, TimeoutError, ConnectionError, ValueError) as e:
        c.close()
        return e
    return sign_in_on(c, tenant, client_id, typing)


def enter(srv, source, tries=400):
    """A connection from `source` that got a place: its ping answered. A
    station whose connection the server closes at once connects again (a
    desktop's retry), at most `tries` times; None when it never got one."""
    for _ in range(tries):
        c = client_from(srv, source, timeout=60)
        try:
            c.send_line(PING.decode().strip())
            if c.recv_line(timeout=10) is not None:
                return c
        except (OSError, TimeoutError, ConnectionError, ValueError):
            pass
        c.close()
        time.sleep(0.05)  # a desktop's retry pace
    return None


def sign_in_on(c, tenant, client_id, typing=0.0):
    """On a connection that got a place: its user types for `typing` seconds,
    then it signs in with the legacy "auth" and presents its token. Returns
    what station() returns, closing the connection."""
    try:
        with c:
            if typing:
                time.sleep(typing)  # the user types the password
            t = time.monotonic()
            first = legacy_auth(c, tenant, client_id=client_id)
            second = None
            if first.get("status") == "success":
                c.token = first["data"]["token"]
                second = c.call({"command": "auth.validarsessao", "data": {}}, timeout=60)
            return (first, second), time.monotonic() - t
    except (OSError, TimeoutError, ConnectionError, ValueError) as e:
        return e


def station_at_door(srv, tenant, source, client_id="pc", typing=0.0):
    """station(), connecting again while the server closes its connection at once."""
    c = enter(srv, source)
    return sign_in_on(c, tenant, client_id, typing) if c is not None else "never got a place"


def at_once(jobs, timeout=180):
    """Runs the callables together, each in a thread of its own; returns
    their results in order (None for one still running after `timeout`)."""
    results = [None] * len(jobs)

    def run(i):
        results[i] = jobs[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return results


def served(result):
    return isinstance(result, tuple) and result[0][1] is not None and result[0][1]["message"] == "Sessão válida"


class Swarm:
    """`per_address` connections from each of `sources` that keep the
    token-less room full: each sends a ping every `every` seconds (none:
    holds an unfinished line and sends nothing more) and is reopened as soon
    as the server closes it."""

    def __init__(self, server, sources, per_address=1, every=0.5):
        self.server, self.sources, self.per_address, self.every = server, list(sources), per_address, every
        self.stop = multiprocessing.Event()
        self._count = multiprocessing.Value("q", 0)
        self.proc = fork_process(self._run)

    @property
    def reconnects(self):
        return self._count.value

    def _open(self, sel, source, due):
        s = open_unfinished(self.server, source, b'{"command":"ping"' if self.every is None else b"")
        if s is None:
            return False
        sel.register(s, selectors.EVENT_READ, source)
        due[s] = time.monotonic()
        return True

    def _closed(self, key, owed, due):
        due.pop(key.fileobj, None)
        owed.append(key.data)
        with self._count.get_lock():
            self._count.value += 1

    def _run(self):
        sel = selectors.DefaultSelector()
        owed = [src for src in self.sources for _ in range(self.per_address)]
        due = {}
        while not self.stop.is_set():
            still = []
            for src in owed:
                if self.stop.is_set() or not self._open(sel, src, due):
                    still.append(src)
            owed = still
            now = time.monotonic()
            if self.every is not None:
                for s, when in list(due.items()):
                    if when <= now:
                        try:
                            s.send(PING)
                        except OSError:
                            pass
                        due[s] = now + self.every
            reap_closed(sel, 0.05, lambda key: self._closed(key, owed, due))
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def close(self):
        self.stop.set()
        self.proc.join(10)
        if self.proc.is_alive():
            self.proc.kill()


def sign_ins_forgotten(server, sources, rate, seconds, line):
    """Connections from `sources` in turn, `rate` a second for `seconds`:
    each sends `line` and closes at once, before any reply. Runs in a
    process of its own; returns it (join it to wait for the end)."""

    def run():
        t0 = time.monotonic()
        n = 0
        while time.monotonic() - t0 < seconds:
            src = sources[n % len(sources)]
            n += 1
            try:
                s = socket.create_connection((server.host, server.port), timeout=2, source_address=(src, 0))
                s.sendall(line)
                s.close()
            except OSError:
                pass
            wait = t0 + n / rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)  # the flood's rate

    return fork_process(run)


class CountingProxy(FaultProxy):
    """A fault proxy that counts the connections it accepted."""

    def __init__(self, upstream_port):
        self.accepted = 0
        super().__init__(upstream_port)

    def _open(self, client, delay=0.0):
        with self.lock:
            self.accepted += 1
        super()._open(client, delay)


def server_socket_of(client):
    """The inode of the server's socket of `client`'s connection (read from
    /proc/net/tcp while it is established), for server_holds."""
    host, port = client.sock.getsockname()
    want = "%08X:%04X" % (int.from_bytes(socket.inet_aton(host), "little"), port)
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if fields[2] == want and fields[9] != "0":
                return fields[9]
    raise AssertionError(f"no server socket for {host}:{port}")


def server_holds(pid, inode):
    """True while the process `pid` holds the socket `inode` open."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                return True
        except OSError:
            pass
    return False
