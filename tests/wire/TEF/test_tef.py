"""Module "tef": card payments through the TEF proxy, played by a stub on
127.0.0.1 whose address each request sends as "fenzor_url" ([TEF]
FenzorPermitidos lists it). Every outcome is read back from
financeiro.tef_transacao and from what reached the stub (its record of charges)."""

import signal
import threading
import time
import uuid
from types import SimpleNamespace

import pytest
from psycopg2 import sql as pgsql

import velmar
from acesso_fixtures import add_user, grant, md5
from conftest import clone_when_free
from tef_stub import ADMIN, HEALTH, HEALTH_DATA, START, Answer, TefStub, new_transaction_id, ok, transaction_path
from velmar import call, expect, sql

# Listed as allowed; nothing listens there.
DEAD = f"http://127.0.0.1:{velmar.free_port()}"
SEM_CONEXAO = "Fenzor indisponível: sem conexão com o proxy TEF"
UNKNOWN_MSG = "Estado desconhecido — consulte tef.status antes de prosseguir"
PENDENTE = "TEF_TRANSACTION_PENDING"
EM_ANDAMENTO = "Cobrança em andamento no Fenzor — consulte novamente"
COM_FALHA = "Transação já registrada com falha (idempotência): nova cobrança exige nova chave"
INDISPONIVEL = "Fenzor indisponível"
# The health report's members that are answered (the stub's report also carries "extra").
HEALTH_KNOWN = {k: v for k, v in HEALTH_DATA.items() if k != "extra"}
STAMPS = ("dtaautorizacao", "dtaconfirmacao", "dtacancelamento", "dtadesfazimento")


@pytest.fixture(scope="module")
def proxy():
    stub = TefStub()
    yield stub
    stub.close()


def allowing(stub):
    return {"TEF": {"FenzorPermitidos": f"{stub.url}, {DEAD}/"}}


@pytest.fixture(scope="module")
def tef(pg, server_binary, migrated_template, proxy):
    """The family's tenant copy and server, the stub and DEAD allowed; the
    demo administrator signed into company 1."""
    t = clone_when_free(pg, migrated_template)
    srv = velmar.server_for(t, binary=server_binary, ini=allowing(proxy))
    try:
        srv.start()
        c = velmar.sign_in(srv, t)
    except Exception:
        srv.cleanup()
        velmar.drop_tenant(pg, t)
        raise
    c.tenant, c.server = t, srv
    yield c
    c.close()
    srv.cleanup()
    velmar.drop_tenant(pg, t)


@pytest.fixture
def env(tef, proxy):
    proxy.reset()
    return SimpleNamespace(c=tef, stub=proxy, tenant=tef.tenant)


def tcall(env, command, client=None, url=None, timeout=10, **data):
    """One command with the stub's address as "fenzor_url"."""
    data.setdefault("fenzor_url", url or env.stub.url)
    return call(client or env.c, command, data, timeout=timeout)


def new_key():
    return "key-" + uuid.uuid4().hex


def charge(**extra):
    """The keys of a usual start request."""
    return dict(dict(idempotency_key=new_key(), terminal_id="CX01", amount=25.9), **extra)


def add_row(env, status, txn=None, key=None, valor="25.90", terminal="CX01", erro="antigo", age_s=0,
            deadline_s=None):
    """A transaction row written directly, started `age_s` ago with its
    deadline `deadline_s` after its start (None: a row of an older server,
    without one); returns its cod."""
    return sql(env.tenant,
               "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao,"
               " forma, valor, status, erro_mensagem, dtainicio, dtaprazo)"
               " VALUES (1, %s, %s, %s, 'sale', 'credit', %s, %s, %s, now() - make_interval(secs => %s),"
               " now() - make_interval(secs => %s) + make_interval(secs => %s))"
               " RETURNING cod",
               (key or new_key(), txn, terminal, valor, status, erro, age_s, age_s, deadline_s))[0][0]


def row(env, where, *args):
    """(status, transaction_id, requires_recovery, erro_mensagem, valor text, stamped columns) of one row."""
    found = sql(env.tenant,
                "SELECT status, transaction_id, requires_recovery, erro_mensagem, valor::text,"
                " dtaautorizacao IS NOT NULL, dtaconfirmacao IS NOT NULL, dtacancelamento IS NOT NULL,"
                " dtadesfazimento IS NOT NULL"
                f" FROM financeiro.tef_transacao WHERE {where}", args)
    assert len(found) == 1, found
    r = found[0]
    return SimpleNamespace(status=r[0], txn=r[1], recovery=r[2], erro=r[3], valor=r[4],
                           stamps={name for name, on in zip(STAMPS, r[5:]) if on})


def by_key(env, key):
    return row(env, "idempotency_key = %s", key)


def by_cod(env, cod):
    return row(env, "cod = %s", cod)


def count_rows(env, key):
    return sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tef_transacao WHERE idempotency_key = %s", (key,))[0][0]


# --- tef.iniciar ------------------------------------------------------------------


@pytest.mark.parametrize("data, message", [
    ({}, "Parâmetros obrigatórios ausentes em tef.iniciar"),
    ({"terminal_id": "CX01", "amount": 10}, "tef.iniciar: idempotency_key obrigatório"),
    ({"idempotency_key": "  ", "terminal_id": "CX01", "amount": 10}, "tef.iniciar: idempotency_key obrigatório"),
    ({"idempotency_key": "k", "amount": 10}, "tef.iniciar: terminal_id obrigatório"),
    ({"idempotency_key": "k", "terminal_id": "CX01"}, "tef.iniciar: amount deve ser maior que zero"),
    ({"idempotency_key": "k", "terminal_id": "CX01", "amount": "10.50"}, "tef.iniciar: amount deve ser maior que zero"),
    ({"idempotency_key": "k", "terminal_id": "CX01", "amount": 0.004}, "tef.iniciar: amount deve ser maior que zero"),
    ({"idempotency_key": "k", "terminal_id": "CX01", "amount": -5}, "tef.iniciar: amount deve ser maior que zero"),
], ids=["no_data", "no_key", "blank_key", "no_terminal", "no_amount", "amount_as_text", "rounds_to_zero", "negative"])
def test_start_refusals_write_nothing(env, data, message):
    before = sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tef_transacao")[0][0]
    if data:
        data = dict(data, fenzor_url=env.stub.url)
    expect(call(env.c, "tef.iniciar", data), "error", message, {})
    assert sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tef_transacao")[0][0] == before
    assert env.stub.requests == []


def test_start_records_then_charges_once(env):
    key = new_key()
    r = tcall(env, "tef.iniciar", idempotency_key=key, terminal_id="TOP", amount=10.005, reference="venda 7",
              installments=3, payment_type="debit",
              tenant={"tenant_id": "T-9", "estabelecimento_id": "E-2", "terminal_id": "NESTED"})
    assert (r["status"], r["message"]) == ("success", "Transação aprovada"), r
    txn = r["data"]["transaction_id"]
    assert r["data"] == {"transaction_id": txn, "status": "authorized"}

    req = env.stub.last("POST", START)
    assert req.headers["Content-Type"] == "application/json" and req.headers["Accept"] == "application/json"
    # 10.005 is charged and stored as 10.01, in plain decimal notation
    assert b'"amount":10.01,' in req.raw_body
    assert req.json == {"idempotency_key": key, "operation": "sale", "amount": 10.01, "reference": "venda 7",
                        "payment": {"type": "debit", "installments": 3},
                        "tenant": {"tenant_id": "T-9", "estabelecimento_id": "E-2", "terminal_id": "TOP"}}
    assert list(req.json) == ["idempotency_key", "operation", "amount", "reference", "payment", "tenant"]
    assert list(req.json["payment"]) == ["type", "installments"]
    assert list(req.json["tenant"]) == ["tenant_id", "estabelecimento_id", "terminal_id"]

    got = by_key(env, key)
    assert (got.status, got.txn, got.recovery, got.valor, got.stamps) == (
        "authorized", txn, False, "10.01", {"dtaautorizacao"})
    assert sql(env.tenant, "SELECT terminal_id, operacao, forma, parcelas, codemp FROM financeiro.tef_transacao"
                           " WHERE idempotency_key = %s", (key,)) == [("TOP", "sale", "debit", 3, 1)]

    # the same key again: pending, the stored amount, no second charge
    again = tcall(env, "tef.iniciar", idempotency_key=key, terminal_id="TOP", amount=99)
    expect(again, "error", PENDENTE, {"code": PENDENTE, "transaction_id": txn, "status": "authorized",
                                      "valor": 10.01, "requires_recovery": False})
    assert env.stub.starts == 1 and count_rows(env, key) == 1


@pytest.mark.parametrize("amount, text", [(0.1, b"0.1"), (1234.5, b"1234.5"), (100000, b"100000.0"), (7, b"7.0")])
def test_start_amount_as_plain_json_number(env, amount, text):
    key = new_key()
    assert tcall(env, "tef.iniciar", **charge(idempotency_key=key, amount=amount))["status"] == "success"
    assert b'"amount":' + text + b',' in env.stub.last("POST", START).raw_body
    assert float(by_key(env, key).valor) == amount


