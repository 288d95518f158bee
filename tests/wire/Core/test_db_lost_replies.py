"""Replies lost between the server and PostgreSQL. A proxy (pg_fault_proxy)
sits on the server's [Database] port and drops the reply to a chosen
statement after PostgreSQL ran it, or cuts the connection before it goes
out; effects are read back from PostgreSQL directly.

- A write is never run twice: a lost COMMIT reply is settled by the
  transaction's id (committed: success; aborted: "banco de dados
  indisponível — tente novamente"; unreadable: "Resultado incerto: consulte
  antes de repetir a operação"), in a transaction scope and for a single
  write outside one alike; no reply carries the driver's text.
- A sales order's item, totals and reservations, and a portal order as a
  whole, are written together or not at all."""

import re
import threading

import pytest

import velmar
from pg_fault_proxy import INCERTO, LOST_COMMITS, PERDIDA, fault_free, station_behind_proxy
from velmar import call, expect

PEDIDO = "Não foi possível criar o pedido: "


def db(env, statement, *args):
    return velmar.sql(env.tenant, statement, args)


@pytest.fixture(scope="module")
def env(pg, server_binary, migrated_template):
    with station_behind_proxy(pg, server_binary, migrated_template) as c:
        cadastro(c)
        yield c
        c.portal.close()


def cadastro(c):
    db(c, "INSERT INTO estoque.und (cod, nome) VALUES (9601, 'UN')")
    db(c, "INSERT INTO estoque.prdto (cod, codemp, multemp, staprod, nome, codund, vlrvnd) VALUES"
          " (9601, 1, 'F', true, 'Parafuso', 9601, 2), (9602, 1, 'F', true, 'Porca', 9601, 1)")
    db(c, "INSERT INTO financeiro.przpgto (cod, nome, qtdeprc, qtdedias, qtdedp) VALUES"
          " (9601, 'À vista', 1, 30, 0), (9602, '30/60', 2, 30, 30)")
    db(c, "INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc, cpf, idtbprc, codprzpgto, idtipdoc)"
          " VALUES (9601, 1, 'Mercado Azul', 'J', '44.555.666/0001-99', '', 0, 0, 0)")
    db(c, "INSERT INTO vendas.parametros (idemp, idtipvnd, idfrmpgto, codprzpgto, idtipdoc) VALUES (1, 1, 1, 9602, 1)"
          " ON CONFLICT (idemp) DO UPDATE SET idtipvnd = 1, idfrmpgto = 1, codprzpgto = 9602, idtipdoc = 1")
    r = call(c, "portal.configuracao_salvar", slug="falhas", nome_exibicao="Loja", ativo=True, codfun_padrao=7)
    assert r["status"] == "success", r
    r = call(c, "portal.acesso_salvar", codcli=9601, senha="segredo-9601")
    assert r["status"] == "success", r
    # The customer's orders come through the portal session it signs in to.
    c.portal = c.server.connect()
    c.portal.legacy_auth(c.tenant)
    r = call(c.portal, "portal.autenticar", slug="falhas", usuario="44555666000199", senha="segredo-9601")
    assert r["status"] == "success", r
    c.portal.token = r["data"]["token"]


@pytest.fixture
def c(env):
    """The environment with no fault armed, and the server answering again."""
    yield from fault_free(env, "pedido.tipovenda_listar")


def novo_pedido(c, itens=()):
    r = call(c, "pedido.novo")
    expect(r, "success", "Pedido criado com sucesso")
    codvnd = r["data"]["codvnd"]
    for codprod, qtde in itens:
        expect(call(c, "pedido.item_inserir", codvnd=codvnd, codprod=codprod, qtde=qtde, vlrunit=10),
               "success", "Item adicionado com sucesso")
    return codvnd


def estado(c, codvnd):
    """Items, totals and reservations of an order, as PostgreSQL has them."""
    return {
        "itens": db(c, "SELECT codprod, qtde::float FROM vendas.vnditns WHERE codvnd = %s ORDER BY cod", codvnd),
        "totais": db(c, "SELECT stavnd, vlrtotbrt::float FROM vendas.vnd WHERE cod = %s", codvnd),
        "reservas": db(c, "SELECT codprd, quantidade::float, status FROM estoque.reserva_pedido"
                          " WHERE idemp = 1 AND idpedido = %s ORDER BY codprd", codvnd),
    }


