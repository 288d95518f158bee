-- Commercial dashboard: the customer and product columns its filters read.
-- The dashboard only reads; every sales table it counts comes from the files
-- before this one.

ALTER TABLE geral.clientes
  ADD COLUMN IF NOT EXISTS cidade text,
  ADD COLUMN IF NOT EXISTS latitude double precision,
  ADD COLUMN IF NOT EXISTS longitude double precision,
  ADD COLUMN IF NOT EXISTS datacadastro timestamp;

ALTER TABLE estoque.prdto
  ADD COLUMN IF NOT EXISTS descricao text;
