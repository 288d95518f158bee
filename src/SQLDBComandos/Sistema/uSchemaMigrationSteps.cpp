/*
 * Holds the PostgreSQL statements that bring a tenant database forward, grouped in steps numbered
 * 1 to 31. BuildSteps pushes steps 1 to 12 and AddLaterSteps appends the rest in ascending order;
 * MigrationSteps keeps the finished list and FindMigrationStep searches it by number. Nothing here
 * opens a connection or runs SQL. Inside a step the order of statements counts: schema, table,
 * missing columns, then the indexes, functions and triggers that name them. The statements
 * tolerate objects that are already there, so a database holding part of a step can take the whole
 * of it.
 */
#include "SQLDBComandos/Sistema/uSchemaMigrationSteps.h"

namespace velmar {

namespace {

// ---------------------------------------------------------------- step 1

const char* const kSqlEntradaItensCfop =
    "ALTER TABLE IF EXISTS compras.entrada_itens "
    "ADD COLUMN IF NOT EXISTS orig_cfop VARCHAR(4) NOT NULL DEFAULT '', "
    "ADD COLUMN IF NOT EXISTS cfop_entrada VARCHAR(4) NOT NULL DEFAULT ''";

// ---------------------------------------------------------------- step 2

const char* const kSqlCriarDistribuicaoDfe = R"SQL(
CREATE TABLE IF NOT EXISTS nfe.distribuicao_dfe (
  id BIGSERIAL PRIMARY KEY,
  idemp INTEGER,
  cstat INTEGER NOT NULL DEFAULT 0,
  xmotivo VARCHAR(255) NOT NULL DEFAULT '',
  ultnsu VARCHAR(20) NOT NULL DEFAULT '0',
  maxnsu VARCHAR(20) NOT NULL DEFAULT '0',
  criado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))SQL";

// A table from an earlier release may lack any of these.
const char* const kSqlCompletarDistribuicaoDfe = R"SQL(
ALTER TABLE nfe.distribuicao_dfe
  ADD COLUMN IF NOT EXISTS idemp INTEGER,
  ADD COLUMN IF NOT EXISTS criado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  ADD COLUMN IF NOT EXISTS cstat INTEGER NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS xmotivo VARCHAR(255) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS ultnsu VARCHAR(20) NOT NULL DEFAULT '0',
  ADD COLUMN IF NOT EXISTS maxnsu VARCHAR(20) NOT NULL DEFAULT '0')SQL";

// ---------------------------------------------------------------- step 3

// The sequence may lag behind rows imported with explicit ids; it is moved
// past them before the insert takes its next value.
const char* const kSqlCfopEntradaConserto = R"SQL(
DO $mig$
DECLARE
  seq text;
BEGIN
  IF to_regclass('tributacao.cfop') IS NULL THEN
    RETURN;
  END IF;
  seq := pg_get_serial_sequence('tributacao.cfop', 'id');
  IF seq IS NULL AND to_regclass('tributacao.cfop_id_seq') IS NOT NULL THEN
    seq := 'tributacao.cfop_id_seq';
  END IF;
  IF seq IS NOT NULL THEN
    PERFORM setval(seq::regclass, (SELECT COALESCE(MAX(id), 0) + 1 FROM tributacao.cfop), false);
  END IF;
  INSERT INTO tributacao.cfop (codemp, codop, nome)
  SELECT 1, v.codop, v.nome
    FROM (VALUES (1915, '1915 - ENTRADA P/ CONSERTO DENTRO DO ESTADO'),
                 (2915, '2915 - ENTRADA P/ CONSERTO FORA DO ESTADO')) AS v(codop, nome)
   WHERE NOT EXISTS (SELECT 1 FROM tributacao.cfop c WHERE c.codop::text = v.codop::text)
   ORDER BY v.codop;
END
$mig$)SQL";

// ---------------------------------------------------------------- step 4

const char* const kSqlCriarConfigTributaria = R"SQL(
CREATE TABLE IF NOT EXISTS fiscal.config_tributaria_mensal (
  id BIGSERIAL PRIMARY KEY,
  idemp INTEGER NOT NULL,
  competencia DATE NOT NULL,
  aliquota_efetiva_simples NUMERIC(9,4) NOT NULL,
  percentual_iss NUMERIC(9,4) NOT NULL,
  regime_retencao VARCHAR(30) NOT NULL DEFAULT 'NAO_RETER',
  validade_inicial DATE NOT NULL,
  validade_final DATE NOT NULL,
  fonte VARCHAR(255) NOT NULL DEFAULT '',
  observacao TEXT NOT NULL DEFAULT '',
  criado_por INTEGER,
  criado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  atualizado_por INTEGER,
  atualizado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT uq_config_tributaria_competencia UNIQUE (idemp, competencia),
  CONSTRAINT ck_config_tributaria_competencia CHECK (competencia = date_trunc('month', competencia)::date),
  CONSTRAINT ck_config_tributaria_validade CHECK (validade_final >= validade_inicial)
))SQL";

// Past versions of a month's tax settings. The value columns repeat those of
// fiscal.config_tributaria_mensal, but there is no UNIQUE on (idemp, competencia): one month may
// have many rows, told apart by alterado_em. config_id is a plain number without REFERENCES, so a
// row here outlives the settings row it names and the database does not check that number.
// regime_retencao has no default, unlike in the live table, so an insert has to state it. The
// month and validity CHECKs of the live table are not repeated either.
const char* const kSqlCriarConfigTributariaHistorico = R"SQL(
CREATE TABLE IF NOT EXISTS fiscal.config_tributaria_mensal_historico (
  id BIGSERIAL PRIMARY KEY,
  config_id BIGINT NOT NULL,
  idemp INTEGER NOT NULL,
  competencia DATE NOT NULL,
  aliquota_efetiva_simples NUMERIC(9,4) NOT NULL,
  percentual_iss NUMERIC(9,4) NOT NULL,
  regime_retencao VARCHAR(30) NOT NULL,
  validade_inicial DATE NOT NULL,
  validade_final DATE NOT NULL,
  fonte VARCHAR(255) NOT NULL DEFAULT '',
  observacao TEXT NOT NULL DEFAULT '',
  alterado_por INTEGER,
  alterado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))SQL";

// ---------------------------------------------------------------- step 5

const char* const kSqlCriarAgendaEventos = R"SQL(
CREATE TABLE IF NOT EXISTS geral.agenda_eventos (
  cod SERIAL PRIMARY KEY,
  codemp INTEGER NOT NULL,
  titulo VARCHAR(200) NOT NULL,
  tipo VARCHAR(30) NOT NULL DEFAULT 'compromisso',
  status VARCHAR(20) NOT NULL DEFAULT 'agendado',
  inicio TIMESTAMP NOT NULL,
  fim TIMESTAMP NOT NULL,
  dia_inteiro BOOLEAN NOT NULL DEFAULT false,
  prioridade SMALLINT NOT NULL DEFAULT 2,
  responsavel VARCHAR(100),
  responsavel_id INTEGER,
  recurso_tipo VARCHAR(30),
  recurso_id INTEGER,
  recurso_nome VARCHAR(100),
  antecedencia_min INTEGER NOT NULL DEFAULT 0,
  ordem_rota INTEGER,
  cliente VARCHAR(100),
  cliente_id INTEGER,
  local_evt VARCHAR(200),
  observacao TEXT,
  origem VARCHAR(30),
  origem_id INTEGER,
  origem_chave VARCHAR(100),
  integracao_provedor VARCHAR(20),
  integracao_evento_id VARCHAR(200),
  integracao_calendario_id VARCHAR(200),
  integracao_status VARCHAR(20) NOT NULL DEFAULT 'LOCAL',
  integracao_atualizado_em TIMESTAMP,
  sincronizado_em TIMESTAMP,
  dtacad TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  dtalter TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT uq_agenda_origem_chave UNIQUE (codemp, origem_chave)
))SQL";

// ---------------------------------------------------------------- step 6

const char* const kSqlCriarDocumentoFinanceiro = R"SQL(
CREATE TABLE IF NOT EXISTS integracao.documento_financeiro (
  id BIGSERIAL PRIMARY KEY,
  idemp INTEGER NOT NULL,
  usuario_id INTEGER NOT NULL,
  nome TEXT NOT NULL,
  mime TEXT NOT NULL,
  arquivo TEXT NOT NULL,
  hash TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'NOVO',
  extraido JSONB NOT NULL DEFAULT '{}',
  resultado JSONB NOT NULL DEFAULT '{}',
  motivo TEXT NOT NULL DEFAULT '',
  chave_negocio TEXT,
  criado_em TIMESTAMPTZ NOT NULL DEFAULT now(),
  atualizado_em TIMESTAMPTZ NOT NULL DEFAULT now(),
  UNIQUE (idemp, hash),
  UNIQUE (idemp, chave_negocio),
  CHECK (status IN ('NOVO','PENDENTE','PROCESSADO','ERRO','IGNORADO'))
))SQL";

// The trail of what happened to an imported document. doc_processar adds one row when it posts
// ('LANCAMENTO_REVISADO' for a manual call, 'LANCAMENTO_AUTOMATICO' otherwise) and one when it
// sends the document back ('REVISAO_NECESSARIA', with the reason in dados); a repeated call on a
// document already 'PROCESSADO' returns before it adds any. The reference has no ON DELETE, so
// PostgreSQL refuses to delete a document that has events.
const char* const kSqlCriarDocumentoFinanceiroEvento = R"SQL(
CREATE TABLE IF NOT EXISTS integracao.documento_financeiro_evento (
  id BIGSERIAL PRIMARY KEY,
  documento_id BIGINT NOT NULL REFERENCES integracao.documento_financeiro(id),
  usuario_id INTEGER NOT NULL,
  acao TEXT NOT NULL,
  dados JSONB NOT NULL DEFAULT '{}',
  criado_em TIMESTAMPTZ NOT NULL DEFAULT now()
))SQL";

// The posting choices kept per company, supplier CNPJ and kind of document; the primary key allows
// one rule for each. doc_processar reads it when the call is not manual and takes idhistp, idcnt
// and idforma out of escolhas. It looks the CNPJ up in upper case and without punctuation,
// '12.345.678/0001-95' as '12345678000195', so a rule has to be stored in that form to be found.
// With no rule, or with escolhas that is no JSON object, the document goes to 'PENDENTE'.
const char* const kSqlCriarDocumentoFinanceiroRegra = R"SQL(
CREATE TABLE IF NOT EXISTS integracao.documento_financeiro_regra (
  idemp INTEGER NOT NULL,
  cnpj TEXT NOT NULL,
  tipo TEXT NOT NULL,
  escolhas JSONB NOT NULL,
  usuario_id INTEGER NOT NULL,
  atualizado_em TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (idemp, cnpj, tipo),
  CHECK (tipo IN ('PAGAR','COMPROVANTE'))
))SQL";

// CNPJ check digits; letters in the first twelve positions count by their
// ASCII code minus 48, so the alphanumeric CNPJ passes the same rule.
const char* const kSqlFuncDocCnpjValido = R"SQL(
CREATE OR REPLACE FUNCTION integracao.doc_cnpj_valido(c text)
RETURNS boolean
LANGUAGE plpgsql IMMUTABLE
AS $fn$
DECLARE
  j integer;
  i integer;
  soma integer;
  peso integer;
  d integer;
BEGIN
  IF c IS NULL OR c !~ '^[0-9A-Z]{12}[0-9]{2}$' OR c ~ '^([0-9])\1{13}$' THEN
    RETURN false;
  END IF;
  FOR j IN 13..14 LOOP
    soma := 0;
    peso := 2;
    FOR i IN REVERSE (j - 1)..1 LOOP
      soma := soma + (ascii(substr(c, i, 1)) - 48) * peso;
      peso := peso + 1;
      IF peso > 9 THEN
        peso := 2;
      END IF;
    END LOOP;
    d := 11 - (soma % 11);
    IF d >= 10 THEN
      d := 0;
    END IF;
    IF d <> ascii(substr(c, j, 1)) - 48 THEN
      RETURN false;
    END IF;
  END LOOP;
  RETURN true;
END
$fn$)SQL";

// The right is read by column name through the row's JSON form, so the name
// never becomes SQL text; a name that is no column reads as no right.
const char* const kSqlFuncDocPermissao = R"SQL(
CREATE OR REPLACE FUNCTION integracao.doc_permissao(u integer, p text, a text)
RETURNS boolean
LANGUAGE plpgsql STABLE
AS $fn$
DECLARE
  v_user usuario."user"%ROWTYPE;
  v_direito jsonb;
  v_pai text;
BEGIN
  SELECT * INTO v_user FROM usuario."user" usr WHERE usr.cod = u;
  IF NOT FOUND OR v_user.status IS NOT TRUE THEN
    RETURN false;
  END IF;
  IF lower(trim(COALESCE(v_user.login, ''))) IN ('admin', 'administrador', 'suporte') THEN
    RETURN true;
  END IF;

  SELECT to_jsonb(f) INTO v_direito
    FROM usuario.funcao f
   WHERE f.cod_user = u AND upper(trim(f.nome_modulo)) = p
   ORDER BY f.cod
   LIMIT 1;
  IF FOUND THEN
    RETURN COALESCE((v_direito ->> a)::boolean, false);
  END IF;

  v_pai := CASE WHEN p LIKE 'FIN_%' THEN 'financeiro'
                WHEN p LIKE 'CMP_%' THEN 'compras'
                ELSE 'config' END;
  SELECT to_jsonb(f) INTO v_direito
    FROM usuario.funcao f
   WHERE f.cod_user = u AND lower(trim(f.nome_modulo)) = v_pai
   ORDER BY f.cod
   LIMIT 1;
  IF FOUND THEN
    RETURN COALESCE((v_direito ->> a)::boolean, false);
  END IF;

  -- An enabled module grants reading, never writing.
  RETURN a = 'consulta' AND COALESCE((to_jsonb(v_user) ->> ('md_' || v_pai))::boolean, false);
