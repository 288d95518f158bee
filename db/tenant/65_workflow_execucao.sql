-- Columns the workflow runtime reads and writes beside the designer's:
-- transition conditions, flags and automatic actions, approval answers,
-- and attachments kept as bytes or by address.

ALTER TABLE workflow.transicao ADD COLUMN IF NOT EXISTS condicao_campo INTEGER;
ALTER TABLE workflow.transicao ADD COLUMN IF NOT EXISTS condicao_operador VARCHAR(30);
ALTER TABLE workflow.transicao ADD COLUMN IF NOT EXISTS condicao_valor TEXT;
ALTER TABLE workflow.transicao ADD COLUMN IF NOT EXISTS exige_checklists_obrig BOOLEAN DEFAULT TRUE;
ALTER TABLE workflow.transicao ADD COLUMN IF NOT EXISTS exige_aprovacao BOOLEAN DEFAULT FALSE;
ALTER TABLE workflow.transicao ADD COLUMN IF NOT EXISTS acao_automatica VARCHAR(100);
ALTER TABLE workflow.transicao ADD COLUMN IF NOT EXISTS acao_config JSONB;

ALTER TABLE workflow.aprovacao ADD COLUMN IF NOT EXISTS perfil_alvo VARCHAR(60);
ALTER TABLE workflow.aprovacao ADD COLUMN IF NOT EXISTS obs TEXT;
ALTER TABLE workflow.aprovacao ADD COLUMN IF NOT EXISTS dtasolicit TIMESTAMP NOT NULL DEFAULT NOW();
CREATE INDEX IF NOT EXISTS aprovacao_idinstancia_idx ON workflow.aprovacao (idinstancia, dtasolicit);

ALTER TABLE workflow.anexo ADD COLUMN IF NOT EXISTS iditem INTEGER;
ALTER TABLE workflow.anexo ADD COLUMN IF NOT EXISTS mime VARCHAR(100);
ALTER TABLE workflow.anexo ADD COLUMN IF NOT EXISTS dados BYTEA;
ALTER TABLE workflow.anexo ADD COLUMN IF NOT EXISTS url TEXT;
ALTER TABLE workflow.anexo ADD COLUMN IF NOT EXISTS meta JSONB;
ALTER TABLE workflow.anexo ADD COLUMN IF NOT EXISTS dtaanexo TIMESTAMP NOT NULL DEFAULT NOW();
ALTER TABLE workflow.anexo ADD COLUMN IF NOT EXISTS legenda TEXT;
CREATE INDEX IF NOT EXISTS anexo_idinstancia_idx ON workflow.anexo (idinstancia, dtaanexo);
