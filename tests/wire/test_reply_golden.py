"""Reply bytes of the list, search, report and dashboard commands, one or more
per module family, fixed as clients know them: any change to how rows reach
the wire (rows written straight from the result instead of a JSON value per
row) must leave every byte of these lines as it is.

One private tenant copy; the demo administrator is signed in to company 1.
The rows below are written by SQL with fixed codes; the titles of company 1
are moved away first so the finance dashboard sees only these. Dates that
follow the calendar are written relative to today in the fixture and as
{d+N} (today + N days) in the expected lines; the envelope's time stamp and
the dashboard's "gerado_em" are masked.
"""

import datetime
import re

import pytest

from conftest import family_env
from velmar import sql

gold_env = family_env()

CLI_A, CLI_B, PRD_A, PRD_B, LOC = 8301, 8302, 8311, 8312, 8321


@pytest.fixture(scope="module")
def gold(gold_env):
    t = gold_env.tenant
    for statement in [
        "UPDATE financeiro.tb001 SET idemp = 99 WHERE idemp = 1",
        # The demo's sales and purchase order fall on today, so the dashboards'
        # monthly trends show one month whatever the day.
        "UPDATE vendas.vnd SET dtalnc = CURRENT_DATE WHERE codemp = 1",
        "UPDATE compras.cmp SET dtaemissao = CURRENT_DATE WHERE idemp = 1",
        "INSERT INTO geral.clientes (cod, codemp, nome, nomefnt, cpf, fone, email, ativo) VALUES"
        f" ({CLI_A}, 1, 'Golden Ação Ltda', 'Golden \"A\"', '12345678909', '(11) 5555-0001', 'a@x.com.br', true),"
        f" ({CLI_B}, 1, 'Golden Beta — ç', NULL, NULL, NULL, NULL, true)",
        "INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (8321, 1, 'Depósito Golden')",
        "INSERT INTO estoque.prdto (cod, codemp, nome, multemp, staprod, vlrcustounit, vlrvnd, codbrras) VALUES"
        f" ({PRD_A}, 1, 'Golden Parafuso 3/8\"', 'T', true, 1.25, 2.5, '7891234567895'),"
        f" ({PRD_B}, 1, 'Golden Porca \\ sextavada', 'T', true, 0.1, 0.3, NULL)",
        "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, dtacad, qtdent, qtdesda, histcmp) VALUES"
        f" (1, {PRD_A}, {LOC}, DATE '2025-02-03', 10, 0, 'Entrada inicial'),"
        f" (1, {PRD_A}, {LOC}, DATE '2025-02-04', 0, 2.5, 'Saída \"parcial\"'),"
        f" (1, {PRD_B}, NULL, DATE '2025-02-05', 1000, 0, NULL)",
        "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, tipfav, idfav, dtavnc, vlr, vlrsld, prc, totprc, ndoc,"
        " histcmp) VALUES"
        f" (1, 'C', 'A', 'C', {CLI_A}, CURRENT_DATE - 3, 150.75, 150.75, 1, 2, 'NF 10/1', 'Venda \"balcão\"'),"
        f" (1, 'C', 'P', 'C', {CLI_A}, CURRENT_DATE, 99.99, 49.99, 2, 2, 'NF 10/2', NULL),"
        f" (1, 'C', 'A', 'C', {CLI_B}, CURRENT_DATE + 1, 10, 10, 1, 1, NULL, 'Amanhã'),"
        f" (1, 'D', 'A', 'F', 0, CURRENT_DATE + 5, 1234.5, 1234.5, 1, 1, 'Boleto', 'Aluguel')",
    ]:
        sql(t, statement)
    return gold_env


def raw(c, command, data):
    """The reply line exactly as it came, time stamps masked."""
    c.send({"command": command, "token": c.token, "data": data})
    line = c.recv_line(timeout=10)
    assert line is not None, command
    line = re.sub(r'"timestamp" : "[0-9: -]{19}"', '"timestamp" : "T"', line)
    return re.sub(r'"gerado_em" : "[0-9T:-]{19}"', '"gerado_em" : "G"', line)


