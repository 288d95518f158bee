-- Demo rows for every module, applied by ./run.sh after db/demo.sql, once the
-- server's migration ("schema.atualizar") has made its tables (CT-e, TEF, CIOT,
-- bills to pay, …). Everything here belongs to company 1, the one the printed
-- sign-in line enters, unless it says otherwise. Runs once, as the tenant role.

-- ---------------------------------------------------------------------------
-- Parties and registers: customers, suppliers, staff and the code registers
-- that db/demo.sql leaves empty.
INSERT INTO geral.clientesgrupo (idemp, nome)
SELECT 1, 'Construtoras' WHERE NOT EXISTS (SELECT 1 FROM geral.clientesgrupo WHERE idemp = 1);

INSERT INTO geral.clientes (codemp, nome, nomefnt, email, fone, stafisjrd, cpf, cgc, endrco, numend, bairro, cep,
                            nomemun, uf, cmpemp, ativo, dtacad, idgrp)
SELECT 1, v.nome, v.fnt, v.email, v.fone, v.tipo, v.cpf, v.cgc, v.rua, v.num, v.bairro, v.cep, 'São Paulo', 'SP',
       FALSE, TRUE, now(), CASE WHEN v.tipo = 'J' THEN (SELECT MIN(id) FROM geral.clientesgrupo WHERE idemp = 1) END
FROM (VALUES ('Construtora Horizonte Ltda', 'Horizonte', 'compras@horizonte.demo', '1130001000', 'J', '',
              '11444777000161', 'Rua Augusta', 1500, 'Consolação', '01304001'),
             ('Maria Aparecida Souza', 'Maria Souza', 'maria.souza@cliente.demo', '11987650000', 'F',
              '52998224725', '', 'Rua Vergueiro', 320, 'Liberdade', '01504000'))
     AS v (nome, fnt, email, fone, tipo, cpf, cgc, rua, num, bairro, cep)
WHERE NOT EXISTS (SELECT 1 FROM geral.clientes c WHERE c.codemp = 1 AND c.nome = v.nome);

INSERT INTO geral.frndor (codemp, cod, nome, nomefnt, email, fone, stafisjrd, cgc, cep, uf, nomemun, endrco, numend,
                          bairro, cmpemp, dtacad)
VALUES (1, 1, 'Cimentos Paulista S.A.', 'Cimentos Paulista', 'vendas@cimentos.demo', '1140002000', 'J',
        '60746948000112', '06454000', 'SP', 'Barueri', 'Alameda Rio Negro', '500', 'Alphaville', FALSE, now()),
       (1, 2, 'Transportes Rápido Sul Ltda', 'Rápido Sul', 'frete@rapidosul.demo', '4130003000', 'J',
        '33000167000101', '80010000', 'PR', 'Curitiba', 'Rua XV de Novembro', '100', 'Centro', FALSE, now())
ON CONFLICT DO NOTHING;

INSERT INTO geral.funcnr (codemp, cod, nome, email, fone, cpf, cmpemp)
VALUES (1, 1, 'João Vendedor', 'joao@velmar.demo', '11990001111', '39053344705', FALSE),
       (1, 2, 'Carlos Técnico', 'carlos@velmar.demo', '11990002222', '11144477735', FALSE)
ON CONFLICT DO NOTHING;

INSERT INTO estoque.tbprc (codemp, cod, nome, dscmax, tipvlr, updvlr)
VALUES (1, 1, 'Atacado', 5, 'P', 0) ON CONFLICT DO NOTHING;

INSERT INTO financeiro.przpgto (codemp, nome, qtdeprc, qtdedias, qtdedp)
SELECT 1, v.nome, v.prc, v.dias, v.dp
FROM (VALUES ('À vista', 1, 0, 0), ('30/60 dias', 2, 30, 30)) AS v (nome, prc, dias, dp)
WHERE NOT EXISTS (SELECT 1 FROM financeiro.przpgto p WHERE p.codemp = 1 AND p.nome = v.nome);

INSERT INTO tributacao.cfop (codemp, codop, nome)
SELECT 1, v.codop, v.nome
FROM (VALUES (5102, 'Venda de mercadoria adquirida de terceiros'),
             (5405, 'Venda de mercadoria com ICMS retido por substituição'),
             (1102, 'Compra para comercialização')) AS v (codop, nome)
WHERE NOT EXISTS (SELECT 1 FROM tributacao.cfop c WHERE c.codemp = 1 AND c.codop = v.codop);

