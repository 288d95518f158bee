-- Users, their rights and company access, the company columns that sign-in
-- reads, and the audit trail. Other areas add their own columns to the same
-- tables with ADD COLUMN IF NOT EXISTS.

-- Companies: the key and what sign-in and the users' screens read. The rest
-- of the company record is added by the companies area.
CREATE TABLE IF NOT EXISTS public.empresa (
  cod serial PRIMARY KEY
);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS nome varchar(150);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS cnpj varchar(20);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS fantazia varchar(150);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS insc_estadual varchar(20);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS insc_munic varchar(20);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS ender varchar(150);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS numero integer;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS bairro varchar(100);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS cep varchar(10);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS cidade varchar(100);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS uf varchar(2);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS tel varchar(30);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS email varchar(150);
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS site varchar(150);
-- Company group: companies sharing a value above 0 form one group.
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS idcliente integer;
-- The text 'true' marks the production fiscal environment.
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS operacional varchar(10) DEFAULT 'false';
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS status boolean DEFAULT true;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS md_compras boolean DEFAULT false;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS md_estoque boolean DEFAULT false;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS md_financeiro boolean DEFAULT false;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS md_vendas boolean DEFAULT false;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS md_fiscal boolean DEFAULT false;
ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS md_config boolean DEFAULT false;
CREATE INDEX IF NOT EXISTS idx_empresa_idcliente ON public.empresa (idcliente);

-- Users. The password is the unsalted MD5 digest in lower-case hex (older
-- rows may still hold plain text, which sign-in accepts).
CREATE TABLE IF NOT EXISTS usuario."user" (
  cod serial PRIMARY KEY
);
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS login varchar(60);
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS senha varchar(100);
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS nome varchar(150);
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS email varchar(150);
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS status boolean DEFAULT true;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS data date DEFAULT CURRENT_DATE;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS troca_senha boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS cod_resp integer DEFAULT 0;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS modulo_padrao varchar(30);
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_padrao varchar(30);
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_financeiro boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_cartao boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_cobranc_bco boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_compras boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_config boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_contabilidade boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_cheque boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_emprestimo boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_frotas boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_transportadora boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_vendas boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_estoque boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_servico boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_obras boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_rh boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS md_hotel boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS acesso_financeiro boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS acesso_cartao boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS acesso_compras boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS acesso_estoque boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS acesso_vendas boolean DEFAULT false;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS acesso_config boolean DEFAULT false;

-- Fine-grained rights, one row per user and module (module name upper-case).
CREATE TABLE IF NOT EXISTS usuario.funcao (
  cod serial PRIMARY KEY
);
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS cod_user integer;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS nome_modulo varchar(60);
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS novo boolean DEFAULT false;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS salvar boolean DEFAULT false;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS alterar boolean DEFAULT false;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS consulta boolean DEFAULT false;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS deleta boolean DEFAULT false;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS imprimir boolean DEFAULT false;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS cancelar boolean DEFAULT false;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS desfaz boolean DEFAULT false;
ALTER TABLE usuario.funcao ADD COLUMN IF NOT EXISTS dataretroativa boolean DEFAULT false;
CREATE INDEX IF NOT EXISTS idx_funcao_user ON usuario.funcao (cod_user);

