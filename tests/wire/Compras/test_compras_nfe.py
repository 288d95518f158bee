"""Goods receipts from an incoming NF-e: "entrada.importar_nfe",
"entrada.resolver_item" and "entrada.resolver_todos", on the purchasing seed of
test_compras (its `env` fixture: a private migrated tenant per test).

Extra rows: product 7201 "Luva" of company 2 (same group, not shared), the
GTIN 7890000071011 on product 7101, supplier 7901's CNPJ written with dots,
slash and dash.
"""

import datetime
import time

import pytest

import velmar
from compras_fixtures import CNPJ, KEY, counts, env, item, nfe, one, pag  # noqa: F401
from fiscal_docs import chave
from stock_fixtures import expect, ok

TODAY = datetime.date.today()

EXTRA = [
    "DELETE FROM nfe.distribuicao_documentos",
    "UPDATE geral.frndor SET cgc = '11.222.333/0001-81' WHERE cod = 7901",
    "UPDATE estoque.prdto SET codbrras = '7890000071011' WHERE cod = 7101",
    "INSERT INTO estoque.prdto (cod, codemp, nome, codund, stactrlsldo, multemp) VALUES (7201, 2, 'Luva', 901, true, 'N')",
]


DUPS = ("<cobr><fat><nFat>1234</nFat></fat><dup><nDup>001</nDup><dVenc>2026-02-15</dVenc><vDup>62.75</vDup></dup>"
        "<dup><nDup>002</nDup><dVenc>2026-03-15</dVenc><vDup>62.75</vDup></dup></cobr>")
REF_NF = "<NFref><refNF><cUF>35</cUF><AAMM>2512</AAMM><CNPJ>55444333000122</CNPJ><mod>01</mod><nNF>77</nNF></refNF></NFref>"


@pytest.fixture
def nenv(env):  # noqa: F811
    for s in EXTRA:
        env.db(s)
    return env


def store(env, xml, key=KEY, emp=1):
    return one(env, "INSERT INTO nfe.distribuicao_documentos (idemp, nsu, schema, chave, xml_descompactado) "
                    "VALUES (%s, '0', 'nfeProc', %s, %s) RETURNING id", (emp, key, xml))


def receipt(env, rid):
    return env.db("SELECT idfrn, nome_frn, status, origem, tipo, ndoc, dtaemissao::text, chnfe, totvlrprod::float8, "
                  "totvlrfrete::float8, totvlrdsc::float8, totvlrnota::float8, obs FROM compras.entrada WHERE id = %s",
                  (rid,))[0]


def items_of(env, rid):
    return env.db("SELECT orig_codigo, orig_gtin, orig_cfop, cfop_entrada, qtde::float8, vlrunit::float8, "
                  "vlrtot::float8, COALESCE(codprd, 0), resolver_status, COALESCE(resolver_matched_by, '') "
                  "FROM compras.entrada_itens WHERE identrada = %s ORDER BY id", (rid,))


def instalments(env, rid):
    return env.db("SELECT ndup, dtavnc::text, vlr::float8, tipo, COALESCE(tpag, '') FROM compras.entrada_faturas "
                  "WHERE identrada = %s ORDER BY id", (rid,))


def test_import_maps_header_items_cfops_and_instalments(nenv):
    xml = nfe([item(1, "A1", "Parafuso sextavado", "5102", cean="7890000071011"),
               item(2, "A2", "Porca M8", "6102", qcom="2.5", vun="4.10"),
               item(3, "A3", "Arruela", "5405", extra="<vFrete>3.00</vFrete><vDesc>0.50</vDesc>")],
              cobr=DUPS, pag=pag("15", "125.50"), ref=REF_NF)
    store(nenv, xml)
    r = nenv.call("entrada.importar_nfe", {"chave": f" {KEY} "})
    rid = r["data"]["entrada_id"]
    expect(r, "success", "Entrada criada — 1/3 produtos identificados, 2 pendentes de resolução",
           {"entrada_id": rid, "itens_total": 3, "itens_resolvidos": 1, "itens_pendentes": 2, "ja_existia": False})
    # the supplier is 7901, found by the CNPJ inside <emit>, not the referenced NF's
    assert receipt(nenv, rid) == (7901, "Fornecedor Um SA", "P", "NFE", "COM_NF", "1234", "2026-01-15", KEY,
                                  30.25, 7.0, 1.5, 125.5, "Importado de NF-e via DFe")
    assert items_of(nenv, rid) == [
        ("A1", "7890000071011", "5102", "1102", 1.0, 10.0, 10.0, 7101, "MATCH_EXACT", "GTIN"),
        ("A2", "", "6102", "2102", 2.5, 4.1, 10.25, 0, "PENDING", ""),
        ("A3", "", "5405", "1405", 1.0, 10.0, 10.0, 0, "PENDING", ""),
    ]
    assert instalments(nenv, rid) == [("001", "2026-02-15", 62.75, "prazo", ""),
                                      ("002", "2026-03-15", 62.75, "prazo", "")]

    # a second import of the key answers the first receipt, whatever its way in
    doc = one(nenv, "SELECT id FROM nfe.distribuicao_documentos WHERE chave = %s", (KEY,))
    for req in ({"chave": KEY}, {"id_doc": str(doc)}):
        expect(nenv.call("entrada.importar_nfe", req), "success", "Esta NF-e já possui uma entrada vinculada.",
               {"entrada_id": rid, "ja_existia": True})
    assert one(nenv, "SELECT COUNT(*) FROM compras.entrada") == 1


