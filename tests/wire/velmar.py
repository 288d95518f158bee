"""Harness for the wire tests: tenant databases, a server process, a line client.

Environment (set by test.sh):
  VELMAR_BIN              server executable (the ASan build, or the TSan build for the tests marked "tsan")
  VELMAR_REPO             repository root (for db/)
  VELMAR_TEST_PGHOST/PGPORT/PGUSER/PGPASSWORD   superuser login of the test cluster
"""

import base64
import collections
import contextlib
import hashlib
import hmac
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import psycopg2
from psycopg2 import sql as pgsql

REPO = Path(os.environ.get("VELMAR_REPO") or Path(__file__).resolve().parents[2])

# The test cluster offers no GSSAPI: without this, libpq (in the servers the
# tests start, and in the harness) asks Kerberos for credentials on every
# connect before it falls back, a cost the sanitizers multiply.
os.environ.setdefault("PGGSSENCMODE", "disable")

# Under pytest-xdist every worker is a session of its own: the databases and
# roles it makes carry its id ("gw0", ...), so that workers share no state.
WORKER = os.environ.get("PYTEST_XDIST_WORKER", "")

# Every tenant role of one test run shares this password: the server logs
# every tenant connection in with the single password of its pralix.ini, and
# the shared database's role serves all workers of the run.
SESSION_PASSWORD = os.environ.get("PYTEST_XDIST_TESTRUNUID") or secrets.token_hex(16)

# Demo administrator of db/demo.sql (company group 1: companies 1 and 2).
DEMO_LOGIN = "admin"
DEMO_PASSWORD = "velmar2024"
DEMO_EMPRESA = 1


def worker_name(base):
    """`base` made unique to this xdist worker (unchanged in a serial run)."""
    return f"{base}_{WORKER}" if WORKER else base


# Ports for servers and stubs the tests start come from a block of this
# worker's own below the kernel's ephemeral range (32768-60999 here): a port
# the kernel handed out with bind(0) could be given again, between our check
# and the server's bind, as the source port of any outgoing connection of the
# machine (a libpq connect, a test client), and the server would then fail to
# listen with "Address already in use".
_PORT_BLOCK = 700
_PORT_BASE = 10000
_port_lock = threading.Lock()
_port_next = None


def _worker_index():
    if WORKER.startswith("gw") and WORKER[2:].isdigit():
        return int(WORKER[2:]) % 30
    return 30  # serial run


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _port_bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_port():
    """A port nobody listens on, outside the ephemeral range, unique within this run."""
    global _port_next
    block = _PORT_BLOCK
    base = _PORT_BASE + _worker_index() * block
    if base + block > _ephemeral_low():
        with socket.socket() as s:  # an unusual port range: fall back to the kernel's pick
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    with _port_lock:
        if _port_next is None:
            # A random start keeps two runs on one machine (or a port left in
            # use by an earlier run) from meeting at the first port of a block.
            _port_next = secrets.randbelow(block)
        for _ in range(block):
            port = base + _port_next
            _port_next = (_port_next + 1) % block
            if _port_bindable(port):
                return port
    raise RuntimeError(f"no free port in {base}-{base + block - 1}")


def pg_settings():
    """Superuser login of the test cluster, or None when the env does not name one."""
    port = os.environ.get("VELMAR_TEST_PGPORT")
    if not port:
        return None
    return {
        "host": os.environ.get("VELMAR_TEST_PGHOST", "127.0.0.1"),
        "port": int(port),
        "user": os.environ.get("VELMAR_TEST_PGUSER", "postgres"),
        "password": os.environ.get("VELMAR_TEST_PGPASSWORD", ""),
    }


def pg_connect(dbname="postgres", **overrides):
    params = dict(pg_settings() or {})
    params.update(overrides)
    conn = psycopg2.connect(dbname=dbname, connect_timeout=10, **params)
    conn.autocommit = True
    return conn


# --- tenant databases --------------------------------------------------------

# The test roles log in with SCRAM-SHA-256 as everywhere, but their secrets
# are stored with few rounds of the key derivation: the server runs libpq's
# side of it on every connect it opens (a sign-in's check of its role, a pool
# connection), and under ASan each of PostgreSQL's default 4096 rounds goes
# through the sanitizer's allocator (0.1 s of CPU a connect). The exchange,
# the proofs and a wrong password's refusal are the same.
SCRAM_ITERATIONS = 16


