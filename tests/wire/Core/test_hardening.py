"""The server against a hostile client: client SQL only on database-login
sessions, sign-in guessing limits, NUL in a request, log floods, the ping
fast path, company and customer reads by code, and the audit identity.
Every case reads its effect back from PostgreSQL or the server's files."""

import json
import re
import threading
import time

import pytest

import velmar
from acesso_fixtures import add_empresa, add_user, md5, sql

ADMIN, SENHA = "admin", "velmar2024"
SEM_ACESSO = "Usuário não possui acesso à empresa selecionada"
MUITAS = "Muitas tentativas de login; tente novamente em alguns minutos"
NUL = "Erro ao processar: caractere nulo não permitido"


def expect(reply, status, message):
    assert (reply["status"], reply["message"]) == (status, message), reply


def call(c, command, **data):
    return velmar.call(c, command, data)


def login(c, login_=ADMIN, senha=SENHA, empresa=1, command="auth.login", **extra):
    data = dict(login=login_, senha=senha, empresa_cod=empresa, **extra)
    return c.call({"command": command, "data": data})


@pytest.fixture
def fresh(make_server, fresh_tenant):
    return make_server(for_tenant=fresh_tenant), fresh_tenant


@pytest.fixture
def adm(fresh):
    """The demo administrator signed into company 1 over a private tenant copy
    (`adm.srv`, `adm.tenant`, `adm.user_id`)."""
    srv, tenant = fresh
    c = srv.connect()
    c.legacy_auth(tenant)
    r = login(c)
    assert r["status"] == "success", r
    c.srv, c.tenant, c.user_id = srv, tenant, r["data"]["usuario"]["cod"]
    yield c
    c.close()


# --- client SQL ("query", "execute") -------------------------------------------


def open_session(srv, tenant, kind):
    """A client whose token is a session opened the given way."""
    c = srv.connect()
    if kind in ("auth", "auth + auth.login"):
        c.legacy_auth(tenant)
        if kind == "auth + auth.login":
            expect(login(c), "success", "Login realizado com sucesso")
        return c
    extra = {"dbuser": tenant["role"], "dbname": tenant["db"]}
    command = "auth.login" if kind == "auth.login" else "auth.pdvlogin"
    r = login(c, command=command, **extra)
    assert r["status"] == "success", r
    c.token = r["data"]["token"]
    return c


@pytest.mark.parametrize("kind, allowed", [
    ("auth", True),
    ("auth + auth.login", True),
    ("auth.login", False),
    ("auth.pdvlogin", False),
])
def test_client_sql_only_on_database_login_sessions(fresh, kind, allowed):
    srv, tenant = fresh
    c = open_session(srv, tenant, kind)
    nomes = sql(tenant, 'SELECT cod, nome FROM usuario."user" ORDER BY cod')
    q = c.call({"command": "query", "data": {"sql": 'SELECT login, senha FROM usuario."user"'}})
    e = c.call({"command": "execute", "data": {"sql": 'UPDATE usuario."user" SET nome = \'x\''}})
    if allowed:
        expect(q, "success", "Query executada com sucesso")
        expect(e, "success", "Comando executado com sucesso")
        assert e["data"]["affected_rows"] == len(nomes)
    else:
        for r in (q, e):
            expect(r, "unauthorized", "Sem permissão para esta operação")
            assert r["data"] == {}
        assert sql(tenant, 'SELECT cod, nome FROM usuario."user" ORDER BY cod') == nomes
        # a request without "sql" is refused the same way, before anything is read
        expect(c.call({"command": "execute", "data": {}}), "unauthorized", "Sem permissão para esta operação")
    c.close()


# --- sign-in guessing -------------------------------------------------------------


# A block long enough that the checks made while it stands finish within it
# on a slow or busy machine.
BLOQUEIO = 8
LIMITES = {"Seguranca": {"LoginMaxFalhas": 3, "LoginMaxFalhasEndereco": 6, "LoginBloqueioSegundos": BLOQUEIO,
                         "LoginAtrasoPassoMs": 100}}


