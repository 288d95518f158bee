-- Incoming NF-e: the documents the national distribution delivered to each
-- company, the per-company NSU cursor and the recipient's manifestations.
-- Every table is created only when missing and every column added only when
-- missing. (nfe.distribuicao_dfe comes from the server's own migration.)

CREATE TABLE IF NOT EXISTS nfe.distribuicao_documentos (id serial PRIMARY KEY);
ALTER TABLE nfe.distribuicao_documentos
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS id_consulta integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS nsu varchar(20) DEFAULT '0',
  ADD COLUMN IF NOT EXISTS schema varchar(40),
  ADD COLUMN IF NOT EXISTS chave varchar(60),
  ADD COLUMN IF NOT EXISTS cnpj varchar(20),
  ADD COLUMN IF NOT EXISTS xnome varchar(200),
  ADD COLUMN IF NOT EXISTS tipo_documento varchar(20) DEFAULT 'NFe',
  ADD COLUMN IF NOT EXISTS dh_emissao timestamp,
  ADD COLUMN IF NOT EXISTS valor numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS situacao varchar(40),
  ADD COLUMN IF NOT EXISTS protocolo varchar(60),
  ADD COLUMN IF NOT EXISTS tipo_evento varchar(20),
  ADD COLUMN IF NOT EXISTS descr_evento varchar(200),
  ADD COLUMN IF NOT EXISTS xml_descompactado text,
  ADD COLUMN IF NOT EXISTS dh_recebimento timestamp DEFAULT now(),
  ADD COLUMN IF NOT EXISTS data_inclusao timestamp DEFAULT now(),
  ADD COLUMN IF NOT EXISTS dh_evento timestamp,
  ADD COLUMN IF NOT EXISTS nprot_evento varchar(60);
CREATE INDEX IF NOT EXISTS distribuicao_documentos_emp_chave_idx ON nfe.distribuicao_documentos (idemp, chave);
CREATE INDEX IF NOT EXISTS distribuicao_documentos_emp_nsu_idx ON nfe.distribuicao_documentos (idemp, nsu);

CREATE TABLE IF NOT EXISTS nfe.sincronizacao_cursor (idemp integer PRIMARY KEY);
ALTER TABLE nfe.sincronizacao_cursor
  ADD COLUMN IF NOT EXISTS ult_nsu varchar(20),
  ADD COLUMN IF NOT EXISTS dtasincronizacao timestamp DEFAULT now();

CREATE TABLE IF NOT EXISTS nfe.manifestacoes_enviadas (id serial PRIMARY KEY);
ALTER TABLE nfe.manifestacoes_enviadas
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS chave varchar(60),
  ADD COLUMN IF NOT EXISTS tipo_manifestacao varchar(10),
  ADD COLUMN IF NOT EXISTS status_retorno integer,
  ADD COLUMN IF NOT EXISTS motivo text,
  ADD COLUMN IF NOT EXISTS protocolo varchar(60),
  ADD COLUMN IF NOT EXISTS dh_registro timestamp,
  ADD COLUMN IF NOT EXISTS data_envio timestamp DEFAULT now();
CREATE INDEX IF NOT EXISTS manifestacoes_enviadas_emp_chave_idx
  ON nfe.manifestacoes_enviadas (idemp, chave, data_envio DESC);
