"""Schema migration over the wire ("schema.*") and the database functions it installs."""

import threading
import time

import psycopg2
import pytest

import velmar
from conftest import migrate
from fiscal_docs import cnpj_casos
from migration_fixtures import OLDER_SUPPLIER_TRIGGER, clone_when_free, migrated_template, migrated_tenant  # noqa: F401

STEP_NAMES = [
    "entrada_compra_cfop", "nfe_distribuicao_dfe", "cfop_entrada_conserto", "config_tributaria_mensal",
    "agenda_eventos", "documentos_financeiros", "produto_fornecedor_compartilhado", "tef_transacao",
    "tef_config", "ciot_provider", "central_notificacoes", "cobranca_bancaria",
    "brevano_ativacao_proativa", "cte_schema", "nfeprod_idprod_nullable", "funcoes_numeracao_saldo",
    "tef_transacao_prazo", "usuario_login_unico", "documentos_em_transmissao",
    "cce_correcoes_enviadas", "nfse_rps_enviado", "nfe_xml_assinado", "nfe_recuperacao_inutilizacao", "nfe_os",
    "cte_seguradora_email", "empresa_colunas", "impressora_portal", "parametros_colunas", "nfe_faixa_em_inutilizacao",
    "faixa_pedido", "fiscal_envio_guardado",
]
EXPECTED = len(STEP_NAMES)

MSG_STATUS = "Estrutura do banco consultada"
MSG_DONE = "Banco deste cliente verificado e atualizado"
MSG_BUSY = "Este banco já está sendo atualizado por outra estação"
MSG_IN_USE = ("Uma tabela deste banco está em uso por outra sessão; a atualização do banco será feita em um"
              " próximo login")
MSG_FAILED = "Falha ao atualizar somente este banco: "
# How long the update waits for a table in use in all, in tries of a fraction of a second.
LOCK_TOTAL_S = 10
# The longest a reader may wait behind the update's lock request.
READER_WAIT_S = 1.0


def tenant_conn(t):
    """Superuser connection (autocommit) to one tenant database."""
    return velmar.pg_connect(dbname=t["db"])


query = velmar.sql


def as_tenant(t, sql):
    """Runs DDL as the tenant role, which owns what the migration alters."""
    conn = velmar.pg_connect(dbname=t["db"], user=t["role"], password=t["password"])
    try:
        with conn.cursor() as cur:
            cur.execute(sql)
    finally:
        conn.close()


def schema_state(t, version, state):
    return {
        "database": t["db"], "state": state, "current_version": version,
        "expected_version": EXPECTED, "pending": EXPECTED - version, "tenant_isolated": True,
    }


def recorded(t):
    return query(t, "SELECT version, name, pralix_version FROM sistema.schema_migrations ORDER BY version")


@pytest.fixture
def tenant_client(make_server, fresh_tenant):
    """Legacy session on a server of its own over a fresh, unmigrated tenant copy."""
    srv = make_server(for_tenant=fresh_tenant)
    c = srv.connect(timeout=60)
    c.legacy_auth(fresh_tenant)
    c.tenant = fresh_tenant
    c.server = srv
    yield c
    c.close()


def call(c, command, timeout=60):
    return c.call({"command": command, "data": {}}, timeout=timeout)


# ---------------------------------------------------------------- runner


def test_status_on_fresh_database_reports_outdated_and_creates_nothing(tenant_client):
    t = tenant_client.tenant
    r = call(tenant_client, "schema.status")
    assert (r["status"], r["message"], r.get("code")) == ("success", MSG_STATUS, None)
    assert r["data"] == {"schema": schema_state(t, 0, "OUTDATED")}
    assert list(r["data"]["schema"]) == list(schema_state(t, 0, "OUTDATED"))
    assert query(t, "SELECT to_regclass('sistema.schema_migrations')") == [(None,)]


def test_update_reaches_the_expected_version_in_order_and_second_run_is_a_no_op(tenant_client):
    t = tenant_client.tenant
    r = call(tenant_client, "schema.atualizar")
    assert (r["status"], r["message"], r.get("code")) == ("success", MSG_DONE, None)
    assert r["data"] == {"schema": schema_state(t, EXPECTED, "READY")}
    assert recorded(t) == [(i + 1, n, "2.6.0") for i, n in enumerate(STEP_NAMES)]
    first = query(t, "SELECT version, applied_at FROM sistema.schema_migrations ORDER BY version")

    # "schema.verificar" is the same command; letter case is ignored.
    for command in ("schema.verificar", "SCHEMA.Atualizar"):
        r = call(tenant_client, command)
        assert (r["status"], r["message"]) == ("success", MSG_DONE)
        assert r["data"] == {"schema": schema_state(t, EXPECTED, "READY")}
    assert query(t, "SELECT version, applied_at FROM sistema.schema_migrations ORDER BY version") == first

    r = call(tenant_client, "schema.status")
    assert r["data"] == {"schema": schema_state(t, EXPECTED, "READY")}


def test_update_runs_in_one_transaction_under_the_advisory_lock(tenant_client):
    """The steps are invisible to other sessions until the commit, and the
    advisory lock keyed by the database name is held meanwhile."""
    t = tenant_client.tenant
    seen = {}
    done = threading.Event()

    def watch():
        conn = tenant_conn(t)
        try:
            with conn.cursor() as cur:
                while not done.is_set():
                    cur.execute(
                        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted "
                        "AND objid = (hashtext('velmar-schema:' || current_database()))::oid")
                    if cur.fetchone()[0]:
                        seen["lock"] = True
                        cur.execute("SELECT to_regclass('cte.cte'), to_regclass('sistema.schema_migrations')")
                        seen.setdefault("during", cur.fetchone())
                    time.sleep(0.002)  # pacing of the samples
        finally:
            conn.close()

    th = threading.Thread(target=watch)
    th.start()
    try:
        r = call(tenant_client, "schema.atualizar")
    finally:
        done.set()
        th.join()
    assert r["status"] == "success"
    if "during" in seen:  # the watcher caught the update in flight
        assert seen["during"] == (None, None)
    # pg_locks spans the cluster: tests running beside this one hold locks of their own databases.
    assert query(t, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"
                    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())") == [(0,)]


def test_held_advisory_lock_answers_in_progress_at_once(tenant_client):
    t = tenant_client.tenant
    other = velmar.pg_connect(dbname=t["db"])
    other.autocommit = False
    try:
        with other.cursor() as cur:
            cur.execute("SELECT pg_advisory_xact_lock(hashtext('velmar-schema:' || current_database()))")
        started = time.monotonic()
        r = call(tenant_client, "schema.atualizar", timeout=10)
        assert time.monotonic() - started < 3
        assert (r["status"], r["message"], r["code"]) == ("success", MSG_BUSY, "SCHEMA_UPDATE_IN_PROGRESS")
        assert r["data"] == {"state": "UPDATING", "tenant_isolated": True}
    finally:
        other.rollback()
        other.close()
    # Nothing was bootstrapped by the refused call; once free, the update runs.
    assert query(t, "SELECT to_regclass('sistema.schema_migrations')") == [(None,)]
    r = call(tenant_client, "schema.atualizar")
    assert r["data"]["schema"]["current_version"] == EXPECTED


