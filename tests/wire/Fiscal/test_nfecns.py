"""Module "nfecns": the NF-e console (list with totals and filters, bulk trash and
restore, copy) and the emission queue (per document, KPIs, monitor)."""

import pytest

import velmar
from velmar import call, expect

D1, D2, D3, D4, D5 = 91001, 91002, 91003, 91004, 91005
CHAVE = "35261211222333000181550010000001011000077771"

ROW_KEYS = ["id", "idnfe", "tpamb", "finnfe", "serie", "nnf", "cli_email", "demi", "dsaient", "mod", "nrcb", "cstat",
            "msnstat", "nprot", "cli_nome", "cli_nomefnt", "natop", "situacao", "dtaaut", "cfop", "cli_cnpjcpf",
            "cli_uf", "vl_doc", "vl_merc", "obs", "emailsend", "aliqst", "icmsst", "prcmarg", "vlricmsst", "vlricms",
            "vl_frete", "status"]


def q(c, statement, args=None):
    return velmar.sql(c.tenant, statement, args)


@pytest.fixture
def cns(fresh_signed_client):
    """Five documents: D1 and D2 issued today, D3 in 2025, D4 in the trash, D5 of company 2."""
    c = fresh_signed_client
    q(c, "DELETE FROM nfe.nfe; DELETE FROM nfe.nfeprod; DELETE FROM nfe.nfeduplicatas;"
         " DELETE FROM nfe.documento_fiscal_fila")
    q(c, """
        INSERT INTO nfe.nfe (id, idemp, mod, serie, nnf, demi, cli_nome, cli_cnpjcpf, vl_doc, idnfe, idvnd, tpamb,
                             situacao, status, nprot)
        VALUES (%s, 1, '55', 1, 101, CURRENT_DATE, 'MARIA SILVA', '11122233344', 150.25, %s, 77, 1,
                'Autorizada', 'A', '135260000000001'),
               (%s, 1, '65', 2, 202, CURRENT_DATE, 'JOÃO PEREIRA', '99888777000166', 80, NULL, NULL, 2,
                'Em Digitação', NULL, NULL),
               (%s, 1, NULL, 1, 303, DATE '2025-01-10', 'Maria Souza', '12ABC34501DE35', 999, NULL, 77, 2, NULL,
                'A', NULL),
               (%s, 1, '55', 1, 404, CURRENT_DATE, 'Na lixeira', '', 5, NULL, NULL, 2, NULL, 'L', NULL),
               (%s, 2, '55', 1, 505, CURRENT_DATE, 'MARIA OUTRA', '', 7, NULL, 77, 1, 'Autorizada', 'A', NULL)
        """, (D1, CHAVE, D2, D3, D4, D5))
    # D1's items add freight and ICMS-ST to its listed total.
    q(c, "INSERT INTO nfe.nfeprod (idnfe, idprod, qtda, vicms, vicmsst, vl_frete)"
         " VALUES (%s, 1, 1, 3, 5, 10), (%s, 2, 1, 1, NULL, NULL)", (D1, D1))
    return c


def listar(c, **data):
    return call(c, "nfecns.listar", data)


# --- list ------------------------------------------------------------------------


def test_list_defaults_totals_and_row_shape(cns):
    r = listar(cns)
    expect(r, "success", "2 NF-e(s) encontrada(s)")
    assert list(r["data"]) == ["nfes", "total_registros", "vl_total", "offset", "limite", "lixeira"]
    d = r["data"]
    assert (d["total_registros"], d["vl_total"], d["offset"], d["limite"], d["lixeira"]) == (2, 230.25, 0, 50, False)
    assert {n["id"] for n in d["nfes"]} == {D1, D2}
    row = next(n for n in d["nfes"] if n["id"] == D1)
    assert list(row) == ROW_KEYS
    assert (row["vl_doc"], row["vlricmsst"], row["vlricms"], row["vl_frete"], row["serie"], row["cfop"],
            row["icmsst"], row["mod"], row["idnfe"]) == (165.25, 5, 4, 10, "1", "0", 0, "55", CHAVE)
    assert row["demi"].endswith(" 00:00") and len(row["demi"]) == 16

    for limite, expected in [(0, 50), (500, 200), (7, 7)]:
        assert listar(cns, limite=limite)["data"]["limite"] == expected