@pytest.mark.parametrize("status", ["started", "authorized", "confirmed", "error", "declined"])
def test_existing_key_never_charges_again(env, status):
    key, txn = new_key(), new_transaction_id()
    add_row(env, status, txn=txn, key=key, valor="12.34")
    r = tcall(env, "tef.iniciar", **charge(idempotency_key=key))
    if status in ("started", "authorized"):
        expect(r, "error", PENDENTE, {"code": PENDENTE, "transaction_id": txn, "status": status, "valor": 12.34,
                                      "requires_recovery": False})
    elif status == "confirmed":
        expect(r, "success", "Transação já registrada (idempotência)",
               {"transaction_id": txn, "transaction_status": status, "idempotent": True})
    else:  # a failed start is never echoed as a success
        expect(r, "error", COM_FALHA, {"transaction_id": txn, "transaction_status": status, "idempotent": True})
    assert env.stub.requests == []
    assert by_key(env, key).status == status


LOST = {"requires_recovery": True, "transaction_id": "", "transaction_status": "unknown"}


@pytest.mark.parametrize("answer, reply, stored", [
    (ok({"transaction_id": "@", "status": "AUTHORIZED"}, "aprovada"),
     ("success", "aprovada", {"transaction_id": "@", "status": "AUTHORIZED"}),
     ("authorized", "@", False, "aprovada", {"dtaautorizacao"})),
    (ok({"transaction_id": "@"}, ""), ("success", "", {"transaction_id": "@"}), ("started", "@", False, None, set())),
    (ok({"transaction_id": 123, "status": "authorized"}, ""),
     ("success", "", {"transaction_id": 123, "status": "authorized"}), ("authorized", None, False, None, {"dtaautorizacao"})),
    (Answer(status=500, json={"status": "unknown", "message": "sem retorno", "data": {"transaction_id": "@"}}),
     ("error", UNKNOWN_MSG, {"requires_recovery": True, "transaction_id": "@", "transaction_status": "unknown"}),
     ("unknown", "@", True, "sem retorno", set())),
    (Answer(json={"status": "unknown", "requires_recovery": False, "message": "x"}),
     ("error", "x", {"transaction_status": "unknown"}), ("error", None, False, "x", set())),
    (Answer(status=423, json={"status": "error", "detail": "ocupado"}),
     ("error", "Terminal ocupado: ocupado", {}), ("error", None, False, "Terminal ocupado: ocupado", set())),
    (Answer(status=500, json={"status": "error", "message": "falhou"}),
     ("error", "Fenzor HTTP 500: falhou", {}), ("error", None, False, "Fenzor HTTP 500: falhou", set())),
    # no readable answer: the proxy may have charged
    (Answer(status=502), ("error", UNKNOWN_MSG, LOST),
     ("unknown", None, True, "Fenzor retornou body vazio (HTTP 502)", set())),
    (Answer(body="<html>"), ("error", UNKNOWN_MSG, LOST),
     ("unknown", None, True, "Erro ao parsear resposta do Fenzor: *", set())),
    (Answer(json=[1, 2]), ("error", UNKNOWN_MSG, LOST),
     ("unknown", None, True, "Resposta inválida do Fenzor (não é JSON object)", set())),
    (Answer(json={"status": "declined", "message": "negada"}), ("error", "Fenzor retornou status=declined: negada", {}),
     ("error", None, False, "Fenzor retornou status=declined: negada", set())),
], ids=["authorized", "no_status", "numeric_id", "unknown", "unknown_no_recovery", "busy", "http_500", "empty_body",
        "not_json", "array", "refused"])
def test_start_outcome_recorded(env, answer, reply, stored):
    """The proxy's answer to a start, as the reply and as the stored row ("@" is a fresh transaction id)."""
    txn = new_transaction_id()

    def fill(v):
        if isinstance(v, dict):
            return {k: fill(x) for k, x in v.items()}
        return txn if v == "@" else v

    if answer.json is not None:
        answer = Answer(status=answer.status, json=fill(answer.json))
    env.stub.script("POST", START, answer)
    key = new_key()
    r = tcall(env, "tef.iniciar", **charge(idempotency_key=key))
    status, message, data = reply
    if message.endswith("*"):
        assert r["status"] == status and r["message"].startswith(message[:-1]) and r["data"] == fill(data), r
    else:
        expect(r, status, message, fill(data))
    got = by_key(env, key)
    want = tuple(fill(v) for v in stored)
    if str(want[3]).endswith("*"):
        assert got.erro.startswith(want[3][:-1]), got
        want = want[:3] + (got.erro,) + want[4:]
    assert (got.status, got.txn, got.recovery, got.erro, got.stamps) == want
    assert env.stub.starts == 1


def test_start_with_unreachable_proxy_ends_in_error_and_the_key_is_final(env):
    """Refused at connect: the request never left, so the start is a plain error."""
    key = new_key()
    r = tcall(env, "tef.iniciar", url=DEAD, **charge(idempotency_key=key))
    expect(r, "error", SEM_CONEXAO, {})
    got = by_key(env, key)
    assert (got.status, got.txn, got.recovery, got.erro) == ("error", None, False, SEM_CONEXAO)
    # a start that ended in "error" is final: a new attempt needs a new key
    expect(tcall(env, "tef.iniciar", **charge(idempotency_key=key)), "error", COM_FALHA,
           {"transaction_id": "", "transaction_status": "error", "idempotent": True})
    assert env.stub.requests == []


def test_one_key_from_two_connections_at_once_charges_once(env):
    env.stub.script("POST", START, lambda req: Answer(
        delay=1.5, json={"status": "ok", "data": {"transaction_id": new_transaction_id(), "status": "authorized"}}))
    other = velmar.sign_in(env.c.server, env.tenant)
    try:
        key = new_key()
        line = {"command": "tef.iniciar", "data": dict(charge(idempotency_key=key), fenzor_url=env.stub.url)}
        for c in (env.c, other):
            c.send(dict(line, token=c.token))
        replies = [env.c.recv(timeout=15), other.recv(timeout=15)]
    finally:
        other.close()
    assert sorted(r["status"] for r in replies) == ["error", "success"], replies
    refused = next(r for r in replies if r["status"] == "error")
    assert refused["message"] in (
        EM_ANDAMENTO, PENDENTE, "Registro TEF indisponível. Cobrança não iniciada; verifique financeiro.tef_transacao."), refused
    assert env.stub.starts == 1 and count_rows(env, key) == 1
    assert by_key(env, key).status == "authorized"


def test_start_served_whatever_the_case_and_unknown_action_named_as_sent(env):
    r = tcall(env, "TEF.Iniciar", **charge())
    assert (r["status"], r["message"]) == ("success", "Transação aprovada"), r
    expect(call(env.c, "tef.Estornar", {}), "error", "Comando desconhecido: tef.Estornar", {})


# --- status, confirm, reverse, cancel -----------------------------------------------

UNKNOWN = Answer(json={"status": "unknown", "message": "sem resposta do adquirente"})
FAILED = Answer(status=500, json={"status": "error", "detail": "falhou"})
FAILED_MSG = "Fenzor HTTP 500: falhou"

# command, proxy answer, reply (status, message), stored (status, recovery, erro_mensagem, stamps)
STATE_TABLE = [
    ("tef.status", "ok", ("success", ""), ("authorized", False, None, {"dtaautorizacao"})),
    ("tef.status", UNKNOWN, ("error", UNKNOWN_MSG), ("unknown", True, None, set())),
    ("tef.status", FAILED, ("error", "Fenzor indisponível: HTTP 500"), ("started", False, "antigo", set())),
    ("tef.confirmar", "ok", ("success", ""), ("confirmed", False, None, {"dtaconfirmacao"})),
    ("tef.confirmar", UNKNOWN, ("error", UNKNOWN_MSG), ("unknown", True, "sem resposta do adquirente", set())),
    ("tef.confirmar", FAILED, ("error", FAILED_MSG), ("error", False, FAILED_MSG, set())),
    ("tef.desfazer", "ok", ("success", ""), ("reversed", False, None, {"dtadesfazimento"})),
    ("tef.desfazer", UNKNOWN, ("error", UNKNOWN_MSG), ("unknown", True, "sem resposta do adquirente", set())),
    ("tef.desfazer", FAILED, ("error", FAILED_MSG), ("error", False, FAILED_MSG, set())),
    ("tef.cancelar", "ok", ("success", ""), ("cancelled", False, None, {"dtacancelamento"})),
    ("tef.cancelar", UNKNOWN, ("error", UNKNOWN_MSG), ("unknown", True, "sem resposta do adquirente", set())),
    ("tef.cancelar", FAILED, ("error", FAILED_MSG), ("error", False, FAILED_MSG, set())),
]
METHOD_SUFFIX = {"tef.status": ("GET", ""), "tef.confirmar": ("POST", "/confirm"),
                 "tef.desfazer": ("POST", "/reverse"), "tef.cancelar": ("POST", "/cancel")}


@pytest.mark.parametrize("command, answer, reply, stored", STATE_TABLE,
                         ids=[f"{c}-{a if isinstance(a, str) else 'unknown' if a is UNKNOWN else 'failed'}"
                              for c, a, _, _ in STATE_TABLE])