def wait_lock_request(t, table, timeout=velmar.EVENT_WAIT):
    """Waits until a session of the tenant database waits for a lock on `table`."""
    deadline = time.monotonic() + timeout
    while not query(t, "SELECT 1 FROM pg_locks WHERE NOT granted AND relation = %s::regclass"
                       " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())", (table,)):
        assert time.monotonic() < deadline, f"nobody waited for {table}"
        time.sleep(0.02)


class Readers:
    """Threads reading `table` of tenant `t` in transactions of `hold` seconds each, one after another,
    timing how long each read of the table waited."""

    def __init__(self, t, table, holds):
        self.t, self.table, self.stop = t, table, threading.Event()
        self.waits, self.errors = [], []
        self.threads = [threading.Thread(target=self.run, args=(i * 0.03, h), daemon=True) for i, h in enumerate(holds)]

    def run(self, offset, hold):
        try:
            conn = velmar.pg_connect(dbname=self.t["db"], options="-c statement_timeout=15000")
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(e)
            return
        conn.autocommit = False
        try:
            time.sleep(offset)
            while not self.stop.is_set():
                with conn.cursor() as cur:
                    started = time.monotonic()
                    cur.execute(f"SELECT count(*) FROM {self.table}")
                    self.waits.append(time.monotonic() - started)
                    if hold:
                        cur.execute("SELECT pg_sleep(%s)", (hold,))
                conn.commit()
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(e)
        finally:
            conn.close()

    def __enter__(self):
        for th in self.threads:
            th.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for th in self.threads:
            th.join(timeout=30)

    def wait_reads(self, n, timeout=velmar.EVENT_WAIT):
        deadline = time.monotonic() + timeout
        while len(self.waits) < n:
            assert not self.errors, self.errors
            assert time.monotonic() < deadline, "the readers never read"
            time.sleep(0.02)


def server_log(c):
    return "".join(p.read_text(encoding="utf-8") for p in c.server.logs_dir.glob("*_server.log"))


@pytest.mark.serial
def test_table_held_by_a_long_report_readers_pass_and_the_update_waits_for_a_later_sign_in(tenant_client):
    """A report holds a table the first step alters: the update asks for it in short tries, so readers
    of that table arriving meanwhile are answered within a moment; once its total wait is spent it
    answers that a table is in use and the update comes at a later sign-in, writes nothing, and runs
    whole once the report is done."""
    t = tenant_client.tenant
    report = velmar.pg_connect(dbname=t["db"])
    report.autocommit = False
    try:
        with report.cursor() as cur:
            cur.execute("SELECT count(*) FROM compras.entrada_itens")
        started = time.monotonic()
        tenant_client.send({"command": "schema.atualizar", "data": {}, "token": tenant_client.token})
        wait_lock_request(t, "compras.entrada_itens")
        with Readers(t, "compras.entrada_itens", [0, 0]) as readers:
            readers.wait_reads(6)
            r = tenant_client.recv(timeout=LOCK_TOTAL_S + 20)
        elapsed = time.monotonic() - started
        assert not readers.errors, readers.errors
        assert max(readers.waits) < READER_WAIT_S, sorted(readers.waits)[-5:]
        assert LOCK_TOTAL_S - 1 < elapsed < LOCK_TOTAL_S + 5, elapsed
        assert (r["status"], r["message"], r["code"]) == ("success", MSG_IN_USE, "SCHEMA_UPDATE_IN_PROGRESS"), r
        assert r["data"] == {"state": "UPDATING", "tenant_isolated": True}
        assert query(t, "SELECT to_regclass('sistema.schema_migrations')") == [(None,)]
        log = server_log(tenant_client)
        assert "[WARNING] [Schema] passo 1: tabela em uso; tenta de novo em tentativas de 200 ms até 10 s\n" in log, \
            log[-2000:]
        assert "adiada: passo 1 encontrou tabela em uso em " in log and "fica para um próximo login" in log, log[-2000:]
    finally:
        report.rollback()
        report.close()
    r = call(tenant_client, "schema.atualizar")
    assert (r["message"], r["data"]["schema"]["current_version"]) == (MSG_DONE, EXPECTED)


@pytest.mark.serial
def test_steady_short_reads_of_a_table_let_the_update_through(tenant_client):
    """Readers keep the table the first step alters busy with short reads, five of them in turn: the
    update gets its turn within its tries and completes at its first call, and no reader waits behind
    it for more than a moment."""
    t = tenant_client.tenant
    with Readers(t, "compras.entrada_itens", [0.05 + i * 0.01 for i in range(5)]) as readers:
        readers.wait_reads(10)
        r = call(tenant_client, "schema.atualizar")
        assert (r["status"], r["message"]) == ("success", MSG_DONE), r
        assert r["data"]["schema"]["current_version"] == EXPECTED
        readers.wait_reads(len(readers.waits) + 10)
    assert not readers.errors, readers.errors
    assert max(readers.waits) < READER_WAIT_S, sorted(readers.waits)[-5:]
    assert "adiada" not in server_log(tenant_client)


def test_two_stations_at_once_one_updates_one_is_told_to_wait(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant)
    clients = [srv.connect(timeout=60) for _ in range(2)]
    try:
        for c in clients:
            c.legacy_auth(fresh_tenant)
        # Hold the lock briefly so that both requests meet it, then let go.
        holder = velmar.pg_connect(dbname=fresh_tenant["db"])
        holder.autocommit = False
        with holder.cursor() as cur:
            cur.execute("SELECT pg_advisory_xact_lock(hashtext('velmar-schema:' || current_database()))")
        for c in clients:
            c.send({"command": "schema.atualizar", "data": {}, "token": c.token})
        replies = [c.recv(timeout=10) for c in clients]
        holder.rollback()
        holder.close()
        assert {r["code"] for r in replies} == {"SCHEMA_UPDATE_IN_PROGRESS"}
        r = call(clients[0], "schema.atualizar")
        assert r["message"] == MSG_DONE
    finally:
        for c in clients:
            c.close()


