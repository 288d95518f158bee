"""Where sessions may be opened and who pays for a failed sign-in: sessions only
on a tenant database of the role named (legacy "auth", "auth.pdvlogin",
"auth.login" without a token), failures counted per role and peer address
for the legacy "auth", and per user as the database resolves the login."""

import socket
import time

import pytest

import velmar
from velmar import DEMO_LOGIN, DEMO_PASSWORD, expect

INVALIDAS = "Erro na autenticação: Credenciais inválidas"
MUITAS = "Muitas tentativas de login; tente novamente em alguns minutos"


# Sign-in lines go out on a connection of their own each: a connection
# without a live token is closed 15 s after it was accepted.
TIMEOUT = 20


def connect_from(server, source="127.0.0.1"):
    """A client whose connection comes from the loopback address `source`."""
    c = velmar.Client.__new__(velmar.Client)
    c.sock = socket.create_connection((server.host, server.port), timeout=TIMEOUT, source_address=(source, 0))
    c.buf = b""
    c.token = None
    return c


def once(server, request, source="127.0.0.1"):
    with connect_from(server, source) as c:
        return c.call(request, timeout=TIMEOUT)


def legacy_auth(server, tenant, database, username, password, source="127.0.0.1"):
    return once(server, {"command": "auth", "data": {
        "client_id": "sessoes", "database": database, "username": username, "password": password,
        "servidor_db": tenant["pghost"], "porta_db": int(tenant["pgport"])}}, source)


def sign_in(server, command, database, role, login=DEMO_LOGIN, senha=DEMO_PASSWORD):
    return once(server, {"command": command, "data": {"login": login, "senha": senha, "empresa_cod": 1,
                                                      "dbuser": role, "dbname": database}})


@pytest.fixture
def others(pg, tenant):
    """Databases and roles that are no tenant database of the role named:
    (case, database, role, the role's password) with a role that logs in."""
    superuser = velmar.pg_settings()
    alien = velmar.worker_name("velmar_alheio")  # another tenant's role
    velmar._ensure_role(pg, alien, tenant["password"])
    empty = velmar.make_tenant(pg, velmar.worker_name("velmar_vazio"), role=alien, schema=False)
    yield [
        ("postgres", "postgres", tenant["role"], tenant["password"]),
        ("template1", "template1", tenant["role"], tenant["password"]),
        ("the shared database as its owner", "velmardsk", "velmardsk", tenant["password"]),
        ("another tenant's role", tenant["db"], alien, tenant["password"]),
        ("a database of its own without the tenant schema", empty["db"], alien, tenant["password"]),
        ("the superuser on the tenant database", tenant["db"], superuser["user"], superuser["password"]),
        ("the superuser on postgres", "postgres", superuser["user"], superuser["password"]),
        ("a database that does not exist", velmar.worker_name("velmar_nenhum"), tenant["role"], tenant["password"]),
    ]
    velmar.drop_tenant(pg, empty)


LIMITS = {"Seguranca": {"LoginMaxFalhas": 2, "LoginMaxFalhasEndereco": 1000, "LoginBloqueioSegundos": 600,
                        "LoginAtrasoPassoMs": 100}}


def test_legacy_auth_opens_sessions_only_on_a_tenant_database_of_its_role(make_server, tenant, others):
    srv = make_server(ini=LIMITS)
    for case, database, role, password in others:
        # Refused like a wrong password, and counted as one: the third try is
        # blocked, or (a database found to be no tenant's counts against the
        # address, whose limit is high here) refused again.
        for _ in range(2):
            r = legacy_auth(srv, tenant, database, role, password)
            assert (r["status"], r["message"], r["data"]) == ("error", INVALIDAS, {}), case
        r = legacy_auth(srv, tenant, database, role, password)
        assert r["status"] == "error" and r["message"] in (MUITAS, INVALIDAS) and not r["data"], case
    r = legacy_auth(srv, tenant, tenant["db"], tenant["role"], tenant["password"])
    expect(r, "success", "Autenticado com sucesso")
    log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in srv.logs_dir.glob("*_server.log"))
    assert "não é banco de tenant" in log


