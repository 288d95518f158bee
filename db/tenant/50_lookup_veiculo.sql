-- Tables the quick lookup and the vehicle module read: service orders,
-- workshop assets, the sales settings and the product registers. Others
-- create some of them too, so every column is added only when missing.

-- Customers, suppliers, employees (registers of the customer side).
CREATE TABLE IF NOT EXISTS geral.clientes (cod SERIAL PRIMARY KEY);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS codemp  INTEGER;
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS nome    VARCHAR(150);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS nomefnt VARCHAR(150);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS cpf     VARCHAR(20);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS cgc     VARCHAR(20);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS fone    VARCHAR(30);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS fone2   VARCHAR(30);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS email   VARCHAR(150);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS nomemun VARCHAR(100);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS uf      VARCHAR(2);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS idgrp   INTEGER;

CREATE TABLE IF NOT EXISTS geral.clientesgrupo (id SERIAL PRIMARY KEY);
ALTER TABLE geral.clientesgrupo ADD COLUMN IF NOT EXISTS nome VARCHAR(100);

CREATE TABLE IF NOT EXISTS geral.frndor (cod INTEGER NOT NULL);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS codemp  INTEGER;
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS nome    VARCHAR(150);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS nomefnt VARCHAR(150);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS cgc     VARCHAR(20);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS fone    VARCHAR(30);
ALTER TABLE geral.frndor ADD COLUMN IF NOT EXISTS nomemun VARCHAR(100);

CREATE TABLE IF NOT EXISTS geral.funcnr (cod SERIAL PRIMARY KEY);
ALTER TABLE geral.funcnr ADD COLUMN IF NOT EXISTS codemp INTEGER;
ALTER TABLE geral.funcnr ADD COLUMN IF NOT EXISTS nome   VARCHAR(150);
ALTER TABLE geral.funcnr ADD COLUMN IF NOT EXISTS email  VARCHAR(150);
ALTER TABLE geral.funcnr ADD COLUMN IF NOT EXISTS fone   VARCHAR(30);

-- Service orders. The order is keyed by cod; idos is the order number that
-- other tables and the lookup use, kept equal to cod unless given.
CREATE TABLE IF NOT EXISTS servico.os (cod SERIAL PRIMARY KEY);
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS idos         INTEGER;
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS codemp       INTEGER;
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS codcli       INTEGER;
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS codfun       INTEGER;
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS staos        VARCHAR(1) DEFAULT 'A';
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS dtalnc       TIMESTAMP DEFAULT NOW();
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS dtabx        TIMESTAMP;
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS vlrtot       NUMERIC(15,2) DEFAULT 0;
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS vlrtotliq    NUMERIC(15,2) DEFAULT 0;
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS eqp_serieplc VARCHAR(60);
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS eqp_dsc      VARCHAR(200);
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS eqp_marca    VARCHAR(100);
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS eqp_modelo   VARCHAR(100);
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS eqp_defeito  TEXT;
ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS laudotec     TEXT;
CREATE INDEX IF NOT EXISTS ix_os_codemp_serieplc ON servico.os (codemp, eqp_serieplc);
CREATE INDEX IF NOT EXISTS ix_os_codcli ON servico.os (codcli);

CREATE OR REPLACE FUNCTION servico.os_idos_padrao() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.idos IS NULL THEN
    NEW.idos := NEW.cod;
  END IF;
  RETURN NEW;
END;
$$;
DROP TRIGGER IF EXISTS tg_os_idos_padrao ON servico.os;
CREATE TRIGGER tg_os_idos_padrao BEFORE INSERT ON servico.os
  FOR EACH ROW EXECUTE FUNCTION servico.os_idos_padrao();

