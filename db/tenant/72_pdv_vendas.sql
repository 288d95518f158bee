-- Point of sale and sales settings: tickets and their items (the rows sales
-- orders share), sale types, the sales settings of each company, further bar
-- codes and the product groups shown on the sales screen, and the columns the
-- point of sale reads from customers, employees, payment methods and NF-e
-- headers. Every table is created only when missing and every column added
-- only when missing, so the order of the files does not matter.

-- Tickets and orders --------------------------------------------------------

CREATE TABLE IF NOT EXISTS vendas.vnd (cod serial PRIMARY KEY);
ALTER TABLE vendas.vnd
  ADD COLUMN IF NOT EXISTS codemp integer,
  ADD COLUMN IF NOT EXISTS codcx integer,
  ADD COLUMN IF NOT EXISTS codctrlcx integer,
  ADD COLUMN IF NOT EXISTS stavnd varchar(1),
  ADD COLUMN IF NOT EXISTS codcli integer,
  ADD COLUMN IF NOT EXISTS codfun integer,
  ADD COLUMN IF NOT EXISTS coduser integer,
  ADD COLUMN IF NOT EXISTS dtalnc date,
  ADD COLUMN IF NOT EXISTS hrslnc timestamp,
  ADD COLUMN IF NOT EXISTS idtipvnd integer,
  ADD COLUMN IF NOT EXISTS idtbprc integer,
  ADD COLUMN IF NOT EXISTS codprzpgto integer,
  ADD COLUMN IF NOT EXISTS idfrmpgto integer,
  ADD COLUMN IF NOT EXISTS idtipdoc integer,
  ADD COLUMN IF NOT EXISTS dtaentrg date,
  ADD COLUMN IF NOT EXISTS obs text,
  ADD COLUMN IF NOT EXISTS infnf text,
  ADD COLUMN IF NOT EXISTS vlrtotprd numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtotbrt numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtotliq numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtotfch numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS dsctotprc numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS dsctotvlr numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtotadd numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS dtafch timestamp,
  ADD COLUMN IF NOT EXISTS dtadel timestamp,
  ADD COLUMN IF NOT EXISTS endrco text,
  ADD COLUMN IF NOT EXISTS endbairro text,
  ADD COLUMN IF NOT EXISTS endcidade text,
  ADD COLUMN IF NOT EXISTS enduf text,
  ADD COLUMN IF NOT EXISTS endcep text,
  ADD COLUMN IF NOT EXISTS endcnt text,
  ADD COLUMN IF NOT EXISTS endcmp text;
CREATE INDEX IF NOT EXISTS vnd_codemp_stavnd_idx ON vendas.vnd (codemp, stavnd);
CREATE INDEX IF NOT EXISTS vnd_codemp_codcx_idx ON vendas.vnd (codemp, codcx);
CREATE INDEX IF NOT EXISTS vnd_codemp_dtalnc_idx ON vendas.vnd (codemp, dtalnc);

CREATE TABLE IF NOT EXISTS vendas.vnditns (cod serial PRIMARY KEY);
ALTER TABLE vendas.vnditns
  ADD COLUMN IF NOT EXISTS codvnd integer,
  ADD COLUMN IF NOT EXISTS codprod integer,
  ADD COLUMN IF NOT EXISTS qtde numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrunit numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrdsc numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtotb numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtot numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS codund integer,
  ADD COLUMN IF NOT EXISTS idsetor integer,
  ADD COLUMN IF NOT EXISTS lote text,
  ADD COLUMN IF NOT EXISTS hist text,
  ADD COLUMN IF NOT EXISTS status varchar(1),
  ADD COLUMN IF NOT EXISTS xped text,
  ADD COLUMN IF NOT EXISTS nitemped text;
CREATE INDEX IF NOT EXISTS vnditns_codvnd_idx ON vendas.vnditns (codvnd);

-- Sale types of orders and of the point of sale.
CREATE TABLE IF NOT EXISTS vendas.tipvnd (id serial PRIMARY KEY);
ALTER TABLE vendas.tipvnd
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS nome varchar(100),
  ADD COLUMN IF NOT EXISTS sigla varchar(10);
CREATE INDEX IF NOT EXISTS tipvnd_idemp_idx ON vendas.tipvnd (idemp);

