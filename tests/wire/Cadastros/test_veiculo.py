"""Vehicle identification by plate: history, shared cache, outside services."""

import base64

import pytest

import velmar
from lookup_fixtures import db, lk, shared_db, sql, stub  # noqa: F401

# The plate cache lives in the one shared database of the run: its tests stay
# on one worker.
pytestmark = pytest.mark.xdist_group("velmardsk")

BRASILAPI = "/api/vehicles/v1/"
CONSULTARPLACA = "/v2/consultarPlaca?placa="


def resolver(c, **data):
    return c.call({"command": "veiculo.resolver", "data": data}, timeout=30)


def set_provider(db, provider, key="", email=""):
    for col, typ in (("veiculo_provider", "VARCHAR(20) DEFAULT 'brasilapi'"),
                     ("veiculo_api_key", "VARCHAR(100) DEFAULT ''"),
                     ("veiculo_api_email", "VARCHAR(100) DEFAULT ''")):
        sql(db, f"ALTER TABLE vendas.parametros ADD COLUMN IF NOT EXISTS {col} {typ}")
    sql(db, "INSERT INTO vendas.parametros (idemp, veiculo_provider, veiculo_api_key, veiculo_api_email) "
            "VALUES (1, %s, %s, %s)", provider, key, email)


def cache_row(shared_db, placa):
    rows = sql(shared_db, "SELECT marca, modelo, ano_modelo, ano_fabricacao, chassi_parcial, fonte, consulta_count, "
                          "ultima_empresa, ultimo_codemp FROM geral.veiculo_cache WHERE placa = %s", placa)
    return rows[0] if rows else None


@pytest.fixture
def plates(shared_db):
    """Plates a test writes to the shared cache, removed afterwards."""
    used = []
    yield used
    for p in used:
        sql(shared_db, "DELETE FROM geral.veiculo_cache WHERE placa = %s", p)


def test_history_answers_without_cache_or_service(lk, db, stub):
    sql(db, "INSERT INTO geral.clientes (cod, nome) VALUES (3101, 'Seu Jorge')")
    sql(db, "INSERT INTO servico.os (codemp, codcli, dtalnc, eqp_serieplc, eqp_dsc, eqp_marca, eqp_modelo) VALUES "
            "(1, 3101, '2024-04-02 10:00:00', 'abc-1d23', 'Corsa', 'GM', 'Corsa Classic'), "
            "(1, 3101, '2023-04-02 10:00:00', 'abc-1d23', 'Corsa', 'GM', 'Corsa'), "
            "(2, 3101, '2025-01-01 10:00:00', 'ABC1D23', 'Outra empresa', 'X', 'Y')")
    r = resolver(lk, query="abc-1d23")
    assert (r["status"], r["message"]) == ("success", "Veículo encontrado no histórico")
    res = r["data"]["resultado"]
    assert list(res) == ["encontrado", "origem", "confirmacao_necessaria", "veiculo"]
    assert (res["encontrado"], res["origem"], res["confirmacao_necessaria"]) == (True, "local", False)
    v = res["veiculo"]
    assert list(v) == ["placa", "descricao", "marca", "modelo", "ano", "cor", "combustivel", "chassi", "km_ultimo",
                       "total_os", "ultima_os", "cliente", "codcli"]
    assert v == {"placa": "ABC1D23", "descricao": "Corsa", "marca": "GM", "modelo": "Corsa Classic", "ano": 0,
                 "cor": "", "combustivel": "", "chassi": "", "km_ultimo": 0, "total_os": 2,
                 "ultima_os": "02/04/2024", "cliente": "Seu Jorge", "codcli": 3101}
    # Only "placa" given: the plate is the key.
    assert resolver(lk, placa="ABC 1D23")["data"]["resultado"]["origem"] == "local"
    assert stub.requests == []

    r = resolver(lk, query=" -- ")
    assert (r["status"], r["message"], r["data"]) == \
        ("error", "Informe a chave de busca (placa, série, patrimônio...)", {})
    r = lk.call({"command": "veiculo.frota", "data": {}})
    assert (r["status"], r["message"]) == ("invalid_command", "Ação veiculo desconhecida: frota")


