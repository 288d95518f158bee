-- MDF-e (cargo manifests, model 58): the manifest header and its eight
-- child lists. The duplicate command copies the header columns in this
-- order; every other program that fills a column keeps it.

CREATE TABLE IF NOT EXISTS mdfe.mdfe (id serial PRIMARY KEY);
ALTER TABLE mdfe.mdfe
  ADD COLUMN IF NOT EXISTS idemp integer,
  ADD COLUMN IF NOT EXISTS ide_cuf integer,
  ADD COLUMN IF NOT EXISTS ide_tpamb integer,
  ADD COLUMN IF NOT EXISTS ide_tpemit integer,
  ADD COLUMN IF NOT EXISTS ide_modelo integer,
  ADD COLUMN IF NOT EXISTS ide_serie integer,
  ADD COLUMN IF NOT EXISTS ide_nmdf integer,
  ADD COLUMN IF NOT EXISTS ide_cmdf integer,
  ADD COLUMN IF NOT EXISTS ide_modal integer,
  ADD COLUMN IF NOT EXISTS ide_dhemi timestamp,
  ADD COLUMN IF NOT EXISTS ide_tpemis integer,
  ADD COLUMN IF NOT EXISTS ide_ufini varchar(2),
  ADD COLUMN IF NOT EXISTS ide_uffim varchar(2),
  ADD COLUMN IF NOT EXISTS rodo_rntrc varchar(20),
  ADD COLUMN IF NOT EXISTS rodo_veictracao_cint varchar(20),
  ADD COLUMN IF NOT EXISTS rodo_veictracao_placa varchar(10),
  ADD COLUMN IF NOT EXISTS rodo_veictracao_renavam varchar(20),
  ADD COLUMN IF NOT EXISTS rodo_veictracao_tara integer,
  ADD COLUMN IF NOT EXISTS rodo_veictracao_capkg integer,
  ADD COLUMN IF NOT EXISTS rodo_veictracao_capm3 integer,
  ADD COLUMN IF NOT EXISTS rodo_veictracao_tprod integer,
  ADD COLUMN IF NOT EXISTS rodo_veictracao_tpcar integer,
  ADD COLUMN IF NOT EXISTS rodo_veictracao_uf varchar(2),
  ADD COLUMN IF NOT EXISTS tot_qcte integer,
  ADD COLUMN IF NOT EXISTS tot_vcarga numeric(15,2),
  ADD COLUMN IF NOT EXISTS tot_cunid integer,
  ADD COLUMN IF NOT EXISTS tot_qcarga numeric(15,4),
  ADD COLUMN IF NOT EXISTS infadic_infcpl text,
  ADD COLUMN IF NOT EXISTS desc_cmun integer,
  ADD COLUMN IF NOT EXISTS desc_xmun varchar(60),
  ADD COLUMN IF NOT EXISTS crg_cmun integer,
  ADD COLUMN IF NOT EXISTS crg_xmun varchar(60),
  ADD COLUMN IF NOT EXISTS infcpl text,
  ADD COLUMN IF NOT EXISTS infadfisco text,
  ADD COLUMN IF NOT EXISTS infpag_xnome varchar(60),
  ADD COLUMN IF NOT EXISTS infpag_cnpjcpf varchar(14),
  ADD COLUMN IF NOT EXISTS infpag_vcontrato numeric(15,2),
  ADD COLUMN IF NOT EXISTS infpag_indpag integer,
  ADD COLUMN IF NOT EXISTS infpag_codbanco varchar(5),
  ADD COLUMN IF NOT EXISTS infpag_codagencia varchar(10),
  ADD COLUMN IF NOT EXISTS infpag_conta varchar(20),
  ADD COLUMN IF NOT EXISTS prodpred_tpcarga varchar(2),
  ADD COLUMN IF NOT EXISTS prodpred_xprod varchar(120),
  ADD COLUMN IF NOT EXISTS prodpred_cean varchar(14),
  ADD COLUMN IF NOT EXISTS prodpred_carrega_cep varchar(8),
  ADD COLUMN IF NOT EXISTS prodpred_descarrega_cep varchar(8),
  ADD COLUMN IF NOT EXISTS prodpred_ncm varchar(8),
  ADD COLUMN IF NOT EXISTS rodo_cpfcnpj varchar(14),
  ADD COLUMN IF NOT EXISTS rodo_ciot varchar(20),
  ADD COLUMN IF NOT EXISTS status varchar(1),
  ADD COLUMN IF NOT EXISTS cstat integer,
  ADD COLUMN IF NOT EXISTS msnstat text,
  ADD COLUMN IF NOT EXISTS xmotivo text,
  ADD COLUMN IF NOT EXISTS recibo varchar(30),
  ADD COLUMN IF NOT EXISTS protocolo varchar(30),
  ADD COLUMN IF NOT EXISTS nprot varchar(30),
  ADD COLUMN IF NOT EXISTS chavemdfe varchar(44),
  ADD COLUMN IF NOT EXISTS chmdfe varchar(44),
  ADD COLUMN IF NOT EXISTS ide_dhemi_autorizado timestamp,
  ADD COLUMN IF NOT EXISTS situacao varchar(20);

