"""First sign-ins of many tenants at once. Each tenant database's metadata
loads on its first statement, and the schema check of the declared tables
runs then: on as many threads at once as tenants signing in, as after a
restart or on the morning's first sign-ins. Older tenants lack some declared
tables, so every check has findings to report."""

import threading

import pytest

import velmar
from limits_helpers import client_from

TENANTS = 40
ROUNDS = 3
# Declared by commands that a sign-in never runs: a tenant without them still signs in.
MISSING_TABLES = "public.pedido_item, public.cfop"


@pytest.fixture(scope="module")
def older_tenants(pg, tenant_template):
    """Tenant copies that lack some declared tables, as older tenants do."""
    made = []
    try:
        for i in range(TENANTS):
            t = velmar.clone_tenant(pg, tenant_template, f"{tenant_template['db']}_old{i}")
            made.append(t)
            velmar.sql(t, f"DROP TABLE IF EXISTS {MISSING_TABLES} CASCADE")
        yield made
    finally:
        for t in made:
            velmar.drop_later(t)


def first_sign_ins_at_once(srv, tenants):
    """Every tenant's sign-in ("auth", then "auth.login"), each from an address
    of its own, released together; returns the failures. Each connects once
    released: its time to present a token starts with its sign-in, not with
    the wait for the other threads."""
    clients = [None] * len(tenants)
    release = threading.Barrier(len(tenants))
    failures = []

    def sign_in(i, t):
        step = "connect"
        try:
            release.wait(timeout=60)
            c = clients[i] = client_from(srv, f"127.0.81.{i + 1}", timeout=30)
            step = "auth"
            c.legacy_auth(t, timeout=60)
            step = "auth.login"
            reply = c.call({"command": "auth.login", "data": {
                "login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD, "empresa_cod": velmar.DEMO_EMPRESA}},
                timeout=60)
            if reply.get("status") != "success":
                failures.append((t["db"], step, reply))
        except Exception as e:  # noqa: BLE001 - listed by the assertion
            failures.append((t["db"], step, repr(e)))

    threads = [threading.Thread(target=sign_in, args=(i, t)) for i, t in enumerate(tenants)]
    try:
        for th in threads:
            th.start()
        for th in threads:
            th.join(120)
    finally:
        for c in clients:
            if c:
                c.close()
    return failures


@pytest.mark.tsan
@pytest.mark.long
def test_first_sign_ins_of_forty_older_tenants_at_once_are_all_served(make_server, older_tenants):
    for round_no in range(ROUNDS):
        # A new process: every tenant's first load again. Forty first connects
        # at once on a machine busy with other work take PostgreSQL longer
        # than the default 10 s.
        srv = make_server(ini={"Database": {"ConnectTimeoutSeconds": 50}})
        failures = first_sign_ins_at_once(srv, older_tenants)
        assert not failures, (round_no, failures[:5])
        assert srv.running(), (round_no, srv.stderr_text()[-3000:])
        log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in srv.logs_dir.glob("*"))
        # Each tenant's check reported the missing tables, one report at a time.
        assert log.count(" RESULTADO: ") >= TENANTS, log[-2000:]
        srv.cleanup()
