"""Receivable and payable titles over the wire ("previsao") on a migrated
tenant: instalments, edit, trash and restore, settlement into ledger
entries and its undo, with the company scope of the by-id actions.

All tests share one private copy of the migrated template and one server;
the session is signed in to company 1. Each test works on titles it
created itself.
"""

import datetime
from decimal import Decimal

import pytest
import velmar

from conftest import family_db, family_env
from velmar import call, expect

COMPANY = 1
# A company the signed-in user may not enter.
OTHER_COMPANY = 987


prv_env = family_env()
db = family_db("prv_env")


@pytest.fixture
def pc(prv_env):
    return prv_env


@pytest.fixture(scope="module")
def categoria(db):
    (cod,), = db("INSERT INTO contabilidade.histpad (nome, idplc_c, idplc_d) VALUES ('Zqx Prv', 71, 72) RETURNING cod")
    return cod


def novo(c, categoria, **over):
    data = {"tiplnc": "c", "tipfav": " c ", "idfav": 7, "idhistp": categoria, "idtipdoc": 1, "idcnt": 1,
            "vlr": 100, "ndoc": " NF 1 ", "histcmp": "Venda", "obs": ""}
    data.update(over)
    return call(c, "previsao.novo", data)


def ids_of(reply):
    return [int(x) for x in reply["data"]["ids"].split(",")]


def linha(**over):
    data = {"idcnt": 1, "idhistp": 1, "idtipdoc": 1, "vlr": 10}
    data.update(over)
    return data


# --------------------------------------------------------------------- instalments

def test_instalments_carry_the_full_amount_each_month(pc, db, categoria):
    rep = novo(pc, categoria, vlr=100.1, parcelas=3, dtavnc="2024-01-31", dtaemiss="2024-01-10")
    expect(rep, "success", "3 parcela(s) cadastrada(s) com sucesso")
    assert list(rep["data"]) == ["ids", "parcelas"] and rep["data"]["parcelas"] == 3
    ids = ids_of(rep)
    rows = db("SELECT prc, totprc, dtavnc, vlr, vlrsld, status, tiplnc, tipfav, idplc_c, idplc_d, idemp, ndoc,"
              " rat, dtaemiss, idccusto, idsetor, dtacd FROM financeiro.tb001 WHERE id = ANY(%s) ORDER BY prc",
              (ids,))
    today = datetime.date.today()
    # Day clamped per month, always taken from the base: 31 Jan, 29 Feb (leap), 31 Mar.
    assert rows == [
        (i, 3, d, Decimal("100.10"), Decimal("100.10"), "A", "C", "C", 71, 72, COMPANY, "NF 1", "N",
         datetime.date(2024, 1, 10), None, None, today)
        for i, d in ((1, datetime.date(2024, 1, 31)), (2, datetime.date(2024, 2, 29)),
                     (3, datetime.date(2024, 3, 31)))]
    rep = novo(pc, categoria, parcelas=2, dtavnc="2023-01-31")
    assert [r[0] for r in db("SELECT dtavnc FROM financeiro.tb001 WHERE id = ANY(%s) ORDER BY prc",
                             (ids_of(rep),))] == [datetime.date(2023, 1, 31), datetime.date(2023, 2, 28)]


@pytest.mark.parametrize("parcelas, stored", [(0, 1), (-4, 1), (61, 60), ("3", 1)])
def test_instalment_count_is_bounded(pc, categoria, parcelas, stored):
    rep = novo(pc, categoria, parcelas=parcelas)
    expect(rep, "success", f"{stored} parcela(s) cadastrada(s) com sucesso")
    assert len(ids_of(rep)) == stored and rep["data"]["parcelas"] == stored


def test_due_date_not_iso_starts_today(pc, db, categoria):
    today = datetime.date.today()
    for dtavnc in (today.strftime("%d/%m/%Y"), "2024-02-30", ""):
        rep = novo(pc, categoria, dtavnc=dtavnc)
        assert db("SELECT dtavnc, dtaemiss FROM financeiro.tb001 WHERE id = %s", (ids_of(rep)[0],)) == [
            (today, today)], dtavnc


