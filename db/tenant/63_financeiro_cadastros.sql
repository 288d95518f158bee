-- Finance registers: cash and bank accounts with their billing settings,
-- payment methods, cost centres, the chart of accounts, sectors and the
-- ledger entries that guard an account's deletion. The schema migration adds
-- the other account columns (tipo_conta, ativo, ...).

ALTER TABLE financeiro.tb002
  ADD COLUMN IF NOT EXISTS sld numeric(15,2),
  ADD COLUMN IF NOT EXISTS cobbanco integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS cobagdig text,
  ADD COLUMN IF NOT EXISTS cmpemp boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS cobespdoc text,
  ADD COLUMN IF NOT EXISTS cobespmoeda text,
  ADD COLUMN IF NOT EXISTS cobaceite text,
  ADD COLUMN IF NOT EXISTS cobcarteira text,
  ADD COLUMN IF NOT EXISTS cobcarteiravariacao text,
  ADD COLUMN IF NOT EXISTS cobcodcedente text,
  ADD COLUMN IF NOT EXISTS cobconvenio text,
  ADD COLUMN IF NOT EXISTS cobnossnum text,
  ADD COLUMN IF NOT EXISTS coblocalpgto text,
  ADD COLUMN IF NOT EXISTS cobinst text,
  ADD COLUMN IF NOT EXISTS cobmodjuros text,
  ADD COLUMN IF NOT EXISTS cobpercjuros text,
  ADD COLUMN IF NOT EXISTS cobmulta text,
  ADD COLUMN IF NOT EXISTS cobcodprotsto text,
  ADD COLUMN IF NOT EXISTS cobdiasprotsto text,
  ADD COLUMN IF NOT EXISTS coblayoutremss text,
  ADD COLUMN IF NOT EXISTS cobcarteiraremss text,
  ADD COLUMN IF NOT EXISTS cobcarteiravariacaoemss text,
  ADD COLUMN IF NOT EXISTS cobnomearqremss text,
  ADD COLUMN IF NOT EXISTS cobnomearqretorno text,
  ADD COLUMN IF NOT EXISTS cobdirarqremss text,
  ADD COLUMN IF NOT EXISTS coddirarqretorno text,
  ADD COLUMN IF NOT EXISTS cobidtipdocperso integer,
  ADD COLUMN IF NOT EXISTS ultnumremessa integer DEFAULT 0;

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

CREATE TABLE IF NOT EXISTS financeiro.ccusto (
  codemp integer NOT NULL,
  cod integer NOT NULL,
  PRIMARY KEY (codemp, cod)
);
ALTER TABLE financeiro.ccusto
  ADD COLUMN IF NOT EXISTS codcfc varchar(30),
  ADD COLUMN IF NOT EXISTS nome varchar(100);

CREATE TABLE IF NOT EXISTS contabilidade.tb001 (id serial PRIMARY KEY);
ALTER TABLE contabilidade.tb001
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS idparent integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS codcontabil integer,
  ADD COLUMN IF NOT EXISTS codigo integer,
  ADD COLUMN IF NOT EXISTS classf varchar(40),
  ADD COLUMN IF NOT EXISTS nivel integer DEFAULT 1,
  ADD COLUMN IF NOT EXISTS nome varchar(100),
  ADD COLUMN IF NOT EXISTS aceitalancto integer DEFAULT 1,
  ADD COLUMN IF NOT EXISTS ativo integer DEFAULT 1,
  ADD COLUMN IF NOT EXISTS dtacd date DEFAULT CURRENT_DATE;
CREATE INDEX IF NOT EXISTS tb001_contabil_idemp_idparent_idx ON contabilidade.tb001 (idemp, idparent);

CREATE TABLE IF NOT EXISTS geral.setor (id serial PRIMARY KEY);
ALTER TABLE geral.setor ADD COLUMN IF NOT EXISTS nome varchar(100);

CREATE TABLE IF NOT EXISTS financeiro.tb004 (id serial PRIMARY KEY);
ALTER TABLE financeiro.tb004
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS iduser integer,
  ADD COLUMN IF NOT EXISTS iduserupd integer,
  ADD COLUMN IF NOT EXISTS iduserdel integer,
  ADD COLUMN IF NOT EXISTS iduserbx integer,
  ADD COLUMN IF NOT EXISTS tiplnc varchar(1),
  ADD COLUMN IF NOT EXISTS status varchar(1) DEFAULT 'A',
  ADD COLUMN IF NOT EXISTS idcnt integer,
  ADD COLUMN IF NOT EXISTS idplc_c integer,
  ADD COLUMN IF NOT EXISTS idplc_d integer,
  ADD COLUMN IF NOT EXISTS idccusto integer,
  ADD COLUMN IF NOT EXISTS idsetor integer,
  ADD COLUMN IF NOT EXISTS idhistp integer,
  ADD COLUMN IF NOT EXISTS idfrmpgto integer,
  ADD COLUMN IF NOT EXISTS dtacd date DEFAULT CURRENT_DATE,
  ADD COLUMN IF NOT EXISTS dtalnc date,
  ADD COLUMN IF NOT EXISTS vlr numeric(15,2),
  ADD COLUMN IF NOT EXISTS histcmp text,
  ADD COLUMN IF NOT EXISTS ndoc text,
  ADD COLUMN IF NOT EXISTS obs text,
  ADD COLUMN IF NOT EXISTS tipfav varchar(1),
  ADD COLUMN IF NOT EXISTS idfav integer,
  ADD COLUMN IF NOT EXISTS idstb001 text,
  ADD COLUMN IF NOT EXISTS rat varchar(1) DEFAULT 'N',
  ADD COLUMN IF NOT EXISTS log text,
  ADD COLUMN IF NOT EXISTS dtaupd timestamp;
CREATE INDEX IF NOT EXISTS tb004_idemp_idcnt_idx ON financeiro.tb004 (idemp, idcnt);
