"""A fiscal emission whose server is killed (SIGKILL) at one step of its
work, for the fiscal wire tests: a server of its own on the tenant, reaching
PostgreSQL through a fault proxy, is sent the emission and killed once the
step is reached.

    passo = PASSOS["commit_perdido"]
    morta_no_passo(make_server, tenant, stub.url, {"command": "cte.enviar", "data": {"id": 7}},
                   esperar=lambda proxy: esperar_corte(proxy), corte=passo(r"UPDATE cte\\.cte SET status"))

`resposta_no_passo` is the same without the kill: the server lives on and
the client's reply is returned.

The steps after the authority's answer are told by the statement that writes
the outcome (`registro`, a regular expression):

    apos_a_resposta   the outcome's write is cut before it reaches PostgreSQL
                      and no connection is let through any more
    commit_perdido    its COMMIT runs and its reply is lost
    commit_nao_feito  its COMMIT never reaches PostgreSQL
"""

import signal
import time

import velmar
from pg_fault_proxy import FaultProxy

PASSOS = {
    "apos_a_resposta": lambda registro: dict(pattern=registro, forward=False, then_refuse=True),
    "commit_perdido": lambda registro: dict(pattern="^COMMIT$", after=registro, forward=True, then_refuse=True),
    "commit_nao_feito": lambda registro: dict(pattern="^COMMIT$", after=registro, forward=False, then_refuse=True),
}


def esperar_corte(proxy, timeout=30):
    """Until the proxy has made its cut."""
    deadline = time.monotonic() + timeout
    while proxy.fired < 1:
        assert time.monotonic() < deadline, "the outcome's write never reached the proxy"
        time.sleep(0.02)


def morta_no_passo(make_server, tenant, stub_url, linha, esperar, corte=None):
    """Sends `linha` to a server of its own and kills it once `esperar(proxy)`
    returns; `corte` is the proxy's rule (from PASSOS), if any."""
    proxy = FaultProxy(tenant["pgport"])
    try:
        srv = make_server(for_tenant=tenant, env={"TORDIX_URL": stub_url}, ini={"Database": {"Port": proxy.port}})
        c = velmar.sign_in(srv, tenant)
        try:
            if corte:
                proxy.drop_reply(**corte)
            c.send(dict(linha, token=c.token))
            esperar(proxy)
            srv.stop(sig=signal.SIGKILL)
        finally:
            c.close()
    finally:
        proxy.close()


def resposta_no_passo(make_server, tenant, stub_url, linha, corte, timeout=60):
    """Sends `linha` to a server of its own whose PostgreSQL connection is cut
    by `corte` (from PASSOS) and returns the client's reply once the cut is made."""
    proxy = FaultProxy(tenant["pgport"])
    try:
        srv = make_server(for_tenant=tenant, env={"TORDIX_URL": stub_url}, ini={"Database": {"Port": proxy.port}})
        c = velmar.sign_in(srv, tenant)
        try:
            proxy.drop_reply(**corte)
            r = c.call(linha, timeout=timeout)
            assert proxy.fired == 1
            proxy.clear()
            return r
        finally:
            c.close()
    finally:
        proxy.close()