def scram_secret(password, iterations=SCRAM_ITERATIONS):
    """A SCRAM-SHA-256 secret for ALTER/CREATE ROLE ... PASSWORD, as PostgreSQL
    stores it, with `iterations` rounds; a password SASLprep may change (not
    ASCII) is left for PostgreSQL to derive."""
    if not password.isascii():
        return password
    salt = secrets.token_bytes(16)
    salted = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)
    stored_key = hashlib.sha256(hmac.new(salted, b"Client Key", "sha256").digest()).digest()
    server_key = hmac.new(salted, b"Server Key", "sha256").digest()
    b64 = lambda b: base64.b64encode(b).decode("ascii")  # noqa: E731
    return f"SCRAM-SHA-256${iterations}:{b64(salt)}${b64(stored_key)}:{b64(server_key)}"


def _ensure_role(pg, role, password):
    with pg.cursor() as cur:
        cur.execute("SELECT 1 FROM pg_roles WHERE rolname = %s", (role,))
        verb = "ALTER" if cur.fetchone() else "CREATE"
        cur.execute(
            pgsql.SQL(verb + " ROLE {} WITH LOGIN PASSWORD {}").format(
                pgsql.Identifier(role), pgsql.Literal(scram_secret(password))
            )
        )


def _drop_database(pg, name):
    settle_drops(name)
    with pg.cursor() as cur:
        cur.execute(pgsql.SQL("DROP DATABASE IF EXISTS {} WITH (FORCE)").format(pgsql.Identifier(name)))


def apply_sql(tenant, path):
    """Runs one SQL file through psql as the tenant role (files may hold $$ bodies)."""
    env = dict(os.environ, PGPASSWORD=tenant["password"], PGCONNECT_TIMEOUT="10")
    proc = subprocess.run(
        [
            "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
            "-h", tenant["pghost"], "-p", str(tenant["pgport"]),
            "-U", tenant["role"], "-d", tenant["db"], "-f", str(path),
        ],
        env=env, capture_output=True, text=True, timeout=300,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"psql failed on {path}:\n{proc.stderr}")


def tenant_sql_files(demo=False):
    files = sorted((REPO / "db" / "tenant").glob("*.sql"))
    if demo and (REPO / "db" / "demo.sql").is_file():
        files.append(REPO / "db" / "demo.sql")
    return files


def make_tenant(pg, name, role=None, password=None, demo=False, schema=True):
    """(Re)creates database `name` owned by `role` with the tenant schema
    (an empty database when `schema` is false).

    An existing database of that name is dropped first, so the result never
    depends on an earlier run. Returns the tenant dict.
    """
    password = password or SESSION_PASSWORD
    role = role or worker_name("velmar_t")
    _ensure_role(pg, role, password)
    _drop_database(pg, name)
    with pg.cursor() as cur:
        cur.execute(
            pgsql.SQL("CREATE DATABASE {} OWNER {} ENCODING 'UTF8' TEMPLATE template0").format(
                pgsql.Identifier(name), pgsql.Identifier(role)
            )
        )
    tenant = {
        "db": name,
        "role": role,
        "password": password,
        # The cluster of the connection given, whatever the environment says.
        "pghost": pg.info.host,
        "pgport": int(pg.info.port),
    }
    for path in tenant_sql_files(demo) if schema else []:
        apply_sql(tenant, path)
    return tenant


# Every worker's templates are copies of a run-wide pair, built once by the
# first worker that needs them (./test.sh builds the pristine one beside the
# compile): the tenant files run once, the server's migration once, instead
# of once per worker at the same moment. The run-wide ones are owned by the cluster's superuser, their
# objects by BASE_ROLE; a worker's copy is its role's, objects and all.
BASE_ROLE = "velmar_t_base"
BASE_DB = "velmar_base_tpl"
_BASE_LOCK = "velmar base templates"


@contextlib.contextmanager
def _base_lock(pg, shared=False):
    """Held alone while a run-wide template is built, shared while a copy
    changes hands: REASSIGN OWNED also moves the databases BASE_ROLE owns,
    and one does while it is built."""
    kind = "_shared" if shared else ""
    with pg.cursor() as cur:
        cur.execute(f"SELECT pg_advisory_lock{kind}(hashtext(%s))", (_BASE_LOCK,))
    try:
        yield
    finally:
        with pg.cursor() as cur:
            cur.execute(f"SELECT pg_advisory_unlock{kind}(hashtext(%s))", (_BASE_LOCK,))


