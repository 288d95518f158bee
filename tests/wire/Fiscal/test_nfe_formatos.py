"""NF-e XML read as XML: the sample documents of data/nfe (NF-e 4.00 layout,
with accents, entities, CDATA, several items, optional groups missing, one
written with a namespace prefix, a byte-order mark and CR LF line ends, one
issued by a CPF) go through the upload of an incoming NF-e and the goods
receipt, and what the database keeps is what the documents say. The
refusals of keys and issuer documents with wrong check digits write nothing.
"""

import sys
from pathlib import Path

import pytest

from fiscal_docs import chave, sample_text
from stock_fixtures import expect, ok

# The purchasing family's fixture, also when this file runs on its own.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "Compras"))
from nfe_entrada_fixtures import env  # noqa: F401  (the fixture)
from tordix_stub import tordix  # noqa: F401  (the fixture)

GRANOLA = "nfe_granola_entidades.xml"
PREFIXO = "nfe_prefixo_bom.xml"
PRODUTOR = "nfe_produtor_cpf.xml"
K_GRANOLA = "35261111222333000181550010000043211123456781"
K_PREFIXO = "35261111444777000161550020000000771876543212"
K_PRODUTOR = "35261100052998224725550010000000151000000151"

UPLOAD = {
    GRANOLA: {"chave": K_GRANOLA, "schema": "nfeProc", "cnpj": "11222333000181",
              "xnome": "Cereais São João & Filhos Ltda", "nnf": "4321", "serie": "1",
              "dh_emi": "2026-11-20T09:15:00-03:00", "valor": 62.46, "protocolo": "135260004321001", "salvos": 1},
    PREFIXO: {"chave": K_PREFIXO, "schema": "nfeProc", "cnpj": "11444777000161",
              "xnome": "Distribuidora Paraná & Cia", "nnf": "77", "serie": "2",
              "dh_emi": "2026-11-21T14:00:00-03:00", "valor": 48.48, "protocolo": "135260000077002", "salvos": 1},
    PRODUTOR: {"chave": K_PRODUTOR, "schema": "nfeProc", "cnpj": "52998224725", "xnome": "José da Conceição",
               "nnf": "15", "serie": "1", "dh_emi": "2026-11-22T07:30:00-03:00", "valor": 2900.0,
               "protocolo": "135260000015003", "salvos": 1},
}

# Per sample: the receipt's supplier name, goods and invoice totals, and its
# items as (code, description, GTIN, unit, entry CFOP, quantity, unit value,
# line value), the numbers as PostgreSQL prints them.
RECEIPT = {
    GRANOLA: ("Cereais São João & Filhos Ltda", "56.46", "62.46", [
        ("GR-800", "GRANOLA BANANA & MEL 800G", "7891000315507", "UN", "1102", "1.5300", "7.9803921569", "12.21"),
        ("CF-500", "CAFÉ TORRADO <EXTRA FORTE> 500G", "", "PCT", "2102", "3.0000", "11.3333000000", "34.00"),
        ("AC-001", 'AÇÚCAR CRISTAL "UNIÃO" 1KG', "", "KG", "1405", "2.5000", "4.1000000000", "10.25"),
    ]),
    PREFIXO: ("Distribuidora Paraná & Cia", "48.48", "48.48", [
        ("OL-500", "ÓLEO DE SOJA 900ML", "96385074", "UN", "1102", "7.0000", "6.4990000000", "45.49"),
        ("FJ-1", "FEIJÃO CARIOCA 1KG", "", "KG", "1102", "0.3330", "8.9900000000", "2.99"),
    ]),
    PRODUTOR: ("José da Conceição", "2900.00", "2900.00", [
        ("1", "MILHO EM GRÃOS", "", "SC", "1101", "40.0000", "72.5000000000", "2900.00"),
    ]),
}


def upload(env, name_or_xml):
    xml = sample_text(name_or_xml) if name_or_xml in UPLOAD else name_or_xml
    return env.call("nfeentrada.importar_xml", {"xml": xml})


def stored(env):
    return env.db("SELECT chave, cnpj, xnome, valor::text, protocolo, situacao FROM nfe.distribuicao_documentos "
                  "ORDER BY id")


def counts(env):
    return env.db("SELECT (SELECT COUNT(*) FROM nfe.distribuicao_documentos), (SELECT COUNT(*) FROM compras.entrada),"
                  " (SELECT COUNT(*) FROM geral.frndor)")[0]


