"""Code registers over the wire: one lifecycle table run against every
register, then the rules that only some registers have.

All tests share one private tenant copy and one server signed in to company
1; each test touches only rows it created itself (names carry "Zqx").
"""

import datetime

import pytest

import velmar
from conftest import family_db, family_env
from velmar import call, expect

COMPANY = 1
OTHER_COMPANY = 2

reg_env = family_env(migrated=False)
db = family_db("reg_env")


@pytest.fixture
def rc(reg_env):
    return reg_env


# --------------------------------------------------------------------- lifecycle

# One row per register: its table and company column, a record to create and
# its change, the member order of "obter", and its own texts.
REGISTERS = {
    "cfop": dict(
        table="tributacao.cfop", key="id", data_key="cfop", company=None,
        new={"codop": 5949, "nome": "Zqx outra saída"}, change={"codop": 6949, "nome": "Zqx outra saida interestadual"},
        cols=["id", "codemp", "codop", "nome"], termo="zqx outra saida inter",
        texts=("%d de %d CFOP(s)", "%d CFOP(s) encontrado(s)", "ID do CFOP é obrigatório", "CFOP não encontrado",
               "CFOP obtido com sucesso", "CFOP cadastrado com sucesso", "CFOP alterado com sucesso",
               "CFOP não encontrado para alteração", "CFOP excluído com sucesso", "Erro ao listar CFOPs: ")),
    "origemprd": dict(
        table="tributacao.cst", key="id", data_key="origem", company=None,
        new={"codigo": "9", "nome": "Zqx estrangeira"}, change={"codigo": "8", "nome": "Zqx nacional"},
        cols=["id", "codigo", "nome"], termo="zqx nac",
        texts=("%d origem(ns) de produto", "%d origem(ns) encontrada(s)", "ID da origem é obrigatório",
               "Origem não encontrada", "Origem obtida com sucesso", "Origem cadastrada com sucesso",
               "Origem alterada com sucesso", "Origem não encontrada para alteração", "Origem excluída com sucesso",
               "Erro ao listar origens: ")),
    "cstipi": dict(
        table="tributacao.cstipi", key="cod", data_key="cstipi", company=None,
        new={"id": "99", "nome": "Zqx outras saídas"}, change={"id": "49", "nome": "Zqx outras entradas"},
        cols=["cod", "id", "nome"], termo="zqx outras entradas",
        texts=("%d CST(s) IPI", "%d CST(s) encontrado(s)", "cod do CST IPI é obrigatório", "CST IPI não encontrado",
               "CST IPI obtido com sucesso", "CST IPI cadastrado com sucesso", "CST IPI alterado com sucesso",
               "CST IPI não encontrado para alteração", "CST IPI excluído com sucesso", "Erro ao listar CST IPI: ")),
    "csticms": dict(
        table="tributacao.tribicms", key="id", data_key="csticms", company=None,
        new={"codtrib": "090", "nome": "Zqx outras"}, change={"codtrib": "060", "nome": "Zqx cobrado por ST"},
        cols=["id", "codtrib", "nome"], termo="zqx cobrado",
        texts=("%d CST(s) ICMS", "%d CST(s) encontrado(s)", "id do CST ICMS é obrigatório", "CST ICMS não encontrado",
               "CST ICMS obtido com sucesso", "CST ICMS cadastrado com sucesso", "CST ICMS alterado com sucesso",
               "CST ICMS não encontrado para alteração", "CST ICMS excluído com sucesso", "Erro ao listar CST ICMS: ")),
    "cstpiscofins": dict(
        table="tributacao.cstcofins", key="id", data_key="cstpiscofins", company=None,
        new={"id": "Z1", "nome": "Zqx tributável"}, change={"id": "Z1", "nome": "Zqx tributavel aliquota basica"},
        cols=["id", "nome"], termo="zqx tributavel aliq",
        texts=("%d CST(s) PIS/COFINS", "%d CST(s) encontrado(s)", "id do CST PIS/COFINS é obrigatório",
               "CST PIS/COFINS não encontrado", "CST PIS/COFINS obtido com sucesso",
               "CST PIS/COFINS cadastrado com sucesso", "CST PIS/COFINS alterado com sucesso",
               "CST PIS/COFINS não encontrado para alteração", "CST PIS/COFINS excluído com sucesso",
               "Erro ao listar CST PIS/COFINS: ")),
    "trib": dict(
        table="tributacao.trib", key="id", data_key="trib", company="codemp",
        new={"nome": "Zqx revenda", "regime": 1, "icms": 18.0}, change={"nome": "Zqx revenda ST", "regime": 3},
        cols=None, termo="zqx revenda st",
        texts=("%d tributação(ões)", "%d registro(s) encontrado(s)", "id da tributação é obrigatório",
               "Tributação não encontrada", "Tributação obtida com sucesso", "Tributação cadastrada com sucesso",
               "Tributação alterada com sucesso", "Tributação não encontrada para alteração",
               "Tributação excluída com sucesso", "Erro ao listar tributações: ")),
    "locestq": dict(
        table="estoque.locstq", key="cod", data_key="locestq", company="codemp",
        new={"nome": "Zqx depósito"}, change={"nome": "Zqx deposito fundos"},
        cols=["cod", "codemp", "nome"], termo="zqx deposito f",
        texts=("%d local(is) de estoque", "%d local(is) encontrado(s)", "cod do local de estoque é obrigatório",
               "Local de estoque não encontrado", "Local de estoque obtido com sucesso",
               "Local de estoque cadastrado com sucesso", "Local de estoque alterado com sucesso",
               "Local de estoque não encontrado para alteração", "Local de estoque excluído com sucesso",
               "Erro ao listar locais de estoque: ")),
    "tipdoc": dict(
        table="geral.tpodoc", key="cod", data_key="tipdoc", company="codemp",
        new={"nome": "Zqx nota", "mod": "55", "fiscal": True}, change={"nome": "Zqx nota consumidor", "mod": "65", "noestoque": True},
        cols=["cod", "codemp", "nome", "mod", "fiscal", "noestoque"], termo="zqx nota cons",
        texts=("%d tipo(s) de documento", "%d tipo(s) encontrado(s)", "cod do tipo de documento é obrigatório",
               "Tipo de documento não encontrado", "Tipo de documento obtido com sucesso",
               "Tipo de documento cadastrado com sucesso", "Tipo de documento alterado com sucesso",
               "Tipo de documento não encontrado para alteração", "Tipo de documento excluído com sucesso",
               "Erro ao listar tipos de documento: ")),
    "und": dict(
        table="estoque.und", key="cod", data_key="und", company=None,
        new={"nome": "ZQ", "nomedsc": "Zqx caixa", "tipn": "F"}, change={"nome": "ZQX", "nomedsc": "Zqx caixa grande", "tipn": "I"},
        cols=["cod", "nome", "nomedsc", "tipn"], termo="zqx caixa g",
        texts=("%d unidade(s)", "%d unidade(s) encontrada(s)", "cod da unidade é obrigatório", "Unidade não encontrada",
               "Unidade obtida com sucesso", "Unidade cadastrada com sucesso", "Unidade alterada com sucesso",
               "Unidade não encontrada para alteração", "Unidade excluída com sucesso", "Erro ao listar unidades: ")),
    "tpmv": dict(
        table="estoque.tpmv", key="id", data_key="tpmv", company=None,
        new={"nome": "Zqx transferência"}, change={"nome": "Zqx transferencia entre lojas"},
        cols=["id", "nome"], termo="zqx transferencia e",
        texts=("%d tipo(s) de movimentação", "%d tipo(s) encontrado(s)", "id do tipo de movimentação é obrigatório",
               "Tipo de movimentação não encontrado", "Tipo de movimentação obtido com sucesso",
               "Tipo de movimentação cadastrado com sucesso", "Tipo de movimentação alterado com sucesso",
               "Tipo de movimentação não encontrado para alteração", "Tipo de movimentação excluído com sucesso",
               "Erro ao listar tipos de movimentação: ")),
    "fabrcnt": dict(
        table="estoque.fbrcant", key="cod", data_key="fabrcnt", company=None,
        new={"nome": "Zqx Indústria"}, change={"nome": "Zqx Industria Reunida"},
        cols=["cod", "nome"], termo="zqx industria r",
        texts=("%d fabricante(s)", "%d fabricante(s) encontrado(s)", "cod do fabricante é obrigatório",
               "Fabricante não encontrado", "Fabricante obtido com sucesso", "Fabricante cadastrado com sucesso",
               "Fabricante alterado com sucesso", "Fabricante não encontrado para alteração",
               "Fabricante excluído com sucesso", "Erro ao listar fabricantes: ")),
    "lotefab": dict(
        table="estoque.lotefab", key="id", data_key="lotefab", company="idemp",
        new={"nome": "Zqx L-01", "dtafab": "2024-01-10", "dtavnc": "2025-01-10"},
        change={"nome": "Zqx L-01 revisado", "dtafab": "2024-02-29", "dtavnc": "2026-12-31"},
        cols=["id", "nome", "dtafab", "dtavnc"], termo="zqx l-01 rev",
        texts=("%d lote(s) de fabricação", "%d lote(s) encontrado(s)", "id do lote de fabricação é obrigatório",
               "Lote de fabricação não encontrado", "Lote de fabricação obtido com sucesso",
               "Lote de fabricação cadastrado com sucesso", "Lote de fabricação alterado com sucesso",
               "Lote de fabricação não encontrado para alteração", "Lote de fabricação excluído com sucesso",
               "Erro ao listar lotes de fabricação: ")),
    "sitprd": dict(
        table="industria.tb004", key="id", data_key="sitprd", company=None,
        new={"nome": "Zqx corte", "sigla": "CT", "cor": "#ff0000"}, change={"nome": "Zqx corte a laser", "sigla": "CL"},
        cols=["id", "cor", "sigla", "nome"], termo="zqx corte a l",
        texts=("%d situação(ões) de produção", "%d situação(ões) encontrada(s)", "id da situação é obrigatório",
               "Situação de produção não encontrada", "Situação obtida com sucesso",
               "Situação de produção cadastrada com sucesso", "Situação de produção alterada com sucesso",
               "Situação de produção não encontrada para alteração", "Situação de produção excluída com sucesso",
               "Erro ao listar situações de produção: ")),
    "uf": dict(
        table="geral.uf", key="id", data_key="uf", company=None,
        new={"cod": "zz", "nome": "Zqx Estado", "aliqicms": 17.5}, change={"cod": "ZY", "nome": "Zqx Estado Novo", "aliqicms": 12},
        cols=["id", "cod", "nome", "aliqicms"], termo="zqx estado n",
        texts=("%d UF(s)", "%d UF(s) encontrada(s)", "id da UF é obrigatório", "UF não encontrada",
               "UF obtida com sucesso", "UF cadastrada com sucesso", "UF alterada com sucesso",
               "UF não encontrada para alteração", "UF excluída com sucesso", "")),
    "muncp": dict(
        table="geral.muncp", key="id", data_key="muncp", company=None,
        new={"cod": 9900001, "codest": " zz ", "nome": "Zqx Vila"}, change={"cod": 9900002, "codest": "ZY", "nome": "Zqx Vila Nova"},
        cols=["id", "cod", "codest", "nome"], termo="zqx vila n",
        texts=("%d município(s)", "%d município(s) encontrado(s)", "id do município é obrigatório",
               "Município não encontrado", "Município obtido com sucesso", "Município cadastrado com sucesso",
               "Município alterado com sucesso", "Município não encontrado para alteração",
               "Município excluído com sucesso", "Erro ao listar municípios: ")),
}


