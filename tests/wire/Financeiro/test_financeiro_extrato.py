"""The account ledger ("extrato"), bank-statement reconciliation
("conciliacao"), the cash flow ("fluxocaixa") and the income statement
("dre") over the wire, on a private copy of the migrated template.

Company 1 holds the ledger and reconciliation cases, each on an account of
its own; company 2 holds the fixture of the two reports, rebuilt by each
report test; company 987 is one the demo administrator may not enter.
"""

import datetime

import pytest

import velmar
from conftest import family_env
from velmar import call, expect, sql

led_env = family_env()

OTHER = 987


@pytest.fixture(scope="module")
def led(led_env):
    t = led_env.tenant
    led_env.today = sql(t, "SELECT CURRENT_DATE")[0][0]
    led_env.plc = {}
    for classf, nome in (("3.1", "Receita de vendas"), ("4.1", "Despesas gerais")):
        led_env.plc[classf] = sql(t, "INSERT INTO contabilidade.tb001 (idemp, classf, nome) VALUES (1, %s, %s)"
                                     " RETURNING id", (classf, nome))[0][0]
    sql(t, "INSERT INTO contabilidade.histpad (cod, nome, idplc_c, idplc_d) VALUES"
           " (9301, 'Vendas', %s, %s), (9302, 'Tarifas', NULL, NULL)", (led_env.plc["3.1"], led_env.plc["4.1"]))
    sql(t, "INSERT INTO financeiro.tb003 (id, nome, abv) VALUES (9401, 'Dinheiro', 'DIN') ON CONFLICT DO NOTHING")
    sql(t, "INSERT INTO geral.clientes (cod, codemp, nome) VALUES (9501, 1, 'Clara Cliente')")
    return led_env


def account(led, idemp, nome):
    return sql(led.tenant, "INSERT INTO financeiro.tb002 (idemp, nome) VALUES (%s, %s) RETURNING id", (idemp, nome))[0][0]


def entry(led, idemp, idcnt, tiplnc, vlr, offset, status="F", idhistp=None, histcmp=""):
    return sql(led.tenant,
               "INSERT INTO financeiro.tb004 (idemp, idcnt, tiplnc, vlr, dtalnc, status, idhistp, histcmp)"
               " VALUES (%s, %s, %s, %s, CURRENT_DATE + %s, %s, %s, %s) RETURNING id",
               (idemp, idcnt, tiplnc, vlr, offset, status, idhistp, histcmp))[0][0]


def status_of(led, id_):
    return sql(led.tenant, "SELECT status FROM financeiro.tb004 WHERE id = %s", (id_,))[0][0]


def day(led, offset):
    return (led.today + datetime.timedelta(days=offset)).strftime("%Y-%m-%d")


def novo(led, **over):
    data = {"idfav": 9501, "idhistp": 9301, "idfrmpgto": 9401, "idcnt": led.conta, "vlr": 12.34,
            "histcmp": "manual", "dtalnc": day(led, -1)}
    data.update(over)
    return call(led, "extrato.novo", data)


@pytest.fixture
def conta(led):
    led.conta = account(led, 1, "Conta do teste")
    return led.conta