def _files_mark(demo):
    digest = hashlib.sha256(f"demo={demo}".encode())
    for path in tenant_sql_files(demo):
        digest.update(b"\0" + path.name.encode() + b"\0" + path.read_bytes())
    return digest.hexdigest()


def _base_tenant(pg, name):
    return {"db": name, "role": BASE_ROLE, "password": SESSION_PASSWORD, "pghost": pg.info.host,
            "pgport": int(pg.info.port)}


def _base_database(pg, name, mark, build):
    """The run-wide template `name`, built by `build(tenant)` (a database owned
    by BASE_ROLE) unless one marked `mark` is there; then given to the
    superuser, so that no worker's REASSIGN OWNED takes it. Caller holds
    _base_lock."""
    _ensure_role(pg, BASE_ROLE, SESSION_PASSWORD)
    if database_mark(pg, name) != mark:
        build(_base_tenant(pg, name))
        with pg.cursor() as cur:
            cur.execute(pgsql.SQL("ALTER DATABASE {} OWNER TO CURRENT_USER").format(pgsql.Identifier(name)))
        mark_database(pg, name, mark)
    return _base_tenant(pg, name)


def base_template(pg, demo=False):
    """The run-wide pristine tenant database (see BASE_ROLE)."""
    name = BASE_DB + ("_demo" if demo else "")
    with _base_lock(pg):
        return _base_database(pg, name, f"velmar base template {_files_mark(demo)}",
                              lambda t: make_tenant(pg, name, role=BASE_ROLE, demo=demo))


def base_migrated_template(pg, binary, demo=True):
    """The run-wide tenant database at the expected schema version: a copy of
    base_template migrated by the server at `binary` ("schema.atualizar")."""
    base = base_template(pg, demo)
    name = base["db"] + "_migrated"

    def build(t):
        clone_when_free(pg, dict(base, role=BASE_ROLE), name)
        srv = server_for(t, binary=binary)
        srv.start()
        try:
            reply = migrate(srv, t)
            if reply.get("status") != "success":
                raise AssertionError(f"migration of the template failed: {reply}")
        finally:
            srv.cleanup()

    with _base_lock(pg):
        return _base_database(pg, name, f"migrated from {database_mark(pg, base['db'])}", build)


def copy_for_role(pg, base, name, role):
    """A copy `name` of the run-wide template `base` whose database and
    objects all belong to `role` (created, or its password reset)."""
    _ensure_role(pg, role, SESSION_PASSWORD)
    with _base_lock(pg, shared=True):
        t = clone_when_free(pg, dict(base, role=role), name)
        conn = pg_connect(name)
        try:
            with conn.cursor() as cur:
                cur.execute(pgsql.SQL("REASSIGN OWNED BY {} TO {}").format(pgsql.Identifier(BASE_ROLE),
                                                                           pgsql.Identifier(role)))
        finally:
            conn.close()
    return dict(t, password=SESSION_PASSWORD)


def template_tenant(pg, name, demo=False):
    """A pristine clone source of this worker's role, kept for the next pass
    on the same cluster (./test.sh runs the concurrency tests under the same
    worker names after the parallel pass): a database of that name whose mark
    names the same role and the same schema files, byte for byte, is taken
    as it is. The mark is written once the copy is whole, so a template left
    half built is built again."""
    role = worker_name("velmar_t")
    mark = f"velmar tenant template {role} {_files_mark(demo)}"
    if database_mark(pg, name) == mark:
        _ensure_role(pg, role, SESSION_PASSWORD)
        return {"db": name, "role": role, "password": SESSION_PASSWORD, "pghost": pg.info.host,
                "pgport": int(pg.info.port)}
    tpl = copy_for_role(pg, base_template(pg, demo), name, role)
    mark_database(pg, name, mark)
    return tpl


def database_mark(pg, name):
    """The comment on database `name` (None when there is none, or no such database)."""
    with pg.cursor() as cur:
        cur.execute("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = %s", (name,))
        row = cur.fetchone()
    return row[0] if row else None


def mark_database(pg, name, mark):
    with pg.cursor() as cur:
        cur.execute(pgsql.SQL("COMMENT ON DATABASE {} IS {}").format(pgsql.Identifier(name), pgsql.Literal(mark)))