def test_failing_step_rolls_back_everything_of_the_call(tenant_client):
    """Recorded at 6, steps 7 and 8 run, step 9 fails: nothing of 7 to 9 remains."""
    t = tenant_client.tenant
    as_tenant(t, "CREATE TABLE sistema.schema_migrations (version INTEGER PRIMARY KEY, name VARCHAR(160) NOT NULL, "
             "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, duration_ms BIGINT NOT NULL DEFAULT 0, "
             "pralix_version VARCHAR(30) NOT NULL DEFAULT '')")
    query(t, "INSERT INTO sistema.schema_migrations (version, name) SELECT g, 'x' FROM generate_series(1, 6) g")
    # Recording step 9 fails, after its statements and steps 7 and 8 ran.
    as_tenant(t, """CREATE FUNCTION sistema.recusa_9() RETURNS trigger LANGUAGE plpgsql AS $$
                    BEGIN
                      IF NEW.version = 9 THEN RAISE EXCEPTION 'passo 9 recusado'; END IF;
                      RETURN NEW;
                    END $$""")
    as_tenant(t, "CREATE TRIGGER recusa_9 BEFORE INSERT ON sistema.schema_migrations "
                 "FOR EACH ROW EXECUTE FUNCTION sistema.recusa_9()")

    r = call(tenant_client, "schema.atualizar")
    assert (r["status"], r["code"]) == ("error", "SCHEMA_MIGRATION_FAILED")
    assert r["message"].startswith(MSG_FAILED + "passo 9 recusado")
    assert r["data"] == {"state": "FAILED", "tenant_isolated": True}
    assert query(t, "SELECT max(version) FROM sistema.schema_migrations") == [(6,)]
    assert query(t, "SELECT to_regclass('estoque.produto_fornecedores'), to_regclass('financeiro.tef_transacao'), "
                    "to_regclass('financeiro.tef_config')") == [(None, None, None)]

    r = call(tenant_client, "schema.status")
    assert r["data"] == {"schema": schema_state(t, 6, "OUTDATED")}


def test_partially_recorded_database_continues_from_its_version(make_server, migrated_tenant):
    """Losing the records of steps 10 onwards reruns exactly those, on objects that exist."""
    t = migrated_tenant
    before = query(t, "SELECT version, applied_at FROM sistema.schema_migrations WHERE version <= 9 ORDER BY 1")
    query(t, "DELETE FROM sistema.schema_migrations WHERE version >= 10")
    srv = make_server(for_tenant=t)
    with srv.connect(timeout=60) as c:
        c.legacy_auth(t)
        assert call(c, "schema.status")["data"]["schema"] == schema_state(t, 9, "OUTDATED")
        r = call(c, "schema.atualizar")
    assert (r["status"], r["message"]) == ("success", MSG_DONE)
    assert r["data"] == {"schema": schema_state(t, EXPECTED, "READY")}
    assert query(t, "SELECT version, applied_at FROM sistema.schema_migrations WHERE version <= 9 ORDER BY 1") \
        == before
    assert [v for v, _, _ in recorded(t)] == list(range(1, EXPECTED + 1))


def test_database_ahead_of_this_server(make_server, migrated_tenant):
    t = migrated_tenant
    query(t, "INSERT INTO sistema.schema_migrations (version, name) VALUES (%s, 'futuro')", (EXPECTED + 1,))
    srv = make_server(for_tenant=t)
    with srv.connect(timeout=60) as c:
        c.legacy_auth(t)
        assert call(c, "schema.status")["data"]["schema"] == schema_state(t, EXPECTED + 1, "READY")
        r = call(c, "schema.atualizar")
    assert r["data"]["schema"] == schema_state(t, EXPECTED + 1, "READY")
    assert query(t, "SELECT count(*) FROM sistema.schema_migrations") == [(EXPECTED + 1,)]


def test_unknown_command_and_missing_connection(make_server, fresh_tenant, pg):
    srv = make_server(for_tenant=fresh_tenant)
    with srv.connect() as c:
        c.legacy_auth(fresh_tenant)
        r = call(c, "schema.Apagar")
        assert (r["status"], r["message"]) == ("invalid_command", "Comando não reconhecido: schema.Apagar")
    # A session whose database is gone cannot borrow a connection.
    with srv.connect(timeout=30) as c:
        c.legacy_auth(fresh_tenant)
        velmar.drop_tenant(pg, fresh_tenant)
        r = call(c, "schema.status")
        assert (r["status"], r["code"], r["message"]) == (
            "error", "SCHEMA_CONNECTION_UNAVAILABLE", "Não foi possível acessar o banco deste cliente")


# ---------------------------------------------------------------- a tenant of an earlier release

# The database functions the server shares its rules with, as tenants built
# by earlier releases have them: the supplier numbering without the
# register's lock, the stored balance counting updates that move nothing.
OLDER_FUNCTIONS = {
    "geral.frndor_proximo_cod()": OLDER_SUPPLIER_TRIGGER,
    "estoque.mvprd_atualiza_saldo()": """CREATE OR REPLACE FUNCTION estoque.mvprd_atualiza_saldo()
RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP IN ('UPDATE', 'DELETE')
     AND OLD.codemp IS NOT NULL AND OLD.codprd IS NOT NULL AND OLD.codlcstq IS NOT NULL THEN
    INSERT INTO estoque.prdtosald AS s (idemp, codprdto, codlocstq, stqatual)
    VALUES (OLD.codemp, OLD.codprd, OLD.codlcstq, COALESCE(OLD.qtdesda, 0) - COALESCE(OLD.qtdent, 0))
    ON CONFLICT (idemp, codprdto, codlocstq)
    DO UPDATE SET stqatual = COALESCE(s.stqatual, 0) + EXCLUDED.stqatual;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE')
     AND NEW.codemp IS NOT NULL AND NEW.codprd IS NOT NULL AND NEW.codlcstq IS NOT NULL THEN
    INSERT INTO estoque.prdtosald AS s (idemp, codprdto, codlocstq, stqatual)
    VALUES (NEW.codemp, NEW.codprd, NEW.codlcstq, COALESCE(NEW.qtdent, 0) - COALESCE(NEW.qtdesda, 0))
    ON CONFLICT (idemp, codprdto, codlocstq)
    DO UPDATE SET stqatual = COALESCE(s.stqatual, 0) + EXCLUDED.stqatual;
  END IF;
  RETURN NULL;
END
$fn$""",
}


def function_texts(t):
    return {name: query(t, "SELECT pg_get_functiondef(%s::regprocedure)", (name,))[0][0] for name in OLDER_FUNCTIONS}


@pytest.mark.parametrize("trigger", ["kept", "missing"])
def test_older_tenant_gets_the_current_functions(make_server, migrated_tenant, fresh_tenant, trigger):
    """A tenant recorded at version 15 with the earlier texts of the functions
    the server relies on: the migration replaces each with the text this
    release builds tenants with, and the supplier trigger is there once
    (created when the tenant lacked it)."""
    t = migrated_tenant
    current = function_texts(fresh_tenant)
    for text in OLDER_FUNCTIONS.values():
        as_tenant(t, text)
    if trigger == "missing":
        as_tenant(t, "DROP TRIGGER frndor_proximo_cod ON geral.frndor")
    query(t, "DELETE FROM sistema.schema_migrations WHERE version > 15")
    assert function_texts(t) != current
    srv = make_server(for_tenant=t)
    with srv.connect(timeout=60) as c:
        c.legacy_auth(t)
        r = call(c, "schema.atualizar")
    assert (r["status"], r["message"]) == ("success", MSG_DONE), r
    assert function_texts(t) == current
    assert query(t, "SELECT tgname, pg_get_triggerdef(oid) FROM pg_trigger"
                    " WHERE tgrelid = 'geral.frndor'::regclass AND NOT tgisinternal") == [
        ("frndor_proximo_cod", "CREATE TRIGGER frndor_proximo_cod BEFORE INSERT ON geral.frndor FOR EACH ROW"
                               " EXECUTE FUNCTION geral.frndor_proximo_cod()")]


