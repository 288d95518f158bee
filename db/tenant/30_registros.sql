-- Code registers: fiscal codes, tax rules, stock registers, document types,
-- production situations, states and municipalities; plus the product and
-- stock-balance columns that the tax-rule and stock-location delete guards
-- read. Other areas create some of these tables too, so each table is
-- created with its key only and completed column by column.

-- Fiscal codes ---------------------------------------------------------------

CREATE TABLE IF NOT EXISTS tributacao.cfop (id serial PRIMARY KEY);
ALTER TABLE tributacao.cfop ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE tributacao.cfop ADD COLUMN IF NOT EXISTS codop integer;
ALTER TABLE tributacao.cfop ADD COLUMN IF NOT EXISTS nome text;

-- Origins of goods.
CREATE TABLE IF NOT EXISTS tributacao.cst (id serial PRIMARY KEY);
ALTER TABLE tributacao.cst ADD COLUMN IF NOT EXISTS codigo text;
ALTER TABLE tributacao.cst ADD COLUMN IF NOT EXISTS nome text;

-- IPI situations: the database key is `cod`, the code itself is `id`.
CREATE TABLE IF NOT EXISTS tributacao.cstipi (cod serial PRIMARY KEY);
ALTER TABLE tributacao.cstipi ADD COLUMN IF NOT EXISTS id text;
ALTER TABLE tributacao.cstipi ADD COLUMN IF NOT EXISTS nome text;

CREATE TABLE IF NOT EXISTS tributacao.tribicms (id serial PRIMARY KEY);
ALTER TABLE tributacao.tribicms ADD COLUMN IF NOT EXISTS codtrib text;
ALTER TABLE tributacao.tribicms ADD COLUMN IF NOT EXISTS nome text;

-- PIS/COFINS situations are keyed by the code the client gives.
CREATE TABLE IF NOT EXISTS tributacao.cstcofins (id text PRIMARY KEY);
ALTER TABLE tributacao.cstcofins ADD COLUMN IF NOT EXISTS nome text;

-- Tax rules ------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS tributacao.trib (id serial PRIMARY KEY);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS regime integer;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS natop text;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS tipo integer;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS cfopaut boolean;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS cfop integer;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS cfop_f integer;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS cfop_st integer;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS orig integer;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS tribicms text;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS tribicms_st text;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS tribicms_fs text;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS tipicms integer;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS icms numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS subicms numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS bcicms numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS cstipi text;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS ipi numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS cstpis text;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS pis numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS cstcofins text;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS cofins numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS iss numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS aliqcupom text;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS vl_fethab numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS vl_iago numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS aliq_icms_cte numeric(15,4);
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS dtacd timestamp;
ALTER TABLE tributacao.trib ADD COLUMN IF NOT EXISTS coduser integer;
CREATE INDEX IF NOT EXISTS trib_codemp_idx ON tributacao.trib (codemp);

-- Stock registers ------------------------------------------------------------

CREATE TABLE IF NOT EXISTS estoque.locstq (cod serial PRIMARY KEY);
ALTER TABLE estoque.locstq ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE estoque.locstq ADD COLUMN IF NOT EXISTS nome text;

CREATE TABLE IF NOT EXISTS estoque.und (cod serial PRIMARY KEY);
ALTER TABLE estoque.und ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE estoque.und ADD COLUMN IF NOT EXISTS nomedsc text;
ALTER TABLE estoque.und ADD COLUMN IF NOT EXISTS tipn varchar(1) DEFAULT 'I';

CREATE TABLE IF NOT EXISTS estoque.tpmv (id serial PRIMARY KEY);
ALTER TABLE estoque.tpmv ADD COLUMN IF NOT EXISTS nome text;

CREATE TABLE IF NOT EXISTS estoque.fbrcant (cod serial PRIMARY KEY);
ALTER TABLE estoque.fbrcant ADD COLUMN IF NOT EXISTS nome text;

CREATE TABLE IF NOT EXISTS estoque.lotefab (id serial PRIMARY KEY);
ALTER TABLE estoque.lotefab ADD COLUMN IF NOT EXISTS idemp integer;
ALTER TABLE estoque.lotefab ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE estoque.lotefab ADD COLUMN IF NOT EXISTS dtafab date;
ALTER TABLE estoque.lotefab ADD COLUMN IF NOT EXISTS dtavnc date;
ALTER TABLE estoque.lotefab ADD COLUMN IF NOT EXISTS dtaupd date;

-- Document types and production situations -----------------------------------

CREATE TABLE IF NOT EXISTS geral.tpodoc (cod serial PRIMARY KEY);
ALTER TABLE geral.tpodoc ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE geral.tpodoc ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE geral.tpodoc ADD COLUMN IF NOT EXISTS "mod" text;
ALTER TABLE geral.tpodoc ADD COLUMN IF NOT EXISTS fiscal boolean DEFAULT false;
ALTER TABLE geral.tpodoc ADD COLUMN IF NOT EXISTS noestoque boolean DEFAULT false;

CREATE TABLE IF NOT EXISTS industria.tb004 (id serial PRIMARY KEY);
ALTER TABLE industria.tb004 ADD COLUMN IF NOT EXISTS cor text;
ALTER TABLE industria.tb004 ADD COLUMN IF NOT EXISTS sigla text;
ALTER TABLE industria.tb004 ADD COLUMN IF NOT EXISTS nome text;

-- States and municipalities --------------------------------------------------

-- A state's abbreviation is unique: a second one is refused by the database
-- and answered in the register's own words.
CREATE TABLE IF NOT EXISTS geral.uf (id serial PRIMARY KEY);
ALTER TABLE geral.uf ADD COLUMN IF NOT EXISTS cod varchar(2);
ALTER TABLE geral.uf ADD COLUMN IF NOT EXISTS nome varchar(60);
ALTER TABLE geral.uf ADD COLUMN IF NOT EXISTS aliqicms numeric(7,2);
CREATE UNIQUE INDEX IF NOT EXISTS uf_cod_key ON geral.uf (cod);

-- A municipality names its state by abbreviation, without a foreign key: it
-- may name a state that has no row.
CREATE TABLE IF NOT EXISTS geral.muncp (id serial PRIMARY KEY);
ALTER TABLE geral.muncp ADD COLUMN IF NOT EXISTS cod integer;
ALTER TABLE geral.muncp ADD COLUMN IF NOT EXISTS codest varchar(2);
ALTER TABLE geral.muncp ADD COLUMN IF NOT EXISTS nome text;
CREATE INDEX IF NOT EXISTS muncp_codest_idx ON geral.muncp (codest);

-- Read by the delete guards ----------------------------------------------------

-- Products: codes are numbered by the database; the key is (company, code).
CREATE TABLE IF NOT EXISTS estoque.prdto (
  cod serial NOT NULL,
  codemp integer NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS prdto_codemp_cod_uq ON estoque.prdto (codemp, cod);
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codtrib integer;

-- Stored stock balance, one row per company, product and location.
CREATE TABLE IF NOT EXISTS estoque.prdtosald (
  idemp integer NOT NULL,
  codprdto integer NOT NULL,
  codlocstq integer NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS prdtosald_idemp_codprdto_codlocstq_uq
  ON estoque.prdtosald (idemp, codprdto, codlocstq);
ALTER TABLE estoque.prdtosald ADD COLUMN IF NOT EXISTS stqatual numeric(18,4) DEFAULT 0;