def clone_tenant(pg, template, name=None):
    """A fresh copy of a tenant database (CREATE DATABASE ... TEMPLATE).

    The template must have no open connections, so clone from a database no
    server has used (the session's pristine template, see conftest).
    """
    name = name or f"{template['db']}_{secrets.token_hex(4)}"
    _drop_database(pg, name)
    with pg.cursor() as cur:
        cur.execute(
            # FILE_COPY copies the template's files instead of writing them
            # through the WAL: half the time and a fraction of the work for a
            # throwaway cluster.
            pgsql.SQL("CREATE DATABASE {} TEMPLATE {} OWNER {} STRATEGY FILE_COPY").format(
                pgsql.Identifier(name), pgsql.Identifier(template["db"]), pgsql.Identifier(template["role"])
            )
        )
    return dict(template, db=name)


def drop_tenant(pg, tenant):
    _drop_database(pg, tenant["db"])


# Databases a fixture is done with are dropped on a thread of this process's
# own while the next test runs: a DROP DATABASE waits for a checkpoint and
# for every backend of the cluster to let go of its files, a backend blocked
# writing a result its server does not read included (a second or more
# beside other workers). A name queued here is dropped before it is created
# again, and a test that measures time (serial) starts once all are gone.
_drops = threading.Condition()
_drops_queued = collections.deque()
_drops_thread = None


def drop_later(tenant):
    """drop_tenant, on this process's dropping thread: the caller goes on."""
    global _drops_thread
    with _drops:
        _drops_queued.append(tenant["db"])
        if _drops_thread is None:
            _drops_thread = threading.Thread(target=_dropper, name="velmar-drops", daemon=True)
            _drops_thread.start()
        _drops.notify_all()


def settle_drops(name=None):
    """Waits until the database `name`, or every one queued by drop_later, is dropped."""
    with _drops:
        _drops.wait_for(lambda: name not in _drops_queued if name else not _drops_queued)


def _dropper():
    conn = None
    while True:
        with _drops:
            _drops.wait_for(lambda: _drops_queued)
            name = _drops_queued[0]
        try:
            conn = conn if conn is not None and not conn.closed else pg_connect()
            with conn.cursor() as cur:
                cur.execute(pgsql.SQL("DROP DATABASE IF EXISTS {} WITH (FORCE)").format(pgsql.Identifier(name)))
        except Exception as e:  # noqa: BLE001 - a database left behind fails no test
            print(f"velmar: {name} not dropped: {e!r}", file=sys.stderr, flush=True)
            if conn is not None:
                conn.close()
            conn = None
        with _drops:
            _drops_queued.popleft()
            _drops.notify_all()



def clone_when_free(pg, template, name=None, timeout=30):
    """clone_tenant, retried while the last server's backends are still exiting."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return clone_tenant(pg, template, name)
        except psycopg2.errors.ObjectInUse:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def migrate(server, tenant, timeout=60):
    """Runs "schema.atualizar" for `tenant` through `server`; returns the reply."""
    with server.connect(timeout=timeout) as c:
        c.legacy_auth(tenant)
        return c.call({"command": "schema.atualizar", "data": {}}, timeout=timeout)


def ensure_shared_db(pg, password=None):
    """Creates "velmardsk" (role of the same name) when db/shared holds SQL.

    The server knows it by that fixed name, so all workers of a run share it:
    the first one builds it under an advisory lock and marks it with the run's
    id; the others find the mark and leave it as it is.
    """
    files = sorted((REPO / "db" / "shared").glob("*.sql"))
    if not files:
        return None
    mark = f"velmar test run {SESSION_PASSWORD}"
    with pg.cursor() as cur:
        cur.execute("SELECT pg_advisory_lock(hashtext('velmardsk'))")
        try:
            cur.execute("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = 'velmardsk'")
            row = cur.fetchone()
            if row and row[0] == mark:
                return {"db": "velmardsk", "role": "velmardsk", "password": password or SESSION_PASSWORD,
                        "pghost": pg.info.host, "pgport": int(pg.info.port)}
            shared = make_tenant(pg, "velmardsk", role="velmardsk", password=password, schema=False)
            for path in files:
                apply_sql(shared, path)
            cur.execute(pgsql.SQL("COMMENT ON DATABASE velmardsk IS {}").format(pgsql.Literal(mark)))
            return shared
        finally:
            cur.execute("SELECT pg_advisory_unlock(hashtext('velmardsk'))")


# --- read-back ----------------------------------------------------------------


# How long a test waits for an event it expects (a reply, a log line, a count
# reached) before it fails: generous, so that only an event that never comes
# fails a test on a slow or busy machine.
EVENT_WAIT = 30


def wait_until(predicate, timeout=EVENT_WAIT, what="the condition", interval=0.05):
    """Polls `predicate` until it returns a true value, which is returned;
    fails the test when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out after {timeout}s waiting for {what}"
        time.sleep(interval)


