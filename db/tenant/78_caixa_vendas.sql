-- Cash registers, their sessions and the cash statement, the payment rows of
-- sales and service orders, and the sales functions of the tenant database:
-- opening a register, closing a ticket or an order into cash, stock and
-- titles, undoing the closing of tickets, and the totals of a service order.
-- Tables and columns are created only when missing, so the order of the files
-- does not matter; the functions are replaced on every run.

-- Registers and sessions ------------------------------------------------------

CREATE TABLE IF NOT EXISTS vendas.caixa (cod serial PRIMARY KEY);
ALTER TABLE vendas.caixa
  ADD COLUMN IF NOT EXISTS codemp integer,
  ADD COLUMN IF NOT EXISTS nome varchar(100),
  ADD COLUMN IF NOT EXISTS dtacad date,
  ADD COLUMN IF NOT EXISTS dtaultalt date,
  ADD COLUMN IF NOT EXISTS hrsabtr timestamp,
  ADD COLUMN IF NOT EXISTS hrsfecha timestamp,
  ADD COLUMN IF NOT EXISTS staabtrfch boolean DEFAULT false,
  ADD COLUMN IF NOT EXISTS ctrlfnccxvnd boolean DEFAULT false;
CREATE INDEX IF NOT EXISTS caixa_codemp_nome_idx ON vendas.caixa (codemp, nome);

CREATE TABLE IF NOT EXISTS vendas.ctrlcx (cod serial PRIMARY KEY);
ALTER TABLE vendas.ctrlcx
  ADD COLUMN IF NOT EXISTS codemp integer,
  ADD COLUMN IF NOT EXISTS codcx integer,
  ADD COLUMN IF NOT EXISTS status varchar(1) DEFAULT 'A',
  ADD COLUMN IF NOT EXISTS dtabrt timestamp,
  ADD COLUMN IF NOT EXISTS dtafch timestamp,
  ADD COLUMN IF NOT EXISTS rspbrt integer,
  ADD COLUMN IF NOT EXISTS rspfch integer,
  ADD COLUMN IF NOT EXISTS vlrabrt double precision DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrfchm double precision DEFAULT 0;
CREATE INDEX IF NOT EXISTS ctrlcx_codcx_idx ON vendas.ctrlcx (codcx, dtabrt);
CREATE INDEX IF NOT EXISTS ctrlcx_codemp_dtabrt_idx ON vendas.ctrlcx (codemp, dtabrt);

-- Statement lines of a session: sale lines (codvnd set), entries and withdrawals.
CREATE TABLE IF NOT EXISTS vendas.extrcx (cod serial PRIMARY KEY);
ALTER TABLE vendas.extrcx
  ADD COLUMN IF NOT EXISTS codemp integer,
  ADD COLUMN IF NOT EXISTS codctrlcx integer,
  ADD COLUMN IF NOT EXISTS coduser integer,
  ADD COLUMN IF NOT EXISTS codcli integer,
  ADD COLUMN IF NOT EXISTS codvnd integer,
  ADD COLUMN IF NOT EXISTS dtalnc date,
  ADD COLUMN IF NOT EXISTS hrslnc timestamp,
  ADD COLUMN IF NOT EXISTS vlrtot numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrdsc numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS vlrtotliq numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS stadebcrd varchar(1),
  ADD COLUMN IF NOT EXISTS hist text,
  ADD COLUMN IF NOT EXISTS ndoc text;
CREATE INDEX IF NOT EXISTS extrcx_codctrlcx_idx ON vendas.extrcx (codctrlcx);
CREATE INDEX IF NOT EXISTS extrcx_codvnd_idx ON vendas.extrcx (codvnd);