END
$fn$)SQL";

// Posts one imported document and answers in JSON. What fails before the inner BEGIN (no right,
// unknown or ignored document) is raised to the caller; what fails inside it is caught, its writes
// undone, and the document set to 'PENDENTE' with the message. The row lock makes a second call
// wait; after a successful posting it gets the stored result and posts nothing. Unless manual, the
// reading needs confidence 0.98 and no alerts, and the payer must be the company. The advisory
// lock lasts until the transaction ends, so calls for one company check for duplicates one after
// another.
const char* const kSqlFuncDocProcessar = R"SQL(
CREATE OR REPLACE FUNCTION integracao.doc_processar(emp integer, usr integer, docid bigint, manual boolean,
                                                    escolhas jsonb, cadastro jsonb)
RETURNS jsonb
LANGUAGE plpgsql
AS $fn$
DECLARE
  v_doc integracao.documento_financeiro%ROWTYPE;
  x jsonb;
  v_tipo text;
  v_cnpj text;
  v_pagador text;
  v_valor numeric;
  v_esc jsonb;
  v_hist integer;
  v_conta integer;
  v_forma integer;
  v_h record;
  v_numero text;
  v_barras text;
  v_emissao date;
  v_venc date;
  v_pagto date;
  v_transacao text;
  v_conta_digitos text;
  v_chave text;
  v_outro bigint;
  v_n integer;
  v_frn integer;
  v_frn_emp integer;
  v_criado boolean := false;
  v_titulo integer;
  v_mov integer;
  v_res jsonb;
  v_motivo text;
BEGIN
  IF NOT integracao.doc_permissao(usr, 'FIN_PAGAR', 'salvar') THEN
    RAISE EXCEPTION 'Sem permissão para lançar contas a pagar';
  END IF;
  SELECT * INTO v_doc FROM integracao.documento_financeiro d WHERE d.id = docid AND d.idemp = emp FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Documento não encontrado nesta empresa';
  END IF;
  IF v_doc.status = 'PROCESSADO' THEN
    RETURN v_doc.resultado;
  END IF;
  IF v_doc.status = 'IGNORADO' THEN
    RAISE EXCEPTION 'Documento ignorado';
  END IF;

  BEGIN
    x := COALESCE(v_doc.extraido, '{}'::jsonb);
    v_tipo := x ->> 'tipo';
    IF v_tipo IS NULL OR v_tipo NOT IN ('PAGAR', 'COMPROVANTE') THEN
      RAISE EXCEPTION 'Documento não identificado como conta a pagar ou comprovante';
    END IF;
    IF COALESCE((x ->> 'quantidade_documentos')::integer, 0) <> 1 THEN
      RAISE EXCEPTION 'Separe cada obrigação ou parcela em um arquivo';
    END IF;
    IF NOT manual AND (COALESCE((x ->> 'confianca')::numeric, 0) < 0.98
                       OR (jsonb_typeof(x -> 'alertas') = 'array' AND jsonb_array_length(x -> 'alertas') > 0)) THEN
      RAISE EXCEPTION 'Confira os campos: a leitura indicou dúvida ou baixa confiança';
    END IF;

    v_cnpj := upper(regexp_replace(COALESCE(x ->> 'fornecedor_cnpj', ''), '[./[:space:]-]', '', 'g'));
    v_pagador := upper(regexp_replace(COALESCE(x ->> 'pagador_cnpj', ''), '[./[:space:]-]', '', 'g'));
    IF NOT integracao.doc_cnpj_valido(v_cnpj) THEN
      RAISE EXCEPTION 'CNPJ do fornecedor ausente ou inválido';
    END IF;
    IF NOT manual AND NOT EXISTS (
        SELECT 1 FROM public.empresa e
         WHERE e.cod = emp
           AND upper(regexp_replace(COALESCE(e.cnpj, ''), '[./[:space:]-]', '', 'g')) = v_pagador) THEN
      RAISE EXCEPTION 'O CPF/CNPJ do pagador não corresponde à empresa ativa';
    END IF;
    IF v_pagador <> '' AND v_pagador = v_cnpj THEN
      RAISE EXCEPTION 'Transferência própria: trate pela movimentação entre contas';
    END IF;

    IF (x ->> 'moeda') IS DISTINCT FROM 'BRL' OR COALESCE(x ->> 'valor', '') !~ '^[0-9]{1,12}\.[0-9]{2}$' THEN
      RAISE EXCEPTION 'Confira moeda e valor (BRL com duas casas decimais)';
    END IF;
    v_valor := (x ->> 'valor')::numeric;
    IF v_valor <= 0 THEN
      RAISE EXCEPTION 'Valor deve ser maior que zero';
    END IF;

    IF manual THEN
      v_esc := escolhas;
    ELSE
      SELECT r.escolhas INTO v_esc
        FROM integracao.documento_financeiro_regra r
       WHERE r.idemp = emp AND r.cnpj = v_cnpj AND r.tipo = v_tipo;
    END IF;
    IF v_esc IS NULL OR jsonb_typeof(v_esc) <> 'object' THEN
      RAISE EXCEPTION 'Defina histórico padrão, conta e forma de pagamento para este fornecedor';
    END IF;
    v_hist := COALESCE((v_esc ->> 'idhistp')::integer, 0);
    v_conta := COALESCE((v_esc ->> 'idcnt')::integer, 0);
    v_forma := COALESCE((v_esc ->> 'idforma')::integer, 0);

    IF NOT EXISTS (SELECT 1 FROM financeiro.tb002 t
                    WHERE t.id = v_conta AND t.idemp = emp AND COALESCE(t.ativo, true)) THEN
      RAISE EXCEPTION 'Conta financeira inválida ou de outra empresa';
    END IF;
    SELECT h.idccusto, h.idsetor, h.idplc_c, h.idplc_d INTO v_h
      FROM contabilidade.histpad h
     WHERE h.cod = v_hist AND h.financeiro IS TRUE AND COALESCE(h.tipo, '') IN ('D', '');
    IF NOT FOUND THEN
      RAISE EXCEPTION 'Histórico padrão financeiro inválido';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM financeiro.tb003 f WHERE f.id = v_forma) THEN
      RAISE EXCEPTION 'Forma de pagamento inválida';
    END IF;

    v_numero := btrim(COALESCE(x ->> 'numero', ''));
    v_barras := btrim(COALESCE(x ->> 'codigo_barras', ''));
    IF v_tipo = 'PAGAR' THEN
      IF (x ->> 'situacao_pagamento') IN ('EFETIVADO', 'CANCELADO') THEN
        RAISE EXCEPTION 'Documento já pago ou cancelado: confira a movimentação antes de criar uma conta aberta';
      END IF;
      IF COALESCE(x ->> 'emissao', '') !~ '^\d{4}-\d{2}-\d{2}$'
         OR COALESCE(x ->> 'vencimento', '') !~ '^\d{4}-\d{2}-\d{2}$' THEN
        RAISE EXCEPTION 'Confira emissão e vencimento';
      END IF;
      v_emissao := (x ->> 'emissao')::date;
      v_venc := (x ->> 'vencimento')::date;
      IF v_venc < v_emissao OR v_emissao > current_date THEN
        RAISE EXCEPTION 'Datas de emissão/vencimento inconsistentes';
      END IF;
      IF v_numero = '' AND v_barras = '' THEN
        RAISE EXCEPTION 'Informe o número do título ou código de barras para impedir duplicidade';
      END IF;
      v_chave := 'PAGAR:' || v_cnpj || ':' || CASE WHEN v_numero <> '' THEN v_numero ELSE v_barras END
                 || ':' || to_char(v_venc, 'YYYY-MM-DD');
    ELSE
      IF NOT integracao.doc_permissao(usr, 'FIN_EXTRATO', 'salvar') THEN
        RAISE EXCEPTION 'Sem permissão para lançar movimentações';
      END IF;
      IF (x ->> 'situacao_pagamento') IS DISTINCT FROM 'EFETIVADO' OR (x ->> 'direcao') IS DISTINCT FROM 'SAIDA' THEN
        RAISE EXCEPTION 'Somente comprovantes de saída efetivada podem gerar movimento; agendamentos não são pagamentos';
      END IF;
      IF COALESCE(x ->> 'pagamento', '') !~ '^\d{4}-\d{2}-\d{2}$' THEN
        RAISE EXCEPTION 'Data de pagamento ausente';
      END IF;
      v_pagto := (x ->> 'pagamento')::date;
      IF v_pagto > current_date THEN
        RAISE EXCEPTION 'Pagamento futuro não pode ser efetivado';
      END IF;
      v_transacao := btrim(COALESCE(x ->> 'transacao', ''));
      IF v_transacao = '' THEN
        RAISE EXCEPTION 'ID bancário da transação não identificado';
      END IF;
      v_chave := 'COMPROVANTE:' || v_transacao;
      IF NOT manual THEN
        SELECT regexp_replace(COALESCE(t.cobag::text, '') || COALESCE(t.cobcnt::text, '')
                              || COALESCE(t.cobcntdig::text, ''), '[^0-9]', '', 'g')
          INTO v_conta_digitos
          FROM financeiro.tb002 t WHERE t.id = v_conta;
        IF length(COALESCE(v_conta_digitos, '')) < 5
           OR v_conta_digitos <> regexp_replace(COALESCE(x ->> 'conta_pagadora', ''), '[^0-9]', '', 'g') THEN
          RAISE EXCEPTION 'Confirme a conta de origem do comprovante';
        END IF;
      END IF;
    END IF;

    -- One posting per company at a time: supplier creation and the
    -- duplicate checks below must see each other's work.
    PERFORM pg_advisory_xact_lock(hashtext('documento-financeiro'), emp);

    SELECT d.id INTO v_outro FROM integracao.documento_financeiro d
     WHERE d.idemp = emp AND d.chave_negocio = v_chave AND d.id <> docid
     LIMIT 1;
    IF FOUND THEN
      RAISE EXCEPTION 'Documento já lançado pela importação %', v_outro;
    END IF;

    SELECT count(*) INTO v_n FROM geral.frndor f
     WHERE upper(regexp_replace(COALESCE(f.cgc, ''), '[./[:space:]-]', '', 'g')) = v_cnpj
       AND (f.codemp = emp OR f.cmpemp IS TRUE);
    IF v_n > 1 THEN
      RAISE EXCEPTION 'Mais de um fornecedor com este CNPJ; unifique o cadastro';
    ELSIF v_n = 1 THEN
      SELECT f.cod, f.codemp INTO v_frn, v_frn_emp FROM geral.frndor f
       WHERE upper(regexp_replace(COALESCE(f.cgc, ''), '[./[:space:]-]', '', 'g')) = v_cnpj
         AND (f.codemp = emp OR f.cmpemp IS TRUE);
      IF v_frn_emp IS DISTINCT FROM emp THEN
        RAISE EXCEPTION 'Fornecedor compartilhado: revise o cadastro na empresa ativa antes de lançar';
      END IF;
    ELSE
      IF NOT integracao.doc_permissao(usr, 'CMP_FORNECEDORES', 'novo') THEN
        RAISE EXCEPTION 'Sem permissão para cadastrar fornecedor';
      END IF;
      IF cadastro IS NULL
         OR upper(regexp_replace(COALESCE(cadastro ->> 'cnpj', ''), '[./[:space:]-]', '', 'g')) <> v_cnpj
         OR btrim(COALESCE(cadastro ->> 'razao_social', '')) = ''
         OR (cadastro ->> 'situacao_cadastral') IS DISTINCT FROM '2' THEN
        RAISE EXCEPTION 'Consulta do CNPJ indisponível ou cadastro não ativo; tente novamente';
      END IF;
      LOCK TABLE geral.frndor IN SHARE ROW EXCLUSIVE MODE;
      SELECT count(*), min(f.cod) INTO v_n, v_frn FROM geral.frndor f
       WHERE upper(regexp_replace(COALESCE(f.cgc, ''), '[./[:space:]-]', '', 'g')) = v_cnpj
         AND f.codemp = emp;
      IF v_n > 1 THEN
        RAISE EXCEPTION 'Cadastro duplicado de fornecedor';
      ELSIF v_n = 0 THEN
        SELECT COALESCE(MAX(f.cod), 0) + 1 INTO v_frn FROM geral.frndor f;
        INSERT INTO geral.frndor (codemp, cod, nome, nomefnt, cgc, stafisjrd, cmpemp, dtacad, dtaultalt, obs,
                                  email, fone, cep, uf, nomemun, endrco, numend, bairro, compend)
        VALUES (emp, v_frn,
                left(cadastro ->> 'razao_social', 60),
                left(COALESCE(NULLIF(cadastro ->> 'nome_fantasia', ''), cadastro ->> 'razao_social'), 60),
                v_cnpj, 'J', false, current_date, current_date,
                'Cadastro automático por documento; fonte BrasilAPI',
                left(cadastro ->> 'email', 100),
                left(cadastro ->> 'ddd_telefone_1', 30),
                left(cadastro ->> 'cep', 12),
                left(cadastro ->> 'uf', 2),
                left(cadastro ->> 'municipio', 100),
                left(cadastro ->> 'logradouro', 100),
                CASE WHEN btrim(COALESCE(cadastro ->> 'numero', '')) ~ '^[0-9]{1,8}$'
                     THEN btrim(cadastro ->> 'numero')::integer END,
                left(cadastro ->> 'bairro', 100),
                left(cadastro ->> 'complemento', 100));
        v_criado := true;
      END IF;
    END IF;

    IF v_tipo = 'PAGAR' THEN
      IF v_numero <> '' AND EXISTS (
          SELECT 1 FROM financeiro.tb004 m
           WHERE m.idemp = emp AND m.tiplnc = 'D' AND m.tipfav = 'F' AND m.idfav = v_frn
             AND COALESCE(m.status, '') NOT IN ('L', 'C') AND m.ndoc = v_numero) THEN
        RAISE EXCEPTION 'Já existe movimentação para este documento; confira o pagamento antes de criar uma conta aberta';
      END IF;
      IF EXISTS (
          SELECT 1 FROM financeiro.tb001 t
           WHERE t.idemp = emp AND t.tiplnc = 'D' AND t.tipfav = 'F' AND t.idfav = v_frn
             AND COALESCE(t.status, '') <> 'L'
             AND ((v_numero <> '' AND t.ndoc = v_numero) OR (t.dtavnc = v_venc AND t.vlr = v_valor))) THEN
        RAISE EXCEPTION 'Já existe título semelhante (fornecedor, número ou vencimento/valor); confira antes de lançar';
      END IF;
      INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idplc_c, idplc_d, idccusto, idsetor, idhistp,
                                    idtipdoc, idcnt, dtacd, dtaemiss, dtavnc, vlr, vlrsld, histcmp, ndoc, obs,
                                    tipfav, idfav, prc, totprc, rat)
      VALUES (emp, usr, 'D', 'A', v_h.idplc_c, v_h.idplc_d, v_h.idccusto, v_h.idsetor, v_hist,
              v_forma, v_conta, current_date, v_emissao, v_venc, v_valor, v_valor,
              left(x ->> 'descricao', 200), left(v_numero, 50), 'Importação documento #' || docid,
              'F', v_frn, 1, 1, 'N')
      RETURNING id INTO v_titulo;
    ELSE
      IF EXISTS (
          SELECT 1 FROM financeiro.tb004 m
           WHERE m.idemp = emp AND m.tiplnc = 'D' AND COALESCE(m.status, '') NOT IN ('C', 'L')
             AND m.idcnt = v_conta AND m.dtalnc = v_pagto AND m.vlr = v_valor
             AND m.tipfav = 'F' AND m.idfav = v_frn) THEN
        RAISE EXCEPTION 'Movimento semelhante já existe; confira a conciliação para evitar duplicidade';
      END IF;
      SELECT count(*) INTO v_n FROM financeiro.tb001 t
       WHERE t.idemp = emp AND t.tiplnc = 'D' AND t.tipfav = 'F' AND t.idfav = v_frn
         AND t.status IN ('A', 'P') AND t.vlrsld = v_valor AND v_numero <> '' AND t.ndoc = v_numero;
      IF v_n > 1 THEN
        RAISE EXCEPTION 'Mais de um título corresponde ao comprovante';
      ELSIF v_n = 0 THEN
        IF EXISTS (
            SELECT 1 FROM financeiro.tb001 t
             WHERE t.idemp = emp AND t.tiplnc = 'D' AND t.tipfav = 'F' AND t.idfav = v_frn
               AND COALESCE(t.status, '') <> 'L'
               AND (t.vlr = v_valor OR (v_numero <> '' AND t.ndoc = v_numero))) THEN
          RAISE EXCEPTION 'Há conta semelhante sem vínculo exato; use a baixa do título para evitar despesa duplicada';
        END IF;
      ELSE
        SELECT t.id INTO v_titulo FROM financeiro.tb001 t
         WHERE t.idemp = emp AND t.tiplnc = 'D' AND t.tipfav = 'F' AND t.idfav = v_frn
           AND t.status IN ('A', 'P') AND t.vlrsld = v_valor AND t.ndoc = v_numero
         FOR UPDATE;
        IF NOT FOUND THEN
          RAISE EXCEPTION 'Título mudou enquanto o documento era processado';
        END IF;
        UPDATE financeiro.tb001 t SET status = 'F', vlrsld = 0, dtabx = v_pagto, iduserbx = usr WHERE t.id = v_titulo;
      END IF;
      INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idplc_c, idplc_d, idccusto, idsetor,
                                    idhistp, idfrmpgto, dtacd, dtalnc, vlr, histcmp, ndoc, obs, tipfav, idfav,
                                    rat, idstb001)
      VALUES (emp, usr, 'D', 'A', v_conta, v_h.idplc_c, v_h.idplc_d, v_h.idccusto, v_h.idsetor,
              v_hist, v_forma, current_date, v_pagto, v_valor, left(x ->> 'descricao', 200), left(v_numero, 50),
              'Comprovante #' || docid || '; transação ' || left(v_transacao, 150) || '; conciliação bancária pendente',
              'F', v_frn, 'N', COALESCE(v_titulo::text, ''))
      RETURNING id INTO v_mov;
    END IF;

    v_res := jsonb_build_object('status', 'PROCESSADO', 'fornecedor_id', v_frn, 'fornecedor_criado', v_criado,
                                'titulo_id', v_titulo, 'movimento_id', v_mov, 'conciliado', false,
                                'escolhas', v_esc);
    UPDATE integracao.documento_financeiro d
       SET status = 'PROCESSADO', resultado = v_res, motivo = '', chave_negocio = v_chave, atualizado_em = now()
     WHERE d.id = docid;
    INSERT INTO integracao.documento_financeiro_evento (documento_id, usuario_id, acao, dados)
    VALUES (docid, usr, CASE WHEN manual THEN 'LANCAMENTO_REVISADO' ELSE 'LANCAMENTO_AUTOMATICO' END, v_res);
    RETURN v_res;
  EXCEPTION WHEN OTHERS THEN
    -- Everything the block wrote is gone; the document waits for a person.
    v_motivo := left(SQLERRM, 1000);
    UPDATE integracao.documento_financeiro d
       SET status = 'PENDENTE', motivo = v_motivo, atualizado_em = now()
     WHERE d.id = docid;
    INSERT INTO integracao.documento_financeiro_evento (documento_id, usuario_id, acao, dados)
    VALUES (docid, usr, 'REVISAO_NECESSARIA', jsonb_build_object('motivo', v_motivo));
    RETURN jsonb_build_object('status', 'PENDENTE', 'motivo', v_motivo);
  END;
