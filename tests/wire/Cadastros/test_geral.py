"""Postal-code, CNPJ and plate queries of the module "geral"."""

import base64

import pytest

import velmar
from fiscal_docs import cnpj_casos
from lookup_fixtures import PLACA_CREDENCIAL, db, lk, service_env, sql, stub  # noqa: F401
from conftest import _sign_in

VIACEP_OK = {"cep": "01001-000", "logradouro": "Praça da Sé", "complemento": "lado ímpar", "bairro": "Sé",
             "localidade": "São Paulo", "uf": "SP", "ibge": "3550308", "gia": "1004", "ddd": "11", "siafi": "7107"}


def call(c, command, **data):
    return c.call({"command": command, "data": data}, timeout=30)


def test_consultarcep(lk, stub):
    stub.route("/ws/01001000/json/", VIACEP_OK)
    r = call(lk, "geral.consultarcep", cep=" 01001-000 ")
    assert (r["status"], r["message"]) == ("success", "CEP encontrado")
    assert list(r["data"]) == ["cep", "logradouro", "complemento", "bairro", "localidade", "uf", "ibge", "ddd"]
    assert r["data"] == {k: VIACEP_OK[k] for k in r["data"]}

    stub.route("/ws/99999999/json/", {"erro": True})
    stub.route("/ws/88888888/json/", "")
    stub.route("/ws/77777777/json/", "[1, 2]")
    stub.route("/ws/66666666/json/", VIACEP_OK, status=500)
    cases = [
        ("1234567", "CEP inválido. Informe 8 dígitos"),
        ("99999-999", "CEP não encontrado"),
        ("88888888", "Serviço ViaCEP não respondeu"),
    ]
    for cep, message in cases:
        r = call(lk, "geral.consultarcep", cep=cep)
        assert (r["status"], r["message"], r["data"]) == ("error", message, {}), cep
    for cep in ("77777777", "66666666"):
        r = call(lk, "geral.consultarcep", cep=cep)
        assert r["status"] == "error" and r["message"].startswith("Erro ao consultar CEP: "), cep
    assert "/ws/1234567/json/" not in stub.paths()


# A CNPJ typed in lower case counts as its capitals here (the shared table
# keeps the machine rule, which refuses them).
DIGITADO = {"12abc34501de35": ("12ABC34501DE35", True), "12.abc.345/01de-35": ("12ABC34501DE35", True)}


@pytest.mark.parametrize("cnpj,valid", cnpj_casos() + [("12.abc.345/01de-35", True)])
def test_validarcnpj(lk, cnpj, valid):
    bare, valid = DIGITADO.get(cnpj, ("".join(ch for ch in cnpj if ch not in "./- \t"), valid))
    r = call(lk, "geral.validarCNPJ", cnpj=cnpj)
    assert (r["status"], r["message"]) == (("success", "CNPJ válido") if valid else ("error", "CNPJ inválido"))
    assert list(r["data"]) == ["cnpj", "valido"]
    assert r["data"] == {"cnpj": bare, "valido": valid}


def test_consultarplaca(lk, stub):
    dados = {"marca": "VW", "modelo": "GOL", "ano_fabricacao": "2011", "ano_modelo": "2012", "cor": "Prata",
             "combustivel": "Flex", "chassi": "segredo"}
    stub.route("/v2/consultarPlaca?placa=ABC1234",
               {"status": "ok", "dados": {"informacoes_veiculo": {"dados_veiculo": dados}}})
    r = call(lk, "geral.consultarplaca", placa=" abc-1234 ")
    assert (r["status"], r["message"]) == ("success", "Veículo encontrado")
    assert list(r["data"]) == ["marca", "modelo", "ano_fabricacao", "ano_modelo", "cor", "combustivel"]
    assert r["data"] == {k: dados[k] for k in r["data"]}
    headers = stub.requests[-1]["headers"]
    assert headers["Authorization"] == "Basic " + base64.b64encode(PLACA_CREDENCIAL.encode()).decode()
    assert headers["Accept"] == "application/json" and "User-Agent" not in headers

    stub.route("/v2/consultarPlaca?placa=OKU1A00", {"status": "OK", "mensagem": "Chave bloqueada"})
    stub.route("/v2/consultarPlaca?placa=CRD1A00", {"status": "erro", "tipo_do_erro": "credito_insuficiente"})
    stub.route("/v2/consultarPlaca?placa=NFD1A00", {"status": "erro"})
    stub.route("/v2/consultarPlaca?placa=SDD1A00", {"status": "ok", "dados": {"informacoes_veiculo": []}})
    stub.route("/v2/consultarPlaca?placa=VAZ1A00", "")
    cases = [
        ("ABC 12345", "Placa inválida"),
        ("oku-1a00", "Chave bloqueada"),
        ("CRD1A00", "Créditos insuficientes na conta ConsultarPlaca"),
        ("NFD1A00", "Placa não encontrada"),
        ("SDD1A00", "Dados não disponíveis para esta placa"),
        ("VAZ1A00", "API ConsultarPlaca não respondeu"),
    ]
    for placa, message in cases:
        r = call(lk, "geral.consultarplaca", placa=placa)
        assert (r["status"], r["message"], r["data"]) == ("error", message, {}), placa

    # Seven characters of any kind pass; the query carries them percent-encoded.
    r = call(lk, "geral.consultarplaca", placa="AB#-1234")
    assert r["status"] == "error" and r["message"].startswith("Erro ao consultar placa: ")
    assert stub.paths()[-1] == "/v2/consultarPlaca?placa=AB%231234"

    log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in lk.server.logs_dir.glob("*"))
    assert PLACA_CREDENCIAL.split(":")[1] not in log and "Basic " not in log


def test_consultarplaca_without_credential_calls_nothing(make_server, fresh_tenant, stub):
    srv = make_server(for_tenant=fresh_tenant, env=service_env(stub.url, credencial=""))
    c = _sign_in(srv, fresh_tenant)
    try:
        r = call(c, "geral.consultarplaca", placa="ABC1234")
        assert (r["status"], r["message"], r["data"]) == ("error", "API ConsultarPlaca não configurada", {})
        assert stub.requests == []
    finally:
        c.close()


def test_unknown_command_and_closed_port(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant, env=service_env(f"http://127.0.0.1:{velmar.free_port()}"))
    c = _sign_in(srv, fresh_tenant)
    try:
        r = call(c, "geral.Cep")
        assert (r["status"], r["message"]) == ("invalid_command", "Comando não reconhecido: geral.Cep")
        r = call(c, "geral.consultarcep", cep="01001000")
        assert r["status"] == "error" and r["message"].startswith("Erro ao consultar CEP: ")
    finally:
        c.close()