-- Takings of a session per payment method ("C" adds, "D" subtracts).
CREATE TABLE IF NOT EXISTS vendas.extrcaixafrmpgto (cod serial PRIMARY KEY);
ALTER TABLE vendas.extrcaixafrmpgto
  ADD COLUMN IF NOT EXISTS codctrlcx integer,
  ADD COLUMN IF NOT EXISTS codvnd integer,
  ADD COLUMN IF NOT EXISTS codfrmpgto integer,
  ADD COLUMN IF NOT EXISTS vlrtot numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS stadebcrd varchar(1) DEFAULT 'C',
  ADD COLUMN IF NOT EXISTS dtavnc date;
CREATE INDEX IF NOT EXISTS extrcaixafrmpgto_codctrlcx_idx ON vendas.extrcaixafrmpgto (codctrlcx);
CREATE INDEX IF NOT EXISTS extrcaixafrmpgto_codvnd_idx ON vendas.extrcaixafrmpgto (codvnd);

-- Payments of a ticket and instalments of an order. `fechamento` marks the
-- rows the closing of a ticket wrote, which undoing the closing removes; an
-- order's instalments are typed or planned and stay.
CREATE TABLE IF NOT EXISTS vendas.extrcxfrmpgto (cod serial PRIMARY KEY);
ALTER TABLE vendas.extrcxfrmpgto
  ADD COLUMN IF NOT EXISTS codvnd integer,
  ADD COLUMN IF NOT EXISTS codfrmpgto integer,
  ADD COLUMN IF NOT EXISTS vlrtot numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS dtavnc date,
  ADD COLUMN IF NOT EXISTS ndoc text DEFAULT '',
  ADD COLUMN IF NOT EXISTS fechamento boolean DEFAULT false;
CREATE INDEX IF NOT EXISTS extrcxfrmpgto_codvnd_idx ON vendas.extrcxfrmpgto (codvnd);

-- Titles (db/tenant/66 holds their columns): the closing reads them by sale.
CREATE INDEX IF NOT EXISTS tb001_idvnd_idx ON financeiro.tb001 (idvnd);

-- Service orders: totals, closing and the payment forms of the closing.
ALTER TABLE servico.os
  ADD COLUMN IF NOT EXISTS vlrtotbrt numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS dsctotvlr numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS dtafch timestamp;

CREATE TABLE IF NOT EXISTS servico.extrcxfrmpgto (cod serial PRIMARY KEY);
ALTER TABLE servico.extrcxfrmpgto
  ADD COLUMN IF NOT EXISTS codos integer,
  ADD COLUMN IF NOT EXISTS codfrmpgto integer,
  ADD COLUMN IF NOT EXISTS vlrtot numeric(15,2) DEFAULT 0,
  ADD COLUMN IF NOT EXISTS dtavnc date,
  ADD COLUMN IF NOT EXISTS ndoc text,
  ADD COLUMN IF NOT EXISTS codextr integer;
CREATE INDEX IF NOT EXISTS os_extrcxfrmpgto_codos_idx ON servico.extrcxfrmpgto (codos);

-- Opening a register ------------------------------------------------------------

-- The new session's key as text; '0' for an unknown or inactive user or a
-- wrong password (the stored password is the lower-case MD5 digest, or plain
-- text on older rows, compared as sign-in compares it). The register row is
-- locked first, so two openings of one register at once are decided one
-- after the other.
CREATE OR REPLACE FUNCTION vendas.f_abrircaixavendas(
  p_caixa integer, p_emp integer, p_usr integer, p_senha text,
  p_din numeric, p_crd numeric, p_deb numeric, p_quando text)
RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  v_empcx integer;
  v_senha text;
  v_ativo boolean;
  v_cod integer;