@pytest.mark.parametrize("cobr, pagamento, expected", [
    ("", pag("01", "150.00"), [("", str(TODAY), 150.0, "vista", "01")]),
    ("", pag("90", "150.00"), []),
    ("", "", []),
    (DUPS, pag("01", "150.00"), [("001", "2026-02-15", 62.75, "prazo", ""), ("002", "2026-03-15", 62.75, "prazo", "")]),
])
def test_import_instalments_from_dup_or_payment(nenv, cobr, pagamento, expected):
    store(nenv, nfe([item(1, "A1", "Parafuso", "5102", cean="7890000071011")], cobr=cobr, pag=pagamento))
    r = nenv.call("entrada.importar_nfe", {"chave": KEY})
    expect(r, "success", "Entrada criada — todos os 1 produtos identificados")
    assert instalments(nenv, r["data"]["entrada_id"]) == expected


@pytest.mark.parametrize("cfops, status", [(["5915", "6915"], "A"), (["5915", "5102"], "P")])
def test_repair_receipt_is_ready_even_with_pending_items(nenv, cfops, status):
    store(nenv, nfe([item(n, f"R{n}", "Motor", c) for n, c in enumerate(cfops, 1)]))
    r = nenv.call("entrada.importar_nfe", {"chave": KEY})
    assert r["data"]["itens_pendentes"] == 2
    assert receipt(nenv, r["data"]["entrada_id"])[2] == status


def test_issuer_by_cpf_registered_once_and_id_doc_as_text(nenv):
    # An alphanumeric CNPJ whose digits alone read as the issuer's CPF is another supplier.
    nenv.db("INSERT INTO geral.frndor (codemp, nome, cgc) VALUES (1, 'Alfa Numérica', '1234567AB8C909')")
    before = one(nenv, "SELECT COUNT(*) FROM geral.frndor")
    key2 = chave("3526011122233300018155001000001235100001235")
    d1 = store(nenv, nfe([item(1, "C1", "Queijo", "5102")], issuer="<CPF>12345678909</CPF>", name="Maria Produtora"))
    d2 = store(nenv, nfe([item(1, "C1", "Queijo", "5102")], key=key2, issuer="<CPF>12345678909</CPF>", name="Maria"),
               key=key2)
    # a JSON number is not an id: only its text is read
    expect(nenv.call("entrada.importar_nfe", {"id_doc": d1}), "error",
           'Erro ao importar NF-e: Informe "chave" (44 dígitos) ou "id_doc"')
    r1 = ok(nenv.call("entrada.importar_nfe", {"id_doc": str(d1)}))
    r2 = ok(nenv.call("entrada.importar_nfe", {"id_doc": f" {d2} "}))
    assert one(nenv, "SELECT COUNT(*) FROM geral.frndor") == before + 1
    frn = one(nenv, "SELECT idfrn FROM compras.entrada WHERE id = %s", (r1["entrada_id"],))
    assert one(nenv, "SELECT idfrn FROM compras.entrada WHERE id = %s", (r2["entrada_id"],)) == frn
    assert nenv.db("SELECT nome, cpf, codemp FROM geral.frndor WHERE cod = %s", (frn,)) == \
        [("Maria Produtora", "12345678909", 1)]
    # the key of a document read by id comes from its XML
    assert one(nenv, "SELECT chnfe FROM compras.entrada WHERE id = %s", (r2["entrada_id"],)) == key2