# --- lost COMMIT replies are settled, never replayed -----------------------------------

@pytest.mark.parametrize("caso, falha, mensagem, gravado", LOST_COMMITS, ids=[d[0] for d in LOST_COMMITS])
def test_lost_commit_of_a_scope_is_settled(c, caso, falha, mensagem, gravado):
    """"pedido.item_inserir" writes item, totals and reservations in one scope."""
    codvnd = novo_pedido(c)
    c.proxy.drop_reply("^COMMIT$", after=r"INSERT INTO vendas\.vnditns", **falha)
    r = call(c, "pedido.item_inserir", codvnd=codvnd, codprod=9601, qtde=3, vlrunit=10, timeout=20)
    assert c.proxy.fired == 1
    if mensagem is None:
        expect(r, "success", "Item adicionado com sucesso")
    else:
        expect(r, "error", "Erro ao adicionar item: " + mensagem)
    if gravado:
        assert estado(c, codvnd) == {"itens": [(9601, 3.0)], "totais": [("A", 30.0)],
                                     "reservas": [(9601, 3.0, "ATIVA")]}
    else:
        assert estado(c, codvnd) == {"itens": [], "totais": [("A", 0.0)], "reservas": []}


@pytest.mark.parametrize("caso, falha, mensagem, gravado", LOST_COMMITS, ids=[d[0] for d in LOST_COMMITS])
def test_lost_commit_of_a_single_write_is_settled(c, caso, falha, mensagem, gravado):
    """"pedido.parcela_inserir" is one INSERT outside any scope."""
    codvnd = novo_pedido(c)
    c.proxy.drop_reply("^COMMIT$", after=r"INSERT INTO vendas\.extrcxfrmpgto", **falha)
    r = call(c, "pedido.parcela_inserir", codvnd=codvnd, codfrmpgto=1, vlrtot=12.5, ndoc="P1", timeout=20)
    if mensagem is None:
        assert (r["status"], r["message"]) == ("success", "Parcela adicionada com sucesso"), r
        assert db(c, "SELECT cod FROM vendas.extrcxfrmpgto WHERE codvnd = %s", codvnd) == [(r["data"]["cod"],)]
    else:
        expect(r, "error", "Erro ao adicionar parcela: " + mensagem)
    assert db(c, "SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = %s", codvnd) == [(1 if gravado else 0,)]


def test_lost_statement_reply_outside_a_scope_runs_once(c):
    """The INSERT ran but its own transaction never reached COMMIT: nothing
    was written, so it may run again; it is written exactly once."""
    codvnd = novo_pedido(c)
    c.proxy.drop_reply(r"INSERT INTO vendas\.extrcxfrmpgto")
    r = call(c, "pedido.parcela_inserir", codvnd=codvnd, codfrmpgto=1, vlrtot=12.5, ndoc="P1", timeout=20)
    assert (r["status"], r["message"]) == ("success", "Parcela adicionada com sucesso"), r
    assert c.proxy.fired == 1
    assert db(c, "SELECT cod FROM vendas.extrcxfrmpgto WHERE codvnd = %s", codvnd) == [(r["data"]["cod"],)]


def test_finalised_order_whose_commit_reply_was_lost_answers_success(c):
    """The closing function is a SELECT that writes: never replayed (which
    answered "não está aberta"), settled as committed instead."""
    codvnd = novo_pedido(c, [(9601, 2)])
    expect(call(c, "pedido.gerar_parcelas", codvnd=codvnd, codprzpgto=9601, dtabase="2024-01-10"),
           "success", "1 parcela(s) gerada(s)")
    c.proxy.drop_reply("^COMMIT$", after=r"vendas\.f_fnlvnd")
    r = call(c, "pedido.finalizar", codvnd=codvnd, codcx=1, timeout=20)
    expect(r, "success", f"Pedido #{codvnd} finalizado com sucesso")
    assert c.proxy.fired == 1
    assert estado(c, codvnd) == {"itens": [(9601, 2.0)], "totais": [("F", 20.0)],
                                 "reservas": [(9601, 2.0, "BAIXADA")]}


