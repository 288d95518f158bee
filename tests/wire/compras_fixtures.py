"""A purchasing module's server over its own migrated tenant copy with the
rows its tests use, and the supplier's NF-e XML they upload.

    from compras_fixtures import KEY, env, item, nfe  # noqa: F401  (fixtures)
"""

import re

import pytest

import velmar
from conftest import clone_when_free
from fiscal_docs import chave
from stock_fixtures import Env


SEED = [
    # the demo's purchasing and stock rows stay out of the way
    "DELETE FROM compras.divergencia_recebimento",
    "DELETE FROM compras.entrada_faturas",
    "DELETE FROM compras.entrada_itens",
    "DELETE FROM compras.entrada",
    "DELETE FROM compras.cmpitens",
    "DELETE FROM compras.cmp",
    "DELETE FROM estoque.produto_fornecedores",
    "DELETE FROM estoque.entsdaprd",
    "DELETE FROM estoque.mvprd",
    "DELETE FROM estoque.prdtosald",
    "DELETE FROM estoque.locstq",
    "INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES (3, 'Outro Grupo', '5', 7)",
    "INSERT INTO estoque.und (cod, nome) VALUES (901, 'UN'), (902, ' pct ')",
    "INSERT INTO estoque.prdto (cod, codemp, nome, codund, vlrcustounit, vlrvnd, trvvlrvnd, stactrlsldo, codint,"
    " multemp)"
    " VALUES (7101, 1, 'Parafuso', 901, 5, 10, false, true, 'INT-7101', 'T'),"
    " (7102, 1, 'Porca', 901, 5, 10, true, true, '', 'T'),"
    " (7103, 1, 'Arruela', 901, 0, 10, false, true, '', 'T'),"
    " (7104, 1, 'Servico', 901, 3, 6, false, false, '', 'T'),"
    " (7105, 1, 'Bucha', 901, 0, 0, false, true, '', 'T'),"
    " (7106, 1, 'Rebite', 901, 0, 0, false, true, '', 'T'),"
    " (7301, 3, 'Trava', 901, 1, 2, false, true, '', 'N')",
    "INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (1, 1, 'Depósito')",
    "INSERT INTO estoque.prdtosald (idemp, codprdto, codlocstq, stqatual) VALUES (1, 7101, 1, 10), (1, 7102, 1, -4)",
    "INSERT INTO geral.frndor (codemp, cod, nome, nomefnt, cgc) VALUES (1, 7901, 'Fornecedor Um', '', '111'),"
    " (1, 7902, 'ACME Ltda', 'Acme', '222'), (3, 7931, 'Outro', NULL, '333')",
]


@pytest.fixture
def env(pg, migrated_template, server_binary):
    t = clone_when_free(pg, migrated_template)
    srv = velmar.server_for(t, binary=server_binary)
    try:
        srv.start()
        c = velmar.sign_in(srv, t)
    except Exception:
        srv.cleanup()
        velmar.drop_tenant(pg, t)
        raise
    c.tenant = t
    e = Env(c)
    for statement in SEED:
        e.db(statement)
    yield e
    e.close()
    c.close()
    srv.cleanup()
    velmar.drop_tenant(pg, t)


def one(env, sql, args=()):
    return env.db(sql, args)[0][0]


def counts(env):
    return {t: one(env, "SELECT COUNT(*) FROM " + t) for t in (
        "compras.entrada", "compras.entrada_itens", "estoque.entsdaprd", "estoque.entsdaprditens", "estoque.mvprd",
        "financeiro.tb001", "estoque.produto_fornecedores", "compras.divergencia_recebimento", "geral.frndor")}


KEY = chave("3526011122233300018155001000001234100001234")


CNPJ = "11222333000181"


def item(n, cprod, xprod, cfop, qcom="1.0000", vun="10.00", cean="SEM GTIN", ncm="73181500", ucom="UN", extra="",
         vprod=None):
    """A <det>; its vProd is quantity times unit value in cents unless given."""
    if vprod is None:
        try:
            vprod = f"{round(float(qcom) * float(vun) + 1e-9, 2):.2f}"
        except ValueError:
            vprod = "0.00"
    return (f'<det nItem="{n}"><prod><cProd>{cprod}</cProd><cEAN>{cean}</cEAN><xProd>{xprod}</xProd>'
            f"<NCM>{ncm}</NCM><CFOP>{cfop}</CFOP><uCom>{ucom}</uCom><qCom>{qcom}</qCom><vUnCom>{vun}</vUnCom>"
            f"<vProd>{vprod}</vProd><cEANTrib>7899999999999</cEANTrib>{extra}</prod>"
            f"<imposto><ICMS><vBC>1</vBC></ICMS></imposto></det>")


def nfe(items, key=KEY, issuer=f"<CNPJ>{CNPJ}</CNPJ>", name="Fornecedor Um SA", cobr="", pag="", ref=""):
    """An nfeProc as suppliers send it; `ref` goes into <ide> before <emit>."""
    return (f'<?xml version="1.0"?><nfeProc versao="4.00"><NFe><infNFe Id="NFe{key}" versao="4.00">'
            f"<ide><cUF>35</cUF><natOp>Venda</natOp><nNF>1234</nNF><dhEmi>2026-01-15T10:20:30-03:00</dhEmi>{ref}</ide>"
            f"<emit>{issuer}<xNome>{name}</xNome><enderEmit><xLgr>Rua</xLgr></enderEmit></emit>"
            f"<dest><CNPJ>99888777000166</CNPJ><xNome>Nós</xNome></dest>"
            + "".join(items) +
            f"<total><ICMSTot><vBC>0</vBC><vProd>{vprod_total(items)}</vProd><vFrete>7.00</vFrete><vDesc>1.50</vDesc>"
            "<vNF>125.50</vNF></ICMSTot></total>"
            f"<transp><modFrete>0</modFrete></transp>{cobr}{pag}</infNFe></NFe>"
            "<protNFe><infProt><nProt>135260000000001</nProt></infProt></protNFe></nfeProc>")


def vprod_total(items):
    """The NF-e's goods total: the sum of its lines' vProd."""
    return f"{sum(float(v) for v in re.findall(r'<vProd>([0-9.]+)</vProd>', ''.join(items))):.2f}"


def pag(tpag, vpag):
    return f"<pag><detPag><tPag>{tpag}</tPag><vPag>{vpag}</vPag></detPag></pag>"