def test_import_refusals(nenv):
    store(nenv, "   ", key="1" * 44)
    store(nenv, nfe([]), key="2" * 44, emp=2)  # another company's document
    for req, message in [
        ({}, 'Informe "chave" (44 dígitos) ou "id_doc"'),
        ({"chave": " ", "id_doc": "0"}, 'Informe "chave" (44 dígitos) ou "id_doc"'),
        ({"id_doc": "abc"}, 'Informe "chave" (44 dígitos) ou "id_doc"'),
        ({"chave": "9" * 44}, "NF-e não encontrada. Importe-a primeiro (Buscar por Chave / XML)."),
        ({"chave": "2" * 44}, "NF-e não encontrada. Importe-a primeiro (Buscar por Chave / XML)."),
        ({"chave": "1" * 44}, "XML não disponível. Sincronize a NF-e completa antes de importar."),
    ]:
        expect(nenv.call("entrada.importar_nfe", req), "error", "Erro ao importar NF-e: " + message)
    assert one(nenv, "SELECT COUNT(*) FROM compras.entrada") == 0


def test_summary_imports_empty_and_an_empty_receipt_is_replaced(nenv):
    summary = (f'<resNFe versao="1.01"><chNFe>{KEY}</chNFe><CNPJ>{CNPJ}</CNPJ><xNome>Fornecedor Um SA</xNome>'
               "<dhEmi>2026-01-15T10:20:30-03:00</dhEmi><vNF>125.50</vNF><cSitNFe>1</cSitNFe></resNFe>")
    doc = store(nenv, summary)
    r = nenv.call("entrada.importar_nfe", {"chave": KEY})
    first = r["data"]["entrada_id"]
    expect(r, "success", "Entrada criada — todos os 0 produtos identificados",
           {"entrada_id": first, "itens_total": 0, "itens_resolvidos": 0, "itens_pendentes": 0, "ja_existia": False})
    assert receipt(nenv, first)[:3] == (7901, "Fornecedor Um SA", "A")
    assert receipt(nenv, first)[11] == 125.5

    # the complete XML arrives later: the empty receipt gives way to a full one
    nenv.db("UPDATE nfe.distribuicao_documentos SET xml_descompactado = %s WHERE id = %s",
            (nfe([item(1, "A1", "Parafuso", "5102", cean="7890000071011")]), doc))
    second = ok(nenv.call("entrada.importar_nfe", {"chave": KEY}))["entrada_id"]
    assert second != first
    assert nenv.db("SELECT id FROM compras.entrada") == [(second,)]


def test_failed_import_leaves_nothing_and_a_new_import_succeeds(nenv):
    new_issuer = "<CNPJ>44555666000181</CNPJ>"
    doc = store(nenv, nfe([item(1, "A1", "Parafuso", "5102"), item(2, "A2", "Porca", "51020")], issuer=new_issuer,
                          cobr=DUPS))
    before = counts(nenv)
    r = nenv.call("entrada.importar_nfe", {"chave": KEY})
    assert r["status"] == "error" and r["message"].startswith("Erro ao importar NF-e: "), r
    assert counts(nenv) == before
    assert one(nenv, "SELECT COUNT(*) FROM compras.entrada_faturas") == 0

    nenv.db("UPDATE nfe.distribuicao_documentos SET xml_descompactado = replace(xml_descompactado, '51020', '5102') "
            "WHERE id = %s", (doc,))
    r = ok(nenv.call("entrada.importar_nfe", {"chave": KEY}))
    assert r["itens_total"] == 2
    assert nenv.db("SELECT nome, cgc FROM geral.frndor WHERE cod = (SELECT idfrn FROM compras.entrada WHERE id = %s)",
                   (r["entrada_id"],)) == [("Fornecedor Um SA", "44555666000181")]


def imported(env, items):
    store(env, nfe(items))
    r = ok(env.call("entrada.importar_nfe", {"chave": KEY}))
    ids = [row[0] for row in env.db("SELECT id FROM compras.entrada_itens WHERE identrada = %s ORDER BY id",
                                    (r["entrada_id"],))]
    return r["entrada_id"], ids


