-- Products area: the catalogue's satellites (categories with their groups,
-- manufacturers), prices per price table, and the tables the catalogue reads
-- for balances, pending stock documents, sale items and service-order lines.
-- Every table is created only when missing and every column added only when
-- missing: the stock and sales areas complete the tables they own.

-- Product groups and subgroups: defaults of a new category.
CREATE TABLE IF NOT EXISTS estoque.grpprd (cod serial PRIMARY KEY);
ALTER TABLE estoque.grpprd ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE estoque.grpprd ADD COLUMN IF NOT EXISTS nome varchar(150);

CREATE TABLE IF NOT EXISTS estoque.subgrpprd1 (cod serial PRIMARY KEY);
ALTER TABLE estoque.subgrpprd1 ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE estoque.subgrpprd1 ADD COLUMN IF NOT EXISTS nome varchar(150);

-- Categories ("grupo" in the replies).
CREATE TABLE IF NOT EXISTS estoque.ctaprd (cod serial PRIMARY KEY);
ALTER TABLE estoque.ctaprd ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE estoque.ctaprd ADD COLUMN IF NOT EXISTS nome varchar(150);
ALTER TABLE estoque.ctaprd ADD COLUMN IF NOT EXISTS codgrpprd integer;
ALTER TABLE estoque.ctaprd ADD COLUMN IF NOT EXISTS codsubgrpprd integer;
ALTER TABLE estoque.ctaprd ADD COLUMN IF NOT EXISTS codcfc varchar(20);

-- Manufacturers belong to a company (NULL: offered to every company).
CREATE TABLE IF NOT EXISTS estoque.fbrcant (cod serial PRIMARY KEY);
ALTER TABLE estoque.fbrcant ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE estoque.fbrcant ADD COLUMN IF NOT EXISTS codemp integer;

-- Product look-ups of the quick search and the supplier matcher.
CREATE INDEX IF NOT EXISTS prdto_codbrras_idx ON estoque.prdto (codbrras);
CREATE INDEX IF NOT EXISTS prdto_codint_idx ON estoque.prdto (codint);
CREATE INDEX IF NOT EXISTS prdto_ncm_idx ON estoque.prdto (ncm);
CREATE INDEX IF NOT EXISTS prdto_codctaprd_idx ON estoque.prdto (codctaprd);
CREATE INDEX IF NOT EXISTS prdto_cod_idx ON estoque.prdto (cod);

-- Prices per price table; a row without a table is the default price.
CREATE TABLE IF NOT EXISTS estoque.prdprc (codtbprc integer);
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS cod serial;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS codprd integer;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS vlrprc numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS vlrcustounit numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS vlripi numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS vlricms numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS vlroutros numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS vlrfrete numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS vlrcustoliquido numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS marckp numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS descprc numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS calcpeso boolean DEFAULT false;
ALTER TABLE estoque.prdprc ADD COLUMN IF NOT EXISTS calcprf boolean DEFAULT false;
CREATE UNIQUE INDEX IF NOT EXISTS prdprc_cod_uq ON estoque.prdprc (cod);
CREATE INDEX IF NOT EXISTS prdprc_codprd_codemp_idx ON estoque.prdprc (codprd, codemp);

-- Stock movements: the ledger balance of the product list.
CREATE TABLE IF NOT EXISTS estoque.mvprd (cod serial PRIMARY KEY);
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codprd integer;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS qtdent numeric(15,4) DEFAULT 0;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS qtdesda numeric(15,4) DEFAULT 0;
CREATE INDEX IF NOT EXISTS mvprd_codprd_codemp_idx ON estoque.mvprd (codprd, codemp);

-- Stock entry and exit documents: the pending quantities of the product list.
CREATE TABLE IF NOT EXISTS estoque.entsdaprd (cod serial PRIMARY KEY);
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS staabrfch varchar(1) DEFAULT 'A';
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS staentsda varchar(1) DEFAULT 'E';

