"""No tenant waits for another: request workers shared fairly between tenant
databases, sign-ins off the request workers, outside-call threads shared the
same way, and connection slots that a flood of unauthenticated connections
cannot take.

The timing tests compare tenant B's latency with a quiet figure measured in
the same test and run in the serial pass; the goals themselves are in bench/."""

import concurrent.futures
import json
import selectors
import threading
import time

import pytest

import velmar
from conftest import _sign_in, clone_when_free
from tef_stub import START, Answer, TefStub
from tordix_stub import tordix  # noqa: F401  (the fixture)
from limits_helpers import (Flood, PACE, PONG, QUIET_LINES, SilentProxy, SlowCep, answers_ping, bound,  # noqa: F401
                            client_from, p99, timed_calls)


@pytest.fixture
def second_tenant(pg, tenant_template):
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_later(t)


# --- request workers -----------------------------------------------------------


@pytest.mark.serial
def test_long_requests_of_one_tenant_leave_another_served(make_server, fresh_tenant, second_tenant):
    # Two workers: before, A's two long requests held both.
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"RequestWorkers": 2}})
    assert "[Config] RequestWorkers: 2\n" in srv.stdout_text()
    b = _sign_in(srv, second_tenant)
    longs = []
    for _ in range(2):
        c = srv.connect(timeout=30)
        c.legacy_auth(fresh_tenant)
        longs.append(c)
    try:
        quiet = timed_calls(b, QUIET_LINES, 3)
        t0 = time.monotonic()
        for c in longs:
            for _ in range(2):
                c.send({"command": "query", "token": c.token, "data": {"sql": "SELECT pg_sleep(2.5) AS s"}})
        busy = timed_calls(b, QUIET_LINES, 4)
        # The stall guarded against is a whole request of A (2.5 s).
        assert p99(busy) < bound(quiet, 0.250), (p99(busy), p99(quiet))
        for c in longs:
            for _ in range(2):
                assert c.recv(timeout=30)["status"] == "success"
        # A's share is one worker: its four requests ran one after another.
        assert time.monotonic() - t0 >= 4 * 2.5 - 0.5
    finally:
        for c in longs + [b]:
            c.close()


@pytest.mark.tsan
def test_one_tenants_lines_keep_their_order_while_waiting_for_its_share(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"RequestWorkers": 2}})
    a = srv.connect(timeout=30)
    other = srv.connect(timeout=30)
    try:
        a.legacy_auth(fresh_tenant)
        other.legacy_auth(fresh_tenant)
        other.send({"command": "query", "token": other.token, "data": {"sql": "SELECT pg_sleep(1) AS s"}})
        velmar.wait_until(lambda: velmar.sql(fresh_tenant, "SELECT 1 FROM pg_stat_activity"
                                             " WHERE datname = current_database() AND wait_event = 'PgSleep'"),
                          what="the long query running")
        # The tenant's only worker is busy: these wait, in order, behind it.
        lines = [{"command": "query", "token": a.token, "data": {"sql": f"SELECT {i} AS n"}} for i in range(5)]
        lines.insert(2, {"command": "ping"})
        a.send_raw("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines))
        got = [a.recv_line(timeout=30) for _ in lines]
        assert got[2] == PONG
        assert [json.loads(x)["data"]["rows"][0]["n"] for i, x in enumerate(got) if i != 2] == \
            [str(i) for i in range(5)]
        assert other.recv(timeout=30)["status"] == "success"
    finally:
        a.close()
        other.close()


# --- outside-call threads --------------------------------------------------------


@pytest.mark.serial
def test_tef_calls_that_never_answer_hold_the_tenants_cap_of_outside_threads(make_server, migrated_tenant,
                                                                             second_tenant):
    proxy = SilentProxy()
    cep = SlowCep(0)
    srv = make_server(for_tenant=migrated_tenant, env={"VELMAR_CEP_URL": cep.url},
                      ini={"Server": {"OutsideWorkers": 4, "TenantOutsideMax": 2, "TenantOutsideShare": 100},
                           "TEF": {"FenzorPermitidos": proxy.url}})
    assert "TenantOutsideMax: 2\n" in srv.stdout_text()
    assert "[Config] TenantOutsideShare ignorado: use TenantOutsideMax\n" in srv.stdout_text()
    b = _sign_in(srv, second_tenant)
    pos = [_sign_in(srv, migrated_tenant) for _ in range(6)]
    try:
        def lookup():
            return b.call({"command": "geral.consultarcep", "data": {"cep": "01001000"}}, timeout=30)

        quiet = []
        for _ in range(10):
            t0 = time.monotonic()
            assert lookup()["status"] == "success"
            quiet.append(time.monotonic() - t0)
        for i, c in enumerate(pos):
            c.send({"command": "tef.iniciar", "token": c.token,
                    "data": {"idempotency_key": f"hang-{i}-{time.time()}", "terminal_id": f"CX{i}", "amount": 10,
                             "fenzor_url": proxy.url}})
        # The first start reaches the proxy; a start beyond the share would
        # follow it within a moment. (Waiting for a second one, as when the
        # share was two, spent the whole deadline.)
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while not proxy.accepted and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.0)  # a moment for a call beyond the share to show
        # Tenant A holds its share of the proxy (1 of its 2 places) and no
        # more: its other starts wait aside, holding no place of the pool.
        assert len(proxy.accepted) == 1, len(proxy.accepted)
        busy = []
        for _ in range(10):
            t0 = time.monotonic()
            assert lookup()["status"] == "success"
            busy.append(time.monotonic() - t0)
        assert p99(busy) < bound(quiet), (p99(busy), p99(quiet))
        assert timed_calls(b, QUIET_LINES, 1)
    finally:
        proxy.close()
        cep.close()
        for c in pos + [b]:
            c.close()


