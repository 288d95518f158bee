"""Sign-ins on a lane of their own, outside calls capped per tenant database,
and sign-ins that name made-up databases or guess a role's password limited
by what each client spends.

The timing test compares tenant K's figures with quiet ones measured in the
same test and runs in the serial pass."""

import itertools
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import velmar
from conftest import _sign_in, clone_when_free
from pg_fault_proxy import FaultProxy
from limits_helpers import SilentProxy, client_from, legacy_auth_data, made_up, p99  # noqa: F401

MUITAS = "Muitas tentativas de login; tente novamente em alguns minutos"
INVALIDAS = "Erro na autenticação: Credenciais inválidas"
INDISPONIVEL = "Erro na autenticação: banco de dados indisponível"


def legacy_auth(c, tenant, **over):
    return c.call({"command": "auth", "data": legacy_auth_data(tenant, **over)}, timeout=30)


@pytest.fixture
def tenants(pg, migrated_template):
    """Factory: n private copies of the migrated template, dropped after the test."""
    made = []

    def make(n):
        out = [clone_when_free(pg, migrated_template) for _ in range(n)]
        made.extend(out)
        return out

    yield make
    for t in made:
        velmar.drop_tenant(pg, t)


# --- lanes and the outside-call cap -------------------------------------------------


class Flood:
    """Sign-ins naming made-up databases from `addresses` loopback addresses,
    one connection each at a time, until stopped (bounded in count)."""

    def __init__(self, srv, tenant, addresses, limit=4000):
        self.stop = threading.Event()
        self.count = itertools.count()
        self.limit = limit
        self.answers = []
        self.threads = [threading.Thread(target=self._run, args=(srv, tenant, f"127.0.1.{i + 1}"), daemon=True)
                        for i in range(addresses)]
        for t in self.threads:
            t.start()

    def _run(self, srv, tenant, source):
        while not self.stop.is_set() and next(self.count) < self.limit:
            try:
                c = client_from(srv, source, timeout=30)
                try:
                    r = c.call({"command": "auth.login", "data": {
                        "login": "admin", "senha": "x", "empresa_cod": 1, "dbuser": tenant["role"],
                        "dbname": made_up()}}, timeout=30)
                    self.answers.append(r["message"])
                finally:
                    c.close()
            except (OSError, TimeoutError, ValueError):
                self.answers.append("closed")

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=40)


def timed(fn, n, pace=0.05):
    out = []
    for _ in range(n):
        t0 = time.monotonic()
        fn()
        out.append(time.monotonic() - t0)
        time.sleep(pace)  # pacing
    return out