def test_instalment_validation_order(pc, db, categoria):
    before = db("SELECT count(*) FROM financeiro.tb001")
    cases = [
        ({"idfav": 0, "idhistp": 0, "vlr": 0}, "Favorecido é obrigatório"),
        ({"idhistp": 0, "idtipdoc": 0}, "Histórico padrão é obrigatório"),
        ({"idtipdoc": "x", "idcnt": 0}, "Forma de pagamento é obrigatória"),
        ({"idcnt": 0, "vlr": -1}, "Conta caixa/banco é obrigatória"),
        ({"vlr": "100"}, "Valor deve ser maior que zero"),
        ({"vlr": 0}, "Valor deve ser maior que zero"),
    ]
    for over, message in cases:
        expect(novo(pc, categoria, **over), "error", message)
    assert db("SELECT count(*) FROM financeiro.tb001") == before


def test_failing_instalment_stores_none(pc, db, categoria):
    db("ALTER TABLE financeiro.tb001 ADD CONSTRAINT zqx_sem_fev CHECK (ndoc <> 'Zqx falha' OR prc < 2)")
    try:
        before = db("SELECT count(*) FROM financeiro.tb001")
        rep = novo(pc, categoria, parcelas=3, ndoc="Zqx falha")
        assert rep["status"] == "error" and rep["message"].startswith("Erro ao cadastrar previsão: "), rep
        assert rep["message"] == velmar.banco_recusou("23514", "Erro ao cadastrar previsão: "), rep
        assert db("SELECT count(*) FROM financeiro.tb001") == before
    finally:
        db("ALTER TABLE financeiro.tb001 DROP CONSTRAINT zqx_sem_fev")


def test_other_company_in_request_is_refused(pc, categoria):
    expect(novo(pc, categoria, codemp=OTHER_COMPANY), "error", "Usuário não possui acesso à empresa selecionada")


# --------------------------------------------------------------------- edit, trash, restore

def test_edit_open_title_only(pc, db, categoria):
    tid = ids_of(novo(pc, categoria))[0]
    change = {"id": tid, "idfav": 9, "vlr": 55.5, "tiplnc": "d", "idhistp": categoria, "idtipdoc": 2, "idcnt": 3,
              "dtaemiss": "2024-05-01", "dtavnc": "2024-06-01", "ndoc": "X", "idccusto": 4}
    expect(call(pc, "previsao.alterar", change), "success", "Registro alterado com sucesso", {"id": tid})
    assert db("SELECT tiplnc, idfav, vlr, vlrsld, dtavnc, idccusto, idsetor, iduserupd IS NOT NULL, prc"
              " FROM financeiro.tb001 WHERE id = %s", (tid,)) == [
        ("D", 9, Decimal("55.50"), Decimal("55.50"), datetime.date(2024, 6, 1), 4, None, True, 1)]
    db("UPDATE financeiro.tb001 SET status = 'F' WHERE id = %s", (tid,))
    expect(call(pc, "previsao.alterar", change), "error",
           "Registro não encontrado ou não pode ser alterado (status inválido)")
    for over, message in (({"id": 0}, "Id é obrigatório"), ({"idfav": 0}, "Favorecido é obrigatório"),
                          ({"vlr": 0}, "Valor deve ser maior que zero")):
        expect(call(pc, "previsao.alterar", {**change, **over}), "error", message)