def stored(values):
    """What a request's values read back as (trimmed, state codes in capitals)."""
    out = {}
    for k, v in values.items():
        if isinstance(v, str):
            v = v.strip()
            if k in ("codest",) or (k == "cod" and v.isalpha()):
                v = v.upper()
        out[k] = v
    return out


@pytest.mark.parametrize("module", list(REGISTERS))
def test_register_lifecycle(rc, db, module):
    r = REGISTERS[module]
    (listed, found, key_missing, not_found, read, created, changed, not_changed, deleted, list_failed) = r["texts"]
    key = r["key"]
    text_key = module == "cstpiscofins"

    # create
    rep = call(rc, module + ".novo", r["new"])
    expect(rep, "success", created)
    assert list(rep["data"]) == [key]
    k = rep["data"][key]
    assert (isinstance(k, str) and k == "Z1") if text_key else (isinstance(k, int) and k > 0)

    # read, with the members in their documented order
    rep = call(rc, module + ".obter", {key: k})
    expect(rep, "success", read)
    row = rep["data"][r["data_key"]]
    assert list(rep["data"]) == [r["data_key"]]
    if r["cols"]:
        assert list(row) == r["cols"]
    for name, value in stored(r["new"]).items():
        if name in row:
            assert row[name] == value, (name, row)
    if r["company"] and "codemp" in row:
        assert row["codemp"] == COMPANY

    # key missing, of another JSON type, or of no record
    expect(call(rc, module + ".obter", {}), "error", key_missing, {})
    expect(call(rc, module + ".obter", {key: 5 if text_key else str(k)}), "error", key_missing, {})
    expect(call(rc, module + ".obter", {key: "ZZZ9" if text_key else 2_000_000_000}), "error", not_found, {})

    # change: the key and "afetados" (the text-keyed register answers the key alone)
    rep = call(rc, module + ".alterar", dict(r["change"], **{key: k}))
    expect(rep, "success", changed, {key: k} if text_key else {key: k, "afetados": 1})
    row = call(rc, module + ".obter", {key: k})["data"][r["data_key"]]
    for name, value in stored(r["change"]).items():
        if name in row:
            assert row[name] == value, (name, row)

    # list: count of the company's rows (or all rows), our row among them
    rep = call(rc, module + ".listar")
    assert rep["status"] == "success", rep
    where = f" WHERE {r['company']} = {COMPANY}" if r["company"] else ""
    total = db(f"SELECT COUNT(*) FROM {r['table']}{where}")[0][0]
    items = rep["data"]["items"]
    if module == "cfop":
        assert list(rep["data"]) == ["items", "total", "pagina", "limite"]
        assert rep["message"] == listed % (len(items), total)
    else:
        assert list(rep["data"]) == ["items", "total"]
        assert rep["message"] == listed % len(items)
    assert rep["data"]["total"] == total and len(items) == total
    assert k in [i[key] for i in items]

    # an ORDER BY outside the allow-list is refused with the list prefix
    rep = call(rc, module + ".listar", {"ordem": "nome; DROP TABLE x"})
    expect(rep, "error", list_failed + 'Campo de ordenação "nome; DROP TABLE x" não é permitido', {})

    # search: letter case ignored, blank term refused
    rep = call(rc, module + ".buscar", {"termo": r["termo"].upper()})
    assert rep["status"] == "success", rep
    assert [i[key] for i in rep["data"]["items"]] == [k]
    assert rep["data"]["total"] == 1 and rep["message"] == found % 1
    expect(call(rc, module + ".buscar", {"termo": "  "}), "error", "Informe um termo para busca", {})

    # unknown action: the command as sent
    rep = call(rc, module.upper() + ".Imprimir")
    expect(rep, "invalid_command", "Comando não reconhecido: " + module.upper() + ".Imprimir", {})

    # delete, then the same key again
    rep = call(rc, module + ".excluir", {key: k})
    expect(rep, "success", deleted, {key: k})
    assert db(f"SELECT COUNT(*) FROM {r['table']} WHERE {key} = %s", (k,))[0][0] == 0
    again = call(rc, module + ".excluir", {key: k})
    # the text-keyed register has no existence check: its delete finds nothing
    expect(again, "error", "CST PIS/COFINS não encontrado para exclusão" if text_key else not_found, {})
    expect(call(rc, module + ".alterar", dict(r["change"], **{key: k})), "error", not_changed, {})