def test_state_table(env, command, answer, reply, stored):
    txn = new_transaction_id()
    cod = add_row(env, "started", txn=txn)
    method, suffix = METHOD_SUFFIX[command]
    if answer != "ok":
        env.stub.script(method, transaction_path(txn, suffix), answer)
    r = tcall(env, command, transaction_id=txn)
    assert (r["status"], r["message"]) == reply, r
    got = by_cod(env, cod)
    assert (got.status, got.recovery, got.erro, got.stamps) == stored
    assert got.txn == txn
    assert len(env.stub.calls(method, transaction_path(txn, suffix))) == 1


def test_finish_request_bodies(env):
    txn = new_transaction_id()
    tenant = {"tenant_id": "T", "estabelecimento_id": "E", "terminal_id": "CX02"}
    r = tcall(env, "tef.confirmar", transaction_id=txn, tenant_id="T", tenant={"estabelecimento_id": "E",
                                                                               "terminal_id": "CX02"})
    expect(r, "success", "", {"transaction_id": txn, "status": "confirmed"})
    body = env.stub.last("POST", transaction_path(txn, "/confirm")).json
    assert body == dict(tenant, pdc_config={}) and list(body) == ["tenant_id", "estabelecimento_id", "terminal_id",
                                                                  "pdc_config"]
    tcall(env, "tef.desfazer", transaction_id=txn, terminal_id="CX02")
    assert env.stub.last("POST", transaction_path(txn, "/reverse")).json == {
        "transaction_id": txn, "reason": "Estorno solicitado pelo operador"}
    tcall(env, "tef.cancelar", transaction_id=txn, reason="cliente desistiu")
    assert env.stub.last("POST", transaction_path(txn, "/cancel")).json == {
        "transaction_id": txn, "reason": "cliente desistiu"}
    tcall(env, "tef.cancelar", transaction_id=txn)
    assert env.stub.last("POST", transaction_path(txn, "/cancel")).json["reason"] == "Cancelado pelo operador"


@pytest.mark.parametrize("command", ["tef.status", "tef.confirmar", "tef.desfazer", "tef.cancelar"])
def test_transaction_id_required_and_escaped(env, command):
    expect(tcall(env, command), "error", f"{command}: transaction_id obrigatório", {})
    expect(tcall(env, command, transaction_id=" "), "error", f"{command}: transaction_id obrigatório", {})
    assert env.stub.requests == []
    # an id without a row still goes to the proxy, as one escaped path segment
    ids = ["../a/b?c=1#" + uuid.uuid4().hex[:6], ".."]
    for txn in ids:
        assert tcall(env, command, transaction_id=txn)["status"] == "success"
    method, suffix = METHOD_SUFFIX[command]
    paths = [q.path for q in env.stub.requests]
    assert paths == [transaction_path(txn, suffix) for txn in ids]
    assert paths[1] == f"{START}/%2E%2E{suffix}" and "?" not in paths[0] and "/a/" not in paths[0]
    assert sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tef_transacao WHERE transaction_id = ANY(%s)",
               (ids,)) == [(0,)]


def test_finish_with_unreachable_proxy_records_error(env):
    txn = new_transaction_id()
    cod = add_row(env, "authorized", txn=txn)
    expect(tcall(env, "tef.confirmar", url=DEAD, transaction_id=txn), "error", SEM_CONEXAO, {})
    got = by_cod(env, cod)
    assert (got.status, got.recovery, got.erro) == ("error", False, SEM_CONEXAO)
    # a query with the proxy down changes nothing
    expect(tcall(env, "tef.status", url=DEAD, transaction_id=txn), "error", SEM_CONEXAO, {})
    assert by_cod(env, cod).status == "error"


# --- tef.recuperar ----------------------------------------------------------------------


def test_recover_refusals(env):
    expect(tcall(env, "tef.recuperar"), "error", "tef.recuperar: cod obrigatório", {})
    expect(tcall(env, "tef.recuperar", cod=0), "error", "tef.recuperar: cod obrigatório", {})
    expect(tcall(env, "tef.recuperar", cod=987654321), "error",
           "tef.recuperar: transação não encontrada (cod=987654321)", {})
    assert env.stub.requests == []


def test_recover_row_the_proxy_never_got(env):
    """A row without transaction id is looked up at the proxy by its start's key
    and reference; a proxy that never saw it settles the row as "error"."""
    key = new_key()
    cod = add_row(env, "created", key=key, age_s=3600)  # its start's time-out long past
    expect(tcall(env, "tef.recuperar", cod=cod), "success", "Transação não chegou ao Fenzor — status: created",
           {"cod": cod, "status_banco": "created", "status_fenzor": "not_found_in_fenzor", "sincronizado": True,
            "pode_confirmar": False, "pode_desfazer": False})
    assert [q.path for q in env.stub.requests] == [f"{START}?idempotency_key={key}&reference="]
    got = by_cod(env, cod)
    assert (got.status, got.txn, got.recovery, got.erro) == ("error", None, False, "Transação não chegou ao Fenzor")


@pytest.mark.parametrize("stored, answer, fenzor, synced, hints, after", [
    ("unknown", ok({"status": "AUTHORIZED"}), "authorized", True, True,
     ("authorized", False, None, {"dtaautorizacao"})),
    ("authorized", ok({"status": "reversed"}), "reversed", True, False, ("reversed", False, None, {"dtadesfazimento"})),
    ("confirmed", ok({"status": "confirmed"}), "confirmed", True, False, ("confirmed", False, "antigo", set())),
    ("authorized", ok({"status": "authorized"}), "authorized", True, True, ("authorized", False, "antigo", set())),
    ("started", UNKNOWN, "unknown", True, False, ("unknown", True, "sem resposta do adquirente", set())),
    ("authorized", Answer(status=404, json={"status": "error", "detail": "Not Found"}), "not_found_in_fenzor", False,
     False, ("authorized", False, "antigo", set())),
], ids=["authorized_from_unknown", "reversed", "confirmed_unchanged", "authorized_unchanged", "undetermined",
        "unknown_to_proxy"])
def test_recover(env, stored, answer, fenzor, synced, hints, after):
    txn = new_transaction_id()
    cod = add_row(env, stored, txn=txn)
    env.stub.script("GET", transaction_path(txn), answer)
    expect(tcall(env, "tef.recuperar", cod=cod), "success", "Recuperação concluída",
           {"cod": cod, "transaction_id": txn, "status_banco": stored, "status_fenzor": fenzor,
            "sincronizado": synced, "pode_confirmar": hints, "pode_desfazer": hints})
    got = by_cod(env, cod)
    assert (got.status, got.recovery, got.erro, got.stamps) == after


def test_recover_with_proxy_down(env):
    txn = new_transaction_id()
    cod = add_row(env, "unknown", txn=txn)
    r = tcall(env, "tef.recuperar", url=DEAD, cod=str(cod))
    expect(r, "success", "Recuperação concluída",
           {"cod": cod, "transaction_id": txn, "status_banco": "unknown", "status_fenzor": "not_found_in_fenzor",
            "sincronizado": False, "pode_confirmar": False, "pode_desfazer": False})
    assert by_cod(env, cod).status == "unknown"


# --- lost answers: the card is charged once ---------------------------------------------


@pytest.fixture
def short_timeout(env):
    """The company's saved read time-out of a start: 2 s."""
    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    sql(env.tenant, "INSERT INTO financeiro.tef_config (codemp, timeout_segundos) VALUES (1, 2)")
    yield
    sql(env.tenant, "DELETE FROM financeiro.tef_config")


@pytest.mark.parametrize("lost", ["hang_up", "no_answer"])
def test_start_answer_lost_then_same_key_recovers_the_charge(env, short_timeout, lost):
    """The proxy charges and then hangs up (or never answers): the start is
    "unknown", and the same key's retry finds the charge at the proxy instead of
    charging again."""
    env.stub.script("POST", START, env.stub.charge_then(close=lost == "hang_up", hang=lost == "no_answer"))
    key = new_key()
    first = tcall(env, "tef.iniciar", timeout=30, **charge(idempotency_key=key, reference="venda 9"))
    expect(first, "error", UNKNOWN_MSG, LOST)
    got = by_key(env, key)
    assert (got.status, got.txn, got.recovery) == ("unknown", None, True)
    [charged] = env.stub.charges_for(key)
    assert charged["reference"] == "venda 9"

    again = tcall(env, "tef.iniciar", **charge(idempotency_key=key, reference="venda 9"))
    expect(again, "error", PENDENTE, {"code": PENDENTE, "transaction_id": charged["transaction_id"],
                                      "status": "authorized", "valor": 25.9, "requires_recovery": False})
    got = by_key(env, key)
    assert (got.status, got.txn, got.recovery, got.stamps) == (
        "authorized", charged["transaction_id"], False, {"dtaautorizacao"})
    assert env.stub.starts == 1 and len(env.stub.charges_for(key)) == 1
    query = env.stub.calls("GET")[-1].path
    assert query == f"{START}?idempotency_key={key}&reference=venda%209"

    # the recovered charge is confirmed as usual
    r = tcall(env, "tef.confirmar", transaction_id=charged["transaction_id"])
    assert r["status"] == "success", r
    assert by_key(env, key).status == "confirmed"
    assert env.stub.charges_for(key)[0]["status"] == "confirmed"


