"""Finance registers over the wire on a migrated tenant: cash and bank
accounts ("cntfin"), the four registers of the engine ("ccusto",
"planocontas", "setor", "histpad") and the payment methods of "financeiro".

All tests share one private copy of the migrated template and one server;
the session is signed in to company 1. Each test touches only rows it
created itself (names carry "Zqx" and a test-specific word).
"""

import threading

import pytest

import velmar
from conftest import family_db, family_env
from velmar import call, expect, sign_in

COMPANY = 1
OTHER_COMPANY = 2

fin_env = family_env()
db = family_db("fin_env")


@pytest.fixture
def fc(fin_env):
    return fin_env


# --------------------------------------------------------------------- the four registers

REGISTERS = {
    "ccusto": dict(
        table="financeiro.ccusto", key="cod", data_key="ccusto",
        new={"cod": 901, "codcfc": " 1.01 ", "nome": "  Zqx Lifecycle Administração "},
        change={"codcfc": "1.02", "nome": "Zqx Lifecycle Adm geral"},
        cols=["cod", "codcfc", "nome"],
        texts=("%d centro(s) de custo encontrado(s)", "Código do centro de custo é obrigatório",
               "Centro de custo não encontrado", "Centro de custo obtido com sucesso",
               "Centro de custo cadastrado com sucesso", "Centro de custo alterado com sucesso",
               "Centro de custo não encontrado para alteração", "Centro de custo excluído com sucesso",
               "Erro ao cadastrar centro de custo: ", "Erro ao alterar centro de custo: ")),
    "planocontas": dict(
        table="contabilidade.tb001", key="id", data_key="planocontas",
        new={"nome": "  Zqx Lifecycle Receitas ", "classf": " 3.1 ", "codigo": 31, "nivel": 2},
        change={"nome": "Zqx Lifecycle Receitas de vendas", "classf": "3.1", "codigo": 31},
        cols=["id", "idemp", "idparent", "codcontabil", "codigo", "classf", "nivel", "nome", "aceitalancto",
              "ativo"],
        texts=("%d conta(s) encontrada(s)", "ID da conta é obrigatório", "Conta não encontrada",
               "Conta obtida com sucesso", "Conta cadastrada com sucesso", "Conta alterada com sucesso",
               "Conta não encontrada para alteração", "Conta excluída com sucesso", "Erro ao cadastrar conta: ",
               "Erro ao alterar conta: ")),
    "setor": dict(
        table="geral.setor", key="id", data_key="setor",
        new={"nome": " Zqx Lifecycle Compras "}, change={"nome": "Zqx Lifecycle Compras e estoque"},
        cols=["id", "nome"],
        texts=("%d setor(es) encontrado(s)", "ID do setor é obrigatório", "Setor não encontrado",
               "Setor obtido com sucesso", "Setor cadastrado com sucesso", "Setor alterado com sucesso",
               "Setor não encontrado para alteração", "Setor excluído com sucesso", "Erro ao cadastrar setor: ",
               "Erro ao alterar setor: ")),
    "histpad": dict(
        table="contabilidade.histpad", key="cod", data_key="histpad",
        new={"nome": " Zqx Lifecycle Aluguel ", "tipo": " D ", "financeiro": 1},
        change={"nome": "Zqx Lifecycle Aluguel da loja", "tipo": "D"},
        cols=["cod", "nome", "tipo", "idplc_c", "nomeplc_c", "idplc_d", "nomeplc_d", "idccusto", "nomeccusto",
              "idsetor", "nomesetor", "financeiro", "compras", "estoque", "vendas"],
        texts=("%d histórico(s) padrão encontrado(s)", "Código do histórico padrão é obrigatório",
               "Histórico padrão não encontrado", "Histórico padrão obtido com sucesso",
               "Histórico padrão cadastrado com sucesso", "Histórico padrão alterado com sucesso",
               "Histórico padrão não encontrado para alteração", "Histórico padrão excluído com sucesso",
               "Erro ao cadastrar histórico padrão: ", "Erro ao alterar histórico padrão: ")),
}

NOME_OBRIGATORIO = 'Campo "Nome" é obrigatório'