def test_logins_held_twice_are_reported_and_left_alone(tenant_client):
    """A tenant that already holds a login twice (in any letter case) migrates:
    those users stay as they are, the warning's list stays in the index's
    comment, and the index still refuses any new user of those logins."""
    t = tenant_client.tenant
    users = {}
    for name in ("Bob", "bob", "BOB", "Ana", "carla"):
        users[name] = query(t, 'INSERT INTO usuario."user" (login, senha, nome) VALUES (%s, %s, %s) RETURNING cod',
                            (name, "x", name))[0][0]
    before = query(t, 'SELECT cod, login FROM usuario."user" ORDER BY cod')
    r = call(tenant_client, "schema.atualizar")
    assert (r["status"], r["message"]) == ("success", MSG_DONE), r
    assert query(t, 'SELECT cod, login FROM usuario."user" ORDER BY cod') == before
    bobs = ", ".join(str(users[n]) for n in ("Bob", "bob", "BOB"))
    assert query(t, "SELECT obj_description('usuario.ux_user_login'::regclass)") == [
        (f"Logins repetidos antes deste índice, deixados como estão: bob (códigos {bobs})",)]
    for name in ("bOb", "ANA", "Carla"):
        with pytest.raises(psycopg2.errors.UniqueViolation):
            query(t, 'INSERT INTO usuario."user" (login, senha, nome) VALUES (%s, %s, %s)', (name, "x", name))
    query(t, 'INSERT INTO usuario."user" (login, senha, nome) VALUES (%s, %s, %s)', ("dora", "x", "Dora"))


def test_login_index_without_repeated_logins(migrated_tenant):
    (definition,), = query(migrated_tenant, "SELECT indexdef FROM pg_indexes WHERE indexname = 'ux_user_login'")
    assert "UNIQUE" in definition and "lower((login)" in definition and "WHERE" not in definition, definition
    assert query(migrated_tenant, "SELECT obj_description('usuario.ux_user_login'::regclass)") == [(None,)]


def test_correction_letters_held_twice_are_reported_and_left_alone(tenant_client):
    """A tenant that already holds one letter sequence of an NF-e twice
    migrates: the letters stay, the list stays in the index's comment, and no
    new letter takes that sequence or any held one."""
    t = tenant_client.tenant
    ids = [query(t, "INSERT INTO nfe.cce (idnfe, num_evento, status, xcorrecao) VALUES (%s, %s, '135', 'x')"
                    " RETURNING id", (nfe, seq))[0][0]
           for nfe, seq in ((7, 1), (7, 1), (7, 2), (8, 1))]
    before = query(t, "SELECT id, idnfe, num_evento FROM nfe.cce ORDER BY id")
    r = call(tenant_client, "schema.atualizar")
    assert (r["status"], r["message"]) == ("success", MSG_DONE), r
    assert query(t, "SELECT id, idnfe, num_evento FROM nfe.cce ORDER BY id") == before
    assert query(t, "SELECT obj_description('nfe.ux_cce_nfe_sequencia'::regclass)") == [
        (f"Sequências de CC-e repetidas antes deste índice, deixadas como estão: NF-e 7 sequência 1"
         f" (ids {ids[0]}, {ids[1]})",)]
    for nfe, seq in ((7, 1), (7, 2), (8, 1)):
        with pytest.raises(psycopg2.errors.UniqueViolation):
            query(t, "INSERT INTO nfe.cce (idnfe, num_evento, status) VALUES (%s, %s, '135')", (nfe, seq))
    query(t, "INSERT INTO nfe.cce (idnfe, num_evento, status) VALUES (7, 3, '135')")


def test_letter_index_without_repeated_sequences(migrated_tenant):
    (definition,), = query(migrated_tenant,
                           "SELECT indexdef FROM pg_indexes WHERE indexname = 'ux_cce_nfe_sequencia'")
    assert "UNIQUE" in definition and "WHERE" not in definition, definition


# ---------------------------------------------------------------- structure once added at first use


# What commands of earlier releases added the first time they ran, taken away:
# a tenant that never ran them (steps 23 to 28 bring it).
BEFORE_FIRST_USE = [
    "DROP TABLE nfe.nfe_os, nfe.historico_documento, nfe.inutilizacao, public.cfg_impressora,"
    " integracao.portal_acesso, integracao.portal_config",
    "ALTER TABLE nfe.nfe DROP COLUMN idos, DROP COLUMN origem_xml, DROP COLUMN dt_recuperacao,"
    " ALTER COLUMN natop TYPE varchar(30)",
    "ALTER TABLE nfe.documento_fiscal_fila DROP COLUMN duracao_s",
    "ALTER TABLE public.empresa DROP COLUMN serie, DROP COLUMN nfe_serie, DROP COLUMN chavepix,"
    " DROP COLUMN dtavld_cert, DROP COLUMN brevano_ai_key, DROP COLUMN brevano_ai_model",
    "ALTER TABLE vendas.parametros DROP COLUMN cfg_financeiro, DROP COLUMN veiculo_provider,"
    " DROP COLUMN veiculo_api_key, DROP COLUMN veiculo_api_email",
]

# The shape of every table and column those steps make.
FIRST_USE_SHAPE = """
    SELECT c.table_schema, c.table_name, c.column_name, c.ordinal_position > 0, c.data_type,
           c.character_maximum_length, c.numeric_precision, c.numeric_scale, c.is_nullable, c.column_default
      FROM information_schema.columns c
     WHERE (c.table_schema, c.table_name) IN (('nfe', 'nfe_os'), ('nfe', 'historico_documento'),
               ('nfe', 'inutilizacao'), ('public', 'cfg_impressora'), ('integracao', 'portal_config'),
               ('integracao', 'portal_acesso'))
        OR (c.table_schema, c.table_name, c.column_name) IN (('nfe', 'nfe', 'idos'), ('nfe', 'nfe', 'origem_xml'),
               ('nfe', 'nfe', 'dt_recuperacao'), ('nfe', 'nfe', 'natop'), ('nfe', 'documento_fiscal_fila', 'duracao_s'))
        OR (c.table_schema, c.table_name) = ('public', 'empresa') AND c.column_name IN ('serie', 'nfe_serie',
               'chavepix', 'dtavld_cert', 'cert_base64', 'tipocert', 'csc', 'idcsc', 'brevano_ai_key', 'brevano_ai_model')
        OR (c.table_schema, c.table_name) = ('vendas', 'parametros') AND c.column_name IN ('cfg_financeiro',
               'veiculo_provider', 'veiculo_api_key', 'veiculo_api_email')
     ORDER BY 1, 2, 3"""
FIRST_USE_INDEXES = """
    SELECT indexname, indexdef FROM pg_indexes
     WHERE indexname IN ('ix_nfe_os_origem', 'uq_nfe_os_ativa', 'nfe_os_pkey', 'portal_config_slug_uk',
                         'portal_acesso_cliente_uk', 'portal_acesso_usuario_uk', 'cfg_impressora_pkey')
     ORDER BY 1"""

