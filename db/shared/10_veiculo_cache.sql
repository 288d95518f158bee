-- Shared database "velmardsk": the plate cache every tenant of the server
-- reads and writes. Run as the role velmardsk, which owns it.
CREATE SCHEMA IF NOT EXISTS geral;

CREATE TABLE IF NOT EXISTS geral.veiculo_cache (
  id             BIGSERIAL PRIMARY KEY,
  placa          VARCHAR(20) NOT NULL
);
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS marca          VARCHAR(100);
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS modelo         VARCHAR(150);
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS ano_modelo     INTEGER;
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS ano_fabricacao INTEGER;
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS cor            VARCHAR(50);
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS combustivel    VARCHAR(50);
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS municipio      VARCHAR(100);
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS uf             VARCHAR(2);
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS chassi_parcial VARCHAR(20);
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS fonte          VARCHAR(30) NOT NULL DEFAULT '';
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS consulta_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS ultima_empresa VARCHAR(100);
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS ultimo_codemp  INTEGER;
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS consultado_em  TIMESTAMP NOT NULL DEFAULT NOW();
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS created_at     TIMESTAMP NOT NULL DEFAULT NOW();
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS updated_at     TIMESTAMP NOT NULL DEFAULT NOW();
CREATE UNIQUE INDEX IF NOT EXISTS uq_veiculo_cache_placa ON geral.veiculo_cache (placa);