def test_capitalised_order_column_and_default_order(rc, db):
    names = ["Zqx fab C", "Zqx fab A", "Zqx fab B"]
    cods = [call(rc, "fabrcnt.novo", {"nome": n})["data"]["cod"] for n in names]
    by_name = [i["cod"] for i in call(rc, "fabrcnt.listar")["data"]["items"] if i["cod"] in cods]
    assert by_name == [cods[1], cods[2], cods[0]]  # default "nome"
    by_cod = [i["cod"] for i in call(rc, "fabrcnt.listar", {"ordem": "COD"})["data"]["items"] if i["cod"] in cods]
    assert by_cod == sorted(cods)
    # a blank "ordem" means "id", which this table does not have
    rep = call(rc, "fabrcnt.listar", {"ordem": " "})
    assert rep["status"] == "error" and rep["message"].startswith("Erro ao listar fabricantes: "), rep
    assert "id" in rep["message"]
    # a "%" term lists up to 100 rows in the search order
    rep = call(rc, "fabrcnt.buscar", {"termo": "%"})
    names_found = [i["nome"] for i in rep["data"]["items"]]
    assert len(names_found) <= 100 and names_found == sorted(names_found)
    for c in cods:
        call(rc, "fabrcnt.excluir", {"cod": c})


def test_required_field_refused_writes_nothing(rc, db):
    before = db("SELECT COUNT(*) FROM estoque.tpmv")[0][0]
    expect(call(rc, "tpmv.novo", {"nome": "   "}), "error",
           'Erro ao cadastrar tipo de movimentação: Campo "Nome do tipo de movimentação" é obrigatório', {})
    assert db("SELECT COUNT(*) FROM estoque.tpmv")[0][0] == before