@pytest.mark.parametrize("module", sorted(REGISTERS))
def test_register_lifecycle(fc, db, module):
    r = REGISTERS[module]
    key = r["key"]
    (listed, key_missing, not_found, read, created, changed, not_changed, deleted, create_prefix,
     change_prefix) = r["texts"]

    rep = call(fc, module + ".novo", r["new"])
    assert (rep["status"], rep["message"]) == ("success", created), rep
    assert list(rep["data"]) == [key]
    k = rep["data"][key]
    assert k > 0
    if module == "ccusto":
        assert k == 901

    # Listing: every row, then only those whose name holds the term (any case).
    rep = call(fc, module + ".listar")
    assert list(rep["data"]) == ["items", "total"]
    assert rep["message"] == listed % rep["data"]["total"]
    assert k in [row[key] for row in rep["data"]["items"]]
    rep = call(fc, module + ".listar", {"termo": "  zqx LIFECYCLE  "})
    expect(rep, "success", listed % 1)
    assert [row[key] for row in rep["data"]["items"]] == [k]
    rep = call(fc, module + ".listar", {"termo": "zqx nothing like this"})
    expect(rep, "success", listed % 0, {"items": [], "total": 0})

    rep = call(fc, module + ".obter", {key: k})
    expect(rep, "success", read)
    row = rep["data"][r["data_key"]]
    assert list(row) == r["cols"]
    assert row["nome"] == r["new"]["nome"].strip()
    if module == "ccusto":
        assert row["codcfc"] == "1.01"
    if module == "planocontas":
        assert (row["idemp"], row["classf"], row["nivel"], row["aceitalancto"], row["ativo"]) == (COMPANY, "3.1", 2, 0, 1)
    if module == "histpad":
        assert (row["tipo"], row["financeiro"], row["compras"], row["idplc_c"], row["nomeplc_c"]) == ("D", 1, 0, 0, "")

    rep = call(fc, module + ".alterar", {key: k, **r["change"]})
    expect(rep, "success", changed, {key: k, "afetados": 1})
    assert call(fc, module + ".obter", {key: k})["data"][r["data_key"]]["nome"] == r["change"]["nome"]

    # Blank names, missing and unknown keys.
    new_blank = dict(r["new"], nome="   ")
    expect(call(fc, module + ".novo", new_blank), "error", create_prefix + NOME_OBRIGATORIO)
    expect(call(fc, module + ".alterar", {key: k, "nome": " "}), "error", change_prefix + NOME_OBRIGATORIO)
    for action in ("obter", "alterar", "excluir"):
        expect(call(fc, f"{module}.{action}", {key: 0, "nome": "x"}), "error", key_missing)
        expect(call(fc, f"{module}.{action}", {key: "12", "nome": "x"}), "error", key_missing)
    expect(call(fc, module + ".obter", {key: 987654}), "error", not_found)
    expect(call(fc, module + ".alterar", {key: 987654, "nome": "Zqx"}), "error", not_changed)
    expect(call(fc, module + ".excluir", {key: 987654}), "error", not_found)

    expect(call(fc, module + ".excluir", {key: k}), "success", deleted, {key: k})
    expect(call(fc, module + ".obter", {key: k}), "error", not_found)
    assert db(f"SELECT COUNT(*) FROM {r['table']} WHERE {key} = %s", (k,)) == [(0,)]

    # No "buscar" in these registers.
    expect(call(fc, module + ".buscar", {"termo": "x"}), "invalid_command", "Comando não reconhecido: " + module + ".buscar")