-- Sales settings, one row per company. The settings screen saves the first
-- block; its defaults are the save defaults. The finance text and the vehicle
-- provider columns come last (also added by migration step 28).
CREATE TABLE IF NOT EXISTS vendas.parametros (idemp integer NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS uq_parametros_idemp ON vendas.parametros (idemp);
ALTER TABLE vendas.parametros
  ADD COLUMN IF NOT EXISTS id serial,
  ADD COLUMN IF NOT EXISTS idlcstq integer,
  ADD COLUMN IF NOT EXISTS idcfop integer,
  ADD COLUMN IF NOT EXISTS idclientepadrao integer,
  ADD COLUMN IF NOT EXISTS idtbprc integer,
  ADD COLUMN IF NOT EXISTS idtipvnd integer,
  ADD COLUMN IF NOT EXISTS idtipvndpdv integer,
  ADD COLUMN IF NOT EXISTS idfrmpgto integer,
  ADD COLUMN IF NOT EXISTS codprzpgto integer,
  ADD COLUMN IF NOT EXISTS dscmax numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS frazeorc text DEFAULT '',
  ADD COLUMN IF NOT EXISTS casasdecimais numeric DEFAULT 2,
  ADD COLUMN IF NOT EXISTS arredondar boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS viasn integer DEFAULT 1,
  ADD COLUMN IF NOT EXISTS mprdoc boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS nfevndabr boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS tipmprnfce integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS lcslvxml text DEFAULT '',
  ADD COLUMN IF NOT EXISTS trvtbpreco boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS trvvlrunit boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS trvvlrdsc boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS trvvlrtot boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS trvvlrunitmenor boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS trvvlrunitpdv boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS trvvlrdscvnd boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS ctrldscvnd boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS dscpdv integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS pdvhbdesconto boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS pdvhbfaturar boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS bxstq integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS mprcupomautopdv boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS mprmatricialautopdv boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS prvmprautopdv boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS undpdv boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS metragem boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS liberavalorincorretos boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS idtipcnt_credito integer,
  ADD COLUMN IF NOT EXISTS idtipcnt_debito integer,
  ADD COLUMN IF NOT EXISTS idtipcnt_carteira integer,
  ADD COLUMN IF NOT EXISTS idtipcnt_bol integer,
  ADD COLUMN IF NOT EXISTS idtipcnt_pix integer,
  ADD COLUMN IF NOT EXISTS diasbol integer,
  ADD COLUMN IF NOT EXISTS codbrrasinterno varchar(20),
  ADD COLUMN IF NOT EXISTS idtipdoc integer,
  ADD COLUMN IF NOT EXISTS idwf_os_modelo integer,
  ADD COLUMN IF NOT EXISTS cfg_financeiro text DEFAULT NULL,
  ADD COLUMN IF NOT EXISTS veiculo_provider varchar(20) DEFAULT 'brasilapi',
  ADD COLUMN IF NOT EXISTS veiculo_api_key varchar(100) DEFAULT '',
  ADD COLUMN IF NOT EXISTS veiculo_api_email varchar(100) DEFAULT '';

-- Products: further bar codes and the groups shown on the point of sale --------

CREATE TABLE IF NOT EXISTS estoque.prdto_codbrras (cod serial PRIMARY KEY);
ALTER TABLE estoque.prdto_codbrras
  ADD COLUMN IF NOT EXISTS codprd integer,
  ADD COLUMN IF NOT EXISTS codbrras text;
CREATE INDEX IF NOT EXISTS prdto_codbrras_codprd_idx ON estoque.prdto_codbrras (codprd);

CREATE TABLE IF NOT EXISTS estoque.grpprd (cod serial PRIMARY KEY);
ALTER TABLE estoque.grpprd ADD COLUMN IF NOT EXISTS codemp integer;
CREATE TABLE IF NOT EXISTS estoque.subgrpprd1 (cod serial PRIMARY KEY);
ALTER TABLE estoque.subgrpprd1 ADD COLUMN IF NOT EXISTS codemp integer;

CREATE TABLE IF NOT EXISTS estoque.ctaprd (cod serial PRIMARY KEY);
ALTER TABLE estoque.ctaprd
  ADD COLUMN IF NOT EXISTS codemp integer,
  ADD COLUMN IF NOT EXISTS codgrpprd integer,
  ADD COLUMN IF NOT EXISTS codsubgrpprd integer,
  ADD COLUMN IF NOT EXISTS nome varchar(150),
  ADD COLUMN IF NOT EXISTS nomepdvfood varchar(150),
  ADD COLUMN IF NOT EXISTS pdvfood boolean DEFAULT true;

ALTER TABLE estoque.prdto
  ADD COLUMN IF NOT EXISTS img text,
  ADD COLUMN IF NOT EXISTS ncm text;

-- Registers the point of sale reads ------------------------------------------

ALTER TABLE geral.clientes
  ADD COLUMN IF NOT EXISTS trvcarteira boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS trvboleto boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS limitepagardepois numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS cmpemp boolean DEFAULT true,
  ADD COLUMN IF NOT EXISTS ativo boolean DEFAULT true;

ALTER TABLE geral.funcnr
  ADD COLUMN IF NOT EXISTS cpf varchar(20),
  ADD COLUMN IF NOT EXISTS cmpemp boolean DEFAULT false;

CREATE TABLE IF NOT EXISTS financeiro.tb003 (id serial PRIMARY KEY);
ALTER TABLE financeiro.tb003
  ADD COLUMN IF NOT EXISTS nome varchar(100),
  ADD COLUMN IF NOT EXISTS abv varchar(20),
  ADD COLUMN IF NOT EXISTS tipolnc varchar(2) DEFAULT 'L',
  ADD COLUMN IF NOT EXISTS boleto boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS gerafinvnd boolean DEFAULT true,
  ADD COLUMN IF NOT EXISTS pdv boolean DEFAULT true,
  ADD COLUMN IF NOT EXISTS tpag varchar(2),
  ADD COLUMN IF NOT EXISTS cor varchar(20),
  ADD COLUMN IF NOT EXISTS corfont varchar(20);

-- NF-e headers made from a ticket: the fiscal check of the point of sale.
CREATE TABLE IF NOT EXISTS nfe.nfe (id serial PRIMARY KEY);
ALTER TABLE nfe.nfe
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS idvnd integer,
  ADD COLUMN IF NOT EXISTS mod integer,
  ADD COLUMN IF NOT EXISTS nnf integer,
  ADD COLUMN IF NOT EXISTS situacao varchar(30),
  ADD COLUMN IF NOT EXISTS cstat integer,
  ADD COLUMN IF NOT EXISTS status varchar(1) DEFAULT 'A';
CREATE INDEX IF NOT EXISTS nfe_idvnd_idx ON nfe.nfe (idvnd);