# --------------------------------------------------------------------- cfop

def test_cfop_paging_company_and_code_check(rc, db):
    for n in range(30):
        db("INSERT INTO tributacao.cfop (codemp, codop, nome) VALUES (5, %s, %s)", (7000 + n, f"Zqx pag {n}"))
    total = db("SELECT COUNT(*) FROM tributacao.cfop")[0][0]
    page3 = [x[0] for x in db("SELECT id FROM tributacao.cfop ORDER BY id LIMIT 10 OFFSET 20")]
    rep = call(rc, "cfop.listar", {"pagina": 3, "limite": 10, "ordem": "id"})
    expect(rep, "success", f"10 de {total} CFOP(s)")
    assert [i["id"] for i in rep["data"]["items"]] == page3
    assert (rep["data"]["total"], rep["data"]["pagina"], rep["data"]["limite"]) == (total, 3, 10)
    assert list(rep["data"]["items"][0]) == ["id", "codemp", "codop", "nome"]

    rep = call(rc, "cfop.listar", {"pagina": 0, "limite": 5000})
    assert (rep["data"]["pagina"], rep["data"]["limite"]) == (1, 1000)
    assert len(rep["data"]["items"]) == min(total, 1000)
    rep = call(rc, "cfop.listar", {"limite": 0})
    expect(rep, "success", f"0 de {total} CFOP(s)")
    rep = call(rc, "cfop.listar", {"limite": -1})
    assert rep["status"] == "error" and rep["message"].startswith("Erro ao listar CFOPs: "), rep

    # digits find every code holding them, compared as text
    rep = call(rc, "cfop.buscar", {"termo": "701"})
    assert {i["codop"] for i in rep["data"]["items"]} >= {7010, 7011, 7012}

    # the company: the request's, else the session's; never changed afterwards
    own = call(rc, "cfop.novo", {"codop": 5101, "nome": "Zqx venda"})["data"]["id"]
    other = call(rc, "cfop.novo", {"codop": 5102, "nome": "Zqx venda 2", "codemp": 3})["data"]["id"]
    assert db("SELECT codemp FROM tributacao.cfop WHERE id = %s", (own,))[0][0] == COMPANY
    assert db("SELECT codemp FROM tributacao.cfop WHERE id = %s", (other,))[0][0] == 3
    call(rc, "cfop.alterar", {"id": other, "codop": 5103, "nome": "Zqx venda 3", "codemp": 9})
    assert db("SELECT codemp, codop FROM tributacao.cfop WHERE id = %s", (other,))[0] == (3, 5103)

    expect(call(rc, "cfop.novo", {"codop": "5102", "nome": "Zqx"}), "error", "Erro ao cadastrar CFOP: Código CFOP inválido")
    expect(call(rc, "cfop.alterar", {"id": own}), "error", "Erro ao alterar CFOP: Código CFOP inválido")


