-- Workflow models and what hangs on them: stages with per-profile
-- permissions, checklist fields with options and rules, the component
-- library, transitions, and the instance tables (history, answers, events,
-- approvals, attachments). Deleting a model, a stage or an instance is left
-- to the references below.

CREATE TABLE IF NOT EXISTS workflow.modelo (
    id           SERIAL PRIMARY KEY,
    codemp       INTEGER NOT NULL DEFAULT 0,
    nome         VARCHAR(150) NOT NULL,
    descricao    TEXT,
    cor          VARCHAR(20) DEFAULT '#3B82F6',
    icone        VARCHAR(60) DEFAULT 'ClipboardList',
    ativo        BOOLEAN NOT NULL DEFAULT TRUE,
    status       VARCHAR(20) NOT NULL DEFAULT 'rascunho',
    versao_atual INTEGER,
    dtacad       TIMESTAMP NOT NULL DEFAULT NOW(),
    metadata     JSONB NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS modelo_codemp_idx ON workflow.modelo (codemp);

CREATE TABLE IF NOT EXISTS workflow.modelo_versao (
    id       SERIAL PRIMARY KEY,
    idmodelo INTEGER NOT NULL REFERENCES workflow.modelo (id) ON DELETE CASCADE,
    versao   INTEGER NOT NULL,
    snapshot JSONB,
    coduser  INTEGER,
    dtacad   TIMESTAMP NOT NULL DEFAULT NOW(),
    UNIQUE (idmodelo, versao)
);

CREATE TABLE IF NOT EXISTS workflow.etapa (
    id             SERIAL PRIMARY KEY,
    idmodelo       INTEGER NOT NULL REFERENCES workflow.modelo (id) ON DELETE CASCADE,
    ordem          INTEGER NOT NULL DEFAULT 0,
    nome           VARCHAR(150) NOT NULL,
    descricao      TEXT,
    cor            VARCHAR(20),
    sigla          VARCHAR(20),
    finaliza       BOOLEAN NOT NULL DEFAULT FALSE,
    entrega        BOOLEAN NOT NULL DEFAULT FALSE,
    ativo          BOOLEAN NOT NULL DEFAULT TRUE,
    icone          VARCHAR(60) DEFAULT 'Circle',
    tipo           VARCHAR(30) DEFAULT 'normal',
    status_os      VARCHAR(1),
    permite_edicao BOOLEAN NOT NULL DEFAULT TRUE,
    permite_foto   BOOLEAN NOT NULL DEFAULT TRUE
);
CREATE INDEX IF NOT EXISTS etapa_idmodelo_idx ON workflow.etapa (idmodelo, ordem);

CREATE TABLE IF NOT EXISTS workflow.etapa_permissao (
    id              SERIAL PRIMARY KEY,
    idetapa         INTEGER NOT NULL REFERENCES workflow.etapa (id) ON DELETE CASCADE,
    perfil          VARCHAR(60) NOT NULL,
    pode_visualizar BOOLEAN NOT NULL DEFAULT TRUE,
    pode_editar     BOOLEAN NOT NULL DEFAULT FALSE,
    pode_aprovar    BOOLEAN NOT NULL DEFAULT FALSE,
    pode_avancar    BOOLEAN NOT NULL DEFAULT FALSE,
    pode_anexar     BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS etapa_permissao_idetapa_idx ON workflow.etapa_permissao (idetapa);

CREATE TABLE IF NOT EXISTS workflow.checklist (
    id                      SERIAL PRIMARY KEY,
    idetapa                 INTEGER NOT NULL REFERENCES workflow.etapa (id) ON DELETE CASCADE,
    ordem                   INTEGER NOT NULL DEFAULT 0,
    nome                    VARCHAR(200) NOT NULL,
    descricao               TEXT,
    tipo                    VARCHAR(30) NOT NULL DEFAULT 'checkbox',
    obrigatorio             BOOLEAN NOT NULL DEFAULT FALSE,
    config                  JSONB,
    ativo                   BOOLEAN NOT NULL DEFAULT TRUE,
    somente_leitura         BOOLEAN NOT NULL DEFAULT FALSE,
    visivel                 BOOLEAN NOT NULL DEFAULT TRUE,
    editavel                BOOLEAN NOT NULL DEFAULT TRUE,
    permite_multiplas_fotos BOOLEAN NOT NULL DEFAULT FALSE,
    icone                   VARCHAR(60),
    placeholder             VARCHAR(200),
    grupo                   VARCHAR(100),
    largura                 INTEGER,
    altura                  INTEGER,
    coluna                  INTEGER,
    mascara                 VARCHAR(100),
    valor_padrao            TEXT,
    expressao               TEXT,
    ajuda                   TEXT,
    tooltip                 VARCHAR(200),
    cor                     VARCHAR(20),
    classe_css              VARCHAR(100)
);
CREATE INDEX IF NOT EXISTS checklist_idetapa_idx ON workflow.checklist (idetapa, ordem);

CREATE TABLE IF NOT EXISTS workflow.checklist_opcao (
    id     SERIAL PRIMARY KEY,
    iditem INTEGER NOT NULL REFERENCES workflow.checklist (id) ON DELETE CASCADE,
    ordem  INTEGER NOT NULL DEFAULT 0,
    valor  VARCHAR(200),
    label  VARCHAR(200) NOT NULL,
    cor    VARCHAR(20)
);
CREATE INDEX IF NOT EXISTS checklist_opcao_iditem_idx ON workflow.checklist_opcao (iditem, ordem);

CREATE TABLE IF NOT EXISTS workflow.checklist_regra (
    id           SERIAL PRIMARY KEY,
    idchecklist  INTEGER NOT NULL REFERENCES workflow.checklist (id) ON DELETE CASCADE,
    campo_origem INTEGER,
    operador     VARCHAR(20),
    valor        TEXT,
    acao         VARCHAR(40) NOT NULL DEFAULT 'mostrar',
    campo_alvo   INTEGER,
    config       JSONB,
    ativo        BOOLEAN NOT NULL DEFAULT TRUE,
    ordem        INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS checklist_regra_idchecklist_idx ON workflow.checklist_regra (idchecklist);

CREATE TABLE IF NOT EXISTS workflow.componente (
    id        SERIAL PRIMARY KEY,
    codemp    INTEGER NOT NULL DEFAULT 0,
    categoria VARCHAR(60),
    nome      VARCHAR(150) NOT NULL,
    descricao TEXT,
    icone     VARCHAR(60),
    ativo     BOOLEAN NOT NULL DEFAULT TRUE
);

CREATE TABLE IF NOT EXISTS workflow.componente_campo (
    id          SERIAL PRIMARY KEY,
    idcomp      INTEGER NOT NULL REFERENCES workflow.componente (id) ON DELETE CASCADE,
    ordem       INTEGER NOT NULL DEFAULT 0,
    nome        VARCHAR(200) NOT NULL,
    descricao   TEXT,
    tipo        VARCHAR(30),
    obrigatorio BOOLEAN,
    config      JSONB
);
CREATE INDEX IF NOT EXISTS componente_campo_idcomp_idx ON workflow.componente_campo (idcomp, ordem);

CREATE TABLE IF NOT EXISTS workflow.transicao (
    id                  SERIAL PRIMARY KEY,
    idetapa_origem      INTEGER NOT NULL REFERENCES workflow.etapa (id) ON DELETE CASCADE,
    idetapa_destino     INTEGER REFERENCES workflow.etapa (id) ON DELETE CASCADE,
    label               VARCHAR(150),
    cor                 VARCHAR(20),
    icone               VARCHAR(60),
    ordem               INTEGER NOT NULL DEFAULT 0,
    requer_aprovacao    BOOLEAN NOT NULL DEFAULT FALSE,
    perfil_aprovador    VARCHAR(60),
    valida_obrigatorios BOOLEAN NOT NULL DEFAULT TRUE,
    ativo               BOOLEAN NOT NULL DEFAULT TRUE
);
CREATE INDEX IF NOT EXISTS transicao_origem_idx ON workflow.transicao (idetapa_origem);
CREATE INDEX IF NOT EXISTS transicao_destino_idx ON workflow.transicao (idetapa_destino);

CREATE TABLE IF NOT EXISTS workflow.instancia (
    id            SERIAL PRIMARY KEY,
    entidade_tipo VARCHAR(30) NOT NULL,
    entidade_id   INTEGER NOT NULL,
    idmodelo      INTEGER NOT NULL REFERENCES workflow.modelo (id) ON DELETE CASCADE,
    versao_modelo INTEGER NOT NULL DEFAULT 1,
    idetapa_atual INTEGER REFERENCES workflow.etapa (id) ON DELETE SET NULL,
    status        VARCHAR(20) NOT NULL DEFAULT 'ativo',
    coduser       INTEGER,
    dtacriacao    TIMESTAMP NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS instancia_entidade_idx ON workflow.instancia (entidade_tipo, entidade_id);
CREATE INDEX IF NOT EXISTS instancia_idmodelo_idx ON workflow.instancia (idmodelo);

CREATE TABLE IF NOT EXISTS workflow.instancia_estado (
    id              SERIAL PRIMARY KEY,
    idinstancia     INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    idetapa         INTEGER,
    coduser_entrada INTEGER,
    dtaentrada      TIMESTAMP NOT NULL DEFAULT NOW(),
    dtasaida        TIMESTAMP,
    coduser_saida   INTEGER
);
CREATE INDEX IF NOT EXISTS instancia_estado_idinstancia_idx ON workflow.instancia_estado (idinstancia);

CREATE TABLE IF NOT EXISTS workflow.resposta (
    id           SERIAL PRIMARY KEY,
    idinstancia  INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    idchecklist  INTEGER NOT NULL,
    valor_texto  TEXT,
    valor_numero NUMERIC(18,6),
    valor_data   TIMESTAMP,
    valor_bool   BOOLEAN,
    valor_opcao  VARCHAR(200),
    valor_json   JSONB,
    dtaresposta  TIMESTAMP,
    coduser_resp INTEGER,
    UNIQUE (idinstancia, idchecklist)
);

CREATE TABLE IF NOT EXISTS workflow.evento (
    id          SERIAL PRIMARY KEY,
    idinstancia INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    dtaevento   TIMESTAMP NOT NULL DEFAULT NOW(),
    coduser     INTEGER,
    nome_user   VARCHAR(150),
    tipo        VARCHAR(30),
    titulo      VARCHAR(250),
    descricao   TEXT,
    dados       JSONB
);
CREATE INDEX IF NOT EXISTS evento_idinstancia_idx ON workflow.evento (idinstancia, dtaevento);

CREATE TABLE IF NOT EXISTS workflow.aprovacao (
    id              SERIAL PRIMARY KEY,
    idinstancia     INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    idtransicao     INTEGER,
    idetapa         INTEGER,
    status          VARCHAR(20) NOT NULL DEFAULT 'pendente',
    coduser_solic   INTEGER,
    dtasolicitacao  TIMESTAMP NOT NULL DEFAULT NOW(),
    coduser_aprov   INTEGER,
    dtaresposta     TIMESTAMP,
    observacao      TEXT
);

CREATE TABLE IF NOT EXISTS workflow.anexo (
    id          SERIAL PRIMARY KEY,
    idinstancia INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    idetapa     INTEGER,
    nome        VARCHAR(250),
    tipo        VARCHAR(100),
    tamanho     BIGINT,
    caminho     TEXT,
    coduser     INTEGER,
    dtacad      TIMESTAMP NOT NULL DEFAULT NOW()
);

ALTER TABLE servico.os ADD COLUMN IF NOT EXISTS idwf_modelo INTEGER;
