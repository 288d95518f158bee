-- Demo data for the local database that ./run.sh creates (tenant "velmar_demo").
-- Applied once, after db/tenant/*.sql, as the tenant role.

-- ---------------------------------------------------------------------------
-- Companies, group and administrator
-- Group 1 holds two companies. The administrator signs in with
--   login: admin    password: velmar2024
-- (./run.sh prints the same). The password is stored as its MD5 digest.
INSERT INTO public.empresa (cod, nome, fantazia, cnpj, insc_estadual, ender, numero, bairro, cep, cidade, uf,
                            tel, email, idcliente, operacional, status,
                            md_compras, md_estoque, md_financeiro, md_vendas, md_fiscal, md_config)
VALUES (1, 'Velmar Demonstração Ltda', 'Velmar Matriz', '11222333000181', '123456789', 'Rua das Flores', 100,
        'Centro', '01001000', 'São Paulo', 'SP', '1133334444', 'matriz@velmar.demo', 1, 'false', true,
        true, true, true, true, true, true),
       (2, 'Velmar Demonstração Filial Ltda', 'Velmar Filial', '11222333000262', '987654321', 'Avenida Brasil', 2000,
        'Jardim', '20040002', 'Rio de Janeiro', 'RJ', '2133334444', 'filial@velmar.demo', 1, 'false', true,
        true, true, true, true, true, true)
ON CONFLICT (cod) DO NOTHING;
SELECT setval(pg_get_serial_sequence('public.empresa', 'cod'), GREATEST((SELECT MAX(cod) FROM public.empresa), 1));

INSERT INTO usuario."user" (cod, login, senha, nome, email, status, troca_senha, cod_resp, md_padrao,
                            md_financeiro, md_compras, md_config, md_vendas, md_estoque, md_servico,
                            acesso_financeiro, acesso_compras, acesso_config, acesso_vendas, acesso_estoque)
VALUES (1, 'admin', 'bdfaba0069c1fe25b0dfc461743dbf5c', 'Administrador', 'admin@velmar.demo', true, false, 0, 'VENDAS',
        true, true, true, true, true, true, true, true, true, true, true)
ON CONFLICT (cod) DO NOTHING;
SELECT setval(pg_get_serial_sequence('usuario."user"', 'cod'), GREATEST((SELECT MAX(cod) FROM usuario."user"), 1));

INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)
VALUES (1, 1, true), (1, 2, true)
ON CONFLICT (cod_user, cod_empresa) DO NOTHING;

INSERT INTO usuario.config (coduser, logouf, vldcnt) VALUES (1, false, false)
ON CONFLICT (coduser) DO NOTHING;

-- Code registers
-- A few states, units, origins and PIS/COFINS codes so the register screens
-- have something to show.
INSERT INTO geral.uf (cod, nome, aliqicms)
SELECT v.cod, v.nome, v.aliq FROM (VALUES ('SP', 'São Paulo', 18.00), ('RJ', 'Rio de Janeiro', 20.00),
                                          ('MG', 'Minas Gerais', 18.00)) AS v (cod, nome, aliq)
WHERE NOT EXISTS (SELECT 1 FROM geral.uf u WHERE u.cod = v.cod);

INSERT INTO estoque.und (nome, nomedsc, tipn)
SELECT v.nome, v.dsc, v.tipn FROM (VALUES ('UN', 'Unidade', 'I'), ('KG', 'Quilograma', 'F'),
                                          ('CX', 'Caixa', 'I')) AS v (nome, dsc, tipn)
WHERE NOT EXISTS (SELECT 1 FROM estoque.und u WHERE u.nome = v.nome);

INSERT INTO tributacao.cst (codigo, nome)
SELECT v.codigo, v.nome FROM (VALUES ('0', 'Nacional'), ('1', 'Estrangeira - importação direta'),
                                     ('2', 'Estrangeira - adquirida no mercado interno')) AS v (codigo, nome)
WHERE NOT EXISTS (SELECT 1 FROM tributacao.cst c WHERE c.codigo = v.codigo);

INSERT INTO tributacao.cstcofins (id, nome)
VALUES ('01', 'Operação tributável com alíquota básica'), ('49', 'Outras operações de saída')
ON CONFLICT (id) DO NOTHING;

-- ---------------------------------------------------------------------------
-- Products
-- A category and a few products: two of company 1 shared with company 2, one
-- private to company 2, and the default price of the first.
INSERT INTO estoque.ctaprd (codemp, nome, codgrpprd, codsubgrpprd, codcfc)
SELECT 1, 'Materiais de construção', 1, 1, '00.00.000'
WHERE NOT EXISTS (SELECT 1 FROM estoque.ctaprd WHERE nome = 'Materiais de construção');

INSERT INTO estoque.prdto (codemp, nome, tipitns, codbrras, codint, codund, codctaprd, vlrvnd, vlrcustounit, ncm,
                           multemp, stactrlsldo)
SELECT v.codemp, v.nome, '00', v.gtin, v.codint, (SELECT MIN(cod) FROM estoque.und WHERE nome = v.und),
       (SELECT MIN(cod) FROM estoque.ctaprd WHERE nome = 'Materiais de construção'), v.vlrvnd, v.custo, v.ncm,
       v.multemp, TRUE
FROM (VALUES (1, 'Cimento CP II 50kg', '7891234560011', 'CIM-50', 'UN', 39.90, 28.50, '25232910', 'T'),
             (1, 'Areia média (saco 20kg)', '7891234560028', 'ARE-20', 'UN', 12.00, 7.20, '25059000', 'T'),
             (2, 'Cal hidratada 20kg', '7891234560035', 'CAL-20', 'UN', 18.50, 11.00, '25222000', 'N'))
     AS v (codemp, nome, gtin, codint, und, vlrvnd, custo, ncm, multemp)
WHERE NOT EXISTS (SELECT 1 FROM estoque.prdto p WHERE p.codemp = v.codemp AND p.codint = v.codint);

INSERT INTO estoque.prdprc (codprd, codemp, vlrprc, vlrcustounit, marckp)
SELECT p.cod, 1, 39.90, p.vlrcustounit, 40.0
FROM estoque.prdto p
WHERE p.codemp = 1 AND p.codint = 'CIM-50'
  AND NOT EXISTS (SELECT 1 FROM estoque.prdprc pp WHERE pp.codprd = p.cod AND pp.codemp = 1);

-- ---------------------------------------------------------------------------
-- Stock (company 1): two locations, a few products, their movement history,
-- a finalised entry document, an open exit document and an inventory being
-- counted. Try "estoque.saldo" with codprd 9001, "estoque.extrato",
-- "estoque.doclistar" and "inventario.obter" with cod 9001.
INSERT INTO estoque.locstq (cod, codemp, nome)
VALUES (9001, 1, 'Depósito Central'), (9002, 1, 'Loja Matriz'), (9003, 2, 'Depósito Filial')
ON CONFLICT (cod) DO NOTHING;

INSERT INTO estoque.prdto (cod, codemp, nome, codbrras, codund, vlrvnd, vlrcustounit)
VALUES (9001, 1, 'Argamassa AC-I 20kg', '2000000090011', (SELECT MIN(cod) FROM estoque.und WHERE nome = 'UN'), 42.9, 31.5),
       (9002, 1, 'Brita nº 1 (m³)', '2000000090028', NULL, 130, 95),
       (9003, 1, 'Tijolo baiano 9 furos', '2000000090035', (SELECT MIN(cod) FROM estoque.und WHERE nome = 'UN'), 1.2, 0.74)
ON CONFLICT (codemp, cod) DO NOTHING;

INSERT INTO estoque.entsdaprd (cod, codemp, staentsda, staabrfch, codlcstq, coduser, numdoc, cmphist, dtacad,
                               protocolo)
VALUES (9001, 1, 'E', 'F', 9001, 1, 'NF 1520', 'Compra inicial', CURRENT_DATE - 20, '202601050930000001'),
       (9002, 1, 'S', 'A', 9002, 1, 'REQ 7', 'Transferência para a obra', CURRENT_DATE, NULL)
ON CONFLICT (cod) DO NOTHING;
INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde)
SELECT v.doc, v.prd, v.qtde FROM (VALUES (9001, 9001, 200), (9001, 9003, 5000), (9002, 9001, 12)) AS v (doc, prd, qtde)
WHERE NOT EXISTS (SELECT 1 FROM estoque.entsdaprditens i WHERE i.codentsdaprd = v.doc AND i.codprd = v.prd);

-- The movements move the stored balances through the database's trigger.
INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, codentsdaprd, dtacad, hrscad, dtaent, qtdent, qtdesda,
                           histcmp)
SELECT 1, v.prd, v.loc, 1, v.doc, CURRENT_DATE - v.dias, TIME '09:30', CURRENT_DATE - v.dias, v.ent, v.sda, v.hist
FROM (VALUES (9001, 9001, 9001, 20, 200, 0, ''), (9003, 9001, 9001, 20, 5000, 0, ''),
             (9001, 9002, NULL, 10, 40, 0, 'Transferência do depósito'),
             (9001, 9001, NULL, 10, 0, 40, 'Transferência para a loja'),
             (9001, 9002, NULL, 3, 0, 6, 'Venda balcão'),
             (9002, 9001, NULL, 2, 8, 0, 'Compra à vista')) AS v (prd, loc, doc, dias, ent, sda, hist)
WHERE NOT EXISTS (SELECT 1 FROM estoque.mvprd m WHERE m.codprd BETWEEN 9001 AND 9003);

INSERT INTO estoque.inventario (cod, codemp, codlcstq, obs, status, dtaaber, coduser)
VALUES (9001, 1, 9002, 'Contagem mensal da loja', 'CT', CURRENT_DATE, 1)
ON CONFLICT (cod) DO NOTHING;
INSERT INTO estoque.inventario_item (codinventario, codprd, saldo_ref, qtde_contada)
VALUES (9001, 9001, 34, 33)
ON CONFLICT (codinventario, codprd) DO NOTHING;

-- ---------------------------------------------------------------------------
-- Fiscal document index
-- A few documents of company 1 so that "fiscal.documento.listar" and
-- "fiscal.documento.kpis" have something to show.
INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, chave, protocolo, data_emissao,
                              nome_cliente, cpf_cnpj, valor_total, status_fiscal, ambiente, origem)
VALUES (1, 'NFE', 55, 900001, 1, 1, '35260111222333000181550010000000011000000010', '135260000000001',
        '2026-01-10 09:30:00', 'Mercado Central Ltda', '44555666000177', 1520.40, 'AUTORIZADO', 2, 'ERP'),
       (1, 'NFE', 55, 900002, 2, 1, NULL, NULL, '2026-01-12 14:00:00', 'Padaria Boa Vista', '12345678909',
        89.90, 'RASCUNHO', 2, 'ERP'),
       (1, 'NFCE', 65, 900003, 1, 1, NULL, NULL, '2026-01-12 15:10:00', 'Consumidor final', NULL, 35.00,
        'CANCELADO', 2, 'PDV')
ON CONFLICT (tipo, id_documento, empresa) DO NOTHING;

-- Finance registers
-- A cash account and a bank account of company 1, the usual payment methods,
-- a small chart of accounts with a category on it, a cost centre and a sector.
INSERT INTO financeiro.tb002 (idemp, nome, cobbanco, cobag, cobcnt, cobcntdig, cobespdoc, cobespmoeda, cobaceite,
                              cobmodjuros, cobcodprotsto, cobdiasprotsto, coblayoutremss, ultnumremessa)
SELECT 1, v.nome, v.banco, v.ag, v.cnt, v.dig, 'DM', 'R$', 'N', '1', '0', '0', '240', 0
FROM (VALUES ('Caixa da loja', 0, NULL, NULL, NULL), ('Banco do Brasil', 1, '1234', '56789', '0')) AS v (nome, banco, ag, cnt, dig)
WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb002 t WHERE t.idemp = 1 AND t.nome = v.nome);

INSERT INTO financeiro.tb003 (nome, abv, tipolnc, boleto, gerafinvnd, pdv, tpag)
SELECT v.nome, v.abv, 'L', v.boleto, v.gera, true, v.tpag
FROM (VALUES ('Dinheiro', 'DIN', false, false, '01'), ('Boleto', 'BOL', true, true, '15'),
             ('PIX', 'PIX', false, false, '17')) AS v (nome, abv, boleto, gera, tpag)
WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb003 f WHERE f.nome = v.nome);

INSERT INTO financeiro.ccusto (codemp, cod, codcfc, nome)
VALUES (1, 1, '1', 'Administração'), (1, 2, '2', 'Vendas')
ON CONFLICT (codemp, cod) DO NOTHING;

INSERT INTO geral.setor (nome)
SELECT 'Financeiro' WHERE NOT EXISTS (SELECT 1 FROM geral.setor WHERE nome = 'Financeiro');

INSERT INTO contabilidade.tb001 (idemp, idparent, codigo, classf, nivel, nome, aceitalancto, ativo)
SELECT 1, 0, v.codigo, v.classf, 1, v.nome, 1, 1
FROM (VALUES (1, '1', 'Receitas'), (2, '2', 'Despesas')) AS v (codigo, classf, nome)
WHERE NOT EXISTS (SELECT 1 FROM contabilidade.tb001 c WHERE c.idemp = 1 AND c.classf = v.classf);

INSERT INTO contabilidade.histpad (nome, tipo, idplc_c, financeiro, compras, estoque, vendas)
SELECT 'Venda de mercadorias', 'C', (SELECT id FROM contabilidade.tb001 WHERE idemp = 1 AND classf = '1' LIMIT 1),
       true, false, false, true
WHERE NOT EXISTS (SELECT 1 FROM contabilidade.histpad WHERE nome = 'Venda de mercadorias');

-- Workflow designer: one shared component (company 0) with three fields,
-- ready to be applied to a stage of any company's model.
INSERT INTO workflow.componente (id, codemp, categoria, nome, descricao, icone)
VALUES (9001, 0, 'Recebimento', 'Inspeção de entrada', 'Conferência do equipamento na chegada', 'ClipboardCheck')
ON CONFLICT (id) DO NOTHING;
INSERT INTO workflow.componente_campo (idcomp, ordem, nome, descricao, tipo, obrigatorio, config)
SELECT 9001, v.ordem, v.nome, v.descricao, v.tipo, v.obrigatorio, v.config::jsonb
FROM (VALUES (1, 'Equipamento liga', 'O equipamento liga ao ser conectado', 'checkbox', TRUE, NULL),
             (2, 'Estado visual', 'Riscos, trincas ou peças faltando', 'texto_grande', FALSE, '{"linhas": 4}'),
             (3, 'Foto da chegada', 'Foto do equipamento como chegou', 'foto', TRUE, '{"max_fotos": 3}'))
     AS v (ordem, nome, descricao, tipo, obrigatorio, config)
WHERE NOT EXISTS (SELECT 1 FROM workflow.componente_campo f WHERE f.idcomp = 9001);
SELECT setval(pg_get_serial_sequence('workflow.componente', 'id'),
              GREATEST((SELECT MAX(id) FROM workflow.componente), 9001));

-- NF-e drafts of company 1 in series 900 (out of the way of real numbering):
-- a draft with two items and an instalment, an authorised NF-e and an NFC-e,
-- and two emission-queue runs, enough to try the drafts and the console.
INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, finnfe, tpemis, indpag, tpag, indpres, demi, dsaient, natop,
                     tpnf, regime, cli_nome, cli_cnpjcpf, cli_tipdoc, cli_uf, cli_pais, cli_nomepais, indiedest,
                     trans_frete, vl_doc, situacao, cstat, msnstat, status, origem, nprot, idnfe, dtaaut)
SELECT 1, v.mod, 900, v.nnf, 2, 1, 1, 0, 0, 0, v.demi, v.demi, v.natop, 1, 1, v.cli, v.doc, v.tipdoc, 'SP', 1058,
       'Brasil', 9, 9, v.vl, v.situacao, v.cstat, v.msg, 'A', 'demo', v.nprot, v.chave, v.dtaaut
FROM (VALUES
  ('55', 1, DATE '2026-01-15', 'VENDA DE MERCADORIA', 'Comércio Exemplo Ltda', '11222333000181', 'CNPJ', 130.00,
   'Em Digitação', 0, '', NULL, NULL, NULL::timestamp),
  ('55', 2, DATE '2026-01-16', 'VENDA DE MERCADORIA', 'Comércio Exemplo Ltda', '11222333000181', 'CNPJ', 59.90,
   'Autorizada', 100, 'Autorizado o uso da NF-e', '135260000009001', '35260111222333000181559000000000021000090011',
   TIMESTAMP '2026-01-16 10:15:00'),
  ('65', 1, DATE '2026-01-16', 'VENDA AO CONSUMIDOR', '', '', '', 25.00, 'Em Digitação', 0, '', NULL, NULL, NULL))
  AS v (mod, nnf, demi, natop, cli, doc, tipdoc, vl, situacao, cstat, msg, nprot, chave, dtaaut)
WHERE NOT EXISTS (SELECT 1 FROM nfe.nfe n WHERE n.idemp = 1 AND n.serie = 900);

INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, ncm, cst, cfop, und, qtda, vunit, vtot, vtotb, orig)
SELECT n.id, v.idprod, v.nome, '84713012', 102, 5102, 'UN', v.qtda, v.vunit, v.qtda * v.vunit, v.qtda * v.vunit, 0
FROM nfe.nfe n
CROSS JOIN (VALUES (1, 'Produto de demonstração A', 2, 40.00), (2, 'Produto de demonstração B', 1, 50.00))
  AS v (idprod, nome, qtda, vunit)
WHERE n.idemp = 1 AND n.serie = 900 AND n.mod = '55' AND n.nnf = 1
  AND NOT EXISTS (SELECT 1 FROM nfe.nfeprod p WHERE p.idnfe = n.id);

INSERT INTO nfe.nfeduplicatas (idnfe, idtipdoc, dtavnc, vlrprc)
SELECT n.id, 2, DATE '2026-02-15', 130.00
FROM nfe.nfe n
WHERE n.idemp = 1 AND n.serie = 900 AND n.mod = '55' AND n.nnf = 1
  AND NOT EXISTS (SELECT 1 FROM nfe.nfeduplicatas d WHERE d.idnfe = n.id);

INSERT INTO nfe.documento_fiscal_fila (idemp, idpedido, iddocumento, modelo, status, cstat, tentativas, inicio, fim,
                                       mensagem)
SELECT 1, 1, n.id, 55, v.status, v.cstat, v.tentativas, v.inicio, v.fim, v.mensagem
FROM nfe.nfe n
CROSS JOIN (VALUES
  ('ERRO', 0, 3, TIMESTAMP '2026-01-16 10:00:00', TIMESTAMP '2026-01-16 10:00:04', 'Rejeição: CNPJ do destinatário inválido'),
  ('AUTORIZADO', 100, 4, TIMESTAMP '2026-01-16 10:14:50', TIMESTAMP '2026-01-16 10:15:00', 'Autorizado o uso da NF-e'))
  AS v (status, cstat, tentativas, inicio, fim, mensagem)
WHERE n.idemp = 1 AND n.serie = 900 AND n.mod = '55' AND n.nnf = 2
  AND NOT EXISTS (SELECT 1 FROM nfe.documento_fiscal_fila f WHERE f.iddocumento = n.id);
-- ---------------------------------------------------------------------------
-- Point of sale (company 1): two sale types, a further bar code, an open
-- ticket on register 1 with one item and a closed one of yesterday. Try
-- "pdv.listarvendasabertas" with codcx 1, "pdv.obtervenda" with codvnd 9001,
-- "pdv.buscarprodutos" with termo "789000", "parametros.obter" and
-- "parametros.obterconfig".
INSERT INTO vendas.tipvnd (id, idemp, nome, sigla)
VALUES (9001, 1, 'Balcão', 'BAL'), (9002, 1, 'Entrega', 'ENT')
ON CONFLICT (id) DO NOTHING;

INSERT INTO estoque.prdto_codbrras (codprd, codbrras)
SELECT 9001, '7890000090011' WHERE NOT EXISTS (SELECT 1 FROM estoque.prdto_codbrras WHERE codprd = 9001);

INSERT INTO vendas.vnd (cod, codemp, codcx, codctrlcx, stavnd, coduser, dtalnc, hrslnc, obs, vlrtotprd, vlrtotbrt,
                        vlrtotliq)
VALUES (9001, 1, 1, 1, 'A', 1, CURRENT_DATE, CURRENT_TIMESTAMP, 'Mesa 3', 84.60, 85.80, 84.60),
       (9002, 1, 1, 1, 'F', 1, CURRENT_DATE - 1, CURRENT_TIMESTAMP - INTERVAL '1 day', '', 130, 130, 130)
ON CONFLICT (cod) DO NOTHING;
INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtotb, vlrtot, codund)
SELECT v.vnd, v.prd, v.qtde, v.vlrunit, v.vlrdsc, v.qtde * v.vlrunit, v.qtde * v.vlrunit - v.vlrdsc, v.und
FROM (VALUES (9001, 9001, 2, 42.90, 1.20, 1), (9002, 9002, 1, 130, 0, NULL)) AS v (vnd, prd, qtde, vlrunit, vlrdsc, und)
WHERE NOT EXISTS (SELECT 1 FROM vendas.vnditns i WHERE i.codvnd = v.vnd);
SELECT setval(pg_get_serial_sequence('vendas.vnd', 'cod'), GREATEST((SELECT MAX(cod) FROM vendas.vnd), 9002));
SELECT setval(pg_get_serial_sequence('vendas.tipvnd', 'id'), GREATEST((SELECT MAX(id) FROM vendas.tipvnd), 9002));

-- Purchasing: an open purchase order of company 1 with two lines, and a
-- goods receipt with invoice awaiting confirmation, from a supplier not yet
-- registered (confirming it registers the supplier by name). Try
-- "compras.buscar" with id 9001, "compras.receber" with pedido_id 9001,
-- "entrada.buscar" and "entrada.confirmar" with id 9001.
INSERT INTO compras.cmp (id, idemp, idfrn, ndoc, serie, dtaemissao, dtaentrada, cfop, obs, vlrfrete, status,
                         totvlrprod, totvlrfrete, totvlrdsc, totvlrnota, dtacd)
VALUES (9001, 1, 0, 'PC-9001', '1', CURRENT_DATE - 3, CURRENT_DATE, 1102, 'Reposição de estoque', 25, 'A',
        4350, 25, 0, 4375, NOW())
ON CONFLICT (id) DO NOTHING;
INSERT INTO compras.cmpitens (idcmp, id, idprod, und, qtde, vlrunit, vlrdsc, vlrtot, hist)
VALUES (9001, 1, 9001, 'UN', 100, 31.5, 0, 3150, ''), (9001, 2, 9003, 'UN', 1000, 1.2, 0, 1200, '')
ON CONFLICT (idcmp, id) DO NOTHING;
SELECT setval(pg_get_serial_sequence('compras.cmp', 'id'), GREATEST((SELECT MAX(id) FROM compras.cmp), 9001));

INSERT INTO compras.entrada (id, idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, obs, dtacd)
VALUES (9001, 1, 'MANUAL', 'COM_NF', 'A', NULL, 'Casa do Construtor Ltda', '4471', CURRENT_DATE,
        'Entrada de demonstração', NOW())
ON CONFLICT (id) DO NOTHING;
INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade, orig_cfop,
                                   cfop_entrada, orig_qtde, orig_vlrunit, codprd, resolver_status,
                                   resolver_matched_by, qtde, vlrunit, vlrtot)
SELECT 9001, 'ARG20', 'ARGAMASSA AC-I 20KG', '2000000090011', '', 'SC', '5102', '1102', 10, 31, 9001,
       'MATCH_EXACT', 'GTIN', 10, 31, 310
WHERE NOT EXISTS (SELECT 1 FROM compras.entrada_itens WHERE identrada = 9001);
INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, dtavnc, vlr, tipo, tpag, obs)
SELECT 9001, 1, '4471/1', CURRENT_DATE + 30, 310, 'prazo', '', ''
WHERE NOT EXISTS (SELECT 1 FROM compras.entrada_faturas WHERE identrada = 9001);
SELECT setval(pg_get_serial_sequence('compras.entrada', 'id'), GREATEST((SELECT MAX(id) FROM compras.entrada), 9001));

-- NFS-e: one service invoice draft of company 1, with its index row. Before
-- it can be sent, "tributacaomensal.salvar" must give March 2026 its ISS
-- settings (the server's schema migration creates that table).
INSERT INTO nfse.nfse (id, idemp, numero, serie, tipo, dtamss, status, ambiente, lixeira, tomador_cpfcnpj,
                       tomador_cnpj, tomador_razao, tomador_end, tomador_num, tomador_bairro, tomador_codmuncp,
                       tomador_cep, tomador_muncp, tomador_uf, tomador_email, srv_codigocnae, srv_qtde, srv_vlrunit,
                       srv_discriminacao, valorservicos, basecalculo, valorliquidonfse, exigibilidadeiss)
VALUES (900201, 1, 1, 1, 1, '2026-03-02 09:00:00', 'RASCUNHO', 2, false, '44555666000177', '44555666000177',
        'Mercado Central Ltda', 'Rua Augusta', '500', 'Consolação', '3550308', '01305000', 'São Paulo', 'SP',
        'compras@mercadocentral.demo', '14.01', 1, 350, 'Manutenção preventiva da câmara fria', 350, 350, 350, 1)
ON CONFLICT (id) DO NOTHING;
INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, data_emissao, nome_cliente,
                              cpf_cnpj, valor_total, status_fiscal, ambiente, origem)
VALUES (1, 'NFSE', 99, 900201, 1, 1, '2026-03-02 09:00:00', 'Mercado Central Ltda', '44555666000177', 350,
        'RASCUNHO', 2, 'ERP')
ON CONFLICT (tipo, id_documento, empresa) DO NOTHING;
-- ---------------------------------------------------------------------------
-- Point of sale (company 1): two sale types, a further bar code, an open
-- ticket on register 1 with one item and a closed one of yesterday. Try
-- "pdv.listarvendasabertas" with codcx 1, "pdv.obtervenda" with codvnd 9001,
-- "pdv.buscarprodutos" with termo "789000", "parametros.obter" and
-- "parametros.obterconfig".
INSERT INTO vendas.tipvnd (id, idemp, nome, sigla)
VALUES (9001, 1, 'Balcão', 'BAL'), (9002, 1, 'Entrega', 'ENT')
ON CONFLICT (id) DO NOTHING;

INSERT INTO estoque.prdto_codbrras (codprd, codbrras)
SELECT 9001, '7890000090011' WHERE NOT EXISTS (SELECT 1 FROM estoque.prdto_codbrras WHERE codprd = 9001);

INSERT INTO vendas.vnd (cod, codemp, codcx, codctrlcx, stavnd, coduser, dtalnc, hrslnc, obs, vlrtotprd, vlrtotbrt,
                        vlrtotliq)
VALUES (9001, 1, 1, 1, 'A', 1, CURRENT_DATE, CURRENT_TIMESTAMP, 'Mesa 3', 84.60, 85.80, 84.60),
       (9002, 1, 1, 1, 'F', 1, CURRENT_DATE - 1, CURRENT_TIMESTAMP - INTERVAL '1 day', '', 130, 130, 130)
ON CONFLICT (cod) DO NOTHING;
INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtotb, vlrtot, codund)
SELECT v.vnd, v.prd, v.qtde, v.vlrunit, v.vlrdsc, v.qtde * v.vlrunit, v.qtde * v.vlrunit - v.vlrdsc, v.und
FROM (VALUES (9001, 9001, 2, 42.90, 1.20, 1), (9002, 9002, 1, 130, 0, NULL)) AS v (vnd, prd, qtde, vlrunit, vlrdsc, und)
WHERE NOT EXISTS (SELECT 1 FROM vendas.vnditns i WHERE i.codvnd = v.vnd);
SELECT setval(pg_get_serial_sequence('vendas.vnd', 'cod'), GREATEST((SELECT MAX(cod) FROM vendas.vnd), 9002));
SELECT setval(pg_get_serial_sequence('vendas.tipvnd', 'id'), GREATEST((SELECT MAX(id) FROM vendas.tipvnd), 9002));

-- Integration inbox: a fiscal validation failure and a portal order waiting
-- for someone in company 1.
INSERT INTO integracao.caixa_entrada (idemp, origem, tipo, status, prioridade, titulo, resumo, remetente,
                                      referencia_tipo, referencia_chave, payload, mensagem_erro)
VALUES (1, 'FISCAL', 'VALIDACAO', 'COM_ERRO', 3, 'NF-e 15 rejeitada na validação', 'CFOP incompatível com a UF',
        'Sistema', 'NFE', 'demo-nfe-15', '{"nfe": 15}', 'CFOP 5102 em operação interestadual'),
       (1, 'PORTAL', 'PEDIDO', 'NOVO', 2, 'Pedido do portal 1001', 'Cliente Demo, 3 itens', 'portal',
        'PEDIDO', 'demo-portal-1001', '{"pedido": 1001}', '')
ON CONFLICT DO NOTHING;

-- ---------------------------------------------------------------------------
-- Cash (company 1): register 1 "Caixa 01" with session 1, opened this morning
-- by the administrator with 100.00, the sale line of yesterday's closed ticket
-- and a withdrawal of 30.00. Try "caixa.listar", "caixa.ctrllistar",
-- "caixa.extrato" with codctrlcx 1, "pdv.caixaaberto" and "pdv.saldocaixa"
-- with codctrlcx 1.
INSERT INTO vendas.caixa (cod, codemp, nome, dtacad, dtaultalt, hrsabtr, hrsfecha, staabtrfch, ctrlfnccxvnd)
VALUES (1, 1, 'Caixa 01', CURRENT_DATE, CURRENT_DATE, '2000-01-01 08:00', '2000-01-01 18:00', true, false)
ON CONFLICT (cod) DO NOTHING;
SELECT setval(pg_get_serial_sequence('vendas.caixa', 'cod'), GREATEST((SELECT MAX(cod) FROM vendas.caixa), 1));

INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt, rspbrt, vlrabrt, vlrfchm)
VALUES (1, 1, 1, 'A', CURRENT_DATE + TIME '08:00', 1, 100, 0)
ON CONFLICT (cod) DO NOTHING;
SELECT setval(pg_get_serial_sequence('vendas.ctrlcx', 'cod'), GREATEST((SELECT MAX(cod) FROM vendas.ctrlcx), 1));

INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, codvnd, dtalnc, hrslnc, vlrtot, vlrdsc, vlrtotliq,
                           stadebcrd, hist, ndoc)
SELECT 1, 1, 1, v.codvnd, CURRENT_DATE, CURRENT_DATE + v.hora, v.vlr, 0, v.vlr, v.dc, v.hist, v.ndoc
FROM (VALUES (9002, TIME '09:15', 130.00, 'C', NULL, '9002'), (NULL, TIME '12:00', 30.00, 'D', 'Sangria', NULL))
       AS v (codvnd, hora, vlr, dc, hist, ndoc)
WHERE NOT EXISTS (SELECT 1 FROM vendas.extrcx WHERE codctrlcx = 1);
INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codvnd, codfrmpgto, vlrtot, stadebcrd, dtavnc)
SELECT 1, 9002, NULL, 130.00, 'C', CURRENT_DATE
WHERE NOT EXISTS (SELECT 1 FROM vendas.extrcaixafrmpgto WHERE codctrlcx = 1);
-- Municipalities the CT-e drafts look their codes up in (by UF and name);
-- the CT-e tables themselves come with "schema.atualizar".
INSERT INTO geral.muncp (cod, codest, nome)
SELECT v.cod, v.codest, v.nome
FROM (VALUES (3550308, 'SP', 'SÃO PAULO'), (3509502, 'SP', 'CAMPINAS'), (3304557, 'RJ', 'RIO DE JANEIRO'))
     AS v (cod, codest, nome)
WHERE NOT EXISTS (SELECT 1 FROM geral.muncp m WHERE m.cod = v.cod);
-- ---------------------------------------------------------------------------
-- MDF-e
-- Two manifests of company 1 ("mdfe.listar", "mdfe.buscar"): a draft from
-- São Paulo to Rio de Janeiro with its driver, route and one NF-e, and an
-- authorised one.
INSERT INTO mdfe.mdfe (id, idemp, ide_cuf, ide_tpamb, ide_tpemit, ide_modelo, ide_serie, ide_nmdf, ide_modal,
                       ide_dhemi, ide_tpemis, ide_ufini, ide_uffim, rodo_rntrc, rodo_veictracao_placa,
                       rodo_veictracao_renavam, rodo_veictracao_tara, rodo_veictracao_capkg, rodo_veictracao_tprod,
                       rodo_veictracao_tpcar, rodo_veictracao_uf, tot_vcarga, tot_cunid, tot_qcarga, crg_cmun,
                       crg_xmun, prodpred_tpcarga, prodpred_xprod, prodpred_ncm, status, cstat, xmotivo,
                       protocolo, nprot, chavemdfe, chmdfe, situacao)
VALUES (900001, 1, 35, 2, 2, 58, 1, 1, 1, '2026-01-15 08:00:00', 1, 'SP', 'RJ', '12345678', 'ABC1D23', '12345678901',
        9000, 30000, 3, 2, 'SP', 1520.40, 1, 1200.0000, 3550308, 'São Paulo', '05', 'Alimentos diversos',
        '19059090', 'L', 0, NULL, NULL, NULL, NULL, NULL, NULL),
       (900002, 1, 35, 2, 2, 58, 1, 2, 1, '2026-01-16 09:00:00', 1, 'SP', 'MG', '12345678', 'ABC1D23', '12345678901',
        9000, 30000, 3, 2, 'SP', 800.00, 1, 500.0000, 3550308, 'São Paulo', '05', 'Bebidas', '22021000', 'A', 100,
        'Autorizado o uso do MDF-e', '935260000000001', '935260000000001',
        '35260111222333000181580010000000021000000025', '35260111222333000181580010000000021000000025', 'AUTORIZADO')
ON CONFLICT (id) DO NOTHING;
SELECT setval(pg_get_serial_sequence('mdfe.mdfe', 'id'), GREATEST((SELECT MAX(id) FROM mdfe.mdfe), 1));

INSERT INTO mdfe.mdfe_condutor (idmdfe, nome, cpf)
SELECT 900001, 'João da Estrada', '12345678909'
WHERE NOT EXISTS (SELECT 1 FROM mdfe.mdfe_condutor WHERE idmdfe = 900001);
INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe, codmun, nomemun)
SELECT 900001, '35260111222333000181550010000000011000000010', '3304557', 'Rio de Janeiro'
WHERE NOT EXISTS (SELECT 1 FROM mdfe.mdfe_nfe WHERE idmdfe = 900001);
INSERT INTO mdfe.mdfe_percurso (idmdfe, nome)
SELECT 900002, 'MG'
WHERE NOT EXISTS (SELECT 1 FROM mdfe.mdfe_percurso WHERE idmdfe = 900002);

-- Bank billing: the demo bank account issues slips once the server's
-- migration has added the billing columns.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'financeiro' AND table_name = 'tb002'
             AND column_name = 'boleto_habilitado') THEN
    UPDATE financeiro.tb002 SET boleto_habilitado = true, cobcarteira = '17', cobcarteiravariacao = '019',
           cobconvenio = '1234567', coblocalpgto = 'Pagável em qualquer banco até o vencimento', cobpercjuros = '1'
     WHERE idemp = 1 AND nome = 'Banco do Brasil';
  END IF;
END $$;

-- ---------------------------------------------------------------------------
-- Purchase quotations and the dashboards
-- An open quotation of company 1 with two items and three suppliers' offers
-- ("cotacao.listar", "cotacao.buscar" with id 9001, "compras.dashboard"), and
-- an active reservation of an order ("estoque.dashboard_reservas").
INSERT INTO compras.cotcao (id, idemp, status, dtacd, protocolo, obs, idresp)
VALUES (9001, 1, 'A', NOW() - INTERVAL '2 days', 'COT-9001', 'Reposição de argamassa e tijolos', 1)
ON CONFLICT (id) DO NOTHING;
INSERT INTO compras.cotcaoitens (id, idcotcao, idprod, nomeprod, qtde, idund, obs)
VALUES (9001, 9001, 9001, NULL, 100, NULL, ''), (9002, 9001, 9003, 'Tijolo baiano 9 furos (milheiro)', 2, NULL, '')
ON CONFLICT (id) DO NOTHING;
INSERT INTO compras.cotcaoofertas (id, idcotcao, idcotcaoitens, idfrn, nomefrn, contatofrn, fonefrn, codicaopgto,
                                   vlrunit, dtaent)
VALUES (9001, 9001, 9001, NULL, 'Cimentos do Vale', 'Marta', '1133334444', '28 dias', 30.9, CURRENT_DATE + 5),
       (9002, 9001, 9001, NULL, 'Casa do Construtor', 'Rui', '1122223333', 'à vista', 29.8, CURRENT_DATE + 9),
       (9003, 9001, 9002, NULL, 'Olaria Boa Vista', '', '', '30/60 dias', 1150, CURRENT_DATE + 7)
ON CONFLICT (id) DO NOTHING;
SELECT setval(pg_get_serial_sequence('compras.cotcao', 'id'), GREATEST((SELECT MAX(id) FROM compras.cotcao), 9001));
SELECT setval(pg_get_serial_sequence('compras.cotcaoitens', 'id'),
              GREATEST((SELECT MAX(id) FROM compras.cotcaoitens), 9002));
SELECT setval(pg_get_serial_sequence('compras.cotcaoofertas', 'id'),
              GREATEST((SELECT MAX(id) FROM compras.cotcaoofertas), 9003));
INSERT INTO estoque.reserva_pedido (idemp, idpedido, codprd, quantidade, status, atualizado_em)
SELECT 1, 1001, 9001, 5, 'ATIVA', NOW()
WHERE NOT EXISTS (SELECT 1 FROM estoque.reserva_pedido WHERE idemp = 1 AND idpedido = 1001 AND codprd = 9001);

-- ---------------------------------------------------------------------------
-- Incoming NF-e
-- One complete NF-e a supplier issued to company 1 ("nfeentrada.listar",
-- "nfeentrada.gerar_entrada", "entrada.importar_nfe") and one summary still
-- waiting for its XML ("nfeentrada.buscar_chave").
INSERT INTO nfe.distribuicao_documentos (idemp, id_consulta, nsu, schema, chave, cnpj, xnome, tipo_documento,
                                         dh_emissao, valor, situacao, protocolo, xml_descompactado)
SELECT 1, 0, '000000000000101', 'procNFe', '35260144555666000177550010000099991000099990', '44555666000177',
       'Distribuidora Demo Ltda', 'NFe', '2026-01-20 09:15:00', 60.00, 'Autorizado', '135260000099990',
       '<nfeProc versao="4.00"><NFe><infNFe Id="NFe35260144555666000177550010000099991000099990" versao="4.00">'
       '<ide><nNF>9999</nNF><serie>1</serie><dhEmi>2026-01-20T09:15:00-03:00</dhEmi></ide>'
       '<emit><CNPJ>44555666000177</CNPJ><xNome>Distribuidora Demo Ltda</xNome></emit>'
       '<det nItem="1"><prod><cProd>D-1</cProd><cEAN>SEM GTIN</cEAN><xProd>Caixa de papelao</xProd>'
       '<NCM>48191000</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>10.0000</qCom><vUnCom>6.00</vUnCom></prod></det>'
       '<total><ICMSTot><vFrete>0.00</vFrete><vDesc>0.00</vDesc><vNF>60.00</vNF></ICMSTot></total>'
       '<pag><detPag><tPag>01</tPag><vPag>60.00</vPag></detPag></pag></infNFe></NFe>'
       '<protNFe><infProt><nProt>135260000099990</nProt><cStat>100</cStat></infProt></protNFe></nfeProc>'
WHERE NOT EXISTS (SELECT 1 FROM nfe.distribuicao_documentos
                  WHERE chave = '35260144555666000177550010000099991000099990');
INSERT INTO nfe.distribuicao_documentos (idemp, id_consulta, nsu, schema, chave, cnpj, xnome, tipo_documento,
                                         dh_emissao, valor, situacao, xml_descompactado)
SELECT 1, 0, '000000000000102', 'resNFe', '35260144555666000177550010000099981000099985', '44555666000177',
       'Distribuidora Demo Ltda', 'NFe', '2026-01-21 10:00:00', 35.00, 'Autorizado',
       '<resNFe versao="1.01"><chNFe>35260144555666000177550010000099981000099985</chNFe><CNPJ>44555666000177</CNPJ>'
       '<xNome>Distribuidora Demo Ltda</xNome><vNF>35.00</vNF><cSitNFe>1</cSitNFe></resNFe>'
WHERE NOT EXISTS (SELECT 1 FROM nfe.distribuicao_documentos
                  WHERE chave = '35260144555666000177550010000099981000099985');

-- ---------------------------------------------------------------------------
-- Monthly PIX charges: company 1's PIX receiver and an SMTP account on a
-- local mail catcher (localhost:1025, no password). Add a programme with
-- "cobrancapix.novo" for a customer with e-mail, then "cobrancapix.processar".
INSERT INTO config.pix_configuracao (idemp, pix_chave, pix_nome_titular, pix_cidade, smtp_host, smtp_porta,
                                     smtp_usuario, smtp_remet_nome, smtp_remet_email)
VALUES (1, 'financeiro@velmar.demo', 'Velmar Demonstracao', 'Sao Paulo', 'localhost', 1025,
        'cobranca@velmar.demo', 'Velmar Cobrança', 'cobranca@velmar.demo')
ON CONFLICT (idemp) DO NOTHING;

-- ---------------------------------------------------------------------------
-- Sales orders: open counter order 990101 of company 1, two items and two
-- instalments, delivery in three days (a number far above what the sequence
-- hands out). Try "pedido.listar", "pedido.obter" with codvnd 990101,
-- "pedido.finalizar" and "pedido.desfazer"; "agenda.sincronizar_pedidos" then
-- "agenda.periodo" show its delivery event.
INSERT INTO vendas.vnd (cod, codemp, stavnd, codcli, coduser, dtalnc, dtaentrg, dsctotvlr, vlrtotbrt, vlrtotliq, obs)
VALUES (990101, 1, 'A', NULL, 1, CURRENT_DATE, CURRENT_DATE + 3, 0, 218.40, 218.40, 'Entregar pela manhã')
ON CONFLICT (cod) DO NOTHING;
INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtotb, vlrtot, codund, hist)
SELECT 990101, v.prd, v.qtde, v.vlrunit, 0, v.qtde * v.vlrunit, v.qtde * v.vlrunit, v.und, ''
FROM (VALUES (9001, 4, 42.90, (SELECT MIN(cod) FROM estoque.und WHERE nome = 'UN')),
             (9003, 39, 1.20, (SELECT MIN(cod) FROM estoque.und WHERE nome = 'UN'))) AS v (prd, qtde, vlrunit, und)
WHERE NOT EXISTS (SELECT 1 FROM vendas.vnditns i WHERE i.codvnd = 990101);
INSERT INTO vendas.extrcxfrmpgto (codvnd, vlrtot, dtavnc, ndoc)
SELECT 990101, v.vlr, CURRENT_DATE + v.dias, v.ndoc
FROM (VALUES (109.20, 30, '990101/1'), (109.20, 60, '990101/2')) AS v (vlr, dias, ndoc)
WHERE NOT EXISTS (SELECT 1 FROM vendas.extrcxfrmpgto p WHERE p.codvnd = 990101);

-- ---------------------------------------------------------------------------
-- Service orders (company 2, "Velmar Filial": sign in there or name codemp 2)
-- Two timeline messages, an open order for a notebook with one part and one
-- service, and a concluded one for a mixer waiting to be closed. Try
-- "os.listar", "os.obter" with the "cod" the listing shows, "os.avancar",
-- "os.itens.salvar" and "os.finalizar" with "sem_financeiro" true.
INSERT INTO vendas.vndmsn (idemp, nome)
SELECT 2, v.nome FROM (VALUES ('Atualização de status'), ('Contato com o cliente')) AS v (nome)
WHERE NOT EXISTS (SELECT 1 FROM vendas.vndmsn m WHERE m.idemp = 2 AND m.nome = v.nome);

INSERT INTO servico.os (codemp, staos, dtalnc, hrslnc, dtaentrg, obs, coduser, dsctotvlr, eqp_dsc, eqp_marca,
                        eqp_modelo, eqp_serieplc, eqp_defeito, laudotec, garantiadias, prioridade)
SELECT 2, v.staos, CURRENT_DATE - v.dias, now() - make_interval(days => v.dias), CURRENT_DATE + 3, v.obs, 1, 0,
       v.dsc, v.marca, v.modelo, v.serie, v.defeito, v.laudo, 90, v.prioridade
FROM (VALUES ('A', 2, 'Cliente aguarda orçamento', 'Notebook', 'Lenovo', 'IdeaPad 3', 'DEMO-NB-0001',
              'Não liga', '', 'alta'),
             ('C', 5, '', 'Batedeira planetária', 'Arno', 'Deluxe', 'DEMO-BT-0002', 'Motor falhando',
              'Escovas do motor trocadas', 'normal'))
     AS v (staos, dias, obs, dsc, marca, modelo, serie, defeito, laudo, prioridade)
WHERE NOT EXISTS (SELECT 1 FROM servico.os o WHERE o.codemp = 2 AND o.eqp_serieplc = v.serie);

INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot, hist, staitem)
SELECT o.cod, 0, 1, 180.00, 0, 180.00, 'Fonte 65W', 'pendente'
FROM servico.os o
WHERE o.codemp = 2 AND o.eqp_serieplc = 'DEMO-NB-0001'
  AND NOT EXISTS (SELECT 1 FROM servico.ositens i WHERE i.idos = o.cod);
INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot, hist)
SELECT o.cod, 0, 1, v.vlr, 0, v.vlr, v.hist
FROM servico.os o
JOIN (VALUES ('DEMO-NB-0001', 120.00, 'Diagnóstico e limpeza'), ('DEMO-BT-0002', 95.00, 'Troca de escovas'))
     AS v (serie, vlr, hist) ON v.serie = o.eqp_serieplc
WHERE o.codemp = 2
  AND NOT EXISTS (SELECT 1 FROM servico.ossrv s WHERE s.idos = o.cod);
SELECT servico.os_atualiza_total(cod) FROM servico.os WHERE codemp = 2 AND eqp_serieplc LIKE 'DEMO-%';

INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, dtacd, obs)
SELECT 2, o.cod, 1, (SELECT MIN(id) FROM vendas.vndmsn WHERE idemp = 2), now(), 'Status alterado para: Concluída'
FROM servico.os o
WHERE o.codemp = 2 AND o.eqp_serieplc = 'DEMO-BT-0002'
  AND NOT EXISTS (SELECT 1 FROM servico.tbupdmsn t WHERE t.idos = o.cod);