# --------------------------------------------------------------------- trib

TRIB_OBTER = ["id", "nome", "regime", "tipo", "natop", "cfopaut", "cfop", "orig", "tribicms", "tipicms", "icms",
              "subicms", "bcicms", "cstipi", "ipi", "cstpis", "pis", "cstcofins", "cofins", "iss", "cfop_f", "cfop_st",
              "tribicms_st", "tribicms_fs", "aliqcupom", "vl_fethab", "vl_iago", "aliq_icms_cte", "cfop_nome",
              "cfop_f_nome", "cfop_st_nome", "tribicms_nome", "tribicms_st_nome", "tribicms_fs_nome", "orig_nome",
              "cstipi_nome"]


def test_trib_columns_nulls_and_names(rc, db):
    db("INSERT INTO tributacao.cfop (codemp, codop, nome) VALUES (1, 5405, 'Zqx venda ST')")
    orig = db("INSERT INTO tributacao.cst (codigo, nome) VALUES ('2', 'Zqx estrangeira interna') RETURNING id")[0][0]
    db("INSERT INTO tributacao.tribicms (codtrib, nome) VALUES ('Z60', 'Zqx ICMS ST')")
    db("INSERT INTO tributacao.cstipi (id, nome) VALUES ('Z53', 'Zqx IPI não tributado')")
    full = {"nome": " Zqx completa ", "regime": 1, "natop": "Venda", "tipo": 2, "cfopaut": True, "cfop": 5405,
            "cfop_f": 0, "cfop_st": 5405, "orig": orig, "tribicms": "Z60", "tribicms_st": "", "tribicms_fs": "Z60",
            "tipicms": 3, "icms": 18.0, "subicms": 12.5, "bcicms": 100.0, "cstipi": "Z53", "ipi": 5.0, "cstpis": "01",
            "pis": 1.65, "cstcofins": "01", "cofins": 7.6, "iss": 2.0, "aliqcupom": "T18", "vl_fethab": 1.5,
            "vl_iago": 0.5, "aliq_icms_cte": 9.0}
    tid = call(rc, "trib.novo", full)["data"]["id"]
    rep = call(rc, "trib.obter", {"id": tid})
    expect(rep, "success", "Tributação obtida com sucesso")
    row = rep["data"]["trib"]
    assert list(row) == TRIB_OBTER
    expected = dict(full, id=tid, nome="Zqx completa", tipo=0, aliq_icms_cte=0, cfop_nome="Zqx venda ST",
                    cfop_f_nome="", cfop_st_nome="Zqx venda ST", tribicms_nome="Zqx ICMS ST", tribicms_st_nome="",
                    tribicms_fs_nome="Zqx ICMS ST", orig_nome="2 - Zqx estrangeira interna",
                    cstipi_nome="Zqx IPI não tributado")
    assert row == expected
    stored_row = db("SELECT codemp, tipo, cfop_f, tribicms_st, coduser, dtacd IS NOT NULL FROM tributacao.trib "
                    "WHERE id = %s", (tid,))[0]
    assert stored_row == (COMPANY, 2, None, None, rc.user_id, True)

    # zero codes and empty texts are NULL; an empty natop and origin 0 are kept
    bare = call(rc, "trib.novo", {"nome": "Zqx vazia"})["data"]["id"]
    assert db("SELECT cfop, tribicms, natop, orig, cfopaut, icms FROM tributacao.trib WHERE id = %s",
              (bare,))[0] == (None, None, "", 0, False, 0)
    row = call(rc, "trib.obter", {"id": bare})["data"]["trib"]
    assert (row["cfop"], row["tribicms"], row["cfop_nome"], row["tribicms_nome"], row["orig_nome"]) == (0, "", "", "", "")

    # "alterar" writes every column: what the request leaves out becomes its default
    rep = call(rc, "trib.alterar", {"id": tid, "nome": "Zqx completa"})
    expect(rep, "success", "Tributação alterada com sucesso", {"id": tid, "afetados": 1})
    assert db("SELECT cfopaut, icms, cfop, codemp FROM tributacao.trib WHERE id = %s", (tid,))[0] == (False, 0, None, COMPANY)

    # list and search: the session company's rules only, with the CFOP name
    foreign = db("INSERT INTO tributacao.trib (codemp, nome) VALUES (%s, 'Zqx alheia') RETURNING id", (OTHER_COMPANY,))[0][0]
    rep = call(rc, "trib.listar")
    assert foreign not in [i["id"] for i in rep["data"]["items"]]
    assert list(rep["data"]["items"][0]) == ["id", "nome", "regime", "natop", "cfop", "cfop_nome"]
    assert [i["id"] for i in call(rc, "trib.buscar", {"termo": "alheia"})["data"]["items"]] == []
    # a rule of another company: read by key alone, but never changed or deleted here
    assert call(rc, "trib.obter", {"id": foreign})["status"] == "success"
    expect(call(rc, "trib.alterar", {"id": foreign, "nome": "x"}), "error", "Tributação não encontrada para alteração", {})
    expect(call(rc, "trib.excluir", {"id": foreign}), "error", "Tributação não encontrada", {})


