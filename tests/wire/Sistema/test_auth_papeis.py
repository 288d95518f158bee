"""Tenants that one password cannot open: roles with passwords of their own
from a password file in libpq's format ([Database] PassFile), and which roles
a database is a tenant database of (owner, member of the owner, or granted
the tenant schema's users' table)."""

import os
import secrets

import pytest
from psycopg2 import sql as pgsql

import velmar

INVALIDAS = "Erro na autenticação: Credenciais inválidas"
OK = "Autenticado com sucesso"
# Many refusals from one address in a row: none of them may be the throttle's.
LIMITS = {"Seguranca": {"LoginMaxFalhas": 1000, "LoginMaxFalhasEndereco": 1000}}


def run(pg, statement, *identifiers, db=None):
    """One statement as superuser, identifiers quoted (on `db` when given)."""
    conn = velmar.pg_connect(db) if db else pg
    try:
        with conn.cursor() as cur:
            cur.execute(pgsql.SQL(statement).format(*[pgsql.Identifier(i) for i in identifiers]))
    finally:
        if db:
            conn.close()


def make_role(pg, name, password, login=True):
    with pg.cursor() as cur:
        cur.execute("SELECT 1 FROM pg_roles WHERE rolname = %s", (name,))
        verb = "ALTER" if cur.fetchone() else "CREATE"
        cur.execute(pgsql.SQL(verb + " ROLE {} WITH " + ("LOGIN" if login else "NOLOGIN") + " PASSWORD {}").format(
            pgsql.Identifier(name), pgsql.Literal(velmar.scram_secret(password))))


def users_db(pg, name, owner, schema_owner=None, grants=()):
    """A database owned by `owner` holding the tenant schema's users' table
    (owned by `schema_owner`, the superuser when None); `grants` run there."""
    velmar._drop_database(pg, name)
    run(pg, "CREATE DATABASE {} OWNER {} TEMPLATE template0", name, owner)
    conn = velmar.pg_connect(name)
    try:
        with conn.cursor() as cur:
            cur.execute('CREATE SCHEMA usuario')
            cur.execute('CREATE TABLE usuario."user" (cod serial PRIMARY KEY, login text, nome text,'
                        ' email text, senha text, status boolean)')
            if schema_owner:
                cur.execute(pgsql.SQL('ALTER SCHEMA usuario OWNER TO {}').format(pgsql.Identifier(schema_owner)))
                cur.execute(pgsql.SQL('ALTER TABLE usuario."user" OWNER TO {}').format(
                    pgsql.Identifier(schema_owner)))
            for g in grants:
                cur.execute(pgsql.SQL(g[0]).format(*[pgsql.Identifier(i) for i in g[1:]]))
    finally:
        conn.close()
    return name


class Cluster:
    """Roles and databases a test made, dropped at the end (databases first)."""

    def __init__(self, pg):
        self.pg, self.roles, self.dbs = pg, [], []

    def role(self, base, password, login=True):
        name = velmar.worker_name(base)
        make_role(self.pg, name, password, login)
        self.roles.append(name)
        return name

    def db(self, base, owner, **kwargs):
        name = users_db(self.pg, velmar.worker_name(base), owner, **kwargs)
        self.dbs.append(name)
        return name

    def drop(self):
        for d in self.dbs:
            velmar._drop_database(self.pg, d)
        for r in reversed(self.roles):
            run(self.pg, "DROP ROLE IF EXISTS {}", r)


@pytest.fixture
def cluster(pg):
    c = Cluster(pg)
    yield c
    c.drop()


def legacy_auth(srv, tenant, database, role, password):
    """(reply, client): the client stays open when the session was opened."""
    c = srv.connect(timeout=20)
    r = c.call({"command": "auth", "data": {
        "client_id": database, "database": database, "username": role, "password": password,
        "servidor_db": tenant["pghost"], "porta_db": int(tenant["pgport"])}}, timeout=20)
    if r["status"] == "success":
        c.token = r["data"]["token"]
    return r, c


def escape(field):
    return field.replace("\\", "\\\\").replace(":", "\\:")