BEGIN
  SELECT codemp INTO v_empcx FROM vendas.caixa WHERE cod = p_caixa FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Caixa % não encontrado', p_caixa;
  END IF;
  IF v_empcx IS DISTINCT FROM p_emp THEN
    RAISE EXCEPTION 'Caixa % não pertence à empresa %', p_caixa, p_emp;
  END IF;
  IF EXISTS (SELECT 1 FROM vendas.ctrlcx WHERE codcx = p_caixa AND (status = 'A' OR dtafch IS NULL)) THEN
    RAISE EXCEPTION 'Caixa já esta aberto';
  END IF;

  SELECT lower(btrim(COALESCE(senha, ''), E' \t\r\n')), COALESCE(status, false)
    INTO v_senha, v_ativo
    FROM usuario."user" WHERE cod = p_usr;
  IF NOT FOUND OR NOT v_ativo THEN
    RETURN '0';
  END IF;
  IF v_senha ~ '^[0-9a-f]{32}$' THEN
    IF v_senha <> md5(COALESCE(p_senha, '')) THEN
      RETURN '0';
    END IF;
  ELSIF v_senha = '' OR v_senha <> lower(btrim(COALESCE(p_senha, ''), E' \t\r\n')) THEN
    RETURN '0';
  END IF;

  INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt, rspbrt, vlrabrt, vlrfchm)
  VALUES (p_emp, p_caixa, 'A', p_quando::timestamp, p_usr,
          COALESCE(p_din, 0) + COALESCE(p_crd, 0) + COALESCE(p_deb, 0), 0)
  RETURNING cod INTO v_cod;
  UPDATE vendas.caixa SET staabtrfch = true WHERE cod = p_caixa;
  RETURN v_cod::text;
END;
$$;

-- Closing a ticket or an order ----------------------------------------------------

-- Mode 0 (point of sale): one payment row and one takings row of the ticket's
-- session per amount, an open receivable title for credit card, wallet and
-- boleto, the sale line of the statement and the stock exits. Mode 1 (sales
-- order): one open receivable title per instalment. Returns the new titles'
-- ids joined by ",".
CREATE OR REPLACE FUNCTION vendas.f_fnlvnd(
  p_emp integer, p_usr integer, p_vnd integer, p_caixa integer, p_data date, p_txt text,
  p_desconto numeric, p_din numeric, p_deb numeric, p_crd numeric, p_cart numeric,
  p_bol numeric, p_pix numeric, p_modo integer)
RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  v vendas.vnd%ROWTYPE;
  par record;
  b record;
  itm record;
  v_ids text[] := '{}';
  v_id integer;
  v_total numeric;