def test_trib_delete_refused_while_products_use_it(rc, db):
    tid = call(rc, "trib.novo", {"nome": "Zqx em uso"})["data"]["id"]
    for emp in (COMPANY, COMPANY, COMPANY, OTHER_COMPANY):
        db("INSERT INTO estoque.prdto (codemp, codtrib) VALUES (%s, %s)", (emp, tid))
    expect(call(rc, "trib.excluir", {"id": tid}), "error",
           "Não é possível excluir: 3 produto(s) usa(m) esta tributação", {})
    assert db("SELECT COUNT(*) FROM tributacao.trib WHERE id = %s", (tid,))[0][0] == 1
    # products of other companies do not count
    db("DELETE FROM estoque.prdto WHERE codtrib = %s AND codemp = %s", (tid, COMPANY))
    expect(call(rc, "trib.excluir", {"id": tid}), "success", "Tributação excluída com sucesso", {"id": tid})


# --------------------------------------------------------------------- locestq

def test_locestq_balances_and_delete_guard(rc, db):
    full = call(rc, "locestq.novo", {"nome": "Zqx loja cheia"})["data"]["cod"]
    zero = call(rc, "locestq.novo", {"nome": "Zqx loja zerada"})["data"]["cod"]
    empty = call(rc, "locestq.novo", {"nome": "Zqx loja vazia"})["data"]["cod"]
    db("INSERT INTO estoque.prdtosald (idemp, codprdto, codlocstq, stqatual) VALUES (1, 1, %s, 5), (1, 2, %s, -2), "
       "(1, 1, %s, 0)", (full, full, zero))
    foreign = db("INSERT INTO estoque.locstq (codemp, nome) VALUES (%s, 'Zqx loja alheia') RETURNING cod",
                 (OTHER_COMPANY,))[0][0]

    rep = call(rc, "locestq.listar")
    totals = {i["cod"]: i["totalestq"] for i in rep["data"]["items"]}
    assert (totals[full], totals[zero], totals[empty]) == (3, 0, 0)
    assert foreign not in totals
    assert list(rep["data"]["items"][0]) == ["cod", "nome", "totalestq"]
    rep = call(rc, "locestq.buscar", {"termo": "zqx loja"})
    assert sorted(i["cod"] for i in rep["data"]["items"]) == sorted([full, zero, empty])
    expect(call(rc, "locestq.obter", {"cod": foreign}), "error", "Local de estoque não encontrado", {})

    expect(call(rc, "locestq.excluir", {"cod": full}), "error",
           "Não é possível excluir: existem produtos com saldo neste local", {})
    db("UPDATE estoque.prdtosald SET stqatual = 0 WHERE codlocstq = %s AND stqatual > 0", (full,))
    # the negative balance alone still holds the location
    expect(call(rc, "locestq.excluir", {"cod": full}), "error",
           "Não é possível excluir: existem produtos com saldo neste local", {})
    expect(call(rc, "locestq.excluir", {"cod": zero}), "success", "Local de estoque excluído com sucesso", {"cod": zero})


# --------------------------------------------------------------------- und, tipdoc, sitprd