@pytest.fixture
def second_migrated(pg, migrated_template):
    t = clone_when_free(pg, migrated_template)
    yield t
    velmar.drop_later(t)


def unanswered(clients, seconds):
    """The clients that got no reply within `seconds`."""
    sel = selectors.DefaultSelector()
    for c in clients:
        sel.register(c.sock, selectors.EVENT_READ, c)
    answered, deadline = set(), time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.05):
            answered.add(key.data)
            sel.unregister(key.fileobj)
    sel.close()
    return [c for c in clients if c not in answered]


@pytest.mark.serial
def test_a_hanging_card_provider_holds_only_its_share_of_the_outside_calls(make_server, migrated_tenant,
                                                                            second_migrated, tordix):
    # Six threads, four places per tenant: the proxy takes at most 3 calls,
    # 3 of one tenant. Before, tenant A's four hanging starts held all its
    # places and, with B's two, every thread; the starts beyond the shares
    # now wait for the proxy aside, holding neither a place nor a thread.
    tef = TefStub()
    tef.script("POST", START, Answer(hang=True))
    cep = SlowCep(0)
    srv = make_server(for_tenant=migrated_tenant, env={"VELMAR_CEP_URL": cep.url, "TORDIX_URL": tordix.url},
                      ini={"Server": {"OutsideWorkers": 6, "TenantOutsideMax": 4, "OutsideDestinationShare": 50},
                           "TEF": {"FenzorPermitidos": tef.url}})
    assert "[Config] OutsideDestinationShare: 50% (por serviço 3, por base 3)\n" in srv.stdout_text()
    a = [_sign_in(srv, migrated_tenant) for _ in range(5)]
    b = [_sign_in(srv, second_migrated) for _ in range(3)]
    try:
        def start(clients, prefix):
            for i, c in enumerate(clients):
                c.send({"command": "tef.iniciar", "token": c.token,
                        "data": {"idempotency_key": f"{prefix}-{i}-{time.time()}", "terminal_id": f"CX{i}",
                                 "amount": 10, "fenzor_url": tef.url}})

        start(a[:4], "a")
        start(b[:2], "b")
        deadline = time.monotonic() + 10
        while tef.starts < 3:
            assert time.monotonic() < deadline, tef.starts
            time.sleep(0.05)
        assert len(unanswered(a[:4] + b[:2], 1)) == 6, "none refused while the proxy may still answer"
        assert tef.starts == 3, tef.starts
        # The hanging provider's customer reaches the fiscal service, the
        # other tenant its postal-code lookup, each within 2 s.
        fiscal = a[4].call({"command": "fiscal.consultar", "data": {"tpamb": 2}}, timeout=2)
        assert fiscal["status"] == "success", fiscal
        looked_up = b[2].call({"command": "geral.consultarcep", "data": {"cep": "01001000"}}, timeout=2)
        assert looked_up["status"] == "success", looked_up
        assert tordix.count() == 1
        assert tef.starts == 3, tef.starts
    finally:
        tef.close()
        cep.close()
        for c in a + b:
            c.close()