-- Workshop assets.
CREATE TABLE IF NOT EXISTS servico.veiculo (id SERIAL PRIMARY KEY);
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS codemp      INTEGER NOT NULL DEFAULT 0;
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS codcli      INTEGER;
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS placa       VARCHAR(20) NOT NULL DEFAULT '';
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS descricao   VARCHAR(200);
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS marca       VARCHAR(100);
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS modelo      VARCHAR(150);
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS ano         INTEGER;
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS cor         VARCHAR(50);
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS combustivel VARCHAR(50);
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS chassi      VARCHAR(30);
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS created_at  TIMESTAMP DEFAULT NOW();
ALTER TABLE servico.veiculo ADD COLUMN IF NOT EXISTS updated_at  TIMESTAMP DEFAULT NOW();
CREATE UNIQUE INDEX IF NOT EXISTS uq_veiculo_codemp_placa ON servico.veiculo (codemp, placa);

-- Sales settings, one row per company (the vehicle module adds its columns).
CREATE TABLE IF NOT EXISTS vendas.parametros (idemp INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS uq_parametros_idemp ON vendas.parametros (idemp);

-- Product registers read by the product lookup.
CREATE TABLE IF NOT EXISTS estoque.prdto (cod SERIAL, codemp INTEGER NOT NULL DEFAULT 0);
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS nome         VARCHAR(200);
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codbrras     VARCHAR(60);
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codint       VARCHAR(60);
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codund       INTEGER;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codctaprd    INTEGER;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codfbrcant   INTEGER;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS vlrvnd       NUMERIC(15,4) DEFAULT 0;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS vlrcustounit NUMERIC(15,4) DEFAULT 0;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS staprod      BOOLEAN DEFAULT TRUE;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS estmin       NUMERIC(15,4) DEFAULT 0;
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS multemp      VARCHAR(1) DEFAULT 'T';
CREATE UNIQUE INDEX IF NOT EXISTS uq_prdto_codemp_cod ON estoque.prdto (codemp, cod);

CREATE TABLE IF NOT EXISTS estoque.fbrcant (cod SERIAL PRIMARY KEY);
ALTER TABLE estoque.fbrcant ADD COLUMN IF NOT EXISTS codemp INTEGER;
ALTER TABLE estoque.fbrcant ADD COLUMN IF NOT EXISTS nome   VARCHAR(150);

CREATE TABLE IF NOT EXISTS estoque.ctaprd (cod SERIAL PRIMARY KEY);
ALTER TABLE estoque.ctaprd ADD COLUMN IF NOT EXISTS codemp INTEGER;
ALTER TABLE estoque.ctaprd ADD COLUMN IF NOT EXISTS nome   VARCHAR(150);

CREATE TABLE IF NOT EXISTS estoque.und (cod SERIAL PRIMARY KEY);
ALTER TABLE estoque.und ADD COLUMN IF NOT EXISTS nome    VARCHAR(10);
ALTER TABLE estoque.und ADD COLUMN IF NOT EXISTS nomedsc VARCHAR(100);

CREATE TABLE IF NOT EXISTS estoque.locstq (cod SERIAL PRIMARY KEY);
ALTER TABLE estoque.locstq ADD COLUMN IF NOT EXISTS codemp INTEGER;
ALTER TABLE estoque.locstq ADD COLUMN IF NOT EXISTS nome   VARCHAR(100);

CREATE TABLE IF NOT EXISTS estoque.prdtosald (idemp INTEGER, codprdto INTEGER, codlocstq INTEGER);
ALTER TABLE estoque.prdtosald ADD COLUMN IF NOT EXISTS idemp     INTEGER;
ALTER TABLE estoque.prdtosald ADD COLUMN IF NOT EXISTS codprdto  INTEGER;
ALTER TABLE estoque.prdtosald ADD COLUMN IF NOT EXISTS codlocstq INTEGER;
ALTER TABLE estoque.prdtosald ADD COLUMN IF NOT EXISTS stqatual  NUMERIC(15,4) DEFAULT 0;

CREATE TABLE IF NOT EXISTS estoque.mvprd (cod SERIAL PRIMARY KEY);
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codemp   INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codprd   INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codlcstq INTEGER;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS dtacad   DATE DEFAULT CURRENT_DATE;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS qtdent   NUMERIC(15,4) DEFAULT 0;
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS qtdesda  NUMERIC(15,4) DEFAULT 0;