END
$fn$)SQL";

// ---------------------------------------------------------------- step 7

const char* const kSqlCriarProdutoFornecedores = R"SQL(
CREATE TABLE IF NOT EXISTS estoque.produto_fornecedores (
  id SERIAL PRIMARY KEY,
  codemp INTEGER NOT NULL,
  codprd INTEGER NOT NULL,
  codfrn INTEGER NOT NULL,
  cod_frn VARCHAR(60) NOT NULL,
  desc_frn VARCHAR(200) NOT NULL DEFAULT '',
  und_frn VARCHAR(10) NOT NULL DEFAULT '',
  fator NUMERIC(14,6) NOT NULL DEFAULT 1,
  ativo BOOLEAN NOT NULL DEFAULT true,
  dtacd TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  dtaalt TIMESTAMP,
  CONSTRAINT uq_produto_fornecedores_frn_cod UNIQUE (codemp, codfrn, cod_frn),
  CONSTRAINT fk_prdfrn_produto FOREIGN KEY (codemp, codprd) REFERENCES estoque.prdto (codemp, cod) ON DELETE CASCADE,
  CONSTRAINT fk_prdfrn_frndor FOREIGN KEY (codfrn) REFERENCES geral.frndor (cod) ON DELETE CASCADE
))SQL";

// Finds the company whose product a supplier code points to and writes it to codemp_produto, over
// whatever the insert or update gave. The row's own company wins when it has the product.
// Otherwise exactly one company must share it (multemp = 'T'): with product 50 only in company 1
// and shared, a row of company 2 gets codemp_produto 1. No sharing company raises the message
// about Multiempresa; two or more raise the ambiguous one, since min() would otherwise pick one
// arbitrarily.
const char* const kSqlFuncResolveEmpresaProduto = R"SQL(
CREATE OR REPLACE FUNCTION estoque.resolve_empresa_produto_fornecedor()
RETURNS trigger
LANGUAGE plpgsql
AS $fn$
DECLARE
  v_qtd integer;
  v_emp integer;
BEGIN
  IF EXISTS (SELECT 1 FROM estoque.prdto p WHERE p.codemp = NEW.codemp AND p.cod = NEW.codprd) THEN
    NEW.codemp_produto := NEW.codemp;
    RETURN NEW;
  END IF;
  SELECT count(DISTINCT p.codemp), min(p.codemp) INTO v_qtd, v_emp
    FROM estoque.prdto p
   WHERE p.cod = NEW.codprd AND p.multemp = 'T';
  IF v_qtd = 0 THEN
    RAISE EXCEPTION 'Produto % nao disponivel na empresa %. Se pertence a outra empresa, habilite Multiempresa (multemp = T) no cadastro do produto.',
      NEW.codprd, NEW.codemp;
  ELSIF v_qtd > 1 THEN
    RAISE EXCEPTION 'Produto % indisponivel ou ambiguo para empresa %', NEW.codprd, NEW.codemp;
  END IF;
  NEW.codemp_produto := v_emp;
  RETURN NEW;
END
$fn$)SQL";

// ---------------------------------------------------------------- step 8

// A start's moment and deadline are instants (a table an older server made
// is brought to this form by step 17).

const char* const kSqlCriarTefTransacao = R"SQL(
CREATE TABLE IF NOT EXISTS financeiro.tef_transacao (
  cod BIGSERIAL PRIMARY KEY,
  codemp INTEGER NOT NULL,
  codctrlcx BIGINT,
  codvnd BIGINT,
  request_id VARCHAR(64) NOT NULL DEFAULT '',
  idempotency_key VARCHAR(120) NOT NULL,
  transaction_id VARCHAR(80),
  terminal_id VARCHAR(50) NOT NULL,
  operacao VARCHAR(20) NOT NULL,
  forma VARCHAR(20),
  valor NUMERIC(18,2) NOT NULL,
  parcelas INTEGER NOT NULL DEFAULT 1,
  status VARCHAR(30) NOT NULL,
  adquirente VARCHAR(50),
  bandeira VARCHAR(30),
  nsu VARCHAR(50),
  autorizacao VARCHAR(50),
  requires_recovery BOOLEAN NOT NULL DEFAULT false,
  dtainicio TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  dtaprazo TIMESTAMPTZ,
  dtaautorizacao TIMESTAMP,
  dtaconfirmacao TIMESTAMP,
  dtacancelamento TIMESTAMP,
  dtadesfazimento TIMESTAMP,
  erro_codigo VARCHAR(50),
  erro_mensagem TEXT,
  retorno_json TEXT
))SQL";

// ---------------------------------------------------------------- step 9

const char* const kSqlCriarTefConfig = R"SQL(
CREATE TABLE IF NOT EXISTS financeiro.tef_config (
  codemp INTEGER PRIMARY KEY,
  provedor VARCHAR(20) NOT NULL DEFAULT 'mock',
  ambiente VARCHAR(20) NOT NULL DEFAULT 'homologacao',
  fenzor_url VARCHAR(255) NOT NULL DEFAULT 'http://127.0.0.1:8002',
  timeout_segundos INTEGER NOT NULL DEFAULT 120,
  pdc TEXT NOT NULL DEFAULT '',
  cnpj VARCHAR(20) NOT NULL DEFAULT '',
  auto_confirmar BOOLEAN NOT NULL DEFAULT false,
  terminal_id VARCHAR(50) NOT NULL DEFAULT 'CX01',
  terminal_descricao VARCHAR(100) NOT NULL DEFAULT 'Caixa 01',
  pinpad_porta VARCHAR(20) NOT NULL DEFAULT 'auto',
  pgweblib_path TEXT NOT NULL DEFAULT '',
  atualizado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))SQL";

// ---------------------------------------------------------------- step 10

const char* const kSqlCriarEfreteConfig = R"SQL(
CREATE TABLE IF NOT EXISTS mdfe.efrete_config (
  idemp INTEGER PRIMARY KEY,
  ambiente VARCHAR(12) NOT NULL DEFAULT 'homologacao' CHECK (ambiente IN ('homologacao', 'producao')),
  url TEXT NOT NULL DEFAULT '',
  usuario TEXT NOT NULL DEFAULT '',
  senha TEXT NOT NULL DEFAULT '',
  hash_integrador TEXT NOT NULL DEFAULT '',
  provider VARCHAR(10) NOT NULL DEFAULT 'acbr' CHECK (provider IN ('antt', 'acbr', 'auto')),
  atualizado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))SQL";

// Gives the provider column to an efrete_config table that existed before this step; the CREATE
// before it leaves such a table untouched. The column is looked up first, so the column and its
// CHECK are added together or not at all. Existing rows take 'acbr', which the CHECK accepts. The
// list of accepted values stands both here and in the CREATE: a new provider has to go into both,
// and into a later step for databases that already have the column.
const char* const kSqlEfreteConfigProvider = R"SQL(
DO $mig$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                  WHERE table_schema = 'mdfe' AND table_name = 'efrete_config' AND column_name = 'provider') THEN
    ALTER TABLE mdfe.efrete_config
      ADD COLUMN provider VARCHAR(10) NOT NULL DEFAULT 'acbr' CHECK (provider IN ('antt', 'acbr', 'auto'));
  END IF;
END
$mig$)SQL";

// One JSON object per company and manifest, '{}' until something is written. The pair (idemp,
// idmdfe) is the whole key, so a second save for the same manifest has to update the row, not
// insert another. idmdfe has no REFERENCES: the table can be created whether or not mdfe.mdfe is
// there, and deleting a manifest leaves its row behind.
const char* const kSqlCriarCiotDados = R"SQL(
CREATE TABLE IF NOT EXISTS mdfe.ciot_dados (
  idemp INTEGER NOT NULL,
  idmdfe INTEGER NOT NULL,
  operacao JSONB NOT NULL DEFAULT '{}',
  atualizado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (idemp, idmdfe)
))SQL";

// The state of a manifest's freight operation, under the same key as mdfe.ciot_dados, so the two
// tables join one to one. A row inserted with only its key starts as 'pendente' with an empty
// ciot. estado has no CHECK, so the database accepts any text of up to 20 characters there.
const char* const kSqlCriarEfreteOperacao = R"SQL(
CREATE TABLE IF NOT EXISTS mdfe.efrete_operacao (
  idemp INTEGER NOT NULL,
  idmdfe INTEGER NOT NULL,
  estado VARCHAR(20) NOT NULL DEFAULT 'pendente',
  ciot VARCHAR(32) NOT NULL DEFAULT '',
  atualizado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (idemp, idmdfe)
))SQL";