def wait_block_over(blocked_by):
    """Waits until a block that began before the instant `blocked_by` (when
    the reply that tripped it arrived) is over on the server's clock."""
    time.sleep(max(0.0, blocked_by + BLOQUEIO + 0.2 - time.monotonic()))


def test_login_guessing_blocks_the_login_then_lets_it_in(make_server, tenant):
    srv = make_server(ini=LIMITES)
    assert (f"[Config] Login: 3 falhas por login em 900 s; bloqueio de {BLOQUEIO} s; endereco que falhou espera 100 ms"
            " por falha, ate 15 s") in srv.stdout_text()
    with srv.connect() as c:
        c.legacy_auth(tenant)
        # a success clears the login's count: two wrong, one right, two wrong still pass
        for senha, message in [("x", "Senha inválida"), ("y", "Senha inválida"), (SENHA, "Login realizado com sucesso"),
                               ("x", "Senha inválida"), ("y", "Senha inválida")]:
            assert login(c, senha=senha)["message"] == message
        r = login(c, "ADMIN ", "z")  # the same login in other letter case and blanks: the third failure
        blocked_by = time.monotonic()
        expect(r, "error", "Senha inválida")
        for senha in ("z", SENHA):  # blocked: not even the right password is checked
            r = login(c, senha=senha)
            expect(r, "error", MUITAS)
            assert r["code"] == "ERR_LOGIN"
        # another login of the same database is not blocked
        assert login(c, "nobody", "x")["message"] == "Usuário não encontrado"
        wait_block_over(blocked_by)
        expect(login(c), "success", "Login realizado com sucesso")
    log = (srv.logs_dir / time.strftime("%Y%m%d_server.log")).read_text(encoding="utf-8")
    # blocked sign-ins are logged once per period, not once each
    assert log.count("Login bloqueado por excesso de tentativas") == 1


def test_login_guessing_never_blocks_the_peer_address(make_server, tenant):
    srv = make_server(ini=LIMITES)
    pdv = {"dbuser": tenant["role"], "dbname": tenant["db"]}
    with srv.connect() as c:
        for i in range(6):  # six made-up logins: each fails once
            r = login(c, f"intruso{i}", "x", command="auth.pdvlogin", **pdv)
            expect(r, "error", "Usuário não encontrado")
        # Made-up logins count apart: a known user of that address is served,
        # and so is the legacy "auth".
        expect(login(c, command="auth.pdvlogin", **pdv), "success", "Login PDV realizado com sucesso")
        data = {"client_id": "c", "username": tenant["role"], "password": tenant["password"],
                "database": tenant["db"], "servidor_db": tenant["pghost"], "porta_db": int(tenant["pgport"])}
        expect(c.call({"command": "auth", "data": data}), "success", "Autenticado com sucesso")
        # The next made-up login waits its address's delay (seven failures).
        t = time.monotonic()
        expect(login(c, "intruso9", "x", command="auth.pdvlogin", **pdv), "error", "Usuário não encontrado")
        assert time.monotonic() - t >= 0.6


def test_legacy_auth_guessing_delays_only_its_address(make_server, tenant):
    srv = make_server(ini=LIMITES)
    data = {"client_id": "c", "username": tenant["role"], "database": tenant["db"],
            "servidor_db": tenant["pghost"], "porta_db": int(tenant["pgport"])}
    with srv.connect() as c:
        # The role is every station's: its failures delay only the address
        # that made them, on that database, and refuse nobody.
        for _ in range(6):
            expect(c.call({"command": "auth", "data": dict(data, password="wrong")}), "error",
                   "Erro na autenticação: Credenciais inválidas")
        t = time.monotonic()
        expect(c.call({"command": "auth", "data": dict(data, password=tenant["password"])}), "success",
               "Autenticado com sucesso")
        assert time.monotonic() - t >= 0.6
    with srv.connect(source="127.0.0.2") as c:
        expect(c.call({"command": "auth", "data": dict(data, password=tenant["password"])}), "success",
               "Autenticado com sucesso")


