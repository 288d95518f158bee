-- Purchasing: purchase orders with their lines and stages, goods receipts
-- with their items, instalments and receiving divergences, and the payable
-- titles' link to the order they came from. Every table is created only when
-- missing and every column added only when missing.

-- Purchase orders --------------------------------------------------------------

CREATE TABLE IF NOT EXISTS compras.cmpmsn (id serial PRIMARY KEY);
ALTER TABLE compras.cmpmsn ADD COLUMN IF NOT EXISTS nome varchar(100);

CREATE TABLE IF NOT EXISTS compras.cmp (id serial PRIMARY KEY);
ALTER TABLE compras.cmp
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS idfrn integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS ndoc varchar(60),
  ADD COLUMN IF NOT EXISTS serie varchar(10),
  ADD COLUMN IF NOT EXISTS dtaemissao date,
  ADD COLUMN IF NOT EXISTS dtaentrada date,
  ADD COLUMN IF NOT EXISTS cfop integer,
  ADD COLUMN IF NOT EXISTS obs text,
  ADD COLUMN IF NOT EXISTS vlrfrete numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS status varchar(1) DEFAULT 'A',
  ADD COLUMN IF NOT EXISTS totvlrprod numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS totvlrfrete numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS totvlrdsc numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS totvlrnota numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS totvlripi numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS totvlricms numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS chnfe varchar(44),
  ADD COLUMN IF NOT EXISTS dtabx date,
  ADD COLUMN IF NOT EXISTS dtacd timestamp DEFAULT now(),
  ADD COLUMN IF NOT EXISTS dtaprevent date,
  ADD COLUMN IF NOT EXISTS idmsn integer;
CREATE INDEX IF NOT EXISTS cmp_idemp_status_idx ON compras.cmp (idemp, status);