def sql(target, statement, args=None):
    """Runs one statement as superuser; rows (a list of tuples) or None.

    `target` is a tenant dict (a connection is opened for the call) or an open
    connection.
    """
    if isinstance(target, dict):
        conn = pg_connect(dbname=target["db"])
        try:
            return sql(conn, statement, args)
        finally:
            conn.close()
    with target.cursor() as cur:
        cur.execute(statement, args)
        return cur.fetchall() if cur.description else None


def wait_lock_waiters(tenant, count=1, timeout=EVENT_WAIT):
    """Waits until `count` sessions of the tenant database wait for a lock (a
    row, a table, an advisory key)."""
    wait_until(lambda: sql(tenant, "SELECT count(DISTINCT l.pid) FROM pg_locks l JOIN pg_stat_activity a USING (pid)"
                                   " WHERE NOT l.granted AND a.datname = current_database()")[0][0] >= count,
               timeout=timeout, what=f"{count} sessions waiting for a lock")


def call_while_locked(client, tenant, lock_key, statements, command, data, timeout=15):
    """Sends `command` while another transaction holds the advisory lock
    `lock_key` and has run `statements` ((sql, args) pairs); that transaction
    commits once the command waits for the lock. Returns the reply."""
    holder = pg_connect(dbname=tenant["db"])
    holder.autocommit = False
    watcher = pg_connect(dbname=tenant["db"])
    result = {}
    try:
        with holder.cursor() as cur:
            cur.execute("SELECT pg_advisory_xact_lock(hashtext(%s))", (lock_key,))
            for statement, args in statements:
                cur.execute(statement, args)

        def send():
            try:
                result.update(client.call({"command": command, "data": data}, timeout=timeout))
            except Exception as e:  # noqa: BLE001 - shown by the caller's assertion
                result["exception"] = repr(e)

        th = threading.Thread(target=send)
        th.start()
        deadline = time.monotonic() + EVENT_WAIT
        while not sql(watcher, "SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
                               " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"):
            assert time.monotonic() < deadline, ("the command never waited for the lock", result)
            time.sleep(0.05)
        holder.commit()
        th.join(timeout)
        return result
    finally:
        holder.close()
        watcher.close()


# --- server process ----------------------------------------------------------

# Every Server of this process that was started and not yet cleaned up: what a
# failing test's report keeps (see conftest.py).
SERVERS = []

# Lines that open a sanitizer's report in a server's output (ASan, LSan,
# TSan, UBSan). A report means a fault even when every reply was right.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "ERROR: ThreadSanitizer", "runtime error: ")

# Failing tests keep their servers' output and logs here, one folder per test.
FAILURES_DIR = REPO / "var" / "test-failures"


def failure_dir(test_id):
    """The folder that keeps what explains the failure of test `test_id`."""
    safe = "".join(ch if ch.isalnum() or ch in "._-" else "_" for ch in test_id)
    return FAILURES_DIR / safe[-150:]


def write_ini(path, sections):
    lines = []
    for section, keys in sections.items():
        lines.append(f"[{section}]")
        lines.extend(f"{k}={v}" for k, v in keys.items())
    Path(path).write_text("\n".join(lines) + "\n", encoding="utf-8")


