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


# Demo administrator of db/demo.sql (company group 1: companies 1 and 2).
DEMO_LOGIN = "admin"
DEMO_PASSWORD = "velmar2024"
DEMO_EMPRESA = 1


def _sign_in(server, tenant, empresa=DEMO_EMPRESA):
    c = server.connect()
    try:
        c.legacy_auth(tenant)
        reply = c.call({"command": "auth.login",
                        "data": {"login": DEMO_LOGIN, "senha": DEMO_PASSWORD, "empresa_cod": empresa}})
        if reply.get("status") != "success":
            raise AssertionError(f"auth.login refused: {reply}")
    except Exception:
        c.close()
        raise
    c.empresa = empresa
    c.user_id = reply["data"]["usuario"]["cod"]
    return c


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
