"""Two tenants, two company groups: the hostile client's view of isolation.

One server serves two copies of the migrated tenant (`iso.a`, `iso.b`), both
logging in with the same role. In tenant A, companies 1 and 2 form group 1
(the demo) and company 3 (`iso.outra`) sits in group 2. A non-administrator,
"operador", holds an access row to company 1 only (company 2 it enters through
the group, company 3 never) and is signed in to company 1 twice: by
"auth.login" (`iso.login`) and by "auth.pdvlogin" (`iso.pdv`). The demo
administrator is signed in to company 1 of each tenant (`iso.adm_a`,
`iso.adm_b`). Stored files go under `iso.storage`, XML files under
`iso.xmldir` ([Fiscal] XmlDir).

    from isolamento_fixtures import iso  # noqa: F401  (fixture)
"""

import shutil
import tempfile
import uuid
from pathlib import Path
from types import SimpleNamespace

import pytest

import velmar
from acesso_fixtures import add_empresa, add_user, grant, md5
from conftest import clone_when_free

OPERADOR, SENHA_OPERADOR = "operador", "operador1"


def entrar(srv, tenant, command, login=OPERADOR, senha=SENHA_OPERADOR, empresa=1):
    """A client signed in by `command` ("auth.login" after the legacy "auth",
    or "auth.pdvlogin" on its own)."""
    c = srv.connect()
    data = {"login": login, "senha": senha, "empresa_cod": empresa}
    if command == "auth.pdvlogin":
        data.update(dbuser=tenant["role"], dbname=tenant["db"])
    else:
        c.legacy_auth(tenant)
    r = c.call({"command": command, "data": data})
    assert r["status"] == "success", r
    if command == "auth.pdvlogin":
        # The sign-in's reply does not bind the connection; a line carrying the
        # token must come within 15 s, however long the tests before its first use.
        c.token = r["data"]["token"]
        assert c.call({"command": "status"})["status"] == "success"
    c.tenant, c.server = tenant, srv
    return c


def iso_env(ini=None, scope="module"):
    """The fixture; `ini` adds sections to the server's pralix.ini."""

    @pytest.fixture(scope=scope)
    def fixture(pg, migrated_template, server_binary):
        a = clone_when_free(pg, migrated_template)
        b = clone_when_free(pg, migrated_template)
        base = Path(tempfile.mkdtemp(prefix="velmar-iso-"))
        storage, xmldir = base / "storage", base / "xml"
        xmldir.mkdir()
        sections = {"Fiscal": {"XmlDir": str(xmldir)}}
        for section, keys in (ini or {}).items():
            sections.setdefault(section, {}).update(keys)
        srv = velmar.server_for(a, binary=server_binary, ini=sections,
                                env={"VELMAR_STORAGE_PATH": str(storage), "TORDIX_URL": "http://127.0.0.1:1"})
        outra = add_empresa(a, "Outra Empresa Ltda", 2)
        operador = add_user(a, OPERADOR, md5(SENHA_OPERADOR))
        grant(a, operador, 1)
        clients = []
        try:
            srv.start()
            iso = SimpleNamespace(a=a, b=b, server=srv, outra=outra, operador=operador, storage=storage,
                                  xmldir=xmldir)
            iso.login = entrar(srv, a, "auth.login")
            iso.pdv = entrar(srv, a, "auth.pdvlogin")
            iso.adm_a = entrar(srv, a, "auth.login", velmar.DEMO_LOGIN, velmar.DEMO_PASSWORD)
            iso.adm_b = entrar(srv, b, "auth.login", velmar.DEMO_LOGIN, velmar.DEMO_PASSWORD)
            clients = [iso.login, iso.pdv, iso.adm_a, iso.adm_b]
            yield iso
        finally:
            for c in clients:
                c.close()
            srv.cleanup()
            velmar.drop_tenant(pg, a)
            velmar.drop_tenant(pg, b)
            shutil.rmtree(base, ignore_errors=True)

    return fixture


iso = iso_env()


def q(tenant, statement, *args):
    return velmar.sql(tenant, statement, args)


def one(tenant, statement, *args):
    return q(tenant, statement, *args)[0][0]


def marca():
    """A text no other test writes."""
    return uuid.uuid4().hex[:12]
