"""Module "fiscal": the fiscal-service call ("fiscal.consultar") and the fiscal document listing."""

import threading
import time
from types import SimpleNamespace

import pytest

import velmar
from tordix_stub import Answer, TordixStub, ok

CONSULTAR = "/api/v1/nfe/consultar"
CERT = "Q0VSVElGSUNBRE8tQTE="
CERT_SENHA = "senha-do-certificado"
SEM_AMBIENTE = ("[Fiscal] ProxyFiscal: ambiente não determinado para /nfe/consultar — certifique-se de que "
                "nfe_id ou tpamb estejam em AParams")


def sign_in(srv, tenant, empresa=1, **auth):
    c = srv.connect(timeout=30)
    c.legacy_auth(tenant, **auth)
    r = c.call({"command": "auth.login", "data": {"login": "admin", "senha": "velmar2024", "empresa_cod": empresa}})
    assert r["status"] == "success", r
    return c


@pytest.fixture(scope="module")
def fiscal_db(pg, tenant_template):
    t = velmar.clone_tenant(pg, tenant_template)
    yield t
    velmar.drop_tenant(pg, t)


@pytest.fixture(scope="module")
def fiscal_env(fiscal_db, server_binary):
    """A server on its own tenant copy whose TORDIX_URL is a stub, a second stub
    allowed by [Fiscal] TordixPermitidos, and company 1 with a certificate."""
    stub, allowed = TordixStub(), TordixStub()
    sql = velmar.pg_connect(dbname=fiscal_db["db"])
    with sql.cursor() as cur:
        cur.execute("UPDATE public.empresa SET cert_base64 = %s, pwdcert = %s, idcsc = '', csc = '', "
                    "operacional = 'false' WHERE cod = 1", (CERT, CERT_SENHA))
    srv = velmar.server_for(fiscal_db, env={"TORDIX_URL": stub.url}, binary=server_binary,
                            ini={"Fiscal": {"TordixPermitidos": f"http://127.0.0.1:1,{allowed.url}/"}})
    srv.start()
    c = sign_in(srv, fiscal_db)
    yield SimpleNamespace(srv=srv, c=c, stub=stub, allowed=allowed, sql=sql, tenant=fiscal_db)
    c.close()
    srv.cleanup()
    stub.close()
    allowed.close()
    sql.close()


@pytest.fixture
def env(fiscal_env):
    fiscal_env.stub.reset()
    fiscal_env.allowed.reset()
    with fiscal_env.sql.cursor() as cur:
        cur.execute("UPDATE public.empresa SET cert_base64 = %s, pwdcert = %s, idcsc = '', csc = '' WHERE cod = 1",
                    (CERT, CERT_SENHA))
    return fiscal_env


def consultar(c, data, timeout=30):
    return velmar.call(c, "fiscal.consultar", data, timeout=timeout)


def nfe(sql, empresa, tpamb):
    with sql.cursor() as cur:
        cur.execute("INSERT INTO nfe.nfe (idemp, tpamb) VALUES (%s, %s) RETURNING id", (empresa, tpamb))
        return cur.fetchone()[0]


# --- fiscal.consultar ----------------------------------------------------------


def test_consultar_body_completed_from_company_and_document(env):
    sem_tpamb, producao, outra_empresa = nfe(env.sql, 1, None), nfe(env.sql, 1, 1), nfe(env.sql, 2, 1)
    cases = [
        # request, members expected in the body sent
        ({"tpamb": 1}, {"ambiente": 1, "modelo": 55}),
        ({"tpamb": "abc"}, {"ambiente": 2}),
        ({"tpamb": 1, "modelo": "65"}, {"modelo": "65"}),
        ({"tpamb": 1, "modelo": True}, {"modelo": True}),
        ({"ambiente": 1, "tenant_id": 99, "uf": "RJ"}, {"ambiente": 1, "tenant_id": 1, "uf": "RJ"}),
        ({"nfe_id": sem_tpamb}, {"ambiente": 2}),
        ({"nfe_id": producao}, {"ambiente": 1}),
        ({"nfe_id": str(producao)}, {"ambiente": 1}),
        ({"nfe_id": outra_empresa}, {"ambiente": 2}),  # another company's NF-e is not read
    ]
    env.stub.script("POST", CONSULTAR, ok({"cStat": 100, "xMotivo": "Autorizado"}, "Consulta ok"))
    for request, expected in cases:
        r = consultar(env.c, request)
        assert (r["status"], r["message"], r["data"]) == (
            "success", "Consulta ok", {"cStat": 100, "xMotivo": "Autorizado"}), request
        sent = env.stub.last("POST", CONSULTAR)
        body = sent.json
        assert {k: body[k] for k in expected} == expected, (request, body)
        assert (body["tenant_id"], body["cert_base64"], body["cert_senha"], body["uf"], body["cnpj"]) == (
            1, CERT, CERT_SENHA, request.get("uf", "SP"), "11222333000181"), body
        assert "csc_id" not in body and "csc_token" not in body and "tordix_url" not in body, body
        assert (sent.headers.get("Content-Type"), sent.headers.get("Accept")) == ("application/json",) * 2
    assert env.stub.count() == len(cases)