def test_trash_and_restore(pc, db, categoria):
    a, b = ids_of(novo(pc, categoria, parcelas=2))
    db("UPDATE financeiro.tb001 SET status = 'P' WHERE id = %s", (b,))
    expect(call(pc, "previsao.excluir", {"ids": f" {a} , {b}"}), "success", "2 registro(s) movido(s) para lixeira",
           {"afetados": 2})
    assert db("SELECT status, log LIKE '%% Excluído pelo usuário %%' FROM financeiro.tb001 WHERE id = ANY(%s)",
              ([a, b],)) == [("L", True), ("L", True)]
    # Restore: P comes back as A.
    expect(call(pc, "previsao.desfazerexcl", {"ids": f"{a},{b}"}), "success", "2 registro(s) restaurado(s)",
           {"afetados": 2})
    assert db("SELECT DISTINCT status FROM financeiro.tb001 WHERE id = ANY(%s)", ([a, b],)) == [("A",)]
    expect(call(pc, "previsao.desfazerexcl", {"ids": str(a)}), "success", "0 registro(s) restaurado(s)",
           {"afetados": 0})
    db("UPDATE financeiro.tb001 SET status = 'F' WHERE id = ANY(%s)", ([a, b],))
    expect(call(pc, "previsao.excluir", {"ids": f"{a},{b}"}), "success", "0 registro(s) movido(s) para lixeira",
           {"afetados": 0})


@pytest.mark.parametrize("command, empty_message, prefix", [
    ("previsao.excluir", "Informe os ids para excluir", "Erro ao excluir previsão: "),
    ("previsao.desfazerexcl", "Informe os ids para restaurar", "Erro ao restaurar previsão: "),
    ("previsao.baixar", "Informe os ids para baixar", "Erro ao baixar previsão: "),
    ("previsao.desfazerbaixa", "Informe os ids para desfazer baixa", "Erro ao desfazer baixa: "),
])
def test_id_lists(pc, db, categoria, command, empty_message, prefix):
    tid = ids_of(novo(pc, categoria))[0]
    data = {"lancamentos": [linha()]}
    expect(call(pc, command, {**data, "ids": "  "}), "error", empty_message)
    for bad in (f"{tid}) OR (1=1", f"{tid};", "1,-2", "1.5"):
        expect(call(pc, command, {**data, "ids": bad}), "error", "Lista de ids inválida")
    rep = call(pc, command, {**data, "ids": f"{tid},,{tid}"})
    assert rep["status"] == "error" and rep["message"].startswith(prefix) and len(rep["message"]) > len(prefix)
    assert db("SELECT status FROM financeiro.tb001 WHERE id = %s", (tid,)) == [("A",)]


def test_titles_of_another_company_are_out_of_reach(pc, db, categoria):
    tid = ids_of(novo(pc, categoria))[0]
    db("UPDATE financeiro.tb001 SET idemp = %s WHERE id = %s", (OTHER_COMPANY, tid))
    expect(call(pc, "previsao.alterar", {"id": tid, "idfav": 1, "vlr": 1, "dtaemiss": "2024-01-01",
                                         "dtavnc": "2024-01-01"}), "error",
           "Registro não encontrado ou não pode ser alterado (status inválido)")
    expect(call(pc, "previsao.excluir", {"ids": str(tid)}), "success", "0 registro(s) movido(s) para lixeira")
    expect(call(pc, "previsao.baixar", {"ids": str(tid), "lancamentos": [linha()]}), "error",
           "Nenhum registro pendente encontrado para baixar")
    db("UPDATE financeiro.tb001 SET status = 'F' WHERE id = %s", (tid,))
    expect(call(pc, "previsao.desfazerbaixa", {"ids": str(tid)}), "error",
           "Nenhum registro encontrado com status baixado")
    assert db("SELECT status, vlr FROM financeiro.tb001 WHERE id = %s", (tid,)) == [("F", Decimal("100.00"))]


# --------------------------------------------------------------------- settlement and undo

def test_settlement_lines_checked_before_any_write(pc, db, categoria):
    tid = ids_of(novo(pc, categoria))[0]
    entries = db("SELECT count(*) FROM financeiro.tb004")
    cases = [
        ([], "Informe pelo menos um lançamento"),
        ({"idcnt": 1}, "Informe pelo menos um lançamento"),
        ([linha(), linha(idcnt=0)], "Lançamento 2: conta é obrigatória"),
        ([linha(), 5], "Lançamento 2: conta é obrigatória"),
        ([linha(idhistp=0)], "Lançamento 1: histórico é obrigatório"),
        ([linha(idtipdoc=0, vlr=0)], "Lançamento 1: forma de pgto é obrigatória"),
        ([linha(vlr=0)], "Lançamento 1: valor deve ser > zero"),
    ]
    for lancs, message in cases:
        expect(call(pc, "previsao.baixar", {"ids": str(tid), "lancamentos": lancs}), "error", message)
    assert db("SELECT status FROM financeiro.tb001 WHERE id = %s", (tid,)) == [("A",)]
    assert db("SELECT count(*) FROM financeiro.tb004") == entries