def test_a_burst_of_one_tenant_to_a_healthy_service_is_served_whole(make_server, fresh_tenant):
    """Ten postal-code lookups of one tenant at once, the service answering
    in 0.3 s: beyond the tenant's share they wait their turn, none refused."""
    cep = SlowCep(0.3)
    srv = make_server(for_tenant=fresh_tenant, env={"VELMAR_CEP_URL": cep.url})
    clients = [_sign_in(srv, fresh_tenant) for _ in range(10)]
    try:
        ceps = [f"0100100{i}" for i in range(10)]
        for c, code in zip(clients, ceps):
            c.send({"command": "geral.consultarcep", "token": c.token, "data": {"cep": code}})
        replies = [c.recv(timeout=30) for c in clients]
        assert [(r["status"], r["message"]) for r in replies] == [("success", "CEP encontrado")] * 10, \
            [r["message"] for r in replies]
        assert [r["data"]["logradouro"] for r in replies] == ["Rua " + code for code in ceps]
        assert len(cep.started) == 10
    finally:
        cep.close()
        for c in clients:
            c.close()


# The postal-code lookup's time-out in the tests below (23 s by default): a
# call counts as hanging after half of it.
CEP_TIMEOUT = 6
CEP_HANG_S = CEP_TIMEOUT / 2
CEP_INI = {"Servicos": {"CepTimeoutSegundos": CEP_TIMEOUT}}


@pytest.mark.serial
def test_a_long_burst_to_a_healthy_service_waits_for_places_without_being_judged_hanging(make_server, fresh_tenant,
                                                                                          second_tenant):
    """Sixty stations of one tenant look up postal codes at once, the service answering each in 0.875 s
    (the lookup's time-out 6 s): seven run at a time, so the last wait far longer than half the lookup's
    time-out for their places. Waiting is not running: every lookup reaches the service and is answered,
    and another tenant's lookup made once the queue has waited past that mark is answered too (before,
    calls entered already "hanging" and both tenants were refused)."""
    cep = SlowCep(0.875)
    # Sixty stations of one user: its cap of connections raised to let them in.
    srv = make_server(for_tenant=fresh_tenant, env={"VELMAR_CEP_URL": cep.url},
                      ini=dict(CEP_INI, Server={"UserMaxClients": 64}))
    assert f"[Config] CepTimeoutSegundos: {CEP_TIMEOUT}\n" in srv.stdout_text()
    with concurrent.futures.ThreadPoolExecutor(4) as signing_in:  # a sign-in is the slow part of a start
        clients = list(signing_in.map(lambda _: _sign_in(srv, fresh_tenant), range(60)))
    other = _sign_in(srv, second_tenant)
    try:
        ceps = [f"010{i:05d}" for i in range(60)]
        t0 = time.monotonic()
        for c, code in zip(clients, ceps):
            c.send({"command": "geral.consultarcep", "token": c.token, "data": {"cep": code}})
        while time.monotonic() < t0 + CEP_HANG_S + 1:
            time.sleep(0.1)
        assert len(cep.started) < 60, "the burst waited for its places"
        r = other.call({"command": "geral.consultarcep", "data": {"cep": "09009000"}}, timeout=10)
        assert (r["status"], r["message"], r["data"]["logradouro"]) == ("success", "CEP encontrado", "Rua 09009000"), r
        replies = [c.recv(timeout=60) for c in clients]
        assert [(r["status"], r["message"]) for r in replies] == [("success", "CEP encontrado")] * 60, \
            [r["message"] for r in replies if r["status"] != "success"]
        assert [r["data"]["logradouro"] for r in replies] == ["Rua " + code for code in ceps]
        assert len(cep.started) == 61
    finally:
        cep.close()
        for c in clients + [other]:
            c.close()