class Server:
    """One server process in a folder of its own.

    The server reads pralix.ini and writes logs/ next to its executable, so the
    binary is hard-linked (copied across file systems) into a fresh folder.
    `ini` maps section -> {key: value}; [Server] Port defaults to a free port.
    """

    def __init__(self, ini=None, env=None, binary=None, base_dir=None):
        self.binary = Path(binary or os.environ["VELMAR_BIN"])
        if not self.binary.is_file():
            raise FileNotFoundError(f"server binary not found: {self.binary}")
        base = base_dir or os.environ.get("VELMAR_WIRE_TMP") or (self.binary.parent / "wire-runs")
        Path(base).mkdir(parents=True, exist_ok=True)
        self.dir = Path(tempfile.mkdtemp(prefix="srv-", dir=base))
        self.exe = self.dir / "PVelmarServer"
        try:
            os.link(self.binary, self.exe)
        except OSError:
            shutil.copy2(self.binary, self.exe)

        self.ini = {s: dict(k) for s, k in (ini or {}).items()}
        self.ini.setdefault("Server", {})
        self.ini["Server"].setdefault("Port", free_port())
        self.env = dict(os.environ)
        self.env.update({k: str(v) for k, v in (env or {}).items()})
        self.port = int(self.env.get("VELMAR_PORT") or self.ini["Server"]["Port"])
        self.host = "127.0.0.1"
        self.logs_dir = self.dir / "logs"
        self.stdout_path = self.dir / "stdout.txt"
        self.stderr_path = self.dir / "stderr.txt"
        self.proc = None
        self.sanitizer_seen = False  # its report already failed a test
        write_ini(self.dir / "pralix.ini", self.ini)

    def start(self, wait=True, timeout=60):
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [str(self.exe)], cwd=self.dir, env=self.env,
            stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err,
        )
        if self not in SERVERS:
            SERVERS.append(self)
        if wait:
            self.wait_listening(timeout)
        return self

    def wait_listening(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(
                    f"server exited with {self.proc.returncode} before listening\n"
                    f"stdout:\n{self.stdout_text()}\nstderr:\n{self.stderr_text()}"
                )
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5) as probe:
                    self._close_probe(probe)
                    return
            except OSError:
                time.sleep(0.05)
        raise TimeoutError(f"server not listening on {self.port} after {timeout}s\n{self.stdout_text()}")

    @staticmethod
    def _close_probe(probe):
        """Has the server close the probe connection and waits until it has:
        a line not beginning with "{" closes it, and the end of input comes
        after it left the token-less room, so the probe never takes a place
        the test counts on."""
        try:
            probe.settimeout(5)
            probe.sendall(b"x\n")
            while probe.recv(4096):
                pass
        except OSError:
            pass

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGINT, timeout=10):
        """Sends `sig`, waits, kills after `timeout`; returns the exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self._out, self._err):
            f.close()
        return self.proc.returncode

    def stdout_text(self):
        return self.stdout_path.read_text(encoding="utf-8", errors="replace") if self.stdout_path.exists() else ""

    def wait_output(self, text, timeout=EVENT_WAIT):
        """Waits until standard output holds `text` (start-up lines follow the bind)."""
        deadline = time.monotonic() + timeout
        while text not in self.stdout_text():
            if time.monotonic() > deadline:
                raise TimeoutError(f"{text!r} not printed within {timeout}s:\n{self.stdout_text()}")
            time.sleep(0.05)
        return self.stdout_text()

    def stderr_text(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace") if self.stderr_path.exists() else ""

    def sanitizer_report(self):
        """The server's output from the first sanitizer report on, or None."""
        for text in (self.stderr_text(), self.stdout_text()):
            starts = [i for i in (text.find(m) for m in SANITIZER_MARKERS) if i >= 0]
            if starts:
                start = text.rfind("\n", 0, min(starts)) + 1
                return text[start:start + 20000]
        return None

    def keep(self, folder):
        """Copies the console output, pralix.ini and logs/ into `folder`/<server>; returns that path."""
        dest = Path(folder) / self.dir.name
        dest.mkdir(parents=True, exist_ok=True)
        for name in ("stdout.txt", "stderr.txt", "pralix.ini"):
            if (self.dir / name).is_file():
                shutil.copy2(self.dir / name, dest / name)
        if self.logs_dir.is_dir():
            shutil.copytree(self.logs_dir, dest / "logs", dirs_exist_ok=True)
        return dest

    def cleanup(self):
        if self.running():
            self.stop()
        if self in SERVERS:
            SERVERS.remove(self)
        # A report printed after the test's last check (at stop, say) still
        # fails it: the output is kept and the teardown raises.
        report = None if self.sanitizer_seen else self.sanitizer_report()
        if report:
            self.sanitizer_seen = True
            test = os.environ.get("PYTEST_CURRENT_TEST", "no-test").rsplit(" ", 1)[0]
            kept = self.keep(failure_dir(test))
        if not os.environ.get("VELMAR_KEEP_RUNS"):
            shutil.rmtree(self.dir, ignore_errors=True)
        if report:
            raise AssertionError(f"sanitizer report in the server's output (kept in {kept}):\n{report}")

    def connect(self, timeout=5, source=None):
        """A client; `source` is the local address to connect from (127.0.0.2: another peer)."""
        return Client(self.host, self.port, timeout=timeout, source=source)

    def __enter__(self):
        return self.start() if self.proc is None else self

    def __exit__(self, *exc):
        self.stop()