def test_settlement_is_full_with_one_entry_per_line_and_undo_keeps_entries(pc, db, categoria):
    a = ids_of(novo(pc, categoria, vlr=100, idfav=33))[0]
    b = ids_of(novo(pc, categoria, vlr=50, idfav=33))[0]
    ids = f"{a}, {b}"
    rep = call(pc, "previsao.baixar", {"ids": ids, "dtabaixa": "2024-07-05",
                                       "lancamentos": [linha(vlr=120.3, idhistp=categoria, tiplnc="d",
                                                             histcmp="Recebido")]})
    expect(rep, "success", "2 título(s) baixado(s), 1 lançamento(s) gerado(s)", {"afetados": 2})
    assert db("SELECT status, vlrsld, dtabx, log LIKE '%% Baixa pelo usuário %%' FROM financeiro.tb001"
              " WHERE id = ANY(%s) ORDER BY id", ([a, b],)) == [
        ("F", Decimal("0.00"), datetime.date(2024, 7, 5), True)] * 2
    assert db("SELECT idemp, tiplnc, status, vlr, ndoc, idstb001, tipfav, idfav, dtalnc, idplc_c, idfrmpgto"
              " FROM financeiro.tb004 WHERE idstb001 = %s", (ids,)) == [
        (COMPANY, "d", "F", Decimal("120.30"), "IDs Prv: " + ids, ids, "C", 33, datetime.date(2024, 7, 5), 71, 1)]
    # Nothing open any more.
    expect(call(pc, "previsao.baixar", {"ids": ids, "lancamentos": [linha()]}), "error",
           "Nenhum registro pendente encontrado para baixar")
    # Undo: open again with the full balance; the entry stays.
    expect(call(pc, "previsao.desfazerbaixa", {"ids": ids}), "success", "2 registro(s) reaberto(s) com sucesso",
           {"afetados": 2})
    assert db("SELECT status, vlrsld, dtabx, vlr_recebido FROM financeiro.tb001 WHERE id = ANY(%s) ORDER BY id",
              ([a, b],)) == [("A", Decimal("100.00"), None, Decimal("0.00")),
                             ("A", Decimal("50.00"), None, Decimal("0.00"))]
    assert db("SELECT count(*) FROM financeiro.tb004 WHERE idstb001 = %s AND status = 'F'", (ids,)) == [(1,)]
    expect(call(pc, "previsao.desfazerbaixa", {"ids": ids}), "error", "Nenhum registro encontrado com status baixado")


def test_failing_entry_leaves_titles_open(pc, db, categoria):
    tid = ids_of(novo(pc, categoria))[0]
    rep = call(pc, "previsao.baixar", {"ids": str(tid), "lancamentos": [linha(), linha(dtalnc="31/31/2024")]})
    assert rep["status"] == "error" and rep["message"].startswith("Erro ao baixar previsão: "), rep
    assert db("SELECT status, vlrsld FROM financeiro.tb001 WHERE id = %s", (tid,)) == [("A", Decimal("100.00"))]
    assert db("SELECT count(*) FROM financeiro.tb004 WHERE idstb001 = %s", (str(tid),)) == [(0,)]


def test_unknown_command_and_billing_columns(pc, db):
    rep = call(pc, "previsao.Nada")
    expect(rep, "invalid_command", "Comando não reconhecido: previsao.Nada")
    cols = db("SELECT column_name FROM information_schema.columns WHERE table_schema = 'financeiro'"
              " AND table_name = 'cobranca_bancaria' AND column_name IN"
              " ('ini_titulo', 'pdf_base64', 'situacao_banco', 'retorno_banco', 'consultado_em')")
    assert len(cols) == 5


