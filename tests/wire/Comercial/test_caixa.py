"""Cash registers and sessions ("caixa"), and the cash side of the point of sale
("pdv.caixaaberto", withdrawals, entries, balance, access token)."""

import time

import pytest

import velmar
from acesso_fixtures import add_empresa, add_user, grant, md5
from conftest import family_env
from velmar import call, expect

cx = family_env()

SEM_ACESSO = "Usuário não possui acesso à empresa selecionada"
SENHA = velmar.DEMO_PASSWORD


def db(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


def novo_caixa(c, nome, **extra):
    r = call(c, "caixa.novo", nome=nome, **extra)
    expect(r, "success", "Caixa cadastrado com sucesso")
    assert list(r["data"]) == ["cod"]
    return r["data"]["cod"]


def abrir(c, codcx, **extra):
    r = call(c, "caixa.abrir", dict(dict(codcx=codcx, passuser=SENHA), **extra))
    expect(r, "success", "Caixa aberto com sucesso")
    assert list(r["data"]) == ["codctrlcx"]
    return r["data"]["codctrlcx"]


def sessao(c, codemp, codcx, status="A", dtabrt="now()", dtafch=None, vlrabrt=0):
    return db(c, "INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt, dtafch, rspbrt, vlrabrt)"
                 f" VALUES (%s, %s, %s, {dtabrt}, %s, 1, %s) RETURNING cod",
              codemp, codcx, status, dtafch, vlrabrt)[0][0]


@pytest.fixture(scope="module")
def funcionario(cx):
    """The administrator answers for employee 'Ana Caixa'."""
    db(cx, "INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 7350, 'Ana Caixa')")
    db(cx, 'UPDATE usuario."user" SET cod_resp = 7350 WHERE cod = 1')
    return "Ana Caixa"


# --- registers ---------------------------------------------------------------------

CAIXA_COLUNAS = ["cod", "codemp", "nome", "dtacad", "dtaultalt", "hrsabtr", "hrsfecha", "staabtrfch", "ctrlfnccxvnd"]


def test_cadastro(cx):
    hoje = db(cx, "SELECT to_char(CURRENT_DATE, 'YYYY-MM-DD')")[0][0] + " 00:00:00"
    cod = novo_caixa(cx, "  Balcão 1 ", codemp=2, hrsabtr=" 08:00 ", hrsfecha="18:30:15", staabtrfch="A",
                     ctrlfnccxvnd=True)
    r = call(cx, "caixa.obter", cod=cod)
    expect(r, "success", "Caixa obtido com sucesso")
    assert list(r["data"]["caixa"]) == CAIXA_COLUNAS
    assert r["data"]["caixa"] == {"cod": cod, "codemp": 2, "nome": "Balcão 1", "dtacad": hoje, "dtaultalt": hoje,
                                  "hrsabtr": "2000-01-01 08:00:00", "hrsfecha": "2000-01-01 18:30:15",
                                  "staabtrfch": True, "ctrlfnccxvnd": True}

    # Without times and flags: NULL times, closed, setting off.
    outro = novo_caixa(cx, "Balcão 2", codemp=2)
    assert db(cx, "SELECT hrsabtr, hrsfecha, staabtrfch, ctrlfnccxvnd FROM vendas.caixa WHERE cod = %s", outro) == \
        [(None, None, False, False)]

    # A change without "staabtrfch" marks the register closed.
    r = call(cx, "caixa.alterar", cod=cod, nome="Balcão Um", hrsabtr="07:45")
    expect(r, "success", "Caixa alterado com sucesso", {"cod": cod, "afetados": 1})
    assert db(cx, "SELECT nome, hrsabtr, hrsfecha, staabtrfch FROM vendas.caixa WHERE cod = %s", cod) == \
        [("Balcão Um", velmar_ts("2000-01-01 07:45:00"), None, False)]

    for command, data, msg in (
            ("caixa.novo", {"nome": "   "}, 'Erro ao cadastrar caixa: Campo "Nome" é obrigatório'),
            ("caixa.novo", {"nome": "X", "codemp": 99}, SEM_ACESSO),
            ("caixa.novo", {"nome": "X", "hrsabtr": "25h"}, None),
            ("caixa.obter", {}, "Código do caixa é obrigatório"),
            ("caixa.obter", {"cod": 999999}, "Caixa não encontrado"),
            ("caixa.alterar", {"nome": "X"}, "Código do caixa é obrigatório"),
            ("caixa.alterar", {"cod": cod, "nome": ""}, 'Erro ao alterar caixa: Campo "Nome" é obrigatório'),
            ("caixa.alterar", {"cod": 999999, "nome": "X"}, "Caixa não encontrado para alteração"),
            ("caixa.excluir", {}, "Código do caixa é obrigatório"),
            ("caixa.excluir", {"cod": 999999}, "Caixa não encontrado"),
            ("caixa.buscar", {"termo": "  "}, "Informe um termo para busca")):
        r = call(cx, command, data)
        assert r["status"] == "error", (command, data, r)
        if msg is None:
            assert r["message"].startswith("Erro ao cadastrar caixa: "), r
        else:
            assert r["message"] == msg, (command, data, r)
    assert db(cx, "SELECT count(*) FROM vendas.caixa WHERE nome = 'X'") == [(0,)]

    expect(call(cx, "caixa.excluir", cod=outro), "success", "Caixa excluído com sucesso", {"cod": outro})
    assert db(cx, "SELECT count(*) FROM vendas.caixa WHERE cod = %s", outro) == [(0,)]


def velmar_ts(text):
    import datetime
    return datetime.datetime.fromisoformat(text)


def test_listar_e_buscar(cx):
    db(cx, "INSERT INTO public.empresa (cod, nome) VALUES (3501, 'Empresa dos caixas')")
    db(cx, "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3501, true)")
    db(cx, "INSERT INTO vendas.caixa (codemp, nome) SELECT 3501, 'Caixa ' || lpad(n::text, 2, '0')"
           " FROM generate_series(1, 45) n")
    cods = [r[0] for r in db(cx, "SELECT cod FROM vendas.caixa WHERE codemp = 3501 ORDER BY nome")]
    aberta = sessao(cx, 3501, cods[0])
    sessao(cx, 3501, cods[0], status="F", dtabrt="now() - interval '1 day'", dtafch="2026-01-01")

    r = call(cx, "caixa.listar", codemp=3501, pagina=3, limite=20)
    expect(r, "success", "5 de 45 caixa(s)")
    assert list(r["data"]) == ["items", "total", "pagina", "limite"]
    assert (r["data"]["total"], r["data"]["pagina"], r["data"]["limite"]) == (45, 3, 20)
    assert [i["cod"] for i in r["data"]["items"]] == cods[40:]
    assert list(r["data"]["items"][0]) == CAIXA_COLUNAS + ["codctrlcx_aberto"]

    r = call(cx, "caixa.listar", codemp=3501, ordem=" COD ", pagina=0, limite=500)
    assert (r["data"]["pagina"], r["data"]["limite"]) == (1, 200)
    assert [i["cod"] for i in r["data"]["items"]] == sorted(cods)
    primeiro = next(i for i in r["data"]["items"] if i["cod"] == cods[0])
    assert primeiro["codctrlcx_aberto"] == aberta
    assert all(i["codctrlcx_aberto"] is None for i in r["data"]["items"] if i["cod"] != cods[0])

    expect(call(cx, "caixa.listar", codemp=3501, limite=0), "success", "0 de 45 caixa(s)")
    expect(call(cx, "caixa.listar", codemp=3501, ordem="nome; DROP TABLE vendas.caixa"), "error",
           'Erro ao listar caixas: Campo de ordenação "nome; DROP TABLE vendas.caixa" não é permitido')
    expect(call(cx, "caixa.listar", codemp=99), "error", SEM_ACESSO)

    r = call(cx, "caixa.buscar", termo=" caixa 1", codemp=3501)
    expect(r, "success", "10 caixa(s) encontrado(s)")
    assert [i["nome"] for i in r["data"]["items"]] == [f"Caixa {n}" for n in range(10, 20)]
    assert list(r["data"]) == ["items", "total"] and r["data"]["total"] == 10
    # A LIKE wildcard in the term is an ordinary character.
    expect(call(cx, "caixa.buscar", termo="%", codemp=3501), "success", "0 caixa(s) encontrado(s)")


# --- sessions ----------------------------------------------------------------------


def test_abrir(cx, funcionario):
    codcx = novo_caixa(cx, "Abertura")
    erro = ("Não foi possível abrir o caixa. Verifique a senha informada ou se o usuário tem permissão "
            "para abrir este caixa.")
    for data in ({"passuser": "errada"}, {"passuser": ""}, {"passuser": SENHA, "coduser": 999999},
                 {"passuser": md5(SENHA)}):
        expect(call(cx, "caixa.abrir", dict(codcx=codcx, **data)), "error", erro)
    expect(call(cx, "caixa.abrir", passuser=SENHA), "error", "Código do caixa é obrigatório")
    expect(call(cx, "caixa.abrir", codcx=codcx, codemp=99, passuser=SENHA), "error", SEM_ACESSO)
    # A register is opened only in its own company.
    r = call(cx, "caixa.abrir", codcx=codcx, codemp=2, passuser=SENHA)
    assert r["status"] == "error" and r["message"].startswith("Erro ao abrir caixa: ") and \
        f"Caixa {codcx} não pertence à empresa 2" in r["message"], r
    assert db(cx, "SELECT count(*) FROM vendas.ctrlcx WHERE codcx = %s", codcx) == [(0,)]

    codctrlcx = abrir(cx, codcx, passuser=f" {SENHA} ", dnh=100, crd=20.5, deb=0.25)
    assert db(cx, "SELECT codemp, status, rspbrt, vlrabrt, dtafch, dtabrt > now() - interval '1 minute'"
                  " FROM vendas.ctrlcx WHERE cod = %s", codctrlcx) == [(1, "A", 1, 120.75, None, True)]
    assert db(cx, "SELECT staabtrfch FROM vendas.caixa WHERE cod = %s", codcx) == [(True,)]

    dtabrt = db(cx, "SELECT to_char(dtabrt, 'DD/MM/YYYY HH24:MI') FROM vendas.ctrlcx WHERE cod = %s", codctrlcx)[0][0]
    recusa = (f"Este caixa já possui uma sessão aberta desde {dtabrt}. Feche a sessão atual antes de abrir uma "
              f"nova (sessão: {codctrlcx}).")
    expect(call(cx, "caixa.abrir", codcx=codcx, passuser=SENHA), "error", recusa,
           {"codctrlcx_aberto": codctrlcx, "dtabrt": dtabrt})

    # A session left "F" without a closing time still counts as open.
    db(cx, "UPDATE vendas.ctrlcx SET status = 'F' WHERE cod = %s", codctrlcx)
    expect(call(cx, "caixa.abrir", codcx=codcx, passuser=SENHA), "error", recusa)

    # A plain-text password of an older user row works too, letter case aside.
    caixeiro = add_user(cx.tenant, "caixeiro", "Segredo")
    db(cx, "UPDATE vendas.ctrlcx SET dtafch = now() WHERE cod = %s", codctrlcx)
    assert abrir(cx, codcx, coduser=caixeiro, passuser="segredo") > codctrlcx

    # The password never reaches the log nor the audit trail.
    assert SENHA not in cx.server.stdout_text() + cx.server.stderr_text()
    assert db(cx, "SELECT count(*) FROM auditoria.evento WHERE dados_novos::text LIKE %s", f"%{SENHA}%") == [(0,)]


def test_abrir_ao_mesmo_tempo(cx):
    """The opening function decides between two openings: its 'já esta aberto'
    becomes the refusal naming the session that got there first."""
    codcx = novo_caixa(cx, "Concorrido")
    segurador = velmar.pg_connect(dbname=cx.tenant["db"])
    segurador.autocommit = False
    try:
        with segurador.cursor() as cur:
            cur.execute("SELECT 1 FROM vendas.caixa WHERE cod = %s FOR UPDATE", (codcx,))
            cx.send({"command": "caixa.abrir", "data": {"codcx": codcx, "passuser": SENHA}, "token": cx.token})
            prazo = time.monotonic() + velmar.EVENT_WAIT
            while time.monotonic() < prazo:
                esperando = velmar.sql(cx.tenant, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                                  " AND datname = current_database()"
                                                  " AND query LIKE %s", ("%f_abrircaixavendas%",))[0][0]
                if esperando:
                    break
                time.sleep(0.05)
            assert esperando, "the opening never waited for the register"
            cur.execute("INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt, rspbrt) "
                        "VALUES (1, %s, 'A', '2026-03-04 05:06:07', 1) RETURNING cod", (codcx,))
            primeira = cur.fetchone()[0]
        segurador.commit()
    finally:
        segurador.close()
    r = cx.recv()
    expect(r, "error", "Este caixa já possui uma sessão aberta desde 04/03/2026 05:06. Feche a sessão atual antes "
                       f"de abrir uma nova (sessão: {primeira}).", {"codctrlcx_aberto": primeira,
                                                                    "dtabrt": "04/03/2026 05:06"})
    assert db(cx, "SELECT count(*) FROM vendas.ctrlcx WHERE codcx = %s", codcx) == [(1,)]


def test_fechar_e_forcar(cx, funcionario):
    codcx = novo_caixa(cx, "Fechamento")
    velha = sessao(cx, 1, codcx, status="F", dtabrt="now() - interval '2 day'")  # no closing time: open
    atual = sessao(cx, 1, codcx)
    r = call(cx, "caixa.fechar", codctrlcx=atual, vlrfchm=512.3)
    expect(r, "success", "Caixa fechado com sucesso", {"codctrlcx": atual, "sessoes_fechadas": 2})
    assert db(cx, "SELECT cod, status, rspfch, vlrfchm, dtafch IS NOT NULL FROM vendas.ctrlcx"
                  " WHERE codcx = %s ORDER BY cod", codcx) == [(velha, "F", 1, 0, True), (atual, "F", 1, 512.3, True)]
    assert db(cx, "SELECT staabtrfch FROM vendas.caixa WHERE cod = %s", codcx) == [(False,)]
    expect(call(cx, "caixa.fechar", codctrlcx=atual), "error", "Sessão não encontrada ou caixa já fechado")
    expect(call(cx, "caixa.fechar", codctrlcx=999999), "error", "Sessão de caixa não encontrada")
    expect(call(cx, "caixa.fechar"), "error", "Código da sessão do caixa é obrigatório")

    abrir(cx, codcx)
    sessao(cx, 1, codcx, dtabrt="now() - interval '1 hour'")
    r = call(cx, "caixa.forcararfechar", codcx=codcx)
    expect(r, "success", f"2 sessão(ões) forçadamente fechada(s). Responsável original: {funcionario}",
           {"sessoes_fechadas": 2})
    assert db(cx, "SELECT count(*) FROM vendas.ctrlcx WHERE codcx = %s AND (status = 'A' OR dtafch IS NULL)",
              codcx) == [(0,)]
    expect(call(cx, "caixa.forcararfechar", codcx=codcx), "error", "Não há sessão em aberto para este caixa")
    expect(call(cx, "caixa.forcararfechar"), "error", "Código do caixa é obrigatório")


def test_corrigir_status(cx):
    codcx = novo_caixa(cx, "Status")
    abrir(cx, codcx)
    call(cx, "caixa.alterar", cod=codcx, nome="Status")  # marks it closed while the session is open
    assert db(cx, "SELECT staabtrfch FROM vendas.caixa WHERE cod = %s", codcx) == [(False,)]
    expect(call(cx, "caixa.corrigirstatus", codcx=codcx), "success",
           "Status corrigido: caixa marcado como ABERTO (sessão ativa encontrada).", {"codcx": codcx, "aberto": True})
    db(cx, "UPDATE vendas.ctrlcx SET status = 'F', dtafch = now() WHERE codcx = %s", codcx)
    expect(call(cx, "caixa.corrigirstatus", codcx=codcx), "success",
           "Status corrigido: caixa marcado como FECHADO (nenhuma sessão ativa).", {"codcx": codcx, "aberto": False})
    assert db(cx, "SELECT staabtrfch FROM vendas.caixa WHERE cod = %s", codcx) == [(False,)]
    expect(call(cx, "caixa.corrigirstatus"), "error", "Código do caixa é obrigatório")
    expect(call(cx, "caixa.corrigirstatus", codcx=999999), "error", "Caixa não encontrado")


SESSAO_COLUNAS = ["cod", "status", "codemp", "codcx", "nomecx", "dtabrt", "dtafch", "rspbrt", "nomerspbrt", "rspfch",
                  "nomerspfch", "vlrabrt", "vlrfchm"]


@pytest.fixture(scope="module")
def movimento(cx, funcionario):
    """Company 3502 with register 'Loja' and three sessions, with takings:
    a closed one of 2026-01-10, an open one of 2026-01-20 and an open one without
    any opening time."""
    db(cx, "INSERT INTO public.empresa (cod, nome) VALUES (3502, 'Empresa do movimento')")
    db(cx, "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3502, true)")
    db(cx, "INSERT INTO financeiro.tb003 (id, nome) VALUES (3591, 'Cartão 35'), (3592, 'PIX 35')")
    codcx = db(cx, "INSERT INTO vendas.caixa (codemp, nome) VALUES (3502, 'Loja') RETURNING cod")[0][0]
    fechada = sessao(cx, 3502, codcx, status="F", dtabrt="'2026-01-10 09:00'", dtafch="2026-01-10 18:00")
    aberta = sessao(cx, 3502, codcx, dtabrt="'2026-01-20 09:00'", vlrabrt=50)
    sem_hora = sessao(cx, 3502, codcx, dtabrt="NULL")
    db(cx, "INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codfrmpgto, vlrtot, stadebcrd) VALUES "
           "(%s, 3591, 100.10, 'C'), (%s, NULL, 30, 'C'), (%s, 3592, 0.20, 'C'), (%s, NULL, 5, 'D'),"
           "(%s, 3591, 10, 'C'), (%s, 9999, 1.5, 'C')",
       fechada, fechada, aberta, aberta, sem_hora, sem_hora)
    return {"codcx": codcx, "fechada": fechada, "aberta": aberta, "sem_hora": sem_hora}


def test_ctrllistar(cx, movimento):
    m = movimento
    r = call(cx, "caixa.ctrllistar", codemp=3502)
    expect(r, "success", "3 sessão(ões)")
    assert list(r["data"]) == ["sessoes", "total", "totalGeral", "resumoFrmPgto"]
    s = r["data"]["sessoes"]
    assert [x["cod"] for x in s] == [m["aberta"], m["fechada"], m["sem_hora"]]
    assert list(s[0]) == SESSAO_COLUNAS + ["vlrtot"]
    assert s[0] == {"cod": m["aberta"], "status": "A", "codemp": 3502, "codcx": m["codcx"], "nomecx": "Loja",
                    "dtabrt": "20/01/2026 09:00", "dtafch": "", "rspbrt": 1, "nomerspbrt": "Ana Caixa", "rspfch": 0,
                    "nomerspfch": "", "vlrabrt": 50.0, "vlrfchm": 0.0, "vlrtot": -4.8}
    assert (s[1]["dtafch"], s[1]["vlrtot"], s[2]["dtabrt"], s[2]["vlrtot"]) == ("10/01/2026 18:00", 130.1, "", 11.5)
    assert (r["data"]["total"], r["data"]["totalGeral"]) == (3, 136.8)
    assert r["data"]["resumoFrmPgto"] == [
        {"codfrmpgto": 3591, "nome": "Cartão 35", "vlrtot": 110.1},
        {"codfrmpgto": 0, "nome": "Outro", "vlrtot": 25.0},
        {"codfrmpgto": 9999, "nome": "Outro", "vlrtot": 1.5},
        {"codfrmpgto": 3592, "nome": "PIX 35", "vlrtot": 0.2}]

    # (filter, sessions listed): open sessions are listed whatever the dates, unless "A" is asked.
    casos = [
        ({"status": "A"}, [m["aberta"], m["sem_hora"]]),
        ({"status": "A", "dataini": "2026-01-21"}, []),
        ({"status": "F", "dataini": "2026-01-11"}, [m["aberta"], m["sem_hora"]]),
        ({"status": "F", "datafim": "2026-01-10"}, [m["aberta"], m["fechada"], m["sem_hora"]]),
        ({"status": "X", "dataini": "2026-01-01", "datafim": "2026-01-15"}, [m["aberta"], m["fechada"], m["sem_hora"]]),
        ({"codcx": 999999}, []),
        # the dates are bound: a quote is only a wrong date
        ({"status": "A", "dataini": "2026-01-01' OR '1'='1"}, None),
    ]
    for filtro, esperado in casos:
        r = call(cx, "caixa.ctrllistar", dict(codemp=3502, **filtro))
        if esperado is None:
            assert r["status"] == "error" and r["message"].startswith("Erro ao listar controle de caixa: "), r
            continue
        assert [x["cod"] for x in r["data"]["sessoes"]] == esperado, (filtro, r)
    expect(call(cx, "caixa.ctrllistar", codemp=99), "error", SEM_ACESSO)


def test_extrato(cx, movimento):
    m = movimento
    db(cx, "INSERT INTO geral.clientes (cod, codemp, nome) VALUES (3593, 3502, 'Cliente Extrato')")
    db(cx, "INSERT INTO estoque.prdto (cod, codemp, nome, codund) VALUES (3594, 3502, 'Bolo', 2)")
    venda = db(cx, "INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd, obs) VALUES (3502, %s, %s, 'F', 'mesa 9')"
                   " RETURNING cod", m["codcx"], m["aberta"])[0][0]
    db(cx, "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrtot) VALUES (%s, 3594, 2, 30), (%s, 3594, 1, 15),"
           " (%s, 3595, 1, 40)", venda, venda, venda)
    db(cx, "INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, codcli, codvnd, hrslnc, vlrtot, vlrdsc, vlrtotliq,"
           " stadebcrd, hist) VALUES"
           " (3502, %s, 1, 3593, %s, '2026-01-20 10:00:01', 90, 5, 85, 'C', NULL),"
           " (3502, %s, 1, NULL, NULL, '2026-01-20 11:00:00', 20, 0, 20, 'D', 'Sangria'),"
           " (3502, %s, 1, NULL, NULL, '2026-01-20 12:00:00', 7, 0, 7, NULL, 'Troco')",
       m["aberta"], venda, m["aberta"], m["aberta"])
    r = call(cx, "caixa.extrato", codctrlcx=m["aberta"])
    expect(r, "success", "3 movimento(s)")
    assert list(r["data"]) == ["sessao", "movimentos", "formaspgto", "produtos", "totentradas", "totsaidas",
                               "totliquido"]
    assert list(r["data"]["sessao"]) == SESSAO_COLUNAS and r["data"]["sessao"]["cod"] == m["aberta"]
    mov = r["data"]["movimentos"]
    assert list(mov[0]) == ["cod", "codcli", "nomecli", "codvnd", "stadebcrd", "hrslnc", "vlrtot", "vlrdsc",
                            "vlrtotliq", "hist", "ndoc", "nomeuser", "obsficha"]
    assert [(x["codcli"], x["nomecli"], x["codvnd"], x["stadebcrd"], x["hrslnc"], x["hist"], x["nomeuser"],
             x["obsficha"]) for x in mov] == [
        (3593, "Cliente Extrato", venda, "C", "20/01/2026 10:00:01", "", "Ana Caixa", "mesa 9"),
        (0, "", 0, "D", "20/01/2026 11:00:00", "Sangria", "Ana Caixa", ""),
        (0, "", 0, "", "20/01/2026 12:00:00", "Troco", "Ana Caixa", "")]
    assert r["data"]["formaspgto"] == [{"codfrmpgto": 3592, "nomefrmpgto": "PIX 35", "vlrtot": 0.2, "qtdlanc": 1},
                                       {"codfrmpgto": 0, "nomefrmpgto": "Outro", "vlrtot": -5.0, "qtdlanc": 1}]
    assert r["data"]["produtos"] == [
        {"codprod": 3594, "nomeprod": "Bolo", "qtde": 3.0, "vlrtot": 45.0, "undnome": "KG"},
        {"codprod": 3595, "nomeprod": "Produto #3595", "qtde": 1.0, "vlrtot": 40.0, "undnome": ""}]
    # a line without a debit/credit letter counts as money in
    assert (r["data"]["totentradas"], r["data"]["totsaidas"], r["data"]["totliquido"]) == (92.0, 20.0, 72.0)

    expect(call(cx, "caixa.extrato"), "error", "codctrlcx é obrigatório (identifica a vida/sessão do caixa)")
    expect(call(cx, "caixa.extrato", codctrlcx=999999), "error", "Sessão de caixa não encontrada")


def test_outra_empresa(cx):
    """A user without access to a company (of another group) neither reads nor
    changes its registers and sessions, nor records money on them."""
    outra = add_empresa(cx.tenant, "Outro grupo", 35)
    grant(cx.tenant, 1, outra)
    codcx = novo_caixa(cx, "Filial", codemp=outra)
    codctrlcx = sessao(cx, outra, codcx)
    so_matriz = add_user(cx.tenant, "so_matriz", md5("m4triz"))
    grant(cx.tenant, so_matriz, 1)
    c = velmar.sign_in(cx.server, cx.tenant, login="so_matriz", password="m4triz")
    try:
        for command, data, msg in (
                ("caixa.alterar", {"cod": codcx, "nome": "Tomado"}, "Caixa não encontrado para alteração"),
                ("caixa.excluir", {"cod": codcx}, "Caixa não encontrado"),
                ("caixa.fechar", {"codctrlcx": codctrlcx}, "Sessão de caixa não encontrada"),
                ("caixa.forcararfechar", {"codcx": codcx}, "Não há sessão em aberto para este caixa"),
                ("caixa.corrigirstatus", {"codcx": codcx}, "Caixa não encontrado"),
                ("pdv.sangria", {"codctrlcx": codctrlcx, "valor": 10}, "Sessão de caixa não encontrada"),
                ("pdv.entradacaixa", {"codctrlcx": codctrlcx, "valor": 10}, "Sessão de caixa não encontrada"),
                ("caixa.novo", {"nome": "Tomado", "codemp": outra}, SEM_ACESSO),
                ("caixa.abrir", {"codcx": codcx, "codemp": outra, "passuser": "m4triz"}, SEM_ACESSO),
                ("caixa.forcararfechar", {"codcx": codcx, "codemp": outra}, SEM_ACESSO),
                ("caixa.listar", {"codemp": outra}, SEM_ACESSO),
                ("pdv.caixaaberto", {"codemp": outra}, SEM_ACESSO),
                ("caixa.obter", {"cod": codcx}, "Caixa não encontrado"),
                ("caixa.extrato", {"codctrlcx": codctrlcx}, "Sessão de caixa não encontrada")):
            expect(call(c, command, data), "error", msg)
        assert db(cx, "SELECT nome, staabtrfch FROM vendas.caixa WHERE cod = %s", codcx) == [("Filial", False)]
        assert db(cx, "SELECT status, dtafch FROM vendas.ctrlcx WHERE cod = %s", codctrlcx) == [("A", None)]
        assert db(cx, "SELECT count(*) FROM vendas.extrcx WHERE codctrlcx = %s", codctrlcx) == [(0,)]
    finally:
        c.close()
    # The administrator may.
    expect(call(cx, "caixa.fechar", codctrlcx=codctrlcx), "success", "Caixa fechado com sucesso")


def test_comando_desconhecido(cx):
    expect(call(cx, "caixa.Sumir"), "invalid_command", "Comando não reconhecido: caixa.Sumir")


# --- point of sale: cash ------------------------------------------------------------


def test_caixa_aberto(cx):
    db(cx, "INSERT INTO public.empresa (cod, nome) VALUES (3503, 'Empresa do PDV')")
    db(cx, "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3503, true)")
    expect(call(cx, "pdv.caixaaberto", codemp=3503), "success", "Nenhum caixa aberto encontrado", {"aberto": False})
    a = db(cx, "INSERT INTO vendas.caixa (codemp, nome) VALUES (3503, 'PDV A') RETURNING cod")[0][0]
    b = db(cx, "INSERT INTO vendas.caixa (codemp, nome) VALUES (3503, 'PDV B') RETURNING cod")[0][0]
    sessao(cx, 3503, b, status="F", dtabrt="now()")  # "F" without closing time: not open for the terminal
    sa = sessao(cx, 3503, a, dtabrt="now() - interval '1 hour'")
    expect(call(cx, "pdv.caixaaberto", codemp=3503), "success", "Caixa aberto encontrado",
           {"aberto": True, "cod": a, "codctrlcx": sa, "nomecx": "PDV A"})
    sb = sessao(cx, 3503, b, dtabrt="now()")
    r = call(cx, "pdv.caixaaberto", codemp=3503)
    assert list(r["data"]) == ["aberto", "cod", "codctrlcx", "nomecx"] and r["data"]["codctrlcx"] == sb
    assert call(cx, "pdv.caixaaberto", codemp=3503, codcx=a)["data"]["codctrlcx"] == sa


def test_sangria_entrada_e_saldo(cx):
    codcx = novo_caixa(cx, "Saldo")
    codctrlcx = abrir(cx, codcx, dnh=100)
    venda = db(cx, "INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd) VALUES (1, %s, %s, 'F') RETURNING cod",
               codcx, codctrlcx)[0][0]
    db(cx, "INSERT INTO vendas.extrcx (codemp, codctrlcx, codvnd, hrslnc, vlrtot, vlrtotliq, stadebcrd)"
           " VALUES (1, %s, %s, now(), 260, 250, 'C')", codctrlcx, venda)

    r = call(cx, "pdv.entradacaixa", codctrlcx=codctrlcx, valor=50)
    expect(r, "success", "Entrada registrada com sucesso")
    assert list(r["data"]) == ["cod", "valor"] and r["data"]["valor"] == 50
    entrada = r["data"]["cod"]
    r = call(cx, "pdv.sangria", codctrlcx=codctrlcx, valor=80)
    expect(r, "success", "Sangria registrada com sucesso", {"cod": r["data"]["cod"], "valor": 80})
    sangria = r["data"]["cod"]
    rows = db(cx, "SELECT cod, codemp, coduser, dtalnc = CURRENT_DATE, hrslnc IS NOT NULL, vlrtot, vlrtotliq,"
                  " stadebcrd, hist, codvnd FROM vendas.extrcx WHERE cod IN (%s, %s) ORDER BY cod", entrada, sangria)
    assert rows == [(entrada, 1, 1, True, True, 50, 50, "C", "Entrada de caixa", None),
                    (sangria, 1, 1, True, True, 80, 80, "D", "Sangria", None)]

    r = call(cx, "pdv.saldocaixa", codctrlcx=codctrlcx)
    expect(r, "success", "Saldo: R$ 320.00")
    assert list(r["data"]) == ["vlrabrt", "vlrvendas", "vlrentradas", "vlrsangrias", "saldo", "dtabrt", "movimentos"]
    assert (r["data"]["vlrabrt"], r["data"]["vlrvendas"], r["data"]["vlrentradas"], r["data"]["vlrsangrias"],
            r["data"]["saldo"]) == (100, 250, 50, 80, 320)
    assert [(x["hist"], x["tipo"], x["valor"]) for x in r["data"]["movimentos"]] == [
        ("Sangria", "sangria", 80), ("Entrada de caixa", "entrada", 50), (f"Venda #{venda}", "venda", 250)]
    assert list(r["data"]["movimentos"][0]) == ["cod", "hora", "hist", "tipo", "valor"]

    # Texts: the withdrawal keeps an empty one as sent, the entry trims its own.
    call(cx, "pdv.sangria", codctrlcx=codctrlcx, valor=1, hist="")
    call(cx, "pdv.entradacaixa", codctrlcx=codctrlcx, valor=1, hist="  Reforço  ")
    assert db(cx, "SELECT hist FROM vendas.extrcx WHERE codctrlcx = %s ORDER BY cod DESC LIMIT 2", codctrlcx) == \
        [("Reforço",), ("",)]

    antes = db(cx, "SELECT count(*) FROM vendas.extrcx")
    for command, data, msg in (
            ("pdv.sangria", {"codctrlcx": codctrlcx, "valor": 0}, "Valor deve ser maior que zero"),
            ("pdv.sangria", {"valor": 5}, "codctrlcx é obrigatório para sangria"),
            ("pdv.entradacaixa", {"codctrlcx": codctrlcx}, "Erro ao registrar entrada: Valor deve ser maior que zero"),
            ("pdv.entradacaixa", {"valor": 5}, "Erro ao registrar entrada: codctrlcx é obrigatório"),
            ("pdv.sangria", {"codctrlcx": 999999, "valor": 5}, "Sessão de caixa não encontrada"),
            ("pdv.saldocaixa", {}, "codctrlcx é obrigatório")):
        expect(call(cx, command, data), "error", msg)
    assert db(cx, "SELECT count(*) FROM vendas.extrcx") == antes

    # A closed session still takes money (the terminal does not look at the status).
    call(cx, "caixa.fechar", codctrlcx=codctrlcx)
    expect(call(cx, "pdv.sangria", codctrlcx=codctrlcx, valor=2.5), "success", "Sangria registrada com sucesso")
    expect(call(cx, "pdv.saldocaixa", codctrlcx=999999), "success", "Saldo: R$ 0.00",
           {"vlrabrt": 0, "vlrvendas": 0, "vlrentradas": 0, "vlrsangrias": 0, "saldo": 0, "dtabrt": "",
            "movimentos": []})


def test_sangria_nunca_passa_do_saldo(cx):
    """Ten terminals withdraw 60.00 at once from a drawer of 300.00: five are
    paid, five refused, and the drawer ends at 0.00, never below."""
    codcx = novo_caixa(cx, "Gaveta")
    codctrlcx = abrir(cx, codcx, dnh=300)
    assert call(cx, "pdv.saldocaixa", codctrlcx=codctrlcx)["data"]["saldo"] == 300
    expect(call(cx, "pdv.sangria", codctrlcx=codctrlcx, valor=10000), "error",
           "Saldo insuficiente no caixa para a sangria")

    clients = [velmar.sign_in(cx.server, cx.tenant) for _ in range(10)]
    try:
        for c in clients:
            c.send({"command": "pdv.sangria", "token": c.token, "data": {"codctrlcx": codctrlcx, "valor": 60}})
        replies = [c.recv(timeout=30) for c in clients]
    finally:
        for c in clients:
            c.close()
    assert sorted((r["status"], r["message"]) for r in replies) == \
        [("error", "Saldo insuficiente no caixa para a sangria")] * 5 + [("success", "Sangria registrada com sucesso")] * 5
    assert db(cx, "SELECT count(*), sum(vlrtot) FROM vendas.extrcx WHERE codctrlcx = %s AND stadebcrd = 'D'",
              codctrlcx) == [(5, 300)]
    assert call(cx, "pdv.saldocaixa", codctrlcx=codctrlcx)["data"]["saldo"] == 0
    # the last cent is the limit
    call(cx, "pdv.entradacaixa", codctrlcx=codctrlcx, valor=0.01)
    expect(call(cx, "pdv.sangria", codctrlcx=codctrlcx, valor=0.02), "error",
           "Saldo insuficiente no caixa para a sangria")
    expect(call(cx, "pdv.sangria", codctrlcx=codctrlcx, valor=0.01), "success", "Sangria registrada com sucesso")


def test_token_de_acesso(cx):
    db(cx, "UPDATE public.empresa SET fantazia = '' WHERE cod = 2")
    c = velmar.sign_in(cx.server, cx.tenant, empresa=2)
    try:
        tokens = []
        for _ in range(2):
            r = call(c, "pdv.gerartokenacesso")
            expect(r, "success", "Token PDV gerado com sucesso")
            assert list(r["data"]) == ["token", "empresa", "usuario", "codemp", "coduser"]
            assert {k: r["data"][k] for k in ("empresa", "usuario", "codemp", "coduser")} == \
                {"empresa": "Velmar Demonstração Filial Ltda", "usuario": "Administrador", "codemp": 2, "coduser": 1}
            tokens.append(r["data"]["token"])
        assert len(set(tokens)) == 2 and c.token not in tokens
        # The audit trail keeps the action, never the new token.
        prazo = time.monotonic() + velmar.EVENT_WAIT
        eventos = []
        while len(eventos) < 2 and time.monotonic() < prazo:
            eventos = db(cx, "SELECT dados_novos::text || resultado::text FROM auditoria.evento"
                             " WHERE comando = 'pdv.gerartokenacesso'")
            time.sleep(0.05)
        assert len(eventos) == 2 and not any(t in e for (e,) in eventos for t in tokens), eventos
    finally:
        c.close()
    # The terminal works with its own token, on its own connection, as the same user and company.
    t = cx.server.connect()
    try:
        t.token = tokens[0]
        r = call(t, "pdv.caixaaberto")
        assert r["status"] == "success", r
        codvnd = call(t, "pdv.abrirvenda", codcx=1, codctrlcx=1)["data"]["codvnd"]
        assert db(cx, "SELECT codemp, coduser FROM vendas.vnd WHERE cod = %s", codvnd) == [(2, 1)]
    finally:
        t.close()
    assert tokens[0] not in cx.server.stdout_text() + cx.server.stderr_text()