def test_cost_centre_code_is_unique_per_company(fc, db):
    db("INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (%s, 902, 'Zqx outra empresa')", (OTHER_COMPANY,))
    # The code is checked before the name.
    expect(call(fc, "ccusto.novo", {"cod": 0, "nome": ""}), "error", "Código do centro de custo é obrigatório")
    expect(call(fc, "ccusto.novo", {"cod": 902, "nome": "Zqx Unique Vendas"}), "success",
           "Centro de custo cadastrado com sucesso", {"cod": 902})
    expect(call(fc, "ccusto.novo", {"cod": 902, "nome": "Zqx Unique Outro"}), "error",
           "Já existe um centro de custo com este código")
    assert db("SELECT codemp, nome FROM financeiro.ccusto WHERE cod = 902 ORDER BY codemp") == [
        (COMPANY, "Zqx Unique Vendas"), (OTHER_COMPANY, "Zqx outra empresa")]
    # The other company's centre is not reachable from this session.
    db("INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (%s, 903, 'Zqx so na outra')", (OTHER_COMPANY,))
    expect(call(fc, "ccusto.obter", {"cod": 903}), "error", "Centro de custo não encontrado")
    expect(call(fc, "ccusto.excluir", {"cod": 903}), "error", "Centro de custo não encontrado")
    assert 903 not in [row["cod"] for row in call(fc, "ccusto.listar")["data"]["items"]]


def test_chart_listing_by_active_flag(fc):
    ativa = call(fc, "planocontas.novo", {"nome": "Zqx Ativo conta A", "ativo": 1})["data"]["id"]
    inativa = call(fc, "planocontas.novo", {"nome": "Zqx Ativo conta B", "ativo": 0})["data"]["id"]
    for filtro, esperado in ((1, [ativa]), (0, [inativa]), (True, [ativa, inativa]), (-1, [ativa, inativa]),
                             ("1", [ativa, inativa]), (None, [ativa, inativa])):
        data = {"termo": "zqx ativo conta"}
        if filtro is not None:
            data["ativo"] = filtro
        rep = call(fc, "planocontas.listar", data)
        assert [row["id"] for row in rep["data"]["items"]] == esperado, (filtro, rep)


def test_chart_delete_refused_while_sub_accounts_exist(fc, db):
    pai = call(fc, "planocontas.novo", {"nome": "Zqx Tree pai"})["data"]["id"]
    filho = call(fc, "planocontas.novo", {"nome": "Zqx Tree filho", "idparent": pai})["data"]["id"]
    sub = "Esta conta possui sub-contas vinculadas e não pode ser excluída"
    expect(call(fc, "planocontas.excluir", {"id": pai}), "error", sub)
    # An id that only appears as a parent gets the same answer before "not found".
    db("INSERT INTO contabilidade.tb001 (idemp, idparent, nome) VALUES (%s, 876543, 'Zqx Tree orfa')", (COMPANY,))
    expect(call(fc, "planocontas.excluir", {"id": 876543}), "error", sub)
    # Children in another company do not hold this company's account.
    db("UPDATE contabilidade.tb001 SET idemp = %s WHERE id = %s", (OTHER_COMPANY, filho))
    expect(call(fc, "planocontas.excluir", {"id": pai}), "success", "Conta excluída com sucesso", {"id": pai})


def test_category_code_above_explicit_codes(fc, db):
    db("INSERT INTO contabilidade.histpad (cod, nome) SELECT g, 'Zqx Seq ' || g FROM generate_series(40, 50) g")
    db("SELECT setval('contabilidade.histpad_cod_seq', 10)")
    first = call(fc, "histpad.novo", {"nome": "Zqx Seq novo"})
    expect(first, "success", "Histórico padrão cadastrado com sucesso", {"cod": 51})
    second = call(fc, "histpad.novo", {"nome": "Zqx Seq outro"})
    assert second["data"] == {"cod": 52}


