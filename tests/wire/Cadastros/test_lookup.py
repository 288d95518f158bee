"""Quick lookup over the wire: score ladder, cards, bounds and refusals."""

import pytest

from lookup_fixtures import db, lk, sql, stub  # noqa: F401

CLIENTE_CARD = ["id", "titulo", "subtitulo", "cidade", "uf", "telefone", "badge", "status", "extra"]


def buscar(c, **data):
    return c.call({"command": "lookup.buscar", "data": data})


def ids(reply):
    return [item["id"] for item in reply["data"]["items"]]


def add_clientes(db, rows):
    for r in rows:
        cols = ", ".join(r)
        marks = ", ".join(["%s"] * len(r))
        sql(db, f"INSERT INTO geral.clientes ({cols}) VALUES ({marks})", *r.values())


def test_cliente_score_ladder_and_card(lk, db):
    sql(db, "INSERT INTO geral.clientesgrupo (id, nome) VALUES (77, 'Oficinas')")
    add_clientes(db, [
        {"cod": 5001, "nome": "123 Prefixo Ltda", "cgc": "", "cpf": "", "fone": "x", "fone2": "y"},
        {"cod": 5002, "nome": "Com fone", "cgc": "1", "cpf": "1", "fone": "0", "fone2": "123"},
        {"cod": 5003, "nome": "Com documento", "cgc": "9", "cpf": "123", "fone": "0", "fone2": "0"},
        {"cod": 5004, "nome": "Outro", "cgc": "9", "cpf": "9", "fone": "0", "fone2": "0", "email": "a123@x.com"},
        {"cod": 5005, "nome": "123", "cgc": "9", "cpf": "9", "fone": "0", "fone2": "0"},
        {"cod": 123, "nome": None, "nomefnt": "Fantasia Cento", "cgc": "", "cpf": "12345678901",
         "fone": "", "fone2": "11 5555", "email": "c@x.com", "nomemun": "Santos", "uf": "SP", "idgrp": 77},
    ])
    sql(db, "INSERT INTO servico.os (codemp, codcli, dtalnc, eqp_serieplc) VALUES "
            "(1, 123, '2024-03-05 10:20:30', 'AAA1111'), (1, 123, '2024-01-01 08:00:00', 'AAA1111')")

    r = buscar(lk, entity=" Cliente ", texto=" 123 ", limite=10)
    assert (r["status"], r["message"]) == ("success", "")
    assert list(r["data"]) == ["items", "total", "pagina", "tem_mais"]
    # 1000 code, 900 document, 800 phone, 700 whole name, 600 prefix, 100 the rest.
    assert ids(r) == [123, 5003, 5002, 5005, 5001, 5004]
    assert (r["data"]["total"], r["data"]["pagina"], r["data"]["tem_mais"]) == (6, 1, False)
    card = r["data"]["items"][0]
    assert list(card) == CLIENTE_CARD
    assert card == {
        "id": 123, "titulo": "Fantasia Cento", "subtitulo": "CPF 12345678901", "cidade": "Santos", "uf": "SP",
        "telefone": "11 5555", "badge": "Oficinas", "status": "A",
        "extra": {"total_os": 2, "ultima_os": "2024-03-05 00:00:00", "email": "c@x.com"},
    }
    assert list(card["extra"]) == ["total_os", "ultima_os", "email"]

    # "%" typed by the user is a wildcard.
    assert set(ids(buscar(lk, entity="cliente", texto="Com%o"))) == {5002, 5003}

    one = lk.call({"command": "lookup.buscarPorId", "data": {"entity": "cliente", "id": 123}})
    assert one["data"]["item"] == {
        "id": 123, "titulo": "Fantasia Cento", "subtitulo": "CPF 12345678901", "cidade": "Santos", "uf": "SP",
        "telefone": "11 5555", "badge": "Oficinas", "status": "A", "extra": {},
    }


