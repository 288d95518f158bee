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
