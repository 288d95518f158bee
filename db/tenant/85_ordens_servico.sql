-- Service orders: the order record, its parts and services, further
-- technicians, the status timeline with the company's message catalogue and
-- the payment forms of the closing.
-- Tables and columns are created only when missing, so the order of the files
-- does not matter. The order keeps its number in `cod`; the older `idos`,
-- `vlrtot` and `dtabx` columns and the trigger that filled `idos` go.

CREATE SCHEMA IF NOT EXISTS servico;
CREATE SCHEMA IF NOT EXISTS vendas;

-- The order --------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS servico.os (cod serial PRIMARY KEY);
ALTER TABLE servico.os
  ADD COLUMN IF NOT EXISTS codemp integer,
  ADD COLUMN IF NOT EXISTS codcli integer,
  ADD COLUMN IF NOT EXISTS codfun integer,
  ADD COLUMN IF NOT EXISTS staos varchar(1) DEFAULT 'A',
  ADD COLUMN IF NOT EXISTS dtalnc date DEFAULT CURRENT_DATE,
  ADD COLUMN IF NOT EXISTS hrslnc timestamp DEFAULT now(),
  ADD COLUMN IF NOT EXISTS dtaentrg date,
  ADD COLUMN IF NOT EXISTS dtafch date,
  ADD COLUMN IF NOT EXISTS obs text,
  ADD COLUMN IF NOT EXISTS coduser integer,
  ADD COLUMN IF NOT EXISTS idtbprc integer,
  ADD COLUMN IF NOT EXISTS codprzpgto integer,
  ADD COLUMN IF NOT EXISTS idfrmpgto integer,
  ADD COLUMN IF NOT EXISTS dsctotvlr numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS eqp_dsc varchar(200),
  ADD COLUMN IF NOT EXISTS eqp_marca varchar(100),
  ADD COLUMN IF NOT EXISTS eqp_modelo varchar(100),
  ADD COLUMN IF NOT EXISTS eqp_serieplc varchar(60),
  ADD COLUMN IF NOT EXISTS eqp_outras text,
  ADD COLUMN IF NOT EXISTS eqp_defeito text,
  ADD COLUMN IF NOT EXISTS laudotec text,
  ADD COLUMN IF NOT EXISTS eqp_defeito_conferido text,
  ADD COLUMN IF NOT EXISTS garantiadias integer DEFAULT 90,
  ADD COLUMN IF NOT EXISTS prioridade varchar(20) DEFAULT 'normal',
  ADD COLUMN IF NOT EXISTS vlrtotbrt numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtotliq numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS idwf_modelo integer,
  ADD COLUMN IF NOT EXISTS idwf_instancia integer,
  ADD COLUMN IF NOT EXISTS idmsn integer;

-- Opening and closing are dates (older files made them timestamps).
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
              WHERE table_schema = 'servico' AND table_name = 'os' AND column_name = 'dtalnc'
                AND data_type <> 'date') THEN
    ALTER TABLE servico.os ALTER COLUMN dtalnc DROP DEFAULT;
    ALTER TABLE servico.os ALTER COLUMN dtalnc TYPE date USING dtalnc::date;
  END IF;
  IF EXISTS (SELECT 1 FROM information_schema.columns
              WHERE table_schema = 'servico' AND table_name = 'os' AND column_name = 'dtafch'
                AND data_type <> 'date') THEN
    ALTER TABLE servico.os ALTER COLUMN dtafch TYPE date USING dtafch::date;
  END IF;
END;
$$;
ALTER TABLE servico.os ALTER COLUMN dtalnc SET DEFAULT CURRENT_DATE;

DROP TRIGGER IF EXISTS tg_os_idos_padrao ON servico.os;
DROP FUNCTION IF EXISTS servico.os_idos_padrao();
ALTER TABLE servico.os
  DROP COLUMN IF EXISTS idos,
  DROP COLUMN IF EXISTS vlrtot,
  DROP COLUMN IF EXISTS dtabx;

