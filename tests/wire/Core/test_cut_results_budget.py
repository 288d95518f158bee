"""Attacks on the reply budget as a fault injector: results cut by a lost
connection in the middle of their rows must give back every byte their read
took, so that a tenant whose database connection drops keeps its share."""

import pytest

import velmar
from conftest import clone_when_free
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