# Read before the migration: each is answered as an error, never by changing a table.
INUTILIZAR = {"num_inicial": 51, "serie": 1, "motivo": "Falha do sistema ao numerar"}
BEFORE_MIGRATION = [
    ("empresa.listar", {}, "Erro ao listar empresas: "),
    ("empresa.nfe_config_buscar", {}, None),
    ("impressora.config_buscar", {}, None),
    ("portal.configuracao_obter", {}, "Erro no Lupiva: "),
    ("nfecns.monitorfila", {}, "Erro no monitor de fila: "),
    ("nfe.inutilizar", INUTILIZAR, "Registro de inutilização indisponível. Inutilização não enviada; atualize o banco"
                                   " deste cliente (schema.atualizar)."),
]


def ddl_seen(t):
    """Every DDL statement sent to the database from now on, also one that finds nothing to do."""
    query(t, "CREATE TABLE public.ddl_vistas (tag text)")
    query(t, "GRANT ALL ON public.ddl_vistas TO PUBLIC")
    query(t, "CREATE FUNCTION public.contar_ddl() RETURNS event_trigger LANGUAGE plpgsql AS "
             "$$ BEGIN INSERT INTO public.ddl_vistas (tag) VALUES (tg_tag); END $$")
    query(t, "CREATE EVENT TRIGGER contar_ddl ON ddl_command_start EXECUTE FUNCTION public.contar_ddl()")


def test_structure_of_first_use_only_from_the_migration(make_server, fresh_tenant, pg, tenant_template):
    """A tenant without what commands once added at first use: the commands
    answer an error (a voiding is not sent) and send no DDL; the migration
    then makes every table, column and index in the shape the tenant files
    give a new tenant, and the commands work."""
    t = fresh_tenant
    srv = make_server(for_tenant=t)
    c = velmar.sign_in(srv, t)
    for sql in BEFORE_FIRST_USE:
        query(t, sql)
    ddl_seen(t)
    try:
        for command, data, prefix in BEFORE_MIGRATION:
            r = velmar.call(c, command, data)
            assert r["status"] == "error", (command, r)
            if prefix:
                assert r["message"].startswith(prefix), (command, r)
        assert velmar.call(c, "parametros.obter")["status"] == "success"
        assert velmar.call(c, "parametros.salvar", {"cfg_financeiro": "{}"})["status"] == "error"
        assert query(t, "SELECT tag FROM public.ddl_vistas") == []
    finally:
        query(t, "DROP EVENT TRIGGER contar_ddl")
    assert query(t, FIRST_USE_SHAPE) != []

    assert migrate(srv, t)["status"] == "success"
    new = velmar.clone_tenant(pg, tenant_template)
    try:
        assert query(t, FIRST_USE_SHAPE) == query(new, FIRST_USE_SHAPE)
        indexes = query(t, FIRST_USE_INDEXES)
        assert indexes == query(new, FIRST_USE_INDEXES) and len(indexes) == 7
    finally:
        velmar.drop_tenant(pg, new)

    c.close()
    c = velmar.sign_in(srv, t)
    try:
        for command, data, _ in BEFORE_MIGRATION[:-1]:
            assert velmar.call(c, command, data)["status"] == "success", command
        assert velmar.call(c, "parametros.salvar", {"cfg_financeiro": "{}"})["status"] == "success"
    finally:
        c.close()


def test_drafts_of_one_service_order_held_twice_are_reported_and_left_alone(tenant_client):
    """Editable drafts of the same first service order made before the unique
    index: the index leaves every copy but the first out and names them."""
    t = tenant_client.tenant
    query(t, "DROP INDEX nfe.uq_nfe_os_ativa")
    ids = [r[0] for r in query(t, "INSERT INTO nfe.nfe (idemp, idos, situacao) VALUES (1, 7, 'Em Digitação'),"
                                  " (1, 7, 'Em Edição'), (1, 7, 'Em Edição'), (1, 8, 'Em Digitação'),"
                                  " (2, 7, 'Em Digitação') RETURNING id")]
    r = call(tenant_client, "schema.atualizar")
    assert (r["status"], r["message"]) == ("success", MSG_DONE), r
    (definition, comment), = query(t, "SELECT indexdef, obj_description('nfe.uq_nfe_os_ativa'::regclass)"
                                      " FROM pg_indexes WHERE indexname = 'uq_nfe_os_ativa'")
    assert f"ALL ('{{{ids[1]},{ids[2]}}}'" in definition, definition
    assert comment == ("Rascunhos repetidos da mesma OS antes deste índice, deixados como estão:"
                       f" empresa 1 OS 7 (ids {ids[0]}, {ids[1]}, {ids[2]})")
    with pytest.raises(psycopg2.errors.UniqueViolation):
        query(t, "INSERT INTO nfe.nfe (idemp, idos, situacao) VALUES (1, 7, 'Em Edição')")
    with pytest.raises(psycopg2.errors.UniqueViolation):
        query(t, "INSERT INTO nfe.nfe (idemp, idos, situacao) VALUES (1, 8, 'Em Edição')")


# ---------------------------------------------------------------- objects


EXPECTED_TABLES = [
    "nfe.distribuicao_dfe", "fiscal.config_tributaria_mensal", "fiscal.config_tributaria_mensal_historico",
    "geral.agenda_eventos", "integracao.documento_financeiro", "integracao.documento_financeiro_evento",
    "integracao.documento_financeiro_regra", "estoque.produto_fornecedores", "financeiro.tef_transacao",
    "financeiro.tef_config", "mdfe.efrete_config", "mdfe.ciot_dados", "mdfe.efrete_operacao",
    "suporte.notificacao", "suporte.notificacao_acesso", "financeiro.cobranca_bancaria",
    "financeiro.cobranca_remessa", "financeiro.cobranca_remessa_item", "financeiro.cobranca_ocorrencia",
    "cte.cte", "cte.cte_documento", "cte.cte_veiculo", "cte.cte_condutor", "cte.cte_componente_valor",
    "cte.cte_seguro", "nfe.transmissao_vez", "nfe.faixa_em_inutilizacao",
]

EXPECTED_INDEXES = [
    "idx_dist_dfe_empresa", "idx_config_tributaria_vigencia", "idx_config_tributaria_hist",
    "idx_agenda_codemp_inicio", "ux_tef_idempotency", "ux_tef_transaction_id", "idx_tef_codemp_status",
    "notificacao_empresa_data", "idx_cobranca_status", "idx_cobranca_conta", "idx_cobranca_ocorrencia",
    "idx_tb002_empresa_ativo_nome", "idx_cte_idemp_emissao", "idx_cte_chave", "idx_cte_documento_id_cte",
    "idx_cte_veiculo_id_cte", "idx_cte_condutor_id_cte", "idx_cte_componente_id_cte", "idx_cte_seguro_id_cte",
    "ux_cce_nfe_sequencia",
]

