-- Sales orders: the stock reservations each open order holds (one row per company, order and
-- product). Every table is created only when missing and every column added
-- only when missing, so the order of the files does not matter.

CREATE TABLE IF NOT EXISTS estoque.reserva_pedido (id serial PRIMARY KEY);
ALTER TABLE estoque.reserva_pedido
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS idpedido integer,
  ADD COLUMN IF NOT EXISTS codprd integer,
  ADD COLUMN IF NOT EXISTS quantidade numeric(18,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS status varchar(20) DEFAULT 'ATIVA',
  ADD COLUMN IF NOT EXISTS origem varchar(30) DEFAULT 'PEDIDO_VENDA',
  ADD COLUMN IF NOT EXISTS criado_em timestamp DEFAULT now(),
  ADD COLUMN IF NOT EXISTS atualizado_em timestamp DEFAULT now();
CREATE UNIQUE INDEX IF NOT EXISTS reserva_pedido_emp_pedido_prd_uk
  ON estoque.reserva_pedido (idemp, idpedido, codprd);

-- Time of an order's last change, read by the agenda's batch re-sync.
ALTER TABLE vendas.vnd ADD COLUMN IF NOT EXISTS dtalter timestamp DEFAULT now();

-- Columns the order screen's lookups read.
ALTER TABLE geral.funcnr
  ADD COLUMN IF NOT EXISTS cmpemp boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS cpf text;
ALTER TABLE estoque.prdprc
  ADD COLUMN IF NOT EXISTS codprd integer,
  ADD COLUMN IF NOT EXISTS vlrprc numeric(15,4);
ALTER TABLE estoque.prdto
  ADD COLUMN IF NOT EXISTS codint text,
  ADD COLUMN IF NOT EXISTS codbrras text;
