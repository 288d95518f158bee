"""System health report ("sistema.diagnostico") and resolver statistics ("sistema.resolverstats")."""

import datetime
import re

import pytest

import velmar
from conftest import migrate
from tordix_stub import Answer, tordix, tordix_factory  # noqa: F401


def diag(c):
    return c.call({"command": "sistema.diagnostico", "data": {}}, timeout=30)


def legacy_client(srv, tenant):
    c = srv.connect(timeout=30)
    c.legacy_auth(tenant)
    return c


@pytest.mark.parametrize("status,body,expected", [
    (200, b'{"status": "healthy", "versao": "3.1.4"}', {"online": True, "versao": "3.1.4", "api_status": "healthy"}),
    (200, b'{"status": 5}', {"online": True, "versao": "", "api_status": "ok"}),
    (200, b"<html>up</html>", {"online": True, "versao": "", "api_status": "ok"}),
    (200, b"[1, 2]", {"online": True, "versao": "", "api_status": "ok"}),
    (503, b"down", {"online": False, "erro": "HTTP 503"}),
], ids=["json", "json_wrong_types", "not_json", "json_array", "http_503"])
def test_fiscal_service_probe(make_server, tenant, tordix, status, body, expected):
    tordix.script("GET", "/health", Answer(status=status, body=body))
    # One trailing slash of the configured address is dropped.
    srv = make_server(env={"TORDIX_URL": f"  {tordix.url}/ "})
    with legacy_client(srv, tenant) as c:
        r = diag(c)
    assert (r["status"], r["message"]) == ("success", "Diagnóstico concluído")
    block = r["data"]["tordix"]
    assert block["url"] == tordix.url
    assert isinstance(block["latencia_ms"], int) and block["latencia_ms"] >= 0
    keys = ["url", "online", "latencia_ms"] + (["versao", "api_status"] if expected["online"] else ["erro"])
    assert list(block) == keys
    assert {k: block[k] for k in expected} == expected
    assert [(r.method, r.path, r.headers.get("Accept")) for r in tordix.calls()] == [
        ("GET", "/health", "application/json")]


def test_fiscal_service_down_and_default_address(make_server, tenant):
    port = velmar.free_port()  # nothing listens there
    srv = make_server(env={"TORDIX_URL": f"http://127.0.0.1:{port}"})
    with legacy_client(srv, tenant) as c:
        block = diag(c)["data"]["tordix"]
    assert block["online"] is False and block["erro"]
    assert list(block) == ["url", "online", "latencia_ms", "erro"]

    srv = make_server(env={"TORDIX_URL": ""})
    with legacy_client(srv, tenant) as c:
        r = diag(c)
    assert r["data"]["tordix"]["url"] == "http://127.0.0.1:8001"


def test_report_blocks_without_a_company(make_server, tenant):
    """A legacy session has no company: the database answers, the company blocks say so."""
    srv = make_server(env={"TORDIX_URL": ""})
    with legacy_client(srv, tenant) as c:
        r = diag(c)
    assert list(r["data"]) == ["pralix", "postgresql", "tordix", "certificado", "csc"]
    pralix = r["data"]["pralix"]
    assert list(pralix) == ["online", "uptime_min", "sessions", "versao", "server_time"]
    assert (pralix["online"], pralix["uptime_min"], pralix["versao"]) == (True, 0, "2.6.0")
    assert pralix["sessions"] >= 1
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}", pralix["server_time"])
    pg = r["data"]["postgresql"]
    assert list(pg) == ["online", "ping_ms"] and pg["online"] is True
    assert r["data"]["certificado"] == {"presente": False, "erro": "Empresa não encontrada"}
    assert r["data"]["csc"] == {"configurado": False}


