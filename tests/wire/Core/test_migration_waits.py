"""Attacks on the server's own waits: a wait that holds a request worker
holds it from every tenant. The update's pauses between its lock tries used
to sleep on the request worker: two tenants whose tables were in use held
both workers, and another tenant's line waited 8.8 s. Timing tests compare
with a quiet figure taken in the same test and run in the serial pass."""

import time

import pytest

import velmar
from conftest import clone_when_free
from limits_helpers import p99, timed_calls

QUIET_LINES = [{"command": "ping"}, {"command": "und.listar", "data": {}}]


@pytest.mark.serial
def test_migrations_waiting_for_tables_in_use_leave_another_tenants_lines_served(pg, make_server, tenant_template):
    behind = [clone_when_free(pg, tenant_template) for _ in range(2)]
    other = clone_when_free(pg, tenant_template)
    reports = []
    try:
        srv = make_server(for_tenant=other, ini={"Server": {"RequestWorkers": 2}})
        b = velmar.sign_in(srv, other)
        quiet = timed_calls(b, QUIET_LINES, 2)
        callers = [velmar.sign_in(srv, t) for t in behind]
        for t, c in zip(behind, callers):
            # A long report of that tenant holds the table the first step alters.
            report = velmar.pg_connect(dbname=t["db"])
            report.autocommit = False
            with report.cursor() as cur:
                cur.execute("SELECT count(*) FROM compras.entrada_itens")
            reports.append(report)
            c.send({"command": "schema.atualizar", "data": {}, "token": c.token})
        velmar.wait_lock_waiters(behind[0])
        velmar.wait_lock_waiters(behind[1])
        busy = timed_calls(b, QUIET_LINES, 6)
        replies = [c.recv(timeout=30) for c in callers]
    finally:
        for r in reports:
            r.rollback()
            r.close()
        for t in behind + [other]:
            velmar.drop_tenant(pg, t)
    print(f"\ntwo tenants' updates waiting for tables in use, RequestWorkers 2: another tenant's lines p99"
          f" {p99(quiet):.3f} s quiet, {p99(busy):.3f} s meanwhile (max {max(busy):.2f} s);"
          f" {[r['message'][:40] for r in replies]}")
    assert max(busy) < max(1.0, 10 * p99(quiet)), (p99(quiet), sorted(busy)[-5:])
