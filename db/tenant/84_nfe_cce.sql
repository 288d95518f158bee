-- Correction letters (CC-e) of NF-e: one row per letter the authority
-- accepted, numbered per NF-e by its event sequence. `idnfe` is the NF-e's
-- row id (nfe.nfe.id), not its access key.
-- The voiding log, the document history and the recovered-XML columns of
-- nfe.nfe are in 67_nfe_rascunhos.sql (and migration step 23).

CREATE TABLE IF NOT EXISTS nfe.cce (id SERIAL PRIMARY KEY);

ALTER TABLE nfe.cce
  ADD COLUMN IF NOT EXISTS idnfe INTEGER,
  ADD COLUMN IF NOT EXISTS dhevento TIMESTAMP,
  ADD COLUMN IF NOT EXISTS tpevento INTEGER,
  ADD COLUMN IF NOT EXISTS xcorrecao TEXT,
  ADD COLUMN IF NOT EXISTS status VARCHAR(10),
  ADD COLUMN IF NOT EXISTS xretorno VARCHAR(150),
  ADD COLUMN IF NOT EXISTS num_evento INTEGER,
  -- every text sent under the sequence while its answer is unknown (also
  -- added by migration step 20 for older tenants)
  ADD COLUMN IF NOT EXISTS correcoes_enviadas TEXT[];

CREATE INDEX IF NOT EXISTS cce_idnfe_idx ON nfe.cce (idnfe, num_evento);