def test_ledger_states(led, conta):
    r = novo(led, status="F")
    expect(r, "success", "Lançamento cadastrado com sucesso")
    confirmed = r["data"]["id"]
    assert status_of(led, confirmed) == "F"
    row = sql(led.tenant, "SELECT idplc_c, idplc_d, vlr::text, rat, iduser FROM financeiro.tb004 WHERE id = %s",
              (confirmed,))[0]
    assert row == (led.plc["3.1"], led.plc["4.1"], "12.34", "N", led.user_id)
    assert status_of(led, novo(led, status="x")["data"]["id"]) == "A"
    opened = novo(led)["data"]["id"]
    assert status_of(led, opened) == "A"
    assert sql(led.tenant, "SELECT dtalnc = CURRENT_DATE FROM financeiro.tb004 WHERE id = %s",
               (novo(led, dtalnc="")["data"]["id"],))[0][0]

    ids = f"{opened}, {confirmed}"
    expect(call(led, "extrato.excluir", {"ids": ids}), "success", "1 registro(s) excluído(s)", {"afetados": 1})
    assert (status_of(led, opened), status_of(led, confirmed)) == ("L", "F")
    expect(call(led, "extrato.excluir", {"ids": str(confirmed)}), "success", "0 registro(s) excluído(s)",
           {"afetados": 0})
    expect(call(led, "extrato.desfazer", {"ids": ids}), "success", "2 registro(s) reaberto(s)", {"afetados": 2})
    assert (status_of(led, opened), status_of(led, confirmed)) == ("A", "A")
    expect(call(led, "extrato.conciliar", {"ids": ids}), "success", "2 registro(s) conciliado(s)", {"afetados": 2})
    assert status_of(led, opened) == "F"
    assert "Conciliado pelo usuário" in sql(led.tenant, "SELECT log FROM financeiro.tb004 WHERE id = %s",
                                            (opened,))[0][0]
    expect(call(led, "extrato.conciliar", {"ids": ids}), "success", "0 registro(s) conciliado(s)", {"afetados": 0})

    # The edit writes any status sent; an entry in L can no longer be edited.
    r = call(led, "extrato.alterar", {"id": opened, "idfav": 9501, "vlr": 5, "status": "l", "dtalnc": day(led, 0)})
    expect(r, "success", "Lançamento alterado com sucesso", {"id": opened})
    assert status_of(led, opened) == "L"
    expect(call(led, "extrato.alterar", {"id": opened, "idfav": 9501, "vlr": 5, "dtalnc": day(led, 0)}), "error",
           "Registro não encontrado ou não pode ser alterado")


def test_validation_and_id_lists(led, conta):
    full = {"idfav": 9501, "idhistp": 9301, "idfrmpgto": 9401, "idcnt": conta, "vlr": 1}
    for missing, message in (("idfav", "Favorecido é obrigatório"), ("idhistp", "Histórico padrão é obrigatório"),
                             ("idfrmpgto", "Forma de pagamento é obrigatória"),
                             ("idcnt", "Conta caixa/banco é obrigatória"), ("vlr", "Valor deve ser maior que zero")):
        data = {k: v for k, v in full.items() if k != missing}
        expect(call(led, "extrato.novo", data), "error", message)
    expect(call(led, "extrato.alterar", {"idfav": 1, "vlr": 1}), "error", "Id é obrigatório")
    expect(call(led, "extrato.alterar", {"id": 5, "vlr": 1}), "error", "Favorecido é obrigatório")
    expect(call(led, "extrato.alterar", {"id": 5, "idfav": 1, "vlr": -2}), "error", "Valor deve ser maior que zero")
    expect(call(led, "extrato.obter", {}), "error", "Id é obrigatório")
    for command, message in (("extrato.conciliar", "Informe os ids para conciliar"),
                             ("extrato.desfazer", "Informe os ids para desfazer"),
                             ("extrato.excluir", "Informe os ids para excluir"),
                             ("conciliacao.conciliar", "Informe os ids para conciliar")):
        expect(call(led, command, {"ids": " "}), "error", message)
        expect(call(led, command, {"ids": "1) OR (1=1"}), "error", "Lista de ids inválida")
    r = novo(led, dtalnc="amanhã")
    assert r["status"] == "error" and r["message"].startswith("Erro ao cadastrar lançamento: "), r
    expect(call(led, "extrato.sumir"), "invalid_command", "Comando não reconhecido: extrato.sumir")


def test_other_companies_entries_are_out_of_reach(led, conta):
    alheio = entry(led, OTHER, conta, "C", "10.00", 0, status="A")
    expect(call(led, "extrato.obter", {"id": alheio}), "error", "Registro não encontrado")
    for command in ("extrato.conciliar", "extrato.excluir", "conciliacao.conciliar"):
        assert call(led, command, {"ids": str(alheio)})["data"]["afetados"] == 0, command
    expect(call(led, "extrato.alterar", {"id": alheio, "idfav": 9501, "vlr": 1, "dtalnc": day(led, 0)}), "error",
           "Registro não encontrado ou não pode ser alterado")
    assert status_of(led, alheio) == "A"
    expect(call(led, "extrato.listar", {"codemp": OTHER}), "error", "Usuário não possui acesso à empresa selecionada")
    expect(call(led, "extrato.novo", {"codemp": OTHER}), "error", "Usuário não possui acesso à empresa selecionada")