INSERT INTO tributacao.cstipi (cod, nome)
SELECT v.cod, v.nome FROM (VALUES (50, 'Saída tributada'), (53, 'Saída não tributada')) AS v (cod, nome)
WHERE NOT EXISTS (SELECT 1 FROM tributacao.cstipi c WHERE c.cod = v.cod);

INSERT INTO tributacao.trib (codemp, nome, regime, natop, cfop, orig, cstpis, cstcofins)
SELECT 1, 'Revenda Simples Nacional', '1', 'Venda', '5102', '0', '49', '49'
WHERE NOT EXISTS (SELECT 1 FROM tributacao.trib WHERE codemp = 1);

INSERT INTO tributacao.tribicms (codtrib, nome)
SELECT v.codtrib, v.nome FROM (VALUES ('00', 'Tributada integralmente'), ('60', 'ICMS cobrado por substituição'),
                                      ('102', 'Simples Nacional sem permissão de crédito')) AS v (codtrib, nome)
WHERE NOT EXISTS (SELECT 1 FROM tributacao.tribicms t WHERE t.codtrib = v.codtrib);

INSERT INTO industria.tb004 (cor, sigla, nome)
SELECT v.cor, v.sigla, v.nome FROM (VALUES ('#3B82F6', 'PRD', 'Em produção'), ('#10B981', 'ACB', 'Acabado'))
     AS v (cor, sigla, nome)
WHERE NOT EXISTS (SELECT 1 FROM industria.tb004 t WHERE t.sigla = v.sigla);

INSERT INTO estoque.tpmv (nome)
SELECT v.nome FROM (VALUES ('Ajuste de inventário'), ('Transferência entre locais')) AS v (nome)
WHERE NOT EXISTS (SELECT 1 FROM estoque.tpmv t WHERE t.nome = v.nome);

INSERT INTO estoque.fbrcant (codemp, nome)
SELECT 1, 'Votorantim' WHERE NOT EXISTS (SELECT 1 FROM estoque.fbrcant WHERE codemp = 1);

INSERT INTO estoque.lotefab (idemp, nome, dtafab, dtavnc)
SELECT 1, 'L2026-11', CURRENT_DATE - 30, CURRENT_DATE + 60 WHERE NOT EXISTS (SELECT 1 FROM estoque.lotefab WHERE idemp = 1);

INSERT INTO geral.tpodoc (codemp, nome, mod, fiscal, noestoque)
SELECT 1, 'Cupom fiscal eletrônico', '65', TRUE, FALSE WHERE NOT EXISTS (SELECT 1 FROM geral.tpodoc WHERE codemp = 1);

-- ---------------------------------------------------------------------------
-- CT-e: a draft freight document with its parties (sender, recipient and the
-- issuing company) and one authorised, to try "cte.listar", "cte.buscar" and
-- the INI description.
INSERT INTO cte.cte (idemp, serie, numero, cfop, natureza_carga, data_emissao, valor_total, valor_receber, rntrc,
                     produto_predominante, quantidade, und_quantidade,
                     cmun_ini, xmun_ini, uf_ini, cmun_fim, xmun_fim, uf_fim,
                     remetente_cpf_cnpj, remetente_razao_social, remetente_uf, remetente_cod_municipio,
                     remetente_municipio, remetente_endereco, remetente_numero, remetente_bairro, remetente_cep,
                     destinatario_cpf_cnpj, destinatario_razao_social, destinatario_uf,
                     destinatario_cod_municipio, destinatario_municipio, destinatario_endereco,
                     destinatario_numero, destinatario_bairro, destinatario_cep,
                     emitente_cnpj, emitente_razao_social, emitente_nome_fantasia, emitente_ie, emitente_uf,
                     emitente_cod_municipio, emitente_municipio, emitente_endereco, emitente_numero,
                     emitente_bairro, emitente_cep, situacao, status)
SELECT 1, '1', v.numero, '5353', 'Materiais de construção', now() - make_interval(days => v.dias), v.valor, v.valor,
       '12345678', 'Cimento', v.qtd, 'KG',
       '3550308', 'São Paulo', 'SP', '3304557', 'Rio de Janeiro', 'RJ',
       '60746948000112', 'Cimentos Paulista S.A.', 'SP', '3505708', 'Barueri', 'Alameda Rio Negro', '500',
       'Alphaville', '06454000',
       '11444777000161', 'Construtora Horizonte Ltda', 'RJ', '3304557', 'Rio de Janeiro', 'Avenida Brasil',
       '2000', 'Jardim', '20040002',
       '11222333000181', 'Velmar Demonstração Ltda', 'Velmar Matriz', '123456789', 'SP', '3550308', 'São Paulo',
       'Rua das Flores', '100', 'Centro', '01001000', v.situacao, v.status