def hang_lookups(cep, hung):
    """Each of `hung` sends a lookup the service holds; once the service has
    them all, the moment they will have run past half their time-out."""
    for i, h in enumerate(hung):
        h.send({"command": "geral.consultarcep", "token": h.token, "data": {"cep": f"0200200{i}"}})
    deadline = time.monotonic() + 10
    while len(cep.started) < len(hung):
        assert time.monotonic() < deadline, cep.started
        time.sleep(0.02)
    return time.monotonic() + CEP_HANG_S + 0.5


@pytest.mark.serial
def test_a_hanging_service_is_refused_fast_once_its_calls_pass_the_threshold(make_server, migrated_tenant,
                                                                             tordix):
    """Two lookups hang at the postal-code service: until they have run half
    their time-out a new lookup would still wait for it; after that a new one
    is refused at once naming the service, and the fiscal service is served
    all along."""
    cep = SlowCep(60)
    service = cep.url.removeprefix("http://")
    srv = make_server(for_tenant=migrated_tenant, env={"VELMAR_CEP_URL": cep.url, "TORDIX_URL": tordix.url},
                      ini=CEP_INI)
    assert f"[Config] CepTimeoutSegundos: {CEP_TIMEOUT}\n" in srv.stdout_text()
    hung = [_sign_in(srv, migrated_tenant) for _ in range(2)]
    c = _sign_in(srv, migrated_tenant)
    try:
        past_threshold = hang_lookups(cep, hung)
        fiscal = c.call({"command": "fiscal.consultar", "data": {"tpamb": 2}}, timeout=2)
        assert fiscal["status"] == "success", fiscal
        while time.monotonic() < past_threshold:
            time.sleep(0.1)
        t0 = time.monotonic()
        r = c.call({"command": "geral.consultarcep", "data": {"cep": "03003000"}}, timeout=5)
        assert time.monotonic() - t0 < 1, time.monotonic() - t0
        assert (r["status"], r["message"]) == (
            "error", f"Erro ao consultar CEP: Serviço {service} não responde: as chamadas em andamento passaram da"
                     " metade do tempo-limite; tente novamente em instantes"), r
        assert len(cep.started) == 2
        # Refusals come in floods: the log says so a few lines at a time, not a line each.
        for i in range(20):
            r = c.call({"command": "geral.consultarcep", "data": {"cep": f"0400{i:04d}"}}, timeout=5)
            assert r["message"].startswith(f"Erro ao consultar CEP: Serviço {service} não responde"), r
        log = "".join(p.read_text(encoding="utf-8") for p in srv.logs_dir.glob("*_server.log"))
        lines = [line for line in log.splitlines() if "não responde" in line]
        assert 1 <= len(lines) <= 2, lines
        assert all("[WARNING] [Saída] Serviço " in line for line in lines), lines
        assert len(cep.started) == 2
        fiscal = c.call({"command": "fiscal.consultar", "data": {"tpamb": 2}}, timeout=2)
        assert fiscal["status"] == "success", fiscal
        assert tordix.count() == 2
    finally:
        cep.close()
        for x in hung + [c]:
            x.close()


