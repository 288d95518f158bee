"""Database faults under load: the server's backends are terminated every two
seconds and PostgreSQL is restarted once while both workers run legacy
"execute" inserts. Every acknowledged insert must have its row, no worker may
stay stuck, and service must come back soon after PostgreSQL does.

Runs on a private cluster of its own, so the restart touches nobody else."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import psycopg2
import pytest

import velmar

# Measures time and memory, or stops a cluster under the server: runs in the
# serial pass, not beside other workers.
pytestmark = pytest.mark.serial

LIB = velmar.REPO / "scripts" / "lib.sh"
TERMINATE_EVERY = 2.0
RESTART_AT = 7.0
FAULTS_UNTIL = 17.0
REPLY_TIMEOUT = 15.0
RESUME_WITHIN = 5.0
PACE = 0.04  # 25 lines/s per connection, under the rate limit of 30


def lib(*commands):
    """Runs scripts/lib.sh functions in bash; returns stdout."""
    script = f"source {LIB}\n" + "\n".join(commands)
    proc = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        raise RuntimeError(f"lib.sh failed:\n{script}\n{proc.stderr}")
    return proc.stdout


class PrivateCluster:
    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="velmar-faults-pg-"))
        self.port = velmar.free_port()

    def start(self):
        lib(f"pg_start {self.dir} {self.port} fast")
        self.password = (self.dir / "superuser.pass").read_text().strip()

    def stop(self):
        lib(f"pg_stop {self.dir}")

    def connect(self, dbname="postgres"):
        conn = psycopg2.connect(host="127.0.0.1", port=self.port, user="postgres", password=self.password,
                                dbname=dbname, connect_timeout=5)
        conn.autocommit = True
        return conn


@pytest.fixture
def cluster(pg):  # `pg`: only run where the test environment is set up
    c = PrivateCluster()
    c.start()
    yield c
    try:
        c.stop()
    finally:
        shutil.rmtree(c.dir, ignore_errors=True)


@pytest.fixture
def fault_tenant(cluster):
    # Legacy "execute" needs a tenant database of its role: one it owns, holding the users' table.
    t = {"db": "velmar_faults", "role": "velmar_faults", "password": velmar.SESSION_PASSWORD,
         "pghost": "127.0.0.1", "pgport": cluster.port}
    su = cluster.connect()
    try:
        velmar._ensure_role(su, t["role"], t["password"])
        with su.cursor() as cur:
            cur.execute(f'CREATE DATABASE {t["db"]} OWNER {t["role"]}')
    finally:
        su.close()
    conn = psycopg2.connect(host="127.0.0.1", port=cluster.port, user=t["role"], password=t["password"],
                            dbname=t["db"], connect_timeout=5)
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute('CREATE SCHEMA usuario; CREATE TABLE usuario."user" (cod serial PRIMARY KEY, login text)')
        # No unique key: a write the server repeated would show as a duplicate.
        cur.execute("CREATE TABLE public.fault_writes (k text NOT NULL, at timestamptz NOT NULL DEFAULT now())")
    conn.close()
    return t


class Writer(threading.Thread):
    """One connection inserting keys w<n>-<seq> one after another."""

    def __init__(self, srv, tenant, n, stop):
        super().__init__(daemon=True)
        self.srv, self.tenant, self.n, self.stop_flag = srv, tenant, n, stop
        self.acked, self.failed, self.replies = [], 0, []  # replies: (sent, answered, ok)
        self.problem = None

    def run(self):
        try:
            with self.srv.connect(timeout=REPLY_TIMEOUT) as c:
                c.legacy_auth(self.tenant)
                seq = 0
                while not self.stop_flag.is_set():
                    seq += 1
                    key = f"w{self.n}-{seq}"
                    sent = time.monotonic()
                    reply = c.call({"command": "execute",
                                    "data": {"sql": f"INSERT INTO public.fault_writes (k) VALUES ('{key}')"}},
                                   timeout=REPLY_TIMEOUT)
                    ok = reply["status"] == "success"
                    self.replies.append((sent, time.monotonic(), ok))
                    time.sleep(max(0.0, sent + PACE - time.monotonic()))  # pacing of the load
                    if ok:
                        assert reply["data"] == {"affected_rows": 1}
                        self.acked.append(key)
                    else:
                        assert reply["message"].startswith("Erro ao executar comando: "), reply
                        self.failed += 1
                # The connection is still served once the faults are over.
                assert c.call({"command": "status"}, timeout=3)["status"] == "success"
        except Exception as e:  # reported by the test, not lost in the thread
            self.problem = e


def terminate_backends(cluster, tenant):
    try:
        su = cluster.connect()
    except psycopg2.OperationalError:
        return 0  # down for the restart
    try:
        with su.cursor() as cur:
            cur.execute("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                        "WHERE datname = %s AND usename = %s", (tenant["db"], tenant["role"]))
            return cur.fetchone()[0]
    finally:
        su.close()


def test_acknowledged_writes_survive_terminations_and_a_restart(make_server, cluster, fault_tenant):
    srv = make_server(for_tenant=fault_tenant)
    stop = threading.Event()
    writers = [Writer(srv, fault_tenant, n, stop) for n in (1, 2)]
    for w in writers:
        w.start()

    t0 = time.monotonic()
    terminated, back_at, restarted = 0, None, False
    next_kill = t0 + TERMINATE_EVERY
    # The load runs through the faults and RESUME_WITHIN past the restart at
    # least: time for each worker's service to come back, the check below.
    while time.monotonic() - t0 < FAULTS_UNTIL or not restarted or time.monotonic() < back_at + RESUME_WITHIN:
        now = time.monotonic()
        if not restarted and now - t0 >= RESTART_AT:
            cluster.stop()
            time.sleep(1.0)  # the cluster stays down a second: part of the fault
            cluster.start()  # returns once PostgreSQL accepts connections
            back_at = time.monotonic()
            restarted = True
        elif now >= next_kill and now - t0 < FAULTS_UNTIL:
            terminated += terminate_backends(cluster, fault_tenant)
            next_kill = now + TERMINATE_EVERY
        time.sleep(0.05)  # pacing of the fault loop
    stop.set()
    for w in writers:
        w.join(timeout=REPLY_TIMEOUT + 5)

    for w in writers:
        assert not w.is_alive(), f"writer {w.n} stuck"
        assert w.problem is None, f"writer {w.n}: {w.problem!r}"
    assert restarted and terminated > 0

    # Service came back on both workers soon after PostgreSQL did.
    for w in writers:
        first_ok = min((answered for sent, answered, ok in w.replies if ok and sent >= back_at), default=None)
        assert first_ok is not None, f"writer {w.n} never succeeded after the restart"
        assert first_ok - back_at <= RESUME_WITHIN, f"writer {w.n} resumed {first_ok - back_at:.1f}s after PostgreSQL"
    slowest = max(answered - sent for w in writers for sent, answered, _ in w.replies)

    conn = cluster.connect(fault_tenant["db"])
    with conn.cursor() as cur:
        cur.execute("SELECT k, count(*) FROM public.fault_writes GROUP BY k")
        stored = dict(cur.fetchall())
    conn.close()
    acked = [k for w in writers for k in w.acked]
    lost = [k for k in acked if k not in stored]
    duplicates = {k: n for k, n in stored.items() if n > 1}
    print(f"\nacked={len(acked)} failed={sum(w.failed for w in writers)} terminated={terminated} "
          f"slowest_reply={slowest:.2f}s duplicates={len(duplicates)} "
          f"rows_not_acked={len(set(stored) - set(acked))}")
    assert lost == [], f"{len(lost)} acknowledged writes lost: {lost[:10]}"
    # The legacy path never repeats a statement, so nothing is written twice.
    assert duplicates == {}
    assert len(acked) > 50
    assert srv.running()
