"""The sign-in policy against guessers: names of no tenant database refused
before any password is compared, no driver text deciding what a tenant is,
counts that never span tenant databases, a guessed role slowing none of its
stations, and refusals logged a few lines at a time."""

import os
import statistics
import threading
import time

import pytest

import velmar
from limits_helpers import client_from

INVALIDAS = "Erro na autenticação: Credenciais inválidas"
MUITAS = "Muitas tentativas de login; tente novamente em alguns minutos"
OK = "Autenticado com sucesso"


def auth_data(tenant, database=None, role=None, password=None, client_id="c"):
    return {"client_id": client_id, "username": role or tenant["role"],
            "password": tenant["password"] if password is None else password,
            "database": database or tenant["db"], "servidor_db": tenant["pghost"],
            "porta_db": int(tenant["pgport"])}


def auth(c, tenant, **kwargs):
    return velmar.call(c, "auth", auth_data(tenant, **kwargs), timeout=velmar.SIGN_IN_WAIT)


def passfile_for(tmp_path, tenant):
    """A password file whose line for the role names every database ("*")."""
    path = tmp_path / "pgpass"
    path.write_text(f"*:*:*:{tenant['role']}:{tenant['password']}\n", encoding="utf-8")
    os.chmod(path, 0o600)
    return path


def server_log(srv):
    return (srv.logs_dir / time.strftime("%Y%m%d_server.log")).read_text(encoding="utf-8")


@pytest.mark.serial
def test_made_up_databases_are_refused_alike_whatever_the_password(make_server, tenant, tmp_path):
    limite = 200  # a hundred timings a side: their medians hold on a busy machine
    srv = make_server(ini={"Database": {"PassFile": passfile_for(tmp_path, tenant)},
                           "Seguranca": {"LoginMaxFalhasEndereco": limite}})
    with srv.connect() as c:
        auth(c, tenant)  # the server's first sign-in reads what it needs once
    answers = {True: [], False: []}  # right password?
    times = {True: [], False: []}
    clients = [srv.connect() for _ in range(20)]
    try:
        for i in range(500):
            right = i % 2 == 0
            c = clients[i % len(clients)]
            t = time.perf_counter()
            r = auth(c, tenant, database=f"inventado_{i}", password=None if right else f"errada{i}")
            elapsed = time.perf_counter() - t
            answers[right].append((r["status"], r["message"]))
            if r["message"] == INVALIDAS:
                times[right].append(elapsed)
    finally:
        for c in clients:
            c.close()
    everything = answers[True] + answers[False]
    assert set(everything) <= {("error", INVALIDAS), ("error", MUITAS)}, set(everything)
    # The address's rate of such names: no more than the limit is even looked at.
    assert sum(1 for a in everything if a[1] == INVALIDAS) <= limite
    assert [a[1] for a in answers[True]].count(INVALIDAS) == [a[1] for a in answers[False]].count(INVALIDAS)
    # The right password is no quicker or slower to refuse than a wrong one.
    assert abs(statistics.median(times[True]) - statistics.median(times[False])) < 0.002, times
    # Real tenants of that address are untouched.
    with srv.connect() as c:
        velmar.expect(auth(c, tenant), "success", OK)


def test_a_role_name_reading_like_a_driver_error_leaves_the_tenant_open(make_server, tenant):
    srv = make_server()
    with srv.connect() as c:
        for role in ('database "x" does not exist', "3D000", f'database "{tenant["db"]}" does not exist'):
            velmar.expect(auth(c, tenant, role=role, password="x"), "error", INVALIDAS)
            r = velmar.call(c, "auth.pdvlogin", login="admin", senha="x", empresa_cod=1, dbuser=role,
                            dbname=tenant["db"])
            velmar.expect(r, "error", INVALIDAS)
    # Every other station, from this address or another, still signs in.
    for source in (None, "127.0.0.2"):
        with srv.connect(source=source) as c:
            velmar.expect(auth(c, tenant), "success", OK)
            r = velmar.call(c, "auth.pdvlogin", login="admin", senha="velmar2024", empresa_cod=1,
                            dbuser=tenant["role"], dbname=tenant["db"])
            velmar.expect(r, "success", "Login PDV realizado com sucesso")


@pytest.fixture
def three_tenants(pg, tenant):
    """Three more databases of the cluster (no schema needed: guesses fail there)."""
    names = [velmar.worker_name(f"velmar_sp_outro{i}") for i in range(3)]
    for n in names:
        velmar._drop_database(pg, n)
        with pg.cursor() as cur:
            cur.execute(f'CREATE DATABASE "{n}" TEMPLATE template0')
    yield names
    for n in names:
        velmar._drop_database(pg, n)


def test_failures_never_block_an_address_for_another_tenant(make_server, tenant, three_tenants):
    srv = make_server(ini={"Seguranca": {"LoginMaxFalhasEndereco": 5, "LoginAtrasoPassoMs": 100}})
    with srv.connect() as c:
        answers = [auth(c, tenant, database=f"inventado_{i}")["message"] for i in range(8)]
        assert answers == [INVALIDAS] * 5 + [MUITAS] * 3, answers
        for db in three_tenants:
            for _ in range(5):
                velmar.expect(auth(c, tenant, database=db, password="errada"), "error", INVALIDAS)
            # that address now waits a delay there (five failures), and is never refused for it
            t = time.monotonic()
            velmar.expect(auth(c, tenant, database=db), "error", INVALIDAS)
            assert time.monotonic() - t >= 0.5
    # The fourth tenant is served to that address, by every road.
    with srv.connect() as c:
        c.legacy_auth(tenant)
        r = velmar.call(c, "auth.login", login="admin", senha="velmar2024", empresa_cod=1)
        velmar.expect(r, "success", "Login realizado com sucesso")