def test_bounds_of_page_and_limit(lk, db):
    add_clientes(db, [{"cod": 6000 + i, "nome": f"Lote {i:02d}"} for i in range(25)])
    cases = [
        # (data, number of cards, pagina, tem_mais)
        ({"limite": 0}, 1, 1, True),
        ({"limite": 500}, 25, 1, False),
        ({"limite": "30"}, 20, 1, True),
        ({"pagina": -3, "limite": 5}, 5, 1, True),
        ({"pagina": 2}, 5, 2, False),
        ({"pagina": 3, "limite": 12}, 1, 3, False),
    ]
    for data, count, pagina, tem_mais in cases:
        r = buscar(lk, entity="cliente", texto="Lote", **data)
        assert r["status"] == "success", data
        assert (len(r["data"]["items"]), r["data"]["total"], r["data"]["pagina"], r["data"]["tem_mais"]) == \
            (count, count, pagina, tem_mais), data
    # Same score: name order, so page 3 of 12 is the 25th name.
    assert ids(buscar(lk, entity="cliente", texto="Lote", pagina=3, limite=12)) == [6024]


@pytest.mark.parametrize("command,data,status,message", [
    ("lookup.buscar", {"texto": "x"}, "error", "\"entity\" obrigatório"),
    ("lookup.buscar", {"entity": "pessoa"}, "error", "Entidade não suportada: pessoa"),
    ("lookup.buscar", {"entity": "cliente", "filtro": [1]}, "error", "\"filtro\" deve ser um objeto"),
    ("lookup.dashboard", {"entity": "cliente", "id": 0}, "error", "\"entity\" e \"id\" obrigatórios"),
    ("lookup.buscarporid", {"id": 3}, "error", "\"entity\" e \"id\" obrigatórios"),
    ("lookup.buscarpor_id", {"entity": "xpto", "id": 3}, "error", "Entidade não suportada: xpto"),
    ("lookup.recentes", {"entity": "pessoa"}, "error", "Entidade não suportada: pessoa"),
    ("lookup.listar", {}, "invalid_command", "Ação lookup desconhecida: listar"),
    ("lookup.LISTAR", {}, "invalid_command", "Ação lookup desconhecida: listar"),
])
def test_refusals(lk, command, data, status, message):
    r = lk.call({"command": command, "data": data})
    assert (r["status"], r["message"]) == (status, message)
    assert r["data"] == {}


def test_empty_answers_of_providers_without_them(lk, db):
    sql(db, "INSERT INTO servico.os (cod, codemp, eqp_serieplc) VALUES (900, 1, 'QQQ0000')")
    r = lk.call({"command": "lookup.favoritos", "data": {}})
    assert (r["status"], r["data"]) == ("success", {"items": []})
    for entity in ("veiculo", "fornecedor", "os"):
        r = lk.call({"command": "lookup.dashboard", "data": {"entity": entity, "id": 900}})
        assert (r["status"], r["data"]) == ("success", {"dashboard": {}}), entity
        r = lk.call({"command": "lookup.recentes", "data": {"entity": entity}})
        assert (r["status"], r["data"]) == ("success", {"items": []}), entity
    r = lk.call({"command": "lookup.BUSCARPORID", "data": {"entity": "os", "id": 424242}})
    assert (r["status"], r["data"]) == ("success", {"item": {}})


