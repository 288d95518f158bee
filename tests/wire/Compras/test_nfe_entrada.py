"""Incoming NF-e ("nfeentrada"): the distribution sync and the key query against
the Tordix stub, the store's list, detail and deletion, the recipient's
manifestation, the uploaded XML and the purchase-entry draft.

Each test has its own migrated tenant copy, a server pointed at the stub and
the demo administrator signed into company 1. Extra rows: unit 901, product
7101 "Parafuso" with bar code 7890000071011, supplier 7901 with the CNPJ
11222333000181 written with dots, slash and dash.
"""

import time


import velmar
from fiscal_docs import XML_RECUSADO_ESTRITO, chave
from stock_fixtures import Env, expect, ok
from compras_fixtures import CNPJ, KEY, item, nfe
from tordix_stub import Answer, tordix  # noqa: F401  (the fixture)
from tordix_stub import ok as answer
from nfe_entrada_fixtures import env  # noqa: F401

SYNC = "/api/v1/nfe/distribuicao-ult-nsu"
BY_KEY = "/api/v1/nfe/distribuicao-dfe-por-chave"
MANIF = "/api/v1/nfe/manifestacao"
Z = "000000000000000"
KEY2 = chave("3526011122233300018155001000001236100001236")
KEY3 = chave("3526011122233300018155001000001237100001237")


def summary(key=KEY, cnpj=CNPJ):
    return (f'<resNFe versao="1.01"><chNFe>{key}</chNFe><CNPJ>{cnpj}</CNPJ><xNome>Fornecedor Um SA</xNome>'
            "<dhEmi>2026-01-15T10:20:30-03:00</dhEmi><vNF>125.50</vNF><cSitNFe>1</cSitNFe></resNFe>")


def nsu(n):
    return f"{n:015d}"


def docs(env):
    return env.db("SELECT nsu, schema, chave, cnpj, xnome, dh_emissao::text, valor::float8, situacao, protocolo, "
                  "id_consulta > 0 FROM nfe.distribuicao_documentos ORDER BY id")


def cursor(env):
    return env.db("SELECT ult_nsu FROM nfe.sincronizacao_cursor WHERE idemp = 1")


def sent_nsus(env):
    return [r.json["ult_nsu"] for r in env.tordix.calls("POST", SYNC)]


def test_sync_first_run_batches_failures_and_the_summary_rule(env):
    t = env.tordix
    t.script("POST", SYNC, answer({"cStat": 138, "maxNSU": nsu(100), "ultNSU": nsu(100),
                                   "documentos": [{"nsu": nsu(1), "chave": KEY, "xml_descompactado": nfe([])}]}))
    expect(env.call("nfeentrada.sincronizar"), "success",
           "Cursor NSU inicializado. Clique em Sincronizar novamente para baixar documentos recentes.",
           {"salvos": 0, "ult_nsu": nsu(100), "max_nsu": nsu(100), "tem_mais": False, "primeira_sync": True})
    assert (t.count("POST", SYNC), docs(env), cursor(env)) == (1, [], [(nsu(100),)])
    body = t.last("POST", SYNC).json
    assert (body["ult_nsu"], body["tenant_id"], body["ambiente"]) == (Z, 1, 2)

    # a summary and a complete NF-e, an element that is no object; then the second call fails
    t.reset()
    t.script("POST", SYNC,
             answer({"cStat": 138, "xMotivo": "Documentos localizados", "ultNSU": nsu(102), "maxNSU": nsu(110),
                     "indCont": True,
                     "documentos": [{"nsu": nsu(101), "schema": "resNFe", "chave": KEY2, "situacao": "Autorizado",
                                     "xml_descompactado": summary(KEY2)},
                                    7,
                                    {"nsu": nsu(102), "schema": "procNFe", "chave": KEY, "valor": 125.5,
                                     "xml_descompactado": nfe([item(1, "A1", "Parafuso", "5102")])}]}),
             Answer(status=500, json={"status": "error", "message": "SEFAZ fora do ar"}))
    expect(env.call("nfeentrada.sincronizar"), "error", "Tordix HTTP 500: SEFAZ fora do ar")
    assert sent_nsus(env) == [nsu(100), nsu(102)]
    assert cursor(env) == [(nsu(102),)]
    assert docs(env) == [
        (nsu(101), "resNFe", KEY2, CNPJ, "Fornecedor Um SA", "2026-01-15 10:20:30", 125.5, "Autorizado", "", True),
        (nsu(102), "procNFe", KEY, CNPJ, "Fornecedor Um SA", "2026-01-15 10:20:30", 125.5, "", "135260000000001",
         True),
    ]

    # a summary of the stored complete NF-e keeps its XML but brings the state
    t.reset()
    t.script("POST", SYNC,
             answer({"cStat": 138, "ultNSU": nsu(103), "maxNSU": nsu(110), "indCont": False,
                     "documentos": [{"nsu": nsu(103), "schema": "resNFe", "chave": KEY, "situacao": "Cancelado",
                                     "protocolo": "999", "xml_descompactado": summary()}]}))
    expect(env.call("nfeentrada.sincronizar"), "success", "Sincronização concluída: 1 documento(s) recebido(s)",
           {"salvos": 1, "ult_nsu": nsu(103), "max_nsu": nsu(110), "tem_mais": False, "primeira_sync": False})
    assert env.db("SELECT situacao, protocolo, xml_descompactado LIKE '<?xml%%nfeProc%%' FROM "
                  "nfe.distribuicao_documentos WHERE chave = %s", (KEY,)) == [("Cancelado", "999", True)]
    assert len(docs(env)) == 2

    # nothing new: the cursor stays
    t.reset()
    t.script("POST", SYNC, answer({"cStat": 137, "ultNSU": nsu(103), "maxNSU": nsu(103)}))
    expect(env.call("nfeentrada.sincronizar"), "success", "Sincronização concluída: 0 documento(s) recebido(s)",
           {"salvos": 0, "ult_nsu": nsu(103), "max_nsu": nsu(103), "tem_mais": False, "primeira_sync": False})
    assert cursor(env) == [(nsu(103),)]


