-- Monthly PIX charges by e-mail: the PIX and SMTP settings of each company,
-- the charge programmes and their send history.

-- PIX receiver and SMTP account, one row per company.
CREATE TABLE IF NOT EXISTS config.pix_configuracao (id serial PRIMARY KEY);
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS idemp integer NOT NULL;
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS pix_chave text NOT NULL DEFAULT '';
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS pix_nome_titular text NOT NULL DEFAULT '';
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS pix_cidade text NOT NULL DEFAULT '';
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS smtp_host text NOT NULL DEFAULT '';
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS smtp_porta integer NOT NULL DEFAULT 587;
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS smtp_usuario text NOT NULL DEFAULT '';
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS smtp_senha text NOT NULL DEFAULT '';
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS smtp_ssl boolean NOT NULL DEFAULT true;
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS smtp_remet_nome text NOT NULL DEFAULT '';
ALTER TABLE config.pix_configuracao ADD COLUMN IF NOT EXISTS smtp_remet_email text NOT NULL DEFAULT '';
CREATE UNIQUE INDEX IF NOT EXISTS ux_pix_configuracao_idemp ON config.pix_configuracao (idemp);

-- Charge programmes: one recurring monthly charge of a customer.
CREATE TABLE IF NOT EXISTS financeiro.tb_cobranca_prog (id serial PRIMARY KEY);
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS idemp integer;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS idfav text;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS tipfav text;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS vlr numeric(15,4);
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS diavnc integer;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS idhistp text;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS idccusto text;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS idsetor text;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS idcnt text;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS obs text;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS ativo varchar(1) NOT NULL DEFAULT 'S';
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS dtcad timestamp NOT NULL DEFAULT now();
CREATE INDEX IF NOT EXISTS ix_cobranca_prog_idemp ON financeiro.tb_cobranca_prog (idemp, ativo);

-- Send history: one row per programme and reference month ("mmyyyy").
CREATE TABLE IF NOT EXISTS financeiro.tb_cobranca_pix (id serial PRIMARY KEY);
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS id_prog integer NOT NULL;
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS mesref text NOT NULL;
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS vlr numeric(15,4);
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS dtavnc text;
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS pix_txid text;
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS pix_enviado varchar(1) NOT NULL DEFAULT 'N';
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS pix_dtenvio timestamp;
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS email_dest text;
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS status varchar(1) NOT NULL DEFAULT 'N';
ALTER TABLE financeiro.tb_cobranca_pix ADD COLUMN IF NOT EXISTS obs_erro text;
CREATE UNIQUE INDEX IF NOT EXISTS ux_cobranca_pix_prog_mes ON financeiro.tb_cobranca_pix (id_prog, mesref);