def test_produto_card_margin_and_dashboard(lk, db):
    sql(db, "INSERT INTO estoque.fbrcant (cod, nome) VALUES (81, 'Bosch')")
    sql(db, "INSERT INTO estoque.und (cod, nome) VALUES (82, 'UN')")
    sql(db, "INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (83, 1, 'Prateleira A')")
    sql(db, "INSERT INTO estoque.ctaprd (cod, nome) VALUES (84, 'Filtros')")
    sql(db, "INSERT INTO estoque.prdto (cod, codemp, nome, codbrras, codint, codund, codctaprd, codfbrcant, "
            "vlrvnd, vlrcustounit, staprod, estmin) VALUES "
            "(7001, 1, 'Filtro de óleo', '789000', 'FO-1', 82, 84, 81, 80, 50, true, 3), "
            "(7002, 1, 'Filtro de ar', '789001', 'FA-1', 82, 84, 81, 10, 0, true, 0), "
            "(7003, 1, 'Filtro antigo', '789002', 'FX-1', 82, 84, 81, 10, 5, false, 0)")
    sql(db, "INSERT INTO estoque.prdtosald (idemp, codprdto, codlocstq, stqatual) VALUES (1, 7001, 83, 12)")
    sql(db, "INSERT INTO estoque.mvprd (codemp, codprd, dtacad, qtdent, qtdesda) VALUES "
            "(1, 7001, CURRENT_DATE - 10, 5, 0), (1, 7001, CURRENT_DATE - 2, 0, 2), "
            "(1, 7001, CURRENT_DATE - 200, 100, 0)")

    r = buscar(lk, entity="produto", texto="789000")
    assert ids(r) == [7001]
    card = r["data"]["items"][0]
    assert list(card) == ["id", "titulo", "subtitulo", "codbarra", "estoque", "preco", "badge", "status", "extra"]
    assert card == {
        "id": 7001, "titulo": "Filtro de óleo", "subtitulo": "Bosch", "codbarra": "789000", "estoque": 12.0,
        "preco": 80.0, "badge": "", "status": "A",
        "extra": {"grupo": "Filtros", "locestq": "Prateleira A", "unidade": "UN", "estmin": 3.0, "custo": 50.0,
                  "margem": 60.0, "codref": "FO-1"},
    }
    # Inactive products stay out of the search but are found by id; cost 0 gives margin 0.
    assert ids(buscar(lk, entity="produto", texto="Filtro")) == [7002, 7001]
    old = lk.call({"command": "lookup.buscarporid", "data": {"entity": "produto", "id": 7003}})["data"]["item"]
    assert (old["status"], old["extra"]["margem"]) == ("I", 100.0)
    ar = lk.call({"command": "lookup.buscarporid", "data": {"entity": "produto", "id": 7002}})["data"]["item"]
    assert ar["extra"]["margem"] == 0.0

    d = lk.call({"command": "lookup.dashboard", "data": {"entity": "produto", "id": 7001}})["data"]["dashboard"]
    assert list(d) == ["entradas_90d", "saidas_90d", "ultima_saida", "ultima_entrada"]
    assert (d["entradas_90d"], d["saidas_90d"]) == (5.0, 2.0)
    assert d["ultima_saida"] != "" and d["ultima_entrada"] < d["ultima_saida"]


def test_tecnico_company_filter_and_access(lk, db):
    sql(db, "INSERT INTO geral.funcnr (codemp, cod, nome, email) VALUES "
            "(1, 801, 'Ana Técnica', 'ana@x'), (1, 802, 'Bruno', 'b@x'), (2, 803, 'Carla Filial', 'c@x')")
    sql(db, "INSERT INTO servico.os (codemp, codfun, staos, dtalnc, dtafch) VALUES "
            "(1, 801, 'A', CURRENT_DATE, NULL), (1, 801, 'P', CURRENT_DATE - 3, NULL), "
            "(1, 801, 'C', CURRENT_DATE, CURRENT_DATE + 2)")
    r = buscar(lk, entity="tecnico")
    assert ids(r) == [801, 802]
    assert r["data"]["items"][0] == {"id": 801, "titulo": "Ana Técnica", "subtitulo": "", "badge": "2 OS abertas",
                                     "status": "A", "extra": {"os_abertas": 2, "os_hoje": 2}}
    # A company the user may enter, named by the client, wins over the session's.
    assert ids(buscar(lk, entity="tecnico", filtro={"codemp": 2})) == [803]
    r = buscar(lk, entity="tecnico", filtro={"codemp": 99})
    assert (r["status"], r["message"], r["data"]) == \
        ("error", "Usuário não possui acesso à empresa selecionada", {})

    d = lk.call({"command": "lookup.dashboard", "data": {"entity": "tecnico", "id": 801}})["data"]["dashboard"]
    assert list(d) == ["total_os", "os_abertas", "os_hoje", "tempo_medio_h"]
    assert (d["total_os"], d["os_abertas"]) == (3, 2)
    assert d["tempo_medio_h"] == pytest.approx(48.0, abs=0.01)


