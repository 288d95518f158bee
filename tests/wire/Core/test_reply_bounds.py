"""Replies cannot take the server's memory: a connection runs its next line
only while little of its replies waits unsent, and one result larger than
[Server] MaxReplyBytes is answered with the limit named instead of its rows,
not read on far past the limit."""

import json
import threading
import time

import pytest

import velmar
from test_robustness import resident_kib

# About 4 MB of reply: 4,000 rows of a 1,000-character text.
BIG_QUERY = {"command": "query", "data": {"sql": "SELECT repeat('x', 1000) AS t FROM generate_series(1, 4000)"}}
SMALL_QUEUE = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=4:abort_on_error=0"}


def signed(srv, tenant):
    c = srv.connect(timeout=10)
    c.legacy_auth(tenant)
    return c


@pytest.mark.serial
def test_clients_that_send_many_big_queries_and_read_nothing_hold_little_memory(make_server, tenant, fresh_tenant):
    # A small quarantine, so the sanitizer build gives freed blocks back
    # soon enough for the resident size to mean something.
    srv = make_server(env=SMALL_QUEUE)
    with signed(srv, tenant) as warm:  # pools, caches and one big reply settle first
        assert warm.call(BIG_QUERY, timeout=30)["data"]["count"] == 4000
    base = resident_kib(srv.proc.pid)
    hogs = [signed(srv, tenant) for _ in range(5)]
    other = signed(srv, fresh_tenant)
    try:
        time.sleep(1.1)  # the sign-in line out of the rate window
        for c in hogs:
            c.send_raw((json.dumps(BIG_QUERY | {"token": c.token}) + "\n").encode() * 30)
        peak, served, t0 = base, [], time.monotonic()
        while time.monotonic() - t0 < 5:
            # Another tenant is served meanwhile.
            t = time.monotonic()
            reply = other.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}}, timeout=10)
            assert reply["data"] == {"rows": [{"n": "1"}], "count": 1}, reply
            served.append(time.monotonic() - t)
            peak = max(peak, resident_kib(srv.proc.pid))
            time.sleep(0.2)
        print(f"\n5 x 30 replies of 4 MB unread: resident {base // 1024} -> peak {peak // 1024} MiB; "
              f"the other tenant's query answered in at most {max(served):.2f} s")
        assert peak - base < 100 * 1024, (base, peak)
        assert max(served) < 2, served
    finally:
        for c in hogs:
            c.close()
        other.close()


def test_a_result_over_max_reply_bytes_is_refused_with_the_limit_named(make_server, tenant):
    srv = make_server(ini={"Server": {"MaxReplyBytes": 65536}})
    assert "[Config] MaxReplyBytes: 65536\n" in srv.stdout_text()
    refusal = ("Erro: o resultado da consulta passa do limite de resposta de 65536 bytes (MaxReplyBytes); "
               "filtre ou pagine a consulta")
    uncertain = ("Erro: o resultado da consulta passa do limite de resposta de 65536 bytes (MaxReplyBytes); "
                 "Resultado incerto: consulte antes de repetir a operação")
    done = ("Query executada com sucesso; o resultado passa do limite de resposta de 65536 bytes "
            "(MaxReplyBytes) e suas linhas não foram enviadas")
    with signed(srv, tenant) as c:
        for sql, fits in [
            ("SELECT repeat('x', 1000) AS t FROM generate_series(1, 60)", True),
            ("SELECT repeat('x', 1000) AS t FROM generate_series(1, 70)", False),
            # Few bytes in the database, six each on the wire ("\u0001"); run as a
            # write (chr is no call the server knows as a read), it is answered as done.
            ("SELECT repeat(chr(1), 11000) AS t", "done"),
            ("SELECT repeat(chr(1), 10000) AS t", True),
            ("SELECT repeat('x', 300) AS t FROM generate_series(1, 200000)", False),
            # Run as a write (md5 is no call the server knows as a read): cut at
            # the limit, it may have written.
            ("SELECT md5(g::text) || repeat('x', 300) AS t FROM generate_series(1, 200000) g", None),
        ]:
            reply = c.call({"command": "query", "data": {"sql": sql}}, timeout=30)
            if fits == "done":
                assert (reply["status"], reply["message"], reply["data"]) == ("success", done, {"count": 1}), sql
            elif fits:
                assert reply["status"] == "success", (sql, reply["message"])
                assert len(reply["data"]["rows"]) > 0
            elif fits is None:
                assert (reply["status"], reply["message"], reply["data"]) == ("error", uncertain, {}), sql
            else:
                assert (reply["status"], reply["message"], reply["data"]) == ("error", refusal, {}), sql
            # The connection goes on working.
            assert c.call({"command": "status"})["status"] == "success"
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    # Measured once read whole, or cut where the reading passed the limit.
    assert "[WARNING] ProcessQuery: resultado de 70 linhas acima de MaxReplyBytes (65536) — recusado" in log
    assert "[WARNING] ProcessQuery: resultado acima de MaxReplyBytes (65536) — leitura interrompida após " in log
    assert "bytes, conexão encerrada, resultado incerto" in log