def test_start_answer_lost_then_recuperar_finds_the_charge(env):
    env.stub.script("POST", START, env.stub.charge_then(close=True))
    key = new_key()
    expect(tcall(env, "tef.iniciar", **charge(idempotency_key=key)), "error", UNKNOWN_MSG, LOST)
    cod = sql(env.tenant, "SELECT cod FROM financeiro.tef_transacao WHERE idempotency_key = %s", (key,))[0][0]
    [charged] = env.stub.charges_for(key)
    expect(tcall(env, "tef.recuperar", cod=cod), "success", "Recuperação concluída",
           {"cod": cod, "transaction_id": charged["transaction_id"], "status_banco": "unknown",
            "status_fenzor": "authorized", "sincronizado": True, "pode_confirmar": True, "pode_desfazer": True})
    got = by_cod(env, cod)
    assert (got.status, got.txn, got.recovery, got.erro) == ("authorized", charged["transaction_id"], False, None)
    assert env.stub.starts == 1


def test_recover_by_key_with_proxy_down_keeps_the_row_open(env):
    key = new_key()
    cod = add_row(env, "created", key=key)
    r = tcall(env, "tef.recuperar", url=DEAD, cod=cod)
    expect(r, "error", "Fenzor indisponível: recuperação não concluída; tente novamente",
           {"cod": cod, "status_banco": "created", "status_fenzor": "unknown", "sincronizado": False,
            "pode_confirmar": False, "pode_desfazer": False})
    # a retry of the key with the proxy down is still blocked, never charged
    r = tcall(env, "tef.iniciar", url=DEAD, **charge(idempotency_key=key))
    assert (r["status"], r["message"], r["data"]["status"]) == ("error", PENDENTE, "created"), r
    assert by_cod(env, cod).status == "created"


@pytest.mark.parametrize("command, suffix, done", [
    ("tef.confirmar", "/confirm", "confirmed"), ("tef.desfazer", "/reverse", "reversed"),
    ("tef.cancelar", "/cancel", "cancelled")])
def test_finish_answer_lost_is_unknown_and_recovered(env, command, suffix, done):
    key = new_key()
    txn = tcall(env, "tef.iniciar", **charge(idempotency_key=key))["data"]["transaction_id"]
    cod = sql(env.tenant, "SELECT cod FROM financeiro.tef_transacao WHERE idempotency_key = %s", (key,))[0][0]
    env.stub.script("POST", transaction_path(txn, suffix), env.stub.finish_then(close=True))
    expect(tcall(env, command, transaction_id=txn), "error", UNKNOWN_MSG,
           {"requires_recovery": True, "transaction_id": "", "transaction_status": "unknown"})
    got = by_cod(env, cod)
    assert (got.status, got.recovery) == ("unknown", True)
    assert env.stub.charges_for(key)[0]["status"] == done

    r = tcall(env, "tef.recuperar", cod=cod)
    assert (r["data"]["status_fenzor"], r["data"]["sincronizado"]) == (done, True), r
    got = by_cod(env, cod)
    assert (got.status, got.recovery, got.erro) == (done, False, None)


def test_server_killed_during_start_then_same_key_recovers(env, make_server):
    """The server dies while the proxy is charging: the row it left is marked
    for recovery, and after the restart the same key finds the charge."""
    srv = make_server(for_tenant=env.tenant, ini=allowing(env.stub))
    c = velmar.sign_in(srv, env.tenant)
    env.stub.script("POST", START, env.stub.charge_then(hang=True))
    key = new_key()
    c.send({"command": "tef.iniciar", "token": c.token,
            "data": dict(charge(idempotency_key=key), fenzor_url=env.stub.url)})
    deadline = time.monotonic() + velmar.EVENT_WAIT
    while not env.stub.charges_for(key) and time.monotonic() < deadline:
        time.sleep(0.02)
    [charged] = env.stub.charges_for(key)
    srv.stop(sig=signal.SIGKILL)
    c.close()
    got = by_key(env, key)
    assert (got.status, got.txn, got.recovery) == ("created", None, True)

    srv.start()
    with velmar.sign_in(srv, env.tenant) as c2:
        r = call(c2, "tef.iniciar", dict(charge(idempotency_key=key), fenzor_url=env.stub.url))
    expect(r, "error", PENDENTE, {"code": PENDENTE, "transaction_id": charged["transaction_id"],
                                  "status": "authorized", "valor": 25.9, "requires_recovery": False})
    assert env.stub.starts == 1 and len(env.stub.charges_for(key)) == 1
    assert by_key(env, key).status == "authorized"


def test_server_killed_while_the_proxy_works_on_the_start_stays_in_progress(env, make_server):
    """The proxy works on a start until the test lets it finish and knows it
    only once it answers; the server dies 1 s in. After the restart the
    proxy's "not found" settles nothing: the same key and "tef.recuperar"
    answer that the charge is in progress until the proxy tells the charge,
    and the card is charged once."""
    sql(env.tenant, "DELETE FROM financeiro.tef_config")  # the start's time-out: 10 s + 120 s
    srv = make_server(for_tenant=env.tenant, ini=allowing(env.stub))
    c = velmar.sign_in(srv, env.tenant)
    release = threading.Event()
    env.stub.script("POST", START, env.stub.charge_when(release))
    key = new_key()
    start = dict(charge(idempotency_key=key), fenzor_url=env.stub.url)
    c.send({"command": "tef.iniciar", "token": c.token, "data": start})
    deadline = time.monotonic() + velmar.EVENT_WAIT
    while not env.stub.calls("POST", START) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert env.stub.starts == 1
    time.sleep(1)  # the kill falls a second into the start: part of the fault
    srv.stop(sig=signal.SIGKILL)
    c.close()
    cod = sql(env.tenant, "SELECT cod FROM financeiro.tef_transacao WHERE idempotency_key = %s", (key,))[0][0]

    srv.start()
    with velmar.sign_in(srv, env.tenant) as c2:
        for _ in range(2):
            expect(call(c2, "tef.iniciar", start), "error", EM_ANDAMENTO,
                   {"code": PENDENTE, "transaction_id": "", "status": "created", "valor": 25.9,
                    "requires_recovery": True})
            expect(call(c2, "tef.recuperar", {"cod": cod, "fenzor_url": env.stub.url}), "error", EM_ANDAMENTO,
                   {"cod": cod, "status_banco": "created", "status_fenzor": "", "sincronizado": False,
                    "pode_confirmar": False, "pode_desfazer": False})
        # the proxy was asked each time and did not know the start yet
        assert env.stub.charges_for(key) == []
        assert len(env.stub.calls("GET")) == 4
        got = by_cod(env, cod)
        assert (got.status, got.txn, got.recovery, got.erro) == ("created", None, True, None)

        release.set()
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while not env.stub.charges_for(key) and time.monotonic() < deadline:
            time.sleep(0.05)
        [charged] = env.stub.charges_for(key)
        expect(call(c2, "tef.iniciar", start), "error", PENDENTE,
               {"code": PENDENTE, "transaction_id": charged["transaction_id"], "status": "authorized", "valor": 25.9,
                "requires_recovery": False})
        r = call(c2, "tef.recuperar", {"cod": cod, "fenzor_url": env.stub.url})
        assert (r["status"], r["message"], r["data"]["status_fenzor"]) == (
            "success", "Recuperação concluída", "authorized"), r
    assert env.stub.starts == 1 and len(env.stub.charges_for(key)) == 1
    got = by_cod(env, cod)
    assert (got.status, got.txn, got.recovery) == ("authorized", charged["transaction_id"], False)


@pytest.mark.parametrize("timeout_s, age_s, deadline_s, open_", [
    (None, 0, 130, True), (None, 125, 130, True), (None, 135, 130, False), (2, 14, 130, True),
    (2, 125, 130, True), (None, 135, None, True), (None, 605, None, True), (None, 615, None, False)],
    ids=["new", "before", "after", "saved-lower-before", "saved-lower-long-before", "older-row-before",
         "older-row-long-before", "older-row-after"])
def test_not_found_settles_a_start_only_after_its_stored_deadline(env, timeout_s, age_s, deadline_s, open_):
    """The deadline stored with the start counts, whatever the company's read
    time-out is now: before it the proxy's "not found" leaves the row open,
    after it the row fails and the key answers an error, never a success. A
    row of an older server, without a deadline, waits the longest any start
    could run (10 s of connecting and 600 s of reading)."""
    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    if timeout_s:
        sql(env.tenant, "INSERT INTO financeiro.tef_config (codemp, timeout_segundos) VALUES (1, %s)", (timeout_s,))
    try:
        key = new_key()
        cod = add_row(env, "created", key=key, age_s=age_s, deadline_s=deadline_s)
        sql(env.tenant, "UPDATE financeiro.tef_transacao SET requires_recovery = true WHERE cod = %s", (cod,))
        started = tcall(env, "tef.iniciar", **charge(idempotency_key=key))
        recovered = tcall(env, "tef.recuperar", cod=cod)
        got = by_cod(env, cod)
        if open_:
            expect(started, "error", EM_ANDAMENTO, {"code": PENDENTE, "transaction_id": "", "status": "created",
                                                    "valor": 25.9, "requires_recovery": True})
            expect(recovered, "error", EM_ANDAMENTO,
                   {"cod": cod, "status_banco": "created", "status_fenzor": "", "sincronizado": False,
                    "pode_confirmar": False, "pode_desfazer": False})
            assert (got.status, got.recovery, got.erro) == ("created", True, "antigo")
        else:
            expect(started, "error", COM_FALHA, {"transaction_id": "", "transaction_status": "error",
                                                 "idempotent": True})
            expect(recovered, "success", "Transação não chegou ao Fenzor — status: error",
                   {"cod": cod, "status_banco": "error", "status_fenzor": "not_found_in_fenzor",
                    "sincronizado": True, "pode_confirmar": False, "pode_desfazer": False})
            assert (got.status, got.recovery, got.erro) == ("error", False, "Transação não chegou ao Fenzor")
        assert len(env.stub.calls("GET")) == 2 and env.stub.starts == 0
    finally:
        sql(env.tenant, "DELETE FROM financeiro.tef_config")