@pytest.mark.serial
def test_a_service_stuck_on_one_tenants_lookups_still_answers_another_tenant(make_server, fresh_tenant,
                                                                             second_tenant):
    """The postal-code service hangs on one tenant's codes and answers the others at once. Once that
    tenant's lookups have run past half their time-out its next one is refused, naming the service; a
    tenant with no lookup in flight there is judged by nothing but its own, and is answered (before, it
    was judged by the first tenant's calls and refused)."""
    cep = SlowCep(60, only="020")
    service = cep.url.removeprefix("http://")
    srv = make_server(for_tenant=fresh_tenant, env={"VELMAR_CEP_URL": cep.url}, ini=CEP_INI)
    hung = [_sign_in(srv, fresh_tenant) for _ in range(2)]
    a = _sign_in(srv, fresh_tenant)
    b = _sign_in(srv, second_tenant)
    try:
        past_threshold = hang_lookups(cep, hung)
        while time.monotonic() < past_threshold:
            time.sleep(0.1)
        r = a.call({"command": "geral.consultarcep", "data": {"cep": "03003000"}}, timeout=5)
        assert (r["status"], r["message"]) == (
            "error", f"Erro ao consultar CEP: Serviço {service} não responde: as chamadas em andamento passaram da"
                     " metade do tempo-limite; tente novamente em instantes"), r
        r = b.call({"command": "geral.consultarcep", "data": {"cep": "03003000"}}, timeout=5)
        assert (r["status"], r["message"], r["data"]["logradouro"]) == ("success", "CEP encontrado", "Rua 03003000"), r
        assert len(cep.started) == 3
    finally:
        cep.close()
        for x in hung + [a, b]:
            x.close()


def server_threads(srv):
    with open(f"/proc/{srv.proc.pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads")


def signed_in_from(srv, tenant, source):
    c = srv.connect(timeout=30, source=source)
    try:
        c.legacy_auth(tenant)
        r = c.call({"command": "auth.login", "data": {"login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD,
                                                      "empresa_cod": velmar.DEMO_EMPRESA}}, timeout=velmar.SIGN_IN_WAIT)
        assert r["status"] == "success", r
    except Exception:
        c.close()
        raise
    return c