def test_consultar_sends_csc_only_when_set_and_certificate_only_when_present(env):
    with env.sql.cursor() as cur:
        cur.execute("UPDATE public.empresa SET cert_base64 = NULL, idcsc = '000001', csc = 'CSC-TOKEN' WHERE cod = 1")
    r = consultar(env.c, {"tpamb": 2})
    assert r["status"] == "success", r
    body = env.stub.last("POST", CONSULTAR).json
    assert (body["csc_id"], body["csc_token"], body["ambiente"]) == ("000001", "CSC-TOKEN", 2)
    assert "cert_base64" not in body and "cert_senha" not in body


def test_consultar_without_environment_sends_nothing(env):
    r = consultar(env.c, {"chave": "1" * 44})
    assert (r["status"], r["message"]) == ("error", SEM_AMBIENTE)
    assert env.stub.count() == 0


@pytest.mark.parametrize("answer,status,message,data", [
    (Answer(status=500, json={"status": "ok", "message": "x"}), "error", "Tordix HTTP 500: x", {}),
    (Answer(json={"status": "OK", "message": "m"}), "error", "m", {}),
    (Answer(json={"status": "success", "message": "", "detail": "d", "data": [1]}), "success", "d", {}),
    (Answer(json={"status": "error", "message": "Rejeição", "data": {"cStat": 217}}), "error", "Rejeição",
     {"cStat": 217}),
    (Answer(json={"status": "ok", "error": {"code": 1}}), "success", "", {}),
    (Answer(body=b"[1, 2]"), "error", "Resposta inválida do Tordix (não é JSON object)", {}),
], ids=["http_500", "status_upper", "detail_and_array", "error_with_data", "error_object", "array_body"])
def test_consultar_reply_mapping(env, answer, status, message, data):
    env.stub.script("POST", CONSULTAR, answer)
    r = consultar(env.c, {"tpamb": 2})
    assert (r["status"], r["message"], r["data"]) == (status, message, data)


def server_log(srv):
    return "".join(p.read_text(errors="replace") for p in srv.logs_dir.rglob("*") if p.is_file())


@pytest.mark.parametrize("answer,message", [
    (Answer(body=b"<html>"), "Erro ao parsear resposta do Tordix"),
    # an error page keeps the service's status in front
    (Answer(status=500, body=b"<html><body><h1>500 Internal Server Error</h1></body></html>"),
     "Tordix HTTP 500: Erro ao parsear resposta do Tordix"),
    (Answer(status=502), "Tordix HTTP 502: Erro ao parsear resposta do Tordix"),
    (Answer(close=True), "Tordix indisponível"),
], ids=["html_200", "html_500", "empty_502", "closed"])
def test_consultar_unreadable_answers_name_no_library_text(env, answer, message):
    """The client reads the service's status and the operation's own words;
    the parser's or transport's text and the service's address are logged."""
    env.stub.script("POST", CONSULTAR, answer)
    r = consultar(env.c, {"tpamb": 2})
    assert (r["status"], r["message"], r["data"]) == ("error", message, {}), r
    if not answer.close:
        assert f"[Fiscal] resposta ilegível | HTTP {answer.status} | " in server_log(env.srv)


def test_request_tordix_url_used_only_when_permitted(env):
    r = consultar(env.c, {"tpamb": 2, "tordix_url": f" {env.allowed.url}/ "})
    assert r["status"] == "success"
    assert (env.allowed.count("POST", CONSULTAR), env.stub.count()) == (1, 0)
    assert "tordix_url" not in env.allowed.last().json

    r = consultar(env.c, {"tpamb": 2, "tordix_url": "http://203.0.113.9:8001"})
    assert r["status"] == "success"
    assert (env.allowed.count(), env.stub.count("POST", CONSULTAR)) == (1, 1)
    assert "tordix_url" not in env.stub.last().json