# --- the start's deadline: an instant fixed when it starts --------------------------------


def wait_until(predicate, timeout=velmar.EVENT_WAIT, what="condition"):
    velmar.wait_until(predicate, timeout=timeout, what=what)


def set_zone(env, zone):
    """The time zone of every later session of the tenant database."""
    sql(env.tenant, pgsql.SQL("ALTER DATABASE {} SET timezone = {}").format(
        pgsql.Identifier(env.tenant["db"]), pgsql.Literal(zone)))


@pytest.fixture
def moved_zone(env):
    """The tenant database's sessions in UTC; its own zone again afterwards."""
    set_zone(env, "UTC")
    yield lambda zone: set_zone(env, zone)
    sql(env.tenant, pgsql.SQL("ALTER DATABASE {} RESET timezone").format(pgsql.Identifier(env.tenant["db"])))


def stored_deadline_s(env, key):
    """Seconds from the start's moment to its stored deadline."""
    return sql(env.tenant, "SELECT EXTRACT(EPOCH FROM dtaprazo - dtainicio) FROM financeiro.tef_transacao"
                           " WHERE idempotency_key = %s", (key,))[0][0]


def age_s(env, cod):
    return sql(env.tenant, "SELECT EXTRACT(EPOCH FROM now() - dtainicio) FROM financeiro.tef_transacao"
                           " WHERE cod = %s", (cod,))[0][0]


@pytest.mark.parametrize("timeout_s, deadline_s", [(None, 130), (1, 130), (6, 130), (120, 130), (300, 310)])
def test_start_stores_its_deadline(env, timeout_s, deadline_s):
    """10 s of connecting and the longer of the saved read time-out and the
    proxy's own 120 s for a start."""
    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    if timeout_s:
        sql(env.tenant, "INSERT INTO financeiro.tef_config (codemp, timeout_segundos) VALUES (1, %s)", (timeout_s,))
    try:
        key = new_key()
        assert tcall(env, "tef.iniciar", **charge(idempotency_key=key))["status"] == "success"
        assert stored_deadline_s(env, key) == deadline_s
    finally:
        sql(env.tenant, "DELETE FROM financeiro.tef_config")


def in_progress(env, client, start, cod):
    """The same key's start and "tef.recuperar" both answer that the charge is
    in progress, and nothing is charged anew."""
    starts = env.stub.starts
    r = call(client, "tef.iniciar", start)
    assert (r["status"], r["message"], r["data"]["transaction_id"]) == ("error", EM_ANDAMENTO, ""), r
    expect(call(client, "tef.recuperar", {"cod": cod, "fenzor_url": env.stub.url}), "error", EM_ANDAMENTO,
           {"cod": cod, "status_banco": r["data"]["status"], "status_fenzor": "", "sincronizado": False,
            "pode_confirmar": False, "pode_desfazer": False})
    assert env.stub.starts == starts


def charged_once(env, client, start, cod, key):
    """The proxy's charge is found under the same key: one charge for the sale."""
    [charged] = env.stub.charges_for(key)
    r = call(client, "tef.recuperar", {"cod": cod, "fenzor_url": env.stub.url})
    assert (r["status"], r["message"], r["data"]["status_fenzor"]) == (
        "success", "Recuperação concluída", "authorized"), r
    expect(call(client, "tef.iniciar", start), "error", PENDENTE,
           {"code": PENDENTE, "transaction_id": charged["transaction_id"], "status": "authorized", "valor": 25.9,
            "requires_recovery": False})
    assert env.stub.starts == 1 and len(env.stub.charges_for(key)) == 1
    got = by_cod(env, cod)
    assert (got.status, got.txn, got.recovery) == ("authorized", charged["transaction_id"], False)


def kill_one_second_into_a_start(env, srv, key, answer):
    """Sends a start through `srv`, which the proxy works on with `answer`
    (later starts are charged at once), and kills the server 1 s after the
    proxy got it; returns the row's cod."""
    env.stub.script("POST", START, answer, env.stub.charge_then())
    c = velmar.sign_in(srv, env.tenant)
    c.send({"command": "tef.iniciar", "token": c.token,
            "data": dict(charge(idempotency_key=key), fenzor_url=env.stub.url)})
    wait_until(lambda: env.stub.starts == 1, what="the start at the proxy")
    time.sleep(1)  # the kill falls a second into the start: part of the fault
    srv.stop(sig=signal.SIGKILL)
    c.close()
    got = by_key(env, key)
    assert (got.status, got.txn, got.recovery) == ("created", None, True)
    return sql(env.tenant, "SELECT cod FROM financeiro.tef_transacao WHERE idempotency_key = %s", (key,))[0][0]


@pytest.mark.parametrize("zone", ["Etc/GMT-9", "Etc/GMT+9"], ids=["9h-ahead", "9h-behind"])
@pytest.mark.parametrize("proxy_charges", [True, False], ids=["charged", "never-charged"])
def test_server_killed_during_start_then_restarted_in_another_time_zone(env, make_server, moved_zone, zone,
                                                                        proxy_charges):
    """The server dies 1 s into a start (the proxy still at work on it) and
    comes back with the database's time zone moved 9 h. The start's window is
    an instant: the proxy's "not found" settles nothing until the stored
    deadline, the charge the proxy then makes is found under the same key,
    and once the deadline has passed a "not found" settles the sale at once.
    Each sale is charged once."""
    release = threading.Event()
    srv = make_server(for_tenant=env.tenant, ini=allowing(env.stub))
    key = new_key()
    start = dict(charge(idempotency_key=key), fenzor_url=env.stub.url)
    try:
        # never charged: the proxy got the start and let it go without a charge
        answer = env.stub.charge_when(release) if proxy_charges else Answer(hang=True)
        cod = kill_one_second_into_a_start(env, srv, key, answer)
        moved_zone(zone)
        srv.start()
        with velmar.sign_in(srv, env.tenant) as c2:
            in_progress(env, c2, start, cod)
            if proxy_charges:
                release.set()
                wait_until(lambda: env.stub.charges_for(key), what="the charge at the proxy")
                charged_once(env, c2, start, cod, key)
                return
            # As if the start's whole window had gone by: both of its instants
            # 131 s earlier.
            sql(env.tenant, "UPDATE financeiro.tef_transacao SET dtainicio = dtainicio - interval '131 seconds',"
                            " dtaprazo = dtaprazo - interval '131 seconds' WHERE cod = %s", (cod,))
            expect(call(c2, "tef.recuperar", {"cod": cod, "fenzor_url": env.stub.url}), "success",
                   "Transação não chegou ao Fenzor — status: created",
                   {"cod": cod, "status_banco": "created", "status_fenzor": "not_found_in_fenzor",
                    "sincronizado": True, "pode_confirmar": False, "pode_desfazer": False})
            expect(call(c2, "tef.iniciar", start), "error", COM_FALHA,
                   {"transaction_id": "", "transaction_status": "error", "idempotent": True})
            # the sale is charged under a new key, once
            again = call(c2, "tef.iniciar", dict(start, idempotency_key=new_key()))
            assert again["status"] == "success", again
            assert env.stub.charges_for(key) == [] and len(env.stub.charges) == 1
    finally:
        release.set()


@pytest.mark.parametrize("how", ["read-timed-out", "killed-then-lowered"])
def test_proxy_slower_than_the_read_time_out_stays_in_progress(env, make_server, how):
    """The proxy (a customer slow at the pinpad) records the charge long after
    the server's own read time-out of 1 s. Whether the server gave up on its
    own or died while the company's read time-out was at its default and
    then lowered to 1 s, the start's window is the stored one: past 10 s + 1 s
    the proxy's "not found" still answers that the charge is in progress, and
    the charge it then makes is found under the same key. One charge."""
    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    lower = "INSERT INTO financeiro.tef_config (codemp, timeout_segundos) VALUES (1, 1)"
    release = threading.Event()
    srv = make_server(for_tenant=env.tenant, ini=allowing(env.stub))
    key = new_key()
    start = dict(charge(idempotency_key=key), fenzor_url=env.stub.url)
    try:
        if how == "read-timed-out":
            sql(env.tenant, lower)
            env.stub.script("POST", START, env.stub.charge_when(release))
            with velmar.sign_in(srv, env.tenant) as c:
                expect(call(c, "tef.iniciar", start, timeout=30), "error", UNKNOWN_MSG, LOST)
            cod = sql(env.tenant, "SELECT cod FROM financeiro.tef_transacao WHERE idempotency_key = %s", (key,))[0][0]
        else:
            cod = kill_one_second_into_a_start(env, srv, key, env.stub.charge_when(release))
            sql(env.tenant, lower)
            srv.start()
        assert stored_deadline_s(env, key) == 130
        # past the start's connect and read time-outs by today's setting
        wait_until(lambda: age_s(env, cod) > 12, timeout=30, what="12 s since the start")
        with velmar.sign_in(srv, env.tenant) as c2:
            in_progress(env, c2, start, cod)
            assert env.stub.charges_for(key) == []
            release.set()
            wait_until(lambda: env.stub.charges_for(key), what="the charge at the proxy")
            charged_once(env, c2, start, cod, key)
    finally:
        release.set()
        sql(env.tenant, "DELETE FROM financeiro.tef_config")