// ---------------------------------------------------------------- step 11

const char* const kSqlCriarNotificacao = R"SQL(
CREATE TABLE IF NOT EXISTS suporte.notificacao (
  idemp INTEGER NOT NULL,
  usuario INTEGER NOT NULL,
  id VARCHAR(36) NOT NULL,
  revisao INTEGER NOT NULL,
  payload JSONB NOT NULL,
  atualizado_em TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (idemp, usuario, id)
))SQL";

// Only key columns: that a row exists for the company and user is all the table says. A second
// insert of the same pair breaks the primary key, so a writer that may repeat itself needs ON
// CONFLICT DO NOTHING or a look beforehand.
const char* const kSqlCriarNotificacaoAcesso = R"SQL(
CREATE TABLE IF NOT EXISTS suporte.notificacao_acesso (
  idemp INTEGER NOT NULL,
  usuario INTEGER NOT NULL,
  PRIMARY KEY (idemp, usuario)
))SQL";

// ---------------------------------------------------------------- step 12

const char* const kSqlCriarCobrancaBancaria = R"SQL(
CREATE TABLE IF NOT EXISTS financeiro.cobranca_bancaria (
  id BIGSERIAL PRIMARY KEY,
  idemp INTEGER NOT NULL,
  idtitulo INTEGER NOT NULL,
  idconta INTEGER NOT NULL,
  status VARCHAR(30) NOT NULL DEFAULT 'RASCUNHO',
  ambiente VARCHAR(15) NOT NULL DEFAULT 'HOMOLOGACAO',
  modalidade VARCHAR(20) NOT NULL DEFAULT 'CNAB',
  nosso_numero VARCHAR(30),
  numero_documento VARCHAR(40),
  data_emissao DATE NOT NULL DEFAULT CURRENT_DATE,
  data_vencimento DATE NOT NULL,
  valor NUMERIC(15,2) NOT NULL,
  linha_digitavel VARCHAR(80),
  codigo_barras VARCHAR(80),
  protocolo_externo VARCHAR(100),
  mensagem_erro TEXT,
  gerado_em TIMESTAMP,
  registrado_em TIMESTAMP,
  cancelado_em TIMESTAMP,
  criado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  atualizado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT uq_cobranca_titulo UNIQUE (idemp, idtitulo),
  CONSTRAINT ck_cobranca_valor CHECK (valor > 0)
))SQL";

// A numbered file of charges sent to a bank. numero has no default: the writer chooses it, and the
// UNIQUE constraint on company, account and number makes the second of two writers with the same
// number fail instead of sharing it. Each account counts for itself, so accounts 3 and 4 of one
// company may both have number 1. quantidade and valor_total are stored totals that start at 0; no
// trigger here keeps them in step with the items.
const char* const kSqlCriarCobrancaRemessa = R"SQL(
CREATE TABLE IF NOT EXISTS financeiro.cobranca_remessa (
  id BIGSERIAL PRIMARY KEY,
  idemp INTEGER NOT NULL,
  idconta INTEGER NOT NULL,
  numero INTEGER NOT NULL,
  layout_cnab VARCHAR(10) NOT NULL DEFAULT '240',
  status VARCHAR(30) NOT NULL DEFAULT 'EM_PREPARACAO',
  nome_arquivo VARCHAR(255),
  hash_arquivo VARCHAR(128),
  quantidade INTEGER NOT NULL DEFAULT 0,
  valor_total NUMERIC(15,2) NOT NULL DEFAULT 0,
  mensagem_erro TEXT,
  criado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  gerado_em TIMESTAMP,
  enviado_em TIMESTAMP,
  processado_em TIMESTAMP,
  CONSTRAINT uq_cobranca_remessa_numero UNIQUE (idemp, idconta, numero)
))SQL";

// The charges inside one remittance. Deleting the remittance deletes its items, but the reference
// to the charge has no ON DELETE, so a charge that is in any remittance cannot be deleted. The
// primary key keeps a charge from appearing twice in the same remittance, yet lets it go out again
// in another one.
const char* const kSqlCriarCobrancaRemessaItem = R"SQL(
CREATE TABLE IF NOT EXISTS financeiro.cobranca_remessa_item (
  idremessa BIGINT NOT NULL REFERENCES financeiro.cobranca_remessa(id) ON DELETE CASCADE,
  idcobranca BIGINT NOT NULL REFERENCES financeiro.cobranca_bancaria(id),
  status VARCHAR(30) NOT NULL DEFAULT 'INCLUIDA',
  codigo_ocorrencia VARCHAR(20),
  descricao TEXT,
  PRIMARY KEY (idremessa, idcobranca)
))SQL";

// What was reported about a charge or a remittance. Both references may be NULL, so an occurrence
// that matches neither can still be kept. Deleting a charge takes its occurrences along; deleting
// a remittance only clears idremessa, and the history of the charge stays. This is why the table
// comes after both tables it refers to.
const char* const kSqlCriarCobrancaOcorrencia = R"SQL(
CREATE TABLE IF NOT EXISTS financeiro.cobranca_ocorrencia (
  id BIGSERIAL PRIMARY KEY,
  idemp INTEGER NOT NULL,
  idcobranca BIGINT REFERENCES financeiro.cobranca_bancaria(id) ON DELETE CASCADE,
  idremessa BIGINT REFERENCES financeiro.cobranca_remessa(id) ON DELETE SET NULL,
  tipo VARCHAR(30) NOT NULL,
  codigo VARCHAR(30),
  descricao TEXT,
  payload JSONB,
  ocorrido_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))SQL";

// Columns for what the bank answered, added apart from the CREATE so that a new table and one made
// earlier end up alike. They are nullable without a default: NULL means nothing was stored yet,
// and adding them rewrites no rows.
const char* const kSqlCobrancaBancariaRetorno =
    "ALTER TABLE financeiro.cobranca_bancaria "
    "ADD COLUMN IF NOT EXISTS ini_titulo TEXT, "
    "ADD COLUMN IF NOT EXISTS pdf_base64 TEXT, "
    "ADD COLUMN IF NOT EXISTS situacao_banco VARCHAR(60), "
    "ADD COLUMN IF NOT EXISTS retorno_banco TEXT, "
    "ADD COLUMN IF NOT EXISTS consultado_em TIMESTAMP";

// Prepares the finance accounts for bank charges. The NOT NULL columns carry defaults because the
// table already has rows: each existing account becomes an active 'CAIXA' account with bank slips
// switched off, so nothing changes for it until someone edits it. The doc_processar function of
// step 6 already names t.ativo; PL/pgSQL resolves columns when the statement runs, so the function
// can be created before this column, but not used before it.
const char* const kSqlContaCobranca =
    "ALTER TABLE financeiro.tb002 "
    "ADD COLUMN IF NOT EXISTS tipo_conta VARCHAR(20) NOT NULL DEFAULT 'CAIXA', "
    "ADD COLUMN IF NOT EXISTS ativo BOOLEAN NOT NULL DEFAULT true, "
    "ADD COLUMN IF NOT EXISTS banco_codigo VARCHAR(3), "
    "ADD COLUMN IF NOT EXISTS boleto_habilitado BOOLEAN NOT NULL DEFAULT false, "
    "ADD COLUMN IF NOT EXISTS cobranca_modalidade VARCHAR(20) NOT NULL DEFAULT 'CNAB_MANUAL', "
    "ADD COLUMN IF NOT EXISTS cobranca_ambiente VARCHAR(12) NOT NULL DEFAULT 'HOMOLOGACAO'";

// ---------------------------------------------------------------- step 14

// Party blocks of the CT-e: four parties with the same twelve columns, then
// the issuer with its CNPJ and trade name.
std::string CteParty(const std::string& prefix, bool issuer) {
  // The ten columns that every party has, as suffix and length. The length is kept as text because
  // it is pasted into the SQL, never calculated with. A pair added here adds a column to all five
  // parties, but only in databases where cte.cte is still to be created; the others need an ALTER
  // in a later step.
  static const char* const kCommon[][2] = {
      {"ie", "14"},     {"uf", "2"},      {"cod_municipio", "7"}, {"municipio", "60"}, {"endereco", "60"},
      {"numero", "10"}, {"bairro", "60"}, {"cep", "8"},           {"fone", "15"},      {"email", "60"},
  };
  // Builds one column definition from a suffix and a length. It holds prefix by reference, which
  // is sound because the lambda does not leave this call.
  auto col = [&](const std::string& suffix, const std::string& size) {
    // For "remetente_", "uf" and "2" this gives "remetente_uf VARCHAR(2) NOT NULL DEFAULT '',"
    // with a line break. The comma ends every line, the last one of a block too, so a block cannot
    // close the column list: another column has to follow it.
    return "  " + prefix + suffix + " VARCHAR(" + size + ") NOT NULL DEFAULT '',\n";
  };
  std::string s;
  // Fourteen characters hold either a CPF (11 digits) or a CNPJ (14) without punctuation. Only the
  // name differs for the issuer: emitente_cnpj against, for example, remetente_cpf_cnpj. Queries
  // that build column names from a prefix have to make the same distinction.
  s += issuer ? col("cnpj", "14") : col("cpf_cnpj", "14");
  s += col("razao_social", "60");
  // One column more for the issuer: 1 + 1 + 10 gives twelve columns for the other parties, and
  // thirteen here.
  if (issuer) s += col("nome_fantasia", "60");
  for (const auto& c : kCommon) s += col(c[0], c[1]);
  return s;
}

// Puts the CREATE TABLE of cte.cte together from a fixed head, five party blocks and a fixed tail.
// Of the NOT NULL columns only idemp lacks a default, so a draft can be inserted with the company
// alone and filled in later. IF NOT EXISTS leaves an existing table exactly as it is: a column
// added to this text reaches new databases only, and so later changes to the table are steps of
// their own (19 adds the transmission mark, 25 turns enviar_email into a count).
std::string BuildSqlCriarCte() {
  // The head stops after a comma and a line break, in the middle of the column list; it is no
  // valid statement until the party blocks and the tail follow.
  std::string s = R"SQL(
CREATE TABLE IF NOT EXISTS cte.cte (
  id BIGSERIAL PRIMARY KEY,
  idemp INTEGER NOT NULL,
  modelo VARCHAR(2) NOT NULL DEFAULT '57',
  serie VARCHAR(3) NOT NULL DEFAULT '1',
  numero INTEGER,
  ambiente SMALLINT NOT NULL DEFAULT 2,
  tipo_emissao VARCHAR(2) NOT NULL DEFAULT '1',
  tipo_cte VARCHAR(2) NOT NULL DEFAULT '0',
  finalidade VARCHAR(2) NOT NULL DEFAULT '0',
  tipo_servico SMALLINT NOT NULL DEFAULT 0,
  tomador_servico SMALLINT NOT NULL DEFAULT 0,
  cfop VARCHAR(4) NOT NULL DEFAULT '',
  natureza_carga VARCHAR(60) NOT NULL DEFAULT '',
  data_emissao TIMESTAMP,
  data_saida TIMESTAMP,
  valor_total NUMERIC(18,2) NOT NULL DEFAULT 0,
  valor_receber NUMERIC(18,2) NOT NULL DEFAULT 0,
  informacoes_complementares TEXT NOT NULL DEFAULT '',
  rntrc VARCHAR(8) NOT NULL DEFAULT '',
  obs TEXT NOT NULL DEFAULT '',
  produto_predominante VARCHAR(120) NOT NULL DEFAULT '',
  descricao_produto VARCHAR(120) NOT NULL DEFAULT '',
  quantidade NUMERIC(18,4) NOT NULL DEFAULT 0,
  und_quantidade VARCHAR(6) NOT NULL DEFAULT '',
  retira SMALLINT NOT NULL DEFAULT 0,
  cmun_ini VARCHAR(7) NOT NULL DEFAULT '',
  xmun_ini VARCHAR(60) NOT NULL DEFAULT '',
  uf_ini VARCHAR(2) NOT NULL DEFAULT '',
  cmun_fim VARCHAR(7) NOT NULL DEFAULT '',
  xmun_fim VARCHAR(60) NOT NULL DEFAULT '',
  uf_fim VARCHAR(2) NOT NULL DEFAULT '',
  icms_situacao_tributaria VARCHAR(3) NOT NULL DEFAULT '',
  icms_situacao_tributaria_desc VARCHAR(80) NOT NULL DEFAULT '',
  icms_aliquota NUMERIC(9,4) NOT NULL DEFAULT 0,
  icms_valor NUMERIC(18,2) NOT NULL DEFAULT 0,
  ppis NUMERIC(9,4) NOT NULL DEFAULT 0,
  vpis NUMERIC(18,2) NOT NULL DEFAULT 0,
  cst_pis VARCHAR(2) NOT NULL DEFAULT '',
  cst_pis_descricao VARCHAR(60) NOT NULL DEFAULT '',
  pcofins NUMERIC(9,4) NOT NULL DEFAULT 0,
  vcofins NUMERIC(18,2) NOT NULL DEFAULT 0,
  cst_cofins VARCHAR(2) NOT NULL DEFAULT '',
  cst_cofins_descricao VARCHAR(60) NOT NULL DEFAULT '',
)SQL";
  // Five blocks, 4 x 12 + 13 = 61 columns. The prefixes become the column names, so they are part
  // of the table's contract: a changed prefix here would leave existing databases with the old
  // names and new ones with others.
  s += CteParty("remetente_", false);
  s += CteParty("destinatario_", false);
  s += CteParty("expedidor_", false);
  s += CteParty("recebedor_", false);
  s += CteParty("emitente_", true);
  // The tail starts with a column, not with the closing bracket, because the issuer's block ends
  // in a comma. chave_acesso holds the 44 digits of an access key and is '' until there is one,
  // which is the value the partial index of step 14 leaves out.
  s += R"SQL(  versao VARCHAR(5) NOT NULL DEFAULT '',
  chave_acesso VARCHAR(44) NOT NULL DEFAULT '',
  protocolo_autorizacao VARCHAR(20) NOT NULL DEFAULT '',
  protocolo_cancelamento VARCHAR(20) NOT NULL DEFAULT '',
  recibo VARCHAR(30) NOT NULL DEFAULT '',
  situacao SMALLINT NOT NULL DEFAULT 0,
  status VARCHAR(20) NOT NULL DEFAULT 'A',
  cstat INTEGER NOT NULL DEFAULT 0,
  msnstat VARCHAR(255) NOT NULL DEFAULT '',
  xml_autorizado TEXT,
  xml_cte_original TEXT,
  enviar_email BOOLEAN NOT NULL DEFAULT false,
  dtacad TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  dtalter TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))SQL";
  return s;
}

