"""Sign-ins while PostgreSQL is away and in the seconds after it is back, while the pool still holds off
new connections: each one either signs in or answers the documented unavailable-database text, never
the base's "Conexão não disponível"."""

import time

import pytest

import velmar
from pg_fault_proxy import FaultProxy

UNAVAILABLE = "Erro na autenticação: banco de dados indisponível"


def login_data(t):
    return {"login": velmar.DEMO_LOGIN, "senha": velmar.DEMO_PASSWORD, "empresa_cod": velmar.DEMO_EMPRESA}


def pdv_login_data(t):
    return dict(login_data(t), dbuser=t["role"], dbname=t["db"])


# (command, data, whether it goes with the legacy session's token)
SIGN_INS = [
    pytest.param("auth.login", login_data, True, id="login on a session"),
    pytest.param("auth.pdvlogin", pdv_login_data, False, id="point-of-sale login"),
]


@pytest.mark.parametrize("command, data, with_token", SIGN_INS)
def test_sign_ins_after_postgresql_returns(make_server, fresh_tenant, command, data, with_token):
    proxy = FaultProxy(fresh_tenant["pgport"])
    srv = make_server(for_tenant=fresh_tenant, ini={"Database": {"Port": proxy.port}})
    t = dict(fresh_tenant, pgport=proxy.port)
    try:
        with srv.connect(timeout=30) as c:
            c.legacy_auth(t)
            line = {"command": command, "data": data(t)}
            if with_token:
                line["token"] = c.token
            assert c.call(line, timeout=30)["status"] == "success"

            # PostgreSQL goes away: its connections end and new ones are refused.
            proxy.refuse_connects(True)
            with proxy.lock:
                conns = list(proxy.conns)
            for conn in conns:
                conn.cut()
            away = c.call(line, timeout=30)
            proxy.refuse_connects(False)

            # Back: the sign-ins of the next seconds.
            replies = [away]
            deadline = time.monotonic() + 3.5
            while time.monotonic() < deadline:
                replies.append(c.call(line, timeout=30))
                time.sleep(0.15)  # pacing of the sign-ins
    finally:
        proxy.close()
    outcomes = [(r["status"], r["message"]) for r in replies]
    assert outcomes[0] == ("error", UNAVAILABLE), outcomes
    assert {o for o in outcomes if o[0] != "success"} == {("error", UNAVAILABLE)}, outcomes
    assert outcomes[-1][0] == "success", outcomes
