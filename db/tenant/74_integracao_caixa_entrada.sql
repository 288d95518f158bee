-- Integration inbox: a per-company work list fed by producers (the customer
-- portal, fiscal validation, clients) and handled by people. An entry with
-- a reference key is unique per company: publishing the key again updates it.

CREATE TABLE IF NOT EXISTS integracao.caixa_entrada (
  id               serial PRIMARY KEY,
  idemp            integer NOT NULL,
  origem           varchar(60) NOT NULL DEFAULT '',
  tipo             varchar(60) NOT NULL DEFAULT '',
  status           varchar(20) NOT NULL DEFAULT 'NOVO',
  prioridade       integer NOT NULL DEFAULT 2,
  titulo           text NOT NULL,
  resumo           text,
  remetente        text,
  referencia_tipo  varchar(60),
  referencia_id    bigint,
  referencia_chave text,
  payload          jsonb,
  mensagem_erro    text,
  tentativas       integer NOT NULL DEFAULT 0,
  requer_acao      boolean NOT NULL DEFAULT false,
  responsavel_id   integer,
  responsavel_nome text,
  recebido_em      timestamp NOT NULL DEFAULT now(),
  atualizado_em    timestamp NOT NULL DEFAULT now(),
  iniciado_em      timestamp,
  processado_em    timestamp
);

CREATE UNIQUE INDEX IF NOT EXISTS caixa_entrada_referencia_uk
  ON integracao.caixa_entrada (idemp, referencia_chave)
  WHERE referencia_chave IS NOT NULL AND referencia_chave <> '';
CREATE INDEX IF NOT EXISTS caixa_entrada_emp_status_idx
  ON integracao.caixa_entrada (idemp, status);

CREATE TABLE IF NOT EXISTS integracao.caixa_entrada_historico (
  id              serial PRIMARY KEY,
  idemp           integer NOT NULL,
  identrada       integer NOT NULL,
  status_anterior varchar(20) NOT NULL DEFAULT '',
  status_novo     varchar(20) NOT NULL DEFAULT '',
  acao            varchar(30) NOT NULL,
  observacao      text,
  usuario_id      integer,
  usuario_nome    text,
  criado_em       timestamp NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS caixa_entrada_historico_entrada_idx
  ON integracao.caixa_entrada_historico (idemp, identrada);