@pytest.mark.serial
def test_card_starts_waiting_for_a_slow_proxy_keep_the_thread_count_bounded(make_server, migrated_tenant):
    """Two hundred stations of one tenant start a card payment at once at a proxy still working on the
    first ones: the starts beyond the tenant's share of the proxy wait for their places, and no more
    than the tenant's share of them parks a thread (before, each parked one: 15 → 216 threads). Once the
    proxy answers, every start is charged and answered."""
    release = threading.Event()
    tef = TefStub()
    tef.script("POST", START, tef.charge_when(release))
    srv = make_server(for_tenant=migrated_tenant,
                      ini={"Server": {"UserMaxClients": 256}, "TEF": {"FenzorPermitidos": tef.url}})
    per_tenant = 8  # TenantOutsideMax
    clients = []
    try:
        lock = threading.Lock()

        def sign_in_some(k):
            for i in range(k, 200, 10):
                c = signed_in_from(srv, migrated_tenant, f"127.0.1.{1 + i % 20}")
                with lock:
                    clients.append(c)

        workers = [threading.Thread(target=sign_in_some, args=(k,)) for k in range(10)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        assert len(clients) == 200
        quiet = server_threads(srv)
        for i, c in enumerate(clients):
            c.send({"command": "tef.iniciar", "token": c.token,
                    "data": {"idempotency_key": f"park-{i}-{time.time()}", "terminal_id": f"CX{i}", "amount": 10,
                             "fenzor_url": tef.url}})
        deadline = time.monotonic() + velmar.EVENT_WAIT
        while tef.starts < per_tenant - 1:
            assert time.monotonic() < deadline, tef.starts
            time.sleep(0.05)
        # The lines reach the pool within moments; the count is watched until it stops growing.
        most, steady_since = server_threads(srv), time.monotonic()
        while time.monotonic() - steady_since < 2:
            now = server_threads(srv)
            if now > most:
                most, steady_since = now, time.monotonic()
            time.sleep(0.02)
        assert tef.starts == per_tenant - 1, tef.starts
        # The tenant's places and as many parked threads, a few spare (a thread just ending).
        assert most <= quiet + 2 * per_tenant + 4, (quiet, most)
        release.set()
        replies = [c.recv(timeout=120) for c in clients]
        assert [r["status"] for r in replies] == ["success"] * 200, \
            [r["message"] for r in replies if r["status"] != "success"][:5]
        assert tef.starts == 200
    finally:
        release.set()
        tef.close()
        for c in clients:
            c.close()


# --- connection slots ---------------------------------------------------------------


@pytest.mark.tsan
def test_a_full_tokenless_room_gives_up_the_chattiest_then_the_first_that_came(make_server):
    # Eight signed-in places: the token-less room holds four.
    srv = make_server(ini={"Server": {"MaxClients": 8}})
    busy = [client_from(srv, "127.0.0.2") for _ in range(3)]
    other = client_from(srv, "127.0.0.3")
    newcomers = []
    try:
        for c in [other] + busy:
            assert answers_ping(c, 5)
            time.sleep(0.02)  # pacing: one line a tick apart
        # busy[1] and busy[2] keep pinging (five lines without a token: no
        # station signing in sends so many); the others sent one each.
        for c in busy[1:]:
            for _ in range(4):
                assert answers_ping(c, 5)
        # No lobby: every newcomer is served at once, and the strangers'
        # block holding the most (all of them share 127.0.0.0/24) gives up
        # its chattiest first, the first that came first: busy[1], busy[2].
        # What `other` (the first that came) sent does not matter.
        for source in ("127.0.0.4", "127.0.0.4"):
            newcomers.append(client_from(srv, source))
            assert answers_ping(newcomers[-1], 5)
        assert [c.closed(timeout=2 if i else 0.3) for i, c in enumerate(busy)] == [False, True, True]
        assert not other.closed(timeout=0.1)
        # Now every one of the block is calm and came less than a sign-in's
        # time ago: nobody inside (a station whose user is typing) gives its
        # place up; each newcomer of the block is served past the room as
        # the first to go, and the next one takes its place.
        silent = [client_from(srv, "127.0.0.5") for _ in range(6)]
        assert all(c.closed(timeout=2) for c in silent[:-1])
        assert answers_ping(silent[-1], 5)
        assert not any(c.closed(timeout=0.2) for c in [other, busy[0]] + newcomers)
        newcomers += silent
    finally:
        for c in busy + [other] + newcomers:
            c.close()
    srv.stop()
    log = next(srv.logs_dir.glob("*_server.log")).read_text(encoding="utf-8")
    assert "[WARNING] Conexões sem token no limite (4) — fechando a conexão há mais tempo sem linha: 127.0.0.2" in log


@pytest.mark.tsan
def test_a_live_token_leaves_the_full_tokenless_room_and_nobody_is_signed_out(make_server, tenant):
    # Four signed-in places; the token-less room holds two.
    srv = make_server(ini={"Server": {"MaxClients": 4, "TenantSlotShare": 100}})
    signed = []
    for _ in range(2):
        c = srv.connect()
        c.legacy_auth(tenant)
        assert c.call({"command": "status"})["status"] == "success"  # binds: a signed-in place
        signed.append(c)
    # The whole token-less room, strangers both (127.0.0.1, where the
    # sessions were signed in, is a known peer's).
    plain = [client_from(srv, "127.0.0.6"), client_from(srv, "127.0.0.2")]
    tokened = None
    try:
        for c in plain:
            assert answers_ping(c, 5)
        # A terminal reconnecting with its live token: served at once (its
        # connection stood past the full room as the first to go, those
        # inside within their sign-in's time), and its line takes it out of
        # the token-less room.
        tokened = client_from(srv, "127.0.0.3")
        tokened.send({"command": "status", "token": signed[0].token})
        assert json.loads(tokened.recv_line(timeout=5))["status"] == "success"
        late = client_from(srv, "127.0.0.4")
        plain.append(late)
        assert answers_ping(late, 5)
        assert not any(c.closed(timeout=0.3) for c in plain[:2]), "the reconnected terminal took a token-less place"
        # Signed-in connections are never given up for a token-less newcomer:
        # the one past the room is.
        later = client_from(srv, "127.0.0.5")
        plain.append(later)
        assert answers_ping(later, 5)
        assert late.closed(timeout=2)
        assert not any(c.closed(timeout=0.3) for c in plain[:2])
        for c in signed + [tokened]:
            assert c.call({"command": "status", "token": c.token or signed[0].token})["status"] == "success"
    finally:
        for c in signed + plain + [tokened]:
            if c:
                c.close()


def test_a_connection_that_leaves_frees_its_place_at_once(make_server, tenant):
    # Two token-less places.
    srv = make_server(ini={"Server": {"MaxClients": 4}})
    keep = client_from(srv, "127.0.0.2")
    try:
        assert answers_ping(keep, 5)
        # One line and gone, many times over: each frees its place as it
        # closes, so none of them ever makes room at the expense of `keep`.
        for _ in range(10):
            c = client_from(srv, "127.0.0.3")
            assert answers_ping(c, 5)
            c.leave()
        assert not keep.closed(timeout=0.3)
        assert answers_ping(keep, 5)
    finally:
        keep.close()


@pytest.mark.serial
def test_reconnecting_flood_of_unfinished_lines_leaves_clients_served(make_server, fresh_tenant):
    deadline = 5  # TokenDeadlineSeconds here (15 by default)
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"TokenDeadlineSeconds": deadline}})
    b = _sign_in(srv, fresh_tenant)
    flood = None
    try:
        quiet = timed_calls(b, QUIET_LINES, 3)
        flood = Flood(srv, 100)
        time.sleep(1)  # pacing: the flood under way
        answered, busy = 0, []
        t_end = time.monotonic() + deadline + 3  # past the deadline that frees the flood's slots
        tries = 0
        while time.monotonic() < t_end:
            tries += 1
            with client_from(srv, "127.0.0.2", timeout=2) as c:
                answered += answers_ping(c, 1)
            busy += timed_calls(b, QUIET_LINES, 0.5)
        assert flood.reconnects >= 10, "the flood's connections were never closed"
        assert answered >= tries - 1, (answered, tries)
        assert p99(busy) < bound(quiet), (p99(busy), p99(quiet))
    finally:
        if flood:
            flood.close()
        b.close()