def test_each_tenant_role_signs_in_and_connects_with_its_own_password(make_server, tenant, cluster, tmp_path):
    pw = {k: secrets.token_hex(12) for k in ("a", "b")}
    ra = cluster.role("velmar_pw_a", pw["a"])
    rb = cluster.role("velmar_pw_b", pw["b"])
    # Still the shared password in PostgreSQL, a password of its own in the file.
    rc = cluster.role("velmar_pw_c", tenant["password"])
    da = cluster.db("velmar_pw_loja_a", ra, schema_owner=ra)
    db = cluster.db("velmar_pw_loja_b", rb, schema_owner=rb)
    dc = cluster.db("velmar_pw_loja_c", rc, schema_owner=rc)
    host, port = tenant["pghost"], tenant["pgport"]
    passfile = tmp_path / "pgpass"
    passfile.write_text(
        "# one line per tenant role\n"
        f"{host}:{port}:{da}:{ra}:{escape(pw['a'])}\n"
        f"{host}:{port}:*:{rb}:{escape(pw['b'])}\n"
        f"*:*:*:{rc}:{secrets.token_hex(12)}\n", encoding="utf-8")
    os.chmod(passfile, 0o600)
    # The one password stays the default: the session tenant's role has no line.
    srv = make_server(ini={"Database": {"PassFile": passfile}, **LIMITS})
    assert f"Arquivo de senhas: {passfile} (3 linhas)" in srv.stdout_text()

    # A user's sign-in naming the role: the pool connects it with its own line
    # and reads that database's users (none there by that login).
    with srv.connect(timeout=20) as c:
        r = c.call({"command": "auth.login", "data": {"login": "ninguem", "senha": "x", "empresa_cod": 1,
                                                      "dbuser": ra, "dbname": da}}, timeout=20)
        assert (r["status"], r["message"]) == ("error", "Usuário não encontrado"), r

    # Accepted cases first: a refusal never precedes an acceptance on one database.
    cases = [
        ("own role and password", da, ra, pw["a"], ra),
        ("own role and password, wildcard line", db, rb, pw["b"], rb),
        ("a role without a line: the one password", tenant["db"], tenant["role"], tenant["password"],
         tenant["role"]),
        ("another role's password", da, ra, pw["b"], None),
        ("the shared password for a role with a line", da, ra, tenant["password"], None),
        ("the shared password PostgreSQL still takes", dc, rc, tenant["password"], None),
        ("another tenant's role with its own password", da, rb, pw["b"], None),
        ("another tenant's role and password", db, ra, pw["a"], None),
    ]
    for case, database, role, password, session_role in cases:
        r, c = legacy_auth(srv, tenant, database, role, password)
        with c:
            if session_role is None:
                assert (r["status"], r["message"], r["data"]) == ("error", INVALIDAS, {}), case
                continue
            velmar.expect(r, "success", OK)
            # The pool logs the session's role in with that role's password.
            q = c.call({"command": "query", "data": {"sql": "SELECT session_user AS papel, current_database() AS b"}},
                       timeout=20)
            assert q["data"]["rows"] == [{"papel": session_role, "b": database}], (case, q)

    logged = srv.stdout_text() + srv.stderr_text() + "".join(
        p.read_text(encoding="utf-8", errors="replace") for p in srv.logs_dir.glob("*.log"))
    for secret in pw.values():
        assert secret not in logged


# Which roles a database holding usuario."user" is a tenant database of.
def test_tenant_database_of_owner_members_and_grantees_only(make_server, tenant, cluster):
    pw = tenant["password"]  # the legacy "auth" logs in with the password sent
    dono = cluster.role("velmar_td_dono", pw)
    grupo = cluster.role("velmar_td_grupo", pw, login=False)
    membro1 = cluster.role("velmar_td_membro1", pw)
    membro2 = cluster.role("velmar_td_membro2", pw)
    objetos = cluster.role("velmar_td_objetos", pw)
    concedido = cluster.role("velmar_td_concedido", pw)
    so_esquema = cluster.role("velmar_td_so_esquema", pw)
    alheio = cluster.role("velmar_td_alheio", pw)
    leitor = cluster.role("velmar_td_leitor", pw)
    run(cluster.pg, "GRANT pg_read_all_data TO {}", leitor)
    for m in (membro1, membro2):
        run(cluster.pg, "GRANT {} TO {}", grupo, m)
    superuser = velmar.pg_settings()["user"]

    proprio = cluster.db("velmar_td_proprio", dono, schema_owner=dono)
    do_grupo = cluster.db("velmar_td_grupo", grupo, schema_owner=grupo)
    de_objetos = cluster.db("velmar_td_objetos", superuser, schema_owner=objetos)
    de_grants = cluster.db("velmar_td_grants", superuser, grants=[
        ("GRANT USAGE ON SCHEMA usuario TO {}", concedido),
        ('GRANT SELECT ON usuario."user" TO {}', concedido),
        ("GRANT USAGE ON SCHEMA usuario TO {}", so_esquema),
    ])
    publico = cluster.db("velmar_td_publico", superuser, grants=[
        ("GRANT USAGE ON SCHEMA usuario TO PUBLIC",),
        ('GRANT SELECT ON usuario."user" TO PUBLIC',),
    ])
    sem_esquema = velmar.worker_name("velmar_td_sem_esquema")
    velmar._drop_database(cluster.pg, sem_esquema)
    run(cluster.pg, "CREATE DATABASE {} OWNER {} TEMPLATE template0", sem_esquema, dono)
    cluster.dbs.append(sem_esquema)

    cases = [
        ("owner of the database and its objects", proprio, dono, True),
        ("NOLOGIN group owner: a member", do_grupo, membro1, True),
        ("NOLOGIN group owner: a second login role of the group", do_grupo, membro2, True),
        ("superuser's database, objects owned by the role", de_objetos, objetos, True),
        ("superuser's database, schema and table granted", de_grants, concedido, True),
        ("another role on a role's database", proprio, alheio, False),
        ("a group member on a database of another owner", proprio, membro1, False),
        ("the owner on the group's database", do_grupo, dono, False),
        ("another role on the superuser's database", de_objetos, alheio, False),
        ("USAGE on the schema without SELECT on the table", de_grants, so_esquema, False),
        ("granted to PUBLIC only", publico, alheio, False),
        ("a member of pg_read_all_data on a role's database", proprio, leitor, False),
        ("a member of pg_read_all_data on the superuser's database", de_grants, leitor, False),
        ("another tenant's role", tenant["db"], dono, False),
        ("the owner on its database without the tenant schema", sem_esquema, dono, False),
        ("postgres", "postgres", membro1, False),
        ("template1", "template1", dono, False),
        ("the shared database", "velmardsk", "velmardsk", False),
    ]
    srv = make_server(ini=LIMITS)
    for case, database, role, accepted in cases:
        r, c = legacy_auth(srv, tenant, database, role, pw)
        with c:
            if accepted:
                velmar.expect(r, "success", OK)
            else:
                assert (r["status"], r["message"], r["data"]) == ("error", INVALIDAS, {}), case
