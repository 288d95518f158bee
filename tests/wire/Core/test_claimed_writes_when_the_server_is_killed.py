"""The server killed (SIGKILL) while many connections' writes wait for their
tenant's one slot and are granted from one request worker's thread to
another's connection: once PostgreSQL has ended what the server had sent,
each write's rows are all there or none, none was run twice, every write
answered as done is there, and a server started again on the same cluster
answers."""

import json
import signal
import threading
import time

import velmar

PARTS = 4
INI = {"Server": {"RequestWorkers": 2, "TenantWorkerShare": 50}}


def writes_of(c, i, sent, done, stop, failures):
    """Lines in threes, one write each: a statement of PARTS rows, the same as
    PARTS statements in one text (one implicit transaction), and a read."""
    s = 0
    try:
        while not stop.is_set():
            lines = []
            for form in ("one", "many"):
                s += 1
                if form == "one":
                    sql = (f"INSERT INTO public.killed_writes (conn, seq, part) SELECT {i}, {s}, g"
                           f" FROM generate_series(1, {PARTS}) g, pg_sleep(0.002)")
                else:
                    sql = "; ".join(f"INSERT INTO public.killed_writes (conn, seq, part) VALUES ({i}, {s}, {p})"
                                    for p in range(1, PARTS + 1))
                lines.append(({"command": "execute", "token": c.token, "data": {"sql": sql}}, s))
                sent.append((i, s))
            lines.append(({"command": "query", "token": c.token,
                           "data": {"sql": f"SELECT count(*) AS n FROM public.killed_writes WHERE conn = {i}"}}, None))
            c.send_raw("".join(json.dumps(x) + "\n" for x, _ in lines))
            for x, seq in lines:
                r = c.recv(timeout=30)
                # In order: a write's outcome, then the read's rows.
                if r["status"] == "success" and ("affected_rows" in r["data"]) != (seq is not None):
                    failures.append((x, r))
                if seq is not None and r["status"] == "success":
                    done.append((i, seq))
            time.sleep(0.15)  # 20 lines a second, within the line rate
    except (ConnectionError, OSError, TimeoutError):
        pass  # the server was killed


def test_writes_granted_when_the_server_is_killed_are_whole_and_once(make_server, fresh_tenant):
    t = fresh_tenant
    velmar.sql(t, "CREATE TABLE public.killed_writes (conn int, seq int, part int)")
    velmar.sql(t, 'GRANT ALL ON public.killed_writes TO "%s"' % t["role"])
    srv = make_server(for_tenant=t, ini=INI)
    clients = []
    for _ in range(8):
        c = srv.connect(timeout=30)
        c.legacy_auth(t)
        clients.append(c)
    sent, done, failures, stop = [], [], [], threading.Event()
    threads = [threading.Thread(target=writes_of, args=(c, i, sent, done, stop, failures))
               for i, c in enumerate(clients)]
    for th in threads:
        th.start()
    try:
        velmar.wait_until(lambda: len(done) >= 40, what="writes answered before the kill")
        srv.stop(sig=signal.SIGKILL)
    finally:
        stop.set()
        for th in threads:
            th.join(60)
        for c in clients:
            c.close()
    assert failures == [], failures[:3]  # each reply its own line's, in order
    # What the killed server had sent ends on PostgreSQL's side first.
    velmar.wait_until(lambda: velmar.sql(t, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                            " AND pid <> pg_backend_pid()")[0][0] == 0,
                      what="the killed server's backends gone")
    counts = dict(((conn, seq), n) for conn, seq, n in velmar.sql(
        t, "SELECT conn, seq, count(*) FROM public.killed_writes GROUP BY conn, seq"))
    half = {k: n for k, n in counts.items() if n != PARTS}
    assert half == {}, half  # none half-written, none run twice
    assert set(counts) <= set(sent)
    assert [k for k in done if k not in counts] == []
    # Started again on the same cluster, a server answers with what is there.
    again = make_server(for_tenant=t, ini=INI)
    with again.connect(timeout=30) as c:
        c.legacy_auth(t)
        r = c.call({"command": "query", "data": {"sql": "SELECT count(*) AS n FROM public.killed_writes"}})
        assert r["data"]["rows"] == [{"n": str(PARTS * len(counts))}], r
