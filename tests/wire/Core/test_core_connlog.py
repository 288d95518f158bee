"""The daily connection log after real traffic, and after losing the database."""

import datetime
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import velmar

REPO = Path(__file__).resolve().parents[3]


def connlog(server):
    name = datetime.date.today().strftime("%Y%m%d") + "_connection.log"
    return (server.logs_dir / name).read_text(encoding="utf-8")


def test_traffic_leaves_created_line_and_none_per_borrow(server, tenant):
    with server.connect() as c:
        c.legacy_auth(tenant)
        for _ in range(2):
            assert c.call({"command": "query", "data": {"sql": "SELECT 1"}})["status"] == "success"
    server.stop()
    text = connlog(server)
    # The server's own connection that lists the cluster's databases may
    # come first: the tenant's connection is the one created for its name.
    created = re.search(r"\n-{48}\n\[\d\d:\d\d:\d\d\.\d{3}\] CREATED  #(\d+)\n  Cliente\.: " +
                        re.escape(tenant["db"]) + "  DB: " + re.escape(tenant["db"]) +
                        r"\n  Criada\.\.: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n  Estado\.\.: CREATED\n-{48}\n", text)
    assert created, text
    # Borrowing and giving back the connection, once per request, write nothing.
    assert "] BORROW  #" not in text and "] RETURN  #" not in text, text
    # No loss, so no summary: the shutdown line closes the file.
    assert "RESUMO DE PERDAS" not in text
    assert re.search(r"\n\n\[\d\d:\d\d:\d\d\.\d{3}\] SERVER SHUTDOWN — connection log fechado\n$", text)


def test_unwritable_logs_folder_leaves_the_server_serving(make_server, tenant):
    srv = make_server(start=False)
    srv.logs_dir.mkdir()
    (srv.logs_dir / (datetime.date.today().strftime("%Y%m%d") + "_connection.log")).mkdir()
    srv.start()
    with srv.connect() as c:
        c.legacy_auth(tenant)
        r = c.call({"command": "query", "data": {"sql": "SELECT 2 AS n"}})
        assert r["data"]["rows"] == [{"n": "2"}]
    assert srv.stop() == 0


@pytest.fixture
def private_cluster(pg):
    """A cluster of this test's own, so that it can be stopped under the server."""
    if os.geteuid() == 0:
        base = Path(tempfile.mkdtemp(prefix="velmar-loss-", dir="/tmp"))
    else:
        base = Path(tempfile.mkdtemp(prefix="velmar-loss-"))
    port = velmar.free_port()
    script = f'source "{REPO}/scripts/lib.sh"; pg_start "{base}" {port} fast >/dev/null; echo "$PG_SUPERPASS"'
    superpass = subprocess.run(["bash", "-c", script], check=True, capture_output=True, text=True).stdout.strip()
    yield {"dir": base, "port": port, "superpass": superpass}
    subprocess.run(["bash", "-c", f'source "{REPO}/scripts/lib.sh"; pg_stop "{base}"'], capture_output=True)
    shutil.rmtree(base, ignore_errors=True)


@pytest.mark.long
def test_losing_the_database_is_logged_with_black_box_and_summary(private_cluster, make_server, monkeypatch):
    monkeypatch.setenv("VELMAR_TEST_PGPORT", str(private_cluster["port"]))
    monkeypatch.setenv("VELMAR_TEST_PGPASSWORD", private_cluster["superpass"])
    su = velmar.pg_connect()
    tenant = velmar.make_tenant(su, "velmar_loss")
    su.close()
    srv = make_server(for_tenant=tenant)

    # Three sessions of three clients: three idle pool entries.
    clients = []
    for i in range(3):
        c = srv.connect(timeout=30)
        c.legacy_auth(tenant, client_id=f"loja{i}")
        assert c.call({"command": "query", "data": {"sql": "SELECT 1"}})["status"] == "success"
        clients.append(c)

    subprocess.run(["bash", "-c", f'source "{REPO}/scripts/lib.sh"; pg_stop "{private_cluster["dir"]}"'],
                   check=True, capture_output=True)

    for c in clients:
        # The first statement meets the dead socket and is logged as a loss; the
        # next borrow makes one reconnect attempt (no thread sleeps between
        # attempts) and fails at once.
        first = c.call({"command": "query", "data": {"sql": "SELECT 1"}}, timeout=30)
        assert first["status"] == "error"
        second = c.call({"command": "query", "data": {"sql": "SELECT 1"}}, timeout=30)
        assert (second["status"], second["message"]) == ("error", "Erro: Não foi possível conectar ao banco de dados")
    for c in clients:
        c.close()
    assert srv.stop() == 0

    text = connlog(srv)
    assert text.count("] CONNECTION LOST\n") == 3
    assert text.count("  Tentativa..: 1/3\n") == 3
    assert text.count("  --- BLACK BOX (últimos eventos antes da queda) ---\n") == 3
    summary = re.search(r"\] RESUMO DE PERDAS — 3 total\n((?:  .*\n)+)={48}\n", text)
    assert summary
    assert sum(int(line.split()[-1]) for line in summary.group(1).splitlines()) == 3
    assert text.rstrip("\n").endswith("SERVER SHUTDOWN — connection log fechado")