@pytest.mark.parametrize("command, code", [("auth.pdvlogin", "ERR_PDV_LOGIN"), ("auth.login", "ERR_LOGIN")])
def test_user_sign_in_opens_sessions_only_on_a_tenant_database_of_its_role(make_server, tenant, others, command,
                                                                           code):
    # The server logs in with its own password: roles with another one are refused as well.
    srv = make_server(ini=LIMITS)
    for i, (case, database, role, _) in enumerate(others):
        login = f"{DEMO_LOGIN}{i}"  # one count per case: cases share databases
        for _ in range(2):
            r = sign_in(srv, command, database, role, login=login)
            assert (r["status"], r["message"], r.get("code"), r["data"]) == ("error", INVALIDAS, code, {}), case
        r = sign_in(srv, command, database, role, login=login)
        assert r["status"] == "error" and r["message"] in (MUITAS, INVALIDAS) and not r["data"], case
    r = sign_in(srv, command, tenant["db"], tenant["role"])
    assert r["status"] == "success", r


@pytest.mark.long
def test_wrong_role_passwords_delay_the_role_at_that_address_only(make_server, tenant):
    # A short delay per failure: the figure is what is refused, not how long.
    srv = make_server(ini={"Seguranca": {"LoginAtrasoPassoMs": 20, "LoginAtrasoMaximoSegundos": 1}})
    for _ in range(30):
        r = legacy_auth(srv, tenant, tenant["db"], tenant["role"], "errada", source="127.0.0.2")
        expect(r, "error", INVALIDAS)
    # That address waits its capped delay and is then served: never locked out.
    t = time.monotonic()
    r = legacy_auth(srv, tenant, tenant["db"], tenant["role"], tenant["password"], source="127.0.0.2")
    expect(r, "success", "Autenticado com sucesso")
    assert time.monotonic() - t >= 0.6
    # Another desktop station of the tenant signs in with the right password.
    r = legacy_auth(srv, tenant, tenant["db"], tenant["role"], tenant["password"], source="127.0.0.3")
    expect(r, "success", "Autenticado com sucesso")


def folds_dotted_capital_i(tenant):
    return velmar.sql(tenant, "SELECT LOWER('admİn') = 'admin'")[0][0]


def test_every_spelling_that_signs_in_as_a_user_counts_as_that_user(make_server, tenant):
    if not folds_dotted_capital_i(tenant):
        pytest.skip("the database's collation matches logins by ASCII letter case only")
    srv = make_server(ini={"Seguranca": {"LoginMaxFalhas": 3, "LoginMaxFalhasEndereco": 1000,
                                         "LoginBloqueioSegundos": 600}})
    with connect_from(srv) as c:
        c.legacy_auth(tenant)
        # "admİn" (U+0130) signs in as "admin": the database matches it so.
        r = c.call({"command": "auth.login", "data": {"login": "admİn", "senha": DEMO_PASSWORD, "empresa_cod": 1}},
                   timeout=TIMEOUT)
        assert (r["status"], r["data"]["usuario"]["login"]) == ("success", "admin"), r
        for spelling in ("admin", "ADMİN", "admİn"):
            r = c.call({"command": "auth.login", "data": {"login": spelling, "senha": "errada", "empresa_cod": 1}},
                       timeout=TIMEOUT)
            expect(r, "error", "Senha inválida")
        for spelling in ("admin", "admİn", "ADMIN"):
            r = c.call({"command": "auth.login", "data": {"login": spelling, "senha": DEMO_PASSWORD,
                                                          "empresa_cod": 1}}, timeout=TIMEOUT)
            expect(r, "error", MUITAS)
    expect(sign_in(srv, "auth.pdvlogin", tenant["db"], tenant["role"], login="admİn"), "error", MUITAS)