CREATE INDEX IF NOT EXISTS os_codemp_cod_idx ON servico.os (codemp, cod);
CREATE INDEX IF NOT EXISTS os_codfun_idx ON servico.os (codfun);
CREATE INDEX IF NOT EXISTS os_serieplc_idx ON servico.os (eqp_serieplc);

-- Parts and services -----------------------------------------------------------

CREATE TABLE IF NOT EXISTS servico.ositens (cod serial PRIMARY KEY);
ALTER TABLE servico.ositens
  ADD COLUMN IF NOT EXISTS idos integer,
  ADD COLUMN IF NOT EXISTS codprod integer,
  ADD COLUMN IF NOT EXISTS qtde numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrunit numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrdsc numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtot numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS codund integer,
  ADD COLUMN IF NOT EXISTS hist text,
  ADD COLUMN IF NOT EXISTS staitem varchar(20) DEFAULT 'pendente';
CREATE INDEX IF NOT EXISTS ositens_idos_idx ON servico.ositens (idos);

CREATE TABLE IF NOT EXISTS servico.ossrv (cod serial PRIMARY KEY);
ALTER TABLE servico.ossrv
  ADD COLUMN IF NOT EXISTS idos integer,
  ADD COLUMN IF NOT EXISTS codprod integer,
  ADD COLUMN IF NOT EXISTS qtde numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrunit numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrdsc numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtot numeric(15,4) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS codund integer,
  ADD COLUMN IF NOT EXISTS hist text;
CREATE INDEX IF NOT EXISTS ossrv_idos_idx ON servico.ossrv (idos);

-- Further technicians of an order.
CREATE TABLE IF NOT EXISTS servico.ostec (id serial PRIMARY KEY);
ALTER TABLE servico.ostec
  ADD COLUMN IF NOT EXISTS idos integer,
  ADD COLUMN IF NOT EXISTS idfunc integer,
  ADD COLUMN IF NOT EXISTS dsc text;
CREATE INDEX IF NOT EXISTS ostec_idos_idx ON servico.ostec (idos);

-- Timeline ---------------------------------------------------------------------

-- The company's catalogue of timeline messages.
CREATE TABLE IF NOT EXISTS vendas.vndmsn (id serial PRIMARY KEY);
ALTER TABLE vendas.vndmsn
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS nome varchar(200);
CREATE INDEX IF NOT EXISTS vndmsn_idemp_idx ON vendas.vndmsn (idemp, id);

CREATE TABLE IF NOT EXISTS servico.tbupdmsn (id serial PRIMARY KEY);
ALTER TABLE servico.tbupdmsn
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS idos integer,
  ADD COLUMN IF NOT EXISTS iduser integer,
  ADD COLUMN IF NOT EXISTS idmsn integer,
  ADD COLUMN IF NOT EXISTS dtacd timestamp DEFAULT now(),
  ADD COLUMN IF NOT EXISTS obs text;
CREATE INDEX IF NOT EXISTS tbupdmsn_idos_idx ON servico.tbupdmsn (idos, dtacd);

-- Payment forms of the closing; `codextr` is set when the closing posts them.
CREATE TABLE IF NOT EXISTS servico.extrcxfrmpgto (cod serial PRIMARY KEY);
ALTER TABLE servico.extrcxfrmpgto
  ADD COLUMN IF NOT EXISTS codos integer,
  ADD COLUMN IF NOT EXISTS codfrmpgto integer,
  ADD COLUMN IF NOT EXISTS vlrtot numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS dtavnc date,
  ADD COLUMN IF NOT EXISTS ndoc text,
  ADD COLUMN IF NOT EXISTS codextr integer;
CREATE SEQUENCE IF NOT EXISTS servico.extrcxfrmpgto_cod_seq OWNED BY servico.extrcxfrmpgto.cod;
CREATE INDEX IF NOT EXISTS os_extrcxfrmpgto_codos_idx ON servico.extrcxfrmpgto (codos);

-- Read by the order's detail view: a phone row may carry the e-mail used
-- for documents.
ALTER TABLE geral.clientestel ADD COLUMN IF NOT EXISTS fnlemail varchar(200);