BEGIN
  SELECT * INTO v FROM vendas.vnd WHERE cod = p_vnd FOR UPDATE;
  IF NOT FOUND OR v.codemp IS DISTINCT FROM p_emp THEN
    RAISE EXCEPTION 'Venda % não encontrada na empresa %', p_vnd, p_emp;
  END IF;
  IF v.stavnd IS DISTINCT FROM 'A' THEN
    RAISE EXCEPTION 'Venda % não está aberta', p_vnd;
  END IF;

  IF p_modo = 1 THEN
    FOR b IN SELECT codfrmpgto, vlrtot, dtavnc, ndoc,
                    row_number() OVER (ORDER BY dtavnc NULLS LAST, cod) AS prc, count(*) OVER () AS totprc
               FROM vendas.extrcxfrmpgto WHERE codvnd = p_vnd ORDER BY dtavnc NULLS LAST, cod
    LOOP
      INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, tipfav, idfav, idtipdoc, dtaemiss, dtavnc,
                                    vlr, vlrsld, ndoc, prc, totprc, rat, idvnd)
      VALUES (p_emp, p_usr, 'C', 'A', 'C', v.codcli, b.codfrmpgto, p_data, COALESCE(b.dtavnc, p_data),
              b.vlrtot, b.vlrtot, COALESCE(NULLIF(b.ndoc, ''), p_vnd::text), b.prc, b.totprc, 'N', p_vnd)
      RETURNING id INTO v_id;
      v_ids := v_ids || v_id::text;
    END LOOP;
    v_total := COALESCE(v.vlrtotliq, 0);
  ELSE
    SELECT COALESCE(idtipcnt_credito, 0) AS crd, COALESCE(idtipcnt_debito, 0) AS deb,
           COALESCE(idtipcnt_carteira, 0) AS cart, COALESCE(idtipcnt_bol, 0) AS bol,
           COALESCE(idtipcnt_pix, 0) AS pix, idlcstq
      INTO par FROM vendas.parametros WHERE idemp = p_emp;

    FOR b IN SELECT * FROM (VALUES
               (NULL::integer, COALESCE(p_din, 0), false),
               (NULLIF(par.deb, 0), COALESCE(p_deb, 0), false),
               (NULLIF(par.crd, 0), COALESCE(p_crd, 0), true),
               (NULLIF(par.cart, 0), COALESCE(p_cart, 0), true),
               (NULLIF(par.bol, 0), COALESCE(p_bol, 0), true),
               (NULLIF(par.pix, 0), COALESCE(p_pix, 0), false)) AS t (frm, vlr, titulo)
             WHERE vlr <> 0
    LOOP
      INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc, ndoc, fechamento)
      VALUES (p_vnd, b.frm, b.vlr, p_data, p_vnd::text, true);
      INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codvnd, codfrmpgto, vlrtot, stadebcrd, dtavnc)
      VALUES (v.codctrlcx, p_vnd, b.frm, b.vlr, 'C', p_data);
      IF b.titulo THEN
        INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, tipfav, idfav, idtipdoc, dtaemiss, dtavnc,
                                      vlr, vlrsld, ndoc, prc, totprc, rat, idvnd)
        VALUES (p_emp, p_usr, 'C', 'A', 'C', v.codcli, b.frm, p_data, p_data, b.vlr, b.vlr, p_vnd::text,
                1, 1, 'N', p_vnd)
        RETURNING id INTO v_id;
        v_ids := v_ids || v_id::text;
      END IF;
    END LOOP;

    v_total := COALESCE(v.vlrtotbrt, 0) - GREATEST(COALESCE(p_desconto, 0), 0);
    INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, codcli, codvnd, dtalnc, hrslnc, vlrtot, vlrdsc,
                               vlrtotliq, stadebcrd, hist, ndoc)
    VALUES (p_emp, v.codctrlcx, p_usr, v.codcli, p_vnd, p_data, CURRENT_TIMESTAMP, COALESCE(v.vlrtotbrt, 0),
            GREATEST(COALESCE(p_desconto, 0), 0), v_total, 'C', NULLIF(p_txt, ''), p_vnd::text);

    FOR itm IN SELECT i.cod, i.codprod, i.qtde
                 FROM vendas.vnditns i JOIN estoque.prdto p ON p.cod = i.codprod
                WHERE i.codvnd = p_vnd AND i.qtde > 0 AND p.stactrlsldo
    LOOP
      INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, codvnd, iditensvnd, dtacad, hrscad, dtaent,
                                 qtdent, qtdesda, histcmp)
      VALUES (p_emp, itm.codprod, NULLIF(par.idlcstq, 0), p_usr, p_vnd, itm.cod, CURRENT_DATE, LOCALTIME,
              CURRENT_DATE, 0, itm.qtde, 'Venda #' || p_vnd);
    END LOOP;
  END IF;

  UPDATE vendas.vnd
     SET stavnd = 'F', dtafch = CURRENT_TIMESTAMP, vlrtotfch = v_total,
         dsctotvlr = CASE WHEN p_modo = 1 THEN dsctotvlr ELSE GREATEST(COALESCE(p_desconto, 0), 0) END
   WHERE cod = p_vnd;
  RETURN array_to_string(v_ids, ',');
END;
$$;

-- Undoes the closing of tickets and orders of one company: their titles,
-- payment and takings rows, sale lines and stock exits go, and each goes back
-- to "A". A sale with a settled title stops the whole call.
CREATE OR REPLACE FUNCTION vendas.desfazfin_vnd_multiplas(p_usr integer, p_emp integer, p_vnds integer[])
RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  v_vnd integer;
  v_qtd integer := 0;
