"""Replies cannot take the server's memory: a connection runs its next line
only while little of its replies waits unsent, and one result larger than
[Server] MaxReplyBytes is answered with the limit named instead of its rows,
not read on far past the limit. Every reply, a structured command's list
too, is bounded so while it is written, and the replies unsent by all
connections together, and by each tenant, stay within the server's reply
budget."""

import json
import os
import socket
import threading
import time

import pytest

import velmar
from limits_helpers import (BIG_QUERY, GROWTH_KIB, HELD_UNREAD, SCALED_BUDGET, SMALL_QUEUE, SlowReaders,  # noqa: F401
                            resident_kib, signed, slow_reader, steady_resident_kib)


# It also times another tenant's query meanwhile: in the serial pass.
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
            time.sleep(0.2)  # pacing of the samples
        print(f"\n5 x 30 replies of 4 MB unread: resident {base // 1024} -> peak {peak // 1024} MiB; "
              f"the other tenant's query answered in at most {max(served):.2f} s")
        assert peak - base < 100 * 1024, (base, peak)
        assert max(served) < 2, served
    finally:
        for c in hogs:
            c.close()
        other.close()


@pytest.mark.long
def test_a_result_over_max_reply_bytes_is_refused_with_the_limit_named(make_server, tenant):
    srv = make_server(ini={"Server": {"MaxReplyBytes": 65536}})
    assert "[Config] MaxReplyBytes: 65536\n" in srv.stdout_text()
    refusal = ("Erro: o resultado da consulta passa do limite de resposta de 65536 bytes (MaxReplyBytes); "
               "filtre ou pagine a consulta")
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
            # Run as a write (md5 is no call the server knows as a read): read
            # to its end, never cut (it may have written), its rows let go of
            # past the limit and answered as done.
            ("SELECT md5(g::text) || repeat('x', 300) AS t FROM generate_series(1, 200000) g", 200000),
        ]:
            # The last text reads 66 MB to its end: over 30 s under ASan on a loaded machine.
            reply = c.call({"command": "query", "data": {"sql": sql}}, timeout=120)
            if fits == "done":
                assert (reply["status"], reply["message"], reply["data"]) == ("success", done, {"count": 1}), sql
            elif fits is True:
                assert reply["status"] == "success", (sql, reply["message"])
                assert len(reply["data"]["rows"]) > 0
            elif fits:
                assert (reply["status"], reply["message"], reply["data"]) == ("success", done, {"count": fits}), sql
            else:
                assert (reply["status"], reply["message"], reply["data"]) == ("error", refusal, {}), sql
            # The connection goes on working.
            assert c.call({"command": "status"})["status"] == "success"
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    # Measured once read whole, or cut where the reading passed the limit;
    # the write's rows let go of as they came.
    assert "[WARNING] ProcessQuery: resultado de 70 linhas acima de MaxReplyBytes (65536) — recusado" in log
    assert "[WARNING] ProcessQuery: resultado acima de MaxReplyBytes (65536) — leitura interrompida após " in log
    assert ("[WARNING] ProcessQuery: resultado de 200000 linhas acima do limite (o resultado passa do limite de "
            "resposta de 65536 bytes (MaxReplyBytes)) — gravado, linhas não enviadas") in log
    assert "resultado incerto" not in log


