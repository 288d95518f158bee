"""A failed sign-in costs only the one who failed: wrong legacy sign-ins of a
role with password-file lines leave no database connection behind, the reply
time of a role's password on another tenant's database tells nothing, and a
flood of sign-ins naming made-up databases from many addresses never stands
in front of another address's sign-in.

The timing tests take their quiet figure in the same test and run in the
serial pass."""

import json
import os
import secrets
import select
import statistics
import subprocess
import sys
import threading
import time

import pytest
from psycopg2 import sql as pgsql

import velmar
from limits_helpers import client_from

INVALIDAS = "Erro na autenticação: Credenciais inválidas"
OK = "Autenticado com sucesso"
# Every refusal below must be the password check's, never the throttle's.
NO_THROTTLE = {"LoginMaxFalhas": 100000, "LoginMaxFalhasEndereco": 100000, "LoginAtrasoPassoMs": 1,
               "LoginAtrasoMaximoSegundos": 1}


def auth_data(tenant, password, database=None, role=None, client_id="c"):
    return {"client_id": client_id, "username": role or tenant["role"], "password": password,
            "database": database or tenant["db"], "servidor_db": tenant["pghost"],
            "porta_db": int(tenant["pgport"])}


def auth(c, tenant, password, **kwargs):
    return velmar.call(c, "auth", auth_data(tenant, password, **kwargs), timeout=velmar.SIGN_IN_WAIT)


def write_passfile(tmp_path, *lines):
    path = tmp_path / "pgpass"
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    os.chmod(path, 0o600)
    return path


