"""Fixtures shared by the wire tests. The harness itself lives in velmar.py.

Under pytest-xdist every worker has its own templates (copies of the run's,
see velmar.BASE_ROLE) and tenants (names end in the worker's id), so tests of
different workers share no database."""

import collections
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import velmar  # noqa: E402

DEFAULT_TENANT = velmar.worker_name("velmar_wire")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: measures the machine or stops clusters; test.sh runs it after the parallel pass")
    config.addinivalue_line(
        "markers", "memory: measures its own server's resident size against a figure taken before, in the same"
                   " test; the other workers leave that figure as it is, so it runs in the parallel pass")
    config.addinivalue_line(
        "markers", "tsan: a concurrency test that also runs against the ThreadSanitizer build")
    config.addinivalue_line(
        "markers", "long: a test of 15 s or more beside other workers; its file is handed out early")


WIRE = Path(__file__).resolve().parent

# What each file's tests took in a parallel pass of ./test.sh, in seconds
# (scripts/wire_file_seconds.py writes it from the pass's report).
FILE_SECONDS = WIRE / "data" / "file_seconds.txt"

# A file not listed there (a new one) is reckoned from its tests: this many
# seconds an ordinary test, LONG_WEIGHT times as much a test marked "long"
# (15 s or more beside other workers) or "memory".
SECONDS_PER_TEST = 1.0
LONG_WEIGHT = 10


def _file_seconds():
    seconds = {}
    if FILE_SECONDS.is_file():
        for line in FILE_SECONDS.read_text().splitlines():
            if line.strip() and not line.startswith("#"):
                secs, name = line.split(maxsplit=1)
                seconds[name] = float(secs)
    return seconds


def pytest_collection_modifyitems(config, items):
    """The heaviest files first (by their time in the last measured pass),
    each file's tests in their order. ./test.sh gives each file to one worker
    (its module fixtures are built once), and hands a worker its next file
    as it finishes one: a long file started late would run alone at the end.
    Heaviest first leaves the light files to fill the workers' ends."""
    def name(item):
        try:
            return Path(item.path).resolve().relative_to(WIRE).as_posix()
        except ValueError:
            return item.nodeid.split("::")[0]

    measured = _file_seconds()
    reckoned = collections.Counter()
    for item in items:
        heavy = item.get_closest_marker("long") or item.get_closest_marker("memory")
        reckoned[name(item)] += SECONDS_PER_TEST * (LONG_WEIGHT if heavy else 1)
    cost = {f: measured.get(f, secs) for f, secs in reckoned.items()}
    items.sort(key=lambda item: -cost[name(item)])


def pytest_runtest_setup(item):
    """A test that measures time starts once the databases of the tests
    before it are dropped (see velmar.drop_later)."""
    if item.get_closest_marker("serial"):
        velmar.settle_drops()


def pytest_sessionfinish(session):
    velmar.settle_drops()