@pytest.mark.serial
@pytest.mark.tsan
def test_ten_tenants_hanging_outside_leave_sign_ins_and_an_eleventh_tenant_served(make_server, tenants):
    # Three calls per tenant database to the proxy at once (its whole share
    # of four places), 32 threads: before, each tenant could hold half of
    # them, and sign-ins waited in the same pool.
    hanging = tenants(11)
    k = hanging.pop()
    proxy = SilentProxy()
    srv = make_server(for_tenant=k, ini={"Server": {"OutsideWorkers": 32, "TenantOutsideMax": 4,
                                                    "OutsideDestinationShare": 100},
                                         "TEF": {"FenzorPermitidos": proxy.url}})
    assert "TenantOutsideMax: 4\n" in srv.stdout_text()
    assert "[Config] OutsideDestinationShare: 100% (por serviço 31, por base 3)\n" in srv.stdout_text()
    for t in hanging:
        # Each tenant's administrator set its TEF proxy, an allowed one that never answers.
        velmar.sql(t, "INSERT INTO financeiro.tef_config (codemp, fenzor_url, timeout_segundos) VALUES (1, %s, 600)",
                   (proxy.url,))
    pos = [_sign_in(srv, t) for t in hanging for _ in range(4)]
    k_client = _sign_in(srv, k)
    flood = None
    try:
        def sign_in_k():
            _sign_in(srv, k).close()

        def listar_k():
            r = k_client.call({"command": "nfe.listar", "data": {}}, timeout=60)
            assert r["status"] == "success", r

        quiet_sign_in = timed(sign_in_k, 5)
        quiet_listar = timed(listar_k, 10)

        for i, c in enumerate(pos):
            c.send({"command": "tef.iniciar", "token": c.token,
                    "data": {"idempotency_key": f"hang-{i}-{time.time()}", "terminal_id": f"CX{i}", "amount": 10}})
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while len(proxy.accepted) < 30 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # a moment for a call beyond the shares to show
        # Every tenant holds its share of the proxy (3 calls) and no more.
        assert len(proxy.accepted) == 30, len(proxy.accepted)

        hung_sign_in = timed(sign_in_k, 5)
        hung_listar = timed(listar_k, 10)
        # A hanging tenant's own sign-in is served too, though its calls wait.
        hanging_sign_in = timed(lambda: _sign_in(srv, hanging[0]).close(), 2)
        # Behind the hanging calls they would wait for the calls' 600 s: the
        # floors leave a busy machine's noise (a sign-in of 1.03 s) room.
        assert max(hung_sign_in) < max(3.0, 5 * max(quiet_sign_in)), (hung_sign_in, quiet_sign_in)
        assert max(hung_listar) < max(2.0, 5 * max(quiet_listar)), (hung_listar, quiet_listar)
        assert max(hanging_sign_in) < max(3.0, 5 * max(quiet_sign_in)), hanging_sign_in

        # The closing figure: sign-ins naming made-up databases from 40
        # addresses at once, besides the hanging calls (before: 11.7-14.2 s a
        # sign-in). Each address pays PostgreSQL connects until its failures
        # block it, so the sign-in is slower than quiet, but served.
        flood = Flood(srv, k, 40)
        time.sleep(0.5)  # pacing: the flood under way
        busy_sign_in = timed(sign_in_k, 5)
        busy_listar = timed(listar_k, 10)
        flood.close()
        print(f"\nquiet: sign-in max {max(quiet_sign_in) * 1000:.0f} ms, nfe.listar p99 {p99(quiet_listar) * 1000:.0f} ms;"
              f" 30 calls hanging: sign-in max {max(hung_sign_in) * 1000:.0f} ms,"
              f" nfe.listar p99 {p99(hung_listar) * 1000:.0f} ms;"
              f" and the flood: sign-in max {max(busy_sign_in) * 1000:.0f} ms,"
              f" nfe.listar p99 {p99(busy_listar) * 1000:.0f} ms ({len(flood.answers)} flood sign-ins)")
        assert len(flood.answers) > 40
        # Served, though the flood's connects slow PostgreSQL for everyone
        # (measured on a loaded 8-core machine: sign-in 3.8 s, nfe.listar p99 1.8 s).
        assert max(busy_sign_in) < 10, (busy_sign_in, quiet_sign_in)
        assert max(busy_listar) < 10, (busy_listar, quiet_listar)
        assert len(proxy.accepted) == 30
    finally:
        if flood:
            flood.close()
        proxy.close()
        for c in pos + [k_client]:
            c.close()


def made_up_sign_in(tenant):
    """Sign-ins naming a made-up database, by the legacy "auth" (its own role
    login) and by "auth.pdvlogin" (a pooled connection for it)."""
    return {"auth": {"command": "auth", "data": legacy_auth_data(tenant, database=made_up())},
            "auth.pdvlogin": {"command": "auth.pdvlogin", "data": {
                "login": "admin", "senha": "x", "empresa_cod": 1, "dbuser": tenant["role"],
                "dbname": made_up()}}}


@pytest.mark.tsan
@pytest.mark.parametrize("kind", ["auth", "auth.pdvlogin"])
def test_one_address_runs_at_most_two_sign_in_connects(make_server, tenant, kind):
    # A database server that accepts and never answers: each connect waits.
    silent = SilentProxy()
    port = int(silent.url.rsplit(":", 1)[1])
    srv = make_server(ini={"Database": {"Host": "127.0.0.1", "Port": port}})
    clients = []
    try:
        for source in ["127.0.0.1"] * 5 + ["127.0.0.2"]:
            c = client_from(srv, source, timeout=30)
            c.send(made_up_sign_in(tenant)[kind])
            clients.append(c)
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while len(silent.accepted) < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # a moment for a connect beyond the places to show
        # The server's own read of its list of databases; two of the first
        # address, and the other address's at once.
        assert len(silent.accepted) == 4, len(silent.accepted)
        silent.close()  # the connects fail now; the queued sign-ins run in turn
        for c in clients:
            r = c.recv(timeout=30)
            assert r["status"] == "error" and "indispon" in r["message"], r
    finally:
        silent.close()
        for c in clients:
            c.close()