-- Which companies a user may enter: true = may enter, false = withdrawn.
-- A new row (the creator's company when a user is created) grants access.
CREATE TABLE IF NOT EXISTS usuario.acesso_empresa (
  cod serial PRIMARY KEY
);
ALTER TABLE usuario.acesso_empresa ADD COLUMN IF NOT EXISTS cod_user integer;
ALTER TABLE usuario.acesso_empresa ADD COLUMN IF NOT EXISTS cod_empresa integer;
ALTER TABLE usuario.acesso_empresa ADD COLUMN IF NOT EXISTS status boolean DEFAULT true;
CREATE UNIQUE INDEX IF NOT EXISTS ux_acesso_empresa_user_empresa ON usuario.acesso_empresa (cod_user, cod_empresa);

-- Personal settings, passed to the client unchanged.
CREATE TABLE IF NOT EXISTS usuario.config (
  coduser integer PRIMARY KEY
);
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS logouf boolean DEFAULT false;
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS logftmp boolean DEFAULT false;
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS vldcnt boolean DEFAULT false;
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS vlddta date;
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS trcsnha boolean DEFAULT false;
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS trcsnhaop integer;
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS trcsnhadta date;
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS trcsnhaprido integer;
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS tmpiacess varchar(8);
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS tmpfacess varchar(8);
ALTER TABLE usuario.config ADD COLUMN IF NOT EXISTS tmphrs boolean DEFAULT false;

-- Audit trail: one event per changing command, one row per changed field.
-- Rows are only ever inserted.
CREATE TABLE IF NOT EXISTS auditoria.evento (
  id bigserial PRIMARY KEY
);
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS idemp integer NOT NULL DEFAULT 0;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS modulo text NOT NULL DEFAULT '';
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS entidade text NOT NULL DEFAULT '';
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS entidade_id bigint;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS entidade_chave text;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS acao varchar(20) NOT NULL DEFAULT '';
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS comando text NOT NULL DEFAULT '';
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS origem text NOT NULL DEFAULT '';
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS usuario_id integer;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS usuario_nome varchar(160);
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS terminal varchar(160);
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS endereco_ip inet;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS sessao_id varchar(120);
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS aprovacao_id bigint;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS resumo varchar(1000) NOT NULL DEFAULT '';
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS dados_anteriores jsonb NOT NULL DEFAULT '{}'::jsonb;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS dados_novos jsonb NOT NULL DEFAULT '{}'::jsonb;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS resultado jsonb NOT NULL DEFAULT '{}'::jsonb;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS sucesso boolean NOT NULL DEFAULT true;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS mensagem_erro text;
ALTER TABLE auditoria.evento ADD COLUMN IF NOT EXISTS criado_em timestamp NOT NULL DEFAULT now();
CREATE INDEX IF NOT EXISTS idx_evento_emp_criado ON auditoria.evento (idemp, criado_em DESC);
CREATE INDEX IF NOT EXISTS idx_evento_emp_entidade ON auditoria.evento (idemp, entidade, entidade_id);

CREATE TABLE IF NOT EXISTS auditoria.campo (
  id bigserial PRIMARY KEY
);
ALTER TABLE auditoria.campo ADD COLUMN IF NOT EXISTS idevento bigint NOT NULL DEFAULT 0;
ALTER TABLE auditoria.campo ADD COLUMN IF NOT EXISTS idemp integer NOT NULL DEFAULT 0;
ALTER TABLE auditoria.campo ADD COLUMN IF NOT EXISTS campo text NOT NULL DEFAULT '';
ALTER TABLE auditoria.campo ADD COLUMN IF NOT EXISTS rotulo text;
ALTER TABLE auditoria.campo ADD COLUMN IF NOT EXISTS valor_anterior text;
ALTER TABLE auditoria.campo ADD COLUMN IF NOT EXISTS valor_novo text;
ALTER TABLE auditoria.campo ADD COLUMN IF NOT EXISTS sensivel boolean NOT NULL DEFAULT false;
CREATE INDEX IF NOT EXISTS idx_campo_evento ON auditoria.campo (idevento, idemp);

CREATE TABLE IF NOT EXISTS auditoria.aprovacao (
  id bigserial PRIMARY KEY
);
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS idemp integer NOT NULL DEFAULT 0;
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS entidade varchar(120) NOT NULL DEFAULT '';
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS entidade_id bigint;
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS tipo varchar(60) NOT NULL DEFAULT '';
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS solicitado_por integer;
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS justificativa text;
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS status varchar(20) NOT NULL DEFAULT 'PENDENTE';
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS solicitado_em timestamp NOT NULL DEFAULT now();
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS decidido_por integer;
ALTER TABLE auditoria.aprovacao ADD COLUMN IF NOT EXISTS decidido_em timestamp;
CREATE INDEX IF NOT EXISTS idx_aprovacao_emp_status ON auditoria.aprovacao (idemp, status, solicitado_em DESC);