CREATE TABLE IF NOT EXISTS compras.cmpitens (
  idcmp integer NOT NULL,
  id integer NOT NULL,
  PRIMARY KEY (idcmp, id)
);
ALTER TABLE compras.cmpitens
  ADD COLUMN IF NOT EXISTS idprod integer,
  ADD COLUMN IF NOT EXISTS und varchar(10) DEFAULT 'UN',
  ADD COLUMN IF NOT EXISTS qtde numeric(18,4) DEFAULT 1,
  ADD COLUMN IF NOT EXISTS vlrunit numeric(18,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrdsc numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtot numeric DEFAULT 0,
  ADD COLUMN IF NOT EXISTS hist text,
  ADD COLUMN IF NOT EXISTS icmsperc numeric(9,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS icmsreal numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS ipiperc numeric(9,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS ipireal numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS lotefab varchar(60);

-- Goods receipts ---------------------------------------------------------------

CREATE TABLE IF NOT EXISTS compras.entrada (id serial PRIMARY KEY);
ALTER TABLE compras.entrada
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS origem varchar(10),
  ADD COLUMN IF NOT EXISTS tipo varchar(10),
  ADD COLUMN IF NOT EXISTS status varchar(1) DEFAULT 'R',
  ADD COLUMN IF NOT EXISTS idfrn integer,
  ADD COLUMN IF NOT EXISTS nome_frn text,
  ADD COLUMN IF NOT EXISTS ndoc varchar(60),
  ADD COLUMN IF NOT EXISTS dtaentrada date,
  ADD COLUMN IF NOT EXISTS dtaemissao date,
  ADD COLUMN IF NOT EXISTS chnfe varchar(44),
  ADD COLUMN IF NOT EXISTS obs text,
  ADD COLUMN IF NOT EXISTS idcmp integer,
  ADD COLUMN IF NOT EXISTS codlocstq integer,
  ADD COLUMN IF NOT EXISTS dtacd timestamp DEFAULT now(),
  ADD COLUMN IF NOT EXISTS dtaconfirmacao timestamp,
  ADD COLUMN IF NOT EXISTS id_entsdaprd integer,
  ADD COLUMN IF NOT EXISTS totvlrprod numeric(15,2),
  ADD COLUMN IF NOT EXISTS totvlrfrete numeric(15,2),
  ADD COLUMN IF NOT EXISTS totvlrdsc numeric(15,2),
  ADD COLUMN IF NOT EXISTS totvlrnota numeric(15,2);
CREATE INDEX IF NOT EXISTS entrada_idemp_status_idx ON compras.entrada (idemp, status);
CREATE INDEX IF NOT EXISTS entrada_idcmp_idx ON compras.entrada (idcmp);

CREATE TABLE IF NOT EXISTS compras.entrada_itens (id serial PRIMARY KEY);
ALTER TABLE compras.entrada_itens
  ADD COLUMN IF NOT EXISTS identrada integer,
  ADD COLUMN IF NOT EXISTS codprd integer,
  ADD COLUMN IF NOT EXISTS orig_codigo varchar(60),
  ADD COLUMN IF NOT EXISTS orig_desc text,
  ADD COLUMN IF NOT EXISTS orig_gtin varchar(20),
  ADD COLUMN IF NOT EXISTS orig_ncm varchar(10),
  ADD COLUMN IF NOT EXISTS orig_unidade varchar(10),
  ADD COLUMN IF NOT EXISTS orig_cfop varchar(4) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS cfop_entrada varchar(4) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS orig_qtde numeric(18,4),
  ADD COLUMN IF NOT EXISTS orig_vlrunit numeric(18,6),
  ADD COLUMN IF NOT EXISTS resolver_status varchar(20) DEFAULT 'PENDING',
  ADD COLUMN IF NOT EXISTS resolver_matched_by varchar(30),
  ADD COLUMN IF NOT EXISTS qtde numeric(18,4),
  ADD COLUMN IF NOT EXISTS vlrunit numeric(18,6),
  ADD COLUMN IF NOT EXISTS vlrtot numeric,
  ADD COLUMN IF NOT EXISTS vlrdsc numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrfrete_r numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS codund integer,
  ADD COLUMN IF NOT EXISTS fator_conv numeric(14,6) DEFAULT 1,
  ADD COLUMN IF NOT EXISTS lotefab varchar(60);
CREATE INDEX IF NOT EXISTS entrada_itens_identrada_idx ON compras.entrada_itens (identrada);
-- Unit values as an NF-e gives them: vUnCom carries up to ten decimals.
ALTER TABLE compras.entrada_itens
  ALTER COLUMN orig_vlrunit TYPE numeric(21,10),
  ALTER COLUMN vlrunit TYPE numeric(21,10);

CREATE TABLE IF NOT EXISTS compras.entrada_faturas (id serial PRIMARY KEY);
ALTER TABLE compras.entrada_faturas
  ADD COLUMN IF NOT EXISTS identrada integer,
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS ndup varchar(60),
  ADD COLUMN IF NOT EXISTS dtavnc date,
  ADD COLUMN IF NOT EXISTS vlr numeric(15,2),
  ADD COLUMN IF NOT EXISTS tipo varchar(10) DEFAULT 'prazo',
  ADD COLUMN IF NOT EXISTS tpag varchar(4),
  ADD COLUMN IF NOT EXISTS obs text;
CREATE INDEX IF NOT EXISTS entrada_faturas_identrada_idx ON compras.entrada_faturas (identrada);

-- Receiving divergences: one row per receipt, item and kind; the stock
-- dashboard treats them.
CREATE TABLE IF NOT EXISTS compras.divergencia_recebimento (id serial PRIMARY KEY);
ALTER TABLE compras.divergencia_recebimento
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS idcmp integer,
  ADD COLUMN IF NOT EXISTS identrada integer,
  ADD COLUMN IF NOT EXISTS iditem_pedido integer,
  ADD COLUMN IF NOT EXISTS iditem_entrada integer,
  ADD COLUMN IF NOT EXISTS codprd integer,
  ADD COLUMN IF NOT EXISTS tipo varchar(20),
  ADD COLUMN IF NOT EXISTS esperado numeric,
  ADD COLUMN IF NOT EXISTS recebido numeric,
  ADD COLUMN IF NOT EXISTS diferenca numeric,
  ADD COLUMN IF NOT EXISTS observacao text,
  ADD COLUMN IF NOT EXISTS status varchar(20) DEFAULT 'PENDENTE',
  ADD COLUMN IF NOT EXISTS criado_em timestamp DEFAULT now(),
  ADD COLUMN IF NOT EXISTS resolvido_em timestamp,
  ADD COLUMN IF NOT EXISTS idusuario_resolucao integer;
ALTER TABLE compras.divergencia_recebimento ALTER COLUMN status SET DEFAULT 'PENDENTE';
ALTER TABLE compras.divergencia_recebimento ALTER COLUMN criado_em SET DEFAULT now();
CREATE UNIQUE INDEX IF NOT EXISTS divergencia_recebimento_uq
  ON compras.divergencia_recebimento (idemp, identrada, iditem_entrada, tipo);

-- Payable titles: the columns the receipt confirmation writes, and the order
-- a title came from.
CREATE TABLE IF NOT EXISTS financeiro.tb001 (id serial PRIMARY KEY);
ALTER TABLE financeiro.tb001
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS iduser integer,
  ADD COLUMN IF NOT EXISTS status varchar(1) DEFAULT 'A',
  ADD COLUMN IF NOT EXISTS tiplnc varchar(1),
  ADD COLUMN IF NOT EXISTS tipfav varchar(2),
  ADD COLUMN IF NOT EXISTS idfav integer,
  ADD COLUMN IF NOT EXISTS dtaemiss date,
  ADD COLUMN IF NOT EXISTS dtavnc date,
  ADD COLUMN IF NOT EXISTS prc integer,
  ADD COLUMN IF NOT EXISTS totprc integer,
  ADD COLUMN IF NOT EXISTS vlr numeric(15,2),
  ADD COLUMN IF NOT EXISTS vlrsld numeric(15,2),
  ADD COLUMN IF NOT EXISTS ndoc text,
  ADD COLUMN IF NOT EXISTS obs text,
  ADD COLUMN IF NOT EXISTS idcmp integer;
