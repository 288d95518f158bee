-- Purchase quotations, and what the stock and purchasing dashboards read of
-- the sales side: the items' quantities and totals and the order
-- reservations. Tables are created only when missing and columns added only
-- when missing, so the sales orders can extend them later.

-- Purchase quotations ----------------------------------------------------------

CREATE TABLE IF NOT EXISTS compras.cotcao (id serial PRIMARY KEY);
ALTER TABLE compras.cotcao
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS status varchar(1) DEFAULT 'A',
  ADD COLUMN IF NOT EXISTS dtacd timestamp DEFAULT now(),
  ADD COLUMN IF NOT EXISTS dtabx timestamp,
  ADD COLUMN IF NOT EXISTS protocolo varchar(60),
  ADD COLUMN IF NOT EXISTS obs text,
  ADD COLUMN IF NOT EXISTS obsreturn text,
  ADD COLUMN IF NOT EXISTS idresp integer;
CREATE INDEX IF NOT EXISTS cotcao_idemp_idx ON compras.cotcao (idemp, dtacd);

CREATE TABLE IF NOT EXISTS compras.cotcaoitens (id serial PRIMARY KEY);
ALTER TABLE compras.cotcaoitens
  ADD COLUMN IF NOT EXISTS idcotcao integer,
  ADD COLUMN IF NOT EXISTS idprod integer,
  ADD COLUMN IF NOT EXISTS nomeprod text,
  ADD COLUMN IF NOT EXISTS qtde numeric(18,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS idund integer,
  ADD COLUMN IF NOT EXISTS obs text;
CREATE INDEX IF NOT EXISTS cotcaoitens_idcotcao_idx ON compras.cotcaoitens (idcotcao);

CREATE TABLE IF NOT EXISTS compras.cotcaoofertas (id serial PRIMARY KEY);
ALTER TABLE compras.cotcaoofertas
  ADD COLUMN IF NOT EXISTS idcotcao integer,
  ADD COLUMN IF NOT EXISTS idcotcaoitens integer,
  ADD COLUMN IF NOT EXISTS idfrn integer,
  ADD COLUMN IF NOT EXISTS nomefrn text,
  ADD COLUMN IF NOT EXISTS contatofrn text,
  ADD COLUMN IF NOT EXISTS fonefrn varchar(30),
  ADD COLUMN IF NOT EXISTS codicaopgto text,
  ADD COLUMN IF NOT EXISTS vlrunit numeric(18,4),
  ADD COLUMN IF NOT EXISTS dtaent date;
CREATE INDEX IF NOT EXISTS cotcaoofertas_idcotcao_idx ON compras.cotcaoofertas (idcotcao);

-- Sales read by the ABC curve ---------------------------------------------------

CREATE TABLE IF NOT EXISTS vendas.vnd (cod serial PRIMARY KEY);
ALTER TABLE vendas.vnd
  ADD COLUMN IF NOT EXISTS codemp integer,
  ADD COLUMN IF NOT EXISTS stavnd varchar(1),
  ADD COLUMN IF NOT EXISTS dtalnc date;

CREATE TABLE IF NOT EXISTS vendas.vnditns (cod serial PRIMARY KEY);
ALTER TABLE vendas.vnditns
  ADD COLUMN IF NOT EXISTS codvnd integer,
  ADD COLUMN IF NOT EXISTS codprod integer,
  ADD COLUMN IF NOT EXISTS qtde numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtot numeric(15,4) DEFAULT 0;
CREATE INDEX IF NOT EXISTS vnditns_codvnd_idx ON vendas.vnditns (codvnd);

-- Order reservations, kept by the sales orders ------------------------------------

CREATE TABLE IF NOT EXISTS estoque.reserva_pedido (id serial PRIMARY KEY);
ALTER TABLE estoque.reserva_pedido
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS idpedido integer,
  ADD COLUMN IF NOT EXISTS codprd integer,
  ADD COLUMN IF NOT EXISTS quantidade numeric(18,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS status varchar(20) DEFAULT 'ATIVA',
  ADD COLUMN IF NOT EXISTS atualizado_em timestamp DEFAULT now();
CREATE INDEX IF NOT EXISTS reserva_pedido_idemp_codprd_idx ON estoque.reserva_pedido (idemp, codprd);