def test_listing(led, conta):
    c = account(led, 1, "Conta da listagem")
    a1 = entry(led, 1, c, "C", "100.00", -1, status="A", histcmp="aluguel recebido")
    f1 = entry(led, 1, c, "D", "30.50", -2, status="F")
    l1 = entry(led, 1, c, "C", "999.00", -3, status="L")
    r = call(led, "extrato.listar", {"idcnt": c})
    expect(r, "success", "2 de 2 registro(s)")
    assert list(r["data"]) == ["items", "total", "tot_vlrc", "tot_vlrd"]
    assert [x["id"] for x in r["data"]["items"]] == [a1, f1]
    assert (r["data"]["total"], r["data"]["tot_vlrc"], r["data"]["tot_vlrd"]) == (2, 100.0, 30.5)
    first = r["data"]["items"][0]
    assert list(first)[:5] == ["idemp", "id", "tiplnc", "status", "status_msg"]
    assert list(first)[-4:] == ["nomefav", "row_total", "tot_vlrc", "tot_vlrd"]
    assert (first["status_msg"], r["data"]["items"][1]["status_msg"]) == ("PENDENTE", "PAGO")
    cases = [
        ({"status": "l"}, [l1]),
        ({"busca": "ALUGUEL"}, [a1]),
        ({"busca": "Conta da list"}, [a1, f1]),
        ({"busca": str(f1)}, [f1]),
        ({"dtaini": day(led, -2), "dtafim": day(led, -2)}, [f1]),
        ({"dtaini": day(led, -2)}, [a1, f1]),
        ({"limite": 1}, [a1]),
        ({"limite": 1, "pagina": 2}, [f1]),
        ({"limite": 1, "pagina": 0}, [a1]),
        ({"busca": "x' OR '1'='1"}, []),
    ]
    for data, want in cases:
        r = call(led, "extrato.listar", dict(data, idcnt=c))
        assert r["status"] == "success", (data, r)
        assert [x["id"] for x in r["data"]["items"]] == want, data
    r = call(led, "extrato.listar", {"idcnt": c, "limite": 1, "pagina": 2})
    assert (r["message"], r["data"]["total"]) == ("1 de 2 registro(s)", 2)
    empty = call(led, "extrato.listar", {"idcnt": 999999})
    expect(empty, "success", "0 de 0 registro(s)", {"items": [], "total": 0, "tot_vlrc": 0, "tot_vlrd": 0})

    r = call(led, "extrato.obter", {"id": a1})
    expect(r, "success", "Registro obtido com sucesso")
    assert (r["data"]["item"]["nomecnt"], r["data"]["item"]["status_msg"]) == ("Conta da listagem", "PENDENTE")
    expect(call(led, "extrato.obter", {"id": 99999999}), "error", "Registro não encontrado")