def test_cache_within_and_beyond_ttl(lk, shared_db, stub, plates):
    plates += ["CCH1A79", "CCH1A81"]
    sql(shared_db, "INSERT INTO geral.veiculo_cache (placa, marca, modelo, ano_modelo, fonte, consulta_count, "
                   "consultado_em) VALUES "
                   "('CCH1A79', 'Fiat', 'Palio', 2010, 'brasilapi', 4, NOW() - INTERVAL '179 days'), "
                   "('CCH1A81', 'Ford', 'Ka', 2012, 'brasilapi', 4, NOW() - INTERVAL '181 days')")
    r = resolver(lk, query="cch-1a79")
    assert (r["status"], r["message"]) == ("success", "Veículo encontrado na base Velmar")
    res = r["data"]["resultado"]
    assert (res["encontrado"], res["origem"], res["confirmacao_necessaria"]) == (True, "cache", False)
    assert res["veiculo"] == {"placa": "CCH1A79", "marca": "Fiat", "modelo": "Palio", "ano": 2010,
                              "ano_fabricacao": None, "cor": "", "combustivel": "", "municipio": "", "uf": "",
                              "chassi": "", "consultas": 4}
    row = cache_row(shared_db, "CCH1A79")
    assert row[6:] == (5, lk.tenant["db"], 1)
    assert stub.requests == []

    # Beyond 180 days: the company's service (brasilapi by default) is asked
    # and its answer rewrites the row.
    stub.route(BRASILAPI + "CCH1A81", {"MARCA": "FORD", "MODELO": "KA SE", "ANO": "2013", "extra": 1})
    r = resolver(lk, query="CCH1A81")
    assert (r["status"], r["message"]) == ("success", "Veículo encontrado via API")
    res = r["data"]["resultado"]
    assert (res["encontrado"], res["origem"], res["confirmacao_necessaria"]) == (True, "brasilapi", True)
    assert list(res["veiculo"]) == ["MARCA", "MODELO", "ANO", "extra", "marca", "modelo", "ano", "placa"]
    assert res["veiculo"]["placa"] == "CCH1A81" and res["veiculo"]["ano"] == "2013"
    assert stub.requests[0]["headers"].get("User-Agent") == "Velmar-ERP/2.0"
    row = cache_row(shared_db, "CCH1A81")
    assert (row[0], row[1], row[5], row[6]) == ("FORD", "KA SE", "brasilapi", 5)


def test_service_answers_nothing(lk, db, stub, plates):
    plates.append("NNN0A00")
    r = resolver(lk, query="NNN0A00")  # the stub answers 404
    assert (r["status"], r["message"]) == ("success", "Veículo não encontrado")
    assert r["data"]["resultado"] == {"encontrado": False, "origem": "none", "confirmacao_necessaria": False,
                                      "veiculo": {}}
    assert stub.wait_paths(1) == [BRASILAPI + "NNN0A00"]
    # Serial search: history by LIKE on the stored text, no cache, no service call.
    sql(db, "INSERT INTO servico.os (codemp, dtalnc, eqp_serieplc, eqp_dsc, eqp_marca) VALUES "
            "(1, NOW(), 'SN-77', 'Compressor', 'Schulz')")
    r = resolver(lk, query="SN%", searchby="serie")
    assert (r["message"], r["data"]["resultado"]["origem"]) == ("Veículo não encontrado", "none")
    r = resolver(lk, query="sn-77", searchby="SERIE")
    assert r["message"] == "Veículo não encontrado"
    assert stub.paths() == [BRASILAPI + "NNN0A00"]


def test_network_failure_is_not_found(make_server, fresh_tenant, plates):
    from conftest import _sign_in
    from lookup_fixtures import service_env
    plates.append("NET0A00")
    srv = make_server(for_tenant=fresh_tenant, env=service_env(f"http://127.0.0.1:{velmar.free_port()}"))
    c = _sign_in(srv, fresh_tenant)
    try:
        r = resolver(c, query="NET0A00")
        assert (r["status"], r["message"]) == ("success", "Veículo não encontrado")
    finally:
        c.close()


def test_provider_none(lk, db, stub):
    set_provider(db, "none")
    sql(db, "INSERT INTO servico.os (codemp, codcli, dtalnc, eqp_serieplc, eqp_dsc) VALUES "
            "(1, NULL, '2024-06-01 08:00:00', 'NON-0A01', 'Moto sem marca')")
    r = resolver(lk, query="NON0A01")
    assert (r["status"], r["message"]) == ("success", "Veículo no histórico")
    res = r["data"]["resultado"]
    assert list(res) == ["encontrado", "origem", "confirmacao_necessaria", "veiculo", "api_configurada"]
    assert (res["encontrado"], res["origem"], res["confirmacao_necessaria"], res["api_configurada"]) == \
        (True, "local", False, False)
    assert (res["veiculo"]["descricao"], res["veiculo"]["total_os"]) == ("Moto sem marca", 1)

    r = resolver(lk, query="ZZZ9Z99")
    assert (r["status"], r["message"]) == ("success", "API de placas não configurada")
    assert r["data"]["resultado"] == {"encontrado": False, "origem": "none", "confirmacao_necessaria": False,
                                      "veiculo": {}, "api_configurada": False}
    assert stub.requests == []