LIST_CASES = [
    # request, ids (a list: exactly this order)
    ({}, {D1, D2}),
    ({"tipo_filtro": 42}, {D1, D2}),
    ({"tipo_filtro": 1, "filtro": "maria"}, {D1, D3}),
    ({"tipo_filtro": 1, "filtro": "303"}, {D3}),
    ({"tipo_filtro": 1, "filtro": "/01/2025"}, {D3}),
    ({"tipo_filtro": 2, "filtro": str(D2)}, {D2}),
    ({"tipo_filtro": 3, "filtro": "20"}, {D2}),
    ({"tipo_filtro": 4, "filtro": "888777"}, {D2}),
    ({"tipo_filtro": 4, "filtro": "abc345"}, {D3}),  # a CNPJ's letters in any case
    ({"tipo_filtro": 1, "filtro": "abc345"}, {D3}),
    ({"tipo_filtro": 5, "filtro": "maria"}, {D1, D3}),
    ({"tipo_filtro": 6, "filtro": "150.2"}, {D1}),
    ({"tipo_filtro": 7, "filtro": "/01/2025"}, {D3}),
    ({"tipo_filtro": 8, "data1": "2025-01-01", "data2": "2025-01-31"}, {D3}),
    ({"tipo_filtro": 8, "data1": ""}, {D1, D2}),
    ({"tipo_filtro": 9, "num_inicial": 100, "num_final": 250}, {D1, D2}),
    ({"tipo_filtro": 10, "filtro": "7777"}, {D1}),
    ({"tipo_filtro": 11, "idvnd": "77"}, {D1, D3}),
    ({"lixeira": True}, {D4}),
    ({"ambiente": 1}, {D1}),
    ({"ambiente": 3}, {D1, D2}),
    ({"situacao": "Autorizada"}, {D1}),
    ({"mod": " 65 "}, {D2}),
    ({"tipo_filtro": 1, "mod": "55"}, {D1, D3}),
    ({"tipo_filtro": 1, "mod": "57"}, {D1, D2, D3}),
    ({"tipo_filtro": 1, "campo": "demi; DROP TABLE nfe.nfe", "ordem": "asc"}, [D3, D1, D2]),
    ({"tipo_filtro": 1, "campo": "NNF", "ordem": "x"}, [D3, D2, D1]),
    ({"tipo_filtro": 1, "campo": "nnf", "limite": 1, "offset": 1}, [D2]),
]


def test_list_filters(cns):
    for req, expected in LIST_CASES:
        r = listar(cns, **req)
        assert r["status"] == "success", (req, r)
        ids = [n["id"] for n in r["data"]["nfes"]]
        if isinstance(expected, list):
            assert ids == expected, req
        else:
            assert set(ids) == expected and r["data"]["total_registros"] == len(expected), req
    assert q(cns, "SELECT COUNT(*) FROM nfe.nfe") == [(5,)]


# --- bulk trash and restore --------------------------------------------------------


def test_bulk_trash_and_restore(cns):
    index = ("SELECT id_documento, status_fiscal FROM fiscal.documento"
             " WHERE tipo IN ('NFE', 'NFCE') AND id_documento = %s")
    q(cns, "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, status_fiscal)"
           " VALUES (1, 'NFCE', 65, %s, 'RASCUNHO')", (D2,))
    antes = q(cns, "SELECT id, status, iduserdel, histcmp FROM nfe.nfe ORDER BY id")
    # a list naming another company's NF-e or an unknown one moves nothing
    for cmd in ("nfecns.excluir", "nfecns.restaurar"):
        for ids, faltando in (([D2, str(D4), D5], D5), ([D2, 99999], 99999)):
            expect(call(cns, cmd, ids=ids), "error", f"NF-e não encontrada (nfe_id={faltando})")
    # nor does one naming an NF-e the authority authorised: it never goes to the bin
    expect(call(cns, "nfecns.excluir", ids=[D2, D1]), "error",
           f"NF-e autorizada pela SEFAZ não pode ir para a lixeira (nfe_id={D1})")
    assert q(cns, "SELECT id, status, iduserdel, histcmp FROM nfe.nfe ORDER BY id") == antes

    r = call(cns, "nfecns.excluir", ids=[D2, str(D4), 0, -2, "abc"])
    expect(r, "success", "2 NF-e(s) movida(s) para lixeira", {"ids": f"{D2},{D4}", "count": 2})
    rows = q(cns, "SELECT id, status, iduserdel, histcmp FROM nfe.nfe WHERE id IN (%s, %s, %s) ORDER BY id",
             (D2, D4, D5))
    assert [(i, s, u) for i, s, u, _ in rows] == [(D2, "L", cns.user_id), (D4, "L", None), (D5, "A", None)]
    assert rows[0][3].startswith("Excluído em ") and rows[1][3] is None and rows[2][3] is None
    assert q(cns, index, (D2,)) == [(D2, "RASCUNHO")]  # the console leaves the index alone

    r = call(cns, "nfecns.restaurar", ids=[D2])
    expect(r, "success", "1 NF-e(s) restaurada(s) da lixeira", {"ids": str(D2), "count": 1})
    status, iduserdel, hist = q(cns, "SELECT status, iduserdel, histcmp FROM nfe.nfe WHERE id = %s", (D2,))[0]
    assert (status, iduserdel) == ("A", cns.user_id) and "Restaurado em " in hist

    refusal = 'Parâmetro "ids" obrigatório (array de inteiros não vazio)'
    for cmd in ("nfecns.excluir", "nfecns.restaurar"):
        for req in ({}, {"ids": []}, {"ids": str(D3)}, {"ids": [0, "x", 2.5, None]}):
            expect(call(cns, cmd, req), "error", refusal, {})
    assert q(cns, "SELECT status FROM nfe.nfe WHERE id = %s", (D3,)) == [("A",)]