def test_resolve_item_with_the_multi_company_question(nenv):
    rid, (i1, i2) = imported(nenv, [item(1, "L1", "Luva", "5102"), item(2, "L2", "Trava", "5102")])
    call = nenv.call
    for req, message in [({"codprd": 7201}, "id é obrigatório"), ({"id": i1}, "codprd é obrigatório"),
                         ({"id": i1, "codprd": 999999}, "Produto não encontrado ou ambíguo entre empresas."),
                         # a product of a company the user may not enter is not offered
                         ({"id": i1, "codprd": 7301}, "Produto não encontrado ou ambíguo entre empresas."),
                         ({"id": i1, "codprd": 7102, "identrada": rid + 1},
                          "Item indisponivel nesta empresa ou entrada ja finalizada.")]:
        expect(call("entrada.resolver_item", req), "error", "Erro ao resolver item: " + message)

    sistername = one(nenv, "SELECT COALESCE(NULLIF(fantazia, ''), nome) FROM public.empresa WHERE cod = 2")
    expect(call("entrada.resolver_item", {"id": i1, "codprd": 7201, "identrada": rid}), "error",
           f'Produto "Luva" pertence à empresa "{sistername}" e não está habilitado para múltiplas empresas.',
           {"requer_confirmacao_multemp": True, "produto_nome": "Luva", "produto_empresa": sistername})
    assert one(nenv, "SELECT multemp FROM estoque.prdto WHERE cod = 7201") == "N"

    expect(call("entrada.resolver_item", {"id": i1, "codprd": 7201, "identrada": rid, "habilitar_multemp": True}),
           "success", "Item identificado — vínculo gravado")
    assert one(nenv, "SELECT multemp FROM estoque.prdto WHERE cod = 7201") == "T"
    assert receipt(nenv, rid)[2] == "P"
    # without "identrada" the status stays as it was
    expect(call("entrada.resolver_item", {"id": i2, "codprd": 7102}), "success", "Item identificado — vínculo gravado")
    assert receipt(nenv, rid)[2] == "P"
    assert [r[7:] for r in items_of(nenv, rid)] == [(7201, "MATCH_CONFIRMED", "USUARIO"),
                                                    (7102, "MATCH_CONFIRMED", "USUARIO")]
    assert nenv.db("SELECT codfrn, cod_frn, codprd, desc_frn FROM estoque.produto_fornecedores ORDER BY cod_frn") == \
        [(7901, "L1", 7201, "Luva"), (7901, "L2", 7102, "Trava")]
    expect(call("entrada.resolver_item", {"id": i2, "codprd": 7102, "identrada": rid}), "success",
           "Item identificado — vínculo gravado")
    assert receipt(nenv, rid)[2] == "A"

    nenv.db("UPDATE compras.entrada SET status = 'C' WHERE id = %s", (rid,))
    expect(call("entrada.resolver_item", {"id": i1, "codprd": 7101}), "error",
           "Erro ao resolver item: Item indisponivel nesta empresa ou entrada ja finalizada.")


def test_resolve_all_stores_exact_matches(nenv):
    rid, (i1, i2, i3) = imported(nenv, [item(1, "P1", "Porca", "5102", cean="7890000071022"),
                                        item(2, "P2", "Bucha", "5102"), item(3, "P3", "Coisa", "5102")])
    expect(nenv.call("entrada.resolver_todos", {"id": rid}), "success", "0 resolvido(s), 3 pendente(s)",
           {"resolvidos": 0, "pendentes": 3})
    # the GTIN becomes known and a supplier code gets its link
    nenv.db("UPDATE estoque.prdto SET codbrras = '7890000071022' WHERE cod = 7102")
    nenv.db("INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, 7105, 7901, 'P2')")
    expect(nenv.call("entrada.resolver_todos", {"id": rid}), "success", "2 resolvido(s), 1 pendente(s)",
           {"resolvidos": 2, "pendentes": 1})
    assert [r[7:] for r in items_of(nenv, rid)] == [(7102, "MATCH_EXACT", "GTIN"),
                                                    (7105, "MATCH_EXACT", "FORNECEDOR_CODIGO"), (0, "PENDING", "")]
    assert receipt(nenv, rid)[2] == "P"
    expect(nenv.call("entrada.resolver_todos", {"id": 0}), "error", "Erro ao resolver itens: id é obrigatório")


def test_two_imports_of_one_key_make_one_receipt(nenv):
    store(nenv, nfe([item(1, "A1", "Parafuso", "5102", cean="7890000071011")]))
    holder = nenv.connect_db()
    lock = f"entrada.nfe.1.{KEY}"
    with holder.cursor() as cur:
        cur.execute("SELECT pg_advisory_lock(hashtext(%s))", (lock,))
    other = nenv.second()
    nenv.call.send("entrada.importar_nfe", {"chave": KEY})
    other.send("entrada.importar_nfe", {"chave": KEY})
    velmar.wait_lock_waiters(nenv.client.tenant, 2)  # both wait for the key
    assert one(nenv, "SELECT COUNT(*) FROM compras.entrada") == 0
    with holder.cursor() as cur:
        cur.execute("SELECT pg_advisory_unlock(hashtext(%s))", (lock,))
    replies = [nenv.call.recv(), other.recv()]
    assert sorted(r["message"] for r in replies) == ["Entrada criada — todos os 1 produtos identificados",
                                                     "Esta NF-e já possui uma entrada vinculada."]
    assert one(nenv, "SELECT COUNT(*) FROM compras.entrada") == 1
