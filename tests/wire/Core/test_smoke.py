"""The harness reaches the test cluster and builds tenant databases as the tenant role."""

import psycopg2

import velmar


def test_cluster_answers(pg):
    with pg.cursor() as cur:
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)


def test_tenant_schemas_belong_to_the_tenant_role(tenant):
    conn = psycopg2.connect(
        host=tenant["pghost"], port=tenant["pgport"], dbname=tenant["db"],
        user=tenant["role"], password=tenant["password"], connect_timeout=10,
    )
    try:
        with conn.cursor() as cur:
            cur.execute(
                "SELECT n.nspname, pg_get_userbyid(n.nspowner) FROM pg_namespace n "
                "WHERE n.nspname IN ('usuario', 'financeiro', 'workflow') ORDER BY 1"
            )
            assert cur.fetchall() == [
                ("financeiro", tenant["role"]),
                ("usuario", tenant["role"]),
                ("workflow", tenant["role"]),
            ]
    finally:
        conn.close()


def test_fresh_tenant_is_a_separate_database(pg, tenant, fresh_tenant):
    assert fresh_tenant["db"] != tenant["db"]
    with pg.cursor() as cur:
        cur.execute("SELECT datname FROM pg_database WHERE datname IN (%s, %s)", (tenant["db"], fresh_tenant["db"]))
        assert sorted(r[0] for r in cur.fetchall()) == sorted([tenant["db"], fresh_tenant["db"]])


def test_client_reads_lines_and_sees_close():
    import socket
    import threading

    with socket.socket() as lsock:
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)

        def peer():
            conn, _ = lsock.accept()
            conn.sendall(b'{"b":1,"a":2}\npartial')
            conn.close()

        t = threading.Thread(target=peer)
        t.start()
        c = velmar.Client("127.0.0.1", lsock.getsockname()[1])
        reply = c.recv(timeout=5)
        assert list(reply.items()) == [("b", 1), ("a", 2)]
        assert c.closed(timeout=5)
        assert c.recv_line(timeout=1) is None
        c.close()
        t.join()