// Builds the CREATE TABLE of a list that belongs to a CT-e: its own id, the reference to cte.cte,
// then the given columns. Deleting the CT-e deletes its rows in every table made this way. Both
// arguments go into the SQL as they are, unquoted, so they have to be literals of the program. The
// columns must not end in a comma, since the bracket is put straight after them; this is the
// opposite of CteParty.
std::string CteChild(const std::string& table, const std::string& columns) {
  // With "cte_condutor" and kColsCteCondutor the result is CREATE TABLE IF NOT EXISTS
  // cte.cte_condutor with id, id_cte, nome and cpf. The schema prefix is added here, so the table
  // name comes without it. cte.cte has to exist by then, or the reference fails.
  return "CREATE TABLE IF NOT EXISTS cte." + table +
         " (\n  id BIGSERIAL PRIMARY KEY,\n  id_cte BIGINT NOT NULL REFERENCES cte.cte(id) ON DELETE CASCADE,\n" +
         columns + "\n)";
}

// The documents a CT-e carries. chave fits the 44 digits of an access key and stays '' for a
// document that has none; serie and numero are text, so leading zeros survive. Only data_emissao
// may be NULL, because no empty date could stand for a missing one.
const char* const kColsCteDocumento =
    "  tipo VARCHAR(2) NOT NULL DEFAULT '',\n"
    "  chave VARCHAR(44) NOT NULL DEFAULT '',\n"
    "  serie VARCHAR(3) NOT NULL DEFAULT '',\n"
    "  numero VARCHAR(10) NOT NULL DEFAULT '',\n"
    "  data_emissao TIMESTAMP,\n"
    "  valor_total NUMERIC(18,2) NOT NULL DEFAULT 0,\n"
    "  peso_bruto NUMERIC(18,4) NOT NULL DEFAULT 0";

// The vehicles of a CT-e, with the owner's details repeated in each row instead of pointing to a
// register: later changes elsewhere do not alter what the document said. All owner columns default
// to '', so a vehicle without a separate owner leaves them out.
const char* const kColsCteVeiculo =
    "  tipo VARCHAR(2) NOT NULL DEFAULT '01',\n"
    "  placa VARCHAR(8) NOT NULL DEFAULT '',\n"
    "  uf VARCHAR(2) NOT NULL DEFAULT '',\n"
    "  tara NUMERIC(18,2) NOT NULL DEFAULT 0,\n"
    "  capacidade_kg NUMERIC(18,2) NOT NULL DEFAULT 0,\n"
    "  capacidade_m3 NUMERIC(18,2) NOT NULL DEFAULT 0,\n"
    "  proprietario_rntrc VARCHAR(8) NOT NULL DEFAULT '',\n"
    "  proprietario_nome VARCHAR(60) NOT NULL DEFAULT '',\n"
    "  proprietario_cpf_cnpj VARCHAR(14) NOT NULL DEFAULT '',\n"
    "  proprietario_ie VARCHAR(14) NOT NULL DEFAULT '',\n"
    "  proprietario_uf VARCHAR(2) NOT NULL DEFAULT ''";

// The drivers. cpf has room for the 11 digits alone; one written with dots and dash has 14
// characters and PostgreSQL refuses it, so the punctuation has to go before the insert.
const char* const kColsCteCondutor =
    "  nome VARCHAR(60) NOT NULL DEFAULT '',\n"
    "  cpf VARCHAR(11) NOT NULL DEFAULT ''";

// The parts that make up the freight value. A nome of more than 15 characters is an error on
// insert, not a silent cut. Nothing here ties the sum of valor to valor_total of the CT-e.
const char* const kColsCteComponenteValor =
    "  nome VARCHAR(15) NOT NULL DEFAULT '',\n"
    "  valor NUMERIC(18,2) NOT NULL DEFAULT 0";

// The insurance lines as step 14 creates them. The insurer's CNPJ is missing from this list
// because step 25 adds it; new databases pass through both steps and end with the same columns as
// older ones.
const char* const kColsCteSeguro =
    "  responsavel VARCHAR(2) NOT NULL DEFAULT '',\n"
    "  seguradora_nome VARCHAR(30) NOT NULL DEFAULT '',\n"
    "  apolice_numero VARCHAR(20) NOT NULL DEFAULT '',\n"
    "  averba_numero VARCHAR(20) NOT NULL DEFAULT ''";

// ---------------------------------------------------------------- step 15

const char* const kSqlFuncBxEstNfe = R"SQL(
CREATE OR REPLACE FUNCTION estoque.bxestnfe(idnfev integer DEFAULT NULL)
RETURNS character varying
LANGUAGE plpgsql
AS $fn$
DECLARE
  v_nfe record;
  v_item record;
BEGIN
  SELECT n.id, n.idemp INTO v_nfe FROM nfe.nfe n WHERE n.id = idnfev;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'NFe nao localizado';
  END IF;
  -- Items without a registered product have nothing to take out of stock.
  FOR v_item IN
    SELECT i.idprod, i.qtda FROM nfe.nfeprod i WHERE i.idnfe = idnfev AND i.idprod IS NOT NULL
  LOOP
    PERFORM estoque.antrsaidmov(v_nfe.idemp, v_item.idprod, NULL, 1, v_item.qtda, 'S', NULL, NULL,
                                'LANCAMENTO GERADO NA NFe', NULL, NULL, v_nfe.id, NULL);
  END LOOP;
  UPDATE nfe.nfe SET bxestoque = 'S' WHERE id = idnfev;
  RETURN '';
END
$fn$)SQL";

// ---------------------------------------------------------------- step 16

// The database functions whose rules the server shares, at their current
// version: a tenant built by an earlier release keeps the text it was built
// with until a step replaces it. Functions the tenant database brings of its
// own (stock postings, the sales functions) stay as they are.

// Rows inserted without a code (goods receipts, NF-e entry) are numbered
// under the lock "fornecedor.cod" that the supplier register takes too: two
// inserts at once never read the same maximum.
const char* const kSqlFuncFornecedorProximoCod = R"SQL(
CREATE OR REPLACE FUNCTION geral.frndor_proximo_cod() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.cod IS NULL THEN
    PERFORM pg_advisory_xact_lock(hashtext('fornecedor.cod'));
    SELECT COALESCE(MAX(cod), 0) + 1 INTO NEW.cod FROM geral.frndor;
  END IF;
  RETURN NEW;
END
$$)SQL";

// Only where it is missing: the trigger numbers rows that come without a
// code and leaves every other row as it is.
const char* const kSqlGatilhoFornecedorProximoCod = R"SQL(
DO $mig$
BEGIN
  IF to_regclass('geral.frndor') IS NOT NULL AND NOT EXISTS (
       SELECT 1 FROM pg_trigger
        WHERE tgrelid = 'geral.frndor'::regclass AND tgname = 'frndor_proximo_cod') THEN
    CREATE TRIGGER frndor_proximo_cod BEFORE INSERT ON geral.frndor
      FOR EACH ROW EXECUTE FUNCTION geral.frndor_proximo_cod();
  END IF;
END
$mig$)SQL";

// The stored balance skips updates that move no quantity. Only the function
// is replaced: a tenant whose ledger keeps its balance otherwise gets no
// second trigger.
const char* const kSqlFuncSaldoMovimento = R"SQL(
CREATE OR REPLACE FUNCTION estoque.mvprd_atualiza_saldo()
RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP = 'UPDATE'
     AND NEW.codemp IS NOT DISTINCT FROM OLD.codemp AND NEW.codprd IS NOT DISTINCT FROM OLD.codprd
     AND NEW.codlcstq IS NOT DISTINCT FROM OLD.codlcstq AND NEW.qtdent IS NOT DISTINCT FROM OLD.qtdent
     AND NEW.qtdesda IS NOT DISTINCT FROM OLD.qtdesda THEN
    RETURN NULL;
  END IF;
  IF TG_OP IN ('UPDATE', 'DELETE')
     AND OLD.codemp IS NOT NULL AND OLD.codprd IS NOT NULL AND OLD.codlcstq IS NOT NULL THEN
    INSERT INTO estoque.prdtosald AS s (idemp, codprdto, codlocstq, stqatual)
    VALUES (OLD.codemp, OLD.codprd, OLD.codlcstq, COALESCE(OLD.qtdesda, 0) - COALESCE(OLD.qtdent, 0))
    ON CONFLICT (idemp, codprdto, codlocstq)
    DO UPDATE SET stqatual = COALESCE(s.stqatual, 0) + EXCLUDED.stqatual;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE')
     AND NEW.codemp IS NOT NULL AND NEW.codprd IS NOT NULL AND NEW.codlcstq IS NOT NULL THEN
    INSERT INTO estoque.prdtosald AS s (idemp, codprdto, codlocstq, stqatual)
    VALUES (NEW.codemp, NEW.codprd, NEW.codlcstq, COALESCE(NEW.qtdent, 0) - COALESCE(NEW.qtdesda, 0))
    ON CONFLICT (idemp, codprdto, codlocstq)
    DO UPDATE SET stqatual = COALESCE(s.stqatual, 0) + EXCLUDED.stqatual;
  END IF;
  RETURN NULL;
END
$fn$)SQL";

// ---------------------------------------------------------------- step 17

// Card transactions of a table created by an earlier release: the start's
// reference (to find a start whose answer was lost) and its deadline.
const char* const kSqlTefTransacaoColunas =
    "ALTER TABLE financeiro.tef_transacao"
    " ADD COLUMN IF NOT EXISTS referencia TEXT,"
    " ADD COLUMN IF NOT EXISTS dtaprazo TIMESTAMPTZ";

// A start's moment as an instant. Earlier releases stored the local time of
// the session that wrote it, which is the zone the database gives its
// sessions (its own setting for this role or database, else the one each
// session starts with), never a zone the migrating session was moved to.
const char* const kSqlTefInicioComFuso = R"SQL(
DO $mig$
DECLARE
  zona text;
BEGIN
  IF NOT EXISTS (
       SELECT 1 FROM information_schema.columns
        WHERE table_schema = 'financeiro' AND table_name = 'tef_transacao' AND column_name = 'dtainicio'
          AND data_type = 'timestamp without time zone') THEN
    RETURN;
  END IF;
  SELECT split_part(cfg, '=', 2) INTO zona
    FROM pg_db_role_setting s CROSS JOIN LATERAL unnest(s.setconfig) AS cfg
   WHERE s.setdatabase IN (0, (SELECT oid FROM pg_database WHERE datname = current_database()))
     AND s.setrole IN (0, (SELECT oid FROM pg_roles WHERE rolname = session_user))
     AND lower(split_part(cfg, '=', 1)) = 'timezone'
   ORDER BY s.setrole <> 0 DESC, s.setdatabase <> 0 DESC
   LIMIT 1;
  IF zona IS NULL THEN
    SELECT reset_val INTO zona FROM pg_settings WHERE name = 'TimeZone';
  END IF;
  EXECUTE format('ALTER TABLE financeiro.tef_transacao ALTER COLUMN dtainicio TYPE timestamptz'
                 ' USING dtainicio AT TIME ZONE %L', zona);
END
$mig$)SQL";

// A start still open without a deadline gets the longest window any start
// could have had (10 s of connecting and the 600 s cap of the read
// time-out), counted from now: its moment says nothing of when the proxy may
// still charge it.
const char* const kSqlTefPrazoAbertos =
    "UPDATE financeiro.tef_transacao"
    " SET dtaprazo = now() + interval '610 seconds'"
    " WHERE dtaprazo IS NULL"
    " AND (requires_recovery OR status = 'unknown'"
    " OR (transaction_id IS NULL AND status IN ('created', 'started')))";

// ---------------------------------------------------------------- step 18

// One user per login in the spelling sign-in looks it up (LOWER(login)).
// Logins a tenant already holds twice are left as they are and reported: a
// WARNING names them, the index's comment keeps the list, and the index
// leaves every copy but the oldest (lowest code) of each out, so no new user
// can take any of those logins either.
const char* const kSqlLoginUnico = R"SQL(
DO $mig$
DECLARE
  repetidos text;
  fora text;
BEGIN
  IF to_regclass('usuario."user"') IS NULL OR to_regclass('usuario.ux_user_login') IS NOT NULL THEN
    RETURN;
  END IF;
  SELECT string_agg(format('%s (códigos %s)', chave, codigos), '; ' ORDER BY chave),
         string_agg(outros, ',')
    INTO repetidos, fora
    FROM (SELECT chave,
                 string_agg(cod::text, ', ' ORDER BY cod) AS codigos,
                 string_agg(cod::text, ',' ORDER BY cod) FILTER (WHERE cod > primeiro) AS outros
            FROM (SELECT LOWER(login) AS chave, cod, min(cod) OVER (PARTITION BY LOWER(login)) AS primeiro
                    FROM usuario."user"
                   WHERE login IS NOT NULL) u
           GROUP BY chave
          HAVING count(*) > 1) d;
  IF repetidos IS NULL THEN
    CREATE UNIQUE INDEX ux_user_login ON usuario."user" (LOWER(login));
    RETURN;
  END IF;
  RAISE WARNING 'usuario."user": logins repetidos deixados como estão: %', repetidos;
  EXECUTE format('CREATE UNIQUE INDEX ux_user_login ON usuario."user" (LOWER(login)) WHERE cod <> ALL (%L)',
                 '{' || fora || '}');
  EXECUTE format('COMMENT ON INDEX usuario.ux_user_login IS %L',
                 'Logins repetidos antes deste índice, deixados como estão: ' || repetidos);