def server_for(tenant, **kwargs):
    """A Server whose [Database] section points at the tenant's cluster."""
    ini = kwargs.pop("ini", {}) or {}
    ini = {s: dict(k) for s, k in ini.items()}
    db = ini.setdefault("Database", {})
    db.setdefault("Host", tenant["pghost"])
    db.setdefault("Port", tenant["pgport"])
    db.setdefault("Password", tenant["password"])
    return Server(ini=ini, **kwargs)


# --- calls -------------------------------------------------------------------

# How long a call waits for a reply it expects: generous, so that a slow or
# busy machine never fails a test. A test that times a reply, or expects none,
# passes its own bound.
REPLY_WAIT = 30

# The server closes a connection that sends more than 30 lines a second.
LINES_PER_SECOND = 25


def call(c, command, data=None, timeout=REPLY_WAIT, **members):
    """One command (`data`, else the keyword members) paced under the line limit."""
    sent = c.__dict__.setdefault("_sent", collections.deque())
    while len(sent) >= LINES_PER_SECOND and time.monotonic() - sent[0] < 1.05:
        time.sleep(0.02)  # pacing: under the line limit
    while len(sent) >= LINES_PER_SECOND:
        sent.popleft()
    sent.append(time.monotonic())
    return c.call({"command": command, "data": data if data is not None else members}, timeout=timeout)


def assim_que_o_banco_voltar(c, command, data, timeout=30):
    """`command` on connection `c`, again while its server still holds off
    connecting to the tenant database after a cut ("Conexão não
    disponível"); the first other reply."""
    deadline = time.monotonic() + timeout
    while True:
        reply = c.call({"command": command, "data": data}, timeout=60)
        if not reply["message"].endswith("Conexão não disponível") or time.monotonic() > deadline:
            return reply
        time.sleep(0.1)


def com_banco_cortado_ao_gravar(make_server, tenant, tordix_url, gravacao, pedido, consulta=None):
    """`pedido` on a server of its own whose tenant database is reached
    through a fault proxy that cuts the connection at the statement matching
    `gravacao` (new connections refused meanwhile); then, when `consulta`
    (command, data) is given, that command as soon as the database is back.
    (the reply, the status query's reply or None)."""
    from pg_fault_proxy import FaultProxy
    proxy = FaultProxy(tenant["pgport"])
    try:
        srv = make_server(for_tenant=tenant, env={"TORDIX_URL": tordix_url}, ini={"Database": {"Port": proxy.port}})
        c = sign_in(srv, tenant)
        proxy.drop_reply(gravacao, forward=False, then_refuse=True)
        r = c.call(pedido, timeout=60)
        assert proxy.fired == 1, r
        proxy.clear()
        seguinte = assim_que_o_banco_voltar(c, *consulta) if consulta else None
        c.close()
    finally:
        proxy.close()
    return r, seguinte


def banco_recusou(sqlstate, prefixo=""):
    """A failure the database reported, as a reply words it: its SQLSTATE,
    never the driver's text, after the action's prefix (capitalised without one)."""
    texto = f"o banco de dados recusou a operação (SQLSTATE {sqlstate}; detalhes no log do servidor)"
    return prefixo + texto if prefixo else texto[0].upper() + texto[1:]


def expect(reply, status, message, data=None):
    """The reply's status and message, and its data when given, exactly."""
    assert (reply["status"], reply["message"]) == (status, message), reply
    if data is not None:
        assert reply["data"] == data, reply


# How long the harness's own sign-ins wait for their reply: a tenant's first
# load on a fresh server under the sanitizers, on a machine running every
# test at once, may take several seconds. Tests that time a sign-in say so.
SIGN_IN_WAIT = 30


