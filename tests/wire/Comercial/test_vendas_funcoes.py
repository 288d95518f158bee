"""Sales functions of the tenant database: closing a ticket or an order, undoing
the closing, the totals and the closing of a service order."""

import datetime
from decimal import Decimal

import psycopg2
import pytest

import velmar
from conftest import family_env

fn = family_env()

EMP = 3601


def db(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


def refused(c, statement, text, *args):
    with pytest.raises(psycopg2.Error) as e:
        db(c, statement, *args)
    assert text in str(e.value), e.value


@pytest.fixture(scope="module")
def loja(fn):
    """Company 3601 with its payment-method ids, a stock location, a cash session,
    a customer, a stock-controlled product (3601) and one that is not (3602)."""
    # In the signed-in user's group, so that the cash commands may read it.
    db(fn, "INSERT INTO public.empresa (cod, nome, idcliente) VALUES"
           " (%s, 'Loja das funções', (SELECT idcliente FROM public.empresa WHERE cod = 1))", EMP)
    db(fn, "INSERT INTO vendas.parametros (idemp, idtipcnt_credito, idtipcnt_debito, idtipcnt_carteira, idtipcnt_bol,"
           " idtipcnt_pix, idlcstq) VALUES (%s, 11, 12, 13, 14, 15, 3601)", EMP)
    db(fn, "INSERT INTO estoque.prdto (cod, codemp, nome, stactrlsldo) VALUES (3601, %s, 'Controlado', true),"
           " (3602, %s, 'Livre', false)", EMP, EMP)
    db(fn, "INSERT INTO geral.clientes (cod, codemp, nome) VALUES (3601, %s, 'Cliente das funções')", EMP)
    codcx = db(fn, "INSERT INTO vendas.caixa (codemp, nome) VALUES (%s, 'Funções') RETURNING cod", EMP)[0][0]
    codctrlcx = db(fn, "INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt) VALUES (%s, %s, 'A', now())"
                       " RETURNING cod", EMP, codcx)[0][0]
    return {"codcx": codcx, "codctrlcx": codctrlcx}


def venda(fn, loja, total=100):
    cod = db(fn, "INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd, codcli, vlrtotbrt, vlrtotliq)"
                 " VALUES (%s, %s, %s, 'A', 3601, %s, %s) RETURNING cod", EMP, loja["codcx"], loja["codctrlcx"],
             total, total)[0][0]
    db(fn, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot) VALUES (%s, 3601, 2, 30, 60),"
           " (%s, 3602, 4, 10, 40)", cod, cod)
    return cod


def fechar(fn, loja, cod, desconto=0, din=0, deb=0, crd=0, cart=0, bol=0, pix=0, modo=0, emp=EMP):
    return db(fn, "SELECT vendas.f_fnlvnd(%s, 1, %s, %s, CURRENT_DATE, '', %s, %s, %s, %s, %s, %s, %s, %s)",
              emp, cod, loja["codcx"], desconto, din, deb, crd, cart, bol, pix, modo)[0][0]


def escrito(fn, cod):
    """What a closing leaves behind for one ticket."""
    return {
        "titulos": db(fn, "SELECT idtipdoc, vlr, vlrsld, status, tiplnc, idfav FROM financeiro.tb001 WHERE idvnd = %s"
                          " ORDER BY id", cod),
        "pagamentos": db(fn, "SELECT codfrmpgto, vlrtot FROM vendas.extrcxfrmpgto WHERE codvnd = %s ORDER BY cod", cod),
        "caixa": db(fn, "SELECT codctrlcx, codfrmpgto, vlrtot, stadebcrd FROM vendas.extrcaixafrmpgto"
                        " WHERE codvnd = %s ORDER BY cod", cod),
        "extrato": db(fn, "SELECT vlrtot, vlrdsc, vlrtotliq, stadebcrd FROM vendas.extrcx WHERE codvnd = %s", cod),
        "estoque": db(fn, "SELECT codprd, codlcstq, qtdent, qtdesda FROM estoque.mvprd WHERE codvnd = %s", cod),
        "venda": db(fn, "SELECT stavnd, vlrtotfch FROM vendas.vnd WHERE cod = %s", cod),
    }


def test_fechar_e_desfazer_venda(fn, loja):
    cod = venda(fn, loja)
    ids = fechar(fn, loja, cod, desconto=5, din=20, deb=10, crd=30, cart=15, bol=20)
    s = loja["codctrlcx"]
    w = escrito(fn, cod)
    assert ids == ",".join(str(i) for (i,) in db(fn, "SELECT id FROM financeiro.tb001 WHERE idvnd = %s ORDER BY id",
                                                   cod))
    assert w["titulos"] == [(11, 30, 30, "A", "C", 3601), (13, 15, 15, "A", "C", 3601), (14, 20, 20, "A", "C", 3601)]
    assert w["pagamentos"] == [(None, 20), (12, 10), (11, 30), (13, 15), (14, 20)]
    assert w["caixa"] == [(s, None, 20, "C"), (s, 12, 10, "C"), (s, 11, 30, "C"), (s, 13, 15, "C"), (s, 14, 20, "C")]
    assert w["extrato"] == [(100, 5, 95, "C")]
    assert w["estoque"] == [(3601, 3601, 0, 2)]
    assert w["venda"] == [("F", 95)]
    refused(fn, "SELECT vendas.f_fnlvnd(%s, 1, %s, 0, CURRENT_DATE, '', 0, 10, 0, 0, 0, 0, 0, 0)",
            "não está aberta", EMP, cod)
    refused(fn, "SELECT vendas.f_fnlvnd(1, 1, %s, 0, CURRENT_DATE, '', 0, 10, 0, 0, 0, 0, 0, 0)",
            "não encontrada", cod)

    # A settled title keeps the ticket closed, and the whole call changes nothing.
    outra = venda(fn, loja)
    fechar(fn, loja, outra, crd=100)
    db(fn, "UPDATE financeiro.tb001 SET status = 'F', dtabx = CURRENT_DATE WHERE idvnd = %s", outra)
    refused(fn, "SELECT vendas.desfazfin_vnd_multiplas(1, %s, ARRAY[%s, %s])", "título baixado", EMP, cod, outra)
    assert escrito(fn, cod) == w

    assert db(fn, "SELECT vendas.desfazfin_vnd_multiplas(1, %s, ARRAY[%s, 999999])", EMP, cod) == \
        [("1 venda(s) reaberta(s)",)]
    assert escrito(fn, cod) == {"titulos": [], "pagamentos": [], "caixa": [], "extrato": [], "estoque": [],
                                "venda": [("A", 0)]}
    # Another company's ticket is not reopened.
    assert db(fn, "SELECT vendas.desfazfin_vnd_multiplas(1, 1, ARRAY[%s])", outra) == [("0 venda(s) reaberta(s)",)]
    # Reopened, it closes again.
    assert fechar(fn, loja, cod, din=100) == ""
    assert escrito(fn, cod)["venda"] == [("F", 100)]