# --- copy ------------------------------------------------------------------------


def test_duplicate(cns):
    q(cns, "INSERT INTO nfe.nfeduplicatas (idnfe, dtavnc, vlrprc) VALUES (%s, DATE '2026-01-05', 150.25)", (D1,))
    r = call(cns, "nfecns.duplicar", nfe_id=D1)
    assert r["status"] == "success", r
    novo = r["data"]["nfe_id_novo"]
    expect(r, "success", f"NF-e duplicada com sucesso | Original: {D1} → Nova: {novo}",
           {"nfe_id_original": D1, "nfe_id_novo": novo})
    assert q(cns, "SELECT idemp, mod, serie, nnf, situacao, status, nprot, idnfe, cli_nome FROM nfe.nfe WHERE id = %s",
             (novo,)) == [(1, "55", 1, 405, "Em Digitação", "A", None, None, "MARIA SILVA")]
    assert q(cns, "SELECT COUNT(*) FROM nfe.nfeprod WHERE idnfe = %s", (novo,)) == [(2,)]
    assert q(cns, "SELECT vlrprc FROM nfe.nfeduplicatas WHERE idnfe = %s", (novo,)) == [(150.25,)]

    for nfe_id in (D4, D5):
        expect(call(cns, "nfecns.duplicar", nfe_id=nfe_id), "error",
               f"NF-e não encontrada ou já está na lixeira (nfe_id={nfe_id})", {})
    expect(call(cns, "nfecns.duplicar", nfe_id=str(D1)), "error", "Parâmetro nfe_id obrigatório", {})


# --- emission queue -----------------------------------------------------------------


def test_queue_of_one_document(cns):
    expect(call(cns, "nfecns.fila", nfe_id=D2), "success", "", {"fila": {}, "etapas": []})
    q(cns, """
        INSERT INTO nfe.documento_fiscal_fila (idemp, idpedido, iddocumento, modelo, status, cstat, tentativas,
                                               inicio, fim, mensagem)
        VALUES (1, 7, %s, 65, 'ERRO', 0, 2, TIMESTAMP '2026-12-01 09:00:00', TIMESTAMP '2026-12-01 09:00:05', 'x'),
               (1, 7, %s, 65, 'AUTORIZADO', 100, 3, TIMESTAMP '2026-12-02 10:00:00',
                TIMESTAMP '2026-12-02 10:00:12.6', 'Autorizado o uso'),
               (2, 8, %s, 55, 'PENDENTE', 0, 0, TIMESTAMP '2026-12-03 10:00:00', NULL, 'outra empresa')
        """, (D2, D2, D2))
    r = call(cns, "nfecns.fila", nfe_id=D2)
    expect(r, "success", "")
    fila = r["data"]["fila"]
    assert list(fila.items())[1:] == [
        ("idpedido", 7), ("modelo", 65), ("status", "AUTORIZADO"), ("cstat", 100), ("tentativas", 3),
        ("inicio", "2026-12-02T10:00:00Z"), ("fim", "2026-12-02T10:00:12Z"), ("duracao_s", 13),
        ("mensagem", "Autorizado o uso")]
    assert r["data"]["etapas"] == []
    expect(call(cns, "nfecns.fila", nfe_id=D5), "error", "Documento não encontrado", {})
    expect(call(cns, "nfecns.fila"), "error", "Parâmetro nfe_id obrigatório", {})


def test_kpis(cns):
    q(cns, """
        INSERT INTO nfe.nfe (idemp, mod, demi, situacao, status)
        VALUES (1, '65', CURRENT_DATE, 'Autorizada', NULL), (1, '55', CURRENT_DATE, 'Rejeitada', 'A'),
               (1, '65', CURRENT_DATE, 'Cancelada', 'A'), (1, '55', CURRENT_DATE, 'Autorizada', 'L'),
               (2, '55', CURRENT_DATE, 'Cancelada', 'A')
        """)
    r = call(cns, "nfecns.kpis")
    expect(r, "success", "", {"nfe_autorizadas": 1, "nfce_autorizadas": 1, "rejeitadas": 1, "canceladas": 1,
                              "total_hoje": 5})
    assert list(r["data"]) == ["nfe_autorizadas", "nfce_autorizadas", "rejeitadas", "canceladas", "total_hoje"]
    expect(call(cns, "nfecns.kpis", data1="2025-01-01", data2="2025-12-31"), "success", "",
           {"nfe_autorizadas": 0, "nfce_autorizadas": 0, "rejeitadas": 0, "canceladas": 0, "total_hoje": 1})