def test_a_sign_in_waiting_its_turn_past_its_token_deadline_is_answered(make_server, tenant):
    """The time a connection has to sign in (TokenDeadlineSeconds, 4 s here)
    bounds the client, not the server: a sign-in line sent at once that waits
    behind its address's two connects (3 s each against a database server
    that never answers) gets its reply."""
    silent = SilentProxy()
    port = int(silent.url.rsplit(":", 1)[1])
    srv = make_server(ini={"Database": {"Host": "127.0.0.1", "Port": port, "ConnectTimeoutSeconds": 3},
                           "Server": {"TokenDeadlineSeconds": 4}})
    assert "[Config] TokenDeadlineSeconds: 4\n" in srv.stdout_text()
    clients = [client_from(srv, "127.0.0.1", timeout=40) for _ in range(3)]
    try:
        started = time.monotonic()
        for c in clients:
            c.send({"command": "auth", "data": legacy_auth_data(tenant, database=made_up())})
        for c in clients:
            assert c.recv(timeout=40)["message"] == INDISPONIVEL
        assert time.monotonic() - started > 4  # the last one really waited past the deadline
    finally:
        silent.close()
        for c in clients:
            c.close()


def test_a_two_step_sign_in_slowed_by_the_server_still_presents_its_token(make_server, tenant):
    """The time the server takes over a sign-in is not the client's: seven
    legacy sign-ins from one address whose database connects take 2 s each
    (two at a time) are answered after more than the token deadline (4 s
    here), and the next line of each, carrying its token, is served. The
    delay stays well under the server's 10 s connect time-out, so a loaded
    machine does not fail it."""
    proxy = FaultProxy(tenant["pgport"])
    proxy.delay_connects(2)
    srv = make_server(ini={"Database": {"Port": proxy.port}, "Server": {"TokenDeadlineSeconds": 4}})
    assert "[Config] TokenDeadlineSeconds: 4\n" in srv.stdout_text()
    via_proxy = dict(tenant, pgport=proxy.port)
    clients = [client_from(srv, "127.0.0.1", timeout=60) for _ in range(7)]
    answered = {}

    def sign_in_then_query(c):
        # As a client would: its token goes out with the next line right
        # after its own reply, whenever the other sign-ins end.
        reply = c.recv(timeout=60)
        velmar.expect(reply, "success", "Autenticado com sucesso")
        answered[c] = time.monotonic() - started
        c.send({"command": "query", "token": reply["data"]["token"], "data": {"sql": "SELECT 1 AS um"}})
        return c.recv(timeout=60)

    try:
        started = time.monotonic()
        for c in clients:
            c.send({"command": "auth", "data": legacy_auth_data(via_proxy)})
        with ThreadPoolExecutor(len(clients)) as pool:
            replies = list(pool.map(sign_in_then_query, clients))
        assert max(answered.values()) > 4, answered  # the last ones waited their turn past the deadline
        assert [r["status"] for r in replies] == ["success"] * len(clients), replies
    finally:
        for c in clients:
            c.close()
        proxy.close()


@pytest.mark.tsan
def test_one_address_signs_in_together_on_a_warm_tenant(make_server, fresh_tenant):
    # A NAT office: eight terminals of one address sign in at once. Their
    # pooled connections are open already, so no connect place holds them:
    # all eight run together (before, two at a time).
    n = 8
    srv = make_server(for_tenant=fresh_tenant)
    line = {"command": "auth.pdvlogin", "data": {
        "login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD, "empresa_cod": velmar.DEMO_EMPRESA,
        "dbuser": fresh_tenant["role"], "dbname": fresh_tenant["db"]}}
    pg = velmar.pg_connect(dbname=fresh_tenant["db"])

    def count(where):
        # Inside the transaction that holds the lock the activity view keeps
        # the snapshot of its first read: each count takes a fresh one.
        velmar.sql(pg, "SELECT pg_stat_clear_snapshot()")
        return velmar.sql(pg, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = %s AND usename = %s AND " + where,
                          (fresh_tenant["db"], fresh_tenant["role"]))[0][0]

    def office():
        clients = [client_from(srv, "127.0.0.1", timeout=30) for _ in range(n)]
        for c in clients:
            c.send(line)
        return clients

    def answered(clients):
        for c in clients:
            r = c.recv(timeout=30)
            assert r["status"] == "success", r
            c.close()

    def together():
        """The office's sign-ins while the company access table, which every
        sign-in reads on its own connection, is held locked: how many wait on
        it at once. (The users' table is read first on the role's check
        connection, a few sign-ins at a time.)"""
        pg.autocommit = False
        with pg.cursor() as cur:
            cur.execute('LOCK TABLE usuario.acesso_empresa IN ACCESS EXCLUSIVE MODE')
        clients = office()
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while (waiting := count("wait_event_type = 'Lock'")) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        connections = count("TRUE")
        pg.rollback()
        pg.autocommit = True
        answered(clients)
        return waiting, connections

    try:
        answered(office())  # the tenant's metadata, read on its first connection
        # The pool's connections for all eight, opened two at a time (the
        # sign-ins above, done one after another, may share fewer).
        assert together()[0] == n
        warm = count("TRUE")
        waiting, connections = together()
        assert waiting == n, waiting
        # No connect of the terminals' own; the role's check connections are
        # two at most, one of them idle between bursts.
        assert connections <= warm + 1, (connections, warm)
    finally:
        pg.close()