FROM (VALUES (1, 3, 1850.00, 20000, 0, 'Rascunho'),
             (2, 1, 920.50, 10000, 2, 'Autorizado')) AS v (numero, dias, valor, qtd, situacao, status)
WHERE NOT EXISTS (SELECT 1 FROM cte.cte c WHERE c.idemp = 1 AND c.numero = v.numero);

-- ---------------------------------------------------------------------------
-- MDF-e: the e-Frete (CIOT) settings of company 1 and the CIOT operation data
-- of its first manifest.
INSERT INTO mdfe.efrete_config (idemp, ambiente, url, usuario, hash_integrador, provider)
VALUES (1, 'homologacao', 'https://hom.efrete.demo/ws', 'velmar.demo', '', 'acbr')
ON CONFLICT DO NOTHING;

INSERT INTO mdfe.ciot_dados (idemp, idmdfe, operacao)
SELECT m.idemp, m.id, '{"tipo_viagem": "Padrao", "valor_frete": 1850.00, "contratado_cnpj": "33000167000101"}'
FROM mdfe.mdfe m
WHERE m.idemp = 1
ORDER BY m.id
LIMIT 1
ON CONFLICT DO NOTHING;

-- ---------------------------------------------------------------------------
-- Point-of-sale settings of company 1: which payment methods are card, boleto
-- and PIX ("pdv.finalizarvenda" sends a boleto to finance as a receivable), the
-- default customer and the stock location the tickets take from.
INSERT INTO vendas.parametros (idemp, idlcstq, idclientepadrao, idtipcnt_bol, idtipcnt_pix, diasbol, pdvhbdesconto,
                               pdvhbfaturar)
SELECT 1, (SELECT MIN(cod) FROM estoque.locstq WHERE codemp = 1),
       (SELECT MIN(cod) FROM geral.clientes WHERE codemp = 1), 2, 3, 30, TRUE, TRUE
WHERE NOT EXISTS (SELECT 1 FROM vendas.parametros WHERE idemp = 1);

-- ---------------------------------------------------------------------------
-- Card payments: an approved and a cancelled TEF transaction of the open cash
-- session ("tef.historico").
INSERT INTO financeiro.tef_config (codemp) VALUES (1) ON CONFLICT DO NOTHING;

INSERT INTO financeiro.tef_transacao (codemp, codctrlcx, codvnd, request_id, idempotency_key, transaction_id,
                                      terminal_id, operacao, forma, valor, parcelas, status, adquirente, bandeira,
                                      nsu, autorizacao, dtainicio, dtaautorizacao, dtaconfirmacao, dtacancelamento)
SELECT 1, 1, v.codvnd, v.req, 'demo-' || v.req, 'TX-DEMO-' || v.req, 'PDV01', v.operacao, v.forma, v.valor, 1,
       v.status, 'Cielo', v.bandeira, v.nsu, v.aut, now() - interval '2 hours', now() - interval '2 hours',
       CASE WHEN v.status = 'CONFIRMADA' THEN now() - interval '2 hours' END,
       CASE WHEN v.status = 'CANCELADA' THEN now() - interval '1 hour' END
FROM (VALUES ('0001', 9002, 'VENDA', 'CREDITO', 130.00, 'CONFIRMADA', 'VISA', '000123', 'A1B2C3'),
             ('0002', NULL, 'VENDA', 'DEBITO', 45.90, 'CANCELADA', 'MASTERCARD', '000124', 'D4E5F6'))
     AS v (req, codvnd, operacao, forma, valor, status, bandeira, nsu, aut)
WHERE NOT EXISTS (SELECT 1 FROM financeiro.tef_transacao t WHERE t.codemp = 1 AND t.idempotency_key = 'demo-' || v.req);

-- ---------------------------------------------------------------------------
-- Finance: receivable and payable titles, ledger entries of the cash account,
-- a monthly PIX programme with its charges and a bill to pay waiting in the
-- intake ("previsao.listar", "extrato.listar", "cobrancapix.listar",
-- "docfinanceiro.listar").
INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, tipfav, idfav, idcnt, dtacd, dtaemiss, dtavnc, vlr,
                              vlrsld, histcmp, ndoc, obs, prc, totprc)
SELECT 1, 1, v.tiplnc, 'A', v.tipfav, v.idfav, (SELECT MIN(id) FROM financeiro.tb002 WHERE idemp = 1),
       now(), CURRENT_DATE - 5, CURRENT_DATE + v.dias, v.vlr, v.vlr, v.hist, v.ndoc, '', v.prc, v.totprc
