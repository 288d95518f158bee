-- NF-e and NFC-e drafts: the header columns the draft, item, instalment and
-- console commands use, the instalment table and the emission queue that
-- sales orders fill. (Failed saves leave a record in the integration inbox,
-- integracao.caixa_entrada, which has a file of its own.)
-- The signed XML (`xml_assinado`) is also added by migration step 22 for older
-- tenants; the recovered XML's origin, the voiding record and the document
-- history by step 23; the service-order link by step 24; the voidings' holds
-- by step 29.

ALTER TABLE nfe.nfe
  ADD COLUMN IF NOT EXISTS mod VARCHAR(2),
  ADD COLUMN IF NOT EXISTS nnf INTEGER,
  ADD COLUMN IF NOT EXISTS finnfe INTEGER,
  ADD COLUMN IF NOT EXISTS tpemis INTEGER,
  ADD COLUMN IF NOT EXISTS indpag INTEGER,
  ADD COLUMN IF NOT EXISTS tpag INTEGER,
  ADD COLUMN IF NOT EXISTS indpres INTEGER,
  ADD COLUMN IF NOT EXISTS demi DATE,
  ADD COLUMN IF NOT EXISTS dsaient DATE,
  ADD COLUMN IF NOT EXISTS natop VARCHAR(60),
  ADD COLUMN IF NOT EXISTS tpnf INTEGER,
  ADD COLUMN IF NOT EXISTS regime INTEGER,
  ADD COLUMN IF NOT EXISTS refnfe TEXT,
  ADD COLUMN IF NOT EXISTS cnf INTEGER,
  ADD COLUMN IF NOT EXISTS idnfe VARCHAR(44),
  ADD COLUMN IF NOT EXISTS nprot TEXT,
  ADD COLUMN IF NOT EXISTS cstat INTEGER,
  ADD COLUMN IF NOT EXISTS msnstat TEXT,
  ADD COLUMN IF NOT EXISTS situacao VARCHAR(30),
  ADD COLUMN IF NOT EXISTS status VARCHAR(1),
  ADD COLUMN IF NOT EXISTS dtaaut TIMESTAMP,
  ADD COLUMN IF NOT EXISTS emailsend INTEGER,
  ADD COLUMN IF NOT EXISTS nfexml TEXT,
  ADD COLUMN IF NOT EXISTS dig_val TEXT,
  ADD COLUMN IF NOT EXISTS vl_doc NUMERIC(15,2),
  ADD COLUMN IF NOT EXISTS vl_merc NUMERIC(15,2),
  ADD COLUMN IF NOT EXISTS cfop INTEGER,
  ADD COLUMN IF NOT EXISTS nrcb TEXT,
  ADD COLUMN IF NOT EXISTS obs TEXT,
  ADD COLUMN IF NOT EXISTS idvnd INTEGER,
  ADD COLUMN IF NOT EXISTS idcontrato INTEGER,
  ADD COLUMN IF NOT EXISTS origem TEXT,
  ADD COLUMN IF NOT EXISTS cli_nome TEXT,
  ADD COLUMN IF NOT EXISTS cli_nomefnt TEXT,
  ADD COLUMN IF NOT EXISTS cli_cnpjcpf TEXT,
  ADD COLUMN IF NOT EXISTS cli_tipdoc TEXT,
  ADD COLUMN IF NOT EXISTS cli_end TEXT,
  ADD COLUMN IF NOT EXISTS cli_num INTEGER,
  ADD COLUMN IF NOT EXISTS cli_bairro TEXT,
  ADD COLUMN IF NOT EXISTS cli_cep TEXT,
  ADD COLUMN IF NOT EXISTS cli_codcidade INTEGER,
  ADD COLUMN IF NOT EXISTS cli_nomecidade TEXT,
  ADD COLUMN IF NOT EXISTS cli_uf TEXT,
  ADD COLUMN IF NOT EXISTS cli_pais INTEGER,
  ADD COLUMN IF NOT EXISTS cli_nomepais TEXT,
  ADD COLUMN IF NOT EXISTS cli_inscst TEXT,
  ADD COLUMN IF NOT EXISTS cli_inscsufrm TEXT,
  ADD COLUMN IF NOT EXISTS cli_fone TEXT,
  ADD COLUMN IF NOT EXISTS cli_email TEXT,
  ADD COLUMN IF NOT EXISTS cli_consumidorfinal BOOLEAN,
  ADD COLUMN IF NOT EXISTS indiedest INTEGER,
  ADD COLUMN IF NOT EXISTS trans_frete INTEGER,
  ADD COLUMN IF NOT EXISTS trans_nome TEXT,
  ADD COLUMN IF NOT EXISTS trans_cnpjcpf TEXT,
  ADD COLUMN IF NOT EXISTS trans_inscst TEXT,
  ADD COLUMN IF NOT EXISTS trans_end TEXT,
  ADD COLUMN IF NOT EXISTS trans_ufend TEXT,
  ADD COLUMN IF NOT EXISTS trans_cidade TEXT,
  ADD COLUMN IF NOT EXISTS trans_placa TEXT,
  ADD COLUMN IF NOT EXISTS trans_ufplc TEXT,
  ADD COLUMN IF NOT EXISTS trans_qtde INTEGER,
  ADD COLUMN IF NOT EXISTS trans_especie TEXT,
  ADD COLUMN IF NOT EXISTS trans_marca TEXT,
  ADD COLUMN IF NOT EXISTS trans_num INTEGER,
  ADD COLUMN IF NOT EXISTS trans_pesob NUMERIC(15,3),
  ADD COLUMN IF NOT EXISTS trans_pesol NUMERIC(15,3),
  ADD COLUMN IF NOT EXISTS icmsst BOOLEAN,
  ADD COLUMN IF NOT EXISTS aliqst NUMERIC(15,4),
  ADD COLUMN IF NOT EXISTS prcmarg NUMERIC(15,4),
  ADD COLUMN IF NOT EXISTS adicionais TEXT,
  ADD COLUMN IF NOT EXISTS infcpl TEXT,
  ADD COLUMN IF NOT EXISTS iduserdel INTEGER,
  ADD COLUMN IF NOT EXISTS histcmp TEXT,
  ADD COLUMN IF NOT EXISTS xml_assinado TEXT,
  ADD COLUMN IF NOT EXISTS origem_xml TEXT,
  ADD COLUMN IF NOT EXISTS dt_recuperacao TIMESTAMPTZ,
  ADD COLUMN IF NOT EXISTS idos INTEGER;