@pytest.mark.parametrize("name", [GRANOLA, PREFIXO, PRODUTOR])
def test_sample_goes_through_upload_and_receipt(env, name):
    expect(upload(env, name), "success", "NF-e importada com sucesso", UPLOAD[name])
    u = UPLOAD[name]
    assert stored(env) == [(u["chave"], u["cnpj"], u["xnome"], f"{u['valor']:.2f}", u["protocolo"], "Autorizado")]

    r = ok(env.call("entrada.importar_nfe", {"chave": u["chave"]}))
    nome, vprod, vnf, items = RECEIPT[name]
    rid = r["entrada_id"]
    assert r["itens_total"] == len(items)
    assert env.db("SELECT nome_frn, totvlrprod::text, totvlrnota::text, ndoc FROM compras.entrada WHERE id = %s",
                  (rid,)) == [(nome, vprod, vnf, u["nnf"])]
    assert env.db("SELECT orig_codigo, orig_desc, orig_gtin, orig_unidade, cfop_entrada, qtde::text, vlrunit::text,"
                  " vlrtot::text FROM compras.entrada_itens WHERE identrada = %s ORDER BY id", (rid,)) == items
    # the goods total is the NF-e's own and the sum of its lines
    assert env.db("SELECT SUM(vlrtot)::text FROM compras.entrada_itens WHERE identrada = %s", (rid,)) == [(vprod,)]
    # the supplier is the issuer's document: found by it, or registered with it
    doc = u["cnpj"]
    [(cgc, cpf)] = env.db("SELECT regexp_replace(COALESCE(cgc, ''), '[^0-9A-Z]', '', 'g'), COALESCE(cpf, '') "
                          "FROM geral.frndor WHERE cod = (SELECT idfrn FROM compras.entrada WHERE id = %s)", (rid,))
    assert (cpf if len(doc) == 11 else cgc) == doc


def test_receipt_instalments_and_draft_from_the_samples(env):
    ok(upload(env, GRANOLA))
    ok(upload(env, PREFIXO))
    rid = ok(env.call("entrada.importar_nfe", {"chave": K_GRANOLA}))["entrada_id"]
    assert env.db("SELECT ndup, dtavnc::text, vlr::text, tipo FROM compras.entrada_faturas WHERE identrada = %s "
                  "ORDER BY id", (rid,)) == [("001", "2026-12-20", "31.23", "prazo"), ("002", "2027-01-20", "31.23", "prazo")]
    rid = ok(env.call("entrada.importar_nfe", {"chave": K_PREFIXO}))["entrada_id"]
    assert env.db("SELECT ndup, vlr::text, tipo, tpag FROM compras.entrada_faturas WHERE identrada = %s",
                  (rid,)) == [("", "48.48", "vista", "01")]

    # "nfeentrada.gerar_entrada" reads the same documents the same way
    doc = env.db("SELECT id FROM nfe.distribuicao_documentos WHERE chave = %s", (K_PREFIXO,))[0][0]
    rid = ok(env.call("nfeentrada.gerar_entrada", {"id": doc}))["entrada_id"]
    assert env.db("SELECT orig_desc, vlrunit::text, vlrtot::text FROM compras.entrada_itens WHERE identrada = %s "
                  "ORDER BY id", (rid,)) == [("ÓLEO DE SOJA 900ML", "6.4990000000", "45.49"),
                                             ("FEIJÃO CARIOCA 1KG", "8.9900000000", "2.99")]


def test_wrong_keys_and_issuer_documents_are_refused(env):
    xml = sample_text(GRANOLA)
    outro = chave("3526111122233300018155001000004321112345679")
    modelo57 = chave("3526111122233300018157001000004321112345678")
    cases = [
        (xml.replace(K_GRANOLA, K_GRANOLA[:-1] + "2"), "Chave de acesso inválida"),
        (xml.replace(K_GRANOLA, modelo57), "Chave de acesso inválida"),
        (xml.replace("<CNPJ>11222333000181</CNPJ>", "<CNPJ>11222333000182</CNPJ>"),
         "CNPJ do emitente inválido: 11222333000182"),
        (sample_text(PRODUTOR).replace("<CPF>52998224725</CPF>", "<CPF>52998224724</CPF>"),
         "CPF do emitente inválido: 52998224724"),
    ]
    before = counts(env)
    for text, message in cases:
        expect(upload(env, text), "error", message)
    assert counts(env) == before
    # a document that is no XML at all is refused as such
    expect(upload(env, xml[:-200]), "error", "XML inválido: o arquivo não é um XML bem formado.",
           {"codigo": "XML_NFE_NAO_COMPLETO"})
    assert counts(env) == before

    # a stored document whose issuer's CNPJ is wrong registers no supplier
    bad = xml.replace(K_GRANOLA, outro).replace("<CNPJ>11222333000181</CNPJ>", "<CNPJ>11222333000182</CNPJ>")
    env.db("INSERT INTO nfe.distribuicao_documentos (idemp, nsu, schema, chave, xml_descompactado) "
           "VALUES (1, '0', 'nfeProc', %s, %s)", (outro, bad))
    doc = env.db("SELECT id FROM nfe.distribuicao_documentos WHERE chave = %s", (outro,))[0][0]
    before = counts(env)
    expect(env.call("entrada.importar_nfe", {"chave": outro}), "error",
           "Erro ao importar NF-e: CNPJ do emitente inválido: 11222333000182")
    expect(env.call("nfeentrada.gerar_entrada", {"id": doc}), "error",
           "Erro ao gerar entrada: CNPJ do emitente inválido: 11222333000182")
    assert counts(env) == before