def test_a_tenant_database_created_a_moment_ago_signs_in_at_once(make_server, pg, tenant_template, tenant):
    """Another address's made-up names keep the server's list of databases
    being read; a database created meanwhile signs in once it is a second
    old (the age of a list that may refuse a name, plus a read under way),
    never judged by an older list."""
    srv = make_server(ini={"Seguranca": {"LoginMaxFalhasEndereco": 1000000}})
    stop = threading.Event()
    flood_answers = []

    def flood():
        i = 0
        while not stop.is_set():
            # A connection that keeps failing sign-ins is closed; the flood takes another.
            try:
                with client_from(srv, "127.0.83.1", timeout=velmar.SIGN_IN_WAIT) as c:
                    while not stop.is_set():
                        flood_answers.append(auth(c, tenant, database=f"inventado_{i}")["message"])
                        i += 1
            except ConnectionError:
                pass

    th = threading.Thread(target=flood)
    th.start()
    made = []
    try:
        velmar.wait_until(lambda: len(flood_answers) >= 20, what="the made-up names' first answers")
        for k in range(5):
            t = velmar.clone_tenant(pg, tenant_template, f"{tenant_template['db']}_novo{k}")
            created = time.monotonic()
            made.append(t)
            while True:
                asked = time.monotonic()
                with srv.connect() as c:
                    r = auth(c, t)
                if r["message"] == OK:
                    break
                # Refused only by a list read less than a second before it
                # was asked (3 s: the read under way on a busy machine).
                assert r["message"] == INVALIDAS and asked - created < 3, (r, asked - created)
                time.sleep(0.05)  # pacing: under the line limit
    finally:
        stop.set()
        th.join(velmar.EVENT_WAIT)
        for t in made:
            velmar.drop_tenant(pg, t)
    assert set(flood_answers) == {INVALIDAS}, set(flood_answers)


@pytest.mark.serial
def test_desktops_of_a_fresh_address_are_served_after_the_roles_failures(make_server, tenant):
    srv = make_server()
    with srv.connect() as c:
        for _ in range(3):
            velmar.expect(auth(c, tenant, password="errada"), "error", INVALIDAS)
    clients = [srv.connect(source="127.0.0.2") for _ in range(4)]
    start = threading.Barrier(len(clients))
    answers = []

    def desktop(c, i):
        start.wait(timeout=10)
        t = time.monotonic()
        r = auth(c, tenant, client_id=f"desktop{i}")
        answers.append((r["message"], time.monotonic() - t))

    threads = [threading.Thread(target=desktop, args=(c, i)) for i, c in enumerate(clients)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
    finally:
        for c in clients:
            c.close()
    assert [a[0] for a in answers] == [OK] * 4, answers
    # Nobody waits for the role's failures of another address.
    assert max(a[1] for a in answers) < 10, answers


@pytest.mark.long
def test_failed_sign_ins_are_logged_a_few_lines_at_a_time(make_server, tenant):
    # The address's delay kept short: the figure is the log's, not the delay's.
    srv = make_server(ini={"Seguranca": {"LoginMaxFalhas": 10000, "LoginMaxFalhasEndereco": 10000,
                                         "LoginAtrasoPassoMs": 1, "LoginAtrasoMaximoSegundos": 1}})
    failures = []

    def tries(first, step):
        # A connection of its own for each try: one that never signs in has
        # 15 s, which a slow or busy machine may spend on a few tries. The
        # tries come from a hundred addresses, five at a time, so that no
        # address's delay slows them: the more tries within a period, the
        # more the log has to leave out.
        try:
            for i in range(first, 300, step):
                with srv.connect(source=f"127.0.62.{i % 100 + 1}") as c:
                    if i % 3 == 0:
                        velmar.expect(auth(c, tenant, database=f"inventado_{i}"), "error", INVALIDAS)
                    elif i % 3 == 1:
                        velmar.expect(auth(c, tenant, password=f"errada{i}"), "error", INVALIDAS)
                    else:
                        r = velmar.call(c, "auth.pdvlogin", login="admin", senha=f"errada{i}", empresa_cod=1,
                                        dbuser=tenant["role"], dbname=tenant["db"])
                        velmar.expect(r, "error", "Senha inválida")
        except Exception as e:  # noqa: BLE001 - asserted below
            failures.append(e)

    started = time.monotonic()
    threads = [threading.Thread(target=tries, args=(k, 5)) for k in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    assert not failures, failures
    took = time.monotonic() - started
    log = server_log(srv)
    lines = [ln for ln in log.splitlines()
             if "Login recusado" in ln or "Senha inválida" in ln or "não é banco de tenant" in ln
             or "Erro em auth.pdvlogin" in ln]
    # One line of each kind per 10-s period, the next saying how many were
    # left out: ten lines for every 20 s the 300 tries took.
    assert 1 <= len(lines) <= 10 * (int(took // 20) + 1), (took, lines[:20])
    assert "semelhantes omitidas" in log or len(lines) == 1