# --- made-up databases ----------------------------------------------------------------


def test_made_up_databases_cost_no_connection_and_only_their_own_rate(make_server, tenant):
    proxy = FaultProxy(tenant["pgport"])
    srv = make_server(ini={"Database": {"Port": proxy.port}, "Seguranca": {"LoginMaxFalhasEndereco": 6}})
    via_proxy = dict(tenant, pgport=proxy.port)
    try:
        with client_from(srv, "127.0.0.1") as c:
            # The server's own list of databases is read once, over its own connection.
            velmar.expect(legacy_auth(c, via_proxy), "success", "Autenticado com sucesso")
            before = len(proxy.conns)
            nome = made_up()
            for _ in range(2):
                velmar.expect(legacy_auth(c, via_proxy, database=nome), "error", INVALIDAS)
            r = c.call({"command": "auth.pdvlogin", "data": {"login": "admin", "senha": "x", "empresa_cod": 1,
                                                             "dbuser": tenant["role"], "dbname": nome}})
            velmar.expect(r, "error", INVALIDAS)
            # Databases that are never a tenant's are none either.
            velmar.expect(legacy_auth(c, via_proxy, database="postgres"), "error", INVALIDAS)
            velmar.expect(legacy_auth(c, via_proxy, database="template1"), "error", INVALIDAS)
            velmar.expect(legacy_auth(c, via_proxy, database=made_up()), "error", INVALIDAS)
            # Past its rate the address is refused such names, still without a connection ...
            velmar.expect(legacy_auth(c, via_proxy, database=made_up()), "error", MUITAS)
            assert len(proxy.conns) == before
            # ... and its sign-ins to its tenant are served.
            velmar.expect(legacy_auth(c, via_proxy), "success", "Autenticado com sucesso")
    finally:
        proxy.close()


# --- role-password guessing ------------------------------------------------------------


@pytest.mark.long
def test_a_role_guessed_from_many_addresses_slows_only_the_guessers(make_server, tenant):
    srv = make_server(ini={"Seguranca": {"LoginAtrasoPassoMs": 200}})
    assert "10 falhas por login em 900 s; bloqueio de 300 s; endereco que falhou espera 200 ms" in srv.stdout_text()
    addresses = [f"127.0.2.{i}" for i in range(1, 6)]
    # Each connection is opened just before its sign-ins. Five addresses,
    # six wrong passwords each: 30 failures of the role, each address's
    # later ones delayed by its own earlier ones.
    for a in addresses:
        with client_from(srv, a) as c:
            for _ in range(6):
                velmar.expect(legacy_auth(c, tenant, password="errada"), "error", INVALIDAS)
        time.sleep(0.2)  # pacing: under the line limit
    # A further guess from an address that failed waits its delay (six
    # failures: 1.2 s) and is answered, never blocked ...
    with client_from(srv, addresses[0]) as c:
        t = time.monotonic()
        velmar.expect(legacy_auth(c, tenant, password="errada"), "error", INVALIDAS)
        assert time.monotonic() - t >= 1.2
    # ... and every station, one that failed or not, signs in; the role has
    # no turn or queue of its own.
    for a in (addresses[1], "127.0.2.9"):
        with client_from(srv, a) as c:
            velmar.expect(legacy_auth(c, tenant), "success", "Autenticado com sucesso")
