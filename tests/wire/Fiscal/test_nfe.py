"""Modules "nfe" and "nfce": NF-e and NFC-e drafts, their numbering, items and
instalments, the inbox entries of failed saves and the fiscal document index."""

import threading

import pytest

import velmar
from tordix_stub import TordixStub
from velmar import call, expect

NATOP_60 = "Venda de mercadoria adquirida ou recebida de terceiros ção é"  # 60 characters
assert len(NATOP_60) == 60


BUSCAR_KEYS = [
    "id", "idemp", "idnfe", "idvnd", "idcontrato", "tpamb", "finnfe", "serie", "nnf", "tpemis", "indpag", "tpag",
    "indpres", "mod", "demi", "dsaient", "dtaaut", "natop", "tpnf", "regime", "refnfe", "cli_nome", "cli_nomefnt",
    "cli_cnpjcpf", "cli_tipdoc", "cli_end", "cli_num", "cli_bairro", "cli_cep", "cli_codcidade", "cli_nomecidade",
    "cli_uf", "cli_pais", "cli_nomepais", "cli_inscst", "cli_inscsufrm", "cli_fone", "cli_email",
    "cli_consumidorfinal", "indiedest", "trans_frete", "trans_nome", "trans_cnpjcpf", "trans_inscst", "trans_end",
    "trans_ufend", "trans_cidade", "trans_placa", "trans_ufplc", "trans_qtde", "trans_especie", "trans_marca",
    "trans_num", "trans_pesob", "trans_pesol", "icmsst", "aliqst", "prcmarg", "adicionais", "infcpl", "obs",
    "situacao", "cstat", "msnstat", "nprot", "status", "vl_doc", "origem"]


def q(c, statement, args=None):
    return velmar.sql(c.tenant, statement, args)


def inserir(c, **data):
    r = call(c, "nfe.inserir", data)
    assert r["status"] == "success", r
    return r["data"]["id"], r["data"]["nnf"]


def inbox(c):
    return q(c, "SELECT idemp, origem, tipo, status, prioridade, titulo, resumo, remetente, referencia_tipo,"
                " referencia_id, payload, mensagem_erro FROM integracao.caixa_entrada ORDER BY id")


def index_row(c, nfe_id):
    return q(c, "SELECT tipo, modelo, numero, serie, status_fiscal, ambiente, nome_cliente, cpf_cnpj, valor_total"
                " FROM fiscal.documento WHERE id_documento = %s AND tipo IN ('NFE', 'NFCE')", (nfe_id,))


@pytest.fixture
def nc(fresh_signed_client):
    """A signed client over a tenant copy without demo NF-e (company 1 in homologation)."""
    c = fresh_signed_client
    q(c, "DELETE FROM nfe.nfe; DELETE FROM nfe.nfeprod; DELETE FROM nfe.nfeduplicatas;"
         " DELETE FROM nfe.documento_fiscal_fila; DELETE FROM integracao.caixa_entrada")
    q(c, "UPDATE public.empresa SET operacional = 'false', serie = 1, nfe_serie = 1")
    return c


# --- numbering -------------------------------------------------------------------


def test_numbering_by_company_model_and_series(nc):
    # Drafts 1 to 5 of NF-e series 8, the last one in the trash.
    for _ in range(5):
        last, _ = inserir(nc, serie=8)
    expect(call(nc, "nfe.excluir", nfe_id=last), "success", "Documento movido para a lixeira")
    q(nc, "UPDATE public.empresa SET serie = 3, nfe_serie = NULL WHERE cod = 1")
    q(nc, "INSERT INTO nfe.nfe (idemp, mod, serie, nnf) VALUES (2, '55', 3, 40), (1, '65', 3, 70)")

    cases = [
        # request, expected series, expected number
        ({"serie": 8}, 8, 6),                     # trashed drafts count
        ({"serie": 7}, 7, 1),                     # first of a series
        ({}, 3, 1),                               # NF-e: the company's serie; other companies' numbers apart
        ({"mod": 65}, 1, 1),                      # NFC-e: nfe_serie, 1 when NULL
        ({"mod": 65, "serie": "3"}, 3, 71),       # request "serie" as text; NFC-e numbers apart from NF-e
        ({"mod": 55, "serie": 0}, 3, 2),          # 0 counts as absent
    ]
    for req, serie, nnf in cases:
        r = call(nc, "nfe.inserir", req)
        assert r["status"] == "success", (req, r)
        assert r["data"]["nnf"] == nnf, (req, r)
        mod = str(req.get("mod", 55))
        assert q(nc, "SELECT mod, serie, nnf FROM nfe.nfe WHERE id = %s", (r["data"]["id"],)) == [(mod, serie, nnf)], req