def test_comparison(led):
    c = account(led, 1, "Conta da conciliação")
    d0 = day(led, -3)
    l1 = entry(led, 1, c, "D", "150.00", -3)
    l2 = entry(led, 1, c, "C", "100.00", -3, status="A")
    entry(led, 1, c, "D", "80.00", -3, status="L")
    l4 = entry(led, 1, c, "C", "60.00", -3)
    l5 = entry(led, 1, c, "D", "40.00", -3)
    entry(led, 1, c, "C", "5.00", -30)  # outside the period
    tx = [
        {"dtposted": d0, "trnamt": -150.01, "memo": "t1"},
        {"dtposted": d0, "trnamt": -150.004, "memo": "t2", "fitid": "X2"},
        {"dtposted": d0, "trnamt": 100.0, "memo": "t3"},
        {"dtposted": d0, "trnamt": 100.0, "memo": "t4"},
        {"dtposted": d0 + "T10:00:00", "trnamt": 60, "memo": "t5"},
        {"dtposted": d0, "trnamt": 80, "memo": "t6"},
        {"dtposted": d0, "trnamt": 0, "memo": "t7"},
        "não é objeto",
        {"dtposted": d0, "trnamt": 40, "memo": "t8"},
    ]
    r = call(led, "conciliacao.comparar", {"idcnt": c, "transacoes": tx})
    expect(r, "success", "Comparação: 2 matches, 6 só no banco, 2 só no sistema")
    d = r["data"]
    assert list(d) == ["matches", "somente_banco", "somente_sistema", "resumo"]
    assert [(m["banco"]["memo"], m["sistema"]["id"]) for m in d["matches"]] == [("t2", l1), ("t3", l2)]
    assert d["matches"][0]["banco"]["fitid"] == "X2"
    assert list(d["matches"][0]["sistema"]) == ["id", "dtalnc", "vlr", "tiplnc", "status", "histcmp", "nomehistp",
                                                "nomecnt"]
    assert d["matches"][0]["sistema"]["nomehistp"] == "Sem histórico"
    assert [t["memo"] for t in d["somente_banco"]] == ["t1", "t4", "t5", "t6", "t7", "t8"]
    assert [e["id"] for e in d["somente_sistema"]] == [l5, l4]
    assert d["resumo"] == {"tot_banco": 8, "tot_sistema": 4, "tot_matches": 2, "tot_somente_banco": 6,
                           "tot_somente_sistema": 2, "periodo_dtaini": d0, "periodo_dtafim": d0 + "T10:00:00"}

    expect(call(led, "conciliacao.comparar", {"transacoes": tx}), "error", "Informe a conta caixa/banco")
    expect(call(led, "conciliacao.comparar", {"idcnt": c}), "error", "Informe as transações do extrato bancário")
    expect(call(led, "conciliacao.comparar", {"idcnt": c, "transacoes": {}}), "error",
           "Informe as transações do extrato bancário")
    expect(call(led, "conciliacao.comparar", {"idcnt": c, "transacoes": []}), "error",
           "Nenhuma transação encontrada no arquivo")


def imported(led, idcnt):
    return sql(led.tenant, "SELECT tiplnc, status, vlr::text, histcmp, idhistp, idplc_c, idplc_d, dtalnc::text"
                           " FROM financeiro.tb004 WHERE idcnt = %s ORDER BY id", (idcnt,))


def test_import(led):
    c = account(led, 1, "Conta da importação")
    d0 = day(led, -1)
    tx = [{"dtposted": d0, "trnamt": 25.5, "memo": "PIX recebido"}, {"dtposted": d0, "trnamt": 0, "memo": "zero"},
          {"dtposted": "", "trnamt": 5, "memo": "sem data"}, 7,
          {"dtposted": d0, "trnamt": -10.25, "memo": "Tarifa"}]
    r = call(led, "conciliacao.importar", {"idcnt": c, "idhistp": 9301, "transacoes": tx})
    expect(r, "success", "2 lançamento(s) importado(s) com sucesso", {"importados": 2})
    assert imported(led, c) == [
        ("C", "F", "25.50", "PIX recebido", 9301, led.plc["3.1"], led.plc["4.1"], d0),
        ("D", "F", "10.25", "Tarifa", 9301, led.plc["3.1"], led.plc["4.1"], d0)]

    c2 = account(led, 1, "Conta sem categoria")
    call(led, "conciliacao.importar", {"idcnt": c2, "transacoes": tx[:1]})
    assert imported(led, c2)[0][4:7] == (None, None, None)
    expect(call(led, "conciliacao.importar", {"idcnt": c2, "transacoes": []}), "success",
           "0 lançamento(s) importado(s) com sucesso", {"importados": 0})
    expect(call(led, "conciliacao.importar", {"idcnt": c2}), "error", "Nenhuma transação para importar")
    expect(call(led, "conciliacao.importar", {"transacoes": tx}), "error", "Informe a conta caixa/banco")

    # A failure on the third transaction leaves none of them.
    c3 = account(led, 1, "Conta que falha")
    sql(led.tenant, "ALTER TABLE financeiro.tb004 ADD CONSTRAINT sem_999 CHECK (vlr <> 999.99) NOT VALID")
    try:
        bad = [{"dtposted": d0, "trnamt": 1, "memo": "a"}, {"dtposted": d0, "trnamt": 2, "memo": "b"},
               {"dtposted": d0, "trnamt": 999.99, "memo": "c"}]
        r = call(led, "conciliacao.importar", {"idcnt": c3, "transacoes": bad})
        assert r["status"] == "error" and r["message"].startswith("Erro ao importar: "), r
        assert imported(led, c3) == []
    finally:
        sql(led.tenant, "ALTER TABLE financeiro.tb004 DROP CONSTRAINT sem_999")

    # Confirming by the statement also confirms deleted entries.
    lixo = entry(led, 1, c3, "D", "9.00", 0, status="L")
    aberto = entry(led, 1, c3, "C", "9.00", 0, status="A")
    r = call(led, "conciliacao.conciliar", {"ids": f"{lixo},{aberto}"})
    expect(r, "success", "2 lançamento(s) conciliado(s)", {"afetados": 2})
    assert (status_of(led, lixo), status_of(led, aberto)) == ("F", "F")