def test_text_received_in_json_reads_as_utf8_whatever_its_declaration(env):
    """The upload's XML is a JSON string, decoded text already: a declaration
    naming ISO-8859-1 is not applied to it again. The stored text is read the
    same way by the receipt and the draft."""
    xml = (sample_text(GRANOLA).replace('encoding="UTF-8"', 'encoding="ISO-8859-1"', 1)
           .replace("Cereais S&#227;o Jo&#xE3;o", "Cereais São João")
           .replace("A&#199;&#218;CAR CRISTAL &quot;UNI&#195;O&quot;", "AÇÚCAR CRISTAL &quot;UNIÃO&quot;"))
    assert "São João" in xml and "CAFÉ" in xml
    expect(upload(env, xml), "success", "NF-e importada com sucesso", UPLOAD[GRANOLA])
    assert [r[2] for r in stored(env)] == ["Cereais São João & Filhos Ltda"]

    nome, _, _, items = RECEIPT[GRANOLA]
    descricoes = [i[1] for i in items]
    # the issuer is registered as a supplier by the receipt, with its name
    env.db("DELETE FROM geral.frndor WHERE cod = 7901")
    rid = ok(env.call("entrada.importar_nfe", {"chave": K_GRANOLA}))["entrada_id"]
    doc = env.db("SELECT id FROM nfe.distribuicao_documentos WHERE chave = %s", (K_GRANOLA,))[0][0]
    draft = ok(env.call("nfeentrada.gerar_entrada", {"id": doc}))["entrada_id"]
    for entrada in (rid, draft):
        assert env.db("SELECT e.nome_frn, f.nome FROM compras.entrada e JOIN geral.frndor f ON f.cod = e.idfrn"
                      " WHERE e.id = %s", (entrada,)) == [(nome, nome)]
        assert [r[0] for r in env.db("SELECT orig_desc FROM compras.entrada_itens WHERE identrada = %s ORDER BY id",
                                     (entrada,))] == descricoes


# A NUL written as it is never gets this far: the request reader refuses it.
FORBIDDEN = ["&#0;", "&#x0000;", "&#xD800;", "&#56320;", "&#1;", "&#xFFFE;", "&#x110000;", "\x01", "\x1f"]


def test_characters_xml_does_not_allow_are_refused_and_nothing_stored(env):
    """A character XML 1.0 does not allow, as a reference or written as it
    is, makes the document malformed: in a text the server keeps, in an
    item's description, in an attribute. Nothing is stored and no database
    text is answered; a stored document holding one (kept so by an earlier
    release) makes no receipt and no draft."""
    xml = sample_text(GRANOLA)
    outro = chave("3526111122233300018155001000004321112345679")
    env.db("INSERT INTO nfe.distribuicao_documentos (idemp, nsu, schema, chave, xml_descompactado) "
           "VALUES (1, '0', 'nfeProc', %s, '')", (outro,))
    doc = env.db("SELECT id FROM nfe.distribuicao_documentos WHERE chave = %s", (outro,))[0][0]
    before = counts(env)
    for written in FORBIDDEN:
        places = [
            xml.replace("<xNome>Cereais S", f"<xNome>A{written}B Cereais S", 1),
            xml.replace("<xProd>GRANOLA", f"<xProd>GRANOLA{written}", 1),
            xml.replace('<det nItem="1">', f'<det nItem="1{written}">', 1),
        ]
        for text in places:
            r = upload(env, text)
            assert (r["status"], r["message"], r["data"]) == (
                "error", "XML inválido: o arquivo não é um XML bem formado.", {"codigo": "XML_NFE_NAO_COMPLETO"}), \
                (written, r)
        env.db("UPDATE nfe.distribuicao_documentos SET xml_descompactado = %s WHERE id = %s",
               (places[1].replace(K_GRANOLA, outro), doc))
        expect(env.call("entrada.importar_nfe", {"chave": outro}), "error",
               "Erro ao importar NF-e: XML da NF-e inválido: o documento não é um XML bem formado.")
        expect(env.call("nfeentrada.gerar_entrada", {"id": doc}), "error",
               "Erro ao gerar entrada: XML da NF-e inválido: o documento não é um XML bem formado.")
    assert counts(env) == before
    assert env.db("SELECT COUNT(*) FROM nfe.distribuicao_documentos WHERE chave = %s", (K_GRANOLA,)) == [(0,)]