@pytest.mark.tsan
def test_concurrent_guesses_never_pass_the_login_limit(make_server, tenant):
    # Every worker free for the one tenant, so the guesses really run at once.
    srv = make_server(ini={"Server": {"RequestWorkers": 8, "TenantWorkerShare": 100},
                           "Seguranca": {"LoginMaxFalhas": 2, "LoginMaxFalhasEndereco": 10000,
                                         "LoginBloqueioSegundos": 600, "LoginAtrasoPassoMs": 1,
                                         "LoginAtrasoMaximoSegundos": 1}})
    clients = [srv.connect() for _ in range(10)]
    try:
        for c in clients:
            c.legacy_auth(tenant)
        start = threading.Barrier(len(clients))
        answers = []

        def guess(c):
            start.wait(timeout=10)
            for i in range(5):
                answers.append(login(c, senha=f"errada{i}")["message"])

        threads = [threading.Thread(target=guess, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert len(answers) == 50
        # The check and the count are one step: the third guess is already blocked.
        assert sorted(set(answers)) == sorted({"Senha inválida", MUITAS}), answers
        assert answers.count("Senha inválida") == 2, answers
        expect(login(clients[0]), "error", MUITAS)
    finally:
        for c in clients:
            c.close()


def test_sign_in_with_a_role_of_another_tenant_answers_the_usual_refusal(make_server, pg, tenant):
    # A role that logs in to the cluster but has no rights in this tenant's database.
    role = velmar.worker_name("velmar_alheio")
    velmar._ensure_role(pg, role, tenant["password"])
    srv = make_server(ini=LIMITES)
    for command, code in [("auth.pdvlogin", "ERR_PDV_LOGIN"), ("auth.login", "ERR_LOGIN")]:
        with srv.connect() as c:
            r = login(c, command=command, dbuser=role, dbname=tenant["db"])
            expect(r, "error", "Erro na autenticação: Credenciais inválidas")
            assert r["code"] == code
            assert "SQLSTATE" not in json.dumps(r, ensure_ascii=False)
    # The driver's text went to the log only; both refusals counted against
    # the login, on the strangers' side (no station of these addresses
    # signed in): a third stranger's failure blocks it.
    log = (srv.logs_dir / time.strftime("%Y%m%d_server.log")).read_text(encoding="utf-8")
    assert "Sessão recusada: não é banco de tenant deste papel" in log
    with srv.connect(source="127.0.62.1") as c:
        own = dict(dbuser=tenant["role"], dbname=tenant["db"])
        expect(login(c, senha="x", **own), "error", "Senha inválida")
        expect(login(c, **own), "error", MUITAS)


# --- NUL in a request ---------------------------------------------------------------


def count(tenant, table):
    return sql(tenant, f"SELECT COUNT(*) FROM {table}")[0][0]


NUL_LINES = [
    # (what holds the NUL, command, data)
    ("a value", "und.novo", {"nome": "K\u0000G", "nomedsc": "Quilo"}),
    ("a nested value", "und.novo", {"nome": "KG", "extra": [{"a": "\u0000"}]}),
    ("a key", "und.novo", {"nome": "KG", "x\u0000": 1}),
    ("an audit hint", "und.novo", {"nome": "KG", "_usuario_nome": "a\u0000b"}),
    ("a ping through the processor", "auth.ping", {"x": "\u0000"}),
]


def test_nul_refused_before_routing(adm):
    c, t = adm, adm.tenant
    units, events = count(t, "estoque.und"), count(t, "auditoria.evento")
    for what, command, data in NUL_LINES:
        r = c.call({"command": command, "data": data})
        assert (r["status"], r["message"], r["data"]) == ("error", NUL, {}), what
    r = login(c, "admin\u0000x", SENHA)
    expect(r, "error", NUL)
    assert (count(t, "estoque.und"), count(t, "auditoria.evento")) == (units, events)
    # the escape written as text (a backslash, then u0000) is no NUL
    r = call(c, "und.novo", nome="K\\u0000", nomedsc="texto")
    assert r["status"] == "success", r
    assert sql(t, "SELECT nome FROM estoque.und WHERE nomedsc = 'texto'") == [("K\\u0000",)]


# --- every changing command leaves its audit row -------------------------------------

# One line per changing command of the built modules; refused ones are recorded too.
CHANGING = [
    ("und.novo", {"nome": "AUD", "nomedsc": "Auditada"}),
    ("und.alterar", {"cod": 1, "nome": "AUD2"}),
    ("und.excluir", {"cod": 999}),
    ("cfop.novo", {"cod": 5999, "dsc": "x"}),
    ("locestq.novo", {"nome": "Depósito"}),
    ("tpmv.excluir", {"cod": 999}),
    ("muncp.alterar", {"cod": 0}),
    ("cliente.novo", {"nome": "Cliente Auditado"}),
    ("cliente.alterar", {"cod": 999, "nome": "X"}),
    ("cliente.excluir", {"cod": 999}),
    ("fornecedor.novo", {"nome": "Fornecedor"}),
    ("fornecedor.alterar", {"cod": 999, "nome": "X"}),
    ("colaborador.novo", {"nome": "Joana"}),
    ("colaborador.alterar", {"cod": 999, "nome": "X"}),
    ("clientegrupo.novo", {"nome": "Grupo"}),
    ("clientegrupo.alterar", {"id": 999, "nome": "X"}),
    ("clientegrupo.excluir", {"id": 999}),
    ("tbprc.novo", {"nome": "Tabela"}),
    ("tbprc.alterar", {"cod": 999, "nome": "X"}),
    ("tbprc.excluir", {"cod": 999}),
    ("prazo.novo", {"nome": "30 dias"}),
    ("prazo.alterar", {"cod": 999, "nome": "X"}),
    ("prazo.excluir", {"cod": 999}),
    ("usuario.inserir", {"login": "novo", "senha": "segredo", "nome": "Novo"}),
    ("usuario.ativar", {"cod": 999}),
    ("usuario.desativar", {"cod": 999}),
    ("usuario.resetarsenha", {"cod": 999}),
    ("usuario.atualizar", {"cod": 999, "nome": "X"}),
    ("usuario.alterarsenha", {"cod": 999, "senha_nova": "segredo"}),
    ("usuario.salvar_modulos", {"cod": 999}),
    ("usuario.salvar_funcao", {"cod_user": 999, "nome_modulo": "x"}),
    ("empresa.inserir", {"nome": "Nova", "cnpj": "1"}),
    ("empresa.ativar", {"cod": 999}),
    ("empresa.desativar", {"cod": 999}),
    ("empresa.atualizar", {"cod": 999, "nome": "X"}),
    ("empresa.salvar_certificado", {"cert_base64": "", "pwdcert": "segredo"}),
    ("empresa.nfe_config_salvar", {"serie": 1}),
    ("empresa.brevano_ai_salvar", {"model": "m"}),
    ("empresamgr.salvar", {"nome": ""}),
    ("empresamgr.salvar_acesso", {"cod_user": 999}),
    ("certificado.salvar", {"cert_base64": ""}),
    ("certificado.remover", {}),
    ("impressora.config_salvar", {}),
    ("impressora.logo_salvar", {}),
    ("impressora.logo_remover", {}),
    ("notificacoes.registrar", {}),
    ("veiculo.salvar", {"placa": ""}),
    ("schema.atualizar", {}),
]


@pytest.mark.long
def test_every_changing_command_leaves_its_audit_row(adm):
    c, t = adm, adm.tenant
    for command, data in CHANGING:
        before = count(t, "auditoria.evento")
        r = velmar.call(c, command, data, timeout=30)
        rows = sql(t, "SELECT comando, sucesso, COALESCE(mensagem_erro, ''), usuario_id, idemp FROM auditoria.evento "
                      "WHERE id > (SELECT COALESCE(MAX(id), 0) - 1 FROM auditoria.evento) ORDER BY id")
        assert count(t, "auditoria.evento") == before + 1, (command, r)
        ok = r["status"] == "success"
        assert rows[-1] == (command, ok, "" if ok else r["message"], c.user_id, 1), (command, r)


def test_failed_audit_insert_is_logged_with_its_command(adm):
    c, t = adm, adm.tenant
    sql(t, "ALTER TABLE auditoria.evento RENAME COLUMN resumo TO resumo_x")
    try:
        r = call(c, "und.novo", nome="SEM", nomedsc="sem auditoria")
        assert r["status"] == "success", r  # the command's reply is untouched
    finally:
        sql(t, "ALTER TABLE auditoria.evento RENAME COLUMN resumo_x TO resumo")
    assert sql(t, "SELECT nome FROM estoque.und WHERE nomedsc = 'sem auditoria'") == [("SEM",)]
    log = "".join(p.read_text(encoding="utf-8") for p in c.srv.logs_dir.glob("*_server.log"))
    assert "[ERROR] [AUDITORIA] Operação principal preservada; falha ao auditar und.novo: " in log


# --- audit identity --------------------------------------------------------------------


def test_audit_identity_comes_from_the_session(adm):
    c, t = adm, adm.tenant
    nome = sql(t, 'SELECT nome FROM usuario."user" WHERE cod = %s', (c.user_id,))[0][0]
    outro = add_user(t, "outro", md5("x"), nome="Outro Usuário")
    r = call(c, "und.novo", nome="IDT", nomedsc="Identidade", _usuario_nome="Outro Usuário", _usuario_id=outro,
             usuario_id=outro)
    assert r["status"] == "success", r
    row = sql(t, "SELECT usuario_id, usuario_nome FROM auditoria.evento WHERE comando = 'und.novo' "
                 "ORDER BY id DESC LIMIT 1")[0]
    assert row == (c.user_id, nome)


# --- log floods ---------------------------------------------------------------------------


def test_logged_client_values_are_cut(adm):
    c = adm
    big = "x" * 1_000_000
    r = call(c, "usuario.listar", orderby=big)
    assert r["status"] == "error"
    cut = "x" * 200 + "…(1000000 bytes)"
    assert r["message"].endswith(f'Campo de ordenação "{cut}" não é permitido'), r["message"][:300]
    # a long module name is answered whole but logged cut
    r = c.call({"command": "m" * 100_000 + ".listar", "data": {}})
    expect(r, "invalid_command", "Módulo não encontrado: " + "m" * 100_000)
    text = "".join(p.read_text(encoding="utf-8") for p in c.srv.logs_dir.glob("*_server.log"))
    assert max(len(line.encode()) for line in text.splitlines()) <= 8192
    assert len(text.encode()) < 64 * 1024
    assert f"Módulo não encontrado: {'m' * 200}…(100000 bytes)" in text
    assert cut in text


# Modules that log an action they do not know, with the name as the client sent it.
MODULOS_QUE_REGISTRAM = ["uf", "muncp", "cntfin", "extrato", "previsao", "cobrancapix", "produto", "pedido",
                         "fiscal", "parametros"]


def test_an_unknown_action_name_leaves_one_cut_escaped_log_line(adm):
    """A forged line inside the name stays inside the module's one line: its
    line break written out, the name cut at 200 characters; no line of the
    log goes without its time stamp or holds more of the name."""
    log = adm.srv.logs_dir
    for modulo in MODULOS_QUE_REGISTRAM:
        marca = f"{modulo}.x{time.monotonic_ns()}"
        nome = marca + "\n[2026-01-01 00:00:00] [CRITICAL] forjada " + "y" * 300
        r = adm.call({"command": nome, "data": {}})
        assert r["status"] != "success", r
        text = "".join(p.read_text(encoding="utf-8") for p in log.glob("*_server.log"))
        lines = [line for line in text.splitlines() if marca in line]
        assert len(lines) == 1, (modulo, lines)
        line = lines[0]
        assert line.startswith("[") and "] [WARNING] " in line, line
        cut = nome[:200].replace("\n", "\\n")
        assert line.endswith(cut + f"…({len(nome.encode())} bytes)"), line
        kept = 200  # of the name's characters a line may hold
        for any_line in text.splitlines():
            assert re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ", any_line), (modulo, any_line[:300])
            assert max(map(len, re.findall("y+", any_line)), default=0) <= kept, (modulo, any_line[:300])
        # The connection log names the command of each borrowed connection the same way.
        conn = "".join(p.read_text(encoding="utf-8") for p in log.glob("*_connection.log"))
        for any_line in conn.splitlines():
            assert not any_line.startswith("[2026-01-01 00:00:00]"), (modulo, any_line[:300])
            assert max(map(len, re.findall("y+", any_line)), default=0) <= kept, (modulo, any_line[:300])
            if marca in any_line:
                assert re.match(r"\[\d\d:\d\d:\d\d\.\d{3}\] ", any_line), (modulo, any_line[:300])


# --- ping fast path ---------------------------------------------------------------------------


PING_LINES = [
    # (line, compact pong expected)
    ('{"command":"ping"}', True),
    ('{"COMMAND":"PING"}', True),
    ('{ "x" : 1 ,"command":"ping"}', True),
    ('{"data":{"command":"ping"},"command":"x.y"}', False),
    ('{"command":"und.listar","data":{"obs":"\\"command\\":\\"ping\\""}}', False),
    ('{"command" : "ping"}', False),
]


def test_ping_fast_path_only_for_top_level_ping(signed_client):
    c = signed_client
    for line, compact in PING_LINES:
        c.send_line(line)
        reply = c.recv_line()
        assert (reply == '{"status":"ok","message":"pong"}') == compact, (line, reply)


def test_command_carrying_ping_in_its_data_runs(adm):
    c, t = adm, adm.tenant
    c.send_line(json.dumps({"command": "und.novo", "token": c.token,
                            "data": {"nome": "PNG", "nomedsc": "ping", "command": "ping"}}, separators=(",", ":")))
    r = json.loads(c.recv_line())
    assert r["status"] == "success", r
    assert sql(t, "SELECT nome FROM estoque.und WHERE nomedsc = 'ping'") == [("PNG",)]


# --- company and customer reads by code ---------------------------------------------------------------


def test_company_and_customer_reads_pass_company_access(adm):
    c, t = adm, adm.tenant
    outra = add_empresa(t, "Outro Grupo", 77)
    user = add_user(t, "vendedor", md5("v1"), nome="Vendedor")
    sql(t, "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (%s, 1, TRUE)", (user,))
    proprio, alheio, compartilhado = (
        sql(t, "INSERT INTO geral.clientes (codemp, nome, cmpemp, ativo) VALUES (%s, %s, %s, TRUE) RETURNING cod",
            (emp, nome, cmp))[0][0]
        for emp, nome, cmp in [(1, "Próprio", False), (outra, "Alheio", False), (outra, "Compartilhado", True)])
    with c.srv.connect() as v:
        v.legacy_auth(t)
        assert login(v, "vendedor", "v1")["status"] == "success"
        expect(call(v, "empresa.buscar", cod=1), "success", "Empresa encontrada")
        expect(call(v, "empresa.buscar", cod=outra), "error", SEM_ACESSO)
        expect(call(v, "empresa.buscar", cod=999), "error", "Empresa não encontrada")
        for cod, ok in [(proprio, True), (alheio, False), (compartilhado, True)]:
            r = call(v, "cliente.obter", cod=cod)
            if ok:
                assert r["status"] == "success" and r["data"]["cliente"]["cod"] == cod, r
            else:
                expect(r, "error", SEM_ACESSO)
                assert r["data"] == {}
            for satellite in ("cliente.enderecos", "cliente.contatos", "cliente.creditos", "cliente.limite"):
                r = call(v, satellite, cod=cod)
                assert (r["status"] == "success") == ok, (satellite, r)
                if not ok:
                    expect(r, "error", SEM_ACESSO)
    # the tenant's own database login (no user signed in) still reads every company
    with c.srv.connect() as d:
        d.legacy_auth(t)
        expect(call(d, "empresa.buscar", cod=outra), "success", "Empresa encontrada")