BEGIN
  FOR v_vnd IN
    SELECT cod FROM vendas.vnd
     WHERE cod = ANY (COALESCE(p_vnds, '{}')) AND codemp = p_emp AND stavnd = 'F'
     ORDER BY cod FOR UPDATE
  LOOP
    IF EXISTS (SELECT 1 FROM financeiro.tb001
                WHERE idvnd = v_vnd AND (status = 'F' OR dtabx IS NOT NULL OR COALESCE(vlr_recebido, 0) <> 0)) THEN
      RAISE EXCEPTION 'Venda % possui título baixado no financeiro', v_vnd;
    END IF;
    DELETE FROM financeiro.tb001 WHERE idvnd = v_vnd;
    DELETE FROM vendas.extrcxfrmpgto WHERE codvnd = v_vnd AND fechamento;
    DELETE FROM vendas.extrcaixafrmpgto WHERE codvnd = v_vnd;
    DELETE FROM vendas.extrcx WHERE codvnd = v_vnd;
    DELETE FROM estoque.mvprd WHERE codvnd = v_vnd AND qtdesda > 0 AND histcmp = 'Venda #' || v_vnd;
    UPDATE vendas.vnd SET stavnd = 'A', dtafch = NULL, vlrtotfch = 0 WHERE cod = v_vnd;
    v_qtd := v_qtd + 1;
  END LOOP;
  RETURN format('%s venda(s) reaberta(s)', v_qtd);
END;
$$;

-- Service orders ----------------------------------------------------------------

-- Gross = Σ qtde × vlrunit of parts and services; net = Σ their totals less
-- the order discount, never below 0.
CREATE OR REPLACE FUNCTION servico.os_atualiza_total(p_os integer)
RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  UPDATE servico.os o
     SET vlrtotbrt = s.brt,
         vlrtotliq = GREATEST(s.liq - COALESCE(o.dsctotvlr, 0), 0)
    FROM (SELECT COALESCE(SUM(qtde * vlrunit), 0) AS brt, COALESCE(SUM(vlrtot), 0) AS liq
            FROM (SELECT qtde, vlrunit, vlrtot FROM servico.ositens WHERE idos = p_os
                  UNION ALL
                  SELECT qtde, vlrunit, vlrtot FROM servico.ossrv WHERE idos = p_os) t) s
   WHERE o.cod = p_os;
END;
$$;

-- Closes an order of the company: each payment form not yet posted becomes an
-- open receivable title (the form keeps its id in codextr), then the order is
-- "F" with its closing date. The fourth argument is the cash session.
CREATE OR REPLACE FUNCTION vendas.f_fnlos(
  p_emp integer, p_usr integer, p_os integer, p_ctrlcx integer, p_data date, p_txt text)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  o record;
  f record;
  v_id integer;
BEGIN
  SELECT cod, codcli, staos INTO o FROM servico.os WHERE cod = p_os AND codemp = p_emp FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'OS % não encontrada na empresa %', p_os, p_emp;
  END IF;
  IF o.staos = 'F' THEN
    RAISE EXCEPTION 'OS % já está faturada', p_os;
  END IF;
  FOR f IN SELECT cod, codfrmpgto, vlrtot, dtavnc, ndoc FROM servico.extrcxfrmpgto
            WHERE codos = p_os AND codextr IS NULL ORDER BY cod
  LOOP
    INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, tipfav, idfav, idtipdoc, dtaemiss, dtavnc,
                                  vlr, vlrsld, ndoc, prc, totprc, rat, histcmp)
    VALUES (p_emp, p_usr, 'C', 'A', 'C', o.codcli, f.codfrmpgto, p_data, COALESCE(f.dtavnc, p_data),
            f.vlrtot, f.vlrtot, f.ndoc, 1, 1, 'N', NULLIF(p_txt, ''))
    RETURNING id INTO v_id;
    UPDATE servico.extrcxfrmpgto SET codextr = v_id WHERE cod = f.cod;
  END LOOP;
  UPDATE servico.os SET staos = 'F', dtafch = p_data WHERE cod = p_os;
END;
$$;