EXPECTED_CONSTRAINTS = [
    "uq_config_tributaria_competencia", "ck_config_tributaria_competencia", "ck_config_tributaria_validade",
    "uq_agenda_origem_chave", "uq_produto_fornecedores_frn_cod", "fk_prdfrn_produto", "fk_prdfrn_frndor",
    "uq_cobranca_titulo", "ck_cobranca_valor", "uq_cobranca_remessa_numero",
]

# (table, column) -> (type, not null, default) for a sample of every step.
EXPECTED_COLUMNS = {
    ("compras.entrada_itens", "orig_cfop"): ("character varying(4)", True, "''::character varying"),
    ("compras.entrada_itens", "cfop_entrada"): ("character varying(4)", True, "''::character varying"),
    ("nfe.distribuicao_dfe", "ultnsu"): ("character varying(20)", True, "'0'::character varying"),
    ("fiscal.config_tributaria_mensal", "regime_retencao"): ("character varying(30)", True,
                                                             "'NAO_RETER'::character varying"),
    ("fiscal.config_tributaria_mensal_historico", "regime_retencao"): ("character varying(30)", True, None),
    ("geral.agenda_eventos", "prioridade"): ("smallint", True, "2"),
    ("integracao.documento_financeiro", "extraido"): ("jsonb", True, "'{}'::jsonb"),
    ("estoque.produto_fornecedores", "fator"): ("numeric(14,6)", True, "1"),
    ("estoque.produto_fornecedores", "codemp_produto"): ("integer", True, None),
    ("financeiro.tef_transacao", "valor"): ("numeric(18,2)", True, None),
    ("financeiro.tef_config", "fenzor_url"): ("character varying(255)", True,
                                              "'http://127.0.0.1:8002'::character varying"),
    ("mdfe.efrete_config", "provider"): ("character varying(10)", True, "'acbr'::character varying"),
    ("suporte.notificacao", "id"): ("character varying(36)", True, None),
    ("financeiro.cobranca_bancaria", "data_emissao"): ("date", True, "CURRENT_DATE"),
    ("financeiro.cobranca_bancaria", "consultado_em"): ("timestamp without time zone", False, None),
    ("financeiro.tb002", "cobranca_modalidade"): ("character varying(20)", True,
                                                  "'CNAB_MANUAL'::character varying"),
    ("public.empresa", "brevano_ai_proativo"): ("boolean", True, "true"),
    ("cte.cte", "emitente_nome_fantasia"): ("character varying(60)", True, "''::character varying"),
    ("cte.cte_veiculo", "tipo"): ("character varying(2)", True, "'01'::character varying"),
    ("nfe.nfeprod", "idprod"): ("integer", False, None),
    ("financeiro.tef_transacao", "referencia"): ("text", False, None),
    ("financeiro.tef_transacao", "dtaprazo"): ("timestamp with time zone", False, None),
    ("financeiro.tef_transacao", "dtainicio"): ("timestamp with time zone", True, "CURRENT_TIMESTAMP"),
    ("cte.cte", "transmissao_desde"): ("timestamp with time zone", False, None),
    ("mdfe.mdfe", "transmissao_dono"): ("text", False, None),
    ("nfse.nfse", "rps_enviado"): ("text", False, None),
    ("nfe.nfe", "xml_assinado"): ("text", False, None),
    ("nfe.cce", "correcoes_enviadas"): ("text[]", False, None),
    ("cte.cte", "enviar_email"): ("integer", True, "0"),
    ("cte.cte_seguro", "seguradora_cnpj"): ("character varying(14)", True, "''::character varying"),
}


def test_migrated_database_holds_the_objects(migrated_tenant):
    t = migrated_tenant
    for name in EXPECTED_TABLES:
        assert query(t, "SELECT to_regclass(%s) IS NOT NULL", (name,)) == [(True,)], name
    indexes = {r[0] for r in query(t, "SELECT indexname FROM pg_indexes")}
    assert set(EXPECTED_INDEXES) <= indexes
    constraints = {r[0] for r in query(t, "SELECT conname FROM pg_constraint")}
    assert set(EXPECTED_CONSTRAINTS) <= constraints
    for (table, column), expected in EXPECTED_COLUMNS.items():
        row = query(t, """
            SELECT format_type(a.atttypid, a.atttypmod), a.attnotnull, pg_get_expr(d.adbin, d.adrelid)
              FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
             WHERE a.attrelid = %s::regclass AND a.attname = %s AND NOT a.attisdropped""", (table, column))
        assert row == [expected], (table, column)
    # The supplier link now points at the product of its owning company.
    fk = query(t, "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'fk_prdfrn_produto'")
    assert fk == [("FOREIGN KEY (codemp_produto, codprd) REFERENCES estoque.prdto(codemp, cod) ON DELETE CASCADE",)]
    # The five functions, with their volatility.
    funcs = query(t, """
        SELECT n.nspname || '.' || p.proname, p.provolatile FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
         WHERE (n.nspname, p.proname) IN (('integracao','doc_cnpj_valido'), ('integracao','doc_permissao'),
               ('integracao','doc_processar'), ('estoque','resolve_empresa_produto_fornecedor'),
               ('estoque','bxestnfe')) ORDER BY 1""")
    assert funcs == [("estoque.bxestnfe", "v"), ("estoque.resolve_empresa_produto_fornecedor", "v"),
                     ("integracao.doc_cnpj_valido", "i"), ("integracao.doc_permissao", "s"),
                     ("integracao.doc_processar", "v")]
    assert query(t, "SELECT pg_get_function_identity_arguments('estoque.bxestnfe'::regproc), "
                    "pg_get_function_result('estoque.bxestnfe'::regproc)") == [("idnfev integer", "character varying")]
    assert query(t, "SELECT tgname FROM pg_trigger WHERE tgrelid = 'estoque.produto_fornecedores'::regclass "
                    "AND NOT tgisinternal") == [("resolve_empresa_produto_fornecedor",)]
    # CT-e: 4 parties of 12 columns and the issuer's 13, in place, in order; the
    # transmission mark's 2 (step 19) last.
    cols = [r[0] for r in query(t, "SELECT attname FROM pg_attribute WHERE attrelid = 'cte.cte'::regclass "
                                   "AND attnum > 0 AND NOT attisdropped ORDER BY attnum")]
    assert len(cols) == 43 + 4 * 12 + 13 + 14 + 2
    assert cols[-2:] == ["transmissao_desde", "transmissao_dono"]
    i = cols.index("cst_cofins_descricao") + 1
    assert cols[i:i + 3] == ["remetente_cpf_cnpj", "remetente_razao_social", "remetente_ie"]
    assert cols[i + 48:i + 51] == ["emitente_cnpj", "emitente_razao_social", "emitente_nome_fantasia"]
    assert cols[i + 61] == "versao"
    # Step 3 added the two entry CFOPs for company 1.
    assert query(t, "SELECT codemp, codop, nome FROM tributacao.cfop WHERE codop IN (1915, 2915) ORDER BY codop") == [
        (1, 1915, "1915 - ENTRADA P/ CONSERTO DENTRO DO ESTADO"),
        (1, 2915, "2915 - ENTRADA P/ CONSERTO FORA DO ESTADO")]


