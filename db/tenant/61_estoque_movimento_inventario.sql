-- Stock ledger, stock documents and physical inventory: the columns the
-- stock commands read and write, the inventory tables, and the database side
-- of the ledger (the stored balance kept in step with the movements, and the
-- undo of a finalised stock document). The product area creates the document
-- tables too, so every column is added only when missing.

-- Movements ------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS estoque.mvprd (cod SERIAL PRIMARY KEY);
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codemp       INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codprd       INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codlcstq     INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS coduser      INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codvnd       INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS iditensvnd   INTEGER;
-- The stock document; the point of sale writes its movement type here, so
-- no foreign key.
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codentsdaprd INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codhstpd     INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codprdtcao   INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS idajuste     INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS idnfe        INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS tpmvprdcao   VARCHAR(2);
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS dtacad       DATE DEFAULT CURRENT_DATE;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS hrscad       TIME DEFAULT LOCALTIME;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS dtaent       DATE;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS qtdent       NUMERIC(15,4) DEFAULT 0;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS qtdesda      NUMERIC(15,4) DEFAULT 0;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS histcmp      TEXT;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS lote         VARCHAR(60);
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS lotefab      VARCHAR(60);
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS loteval      DATE;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS idsetor      INTEGER;
CREATE INDEX IF NOT EXISTS mvprd_codemp_codprd_idx ON estoque.mvprd (codemp, codprd);
CREATE INDEX IF NOT EXISTS mvprd_codlcstq_idx ON estoque.mvprd (codlcstq);
CREATE INDEX IF NOT EXISTS mvprd_codentsdaprd_idx ON estoque.mvprd (codentsdaprd);

-- Stored balance: one row per company, product and location, moved by every
-- movement that names a location. Movements without a location (old rows)
-- leave it alone.
CREATE TABLE IF NOT EXISTS estoque.prdtosald (
  idemp integer NOT NULL,
  codprdto integer NOT NULL,
  codlocstq integer NOT NULL
);
ALTER TABLE estoque.prdtosald ADD COLUMN IF NOT EXISTS stqatual NUMERIC(18,4) DEFAULT 0;
CREATE UNIQUE INDEX IF NOT EXISTS prdtosald_idemp_codprdto_codlocstq_uq
  ON estoque.prdtosald (idemp, codprdto, codlocstq);

CREATE OR REPLACE FUNCTION estoque.mvprd_atualiza_saldo()
RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP = 'UPDATE'
     AND NEW.codemp IS NOT DISTINCT FROM OLD.codemp AND NEW.codprd IS NOT DISTINCT FROM OLD.codprd
     AND NEW.codlcstq IS NOT DISTINCT FROM OLD.codlcstq AND NEW.qtdent IS NOT DISTINCT FROM OLD.qtdent
     AND NEW.qtdesda IS NOT DISTINCT FROM OLD.qtdesda THEN
    RETURN NULL;
  END IF;
  IF TG_OP IN ('UPDATE', 'DELETE')
     AND OLD.codemp IS NOT NULL AND OLD.codprd IS NOT NULL AND OLD.codlcstq IS NOT NULL THEN
    INSERT INTO estoque.prdtosald AS s (idemp, codprdto, codlocstq, stqatual)
    VALUES (OLD.codemp, OLD.codprd, OLD.codlcstq, COALESCE(OLD.qtdesda, 0) - COALESCE(OLD.qtdent, 0))
    ON CONFLICT (idemp, codprdto, codlocstq)
    DO UPDATE SET stqatual = COALESCE(s.stqatual, 0) + EXCLUDED.stqatual;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE')
     AND NEW.codemp IS NOT NULL AND NEW.codprd IS NOT NULL AND NEW.codlcstq IS NOT NULL THEN
    INSERT INTO estoque.prdtosald AS s (idemp, codprdto, codlocstq, stqatual)
    VALUES (NEW.codemp, NEW.codprd, NEW.codlcstq, COALESCE(NEW.qtdent, 0) - COALESCE(NEW.qtdesda, 0))
    ON CONFLICT (idemp, codprdto, codlocstq)
    DO UPDATE SET stqatual = COALESCE(s.stqatual, 0) + EXCLUDED.stqatual;
  END IF;
  RETURN NULL;
END
$fn$;

DROP TRIGGER IF EXISTS mvprd_saldo ON estoque.mvprd;
CREATE TRIGGER mvprd_saldo AFTER INSERT OR UPDATE OR DELETE ON estoque.mvprd
  FOR EACH ROW EXECUTE FUNCTION estoque.mvprd_atualiza_saldo();

-- Stock documents ------------------------------------------------------------