def test_queue_monitor(cns):
    zero = {"PENDENTE": 0, "GERANDO_XML": 0, "ASSINANDO": 0, "TRANSMITINDO": 0, "CONSULTANDO": 0,
            "AUTORIZADO": 0, "ERRO": 0}
    r = call(cns, "nfecns.monitorfila")
    expect(r, "success", "Monitor de fila retornado")
    assert list(r["data"]) == ["contagens", "metricas", "ultimas", "ultimos_erros"]
    assert list(r["data"]["contagens"].items()) == list(zero.items())
    assert r["data"]["metricas"] == {"total_hoje": 0, "autorizados": 0, "erros": 0, "duracao_media": 0,
                                     "duracao_minima": 0, "duracao_maxima": 0}
    assert (r["data"]["ultimas"], r["data"]["ultimos_erros"]) == ([], [])

    # Today: two authorised runs (one with a stored duration, one timed only
    # by its start and end), an error, a pending run and an unknown status;
    # yesterday's run and company 2's runs stay out of today's figures.
    q(cns, """
        INSERT INTO nfe.documento_fiscal_fila (idemp, idpedido, iddocumento, modelo, status, inicio, fim, duracao_s,
                                               mensagem)
        VALUES (1, 1, %s, 55, 'AUTORIZADO', CURRENT_DATE + TIME '00:00:01', NULL, 10.5, 'ok'),
               (1, 2, NULL, NULL, 'AUTORIZADO', CURRENT_DATE + TIME '00:00:02',
                CURRENT_DATE + TIME '00:00:22', NULL, NULL),
               (1, 3, %s, 65, 'ERRO', CURRENT_DATE + TIME '00:00:03', CURRENT_DATE + TIME '00:00:04', NULL, 'Rejeição'),
               (1, 4, NULL, 55, 'PENDENTE', CURRENT_DATE + TIME '00:00:04', NULL, NULL, NULL),
               (1, 5, NULL, 55, 'OUTRO', CURRENT_DATE + TIME '00:00:05', NULL, NULL, NULL),
               (1, 6, NULL, 55, 'AUTORIZADO', CURRENT_DATE - 1 + TIME '12:00', NULL, 100, NULL),
               (2, 7, NULL, 55, 'ERRO', CURRENT_DATE + TIME '00:00:06', NULL, NULL, 'outra empresa'),
               (2, 8, NULL, 55, 'AUTORIZADO', CURRENT_DATE + TIME '00:00:07', NULL, 1, NULL)
        """, (D1, D2))
    r = call(cns, "nfecns.monitorfila", limite=3)
    d = r["data"]
    assert d["contagens"] == dict(zero, PENDENTE=1, AUTORIZADO=2, ERRO=1)
    assert list(d["metricas"].items()) == [("total_hoje", 5), ("autorizados", 2), ("erros", 1),
                                           ("duracao_media", 15.25), ("duracao_minima", 10.5),
                                           ("duracao_maxima", 20)]
    assert [u["idpedido"] for u in d["ultimas"]] == [5, 4, 3]
    assert list(d["ultimas"][2].items())[1:] == [
        ("idpedido", 3), ("modelo", 65), ("status", "ERRO"), ("duracao_s", 1), ("hora", "00:00:03"),
        ("inicio", d["ultimas"][2]["inicio"]), ("mensagem", "Rejeição"), ("numero", "202"),
        ("cliente", "JOÃO PEREIRA")]
    assert list(d["ultimos_erros"][0].items())[1:] == [
        ("idpedido", 3), ("modelo", 65), ("hora", "00:00:03"), ("mensagem", "Rejeição"), ("numero", "202"),
        ("cliente", "JOÃO PEREIRA")]
    assert len(d["ultimos_erros"]) == 1
    default = call(cns, "nfecns.monitorfila", limite=500)["data"]["ultimas"]
    assert [u["idpedido"] for u in default] == [5, 4, 3, 2, 1, 6]
    assert (default[1]["modelo"], default[1]["duracao_s"], default[1]["numero"], default[1]["mensagem"]) == (
        55, 0, "", "")
    assert (default[3]["modelo"], default[3]["duracao_s"]) == (55, 20)


def test_routing(cns):
    assert call(cns, "NFECNS.KPIS")["status"] == "success"
    expect(call(cns, "nfecns.xyz"), "invalid_command", "Comando NF-e Cns não reconhecido: nfecns.xyz")
