"""Helpers of the sign-in, users and audit tests: direct reads and writes of
the tenant database and a private server per test."""

import hashlib

import pytest

import velmar
from velmar import sql  # noqa: F401  (re-exported for the test modules)


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def add_user(tenant, login, senha, status=True, **cols):
    cols = dict(login=login, senha=senha, nome=cols.pop("nome", login.title()), status=status, **cols)
    names = ", ".join(cols)
    marks = ", ".join(["%s"] * len(cols))
    return sql(tenant, f'INSERT INTO usuario."user" ({names}) VALUES ({marks}) RETURNING cod',
               tuple(cols.values()))[0][0]


def grant(tenant, user, empresa, status=True):
    sql(tenant, "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (%s, %s, %s)",
        (user, empresa, status))


def add_empresa(tenant, nome, idcliente, operacional="false"):
    return sql(tenant, "INSERT INTO public.empresa (nome, idcliente, operacional) VALUES (%s, %s, %s) RETURNING cod",
               (nome, idcliente, operacional))[0][0]


def login(c, login_, senha, empresa=1, **extra):
    return c.call({"command": "auth.login", "data": dict(login=login_, senha=senha, empresa_cod=empresa, **extra)},
                  timeout=velmar.SIGN_IN_WAIT)


@pytest.fixture
def fresh(make_server, fresh_tenant):
    """(server, tenant) over a private tenant copy."""
    return make_server(for_tenant=fresh_tenant), fresh_tenant


@pytest.fixture
def tclient(fresh):
    """A client with a tenant session (legacy "auth"), not signed in."""
    srv, tenant = fresh
    c = srv.connect()
    c.legacy_auth(tenant)
    c.tenant = tenant
    c.server = srv
    yield c
    c.close()