CREATE TABLE IF NOT EXISTS estoque.entsdaprditens (cod serial PRIMARY KEY);
ALTER TABLE estoque.entsdaprditens ADD COLUMN IF NOT EXISTS codentsdaprd integer;
ALTER TABLE estoque.entsdaprditens ADD COLUMN IF NOT EXISTS codprd integer;
ALTER TABLE estoque.entsdaprditens ADD COLUMN IF NOT EXISTS qtde numeric(15,4) DEFAULT 0;
CREATE INDEX IF NOT EXISTS entsdaprditens_codprd_idx ON estoque.entsdaprditens (codprd);

-- Sale items: a product with sales is never deleted for good.
CREATE TABLE IF NOT EXISTS vendas.vnditns (cod serial PRIMARY KEY);
ALTER TABLE vendas.vnditns ADD COLUMN IF NOT EXISTS codvnd integer;
ALTER TABLE vendas.vnditns ADD COLUMN IF NOT EXISTS codprod integer;
ALTER TABLE vendas.vnditns ADD COLUMN IF NOT EXISTS qtde numeric(15,4) DEFAULT 0;
ALTER TABLE vendas.vnditns ADD COLUMN IF NOT EXISTS vlrunit numeric(15,4) DEFAULT 0;
ALTER TABLE vendas.vnditns ADD COLUMN IF NOT EXISTS vlrtot numeric(15,4) DEFAULT 0;
CREATE INDEX IF NOT EXISTS vnditns_codprod_idx ON vendas.vnditns (codprod);

-- Service-order parts and services: the product's service history.
CREATE TABLE IF NOT EXISTS servico.ositens (cod serial PRIMARY KEY);
ALTER TABLE servico.ositens ADD COLUMN IF NOT EXISTS idos integer;
ALTER TABLE servico.ositens ADD COLUMN IF NOT EXISTS codprod integer;
ALTER TABLE servico.ositens ADD COLUMN IF NOT EXISTS qtde numeric(15,4) DEFAULT 0;
ALTER TABLE servico.ositens ADD COLUMN IF NOT EXISTS vlrunit numeric(15,4) DEFAULT 0;
ALTER TABLE servico.ositens ADD COLUMN IF NOT EXISTS vlrdsc numeric(15,4) DEFAULT 0;
ALTER TABLE servico.ositens ADD COLUMN IF NOT EXISTS vlrtot numeric(15,4) DEFAULT 0;
ALTER TABLE servico.ositens ADD COLUMN IF NOT EXISTS codund integer;
ALTER TABLE servico.ositens ADD COLUMN IF NOT EXISTS hist text;
ALTER TABLE servico.ositens ADD COLUMN IF NOT EXISTS staitem varchar(20) DEFAULT 'pendente';
CREATE INDEX IF NOT EXISTS ositens_codprod_idx ON servico.ositens (codprod);
CREATE INDEX IF NOT EXISTS ositens_idos_idx ON servico.ositens (idos);

CREATE TABLE IF NOT EXISTS servico.ossrv (cod serial PRIMARY KEY);
ALTER TABLE servico.ossrv ADD COLUMN IF NOT EXISTS idos integer;
ALTER TABLE servico.ossrv ADD COLUMN IF NOT EXISTS codprod integer;
ALTER TABLE servico.ossrv ADD COLUMN IF NOT EXISTS qtde numeric(15,4) DEFAULT 0;
ALTER TABLE servico.ossrv ADD COLUMN IF NOT EXISTS vlrunit numeric(15,4) DEFAULT 0;
ALTER TABLE servico.ossrv ADD COLUMN IF NOT EXISTS vlrdsc numeric(15,4) DEFAULT 0;
ALTER TABLE servico.ossrv ADD COLUMN IF NOT EXISTS vlrtot numeric(15,4) DEFAULT 0;
ALTER TABLE servico.ossrv ADD COLUMN IF NOT EXISTS codund integer;
ALTER TABLE servico.ossrv ADD COLUMN IF NOT EXISTS hist text;
CREATE INDEX IF NOT EXISTS ossrv_codprod_idx ON servico.ossrv (codprod);
CREATE INDEX IF NOT EXISTS ossrv_idos_idx ON servico.ossrv (idos);
