"""Purchase quotations ("cotacao") over the wire, on one private copy of the
migrated template for the module; the demo administrator is signed in to
company 1 and may enter company 2 (same group), not company 3.

Seed (by SQL; no command writes quotations):
  Q1 company 1, open, three items (one named by its product, one whose
     product is gone, one with its own description) and offers, one of them
     for an item outside the quotation
  Q2 company 1, finished; Q3 without company; Q4 company 3
  210 quotations of company 2 for the page limits
"""

import pytest

from conftest import family_env
from velmar import call, expect, sql

cot_env = family_env()

PRD_ALPHA, PRD_GONE, UND_CX = 8101, 99991, 8951
FRN_A, FRN_B = 8901, 8902


@pytest.fixture(scope="module")
def cot(cot_env):
    t = cot_env.tenant
    for statement in [
        "DELETE FROM compras.cotcaoofertas", "DELETE FROM compras.cotcaoitens", "DELETE FROM compras.cotcao",
        "INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES (3, 'Outro Grupo', '5', 7)"
        " ON CONFLICT DO NOTHING",
        f"INSERT INTO estoque.prdto (cod, codemp, nome, multemp) VALUES ({PRD_ALPHA}, 1, 'Alpha', 'T')",
        f"INSERT INTO estoque.und (cod, nome) VALUES ({UND_CX}, 'CX')",
    ]:
        sql(t, statement)
    ids = {}

    def cotacao(key, emp, status, dias, protocolo, obs, resp=None):
        ids[key] = sql(t, "INSERT INTO compras.cotcao (idemp, status, dtacd, protocolo, obs, obsreturn, idresp)"
                          " VALUES (%s, %s, NOW() - make_interval(days => %s), %s, %s, NULL, %s) RETURNING id",
                       (emp, status, dias, protocolo, obs, resp))[0][0]

    cotacao("Q1", 1, "A", 3, "PROT-1", "Urgente O'Brien", cot_env.user_id)
    cotacao("Q2", 1, "F", 2, "PROT-2", None)
    cotacao("Q3", None, "A", 1, "SEM-EMP", None)
    cotacao("Q4", 3, "A", 1, "PROT-1", "outra empresa")
    sql(t, "INSERT INTO compras.cotcao (idemp, status, dtacd, protocolo)"
           " SELECT 2, 'A', NOW() - make_interval(days => 10 + g), 'LOTE-' || g FROM generate_series(1, 210) g")
    item = {}
    for key, prod, nome, und in [("I1", PRD_ALPHA, None, UND_CX), ("I2", PRD_GONE, None, 77777),
                                 ("I3", PRD_ALPHA, "Parafuso especial", None)]:
        item[key] = sql(t, "INSERT INTO compras.cotcaoitens (idcotcao, idprod, nomeprod, qtde, idund, obs)"
                           " VALUES (%s, %s, %s, 10, %s, NULL) RETURNING id", (ids["Q1"], prod, nome, und))[0][0]
    oferta = {}
    for key, it, frn, vlr in [("O1", item["I1"], FRN_A, 5), ("O2", item["I1"], FRN_B, 3), ("O3", item["I1"], None, None),
                              ("O4", item["I3"], FRN_A, 7), ("O5", 999999, FRN_B, 1)]:
        oferta[key] = sql(t, "INSERT INTO compras.cotcaoofertas (idcotcao, idcotcaoitens, idfrn, nomefrn, contatofrn,"
                             " fonefrn, codicaopgto, vlrunit, dtaent) VALUES (%s, %s, %s, %s, NULL, NULL, NULL, %s,"
                             " DATE '2026-01-15') RETURNING id",
                          (ids["Q1"], it, frn, None if frn is None else f"Forn {frn}", vlr))[0][0]
    cot_env.ids, cot_env.item, cot_env.oferta = ids, item, oferta
    cot_env.user_name = sql(t, 'SELECT nome FROM usuario."user" WHERE cod = %s', (cot_env.user_id,))[0][0]
    return cot_env