# --- a table of an earlier release, brought up to date by the migration ------------------


def migrate(srv, t):
    with srv.connect(timeout=60) as c:
        c.legacy_auth(t)
        r = c.call({"command": "schema.atualizar", "data": {}}, timeout=60)
    assert (r["status"], r["message"]) == ("success", "Banco deste cliente verificado e atualizado"), r


@pytest.fixture
def older_table(pg, migrated_template, proxy):
    """A tenant copy whose card table is as an earlier release left it: start
    moments as local times, no reference or deadline columns, the table's
    step (and the later ones) not recorded. Its sessions' own zone is UTC."""
    proxy.reset()
    t = clone_when_free(pg, migrated_template)
    sql(t, "ALTER TABLE financeiro.tef_transacao DROP COLUMN dtaprazo, DROP COLUMN referencia,"
           " ALTER COLUMN dtainicio TYPE timestamp")
    sql(t, "DELETE FROM sistema.schema_migrations WHERE version >= "
           "(SELECT version FROM sistema.schema_migrations WHERE name = 'tef_transacao_prazo')")
    sql(t, pgsql.SQL("ALTER DATABASE {} SET timezone = 'UTC'").format(pgsql.Identifier(t["db"])))
    yield t
    velmar.drop_tenant(pg, t)


def older_start(t, age_s):
    """An open start of the earlier release, begun `age_s` ago, written in the
    database's zone; returns (cod, key)."""
    key = new_key()
    cod = sql(t, "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, terminal_id, operacao, valor, status,"
                 " requires_recovery, dtainicio) VALUES (1, %s, 'CX01', 'sale', 25.90, 'created', true,"
                 " LOCALTIMESTAMP - make_interval(secs => %s)) RETURNING cod", (key, age_s))[0][0]
    return cod, key


@pytest.mark.parametrize("zone", ["Etc/GMT-9", "Etc/GMT+5"], ids=["9h-ahead", "5h-behind"])
@pytest.mark.parametrize("moved", ["server-sessions", "database"])
def test_older_table_migrated_in_another_time_zone_keeps_open_starts_open(older_table, server_binary, proxy, zone,
                                                                          moved):
    """A start 2 s old when the table is migrated, by a server whose sessions
    run 9 h ahead or 5 h behind the zone the start was written in (moved for
    the server's sessions alone, or for the whole database). The migration
    gives it the longest window any start could have, counted from the
    migration: the proxy's "not found" keeps it in progress (never "nova
    cobrança exige nova chave", which would have the sale charged twice), for
    at most 10 s + 600 s (never hours), and the charge the proxy then makes
    is found under the same key. Read in the database's own zone, its
    moment stays the instant it was written."""
    t = older_table
    cod, key = older_start(t, 2)
    written = sql(t, "SELECT dtainicio FROM financeiro.tef_transacao WHERE cod = %s", (cod,))[0][0]
    if moved == "database":
        sql(t, pgsql.SQL("ALTER DATABASE {} SET timezone = {}").format(pgsql.Identifier(t["db"]),
                                                                       pgsql.Literal(zone)))
    srv = velmar.server_for(t, binary=server_binary, ini=allowing(proxy),
                            env={"PGTZ": zone} if moved == "server-sessions" else None)
    try:
        srv.start()
        migrate(srv, t)
        [(window, age)] = sql(t, "SELECT EXTRACT(EPOCH FROM dtaprazo - now()), EXTRACT(EPOCH FROM now() - dtainicio)"
                                 " FROM financeiro.tef_transacao WHERE cod = %s", (cod,))
        assert 590 < window <= 610, window
        if moved == "server-sessions":
            assert 0 < age < 60, age
            assert sql(t, "SELECT dtainicio AT TIME ZONE 'UTC' = %s FROM financeiro.tef_transacao WHERE cod = %s",
                       (written, cod)) == [(True,)]
        with velmar.sign_in(srv, t) as c:
            env = SimpleNamespace(c=c, stub=proxy, tenant=t)
            start = dict(charge(idempotency_key=key), fenzor_url=proxy.url)
            in_progress(env, c, start, cod)
            # The proxy had the start and charges it now: one charge, under the same key.
            proxy.charges.append({"key": key, "reference": None, "amount": 25.9, "status": "authorized",
                                  "transaction_id": new_transaction_id()})
            [charged] = proxy.charges_for(key)
            r = call(c, "tef.recuperar", {"cod": cod, "fenzor_url": proxy.url})
            assert (r["status"], r["message"], r["data"]["status_fenzor"]) == (
                "success", "Recuperação concluída", "authorized"), r
            expect(call(c, "tef.iniciar", start), "error", PENDENTE,
                   {"code": PENDENTE, "transaction_id": charged["transaction_id"], "status": "authorized",
                    "valor": 25.9, "requires_recovery": False})
            assert proxy.starts == 0
            # New starts store their deadline and their reference.
            new = new_key()
            assert tcall(env, "tef.iniciar", **charge(idempotency_key=new, reference="PED-1"))["status"] == "success"
            assert stored_deadline_s(env, new) == 130
            assert sql(t, "SELECT referencia FROM financeiro.tef_transacao WHERE idempotency_key = %s",
                       (new,)) == [("PED-1",)]
    finally:
        srv.cleanup()


def test_older_table_before_and_after_its_migration(older_table, server_binary, proxy):
    """Before the migration a start is refused and nothing is charged or
    changed: no command changes the table. The migration gives only the
    starts still open its window; a settled row keeps none, and a second run
    changes nothing."""
    t = older_table
    open_cod, open_key = older_start(t, 30)
    settled = sql(t, "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id,"
                     " operacao, valor, status, dtainicio) VALUES (1, %s, 'TXN-OLD', 'CX01', 'sale', 10, 'confirmed',"
                     " LOCALTIMESTAMP - interval '1 day') RETURNING cod", (new_key(),))[0][0]
    columns = "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'tef_transacao'"
    before = sql(t, columns)
    srv = velmar.server_for(t, binary=server_binary, ini=allowing(proxy))
    try:
        srv.start()
        with velmar.sign_in(srv, t) as c:
            for key in (open_key, new_key()):
                r = call(c, "tef.iniciar", dict(charge(idempotency_key=key), fenzor_url=proxy.url))
                assert (r["status"], r["message"]) == (
                    "error", "Registro TEF indisponível. Cobrança não iniciada; verifique financeiro.tef_transacao."), r
        assert proxy.starts == 0 and sql(t, columns) == before
        migrate(srv, t)
        assert sql(t, "SELECT cod, dtaprazo IS NOT NULL FROM financeiro.tef_transacao WHERE cod IN (%s, %s)"
                      " ORDER BY cod", (open_cod, settled)) == [(open_cod, True), (settled, False)]
        # A second run finds the step recorded and changes nothing.
        before = sql(t, "SELECT cod, dtaprazo FROM financeiro.tef_transacao ORDER BY cod")
        migrate(srv, t)
        assert sql(t, "SELECT cod, dtaprazo FROM financeiro.tef_transacao ORDER BY cod") == before
    finally:
        srv.cleanup()


@pytest.mark.tsan
def test_reader_holding_the_table_delays_no_card_command(env, make_server):
    """A reader (a backup, a long report) holds the card table in an open
    transaction. A server that has just started serves "tef.recuperar" and
    "tef.historico" at once: no command changes the table on its first use,
    so none queues for a lock behind the reader."""
    key = new_key()
    assert tcall(env, "tef.iniciar", **charge(idempotency_key=key))["status"] == "success"
    cod = sql(env.tenant, "SELECT cod FROM financeiro.tef_transacao WHERE idempotency_key = %s", (key,))[0][0]
    reader = velmar.pg_connect(dbname=env.tenant["db"])
    reader.autocommit = False
    srv = make_server(for_tenant=env.tenant, ini=allowing(env.stub))
    try:
        with reader.cursor() as cur:
            cur.execute("SELECT COUNT(*) FROM financeiro.tef_transacao")
        with velmar.sign_in(srv, env.tenant) as c:
            started = time.monotonic()
            r = call(c, "tef.recuperar", {"cod": cod, "fenzor_url": env.stub.url}, timeout=15)
            assert (r["status"], r["message"]) == ("success", "Recuperação concluída"), r
            r = call(c, "tef.historico", {"limit": 5}, timeout=15)
            assert r["status"] == "success" and any(h["cod"] == cod for h in r["data"]["transacoes"]), r
            assert time.monotonic() - started < 5
        # The reader was never waited for: it still holds its lock.
        assert sql(env.tenant, "SELECT COUNT(*) FROM pg_locks l JOIN pg_class k ON k.oid = l.relation"
                               " WHERE k.relname = 'tef_transacao' AND l.granted AND l.pid = %s",
                   (reader.info.backend_pid,))[0][0] >= 1
    finally:
        reader.rollback()
        reader.close()