END
$mig$)SQL";

// ---------------------------------------------------------------- step 19

// The mark a CT-e, an MDF-e or an NFS-e carries while a call has it at the authority:
// since when, and which call holds it. Every change to the document reads it
// under the document's row lock.
const char* const kSqlCteMarcaTransmissao =
    "ALTER TABLE IF EXISTS cte.cte"
    " ADD COLUMN IF NOT EXISTS transmissao_desde TIMESTAMPTZ,"
    " ADD COLUMN IF NOT EXISTS transmissao_dono TEXT";

// The same two columns for the MDF-e. Both are nullable, so a document that no call holds has NULL
// in them, and rows that existed before start out free. Each table has its own statement because
// IF EXISTS is judged per table: a tenant without MDF-e still gets the mark on the others.
const char* const kSqlMdfeMarcaTransmissao =
    "ALTER TABLE IF EXISTS mdfe.mdfe"
    " ADD COLUMN IF NOT EXISTS transmissao_desde TIMESTAMPTZ,"
    " ADD COLUMN IF NOT EXISTS transmissao_dono TEXT";

// The same for the NFS-e. Step 21 adds the text that is written together with this mark.
const char* const kSqlNfseMarcaTransmissao =
    "ALTER TABLE IF EXISTS nfse.nfse"
    " ADD COLUMN IF NOT EXISTS transmissao_desde TIMESTAMPTZ,"
    " ADD COLUMN IF NOT EXISTS transmissao_dono TEXT";

// An NF-e's transmission claim (one row while a call has the document at the
// authority); earlier releases created it at the first transmission.
const char* const kSqlNfeTransmissaoVez =
    "CREATE TABLE IF NOT EXISTS nfe.transmissao_vez ("
    " idemp integer NOT NULL,"
    " idnfe integer NOT NULL,"
    " dono text NOT NULL,"
    " desde timestamptz NOT NULL DEFAULT now(),"
    " PRIMARY KEY (idemp, idnfe))";

// One correction letter per (NF-e, sequence). Sequences an NF-e already holds
// twice are left as they are and reported, as step 18 does for logins: a
// WARNING names them, the index's comment keeps the list, and the index
// leaves every copy but the first (lowest id) out, so no new letter can take
// any of those sequences either.
const char* const kSqlCceSequenciaUnica = R"SQL(
DO $mig$
DECLARE
  repetidas text;
  fora text;
BEGIN
  IF to_regclass('nfe.cce') IS NULL OR to_regclass('nfe.ux_cce_nfe_sequencia') IS NOT NULL THEN
    RETURN;
  END IF;
  SELECT string_agg(format('NF-e %s sequência %s (ids %s)', idnfe, num_evento, ids), '; '
                    ORDER BY idnfe, num_evento),
         string_agg(outros, ',')
    INTO repetidas, fora
    FROM (SELECT idnfe, num_evento,
                 string_agg(id::text, ', ' ORDER BY id) AS ids,
                 string_agg(id::text, ',' ORDER BY id) FILTER (WHERE id > primeiro) AS outros
            FROM (SELECT idnfe, num_evento, id, min(id) OVER (PARTITION BY idnfe, num_evento) AS primeiro
                    FROM nfe.cce
                   WHERE idnfe IS NOT NULL AND num_evento IS NOT NULL) c
           GROUP BY idnfe, num_evento
          HAVING count(*) > 1) d;
  IF repetidas IS NULL THEN
    CREATE UNIQUE INDEX ux_cce_nfe_sequencia ON nfe.cce (idnfe, num_evento);
    RETURN;
  END IF;
  RAISE WARNING 'nfe.cce: sequências de CC-e repetidas deixadas como estão: %', repetidas;
  EXECUTE format('CREATE UNIQUE INDEX ux_cce_nfe_sequencia ON nfe.cce (idnfe, num_evento) WHERE id <> ALL (%L)',
                 '{' || fora || '}');
  EXECUTE format('COMMENT ON INDEX nfe.ux_cce_nfe_sequencia IS %L',
                 'Sequências de CC-e repetidas antes deste índice, deixadas como estão: ' || repetidas);
END
$mig$)SQL";

// Every text sent under a correction letter's sequence whose answer did not
// come back: the authority holds one of them, and only its answer naming the
// text (or a single text sent) settles which.
const char* const kSqlCceCorrecoesEnviadas =
    "ALTER TABLE IF EXISTS nfe.cce"
    " ADD COLUMN IF NOT EXISTS correcoes_enviadas TEXT[]";

// ---------------------------------------------------------------- step 21

// The RPS text an NFS-e's emission sends, written with its transmission mark
// before the call: a send whose outcome is unknown is repeated with exactly
// this text, whatever changed in the month's tax settings or the company since.
const char* const kSqlNfseRpsEnviado =
    "ALTER TABLE IF EXISTS nfse.nfse"
    " ADD COLUMN IF NOT EXISTS rps_enviado TEXT";

// ---------------------------------------------------------------- step 22

// An NF-e's signed XML, the one its transmissions send; earlier releases added
// it at the first signing.
const char* const kSqlNfeXmlAssinado =
    "ALTER TABLE IF EXISTS nfe.nfe"
    " ADD COLUMN IF NOT EXISTS xml_assinado TEXT";

// ---------------------------------------------------------------- step 23

// What the NF-e's XML search and voiding record, and the emission queue's
// duration; earlier releases added them the first time a command needed them.
const char* const kSqlNfeRecuperacao =
    "ALTER TABLE IF EXISTS nfe.nfe"
    " ADD COLUMN IF NOT EXISTS origem_xml TEXT,"
    " ADD COLUMN IF NOT EXISTS dt_recuperacao TIMESTAMPTZ";

// A log of events on NF-e documents. doc_id has no REFERENCES, so entries stay when the document
// is deleted and the insert does not check the number. created_at is an instant with time zone,
// comparable across sessions in different zones. idusuario may be NULL, for an event that no user
// set off.
const char* const kSqlCriarHistoricoDocumento = R"SQL(
CREATE TABLE IF NOT EXISTS nfe.historico_documento (
  id BIGSERIAL PRIMARY KEY,
  doc_id INTEGER NOT NULL,
  idemp INTEGER NOT NULL,
  evento VARCHAR(64) NOT NULL,
  detalhe TEXT,
  idusuario INTEGER,
  origem VARCHAR(32),
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
))SQL";

// The record of voided number ranges. Apart from the id the columns may be NULL, and there is no
// UNIQUE on the range, so several rows may name the same numbers, for instance one per answer.
// Whoever asks whether a range is voided therefore has to look at cstat and not merely at whether
// a row exists. num_ini and num_fin are stored separately, without a CHECK on their order.
const char* const kSqlCriarInutilizacao = R"SQL(
CREATE TABLE IF NOT EXISTS nfe.inutilizacao (
  id SERIAL PRIMARY KEY,
  idemp INTEGER,
  serie INTEGER,
  num_ini INTEGER,
  num_fin INTEGER,
  ano INTEGER,
  motivo TEXT,
  cstat INTEGER,
  xmotivo VARCHAR(255),
  nprot VARCHAR(20),
  dhretorno TIMESTAMP,
  criado_em TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))SQL";

// The time in seconds with two decimals: a numeric 12.345 is stored as 12.35. Rows queued before
// the column existed hold NULL, which means not measured and differs from 0. IF EXISTS lets
// tenants without the queue table pass.
const char* const kSqlFilaDuracao =
    "ALTER TABLE IF EXISTS nfe.documento_fiscal_fila"
    " ADD COLUMN IF NOT EXISTS duracao_s NUMERIC(10,2)";

// ---------------------------------------------------------------- step 24

// NF-e drafts prepared from service orders: the first order on the header,
// every order of the draft in nfe.nfe_os, at most one editable draft per
// first order, and the nature of the operation wide enough for its text.
const char* const kSqlNfeIdos =
    "ALTER TABLE IF EXISTS nfe.nfe"
    " ADD COLUMN IF NOT EXISTS idos INTEGER";

// Links a draft to each of its service orders; the primary key keeps an order from being listed
// twice on one NF-e. The link goes with the NF-e when that is deleted. nfe.nfe(id) has to exist
// and be unique for the reference. idos points to no table here, so orders are not checked, and
// idemp is stored again so that the index of step 24 can find drafts by company and order without
// a join.
const char* const kSqlCriarNfeOs = R"SQL(
CREATE TABLE IF NOT EXISTS nfe.nfe_os (
  idnfe INTEGER NOT NULL REFERENCES nfe.nfe (id) ON DELETE CASCADE,
  idos INTEGER NOT NULL,
  idemp INTEGER NOT NULL,
  PRIMARY KEY (idnfe, idos)
))SQL";

// Drafts of one first order held twice are left as they are and reported, as
// step 19 does for correction letters: the index leaves every copy but the
// first (lowest id) out.
const char* const kSqlNfeOsAtivaUnica = R"SQL(
DO $mig$
DECLARE
  repetidas text;
  fora text;
BEGIN
  IF to_regclass('nfe.uq_nfe_os_ativa') IS NOT NULL THEN
    RETURN;
  END IF;
  SELECT string_agg(format('empresa %s OS %s (ids %s)', idemp, idos, ids), '; ' ORDER BY idemp, idos),
         string_agg(outros, ',')
    INTO repetidas, fora
    FROM (SELECT idemp, idos,
                 string_agg(id::text, ', ' ORDER BY id) AS ids,
                 string_agg(id::text, ',' ORDER BY id) FILTER (WHERE id > primeiro) AS outros
            FROM (SELECT idemp, idos, id, min(id) OVER (PARTITION BY idemp, idos) AS primeiro
                    FROM nfe.nfe
                   WHERE idos IS NOT NULL AND COALESCE(status, 'A') <> 'L'
                     AND COALESCE(situacao, '') IN ('Em Digitação', 'Em Edição')) n
           GROUP BY idemp, idos
          HAVING count(*) > 1) d;
  IF repetidas IS NULL THEN
    CREATE UNIQUE INDEX uq_nfe_os_ativa ON nfe.nfe (idemp, idos)
      WHERE idos IS NOT NULL AND COALESCE(status, 'A') <> 'L'
        AND COALESCE(situacao, '') IN ('Em Digitação', 'Em Edição');
    RETURN;
  END IF;
  RAISE WARNING 'nfe.nfe: rascunhos repetidos da mesma OS deixados como estão: %', repetidas;
  EXECUTE format('CREATE UNIQUE INDEX uq_nfe_os_ativa ON nfe.nfe (idemp, idos)'
                 ' WHERE idos IS NOT NULL AND COALESCE(status, %L) <> %L'
                 ' AND COALESCE(situacao, %L) IN (%L, %L) AND id <> ALL (%L)',
                 'A', 'L', '', 'Em Digitação', 'Em Edição', '{' || fora || '}');
  EXECUTE format('COMMENT ON INDEX nfe.uq_nfe_os_ativa IS %L',
                 'Rascunhos repetidos da mesma OS antes deste índice, deixados como estão: ' || repetidas);
END
$mig$)SQL";

// Widens natop only if it is a VARCHAR shorter than 60: VARCHAR(40) becomes VARCHAR(60), while
// VARCHAR(120) stays, as shrinking it could fail on texts already stored. For a VARCHAR without a
// length character_maximum_length is NULL, the comparison is not true, and the column is left
// alone; so is a TEXT column, by its data_type. A missing table or column finds no row and nothing
// happens.
const char* const kSqlNatopLargo = R"SQL(
DO $mig$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
              WHERE table_schema = 'nfe' AND table_name = 'nfe' AND column_name = 'natop'
                AND data_type = 'character varying' AND character_maximum_length < 60) THEN
    ALTER TABLE nfe.nfe ALTER COLUMN natop TYPE VARCHAR(60);
  END IF;
END
$mig$)SQL";

// ---------------------------------------------------------------- step 25

// The insurer's CNPJ that the CT-e insurance list reads, and the CT-e's
// e-mail count, which step 14 created as a boolean (true counts as one).
const char* const kSqlCteSeguradoraCnpj =
    "ALTER TABLE IF EXISTS cte.cte_seguro"
    " ADD COLUMN IF NOT EXISTS seguradora_cnpj VARCHAR(14) NOT NULL DEFAULT ''";

// The order of the three ALTERs is forced. PostgreSQL does not turn the default false into an
// integer by itself, so the default has to go before the type changes; the new default 0 comes
// last. USING spells out the conversion, true to 1 and false to 0, because there is no automatic
// cast from boolean to integer for a column. The data_type test makes a second run do nothing: by
// then the column is an integer, and its counts must not be touched.
const char* const kSqlCteEnviarEmailContador = R"SQL(
DO $mig$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
              WHERE table_schema = 'cte' AND table_name = 'cte' AND column_name = 'enviar_email'
                AND data_type = 'boolean') THEN
    ALTER TABLE cte.cte ALTER COLUMN enviar_email DROP DEFAULT;
    ALTER TABLE cte.cte ALTER COLUMN enviar_email TYPE INTEGER USING CASE WHEN enviar_email THEN 1 ELSE 0 END;
    ALTER TABLE cte.cte ALTER COLUMN enviar_email SET DEFAULT 0;
  END IF;
END
$mig$)SQL";

// ---------------------------------------------------------------- step 26