def test_list_filters_pages_and_company(cot):
    r = call(cot, "cotacao.listar")
    expect(r, "success", "2 de 2 cotação(ões)")
    assert list(r["data"]) == ["cotacoes", "total"]
    rows = r["data"]["cotacoes"]
    assert [c["id"] for c in rows] == [cot.ids["Q2"], cot.ids["Q1"]]  # newest first
    q1 = rows[1]
    assert list(q1) == ["id", "status", "status_descricao", "dtacd", "dtabx", "protocolo", "obs", "responsavel",
                        "qtd_itens", "qtd_fornecedores"]
    assert (q1["status_descricao"], q1["responsavel"], q1["qtd_itens"], q1["qtd_fornecedores"], q1["dtabx"]) == (
        "Aberta", cot.user_name, 3, 2, None)
    assert (rows[0]["status_descricao"], rows[0]["obs"], rows[0]["responsavel"]) == ("Finalizada", "", "")

    cases = [
        ({"busca": " o'BRIEN "}, [cot.ids["Q1"]]),
        ({"busca": "prot-"}, [cot.ids["Q2"], cot.ids["Q1"]]),
        ({"busca": "' OR 1=1 --"}, []),
        ({"busca": "%"}, []),
        ({"status": " F "}, [cot.ids["Q2"]]),
        ({"status": "A' OR '1'='1"}, []),
        ({"limite": 1, "offset": 1}, [cot.ids["Q1"]]),
    ]
    for data, want in cases:
        got = call(cot, "cotacao.listar", data)
        assert got["status"] == "success", (data, got)
        assert [c["id"] for c in got["data"]["cotacoes"]] == want, data

    # Another company of the group by "codemp": pages of at most 200, 20 by default.
    for limite, page in [(None, 20), (0, 20), (5, 5), (500, 200)]:
        data = {"codemp": 2} if limite is None else {"codemp": 2, "limite": limite}
        got = call(cot, "cotacao.listar", data)
        expect(got, "success", f"{page} de 210 cotação(ões)")
        assert len(got["data"]["cotacoes"]) == page and got["data"]["total"] == 210
    expect(call(cot, "cotacao.listar", {"codemp": 3}), "error", "Usuário não possui acesso à empresa selecionada")
    got = call(cot, "cotacao.listar", {"offset": -1})
    assert got["status"] == "error" and got["message"].startswith("Erro ao listar cotações: "), got


def test_one_quotation_with_items_and_offers_cheapest_first(cot):
    q1 = cot.ids["Q1"]
    r = call(cot, "COTACAO.Buscar", {"id": q1})
    expect(r, "success", f"Cotação #{q1} com 3 item(ns)")
    c = r["data"]["cotacao"]
    assert list(c) == ["id", "idemp", "status", "status_descricao", "dtacd", "dtabx", "protocolo", "obs", "obsreturn",
                       "responsavel", "itens"]
    assert (c["idemp"], c["protocolo"], c["obs"], c["obsreturn"], c["responsavel"]) == (
        1, "PROT-1", "Urgente O'Brien", "", cot.user_name)
    assert [(i["id"], i["nomeprod"], i["und"], i["qtde"]) for i in c["itens"]] == [
        (cot.item["I1"], "Alpha", "CX", 10.0), (cot.item["I2"], "SEM NOME", "77777", 10.0),
        (cot.item["I3"], "Parafuso especial", "", 10.0)]
    assert list(c["itens"][0]) == ["id", "idprod", "nomeprod", "qtde", "und", "obs", "ofertas"]
    ofertas = c["itens"][0]["ofertas"]
    assert [o["id"] for o in ofertas] == [cot.oferta["O2"], cot.oferta["O1"], cot.oferta["O3"]]
    assert list(ofertas[0]) == ["id", "idcotcaoitens", "idfrn", "nomefrn", "contatofrn", "fonefrn", "codicaopgto",
                                "vlrunit", "dtaent"]
    assert (ofertas[0]["vlrunit"], ofertas[0]["contatofrn"], ofertas[2]["vlrunit"], ofertas[2]["nomefrn"]) == (
        3.0, "", 0.0, "")
    assert c["itens"][1]["ofertas"] == []
    assert [o["id"] for o in c["itens"][2]["ofertas"]] == [cot.oferta["O4"]]
    listed = {o["id"] for i in c["itens"] for o in i["ofertas"]}
    assert cot.oferta["O5"] not in listed  # its item is not in the quotation

    for data, status, message in [
        ({"id": cot.ids["Q4"]}, "error", "Cotação não encontrada"),
        ({"id": cot.ids["Q4"], "codemp": 3}, "error", "Cotação não encontrada"),
        ({"id": cot.ids["Q3"]}, "error", "Cotação não encontrada"),
        ({"id": 0}, "error", "id é obrigatório"),
        ({}, "error", "id é obrigatório"),
    ]:
        expect(call(cot, "cotacao.buscar", data), status, message)
    expect(call(cot, "cotacao.nada"), "invalid_command", "Comando não reconhecido: cotacao.nada")
