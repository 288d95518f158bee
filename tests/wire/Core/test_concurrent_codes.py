"""Codes and numbers counted as MAX + 1, created by several sessions at once:
every creation succeeds and no two get the same code (suppliers, employees,
purchase-order lines, correction-letter sequences)."""

import threading
from types import SimpleNamespace

import pytest

import velmar
from conftest import migrate
from migration_fixtures import OLDER_SUPPLIER_TRIGGER
from tordix_stub import ok, tordix  # noqa: F401  (fixture)

SESSIONS = 4
ROUNDS = 6
CHAVE = "35261211222333000181550010000001231000001234"
CORRECAO = "Endereço do destinatário: Rua Nova, 10"


@pytest.fixture
def env(request, make_server, fresh_tenant, tordix):  # noqa: F811  (fixture)
    """The tenant as this release builds it, or ("older-migrated") one built
    with the unlocked supplier trigger and then brought up to date by
    "schema.atualizar"."""
    t = fresh_tenant
    older = getattr(request, "param", "current") == "older-migrated"
    if older:
        velmar.sql(t, OLDER_SUPPLIER_TRIGGER)
    velmar.sql(t, "UPDATE public.empresa SET cert_base64 = 'Q0VSVElGSUNBRE8tQTE=', pwdcert = 'senha',"
                  " operacional = 'false'"
                  " WHERE cod IN (1, 2)")
    tordix.default(ok({"cStat": 135, "xMotivo": "Evento registrado", "dhEvento": "13/12/2026 10:20:30"}))
    # Every worker free for the one tenant, so the creations really run at once.
    srv = make_server(for_tenant=t, env={"TORDIX_URL": tordix.url},
                      ini={"Server": {"RequestWorkers": 8, "TenantWorkerShare": 100}})
    if older:
        reply = migrate(srv, t)
        assert (reply["status"], reply["message"]) == ("success", "Banco deste cliente verificado e atualizado"), reply
    clients = [velmar.sign_in(srv, t) for _ in range(SESSIONS)]
    yield SimpleNamespace(tenant=t, stub=tordix, clients=clients)
    for c in clients:
        c.close()


def pedido(t):
    return velmar.sql(t, "INSERT INTO compras.cmp (idemp, status) VALUES (1, 'A') RETURNING id")[0][0]


def nfe_autorizada(t):
    return velmar.sql(t, "INSERT INTO nfe.nfe (idemp, tpamb, mod, serie, nnf, situacao, status, idnfe, nprot)"
                         " VALUES (1, 2, '55', 1, 123, 'Autorizada', 'A', %s, '135260000000001') RETURNING id",
                      (CHAVE,))[0][0]


# command; request of session s in round r, given what set-up made; reply member with the code; the
# series a request numbers in; the stored (series, code) rows. Suppliers alternate companies 1 and 2 and
# still make one series for the whole tenant; employees alternate too and make one series per company.
CASES = [
    ("fornecedor.novo", lambda made, s, r: {"codemp": 1 + s % 2, "nome": f"Concorrente {s}-{r}"}, "cod",
     lambda req: 0, None, "SELECT 0, cod FROM geral.frndor WHERE nome LIKE 'Concorrente %%'"),
    ("colaborador.novo", lambda made, s, r: {"codemp": 1 + s % 2, "nome": f"Concorrente {s}-{r}"}, "cod",
     lambda req: req["codemp"], None, "SELECT codemp, cod FROM geral.funcnr WHERE nome LIKE 'Concorrente %%'"),
    ("compras.item_inserir", lambda made, s, r: {"idcmp": made, "idprod": 100 + s, "qtde": 1, "vlrunit": 2},
     "id", lambda req: req["idcmp"], pedido, "SELECT idcmp, id FROM compras.cmpitens WHERE idcmp = {made}"),
    ("nfe.cce", lambda made, s, r: {"nfe_id": made, "correcao": CORRECAO, "nseq_evento": 0}, "num_evento",
     lambda req: req["nfe_id"], nfe_autorizada,
     "SELECT idnfe, num_evento FROM nfe.cce WHERE idnfe = {made} AND status = '135'"),
]


@pytest.mark.parametrize("command, request_of, member, series, setup, stored", CASES, ids=[c[0] for c in CASES])
def test_creations_at_once_all_succeed_with_distinct_codes(env, command, request_of, member, series, setup, stored):
    made = setup(env.tenant) if setup else None
    start = threading.Barrier(SESSIONS)
    answered, failed = [], []
    lock = threading.Lock()

    def session(s, c):
        start.wait(timeout=30)
        for r in range(ROUNDS):
            req = request_of(made, s, r)
            reply = velmar.call(c, command, req, timeout=60)
            with lock:
                if reply["status"] == "success":
                    answered.append((series(req), reply["data"][member]))
                else:
                    failed.append((req, reply))

    threads = [threading.Thread(target=session, args=(s, c)) for s, c in enumerate(env.clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=120)
    busy = []
    if command == "nfe.cce":
        # One letter of an NF-e at the authority at a time: a letter sent
        # while another is there is refused before any call.
        busy = [f for f in failed if f[1]["message"].endswith("aguarde o resultado antes de enviar outra CC-e")]
        failed = [f for f in failed if f not in busy]
    assert failed == [], failed
    assert answered and len(set(answered)) == len(answered) == SESSIONS * ROUNDS - len(busy), sorted(answered)
    assert sorted(answered) == sorted(velmar.sql(env.tenant, stored.format(made=made)))
    if command == "nfe.cce":
        # The authority got each sequence once, and no reservation is left behind.
        sent = sorted(r.json["nseq_evento"] for r in env.stub.calls("POST", "/api/v1/nfe/cce"))
        assert sent == sorted(code for _, code in answered)
        assert velmar.sql(env.tenant, "SELECT COUNT(*) FROM nfe.cce WHERE idnfe = %s", (made,))[0][0] == len(sent)


@pytest.mark.tsan
@pytest.mark.parametrize("env", ["current", "older-migrated"], indirect=True)
def test_supplier_register_and_rows_without_a_code_share_one_series(env):
    # Other areas insert suppliers without a code and the table's trigger
    # numbers them: it takes the register's lock, so neither side reads a
    # maximum the other is about to use. A tenant built with the trigger
    # before it took the lock gets it from the migration.
    start = threading.Barrier(SESSIONS + 2)
    failed = []

    def register(c):
        start.wait(timeout=30)
        for r in range(ROUNDS):
            reply = velmar.call(c, "fornecedor.novo", {"nome": f"Registro {r}"}, timeout=60)
            if reply["status"] != "success":
                failed.append(reply)

    def without_code(k):
        conn = velmar.pg_connect(dbname=env.tenant["db"])
        try:
            start.wait(timeout=30)
            for r in range(ROUNDS * 2):
                with conn, conn.cursor() as cur:
                    cur.execute("INSERT INTO geral.frndor (codemp, nome) VALUES (1, %s)", (f"Importado {k}-{r}",))
        except Exception as e:  # noqa: BLE001 - shown by the assertion below
            failed.append(repr(e))
        finally:
            conn.close()

    threads = [threading.Thread(target=register, args=(c,)) for c in env.clients]
    threads += [threading.Thread(target=without_code, args=(k,)) for k in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=120)
    assert failed == [], failed
    total = velmar.sql(env.tenant, "SELECT COUNT(*), COUNT(DISTINCT cod) FROM geral.frndor"
                                   " WHERE nome LIKE 'Registro %%' OR nome LIKE 'Importado %%'")[0]
    assert total == (SESSIONS * ROUNDS + 2 * ROUNDS * 2,) * 2