def test_sync_from_a_reset_cursor_stops_after_five_calls(env):
    t = env.tordix
    env.db(f"INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '{nsu(500)}')")
    t.script("POST", SYNC, *[answer({"cStat": 138, "ultNSU": nsu(n), "maxNSU": nsu(900), "indCont": True,
                                     "documentos": [{"nsu": nsu(n), "schema": "resEvento", "tipo_evento": "110111"}]})
                             for n in range(1, 7)])
    expect(env.call("nfeentrada.sincronizar", {"nsu_inicial": Z}), "success",
           "Sincronização parcial: 5 documento(s). Clique novamente para continuar.",
           {"salvos": 5, "ult_nsu": nsu(5), "max_nsu": nsu(900), "tem_mais": True, "primeira_sync": False})
    assert sent_nsus(env) == [Z, nsu(1), nsu(2), nsu(3), nsu(4)]
    assert cursor(env) == [(nsu(5),)]
    # documents without a key are told apart by their NSU: a second arrival updates
    t.reset()
    t.script("POST", SYNC, answer({"cStat": 138, "ultNSU": nsu(6), "maxNSU": nsu(900),
                                   "documentos": [{"nsu": nsu(5), "situacao": "Registrado"}]}))
    ok(env.call("nfeentrada.sincronizar"))
    assert env.db("SELECT COUNT(*), MAX(situacao) FROM nfe.distribuicao_documentos WHERE nsu = %s", (nsu(5),)) == \
        [(1, "Registrado")]


def test_query_by_key_asks_again_for_the_complete_xml(env):
    t = env.tordix
    expect(env.call("nfeentrada.buscar_chave", {"chave": " "}), "error", "chave é obrigatória (44 dígitos)")
    full = nfe([item(1, "A1", "Parafuso", "5102")])
    t.script("POST", BY_KEY,
             answer({"documentos": [{"nsu": nsu(7), "schema": "resNFe", "chave": KEY, "xml_descompactado": summary()}]}),
             answer({"xml_completo": full}))
    expect(env.call("nfeentrada.buscar_chave", {"chave": KEY}), "success",
           "1 documento(s) baixado(s) para a chave especificada", {"salvos": 1})
    assert [r.json["chave"] for r in t.calls("POST", BY_KEY)] == [KEY, KEY]
    assert env.db("SELECT schema, xml_descompactado = %s FROM nfe.distribuicao_documentos", (full,)) == [("NFe", True)]

    # an answer with only the complete XML
    t.reset()
    t.script("POST", BY_KEY, answer({"xml_completo": "  " + summary(KEY2)}))
    expect(env.call("nfeentrada.buscar_chave", {"chave": KEY2}), "success",
           "1 documento(s) baixado(s) para a chave especificada", {"salvos": 1})
    assert env.db("SELECT schema, cnpj FROM nfe.distribuicao_documentos WHERE chave = %s", (KEY2,)) == \
        [("resNFe", CNPJ)]
    t.script("POST", BY_KEY, answer({"documentos": []}))
    expect(env.call("nfeentrada.buscar_chave", {"chave": KEY3}), "success",
           "0 documento(s) baixado(s) para a chave especificada", {"salvos": 0})