@pytest.mark.parametrize("sent,stored_kind", [({"tipn": "F"}, "F"), ({"tipn": "f"}, "I"), ({"tipn": "X"}, "I"),
                                              ({"tipn": " F "}, "F"), ({}, "I")])
def test_und_kind(rc, db, sent, stored_kind):
    cod = call(rc, "und.novo", dict({"nome": "ZK"}, **sent))["data"]["cod"]
    assert db("SELECT tipn, nomedsc FROM estoque.und WHERE cod = %s", (cod,))[0] == (stored_kind, "")
    call(rc, "und.excluir", {"cod": cod})


def test_tipdoc_flags_and_company(rc, db):
    cod = call(rc, "tipdoc.novo", {"nome": "Zqx recibo", "mod": "99"})["data"]["cod"]
    assert db('SELECT fiscal, noestoque, "mod", codemp FROM geral.tpodoc WHERE cod = %s', (cod,))[0] == (False, False, "99", COMPANY)
    call(rc, "tipdoc.alterar", {"cod": cod, "nome": "Zqx recibo", "mod": "99", "fiscal": True, "noestoque": True})
    call(rc, "tipdoc.alterar", {"cod": cod, "nome": "Zqx recibo", "mod": "99"})
    assert db("SELECT fiscal, noestoque FROM geral.tpodoc WHERE cod = %s", (cod,))[0] == (False, False)
    foreign = db("INSERT INTO geral.tpodoc (codemp, nome, \"mod\") VALUES (%s, 'Zqx alheio', '99') RETURNING cod",
                 (OTHER_COMPANY,))[0][0]
    # the model code is searched too, in the session's company only
    found = [i["cod"] for i in call(rc, "tipdoc.buscar", {"termo": "99"})["data"]["items"]]
    assert cod in found and foreign not in found
    expect(call(rc, "tipdoc.obter", {"cod": foreign}), "error", "Tipo de documento não encontrado", {})
    expect(call(rc, "tipdoc.novo", {"nome": "Zqx"}), "error",
           'Erro ao cadastrar tipo de documento: Campo "Modelo (mod)" é obrigatório', {})


def test_sitprd_order_and_colour(rc, db):
    a = call(rc, "sitprd.novo", {"nome": "Zqx A", "sigla": "ZB"})["data"]["id"]
    b = call(rc, "sitprd.novo", {"nome": "Zqx B", "sigla": "ZA"})["data"]["id"]
    assert db("SELECT cor FROM industria.tb004 WHERE id = %s", (a,))[0][0] == ""
    ids = [i["id"] for i in call(rc, "sitprd.listar", {"ordem": "sigla"})["data"]["items"] if i["id"] in (a, b)]
    assert ids == [b, a]
    expect(call(rc, "sitprd.listar", {"ordem": "cor"}), "error",
           'Erro ao listar situações de produção: Campo de ordenação "cor" não é permitido', {})


# --------------------------------------------------------------------- lotefab

def test_lotefab_dates(rc, db):
    rep = call(rc, "lotefab.novo", {"nome": "Zqx ruim", "dtafab": "2024-02-30", "dtavnc": "2025-01-01"})
    assert rep["status"] == "error" and rep["message"].startswith("Erro ao cadastrar lote de fabricação: "), rep
    assert len(rep["message"]) > len("Erro ao cadastrar lote de fabricação: ")
    lid = call(rc, "lotefab.novo", {"nome": "Zqx bom", "dtafab": "2024-03-01", "dtavnc": "2025-03-01"})["data"]["id"]
    assert db("SELECT idemp, dtaupd FROM estoque.lotefab WHERE id = %s", (lid,))[0] == (COMPANY, None)
    call(rc, "lotefab.alterar", {"id": lid, "nome": "Zqx bom", "dtafab": "2024-03-02", "dtavnc": "2025-03-02"})
    assert db("SELECT dtaupd FROM estoque.lotefab WHERE id = %s", (lid,))[0][0] == datetime.date.today()
    row = call(rc, "lotefab.obter", {"id": lid})["data"]["lotefab"]
    assert (row["dtafab"], row["dtavnc"]) == ("2024-03-02", "2025-03-02")


# --------------------------------------------------------------------- uf, muncp