def test_paid_provider_of_the_company(lk, db, stub, shared_db, plates):
    plates.append("PGO1B23")
    set_provider(db, "ConsultarPlaca ", key="k3y-secreta", email="oficina@x.com")
    sql(db, "INSERT INTO geral.clientes (cod, nome) VALUES (3201, 'Cliente Antigo')")
    sql(db, "INSERT INTO servico.os (codemp, codcli, dtalnc, eqp_serieplc, eqp_dsc) VALUES "
            "(1, 3201, '2022-02-02 08:00:00', 'PGO1B23', 'Carro')")
    stub.route(CONSULTARPLACA + "PGO1B23", {"status": "ok", "dados": {"informacoes_veiculo": {"dados_veiculo": {
        "marca": "HONDA", "modelo": "CIVIC", "ano_modelo": "2020", "ano_fabricacao": "2019", "cor": "Preta",
        "combustivel": "Flex", "chassi": "9BWZZZ377VT004251XYZ98765", "municipio": "Curitiba",
        "uf_municipio": "PR", "procedencia": "Nacional"}}}})
    r = resolver(lk, query="PGO1B23")
    assert (r["status"], r["message"]) == ("success", "Veículo encontrado via API")
    res = r["data"]["resultado"]
    assert (res["origem"], res["confirmacao_necessaria"]) == ("consultarplaca", True)
    assert res["veiculo"] == {"placa": "PGO1B23", "marca": "HONDA", "modelo": "CIVIC", "ano": 2020,
                              "ano_fabricacao": 2019, "cor": "Preta", "combustivel": "Flex",
                              "chassi": "9BWZZZ377VT004251XYZ98765", "municipio": "Curitiba", "uf": "PR",
                              "procedencia": "Nacional", "total_os": 1, "ultima_os": "02/02/2022",
                              "cliente": "Cliente Antigo", "codcli": 3201}
    headers = stub.requests[0]["headers"]
    assert headers["Authorization"] == "Basic " + base64.b64encode(b"oficina@x.com:k3y-secreta").decode()
    assert (headers["Accept"], headers["User-Agent"]) == ("application/json", "Velmar-ERP/2.0")
    row = cache_row(shared_db, "PGO1B23")
    assert row[:6] == ("HONDA", "CIVIC", 2020, 2019, "9BWZZZ377VT004251XYZ", "consultarplaca")

    # A refusal of the service is a warning and "not found"; the secret stays out of the logs.
    stub.route(CONSULTARPLACA + "PGO1B24", {"status": "erro", "mensagem": "Placa sem cadastro"})
    r = resolver(lk, query="PGO1B24")
    assert r["message"] == "Veículo não encontrado"
    log = "".join(p.read_text(encoding="utf-8", errors="replace") for p in lk.server.logs_dir.glob("*"))
    assert "ConsultarPlaca: Placa sem cadastro" in log
    assert "k3y-secreta" not in log and "Authorization" not in log


def test_paid_provider_without_account_asks_nothing(lk, db, stub):
    set_provider(db, "consultarplaca", key="", email="oficina@x.com")
    r = resolver(lk, query="PGO1B25")
    assert r["message"] == "Veículo não encontrado"
    assert stub.requests == []


def test_user_data_cannot_poison_the_shared_cache(lk, shared_db, plates):
    plates += ["POI1A11", "POI1A12"]
    sql(shared_db, "INSERT INTO geral.veiculo_cache (placa, marca, modelo, ano_modelo, fonte, consulta_count, "
                   "consultado_em) VALUES ('POI1A11', 'Toyota', 'Corolla', 2018, 'brasilapi', 1, NOW())")
    r = lk.call({"command": "veiculo.salvar", "data": {"placa": "poi-1a11", "marca": "Ferrari", "modelo": "F40"}})
    assert (r["status"], r["message"]) == ("success", "Ativo salvo")
    assert cache_row(shared_db, "POI1A11")[:2] == ("Toyota", "Corolla")

    # A new plate typed by a user enters the cache, but is served as unconfirmed.
    r = lk.call({"command": "veiculo.salvar", "data": {"placa": "POI1A12", "marca": "Fusca", "modelo": "1300",
                                                       "ano": 1975, "chassi": "ÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇ"}})
    assert r["status"] == "success"
    row = cache_row(shared_db, "POI1A12")
    assert (row[0], row[2], row[4], row[5]) == ("Fusca", 1975, "Ç" * 20, "usuario")
    sql(shared_db, "UPDATE geral.veiculo_cache SET consultado_em = NOW() - INTERVAL '1 day' WHERE placa = 'POI1A12'")
    res = resolver(lk, query="POI1A12")["data"]["resultado"]
    assert (res["origem"], res["confirmacao_necessaria"]) == ("cache", True)