# --------------------------------------------------------------------- agenda events

def eventos(db, like):
    return db("SELECT origem_chave, titulo, tipo, observacao, inicio, fim, dia_inteiro, origem, origem_id"
              " FROM geral.agenda_eventos WHERE origem_chave LIKE %s ORDER BY origem_chave", (like,))


def test_title_event_within_a_week_and_gone_once_settled(pc, db, categoria):
    cli = db("INSERT INTO geral.clientes (codemp, nome) VALUES (%s, 'Zqx Maria') RETURNING cod", (COMPANY,))[0][0]
    due = datetime.date.today() + datetime.timedelta(days=3)
    tid = ids_of(novo(pc, categoria, vlr=1500.5, idfav=cli, dtavnc=due.isoformat()))[0]
    key = f"FIN_TITULO:{COMPANY}:{tid}"
    assert eventos(db, key) == [(key, "📥 Receber: R$ 1.500,50 — Zqx Maria", "RECEBIMENTO",
                                 f"Vcto: {due.isoformat()}", datetime.datetime.combine(due, datetime.time(8)),
                                 datetime.datetime.combine(due + datetime.timedelta(days=1), datetime.time()),
                                 True, "financeiro", tid)]
    expect(call(pc, "previsao.baixar", {"ids": str(tid), "lancamentos": [linha()]}), "success",
           "1 título(s) baixado(s), 1 lançamento(s) gerado(s)")
    assert eventos(db, key) == []
    # Outside the week: no event.
    later = ids_of(novo(pc, categoria, dtavnc=(due + datetime.timedelta(days=10)).isoformat()))[0]
    assert eventos(db, f"FIN_TITULO:{COMPANY}:{later}") == []


def test_overdue_summary_counts_and_goes_with_the_last_title(pc, db, categoria):
    db("UPDATE financeiro.tb001 SET status = 'F' WHERE idemp = %s AND tiplnc = 'D'", (COMPANY,))
    yesterday = (datetime.date.today() - datetime.timedelta(days=1)).isoformat()
    key = f"FIN_PAGAR_ATRASO:{COMPANY}"
    a = ids_of(novo(pc, categoria, tiplnc="D", vlr=10, dtavnc=yesterday))[0]
    assert eventos(db, f"FIN_TITULO:{COMPANY}:{a}") == []
    ev = eventos(db, key)
    assert [(e[1], e[2], e[3]) for e in ev] == [("📤 Pagar vencido — 1 título", "PAGAMENTO", "R$ 10,00")]
    b = ids_of(novo(pc, categoria, tiplnc="D", vlr=2.5, dtavnc=yesterday))[0]
    assert [(e[1], e[3]) for e in eventos(db, key)] == [("📤 Pagar vencido — 2 títulos", "R$ 12,50")]
    expect(call(pc, "previsao.baixar", {"ids": f"{a},{b}", "lancamentos": [linha()]}), "success",
           "2 título(s) baixado(s), 1 lançamento(s) gerado(s)")
    assert eventos(db, key) == []


def test_event_of_another_company_is_left_alone(pc, db, categoria):
    tid = ids_of(novo(pc, categoria, dtavnc=datetime.date.today().isoformat()))[0]
    own = f"FIN_TITULO:{COMPANY}:{tid}"
    assert len(eventos(db, own)) == 1
    db("UPDATE financeiro.tb001 SET idemp = %s WHERE id = %s", (OTHER_COMPANY, tid))
    db("INSERT INTO geral.agenda_eventos (codemp, titulo, inicio, fim, origem_chave)"
       " VALUES (%s, 'Zqx alheio', now(), now(), %s)", (OTHER_COMPANY, f"FIN_TITULO:{OTHER_COMPANY}:{tid}"))
    # The title now reads as missing for the session company: its event goes,
    # the other company's stays.
    call(pc, "previsao.excluir", {"ids": str(tid)})
    assert eventos(db, own) == []
    assert len(eventos(db, f"FIN_TITULO:{OTHER_COMPANY}:{tid}")) == 1


