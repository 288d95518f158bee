-- Photos and signatures of service orders. The pictures themselves are files
-- under the server's storage root; these rows keep their relative paths.
-- `idos` is the order's `cod` (servico.os). Only added when missing.

-- One row per photo: a full-size picture and a thumbnail, both named by
-- uuid_arquivo. Paths hold '-' only while the files are being written.
CREATE TABLE IF NOT EXISTS servico.os_foto (id serial PRIMARY KEY);
ALTER TABLE servico.os_foto
  ADD COLUMN IF NOT EXISTS uuid_arquivo uuid NOT NULL DEFAULT gen_random_uuid(),
  ADD COLUMN IF NOT EXISTS idos integer NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS categoria varchar(60) DEFAULT 'geral',
  ADD COLUMN IF NOT EXISTS tipo varchar(60) DEFAULT 'geral',
  ADD COLUMN IF NOT EXISTS idetapa integer,
  ADD COLUMN IF NOT EXISTS idusuario integer,
  ADD COLUMN IF NOT EXISTS nome_usuario varchar(150),
  ADD COLUMN IF NOT EXISTS obs text,
  ADD COLUMN IF NOT EXISTS latitude double precision,
  ADD COLUMN IF NOT EXISTS longitude double precision,
  ADD COLUMN IF NOT EXISTS mime_type varchar(100) DEFAULT 'image/webp',
  ADD COLUMN IF NOT EXISTS largura integer,
  ADD COLUMN IF NOT EXISTS altura integer,
  ADD COLUMN IF NOT EXISTS tamanho_original bigint,
  ADD COLUMN IF NOT EXISTS sha256_original varchar(128),
  ADD COLUMN IF NOT EXISTS caminho_original text,
  ADD COLUMN IF NOT EXISTS caminho_hd text NOT NULL DEFAULT '-',
  ADD COLUMN IF NOT EXISTS caminho_thumb text NOT NULL DEFAULT '-',
  ADD COLUMN IF NOT EXISTS tamanho_hd integer,
  ADD COLUMN IF NOT EXISTS tamanho_thumb integer,
  ADD COLUMN IF NOT EXISTS sha256_hd varchar(128),
  ADD COLUMN IF NOT EXISTS sha256_thumb varchar(128),
  ADD COLUMN IF NOT EXISTS dtacad timestamp DEFAULT now();
CREATE INDEX IF NOT EXISTS os_foto_idos_idx ON servico.os_foto (idos, tipo, dtacad);

-- One signature per order and kind; a new one of the same kind replaces the row.
CREATE TABLE IF NOT EXISTS servico.os_assinatura (id serial PRIMARY KEY);
ALTER TABLE servico.os_assinatura
  ADD COLUMN IF NOT EXISTS idos integer NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS tipo varchar(60) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS nome_cliente varchar(150),
  ADD COLUMN IF NOT EXISTS idusuario integer,
  ADD COLUMN IF NOT EXISTS nome_usuario varchar(150),
  ADD COLUMN IF NOT EXISTS caminho text,
  ADD COLUMN IF NOT EXISTS tamanho integer,
  ADD COLUMN IF NOT EXISTS dtacad timestamp DEFAULT now();
CREATE UNIQUE INDEX IF NOT EXISTS os_assinatura_idos_tipo_key ON servico.os_assinatura (idos, tipo);