def test_xml_inside_the_service_json_is_read_as_text(env):
    """The XML the service sends inside its JSON is text already: the issuer's
    name taken from it reads as written, also when the XML declares ISO-8859-1
    (a declaration that describes how the file once was stored)."""
    t = env.tordix
    nome = "Comércio São João Ltda"

    def declarado(key):
        return nfe([item(1, "A1", "Parafuso", "5102")], key=key, name=nome).replace(
            '<?xml version="1.0"?>', '<?xml version="1.0" encoding="ISO-8859-1"?>')

    t.script("POST", BY_KEY, answer({"xml_completo": declarado(KEY)}))
    expect(env.call("nfeentrada.buscar_chave", {"chave": KEY}), "success",
           "1 documento(s) baixado(s) para a chave especificada", {"salvos": 1})
    t.script("POST", SYNC, answer({"cStat": 138, "ultNSU": nsu(5), "maxNSU": nsu(5), "indCont": False,
                                   "documentos": [{"nsu": nsu(5), "schema": "procNFe", "chave": KEY2,
                                                   "xml_descompactado": declarado(KEY2)}]}))
    expect(env.call("nfeentrada.sincronizar", {"nsu_inicial": nsu(4)}), "success",
           "Sincronização concluída: 1 documento(s) recebido(s)",
           {"salvos": 1, "ult_nsu": nsu(5), "max_nsu": nsu(5), "tem_mais": False, "primeira_sync": False})
    assert env.db("SELECT chave, xnome, cnpj, xml_descompactado FROM nfe.distribuicao_documentos ORDER BY id") == [
        (KEY, nome, CNPJ, declarado(KEY)), (KEY2, nome, CNPJ, declarado(KEY2))]


def store(env, key, xml, situacao="Autorizado", dh="2026-01-15 10:20:30"):
    return env.db("INSERT INTO nfe.distribuicao_documentos (idemp, nsu, schema, chave, cnpj, xnome, tipo_documento, "
                  "dh_emissao, valor, situacao, xml_descompactado, data_inclusao) VALUES (1, '0', 'nfeProc', %s, %s, "
                  "'Fornecedor Um SA', 'NFe', %s, 125.5, %s, %s, '2026-01-16 08:00') RETURNING id",
                  (key, CNPJ, dh, situacao, xml))[0][0]