# --- an audit event left unknown is settled ---------------------------------------------

GRAVADO_SEM_RESPOSTA = {"desfecho": "Alteração gravada; a resposta do comando não foi registrada"}
# (case, fault, reply message after the action's prefix): the change commits, its event stays unknown
SEM_DESFECHO = [
    ("completion of the event lost", dict(pattern=r"^UPDATE auditoria\.evento", forward=False, then_refuse=True),
     None),
    ("commit ran, fate unreadable", dict(pattern="^COMMIT$", after=r"INSERT INTO vendas\.vnditns", forward=True,
                                         then_refuse=True), INCERTO),
]


@pytest.mark.parametrize("caso, falha, mensagem", SEM_DESFECHO, ids=[d[0] for d in SEM_DESFECHO])
def test_audit_event_left_unknown_is_settled_by_the_next_audit(c, caso, falha, mensagem):
    """The database goes away right after a COMMIT that went through: the event written with the change
    cannot be completed. Once the database is back, the next audited command completes it, with the reply
    when the server kept it, else as the committed change it records; never left unknown."""
    codvnd = novo_pedido(c)
    evento = ("SELECT sucesso, mensagem_erro, resultado FROM auditoria.evento"
              " WHERE comando = 'pedido.item_inserir' AND dados_novos->>'codvnd' = %s")
    c.proxy.drop_reply(**falha)
    r = call(c, "pedido.item_inserir", codvnd=codvnd, codprod=9601, qtde=3, vlrunit=10, timeout=20)
    assert c.proxy.fired == 1
    if mensagem is None:
        expect(r, "success", "Item adicionado com sucesso")
    else:
        expect(r, "error", "Erro ao adicionar item: " + mensagem)
    assert estado(c, codvnd)["itens"] == [(9601, 3.0)]
    assert db(c, evento, str(codvnd)) == [(False, "Resultado ainda não conhecido", {})]

    c.proxy.clear()
    # A refused reconnect pauses new connects of the database for a moment.
    velmar.wait_until(lambda: call(c, "pedido.novo")["status"] == "success", what="an audited command")
    [(sucesso, erro, resultado)] = db(c, evento, str(codvnd))
    assert (sucesso, erro) == (True, None), resultado
    if mensagem is None:
        assert resultado == r["data"], resultado
    else:
        assert resultado == GRAVADO_SEM_RESPOSTA


# --- an order's item, totals and reservations are one write ----------------------------


def test_cut_before_the_reservations_leaves_the_order_as_it_was(c):
    codvnd = novo_pedido(c, [(9601, 2), (9602, 1)])
    antes = estado(c, codvnd)
    item = db(c, "SELECT cod FROM vendas.vnditns WHERE codvnd = %s AND codprod = 9602", codvnd)[0][0]
    c.proxy.drop_reply(r"estoque\.reserva_pedido", after=r"DELETE FROM vendas\.vnditns", forward=False)
    r = call(c, "pedido.item_excluir", cod=item, codvnd=codvnd, timeout=20)
    expect(r, "error", "Erro ao remover item: " + PERDIDA)
    assert estado(c, codvnd) == antes
    assert antes["reservas"] == [(9601, 2.0, "ATIVA"), (9602, 1.0, "ATIVA")]


def test_failed_reservation_sync_fails_the_item_write(c):
    codvnd = novo_pedido(c, [(9601, 2)])
    antes = estado(c, codvnd)
    db(c, "CREATE FUNCTION public.recusar_reserva() RETURNS trigger LANGUAGE plpgsql AS"
          " $$ BEGIN RAISE EXCEPTION 'reserva recusada pelo teste'; END $$")
    db(c, "CREATE TRIGGER recusar_reserva BEFORE INSERT OR UPDATE ON estoque.reserva_pedido"
          " FOR EACH ROW EXECUTE FUNCTION public.recusar_reserva()")
    try:
        r = call(c, "pedido.item_inserir", codvnd=codvnd, codprod=9602, qtde=1, vlrunit=10)
        assert r["status"] == "error" and r["message"].startswith("Erro ao adicionar item: "), r
        assert "reserva recusada pelo teste" in r["message"]
    finally:
        db(c, "DROP TRIGGER recusar_reserva ON estoque.reserva_pedido")
        db(c, "DROP FUNCTION public.recusar_reserva()")
    assert estado(c, codvnd) == antes