def test_refused_port_is_unavailable(env):
    port = velmar.free_port()
    srv = velmar.server_for(env.tenant, env={"TORDIX_URL": f"http://127.0.0.1:{port}"},
                            binary=env.srv.binary)
    srv.start()
    try:
        with sign_in(srv, env.tenant) as c:
            r = consultar(c, {"tpamb": 2})
        log = server_log(srv)
    finally:
        srv.cleanup()
    url = f"http://127.0.0.1:{port}/api/v1/nfe/consultar"
    # the address and the library's text go to the log only
    assert (r["status"], r["message"]) == ("error", "Tordix indisponível"), r
    assert f"URL={url} | erro=" in log, log[-2000:]


@pytest.mark.parametrize("permitted", [True, False], ids=["permitted", "not_permitted"])
def test_session_tordix_url_used_only_when_permitted(env, permitted):
    other = TordixStub()
    try:
        base = env.allowed.url if permitted else other.url
        with sign_in(env.srv, env.tenant, tordix_url=base) as c:
            assert consultar(c, {"tpamb": 2})["status"] == "success"
        used = env.allowed if permitted else env.stub
        assert used.count("POST", CONSULTAR) == 1
        assert other.count() == 0
    finally:
        other.close()


def test_slow_fiscal_calls_do_not_stop_other_connections(env):
    # More hanging calls than request workers: fiscal-service calls run on the
    # outside-call pool, so the workers keep serving everybody else.
    env.stub.script("POST", CONSULTAR, Answer(json={"status": "ok", "message": "lento"}, delay=4))
    slow = [sign_in(env.srv, env.tenant) for _ in range(4)]
    results = [None] * len(slow)

    def call(i):
        results[i] = consultar(slow[i], {"tpamb": 2}, timeout=30)

    threads = [threading.Thread(target=call, args=(i,)) for i in range(len(slow))]
    for t in threads:
        t.start()
    try:
        env.stub.wait_for(len(slow), "POST", CONSULTAR)
        for _ in range(3):
            started = time.monotonic()
            r = env.c.call({"command": "fiscal.documento.listar", "data": {"limit": 1}}, timeout=10)
            assert r["status"] == "success" and time.monotonic() - started < 2.0
            assert env.c.call({"command": "ping"})["message"] == "pong"
    finally:
        for t in threads:
            t.join(30)
        for c in slow:
            c.close()
    assert [r["message"] for r in results] == ["lento"] * len(slow)


def test_unknown_fiscal_commands(env):
    r = velmar.call(env.c, "fiscal.Nada", {})
    assert (r["status"], r["message"]) == ("invalid_command", "Comando Fiscal não reconhecido: fiscal.Nada")
    r = velmar.call(env.c, "fiscal.documento.Excluir", {})
    assert (r["status"], r["message"]) == ("invalid_command", "Subcomando desconhecido: fiscal.documento.Excluir")


# --- listing ---------------------------------------------------------------------

DOCS = [
    # empresa, tipo, id_documento, numero, data_emissao, nome, cpf_cnpj, chave, valor, status, ambiente
    (1, "NFE", 1, 101, "2026-03-31 23:59:00", "Cliente O'Brien", "12345678901", "3526" + "0" * 40, 100.50,
     "AUTORIZADO", 1),
    (1, "NFE", 2, 102, "2026-03-15 10:00:00", "Mercado Azul", "11222333000181", None, 50.25, "AUTORIZADO", 2),
    (1, "NFCE", 3, 7, "2026-04-01 00:00:00", "Consumidor", None, None, 20.00, "CANCELADO", 1),
    (1, "CTE", 4, 55, "2026-02-10 08:00:00", None, "98765432100", None, 300.00, "RASCUNHO", 2),
    (1, "MDFE", 5, 9, None, "SP -> RJ", None, None, 0, "REJEITADO", 2),
    (2, "NFE", 6, 101, "2026-03-20 12:00:00", "Outra empresa", "12345678901", None, 999.00, "AUTORIZADO", 1),
]


@pytest.fixture
def documentos(env):
    with env.sql.cursor() as cur:
        cur.execute("DELETE FROM fiscal.documento")
        ids = {}
        for emp, tipo, doc, num, data, nome, cpf, chave, valor, status, amb in DOCS:
            cur.execute(
                "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, data_emissao,"
                " nome_cliente, cpf_cnpj, chave, valor_total, status_fiscal, ambiente)"
                " VALUES (%s, %s, 55, %s, %s, %s, %s, %s, %s, %s, %s, %s) RETURNING id",
                (emp, tipo, doc, num, data, nome, cpf, chave, valor, status, amb))
            ids[doc] = cur.fetchone()[0]
    return ids


def listar(c, data):
    return velmar.call(c, "fiscal.documento.listar", data)


