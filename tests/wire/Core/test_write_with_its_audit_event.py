"""A changing command's write and its audit event, as they go to PostgreSQL.
A proxy (pg_fault_proxy) on the server's [Database] port tells the
statements of each round trip, and loses replies on purpose.

- "und.alterar" with its audit goes out in three round trips: BEGIN, the
  update, the read of the transaction's id, the event's savepoint and the
  event; COMMIT; the event's outcome once the command answered.
- A statement that fails in a round trip of several fails the whole write:
  nothing of it is written and the reply is the command's own error.
- The event refused inside the transaction never costs the change: it is
  recorded after the reply, as for a command that wrote nothing.
- A COMMIT whose reply is lost is settled by the transaction's id, as
  before; the change is never written twice."""

import re

import pytest

import velmar
from pg_fault_proxy import LOST_COMMITS, fault_free, station_behind_proxy
from velmar import banco_recusou, call, expect

ALTERADA = "Unidade alterada com sucesso"
FALHOU = "Erro ao alterar unidade: "
COD = 9701

# What each statement of a write is, by its text.
ROTULOS = [
    ("BEGIN", r"^BEGIN$"),
    ("update", r"^UPDATE estoque\.und"),
    ("txid", r"txid_current_if_assigned"),
    ("savepoint", r"^SAVEPOINT velmar_evento$"),
    ("evento", r"^INSERT INTO auditoria\.evento"),
    ("COMMIT", r"^COMMIT$"),
    ("desfecho", r"^UPDATE auditoria\.evento"),
]


def rotulo(texto):
    for nome, rx in ROTULOS:
        if re.search(rx, texto, re.S):
            return nome
    return texto


def db(env, statement, *args):
    return velmar.sql(env.tenant, statement, args)


@pytest.fixture(scope="module")
def env(pg, server_binary, migrated_template):
    with station_behind_proxy(pg, server_binary, migrated_template) as c:
        db(c, "INSERT INTO estoque.und (cod, nome, nomedsc, tipn) VALUES (%s, 'UN', 'Unidade', 'I')", COD)
        # A description the table refuses, and an event the trail refuses while
        # it is still written with its change.
        db(c, "ALTER TABLE estoque.und ADD CONSTRAINT und_nomedsc_aceita CHECK (nomedsc <> 'recusada')")
        db(c, """CREATE FUNCTION auditoria.recusar_evento() RETURNS trigger LANGUAGE plpgsql AS $$
                 BEGIN RAISE EXCEPTION 'evento recusado'; END $$""")
        db(c, """CREATE TRIGGER recusar_evento BEFORE INSERT ON auditoria.evento FOR EACH ROW
                 WHEN (NEW.mensagem_erro = 'Resultado ainda não conhecido'
                       AND NEW.dados_novos->>'nomedsc' = 'evento recusado')
                 EXECUTE FUNCTION auditoria.recusar_evento()""")
        yield c


@pytest.fixture
def c(env):
    """The environment with no fault armed, and the server answering again."""
    yield from fault_free(env, "und.obter", cod=COD)


def alterar(c, nomedsc, **extra):
    return call(c, "und.alterar", cod=COD, nome="UN", nomedsc=nomedsc, tipn="I", **extra)


def unidade(c):
    return db(c, "SELECT nomedsc FROM estoque.und WHERE cod = %s", COD)[0][0]


def eventos(c, nomedsc):
    """The trail's rows of the changes that asked for `nomedsc`."""
    return db(c, "SELECT sucesso, mensagem_erro FROM auditoria.evento"
                 " WHERE comando = 'und.alterar' AND dados_novos->>'nomedsc' = %s ORDER BY id", nomedsc)


def test_a_change_with_its_audit_goes_out_in_three_round_trips(c):
    expect(alterar(c, "aquecida"), "success", ALTERADA)  # the connection's fixed texts are prepared
    c.proxy.clear()
    expect(alterar(c, "em três idas"), "success", ALTERADA)
    with c.proxy.lock:
        pontos = [[rotulo(t) for t in p] for p in c.proxy.sync_points if p]
    assert pontos == [
        ["BEGIN", "update", "txid", "savepoint", "evento"],
        ["COMMIT"],
        ["desfecho"],
    ]
    assert unidade(c) == "em três idas"
    assert eventos(c, "em três idas") == [(True, None)]


def test_a_change_that_reaches_no_row_takes_its_event_back(c):
    r = call(c, "und.alterar", cod=COD + 1, nome="UN", nomedsc="sem linha", tipn="I")
    expect(r, "error", "Unidade não encontrada para alteração")
    # Only the refusal's own row, written after the reply: the event sent with the update went back with its savepoint.
    assert eventos(c, "sem linha") == [(False, r["message"])]


def test_a_refused_update_writes_nothing_and_answers_its_own_error(c):
    antes = unidade(c)
    r = alterar(c, "recusada")
    expect(r, "error", banco_recusou("23514", FALHOU))
    assert unidade(c) == antes
    # Nothing committed with the change: the trail records the failed command after its reply.
    assert eventos(c, "recusada") == [(False, r["message"])]
    # The connection serves the next change.
    expect(alterar(c, "depois da recusa"), "success", ALTERADA)
    assert eventos(c, "depois da recusa") == [(True, None)]


def test_an_event_refused_inside_the_transaction_never_costs_the_change(c):
    expect(alterar(c, "evento recusado"), "success", ALTERADA)
    assert unidade(c) == "evento recusado"
    # Written once, after the reply, with its outcome.
    assert eventos(c, "evento recusado") == [(True, None)]


@pytest.mark.parametrize("caso, falha, mensagem, gravado", LOST_COMMITS, ids=[d[0] for d in LOST_COMMITS])
def test_lost_commit_of_a_change_sent_with_its_event_is_settled(c, caso, falha, mensagem, gravado):
    antes = unidade(c)
    nomedsc = "commit " + caso
    c.proxy.drop_reply("^COMMIT$", after=r"INSERT INTO auditoria\.evento", **falha)
    r = alterar(c, nomedsc, timeout=20)
    assert c.proxy.fired == 1
    if mensagem is None:
        expect(r, "success", ALTERADA)
    else:
        expect(r, "error", FALHOU + mensagem)
    assert unidade(c) == (nomedsc if gravado else antes)
    if mensagem is None:
        # The event committed with the change and was completed with the reply.
        assert eventos(c, nomedsc) == [(True, None)]