FROM (VALUES ('C', 'C', 1, 15, 980.00, 'Venda a prazo - Construtora Horizonte', 'DEMO-R-1', 1, 2),
             ('C', 'C', 1, 45, 980.00, 'Venda a prazo - Construtora Horizonte', 'DEMO-R-1', 2, 2),
             ('D', 'F', 1, 10, 3200.00, 'Compra de cimento - Cimentos Paulista', 'DEMO-P-1', 1, 1))
     AS v (tiplnc, tipfav, idfav, dias, vlr, hist, ndoc, prc, totprc)
WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb001 t WHERE t.idemp = 1 AND t.ndoc = v.ndoc AND t.prc = v.prc);

INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, dtacd, dtalnc, vlr, histcmp, ndoc, obs)
SELECT 1, 1, v.tiplnc, 'C', (SELECT MIN(id) FROM financeiro.tb002 WHERE idemp = 1), now(), CURRENT_DATE - v.dias,
       v.vlr, v.hist, v.ndoc, ''
FROM (VALUES ('C', 3, 130.00, 'Vendas do PDV', 'DEMO-L-1'),
             ('D', 2, 250.00, 'Conta de energia', 'DEMO-L-2')) AS v (tiplnc, dias, vlr, hist, ndoc)
WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb004 t WHERE t.idemp = 1 AND t.ndoc = v.ndoc);

INSERT INTO financeiro.tb_cobranca_prog (idemp, idfav, tipfav, vlr, diavnc, obs, ativo, dtcad)
SELECT 1, c.cod, 'C', 199.90, 10, 'Mensalidade de manutenção', 'S', now()
FROM geral.clientes c
WHERE c.codemp = 1 AND c.nome = 'Construtora Horizonte Ltda'
  AND NOT EXISTS (SELECT 1 FROM financeiro.tb_cobranca_prog p WHERE p.idemp = 1);

INSERT INTO financeiro.tb_cobranca_pix (id_prog, mesref, vlr, dtavnc, pix_txid, email_dest, pix_enviado, pix_dtenvio,
                                        status)
SELECT p.id, to_char(CURRENT_DATE, 'YYYY-MM'), p.vlr, date_trunc('month', CURRENT_DATE)::date + 9,
       'DEMO' || to_char(CURRENT_DATE, 'YYYYMM'), 'compras@horizonte.demo', 'S', now(), 'S'
FROM financeiro.tb_cobranca_prog p
WHERE p.idemp = 1
  AND NOT EXISTS (SELECT 1 FROM financeiro.tb_cobranca_pix x WHERE x.id_prog = p.id);

INSERT INTO integracao.documento_financeiro (idemp, usuario_id, nome, mime, arquivo, hash, status)
SELECT 1, 1, 'boleto-energia-novembro.pdf', 'application/pdf', 'demo/boleto-energia-novembro.pdf',
       md5('demo-boleto-energia'), 'PENDENTE'
WHERE NOT EXISTS (SELECT 1 FROM integracao.documento_financeiro WHERE idemp = 1);

-- The billing slip of the first receivable, not yet sent to the bank
-- ("cobranca.listar"), and this month's tax settings ("tributacaomensal.listar").
INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, numero_documento, data_emissao, data_vencimento,
                                          valor)
SELECT t.idemp, t.id, t.idcnt, t.ndoc || '/' || t.prc, CURRENT_DATE, t.dtavnc, t.vlr
FROM financeiro.tb001 t
WHERE t.idemp = 1 AND t.ndoc = 'DEMO-R-1' AND t.prc = 1 AND t.idcnt IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM financeiro.cobranca_bancaria c WHERE c.idemp = 1 AND c.idtitulo = t.id);

INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss,
                                             validade_inicial, validade_final, fonte)
SELECT 1, date_trunc('month', CURRENT_DATE)::date, 6.54, 2.00, date_trunc('month', CURRENT_DATE)::date,
       (date_trunc('month', CURRENT_DATE) + interval '1 month - 1 day')::date, 'PGDAS-D (demonstração)'
WHERE NOT EXISTS (SELECT 1 FROM fiscal.config_tributaria_mensal WHERE idemp = 1);

