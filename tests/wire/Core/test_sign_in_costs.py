"""A failed sign-in costs only the one who failed: a guessed role slows no
shop's desktops, an address that failed waits a capped delay (on a timer of
its connection) and is then served, made-up logins never delay a known
user, a station that loops sign-ins refuses only itself, and terminals behind
one address that leave the role for users of their own are each counted for
their user.

Timing tests compare with a quiet figure taken in the same test and run in
the serial pass."""

import hashlib
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import velmar
from limits_helpers import INVALIDAS, OK, at_once, client_from, desktop_sign_in, fail_at_once, legacy_auth  # noqa: F401

PDV_OK = "Login PDV realizado com sucesso"
LOGIN_OK = "Login realizado com sucesso"
FRESH_CAP = ("Limite de sessões ainda não usadas atingido (100); use os tokens já recebidos ou tente novamente"
             " em alguns segundos")
# The capped delay of an address that failed (15 s by default), kept short in
# the tests that wait for it, and a token deadline (15 s by default) shorter
# than that delay: the delay is the server's time, never the client's.
ATRASO_MAXIMO = 6
TOKEN_DEADLINE = 4
DELAYED = {"Seguranca": {"LoginAtrasoMaximoSegundos": ATRASO_MAXIMO},
           "Server": {"TokenDeadlineSeconds": TOKEN_DEADLINE}}


def pdv_login(c, tenant, login=velmar.DEMO_LOGIN, senha=velmar.DEMO_PASSWORD):
    return c.call({"command": "auth.pdvlogin", "data": {
        "login": login, "senha": senha, "empresa_cod": velmar.DEMO_EMPRESA,
        "dbuser": tenant["role"], "dbname": tenant["db"]}}, timeout=60)


@pytest.mark.serial
@pytest.mark.tsan
def test_after_thirty_wrong_role_passwords_sixty_desktops_of_ten_shops_are_all_served(make_server, tenant):
    srv = make_server()
    quiet = max(desktop_sign_in(srv, tenant, "127.0.30.250", f"quiet{i}")[1] for i in range(3))
    # Thirty wrong role passwords, each from an address of its own: no
    # credential needed.
    for i in range(30):
        with client_from(srv, f"127.0.31.{i + 1}", timeout=60) as c:
            velmar.expect(legacy_auth(c, tenant, password="errada"), "error", INVALIDAS)
    # Ten shops of six desktops each, signing in together.
    jobs = [lambda s=s, d=d: desktop_sign_in(srv, tenant, f"127.0.32.{s + 1}", f"loja{s}_pc{d}")
            for s in range(10) for d in range(6)]
    results = at_once(jobs)
    failures = [r for r in results if not isinstance(r, tuple) or r[0][1] is None
                or (r[0][0]["message"], r[0][1]["message"]) != (OK, "Sessão válida")]
    took = [r[1] for r in results if isinstance(r, tuple)]
    print(f"\n60 desktops after 30 wrong role passwords: quiet {quiet:.2f} s, slowest {max(took):.2f} s")
    assert not failures, failures[:3]
    # Nobody waited for the guesser: no turn, no queue of the role.
    assert max(took) < quiet + 10, (quiet, sorted(took)[-5:])


@pytest.mark.serial
def test_thirty_failures_from_one_address_leave_a_known_users_right_password_served(make_server, tenant):
    srv = make_server(ini=DELAYED)
    shop = "127.0.33.1"
    with client_from(srv, shop, timeout=60) as c:
        quiet = 0.0
        for _ in range(3):
            t = time.monotonic()
            velmar.expect(pdv_login(c, tenant), "success", PDV_OK)
            quiet = max(quiet, time.monotonic() - t)
            time.sleep(0.1)  # under the line limit
    # Thirty made-up logins from that address: counted apart from known users.
    fail_at_once(srv, shop, 30, lambda c: pdv_login(c, tenant, login=f"inventado{id(c)}", senha="x"))
    with client_from(srv, shop, timeout=60) as c:
        t = time.monotonic()
        velmar.expect(pdv_login(c, tenant), "success", PDV_OK)
        took = time.monotonic() - t
    print(f"\nknown user after 30 made-up logins from its address: quiet {quiet:.2f} s, now {took:.2f} s")
    assert took < quiet + 2, (quiet, took)

    # Thirty wrong role passwords from another address: its next sign-in
    # waits the capped delay, and is then served, right password and all.
    guesser = "127.0.33.2"
    fail_at_once(srv, guesser, 30, lambda c: legacy_auth(c, tenant, password="errada"))
    with client_from(srv, guesser, timeout=60) as c:
        t = time.monotonic()
        velmar.expect(legacy_auth(c, tenant), "success", OK)
        took = time.monotonic() - t
        # The delay was the server's time, not the client's token deadline: the token works.
        c.token = None
    print(f"role's right password after 30 wrong ones from its address: {took:.2f} s")
    assert ATRASO_MAXIMO - 1 < took < ATRASO_MAXIMO + quiet + 5, took
    # Another address of the same shop's network is not delayed at all.
    with client_from(srv, "127.0.33.3", timeout=60) as c:
        t = time.monotonic()
        velmar.expect(legacy_auth(c, tenant), "success", OK)
        assert time.monotonic() - t < quiet + 2


