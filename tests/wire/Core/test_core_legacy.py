"""Legacy commands without a dot: auth, query, execute, task, status, logoff."""

import json
import re
import threading
import time

import pytest

import velmar


def auth_request(tenant, **over):
    data = {"client_id": "c1", "username": tenant["role"], "password": tenant["password"],
            "database": tenant["db"], "servidor_db": tenant["pghost"], "porta_db": int(tenant["pgport"])}
    data.update(over)
    return {"command": "auth", "request_id": "r9", "data": data}


def test_auth_opens_a_session(client, tenant):
    reply = client.call(auth_request(tenant))
    assert (reply["status"], reply["message"], reply["request_id"]) == ("success", "Autenticado com sucesso", "")
    assert list(reply["data"].keys()) == ["token", "expires_in"]
    assert re.fullmatch(r"[0-9a-f]{32}", reply["data"]["token"])
    assert reply["data"]["expires_in"] == 1800


def test_auth_with_wrong_password_opens_no_session(server, tenant):
    with server.connect() as c:
        reply = c.call(auth_request(tenant, password="not-the-password"))
        assert (reply["status"], reply["message"]) == ("error", "Erro na autenticação: Credenciais inválidas")
        assert reply["data"] == {}
        c.legacy_auth(tenant)
        status = c.call({"command": "status"})
        assert status["data"]["active_sessions"] == 1
    server.stop()
    log = next(server.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "[WARNING] Login recusado em ProcessAuth" in log
    assert "not-the-password" not in log


@pytest.mark.parametrize("missing", ["client_id", "username", "password", "database", "servidor_db"])
def test_auth_with_incomplete_credentials(client, tenant, missing):
    reply = client.call(auth_request(tenant, **{missing: ""}))
    assert (reply["status"], reply["message"]) == ("error", "Credenciais incompletas")


def test_auth_stores_fiscal_settings_in_session(server, tenant):
    with server.connect() as c:
        c.legacy_auth(tenant, tordix_url=" http://127.0.0.1:1/ ", ambiente_nfe=1)
        assert c.call({"command": "status"})["status"] == "success"
    server.stop()


def test_query_returns_text_rows(client, tenant):
    client.legacy_auth(tenant)
    reply = client.call({"command": "query", "data": {"sql": "SELECT 1 AS n, NULL::text AS vazio, DATE '2026-01-02' AS d, 'á' AS t"}})
    assert (reply["status"], reply["message"]) == ("success", "Query executada com sucesso")
    assert reply["data"] == {"rows": [{"n": "1", "vazio": "", "d": "2026-01-02", "t": "á"}], "count": 1}
    empty = client.call({"command": "query", "data": {"sql": "SELECT 1 WHERE false"}})
    assert empty["data"] == {"rows": [], "count": 0}


def test_query_errors(client, tenant):
    client.legacy_auth(tenant)
    reply = client.call({"command": "query", "data": {"sql": "SELECT * FROM tabela_que_nao_existe"}})
    assert reply["status"] == "error" and reply["message"].startswith("Erro: ")
    assert "tabela_que_nao_existe" in reply["message"] and "(SQLSTATE: 42P01)" in reply["message"]
    reply = client.call({"command": "query", "data": {}})
    assert reply["status"] == "error" and reply["message"].startswith("Erro: ")


def test_execute_and_missing_sql(client, tenant):
    client.legacy_auth(tenant)
    r = client.call({"command": "execute", "data": {"sql": "CREATE TEMP TABLE tx (a int); "}})
    assert (r["status"], r["message"]) == ("success", "Comando executado com sucesso")
    r = client.call({"command": "execute", "data": {"sql": "SELECT 1"}})
    assert r["data"] == {"affected_rows": 1}
    r = client.call({"command": "execute", "data": {}})
    assert (r["status"], r["message"]) == ("error", "SQL não informado")
    r = client.call({"command": "execute", "data": {"sql": "UPDATE nada SET x = 1"}})
    assert r["status"] == "error" and r["message"].startswith("Erro ao executar comando: ")


def test_two_queries_reuse_one_backend(client, tenant):
    client.legacy_auth(tenant)
    pids = [client.call({"command": "query", "data": {"sql": "SELECT pg_backend_pid() AS p"}})["data"]["rows"][0]["p"]
            for _ in range(2)]
    assert pids[0] == pids[1]


def test_open_transaction_is_rolled_back_on_give_back(client, tenant):
    client.legacy_auth(tenant)
    r = client.call({"command": "execute", "data": {"sql": "BEGIN; CREATE TABLE public.tx_left_open (a int)"}})
    assert r["status"] == "success"
    r = client.call({"command": "query", "data": {"sql": "SELECT to_regclass('public.tx_left_open') IS NULL AS gone"}})
    assert r["data"]["rows"][0]["gone"] == "t"


def test_task_status_report(client, tenant):
    client.legacy_auth(tenant)
    r = client.call({"command": "task"})
    assert (r["status"], r["message"]) == ("success", "Tarefa agendada com sucesso")
    assert list(r["data"].keys()) == ["task_id", "task_name", "schedule"]
    assert re.fullmatch(r"\d{17}", r["data"]["task_id"])
    assert (r["data"]["task_name"], r["data"]["schedule"]) == ("unnamed_task", "now")
    r = client.call({"command": "status"})
    assert r["message"] == "Servidor operacional" and r["data"]["active_sessions"] == 1
    r = client.call({"command": "REPORT", "request_id": "r5"})
    assert (r["status"], r["message"], r["request_id"]) == ("invalid_command", "Comando não reconhecido", "r5")


def test_legacy_token_refusal_echoes_request_id(client, tenant):
    r = client.call({"command": "query", "request_id": "r1", "data": {"sql": "SELECT 1"}})
    assert (r["status"], r["message"], r["request_id"]) == ("invalid_token", "Token inválido ou expirado", "r1")
    r = client.call(auth_request(tenant))
    assert r["request_id"] == ""


def test_object_without_command_is_an_auth(client):
    r = client.call({"data": {}})
    assert (r["status"], r["message"]) == ("error", "Credenciais incompletas")


def test_legacy_data_that_is_not_an_object(client):
    # "data" is checked before the legacy path is chosen.
    r = client.call({"command": "query", "data": 3})
    assert r["status"] == "error" and r["message"].startswith("Erro ao processar: ")


def test_logoff_invalidates_token_everywhere(server, tenant):
    with server.connect() as a, server.connect() as b:
        token = a.legacy_auth(tenant)
        assert a.call({"command": "status"})["status"] == "success"
        r = b.call({"command": "logoff", "token": token})
        assert (r["status"], r["message"]) == ("success", "Sessão encerrada com sucesso")
        # The connection that bound the token stays open, but the token is gone.
        r = a.call({"command": "query", "data": {"sql": "SELECT 1"}})
        assert (r["status"], r["message"]) == ("invalid_token", "Token inválido ou expirado")


def token_is_dead(server, token):
    """A dead token on a connection's first line closes it without a reply."""
    with server.connect() as c:
        c.send({"command": "status.x", "token": token})
        return c.closed(timeout=1) and c.buf == b""


def test_closing_the_authenticating_connection_ends_the_session(server, tenant):
    with server.connect() as a:
        token = a.legacy_auth(tenant)
        assert a.call({"command": "status"})["status"] == "success"  # binds the token to a
    deadline = time.monotonic() + velmar.EVENT_WAIT
    while not token_is_dead(server, token):
        assert time.monotonic() < deadline, "token still valid after its connection closed"
        time.sleep(0.1)


def test_postgresql_notices_stay_off_the_console(server, tenant):
    """DDL that finds its column, and a client's RAISE NOTICE or
    WARNING: PostgreSQL's notices go to the log, never to the console."""
    with server.connect() as c:
        c.legacy_auth(tenant)
        for text in ["ALTER TABLE empresa ADD COLUMN IF NOT EXISTS serie INTEGER DEFAULT 1",
                     "DO $$ BEGIN RAISE NOTICE 'aviso-7731'; RAISE WARNING 'alerta-7731'; END $$"]:
            r = c.call({"command": "execute", "data": {"sql": text}})
            assert (r["status"], r["message"]) == ("success", "Comando executado com sucesso"), r
        r = c.call({"command": "query", "data": {"sql": "SELECT 1 AS um"}})
        assert r["status"] == "success", r
    console = server.stdout_text() + server.stderr_text()
    for word in ("NOTICE", "WARNING:", "already exists", "7731"):
        assert word not in console, console


def test_a_text_judged_a_read_that_writes_does_it_once(make_server, fresh_tenant):
    """A view over a function that takes a session lock, advances a sequence and writes a row reads like a
    read: what it did is committed as it ran, never rolled back and run again, so the lock is taken once
    and the sequence advanced once."""
    t = fresh_tenant
    client = make_server(for_tenant=t).connect(timeout=10)
    client.legacy_auth(t)
    for sql in ["CREATE SEQUENCE public.t94_seq",
                "CREATE TABLE public.t94_log (n bigint)",
                "CREATE FUNCTION public.t94_passo() RETURNS SETOF bigint LANGUAGE sql AS $$"
                " SELECT pg_advisory_lock(9094); INSERT INTO public.t94_log SELECT nextval('public.t94_seq')"
                " RETURNING n $$",
                "CREATE VIEW public.t94_visao AS SELECT n FROM public.t94_passo() AS n"]:
        assert client.call({"command": "execute", "data": {"sql": sql}})["status"] == "success", sql
    r = client.call({"command": "query", "data": {"sql": "SELECT n FROM public.t94_visao"}})
    assert (r["status"], r["message"], r["data"]) == (
        "success", "Query executada com sucesso", {"rows": [{"n": "1"}], "count": 1}), r
    assert velmar.sql(t, "SELECT last_value FROM public.t94_seq") == [(1,)]
    assert velmar.sql(t, "SELECT n FROM public.t94_log") == [(1,)]
    # the same backend holds the lock once: the second release finds nothing
    r = client.call({"command": "query", "data": {
        "sql": "SELECT pg_advisory_unlock(9094) AS um, pg_advisory_unlock(9094) AS dois"}})
    assert r["data"]["rows"] == [{"um": "t", "dois": "f"}], r


@pytest.mark.parametrize("drop", ["DEALLOCATE ALL", "DISCARD ALL"])
def test_a_read_after_its_connection_dropped_every_prepared_statement(make_server, fresh_tenant, drop):
    """The statements the server runs around a read are prepared once per connection: a client's own text that
    drops every prepared statement of the connection leaves the next reads answering, and a read that writes
    still writes once."""
    t = fresh_tenant
    client = make_server(for_tenant=t).connect(timeout=10)
    client.legacy_auth(t)
    for sql in ["CREATE TABLE public.prep_log (n int)",
                "CREATE FUNCTION public.prep_passo() RETURNS SETOF int LANGUAGE sql AS $$"
                " INSERT INTO public.prep_log VALUES (7) RETURNING n $$",
                "CREATE VIEW public.prep_visao AS SELECT n FROM public.prep_passo() AS n"]:
        assert client.call({"command": "execute", "data": {"sql": sql}})["status"] == "success", sql
    pid = client.call({"command": "query", "data": {"sql": "SELECT pg_backend_pid() AS p"}})["data"]["rows"][0]["p"]
    assert client.call({"command": "execute", "data": {"sql": drop}})["status"] == "success"
    r = client.call({"command": "query", "data": {"sql": "SELECT n FROM public.prep_visao"}})
    assert (r["status"], r["message"], r["data"]) == (
        "success", "Query executada com sucesso", {"rows": [{"n": "7"}], "count": 1}), r
    assert velmar.sql(t, "SELECT n FROM public.prep_log") == [(7,)]
    r = client.call({"command": "query", "data": {"sql": "SELECT pg_backend_pid() AS p, 2 AS n"}})
    assert r["data"]["rows"] == [{"p": pid, "n": "2"}], r


@pytest.mark.parametrize("change, rows", [
    ("ALTER TABLE public.prep_rows ADD COLUMN extra text", [{"n": "1", "extra": ""}]),
    ("ALTER TABLE public.prep_rows ALTER COLUMN n TYPE text USING 'um'", [{"n": "um"}]),
    ("DROP TABLE public.prep_rows; CREATE TABLE public.prep_rows (m int); INSERT INTO public.prep_rows VALUES (2)",
     [{"m": "2"}]),
    ("DROP TABLE public.prep_rows; CREATE TABLE public.prep_rows (n int); INSERT INTO public.prep_rows VALUES (3)",
     [{"n": "3"}]),
    ("DEALLOCATE ALL", [{"n": "1"}]),
    ("DISCARD ALL", [{"n": "1"}]),
], ids=["column added", "column type changed", "table made again with other columns",
        "table made again alike", "DEALLOCATE ALL", "DISCARD ALL"])
def test_a_read_that_comes_again_answers_after_its_statement_changed(make_server, fresh_tenant, change, rows):
    """A text that comes again runs prepared on its connection: its table's columns changed under it, or every
    prepared statement of the connection dropped, the next read of it answers with the table as it is now, never
    with the server's refusal of a stale statement; a read that writes still writes once a run."""
    t = fresh_tenant
    client = make_server(for_tenant=t).connect(timeout=10)
    client.legacy_auth(t)
    for sql in ["CREATE TABLE public.prep_rows (n int)",
                "INSERT INTO public.prep_rows VALUES (1)",
                "CREATE TABLE public.prep_log (n int)",
                "CREATE FUNCTION public.prep_passo() RETURNS SETOF int LANGUAGE sql AS $$"
                " INSERT INTO public.prep_log VALUES (7) RETURNING n $$",
                "CREATE VIEW public.prep_visao AS SELECT n FROM public.prep_passo() AS n"]:
        assert client.call({"command": "execute", "data": {"sql": sql}})["status"] == "success", sql
    read = {"command": "query", "data": {"sql": "SELECT * FROM public.prep_rows"}}
    writes = {"command": "query", "data": {"sql": "SELECT n FROM public.prep_visao"}}
    for _ in range(3):
        assert client.call(read)["data"] == {"rows": [{"n": "1"}], "count": 1}
        assert client.call(writes)["data"] == {"rows": [{"n": "7"}], "count": 1}
    assert client.call({"command": "execute", "data": {"sql": change}})["status"] == "success"
    r = client.call(read)
    assert (r["status"], r["message"], r["data"]) == (
        "success", "Query executada com sucesso", {"rows": rows, "count": 1}), r
    r = client.call(writes)
    assert (r["status"], r["message"], r["data"]) == (
        "success", "Query executada com sucesso", {"rows": [{"n": "7"}], "count": 1}), r
    assert velmar.sql(t, "SELECT count(*) FROM public.prep_log") == [(4,)]


@pytest.mark.parametrize("sqlstate", ["0A000", "26000"])
def test_a_read_that_fails_as_it_runs_is_never_run_again(make_server, fresh_tenant, sqlstate):
    """A text that comes again runs prepared; once it fails while running, with the same SQLSTATE as a prepared
    statement the server no longer takes (its function's own error), it ran: it is answered with its error, never
    run a second time (a sequence it advanced on each run says how many times it ran)."""
    t = fresh_tenant
    client = make_server(for_tenant=t).connect(timeout=10)
    client.legacy_auth(t)
    for sql in ["CREATE SEQUENCE public.prep_runs",
                "CREATE TABLE public.prep_recusa (n int)",
                "CREATE FUNCTION public.prep_conta() RETURNS bigint LANGUAGE plpgsql AS $$ DECLARE n bigint; BEGIN"
                " n := nextval('public.prep_runs');"
                f" IF EXISTS (SELECT 1 FROM public.prep_recusa) THEN RAISE EXCEPTION 'recusada' USING ERRCODE = '{sqlstate}';"
                " END IF; RETURN n; END $$",
                # Read through a view: the text is judged a read and runs in the read's envelope.
                "CREATE VIEW public.prep_visao_conta AS SELECT public.prep_conta() AS n"]:
        assert client.call({"command": "execute", "data": {"sql": sql}})["status"] == "success", sql
    counts = {"command": "query", "data": {"sql": "SELECT n FROM public.prep_visao_conta"}}
    for n in range(1, 4):
        assert client.call(counts)["data"]["rows"] == [{"n": str(n)}]
    velmar.sql(t, "INSERT INTO public.prep_recusa VALUES (1)")
    for _ in range(2):
        assert client.call(counts)["status"] == "error"
    assert client.call({"command": "query", "data": {"sql": "SELECT 1 AS n"}})["data"]["rows"] == [{"n": "1"}]
    assert velmar.sql(t, "SELECT last_value FROM public.prep_runs") == [(5,)]


def test_reads_that_come_again_while_their_table_changes_all_answer(make_server, fresh_tenant):
    """Many connections read the same text again and again, prepared, while another changes the table's columns
    in a loop and some of them drop every prepared statement of their database connection: every read answers
    with rows, never with the server's refusal of a stale statement."""
    t = fresh_tenant
    srv = make_server(for_tenant=t)
    velmar.sql(t, "CREATE TABLE public.prep_churn (n int)")
    velmar.sql(t, "INSERT INTO public.prep_churn VALUES (1)")
    velmar.sql(t, 'GRANT ALL ON public.prep_churn TO "%s"' % t["role"])
    clients = []
    for _ in range(8):
        c = srv.connect(timeout=30)
        c.legacy_auth(t)
        clients.append(c)
    read = {"command": "query", "data": {"sql": "SELECT * FROM public.prep_churn"}}
    stop = threading.Event()
    failures = []

    def change():
        pg = velmar.pg_connect(dbname=t["db"])
        pg.autocommit = True
        try:
            while not stop.is_set():
                velmar.sql(pg, "ALTER TABLE public.prep_churn ADD COLUMN extra text")
                velmar.sql(pg, "ALTER TABLE public.prep_churn DROP COLUMN extra")
        finally:
            pg.close()

    def reads(i, c):
        try:
            for k in range(30):
                time.sleep(0.05)  # within a connection's lines a second
                r = c.call(read, timeout=30)
                if r["status"] != "success" or r["data"]["rows"][0]["n"] != "1":
                    failures.append((i, k, r))
                if i % 2 and k % 5 == 0:
                    r = c.call({"command": "execute", "data": {"sql": "DEALLOCATE ALL"}}, timeout=30)
                    if r["status"] != "success":
                        failures.append((i, k, r))
        except Exception as e:  # noqa: BLE001 - reported below, with the others
            failures.append((i, repr(e)))

    changer = threading.Thread(target=change)
    changer.start()
    try:
        readers = [threading.Thread(target=reads, args=(i, c)) for i, c in enumerate(clients)]
        for th in readers:
            th.start()
        for th in readers:
            th.join()
    finally:
        stop.set()
        changer.join()
        for c in clients:
            c.close()
    assert failures == []