def test_manifestation_list_detail_and_delete(env):
    t = env.tordix
    d1 = store(env, KEY, nfe([item(1, "A1", "Parafuso", "5102", cean="7890000071011")]))
    d2 = store(env, KEY2, summary(KEY2), dh="2026-01-14 09:00:00")
    t.script("POST", MANIF,
             answer({"cStat": 135, "nProt": "P1", "dhRegEvento": "10/05/2024 14:30:00"}),
             answer({"cStat": 135, "nProt": "P2", "dhRegEvento": "2024-05-10T14:31:00-03:00"}),
             answer({"cStat": 135, "nProt": "P3"}),
             answer({"cStat": 136}),
             Answer(json={"status": "error", "message": "Rejeição 573: Duplicidade de evento"}),
             Answer(json={"status": "error", "message": "Rejeição 217: NF-e não consta"}))
    expect(env.call("nfeentrada.manifestar", {"chave": KEY, "tp_evento": "210200"}), "success",
           "Manifestação registrada na SEFAZ (cStat=135)", {"cStat": 135, "nProt": "P1"})
    expect(env.call("nfeentrada.manifestar", {"chave": KEY, "tp_evento": "210240", "justificativa": " Não houve "}),
           "success", "Manifestação registrada na SEFAZ (cStat=135)", {"cStat": 135, "nProt": "P2"})
    sent = t.last("POST", MANIF).json
    assert (sent["tp_evento"], sent["nseq"], sent["justificativa"], sent["tenant_id"]) == ("210240", 1, "Não houve", 1)
    # a code outside the four, for a key not stored: sent and recorded, nothing else changes
    ok(env.call("nfeentrada.manifestar", {"chave": KEY3, "tp_evento": "999999"}))
    expect(env.call("nfeentrada.enviar_ciencia", {"chave": KEY2}), "success",
           "Ciência da Operação enviada com sucesso. Aguarde ~5 segundos e busque pela chave.",
           {"cStat": 136, "aguardar_seg": 5})
    expect(env.call("nfeentrada.enviar_ciencia", {"chave": KEY2}), "success",
           "Ciência já enviada anteriormente (573). Aguarde ~5 segundos e busque pela chave.",
           {"cStat": 573, "duplicidade": True, "aguardar_seg": 5})
    expect(env.call("nfeentrada.enviar_ciencia", {"chave": KEY2}), "error", "Rejeição 217: NF-e não consta")
    for cmd, req, msg in [("nfeentrada.manifestar", {"tp_evento": "210200"}, "chave é obrigatória"),
                          ("nfeentrada.manifestar", {"chave": KEY}, "tp_evento é obrigatório (210210|210200|210220|210240)"),
                          ("nfeentrada.enviar_ciencia", {}, "chave é obrigatória (44 dígitos)"),
                          ("nfeentrada.manifestacoes", {}, "chave é obrigatória"),
                          ("nfeentrada.buscar", {"id": 0}, "id é obrigatório"),
                          ("nfeentrada.buscar", {"id": 999999}, "Documento não encontrado"),
                          ("nfeentrada.excluir", {}, "id é obrigatório")]:
        expect(env.call(cmd, req), "error", msg)
    assert env.db("SELECT chave, tipo_manifestacao, status_retorno, motivo, protocolo, dh_registro::text "
                  "FROM nfe.manifestacoes_enviadas ORDER BY id") == [
        (KEY, "210200", 135, "", "P1", "2024-05-10 14:30:00"),
        (KEY, "210240", 135, "Não houve", "P2", "2024-05-10 14:31:00"),
        (KEY3, "999999", 135, "", "P3", None),
        (KEY2, "210210", 136, "", "", None)]
    assert env.db("SELECT chave, situacao FROM nfe.distribuicao_documentos ORDER BY id") == \
        [(KEY, "4"), (KEY2, "Autorizado")]

    r = env.call("nfeentrada.manifestacoes", {"chave": KEY})
    assert (r["message"], r["data"]["total"]) == ("2 manifestação(ões)", 2)
    assert [(m["tipo_manifestacao"], m["dh_registro"]) for m in r["data"]["manifestacoes"]] == \
        [("210240", "10/05/2024 14:31"), ("210200", "10/05/2024 14:30")]

    entrada = ok(env.call("nfeentrada.gerar_entrada", {"id": d1}), "Entrada de compra gerada com sucesso")
    r = env.call("nfeentrada.listar", {"limite": 0})
    expect(r, "success", "2 de 2 documento(s)")
    assert list(r["data"]) == ["documentos", "total"]
    first = r["data"]["documentos"][0]
    assert list(first) == ["id", "nsu", "schema", "chave", "cnpj", "xnome", "tipo_documento", "dh_emissao", "valor",
                           "situacao", "protocolo", "tipo_evento", "descr_evento", "data_inclusao",
                           "ultima_manifestacao", "entrada_compra_id"]
    assert [(d["id"], d["dh_emissao"], d["ultima_manifestacao"], d["entrada_compra_id"])
            for d in r["data"]["documentos"]] == \
        [(d1, "15/01/2026 10:20", "210240", entrada["entrada_id"]), (d2, "14/01/2026 09:00", "210210", None)]
    for req, ids in [({"busca": KEY2[-4:]}, [d2]), ({"situacao": "AUTORI"}, [d2]), ({"dataini": "2026-01-15"}, [d1]),
                     ({"busca": "' OR 1=1 --"}, []), ({"limite": 1, "offset": 1}, [d2])]:
        assert [d["id"] for d in ok(env.call("nfeentrada.listar", req))["documentos"]] == ids, req
    expect(env.call("nfeentrada.listar", {"codemp": 3}), "error", "Usuário não possui acesso à empresa selecionada")

    doc = ok(env.call("nfeentrada.buscar", {"id": d1}))["documento"]
    assert (doc["chave"], doc["entrada_compra_id"], doc["data_inclusao"]) == (KEY, entrada["entrada_id"],
                                                                              "16/01/2026 08:00")
    expect(env.call("nfeentrada.excluir", {"id": d2}), "success", "Documento removido da base local")
    expect(env.call("nfeentrada.excluir", {"id": d2}), "error", "Documento não encontrado")
    assert ok(env.call("nfeentrada.listar"))["total"] == 1