def test_veiculo_os_fornecedor_cards(lk, db):
    add_clientes(db, [{"cod": 9001, "nome": "Dona Frota"}])
    sql(db, "INSERT INTO servico.os (cod, codemp, codcli, staos, dtalnc, vlrtotliq, eqp_serieplc, eqp_dsc, "
            "eqp_marca, eqp_modelo) VALUES "
            "(31, 1, 9001, 'A', '2024-01-01 09:00:00', 100, 'KKK1A11', ' Gol prata ', 'VW', 'Gol'), "
            "(32, 1, 9001, 'C', '2024-02-01 09:00:00', 250.5, 'KKK1A11', 'Gol prata', 'VW', 'Gol G5'), "
            "(33, 1, 9001, 'E', '2024-01-15 09:00:00', NULL, 'JJJ2B22', 'Uno', 'Fiat', 'Uno')")
    r = buscar(lk, entity="veiculo", id_cliente=9001)
    # One card per plate, from its newest order, in plate order.
    assert ids(r) == [33, 32]
    assert r["data"]["items"][1] == {"id": 32, "titulo": "Gol prata", "subtitulo": "Série KKK1A11",
                                     "placa": "KKK1A11", "badge": "", "status": "A",
                                     "extra": {"marca": "VW", "modelo": "Gol G5", "ultima_os": "2024-02-01 00:00:00"}}
    assert ids(buscar(lk, entity="veiculo", id_cliente=1)) == []

    r = buscar(lk, entity="os", texto="32")
    assert r["data"]["items"][0] == {"id": 32, "titulo": "OS #32 — Dona Frota", "subtitulo": "Gol prata",
                                     "badge": "", "status": "C",
                                     "extra": {"vlrtot": 250.5, "dtalnc": "2024-02-01 00:00:00"}}

    sql(db, "INSERT INTO geral.frndor (codemp, cod, nome, nomefnt, cgc, fone, nomemun) VALUES "
            "(1, 4401, NULL, 'Peças Sul', NULL, '5199', 'Porto Alegre')")
    r = buscar(lk, entity="fornecedor", texto="Peças")
    assert r["data"]["items"] == [{"id": 4401, "titulo": "Peças Sul", "subtitulo": "CNPJ ", "cidade": "Porto Alegre",
                                   "telefone": "5199", "badge": "", "status": "A", "extra": {}}]


def test_cliente_dashboard_and_recentes(lk, db):
    add_clientes(db, [{"cod": c, "nome": f"Recente {c}", "fone": f"fone{c}"} for c in (11, 12, 13)])
    sql(db, "INSERT INTO servico.os (codemp, codcli, staos, dtalnc, dtafch, vlrtotliq, eqp_serieplc) VALUES "
            "(1, 11, 'A', '2024-01-01 10:00:00', NULL, 100, 'P1'), "
            "(1, 11, 'E', '2024-02-01 10:00:00', CURRENT_DATE - 30, 300, 'P2'), "
            "(1, 11, 'E', '2023-01-01 10:00:00', CURRENT_DATE - 200, NULL, NULL), "
            "(1, 12, 'A', '2024-05-01 10:00:00', NULL, 50, NULL), "
            "(1, 13, 'A', '2024-03-01 10:00:00', NULL, 50, NULL)")
    d = lk.call({"command": "lookup.dashboard", "data": {"entity": "cliente", "id": 11}})["data"]["dashboard"]
    assert list(d) == ["total_os", "valor_total", "ticket_medio", "ultima_os", "primeira_os", "os_abertas",
                       "em_garantia", "veiculos"]
    assert d == {"total_os": 3, "valor_total": 400.0, "ticket_medio": 200.0, "ultima_os": "2024-02-01 00:00:00",
                 "primeira_os": "2023-01-01 00:00:00", "os_abertas": 1, "em_garantia": 1, "veiculos": 2}
    empty = lk.call({"command": "lookup.dashboard", "data": {"entity": "cliente", "id": 999}})["data"]["dashboard"]
    assert empty == {"total_os": 0, "valor_total": 0.0, "ticket_medio": 0.0, "ultima_os": "", "primeira_os": "",
                     "os_abertas": 0, "em_garantia": 0, "veiculos": 0}

    r = lk.call({"command": "lookup.recentes", "data": {}})
    # The customers with the most recent service orders first.
    assert ids(r) == [12, 13, 11]
    assert r["data"]["items"][0] == {"id": 12, "titulo": "Recente 12", "subtitulo": "", "telefone": "fone12",
                                     "status": "A", "badge": "", "extra": {}}