def test_a_list_exactly_at_max_reply_bytes_is_answered_and_one_byte_more_refused(make_server, tenant):
    # Rows written straight from the result (short codes, texts of a word or
    # two, one long text): the reply that takes the limit to its last byte
    # goes out whole, byte for byte as the JSON rows; one byte more is refused.
    limit = 65536
    srv = make_server(ini={"Server": {"MaxReplyBytes": limit}})
    refusal = ("Erro: o resultado da consulta passa do limite de resposta de 65536 bytes (MaxReplyBytes); "
               "filtre ou pagine a consulta")

    def text(k):
        return ("SELECT g AS codigo, 'Operação ' || g || ' — teste' AS nome FROM generate_series(1, 40) g"
                f" UNION ALL SELECT 41, repeat('y', {k})")

    def line(c, k):
        c.send({"command": "query", "token": c.token, "request_id": "r", "data": {"sql": text(k)}})
        return c.recv_line(timeout=30)

    with signed(srv, tenant) as c:
        envelope = len(line(c, 0).encode("utf-8"))  # every byte but the long text's
        k = limit - envelope
        at = line(c, k)
        assert len(at.encode("utf-8")) == limit
        reply = json.loads(at)
        assert (reply["status"], reply["data"]["count"]) == ("success", 41), reply["message"]
        rows = reply["data"]["rows"]
        assert rows[:2] == [{"codigo": "1", "nome": "Operação 1 — teste"},
                            {"codigo": "2", "nome": "Operação 2 — teste"}]
        assert rows[40] == {"codigo": "41", "nome": "y" * k}
        over = json.loads(line(c, k + 1))
        assert (over["status"], over["message"], over["data"]) == ("error", refusal, {})
        assert c.call({"command": "status"})["status"] == "success"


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


@pytest.mark.memory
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
                time.sleep(0.01)  # pacing of the samples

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