# Content outside the one root element: before it, after it. (Control bytes at
# either end of the request's text are trimmed before the XML is read.)
FORA_DA_RAIZ = [("texto", ""), ("", "texto"), ("", "<outro/>"), ("", "<nfeProc/>")]


def test_uploaded_xml_with_content_outside_its_root_is_refused(env):
    """An independent parser refuses each ("junk after document element"): so does the import, storing
    nothing; a line break between two attributes is whitespace like a blank."""
    full = nfe([item(1, "A1", "Parafuso", "5102")]).replace("<nProt>", "<cStat>100</cStat><nProt>")
    for antes, depois in FORA_DA_RAIZ:
        expect(env.call("nfeentrada.importar_xml", {"xml": antes + full + depois}), "error",
               "XML inválido: o arquivo não é um XML bem formado.", {"codigo": "XML_NFE_NAO_COMPLETO"})
    assert docs(env) == []
    # what a strict parser refuses ("&nbsp;", a bare "&", a duplicate attribute, …) is refused alike
    for nome, estragar in XML_RECUSADO_ESTRITO:
        ruim = estragar(full)
        assert ruim != full, nome
        r = env.call("nfeentrada.importar_xml", {"xml": ruim})
        assert (r["status"], r["message"], r.get("data")) == (
            "error", "XML inválido: o arquivo não é um XML bem formado.", {"codigo": "XML_NFE_NAO_COMPLETO"}), nome
    assert docs(env) == []
    quebra = full.replace('" versao="4.00"><ide>', '"\r\nversao="4.00"><ide>')
    assert quebra != full
    ok(env.call("nfeentrada.importar_xml", {"xml": quebra}))
    assert len(docs(env)) == 1


def test_uploaded_xml_checks_in_order_and_replaces_a_summary(env):
    full = nfe([item(1, "A1", "Parafuso", "5102")]).replace("<NFe>", '<NFe xmlns="http://www.portalfiscal.inf.br/nfe">')
    for xml, msg in [
        (summary(), "O arquivo selecionado contém apenas o resumo da NF-e (resNFe). Selecione o XML completo da NF-e."),
        ("<NFe><infNFe/></NFe>", "XML inválido: elemento <nfeProc> não encontrado."),
        ("<nfeProc><protNFe/></nfeProc>", "XML inválido: elemento <NFe> não encontrado dentro do nfeProc."),
        ("<nfeProc><NFe></NFe></nfeProc>",
         "XML inválido: elemento <protNFe> não encontrado. A NF-e não possui protocolo de autorização."),
    ]:
        expect(env.call("nfeentrada.importar_xml", {"xml": xml}), "error", msg, {"codigo": "XML_NFE_NAO_COMPLETO"})
    expect(env.call("nfeentrada.importar_xml", {"xml": " "}), "error", "xml é obrigatório")
    r = env.call("nfeentrada.importar_xml", {"xml": "<nfeProc><NFe></NFe><protNFe/></nfeProc>"})
    assert (r["status"], r["message"], "codigo" in r.get("data", {})) == \
        ("error", "Chave de acesso (44 dígitos) não encontrada no XML.", False)
    assert docs(env) == []

    d = store(env, KEY, summary(), situacao="Desconhecido")
    expect(env.call("nfeentrada.importar_xml", {"xml": full.replace("<nProt>", "<cStat>100</cStat><nProt>")}),
           "success", "NF-e importada com sucesso",
           {"chave": KEY, "schema": "nfeProc", "cnpj": CNPJ, "xnome": "Fornecedor Um SA", "nnf": "1234", "serie": "",
            "dh_emi": "2026-01-15T10:20:30-03:00", "valor": 125.5, "protocolo": "135260000000001", "salvos": 1})
    assert env.db("SELECT id, schema, situacao, xml_descompactado LIKE '%%<nfeProc%%' FROM "
                  "nfe.distribuicao_documentos") == [(d, "nfeProc", "Autorizado", True)]
    # a new key is stored with its consultation record
    ok(env.call("nfeentrada.importar_xml", {"xml": full.replace(KEY, KEY2)}))
    assert env.db("SELECT nsu, schema, situacao, id_consulta > 0, dh_emissao::text FROM nfe.distribuicao_documentos "
                  "WHERE chave = %s", (KEY2,)) == [("0", "nfeProc", "Desconhecido", True, "2026-01-15 10:20:30")]