CREATE INDEX IF NOT EXISTS mdfe_idemp_serie_idx ON mdfe.mdfe (idemp, ide_serie, ide_nmdf);
CREATE INDEX IF NOT EXISTS mdfe_idemp_dhemi_idx ON mdfe.mdfe (idemp, ide_dhemi DESC, id DESC);

-- Child lists: one row per entry, removed with their manifest.
CREATE TABLE IF NOT EXISTS mdfe.mdfe_condutor (
  id serial PRIMARY KEY,
  idmdfe integer NOT NULL REFERENCES mdfe.mdfe (id) ON DELETE CASCADE
);
ALTER TABLE mdfe.mdfe_condutor
  ADD COLUMN IF NOT EXISTS nome varchar(60),
  ADD COLUMN IF NOT EXISTS cpf varchar(11);

CREATE TABLE IF NOT EXISTS mdfe.mdfe_veic_reboque (
  id serial PRIMARY KEY,
  idmdfe integer NOT NULL REFERENCES mdfe.mdfe (id) ON DELETE CASCADE
);
ALTER TABLE mdfe.mdfe_veic_reboque
  ADD COLUMN IF NOT EXISTS cint varchar(20),
  ADD COLUMN IF NOT EXISTS placa varchar(10),
  ADD COLUMN IF NOT EXISTS renavam varchar(20),
  ADD COLUMN IF NOT EXISTS tara integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS capkg integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS capm3 integer DEFAULT 0,
  ADD COLUMN IF NOT EXISTS tpcar varchar(2) DEFAULT '00',
  ADD COLUMN IF NOT EXISTS uf varchar(2);

CREATE TABLE IF NOT EXISTS mdfe.mdfe_nfe (
  id serial PRIMARY KEY,
  idmdfe integer NOT NULL REFERENCES mdfe.mdfe (id) ON DELETE CASCADE
);
ALTER TABLE mdfe.mdfe_nfe
  ADD COLUMN IF NOT EXISTS chnfe varchar(60),
  ADD COLUMN IF NOT EXISTS segcodbarra varchar(60),
  ADD COLUMN IF NOT EXISTS codmun varchar(7),
  ADD COLUMN IF NOT EXISTS nomemun varchar(60);

CREATE TABLE IF NOT EXISTS mdfe.mdfe_cte (
  id serial PRIMARY KEY,
  idmdfe integer NOT NULL REFERENCES mdfe.mdfe (id) ON DELETE CASCADE
);
ALTER TABLE mdfe.mdfe_cte
  ADD COLUMN IF NOT EXISTS chcte varchar(60),
  ADD COLUMN IF NOT EXISTS segcodbarra varchar(60),
  ADD COLUMN IF NOT EXISTS codmun varchar(7),
  ADD COLUMN IF NOT EXISTS nomemun varchar(60);