def backends(pg, database):
    return velmar.sql(pg, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = %s", (database,))[0][0]


def test_wrong_legacy_sign_ins_under_many_client_ids_leave_no_connections(make_server, fresh_tenant, tmp_path,
                                                                          pg):
    # Before, each "client_id" borrowed a pooled connection of its own for the
    # tenant check, kept idle for 30 minutes: 300 wrong sign-ins, as many
    # backends as the pool's cap (kept small here, and taken back at once, so
    # the cluster stays usable either way).
    t = fresh_tenant
    passfile = write_passfile(tmp_path, f"*:*:*:{t['role']}:{t['password']}")
    srv = make_server(for_tenant=t, ini={"Database": {"PassFile": passfile, "MaxConnections": 50,
                                                      "EvictIdleSeconds": 0},
                                         "Seguranca": NO_THROTTLE})
    answers = []
    lock = threading.Lock()

    def guesser(i):
        # A connection signs in a few times only: one that never presents its
        # token is closed after its 15 s.
        for first in range(0, 75, 5):
            with client_from(srv, f"127.0.4.{i + 1}", timeout=30) as c:
                for n in range(first, min(first + 5, 75)):
                    r = auth(c, t, f"errada-{i}-{n}", client_id=f"guess-{i}-{n}")
                    with lock:
                        answers.append((r["status"], r["message"]))

    threads = [threading.Thread(target=guesser, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=300)
    left = backends(pg, t["db"])
    print(f"\n300 wrong legacy sign-ins under 300 client ids: {left} backends of the tenant database")
    assert left <= 5, left
    assert answers == [("error", INVALIDAS)] * 300, set(answers)
    # The right password still signs in, without a backend per sign-in either.
    for i in range(5):
        with client_from(srv, "127.0.4.9", timeout=30) as c:
            velmar.expect(auth(c, t, t["password"], client_id=f"certo-{i}"), "success", OK)
    assert backends(pg, t["db"]) <= 5


def test_twenty_wrong_legacy_sign_ins_at_once_leave_one_idle_check_connection(make_server, fresh_tenant, tmp_path,
                                                                              pg):
    # Before, the role's check connections grew with the failures running at
    # once: twenty together left twenty idle backends for the pool's idle time.
    t = fresh_tenant
    passfile = write_passfile(tmp_path, f"*:*:*:{t['role']}:{t['password']}")
    srv = make_server(for_tenant=t, ini={"Database": {"PassFile": passfile}, "Seguranca": NO_THROTTLE})
    clients = [client_from(srv, f"127.0.7.{i + 1}", timeout=60) for i in range(20)]
    try:
        replies = [None] * len(clients)
        release = threading.Barrier(len(clients))

        def guess(i):
            release.wait(timeout=30)
            replies[i] = auth(clients[i], t, f"errada-{i}", client_id=f"guess-{i}")

        threads = [threading.Thread(target=guess, args=(i,)) for i in range(len(clients))]
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=120)
        assert [(r["status"], r["message"]) for r in replies] == [("error", INVALIDAS)] * 20, replies
        left = backends(pg, t["db"])
    finally:
        for c in clients:
            c.close()
    print(f"\n20 wrong legacy sign-ins at once: {left} backends of the tenant database")
    assert left <= 1, left


@pytest.fixture
def role_of_its_own(pg):
    """A login role with a password of its own, no tenant database's."""
    name = velmar.worker_name("velmar_oc_loja_b")
    password = secrets.token_hex(16)
    velmar._ensure_role(pg, name, password)
    yield name, password
    with pg.cursor() as cur:
        cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s", (name,))
        cur.execute(pgsql.SQL("DROP ROLE IF EXISTS {}").format(pgsql.Identifier(name)))


@pytest.mark.serial
def test_a_roles_password_on_another_tenants_database_is_refused_alike(make_server, tenant, tmp_path,
                                                                      role_of_its_own):
    # The README's second example: the role's line names its own database
    # only. Before, a sign-in naming another tenant's database fell back to
    # PostgreSQL's own password exchange with the password sent: the right one
    # logged in (then found no tenant there), a wrong one was refused sooner.
    role, password = role_of_its_own
    host, port = tenant["pghost"], tenant["pgport"]
    passfile = write_passfile(tmp_path, f"{host}:{port}:{role}_db:{role}:{password}")
    srv = make_server(ini={"Database": {"PassFile": passfile}, "Seguranca": NO_THROTTLE})
    answers = {True: set(), False: set()}  # right password?
    times = {True: [], False: []}
    with srv.connect() as c:
        velmar.expect(auth(c, tenant, tenant["password"]), "success", OK)  # the server's first reads
    for i in range(160):
        right = i % 2 == 0
        # A connection of its own for each sign-in (one that never presents
        # its token is closed after its 15 s), from an address of its own:
        # an address that failed waits its delay, which is not the figure.
        with client_from(srv, f"127.0.7.{i + 1}", timeout=30) as c:
            t0 = time.perf_counter()
            r = auth(c, tenant, password if right else secrets.token_hex(16), role=role)
            elapsed = time.perf_counter() - t0
        answers[right].add((r["status"], r["message"], json.dumps(r.get("data"), sort_keys=True)))
        if i >= 40:  # the first rounds warm both sides up
            times[right].append(elapsed)
    right_ms, wrong_ms = (statistics.median(times[k]) * 1000 for k in (True, False))
    print(f"\nanother tenant's database, median reply: right password {right_ms:.2f} ms,"
          f" wrong password {wrong_ms:.2f} ms")
    assert answers[True] == answers[False] == {("error", INVALIDAS, "{}")}, answers
    assert abs(right_ms - wrong_ms) < 2, (right_ms, wrong_ms)


# One process of the flood: legacy sign-ins naming made-up databases from
# its addresses, `per` connections each, every connection at the line limit;
# "ready" once each connection was answered, the count answered at the end.
# A process of its own, so the flood never holds the interpreter the
# measuring test runs on.
FLOOD_SCRIPT = r"""
import json, secrets, signal, socket, sys, threading, time
host, port, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sources, template = sys.argv[4].split(","), json.loads(sys.argv[5])
stop = threading.Event()
answered = [0]
first = threading.Semaphore(0)
signal.signal(signal.SIGTERM, lambda *a: stop.set())

def loop(source):
    told = False
    while not stop.is_set():
        try:
            s = socket.create_connection((host, port), timeout=30, source_address=(source, 0))
        except OSError:
            time.sleep(0.1)
            continue
        f = s.makefile("rb")
        try:
            while not stop.is_set():
                t0 = time.monotonic()
                data = dict(template, database="inventado_" + secrets.token_hex(4))
                s.sendall((json.dumps({"command": "auth", "data": data}) + "\n").encode())
                if not f.readline():
                    break
                answered[0] += 1
                if not told:
                    told = True
                    first.release()
                time.sleep(max(0.0, 0.042 - (time.monotonic() - t0)))  # under 30 lines a second
        except OSError:
            pass
        finally:
            s.close()

threads = [threading.Thread(target=loop, args=(a,), daemon=True) for a in sources for _ in range(per)]
for t in threads:
    t.start()
for _ in threads:
    first.acquire()
print("ready", flush=True)
stop.wait()
print(answered[0], flush=True)
"""


class MadeUpFlood:
    """Legacy sign-ins naming made-up databases from `addresses` loopback
    addresses, `per_address` connections each, in `processes` processes,
    until closed."""

    def __init__(self, srv, tenant, addresses=40, per_address=5, processes=4):
        sources = [f"127.0.5.{a + 1}" for a in range(addresses)]
        template = auth_data(tenant, "x")
        self.procs = [subprocess.Popen(
            [sys.executable, "-c", FLOOD_SCRIPT, srv.host, str(srv.port), str(per_address),
             ",".join(sources[i::processes]), json.dumps(template)],
            stdout=subprocess.PIPE, text=True) for i in range(processes)]

    def wait_ready(self, timeout=60):
        """Whether every connection of the flood was answered once."""
        deadline = time.monotonic() + timeout
        for p in self.procs:
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                    return False
                line = p.stdout.readline()
                if line.strip() == "ready":
                    break
                if not line:
                    return False
        return True

    def close(self):
        """The count of flood sign-ins answered."""
        total = 0
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                out, _ = p.communicate(timeout=40)
                total += int(out.split()[-1]) if out.split() else 0
            except (subprocess.TimeoutExpired, ValueError):
                p.kill()
        return total


@pytest.mark.serial
def test_a_flood_of_made_up_databases_from_40_addresses_leaves_anothers_sign_in_at_its_quiet_time(make_server,
                                                                                                  fresh_tenant):
    # Before, the flood's lines stood in the sign-in lane's queue in front of
    # everyone's (seen: a median of 3.7 s for a real tenant's sign-in).
    t = fresh_tenant
    srv = make_server(for_tenant=t)

    def sign_in():
        t0 = time.monotonic()
        with client_from(srv, "127.0.6.1", timeout=30) as c:
            velmar.expect(auth(c, t, t["password"], client_id="escritorio"), "success", OK)
        return time.monotonic() - t0

    sign_in()  # the tenant's first load
    quiet = [sign_in() for _ in range(10)]
    flood = MadeUpFlood(srv, t)
    try:
        assert flood.wait_ready(), "the flood's connections were not all answered"
        busy = [sign_in() for _ in range(10)]
    finally:
        during = flood.close()
    print(f"\nreal tenant's sign-in, median: quiet {statistics.median(quiet) * 1000:.0f} ms,"
          f" under the flood of 200 connections {statistics.median(busy) * 1000:.0f} ms"
          f" ({during} flood sign-ins answered)")
    assert statistics.median(busy) < statistics.median(quiet) + 1.0, (busy, quiet)


def shared_transactions(pg):
    """Transactions the shared database has run, as its statistics tell them."""
    return velmar.sql(pg, "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'velmardsk'")[0][0]


@pytest.mark.serial
def test_made_up_databases_looked_up_without_limit_cost_neither_sign_ins_nor_the_shared_database(make_server,
                                                                                                fresh_tenant, pg):
    # Every made-up name is looked up (no address limit): before, each one
    # waited on a sign-in thread for a read of the list begun after it, and
    # each read was a transaction of the shared database.
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini={"Seguranca": NO_THROTTLE})

    def sign_in():
        t0 = time.monotonic()
        with client_from(srv, "127.0.6.2", timeout=30) as c:
            velmar.expect(auth(c, t, t["password"], client_id="escritorio"), "success", OK)
        return time.monotonic() - t0

    sign_in()  # the tenant's first load
    quiet = [sign_in() for _ in range(10)]
    flood = MadeUpFlood(srv, t, addresses=40, per_address=8)
    try:
        assert flood.wait_ready(), "the flood's connections were not all answered"
        started, before = time.monotonic(), shared_transactions(pg)
        busy = [sign_in() for _ in range(10)]
    finally:
        during = flood.close()
    took = time.monotonic() - started
    spent = shared_transactions(pg) - before
    print(f"\nreal tenant's sign-in, median: quiet {statistics.median(quiet) * 1000:.0f} ms,"
          f" beside 320 connections of made-up names {statistics.median(busy) * 1000:.0f} ms"
          f" ({during} made-up names answered; the shared database ran {spent} transactions in {took:.1f} s)")
    assert statistics.median(busy) < max(0.5, 5 * statistics.median(quiet)), (busy, quiet)
    # One read of the list a second at most, whatever the names.
    assert spent <= 2 * took + 5, (spent, took)
