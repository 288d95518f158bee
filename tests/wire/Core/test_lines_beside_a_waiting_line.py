"""A line that waits on PostgreSQL holds no other connection's line. Each
request worker serves the connections accepted on it; while every thread of
a worker is inside a line, what its other connections send (a line, a ping,
a new connection's first line) is run beside it by a spare thread.

Two request workers and three connections: two of them share a worker,
whichever way they were spread, so each one waits in turn while the others
are called."""

import pytest

import velmar

LOCK_KEY = 7114


def query(c, sql, timeout=10):
    return c.call({"command": "query", "token": c.token, "data": {"sql": sql}}, timeout=timeout)


@pytest.mark.tsan
def test_a_line_waiting_on_a_lock_leaves_the_other_connections_served(make_server, fresh_tenant):
    # Every worker open to the tenant: only the spreading decides who shares one.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"RequestWorkers": 2, "TenantWorkerShare": 100}})
    holder = velmar.pg_connect(dbname=fresh_tenant["db"])
    holder.autocommit = False
    conns = []
    try:
        for _ in range(3):
            c = srv.connect(timeout=30)
            c.legacy_auth(fresh_tenant)
            conns.append(c)
        for i, waiting in enumerate(conns):
            velmar.sql(holder, "SELECT pg_advisory_xact_lock(%s)", (LOCK_KEY,))
            waiting.send({"command": "query", "token": waiting.token,
                          "data": {"sql": f"SELECT pg_advisory_xact_lock({LOCK_KEY}) IS NULL AS l"}})
            velmar.wait_lock_waiters(fresh_tenant)
            for other in conns:
                if other is waiting:
                    continue
                reply = query(other, "SELECT 1 AS n")
                assert reply["status"] == "success", (i, reply)
                assert other.call({"command": "ping"}, timeout=10)["message"] == "pong", i
            # A connection accepted meanwhile is served too.
            late = srv.connect(timeout=30)
            late.legacy_auth(fresh_tenant, timeout=10)
            assert query(late, "SELECT 2 AS n")["status"] == "success", i
            late.close()
            # The waiting line was still waiting: the lock goes only now.
            holder.commit()
            assert waiting.recv(timeout=30)["status"] == "success", i
    finally:
        holder.close()
        for c in conns:
            c.close()


@pytest.mark.tsan
def test_lines_waiting_on_a_lock_on_one_worker_leave_its_other_connections_served(make_server, fresh_tenant):
    """Four workers, twelve connections spread three to a worker: three lines
    of the connections accepted first on one worker wait on a lock at once
    (the tenant may run four), and every other connection, on that worker
    too, is still answered meanwhile, one by one."""
    workers = 4
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"RequestWorkers": workers, "TenantWorkerShare": 100}})
    holder = velmar.pg_connect(dbname=fresh_tenant["db"])
    holder.autocommit = False
    conns = []
    try:
        for _ in range(3 * workers):
            c = srv.connect(timeout=30)
            c.legacy_auth(fresh_tenant)
            conns.append(c)
        velmar.sql(holder, "SELECT pg_advisory_xact_lock(%s)", (LOCK_KEY,))
        # Accepted one apart by the number of workers: the same worker, as
        # connections are spread today; whatever the spreading, the property holds.
        waiting = conns[0:3 * workers:workers][: workers - 1]
        for w in waiting:
            w.send({"command": "query", "token": w.token,
                    "data": {"sql": f"SELECT pg_advisory_xact_lock({LOCK_KEY}) IS NULL AS l"}})
        velmar.wait_lock_waiters(fresh_tenant, count=len(waiting))
        for i, other in enumerate(conns):
            if other in waiting:
                continue
            assert query(other, "SELECT 1 AS n")["status"] == "success", i
        holder.commit()
        for w in waiting:
            assert w.recv(timeout=30)["status"] == "success"
    finally:
        holder.close()
        for c in conns:
            c.close()