@pytest.mark.long
def test_concurrent_items_of_one_order_keep_its_totals(c):
    codvnd = novo_pedido(c)
    clientes = [velmar.sign_in(c.server, c.tenant) for _ in range(3)]
    try:
        erros = []

        def inserir(cl):
            for _ in range(4):
                r = call(cl, "pedido.item_inserir", codvnd=codvnd, codprod=9601, qtde=1, vlrunit=10)
                if r["status"] != "success":
                    erros.append(r)

        threads = [threading.Thread(target=inserir, args=(cl,)) for cl in clientes]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        # Every insert answered before the clients go: a busy machine takes
        # longer, never fewer items.
        assert not any(t.is_alive() for t in threads)
    finally:
        for cl in clientes:
            cl.close()
    assert erros == []
    assert estado(c, codvnd)["totais"] == [("A", 120.0)]
    assert estado(c, codvnd)["reservas"] == [(9601, 12.0, "ATIVA")]


# --- the portal's order is written whole or not at all -----------------------------------


def contagens(c):
    return db(c, "SELECT (SELECT count(*) FROM vendas.vnd), (SELECT count(*) FROM vendas.vnditns),"
                 " (SELECT count(*) FROM vendas.extrcxfrmpgto),"
                 " (SELECT count(*) FROM estoque.reserva_pedido),"
                 " (SELECT count(*) FROM integracao.caixa_entrada)")[0]


def pedir(c, itens):
    return call(c.portal, "portal.pedido_criar", {"itens": itens}, timeout=30)


def test_portal_order_cut_midway_writes_nothing(c):
    pedir(c, [{"codprd": 9601, "quantidade": 1}])  # the inbox table exists from here on
    antes = contagens(c)
    c.proxy.drop_reply(r"INSERT INTO vendas\.vnditns", after=r"INSERT INTO vendas\.vnditns", forward=False)
    r = pedir(c, [{"codprd": 9601, "quantidade": 2}, {"codprd": 9602, "quantidade": 1}])
    expect(r, "error", PEDIDO + "Erro ao adicionar item: " + PERDIDA)
    assert contagens(c) == antes


def test_portal_order_whose_commit_reply_was_lost_is_there_once(c):
    pedir(c, [{"codprd": 9601, "quantidade": 1}])
    antes = contagens(c)
    c.proxy.drop_reply("^COMMIT$", after=r"INSERT INTO vendas\.extrcxfrmpgto")
    r = pedir(c, [{"codprd": 9601, "quantidade": 2}, {"codprd": 9602, "quantidade": 1}])
    codvnd = r["data"]["codvnd"]
    expect(r, "success", f"Pedido #{codvnd} criado com sucesso", {"codvnd": codvnd, "total": 5, "quantidade_itens": 2})
    assert c.proxy.fired == 1
    # One order, two lines, two instalments, two reservations, one inbox entry.
    assert [a - b for a, b in zip(contagens(c), antes)] == [1, 2, 2, 2, 1]
    assert estado(c, codvnd) == {"itens": [(9601, 2.0), (9602, 1.0)], "totais": [("A", 5.0)],
                                 "reservas": [(9601, 2.0, "ATIVA"), (9602, 1.0, "ATIVA")]}


# --- the legacy "query" may write: a lost reply is settled as "execute" settles it ----------

# (case, command, the client's SQL, reply message, rows written)
CLIENT_SQL = [
    ("query INSERT RETURNING", "query", "INSERT INTO public.retirada_teste (valor) VALUES (9.00) RETURNING id",
     "Erro: " + INCERTO, 1),
    ("query of a function that inserts", "query", "SELECT registrar_retirada(9.00) AS id", "Erro: " + INCERTO, 1),
    ("query that only reads", "query", "SELECT count(*) AS n FROM public.retirada_teste WHERE valor > 0",
     "Erro: " + PERDIDA, 0),
    ("execute INSERT", "execute", "INSERT INTO public.retirada_teste (valor) VALUES (9.00)",
     "Erro ao executar comando: " + INCERTO, 1),
]