def wait_for(predicate, timeout, what=None):
    """Polls `predicate`; False when it did not hold in time (an assertion
    when `what` names the event)."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            assert what is None, what
            return False
        time.sleep(0.1)
    return True


@pytest.mark.memory
def test_slow_readers_of_one_station_leave_the_server_under_its_reply_budget(make_server, tenant, fresh_tenant):
    # Scaled down from 20 readers of 55-MB results on the default 256-MiB
    # budget: 20 readers of 6-MB results on a 32-MiB budget, 16 MiB a tenant.
    budget, share = 32 * 1024 * 1024, 16 * 1024 * 1024
    srv = make_server(ini={"Server": {"ReplyMemoryBytes": budget, "TenantReplyShare": 50, "UserMaxClients": 50}
                                      | HELD_UNREAD}, env=SMALL_QUEUE)
    big = {"command": "query", "data": {"sql": "SELECT repeat('x', 1000) AS t FROM generate_series(1, 6000)"}}
    with signed(srv, tenant) as warm:  # pools, caches and one big reply settle first
        assert warm.call(big, timeout=120)["data"]["count"] == 6000
    base = resident_kib(srv.proc.pid)
    readers = [slow_reader(srv, tenant) for _ in range(20)]
    refusal = ("Erro: a resposta não cabe no limite de memória de respostas da base de "
               f"{share} bytes (TenantReplyShare); tente novamente quando as respostas pendentes forem lidas")
    got = [b""] * len(readers)
    stop = threading.Event()

    def read_slowly(i):
        # 2 KB every half second, as long as the test runs.
        sock = readers[i].sock
        sock.settimeout(0.5)
        while not stop.is_set():
            try:
                chunk = sock.recv(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            got[i] += chunk
            stop.wait(0.5)

    threads = [threading.Thread(target=read_slowly, args=(i,)) for i in range(len(readers))]
    try:
        for c in readers:
            c.send(big | {"token": c.token})
        for t in threads:
            t.start()
        # Every reader has its answer under way: the replies that fit, and
        # the refusals of those that did not.
        wait_for(lambda: all(got), 120, "every reader gets the start of its answer")
        refused = lambda: sum(1 for g in got if b"\n" in g)  # noqa: E731
        most = share // (6 * 1000 * 1000)  # two 6-MB replies fit the share, a third does not
        wait_for(lambda: refused() >= len(readers) - most, 60)
        steady = max(resident_kib(srv.proc.pid) for _ in range(10) if not stop.wait(0.2))
        # Another tenant is answered in full meanwhile: its share is its own.
        with signed(srv, fresh_tenant) as other:
            assert other.call(big, timeout=120)["data"]["count"] == 6000
        print(f"\n20 slow readers of 6-MB results: resident {base // 1024} -> {steady // 1024} MiB "
              f"(budget {budget >> 20} MiB), {refused()} refused")
        # Two replies in the budget, and what the sanitizer's allocator still
        # keeps of the 20 results read and freed meanwhile: well under the
        # 20 replies built before (78 -> 201 MiB).
        assert steady - base < 96 * 1024, (base, steady)
        # The rows being read count in the share too: while two are read,
        # one reply may not fit beside them.
        assert len(readers) - most <= refused() <= len(readers) - 1, refused()
        for g in got:
            if b"\n" in g:
                reply = json.loads(g.split(b"\n", 1)[0])
                assert (reply["status"], reply["message"], reply["data"]) == ("error", refusal, {}), reply
        assert "[Config] ReplyMemoryBytes: 33554432 | TenantReplyShare: 50%\n" in srv.stdout_text()
    finally:
        stop.set()
        for c in readers:
            c.close()
        for t in threads:
            if t.is_alive():
                t.join()


@pytest.mark.memory
def test_structured_lists_past_max_reply_bytes_are_refused_with_the_servers_memory_flat(make_server, fresh_tenant):
    # 300,000 companies planted (a tenant can, through its own SQL): some
    # 90 MB of "auth.listarempresas" on the wire, past the 64-MiB limit,
    # asked on eight connections at once. Each read stops at the limit, and
    # the rows being read count in the reply budget (its tenant's share of
    # 128 MiB): the server never holds eight of them.
    conn = velmar.pg_connect(dbname=fresh_tenant["db"])
    try:
        velmar.sql(conn, "SET session_replication_role = replica")
        velmar.sql(conn, "INSERT INTO public.empresa (nome, fantazia, cnpj, uf, cidade)"
                         " SELECT 'Empresa ' || g || repeat('n', 100), repeat('f', 100), '00000000000191', 'SP',"
                         " 'São Paulo' FROM generate_series(1, 300000) g")
    finally:
        conn.close()
    srv = make_server(for_tenant=fresh_tenant, env=SMALL_QUEUE)
    limit = 64 * 1024 * 1024
    refusals = {
        f"Erro: o resultado da consulta passa do limite de resposta de {limit} bytes (MaxReplyBytes); filtre ou"
        " pagine a consulta",
        f"Erro: a resposta não cabe no limite de memória de respostas da base de {128 * 1024 * 1024} bytes"
        " (TenantReplyShare); tente novamente quando as respostas pendentes forem lidas",
    }
    clients = [velmar.sign_in(srv, fresh_tenant) for _ in range(8)]
    try:
        for c in clients:  # pools and caches settle first
            assert c.call({"command": "status"})["status"] == "success"
        base = resident_kib(srv.proc.pid)
        peak, done = [base], threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], resident_kib(srv.proc.pid))
                time.sleep(0.01)  # pacing: the sampler's rate

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            for c in clients:
                c.send({"command": "auth.listarempresas", "token": c.token, "data": {}})
            replies = [c.recv(timeout=120) for c in clients]
        finally:
            done.set()
            sampler.join()
        grew = (peak[0] - base) // 1024
        print(f"\n8 lists of 300,000 companies: resident {base // 1024} -> peak {peak[0] // 1024} MiB (+{grew})")
        for reply in replies:
            assert reply["status"] == "error" and reply["message"] in refusals, reply
        # Before, each list was read whole and answered: +1,484 MiB.
        assert grew < 600, grew
        # The connections go on working.
        for c in clients:
            assert c.call({"command": "status"})["status"] == "success"
    finally:
        for c in clients:
            c.close()
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    # Every read was stopped where it passed a limit, none read whole.
    assert log.count("ExecuteQuery: ") >= 8 and "leitura interrompida após" in log


def test_a_text_that_wrote_is_answered_with_its_outcome_whatever_the_reply_budget_holds(make_server, fresh_tenant):
    # A 1.6-MiB share: a 3-MB read does not fit and is refused with the
    # ceiling named; a text that wrote is answered that it ran, its rows not
    # sent and the ceiling named, or its client would be told to try again
    # and write twice. Its rows are not kept to force them out.
    velmar.sql(fresh_tenant, "CREATE SEQUENCE orcamento_seq")
    velmar.sql(fresh_tenant, f'GRANT USAGE, SELECT ON SEQUENCE orcamento_seq TO "{fresh_tenant["role"]}"')
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"ReplyMemoryBytes": 16 * 1024 * 1024,
                                                               "TenantReplyShare": 10}})
    share = 16 * 1024 * 1024 // 10
    cases = [
        ("SELECT g AS n, repeat('x', 1000000) AS t FROM generate_series(1, 3) g", "error",
         f"Erro: a resposta não cabe no limite de memória de respostas da base de {share} bytes (TenantReplyShare);"
         " tente novamente quando as respostas pendentes forem lidas", {}),
        ("SELECT nextval('orcamento_seq') AS n, repeat('x', 1000000) AS t FROM generate_series(1, 3)", "success",
         f"Query executada com sucesso; o resultado não cabe no limite de memória de respostas da base de {share}"
         " bytes (TenantReplyShare) e suas linhas não foram enviadas", {"count": 3}),
        # Within the share its rows go.
        ("SELECT nextval('orcamento_seq') AS n, repeat('x', 100000) AS t", "success", "Query executada com sucesso",
         None),
    ]
    with signed(srv, fresh_tenant) as c:
        for sql, status, message, data in cases:
            r = c.call({"command": "query", "data": {"sql": sql}}, timeout=60)
            assert (r["status"], r["message"]) == (status, message), (sql, r["message"])
            if data is not None:
                assert r["data"] == data, sql
        assert r["data"]["rows"] == [{"n": "4", "t": "x" * 100000}]
    assert velmar.sql(fresh_tenant, "SELECT last_value FROM orcamento_seq")[0][0] == 4


SHARE = 16 * 1024 * 1024
SHARE_REFUSAL = ("Erro: a resposta não cabe no limite de memória de respostas da base de "
                 f"{SHARE} bytes (TenantReplyShare); tente novamente quando as respostas pendentes forem lidas")

WRITE_TEXTS = {
    "several statements": ("INSERT INTO public.t104_marca VALUES ('{i}');"
                           " SELECT repeat('x', 1000) AS t FROM generate_series(1, 10000)"),
    "a volatile function": "SELECT t FROM public.t104_encher('{i}') AS t",
}


@pytest.mark.memory
@pytest.mark.parametrize("text", WRITE_TEXTS)
def test_slow_readers_of_a_write_get_its_outcome_within_the_reply_budget(make_server, fresh_tenant, text):
    """Scaled down from 19 readers of 55-MB results on the default budget: 19
    slow readers of a 10-MB result of a text run as a write, on a 32-MiB
    budget. Each is answered with its outcome: its rows where they fit, else
    that it ran and that its rows were not sent, the share named; the write is
    done once each, and the server stays within the budget."""
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": SCALED_BUDGET}, env=SMALL_QUEUE)
    with signed(srv, fresh_tenant) as owner:
        for sql in ["CREATE TABLE public.t104_marca (quem text)",
                    "CREATE FUNCTION public.t104_encher(quem text) RETURNS SETOF text LANGUAGE plpgsql AS $$"
                    " BEGIN INSERT INTO public.t104_marca VALUES (quem);"
                    " RETURN QUERY SELECT repeat('x', 1000) FROM generate_series(1, 10000); END $$"]:
            assert owner.call({"command": "execute", "data": {"sql": sql}})["status"] == "success", sql
        # Pools, caches and one big reply settle first.
        warm = owner.call({"command": "query", "data": {"sql": WRITE_TEXTS[text].format(i="warm")}}, timeout=120)
        assert warm["data"]["count"] == 10000, warm["message"]
    base = resident_kib(srv.proc.pid)
    readers = SlowReaders([slow_reader(srv, fresh_tenant) for _ in range(19)])
    done = ("Query executada com sucesso; o resultado não cabe no limite de memória de respostas da base de "
            f"{SHARE} bytes (TenantReplyShare) e suas linhas não foram enviadas")
    try:
        for i, c in enumerate(readers.clients):
            c.send({"command": "query", "token": c.token, "data": {"sql": WRITE_TEXTS[text].format(i=i)}})
        readers.start()
        wait_for(lambda: all(readers.got), 120, "every reader gets the start of its answer")
        wait_for(lambda: len(readers.answered()) >= 18, 120, "all but one are answered without their rows")
        steady = steady_resident_kib(srv)
        print(f"\n19 slow readers of a 10-MB write ({text}): resident {base // 1024} -> {steady // 1024} MiB "
              f"(budget 32 MiB), {len(readers.answered())} answered without their rows")
        for reply in readers.answered():
            assert (reply["status"], reply["message"], reply["data"]) == ("success", done, {"count": 10000}), reply
        # The one whose rows fit has them under way.
        for g in readers.got:
            if b"\n" not in g:
                assert g.startswith(b'{ "status" : "success", "message" : "Query executada com sucesso", '), g[:200]
        assert steady - base < GROWTH_KIB, (base, steady)
    finally:
        readers.close()
    # Each wrote once.
    assert velmar.sql(fresh_tenant, "SELECT quem, count(*) FROM public.t104_marca WHERE quem <> 'warm'"
                                    " GROUP BY quem ORDER BY quem::int") == [(str(i), 1) for i in range(19)]


@pytest.mark.memory
def test_slow_readers_of_an_nfe_item_list_stay_within_the_reply_budget(make_server, fresh_tenant):
    """Scaled down from 19 readers of an NF-e of 55 items of 1 MB: 19 slow
    readers of "nfe.itens_listar" of an NF-e of 10 items of 1 MB, on a 32-MiB
    budget. The command runs on the outside-call pool; its reads count and
    its reply is refused with the share named as on a request worker."""
    [(nfe_id,)] = velmar.sql(fresh_tenant, "INSERT INTO nfe.nfe (idemp, mod, serie, nnf) VALUES (%s, '55', 1, 1)"
                                           " RETURNING id", (velmar.DEMO_EMPRESA,))
    velmar.sql(fresh_tenant, "INSERT INTO nfe.nfeprod (idnfe, idprod, qtda, nomeprd)"
                             " SELECT %s, g, 1, repeat('n', 1000000) FROM generate_series(1, 10) g", (nfe_id,))
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": SCALED_BUDGET}, env=SMALL_QUEUE)
    listar = {"command": "nfe.itens_listar", "data": {"nfe_id": nfe_id}}
    with velmar.sign_in(srv, fresh_tenant) as warm:  # pools, caches and one big reply settle first
        r = warm.call(listar, timeout=120)
        assert (r["status"], r["message"], len(r["data"]["itens"])) == ("success", "10 item(s)", 10), r["message"]
    base = resident_kib(srv.proc.pid)
    readers = SlowReaders([slow_reader(srv, fresh_tenant, user=True) for _ in range(19)])
    try:
        for c in readers.clients:
            c.send(listar | {"token": c.token})
        readers.start()
        wait_for(lambda: all(readers.got), 120, "every reader gets the start of its answer")
        wait_for(lambda: len(readers.answered()) >= 18, 120, "all but one are refused")
        steady = steady_resident_kib(srv)
        print(f"\n19 slow readers of a 10-MB NF-e item list: resident {base // 1024} -> {steady // 1024} MiB "
              f"(budget 32 MiB), {len(readers.answered())} refused")
        for reply in readers.answered():
            assert (reply["status"], reply["message"], reply["data"]) == ("error", SHARE_REFUSAL, {}), reply
        assert steady - base < GROWTH_KIB, (base, steady)
    finally:
        readers.close()


@pytest.mark.memory
def test_many_sessions_of_small_replies_unread_stay_within_the_reply_budget(make_server, fresh_tenant):
    """200 sessions of one tenant from 10 addresses, each asking six results
    of 1 MB (under the size a reply may be refused at before) and reading
    nothing: every reply left unsent counts, so the tenant stops at its share.
    Scaled down to a 16-MiB budget, 8 MiB a tenant."""
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"ReplyMemoryBytes": 16 * 1024 * 1024,
                                                               "TenantReplyShare": 50} | HELD_UNREAD}, env=SMALL_QUEUE)
    one_mb = {"command": "query", "data": {"sql": "SELECT repeat('x', 1000000) AS t"}}
    with signed(srv, fresh_tenant) as warm:  # pools, caches and one reply settle first
        assert warm.call(one_mb, timeout=60)["data"]["count"] == 1
    sessions = [slow_reader(srv, fresh_tenant, source=f"127.0.0.{2 + i % 10}") for i in range(200)]
    try:
        time.sleep(1.1)  # the sign-in line out of the rate window
        base = resident_kib(srv.proc.pid)
        for c in sessions:
            c.send_raw((json.dumps(one_mb | {"token": c.token}) + "\n").encode() * 6)
        steady = steady_resident_kib(srv)
        print(f"\n200 sessions x 6 replies of 1 MB unread: resident {base // 1024} -> {steady // 1024} MiB "
              "(budget 16 MiB)")
        # Before, each connection kept up to 2 MiB and one reply unsent: 19 -> 384 MB.
        assert steady - base < 80 * 1024, (base, steady)
        # A session with nothing unsent is still served; a large reply of it
        # waits for the share like any other.
        with signed(srv, fresh_tenant) as other:
            assert other.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}})["data"]["rows"] == [{"n": "1"}]
            assert other.call(one_mb, timeout=60)["message"] == SHARE_REFUSAL.replace(str(SHARE), str(SHARE // 2))
    finally:
        for c in sessions:
            c.close()
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "acima do limite de memória de respostas (TenantReplyShare) — recusada" in log


@pytest.mark.memory
def test_sessions_that_took_one_large_line_and_idle_keep_none_of_its_memory(make_server, tenant):
    """Forty sessions each take one 4-MB reply, or send one 2-MB line, then
    idle. What a connection keeps of its buffers uncounted is small, and the
    room of a large reply is kept only counted in the reply budget and for a
    moment: the server comes back to within the budget of where it was, not
    40 buffers higher."""
    budget = 16 * 1024 * 1024
    srv = make_server(ini={"Server": {"ReplyMemoryBytes": budget, "TenantReplyShare": 50, "UserMaxClients": 50}
                                      | HELD_UNREAD}, env=SMALL_QUEUE)
    long_line = {"command": "query", "data": {"sql": "SELECT 1 AS n -- " + "x" * 2_000_000}}
    with signed(srv, tenant) as warm:  # pools, caches and one big reply settle first
        assert warm.call(BIG_QUERY, timeout=30)["data"]["count"] == 4000
        assert warm.call(long_line, timeout=30)["data"]["rows"] == [{"n": "1"}]
    sessions = []
    try:
        for i in range(40):
            c = srv.connect(timeout=10, source=f"127.0.0.{2 + i % 4}")
            sessions.append(c)
            c.legacy_auth(tenant)
            assert c.call({"command": "status"})["status"] == "success"  # its token presented
        base = steady_resident_kib(srv)
        for i, c in enumerate(sessions):
            if i % 4 == 3:
                assert c.call(long_line, timeout=30)["data"]["rows"] == [{"n": "1"}]
            else:
                assert c.call(BIG_QUERY, timeout=30)["data"]["count"] == 4000
        # The budget, and what the sanitizer's allocator keeps of the replies
        # freed: the rooms kept go back once their sessions take no reply for
        # a moment.
        slack = budget // 1024 + 16 * 1024
        wait_for(lambda: resident_kib(srv.proc.pid) - base < slack, 30)
        steady = steady_resident_kib(srv)
        print(f"\n30 sessions after a 4-MB reply, 10 after a 2-MB line, idle: resident {base // 1024} -> "
              f"{steady // 1024} MiB (budget {budget >> 20} MiB)")
        # Before, each kept the room its reply took: 73 -> 226 MiB.
        assert steady - base < slack, (base, steady)
        # They are served as before.
        for c in sessions[:4]:
            assert c.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}})["data"]["rows"] == [{"n": "1"}]
    finally:
        for c in sessions:
            c.close()


PG_SOCKET = os.environ.get("VELMAR_TEST_PGSOCKET")


@pytest.mark.skipif(not PG_SOCKET, reason="the cluster's local socket is not known")
@pytest.mark.parametrize("server, limit", [
    ({"MaxReplyBytes": 65536},
     ("o resultado passa do limite de resposta de 65536 bytes (MaxReplyBytes)",
      "Erro: o resultado da consulta passa do limite de resposta de 65536 bytes (MaxReplyBytes); filtre ou pagine"
      " a consulta")),
    ({"ReplyMemoryBytes": 16 * 1024 * 1024, "TenantReplyShare": 1},
     ("o resultado não cabe no limite de memória de respostas da base de 167772 bytes (TenantReplyShare)",
      "Erro: a resposta não cabe no limite de memória de respostas da base de 167772 bytes (TenantReplyShare);"
      " tente novamente quando as respostas pendentes forem lidas")),
], ids=["MaxReplyBytes", "TenantReplyShare"])
def test_a_command_whose_write_stands_answers_its_outcome_when_its_read_is_stopped(make_server, fresh_tenant,
                                                                                   server, limit):
    """"pixconfig.obter" of a company without settings writes their row in a
    transaction of its own, then reads it; a column's default of 2 MB makes
    that read pass the limit, where it is stopped. The write stands, so the
    command is answered that it ran, its rows not sent, the limit named: an
    error would have its client try again. Asked again, it writes nothing, and
    its read is refused as any. The audit trail records what the client was
    told: that it ran."""
    t = fresh_tenant
    velmar.sql(t, "ALTER TABLE config.pix_configuracao ALTER COLUMN pix_nome_titular SET DEFAULT repeat('n', 2000000)")
    velmar.sql(t, "DELETE FROM config.pix_configuracao")
    # Over the cluster's local socket every read goes row by row, so the one
    # large row is measured, and stopped, whatever the pace it arrives at.
    srv = make_server(for_tenant=t, ini={"Server": server, "Database": {"Host": PG_SOCKET}})
    ran, refused = limit
    with velmar.sign_in(srv, t) as c:
        for status, message in [("success", f"Comando executado; {ran} e suas linhas não foram enviadas"),
                                ("error", refused)]:
            r = c.call({"command": "pixconfig.obter", "data": {}}, timeout=60)
            assert (r["status"], r["message"]) == (status, message), r
            assert velmar.sql(t, "SELECT idemp, length(pix_nome_titular) FROM config.pix_configuracao") == [
                (velmar.DEMO_EMPRESA, 2000000)]
            assert c.call({"command": "status"})["status"] == "success"
    # Only the run that wrote is recorded, with its outcome.
    assert velmar.sql(t, "SELECT sucesso, mensagem_erro FROM auditoria.evento WHERE comando = 'pixconfig.obter'") == [
        (True, None)]