@pytest.fixture
def relatorio(led):
    """Company 2's fixture of both reports, rebuilt for each test."""
    t = led.tenant
    sql(t, "DELETE FROM financeiro.tb004 WHERE idemp = 2; DELETE FROM financeiro.tb001 WHERE idemp = 2;"
           " DELETE FROM financeiro.tb002 WHERE idemp = 2")
    k1, k2 = account(led, 2, "Banco K1"), account(led, 2, "Caixa K2")
    entry(led, 2, k1, "C", "1000.00", -20)                     # before the period: the starting balance
    entry(led, 2, k1, "D", "200.00", -5, idhistp=9302)        # realised expense, category without accounts
    entry(led, 2, k2, "C", "50.00", 2, idhistp=9301)          # realised revenue, dated ahead
    entry(led, 2, k2, "C", "70.00", -3, status="A")           # open: not realised
    entry(led, 2, k1, "D", "30.00", -3, status="L")           # deleted
    for tiplnc, status, sld, off, cat in (("C", "A", "300.00", 1, 9301), ("D", "P", "120.00", -5, None),
                                          ("C", "A", "40.00", 30, None), ("D", "F", "500.00", 0, None)):
        sql(t, "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, vlr, vlrsld, dtavnc, idhistp)"
               " VALUES (2, %s, %s, %s, %s, CURRENT_DATE + %s, %s)", (tiplnc, status, sld, sld, off, cat))
    c = led.__dict__.get("_second")
    if c is None:
        c = led._second = velmar.sign_in(led.server, t, empresa=2)
    return c, k1, k2