@pytest.mark.parametrize("filters,expected", [
    ({}, [5, 3, 1, 2, 4]),  # by emission date descending (no date first), then id
    ({"tipos": ["NFE", "NFCE"]}, [3, 1, 2]),
    ({"tipos": []}, [5, 3, 1, 2, 4]),
    ({"tipos": "NFE"}, [5, 3, 1, 2, 4]),  # another JSON type counts as absent
    ({"status": ["AUTORIZADO"]}, [1, 2]),
    ({"ambiente": 1}, [3, 1]),
    ({"ambiente": -1}, [5, 3, 1, 2, 4]),
    ({"data_ini": "2026-03-15", "data_fim": "2026-03-31"}, [1, 2]),  # the whole last day
    ({"data_fim": "2026-03-30"}, [2, 4]),
    ({"busca": "o'brien"}, [1]),
    ({"busca": "102"}, [2]),
    ({"busca": "3456"}, [1]),  # CPF contains it
    ({"busca": "%"}, []),  # wildcards are matched as typed
    ({"busca": "3526"}, [1]),  # key
    ({"limit": 2, "offset": 1}, [3, 1]),
], ids=["none", "tipos", "tipos_empty", "tipos_not_array", "status", "ambiente", "ambiente_negative", "dates",
        "data_fim", "quote", "number", "cpf", "wildcard", "chave", "page"])
def test_listing_filters(env, documentos, filters, expected):
    r = listar(env.c, filters)
    assert (r["status"], r["message"]) == ("success", "Documentos fiscais listados")
    got = [row["id_documento"] for row in r["data"]["documentos"]]
    assert got == expected
    assert r["data"]["total"] == len(expected)
    assert (r["data"]["offset"], r["data"]["limit"]) == (filters.get("offset", 0), filters.get("limit", 100))


def test_listing_finds_an_alphanumeric_cnpj_typed_with_its_mask(env, documentos):
    """The index holds a party's CNPJ without its mask, letters in capitals: the search finds it as a person
    types it, with the mask or in lower case, and a CPF's masked digits too."""
    with env.sql.cursor() as cur:
        cur.execute("INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, nome_cliente,"
                    " cpf_cnpj, valor_total, status_fiscal, ambiente)"
                    " VALUES (1, 'CTE', 57, 7, 56, 'Transportes Alfa', '12ABC34501DE35', 10, 'RASCUNHO', 2)")
    for busca, expected in [("12.ABC.345/01DE-35", [7]), ("12.abc.345/01de-35", [7]), ("12ABC34501DE35", [7]),
                            ("123.456.789-01", [1]), ("11.222.333/0001-81", [2])]:
        r = listar(env.c, {"busca": busca})
        assert [row["id_documento"] for row in r["data"]["documentos"]] == expected, busca


def test_listing_row_shape_and_any_letter_case(env, documentos):
    r = velmar.call(env.c, "fiscal.documento.LISTAR", {"tipos": ["MDFE"]})
    assert r["status"] == "success"
    row = r["data"]["documentos"][0]
    assert list(row) == ["id", "tipo", "modelo", "id_documento", "numero", "serie", "chave", "protocolo",
                         "data_emissao", "cliente_id", "nome_cliente", "cpf_cnpj", "valor_total", "status_fiscal",
                         "status_operacional", "ambiente", "origem", "possui_xml", "possui_pdf", "criado_em",
                         "atualizado_em"]
    assert (row["cpf_cnpj"], row["status_operacional"], row["data_emissao"], row["serie"], row["valor_total"]) == (
        "", "", None, None, 0.0)


def test_listing_bad_date_is_an_error(env, documentos):
    r = listar(env.c, {"data_ini": "31/02/2026"})
    assert r["status"] == "error" and r["message"], r


def test_kpis_per_kind(env, documentos):
    r = velmar.call(env.c, "fiscal.documento.kpis", {})
    assert (r["status"], r["message"]) == ("success", "KPIs fiscais")
    kpis = {k["tipo"]: k for k in r["data"]["kpis"]}
    assert [k["tipo"] for k in r["data"]["kpis"]] == ["CTE", "MDFE", "NFCE", "NFE"]
    assert kpis["NFE"] == {"tipo": "NFE", "total": 2, "autorizados": 2, "cancelados": 0, "rejeitados": 0,
                           "rascunhos": 0, "valor_autorizado": 150.75}
    assert (kpis["NFCE"]["cancelados"], kpis["CTE"]["rascunhos"], kpis["MDFE"]["rejeitados"]) == (1, 1, 1)
    assert kpis["CTE"]["valor_autorizado"] == 0

    r = velmar.call(env.c, "fiscal.documento.kpis", {"data_ini": "2030-01-01"})
    assert r["data"] == {"kpis": []}