# --------------------------------------------------------------------- listings and agenda detail

LIST_KEYS = ["idemp", "id", "tiplnc", "status", "status_msg", "idcnt", "nomecnt", "idhistp", "nomehistp", "idtipdoc",
             "nomefrmpgto", "abv", "idccusto", "nomeccusto", "idsetor", "nomesetor", "dtacd", "dtaemiss", "dtavnc",
             "dtabx", "vlr", "vlrsld", "ndoc", "histcmp", "obs", "tipfav", "idfav", "prc", "totprc", "cobranca_id",
             "boleto_status", "boleto_modalidade", "boleto_pdf_disponivel", "boleto_linha_digitavel",
             "boleto_nosso_numero", "boleto_situacao_banco", "nomefav", "vlrc", "vlrd", "row_total", "tot_vlrc",
             "tot_vlrd"]


def test_listing_filters_orders_paging_and_totals(pc, db, categoria):
    tag = "Zqx Lst"
    forn = db("INSERT INTO geral.frndor (codemp, cod, nome) VALUES (%s, 4242, 'Zqx Fornecedor Azul') RETURNING cod",
              (COMPANY,))[0][0]
    a = ids_of(novo(pc, categoria, vlr=100, ndoc=tag, dtavnc="2030-01-10"))[0]
    b = ids_of(novo(pc, categoria, vlr=40.25, ndoc=tag, dtavnc="2030-01-05", tiplnc="D", tipfav="C", idfav=forn))[0]
    c = ids_of(novo(pc, categoria, vlr=7, ndoc=tag, dtavnc="2030-01-01"))[0]
    d = ids_of(novo(pc, categoria, vlr=9, ndoc=tag, dtavnc="2030-01-02"))[0]
    db("UPDATE financeiro.tb001 SET status = 'F' WHERE id = %s", (c,))
    db("UPDATE financeiro.tb001 SET status = 'L' WHERE id = %s", (d,))
    rep = call(pc, "previsao.listar", {"busca": tag})
    expect(rep, "success", "3 de 3 registro(s)")
    assert list(rep["data"]) == ["items", "total", "pagina", "limite", "tot_vlrc", "tot_vlrd"]
    items = rep["data"]["items"]
    assert list(items[0]) == LIST_KEYS
    # Priority: open titles first by due date, the settled one last.
    assert [r["id"] for r in items] == [b, a, c]
    assert [r["status_msg"] for r in items] == ["PENDENTE", "PENDENTE", "RECEBIDO"]
    assert items[2]["vlrsld"] in (0, "0") and items[0]["dtavnc"] == "2030-01-05"
    assert (items[0]["boleto_status"], items[0]["boleto_pdf_disponivel"], items[0]["cobranca_id"]) == ("", False, None)
    assert Decimal(str(rep["data"]["tot_vlrc"])) == Decimal("100") and Decimal(str(rep["data"]["tot_vlrd"])) == \
        Decimal("40.25")
    # The supplier sharing idfav is found by the search whatever tipfav says.
    assert [r["id"] for r in call(pc, "previsao.listar", {"busca": "fornecedor azul"})["data"]["items"]] == [b]
    cases = [
        ({"busca": tag, "status": "l"}, [d]),
        ({"busca": tag, "tiplnc": "d"}, [b]),
        ({"busca": tag, "ordem": "vlrsld", "orderdir": "DESC"}, [a, b, c]),
        ({"busca": tag, "ordem": "DTAVNC"}, [b, a, c]),
        ({"busca": tag, "ordem": "dtavnc"}, [c, b, a]),
        ({"busca": tag, "dtaini": "2030-01-04"}, [b, a, c]),
        ({"busca": tag, "dtaini": "2030-01-04", "dtafim": "2030-01-06"}, [b]),
        ({"busca": tag, "ordem": "dtavnc", "limite": 1, "pagina": 2}, [b]),
        ({"busca": tag, "ordem": "dtavnc", "limite": 1, "pagina": 0}, [c]),
        ({"busca": tag, "limite": 0}, []),
        ({"busca": "x' OR '1'='1"}, []),
    ]
    for data, expected in cases:
        got = call(pc, "previsao.listar", data)
        assert got["status"] == "success" and [r["id"] for r in got["data"]["items"]] == expected, (data, got)
    big = call(pc, "previsao.listar", {"limite": 500})
    assert big["data"]["limite"] == 200 and len(big["data"]["items"]) <= 200
    expect(call(pc, "previsao.listar", {"codemp": OTHER_COMPANY}), "error",
           "Usuário não possui acesso à empresa selecionada")