def test_purchase_entry_draft(env):
    d_summary = store(env, KEY2, summary(KEY2))
    env.db("UPDATE nfe.distribuicao_documentos SET schema = 'resNFe' WHERE id = %s", (d_summary,))
    expect(env.call("nfeentrada.gerar_entrada", {"id": d_summary}), "error",
           'Esta NF-e ainda possui apenas o resumo (resNFe) na base local, sem itens ou parcelas. Clique em '
           '"Buscar pela chave" novamente para tentar baixar o XML completo da SEFAZ.')
    expect(env.call("nfeentrada.gerar_entrada", {"id": 0}), "error", "Erro ao gerar entrada: id é obrigatório")
    expect(env.call("nfeentrada.gerar_entrada", {"id": 999999}), "error", "Erro ao gerar entrada: Documento não encontrado")

    mixed = store(env, KEY, nfe([item(1, "A1", "Parafuso", "5102", cean="7890000071011", qcom="2.5", vun="4.10"),
                                 item(2, "A2", "Porca", "5102")]))
    matched = store(env, KEY3, nfe([item(1, "A1", "Parafuso", "5102", cean="7890000071011")], key=KEY3,
                                   issuer="<CNPJ>44555666000181</CNPJ>", name=""))
    results = []
    for d in (mixed, matched, mixed):
        results.append(ok(env.call("nfeentrada.gerar_entrada", {"id": d}), "Entrada de compra gerada com sucesso"))
    rows = env.db("SELECT e.id, e.idfrn, e.status, e.chnfe, e.origem, e.tipo FROM compras.entrada e "
                  "WHERE e.chnfe IN (%s, %s) ORDER BY e.id", (KEY, KEY3))
    assert [r[0] for r in rows] == [r["entrada_id"] for r in results]
    assert [(r[1] == 7901, r[2], r[3]) for r in rows] == [(True, "P", KEY), (False, "A", KEY3), (True, "P", KEY)]
    assert env.db("SELECT nome, cgc FROM geral.frndor WHERE cod = %s", (rows[1][1],)) == \
        [("Emitente 44555666000181", "44555666000181")]
    assert env.db("SELECT orig_gtin, COALESCE(codprd, 0), resolver_status, COALESCE(resolver_matched_by, ''), "
                  "vlrtot::float8 FROM compras.entrada_itens WHERE identrada = %s ORDER BY id", (rows[0][0],)) == \
        [("7890000071011", 7101, "MATCH_EXACT", "gtin", 10.25), ("", 0, "PENDING", "", 10.0)]


def test_two_queries_of_one_key_store_it_once(env):
    env.tordix.script("POST", BY_KEY, answer({"documentos": [{"nsu": nsu(9), "schema": "procNFe", "chave": KEY,
                                                              "xml_descompactado": nfe([])}]}))
    holder = env.connect_db()
    lock = f"nfeentrada.documento.1.{KEY}"
    with holder.cursor() as cur:
        cur.execute("SELECT pg_advisory_lock(hashtext(%s))", (lock,))
    other = env.second()
    env.call.send("nfeentrada.buscar_chave", {"chave": KEY})
    other.send("nfeentrada.buscar_chave", {"chave": KEY})
    env.tordix.wait_for(2, "POST", BY_KEY)
    velmar.wait_lock_waiters(env.client.tenant, 2)  # both wait for the key
    assert env.db("SELECT COUNT(*) FROM nfe.distribuicao_documentos") == [(0,)]
    with holder.cursor() as cur:
        cur.execute("SELECT pg_advisory_unlock(hashtext(%s))", (lock,))
    for r in (env.call.recv(), other.recv()):
        expect(r, "success", "1 documento(s) baixado(s) para a chave especificada", {"salvos": 1})
    assert env.db("SELECT COUNT(*) FROM nfe.distribuicao_documentos WHERE chave = %s", (KEY,)) == [(1,)]
