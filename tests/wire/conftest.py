"""Fixtures shared by the wire tests. The harness itself lives in velmar.py."""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import velmar  # noqa: E402

DEFAULT_TENANT = "velmar_wire"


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
    """Pristine tenant database that no server ever connects to; clone source."""
    tpl = velmar.make_tenant(pg, DEFAULT_TENANT + "_tpl", demo=True)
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
    """A private copy of the tenant database, dropped after the test."""
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_tenant(pg, t)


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
    for srv in made:
        srv.cleanup()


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
