-- Closing, cancelling and splitting point-of-sale tickets: the stock movement
-- columns the reversal of a cancelled ticket writes, and the stock-control
-- flag of the product. Only added when missing.
CREATE TABLE IF NOT EXISTS estoque.mvprd (cod serial PRIMARY KEY);
ALTER TABLE estoque.mvprd
  ADD COLUMN IF NOT EXISTS codemp integer,
  ADD COLUMN IF NOT EXISTS codprd integer,
  ADD COLUMN IF NOT EXISTS codlcstq integer,
  ADD COLUMN IF NOT EXISTS codentsdaprd integer,
  ADD COLUMN IF NOT EXISTS coduser integer,
  ADD COLUMN IF NOT EXISTS codvnd integer,
  ADD COLUMN IF NOT EXISTS iditensvnd integer,
  ADD COLUMN IF NOT EXISTS dtacad date DEFAULT CURRENT_DATE,
  ADD COLUMN IF NOT EXISTS hrscad time DEFAULT LOCALTIME,
  ADD COLUMN IF NOT EXISTS dtaent date,
  ADD COLUMN IF NOT EXISTS qtdent numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS qtdesda numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS histcmp text;
CREATE INDEX IF NOT EXISTS mvprd_codvnd_idx ON estoque.mvprd (codvnd);

ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS stactrlsldo boolean DEFAULT false;