def test_fechar_pedido(fn, loja):
    """Mode 1: a title per instalment; undoing keeps the instalments."""
    cod = venda(fn, loja)
    db(fn, "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc, ndoc) VALUES"
           " (%s, 14, 60, '2026-02-10', ''), (%s, 14, 40, '2026-01-10', 'P-1')", cod, cod)
    ids = fechar(fn, loja, cod, modo=1)
    assert len(ids.split(",")) == 2
    assert db(fn, "SELECT vlr, dtavnc, prc, totprc, ndoc FROM financeiro.tb001 WHERE idvnd = %s ORDER BY prc", cod) == [
        (40, datetime.date(2026, 1, 10), 1, 2, "P-1"), (60, datetime.date(2026, 2, 10), 2, 2, str(cod))]
    assert escrito(fn, cod)["estoque"] == [] and escrito(fn, cod)["extrato"] == []
    db(fn, "SELECT vendas.desfazfin_vnd_multiplas(1, %s, ARRAY[%s])", EMP, cod)
    assert db(fn, "SELECT count(*) FROM financeiro.tb001 WHERE idvnd = %s", cod) == [(0,)]
    assert db(fn, "SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = %s", cod) == [(2,)]


def test_ordem_de_servico(fn, loja):
    os_ = db(fn, "INSERT INTO servico.os (codemp, codcli, staos, dsctotvlr) VALUES (%s, 3601, 'A', 20)"
                 " RETURNING cod", EMP)[0][0]
    db(fn, "INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot) VALUES (%s, 3601, 2, 50, 10, 90)",
       os_)
    db(fn, "INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot) VALUES (%s, 3602, 1, 30, 0, 30)",
       os_)
    db(fn, "SELECT servico.os_atualiza_total(%s)", os_)
    assert db(fn, "SELECT vlrtotbrt, vlrtotliq FROM servico.os WHERE cod = %s", os_) == [(130, 100)]
    db(fn, "UPDATE servico.os SET dsctotvlr = 500 WHERE cod = %s", os_)
    db(fn, "SELECT servico.os_atualiza_total(%s)", os_)
    assert db(fn, "SELECT vlrtotliq FROM servico.os WHERE cod = %s", os_) == [(0,)]

    db(fn, "INSERT INTO servico.extrcxfrmpgto (codos, codfrmpgto, vlrtot, dtavnc, ndoc, codextr) VALUES"
           " (%s, 11, 70, '2026-05-01', '000.1', NULL), (%s, 12, 30, '2026-05-01', '000.1', 424242)", os_, os_)
    refused(fn, "SELECT vendas.f_fnlos(1, 1, %s, %s, '2026-04-30', '')", "não encontrada", os_, loja["codctrlcx"])
    db(fn, "SELECT vendas.f_fnlos(%s, 1, %s, %s, '2026-04-30', '')", EMP, os_, loja["codctrlcx"])
    titulo = db(fn, "SELECT id, idtipdoc, vlr, dtavnc, status, idfav FROM financeiro.tb001 WHERE ndoc = '000.1'"
                    " AND idemp = %s", EMP)
    assert [t[1:] for t in titulo] == [(11, Decimal(70), datetime.date(2026, 5, 1), "A", 3601)]
    assert db(fn, "SELECT codextr FROM servico.extrcxfrmpgto WHERE codos = %s ORDER BY cod", os_) == \
        [(titulo[0][0],), (424242,)]
    assert db(fn, "SELECT staos, dtafch FROM servico.os WHERE cod = %s", os_) == \
        [("F", datetime.date(2026, 4, 30))]
    refused(fn, "SELECT vendas.f_fnlos(%s, 1, %s, %s, '2026-04-30', '')", "já está faturada", EMP, os_,
            loja["codctrlcx"])


def test_caixa_no_extrato_da_sessao(fn, loja):
    """A closed ticket shows in the session's statement and takings."""
    cod = venda(fn, loja)
    fechar(fn, loja, cod, din=60, pix=40)
    r = velmar.call(fn, "caixa.extrato", codctrlcx=loja["codctrlcx"])
    assert r["status"] == "success", r
    linha = next(m for m in r["data"]["movimentos"] if m["codvnd"] == cod)
    assert (linha["vlrtotliq"], linha["nomecli"]) == (100.0, "Cliente das funções")
    formas = {f["codfrmpgto"]: f["vlrtot"] for f in r["data"]["formaspgto"]}
    assert formas[15] >= 40 and formas[0] >= 60
