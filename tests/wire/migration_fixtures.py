"""Fixtures for tests that need a tenant database at the current schema version.

Import the fixtures into a test module to use them:

    from migration_fixtures import migrated_template, migrated_tenant  # noqa: F401

`migrated_template` is built once per session: a clone of the pristine
template migrated by the server itself ("schema.atualizar"), then left without
connections so that it can be cloned. `migrated_tenant` is a private copy of
it per test.
"""

import time

import psycopg2
import pytest

import velmar

DEMO_LOGIN = "admin"
DEMO_PASSWORD = "velmar2024"


def clone_when_free(pg, template, name=None, timeout=15):
    """clone_tenant, retried while the last server's backends are still exiting."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return velmar.clone_tenant(pg, template, name)
        except psycopg2.errors.ObjectInUse:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def migrate(server, tenant, timeout=60):
    """Runs "schema.atualizar" for `tenant` through `server`; returns the reply."""
    with server.connect(timeout=timeout) as c:
        c.legacy_auth(tenant)
        return c.call({"command": "schema.atualizar", "data": {}}, timeout=timeout)


def sign_in(server, tenant, login=DEMO_LOGIN, password=DEMO_PASSWORD, empresa=1):
    """A client signed in with "auth.login" into `empresa`."""
    c = server.connect()
    try:
        c.legacy_auth(tenant)
        reply = c.call({"command": "auth.login", "data": {"login": login, "senha": password, "empresa_cod": empresa}})
        if reply.get("status") != "success":
            raise AssertionError(f"auth.login refused: {reply}")
    except Exception:
        c.close()
        raise
    c.empresa = empresa
    c.user_id = reply["data"]["usuario"]["cod"]
    return c


@pytest.fixture(scope="session")
def migrated_template(pg, tenant_template, server_binary):
    """A tenant database at the expected schema version; clone source only."""
    tpl = clone_when_free(pg, tenant_template, tenant_template["db"] + "_migrated")
    srv = velmar.server_for(tpl, binary=server_binary)
    srv.start()
    try:
        reply = migrate(srv, tpl)
        if reply.get("status") != "success":
            raise AssertionError(f"migration of the template failed: {reply}")
    finally:
        srv.cleanup()
    yield tpl
    velmar.drop_tenant(pg, tpl)


@pytest.fixture
def migrated_tenant(pg, migrated_template):
    """A private copy of the migrated template, dropped after the test."""
    t = clone_when_free(pg, migrated_template)
    yield t
    velmar.drop_tenant(pg, t)