def test_cash_flow(led, relatorio):
    c, k1, k2 = relatorio
    periodo = {"dtaini": day(led, -10), "dtafim": day(led, 10)}
    r = call(c, "fluxocaixa.listar", periodo)
    expect(r, "success", f"Fluxo de {day(led, -10)} a {day(led, 10)}")
    d = r["data"]
    assert list(d) == ["contas", "fluxo", "a_receber", "a_pagar", "saldo_total", "saldo_previsto", "dtaini", "dtafim"]
    assert d["contas"] == [{"id": k1, "nome": "Banco K1", "saldo": 800.0}, {"id": k2, "nome": "Caixa K2", "saldo": 50.0}]
    assert (d["a_receber"], d["a_pagar"], d["saldo_total"], d["saldo_previsto"]) == (340.0, 120.0, 850.0, 1070.0)
    rows = [(x["dtaref"][:10], x["prev_c"], x["prev_d"], x["real_c"], x["real_d"], x["saldo_dia"], x["saldo_acumulado"])
            for x in d["fluxo"]]
    # The running balance starts from the 1000.00 confirmed before the period.
    assert rows == [(day(led, -5), 0, 120.0, 0, 200.0, -320.0, 680.0),
                    (day(led, 1), 300.0, 0, 0, 0, 300.0, 980.0),
                    (day(led, 2), 0, 0, 50.0, 0, 50.0, 1030.0)]

    # The account limits only the entries.
    r = call(c, "fluxocaixa.listar", dict(periodo, idcnt=k2))
    assert [(x["dtaref"][:10], x["saldo_acumulado"]) for x in r["data"]["fluxo"]] == [
        (day(led, -5), 880.0), (day(led, 1), 1180.0), (day(led, 2), 1230.0)]
    assert r["data"]["saldo_total"] == 850.0 and len(r["data"]["contas"]) == 2

    first, plus60 = sql(led.tenant, "SELECT date_trunc('month', CURRENT_DATE)::date::text,"
                                    " (CURRENT_DATE + 60)::text")[0]
    r = call(c, "fluxocaixa.listar")
    assert (r["data"]["dtaini"], r["data"]["dtafim"]) == (first, plus60)

    # A company without titles or entries: accounts with 0, no days.
    r = call(led, "fluxocaixa.listar", {"codemp": 1, "dtaini": day(led, 400), "dtafim": day(led, 401)})
    assert r["data"]["fluxo"] == [] and all("saldo" in x for x in r["data"]["contas"])
    expect(call(c, "fluxocaixa.listar", {"codemp": OTHER}), "error", "Usuário não possui acesso à empresa selecionada")


def test_income_statement(led, relatorio):
    c, k1, k2 = relatorio
    r = call(c, "dre.listar", {"dtaini": day(led, -10), "dtafim": day(led, 10)})
    expect(r, "success", f"DRE de {day(led, -10)} a {day(led, 10)}")
    d = r["data"]
    assert list(d) == ["receitas_real", "despesas_real", "receitas_prev", "despesas_prev", "por_conta",
                       "total_rec_real", "total_rec_prev", "total_dep_real", "total_dep_prev", "resultado_real",
                       "resultado_prev", "margem_real", "dtaini", "dtafim"]
    assert d["receitas_real"] == [{"tiplnc": "C", "idhistp": 9301, "nomehistp": "Vendas", "classf_c": "3.1",
                                   "classf_d": "4.1", "nomeplc_c": "Receita de vendas",
                                   "nomeplc_d": "Despesas gerais", "total": 50.0}]
    assert d["despesas_real"] == [{"tiplnc": "D", "idhistp": 9302, "nomehistp": "Tarifas", "classf_c": "",
                                   "classf_d": "", "nomeplc_c": "", "nomeplc_d": "", "total": 200.0}]
    assert d["receitas_prev"] == [{"tiplnc": "C", "idhistp": 9301, "nomehistp": "Vendas", "total": 300.0}]
    assert d["despesas_prev"] == [{"tiplnc": "D", "idhistp": None, "nomehistp": "Sem categoria", "total": 120.0}]
    assert [x["saldo"] for x in d["por_conta"]] == [800.0, 50.0]
    assert (d["total_rec_real"], d["total_dep_real"], d["resultado_real"], d["margem_real"]) == (50.0, 200.0, -150.0,
                                                                                                 -300.0)
    assert (d["total_rec_prev"], d["total_dep_prev"], d["resultado_prev"]) == (300.0, 120.0, 180.0)

    # Only expenses in the period: margin 0.
    r = call(c, "dre.listar", {"dtaini": day(led, -6), "dtafim": day(led, -4)})
    assert (r["data"]["total_rec_real"], r["data"]["total_dep_real"], r["data"]["margem_real"]) == (0.0, 200.0, 0.0)

    first, last = sql(led.tenant, "SELECT date_trunc('month', CURRENT_DATE)::date::text,"
                                  " (date_trunc('month', CURRENT_DATE) + interval '1 month - 1 day')::date::text")[0]
    r = call(c, "dre.listar")
    assert (r["data"]["dtaini"], r["data"]["dtafim"]) == (first, last)
    expect(call(c, "dre.nada"), "invalid_command", "Comando não reconhecido: dre.nada")