def test_uf_constraints_in_own_words(rc, db):
    a = call(rc, "uf.novo", {"cod": " zx ", "nome": "Zqx Um"})["data"]["id"]
    assert db("SELECT cod, aliqicms FROM geral.uf WHERE id = %s", (a,))[0] == ("ZX", 0)
    expect(call(rc, "uf.novo", {"cod": "zx", "nome": "Zqx Dois"}), "error", "Sigla de UF já cadastrada: ZX", {})
    b = call(rc, "uf.novo", {"cod": "ZW", "nome": "Zqx Dois"})["data"]["id"]
    expect(call(rc, "uf.alterar", {"id": b, "cod": "zx", "nome": "Zqx Dois"}), "error", "Sigla de UF já utilizada: ZX", {})
    db("UPDATE geral.uf SET aliqicms = NULL WHERE id = %s", (b,))
    assert call(rc, "uf.obter", {"id": b})["data"]["uf"]["aliqicms"] == 0

    # a state still referenced through a foreign key
    db("CREATE TABLE IF NOT EXISTS geral.zqx_endereco (uf varchar(2) REFERENCES geral.uf (cod))")
    db("INSERT INTO geral.zqx_endereco VALUES ('ZX')")
    expect(call(rc, "uf.excluir", {"id": a}), "error", "Não é possível excluir: UF em uso por outros registros", {})
    expect(call(rc, "uf.excluir", {"id": b}), "success", "UF excluída com sucesso", {"id": b})
    expect(call(rc, "uf.excluir", {"id": b}), "error", "UF não encontrada", {})
    db("DROP TABLE geral.zqx_endereco")

    # what raises out of an action is answered bare
    expect(call(rc, "uf.novo", {"cod": "zv"}), "error", 'Campo "Nome da UF" é obrigatório', {})
    expect(call(rc, "uf.listar", {"ordem": "aliqicms"}), "error", 'Campo de ordenação "aliqicms" não é permitido', {})


def test_muncp_filter_cap_and_state_key(rc, db):
    uf = call(rc, "uf.novo", {"cod": "ZM", "nome": "Zqx Municípios"})["data"]["id"]
    db("INSERT INTO geral.muncp (cod, codest, nome) SELECT g, 'ZM', 'Zqx cidade ' || g FROM generate_series(1, 510) g")
    db("INSERT INTO geral.muncp (cod, codest, nome) VALUES (1, 'ZN', 'Zqx cidade sem estado')")
    total = db("SELECT COUNT(*) FROM geral.muncp")[0][0]

    rep = call(rc, "muncp.listar")
    assert (len(rep["data"]["items"]), rep["data"]["total"]) == (500, total)
    assert rep["message"] == "500 município(s)"
    rep = call(rc, "muncp.listar", {"codest": " zm "})
    assert (len(rep["data"]["items"]), rep["data"]["total"]) == (510, 510)
    assert {i["codest"] for i in rep["data"]["items"]} == {"ZM"}

    rep = call(rc, "muncp.buscar", {"termo": "cidade 50"})
    assert rep["data"]["total"] == len(rep["data"]["items"]) == 11  # 50 and 500 to 509
    rep = call(rc, "muncp.buscar", {"termo": "zqx cidade s"})
    assert [(i["codest"], i["iduf"]) for i in rep["data"]["items"]] == [("ZN", 0)]
    rep = call(rc, "muncp.buscar", {"termo": "cidade 1", "codest": "zm"})
    assert rep["data"]["items"][0]["iduf"] == uf and rep["data"]["total"] == 100
    assert list(rep["data"]["items"][0]) == ["id", "cod", "codest", "nome", "iduf"]

    mid = call(rc, "muncp.novo", {"nome": "Zqx sem código", "codest": "zm"})["data"]["id"]
    assert db("SELECT cod, codest FROM geral.muncp WHERE id = %s", (mid,))[0] == (0, "ZM")
    expect(call(rc, "muncp.novo", {"nome": "Zqx"}), "error",
           'Erro ao cadastrar município: Campo "UF do município" é obrigatório', {})


# --------------------------------------------------------------------- cstpiscofins

def test_cstpiscofins_text_key(rc, db):
    rep = call(rc, "cstpiscofins.novo", {"id": " Z7 ", "nome": "Zqx isento"})
    expect(rep, "success", "CST PIS/COFINS cadastrado com sucesso", {"id": "Z7"})
    expect(call(rc, "cstpiscofins.obter", {"id": "Z7"}), "success", "CST PIS/COFINS obtido com sucesso",
           {"cstpiscofins": {"id": "Z7", "nome": "Zqx isento"}})
    # a duplicate code is refused by the table's key
    rep = call(rc, "cstpiscofins.novo", {"id": "Z7", "nome": "Zqx de novo"})
    assert rep["status"] == "error" and rep["message"].startswith("Erro ao cadastrar CST PIS/COFINS: "), rep
    rep = call(rc, "cstpiscofins.listar")
    assert rep["data"]["total"] == len(rep["data"]["items"]) == db("SELECT COUNT(*) FROM tributacao.cstcofins")[0][0]
    expect(call(rc, "cstpiscofins.excluir", {"id": "NADA"}), "error", "CST PIS/COFINS não encontrado para exclusão", {})
    expect(call(rc, "cstpiscofins.excluir", {"id": "Z7"}), "success", "CST PIS/COFINS excluído com sucesso", {"id": "Z7"})