# --- size bounds --------------------------------------------------------------------


def test_model_import_beyond_the_bound_is_refused_whole(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, ini={"Server": {"ImportMaxItems": 3}})
    assert "[Config] ImportMaxItems: 3\n" in srv.stdout_text()
    c = _sign_in(srv, fresh_tenant)

    def doc(stages=1, fields=0, options=0):
        return {"versao": "1.0", "modelo": {"nome": "Limite"},
                "etapas": [{"id": i + 1, "ordem": i + 1, "nome": f"E{i}"} for i in range(stages)],
                "checklists": [{"id": 100 + i, "idetapa": 1, "ordem": i + 1, "nome": f"C{i}"} for i in range(fields)],
                "opcoes": [{"id": 200 + i, "iditem": 100, "ordem": i + 1, "valor": "v", "label": "l"}
                           for i in range(options)]}

    def models():
        return velmar.sql(fresh_tenant, "SELECT count(*) FROM workflow.modelo")[0][0]

    try:
        before = models()
        for member, d in (("etapas", doc(stages=4)), ("checklists", doc(fields=4)),
                          ("opcoes", doc(fields=1, options=4))):
            r = c.call({"command": "os_modelo.importar", "data": {"json": d}})
            assert (r["status"], r["message"]) == ("error", f'JSON inválido: "{member}" com 4 itens (máximo 3)'), r
        assert models() == before, "a refused import wrote nothing"
        r = c.call({"command": "os_modelo.importar", "data": {"json": doc(stages=3, fields=3, options=3)}})
        assert (r["status"], r["message"]) == ("success", "Modelo importado com sucesso"), r
        assert models() == before + 1
    finally:
        c.close()