-- Numbering reads the highest number of a company, model and series; the
-- console lists a company's documents by issue date.
CREATE INDEX IF NOT EXISTS ix_nfe_numeracao ON nfe.nfe (idemp, mod, serie, nnf);
CREATE INDEX IF NOT EXISTS ix_nfe_emissao ON nfe.nfe (idemp, demi);

-- Drafts prepared from service orders: every order of a draft, and at most
-- one editable draft per first order.
CREATE TABLE IF NOT EXISTS nfe.nfe_os (
  idnfe INTEGER NOT NULL REFERENCES nfe.nfe (id) ON DELETE CASCADE,
  idos INTEGER NOT NULL,
  idemp INTEGER NOT NULL,
  PRIMARY KEY (idnfe, idos)
);
CREATE INDEX IF NOT EXISTS ix_nfe_os_origem ON nfe.nfe_os (idemp, idos);
CREATE UNIQUE INDEX IF NOT EXISTS uq_nfe_os_ativa ON nfe.nfe (idemp, idos)
  WHERE idos IS NOT NULL AND COALESCE(status, 'A') <> 'L'
    AND COALESCE(situacao, '') IN ('Em Digitação', 'Em Edição');

-- What happened to a document's XML (recovered, imported).
CREATE TABLE IF NOT EXISTS nfe.historico_documento (
  id BIGSERIAL PRIMARY KEY,
  doc_id INTEGER NOT NULL,
  idemp INTEGER NOT NULL,
  evento VARCHAR(64) NOT NULL,
  detalhe TEXT,
  idusuario INTEGER,
  origem VARCHAR(32),
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- Number ranges voided at the authority.
CREATE TABLE IF NOT EXISTS nfe.inutilizacao (
  id SERIAL PRIMARY KEY,
  idemp INTEGER,
  serie INTEGER,
  num_ini INTEGER,
  num_fin INTEGER,
  ano INTEGER,
  motivo TEXT,
  cstat INTEGER,
  xmotivo VARCHAR(255),
  nprot VARCHAR(20),
  dhretorno TIMESTAMP,
  criado_em TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

-- A voiding's hold on its numbers while it is at the authority, or its
-- outcome unknown.
CREATE TABLE IF NOT EXISTS nfe.faixa_em_inutilizacao (
  idemp integer NOT NULL,
  mod text NOT NULL,
  serie integer NOT NULL,
  num_ini integer NOT NULL,
  num_fin integer NOT NULL,
  ano integer NOT NULL DEFAULT 0,
  cnpj text NOT NULL DEFAULT '',
  destino text NOT NULL DEFAULT '',
  dono text NOT NULL,
  desde timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (idemp, mod, serie, num_ini, num_fin)
);

-- Items: idprod stays NOT NULL here; the schema migration relaxes it.
ALTER TABLE nfe.nfeprod
  ADD COLUMN IF NOT EXISTS nomeprd TEXT,
  ADD COLUMN IF NOT EXISTS codbarras TEXT,
  ADD COLUMN IF NOT EXISTS ncm TEXT,
  ADD COLUMN IF NOT EXISTS cst INTEGER,
  ADD COLUMN IF NOT EXISTS cstipi TEXT,
  ADD COLUMN IF NOT EXISTS cstpis TEXT,
  ADD COLUMN IF NOT EXISTS cstcofins TEXT,
  ADD COLUMN IF NOT EXISTS cfop INTEGER,
  ADD COLUMN IF NOT EXISTS und TEXT,
  ADD COLUMN IF NOT EXISTS vunit NUMERIC,
  ADD COLUMN IF NOT EXISTS vtot NUMERIC,
  ADD COLUMN IF NOT EXISTS vtotb NUMERIC,
  ADD COLUMN IF NOT EXISTS vdsc NUMERIC,
  ADD COLUMN IF NOT EXISTS aliqicms NUMERIC,
  ADD COLUMN IF NOT EXISTS aliqipi NUMERIC,
  ADD COLUMN IF NOT EXISTS vicms NUMERIC,
  ADD COLUMN IF NOT EXISTS vipi NUMERIC,
  ADD COLUMN IF NOT EXISTS vpis NUMERIC,
  ADD COLUMN IF NOT EXISTS vcofins NUMERIC,
  ADD COLUMN IF NOT EXISTS bsicmsst NUMERIC,
  ADD COLUMN IF NOT EXISTS vicmsst NUMERIC,
  ADD COLUMN IF NOT EXISTS orig INTEGER,
  ADD COLUMN IF NOT EXISTS xped TEXT,
  ADD COLUMN IF NOT EXISTS nitemped TEXT,
  ADD COLUMN IF NOT EXISTS bsicms NUMERIC,
  ADD COLUMN IF NOT EXISTS aliqpis NUMERIC,
  ADD COLUMN IF NOT EXISTS aliqcofins NUMERIC,
  ADD COLUMN IF NOT EXISTS vl_frete NUMERIC;

CREATE INDEX IF NOT EXISTS ix_nfeprod_idnfe ON nfe.nfeprod (idnfe);

-- Instalments (duplicatas) of a draft.
CREATE TABLE IF NOT EXISTS nfe.nfeduplicatas (id SERIAL PRIMARY KEY);
ALTER TABLE nfe.nfeduplicatas
  ADD COLUMN IF NOT EXISTS idnfe INTEGER,
  ADD COLUMN IF NOT EXISTS idtipdoc INTEGER,
  ADD COLUMN IF NOT EXISTS dtavnc DATE,
  ADD COLUMN IF NOT EXISTS vlrprc NUMERIC(15,2);

CREATE INDEX IF NOT EXISTS ix_nfeduplicatas_idnfe ON nfe.nfeduplicatas (idnfe);

-- Emission queue: one row per emission attempt of a sales order. Its writer
-- fills idemp with the session's company: the NF-e console reads only the
-- company's rows. The console reads a run's duration from duracao_s (also
-- added by migration step 23), else from inicio and fim.
CREATE TABLE IF NOT EXISTS nfe.documento_fiscal_fila (id SERIAL PRIMARY KEY);
ALTER TABLE nfe.documento_fiscal_fila
  ADD COLUMN IF NOT EXISTS idemp INTEGER,
  ADD COLUMN IF NOT EXISTS idpedido INTEGER,
  ADD COLUMN IF NOT EXISTS modelo INTEGER,
  ADD COLUMN IF NOT EXISTS status VARCHAR(20),
  ADD COLUMN IF NOT EXISTS cstat INTEGER,
  ADD COLUMN IF NOT EXISTS tentativas INTEGER DEFAULT 0,
  ADD COLUMN IF NOT EXISTS inicio TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  ADD COLUMN IF NOT EXISTS fim TIMESTAMP,
  ADD COLUMN IF NOT EXISTS mensagem TEXT,
  ADD COLUMN IF NOT EXISTS iddocumento INTEGER,
  ADD COLUMN IF NOT EXISTS chave VARCHAR(44),
  ADD COLUMN IF NOT EXISTS protocolo TEXT,
  ADD COLUMN IF NOT EXISTS duracao_s NUMERIC(10,2);

CREATE INDEX IF NOT EXISTS ix_documento_fiscal_fila_emp_inicio ON nfe.documento_fiscal_fila (idemp, inicio);
CREATE INDEX IF NOT EXISTS ix_documento_fiscal_fila_documento ON nfe.documento_fiscal_fila (iddocumento);

-- Copy of an NF-e as a new draft: header, items and instalments, with the
-- next number of its company, model and series (taken under the same lock as
-- the server's own numbering), situation 'Em Digitação', active, and without
-- anything of the original's signing, authorisation or trash history.
CREATE OR REPLACE FUNCTION nfe.duplicar_nfe_simples(p_id integer)
RETURNS integer
LANGUAGE plpgsql
AS $$
DECLARE
  v_idemp integer;
  v_mod varchar;
  v_serie integer;
  v_novo integer;
  v_nnf integer;
BEGIN
  SELECT idemp, COALESCE(mod, '55'), COALESCE(serie, 1) INTO v_idemp, v_mod, v_serie
    FROM nfe.nfe WHERE id = p_id;
  IF NOT FOUND THEN
    RETURN NULL;
  END IF;
  PERFORM pg_advisory_xact_lock(hashtext('nfe.numero.' || v_idemp || '.' || v_mod || '.' || v_serie));
  SELECT COALESCE(MAX(nnf), 0) + 1 INTO v_nnf
    FROM nfe.nfe
   WHERE idemp = v_idemp AND mod = v_mod AND serie = v_serie;
  v_novo := nextval(pg_get_serial_sequence('nfe.nfe', 'id'));
  -- Through jsonb so that columns added later (signed XML, ...) are copied or
  -- cleared when they exist and ignored when they do not.
  INSERT INTO nfe.nfe
  SELECT (jsonb_populate_record(NULL::nfe.nfe, to_jsonb(n) || jsonb_build_object(
            'id', v_novo, 'nnf', v_nnf, 'mod', v_mod, 'serie', v_serie,
            'situacao', 'Em Digitação', 'status', 'A', 'idnfe', NULL, 'nprot', NULL, 'cstat', 0, 'msnstat', '',
            'dtaaut', NULL, 'nfexml', NULL, 'xml_assinado', NULL, 'dig_val', NULL, 'cnf', NULL, 'emailsend', 0,
            'iduserdel', NULL, 'histcmp', NULL))).*
    FROM nfe.nfe n
   WHERE n.id = p_id;

  INSERT INTO nfe.nfeprod
  SELECT (jsonb_populate_record(NULL::nfe.nfeprod,
            to_jsonb(p) || jsonb_build_object('id', nextval(pg_get_serial_sequence('nfe.nfeprod', 'id')),
                                              'idnfe', v_novo))).*
    FROM (SELECT * FROM nfe.nfeprod WHERE idnfe = p_id ORDER BY id) p;

  INSERT INTO nfe.nfeduplicatas
  SELECT (jsonb_populate_record(NULL::nfe.nfeduplicatas,
            to_jsonb(d) || jsonb_build_object('id', nextval(pg_get_serial_sequence('nfe.nfeduplicatas', 'id')),
                                              'idnfe', v_novo))).*
    FROM (SELECT * FROM nfe.nfeduplicatas WHERE idnfe = p_id ORDER BY id) d;

  RETURN v_novo;
END;
$$;

-- A transmission's claim on an NF-e: one row while a call has the document at
-- the authority (also created by migration step 19 for older tenants).
CREATE TABLE IF NOT EXISTS nfe.transmissao_vez (
  idemp integer NOT NULL,
  idnfe integer NOT NULL,
  dono text NOT NULL,
  desde timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (idemp, idnfe)
);