def dated(expected):
    """{d+N} / {d-N} as today + N days, the way the rows write a date; {dmy}
    and {ym} as today in DD/MM/YYYY and YYYY-MM."""
    today = datetime.date.today()
    expected = expected.replace("{dmy}", today.strftime("%d/%m/%Y")).replace("{ym}", today.strftime("%Y-%m"))
    return re.sub(r"\{d([+-]\d+)\}",
                  lambda m: (today + datetime.timedelta(days=int(m.group(1)))).isoformat(), expected)


# (command, data, expected line)
CASES = [
    ("und.listar", {"busca": "zzz-nenhuma"},
     '{ "status" : "success", "message" : "3 unidade(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 3, "nome" : "CX", "nomedsc" : "Caixa", "tipn" : "I" }, { "cod" : 2, "nome" : "KG", "nomedsc" : "Quilograma", "tipn" : "F" }, { "cod" : 1, "nome" : "UN", "nomedsc" : "Unidade", "tipn" : "I" }], "total" : 3 } }'),
    ("cliente.buscar", {"termo": "Golden"},
     '{ "status" : "success", "message" : "2 cliente(s) encontrado(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8301, "nome" : "Golden Ação Ltda", "nomefnt" : "Golden \\"A\\"", "cpf" : "12345678909", "cgc" : null, "fone" : "(11) 5555-0001", "fone2" : null, "email" : "a@x.com.br", "endrco" : null, "numend" : 0, "bairro" : null, "cep" : null, "nomemun" : null, "uf" : null, "trvcarteira" : false, "limitepagardepois" : 0.0, "codprzpgto" : 0, "idtbprc" : 0, "consumidorfinal" : true, "stafisjrd" : null, "nome_display" : "Golden Ação Ltda (CPF: 12345678909)" }, { "cod" : 8302, "nome" : "Golden Beta — ç", "nomefnt" : "", "cpf" : null, "cgc" : null, "fone" : null, "fone2" : null, "email" : null, "endrco" : null, "numend" : 0, "bairro" : null, "cep" : null, "nomemun" : null, "uf" : null, "trvcarteira" : false, "limitepagardepois" : 0.0, "codprzpgto" : 0, "idtbprc" : 0, "consumidorfinal" : true, "stafisjrd" : null, "nome_display" : "Golden Beta — ç" }], "total" : 2 } }'),
    ("cliente.listar", {"busca": "Golden"},
     '{ "status" : "success", "message" : "2 de 2 clientes", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8301, "nome" : "Golden Ação Ltda", "nomefnt" : "Golden \\"A\\"", "cpf" : "12345678909", "cgc" : null, "fone" : "(11) 5555-0001", "fone2" : null, "email" : "a@x.com.br", "nomemun" : "", "uf" : "", "ativo" : true, "stafisjrd" : null, "trvcarteira" : false, "codprzpgto" : 0 }, { "cod" : 8302, "nome" : "Golden Beta — ç", "nomefnt" : "", "cpf" : null, "cgc" : null, "fone" : null, "fone2" : null, "email" : null, "nomemun" : "", "uf" : "", "ativo" : true, "stafisjrd" : null, "trvcarteira" : false, "codprzpgto" : 0 }], "total" : 2, "pagina" : 1, "limite" : 50 } }'),
    ("produto.buscar", {"termo": "Golden"},
     '{ "status" : "success", "message" : "2 produto(s) encontrado(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8311, "nome" : "Golden Parafuso 3/8\\"", "codbrras" : "7891234567895", "codint" : "", "vlrvnd" : 2.5, "vlrcustounit" : 1.25, "staprod" : true, "stqngtv" : "N", "trvvlrvnd" : false, "vlrmaxdesc" : 0.0, "undnome" : null, "undcod" : null, "gruponome" : null, "grupocod" : null }, { "cod" : 8312, "nome" : "Golden Porca \\\\ sextavada", "codbrras" : null, "codint" : "", "vlrvnd" : 0.3, "vlrcustounit" : 0.1, "staprod" : true, "stqngtv" : "N", "trvvlrvnd" : false, "vlrmaxdesc" : 0.0, "undnome" : null, "undcod" : null, "gruponome" : null, "grupocod" : null }], "total" : 2 } }'),
    ("produto.listar", {"busca": "Golden"},
     '{ "status" : "success", "message" : "2 de 2 produtos", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8311, "nome" : "Golden Parafuso 3/8\\"", "codbrras" : "7891234567895", "codint" : "", "tipitns" : "0", "ncm" : "", "vlrvnd" : 2.5, "vlrcustounit" : 1.25, "staprod" : true, "stqngtv" : "N", "estmin" : 0.0, "stactrlsldo" : false, "undnome" : null, "gruponome" : null, "codtrib" : null, "cst" : "", "cfop_trib" : "", "cfop_f_trib" : "", "cstipi_trib" : "", "cstpis_trib" : "", "cstcofins_trib" : "", "orig_trib" : "0", "aliqicms_trib" : 0.0, "aliqipi_trib" : 0.0, "saldo_total" : 7.5, "saldo_pendente_entrada" : 0.0, "saldo_pendente_saida" : 0.0 }, { "cod" : 8312, "nome" : "Golden Porca \\\\ sextavada", "codbrras" : null, "codint" : "", "tipitns" : "0", "ncm" : "", "vlrvnd" : 0.3, "vlrcustounit" : 0.1, "staprod" : true, "stqngtv" : "N", "estmin" : 0.0, "stactrlsldo" : false, "undnome" : null, "gruponome" : null, "codtrib" : null, "cst" : "", "cfop_trib" : "", "cfop_f_trib" : "", "cstipi_trib" : "", "cstpis_trib" : "", "cstcofins_trib" : "", "orig_trib" : "0", "aliqicms_trib" : 0.0, "aliqipi_trib" : 0.0, "saldo_total" : 1000.0, "saldo_pendente_entrada" : 0.0, "saldo_pendente_saida" : 0.0 }], "total" : 2, "pagina" : 1, "limite" : 50 } }'),
    ("estoque.mvlistar", {"busca": "golden"},
     '{ "status" : "success", "message" : "3 de 3 movimento(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 9, "codprd" : 8312, "codlcstq" : null, "codvnd" : null, "dtacad" : "2025-02-05 00:00:00", "qtdent" : 1000.0, "qtdesda" : 0.0, "histcmp" : null, "lote" : null, "codentsdaprd" : null, "coduser" : null, "prodnome" : "Golden Porca \\\\ sextavada", "codbrras" : null, "locnome" : null, "entsdanome" : "Entrada" }, { "cod" : 8, "codprd" : 8311, "codlcstq" : 8321, "codvnd" : null, "dtacad" : "2025-02-04 00:00:00", "qtdent" : 0.0, "qtdesda" : 2.5, "histcmp" : "Saída \\"parcial\\"", "lote" : null, "codentsdaprd" : null, "coduser" : null, "prodnome" : "Golden Parafuso 3/8\\"", "codbrras" : "7891234567895", "locnome" : "Depósito Golden", "entsdanome" : "Saída" }, { "cod" : 7, "codprd" : 8311, "codlcstq" : 8321, "codvnd" : null, "dtacad" : "2025-02-03 00:00:00", "qtdent" : 10.0, "qtdesda" : 0.0, "histcmp" : "Entrada inicial", "lote" : null, "codentsdaprd" : null, "coduser" : null, "prodnome" : "Golden Parafuso 3/8\\"", "codbrras" : "7891234567895", "locnome" : "Depósito Golden", "entsdanome" : "Entrada" }], "total" : 3, "pagina" : 1, "limite" : 50 } }'),
    ("estoque.saldolista", {"produtos": [PRD_A, PRD_B, 1]},
     '{ "status" : "success", "message" : "2 saldo(s) retornado(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "codprd" : 8311, "total_entrada" : 10.0, "total_saida" : 2.5, "saldo" : 7.5 }, { "codprd" : 8312, "total_entrada" : 1000.0, "total_saida" : 0.0, "saldo" : 1000.0 }], "total" : 2 } }'),
    ("estoque.dashboard_por_local", {},
     '{ "status" : "success", "message" : "Estoque por local carregado", "request_id" : "", "timestamp" : "T", "data" : { "locais" : [{ "codlocal" : 9001, "local" : "Depósito Central", "qtd_produtos" : 3, "total_itens" : 5168.0, "valor_custo" : 9500.0, "valor_venda" : 13904.0, "percentual" : 89.79 }, { "codlocal" : 9002, "local" : "Loja Matriz", "qtd_produtos" : 1, "total_itens" : 34.0, "valor_custo" : 1071.0, "valor_venda" : 1458.6, "percentual" : 10.12 }, { "codlocal" : 8321, "local" : "Depósito Golden", "qtd_produtos" : 1, "total_itens" : 7.5, "valor_custo" : 9.375, "valor_venda" : 18.75, "percentual" : 0.09 }] } }'),
    ("financeiro.contas_receber", {"dataini": "2000-01-01", "datafim": "2100-01-01"},
     '{ "status" : "success", "message" : "Contas a receber carregadas", "request_id" : "", "timestamp" : "T", "data" : { "contas_receber" : [{ "id" : 1, "status" : "A", "status_descricao" : "Aberto", "tipfav" : "C", "idfav" : 8301, "dtavnc" : "{d-3} 00:00:00", "valor_original" : 150.75, "valor_saldo" : 150.75, "parcela_atual" : 1, "total_parcelas" : 2, "ndoc" : "NF 10/1", "historico" : "Venda \\"balcão\\"", "idvnd" : null, "dias_atraso" : 3, "nome_favorecido" : "Golden Ação Ltda" }, { "id" : 2, "status" : "P", "status_descricao" : "Parcial", "tipfav" : "C", "idfav" : 8301, "dtavnc" : "{d+0} 00:00:00", "valor_original" : 99.99, "valor_saldo" : 49.99, "parcela_atual" : 2, "total_parcelas" : 2, "ndoc" : "NF 10/2", "historico" : null, "idvnd" : null, "dias_atraso" : 0, "nome_favorecido" : "Golden Ação Ltda" }, { "id" : 3, "status" : "A", "status_descricao" : "Aberto", "tipfav" : "C", "idfav" : 8302, "dtavnc" : "{d+1} 00:00:00", "valor_original" : 10.0, "valor_saldo" : 10.0, "parcela_atual" : 1, "total_parcelas" : 1, "ndoc" : null, "historico" : "Amanhã", "idvnd" : null, "dias_atraso" : 0, "nome_favorecido" : "Golden Beta — ç" }], "total_registros" : 3 } }'),
    ("financeiro.contas_pagar", {"dataini": "2000-01-01", "datafim": "2100-01-01"},
     '{ "status" : "success", "message" : "Contas a pagar carregadas", "request_id" : "", "timestamp" : "T", "data" : { "contas_pagar" : [{ "id" : 4, "status" : "A", "status_descricao" : "Aberto", "tipfav" : "F", "idfav" : 0, "dtavnc" : "{d+5} 00:00:00", "valor_original" : 1234.5, "valor_saldo" : 1234.5, "parcela_atual" : 1, "total_parcelas" : 1, "ndoc" : "Boleto", "historico" : "Aluguel", "idcmp" : null, "dias_atraso" : 0, "nome_favorecido" : "NÃO IDENTIFICADO" }], "total_registros" : 1 } }'),
    ("financeiro.titulos_vencidos", {},
     '{ "status" : "success", "message" : "Títulos vencidos carregados", "request_id" : "", "timestamp" : "T", "data" : { "titulos_vencidos" : [{ "id" : 1, "tipo" : "A RECEBER", "favorecido" : "Golden Ação Ltda", "dtavnc" : "{d-3} 00:00:00", "dias_vencido" : 3, "valor_original" : 150.75, "valor_devido" : 150.75, "ndoc" : "NF 10/1", "historico" : "Venda \\"balcão\\"" }], "total_registros" : 1 } }'),
    ("financeiro.dashboard", {},
     '{ "status" : "success", "message" : "Dashboard financeiro carregado", "request_id" : "", "timestamp" : "T", "data" : { "gerado_em" : "G", "kpis" : { "a_receber" : 210.74, "a_pagar" : 1234.5, "vencido" : 150.75, "recebimentos_30d" : 59.99, "pagamentos_30d" : 1234.5, "saldo_atual" : -1023.76, "saldo_previsto" : -2198.27 }, "resumo" : { "hoje" : { "receber" : 49.99, "pagar" : 0.0, "saldo" : 49.99 }, "proximos_7_dias" : { "receber" : 59.99, "pagar" : 1234.5, "saldo" : -1174.51 }, "proximos_30_dias" : { "receber" : 59.99, "pagar" : 1234.5, "saldo" : -1174.51 } }, "inteligencia" : [{ "tipo" : "titulos_vencidos", "severidade" : "vermelho", "titulo" : "Titulos vencidos", "quantidade" : 1, "valor" : 150.75, "destino" : "contas_receber" }, { "tipo" : "vencendo_hoje", "severidade" : "vermelho", "titulo" : "Contas vencendo hoje", "quantidade" : 1, "valor" : 49.99, "destino" : "contas_receber" }, { "tipo" : "clientes_inadimplentes", "severidade" : "laranja", "titulo" : "Clientes inadimplentes", "quantidade" : 1, "valor" : 150.75, "destino" : "inadimplencia" }, { "tipo" : "caixa_negativo", "severidade" : "laranja", "titulo" : "Caixa previsto negativo", "quantidade" : 0, "valor" : -973.77, "destino" : "fluxo_caixa" }, { "tipo" : "contas_pagar_7d", "severidade" : "amarelo", "titulo" : "Contas a pagar nos proximos 7 dias", "quantidade" : 1, "valor" : 1234.5, "destino" : "contas_pagar" }], "fluxo_caixa" : [{ "data" : "{d+0} 00:00:00", "entradas" : 49.99, "saidas" : 0.0, "saldo_acumulado" : -973.77 }, { "data" : "{d+1} 00:00:00", "entradas" : 10.0, "saidas" : 0.0, "saldo_acumulado" : -963.77 }, { "data" : "{d+2} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -963.77 }, { "data" : "{d+3} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -963.77 }, { "data" : "{d+4} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -963.77 }, { "data" : "{d+5} 00:00:00", "entradas" : 0.0, "saidas" : 1234.5, "saldo_acumulado" : -2198.27 }, { "data" : "{d+6} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+7} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+8} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+9} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+10} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+11} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+12} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+13} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+14} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+15} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+16} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+17} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+18} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+19} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+20} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+21} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+22} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+23} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+24} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+25} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+26} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+27} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+28} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }, { "data" : "{d+29} 00:00:00", "entradas" : 0.0, "saidas" : 0.0, "saldo_acumulado" : -2198.27 }], "inadimplencia" : { "taxa_pct" : 71.53364335199772, "clientes_em_atraso" : 1, "total_vencido" : 150.75, "maiores_devedores" : [{ "idfav" : 8301, "qtd_titulos" : 1, "valor_total" : 150.75, "max_dias_atraso" : 3, "nome" : "Golden Ação Ltda" }] }, "proximos_vencimentos" : [{ "janela" : "hoje", "label" : "Hoje", "quantidade" : 1, "valor" : 49.99 }, { "janela" : "amanha", "label" : "Amanha", "quantidade" : 1, "valor" : 10.0 }, { "janela" : "proximos_7d", "label" : "Proximos 7 dias", "quantidade" : 2, "valor" : 59.99 }] } }'),
    ("comercial.dashboard", {"dataini": "2000-01-01", "datafim": "2100-01-01"},
     '{ "status" : "success", "message" : "Dashboard comercial carregado", "request_id" : "", "timestamp" : "T", "data" : { "gerado_em" : "G", "periodo" : { "inicio" : "2000-01-01", "fim" : "2100-01-01" }, "kpis" : { "receita" : 433.0, "pedidos" : 3, "ordens_servico" : 0, "clientes_atendidos" : 0, "ticket_medio" : 144.33333333333334, "recebimentos" : 0.0, "comparativo" : { "periodo_anterior_ini" : "1899-12-30", "periodo_anterior_fim" : "1999-12-31", "receita_anterior" : 0.0, "pedidos_anterior" : 0, "ticket_anterior" : 0.0, "delta_receita_pct" : 100.0, "delta_pedidos_pct" : 100.0, "delta_ticket_pct" : 100.0 } }, "funil" : { "orcamentos" : 0, "pedidos" : 2, "faturados" : 1, "cancelados" : 0, "conversao_orcamento_pedido_pct" : 100.0, "conversao_pedido_faturamento_pct" : 33.33333333333333 }, "alertas" : [{ "tipo" : "pedidos_aguardando_faturamento", "severidade" : "laranja", "titulo" : "Pedidos aguardando faturamento", "quantidade" : 2, "destino" : "pedidos" }, { "tipo" : "contas_vencidas", "severidade" : "vermelho", "titulo" : "Contas vencidas", "quantidade" : 1, "destino" : "financeiro" }], "tendencias" : [{ "mes" : "{ym}", "receita" : 433.0, "pedidos" : 3 }], "ultimos_pedidos" : [] } }'),
    ("dashboard.alertas", {},
     '{ "status" : "success", "message" : "Alertas carregados", "request_id" : "", "timestamp" : "T", "data" : { "alertas" : [{ "tipo" : "pedidos_aguardando_faturamento", "severidade" : "laranja", "titulo" : "1 pedido(s) aguardando faturamento", "quantidade" : 1, "destino" : "pedidos" }, { "tipo" : "estoque_critico", "severidade" : "vermelho", "titulo" : "Estoque crítico em 3 produto(s)", "quantidade" : 3, "destino" : "estoque" }, { "tipo" : "contas_vencidas", "severidade" : "vermelho", "titulo" : "1 conta(s) vencida(s)", "quantidade" : 1, "destino" : "financeiro" }], "total" : 3 } }'),
    ("dashboard.kpis", {"dataini": "2000-01-01", "datafim": "2100-01-01"},
     '{ "status" : "success", "message" : "KPIs carregados", "request_id" : "", "timestamp" : "T", "data" : { "kpis" : { "total_vendas" : 433.0, "total_pedidos" : 3, "ticket_medio" : 144.33333333333334, "clientes_atendidos" : 0, "recebimentos" : 0.0 }, "comparativo" : { "periodo_atual_ini" : "2000-01-01", "periodo_atual_fim" : "2100-01-01", "periodo_anterior_ini" : "1899-12-30", "periodo_anterior_fim" : "1999-12-31", "total_vendas_anterior" : 0.0, "total_pedidos_anterior" : 0, "ticket_medio_anterior" : 0.0, "delta_vendas_pct" : 100.0, "delta_pedidos_pct" : 100.0, "delta_ticket_pct" : 100.0 } } }'),
    ("compras.dashboard", {"dataini": "2000-01-01", "datafim": "2100-01-01"},
     '{ "status" : "success", "message" : "Dashboard de compras carregado", "request_id" : "", "timestamp" : "T", "data" : { "gerado_em" : "G", "periodo" : "2000-01-01/2100-01-01", "kpis" : { "pedidos_abertos" : 1, "valor_aberto" : 4375.0, "pedidos_finalizados" : 0, "valor_finalizado" : 0.0, "pedidos_cancelados" : 0, "ticket_medio" : 4375.0, "fornecedores_ativos" : 1 }, "resumo" : { "total_abertos" : 1, "valor_aberto" : 4375.0, "parados_3d" : 0, "parados_30d" : 0, "entrega_vencida" : 0 }, "cotacoes" : { "abertas" : 1, "fechadas" : 0, "total" : 1 }, "inteligencia" : [{ "tipo" : "cotacoes_abertas", "severidade" : "laranja", "titulo" : "Cotacoes em aberto aguardando aprovacao", "quantidade" : 1, "valor" : 0.0, "destino" : "cotacoes" }, { "tipo" : "sem_fornecedor", "severidade" : "amarelo", "titulo" : "Pedidos abertos sem fornecedor", "quantidade" : 1, "valor" : 0.0, "destino" : "pedidos_compra" }], "tendencias" : [{ "mes" : "{ym}", "quantidade" : 1, "valor_total" : 4375.0 }], "ultimas_compras" : [{ "id" : 9001, "data" : "{dmy}", "fornecedor" : "SEM FORNECEDOR", "valor" : 4375.0, "status" : "A", "itens" : 2 }], "top_fornecedores" : [{ "idfrn" : 0, "nome" : "SEM FORNECEDOR", "qtd_compras" : 1, "valor_total" : 4375.0 }] } }'),
    ("nfecns.listar", {"tipo_filtro": 8, "data1": "2000-01-01", "data2": "2000-01-02"},
     '{ "status" : "success", "message" : "0 NF-e(s) encontrada(s)", "request_id" : "", "timestamp" : "T", "data" : { "nfes" : [], "total_registros" : 0, "vl_total" : 0.0, "offset" : 0, "limite" : 50, "lixeira" : false } }'),
]


def test_reply_lines_byte_for_byte(gold):
    failures = []
    for command, data, expected in CASES:
        got = raw(gold, command, data)
        if expected is None or got != dated(expected):
            failures.append(f"{command}\n  got:      {got}\n  expected: {expected and dated(expected)}")
    assert not failures, "\n".join(failures)
