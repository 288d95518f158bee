-- Tables and stand-ins that the schema migration and the database functions
-- it installs expect to find in a tenant database. Other areas create some of
-- the same tables: every table is created only when missing and every column
-- added only when missing, so the order of the files does not matter.

-- Companies: CNPJ for the payer check, certificate and CSC for the health report.
CREATE TABLE IF NOT EXISTS public.empresa (cod serial PRIMARY KEY);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS cnpj text;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS cert_base64 text NULL;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS csc varchar(100) DEFAULT '';
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS idcsc varchar(20) DEFAULT '';

-- Users and fine-grained rights, read by the permission function.
CREATE TABLE IF NOT EXISTS usuario."user" (cod serial PRIMARY KEY);
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS login text;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS status boolean DEFAULT true;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_compras boolean;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_estoque boolean;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_financeiro boolean;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_vendas boolean;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_config boolean;

CREATE TABLE IF NOT EXISTS usuario.funcao (cod serial PRIMARY KEY);
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS cod_user integer;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS nome_modulo text;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS novo boolean;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS salvar boolean;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS alterar boolean;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS consulta boolean;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS deleta boolean;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS imprimir boolean;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS cancelar boolean;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS dataretroativa boolean;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS desfaz boolean;

-- Products: the supplier links point at (codemp, cod).
CREATE TABLE IF NOT EXISTS estoque.prdto (
  cod serial NOT NULL,
  codemp integer NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS prdto_codemp_cod_uq ON estoque.prdto (codemp, cod);
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS tipitns text DEFAULT '0';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codbrras text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codint text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS numprodfab text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codund integer;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codundent integer;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS undcnv numeric(18,6) DEFAULT 1;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codctaprd integer;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codfbrcant integer;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codtrib integer;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS vlrvnd numeric(18,4) DEFAULT 0;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS vlrcustounit numeric(18,4) DEFAULT 0;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS vlrmaxdesc numeric(18,4) DEFAULT 0;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS trvvlrvnd boolean DEFAULT false;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS peso numeric(18,4) DEFAULT 0;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS ncm text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS cest text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS cbenef text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codnfse text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS aliqnfse numeric(9,4) DEFAULT 0;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS obs text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS localz text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS modelo text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS abnt text DEFAULT '';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS staprod boolean DEFAULT true;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS stactrlsldo boolean DEFAULT false;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS lotectrl boolean DEFAULT false;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS ctrlstq boolean DEFAULT true;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS stqngtv text DEFAULT 'N';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS calcpeso boolean DEFAULT false;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS calcst boolean DEFAULT false;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS multemp text DEFAULT 'T';
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS estmin numeric(18,4) DEFAULT 0;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS calcprf boolean DEFAULT false;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS img text;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS dtacad timestamp DEFAULT now();
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS dtaultalt timestamp;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS digbrras text;

-- Suppliers: the supplier links point at cod. Codes come from the supplier
-- register (no column default here, so its numbering stays in charge).
CREATE TABLE IF NOT EXISTS geral.frndor (codemp integer NOT NULL, cod integer NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS frndor_cod_uq ON geral.frndor (cod);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS nome varchar(150);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS nomefnt varchar(150);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS email varchar(200);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS fone varchar(30);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS stafisjrd varchar(1) DEFAULT 'J';
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS cpf varchar(20);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS cgc varchar(20);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS obs text;
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS cep varchar(10);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS uf varchar(2);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS nomemun varchar(100);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS endrco varchar(150);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS numend integer;
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS bairro varchar(100);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS compend varchar(100);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS cmpemp boolean DEFAULT FALSE;
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS dtacad date DEFAULT CURRENT_DATE;
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS dtaultalt date;

-- Cash and bank accounts; the billing step adds its own columns (ativo, ...).
CREATE TABLE IF NOT EXISTS financeiro.tb002 (id serial PRIMARY KEY);
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS idemp integer;
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS cobag text;
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS cobcnt text;
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS cobcntdig text;

-- Payment methods and standard histories, checked before a posting.
CREATE TABLE IF NOT EXISTS financeiro.tb003 (id serial PRIMARY KEY);
ALTER TABLE financeiro.tb003 ADD COLUMN IF NOT EXISTS nome varchar(100);

CREATE TABLE IF NOT EXISTS contabilidade.histpad (cod serial PRIMARY KEY);
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS nome text;
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS tipo text;
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS idplc_c integer;
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS idplc_d integer;
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS idccusto integer;
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS idsetor integer;
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS financeiro boolean;
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS compras boolean;
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS estoque boolean;
ALTER TABLE contabilidade.histpad ADD COLUMN IF NOT EXISTS vendas boolean;

-- NF-e header and items: the stock exit reads them; the last migration step
-- relaxes idprod.
CREATE TABLE IF NOT EXISTS nfe.nfe (id serial PRIMARY KEY);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS idemp integer;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS bxestoque varchar(1) DEFAULT 'N';

CREATE TABLE IF NOT EXISTS nfe.nfeprod (
  id serial PRIMARY KEY,
  idnfe integer NOT NULL,
  idprod integer NOT NULL
);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS qtda numeric(18,4) DEFAULT 0;

-- CFOP register: the migration adds two entry CFOPs.
CREATE TABLE IF NOT EXISTS tributacao.cfop (id serial PRIMARY KEY);
ALTER TABLE tributacao.cfop ADD COLUMN IF NOT EXISTS codemp integer;
ALTER TABLE tributacao.cfop ADD COLUMN IF NOT EXISTS codop integer;
ALTER TABLE tributacao.cfop ADD COLUMN IF NOT EXISTS nome text;

-- Goods-receipt items: the first step adds the two CFOP columns.
CREATE TABLE IF NOT EXISTS compras.entrada_itens (id serial PRIMARY KEY);
ALTER TABLE compras.entrada_itens ADD COLUMN IF NOT EXISTS identrada integer;
ALTER TABLE compras.entrada_itens ADD COLUMN IF NOT EXISTS codprd integer;

-- Stock exit of one item. The stock area replaces this with the posting
-- function; until then it only accepts the call.
CREATE OR REPLACE FUNCTION estoque.antrsaidmov(
  p_codemp integer, p_codprd integer, p_codlocstq integer, p_tipo integer, p_qtde numeric, p_es varchar,
  p_codentsda integer, p_codvnd integer, p_hist varchar, p_codos integer, p_codinv integer, p_idnfe integer,
  p_lote varchar)
RETURNS varchar LANGUAGE plpgsql AS $fn$
BEGIN
  RETURN '';
END
$fn$;
