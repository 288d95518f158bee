"""Attacks on the reply budget as a fault injector: results cut by a lost
connection in the middle of their rows must give back every byte their read
took, so that a tenant whose database connection drops keeps its share."""

import signal
import socket

import pytest

import velmar
from conftest import clone_when_free
from limits_helpers import holds_socket, server_socket_inode
from pg_fault_proxy import FaultProxy

BUDGET = {"ReplyMemoryBytes": 16 * 1024 * 1024, "TenantReplyShare": 50}  # 8 MiB a tenant
# 6,000 rows of 1,000 bytes: 6 MB, within the share when nothing else is held.
BIG = "SELECT repeat('x', 1000) AS t FROM generate_series(1, 6000)"


@pytest.fixture
def proxied(pg, server_binary, tenant_template):
    t = clone_when_free(pg, tenant_template)
    proxy = FaultProxy(t["pgport"])
    srv = velmar.server_for(t, binary=server_binary, ini={"Database": {"Port": proxy.port}, "Server": BUDGET})
    try:
        srv.start()
        yield srv, t, proxy
    finally:
        srv.cleanup()
        proxy.close()
        velmar.drop_tenant(pg, t)


TEXTS = {
    "a read": BIG,
    # Several statements: run as a write, its rows read one by one.
    "a write": "CREATE TEMP TABLE IF NOT EXISTS marca (a int); " + BIG,
}


@pytest.mark.long
@pytest.mark.parametrize("text", TEXTS)
def test_results_cut_in_the_middle_of_their_rows_give_their_share_back(proxied, text):
    srv, t, proxy = proxied
    text = TEXTS[text]
    with srv.connect(timeout=30) as c:
        c.legacy_auth(t)
        assert velmar.call(c, "query", sql=BIG, timeout=60)["data"]["count"] == 6000
        replies = []
        # Ten reads, each cut after 4,000 rows (4 MB read): twice the share
        # would be gone if a cut read kept what it took.
        for _ in range(10):
            proxy.drop_reply(r"generate_series\(1, 6000\)", rows=4000)
            replies.append(velmar.call(c, "query", sql=text, timeout=60))
        assert proxy.fired == 10
        after = velmar.call(c, "query", sql=BIG, timeout=60)
    print(f"\n10 reads cut after 4 MB: {sorted({r['message'][:80] for r in replies})}; then {after['message'][:80]}")
    assert after["status"] == "success" and after["data"]["count"] == 6000, after


def big_read(c):
    c.send({"command": "query", "token": c.token, "data": {"sql": BIG}})


def served_whole(c):
    reply = c.recv(timeout=60)
    return (reply["status"], reply["data"].get("count")) == ("success", 6000), reply["message"][:120]


def terminate_backends(t):
    """Every backend of the tenant's database but this one's (the held read's
    shows the last statement of its round trip, not the read)."""
    return velmar.sql(t, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                         " WHERE datname = current_database() AND pid <> pg_backend_pid()")


# What ends a read whose result PostgreSQL stopped sending half-way (3 MB of
# 6 taken, counted in its tenant's 8-MiB share): the rest comes; the client
# resets meanwhile; its backend is terminated meanwhile; the server is told
# to stop meanwhile.
HELD_ENDS = ["the rest comes", "client reset", "backend terminated", "server stopped"]


@pytest.mark.long
@pytest.mark.tsan
@pytest.mark.parametrize("end", HELD_ENDS)
def test_a_read_held_half_way_gives_its_share_back_whatever_ends_it(proxied, end):
    srv, t, proxy = proxied
    c = srv.connect(timeout=30)
    try:
        c.legacy_auth(t)
        proxy.hold_reply(r"generate_series\(1, 6000\)", rows=3000)
        big_read(c)
        assert proxy.held.wait(30), "the read never reached its held rows"
        own = server_socket_inode(c.sock)
        if end == "client reset":
            assert own, "the server's end of the connection"
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.close()
        elif end == "backend terminated":
            assert (True,) in terminate_backends(t)
        elif end == "server stopped":
            srv.proc.send_signal(signal.SIGINT)
        proxy.release()
        if end == "server stopped":
            # The line in flight is answered, then the server ends.
            assert served_whole(c)[0]
            assert c.recv_line(timeout=30) is None
            assert srv.proc.wait(60) == 0
            return
        if end == "client reset":
            # Its line ends (cancelled at PostgreSQL, or its reply built for
            # nobody), then the server closes the connection.
            velmar.wait_until(lambda: not holds_socket(srv.proc.pid, own), what="the line's end")
        elif end == "the rest comes":
            assert served_whole(c)[0]
        elif end == "backend terminated":
            # Answered once, whole (its rows had all left PostgreSQL) or failed.
            reply = c.recv(timeout=60)
            assert reply["status"] in ("success", "error"), reply
    finally:
        c.close()
    # Its share is whole again: another 6-MB read of the tenant is served.
    with srv.connect(timeout=30) as again:
        again.legacy_auth(t)
        big_read(again)
        ok, message = served_whole(again)
        assert ok, message


@pytest.mark.long
def test_reads_of_two_tenants_held_near_the_servers_ceiling_leave_nothing_counted(proxied, pg, server_binary,
                                                                                   tenant_template):
    """Two tenants (60 % of a 16-MiB budget each), each with a 6-MB read held
    at 3 MB and another 6-MB read beside it: 24 MB wanted, so the ceilings
    may refuse some, by name; every line is answered once, whole or refused; once
    all are answered, one 6-MB read of each tenant runs at once, whole."""
    _, t, proxy = proxied
    t2 = clone_when_free(pg, tenant_template)
    srv = velmar.server_for(t, binary=server_binary, ini={
        "Database": {"Port": proxy.port},
        # Each tenant's read beside its held one has a worker of its own.
        "Server": {"ReplyMemoryBytes": 16 * 1024 * 1024, "TenantReplyShare": 60, "RequestWorkers": 4,
                   "TenantWorkerShare": 100}})
    clients = []
    try:
        srv.start()
        for tenant in (t, t2, t, t2):
            c = srv.connect(timeout=30)
            c.legacy_auth(tenant)
            clients.append(c)
        for held in clients[:2]:
            proxy.held.clear()
            proxy.hold_reply(r"generate_series\(1, 6000\)", rows=3000)
            big_read(held)
            assert proxy.held.wait(30), "the read never reached its held rows"
        for beside in clients[2:]:
            big_read(beside)
        # The reads beside run while the held halves are counted.
        replies = [c.recv(timeout=60) for c in clients[2:]]
        proxy.release()
        replies = [c.recv(timeout=60) for c in clients[:2]] + replies
        print(f"\ntwo tenants, reads held and beside: {[r['message'][:70] for r in replies]}")
        for reply in replies:
            whole = (reply["status"], reply["data"].get("count")) == ("success", 6000)
            assert whole or (reply["status"] == "error" and "limite de memória de respostas" in reply["message"]), \
                reply["message"][:160]
        # Nothing left counted: one 6-MB read of each tenant at once (12 MB of 16).
        for c in clients[:2]:
            big_read(c)
        for c in clients[:2]:
            ok, message = served_whole(c)
            assert ok, message
    finally:
        for c in clients:
            c.close()
        srv.cleanup()
        velmar.drop_tenant(pg, t2)
