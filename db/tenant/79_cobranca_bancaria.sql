-- Bank billing: the payer name printed on slips.
ALTER TABLE IF EXISTS geral.clientes
  ADD COLUMN IF NOT EXISTS nomebol varchar(100);