@pytest.mark.serial
def test_a_write_whose_result_passes_max_reply_bytes_is_answered_as_done(make_server, fresh_tenant):
    """A text that wrote (an INSERT, or a view over a function that inserts, which reads like a read) is
    committed once whatever its result: one over the limit is answered as done, its rows not sent, so the
    client does not run it again."""
    t = fresh_tenant
    srv = make_server(for_tenant=t, ini={"Server": {"MaxReplyBytes": 65536}})
    done = ("Query executada com sucesso; o resultado passa do limite de resposta de 65536 bytes "
            "(MaxReplyBytes) e suas linhas não foram enviadas")
    with signed(srv, t) as c:
        for sql in ["CREATE TABLE public.t94_grande (t text)",
                    "CREATE FUNCTION public.t94_encher() RETURNS SETOF text LANGUAGE sql AS $$"
                    " INSERT INTO public.t94_grande SELECT repeat('y', 1000) FROM generate_series(1, 70) RETURNING t $$",
                    "CREATE VIEW public.t94_cheia AS SELECT t FROM public.t94_encher() AS t"]:
            assert c.call({"command": "execute", "data": {"sql": sql}})["status"] == "success", sql
        for sql, total in [
            ("INSERT INTO public.t94_grande SELECT repeat('x', 1000) FROM generate_series(1, 70) RETURNING t", 70),
            ("SELECT t FROM public.t94_cheia", 140),
        ]:
            reply = c.call({"command": "query", "data": {"sql": sql}}, timeout=30)
            assert (reply["status"], reply["message"], reply["data"]) == ("success", done, {"count": 70}), sql
            assert c.call({"command": "status"})["status"] == "success"
            assert velmar.sql(t, "SELECT count(*) FROM public.t94_grande") == [(total,)], sql


@pytest.mark.serial
def test_a_300_mb_result_is_refused_without_being_read_whole(make_server, tenant):
    srv = make_server(env=SMALL_QUEUE)
    limit = 64 * 1024 * 1024
    with signed(srv, tenant) as c:
        assert c.call(BIG_QUERY, timeout=30)["data"]["count"] == 4000  # pools and caches settle first
        base = resident_kib(srv.proc.pid)
        peak, done = [base], threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], resident_kib(srv.proc.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        t0 = time.monotonic()
        try:
            reply = c.call({"command": "query", "data": {
                "sql": "SELECT repeat('x', 1000) AS t FROM generate_series(1, 300000)"}}, timeout=60)
        finally:
            took = time.monotonic() - t0
            done.set()
            sampler.join()
        print(f"\n300-MB result refused in {took:.2f} s: resident {base // 1024} -> peak {peak[0] // 1024} MiB")
        assert (reply["status"], reply["message"]) == (
            "error", f"Erro: o resultado da consulta passa do limite de resposta de {limit} bytes (MaxReplyBytes); "
                     "filtre ou pagine a consulta")
        # Before, the whole result was held first: some 420 MB more.
        assert peak[0] - base < 160 * 1024, (base, peak[0])
        # The next line gets a connection of its own.
        assert c.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}})["data"]["rows"] == [{"n": "1"}]
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert f"ProcessQuery: resultado acima de MaxReplyBytes ({limit}) — leitura interrompida após " in log
