-- A company's print settings (one row per company) and its customer portal:
-- the portal's settings and the customers' sign-ins. Also created by
-- migration step 27 for older tenants.

CREATE TABLE IF NOT EXISTS public.cfg_impressora (
  idemp integer PRIMARY KEY,
  largura_papel varchar(8) NOT NULL DEFAULT '80mm',
  cab1 varchar(120) NOT NULL DEFAULT '',
  cab2 varchar(120) NOT NULL DEFAULT '',
  rodape varchar(250) NOT NULL DEFAULT '',
  auto_cupom boolean NOT NULL DEFAULT false,
  auto_vale boolean NOT NULL DEFAULT false,
  num_vias smallint NOT NULL DEFAULT 1,
  corte_auto boolean NOT NULL DEFAULT true,
  etq_tamanho varchar(20) NOT NULL DEFAULT '50x30',
  etq_larg_mm integer NOT NULL DEFAULT 50,
  etq_alt_mm integer NOT NULL DEFAULT 30,
  etq_campos text NOT NULL DEFAULT '["nome","preco","codbarras"]',
  etq_copias smallint NOT NULL DEFAULT 1,
  danfe_orient smallint NOT NULL DEFAULT 0,
  danfe_logo text NOT NULL DEFAULT '',
  danfe_rodape varchar(250) NOT NULL DEFAULT '',
  danfe_auto boolean NOT NULL DEFAULT false,
  imp_danfe varchar(120) NOT NULL DEFAULT '',
  imp_cupom varchar(120) NOT NULL DEFAULT '',
  imp_boleto varchar(120) NOT NULL DEFAULT '',
  imp_etiqueta varchar(120) NOT NULL DEFAULT '',
  imp_relatorio varchar(120) NOT NULL DEFAULT '',
  updated_at timestamp NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS integracao.portal_config (
  idemp integer PRIMARY KEY,
  ativo boolean DEFAULT false,
  slug varchar(80) NOT NULL CONSTRAINT portal_config_slug_uk UNIQUE,
  nome_exibicao varchar(160) DEFAULT '',
  pralix_host varchar(255) NOT NULL DEFAULT '127.0.0.1',
  pralix_porta integer DEFAULT 9090,
  ambiente varchar(20) DEFAULT 'producao',
  logo_url text,
  cor_principal varchar(20) DEFAULT '#176b4d',
  pedido_minimo numeric(15,2) DEFAULT 0,
  codfun_padrao integer,
  exibir_estoque boolean DEFAULT true,
  exibir_sem_estoque boolean DEFAULT false,
  habilitar_pedidos boolean DEFAULT true,
  habilitar_os boolean DEFAULT false,
  habilitar_financeiro boolean DEFAULT false,
  habilitar_documentos boolean DEFAULT false,
  atualizado_em timestamp DEFAULT now()
);

CREATE TABLE IF NOT EXISTS integracao.portal_acesso (
  id bigserial PRIMARY KEY,
  idemp integer NOT NULL,
  codcli integer NOT NULL,
  usuario varchar(160) NOT NULL,
  senha_hash varchar(32) NOT NULL,
  senha_salt varchar(64) NOT NULL,
  ativo boolean DEFAULT true,
  trocar_senha boolean DEFAULT true,
  ultimo_acesso timestamp,
  criado_em timestamp DEFAULT now(),
  atualizado_em timestamp DEFAULT now(),
  CONSTRAINT portal_acesso_cliente_uk UNIQUE (idemp, codcli),
  CONSTRAINT portal_acesso_usuario_uk UNIQUE (idemp, usuario)
);