-- ---------------------------------------------------------------------------
-- Workflow: a model of company 1 with three stages and a service order of
-- company 1 running it, in its first stage ("os_modelo.listar", "os.listar",
-- "workflow.runtime").
INSERT INTO workflow.modelo (id, codemp, nome, descricao, status, metadata)
VALUES (9201, 1, 'Manutenção de equipamentos', 'Recepção, reparo e entrega', 'publicado',
        '{"aplicacao": "os", "controle": {"modo": "orientado"}}')
ON CONFLICT (id) DO NOTHING;
INSERT INTO workflow.etapa (id, idmodelo, ordem, nome, sigla, cor, status_os)
VALUES (9211, 9201, 1, 'Recepção', 'REC', '#3B82F6', 'A'),
       (9212, 9201, 2, 'Reparo', 'REP', '#F59E0B', 'E'),
       (9213, 9201, 3, 'Entrega', 'ENT', '#10B981', 'C')
ON CONFLICT (id) DO NOTHING;
INSERT INTO workflow.transicao (id, idetapa_origem, idetapa_destino, label, ordem)
VALUES (9251, 9211, 9212, 'Iniciar reparo', 1),
       (9252, 9212, 9213, 'Pronto para entrega', 1),
       (9253, 9213, NULL, 'Entregue', 1)
ON CONFLICT (id) DO NOTHING;

INSERT INTO servico.os (codemp, codcli, staos, dtalnc, hrslnc, dtaentrg, obs, coduser, dsctotvlr, eqp_dsc,
                        eqp_marca, eqp_modelo, eqp_serieplc, eqp_defeito, garantiadias, prioridade, idwf_modelo)
SELECT 1, (SELECT MIN(cod) FROM geral.clientes WHERE codemp = 1), 'A', CURRENT_DATE - 1, now() - interval '1 day',
       CURRENT_DATE + 2, 'Betoneira da obra Horizonte', 1, 0, 'Betoneira 400 L', 'Menegotti', 'MB-400',
       'DEMO-BT-0400', 'Motor não parte', 90, 'normal', 9201
WHERE NOT EXISTS (SELECT 1 FROM servico.os WHERE codemp = 1 AND eqp_serieplc = 'DEMO-BT-0400');

INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, versao_modelo, idetapa_atual, status, coduser)
SELECT 'os', o.cod, 9201, 1, 9211, 'ativo', 1
FROM servico.os o
WHERE o.codemp = 1 AND o.eqp_serieplc = 'DEMO-BT-0400'
  AND NOT EXISTS (SELECT 1 FROM workflow.instancia i WHERE i.entidade_tipo = 'os' AND i.entidade_id = o.cod);

INSERT INTO workflow.instancia_estado (idinstancia, idetapa, coduser_entrada, dtaentrada)
SELECT i.id, 9211, 1, now() - interval '1 day'
FROM workflow.instancia i JOIN servico.os o ON o.cod = i.entidade_id AND i.entidade_tipo = 'os'
WHERE o.eqp_serieplc = 'DEMO-BT-0400'
  AND NOT EXISTS (SELECT 1 FROM workflow.instancia_estado e WHERE e.idinstancia = i.id);

UPDATE servico.os o SET idwf_instancia = i.id
FROM workflow.instancia i
WHERE i.entidade_tipo = 'os' AND i.entidade_id = o.cod AND o.eqp_serieplc = 'DEMO-BT-0400'
  AND o.idwf_instancia IS NULL;

-- ---------------------------------------------------------------------------
-- A notice for the administrator and two audit rows, so that
-- "notificacoes.listar" and "auditoria.listar" have something to show before
-- the first change made by hand.
INSERT INTO suporte.notificacao (idemp, usuario, id, revisao, payload)
VALUES (1, 1, 'demo-boas-vindas', 1,
        '{"id": "demo-boas-vindas", "titulo": "Bem-vindo ao Velmar", "mensagem": "Dados de demonstração carregados."}')
ON CONFLICT DO NOTHING;

INSERT INTO auditoria.evento (idemp, modulo, entidade, entidade_id, acao, comando, origem, usuario_id, usuario_nome,
                              resumo, sucesso)
SELECT 1, v.modulo, v.entidade, v.id, v.acao, v.comando, 'demo', 1, 'Administrador', v.resumo, TRUE
FROM (VALUES ('cliente', 'cliente', 1, 'inserir', 'cliente.novo', 'Cliente cadastrado'),
             ('produto', 'produto', 1, 'alterar', 'produto.alterar', 'Preço de venda alterado'))
     AS v (modulo, entidade, id, acao, comando, resumo)
WHERE NOT EXISTS (SELECT 1 FROM auditoria.evento WHERE idemp = 1 AND origem = 'demo');