def sign_in(server, tenant, login=DEMO_LOGIN, password=DEMO_PASSWORD, empresa=DEMO_EMPRESA):
    """A client of `server` signed in with "auth.login" into `empresa`
    (`client.empresa`, `client.user_id`); the token is sent automatically."""
    c = server.connect()
    try:
        c.legacy_auth(tenant)
        reply = c.call({"command": "auth.login", "data": {"login": login, "senha": password, "empresa_cod": empresa}},
                       timeout=SIGN_IN_WAIT)
        if reply.get("status") != "success":
            raise AssertionError(f"auth.login refused: {reply}")
    except Exception:
        c.close()
        raise
    c.empresa = empresa
    c.user_id = reply["data"]["usuario"]["cod"]
    return c


# --- client ------------------------------------------------------------------


def parse_reply(text):
    """Reply line -> OrderedDict, so tests can assert the order of keys."""
    return json.loads(text, object_pairs_hook=collections.OrderedDict)


class Client:
    """A line-protocol TCP client: one JSON object per line each way."""

    def __init__(self, host, port, timeout=5, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""
        self.token = None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("utf-8"))

    def send_line(self, text):
        self.send_raw(text.encode("utf-8") + b"\n")

    def send(self, obj):
        self.send_line(json.dumps(obj, ensure_ascii=False, separators=(",", ":")))

    def recv_line(self, timeout=REPLY_WAIT):
        """Next line without its LF; None when the server closed the connection.

        Raises TimeoutError when nothing complete arrives in time.
        """
        deadline = time.monotonic() + timeout
        # The pieces of a long line are joined once it is whole, and only the
        # newest is searched: a reply of many megabytes costs its size, not
        # its size times its pieces.
        parts = [self.buf]
        try:
            while b"\n" not in parts[-1]:
                left = deadline - time.monotonic()
                if left <= 0:
                    pending = b"".join(parts)[:200]
                    raise TimeoutError(f"no reply line within {timeout}s (pending {pending!r})")
                self.sock.settimeout(left)
                try:
                    chunk = self.sock.recv(65536)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    return None
                parts.append(chunk)
        finally:
            self.buf = b"".join(parts) if len(parts) > 1 else parts[0]
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8")

    def recv(self, timeout=REPLY_WAIT):
        line = self.recv_line(timeout)
        if line is None:
            raise ConnectionError("server closed the connection")
        return parse_reply(line)

    def call(self, obj, timeout=REPLY_WAIT):
        if self.token and isinstance(obj, dict) and "token" not in obj:
            obj = dict(obj, token=self.token)
        self.send(obj)
        return self.recv(timeout)

    def closed(self, timeout=2):
        """True when the server closes the connection within `timeout`.

        Bytes that arrive meanwhile stay buffered for recv_line.
        """
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except (ConnectionResetError, BrokenPipeError):
                return True
            if not chunk:
                return True
            self.buf += chunk

    def leave(self, timeout=EVENT_WAIT):
        """Closes the connection once the server has seen it end: the end of
        input goes first, and the server's close of its side (after any reply
        still running) shows it was handled."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        assert self.closed(timeout=timeout), f"the server kept the connection {timeout}s past its end of input"
        self.close()

    def legacy_auth(self, tenant, client_id=None, timeout=None, **extra):
        """Opens a session with the legacy "auth" command; returns the token.

        The token is also kept in self.token and added by call() to later requests.
        """
        data = {
            "client_id": client_id or tenant["db"],
            "username": tenant["role"],
            "password": tenant["password"],
            "database": tenant["db"],
            "servidor_db": tenant["pghost"],
            "porta_db": int(tenant["pgport"]),
        }
        data.update(extra)
        reply = self.call({"command": "auth", "client_id": data["client_id"], "request_id": "1", "data": data},
                          timeout=timeout or SIGN_IN_WAIT)
        token = (reply.get("data") or {}).get("token") if isinstance(reply.get("data"), dict) else None
        if reply.get("status") != "success" or not token:
            raise AssertionError(f"legacy auth refused: {json.dumps(reply, ensure_ascii=False)}")
        self.token = token
        return token


if __name__ == "__main__":
    # python3 tests/wire/velmar.py: builds the run's pristine template on the
    # cluster the environment names, for the wire tests to copy (./test.sh
    # runs it beside the compile; the first worker migrates a copy).
    with contextlib.closing(pg_connect()) as su:
        base_template(su, demo=True)