@pytest.mark.parametrize("caso, command, texto, mensagem, gravadas", CLIENT_SQL, ids=[x[0] for x in CLIENT_SQL])
def test_client_sql_whose_reply_was_lost_is_never_answered_try_again_unless_it_only_reads(
        c, caso, command, texto, mensagem, gravadas):
    role = c.tenant["role"]
    db(c, "CREATE TABLE IF NOT EXISTS public.retirada_teste (id serial PRIMARY KEY, valor numeric(10,2))")
    db(c, "CREATE OR REPLACE FUNCTION public.registrar_retirada(v numeric) RETURNS integer LANGUAGE sql AS"
          " 'INSERT INTO public.retirada_teste (valor) VALUES (v) RETURNING id'")
    db(c, f'GRANT ALL ON public.retirada_teste, public.retirada_teste_id_seq TO "{role}"')
    db(c, "DELETE FROM public.retirada_teste")
    c.proxy.drop_reply("^" + re.escape(texto) + "$")
    r = call(c, command, sql=texto, timeout=20)
    assert c.proxy.fired == 1
    expect(r, "error", mensagem)
    # It ran once (PostgreSQL committed it) and was not run again.
    assert db(c, "SELECT count(*) FROM public.retirada_teste") == [(gravadas,)]


# --- a "query" that looks like a read but writes: PostgreSQL is the judge ------------------

# (case, the client's SQL judged a read by its words, the key its write records)
ESCRITAS_DISFARCADAS = [
    ("comment before the parenthesis", "SELECT fx_grava/**/('comentario')", "comentario"),
    ("line comment before the parenthesis", "SELECT fx_grava --\n('linha')", "linha"),
    ("view over a writing function", "SELECT r FROM public.fx_vista", "vista"),
    ("TABLE of that view", "TABLE public.fx_vista", "vista"),
    ("attribute notation", "SELECT c.fx_conta FROM public.fx_chave c", "atributo"),
    ("tenant overload of a built-in name", "SELECT lpad('sobrecarga')", "sobrecarga"),
    ("custom operator", "SELECT ### 'operador'", "operador"),
    ("function that catches its own error", "SELECT rpad('cuidadosa')", "cuidadosa"),
]


@pytest.fixture(scope="module")
def escritas(env):
    """Functions, a view and an operator that write a key to public.fx_log."""
    role = env.tenant["role"]
    for statement in [
        "CREATE TABLE public.fx_log (k text)",
        "CREATE FUNCTION public.fx_grava(k text) RETURNS text LANGUAGE sql AS"
        " $$ INSERT INTO public.fx_log (k) VALUES (k); SELECT 'gravado:' || k $$",
        "CREATE VIEW public.fx_vista AS SELECT public.fx_grava('vista') AS r",
        "CREATE TABLE public.fx_chave (k text)",
        "INSERT INTO public.fx_chave (k) VALUES ('atributo')",
        "CREATE FUNCTION public.fx_conta(public.fx_chave) RETURNS text LANGUAGE sql AS $$ SELECT public.fx_grava($1.k) $$",
        "CREATE FUNCTION public.lpad(text) RETURNS text LANGUAGE sql AS $$ SELECT public.fx_grava($1) $$",
        "CREATE OPERATOR public.### (RIGHTARG = text, FUNCTION = public.fx_grava)",
        # A refused write turns into a notice and a NULL result.
        "CREATE FUNCTION public.rpad(k text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN"
        " INSERT INTO public.fx_log (k) VALUES (k); RETURN 'gravado:' || k;"
        " EXCEPTION WHEN OTHERS THEN RAISE NOTICE USING MESSAGE = SQLERRM; RETURN NULL; END $$",
        f'GRANT ALL ON public.fx_log, public.fx_chave, public.fx_vista TO "{role}"',
    ]:
        db(env, statement)
    return env