// Company columns that company tables of older installations lack.
const char* const kSqlEmpresaColunas =
    "ALTER TABLE public.empresa"
    " ADD COLUMN IF NOT EXISTS serie INTEGER DEFAULT 1,"
    " ADD COLUMN IF NOT EXISTS nfe_serie INTEGER DEFAULT 1,"
    " ADD COLUMN IF NOT EXISTS chavepix VARCHAR(200) DEFAULT '',"
    " ADD COLUMN IF NOT EXISTS dtavld_cert DATE NULL,"
    " ADD COLUMN IF NOT EXISTS cert_base64 TEXT NULL,"
    " ADD COLUMN IF NOT EXISTS tipocert VARCHAR(10) DEFAULT 'A1',"
    " ADD COLUMN IF NOT EXISTS csc VARCHAR(100) DEFAULT '',"
    " ADD COLUMN IF NOT EXISTS idcsc VARCHAR(20) DEFAULT '',"
    " ADD COLUMN IF NOT EXISTS brevano_ai_key TEXT NULL,"
    " ADD COLUMN IF NOT EXISTS brevano_ai_model VARCHAR(160) NULL";

// ---------------------------------------------------------------- step 27

// A company's print settings and its customer portal.
const char* const kSqlCriarCfgImpressora = R"SQL(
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
))SQL";

// One row per company, the company being the key. slug is unique over all companies of the
// database, not within one, and has no default: a row cannot be created without choosing it. ativo
// starts as false, so a new portal stays closed until it is switched on; of the habilitar columns
// only the orders start as true. Several columns have a default but no NOT NULL, so readers have
// to be ready for NULL where one was written explicitly.
const char* const kSqlCriarPortalConfig = R"SQL(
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
))SQL";

// Columns that portal tables of older releases lack.
const char* const kSqlPortalConfigColunas =
    "ALTER TABLE integracao.portal_config"
    " ADD COLUMN IF NOT EXISTS pralix_host varchar(255) NOT NULL DEFAULT '127.0.0.1',"
    " ADD COLUMN IF NOT EXISTS pralix_porta integer DEFAULT 9090,"
    " ADD COLUMN IF NOT EXISTS ambiente varchar(20) DEFAULT 'producao',"
    " ADD COLUMN IF NOT EXISTS habilitar_pedidos boolean DEFAULT true,"
    " ADD COLUMN IF NOT EXISTS habilitar_os boolean DEFAULT false,"
    " ADD COLUMN IF NOT EXISTS habilitar_financeiro boolean DEFAULT false,"
    " ADD COLUMN IF NOT EXISTS habilitar_documentos boolean DEFAULT false";

// The logins of customers in the portal. The two UNIQUE constraints allow one login per customer
// and one use of a name, each within a company: the same usuario may exist in companies 1 and 2,
// so a sign-in has to know the company before it looks up the name. trocar_senha starts as true,
// and ultimo_acesso is NULL until something writes it. codcli has no REFERENCES, so deleting a
// customer does not delete the login.
const char* const kSqlCriarPortalAcesso = R"SQL(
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
))SQL";

// ---------------------------------------------------------------- step 28

// The sales settings' finance text and the plate service the vehicle lookup uses.
const char* const kSqlParametrosColunas =
    "ALTER TABLE IF EXISTS vendas.parametros"
    " ADD COLUMN IF NOT EXISTS cfg_financeiro TEXT DEFAULT NULL,"
    " ADD COLUMN IF NOT EXISTS veiculo_provider VARCHAR(20) DEFAULT 'brasilapi',"
    " ADD COLUMN IF NOT EXISTS veiculo_api_key VARCHAR(100) DEFAULT '',"
    " ADD COLUMN IF NOT EXISTS veiculo_api_email VARCHAR(100) DEFAULT ''";

// Steps 13 and after.
// ---------------------------------------------------------------- step 29

// A voiding's hold on its numbers while it is at the authority, or its
// outcome unknown: an NF-e of the range is not transmitted meanwhile.
const char* const kSqlNfeFaixaEmInutilizacao =
    "CREATE TABLE IF NOT EXISTS nfe.faixa_em_inutilizacao ("
    " idemp integer NOT NULL,"
    " mod text NOT NULL,"
    " serie integer NOT NULL,"
    " num_ini integer NOT NULL,"
    " num_fin integer NOT NULL,"
    " dono text NOT NULL,"
    " desde timestamptz NOT NULL DEFAULT now(),"
    " PRIMARY KEY (idemp, mod, serie, num_ini, num_fin))";

// ---------------------------------------------------------------- step 30

// A voiding's hold names its year, CNPJ and authority (state and
// environment): only the same voiding sent again settles a hold whose
// outcome is unknown. Holds written before (0, "") are taken for any.
const char* const kSqlFaixaPedido =
    "ALTER TABLE nfe.faixa_em_inutilizacao"
    " ADD COLUMN IF NOT EXISTS ano integer NOT NULL DEFAULT 0,"
    " ADD COLUMN IF NOT EXISTS cnpj text NOT NULL DEFAULT '',"
    " ADD COLUMN IF NOT EXISTS destino text NOT NULL DEFAULT ''";

// ---------------------------------------------------------------- step 31

// The text each send of a fiscal document carried, per key, kept before the
// request leaves: a duplicate answer settles the document only to what the
// authority was sent first under the key. "sem_efeito": the request never
// left, or the authority refused it with its code.
const char* const kSqlEnvioGuardado =
    "CREATE TABLE IF NOT EXISTS fiscal.envio_guardado ("
    " id bigserial PRIMARY KEY,"
    " banco text NOT NULL DEFAULT current_database(),"
    " tipo text NOT NULL,"
    " id_documento bigint NOT NULL,"
    " chave text NOT NULL,"
    " texto text NOT NULL,"
    " digest text NOT NULL,"
    " sem_efeito boolean NOT NULL DEFAULT false,"
    " enviado_em timestamptz NOT NULL DEFAULT now())";

// Serves the look-up of all sends of one document under one key. It is deliberately no UNIQUE
// index: a document may be sent several times with the same key, and each send keeps its own row.
// Which was first follows from id or enviado_em, which are not in the index, so the query has to
// sort by them.
const char* const kSqlEnvioGuardadoIndice =
    "CREATE INDEX IF NOT EXISTS envio_guardado_documento"
    " ON fiscal.envio_guardado (tipo, id_documento, chave)";

// Where an NFS-e says what its last answer left it in (its content to be
// checked against what the municipality holds).
const char* const kSqlNfseMotivo = "ALTER TABLE nfse.nfse ADD COLUMN IF NOT EXISTS motivo text";

// Appends steps 13 to 31 to the list it is given; it neither clears nor sorts it, so the caller
// must have put in the earlier ones. A new step goes at the end with the next number. Text changed
// in an existing step does not by itself alter databases that already took that step, which is why
// corrections to a table appear here as further steps. Steps from 23 on repeat CREATE SCHEMA IF
// NOT EXISTS where they create a table and cannot count on the schema being there.
void AddLaterSteps(std::vector<TMigrationStep>& s) {
  // Step 13. Every company that already exists gets true in both columns, since the default fills
  // existing rows. The last two literals are joined by the compiler into one string, so the step
  // has two statements, not three. public.empresa has to exist: the ALTERs have no IF EXISTS on
  // the table.
  s.push_back({13,
               "brevano_ativacao_proativa",
               {"ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS brevano_ai_ativo BOOLEAN NOT NULL DEFAULT true",
                "ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS brevano_ai_proativo BOOLEAN NOT NULL DEFAULT "
                "true"}});
  // Step 14. The schema comes first, then cte.cte, then the tables that refer to it. Each child
  // table is followed by an index on id_cte, because PostgreSQL does not index the referring side
  // of a foreign key by itself; without it, listing the children or deleting a CT-e would scan the
  // whole table. idx_cte_chave skips rows whose key is still '', so drafts take no room in it.
  // NULLS LAST puts drafts without an issue date after the dated ones; a query has to use the same
  // ordering to profit from the index.
  s.push_back({14,
               "cte_schema",
               {"CREATE SCHEMA IF NOT EXISTS cte", BuildSqlCriarCte(),
                "CREATE INDEX IF NOT EXISTS idx_cte_idemp_emissao ON cte.cte (idemp, data_emissao DESC NULLS LAST)",
                "CREATE INDEX IF NOT EXISTS idx_cte_chave ON cte.cte (chave_acesso) WHERE chave_acesso <> ''",
                CteChild("cte_documento", kColsCteDocumento),
                "CREATE INDEX IF NOT EXISTS idx_cte_documento_id_cte ON cte.cte_documento (id_cte)",
                CteChild("cte_veiculo", kColsCteVeiculo),
                "CREATE INDEX IF NOT EXISTS idx_cte_veiculo_id_cte ON cte.cte_veiculo (id_cte)",
                CteChild("cte_condutor", kColsCteCondutor),
                "CREATE INDEX IF NOT EXISTS idx_cte_condutor_id_cte ON cte.cte_condutor (id_cte)",
                CteChild("cte_componente_valor", kColsCteComponenteValor),
                "CREATE INDEX IF NOT EXISTS idx_cte_componente_id_cte ON cte.cte_componente_valor (id_cte)",
                CteChild("cte_seguro", kColsCteSeguro),
                "CREATE INDEX IF NOT EXISTS idx_cte_seguro_id_cte ON cte.cte_seguro (id_cte)"}});
  // Step 15. The two statements belong together: once idprod may be NULL an item can lack a
  // registered product, and the new bxestnfe passes over those items. With the column changed
  // alone, an older function body could meet a NULL product when it posts stock. DROP NOT NULL on
  // a column that is already nullable does nothing.
  s.push_back(
      {15, "nfeprod_idprod_nullable", {"ALTER TABLE nfe.nfeprod ALTER COLUMN idprod DROP NOT NULL", kSqlFuncBxEstNfe}});
  // Step 16. The schemas are made first because CREATE FUNCTION fails without them. The numbering
  // function has to come before its trigger, which names it in EXECUTE FUNCTION; the trigger block
  // in turn checks that geral.frndor exists, so a tenant without that table still gets the
  // functions. The balance function is only replaced, with the same name and signature, so an
  // existing trigger on it calls the new body at once.
  s.push_back({16,
               "funcoes_numeracao_saldo",
               {"CREATE SCHEMA IF NOT EXISTS geral", "CREATE SCHEMA IF NOT EXISTS estoque",
                kSqlFuncFornecedorProximoCod, kSqlGatilhoFornecedorProximoCod, kSqlFuncSaldoMovimento}});
  // Step 17. The columns go first since the last statement fills dtaprazo, which a table from an
  // earlier release may lack. A table created by step 8 already has dtainicio with a time zone and
  // dtaprazo, so for it the conversion returns at once and only referencia is new. Repeating the
  // step changes no deadline already set, because the UPDATE takes only rows where dtaprazo IS
  // NULL.
  s.push_back({17, "tef_transacao_prazo", {kSqlTefTransacaoColunas, kSqlTefInicioComFuso, kSqlTefPrazoAbertos}});
  // Step 18. One block does it all, because whether the index is full or partial is known only
  // after the duplicates are counted. Example: codes 4 and 9 both hold "ana" in some spelling; 9
  // goes into the excluded list, 4 stays in the index, and a new "ANA" collides with 4. Once the
  // index exists the step returns at once, so duplicates resolved later do not bring their rows
  // into it: that needs the index dropped and built anew.
  s.push_back({18, "usuario_login_unico", {kSqlLoginUnico}});
  // Step 19. The three marks use IF EXISTS, each for its own table. The schema nfe is created
  // because transmissao_vez is a new table and would fail without it, while the correction letter
  // block returns by itself when nfe.cce is missing. The NF-e keeps its claim in a table and not
  // in columns: the primary key (idemp, idnfe) lets only one call insert the claim, and releasing
  // it means deleting the row.
  s.push_back({19,
               "documentos_em_transmissao",
               {kSqlCteMarcaTransmissao, kSqlMdfeMarcaTransmissao, kSqlNfseMarcaTransmissao,
                "CREATE SCHEMA IF NOT EXISTS nfe", kSqlNfeTransmissaoVez, kSqlCceSequenciaUnica}});
  // Step 20. An array and not a single text, because several texts may have been sent under one
  // sequence before an answer comes. The column is NULL for letters that have none recorded, so
  // readers have to treat NULL like an empty list.
  s.push_back({20, "cce_correcoes_enviadas", {kSqlCceCorrecoesEnviadas}});
  // Step 21. NULL in rps_enviado means no text was recorded for the NFS-e, which is the case for
  // all rows older than this step.
  s.push_back({21, "nfse_rps_enviado", {kSqlNfseRpsEnviado}});
  // Step 22. On databases where an earlier release already added the column, IF NOT EXISTS keeps
  // it with its contents; NULL stands for an NF-e not signed yet.
  s.push_back({22, "nfe_xml_assinado", {kSqlNfeXmlAssinado}});
  // Step 23. The two new tables refer to no other table, so they can be created even where nfe.nfe
  // is missing, and both ALTERs pass over a missing table. The order among the four statements
  // after the schema is therefore free.
  s.push_back({23,
               "nfe_recuperacao_inutilizacao",
               {"CREATE SCHEMA IF NOT EXISTS nfe", kSqlNfeRecuperacao, kSqlCriarHistoricoDocumento,
                kSqlCriarInutilizacao, kSqlFilaDuracao}});
  // Step 24. idos has to be on nfe.nfe before the unique index names it, and nfe_os before its own
  // index. The unique index covers only NF-e still being typed or edited and not marked 'L': an
  // order whose draft has moved on to another situation can get a new draft, because the old row
  // leaves the index when situacao changes. Its condition is written twice in the block, for the
  // plain and the partial form, and both have to say the same.
  s.push_back({24,
               "nfe_os",
               {"CREATE SCHEMA IF NOT EXISTS nfe", kSqlNfeIdos, kSqlCriarNfeOs,
                "CREATE INDEX IF NOT EXISTS ix_nfe_os_origem ON nfe.nfe_os (idemp, idos)", kSqlNfeOsAtivaUnica,
                kSqlNatopLargo}});
  // Step 25. The two statements are independent. After it enviar_email is an integer, so code that
  // reads or writes it as a boolean works only on a database that has not taken this step.
  s.push_back({25, "cte_seguradora_email", {kSqlCteSeguradoraCnpj, kSqlCteEnviarEmailContador}});
  // Step 26. One ALTER adds all missing columns under a single table lock, and each IF NOT EXISTS
  // is judged alone: a table that has some of them gets the rest. Columns already there keep their
  // type and default, even where these differ from the ones given here. Companies that gain serie
  // or nfe_serie start with 1.
  s.push_back({26, "empresa_colunas", {kSqlEmpresaColunas}});
  // Step 27. The ALTER after the portal's CREATE is for tables that existed before; on a table
  // just created it finds every column and does nothing. A portal column added in the future has
  // to go into a new step, and one of NOT NULL without a default would fail on a table that has
  // rows. The print settings live in public, which is there without a CREATE SCHEMA.
  s.push_back({27,
               "impressora_portal",
               {kSqlCriarCfgImpressora, "CREATE SCHEMA IF NOT EXISTS integracao", kSqlCriarPortalConfig,
                kSqlPortalConfigColunas, kSqlCriarPortalAcesso}});
  // Step 28. Existing rows take the defaults, so the provider is filled in and the key and e-mail
  // are empty until someone sets them. cfg_financeiro stays NULL, which tells a setting never
  // saved from one saved as empty text.
  s.push_back({28, "parametros_colunas", {kSqlParametrosColunas}});
  // Step 29. The primary key is the exact range, so of two calls that try to hold the same numbers
  // only one can insert its row; the other gets a key violation and knows the range is taken. dono
  // tells the holder from the others when the row is to be released.
  s.push_back({29, "nfe_faixa_em_inutilizacao", {"CREATE SCHEMA IF NOT EXISTS nfe", kSqlNfeFaixaEmInutilizacao}});
  // Step 30. No IF EXISTS on the table, as step 29 has just made it. The new columns stay out of
  // the primary key: a range of a model and series still has one hold at a time, whatever year it
  // names. The defaults 0 and '' are what marks a hold written before this step, so no new hold
  // should store them as real values.
  s.push_back({30, "faixa_pedido", {kSqlFaixaPedido}});
  // Step 31. The table has to be there before its index. banco takes current_database() at the
  // moment of each insert, so rows in a database later copied under another name still tell where
  // they were written. The last statement serves the NFS-e and needs nfse.nfse to exist; it is
  // independent of the three before it.
  s.push_back({31,
               "fiscal_envio_guardado",
               {"CREATE SCHEMA IF NOT EXISTS fiscal", kSqlEnvioGuardado, kSqlEnvioGuardadoIndice, kSqlNfseMotivo}});
}