def test_a_delayed_sign_in_presents_its_token_past_the_token_deadline(make_server, tenant):
    """The delay is the server's time: a sign-in answered after the full cap,
    later than the token deadline after its connection was accepted, presents
    its token on the next line and is served."""
    srv = make_server(ini=DELAYED)
    assert f"[Config] TokenDeadlineSeconds: {TOKEN_DEADLINE}\n" in srv.stdout_text()
    guesser = "127.0.34.1"
    fail_at_once(srv, guesser, 30, lambda c: legacy_auth(c, tenant, password="errada"))
    with client_from(srv, guesser, timeout=60) as c:
        t = time.monotonic()
        r = legacy_auth(c, tenant)
        velmar.expect(r, "success", OK)
        assert time.monotonic() - t > max(ATRASO_MAXIMO - 1, TOKEN_DEADLINE)
        r = c.call({"command": "query", "token": r["data"]["token"], "data": {"sql": "SELECT 1 AS um"}}, timeout=30)
        velmar.expect(r, "success", "Query executada com sucesso")


@pytest.mark.serial
def test_a_users_looping_station_leaves_the_same_user_served_from_another_address(make_server, tenant):
    srv = make_server(ini={"Server": {"UnusedSessionGraceSeconds": 300}})
    looping = "127.0.35.1"
    clients = [client_from(srv, looping, timeout=60) for _ in range(5)]
    answers = []

    def loop(c):
        for _ in range(22):
            answers.append(velmar.call(c, "auth.pdvlogin", login=velmar.DEMO_LOGIN, senha=velmar.DEMO_PASSWORD,
                                       empresa_cod=velmar.DEMO_EMPRESA, dbuser=tenant["role"],
                                       dbname=tenant["db"], timeout=60)["message"])

    try:
        threads = [threading.Thread(target=loop, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    finally:
        for c in clients:
            c.close()
    assert answers.count(PDV_OK) == 100 and answers.count(FRESH_CAP) == 10, sorted(set(answers))
    # The same user from other addresses: by "auth.pdvlogin", and by the
    # legacy "auth" followed by "auth.login".
    with client_from(srv, "127.0.35.2", timeout=60) as c:
        velmar.expect(pdv_login(c, tenant), "success", PDV_OK)
    with client_from(srv, "127.0.35.3", timeout=60) as c:
        c.token = legacy_auth(c, tenant)["data"]["token"]
        r = c.call({"command": "auth.login", "data": {"login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD,
                                                      "empresa_cod": velmar.DEMO_EMPRESA}}, timeout=60)
        velmar.expect(r, "success", LOGIN_OK)
    # The refusals are logged like the other sign-in refusals: a few lines, no ERROR each.
    log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in srv.logs_dir.glob("*"))
    lines = [ln for ln in log.splitlines() if "Limite de sessões ainda não usadas" in ln]
    assert 1 <= len(lines) <= 3, lines
    assert not any("[ERROR]" in ln for ln in lines), lines


@pytest.mark.tsan
@pytest.mark.long
def test_thirty_terminals_behind_one_address_sign_in_as_thirty_users_at_once(make_server, fresh_tenant):
    senha = hashlib.md5(b"senha1").hexdigest()
    for i in range(30):
        cod = 900 + i
        velmar.sql(fresh_tenant, 'INSERT INTO usuario."user" (cod, login, senha, nome, status)'
                   " VALUES (%s, %s, %s, %s, true)", (cod, f"caixa{i}", senha, f"Caixa {i}"))
        velmar.sql(fresh_tenant, "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)"
                   " VALUES (%s, 1, true)", (cod,))
    srv = make_server(for_tenant=fresh_tenant)
    clients = [client_from(srv, "127.0.36.1", timeout=60) for _ in range(30)]

    def terminal(i, c):
        # The shared role first, then the terminal's own user, then work.
        first = legacy_auth(c, fresh_tenant, client_id=f"caixa{i}")
        if first.get("status") != "success":
            return first
        c.token = first["data"]["token"]
        r = c.call({"command": "auth.login", "data": {"login": f"caixa{i}", "senha": "senha1", "empresa_cod": 1}},
                   timeout=60)
        if r.get("status") != "success":
            return r
        return c.call({"command": "auth.validarsessao", "data": {}}, timeout=60)

    try:
        replies = at_once([lambda i=i, c=c: terminal(i, c) for i, c in enumerate(clients)])
    finally:
        for c in clients:
            c.close()
    bad = [r for r in replies if not isinstance(r, dict) or r.get("message") != "Sessão válida"]
    assert not bad, bad[:3]


@pytest.mark.serial
def test_a_guesser_from_a_hundred_fresh_addresses_costs_others_nothing(make_server, tenant, fresh_tenant):
    """A role guessed from 100 fresh addresses at once: each address waits its
    own delay; another tenant's sign-ins stay within 1 s of their quiet time
    and the guessed tenant's desktops are all served. The delay's cap is
    short here: the guessers try more often, and stop sooner at the end."""
    srv = make_server(ini={"Seguranca": {"LoginAtrasoMaximoSegundos": ATRASO_MAXIMO}})
    other = "127.0.41.1"

    def other_sign_ins(n):
        return [desktop_sign_in(srv, fresh_tenant, other, f"outro{i}") for i in range(n)]

    quiet = other_sign_ins(5)
    assert all(r[0][1] and r[0][1]["message"] == "Sessão válida" for r in quiet), quiet
    quiet_p50 = statistics.median(t for _, t in quiet)
    # The guesser runs in a process of its own: its hundred connections must
    # not take this interpreter's time from the sign-ins it measures.
    guesser = subprocess.Popen(
        [sys.executable, str(Path(velmar.__file__).with_name("sign_in_guesser.py")), srv.host, str(srv.port),
         tenant["db"], tenant["role"], str(tenant["pgport"]), "127.0.42", "100"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    guesses = []
    reader = threading.Thread(target=lambda: guesses.extend(line.strip() for line in guesser.stdout), daemon=True)
    reader.start()
    try:
        velmar.wait_until(lambda: len(guesses) >= 200, what="the guessers' first failures")
        busy = other_sign_ins(5)
        desktops = at_once([lambda d=d: desktop_sign_in(srv, tenant, "127.0.43.1", f"pc{d}") for d in range(6)])
    finally:
        guesser.stdin.close()
        guesser.wait(timeout=120)
        reader.join(30)
    busy_p50 = statistics.median(t for _, t in busy)
    print(f"\n100 guessing addresses ({len(guesses)} guesses): another tenant's sign-in p50 {quiet_p50:.3f} ->"
          f" {busy_p50:.3f} s")
    assert set(guesses) == {INVALIDAS}, set(guesses)
    assert all(r[0][1] and r[0][1]["message"] == "Sessão válida" for r in busy), busy
    assert busy_p50 < quiet_p50 + 1, (quiet_p50, busy_p50)
    assert all(isinstance(r, tuple) and r[0][1] and r[0][1]["message"] == "Sessão válida" for r in desktops), desktops


@pytest.mark.serial
def test_made_up_logins_from_many_fresh_addresses_leave_another_tenants_sign_in_at_its_quiet_time(make_server,
                                                                                                   tenant,
                                                                                                   fresh_tenant, pg):
    """Point-of-sale sign-ins of made-up logins on one tenant's database from
    150 fresh addresses at once: each is found on the role's own check
    connection, no connection of its own is opened for it, and another
    tenant's terminals sign in within a small multiple of their quiet time
    (before, each try opened a PostgreSQL connection and held a thread of
    the sign-in lane through it). The delay's cap is short here: the
    guessers try more often, and stop sooner at the end."""
    srv = make_server(ini={"Seguranca": {"LoginAtrasoMaximoSegundos": ATRASO_MAXIMO}})

    def other_sign_ins(n):
        out = []
        for _ in range(n):
            with client_from(srv, "127.0.45.1", timeout=60) as c:
                t = time.monotonic()
                velmar.expect(pdv_login(c, fresh_tenant), "success", PDV_OK)
                out.append(time.monotonic() - t)
        return out

    other_sign_ins(1)  # the tenant's first load
    quiet_p50 = statistics.median(other_sign_ins(7))
    guesser = subprocess.Popen(
        [sys.executable, str(Path(velmar.__file__).with_name("sign_in_guesser.py")), srv.host, str(srv.port),
         tenant["db"], tenant["role"], str(tenant["pgport"]), "127.0.44", "150", "pdvlogin"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    guesses = []
    reader = threading.Thread(target=lambda: guesses.extend(line.strip() for line in guesser.stdout), daemon=True)
    reader.start()
    backends = []
    try:
        velmar.wait_until(lambda: len(guesses) >= 300, what="the made-up logins' first refusals")
        busy = other_sign_ins(7)
        # The guessed tenant's connections: the role's check connection only.
        backends = velmar.sql(pg, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = %s", (tenant["db"],))
    finally:
        guesser.stdin.close()
        guesser.wait(timeout=120)
        reader.join(30)
    busy_p50 = statistics.median(busy)
    print(f"\n150 addresses of made-up logins ({len(guesses)} tries): another tenant's sign-in p50"
          f" {quiet_p50:.3f} -> {busy_p50:.3f} s; {backends[0][0]} backends on the guessed database")
    assert set(guesses) == {"Usuário não encontrado"}, set(guesses)
    assert busy_p50 < max(1.0, 5 * quiet_p50), (quiet_p50, busy)
    assert backends[0][0] <= 3, backends