CREATE TABLE IF NOT EXISTS estoque.entsdaprd (cod SERIAL PRIMARY KEY);
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS codemp    INTEGER;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS staentsda VARCHAR(1) DEFAULT 'E';
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS staabrfch VARCHAR(1) DEFAULT 'A';
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS codlcstq  INTEGER;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS codtpdoc  INTEGER;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS codhstpad INTEGER;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS codfun    INTEGER;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS idsetor   INTEGER;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS numdoc    VARCHAR(60);
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS cmphist   TEXT;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS dtacad    DATE DEFAULT CURRENT_DATE;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS hrscad    TIME DEFAULT LOCALTIME;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS coduser   INTEGER;
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS protocolo VARCHAR(40);
ALTER TABLE estoque.entsdaprd ADD COLUMN IF NOT EXISTS vlrtot    NUMERIC(15,2);
CREATE INDEX IF NOT EXISTS entsdaprd_codemp_dtacad_idx ON estoque.entsdaprd (codemp, dtacad);

CREATE TABLE IF NOT EXISTS estoque.entsdaprditens (cod SERIAL PRIMARY KEY);
ALTER TABLE estoque.entsdaprditens ADD COLUMN IF NOT EXISTS codentsdaprd INTEGER;
ALTER TABLE estoque.entsdaprditens ADD COLUMN IF NOT EXISTS codprd       INTEGER;
ALTER TABLE estoque.entsdaprditens ADD COLUMN IF NOT EXISTS qtde         NUMERIC(15,4) DEFAULT 0;
ALTER TABLE estoque.entsdaprditens ADD COLUMN IF NOT EXISTS lote         VARCHAR(60);
ALTER TABLE estoque.entsdaprditens ADD COLUMN IF NOT EXISTS vlrunit      NUMERIC(15,4);
ALTER TABLE estoque.entsdaprditens ADD COLUMN IF NOT EXISTS vlrtot       NUMERIC(15,2);
CREATE INDEX IF NOT EXISTS entsdaprditens_codentsdaprd_idx ON estoque.entsdaprditens (codentsdaprd);

-- Items go with their document, unless the table already says otherwise.
DO $do$
BEGIN
  IF NOT EXISTS (
    SELECT 1 FROM pg_constraint c
    WHERE c.conrelid = 'estoque.entsdaprditens'::regclass AND c.contype = 'f'
      AND c.confrelid = 'estoque.entsdaprd'::regclass) THEN
    ALTER TABLE estoque.entsdaprditens
      ADD CONSTRAINT entsdaprditens_codentsdaprd_fkey FOREIGN KEY (codentsdaprd)
      REFERENCES estoque.entsdaprd (cod) ON DELETE CASCADE;
  END IF;
END
$do$;

-- Undo of finalised documents: their ledger movements go (never those of a
-- sale, which use the same column for the movement type), the stored
-- balance follows through the trigger, and the documents are open again.
-- A listed document that is not finalised refuses the whole call.
CREATE OR REPLACE FUNCTION estoque.desfazfin_entsda(p_ids integer[], p_iduser integer)
RETURNS integer LANGUAGE plpgsql AS $fn$
DECLARE
  v_cod integer;
  v_sta varchar;
BEGIN
  FOREACH v_cod IN ARRAY COALESCE(p_ids, '{}'::integer[]) LOOP
    SELECT staabrfch INTO v_sta FROM estoque.entsdaprd WHERE cod = v_cod FOR UPDATE;
    IF v_sta IS DISTINCT FROM 'F' THEN
      RAISE EXCEPTION 'Documento % não está finalizado', v_cod;
    END IF;
    DELETE FROM estoque.mvprd WHERE codentsdaprd = v_cod AND codvnd IS NULL AND iditensvnd IS NULL;
    UPDATE estoque.entsdaprd SET staabrfch = 'A', protocolo = NULL, coduser = p_iduser WHERE cod = v_cod;
  END LOOP;
  RETURN COALESCE(array_length(p_ids, 1), 0);
END
$fn$;

-- Physical inventory ---------------------------------------------------------

CREATE TABLE IF NOT EXISTS estoque.inventario (
  cod       SERIAL PRIMARY KEY,
  codemp    INTEGER NOT NULL,
  codlcstq  INTEGER NOT NULL,
  codfun    INTEGER,
  obs       TEXT,
  status    VARCHAR(2) NOT NULL DEFAULT 'RA',
  dtacad    DATE NOT NULL DEFAULT CURRENT_DATE,
  dtaaber   DATE,
  dtafin    DATE,
  protocolo VARCHAR(40),
  coduser   INTEGER
);
CREATE INDEX IF NOT EXISTS inventario_codemp_codlcstq_idx ON estoque.inventario (codemp, codlcstq);

CREATE TABLE IF NOT EXISTS estoque.inventario_item (
  cod           SERIAL PRIMARY KEY,
  codinventario INTEGER NOT NULL REFERENCES estoque.inventario (cod) ON DELETE CASCADE,
  codprd        INTEGER NOT NULL,
  saldo_ref     NUMERIC(18,6) NOT NULL DEFAULT 0,
  qtde_contada  NUMERIC(18,6),
  obs           TEXT,
  codmvprd      INTEGER,
  CONSTRAINT inventario_item_codinventario_codprd_key UNIQUE (codinventario, codprd)
);