CREATE TABLE IF NOT EXISTS mdfe.mdfe_nf (
  id serial PRIMARY KEY,
  idmdfe integer NOT NULL REFERENCES mdfe.mdfe (id) ON DELETE CASCADE
);
ALTER TABLE mdfe.mdfe_nf
  ADD COLUMN IF NOT EXISTS cnpj varchar(14),
  ADD COLUMN IF NOT EXISTS uf varchar(2),
  ADD COLUMN IF NOT EXISTS nnf varchar(20),
  ADD COLUMN IF NOT EXISTS serie varchar(3),
  ADD COLUMN IF NOT EXISTS demi varchar(20),
  ADD COLUMN IF NOT EXISTS vnf numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS codmun varchar(7),
  ADD COLUMN IF NOT EXISTS nomemun varchar(60);

CREATE TABLE IF NOT EXISTS mdfe.mdfe_percurso (
  id serial PRIMARY KEY,
  idmdfe integer NOT NULL REFERENCES mdfe.mdfe (id) ON DELETE CASCADE
);
ALTER TABLE mdfe.mdfe_percurso
  ADD COLUMN IF NOT EXISTS nome varchar(2);

CREATE TABLE IF NOT EXISTS mdfe.mdfe_parcela (
  id serial PRIMARY KEY,
  idmdfe integer NOT NULL REFERENCES mdfe.mdfe (id) ON DELETE CASCADE
);
ALTER TABLE mdfe.mdfe_parcela
  ADD COLUMN IF NOT EXISTS nparcela integer DEFAULT 1,
  ADD COLUMN IF NOT EXISTS dvenc varchar(20),
  ADD COLUMN IF NOT EXISTS vparcela numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS xnome_contratante varchar(60),
  ADD COLUMN IF NOT EXISTS cnpjcpf_contratante varchar(14),
  ADD COLUMN IF NOT EXISTS indpag varchar(1) DEFAULT '0';

CREATE TABLE IF NOT EXISTS mdfe.mdfe_componente (
  id serial PRIMARY KEY,
  idmdfe integer NOT NULL REFERENCES mdfe.mdfe (id) ON DELETE CASCADE
);
ALTER TABLE mdfe.mdfe_componente
  ADD COLUMN IF NOT EXISTS nparcela integer DEFAULT 1,
  ADD COLUMN IF NOT EXISTS tpcomp varchar(2) DEFAULT '01',
  ADD COLUMN IF NOT EXISTS vcomp numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS xcomp varchar(60);

CREATE INDEX IF NOT EXISTS mdfe_condutor_idmdfe_idx ON mdfe.mdfe_condutor (idmdfe);
CREATE INDEX IF NOT EXISTS mdfe_veic_reboque_idmdfe_idx ON mdfe.mdfe_veic_reboque (idmdfe);
CREATE INDEX IF NOT EXISTS mdfe_nfe_idmdfe_idx ON mdfe.mdfe_nfe (idmdfe);
CREATE INDEX IF NOT EXISTS mdfe_cte_idmdfe_idx ON mdfe.mdfe_cte (idmdfe);
CREATE INDEX IF NOT EXISTS mdfe_nf_idmdfe_idx ON mdfe.mdfe_nf (idmdfe);
CREATE INDEX IF NOT EXISTS mdfe_percurso_idmdfe_idx ON mdfe.mdfe_percurso (idmdfe);
CREATE INDEX IF NOT EXISTS mdfe_parcela_idmdfe_idx ON mdfe.mdfe_parcela (idmdfe);
CREATE INDEX IF NOT EXISTS mdfe_componente_idmdfe_idx ON mdfe.mdfe_componente (idmdfe);

-- The transmission mark: since when, and which call has the manifest at the
-- authority (also added by migration step 19 for older tenants).
ALTER TABLE mdfe.mdfe
  ADD COLUMN IF NOT EXISTS transmissao_desde timestamptz,
  ADD COLUMN IF NOT EXISTS transmissao_dono text;