def test_obter_reads_trash_and_refuses_other_company(pc, db, categoria):
    tid = ids_of(novo(pc, categoria, ndoc="Zqx Obter"))[0]
    call(pc, "previsao.excluir", {"ids": str(tid)})
    rep = call(pc, "previsao.obter", {"id": tid})
    expect(rep, "success", "Registro obtido com sucesso")
    item = rep["data"]["item"]
    assert (item["status"], item["status_msg"], item["codfav"], item["nomeplc_c"]) == ("L", "LIXEIRA", "C7", "")
    expect(call(pc, "previsao.obter", {"id": 0}), "error", "Id é obrigatório")
    db("UPDATE financeiro.tb001 SET idemp = %s WHERE id = %s", (OTHER_COMPANY, tid))
    expect(call(pc, "previsao.obter", {"id": tid}), "error", "Registro não encontrado")


def test_agenda_detail_kinds(pc, db, categoria):
    db("UPDATE financeiro.tb001 SET status = 'F' WHERE idemp = %s", (COMPANY,))
    today = datetime.date.today()
    ids = {}
    for kind, tiplnc, delta in (("receber_atraso", "C", -2), ("pagar_atraso", "D", -1), ("receber_hoje", "C", 0),
                                ("pagar_hoje", "D", 0), ("receber_7dias", "C", 7), ("pagar_7dias", "D", 3)):
        ids[kind] = ids_of(novo(pc, categoria, tiplnc=tiplnc, vlr=5,
                                dtavnc=(today + datetime.timedelta(days=delta)).isoformat()))[0]
    novo(pc, categoria, dtavnc=(today + datetime.timedelta(days=8)).isoformat())  # outside every window
    for kind, tid in ids.items():
        for chave in ("", "FIN_NAO_EXISTE:1", f"FIN_RECEBER_ATRASO:{COMPANY}"):
            rep = call(pc, "previsao.detalheagenda", {"tipo": f" {kind.upper()} ", "chave": chave})
            assert rep["status"] == "success" and list(rep["data"]) == ["itens", "total", "tipo"], rep
            assert rep["data"]["tipo"] == kind and rep["data"]["total"] == 1
            row = rep["data"]["itens"][0]
            assert row["id"] == tid and row["vlrsld"] == 5 and row["centrocusto"] == ""
    expect(call(pc, "previsao.detalheagenda", {"tipo": "mensal"}), "error", "Tipo inválido: mensal")
    expect(call(pc, "previsao.detalheagenda", {"tipo": " "}), "error", 'Parâmetro "tipo" obrigatório')
    # An event of a company the user may not enter does not lend its company.
    db("INSERT INTO geral.agenda_eventos (codemp, titulo, inicio, fim, origem_chave)"
       " VALUES (%s, 'Zqx', now(), now(), 'FIN_RECEBER_HOJE:987')", (OTHER_COMPANY,))
    db("UPDATE financeiro.tb001 SET idemp = %s WHERE id = %s", (OTHER_COMPANY, ids["receber_hoje"]))
    rep = call(pc, "previsao.detalheagenda", {"tipo": "receber_hoje", "chave": "FIN_RECEBER_HOJE:987"})
    assert rep["data"]["total"] == 0