def test_concurrent_category_creations_get_distinct_codes(fin_env, db):
    srv, t = fin_env.server, fin_env.tenant
    clients = [sign_in(srv, t) for _ in range(2)]
    try:
        codes, errors = [], []

        def create(c, i):
            for n in range(4):
                rep = c.call({"command": "histpad.novo", "data": {"nome": f"Zqx Conc {i}-{n}"}})
                (codes if rep["status"] == "success" else errors).append(rep.get("data", {}).get("cod", rep))

        threads = [threading.Thread(target=create, args=(c, i)) for i, c in enumerate(clients)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert errors == []
        assert len(codes) == 8 and len(set(codes)) == 8
        assert db("SELECT COUNT(*) FROM contabilidade.histpad WHERE nome LIKE 'Zqx Conc %%'") == [(8,)]
    finally:
        for c in clients:
            c.close()


def test_category_code_counts_rows_committed_while_waiting_for_the_lock(fin_env, db):
    # Another writer holds the code lock and commits a higher code meanwhile:
    # the waiting creation must read it after the lock is granted.
    srv, t = fin_env.server, fin_env.tenant
    (top,), = db("SELECT COALESCE(MAX(cod), 0) FROM contabilidade.histpad")
    c = sign_in(srv, t)
    try:
        result = velmar.call_while_locked(
            c, t, "contabilidade.histpad.cod",
            [("INSERT INTO contabilidade.histpad (cod, nome) VALUES (%s, 'Zqx Espera outro')", (top + 100,))],
            "histpad.novo", {"nome": "Zqx Espera"})
        expect(result, "success", "Histórico padrão cadastrado com sucesso", {"cod": top + 101})
    finally:
        c.close()


def test_category_references_flags_and_names(fc, db):
    conta = call(fc, "planocontas.novo", {"nome": "Zqx Ref Caixa geral", "classf": "1.1"})["data"]["id"]
    setor = call(fc, "setor.novo", {"nome": "Zqx Ref Financeiro"})["data"]["id"]
    call(fc, "ccusto.novo", {"cod": 911, "nome": "Zqx Ref Centro"})
    # The same code in another company must not repeat the row or lend its name.
    db("INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (%s, 911, 'Zqx Ref alheio')", (OTHER_COMPANY,))
    rep = call(fc, "histpad.novo", {"nome": "Zqx Ref Categoria", "idplc_c": conta, "idplc_d": 0, "idccusto": 911,
                                    "idsetor": setor, "financeiro": 1, "compras": True, "estoque": 5,
                                    "vendas": "1"})
    cod = rep["data"]["cod"]
    assert db("SELECT idplc_c, idplc_d, idccusto, idsetor, financeiro, compras, estoque, vendas"
              " FROM contabilidade.histpad WHERE cod = %s", (cod,)) == [
        (conta, None, 911, setor, True, False, True, False)]
    row = call(fc, "histpad.obter", {"cod": cod})["data"]["histpad"]
    assert row == {"cod": cod, "nome": "Zqx Ref Categoria", "tipo": "", "idplc_c": conta,
                   "nomeplc_c": "1.1 - Zqx Ref Caixa geral", "idplc_d": 0, "nomeplc_d": "", "idccusto": 911,
                   "nomeccusto": "Zqx Ref Centro", "idsetor": setor, "nomesetor": "Zqx Ref Financeiro",
                   "financeiro": 1, "compras": 0, "estoque": 1, "vendas": 0}
    listed = call(fc, "histpad.listar", {"termo": "zqx ref categoria"})["data"]["items"]
    assert listed == [row]


def test_unknown_actions_of_the_finance_modules(fc):
    for module in ("cntfin", "ccusto", "planocontas", "setor", "histpad", "financeiro"):
        expect(call(fc, module + ".Imprimir"), "invalid_command", "Comando não reconhecido: " + module + ".Imprimir")


# --------------------------------------------------------------------- payment methods

def formas(fc, termo=None):
    rep = call(fc, "financeiro.frmpgtolistar", {} if termo is None else {"termo": termo})
    assert rep["status"] == "success", rep
    assert list(rep["data"]) == ["formas", "total"]
    assert rep["message"] == "%d forma(s) de pagamento encontrada(s)" % rep["data"]["total"]
    return rep["data"]["formas"]


def test_payment_method_save_reads_flags_as_integers(fc, db):
    cases = [
        ({"boleto": True}, (False, True, True, None)),
        ({"boleto": 1, "tpag": " 15 "}, (True, True, True, "15")),
        ({"gerafinvnd": 0, "pdv": 0, "tpag": "  "}, (False, False, False, None)),
        ({"pdv": True, "gerafinvnd": False}, (False, True, True, None)),
    ]
    for i, (flags, stored) in enumerate(cases):
        rep = call(fc, "financeiro.frmpgtosalvar", {"nome": f" Zqx Flags {i} ", "abv": " ZF ", **flags})
        expect(rep, "success", "Forma de pagamento cadastrada com sucesso")
        assert list(rep["data"]) == ["id"]
        got = db("SELECT boleto, gerafinvnd, pdv, tpag, nome, abv, tipolnc FROM financeiro.tb003 WHERE id = %s",
                 (rep["data"]["id"],))
        assert got == [stored + (f"Zqx Flags {i}", "ZF", "L")], (flags, got)


def test_payment_method_listing_and_changes(fc, db):
    ids = [call(fc, "financeiro.frmpgtosalvar", {"nome": n, "abv": a, "tipolnc": t})["data"]["id"]
           for n, a, t in (("Zqx Lista Pix", "PIX", "D"), ("Zqx Lista Cartão", "ZQCRT", ""))]
    db("INSERT INTO financeiro.tb003 (nome, abv, pdv, boleto, gerafinvnd) VALUES ('Zqx Lista Nulos', NULL, NULL,"
       " NULL, NULL)")
    rows = formas(fc, "  zQx lista ")
    assert [r["nome"] for r in rows] == ["Zqx Lista Cartão", "Zqx Lista Nulos", "Zqx Lista Pix"]
    assert list(rows[0]) == ["id", "nome", "abv", "boleto", "gerafinvnd", "tipolnc", "pdv", "tpag"]
    assert rows[1] | {"id": 0} == {"id": 0, "nome": "Zqx Lista Nulos", "abv": "", "boleto": 0, "gerafinvnd": 0,
                                   "tipolnc": "L", "pdv": 1, "tpag": ""}
    assert rows[2]["tipolnc"] == "D"
    # The short code is searched too, in any case.
    assert [r["id"] for r in formas(fc, "zqcrt")] == [ids[1]]
    assert len(formas(fc)) >= 3

    rep = call(fc, "financeiro.frmpgtosalvar", {"id": ids[0], "nome": "Zqx Lista Pix QR", "abv": "PIX"})
    expect(rep, "success", "Forma de pagamento alterada com sucesso", {"id": ids[0], "afetados": 1})
    before = db("SELECT COUNT(*) FROM financeiro.tb003")
    expect(call(fc, "financeiro.frmpgtosalvar", {"id": 987654, "nome": "Zqx", "abv": "Z"}), "error",
           "Forma de pagamento não encontrada")
    assert db("SELECT COUNT(*) FROM financeiro.tb003") == before

    expect(call(fc, "financeiro.frmpgtosalvar", {"nome": " ", "abv": ""}), "error", "Nome é obrigatório")
    expect(call(fc, "financeiro.frmpgtosalvar", {"nome": "Zqx", "abv": "  "}), "error", "Sigla (abv) é obrigatória")

    expect(call(fc, "financeiro.frmpgtoexcluir", {"id": 0}), "error", "ID é obrigatório")
    expect(call(fc, "financeiro.frmpgtoexcluir", {"id": 987654}), "error", "Forma de pagamento não encontrada")
    expect(call(fc, "financeiro.frmpgtoexcluir", {"id": ids[1]}), "success", "Forma de pagamento excluída com sucesso",
           {"id": ids[1]})
    assert db("SELECT COUNT(*) FROM financeiro.tb003 WHERE id = %s", (ids[1],)) == [(0,)]


def test_payment_methods_ignore_the_report_dates(fc):
    # The default year and month are added to every request of the module;
    # members of the wrong type are replaced, never a failure here.
    rep = call(fc, "financeiro.frmpgtosalvar", {"nome": "Zqx Datas", "abv": "ZD", "ano": "2020", "mes": 0})
    expect(rep, "success", "Forma de pagamento cadastrada com sucesso")


# --------------------------------------------------------------------- cash and bank accounts

DEFAULTS = ("CAIXA", True, False, "CNAB_MANUAL", "HOMOLOGACAO", "DM", "R$", "N", "1", "0", "0", "240", None, 0,
            False, 0)
DEFAULT_COLUMNS = ("tipo_conta, ativo, boleto_habilitado, cobranca_modalidade, cobranca_ambiente, cobespdoc,"
                   " cobespmoeda, cobaceite, cobmodjuros, cobcodprotsto, cobdiasprotsto, coblayoutremss,"
                   " cobidtipdocperso, ultnumremessa, cmpemp, cobbanco")

OBTER_COLS = ["id", "idemp", "nome", "sld", "tipo_conta", "ativo", "banco_codigo", "cobbanco", "cobag", "cobagdig",
              "cobcnt", "cobcntdig", "cmpemp", "boleto_habilitado", "cobranca_modalidade", "cobranca_ambiente",
              "cobespdoc", "cobespmoeda", "cobaceite", "cobcarteira", "cobcarteiravariacao", "cobcodcedente",
              "cobconvenio", "cobnossnum", "coblocalpgto", "cobinst", "cobmodjuros", "cobpercjuros", "cobmulta",
              "cobcodprotsto", "cobdiasprotsto", "coblayoutremss", "cobcarteiraremss", "cobcarteiravariacaoemss",
              "cobnomearqremss", "cobnomearqretorno", "cobdirarqremss", "coddirarqretorno", "cobidtipdocperso",
              "ultnumremessa", "nometipdoc"]
LIST_COLS = ["id", "idemp", "nome", "sld", "tipo_conta", "ativo", "banco_codigo", "cobbanco", "cobag", "cobagdig",
             "cobcnt", "cobcntdig", "cobcarteira", "cobcodcedente", "cobconvenio", "boleto_habilitado",
             "cobranca_modalidade", "cobranca_ambiente"]


def test_account_created_with_only_a_name_stores_the_defaults(fc, db):
    rep = call(fc, "cntfin.novo", {"nome": "  Zqx Defaults Caixa  "})
    expect(rep, "success", "Caixa cadastrado com sucesso")
    assert list(rep["data"]) == ["id"]
    got = db(f"SELECT nome, idemp, {DEFAULT_COLUMNS} FROM financeiro.tb002 WHERE id = %s", (rep["data"]["id"],))
    assert got == [("Zqx Defaults Caixa", COMPANY) + DEFAULTS]

    rep = call(fc, "cntfin.novo", {"nome": "Zqx Defaults Banco", "tipo_conta": "banco",
                                   "cobranca_ambiente": "producao", "cobag": " 0123 "})
    assert db("SELECT tipo_conta, cobranca_ambiente, cobag FROM financeiro.tb002 WHERE id = %s",
              (rep["data"]["id"],)) == [("BANCO", "PRODUCAO", " 0123 ")]
    expect(call(fc, "cntfin.novo", {"nome": "   "}), "error", "Erro ao cadastrar caixa: " + NOME_OBRIGATORIO)


def test_account_listing_and_reading(fc, db):
    forma = call(fc, "financeiro.frmpgtosalvar", {"nome": "Zqx Conta Boleto", "abv": "BOL", "boleto": 1})["data"]["id"]
    ativa = call(fc, "cntfin.novo", {"nome": "Zqx Conta B ativa", "cobidtipdocperso": forma})["data"]["id"]
    inativa = call(fc, "cntfin.novo", {"nome": "Zqx Conta A inativa", "ativo": False})["data"]["id"]
    # A row written by other tools, with the optional columns left NULL.
    nula = db("INSERT INTO financeiro.tb002 (idemp, nome) VALUES (%s, 'Zqx Conta C nula') RETURNING id",
              (COMPANY,))[0][0]
    db("INSERT INTO financeiro.tb002 (idemp, nome) VALUES (%s, 'Zqx Conta D alheia')", (OTHER_COMPANY,))

    rep = call(fc, "cntfin.listar", {"termo": "zqx conta"})
    expect(rep, "success", "2 caixa(s) encontrado(s)")
    assert list(rep["data"]) == ["items", "total"]
    assert [r["id"] for r in rep["data"]["items"]] == [ativa, nula]
    assert list(rep["data"]["items"][0]) == LIST_COLS
    rep = call(fc, "cntfin.listar", {"termo": "ZQX CONTA", "incluir_inativas": True})
    assert [r["id"] for r in rep["data"]["items"]] == [inativa, ativa, nula]
    assert ativa in [r["id"] for r in call(fc, "cntfin.listar")["data"]["items"]]

    rep = call(fc, "cntfin.obter", {"id": ativa})
    expect(rep, "success", "Caixa obtido com sucesso")
    row = rep["data"]["cntfin"]
    assert list(row) == OBTER_COLS
    assert (row["cobidtipdocperso"], row["nometipdoc"], row["sld"]) == (forma, "Zqx Conta Boleto", 0)
    row = call(fc, "cntfin.obter", {"id": nula})["data"]["cntfin"]
    assert {k: row[k] for k in ("cmpemp", "cobaceite", "coblayoutremss", "cobespdoc", "cobespmoeda", "cobbanco",
                                "ultnumremessa", "nometipdoc", "cobagdig")} == {
        "cmpemp": False, "cobaceite": "N", "coblayoutremss": "240", "cobespdoc": "", "cobespmoeda": "",
        "cobbanco": 0, "ultnumremessa": 0, "nometipdoc": "", "cobagdig": ""}


def test_account_edit_keeps_the_remittance_counter(fc, db):
    conta = call(fc, "cntfin.novo", {"nome": "Zqx Remessa", "ultnumremessa": 7, "cobespdoc": "DS",
                                     "boleto_habilitado": True})["data"]["id"]
    rep = call(fc, "cntfin.alterar", {"id": conta, "nome": "Zqx Remessa banco"})
    expect(rep, "success", "Caixa alterado com sucesso", {"afetados": 1})
    assert db("SELECT nome, ultnumremessa, cobespdoc, boleto_habilitado FROM financeiro.tb002 WHERE id = %s",
              (conta,)) == [("Zqx Remessa banco", 7, "DM", False)]
    call(fc, "cntfin.alterar", {"id": conta, "nome": "Zqx Remessa banco", "ultnumremessa": 9})
    assert db("SELECT ultnumremessa FROM financeiro.tb002 WHERE id = %s", (conta,)) == [(9,)]
    expect(call(fc, "cntfin.alterar", {"id": conta, "nome": ""}), "error",
           "Erro ao alterar caixa: " + NOME_OBRIGATORIO)
    expect(call(fc, "cntfin.alterar", {"nome": "x"}), "error", "ID do caixa é obrigatório")


def test_account_delete(fc, db):
    conta = call(fc, "cntfin.novo", {"nome": "Zqx Excluir"})["data"]["id"]
    entry = db("INSERT INTO financeiro.tb004 (idemp, idcnt, status, vlr) VALUES (%s, %s, 'L', 10) RETURNING id",
               (COMPANY, conta))[0][0]
    expect(call(fc, "cntfin.excluir", {"id": conta}), "error",
           "A conta possui movimentações e não pode ser excluída. Marque-a como inativa.")
    db("DELETE FROM financeiro.tb004 WHERE id = %s", (entry,))
    expect(call(fc, "cntfin.excluir", {"id": conta}), "success", "Caixa excluído com sucesso", {"id": conta})
    expect(call(fc, "cntfin.excluir", {"id": conta}), "error", "Caixa não encontrado")
    expect(call(fc, "cntfin.excluir", {"id": 0}), "error", "ID do caixa é obrigatório")


def test_account_of_another_company_is_not_found(fc, db):
    alheia = db("INSERT INTO financeiro.tb002 (idemp, nome, ultnumremessa) VALUES (%s, 'Zqx Alheia', 3)"
                " RETURNING id", (OTHER_COMPANY,))[0][0]
    expect(call(fc, "cntfin.obter", {"id": alheia}), "error", "Caixa não encontrado")
    expect(call(fc, "cntfin.excluir", {"id": alheia}), "error", "Caixa não encontrado")
    expect(call(fc, "cntfin.alterar", {"id": alheia, "nome": "Zqx tomada"}), "error",
           "Caixa não encontrado para alteração")
    assert db("SELECT idemp, nome, ultnumremessa FROM financeiro.tb002 WHERE id = %s", (alheia,)) == [
        (OTHER_COMPANY, "Zqx Alheia", 3)]