@pytest.mark.parametrize("sql", [
    "INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss, "
    "validade_inicial, validade_final) VALUES (1, '2024-05-02', 1, 1, '2024-05-01', '2024-05-31')",
    "INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss, "
    "validade_inicial, validade_final) VALUES (1, '2024-05-01', 1, 1, '2024-05-31', '2024-05-01')",
    "INSERT INTO mdfe.efrete_config (idemp, provider) VALUES (1, 'outro')",
    "INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, data_vencimento, valor) "
    "VALUES (1, 1, 1, '2024-01-01', 0)",
], ids=["month_not_first_day", "validity_reversed", "unknown_provider", "zero_value"])
def test_constraints_refuse_bad_rows(migrated_tenant, sql):
    with pytest.raises(psycopg2.errors.CheckViolation):
        query(migrated_tenant, sql)


def test_cte_delete_cascades_and_billing_is_one_per_title(migrated_tenant):
    t = migrated_tenant
    (cte_id,), = query(t, "INSERT INTO cte.cte (idemp) VALUES (1) RETURNING id")
    for table in ("cte_documento", "cte_veiculo", "cte_condutor", "cte_componente_valor", "cte_seguro"):
        query(t, f"INSERT INTO cte.{table} (id_cte) VALUES (%s)", (cte_id,))
    query(t, "DELETE FROM cte.cte WHERE id = %s", (cte_id,))
    for table in ("cte_documento", "cte_veiculo", "cte_condutor", "cte_componente_valor", "cte_seguro"):
        assert query(t, f"SELECT count(*) FROM cte.{table}") == [(0,)]
    ins = ("INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, data_vencimento, valor) "
           "VALUES (1, 7, 1, '2024-01-01', 10)")
    query(t, ins)
    with pytest.raises(psycopg2.errors.UniqueViolation):
        query(t, ins)


# ---------------------------------------------------------------- functions


@pytest.mark.parametrize("cnpj,valid", [(None, False)] + cnpj_casos())
def test_doc_cnpj_valido(migrated_tenant, cnpj, valid):
    """The server's CNPJ rule: the function takes the CNPJ without its mask,
    as its callers strip it, and refuses the mask itself."""
    bare = None if cnpj is None else "".join(ch for ch in cnpj if ch not in "./- \t")
    assert query(migrated_tenant, "SELECT integracao.doc_cnpj_valido(%s), integracao.doc_cnpj_valido(%s)",
                 (bare, cnpj)) == [(valid, valid and bare == cnpj)]


def add_user(t, cod, login, status=True, **flags):
    cols = ["cod", "login", "status"] + list(flags)
    vals = [cod, login, status] + list(flags.values())
    query(t, f"INSERT INTO usuario.\"user\" ({', '.join(cols)}) VALUES ({', '.join(['%s'] * len(vals))})", vals)


def add_right(t, user, module, **rights):
    cols = ["cod_user", "nome_modulo"] + list(rights)
    vals = [user, module] + list(rights.values())
    query(t, f"INSERT INTO usuario.funcao ({', '.join(cols)}) VALUES ({', '.join(['%s'] * len(vals))})", vals)


def test_doc_permissao(migrated_tenant):
    t = migrated_tenant
    add_user(t, 9001, " Admin ")
    add_user(t, 9002, "suporte", status=False)  # one user per login: the demo's "admin" is taken
    add_user(t, 9003, "leitor", md_financeiro=True)
    add_user(t, 9004, "operador", md_financeiro=True, md_compras=True)
    add_right(t, 9004, " fin_pagar ", salvar=True)              # the area's own row
    add_right(t, 9004, "FINANCEIRO", salvar=False, consulta=True)  # the parent's row
    add_right(t, 9004, "compras", novo=True)
    cases = [
        (9001, "QUALQUER", "deleta", True),        # super-user, login trimmed and lower-cased
        (9002, "FIN_PAGAR", "consulta", False),    # inactive, even as a super-user
        (9999, "FIN_PAGAR", "consulta", False),    # no such user
        (9003, "FIN_PAGAR", "consulta", True),     # enabled module grants reading
        (9003, "FIN_PAGAR", "salvar", False),      # ... never writing
        (9003, "CMP_PEDIDO", "consulta", False),   # parent compras, md_compras not set
        (9004, "FIN_PAGAR", "salvar", True),       # own row decides
        (9004, "FIN_PAGAR", "novo", False),        # NULL right is false
        (9004, "FIN_EXTRATO", "salvar", False),    # parent row financeiro decides
        (9004, "FIN_EXTRATO", "consulta", True),
        (9004, "CMP_FORNECEDORES", "novo", True),  # parent row compras
        (9004, "CFG_X", "consulta", False),        # parent config: no row, no md_config
        (9004, "FIN_PAGAR", "coluna_inexistente", False),
    ]
    got = [(u, p, a, query(t, "SELECT integracao.doc_permissao(%s, %s, %s)", (u, p, a))[0][0]) for u, p, a, _ in cases]
    assert got == cases


def test_supplier_link_trigger_resolves_the_owning_company(migrated_tenant):
    t = migrated_tenant
    query(t, "INSERT INTO geral.frndor (codemp, cod, nome) VALUES (1, 9101, 'Fornecedor')")
    query(t, "INSERT INTO estoque.prdto (codemp, cod, nome, multemp) VALUES "
             "(1, 9201, 'Proprio', 'F'), (2, 9202, 'Compartilhado', 'T'), (2, 9203, 'Fechado', 'F'), "
             "(2, 9204, 'Duplo', 'T'), (3, 9204, 'Duplo', 'T')")
    ins = ("INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, %s, 9101, %s) "
           "RETURNING codemp_produto")
    assert query(t, ins, (9201, "A")) == [(1,)]
    assert query(t, ins, (9202, "B")) == [(2,)]
    with pytest.raises(psycopg2.errors.RaiseException) as e:
        query(t, ins, (9203, "C"))
    assert e.value.diag.message_primary == (
        "Produto 9203 nao disponivel na empresa 1. Se pertence a outra empresa, habilite Multiempresa "
        "(multemp = T) no cadastro do produto.")
    with pytest.raises(psycopg2.errors.RaiseException) as e:
        query(t, ins, (9204, "D"))
    assert e.value.diag.message_primary == "Produto 9204 indisponivel ou ambiguo para empresa 1"
    # An update passes the trigger too.
    assert query(t, "UPDATE estoque.produto_fornecedores SET codprd = 9202 WHERE cod_frn = 'A' "
                    "RETURNING codemp_produto") == [(2,)]


def add_document(t, status="NOVO", extraido="{}", resultado="{}", emp=1):
    return query(t, "INSERT INTO integracao.documento_financeiro (idemp, usuario_id, nome, mime, arquivo, hash, status, "
                    "extraido, resultado) VALUES (%s, 1, 'doc.pdf', 'application/pdf', 'x', md5(random()::text), %s, "
                    "%s, %s) RETURNING id", (emp, status, extraido, resultado))[0][0]