def test_salvar_listar_historico(lk, db, shared_db, plates):
    plates.append("SAV1A00")
    data = {"placa": "sav-1a00", "codcli": 3301, "descricao": "Van", "marca": "", "modelo": "Ducato", "ano": 2015}
    first = lk.call({"command": "veiculo.salvar", "data": data})
    assert (first["status"], first["message"]) == ("success", "Ativo salvo")
    assert list(first["data"]) == ["id", "placa"] and first["data"]["placa"] == "SAV1A00"
    again = lk.call({"command": "veiculo.save", "data": dict(data, codcli=0, descricao="Outra", cor="Branca")})
    assert again["data"] == first["data"]
    rows = sql(db, "SELECT codcli, descricao, cor, ano FROM servico.veiculo WHERE codemp = 1 AND placa = 'SAV1A00'")
    assert rows == [(3301, "Van", "Branca", 2015)]
    assert cache_row(shared_db, "SAV1A00") is None  # no brand: the cache is left alone

    r = lk.call({"command": "veiculo.salvar", "data": {"placa": "---"}})
    assert (r["status"], r["message"]) == ("error", "Placa/chave não informada")
    # Any failure but a missing table is an error.
    r = lk.call({"command": "veiculo.salvar", "data": {"placa": "LNG1A00", "chassi": "X" * 40}})
    assert r["status"] == "error" and r["message"].startswith("Erro ao salvar ativo: ")
    sql(db, "DROP TABLE servico.veiculo")
    r = lk.call({"command": "veiculo.salvar", "data": {"placa": "SAV1A00"}})
    assert (r["status"], r["message"], r["data"]) == \
        ("success", "Dados prontos (tabela ainda não criada)", {"id": 0, "placa": "SAV1A00"})

    sql(db, "INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 3401, 'Técnico Zé')")
    sql(db, "INSERT INTO servico.os (cod, codemp, codcli, codfun, staos, dtalnc, vlrtotliq, eqp_serieplc, eqp_dsc, "
            "eqp_marca, eqp_modelo, eqp_defeito, laudotec) VALUES "
            "(41, 1, 3301, 3401, 'C', '2024-01-10 09:00:00', 120.5, 'hst-1a00', 'Van', 'Fiat', NULL, 'Freio', 'Ok'), "
            "(42, 1, 3301, NULL, 'A', '2024-03-10 09:00:00', NULL, 'HST1A00', 'Van branca', 'Fiat', 'Ducato', "
            "'Barulho', NULL), "
            "(43, 1, 3302, NULL, 'A', '2024-03-11 09:00:00', NULL, 'OUT1A00', 'Outro', NULL, NULL, NULL, NULL), "
            "(44, 1, 3301, NULL, 'A', '2024-03-12 09:00:00', NULL, '', 'Sem placa', NULL, NULL, NULL, NULL)")
    r = lk.call({"command": "veiculo.listarcliente", "data": {"codcli": 3301}})
    assert (r["status"], r["message"]) == ("success", "")
    assert r["data"]["veiculos"] == [
        {"placa": "HST1A00", "descricao": "Van branca", "marca": "Fiat", "modelo": "Ducato",
         "ultima_os": "10/03/2024", "total_os": 1},
        {"placa": "HST1A00", "descricao": "Van", "marca": "Fiat", "modelo": "", "ultima_os": "10/01/2024",
         "total_os": 1},
    ]
    r = lk.call({"command": "veiculo.listarcliante", "data": {}})
    assert (r["status"], r["message"]) == ("error", "Código do cliente não informado")

    r = lk.call({"command": "veiculo.history", "data": {"placa": "hst 1a00"}})
    assert list(r["data"]) == ["historico", "query"]
    assert r["data"]["query"] == "HST1A00"
    assert r["data"]["historico"] == [
        {"idos": 42, "staos": "A", "dtalnc": "10/03/2024", "defeito": "Barulho", "laudo": None, "vlrtot": 0.0,
         "tecnico": ""},
        {"idos": 41, "staos": "C", "dtalnc": "10/01/2024", "defeito": "Freio", "laudo": "Ok", "vlrtot": 120.5,
         "tecnico": "Técnico Zé"},
    ]
    r = lk.call({"command": "veiculo.historico", "data": {}})
    assert (r["status"], r["message"]) == ("error", "Chave de busca não informada")


def test_missing_cache_table_reaches_the_router(lk, shared_db, plates):
    sql(shared_db, "ALTER TABLE geral.veiculo_cache RENAME TO veiculo_cache_x")
    try:
        r = resolver(lk, query="MIS1A00")
    finally:
        sql(shared_db, "ALTER TABLE geral.veiculo_cache_x RENAME TO veiculo_cache")
    assert r["status"] == "error" and r["message"].startswith("Erro ao rotear comando: ")
