-- Fiscal document index: one row per fiscal document of a company, whatever
-- its kind (NF-e, NFC-e, CT-e, MDF-e, NFS-e), next to the document's own
-- tables. The document commands keep it in step; the fiscal listing reads it.
CREATE TABLE IF NOT EXISTS fiscal.documento (
  id BIGSERIAL PRIMARY KEY,
  empresa INTEGER NOT NULL,
  tipo VARCHAR(10) NOT NULL,
  modelo SMALLINT,
  id_documento BIGINT NOT NULL,
  numero INTEGER,
  serie INTEGER,
  chave VARCHAR(60),
  protocolo VARCHAR(60),
  data_emissao TIMESTAMP,
  cliente_id INTEGER,
  nome_cliente TEXT,
  cpf_cnpj VARCHAR(20),
  valor_total NUMERIC(15,2) DEFAULT 0,
  status_fiscal VARCHAR(20) NOT NULL DEFAULT 'RASCUNHO',
  status_operacional VARCHAR(20),
  ambiente SMALLINT,
  origem VARCHAR(20) DEFAULT 'ERP',
  possui_xml BOOLEAN NOT NULL DEFAULT false,
  possui_pdf BOOLEAN NOT NULL DEFAULT false,
  criado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  atualizado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT uq_fiscal_documento UNIQUE (tipo, id_documento, empresa)
);

CREATE INDEX IF NOT EXISTS idx_fiscal_documento_empresa_emissao
  ON fiscal.documento (empresa, data_emissao DESC, id DESC);

-- The NF-e header's environment and series (the drafts add the rest).
ALTER TABLE nfe.nfe
  ADD COLUMN IF NOT EXISTS tpamb SMALLINT,
  ADD COLUMN IF NOT EXISTS serie INTEGER;

-- The text each send of a fiscal document carried, per key, kept before the
-- request leaves: a duplicate answer settles the document only to what the
-- authority was sent first under the key. "sem_efeito": the request never
-- left, or the authority refused it with its code.
CREATE TABLE IF NOT EXISTS fiscal.envio_guardado (
  id bigserial PRIMARY KEY,
  banco text NOT NULL DEFAULT current_database(),
  tipo text NOT NULL,
  id_documento bigint NOT NULL,
  chave text NOT NULL,
  texto text NOT NULL,
  digest text NOT NULL,
  sem_efeito boolean NOT NULL DEFAULT false,
  enviado_em timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS envio_guardado_documento ON fiscal.envio_guardado (tipo, id_documento, chave);
