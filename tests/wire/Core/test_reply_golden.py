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

import velmar
from conftest import family_env
from velmar import sql

gold_env = family_env()

CLI_A, CLI_B, PRD_A, PRD_B, LOC = 8301, 8302, 8311, 8312, 8321
CLI_PORTAL, CPF_PORTAL = 8303, "52998224725"
NFE_CHAVE = "35260144555666000177550010000099991000099990"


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
        # Purchasing: the demo order, receipt, quotation and incoming NF-e at
        # fixed times, and two manifestations of that NF-e.
        "UPDATE compras.cmp SET dtacd = '2025-03-01 10:00:00', dtaemissao = '2025-02-26', dtaentrada = '2025-03-01'"
        " WHERE id = 9001",
        "UPDATE compras.entrada SET dtacd = '2025-03-01 10:30:00', dtaentrada = '2025-03-01' WHERE id = 9001",
        "UPDATE compras.entrada_faturas SET dtavnc = '2025-03-31' WHERE identrada = 9001",
        "UPDATE compras.cotcao SET dtacd = '2025-03-02 08:00:00' WHERE id = 9001",
        "UPDATE compras.cotcaoofertas SET dtaent = '2025-03-10' WHERE idcotcao = 9001",
        "UPDATE nfe.distribuicao_documentos SET data_inclusao = '2026-01-22 07:00:00' WHERE idemp = 1",
        "INSERT INTO nfe.manifestacoes_enviadas (idemp, chave, tipo_manifestacao, status_retorno, motivo, protocolo,"
        " dh_registro, data_envio) VALUES"
        f" (1, '{NFE_CHAVE}', '210210', 135, 'Evento registrado \"ok\"', '135260000000001',"
        " '2026-01-22 08:00:00', '2026-01-22 08:00:01'),"
        f" (1, '{NFE_CHAVE}', '210200', 573, 'Duplicidade — ç', NULL, NULL, '2026-01-22 07:30:00')",
        # Service orders: a workflow model with its stages and one order.
        "INSERT INTO workflow.modelo (id, codemp, nome, descricao, status, metadata, dtacad) VALUES"
        " (8401, 1, 'Golden \"reparo\"', 'Recepção e entrega', 'publicado', '{\"aplicacao\": \"os\"}',"
        " '2025-03-01 09:00:00')",
        "INSERT INTO workflow.etapa (id, idmodelo, ordem, nome, sigla, cor, status_os) VALUES"
        " (8411, 8401, 1, 'Recepção', 'REC', '#3B82F6', 'A'), (8412, 8401, 2, 'Entrega', NULL, '#10B981', 'C')",
        "INSERT INTO workflow.transicao (id, idetapa_origem, idetapa_destino, label, ordem) VALUES"
        " (8451, 8411, 8412, 'Pronto \\ entregar', 1), (8452, 8411, NULL, 'Cancelar', 2)",
        "INSERT INTO servico.os (cod, codemp, codcli, staos, dtalnc, hrslnc, dtaentrg, obs, coduser, dsctotvlr, eqp_dsc,"
        " eqp_marca, eqp_modelo, eqp_serieplc, eqp_defeito, garantiadias, prioridade, idwf_modelo) VALUES"
        f" (8461, 1, {CLI_A}, 'A', '2025-03-03', '2025-03-03 09:10:00', '2025-03-05', 'Betoneira \"obra\"', 1, 0,"
        " 'Betoneira 400 L', 'Menegotti', 'MB-400', 'GOLD-0400', 'Motor não parte', 90, 'normal', 8401)",
        # The demo cash session, its lines and the fiscal documents at fixed times.
        "UPDATE vendas.ctrlcx SET dtabrt = '2025-03-06 08:00:00' WHERE cod = 1",
        "UPDATE vendas.extrcx SET dtalnc = '2025-03-06', hrslnc = TIMESTAMP '2025-03-06' + CAST(hrslnc AS time)"
        " WHERE codctrlcx = 1",
        "UPDATE fiscal.documento SET criado_em = '2026-01-22 07:00:00', atualizado_em = '2026-01-22 07:00:00'"
        " WHERE empresa = 1",
        "UPDATE vendas.vnd SET dtalnc = '2025-03-06', hrslnc = '2025-03-06 10:00:00' WHERE cod IN (9001, 9002)",
        "UPDATE vendas.vnd SET dtalnc = '2025-03-07', dtaentrg = '2025-03-10' WHERE cod = 990101",
        "UPDATE estoque.entsdaprd SET dtacad = DATE '2025-03-01' + cod - 9001, hrscad = '1899-12-30 10:10:19'"
        " WHERE cod IN (9001, 9002)",
        "UPDATE estoque.inventario SET dtacad = '2025-03-02', dtaaber = '2025-03-02' WHERE cod = 9001",
        # Cash book: two entries of company 1 at fixed dates.
        "INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, dtacd, dtalnc, vlr, histcmp, ndoc, obs)"
        " SELECT 1, 1, v.tiplnc, 'C', (SELECT MIN(id) FROM financeiro.tb002 WHERE idemp = 1),"
        " TIMESTAMP '2025-03-04 11:00:00', v.dtalnc::date, v.vlr, v.hist, v.ndoc, ''"
        " FROM (VALUES ('C', '2025-03-04', 130.00, 'Vendas do \"PDV\"', 'GOLD-L-1'),"
        " ('D', '2025-03-05', 250.5, 'Conta de energia', 'GOLD-L-2')) AS v (tiplnc, dtalnc, vlr, hist, ndoc)",
        # Portal, services, workflow, fiscal: a workflow instance of the order,
        # with its events, attachments, answers and approvals.
        "INSERT INTO workflow.instancia (id, entidade_tipo, entidade_id, idmodelo, versao_modelo, idetapa_atual,"
        " status, coduser, dtacriacao) VALUES (8471, 'os', 8461, 8401, 1, 8411, 'ativo', 1, '2025-03-03 09:15:00')",
        "UPDATE servico.os SET idwf_instancia = 8471 WHERE cod = 8461",
        "INSERT INTO workflow.evento (idinstancia, dtaevento, coduser, nome_user, tipo, titulo, descricao, dados)"
        " VALUES (8471, '2025-03-03 09:20:00', 1, 'Administrador', 'comentario', 'Cliente \"ligou\"',"
        " 'Aguardando peça — ç', '{\"a\": 1.5}'),"
        " (8471, '2025-03-03 09:25:00', NULL, NULL, 'sistema', 'Início', NULL, NULL)",
        "INSERT INTO workflow.anexo (idinstancia, idetapa, nome, tipo, tamanho, coduser, iditem, mime, url, meta,"
        " dtaanexo, legenda) VALUES"
        " (8471, 8411, 'foto \"1\".jpg', 'foto', 2048, 1, NULL, 'image/jpeg', NULL, '{\"w\": 640}',"
        " '2025-03-03 09:30:00', 'Recepção — frente'),"
        " (8471, NULL, 'laudo.pdf', 'documento', NULL, NULL, 8499, NULL, 'https://x/l\\1', NULL,"
        " '2025-03-03 09:35:00', NULL)",
        "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto, valor_numero, valor_data, valor_bool,"
        " valor_opcao, valor_json, dtaresposta, coduser_resp) VALUES"
        " (8471, 8499, 'Sim \"ok\" — ç', 12.5, '2025-03-03 00:00:00', true, NULL, '[1, \"b\"]',"
        " '2025-03-03 09:40:00', 1),"
        " (8471, 8498, NULL, NULL, NULL, NULL, 'Opção B', NULL, NULL, NULL)",
        "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, idetapa, status, coduser_solic, dtasolicitacao,"
        " dtasolicit, perfil_alvo, obs) VALUES"
        " (8471, 8451, 8411, 'pendente', 1, '2025-03-03 09:50:00', '2025-03-03 09:50:00', 'gerente',"
        " 'Pedir \"gerente\"')",
        # The portal's customer in company 2, with its orders, service order,
        # titles and fiscal documents.
        f"INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc, cpf, idtbprc, ativo) VALUES"
        f" ({CLI_PORTAL}, 2, 'Cliente \"Portal\" — Açaí', 'F', '', '529.982.247-25', 8491, true)",
        "INSERT INTO estoque.prdto (cod, codemp, nome, multemp, staprod, vlrvnd, codbrras, codund) VALUES"
        " (8313, 2, 'Portal Açúcar \"refinado\"', 'F', true, 4.75, NULL, 1),"
        " (8314, 2, 'Portal Café \\ moído', 'F', true, 12.5, '7890000000017', NULL)",
        "INSERT INTO estoque.prdprc (codemp, codprd, codtbprc, vlrprc) VALUES (2, 8314, 8491, 11.9)",
        "INSERT INTO estoque.mvprd (codemp, codprd, qtdent, qtdesda) VALUES (2, 8313, 5.5, 0), (2, 8313, 0, 1.25)",
        "INSERT INTO vendas.vnd (cod, codemp, codcli, dtalnc, dtaentrg, vlrtotliq, stavnd) VALUES"
        f" (8481, 2, {CLI_PORTAL}, CURRENT_DATE, '2025-05-02', 35.7, 'A'),"
        f" (8482, 2, {CLI_PORTAL}, '2025-01-15', NULL, NULL, NULL),"
        f" (8483, 2, {CLI_PORTAL}, '2025-01-16', NULL, 9, 'L')",
        "INSERT INTO vendas.vnditns (codvnd, codprod) VALUES (8481, 8314), (8481, 8314)",
        "INSERT INTO servico.os (cod, codemp, codcli, staos, dtalnc, dtaentrg, eqp_dsc, eqp_marca, eqp_modelo,"
        " eqp_serieplc, eqp_defeito, laudotec, prioridade, vlrtotliq) VALUES"
        f" (8463, 2, {CLI_PORTAL}, 'A', '2025-04-01', NULL, 'Furadeira \"HD\"', NULL, 'F-500', 'SER\\9',"
        " 'Não liga', 'Troca de escova — ok', 'alta', 150.5)",
        "INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrtot, hist) VALUES"
        " (8463, 8313, 2, 3.25, 6.5, NULL), (8463, NULL, 1.5, NULL, 4.5, 'Peça avulsa \"X\"')",
        "INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrtot, hist) VALUES"
        " (8463, NULL, 1, 120, 120, 'Mão de obra')",
        "INSERT INTO vendas.vndmsn (id, idemp, nome) VALUES (8495, 2, 'Em análise')",
        "INSERT INTO servico.tbupdmsn (idemp, idos, idmsn, dtacd, obs) VALUES"
        " (2, 8463, 8495, '2025-04-02 10:30:00', 'Orçamento \"aprovado\"'),"
        " (2, 8463, NULL, '2025-04-03 09:00:00', NULL)",
        "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, tipfav, idfav, dtavnc, vlr, vlrsld, ndoc, histcmp)"
        f" VALUES (2, 'C', 'A', 'C', {CLI_PORTAL}, '2025-01-10', 80.4, 80.4, 'NF \"7\"/1', 'Venda à prazo'),"
        f" (2, 'C', 'P', 'C', {CLI_PORTAL}, '2099-12-31', 100, 33.33, 'NF 7/2', NULL),"
        f" (2, 'C', 'L', 'C', {CLI_PORTAL}, '2025-01-11', 5, 5, 'Lixo', NULL)",
        "INSERT INTO nfe.nfe (idemp, mod, nnf, serie, idnfe, nprot, demi, vl_doc, cstat, situacao, cli_cnpjcpf,"
        " nfexml, status) VALUES"
        " (2, '55', 77, 1, '35250411222333000262550010000000771000000771', '135250000000077', '2025-04-05', 99.9,"
        " 100, 'Autorizada', '529.982.247-25', '<nfeProc/>', 'A'),"
        " (2, '65', NULL, NULL, NULL, NULL, NULL, NULL, 539, 'Rejeição: \"duplicidade\"', '52998224725', NULL,"
        " 'A')",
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
     '{ "status" : "success", "message" : "Dashboard comercial carregado", "request_id" : "", "timestamp" : "T", "data" : { "gerado_em" : "G", "periodo" : { "inicio" : "2000-01-01", "fim" : "2100-01-01" }, "kpis" : { "receita" : 433.0, "pedidos" : 3, "ordens_servico" : 1, "clientes_atendidos" : 0, "ticket_medio" : 144.33333333333334, "recebimentos" : 0.0, "comparativo" : { "periodo_anterior_ini" : "1899-12-30", "periodo_anterior_fim" : "1999-12-31", "receita_anterior" : 0.0, "pedidos_anterior" : 0, "ticket_anterior" : 0.0, "delta_receita_pct" : 100.0, "delta_pedidos_pct" : 100.0, "delta_ticket_pct" : 100.0 } }, "funil" : { "orcamentos" : 0, "pedidos" : 2, "faturados" : 1, "cancelados" : 0, "conversao_orcamento_pedido_pct" : 100.0, "conversao_pedido_faturamento_pct" : 33.33333333333333 }, "alertas" : [{ "tipo" : "contas_vencidas", "severidade" : "vermelho", "titulo" : "Contas vencidas", "quantidade" : 1, "destino" : "financeiro" }, { "tipo" : "caixa_aberto", "severidade" : "vermelho", "titulo" : "Caixa nao fechado de dia anterior", "quantidade" : 1, "destino" : "caixa" }], "tendencias" : [], "ultimos_pedidos" : [] } }'),
    ("dashboard.alertas", {},
     '{ "status" : "success", "message" : "Alertas carregados", "request_id" : "", "timestamp" : "T", "data" : { "alertas" : [{ "tipo" : "pedidos_aguardando_faturamento", "severidade" : "laranja", "titulo" : "1 pedido(s) aguardando faturamento", "quantidade" : 1, "destino" : "pedidos" }, { "tipo" : "estoque_critico", "severidade" : "vermelho", "titulo" : "Estoque crítico em 3 produto(s)", "quantidade" : 3, "destino" : "estoque" }, { "tipo" : "produto_sem_venda", "severidade" : "amarelo", "titulo" : "3 produto(s) sem vender há 30+ dias", "quantidade" : 3, "destino" : "produtos" }, { "tipo" : "contas_vencidas", "severidade" : "vermelho", "titulo" : "1 conta(s) vencida(s)", "quantidade" : 1, "destino" : "financeiro" }, { "tipo" : "pedido_parado", "severidade" : "laranja", "titulo" : "2 pedido(s) parado(s) há mais de 3 dias", "quantidade" : 2, "destino" : "pedidos" }, { "tipo" : "caixa_aberto", "severidade" : "vermelho", "titulo" : "1 caixa(s) não fechado(s) de dia(s) anterior(es)", "quantidade" : 1, "destino" : "caixa" }, { "tipo" : "pedido_compra_parado", "severidade" : "laranja", "titulo" : "1 pedido(s) de compra sem retorno há 5+ dias", "quantidade" : 1, "destino" : "compras" }, { "tipo" : "cotacao_sem_resposta", "severidade" : "amarelo", "titulo" : "1 cotação(ões) aguardando resposta há 3+ dias", "quantidade" : 1, "destino" : "compras" }], "total" : 8 } }'),
    ("dashboard.kpis", {"dataini": "2000-01-01", "datafim": "2100-01-01"},
     '{ "status" : "success", "message" : "KPIs carregados", "request_id" : "", "timestamp" : "T", "data" : { "kpis" : { "total_vendas" : 433.0, "total_pedidos" : 3, "ticket_medio" : 144.33333333333334, "clientes_atendidos" : 0, "recebimentos" : 0.0 }, "comparativo" : { "periodo_atual_ini" : "2000-01-01", "periodo_atual_fim" : "2100-01-01", "periodo_anterior_ini" : "1899-12-30", "periodo_anterior_fim" : "1999-12-31", "total_vendas_anterior" : 0.0, "total_pedidos_anterior" : 0, "ticket_medio_anterior" : 0.0, "delta_vendas_pct" : 100.0, "delta_pedidos_pct" : 100.0, "delta_ticket_pct" : 100.0 } } }'),
    ("compras.dashboard", {"dataini": "2000-01-01", "datafim": "2100-01-01"},
     '{ "status" : "success", "message" : "Dashboard de compras carregado", "request_id" : "", "timestamp" : "T", "data" : { "gerado_em" : "G", "periodo" : "2000-01-01/2100-01-01", "kpis" : { "pedidos_abertos" : 1, "valor_aberto" : 4375.0, "pedidos_finalizados" : 0, "valor_finalizado" : 0.0, "pedidos_cancelados" : 0, "ticket_medio" : 4375.0, "fornecedores_ativos" : 1 }, "resumo" : { "total_abertos" : 1, "valor_aberto" : 4375.0, "parados_3d" : 1, "parados_30d" : 1, "entrega_vencida" : 0 }, "cotacoes" : { "abertas" : 1, "fechadas" : 0, "total" : 1 }, "inteligencia" : [{ "tipo" : "pedidos_parados", "severidade" : "laranja", "titulo" : "Pedidos parados ha mais de 30 dias", "quantidade" : 1, "valor" : 0.0, "destino" : "pedidos_compra" }, { "tipo" : "cotacoes_abertas", "severidade" : "laranja", "titulo" : "Cotacoes em aberto aguardando aprovacao", "quantidade" : 1, "valor" : 0.0, "destino" : "cotacoes" }, { "tipo" : "sem_fornecedor", "severidade" : "amarelo", "titulo" : "Pedidos abertos sem fornecedor", "quantidade" : 1, "valor" : 0.0, "destino" : "pedidos_compra" }], "tendencias" : [], "ultimas_compras" : [{ "id" : 9001, "data" : "26/02/2025", "fornecedor" : "SEM FORNECEDOR", "valor" : 4375.0, "status" : "A", "itens" : 2 }], "top_fornecedores" : [{ "idfrn" : 0, "nome" : "SEM FORNECEDOR", "qtd_compras" : 1, "valor_total" : 4375.0 }] } }'),
    ("nfecns.listar", {"tipo_filtro": 8, "data1": "2000-01-01", "data2": "2000-01-02"},
     '{ "status" : "success", "message" : "0 NF-e(s) encontrada(s)", "request_id" : "", "timestamp" : "T", "data" : { "nfes" : [], "total_registros" : 0, "vl_total" : 0.0, "offset" : 0, "limite" : 50, "lixeira" : false } }'),
    # Purchasing
    ("compras.listar", {},
     '{ "status" : "success", "message" : "Compras carregadas", "request_id" : "", "timestamp" : "T", "data" : { "compras" : [{ "id" : 9001, "ndoc" : "PC-9001", "dtaemissao" : "2025-02-26 00:00:00", "dtaentrada" : "2025-03-01 00:00:00", "totvlrnota" : 4375.0, "totvlrprod" : 4350.0, "totvlrfrete" : 25.0, "totvlrdsc" : 0.0, "status" : "A", "status_descricao" : "Aberto", "dtabx" : null, "dtacd" : "2025-03-01 10:00:00", "idfrn" : 0, "nome_fornecedor" : "SEM FORNECEDOR", "cnpj_fornecedor" : null, "qtd_itens" : 2 }], "total_registros" : 1 } }'),
    ("compras.listar_itens", {"id": 9001},
     '{ "status" : "success", "message" : "2 item(s)", "request_id" : "", "timestamp" : "T", "data" : { "itens" : [{ "id" : 1, "idprod" : 9001, "idcmp" : 9001, "und" : "UN", "qtde" : 100.0, "vlrunit" : 31.5, "vlrtot" : 3150.0, "vlrdsc" : 0.0, "nome_produto" : "Argamassa AC-I 20kg" }, { "id" : 2, "idprod" : 9003, "idcmp" : 9001, "und" : "UN", "qtde" : 1000.0, "vlrunit" : 1.2, "vlrtot" : 1200.0, "vlrdsc" : 0.0, "nome_produto" : "Tijolo baiano 9 furos" }] } }'),
    ("compras.listar_fornecedores", {},
     '{ "status" : "success", "message" : "Fornecedores carregados", "request_id" : "", "timestamp" : "T", "data" : { "fornecedores" : [] } }'),
    ("cotacao.listar", {},
     '{ "status" : "success", "message" : "1 de 1 cotação(ões)", "request_id" : "", "timestamp" : "T", "data" : { "cotacoes" : [{ "id" : 9001, "status" : "A", "status_descricao" : "Aberta", "dtacd" : "2025-03-02 08:00:00", "dtabx" : null, "protocolo" : "COT-9001", "obs" : "Reposição de argamassa e tijolos", "responsavel" : "Administrador", "qtd_itens" : 2, "qtd_fornecedores" : 0 }], "total" : 1 } }'),
    ("entrada.listar", {},
     '{ "status" : "success", "message" : "Entradas carregadas", "request_id" : "", "timestamp" : "T", "data" : { "entradas" : [{ "id" : 9001, "origem" : "MANUAL", "tipo" : "COM_NF", "status" : "A", "status_label" : "Aguardando confirmação", "idfrn" : null, "nome_frn" : "Casa do Construtor Ltda", "ndoc" : "4471", "dtaentrada" : "2025-03-01", "totvlrnota" : 0.0, "dtacd" : "2025-03-01", "qtd_itens" : 1, "qtd_pendentes" : 0 }], "total" : 1 } }'),
    ("entrada.listar_faturas", {"identrada": 9001},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "faturas" : [{ "id" : 1, "ndup" : "4471/1", "dtavnc" : "2025-03-31", "vlr" : 310.0, "tipo" : "prazo", "tpag" : "", "obs" : "" }], "total" : 1 } }'),
    ("nfeentrada.listar", {},
     '{ "status" : "success", "message" : "2 de 2 documento(s)", "request_id" : "", "timestamp" : "T", "data" : { "documentos" : [{ "id" : 2, "nsu" : "000000000000102", "schema" : "resNFe", "chave" : "35260144555666000177550010000099981000099985", "cnpj" : "44555666000177", "xnome" : "Distribuidora Demo Ltda", "tipo_documento" : "NFe", "dh_emissao" : "21/01/2026 10:00", "valor" : 35.0, "situacao" : "Autorizado", "protocolo" : null, "tipo_evento" : null, "descr_evento" : "", "data_inclusao" : "22/01/2026 07:00", "ultima_manifestacao" : null, "entrada_compra_id" : null }, { "id" : 1, "nsu" : "000000000000101", "schema" : "procNFe", "chave" : "35260144555666000177550010000099991000099990", "cnpj" : "44555666000177", "xnome" : "Distribuidora Demo Ltda", "tipo_documento" : "NFe", "dh_emissao" : "20/01/2026 09:15", "valor" : 60.0, "situacao" : "Autorizado", "protocolo" : "135260000099990", "tipo_evento" : null, "descr_evento" : "", "data_inclusao" : "22/01/2026 07:00", "ultima_manifestacao" : "210210", "entrada_compra_id" : null }], "total" : 2 } }'),
    ("nfeentrada.manifestacoes", {"chave": NFE_CHAVE},
     '{ "status" : "success", "message" : "2 manifestação(ões)", "request_id" : "", "timestamp" : "T", "data" : { "manifestacoes" : [{ "id" : 1, "tipo_manifestacao" : "210210", "status_retorno" : 135, "motivo" : "Evento registrado \\"ok\\"", "protocolo" : "135260000000001", "dh_registro" : "22/01/2026 08:00", "data_envio" : "22/01/2026 08:00" }, { "id" : 2, "tipo_manifestacao" : "210200", "status_retorno" : 573, "motivo" : "Duplicidade — ç", "protocolo" : "", "dh_registro" : null, "data_envio" : "22/01/2026 07:30" }], "total" : 2 } }'),
    ("compras.dashboard_por_status", {"dataini": "2025-01-01", "datafim": "2025-12-31"},
     '{ "status" : "success", "message" : "Status de compras carregado", "request_id" : "", "timestamp" : "T", "data" : { "status" : [{ "status" : "A", "status_descricao" : "Aberto", "quantidade" : 1, "valor_total" : 4375.0 }] } }'),
    ("compras.dashboard_top_fornecedores", {"dataini": "2025-01-01", "datafim": "2025-12-31"},
     '{ "status" : "success", "message" : "Top fornecedores carregados", "request_id" : "", "timestamp" : "T", "data" : { "fornecedores" : [{ "idfrn" : 0, "nome_fornecedor" : "SEM FORNECEDOR", "cgc" : null, "qtd_compras" : 1, "valor_total" : 4375.0, "ticket_medio" : 4375.0 }] } }'),
    ("compras.dashboard_top_produtos", {"dataini": "2025-01-01", "datafim": "2025-12-31"},
     '{ "status" : "success", "message" : "Top produtos carregados", "request_id" : "", "timestamp" : "T", "data" : { "produtos" : [{ "idprod" : 9001, "nome_produto" : "Argamassa AC-I 20kg", "qtd_compras" : 1, "qtde_total" : 100.0, "valor_total" : 3150.0, "valor_medio_unit" : 31.5 }, { "idprod" : 9003, "nome_produto" : "Tijolo baiano 9 furos", "qtd_compras" : 1, "qtde_total" : 1000.0, "valor_total" : 1200.0, "valor_medio_unit" : 1.2 }] } }'),
    ("compras.dashboard", {"dataini": "2025-01-01", "datafim": "2025-12-31"},
     '{ "status" : "success", "message" : "Dashboard de compras carregado", "request_id" : "", "timestamp" : "T", "data" : { "gerado_em" : "G", "periodo" : "2025-01-01/2025-12-31", "kpis" : { "pedidos_abertos" : 1, "valor_aberto" : 4375.0, "pedidos_finalizados" : 0, "valor_finalizado" : 0.0, "pedidos_cancelados" : 0, "ticket_medio" : 4375.0, "fornecedores_ativos" : 1 }, "resumo" : { "total_abertos" : 1, "valor_aberto" : 4375.0, "parados_3d" : 1, "parados_30d" : 1, "entrega_vencida" : 0 }, "cotacoes" : { "abertas" : 1, "fechadas" : 0, "total" : 1 }, "inteligencia" : [{ "tipo" : "pedidos_parados", "severidade" : "laranja", "titulo" : "Pedidos parados ha mais de 30 dias", "quantidade" : 1, "valor" : 0.0, "destino" : "pedidos_compra" }, { "tipo" : "cotacoes_abertas", "severidade" : "laranja", "titulo" : "Cotacoes em aberto aguardando aprovacao", "quantidade" : 1, "valor" : 0.0, "destino" : "cotacoes" }, { "tipo" : "sem_fornecedor", "severidade" : "amarelo", "titulo" : "Pedidos abertos sem fornecedor", "quantidade" : 1, "valor" : 0.0, "destino" : "pedidos_compra" }], "tendencias" : [], "ultimas_compras" : [{ "id" : 9001, "data" : "26/02/2025", "fornecedor" : "SEM FORNECEDOR", "valor" : 4375.0, "status" : "A", "itens" : 2 }], "top_fornecedores" : [{ "idfrn" : 0, "nome" : "SEM FORNECEDOR", "qtd_compras" : 1, "valor_total" : 4375.0 }] } }'),
    # Service orders
    ("os.listar", {},
     '{ "status" : "success", "message" : "1 de 1 OS", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8461, "staos" : "A", "prioridade" : "normal", "dtalnc" : "03/03/2025", "dtaentrg" : "05/03/2025", "cliente_nome" : "Golden \\"A\\"", "tecnico_nome" : "", "eqp_dsc" : "Betoneira 400 L", "eqp_marca" : "Menegotti", "eqp_modelo" : "MB-400", "vlrtotliq" : 0.0, "garantiadias" : 90 }], "total" : 1, "pagina" : 1, "limite" : 50 } }'),
    ("os_modelo_etapa.listar", {"idmodelo": 8401},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "etapas" : [{ "id" : 8411, "idmodelo" : 8401, "ordem" : 1, "nome" : "Recepção", "descricao" : null, "cor" : "#3B82F6", "sigla" : "REC", "finaliza" : false, "entrega" : false, "total_checklists" : 0 }, { "id" : 8412, "idmodelo" : 8401, "ordem" : 2, "nome" : "Entrega", "descricao" : null, "cor" : "#10B981", "sigla" : null, "finaliza" : false, "entrega" : false, "total_checklists" : 0 }] } }'),
    ("os_workflow.transicao.listar", {"idetapa_origem": 8411},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "transicoes" : [{ "id" : 8451, "idetapa_origem" : 8411, "idetapa_destino" : 8412, "label" : "Pronto \\\\ entregar", "cor" : null, "icone" : null, "ordem" : 1, "condicao_campo" : null, "condicao_operador" : null, "condicao_valor" : null, "exige_checklists_obrig" : true, "exige_aprovacao" : false, "acao_automatica" : null, "ativo" : true, "nome_destino" : "Entrega" }, { "id" : 8452, "idetapa_origem" : 8411, "idetapa_destino" : null, "label" : "Cancelar", "cor" : null, "icone" : null, "ordem" : 2, "condicao_campo" : null, "condicao_operador" : null, "condicao_valor" : null, "exige_checklists_obrig" : true, "exige_aprovacao" : false, "acao_automatica" : null, "ativo" : true, "nome_destino" : null }] } }'),
    ("os_modelo.listar", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 8401, "nome" : "Golden \\"reparo\\"", "descricao" : "Recepção e entrega", "cor" : "#3B82F6", "icone" : "ClipboardList", "ativo" : true, "status" : "publicado", "versao_atual" : null, "dtacad" : "2025-03-01 09:00:00", "ultima_publicacao" : null, "total_etapas" : 2, "total_campos" : 0, "total_regras" : 0, "total_transicoes" : 2, "metadata" : "{\\"aplicacao\\": \\"os\\"}" }], "total" : 1 } }'),
    ("os.obter", {"cod": 8461},
     '{ "status" : "success", "message" : "OS obtida com sucesso", "request_id" : "", "timestamp" : "T", "data" : { "os" : { "cod" : 8461, "staos" : "A", "prioridade" : "normal", "codemp" : 1, "codcli" : 8301, "codfun" : 0, "codprzpgto" : 0, "idfrmpgto" : 0, "obs" : "Betoneira \\"obra\\"", "idtbprc" : 0, "dsctotvlr" : 0.0, "eqp_dsc" : "Betoneira 400 L", "eqp_marca" : "Menegotti", "eqp_modelo" : "MB-400", "eqp_serieplc" : "GOLD-0400", "eqp_outras" : "", "eqp_defeito" : "Motor não parte", "laudotec" : "", "garantiadias" : 90, "eqp_defeito_conferido" : "", "vlrtotbrt" : 0.0, "vlrtotliq" : 0.0, "dtalnc" : "03/03/2025", "dtaentrg" : "05/03/2025", "cliente_nome" : "Golden \\"A\\"", "cliente_fone" : "(11) 5555-0001", "cliente_fone2" : "", "cliente_email" : "a@x.com.br", "cliente_cpf" : "12345678909", "tecnico_nome" : "", "totitens" : 0.0, "totsrv" : 0.0 }, "itens" : [], "servicos" : [], "tecnicos" : [], "timeline" : [] } }'),
    ("os.timeline.listar", {"idos": 8461},
     '{ "status" : "success", "message" : "0 evento(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [] } }'),
    # Point of sale and fiscal
    ("pdv.obtervenda", {"codvnd": 9001, "conferencia_fiscal": True},
     '{ "status" : "success", "message" : "Venda 9001 com 1 item(ns)", "request_id" : "", "timestamp" : "T", "data" : { "cod" : 9001, "stavnd" : "A", "codcx" : 1, "codctrlcx" : 1, "codcli" : 0, "nomecli" : "", "vlrtotliq" : 84.6, "vlrtotbrt" : 85.8, "itens" : [{ "cod" : 1, "codprod" : 9001, "qtde" : 2.0, "vlrunit" : 42.9, "vlrdsc" : 1.2, "vlrtot" : 84.6, "vlrtotb" : 85.8, "lote" : "", "hist" : "", "status" : "", "ncm" : "", "nome" : "Argamassa AC-I 20kg", "codund" : "UN", "codbrras" : "2000000090011" }], "fiscal_documentos" : [], "conferencia_fiscal" : 1, "ambiente_fiscal" : 2, "cliente_cpf" : "", "cliente_cnpj" : "", "cliente_endereco" : "", "cliente_bairro" : "", "cliente_cep" : "", "cliente_uf" : "", "cliente_cidade" : "" } }'),
    ("pdv.saldocaixa", {"codctrlcx": 1},
     '{ "status" : "success", "message" : "Saldo: R$ 200.00", "request_id" : "", "timestamp" : "T", "data" : { "vlrabrt" : 100.0, "vlrvendas" : 130.0, "vlrentradas" : 0.0, "vlrsangrias" : 30.0, "saldo" : 200.0, "dtabrt" : "06/03/2025 08:00", "movimentos" : [{ "cod" : 2, "hora" : "12:00", "hist" : "Sangria", "tipo" : "sangria", "valor" : 30.0 }, { "cod" : 1, "hora" : "09:15", "hist" : "Venda #9002", "tipo" : "venda", "valor" : 130.0 }] } }'),
    ("caixa.extrato", {"codctrlcx": 1},
     '{ "status" : "success", "message" : "2 movimento(s)", "request_id" : "", "timestamp" : "T", "data" : { "sessao" : { "cod" : 1, "status" : "A", "codemp" : 1, "codcx" : 1, "nomecx" : "Caixa 01", "dtabrt" : "06/03/2025 08:00", "dtafch" : "", "rspbrt" : 1, "nomerspbrt" : "", "rspfch" : 0, "nomerspfch" : "", "vlrabrt" : 100.0, "vlrfchm" : 0.0 }, "movimentos" : [{ "cod" : 1, "codcli" : 0, "nomecli" : "", "codvnd" : 9002, "stadebcrd" : "C", "hrslnc" : "06/03/2025 09:15:00", "vlrtot" : 130.0, "vlrdsc" : 0.0, "vlrtotliq" : 130.0, "hist" : "", "ndoc" : "9002", "nomeuser" : "", "obsficha" : "" }, { "cod" : 2, "codcli" : 0, "nomecli" : "", "codvnd" : 0, "stadebcrd" : "D", "hrslnc" : "06/03/2025 12:00:00", "vlrtot" : 30.0, "vlrdsc" : 0.0, "vlrtotliq" : 30.0, "hist" : "Sangria", "ndoc" : "", "nomeuser" : "", "obsficha" : "" }], "formaspgto" : [{ "codfrmpgto" : 0, "nomefrmpgto" : "Outro", "vlrtot" : 130.0, "qtdlanc" : 1 }], "produtos" : [{ "codprod" : 9002, "nomeprod" : "Brita nº 1 (m³)", "qtde" : 1.0, "vlrtot" : 130.0, "undnome" : "" }], "totentradas" : 130.0, "totsaidas" : 30.0, "totliquido" : 100.0 } }'),
    ("fiscal.documento.listar", {},
     '{ "status" : "success", "message" : "Documentos fiscais listados", "request_id" : "", "timestamp" : "T", "data" : { "documentos" : [{ "id" : 4, "tipo" : "NFSE", "modelo" : 99, "id_documento" : 900201, "numero" : 1, "serie" : 1, "chave" : null, "protocolo" : null, "data_emissao" : "2026-03-02 09:00:00", "cliente_id" : null, "nome_cliente" : "Mercado Central Ltda", "cpf_cnpj" : "44555666000177", "valor_total" : 350.0, "status_fiscal" : "RASCUNHO", "status_operacional" : "", "ambiente" : 2, "origem" : "ERP", "possui_xml" : false, "possui_pdf" : false, "criado_em" : "2026-01-22 07:00:00", "atualizado_em" : "2026-01-22 07:00:00" }, { "id" : 3, "tipo" : "NFCE", "modelo" : 65, "id_documento" : 900003, "numero" : 1, "serie" : 1, "chave" : null, "protocolo" : null, "data_emissao" : "2026-01-12 15:10:00", "cliente_id" : null, "nome_cliente" : "Consumidor final", "cpf_cnpj" : "", "valor_total" : 35.0, "status_fiscal" : "CANCELADO", "status_operacional" : "", "ambiente" : 2, "origem" : "PDV", "possui_xml" : false, "possui_pdf" : false, "criado_em" : "2026-01-22 07:00:00", "atualizado_em" : "2026-01-22 07:00:00" }, { "id" : 2, "tipo" : "NFE", "modelo" : 55, "id_documento" : 900002, "numero" : 2, "serie" : 1, "chave" : null, "protocolo" : null, "data_emissao" : "2026-01-12 14:00:00", "cliente_id" : null, "nome_cliente" : "Padaria Boa Vista", "cpf_cnpj" : "12345678909", "valor_total" : 89.9, "status_fiscal" : "RASCUNHO", "status_operacional" : "", "ambiente" : 2, "origem" : "ERP", "possui_xml" : false, "possui_pdf" : false, "criado_em" : "2026-01-22 07:00:00", "atualizado_em" : "2026-01-22 07:00:00" }, { "id" : 1, "tipo" : "NFE", "modelo" : 55, "id_documento" : 900001, "numero" : 1, "serie" : 1, "chave" : "35260111222333000181550010000000011000000010", "protocolo" : "135260000000001", "data_emissao" : "2026-01-10 09:30:00", "cliente_id" : null, "nome_cliente" : "Mercado Central Ltda", "cpf_cnpj" : "44555666000177", "valor_total" : 1520.4, "status_fiscal" : "AUTORIZADO", "status_operacional" : "", "ambiente" : 2, "origem" : "ERP", "possui_xml" : false, "possui_pdf" : false, "criado_em" : "2026-01-22 07:00:00", "atualizado_em" : "2026-01-22 07:00:00" }], "total" : 4, "offset" : 0, "limit" : 100 } }'),
    ("fiscal.documento.kpis", {},
     '{ "status" : "success", "message" : "KPIs fiscais", "request_id" : "", "timestamp" : "T", "data" : { "kpis" : [{ "tipo" : "NFCE", "total" : 1, "autorizados" : 0, "cancelados" : 1, "rejeitados" : 0, "rascunhos" : 0, "valor_autorizado" : 0.0 }, { "tipo" : "NFE", "total" : 2, "autorizados" : 1, "cancelados" : 0, "rejeitados" : 0, "rascunhos" : 1, "valor_autorizado" : 1520.4 }, { "tipo" : "NFSE", "total" : 1, "autorizados" : 0, "cancelados" : 0, "rejeitados" : 0, "rascunhos" : 1, "valor_autorizado" : 0.0 }] } }'),
    # Sales orders, stock places and documents, inventories, suppliers, audit, notices
    ("pedido.listar", {},
     '{ "status" : "success", "message" : "3 pedido(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 990101, "stavnd" : "A", "dtalnc" : "2025-03-07", "dtaentrg" : "2025-03-10", "nomecli" : null, "nomefun" : null, "vlrtotbrt" : 218.4, "vlrtotliq" : 218.4, "dsctotvlr" : 0.0, "qtditns" : 2 }, { "cod" : 9002, "stavnd" : "F", "dtalnc" : "2025-03-06", "dtaentrg" : "", "nomecli" : null, "nomefun" : null, "vlrtotbrt" : 130.0, "vlrtotliq" : 130.0, "dsctotvlr" : 0.0, "qtditns" : 1 }, { "cod" : 9001, "stavnd" : "A", "dtalnc" : "2025-03-06", "dtaentrg" : "", "nomecli" : null, "nomefun" : null, "vlrtotbrt" : 85.8, "vlrtotliq" : 84.6, "dsctotvlr" : 0.0, "qtditns" : 1 }], "total" : 3 } }'),
    ("pedido.tipovenda_listar", {},
     '{ "status" : "success", "message" : "2 tipo(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 9001, "nome" : "Balcão" }, { "id" : 9002, "nome" : "Entrega" }] } }'),
    ("pedido.buscar_produtos", {"busca": "Golden"},
     '{ "status" : "success", "message" : "2 produto(s)", "request_id" : "", "timestamp" : "T", "data" : { "produtos" : [{ "cod" : 8311, "nome" : "Golden Parafuso 3/8\\"", "codund" : null, "nomeund" : "", "vlrvnd" : 2.5, "codbrras" : "7891234567895", "codint" : "", "staprod" : true, "vlrtbprc" : 2.5 }, { "cod" : 8312, "nome" : "Golden Porca \\\\ sextavada", "codund" : null, "nomeund" : "", "vlrvnd" : 0.3, "codbrras" : "", "codint" : "", "staprod" : true, "vlrtbprc" : 0.3 }] } }'),
    ("pedido.itens", {"codvnd": 9001},
     '{ "status" : "success", "message" : "1 item(ns)", "request_id" : "", "timestamp" : "T", "data" : { "itens" : [{ "cod" : 1, "codvnd" : 9001, "codprod" : 9001, "nomeprod" : "Argamassa AC-I 20kg", "codbrras" : "2000000090011", "codint" : "", "codund" : 1, "nomeund" : "UN", "qtde" : 2.0, "vlrunit" : 42.9, "vlrdsc" : 1.2, "vlrtot" : 84.6, "hist" : "", "xped" : "", "nitemped" : "" }], "total" : 1 } }'),
    ("pedido.parcelas", {"codvnd": 9001},
     '{ "status" : "success", "message" : "0 parcela(s)", "request_id" : "", "timestamp" : "T", "data" : { "parcelas" : [], "total" : 0 } }'),
    ("agenda.periodo", {"inicio": "2025-01-01", "fim": "2025-12-31"},
     '{ "status" : "success", "message" : "OK", "request_id" : "", "timestamp" : "T", "data" : { "eventos" : [], "total" : 0 } }'),
    ("estoque.loclistar", {},
     '{ "status" : "success", "message" : "3 de 3 local(ais)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 9001, "codemp" : 1, "nome" : "Depósito Central", "total_movimentos" : 4, "saldo_geral" : 5168.0 }, { "cod" : 8321, "codemp" : 1, "nome" : "Depósito Golden", "total_movimentos" : 2, "saldo_geral" : 7.5 }, { "cod" : 9002, "codemp" : 1, "nome" : "Loja Matriz", "total_movimentos" : 2, "saldo_geral" : 34.0 }], "total" : 3, "pagina" : 1, "limite" : 50 } }'),
    ("estoque.locbuscar", {"termo": "Golden"},
     '{ "status" : "success", "message" : "1 local(ais) encontrado(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8321, "codemp" : 1, "nome" : "Depósito Golden" }], "total" : 1 } }'),
    ("estoque.doclistar", {},
     '{ "status" : "success", "message" : "2 documento(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 9002, "codemp" : 1, "staentsda" : "S", "staabrfch" : "A", "dtacad" : "2025-03-02 00:00:00", "hrscad" : "1899-12-30 10:10:19", "codlcstq" : 9002, "locnome" : "Loja Matriz", "coduser" : 1, "cmphist" : "Transferência para a obra", "numdoc" : "REQ 7", "vlrtot" : 0.0, "nometpdoc" : "", "nomehistp" : "", "nomefun" : "" }, { "cod" : 9001, "codemp" : 1, "staentsda" : "E", "staabrfch" : "F", "dtacad" : "2025-03-01 00:00:00", "hrscad" : "1899-12-30 10:10:19", "codlcstq" : 9001, "locnome" : "Depósito Central", "coduser" : 1, "cmphist" : "Compra inicial", "numdoc" : "NF 1520", "vlrtot" : 0.0, "nometpdoc" : "", "nomehistp" : "", "nomefun" : "" }], "total" : 2 } }'),
    ("inventario.listar", {},
     '{ "status" : "success", "message" : "1 inventário(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 9001, "status" : "CT", "dtacad" : "2025-03-02 00:00:00", "dtaaber" : "2025-03-02 00:00:00", "dtafin" : null, "codlcstq" : 9002, "locnome" : "Loja Matriz", "codfun" : null, "nomeresponsavel" : "", "obs" : "Contagem mensal da loja", "total_itens" : 1, "itens_contados" : 1 }], "total" : 1 } }'),
    ("fornecedor.listar", {},
     '{ "status" : "success", "message" : "0 de 0 fornecedor(es)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [], "total" : 0 } }'),
    ("notificacoes.listar", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "items" : [] } }'),
    ("auditoria.listar", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "items" : [], "total" : 0 } }'),
    ("auditoria.resumo", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "acoes" : [], "origens" : [] } }'),
    ("auditoria.aprovacoes", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "items" : [] } }'),
    ("produto.historico_os", {"codprd": 8311},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "historico" : [] } }'),
    ("pedido.workflow_modelos", {},
     '{ "status" : "success", "message" : "Modelos de pedido carregados", "request_id" : "", "timestamp" : "T", "data" : { "modelos" : [] } }'),
    ("caixaentrada.resumo", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "status" : [{ "status" : "COM_ERRO", "quantidade" : 1 }, { "status" : "NOVO", "quantidade" : 1 }], "origens" : [{ "origem" : "FISCAL", "quantidade" : 1 }, { "origem" : "PORTAL", "quantidade" : 1 }] } }'),
    ("os_componente.listar", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "componentes" : [{ "id" : 9001, "codemp" : 0, "categoria" : "Recebimento", "nome" : "Inspeção de entrada", "descricao" : "Conferência do equipamento na chegada", "icone" : "ClipboardCheck", "total_campos" : 3 }] } }'),
    ("usuario.listar", {},
     '{ "status" : "success", "message" : "1 usuário(s) encontrado(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 1, "login" : "admin", "nome" : "Administrador", "email" : "admin@velmar.demo", "status" : true, "data" : "{d+0} 00:00:00", "troca_senha" : false, "md_padrao" : "VENDAS", "cod_resp" : 0, "md_compras" : true, "md_estoque" : true, "md_financeiro" : true, "md_vendas" : true, "md_config" : true, "acesso_compras" : true, "acesso_estoque" : true, "acesso_financeiro" : true, "acesso_vendas" : true, "acesso_config" : true }], "total" : 1 } }'),
    ("workflow.modelos", {},
     '{ "status" : "success", "message" : "Modelos carregados", "request_id" : "", "timestamp" : "T", "data" : { "modelos" : [{ "id" : 8401, "nome" : "Golden \\"reparo\\"", "descricao" : "Recepção e entrega", "status" : "publicado", "versao_atual" : null, "metadata" : "{\\"aplicacao\\": \\"os\\"}" }], "idwf_os_modelo" : 0 } }'),
    ("cobranca.listar", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "items" : [], "total" : 0 } }'),
    ("cobranca.titulosdisponiveis", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 1, "ndoc" : "NF 10/1", "dtavnc" : "{d-3} 00:00:00", "valor" : 150.75, "prc" : 1, "totprc" : 2, "cliente" : "Golden Ação Ltda" }, { "id" : 2, "ndoc" : "NF 10/2", "dtavnc" : "{d+0} 00:00:00", "valor" : 49.99, "prc" : 2, "totprc" : 2, "cliente" : "Golden Ação Ltda" }, { "id" : 3, "ndoc" : null, "dtavnc" : "{d+1} 00:00:00", "valor" : 10.0, "prc" : 1, "totprc" : 1, "cliente" : "Golden Beta — ç" }] } }'),
    ("cobranca.remessas", {},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "items" : [], "total" : 0 } }'),
    ("cntfin.listar", {},
     '{ "status" : "success", "message" : "2 caixa(s) encontrado(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 2, "idemp" : 1, "nome" : "Banco do Brasil", "sld" : 0.0, "tipo_conta" : "CAIXA", "ativo" : true, "banco_codigo" : "", "cobbanco" : 1, "cobag" : "1234", "cobagdig" : "", "cobcnt" : "56789", "cobcntdig" : "0", "cobcarteira" : "", "cobcodcedente" : "", "cobconvenio" : "", "boleto_habilitado" : false, "cobranca_modalidade" : "CNAB_MANUAL", "cobranca_ambiente" : "HOMOLOGACAO" }, { "id" : 1, "idemp" : 1, "nome" : "Caixa da loja", "sld" : 0.0, "tipo_conta" : "CAIXA", "ativo" : true, "banco_codigo" : "", "cobbanco" : 0, "cobag" : "", "cobagdig" : "", "cobcnt" : "", "cobcntdig" : "", "cobcarteira" : "", "cobcodcedente" : "", "cobconvenio" : "", "boleto_habilitado" : false, "cobranca_modalidade" : "CNAB_MANUAL", "cobranca_ambiente" : "HOMOLOGACAO" }], "total" : 2 } }'),
    ("inventario.obter", {"cod": 9001},
     '{ "status" : "success", "message" : "Inventário obtido", "request_id" : "", "timestamp" : "T", "data" : { "inventario" : { "cod" : 9001, "status" : "CT", "dtacad" : "2025-03-02 00:00:00", "dtaaber" : "2025-03-02 00:00:00", "dtafin" : null, "codlcstq" : 9002, "locnome" : "Loja Matriz", "codfun" : null, "nomeresponsavel" : "", "obs" : "Contagem mensal da loja", "protocolo" : null }, "itens" : [{ "cod" : 1, "codprd" : 9001, "nomeprd" : "Argamassa AC-I 20kg", "cdrbarras" : "2000000090011", "undnome" : "UN", "saldo_ref" : 34.0, "qtde_contada" : 33.0, "diferenca" : -1.0, "obs" : null }] } }'),
    ("produto.fornecedores.listar", {},
     '{ "status" : "success", "message" : "Vínculos carregados", "request_id" : "", "timestamp" : "T", "data" : { "vinculos" : [] } }'),
    ("empresamgr.listar_usuarios", {"codemp": 1},
     '{ "status" : "success", "message" : "1 usuário(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 1, "nome" : "Administrador", "login" : "admin", "email" : "admin@velmar.demo", "status" : true, "tem_acesso" : true }], "total" : 1, "codemp" : 1 } }'),
    # Lists read after the query
    ("extrato.listar", {"dtaini": "2025-03-01", "dtafim": "2025-03-31"},
     '{ "status" : "success", "message" : "2 de 2 registro(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "idemp" : 1, "id" : 2, "tiplnc" : "D", "status" : "C", "status_msg" : "CANCELADO", "idcnt" : 1, "nomecnt" : "Caixa da loja", "idhistp" : null, "nomehistp" : "", "idfrmpgto" : null, "nomefrmpgto" : "", "abv" : "", "idccusto" : null, "nomeccusto" : "", "idsetor" : null, "nomesetor" : "", "dtacd" : "2025-03-04 00:00:00", "dtalnc" : "2025-03-05 00:00:00", "vlr" : 250.5, "vlrc" : 0.0, "vlrd" : 250.5, "histcmp" : "Conta de energia", "ndoc" : "GOLD-L-2", "obs" : "", "tipfav" : null, "idfav" : null, "nomefav" : "", "row_total" : 2, "tot_vlrc" : 130.0, "tot_vlrd" : 250.5 }, { "idemp" : 1, "id" : 1, "tiplnc" : "C", "status" : "C", "status_msg" : "CANCELADO", "idcnt" : 1, "nomecnt" : "Caixa da loja", "idhistp" : null, "nomehistp" : "", "idfrmpgto" : null, "nomefrmpgto" : "", "abv" : "", "idccusto" : null, "nomeccusto" : "", "idsetor" : null, "nomesetor" : "", "dtacd" : "2025-03-04 00:00:00", "dtalnc" : "2025-03-04 00:00:00", "vlr" : 130.0, "vlrc" : 130.0, "vlrd" : 0.0, "histcmp" : "Vendas do \\"PDV\\"", "ndoc" : "GOLD-L-1", "obs" : "", "tipfav" : null, "idfav" : null, "nomefav" : "", "row_total" : 2, "tot_vlrc" : 130.0, "tot_vlrd" : 250.5 }], "total" : 2, "tot_vlrc" : 130.0, "tot_vlrd" : 250.5 } }'),
    ("previsao.listar", {},
     '{ "status" : "success", "message" : "4 de 4 registro(s)", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "idemp" : 1, "id" : 1, "tiplnc" : "C", "status" : "A", "status_msg" : "PENDENTE", "idcnt" : null, "nomecnt" : "", "idhistp" : null, "nomehistp" : "", "idtipdoc" : null, "nomefrmpgto" : "", "abv" : "", "idccusto" : null, "nomeccusto" : "", "idsetor" : null, "nomesetor" : "", "dtacd" : "{d+0} 00:00:00", "dtaemiss" : null, "dtavnc" : "{d-3}", "dtabx" : null, "vlr" : 150.75, "vlrsld" : 150.75, "ndoc" : "NF 10/1", "histcmp" : "Venda \\"balcão\\"", "obs" : "", "tipfav" : "C", "idfav" : 8301, "prc" : 1, "totprc" : 2, "cobranca_id" : null, "boleto_status" : "", "boleto_modalidade" : "", "boleto_pdf_disponivel" : false, "boleto_linha_digitavel" : "", "boleto_nosso_numero" : "", "boleto_situacao_banco" : "", "nomefav" : "Golden Ação Ltda", "vlrc" : 150.75, "vlrd" : 0.0, "row_total" : 4, "tot_vlrc" : 210.74, "tot_vlrd" : 1234.5 }, { "idemp" : 1, "id" : 3, "tiplnc" : "C", "status" : "A", "status_msg" : "PENDENTE", "idcnt" : null, "nomecnt" : "", "idhistp" : null, "nomehistp" : "", "idtipdoc" : null, "nomefrmpgto" : "", "abv" : "", "idccusto" : null, "nomeccusto" : "", "idsetor" : null, "nomesetor" : "", "dtacd" : "{d+0} 00:00:00", "dtaemiss" : null, "dtavnc" : "{d+1}", "dtabx" : null, "vlr" : 10.0, "vlrsld" : 10.0, "ndoc" : "", "histcmp" : "Amanhã", "obs" : "", "tipfav" : "C", "idfav" : 8302, "prc" : 1, "totprc" : 1, "cobranca_id" : null, "boleto_status" : "", "boleto_modalidade" : "", "boleto_pdf_disponivel" : false, "boleto_linha_digitavel" : "", "boleto_nosso_numero" : "", "boleto_situacao_banco" : "", "nomefav" : "Golden Beta — ç", "vlrc" : 10.0, "vlrd" : 0.0, "row_total" : 4, "tot_vlrc" : 210.74, "tot_vlrd" : 1234.5 }, { "idemp" : 1, "id" : 4, "tiplnc" : "D", "status" : "A", "status_msg" : "PENDENTE", "idcnt" : null, "nomecnt" : "", "idhistp" : null, "nomehistp" : "", "idtipdoc" : null, "nomefrmpgto" : "", "abv" : "", "idccusto" : null, "nomeccusto" : "", "idsetor" : null, "nomesetor" : "", "dtacd" : "{d+0} 00:00:00", "dtaemiss" : null, "dtavnc" : "{d+5}", "dtabx" : null, "vlr" : 1234.5, "vlrsld" : 1234.5, "ndoc" : "Boleto", "histcmp" : "Aluguel", "obs" : "", "tipfav" : "F", "idfav" : 0, "prc" : 1, "totprc" : 1, "cobranca_id" : null, "boleto_status" : "", "boleto_modalidade" : "", "boleto_pdf_disponivel" : false, "boleto_linha_digitavel" : "", "boleto_nosso_numero" : "", "boleto_situacao_banco" : "", "nomefav" : "", "vlrc" : 0.0, "vlrd" : 1234.5, "row_total" : 4, "tot_vlrc" : 210.74, "tot_vlrd" : 1234.5 }, { "idemp" : 1, "id" : 2, "tiplnc" : "C", "status" : "P", "status_msg" : "PARCIAL", "idcnt" : null, "nomecnt" : "", "idhistp" : null, "nomehistp" : "", "idtipdoc" : null, "nomefrmpgto" : "", "abv" : "", "idccusto" : null, "nomeccusto" : "", "idsetor" : null, "nomesetor" : "", "dtacd" : "{d+0} 00:00:00", "dtaemiss" : null, "dtavnc" : "{d+0}", "dtabx" : null, "vlr" : 99.99, "vlrsld" : 49.99, "ndoc" : "NF 10/2", "histcmp" : "", "obs" : "", "tipfav" : "C", "idfav" : 8301, "prc" : 2, "totprc" : 2, "cobranca_id" : null, "boleto_status" : "", "boleto_modalidade" : "", "boleto_pdf_disponivel" : false, "boleto_linha_digitavel" : "", "boleto_nosso_numero" : "", "boleto_situacao_banco" : "", "nomefav" : "Golden Ação Ltda", "vlrc" : 49.99, "vlrd" : 0.0, "row_total" : 4, "tot_vlrc" : 210.74, "tot_vlrd" : 1234.5 }], "total" : 4, "pagina" : 1, "limite" : 50, "tot_vlrc" : 210.74, "tot_vlrd" : 1234.5 } }'),
    ("estoque.dashboard_curva_abc", {"dataini": "2000-01-01", "datafim": "2100-01-01"},
     '{ "status" : "success", "message" : "Curva ABC calculada", "request_id" : "", "timestamp" : "T", "data" : { "curva" : [{ "codprod" : 9001, "nome" : "Argamassa AC-I 20kg", "categoria" : "SEM CATEGORIA", "fabricante" : "", "total_qtd_vendida" : 6.0, "valor_total_vendido" : 256.2, "percentual" : 59.17, "percentual_acumulado" : 59.17, "curva" : "A", "saldo_atual" : 194.0, "valor_em_estoque" : 6111.0 }, { "codprod" : 9002, "nome" : "Brita nº 1 (m³)", "categoria" : "SEM CATEGORIA", "fabricante" : "", "total_qtd_vendida" : 1.0, "valor_total_vendido" : 130.0, "percentual" : 30.02, "percentual_acumulado" : 89.19, "curva" : "B", "saldo_atual" : 8.0, "valor_em_estoque" : 760.0 }, { "codprod" : 9003, "nome" : "Tijolo baiano 9 furos", "categoria" : "SEM CATEGORIA", "fabricante" : "", "total_qtd_vendida" : 39.0, "valor_total_vendido" : 46.8, "percentual" : 10.81, "percentual_acumulado" : 100.0, "curva" : "C", "saldo_atual" : 5000.0, "valor_em_estoque" : 3700.0 }], "resumo" : { "qtd_a" : 1, "valor_a" : 256.2, "qtd_b" : 1, "valor_b" : 130.0, "qtd_c" : 1, "valor_c" : 46.8, "total" : 3 } } }'),
    ("estoque.dashboard_reposicao", {},
     '{ "status" : "success", "message" : "Lista de reposição gerada", "request_id" : "", "timestamp" : "T", "data" : { "reposicao" : [], "total_itens" : 0, "valor_total_repor" : 0.0 } }'),
    # Portal, serviços, workflow, fiscal
    ("workflow.runtime", {"idos": 8461},
     '{ "status" : "success", "message" : "Runtime carregado", "request_id" : "", "timestamp" : "T", "data" : { "os" : { "cod" : 8461, "descricao" : "Betoneira \\"obra\\"", "status" : "A", "dta_abertura" : "2025-03-03", "dta_previsao" : "2025-03-05", "dta_fechamento" : null, "codcliente" : 8301, "codvendedor" : null, "codveiculo" : null, "km" : null, "placa" : null, "observacao" : "Betoneira \\"obra\\"", "valor_total" : 0.0, "nome_cliente" : "Golden Ação Ltda" }, "instancia" : { "id" : 8471, "idmodelo" : 8401, "versao_modelo" : 1, "idetapa_atual" : 8411, "status" : "ativo", "coduser" : 1, "dtacriacao" : "2025-03-03 09:15:00" }, "modelo" : { "id" : 8401, "nome" : "Golden \\"reparo\\"", "descricao" : "Recepção e entrega", "versao_atual" : null, "ativo" : true, "metadata" : "{\\"aplicacao\\": \\"os\\"}", "modo_controle" : "orientado" }, "etapaAtual" : { "id" : 8411, "nome" : "Recepção", "descricao" : null, "cor" : "#3B82F6", "icone" : "Circle", "ordem" : 1, "tipo" : "normal", "status_os" : "A", "permite_edicao" : true, "permite_foto" : true, "finaliza" : false }, "etapas" : [{ "id" : 8411, "nome" : "Recepção", "descricao" : null, "cor" : "#3B82F6", "icone" : "Circle", "ordem" : 1, "permite_edicao" : true, "finaliza" : false }, { "id" : 8412, "nome" : "Entrega", "descricao" : null, "cor" : "#10B981", "icone" : "Circle", "ordem" : 2, "permite_edicao" : true, "finaliza" : false }], "campos" : [], "respostas" : [{ "id" : 1, "idchecklist" : 8499, "valor_texto" : "Sim \\"ok\\" — ç", "valor_numero" : 12.5, "valor_data" : "2025-03-03 00:00:00", "valor_bool" : true, "valor_opcao" : null, "valor_json" : "[1, \\"b\\"]", "dtaresposta" : "2025-03-03 09:40:00", "coduser_resp" : 1 }, { "id" : 2, "idchecklist" : 8498, "valor_texto" : null, "valor_numero" : null, "valor_data" : null, "valor_bool" : null, "valor_opcao" : "Opção B", "valor_json" : "null", "dtaresposta" : null, "coduser_resp" : null }], "transicoes" : [{ "id" : 8451, "idetapa_origem" : 8411, "idetapa_destino" : 8412, "label" : "Pronto \\\\ entregar", "cor" : null, "icone" : null, "ordem" : 1, "exige_checklists_obrig" : true, "exige_aprovacao" : false, "acao_automatica" : null, "nome_destino" : "Entrega" }, { "id" : 8452, "idetapa_origem" : 8411, "idetapa_destino" : null, "label" : "Cancelar", "cor" : null, "icone" : null, "ordem" : 2, "exige_checklists_obrig" : true, "exige_aprovacao" : false, "acao_automatica" : null, "nome_destino" : null }], "anexos" : [{ "id" : 2, "iditem" : 8499, "tipo" : "documento", "nome" : "laudo.pdf", "mime" : null, "tamanho" : null, "url" : "https://x/l\\\\1", "meta" : "null", "dtaanexo" : "03/03/2025 09:35", "coduser" : null, "legenda" : null }, { "id" : 1, "iditem" : null, "tipo" : "foto", "nome" : "foto \\"1\\".jpg", "mime" : "image/jpeg", "tamanho" : 2048, "url" : null, "meta" : "{\\"w\\": 640}", "dtaanexo" : "03/03/2025 09:30", "coduser" : 1, "legenda" : "Recepção — frente" }], "timeline" : [{ "id" : 2, "tipo" : "sistema", "titulo" : "Início", "descricao" : null, "dados" : "null", "coduser" : null, "nome_user" : null, "dtaevento" : "03/03/2025 09:25" }, { "id" : 1, "tipo" : "comentario", "titulo" : "Cliente \\"ligou\\"", "descricao" : "Aguardando peça — ç", "dados" : "{\\"a\\": 1.5}", "coduser" : 1, "nome_user" : "Administrador", "dtaevento" : "03/03/2025 09:20" }], "aprovacoes" : [{ "id" : 1, "idtransicao" : 8451, "status" : "pendente", "perfil_alvo" : "gerente", "coduser_aprov" : null, "obs" : "Pedir \\"gerente\\"", "dtasolicit" : "03/03/2025 09:50", "dtaresposta" : null, "transicao_label" : "Pronto \\\\ entregar" }], "permissoes" : [], "financeiro" : {}, "pecas" : [], "servicos" : [] } }'),
    ("os_render.render", {"idos": 8461},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "tem_workflow" : true, "idinstancia" : 8471, "os" : { "cod" : 8461, "staos" : "A", "prioridade" : "normal", "dtaos" : "2025-03-03 00:00:00", "dtafch" : null, "cliente_nome" : "Golden Ação Ltda", "cliente_fone" : "(11) 5555-0001" }, "status" : "ativo", "idmodelo" : 8401, "versao_modelo" : 1, "idetapa_atual" : 8411, "modelo_nome" : "Golden \\"reparo\\"", "modelo_cor" : "#3B82F6", "modelo_icone" : "ClipboardList", "etapa_nome" : "Recepção", "etapa_cor" : "#3B82F6", "etapa_sigla" : "REC", "estrutura" : { "modelo" : { "id" : 8401, "nome" : "Golden \\"reparo\\"", "descricao" : "Recepção e entrega", "cor" : "#3B82F6", "icone" : "ClipboardList", "status" : "publicado", "versao_atual" : null }, "etapas" : [{ "id" : 8411, "ordem" : 1, "nome" : "Recepção", "descricao" : null, "cor" : "#3B82F6", "sigla" : "REC", "finaliza" : false, "entrega" : false, "campos" : [] }, { "id" : 8412, "ordem" : 2, "nome" : "Entrega", "descricao" : null, "cor" : "#10B981", "sigla" : null, "finaliza" : false, "entrega" : false, "campos" : [] }] }, "respostas" : { "8498" : { "idchecklist" : 8498, "valor_texto" : null, "valor_numero" : null, "valor_data" : null, "valor_hora" : null, "valor_bool" : null, "valor_lista" : null, "dtaresp" : null, "coduser" : null, "versao" : null }, "8499" : { "idchecklist" : 8499, "valor_texto" : "Sim \\"ok\\" — ç", "valor_numero" : 12.5, "valor_data" : "2025-03-03 00:00:00", "valor_hora" : null, "valor_bool" : true, "valor_lista" : null, "dtaresp" : "2025-03-03 09:40:00", "coduser" : 1, "versao" : null } }, "transicoes" : [{ "id" : 8451, "label" : "Pronto \\\\ entregar", "cor" : null, "icone" : null, "ordem" : 1, "idetapa_destino" : 8412, "destino_nome" : "Entrega", "destino_cor" : "#10B981", "exige_checklists_obrig" : true, "exige_aprovacao" : false, "acao_automatica" : null, "acao_config" : null }, { "id" : 8452, "label" : "Cancelar", "cor" : null, "icone" : null, "ordem" : 2, "idetapa_destino" : null, "destino_nome" : null, "destino_cor" : null, "exige_checklists_obrig" : true, "exige_aprovacao" : false, "acao_automatica" : null, "acao_config" : null }], "liberacao" : { "8411" : { "idetapa" : 8411, "total_campos" : 0, "respondidos" : 0, "obrigatorios" : 0, "obrig_respondidos" : 0, "etapa_liberada" : true }, "8412" : { "idetapa" : 8412, "total_campos" : 0, "respondidos" : 0, "obrigatorios" : 0, "obrig_respondidos" : 0, "etapa_liberada" : true } }, "eventos" : [{ "id" : 2, "dtaevento" : "2025-03-03 09:25:00", "coduser" : null, "nome_user" : null, "tipo" : "sistema", "titulo" : "Início", "descricao" : null, "dados" : null }, { "id" : 1, "dtaevento" : "2025-03-03 09:20:00", "coduser" : 1, "nome_user" : "Administrador", "tipo" : "comentario", "titulo" : "Cliente \\"ligou\\"", "descricao" : "Aguardando peça — ç", "dados" : "{\\"a\\": 1.5}" }], "anexos" : [{ "id" : 2, "idresposta" : 8499, "tipo" : "documento", "nome" : "laudo.pdf", "mime" : null, "tamanho" : null, "url" : "https://x/l\\\\1", "meta" : null, "dtaanexo" : "2025-03-03 09:35:00", "legenda" : null }, { "id" : 1, "idresposta" : null, "tipo" : "foto", "nome" : "foto \\"1\\".jpg", "mime" : "image/jpeg", "tamanho" : 2048, "url" : null, "meta" : "{\\"w\\": 640}", "dtaanexo" : "2025-03-03 09:30:00", "legenda" : "Recepção — frente" }] } }'),
    ("os_render.preview", {"idmodelo": 8401},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "idmodelo" : 8401, "estrutura" : { "modelo" : { "id" : 8401, "nome" : "Golden \\"reparo\\"", "descricao" : "Recepção e entrega", "cor" : "#3B82F6", "icone" : "ClipboardList", "status" : "publicado", "versao_atual" : null }, "etapas" : [{ "id" : 8411, "ordem" : 1, "nome" : "Recepção", "descricao" : null, "cor" : "#3B82F6", "sigla" : "REC", "finaliza" : false, "entrega" : false, "campos" : [] }, { "id" : 8412, "ordem" : 2, "nome" : "Entrega", "descricao" : null, "cor" : "#10B981", "sigla" : null, "finaliza" : false, "entrega" : false, "campos" : [] }] }, "transicoes" : { "8411" : [{ "id" : 8451, "idetapa_origem" : 8411, "idetapa_destino" : 8412, "label" : "Pronto \\\\ entregar", "cor" : null, "icone" : null, "ordem" : 1, "exige_checklists_obrig" : true, "exige_aprovacao" : false, "acao_automatica" : null, "condicao_campo" : null, "condicao_operador" : null, "condicao_valor" : null, "destino_nome" : "Entrega", "destino_cor" : "#10B981" }, { "id" : 8452, "idetapa_origem" : 8411, "idetapa_destino" : null, "label" : "Cancelar", "cor" : null, "icone" : null, "ordem" : 2, "exige_checklists_obrig" : true, "exige_aprovacao" : false, "acao_automatica" : null, "condicao_campo" : null, "condicao_operador" : null, "condicao_valor" : null, "destino_nome" : null, "destino_cor" : null }] }, "regras" : [] } }'),
    ("os_anexo.listar", {"idos": 8461},
     '{ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : { "anexos" : [{ "id" : 2, "idinstancia" : 8471, "iditem" : 8499, "tipo" : "documento", "nome" : "laudo.pdf", "mime" : null, "tamanho" : null, "url" : "https://x/l\\\\1", "meta" : null, "dtaanexo" : "03/03/2025 09:35", "coduser" : null, "legenda" : null }, { "id" : 1, "idinstancia" : 8471, "iditem" : null, "tipo" : "foto", "nome" : "foto \\"1\\".jpg", "mime" : "image/jpeg", "tamanho" : 2048, "url" : null, "meta" : "{\\"w\\": 640}", "dtaanexo" : "03/03/2025 09:30", "coduser" : 1, "legenda" : "Recepção — frente" }] } }'),
    ("os_modelo.carregar", {"id": 8401},
     '{ "status" : "success", "message" : "Modelo carregado", "request_id" : "", "timestamp" : "T", "data" : { "modelo" : { "id" : 8401, "codemp" : 1, "nome" : "Golden \\"reparo\\"", "descricao" : "Recepção e entrega", "cor" : "#3B82F6", "icone" : "ClipboardList", "ativo" : true }, "etapas" : [{ "id" : 8411, "idmodelo" : 8401, "ordem" : 1, "nome" : "Recepção", "descricao" : null, "cor" : "#3B82F6", "sigla" : "REC", "finaliza" : false, "entrega" : false }, { "id" : 8412, "idmodelo" : 8401, "ordem" : 2, "nome" : "Entrega", "descricao" : null, "cor" : "#10B981", "sigla" : null, "finaliza" : false, "entrega" : false }], "checklists" : [], "opcoes" : [] } }'),
]