# --- history ----------------------------------------------------------------------------


def test_history_filters_order_and_limit(env):
    terminal = "H" + uuid.uuid4().hex[:10]
    for i in range(55):
        add_row(env, "confirmed" if i % 5 else "error", txn=new_transaction_id(), terminal=terminal, age_s=100 - i)
    newest = add_row(env, "authorized", txn=new_transaction_id(), terminal=terminal, valor="1.50")
    sql(env.tenant, "UPDATE financeiro.tef_transacao SET dtainicio = '2030-01-02 03:04:05',"
                    " dtaautorizacao = '2030-01-02 03:04:06' WHERE cod = %s", (newest,))

    def listed(**data):
        r = tcall(env, "tef.historico", terminal_id=terminal, **data)
        assert (r["status"], r["message"]) == ("success", "Histórico TEF obtido"), r
        return r["data"]["transacoes"]

    rows = listed()
    assert len(rows) == 50 and rows[0]["cod"] == newest
    assert [r["cod"] for r in rows] == sorted((r["cod"] for r in rows), reverse=True)
    assert list(rows[0]) == ["cod", "terminal_id", "operacao", "forma", "valor", "parcelas", "status",
                             "transaction_id", "nsu", "autorizacao", "bandeira", "adquirente", "requires_recovery",
                             "dtainicio", "dtaautorizacao", "dtaconfirmacao", "dtacancelamento", "dtadesfazimento",
                             "erro_mensagem", "idempotency_key"]
    first = rows[0]
    assert (first["valor"], first["dtainicio"], first["dtaautorizacao"], first["dtaconfirmacao"], first["nsu"]) == (
        1.5, "2030-01-02 03:04:05", "2030-01-02 03:04:06", None, None)
    assert len(listed(limit=0)) == 50 and len(listed(limit=-3)) == 50
    assert len(listed(limit=500)) == 56
    assert [r["cod"] for r in listed(limit=2)] == [r["cod"] for r in rows[:2]]
    errors = listed(status="error")
    assert len(errors) == 11 and {r["status"] for r in errors} == {"error"}
    assert listed(status="nenhum") == []
    assert len(call(env.c, "tef.historico", {"limit": 500})["data"]["transacoes"]) >= 56  # no filter: every terminal


# --- settings and diagnostics -----------------------------------------------------------

DEFAULTS = {"provedor": "mock", "ambiente": "homologacao", "fenzor_url": "http://127.0.0.1:8002",
            "timeout_segundos": 120, "pdc": "", "cnpj": "", "auto_confirmar": False, "terminal_id": "CX01",
            "terminal_descricao": "Caixa 01", "pinpad_porta": "auto", "pgweblib_path": ""}


def test_settings_default_save_and_read(env):
    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    r = call(env.c, "tef.config.obter", {})
    expect(r, "success", "Configuração TEF padrão (não salva)", DEFAULTS)
    assert list(r["data"]) == list(DEFAULTS)

    expect(call(env.c, "tef.config.salvar", {}), "error", "tef.config.salvar: parâmetros ausentes", {})
    saved = {"provedor": "paygo", "fenzor_url": DEAD, "timeout_segundos": 90, "pdc": "PDC-7",
             "auto_confirmar": True, "terminal_id": "CX09"}
    expect(call(env.c, "tef.config.salvar", saved), "success", "Configuração TEF salva", {"salvo": True})
    expect(call(env.c, "tef.config.obter", {}), "success", "Configuração TEF obtida", dict(DEFAULTS, **saved))
    # every column is replaced: what a second save leaves out returns to its default
    expect(call(env.c, "tef.config.salvar", {"ambiente": "producao"}), "success", "Configuração TEF salva")
    expect(call(env.c, "tef.config.obter", {}), "success", "Configuração TEF obtida",
           dict(DEFAULTS, ambiente="producao"))
    assert sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tef_config") == [(1,)]


def test_settings_save_needs_the_settings_right(env):
    login = "tef" + uuid.uuid4().hex[:8]
    user = add_user(env.tenant, login, md5("s"))
    grant(env.tenant, user, 1)
    c = env.c.server.connect()
    try:
        c.legacy_auth(env.tenant)
        assert c.call({"command": "auth.login", "data": {"login": login, "senha": "s", "empresa_cod": 1}})[
            "status"] == "success"
        before = sql(env.tenant, "SELECT * FROM financeiro.tef_config ORDER BY codemp")
        expect(call(c, "tef.config.salvar", {"provedor": "outro", "fenzor_url": "http://10.6.6.6:1"}), "error",
               "Sem permissão para esta operação", {})
        assert sql(env.tenant, "SELECT * FROM financeiro.tef_config ORDER BY codemp") == before
        assert call(c, "tef.config.obter", {})["status"] == "success"  # reading stays open

        sql(env.tenant, 'UPDATE usuario."user" SET md_config = true WHERE cod = %s', (user,))
        expect(call(c, "tef.config.salvar", {"provedor": "outro"}), "success", "Configuração TEF salva")
        assert sql(env.tenant, "SELECT provedor FROM financeiro.tef_config WHERE codemp = 1") == [("outro",)]
    finally:
        c.close()


def test_diagnostic_with_proxy_up_and_down(env):
    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    sql(env.tenant, "INSERT INTO financeiro.tef_config (codemp, provedor, terminal_id, pdc, pgweblib_path)"
                    " VALUES (1, 'paygo', 'CX07', 'PDC-1', '/opt/pgweb')")
    r = tcall(env, "tef.diagnostico")
    expect(r, "success", "Diagnóstico TEF obtido", {
        "fenzor_online": True, "fenzor_version": "1.4.2", "config_salva": True, "terminal_id": "CX07",
        "provedor": "paygo", "backend": "paygo", "dll_carregada": True, "abi_version": "3",
        "acbr_inicializado": True, "pgweblib_encontrada": True, "pgweblib_version": "4.1",
        "pinpad_detectado": True, "pinpad_info": "PPC930 COM3", "pdc_configurado": True, "pdc_valor": "PDC-1",
        "pgweblib_path_config": "/opt/pgweb"})
    assert list(r["data"])[:5] == ["fenzor_online", "fenzor_version", "config_salva", "terminal_id", "provedor"]
    assert [q.path for q in env.stub.requests] == [HEALTH]

    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    r = tcall(env, "tef.diagnostico", url=DEAD)
    assert r["data"]["fenzor_error"] == INDISPONIVEL, r
    expect(r, "success", "Diagnóstico TEF obtido", {
        "fenzor_online": False, "fenzor_version": "", "config_salva": False, "terminal_id": "", "provedor": "mock",
        "backend": "mock", "dll_carregada": False, "abi_version": "", "acbr_inicializado": False,
        "pgweblib_encontrada": False, "pgweblib_version": "", "pinpad_detectado": False, "pinpad_info": "",
        "pdc_configurado": False, "pdc_valor": "", "pgweblib_path_config": "", "fenzor_error": r["data"]["fenzor_error"]})


def test_health_and_administrative(env):
    expect(tcall(env, "tef.health"), "success", "online", HEALTH_KNOWN)
    expect(tcall(env, "tef.administrativo"), "error", "tef.administrativo: operation obrigatório", {})
    r = tcall(env, "tef.administrativo", operation="reimpressao", tenant_id="T", terminal_id="CX03")
    expect(r, "success", "Operação concluída", {"operation": "reimpressao"})
    assert env.stub.last("POST", ADMIN).json == {
        "operation": "reimpressao", "tenant": {"tenant_id": "T", "estabelecimento_id": "", "terminal_id": "CX03"}}
    env.stub.script("GET", HEALTH, Answer(status=503, json={"status": "error"}))
    expect(tcall(env, "tef.health"), "error", INDISPONIVEL, {})


def test_proxy_address_saved_or_allowed(env):
    """The company's saved address serves a request without one; a request's
    address is used only when allowed, and a refusal names no address."""
    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    sql(env.tenant, "INSERT INTO financeiro.tef_config (codemp, fenzor_url) VALUES (1, %s)", (env.stub.url + "/",))
    for url in ("", "  ", 8002, None):
        data = {} if url is None else {"fenzor_url": url}
        expect(call(env.c, "tef.health", data), "success", "online", HEALTH_KNOWN)
    expect(tcall(env, "tef.health", url=env.stub.url + " \t "), "success", "online", HEALTH_KNOWN)
    assert len(env.stub.calls("GET", HEALTH)) == 5

    other = TefStub()
    try:
        host = env.stub.url.split("//", 1)[1]
        cases = [
            (other.url, "Endereço do Fenzor não permitido: *"),
            ("http://127.0.0.1:%d" % env.tenant["pgport"], "Endereço do Fenzor não permitido: *"),
            (f"http://user@{host}", "Endereço do Fenzor inválido"),
            (f"http://{host}/x?", "Endereço do Fenzor inválido"),
            (f"http://{host}#", "Endereço do Fenzor inválido"),
        ]
        before = sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tef_transacao")[0][0]
        for url, message in cases:
            for command, data in (("tef.iniciar", charge()), ("tef.health", {}), ("tef.confirmar",
                                                                                   {"transaction_id": "T"})):
                r = tcall(env, command, url=url, **data)
                assert r["status"] == "error" and r["data"] == {}, (url, r)
                if message.endswith("*"):
                    assert r["message"].startswith(message[:-1]), (url, r)
                else:
                    assert r["message"] == message, (url, r)
                assert "127.0.0.1" not in r["message"] and host not in r["message"], r
        assert sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tef_transacao")[0][0] == before
        assert other.requests == [] and env.stub.calls("POST") == []
    finally:
        other.close()
        sql(env.tenant, "DELETE FROM financeiro.tef_config")