// Builds the whole list by value, steps 1 to 12 here and the others through AddLaterSteps. The
// version is written out in each entry and is not the position in the vector, so a step must never
// be renumbered, and two steps must not share a number: a search by version would find only the
// first.
std::vector<TMigrationStep> BuildSteps() {
  std::vector<TMigrationStep> s;
  // Step 1. A single ALTER adds both CFOP columns, so a table gets both or neither. Entry items
  // that exist already receive '', and a tenant without compras.entrada_itens passes without an
  // error.
  s.push_back({1, "entrada_compra_cfop", {kSqlEntradaItensCfop}});
  // Step 2. The ALTER between the CREATE and the index matters for tables from earlier releases:
  // the index names idemp and criado_em, either of which such a table may lack. Rows that gain
  // criado_em here all carry the moment of the migration, so their order among each other is not
  // known from it. The DESC in the index suits the question for a company's latest query.
  s.push_back({2,
               "nfe_distribuicao_dfe",
               {"CREATE SCHEMA IF NOT EXISTS nfe", kSqlCriarDistribuicaoDfe, kSqlCompletarDistribuicaoDfe,
                "CREATE INDEX IF NOT EXISTS idx_dist_dfe_empresa ON nfe.distribuicao_dfe (idemp, criado_em DESC)"}});
  // Step 3. With a highest id of 540 the sequence is set to 541, and the false in setval means the
  // next value is 541 itself, not 542; on an empty table COALESCE gives 0 + 1 = 1. Without this a
  // lagging sequence would hand out an id already used and the insert would fail. Codes already
  // present under any company are not inserted, and comparing them as text works whether codop is
  // a number or a string.
  s.push_back({3, "cfop_entrada_conserto", {kSqlCfopEntradaConserto}});
  // Step 4. The CHECK on competencia accepts only the first day of a month, 2024-05-01 but not
  // 2024-05-15; together with the UNIQUE constraint this gives a company one row per month.
  // Without the CHECK two days of one month would count as different months. The first index
  // serves the search for the settings valid on a date, the second the newest change of a month
  // first.
  s.push_back({4,
               "config_tributaria_mensal",
               {"CREATE SCHEMA IF NOT EXISTS fiscal", kSqlCriarConfigTributaria,
                "CREATE INDEX IF NOT EXISTS idx_config_tributaria_vigencia ON fiscal.config_tributaria_mensal "
                "(idemp, validade_inicial, validade_final)",
                kSqlCriarConfigTributariaHistorico,
                "CREATE INDEX IF NOT EXISTS idx_config_tributaria_hist ON fiscal.config_tributaria_mensal_historico "
                "(idemp, competencia, alterado_em DESC)"}});
  // Step 5. The UNIQUE constraint (codemp, origem_chave) keeps an event brought in from another
  // record from being entered twice. PostgreSQL treats NULLs as different from each other, so
  // events without origem_chave are not limited; an empty string in its place would allow only one
  // per company. The index fits the calendar view, a company's events by start. Nothing in the
  // table checks that fim is after inicio.
  s.push_back({5,
               "agenda_eventos",
               {"CREATE SCHEMA IF NOT EXISTS geral", kSqlCriarAgendaEventos,
                "CREATE INDEX IF NOT EXISTS idx_agenda_codemp_inicio ON geral.agenda_eventos (codemp, inicio)"}});
  // Step 6. The tables come before the functions because PL/pgSQL looks up a %ROWTYPE when the
  // function is created: doc_processar needs documento_financeiro and doc_permissao needs
  // usuario."user". Tables used only in queries are looked up when they run. A bill numbered 4512,
  // due 2024-03-10, gets the key PAGAR:12345678000195:4512:2024-03-10; without a number the bar
  // code takes its place. UNIQUE (idemp, chave_negocio) refuses a second document with that key,
  // while documents not posted yet hold NULL and do not collide.
  s.push_back(
      {6,
       "documentos_financeiros",
       {"CREATE SCHEMA IF NOT EXISTS integracao", kSqlCriarDocumentoFinanceiro, kSqlCriarDocumentoFinanceiroEvento,
        kSqlCriarDocumentoFinanceiroRegra, kSqlFuncDocCnpjValido, kSqlFuncDocPermissao, kSqlFuncDocProcessar}});
  // Step 7. The order is what makes it work on a table with rows. codemp_produto is added as
  // nullable, filled from codemp, and only then set NOT NULL, which would fail on a remaining
  // NULL. The trigger fills the column before PostgreSQL checks NOT NULL, so inserts may omit it.
  // The foreign key moves from (codemp, codprd) to (codemp_produto, codprd), since a shared
  // product is registered under another company and the old key would refuse it. Trigger and
  // constraint are dropped first because their creation has no IF NOT EXISTS here.
  s.push_back({7,
               "produto_fornecedor_compartilhado",
               {kSqlCriarProdutoFornecedores,
                "ALTER TABLE estoque.produto_fornecedores ADD COLUMN IF NOT EXISTS codemp_produto INTEGER",
                "UPDATE estoque.produto_fornecedores SET codemp_produto = codemp WHERE codemp_produto IS NULL",
                kSqlFuncResolveEmpresaProduto,
                "DROP TRIGGER IF EXISTS resolve_empresa_produto_fornecedor ON estoque.produto_fornecedores",
                "CREATE TRIGGER resolve_empresa_produto_fornecedor BEFORE INSERT OR UPDATE "
                "ON estoque.produto_fornecedores FOR EACH ROW "
                "EXECUTE FUNCTION estoque.resolve_empresa_produto_fornecedor()",
                "ALTER TABLE estoque.produto_fornecedores ALTER COLUMN codemp_produto SET NOT NULL",
                "ALTER TABLE estoque.produto_fornecedores DROP CONSTRAINT IF EXISTS fk_prdfrn_produto",
                "ALTER TABLE estoque.produto_fornecedores ADD CONSTRAINT fk_prdfrn_produto "
                "FOREIGN KEY (codemp_produto, codprd) REFERENCES estoque.prdto (codemp, cod) ON DELETE CASCADE"}});
  // Step 8. ux_tef_idempotency is the guard against charging twice: a repeated request with the
  // same key cannot insert a second row in the company and has to find the first. transaction_id
  // is not known when a row is inserted at the start, so its unique index takes in only rows that
  // have one; it spans all companies. The third index ends in dtainicio DESC, for a company's
  // latest transactions in a given status.
  s.push_back({8,
               "tef_transacao",
               {"CREATE SCHEMA IF NOT EXISTS financeiro", kSqlCriarTefTransacao,
                "CREATE UNIQUE INDEX IF NOT EXISTS ux_tef_idempotency ON financeiro.tef_transacao "
                "(codemp, idempotency_key)",
                "CREATE UNIQUE INDEX IF NOT EXISTS ux_tef_transaction_id ON financeiro.tef_transacao "
                "(transaction_id) WHERE transaction_id IS NOT NULL",
                "CREATE INDEX IF NOT EXISTS idx_tef_codemp_status ON financeiro.tef_transacao "
                "(codemp, status, dtainicio DESC)"}});
  // Step 9. It relies on step 8 for the schema financeiro. One row per company, and every column
  // but codemp has a default, so an insert of the company alone gives a complete configuration,
  // with the provider 'mock' and the environment 'homologacao': nothing real is charged until
  // someone changes them.
  s.push_back({9, "tef_config", {kSqlCriarTefConfig}});
  // Step 10. kSqlEfreteConfigProvider follows the CREATE and does nothing on a table just made,
  // which already has provider. The other two tables stand alone and could come in any order after
  // the schema.
  s.push_back({10,
               "ciot_provider",
               {"CREATE SCHEMA IF NOT EXISTS mdfe", kSqlCriarEfreteConfig, kSqlEfreteConfigProvider, kSqlCriarCiotDados,
                kSqlCriarEfreteOperacao}});
  // Step 11. The user is part of the key of suporte.notificacao: one notice for two users is two
  // rows with the same id, each with its own revisao. revisao and payload have no defaults, so a
  // notice cannot be stored without them. The index leaves the user out and lists a company's
  // notices by latest change.
  s.push_back(
      {11,
       "central_notificacoes",
       {"CREATE SCHEMA IF NOT EXISTS suporte", kSqlCriarNotificacao,
        "CREATE INDEX IF NOT EXISTS notificacao_empresa_data ON suporte.notificacao (idemp, atualizado_em DESC)",
        kSqlCriarNotificacaoAcesso}});
  // Step 12. The tables follow their references: charge, remittance, the items joining both, then
  // occurrences. kSqlContaCobranca has to come before the last index, which names the ativo column
  // it adds. UNIQUE (idemp, idtitulo) gives a title at most one charge, so a cancelled charge has
  // to be reused or removed before the title can be charged again. The CHECK refuses a charge of
  // zero or less. financeiro.tb002 has to exist already, as no step here creates it.
  s.push_back({12,
               "cobranca_bancaria",
               {"CREATE SCHEMA IF NOT EXISTS financeiro", kSqlCriarCobrancaBancaria,
                "CREATE INDEX IF NOT EXISTS idx_cobranca_status ON financeiro.cobranca_bancaria "
                "(idemp, status, data_vencimento)",
                "CREATE INDEX IF NOT EXISTS idx_cobranca_conta ON financeiro.cobranca_bancaria (idemp, idconta)",
                kSqlCriarCobrancaRemessa, kSqlCriarCobrancaRemessaItem, kSqlCriarCobrancaOcorrencia,
                "CREATE INDEX IF NOT EXISTS idx_cobranca_ocorrencia ON financeiro.cobranca_ocorrencia "
                "(idemp, idcobranca, ocorrido_em DESC)",
                kSqlCobrancaBancariaRetorno, kSqlContaCobranca,
                "CREATE INDEX IF NOT EXISTS idx_tb002_empresa_ativo_nome ON financeiro.tb002 (idemp, ativo, nome)"}});
  // Called only after step 12 is in, which keeps the list in ascending order of version for
  // whoever walks it from front to back.
  AddLaterSteps(s);
  return s;
}

}  // namespace

// Gives the full list, in ascending order of version. The reference stays valid until the process
// ends, so callers may keep it, and pointers to its elements too.
const std::vector<TMigrationStep>& MigrationSteps() {
  // Built once, on the first call; C++ makes other threads that arrive meanwhile wait until it is
  // complete. The vector is const and never grows afterwards, so no lock is needed to read it and
  // its elements do not move. Being local, it also does not depend on the order in which globals
  // of different translation units are initialised.
  static const std::vector<TMigrationStep> steps = BuildSteps();
  return steps;
}

// Finds the step with the given version, or gives nullptr when there is none: 0, a negative number
// or 32, for example. Callers have to test for that. The pointer leads into the list of
// MigrationSteps, which owns the step; it must not be deleted.
const TMigrationStep* FindMigrationStep(int32_t version) {
  // Compares the stored version instead of using version - 1 as an index. That needs no range
  // check and stays right even if a number is left out one day; with some thirty entries the walk
  // costs nothing that matters.
  for (const auto& s : MigrationSteps())
    if (s.Version == version) return &s;
  return nullptr;
}

}  // namespace velmar