def processar(t, doc, usr=1, emp=1, manual=False, escolhas=None, cadastro=None):
    return query(t, "SELECT integracao.doc_processar(%s, %s, %s, %s, %s, %s)",
                 (emp, usr, doc, manual, escolhas, cadastro))[0][0]


def test_doc_processar_refusals_that_raise(migrated_tenant):
    t = migrated_tenant
    add_user(t, 9301, "sem_direito")
    doc = add_document(t)
    cases = [
        (dict(usr=9301, doc=doc), "Sem permissão para lançar contas a pagar"),
        (dict(doc=doc, emp=2), "Documento não encontrado nesta empresa"),
        (dict(doc=add_document(t, status="IGNORADO")), "Documento ignorado"),
    ]
    for kwargs, message in cases:
        with pytest.raises(psycopg2.errors.RaiseException) as e:
            processar(t, kwargs.pop("doc"), **kwargs)
        assert e.value.diag.message_primary == message
    assert query(t, "SELECT status FROM integracao.documento_financeiro WHERE id = %s", (doc,)) == [("NOVO",)]


def test_doc_processar_returns_a_processed_result_unchanged(migrated_tenant):
    t = migrated_tenant
    doc = add_document(t, status="PROCESSADO", resultado='{"status": "PROCESSADO", "titulo_id": 5}')
    assert processar(t, doc) == {"status": "PROCESSADO", "titulo_id": 5}
    assert query(t, "SELECT count(*) FROM integracao.documento_financeiro_evento") == [(0,)]


BILL = {
    "tipo": "PAGAR", "quantidade_documentos": 1, "confianca": 0.99, "alertas": [],
    "fornecedor_cnpj": "11.222.333/0001-81", "pagador_cnpj": "", "moeda": "BRL", "valor": "150.00",
    "situacao_pagamento": "ABERTO", "emissao": "2024-03-10", "vencimento": "2024-03-01", "numero": "NF 77",
}


def test_doc_processar_check_failures_leave_the_document_pending(migrated_tenant):
    import json
    t = migrated_tenant
    (conta,), = query(t, "INSERT INTO financeiro.tb002 (idemp, nome) VALUES (1, 'Caixa') RETURNING id")
    (hist,), = query(t, "INSERT INTO contabilidade.histpad (nome, tipo, financeiro) VALUES ('Despesa', 'D', true) "
                        "RETURNING cod")
    (forma,), = query(t, "INSERT INTO financeiro.tb003 (nome) VALUES ('Boleto') RETURNING id")
    escolhas = json.dumps({"idhistp": hist, "idcnt": conta, "idforma": forma})
    cases = [
        ({**BILL, "tipo": None}, "Documento não identificado como conta a pagar ou comprovante"),
        ({**BILL, "quantidade_documentos": 2}, "Separe cada obrigação ou parcela em um arquivo"),
        ({**BILL, "fornecedor_cnpj": "11.222.333/0001-82"}, "CNPJ do fornecedor ausente ou inválido"),
        ({**BILL, "valor": "150,00"}, "Confira moeda e valor (BRL com duas casas decimais)"),
        ({**BILL, "valor": "0.00"}, "Valor deve ser maior que zero"),
        (BILL, "Datas de emissão/vencimento inconsistentes"),
        ({**BILL, "vencimento": "2024-03-20", "numero": " "}, "Informe o número do título ou código de barras para "
                                                               "impedir duplicidade"),
    ]
    for extraido, motivo in cases:
        doc = add_document(t, extraido=json.dumps(extraido))
        assert processar(t, doc, manual=True, escolhas=escolhas) == {"status": "PENDENTE", "motivo": motivo}
        assert query(t, "SELECT status, motivo FROM integracao.documento_financeiro WHERE id = %s", (doc,)) \
            == [("PENDENTE", motivo)]
        assert query(t, "SELECT acao, dados FROM integracao.documento_financeiro_evento WHERE documento_id = %s",
                     (doc,)) == [("REVISAO_NECESSARIA", {"motivo": motivo})]
    # Without a review, low confidence is refused before anything else is read.
    doc = add_document(t, extraido=json.dumps({**BILL, "confianca": 0.5}))
    assert processar(t, doc)["motivo"] == "Confira os campos: a leitura indicou dúvida ou baixa confiança"
    # Without choices, nothing can be posted.
    doc = add_document(t, extraido=json.dumps({**BILL, "vencimento": "2024-03-20"}))
    assert processar(t, doc, manual=True) == {
        "status": "PENDENTE", "motivo": "Defina histórico padrão, conta e forma de pagamento para este fornecedor"}


def test_bxestnfe_posts_only_items_with_a_product(migrated_tenant):
    t = migrated_tenant
    query(t, "CREATE TABLE estoque.saidas_registradas (args text)")
    query(t, """CREATE OR REPLACE FUNCTION estoque.antrsaidmov(
                  p_codemp integer, p_codprd integer, p_codlocstq integer, p_tipo integer, p_qtde numeric,
                  p_es varchar, p_codentsda integer, p_codvnd integer, p_hist varchar, p_codos integer,
                  p_codinv integer, p_idnfe integer, p_lote varchar)
                RETURNS varchar LANGUAGE plpgsql AS $$
                BEGIN
                  INSERT INTO estoque.saidas_registradas VALUES (concat_ws('|', p_codemp, p_codprd, p_codlocstq,
                    p_tipo, p_qtde, p_es, p_codentsda, p_codvnd, p_hist, p_codos, p_codinv, p_idnfe, p_lote));
                  RETURN 'ignorado';
                END $$""")
    (sem,), = query(t, "INSERT INTO nfe.nfe (idemp, bxestoque) VALUES (1, 'N') RETURNING id")
    query(t, "INSERT INTO nfe.nfeprod (idnfe, idprod, qtda) VALUES (%s, NULL, 2), (%s, NULL, 3)", (sem, sem))
    assert query(t, "SELECT estoque.bxestnfe(%s)", (sem,)) == [("",)]
    assert query(t, "SELECT bxestoque FROM nfe.nfe WHERE id = %s", (sem,)) == [("S",)]
    assert query(t, "SELECT count(*) FROM estoque.saidas_registradas") == [(0,)]

    (com,), = query(t, "INSERT INTO nfe.nfe (idemp, bxestoque) VALUES (2, 'N') RETURNING id")
    query(t, "INSERT INTO nfe.nfeprod (idnfe, idprod, qtda) VALUES (%s, 55, 4.5), (%s, NULL, 1)", (com, com))
    assert query(t, "SELECT estoque.bxestnfe(%s)", (com,)) == [("",)]
    assert query(t, "SELECT args FROM estoque.saidas_registradas") == [
        (f"2|55|1|4.5000|S|LANCAMENTO GERADO NA NFe|{com}",)]
    assert query(t, "SELECT bxestoque FROM nfe.nfe WHERE id = %s", (com,)) == [("S",)]

    with pytest.raises(psycopg2.errors.RaiseException) as e:
        query(t, "SELECT estoque.bxestnfe(987654)")
    assert e.value.diag.message_primary == "NFe nao localizado"