def test_saving_a_proxy_address_that_reshapes_paths_is_refused(env):
    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    for url in ("http://u:p@10.0.0.1:8002", "http://10.0.0.1:8002/?x=", "http://10.0.0.1:8002#", "ftp://10.0.0.1"):
        expect(call(env.c, "tef.config.salvar", {"fenzor_url": url}), "error", "tef.config.salvar: fenzor_url inválido",
               {})
    assert sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tef_config") == [(0,)]


def test_saved_proxy_address_obeys_the_allowed_list(env):
    """While [TEF] FenzorPermitidos is set, only a listed address (or the
    loopback default) is saved, and one stored around the save is not spoken to."""
    sql(env.tenant, "DELETE FROM financeiro.tef_config")
    other = TefStub()
    try:
        for url in (other.url, other.url + "/api/v1/x", "http://127.0.0.1:%d" % env.tenant["pgport"]):
            expect(call(env.c, "tef.config.salvar", {"fenzor_url": url}), "error",
                   "tef.config.salvar: fenzor_url não permitido: use um endereço listado em [TEF] FenzorPermitidos",
                   {})
        for url in ("http://u@" + env.stub.url[7:], env.stub.url + "/\\x", env.stub.url + "/a b"):
            expect(call(env.c, "tef.config.salvar", {"fenzor_url": url}), "error",
                   "tef.config.salvar: fenzor_url inválido", {})
        assert sql(env.tenant, "SELECT COUNT(*) FROM financeiro.tef_config") == [(0,)]
        for url in (env.stub.url + "/", "http://127.0.0.1:8002"):
            expect(call(env.c, "tef.config.salvar", {"fenzor_url": url}), "success", "Configuração TEF salva")
            assert sql(env.tenant, "SELECT fenzor_url FROM financeiro.tef_config") == [(url,)]

        # an address stored around the save: refused, also when the request names it
        sql(env.tenant, "UPDATE financeiro.tef_config SET fenzor_url = %s", (other.url + "/any/path",))
        refused = "Endereço do Fenzor não permitido: use o endereço salvo em tef.config ou um listado em [TEF]" \
                  " FenzorPermitidos"
        for data in ({}, {"fenzor_url": other.url + "/any/path"}):
            expect(call(env.c, "tef.health", data), "error", refused, {})
            expect(call(env.c, "tef.iniciar", dict(charge(), **data)), "error", refused, {})
        # a listed address still serves
        expect(tcall(env, "tef.health"), "success", "online", HEALTH_KNOWN)
        assert other.requests == []
    finally:
        other.close()
        sql(env.tenant, "DELETE FROM financeiro.tef_config")


NAO_PERMITIDO_SALVO = ("tef.config.salvar: fenzor_url não permitido: use um endereço listado em [TEF]"
                       " FenzorPermitidos")
NAO_PERMITIDO = "Endereço do Fenzor não permitido: use o endereço salvo em tef.config ou um listado em [TEF]" \
                " FenzorPermitidos"


@pytest.fixture
def unlisted(make_server, migrated_tenant, proxy):
    """A server with [TEF] FenzorPermitidos unset: only the loopback default is allowed."""
    proxy.reset()
    srv = make_server(for_tenant=migrated_tenant)
    c = velmar.sign_in(srv, migrated_tenant)
    c.tenant = migrated_tenant
    yield c
    c.close()


def test_without_a_list_only_the_loopback_default_is_saved_or_called(unlisted, proxy):
    """Loopback ports, the loopback as a number, IPv6's loopback and the cloud
    metadata address are refused when saved and when a request or the saved
    settings name them; nothing reaches them and nothing is written."""
    c, db = unlisted, unlisted.tenant
    port = proxy.url.rsplit(":", 1)[1]
    forbidden = [
        proxy.url,
        f"http://127.0.0.1:{velmar.free_port()}",
        f"http://2130706433:{port}",
        f"http://[::1]:{port}",
        "http://169.254.169.254",
        "http://169.254.169.254/latest/meta-data",
        "http://127.0.0.1:8002.",
        "http://localhost:8002",
    ]
    for url in forbidden:
        expect(call(c, "tef.config.salvar", {"fenzor_url": url}), "error", NAO_PERMITIDO_SALVO, {})
        for command, data in (("tef.iniciar", charge()), ("tef.health", {})):
            expect(call(c, command, dict(data, fenzor_url=url)), "error", NAO_PERMITIDO, {})
    assert proxy.requests == []
    assert sql(db, "SELECT COUNT(*) FROM financeiro.tef_config") == [(0,)]
    assert sql(db, "SELECT COUNT(*) FROM financeiro.tef_transacao") == [(0,)]
    # stored around the save: never spoken to
    sql(db, "INSERT INTO financeiro.tef_config (codemp, fenzor_url) VALUES (1, %s)", (proxy.url,))
    expect(call(c, "tef.health", {}), "error", NAO_PERMITIDO, {})
    expect(call(c, "tef.iniciar", charge()), "error", NAO_PERMITIDO, {})
    assert proxy.requests == []
    sql(db, "DELETE FROM financeiro.tef_config")
    # the documented default stays allowed
    expect(call(c, "tef.config.salvar", {"fenzor_url": "http://127.0.0.1:8002/"}), "success",
           "Configuração TEF salva")


@pytest.mark.parametrize("answer", [
    None, Answer(hang=True), Answer(status=503, json={"status": "error", "detail": "manutenção"}),
    Answer(status=404, body="<html>nginx</html>"), Answer(json={"status": "unknown"}), Answer(body="SSH-2.0-OpenSSH"),
], ids=["closed_port", "silent_port", "http_503", "http_404", "unknown", "not_json"])
def test_health_failures_look_alike(env, answer):
    """Closed, silent or another service: health and diagnostics cannot tell them apart."""
    url = DEAD
    if answer is not None:
        env.stub.script("GET", HEALTH, answer)
        url = env.stub.url
    expect(tcall(env, "tef.health", url=url, timeout=30), "error", INDISPONIVEL, {})
    r = tcall(env, "tef.diagnostico", url=url, timeout=30)
    assert (r["status"], r["data"]["fenzor_online"], r["data"]["fenzor_version"], r["data"]["fenzor_error"]) == (
        "success", False, "", INDISPONIVEL), r


def test_health_answers_the_proxys_known_fields_only(env):
    """Another service's whole report never reaches the reply: only the known
    members, of their own types."""
    report = dict(HEALTH_DATA, version={"x": 1}, dll_carregada="sim", database_url="postgres://u:segredo@db/x",
                  rows=[1, 2, 3])
    env.stub.script("GET", HEALTH, ok(report, "online"))
    want = {k: v for k, v in HEALTH_KNOWN.items() if k not in ("version", "dll_carregada")}
    expect(tcall(env, "tef.health"), "success", "online", want)
    r = tcall(env, "tef.diagnostico")
    assert "segredo" not in str(r) and (r["data"]["fenzor_version"], r["data"]["dll_carregada"]) == ("", False), r


def test_slow_proxy_holds_no_request_worker(env):
    """Three starts waiting on the proxy at once (more than the two request
    workers) leave the server answering other work."""
    env.stub.script("POST", START, lambda req: Answer(
        delay=6, json={"status": "ok", "data": {"transaction_id": new_transaction_id(), "status": "authorized"}}))
    callers = [velmar.sign_in(env.c.server, env.tenant) for _ in range(3)]
    try:
        for c in callers:
            c.send({"command": "tef.iniciar", "token": c.token,
                    "data": dict(charge(), fenzor_url=env.stub.url)})
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while env.stub.starts < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert env.stub.starts == 3  # all three wait on the proxy together
        t0 = time.monotonic()
        assert call(env.c, "und.listar", {})["status"] == "success"
        assert time.monotonic() - t0 < 2.5  # the starts hold the proxy for 6 s
        assert all(c.recv(timeout=15)["status"] == "success" for c in callers)
    finally:
        for c in callers:
            c.close()


# --- without the settings table ---------------------------------------------------------


@pytest.fixture
def without_config(make_server, migrated_tenant, proxy):
    sql(migrated_tenant, "DROP TABLE financeiro.tef_config")
    srv = make_server(for_tenant=migrated_tenant, ini=allowing(proxy))
    c = velmar.sign_in(srv, migrated_tenant)
    yield c
    c.close()


def test_settings_without_the_table(without_config, proxy):
    proxy.reset()
    c = without_config
    expect(call(c, "tef.config.obter", {}), "success", "Configuração TEF padrão (não salva)", DEFAULTS)
    r = call(c, "tef.config.salvar", {"provedor": "paygo"})
    assert r["status"] == "error" and r["message"].startswith("Falha ao salvar configuração: "), r
    r = call(c, "tef.diagnostico", {"fenzor_url": proxy.url})
    assert (r["status"], r["data"]["config_salva"], r["data"]["fenzor_online"]) == ("success", False, True), r