def gravadas(c, chave):
    return db(c, "SELECT count(*) FROM public.fx_log WHERE k = %s", chave)[0][0]


@pytest.mark.parametrize("caso, texto, chave", ESCRITAS_DISFARCADAS, ids=[x[0] for x in ESCRITAS_DISFARCADAS])
def test_query_that_writes_under_a_read_is_run_as_a_write(escritas, c, caso, texto, chave):
    """The text runs in a transaction that commits at once only when it wrote
    nothing; what a text that wrote did is committed once, as it ran (never
    run again), and a lost reply of that COMMIT is settled by its transaction
    id."""
    db(c, "DELETE FROM public.fx_log")
    r = call(c, "query", sql=texto, timeout=20)
    expect(r, "success", "Query executada com sucesso")
    assert [list(row.values()) for row in r["data"]["rows"]] == [["gravado:" + chave]]
    assert gravadas(c, chave) == 1

    # The reply of the run as a read lost: it wrote nothing, so trying again is safe.
    db(c, "DELETE FROM public.fx_log")
    c.proxy.drop_reply("^" + re.escape(texto) + "$")
    r = call(c, "query", sql=texto, timeout=20)
    assert c.proxy.fired == 1
    expect(r, "error", "Erro: " + PERDIDA)
    assert gravadas(c, chave) == 0

    # The reply of the COMMIT of what it did lost: settled as written, answered, written once.
    db(c, "DELETE FROM public.fx_log")
    c.proxy.clear()
    c.proxy.drop_reply("^COMMIT$", after="^ROLLBACK TO SAVEPOINT velmar_leitura")
    r = call(c, "query", sql=texto, timeout=20)
    assert c.proxy.fired == 1
    expect(r, "success", "Query executada com sucesso")
    assert [list(row.values()) for row in r["data"]["rows"]] == [["gravado:" + chave]]
    assert gravadas(c, chave) == 1
    # the text reached PostgreSQL once
    assert len(c.proxy.syncs(re.escape(texto))) == 1


def test_query_that_only_reads_runs_once(escritas, c):
    db(c, "DELETE FROM public.fx_log")
    db(c, "INSERT INTO public.fx_log (k) VALUES ('lido')")
    # No second run after the first: a rule waiting for one never fires.
    c.proxy.drop_reply(r"fx_log", after=r"fx_log")
    r = call(c, "query", sql="SELECT k, lpad(k, 6, '*') AS p FROM public.fx_log", timeout=20)
    expect(r, "success", "Query executada com sucesso", {"rows": [{"k": "lido", "p": "**lido"}], "count": 1})
    assert c.proxy.fired == 0


# --- a read goes out in one round trip --------------------------------------------------


SAVEPOINT = "SAVEPOINT velmar_leitura"
NADA_GRAVADO = "SELECT 1 / (txid_current_if_assigned() IS NULL)::int"


def test_a_read_goes_to_postgresql_in_one_round_trip(c):
    """BEGIN, the text, a savepoint, the check that it wrote nothing and
    COMMIT under one sync point; a read that fails there leaves the
    connection to serve the next one."""
    texto = "SELECT count(*) AS n FROM pg_catalog.pg_class WHERE relname = 'uma_ida'"
    r = call(c, "query", sql=texto, timeout=20)
    expect(r, "success", "Query executada com sucesso", {"rows": [{"n": "0"}], "count": 1})
    assert c.proxy.syncs(re.escape(texto)) == [["BEGIN", texto, SAVEPOINT, NADA_GRAVADO, "COMMIT"]]

    falha = "SELECT count(*) / 0 AS n FROM pg_catalog.pg_class"
    r = call(c, "query", sql=falha, timeout=20)
    assert r["status"] == "error", r
    assert c.proxy.syncs(re.escape(falha)) == [["BEGIN", falha, SAVEPOINT, NADA_GRAVADO, "COMMIT"]]
    r = call(c, "query", sql=texto, timeout=20)
    expect(r, "success", "Query executada com sucesso", {"rows": [{"n": "0"}], "count": 1})
    assert len(c.proxy.syncs(re.escape(texto))) == 2