def test_parallel_inserts_take_distinct_numbers(make_server, fresh_tenant):
    velmar.sql(fresh_tenant, "DELETE FROM nfe.nfe")  # the demo drafts
    srv = make_server(for_tenant=fresh_tenant)
    clients = [velmar.sign_in(srv, fresh_tenant) for _ in range(2)]
    numbers, errors = [], []

    def run(c):
        for _ in range(10):
            r = call(c, "nfe.inserir", {"serie": 5}, timeout=30)
            (numbers if r["status"] == "success" else errors).append(r["data"].get("nnf", r))

    threads = [threading.Thread(target=run, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.close()
    assert errors == []
    assert sorted(numbers) == list(range(1, 21))


# --- insert ----------------------------------------------------------------------


def test_insert_stores_the_draft_and_indexes_it(nc):
    r = call(nc, "nfe.inserir", {
        "natop": "  " + NATOP_60 + " ", "tpamb": 1, "demi": "2026-03-04", "cli_nome": "Cliente Ltda",
        "cli_cnpjcpf": "11222333000181", "cli_num": " 42 ", "cli_pais": 99,
        "trans_cnpjcpf": " 12.345.678/0001-95 ", "trans_pesob": "10,5", "cli_consumidorfinal": True,
    })
    expect(r, "success", "NF-e criada com sucesso")
    assert list(r["data"]) == ["id", "nnf"]
    nfe_id = r["data"]["id"]
    row = q(nc, "SELECT natop, tpamb, cli_num, cli_pais, cli_nomepais, trans_cnpjcpf, trans_pesob,"
                " cli_consumidorfinal, situacao, status, cstat, msnstat, origem, vl_doc, indiedest, trans_frete,"
                " finnfe, tpnf, idemp FROM nfe.nfe WHERE id = %s", (nfe_id,))[0]
    assert row[:8] == (NATOP_60, 2, 42, 1058, "Brasil", "12345678000195", 10.5, True)
    assert row[8:] == ("Em Digitação", "A", 0, "", "manual", None, 9, 9, 1, 1, 1)
    assert index_row(nc, nfe_id) == [("NFE", 55, 1, 1, "RASCUNHO", 2, "Cliente Ltda", "11222333000181", 0)]

    # A company in production gives its drafts environment 1; model 65 is an NFC-e in the index.
    q(nc, "UPDATE public.empresa SET operacional = 'true' WHERE cod = 1")
    nfce_id, _ = inserir(nc, mod=65, tpamb=2, cli_num=7)
    assert q(nc, "SELECT tpamb, cli_num FROM nfe.nfe WHERE id = %s", (nfce_id,)) == [(1, None)]
    assert index_row(nc, nfce_id)[0][:6] == ("NFCE", 65, 1, 1, "RASCUNHO", 1)
    assert inbox(nc) == []


def test_insert_refusals_leave_an_inbox_entry_and_write_nothing(nc):
    indexed = q(nc, "SELECT COUNT(*) FROM fiscal.documento")
    natop = NATOP_60 + "x"
    msg = "Natureza da operação excede o limite da NF-e: 61/60 caracteres. Reduza o texto para salvar."
    expect(call(nc, "nfe.inserir", natop=natop), "error", msg, {})
    bad_date = call(nc, "nfe.inserir", demi="31/31/2026")
    assert bad_date["status"] == "error" and bad_date["message"].startswith("Erro ao inserir NF-e: "), bad_date
    assert q(nc, "SELECT COUNT(*) FROM nfe.nfe") == [(0,)]
    assert q(nc, "SELECT COUNT(*) FROM fiscal.documento") == indexed
    rows = inbox(nc)
    assert rows[0] == (1, "FISCAL", "VALIDACAO", "COM_ERRO", 3, "Falha ao salvar NF-e", msg, "Pralix", "NFE", None,
                       {"acao": "nfe.inserir", "motivo": msg}, msg)
    assert rows[1][6] == bad_date["message"] and len(rows) == 2


# --- update ----------------------------------------------------------------------


def test_update_keeps_larger_totals_and_drops_the_signature(nc):
    nfe_id, _ = inserir(nc, cli_nome="Antes")
    # The first update adds the signed-XML column the tenant files leave out.
    expect(call(nc, "nfe.atualizar", nfe_id=nfe_id, cli_nome="Antes"), "success", "NF-e atualizada com sucesso")
    q(nc, "UPDATE nfe.nfe SET xml_assinado = '<NFe/>' WHERE id = %s", (nfe_id,))
    for vl_doc, stored in [(100, 100), (0, 100), ("80,00", 100), (120.5, 120.5)]:
        r = call(nc, "nfe.atualizar", nfe_id=nfe_id, vl_doc=vl_doc, cli_nome="Depois", serie=2)
        expect(r, "success", "NF-e atualizada com sucesso", {})
        assert q(nc, "SELECT vl_doc, xml_assinado, cli_nome, serie FROM nfe.nfe WHERE id = %s", (nfe_id,)) == [
            (stored, None, "Depois", 2)], vl_doc
    assert index_row(nc, nfe_id)[0][2:] == (1, 2, "RASCUNHO", 2, "Depois", None, 120.5)
    assert inbox(nc) == []


def test_update_refusals(nc):
    nfe_id, _ = inserir(nc, cli_nome="Original")
    outra = q(nc, "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, situacao) VALUES (2, '55', 1, 1, NULL) RETURNING id")[0][0]
    q(nc, "UPDATE nfe.nfe SET situacao = 'Autorizada' WHERE id = %s", (nfe_id,))
    q(nc, "ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS xml_assinado TEXT")
    before = q(nc, "SELECT * FROM nfe.nfe WHERE id = %s", (nfe_id,))
    index_before = index_row(nc, nfe_id)
    cases = [
        ({"nfe_id": nfe_id, "cli_nome": "Outro"}, "NF-e autorizada ou cancelada não pode ser alterada", nfe_id),
        ({"nfe_id": outra, "cli_nome": "Outro"}, "NF-e não encontrada", outra),
        ({"nfe_id": nfe_id, "natop": "x" * 61},
         "Natureza da operação excede o limite da NF-e: 61/60 caracteres. Reduza o texto para salvar.", nfe_id),
        ({"nfe_id": str(nfe_id)}, "Parâmetro nfe_id obrigatório", None),
    ]
    for req, msg, ref in cases:
        expect(call(nc, "nfe.atualizar", req), "error", msg, {})
    assert q(nc, "SELECT * FROM nfe.nfe WHERE id = %s", (nfe_id,)) == before
    assert q(nc, "SELECT cli_nome FROM nfe.nfe WHERE id = %s", (outra,)) == [(None,)]
    assert index_row(nc, nfe_id) == index_before
    # One inbox entry per refused save of a document; none without a document id.
    assert [(r[6], r[9], r[10]["acao"]) for r in inbox(nc)] == [
        (msg, ref, "nfe.atualizar") for _, msg, ref in cases[:3]]


# --- trash -----------------------------------------------------------------------


def test_trash(nc):
    nfe_id, _ = inserir(nc)
    autorizada, _ = inserir(nc)
    q(nc, "UPDATE nfe.nfe SET nprot = '135260000000001' WHERE id = %s", (autorizada,))
    outra = q(nc, "INSERT INTO nfe.nfe (idemp) VALUES (2) RETURNING id")[0][0]

    r = call(nc, "nfe.excluir", nfe_id=nfe_id, idusuario=999)
    expect(r, "success", "Documento movido para a lixeira", {"id": nfe_id})
    status, iduserdel, hist = q(nc, "SELECT status, iduserdel, histcmp FROM nfe.nfe WHERE id = %s", (nfe_id,))[0]
    assert (status, iduserdel) == ("L", nc.user_id)
    assert hist.startswith(f" Excluido Usuario: ({nc.user_id}), no dia: ") and len(hist) == len(
        f" Excluido Usuario: ({nc.user_id}), no dia: ") + 16, hist
    assert index_row(nc, nfe_id) == []

    for req, msg in [
        ({"nfe_id": nfe_id}, "Documento já está na lixeira"),
        ({"nfe_id": autorizada}, "Documento autorizado pela SEFAZ não pode ser excluído. Use o cancelamento."),
        ({"nfe_id": outra}, "Documento não encontrado"),
        ({}, "Parâmetro nfe_id obrigatório"),
    ]:
        expect(call(nc, "nfe.excluir", req), "error", msg, {})
    assert q(nc, "SELECT status FROM nfe.nfe WHERE id IN (%s, %s) ORDER BY id", (autorizada, outra)) == [
        ("A",), (None,)]
    assert len(index_row(nc, autorizada)) == 1


# --- reads -----------------------------------------------------------------------


def test_list_and_read(nc):
    a, _ = inserir(nc, demi="2026-02-03", cli_nome="Ana")
    b, _ = inserir(nc, mod=65)
    trashed, _ = inserir(nc)
    call(nc, "nfe.excluir", nfe_id=trashed)
    q(nc, "INSERT INTO nfe.nfe (idemp, mod, nnf) VALUES (2, '55', 9)")

    r = call(nc, "nfe.listar")
    expect(r, "success", "2 NF-e(s) encontrada(s)")
    assert list(r["data"]) == ["nfes", "count"] and r["data"]["count"] == 2
    assert [n["id"] for n in r["data"]["nfes"]] == [b, a]
    assert list(r["data"]["nfes"][1].items()) == [
        ("id", a), ("idnfe", None), ("nnf", 1), ("serie", 1), ("tpamb", 2), ("situacao", "Em Digitação"),
        ("cstat", 0), ("msnstat", ""), ("nprot", None), ("demi", "03/02/2026"), ("dtaaut", None),
        ("emailsend", 0), ("status", "A"), ("mod", 55)]
    for req, ids in [({"mod": 65}, [b]), ({"mod": "65"}, [a]), ({"situacao": "Autorizada"}, []),
                     ({"limite": 1, "offset": 1}, [a]), ({"limite": 0}, [b, a])]:
        assert [n["id"] for n in call(nc, "nfe.listar", req)["data"]["nfes"]] == ids, req

    r = call(nc, "nfe.obter", nfe_id=a)
    expect(r, "success", "NF-e obtida com sucesso")
    assert list(r["data"]["nfe"]) == ["id", "idemp", "idnfe", "nnf", "serie", "tpamb", "cstat", "msnstat", "nprot",
                                      "situacao", "demi", "dtaaut", "cli_nome", "emailsend", "status"]
    r = call(nc, "nfe.buscar", nfe_id=a)
    expect(r, "success", "NF-e obtida")
    nfe = r["data"]["nfe"]
    assert list(nfe) == BUSCAR_KEYS
    assert (nfe["demi"], nfe["cli_pais"], nfe["cli_nomepais"], nfe["indiedest"], nfe["trans_frete"],
            nfe["vl_doc"], nfe["origem"], nfe["cli_inscsufrm"]) == ("2026-02-03", 1058, "Brasil", 9, 9, 0, "manual", "")
    for cmd in ("nfe.obter", "nfe.buscar"):
        expect(call(nc, cmd, nfe_id=str(a)), "error", "Parâmetro nfe_id obrigatório", {})
        expect(call(nc, cmd, nfe_id=trashed + 100), "error", "NF-e não encontrada", {})


# --- items and instalments --------------------------------------------------------


def test_items(nc):
    nfe_id, _ = inserir(nc)
    autorizada, _ = inserir(nc)
    outra = q(nc, "INSERT INTO nfe.nfe (idemp) VALUES (2) RETURNING id")[0][0]

    ausente = "Salve o cabeçalho da NF-e antes de adicionar itens (idnfe recebido: \"{}\")"
    expect(call(nc, "nfe.item_inserir", nomeprd="x"), "error", ausente.format("<ausente>"), {})
    expect(call(nc, "nfe.item_inserir", idnfe="abc"), "error", ausente.format("abc"), {})
    expect(call(nc, "nfe.item_inserir", idnfe=0), "error", ausente.format("<ausente>"), {})

    r = call(nc, "nfe.item_inserir", idnfe=nfe_id, idprod=5, nomeprd="Parafuso", vunit=3.5)
    expect(r, "success", "Item adicionado")
    first = r["data"]["id"]
    second = call(nc, "nfe.item_inserir", idnfe=str(nfe_id), idprod=6, qtda="2,5", vunit="4,25", und="CX")["data"]["id"]
    assert q(nc, "SELECT id, idprod, qtda, vunit, vtotb, und FROM nfe.nfeprod WHERE idnfe = %s ORDER BY id",
             (nfe_id,)) == [(first, 5, 1, 3.5, 3.5, "UN"), (second, 6, 2.5, 4.25, 10.625, "CX")]

    for idprod, stored in [(0, 5), (7, 7)]:
        expect(call(nc, "nfe.item_atualizar", item_id=first, idprod=idprod, qtda=3, vunit=2), "success",
               "Item atualizado", {})
        assert q(nc, "SELECT idprod, qtda, vtotb FROM nfe.nfeprod WHERE id = %s", (first,)) == [(stored, 3, 6)]

    r = call(nc, "nfe.itens_listar", nfe_id=nfe_id)
    expect(r, "success", "2 item(s)")
    assert [i["id"] for i in r["data"]["itens"]] == [first, second]
    assert list(r["data"]["itens"][0])[-3:] == ["orig", "xped", "nitemped"]

    # Under an authorised or another company's header nothing is reached.
    q(nc, "INSERT INTO nfe.nfeprod (idnfe, idprod, qtda) VALUES (%s, 1, 1), (%s, 1, 1)", (autorizada, outra))
    q(nc, "UPDATE nfe.nfe SET situacao = 'Autorizada' WHERE id = %s", (autorizada,))
    before = q(nc, "SELECT * FROM nfe.nfeprod ORDER BY id")
    expect(call(nc, "nfe.item_inserir", idnfe=autorizada, idprod=1), "error",
           "NF-e autorizada ou cancelada não pode ser alterada", {})
    expect(call(nc, "nfe.item_inserir", idnfe=outra, idprod=1), "error", "NF-e não encontrada", {})
    # A change that reaches no row says why: the NF-e may no longer change, or the item is not the company's.
    [(sob_autorizada,)] = q(nc, "SELECT id FROM nfe.nfeprod WHERE idnfe = %s", (autorizada,))
    [(alheio,)] = q(nc, "SELECT id FROM nfe.nfeprod WHERE idnfe = %s", (outra,))
    for item_id, message in [(sob_autorizada, "NF-e autorizada ou cancelada não pode ser alterada"),
                             (alheio, "Item não encontrado"), (alheio + 1000, "Item não encontrado")]:
        expect(call(nc, "nfe.item_atualizar", item_id=item_id, qtda=9), "error", message, {})
        expect(call(nc, "nfe.item_excluir", item_id=item_id), "error", message, {})
    assert q(nc, "SELECT * FROM nfe.nfeprod ORDER BY id") == before
    expect(call(nc, "nfe.itens_listar", nfe_id=outra), "success", "0 item(s)", {"itens": []})
    expect(call(nc, "nfe.item_atualizar", item_id="1"), "error", "item_id obrigatório", {})
    expect(call(nc, "nfe.itens_listar"), "error", "nfe_id obrigatório", {})

    expect(call(nc, "nfe.item_excluir", item_id=second), "success", "Item excluído", {})
    assert q(nc, "SELECT id FROM nfe.nfeprod WHERE idnfe = %s", (nfe_id,)) == [(first,)]


def test_instalments(nc):
    nfe_id, _ = inserir(nc)
    outra = q(nc, "INSERT INTO nfe.nfe (idemp) VALUES (2) RETURNING id")[0][0]
    ids = []
    for due, amount, tipdoc in [("2026-05-10", 30, 2), ("2026-04-10", 20.5, 0), ("2026-06-10", 50, 3)]:
        r = call(nc, "nfe.duplicata_inserir", nfe_id=nfe_id, dtavnc=due, vlrprc=amount, idtipdoc=tipdoc)
        expect(r, "success", "Duplicata inserida")
        ids.append(r["data"]["id"])
    r = call(nc, "nfe.duplicatas_listar", nfe_id=nfe_id)
    expect(r, "success", "3 duplicata(s)")
    assert [list(d.values()) for d in r["data"]["duplicatas"]] == [
        [ids[1], nfe_id, None, 20.5, "2026-04-10", ""],
        [ids[0], nfe_id, 2, 30, "2026-05-10", "Boleto"],
        [ids[2], nfe_id, 3, 50, "2026-06-10", "PIX"]]
    assert list(r["data"]["duplicatas"][0]) == ["id", "idnfe", "idtipdoc", "vlrprc", "dtavnc", "nometipdoc"]

    q(nc, "INSERT INTO nfe.nfeduplicatas (idnfe, vlrprc) VALUES (%s, 1)", (outra,))
    q(nc, "UPDATE nfe.nfe SET situacao = 'Cancelada' WHERE id = %s", (nfe_id,))
    expect(call(nc, "nfe.duplicata_inserir", nfe_id=nfe_id, vlrprc=1), "error",
           "NF-e autorizada ou cancelada não pode ser alterada", {})
    expect(call(nc, "nfe.duplicata_inserir", nfe_id=outra, vlrprc=1), "error", "NF-e não encontrada", {})
    foreign = q(nc, "SELECT id FROM nfe.nfeduplicatas WHERE idnfe = %s", (outra,))[0][0]
    # Nothing deleted is never answered as deleted: another company's
    # instalment and an unknown id are not found, a locked NF-e's is refused.
    for dup, message in [(ids[0], "NF-e autorizada ou cancelada não pode ser alterada"),
                         (foreign, "Duplicata não encontrada"), (99999999, "Duplicata não encontrada"),
                         (None, "Duplicata não encontrada")]:
        data = {} if dup is None else {"id": dup}
        expect(call(nc, "nfe.duplicata_excluir", data), "error", message, {})
    assert q(nc, "SELECT COUNT(*) FROM nfe.nfeduplicatas") == [(4,)]
    # each refusal is in the audit trail as a failure, as every changing command's
    assert q(nc, "SELECT sucesso, COUNT(*) FROM auditoria.evento WHERE comando = 'nfe.duplicata_excluir'"
                 " GROUP BY sucesso") == [(False, 4)]
    expect(call(nc, "nfe.duplicatas_listar", nfe_id=outra), "success", "0 duplicata(s)", {"duplicatas": []})

    q(nc, "UPDATE nfe.nfe SET situacao = 'Em Digitação' WHERE id = %s", (nfe_id,))
    expect(call(nc, "nfe.duplicata_excluir", id=ids[0]), "success", "Duplicata excluída", {})
    assert q(nc, "SELECT COUNT(*) FROM nfe.nfeduplicatas WHERE idnfe = %s", (nfe_id,)) == [(2,)]
    expect(call(nc, "nfe.duplicata_excluir", id=ids[0]), "error", "Duplicata não encontrada", {})


# --- routing and the fiscal service ---------------------------------------------------


def test_routing(nc):
    assert call(nc, "NFE.LISTAR")["status"] == "success"
    assert call(nc, "Nfe.Obter", nfe_id=0)["message"] == "Parâmetro nfe_id obrigatório"
    expect(call(nc, "nfce.listar"), "invalid_command", "Comando Fiscal não reconhecido: nfce.listar")
    expect(call(nc, "nfe.naoexiste"), "invalid_command", "Comando Fiscal não reconhecido: nfe.naoexiste")


def test_consultar_and_email_test_carry_model(make_server, fresh_tenant):
    stub = TordixStub()
    try:
        srv = make_server(for_tenant=fresh_tenant, env={"TORDIX_URL": stub.url})
        c = velmar.sign_in(srv, fresh_tenant)
        c.tenant = fresh_tenant
        nfe_id, _ = inserir(c)
        cases = [
            ("nfe.consultar", "/api/v1/nfe/consultar", {"nfe_id": nfe_id}, 55),
            ("nfe.consultar", "/api/v1/nfe/consultar", {"nfe_id": nfe_id, "modelo": 65}, 65),
            ("nfe.emailtestar", "/api/v1/nfe/email", {"email": "a@b.c"}, 55),
            ("nfe.emailtestar", "/api/v1/nfe/email", {"email": "a@b.c", "modelo": "x"}, "x"),
        ]
        for cmd, path, data, modelo in cases:
            r = call(c, cmd, data, timeout=30)
            assert r["status"] == "success", (cmd, r)
            body = stub.last("POST", path).json
            assert body["modelo"] == modelo and body["ambiente"] == 2 and body["tenant_id"] == 1, (cmd, body)
        c.close()
    finally:
        stub.close()


def test_item_without_product_once_migrated(make_server, migrated_tenant):
    srv = make_server(for_tenant=migrated_tenant)
    c = velmar.sign_in(srv, migrated_tenant)
    c.tenant = migrated_tenant
    nfe_id, _ = inserir(c)
    r = call(c, "nfe.item_inserir", idnfe=nfe_id, nomeprd="Serviço avulso", vunit="12,5")
    expect(r, "success", "Item adicionado")
    assert q(c, "SELECT idprod, qtda, vtotb FROM nfe.nfeprod WHERE id = %s", (r["data"]["id"],)) == [(None, 1, 12.5)]
    c.close()