def _tail(text, lines=40):
    return "\n".join(text.splitlines()[-lines:])


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A test fails when a server it used printed a sanitizer report; a failed
    test keeps its servers' console output and logs under var/test-failures/
    (named in the report, with the end of each output)."""
    outcome = yield
    rep = outcome.get_result()
    servers = list(velmar.SERVERS)
    if rep.when == "call" and rep.passed:
        for srv in servers:
            report = None if srv.sanitizer_seen else srv.sanitizer_report()
            if report:
                srv.sanitizer_seen = True
                rep.outcome = "failed"
                rep.longrepr = f"sanitizer report in the output of the server on port {srv.port}:\n{report}"
                break
    if not rep.failed or not servers:
        return
    folder = velmar.failure_dir(item.nodeid + ("" if rep.when == "call" else "-" + rep.when))
    lines = [f"servers' output and logs kept in {folder}"]
    for srv in servers:
        try:
            kept = srv.keep(folder)
        except OSError as e:
            lines.append(f"  {srv.dir.name}: not kept ({e})")
            continue
        state = "running" if srv.running() else f"exited with {srv.proc.returncode if srv.proc else None}"
        lines.append(f"--- {kept} (port {srv.port}, {state})")
        for name, text in (("stderr", srv.stderr_text()), ("stdout", srv.stdout_text())):
            if text.strip():
                lines.append(f"[{name}, last lines]\n{_tail(text)}")
    rep.sections.append(("velmar servers", "\n".join(lines)))


def _cleanup_all(servers):
    """Cleans up every server; the first failure (a sanitizer report) is raised after all."""
    error = None
    for srv in servers:
        try:
            srv.cleanup()
        except AssertionError as e:
            error = error or e
    if error:
        raise error


@pytest.fixture(scope="session")
def pg():
    """Superuser connection (autocommit) to the test cluster."""
    if velmar.pg_settings() is None:
        pytest.skip("VELMAR_TEST_PGPORT not set: run through ./test.sh")
    conn = velmar.pg_connect()
    yield conn
    conn.close()


@pytest.fixture(scope="session")
def tenant_template(pg):
    """Pristine tenant database that no server ever connects to; clone source
    (kept for the next pass on the cluster, see velmar.template_tenant)."""
    tpl = velmar.template_tenant(pg, DEFAULT_TENANT + "_tpl", demo=True)
    velmar.ensure_shared_db(pg, tpl["password"])
    return tpl


@pytest.fixture(scope="session")
def tenant(pg, tenant_template):
    """The session's default tenant: {db, role, password, pghost, pgport}.

    Shared by all tests of the session; a test that changes data it does not
    own should use `fresh_tenant` instead.
    """
    return velmar.clone_tenant(pg, tenant_template, DEFAULT_TENANT)


@pytest.fixture
def fresh_tenant(pg, tenant_template):
    """A private copy of the tenant database, dropped after the test (while the next one runs)."""
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_later(t)


@pytest.fixture(scope="session")
def server_binary():
    path = os.environ.get("VELMAR_BIN")
    if not path:
        pytest.skip("VELMAR_BIN not set: run through ./test.sh")
    if not Path(path).is_file():
        pytest.fail(f"VELMAR_BIN points to a missing file: {path}")
    return path


@pytest.fixture
def make_server(server_binary, tenant):
    """Factory: make_server(ini=..., env=..., for_tenant=..., start=True) -> Server.

    Every server it made is stopped and its folder removed after the test.
    """
    made = []

    def factory(ini=None, env=None, for_tenant=None, start=True, **kwargs):
        srv = velmar.server_for(for_tenant or tenant, ini=ini, env=env, binary=server_binary, **kwargs)
        made.append(srv)
        if start:
            srv.start()
        return srv

    yield factory
    _cleanup_all(made)


@pytest.fixture
def server(make_server):
    """A running server whose [Database] section points at the test cluster."""
    return make_server()


@pytest.fixture
def client(server):
    """A connected client of `server` (not signed in)."""
    c = server.connect()
    yield c
    c.close()


DEMO_LOGIN = velmar.DEMO_LOGIN
DEMO_PASSWORD = velmar.DEMO_PASSWORD
DEMO_EMPRESA = velmar.DEMO_EMPRESA


def _sign_in(server, tenant, empresa=DEMO_EMPRESA):
    return velmar.sign_in(server, tenant, empresa=empresa)


@pytest.fixture
def signed_client(server, tenant):
    """A client of `server` signed in as the demo administrator into company 1
    (`client.empresa`, `client.user_id`); the token is sent automatically."""
    c = _sign_in(server, tenant)
    yield c
    c.close()


@pytest.fixture
def fresh_signed_client(make_server, fresh_tenant):
    """Like `signed_client`, on a server of its own over a private tenant copy
    (`client.tenant` is that copy)."""
    srv = make_server(for_tenant=fresh_tenant)
    c = _sign_in(srv, fresh_tenant)
    c.tenant = fresh_tenant
    yield c
    c.close()


# --- tenants at the current schema version ------------------------------------


clone_when_free = velmar.clone_when_free
migrate = velmar.migrate


@pytest.fixture(scope="session")
def migrated_template(pg, tenant_template, server_binary):
    """A tenant database at the expected schema version, migrated by the server
    itself ("schema.atualizar") and then left without connections: clone source only.

    A copy of the run's migrated template (velmar.base_migrated_template),
    kept for the next pass on the same cluster like the pristine template
    (./test.sh's concurrency and serial passes take the parallel pass's): it
    is marked once whole, with the mark of the template it was cloned from,
    so one left half built, or cloned from an older template, is built again."""
    name = tenant_template["db"] + "_migrated"
    mark = f"migrated from {velmar.database_mark(pg, tenant_template['db'])}"
    if velmar.database_mark(pg, name) == mark:
        return dict(tenant_template, db=name)
    base = velmar.base_migrated_template(pg, server_binary)
    tpl = velmar.copy_for_role(pg, base, name, tenant_template["role"])
    velmar.mark_database(pg, name, mark)
    return tpl


@pytest.fixture
def migrated_tenant(pg, migrated_template):
    """A private copy of the migrated template, dropped after the test (while the next one runs)."""
    t = clone_when_free(pg, migrated_template)
    yield t
    velmar.drop_later(t)


# --- one environment per module family -----------------------------------------


def family_env(scope="module", migrated=True, env=None, ini=None):
    """Builds a family's fixture: a private tenant copy (cloned from the migrated
    template, or from the plain one), a server over it and the demo administrator
    signed into company 1. The fixture yields that client, with `.tenant` and
    `.server`; everything is dropped when the scope ends.

        fam = family_env(env={"VELMAR_CEP_URL": "http://127.0.0.1:1"})

    A test module assigns the result to a name; that name is the fixture.
    """

    @pytest.fixture(scope=scope)
    def fixture(request, pg, server_binary):
        template = request.getfixturevalue("migrated_template" if migrated else "tenant_template")
        t = clone_when_free(pg, template)
        srv = velmar.server_for(t, binary=server_binary, env=env, ini=ini)
        try:
            srv.start()
            c = velmar.sign_in(srv, t)
        except Exception:
            srv.cleanup()
            velmar.drop_tenant(pg, t)
            raise
        c.tenant, c.server = t, srv
        yield c
        c.close()
        try:
            srv.cleanup()
        finally:
            velmar.drop_later(t)

    return fixture


def family_db(env_name):
    """Builds a family's read-back fixture over the tenant copy of the fixture
    `env_name`: db(statement, args=()) -> rows or None, on one superuser
    connection kept for the module.

        db = family_db("fam")
    """

    @pytest.fixture(scope="module")
    def fixture(request):
        conn = velmar.pg_connect(request.getfixturevalue(env_name).tenant["db"])
        yield lambda statement, args=(): velmar.sql(conn, statement, args)
        conn.close()

    return fixture
