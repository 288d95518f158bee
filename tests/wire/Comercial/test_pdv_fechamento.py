"""Point of sale: closing tickets into the closing function's buckets, cancelling
them (stock of a closed ticket put back) and splitting them into two tickets."""

import threading
from decimal import Decimal as D

import pytest

import velmar
from conftest import family_env
from velmar import call, expect

fv = family_env()

CRD, DEB, CART, BOL, PIX = 11, 12, 13, 14, 15


def db(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


@pytest.fixture(scope="module")
def loja(fv):
    """Company 1 with the five payment-method ids; product 8101 stock-controlled, 8102 not."""
    db(fv, "DELETE FROM vendas.parametros WHERE idemp IN (1, 2)")
    db(fv, "INSERT INTO vendas.parametros (idemp, idtipcnt_credito, idtipcnt_debito, idtipcnt_carteira, idtipcnt_bol,"
           " idtipcnt_pix) VALUES (1, %s, %s, %s, %s, %s)", CRD, DEB, CART, BOL, PIX)
    db(fv, "INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, stactrlsldo, multemp) VALUES"
           " (8101, 1, 'Controlado', 10, true, 'N'), (8102, 1, 'Livre', 10, false, 'N')")
    return fv


def venda(c, itens=((8101, 10, 10, 0),), codemp=1):
    """An open ticket with items (product, quantity, unit price, discount); answers (ticket, item keys)."""
    r = call(c, "pdv.abrirvenda", codcx=4, codctrlcx=40, codemp=codemp)
    expect(r, "success", "Venda aberta com sucesso")
    cod = r["data"]["codvnd"]
    keys = []
    for prod, qtde, vlr, dsc in itens:
        r = call(c, "pdv.adicionaritem", codvnd=cod, codprod=prod, qtde=qtde, vlrunit=vlr, vlrdsc=dsc)
        expect(r, "success", "Item adicionado com sucesso")
        keys.append(r["data"]["coditm"])
    return cod, keys


def pagamentos_escritos(c, cod):
    return {frm: v for frm, v in db(c, "SELECT codfrmpgto, vlrtot FROM vendas.extrcxfrmpgto WHERE codvnd = %s", cod)}


# --- closing ---------------------------------------------------------------------

@pytest.mark.parametrize("pagamentos, dsc, total, esperado", [
    # card and cash with change: only the cash gives the change
    ([{"idforma": CRD, "valor": 50}, {"idforma": 99, "valor": 60}], 0, 100, {CRD: D(50), None: D(50)}),
    # the change is more than the cash: cash 0, credit kept
    ([{"idforma": CRD, "valor": 120}, {"codfrmpgto": 99, "valor": 10}], 0, 100, {CRD: D(120)}),
    # below the total passes unchanged
    ([{"codfrmpgto": 99, "valor": 80}], 0, 100, {None: D(80)}),
    # "idforma" 0 falls back to "codfrmpgto"; a set "idforma" wins
    ([{"idforma": 0, "codfrmpgto": DEB, "valor": 30}, {"idforma": PIX, "codfrmpgto": DEB, "valor": 70}], 0, 100,
     {DEB: D(30), PIX: D(70)}),
    # a discount lowers the total the change is computed against
    ([{"idforma": CART, "valor": 50}, {"idforma": 99, "valor": 50}], 10, 90, {CART: D(50), None: D(40)}),
    # a negative discount leaves the gross total
    ([{"idforma": 99, "valor": 105}], -5, 100, {None: D(100)}),
    # not an object: method 0, amount 0
    ([{"idforma": 99, "valor": 100.004}, 7], 0, 100, {None: D(100)}),
])
def test_finalizar_baldes(loja, pagamentos, dsc, total, esperado):
    cod, _ = venda(loja)
    r = call(loja, "pdv.finalizarvenda", codvnd=cod, dsctotvlr=dsc, pagamentos=pagamentos)
    expect(r, "success", f"Venda {cod} finalizada com sucesso | Total: R$ {total:.2f}")
    assert list(r["data"]) == ["codvnd", "vlrtotfch", "idsboleto", "stavnd"]
    assert (r["data"]["codvnd"], r["data"]["vlrtotfch"], r["data"]["stavnd"]) == (cod, total, "F")
    assert pagamentos_escritos(loja, cod) == esperado
    assert db(loja, "SELECT stavnd, vlrtotfch FROM vendas.vnd WHERE cod = %s", cod) == [("F", D(total))]
    # closing it again
    expect(call(loja, "pdv.finalizarvenda", codvnd=cod, pagamentos=pagamentos), "error",
           "Venda não encontrada ou já finalizada")


def test_finalizar_boleto_vencimento(loja):
    cod, _ = venda(loja)
    r = call(loja, "pdv.finalizarvenda", codvnd=cod, pagamentos=[
        {"idforma": BOL, "valor": 40, "dtavnc": "2027-01-10"}, {"idforma": BOL, "valor": 60, "dtavnc": "2027-02-10"}])
    expect(r, "success", f"Venda {cod} finalizada com sucesso | Total: R$ 100.00")
    titulos = db(loja, "SELECT id FROM financeiro.tb001 WHERE idvnd = %s", cod)
    assert r["data"]["idsboleto"] == ",".join(str(t[0]) for t in titulos) and len(titulos) == 1
    venc = "SELECT DISTINCT to_char(dtavnc, 'YYYY-MM-DD') FROM {} WHERE {} = %s"
    for tabela, chave in (("vendas.extrcxfrmpgto", "codvnd"), ("vendas.extrcaixafrmpgto", "codvnd"),
                          ("financeiro.tb001", "idvnd")):
        assert db(loja, venc.format(tabela, chave), cod) == [("2027-02-10",)]
    # without a due date the closing date stays
    cod, _ = venda(loja)
    expect(call(loja, "pdv.finalizarvenda", codvnd=cod, pagamentos=[{"idforma": BOL, "valor": 100}]), "success",
           f"Venda {cod} finalizada com sucesso | Total: R$ 100.00")
    assert db(loja, "SELECT dtavnc = CURRENT_DATE FROM financeiro.tb001 WHERE idvnd = %s", cod) == [(True,)]


def test_finalizar_metodo_zero_no_primeiro_balde_sem_id(loja):
    db(loja, "UPDATE vendas.parametros SET idtipcnt_credito = NULL WHERE idemp = 1")
    try:
        cod, _ = venda(loja)
        expect(call(loja, "pdv.finalizarvenda", codvnd=cod, pagamentos=[{"valor": 100}]), "success",
               f"Venda {cod} finalizada com sucesso | Total: R$ 100.00")
        # the credit bucket makes a title, cash would not
        assert db(loja, "SELECT idtipdoc, vlr FROM financeiro.tb001 WHERE idvnd = %s", cod) == [(None, D(100))]
    finally:
        db(loja, "UPDATE vendas.parametros SET idtipcnt_credito = %s WHERE idemp = 1", CRD)


def test_finalizar_recusas(loja):
    cod, _ = venda(loja)
    pg = [{"idforma": 99, "valor": 100}]
    for data, msg in (({"pagamentos": pg}, "Código da venda é obrigatório"),
                      ({"codvnd": cod}, "Pagamentos são obrigatórios para finalizar a venda"),
                      ({"codvnd": cod, "pagamentos": {"a": 1}}, "Pagamentos são obrigatórios para finalizar a venda"),
                      ({"codvnd": cod, "pagamentos": []}, "Informe ao menos uma forma de pagamento"),
                      ({"codvnd": cod, "pagamentos": pg, "codemp": 2}, "Parâmetros PDV não encontrados para a empresa 2"),
                      ({"codvnd": cod, "pagamentos": pg, "codemp": 99}, "Usuário não possui acesso à empresa selecionada"),
                      ({"codvnd": 99999, "pagamentos": pg}, "Venda não encontrada ou já finalizada")):
        expect(call(loja, "pdv.finalizarvenda", data), "error", msg)
    assert db(loja, "SELECT stavnd FROM vendas.vnd WHERE cod = %s", cod) == [("A",)]


# --- cancelling ------------------------------------------------------------------

def estornos(c, cod):
    return db(c, "SELECT codemp, codprd, codlcstq, codentsdaprd, coduser, iditensvnd, qtdent, qtdesda, histcmp"
                 " FROM estoque.mvprd WHERE codvnd = %s AND histcmp LIKE 'Estorno%%' ORDER BY cod", cod)


def fechada(c, itens=((8101, 2, 10, 0), (8102, 3, 10, 0))):
    cod, keys = venda(c, itens)
    expect(call(c, "pdv.finalizarvenda", codvnd=cod, pagamentos=[{"idforma": 99, "valor": 50}]), "success",
           f"Venda {cod} finalizada com sucesso | Total: R$ 50.00")
    return cod, keys


def test_cancelar(loja):
    # open: needs neither field, writes no stock rows
    cod, _ = venda(loja)
    r = call(loja, "pdv.cancelarvenda", codvnd=cod)
    expect(r, "success", f"Venda {cod} cancelada com sucesso", {"codvnd": cod, "stavnd_anterior": "A"})
    assert estornos(loja, cod) == []
    expect(call(loja, "pdv.cancelarvenda", codvnd=cod), "error", "Venda já está cancelada")

    # closed: both fields required, then one reversal row per controlled item
    cod, keys = fechada(loja)
    for data, msg in (({}, "Para cancelar venda finalizada é obrigatório informar codlcstq"),
                      ({"codlcstq": 5}, "Para cancelar venda finalizada é obrigatório informar codentsdavenda")):
        expect(call(loja, "pdv.cancelarvenda", dict(codvnd=cod, **data)), "error", msg)
    assert estornos(loja, cod) == []
    r = call(loja, "pdv.cancelarvenda", codvnd=cod, codlcstq=5, codentsdavenda=77)
    expect(r, "success", f"Venda {cod} cancelada com sucesso", {"codvnd": cod, "stavnd_anterior": "F"})
    assert list(r["data"]) == ["codvnd", "stavnd_anterior"]
    assert estornos(loja, cod) == [(1, 8101, 5, 77, loja.user_id, keys[0], D(2), D(0), f"Estorno venda #{cod}")]
    assert db(loja, "SELECT stavnd, dtadel IS NOT NULL FROM vendas.vnd WHERE cod = %s", cod) == [("C", True)]
    assert db(loja, "SELECT count(*) FROM vendas.vnditns WHERE codvnd = %s", cod) == [(0,)]


def test_cancelar_recusas(loja):
    cod, _ = venda(loja)
    db(loja, "UPDATE vendas.vnd SET stavnd = 'O' WHERE cod = %s", cod)
    alheia = db(loja, "INSERT INTO vendas.vnd (codemp, stavnd) VALUES (99, 'A') RETURNING cod")[0][0]
    for data, msg in (({}, "Código da venda é obrigatório"),
                      ({"codvnd": 99999}, "Venda não encontrada"),
                      ({"codvnd": alheia}, "Venda não encontrada"),
                      ({"codvnd": cod, "codemp": 99}, "Usuário não possui acesso à empresa selecionada"),
                      ({"codvnd": cod}, "Venda não encontrada ou já cancelada")):
        expect(call(loja, "pdv.cancelarvenda", data), "error", msg)
    assert db(loja, "SELECT stavnd FROM vendas.vnd WHERE cod IN (%s, %s) ORDER BY cod", cod, alheia) == [("O",), ("A",)]


def test_cancelar_concorrente_um_estorno(loja):
    cod, _ = fechada(loja)
    outro = velmar.sign_in(loja.server, loja.tenant)
    respostas = []
    try:
        def cancelar(c):
            respostas.append(call(c, "pdv.cancelarvenda", codvnd=cod, codlcstq=5, codentsdavenda=77, timeout=20))
        ts = [threading.Thread(target=cancelar, args=(c,)) for c in (loja, outro)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    finally:
        outro.close()
    assert sorted(r["status"] for r in respostas) == ["error", "success"]
    erro = next(r for r in respostas if r["status"] == "error")
    assert erro["message"] in ("Venda já está cancelada", "Venda não encontrada ou já cancelada")
    assert len(estornos(loja, cod)) == 1


def test_cancelar_estorno_falho_mantem_fechada(loja):
    db(loja, "ALTER TABLE estoque.mvprd ADD CONSTRAINT mvprd_sem_666 CHECK (codentsdaprd IS DISTINCT FROM 666)")
    cod, _ = fechada(loja)
    r = call(loja, "pdv.cancelarvenda", codvnd=cod, codlcstq=5, codentsdavenda=666)
    assert r["status"] == "error" and r["message"].startswith("Erro ao cancelar venda: ")
    assert r["message"] == velmar.banco_recusou("23514", "Erro ao cancelar venda: "), r
    assert db(loja, "SELECT stavnd, dtadel FROM vendas.vnd WHERE cod = %s", cod) == [("F", None)]
    assert db(loja, "SELECT count(*) FROM vendas.vnditns WHERE codvnd = %s", cod) == [(2,)]
    assert estornos(loja, cod) == []


# --- splitting -------------------------------------------------------------------

def itens_de(c, cod):
    return db(c, "SELECT cod, codprod, qtde, vlrunit, vlrdsc, vlrtotb, vlrtot FROM vendas.vnditns"
                 " WHERE codvnd = %s ORDER BY cod", cod)


def test_dividir(loja):
    cod, (a, b, c3) = venda(loja, ((8101, 3, 10, 0), (8102, 4, 10, 2), (8101, 3, 10, 1)))
    r = call(loja, "pdv.dividirvenda", codvnd=cod, itens=[
        {"coditm": a, "qtde": 5}, {"coditm": b, "qtde": 1}, {"coditm": c3, "qtde": 1},
        {"coditm": 999999, "qtde": 1}, "x", {"coditm": b, "qtde": 0}])
    assert r["status"] == "success", r
    novo = r["data"]["codvndnovo"]
    expect(r, "success", f"Venda {cod} dividida — nova venda #{novo} criada")
    assert list(r["data"]) == ["codvndorigem", "codvndnovo", "origemfinalizada", "itensmovidos"]
    assert r["data"]["codvndorigem"] == cod and r["data"]["origemfinalizada"] is False
    assert r["data"]["itensmovidos"] == [{"coditm": a, "qtde": 3}, {"coditm": b, "qtde": 1}, {"coditm": c3, "qtde": 1}]

    assert [i[1:] for i in itens_de(loja, cod)] == [
        (8102, D(3), D(10), D("1.50"), D(30), D("28.50")), (8101, D(2), D(10), D("0.67"), D(20), D("19.33"))]
    novos = itens_de(loja, novo)
    assert novos[0][0] == a and [i[1:] for i in novos] == [
        (8101, D(3), D(10), D(0), D(30), D(30)), (8102, D(1), D(10), D("0.50"), D(10), D("9.50")),
        (8101, D(1), D(10), D("0.33"), D(10), D("9.67"))]
    assert db(loja, "SELECT cod, stavnd, codcx, codctrlcx, obs, vlrtotbrt, vlrtotliq FROM vendas.vnd"
                    " WHERE cod IN (%s, %s) ORDER BY cod", cod, novo) == [
        (cod, "A", 4, 40, "", D(50), D("47.83")),
        (novo, "A", 4, 40, f"Divisão da venda #{cod}", D(50), D("49.17"))]

    # moving all that is left closes the origin
    r = call(loja, "pdv.dividirvenda", codvnd=cod, itens=[{"coditm": b, "qtde": 3}, {"coditm": c3, "qtde": 9}])
    expect(r, "success", f"Venda {cod} dividida — nova venda #{r['data']['codvndnovo']} criada")
    assert r["data"]["origemfinalizada"] is True
    assert db(loja, "SELECT stavnd, dtafch IS NOT NULL FROM vendas.vnd WHERE cod = %s", cod) == [("F", True)]


def test_dividir_recusas(loja):
    cod, (a,) = venda(loja)
    alheia = db(loja, "INSERT INTO vendas.vnd (codemp, stavnd) VALUES (99, 'A') RETURNING cod")[0][0]
    fechada_, _ = fechada(loja)
    um = [{"coditm": a, "qtde": 1}]
    antes = db(loja, "SELECT count(*) FROM vendas.vnd")
    for data, msg in (({"itens": um}, "Código da venda de origem é obrigatório"),
                      ({"codvnd": cod}, "Informe ao menos um item para dividir a venda"),
                      ({"codvnd": cod, "itens": []}, "Informe ao menos um item para dividir a venda"),
                      ({"codvnd": cod, "itens": "x"}, "Informe ao menos um item para dividir a venda"),
                      ({"codvnd": 99999, "itens": um}, "Venda de origem não encontrada"),
                      ({"codvnd": alheia, "itens": um}, "Venda de origem não encontrada"),
                      ({"codvnd": fechada_, "itens": um}, "Só é possível dividir uma venda aberta"),
                      ({"codvnd": cod, "itens": [{"coditm": 999999, "qtde": 1}, 3]}, "Nenhum item válido para dividir")):
        expect(call(loja, "pdv.dividirvenda", data), "error", msg)
    assert db(loja, "SELECT count(*) FROM vendas.vnd") == antes


def test_dividir_falha_no_meio_nada_muda(loja):
    db(loja, "CREATE FUNCTION public.falha_divisao() RETURNS trigger LANGUAGE plpgsql AS"
             " $$ BEGIN RAISE EXCEPTION 'falha injetada'; END $$")
    db(loja, "CREATE TRIGGER falha_divisao BEFORE INSERT ON vendas.vnditns FOR EACH ROW"
             " WHEN (NEW.hist = 'falhar') EXECUTE FUNCTION public.falha_divisao()")
    cod, (a,) = venda(loja, ((8101, 2, 10, 0),))
    r = call(loja, "pdv.adicionaritem", codvnd=cod, codprod=8102, qtde=4, vlrunit=10)
    b = r["data"]["coditm"]
    db(loja, "UPDATE vendas.vnditns SET hist = 'falhar' WHERE cod = %s", b)
    antes = (itens_de(loja, cod), db(loja, "SELECT count(*) FROM vendas.vnd"))
    r = call(loja, "pdv.dividirvenda", codvnd=cod, itens=[{"coditm": a, "qtde": 2}, {"coditm": b, "qtde": 1}])
    assert r["status"] == "error" and r["message"].startswith("Erro ao dividir venda: ")
    assert "falha injetada" in r["message"]
    assert (itens_de(loja, cod), db(loja, "SELECT count(*) FROM vendas.vnd")) == antes