def in_sessions(gold, cases):
    """(client, case) pairs, a fresh session of the same user for each group of
    20 cases: one connection may send at most 30 lines a second."""
    for start in range(0, len(cases), 20):
        c = gold if start == 0 else velmar.sign_in(gold.server, gold.tenant)
        try:
            for case in cases[start:start + 20]:
                yield c, case
        finally:
            if c is not gold:
                c.close()


def test_reply_lines_byte_for_byte(gold):
    failures = []
    for c, (command, data, expected) in in_sessions(gold, CASES):
        got = raw(c, command, data)
        if expected is None or got != dated(expected):
            failures.append(f"{command}\n  got:      {got}\n  expected: {expected and dated(expected)}")
    assert not failures, "\n".join(failures)


# The customer's views of the portal of company 2, on the customer's portal session.
PORTAL_CASES = [
    ("portal.produtos_listar", {},
     '{ "status" : "success", "message" : "Produtos do portal carregados", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8314, "nome" : "Portal Café \\\\ moído", "codbrras" : "7890000000017", "codund" : null, "unidade" : "", "preco" : 11.9, "origem_preco" : "tabela", "estoque" : 0.0 }], "total" : 1, "pagina" : 1, "idtbprc" : 8491 } }'),
    ("portal.produtos_listar", {"busca": "acucar"},
     '{ "status" : "success", "message" : "Produtos do portal carregados", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8313, "nome" : "Portal Açúcar \\"refinado\\"", "codbrras" : "", "codund" : 1, "unidade" : "UN", "preco" : 4.75, "origem_preco" : "normal", "estoque" : 4.25 }], "total" : 1, "pagina" : 1, "idtbprc" : 8491 } }'),
    ("portal.pedidos_listar", {},
     '{ "status" : "success", "message" : "Pedidos carregados", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8482, "data" : "15/01/2025", "entrega" : "", "total" : 0.0, "status" : "", "itens" : 0 }, { "cod" : 8481, "data" : "{dmy}", "entrega" : "02/05/2025", "total" : 35.7, "status" : "A", "itens" : 2 }] } }'),
    ("portal.os_listar", {},
     '{ "status" : "success", "message" : "Ordens de serviço carregadas", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "cod" : 8463, "status" : "A", "prioridade" : "alta", "abertura" : "01/04/2025", "previsao" : "", "equipamento" : "Furadeira \\"HD\\"", "marca" : "", "modelo" : "F-500", "defeito" : "Não liga", "diagnostico" : "Troca de escova — ok", "total" : 150.5 }] } }'),
    ("portal.os_obter", {"cod": 8463},
     '{ "status" : "success", "message" : "Detalhes da OS carregados", "request_id" : "", "timestamp" : "T", "data" : { "os" : { "cod" : 8463, "status" : "A", "prioridade" : "alta", "abertura" : "01/04/2025", "previsao" : "", "equipamento" : "Furadeira \\"HD\\"", "marca" : "", "modelo" : "F-500", "defeito" : "Não liga", "diagnostico" : "Troca de escova — ok", "total" : 150.5, "serie" : "SER\\\\9" }, "itens" : [{ "nome" : "Portal Açúcar \\"refinado\\"", "quantidade" : 2.0, "valor_unitario" : 3.25, "total" : 6.5 }, { "nome" : "Peça avulsa \\"X\\"", "quantidade" : 1.5, "valor_unitario" : 0.0, "total" : 4.5 }], "servicos" : [{ "nome" : "Mão de obra", "quantidade" : 1.0, "valor_unitario" : 120.0, "total" : 120.0 }], "timeline" : [{ "data" : "02/04/2025 10:30", "etapa" : "Em análise", "observacao" : "Orçamento \\"aprovado\\"" }, { "data" : "03/04/2025 09:00", "etapa" : "", "observacao" : "" }] } }'),
    ("portal.financeiro", {},
     '{ "status" : "success", "message" : "Situação financeira carregada", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 6, "documento" : "NF 7/2", "historico" : "", "vencimento" : "31/12/2099", "valor" : 100.0, "saldo" : 33.33, "status" : "P", "vencido" : false }, { "id" : 5, "documento" : "NF \\"7\\"/1", "historico" : "Venda à prazo", "vencimento" : "10/01/2025", "valor" : 80.4, "saldo" : 80.4, "status" : "A", "vencido" : true }], "resumo" : { "aberto" : 113.73, "vencido" : 80.4 } } }'),
    ("portal.documentos", {},
     '{ "status" : "success", "message" : "Documentos fiscais carregados", "request_id" : "", "timestamp" : "T", "data" : { "items" : [{ "id" : 4, "tipo" : "NF-e", "modelo" : 55, "numero" : 77, "serie" : 1, "chave" : "35250411222333000262550010000000771000000771", "protocolo" : "135250000000077", "emissao" : "05/04/2025", "total" : 99.9, "status_fiscal" : "AUTORIZADO", "possui_pdf" : 1, "possui_xml" : 1 }, { "id" : 5, "tipo" : "NFC-e", "modelo" : 65, "numero" : 0, "serie" : 1, "chave" : "", "protocolo" : "", "emissao" : "", "total" : 0.0, "status_fiscal" : "REJEIÇÃO: \\"DUPLICIDADE\\"", "possui_pdf" : 0, "possui_xml" : 0 }] } }'),
]


def test_portal_lines_byte_for_byte(gold):
    staff = velmar.sign_in(gold.server, gold.tenant, empresa=2)
    portal = gold.server.connect()
    try:
        for command, data in [
            ("portal.configuracao_salvar", {"slug": "golden", "nome_exibicao": "Golden", "ativo": True,
                                            "habilitar_os": True, "habilitar_financeiro": True,
                                            "habilitar_documentos": True}),
            ("portal.acesso_salvar", {"codcli": CLI_PORTAL, "senha": "golden-senha"}),
        ]:
            assert velmar.call(staff, command, data)["status"] == "success", command
        portal.legacy_auth(gold.tenant)
        r = velmar.call(portal, "portal.autenticar", slug="golden", usuario=CPF_PORTAL, senha="golden-senha")
        assert r["status"] == "success", r
        portal.token = r["data"]["token"]
        failures = []
        for command, data, expected in PORTAL_CASES:
            got = raw(portal, command, data)
            if expected is None or got != dated(expected):
                failures.append(f"{command}\n  got:      {got}\n  expected: {expected and dated(expected)}")
        assert not failures, "\n".join(failures)
    finally:
        portal.close()
        staff.close()