def test_certificate_and_csc_of_the_company_never_show_secrets(make_server, fresh_tenant, pg):
    conn = velmar.pg_connect(dbname=fresh_tenant["db"])
    with conn.cursor() as cur:
        cur.execute("UPDATE public.empresa SET cert_base64 = 'U0VHUkVETy1DRVJU', dtavld_cert = CURRENT_DATE, "
                    "idcsc = ' 000001 ', csc = 'CSC-SEGREDO-123' WHERE cod = 1")
        cur.execute("UPDATE public.empresa SET cert_base64 = NULL, dtavld_cert = NULL, idcsc = '7', csc = '' "
                    "WHERE cod = 2")
    conn.close()
    srv = make_server(for_tenant=fresh_tenant, env={"TORDIX_URL": ""})
    from migration_fixtures import sign_in
    today = datetime.date.today().isoformat()
    c = sign_in(srv, fresh_tenant, empresa=1)
    try:
        c.send({"command": "sistema.diagnostico", "data": {}, "token": c.token})
        line = c.recv_line(timeout=30)
    finally:
        c.close()
    assert "U0VHUkVETy1DRVJU" not in line and "CSC-SEGREDO-123" not in line
    data = velmar.parse_reply(line)["data"]
    assert data["certificado"] == {"presente": True, "nome": "", "tipo": "A1", "valido_ate": today,
                                   "dias_restantes": 0}
    assert list(data["certificado"]) == ["presente", "nome", "tipo", "valido_ate", "dias_restantes"]
    assert data["csc"] == {"configurado": True, "id_csc": "000001"}

    c = sign_in(srv, fresh_tenant, empresa=2)
    try:
        data = diag(c)["data"]
    finally:
        c.close()
    assert data["certificado"] == {"presente": False, "nome": "", "tipo": "A1", "valido_ate": "",
                                   "dias_restantes": -1}
    assert data["csc"] == {"configurado": False, "id_csc": "7"}


def test_expired_certificate_and_missing_validity_column(make_server, fresh_tenant):
    conn = velmar.pg_connect(dbname=fresh_tenant["db"])
    with conn.cursor() as cur:
        cur.execute("ALTER TABLE public.empresa DROP COLUMN IF EXISTS dtavld_cert")
    conn.close()
    srv = make_server(for_tenant=fresh_tenant, env={"TORDIX_URL": ""})
    from migration_fixtures import sign_in
    c = sign_in(srv, fresh_tenant, empresa=1)
    try:
        first = diag(c)["data"]["certificado"]  # no column: answered, nothing added
        assert velmar.sql(fresh_tenant, "SELECT count(*) FROM information_schema.columns WHERE table_schema ="
                                        " 'public' AND table_name = 'empresa' AND column_name = 'dtavld_cert'") == [(0,)]
        assert migrate(srv, fresh_tenant)["status"] == "success"
        conn = velmar.pg_connect(dbname=fresh_tenant["db"])
        with conn.cursor() as cur:
            cur.execute("UPDATE public.empresa SET dtavld_cert = CURRENT_DATE - 1 WHERE cod = 1")
        conn.close()
        second = diag(c)["data"]["certificado"]
    finally:
        c.close()
    assert first["presente"] is False and "erro" in first
    assert second["dias_restantes"] == -1
    assert second["valido_ate"] == (datetime.date.today() - datetime.timedelta(days=1)).isoformat()


def test_resolver_stats_and_unknown_command(make_server, tenant):
    srv = make_server()
    with legacy_client(srv, tenant) as c:
        r = c.call({"command": "SISTEMA.ResolverStats", "data": {}})
        assert (r["status"], r["message"]) == ("success", "Estatísticas do resolvedor")
        # A fresh server: the real statistics and cache, nothing counted yet.
        assert r["data"] == {"resolver": {
            "disponivel": True, "uptime_min": 0, "total_requests": 0, "hits_cache": 0, "hits_banco": 0,
            "hits_tordix": 0, "hits_disco": 0, "hits_distribuicao": 0, "hits_reconstruido": 0, "misses": 0,
            "pct_banco": 0, "pct_externo": 0, "avg_ms_banco": 0, "avg_ms_externo": 0, "cache_entries": 0,
            "cache_negativo": 0}}
        r = c.call({"command": "sistema.Reiniciar", "data": {}})
        assert (r["status"], r["message"]) == ("invalid_command", "Comando não reconhecido: sistema.Reiniciar")


@pytest.mark.parametrize("permitted", [True, False], ids=["permitted", "not_permitted"])
def test_session_address_probed_only_when_permitted(make_server, tenant, tordix_factory, permitted):
    """A session's fiscal address is probed only when pralix.ini allows it; else TORDIX_URL is."""
    env_stub, session_stub = tordix_factory(), tordix_factory()
    ini = {"Fiscal": {"TordixPermitidos": f"http://127.0.0.1:1 , {session_stub.url}/"}} if permitted else {}
    srv = make_server(ini=ini, env={"TORDIX_URL": env_stub.url})
    with srv.connect(timeout=30) as c:
        c.legacy_auth(tenant, tordix_url=session_stub.url)
        block = diag(c)["data"]["tordix"]
    used, unused = (session_stub, env_stub) if permitted else (env_stub, session_stub)
    assert (block["url"], block["online"]) == (used.url, True)
    assert (used.count("GET", "/health"), unused.count()) == (1, 0)
