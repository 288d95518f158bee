"""Users and rights: the "usuario.*" commands, read back from the database."""

import time

import pytest

import velmar
from acesso_fixtures import add_user, fresh, grant, login, md5, sql  # noqa: F401
from velmar import call

USR_FIELDS = ["cod", "login", "nome", "email", "status", "data", "troca_senha", "md_padrao", "cod_resp", "md_compras",
              "md_estoque", "md_financeiro", "md_vendas", "md_config", "acesso_compras", "acesso_estoque",
              "acesso_financeiro", "acesso_vendas", "acesso_config"]


@pytest.fixture
def adm(fresh_signed_client):
    """The demo administrator signed into company 1 of a private tenant."""
    return fresh_signed_client


def user_row(t, cod, cols):
    return sql(t, f'SELECT {cols} FROM usuario."user" WHERE cod = %s', (cod,))[0]


def test_inserir_buscar_listar(adm):
    t = adm.tenant
    r = call(adm, "usuario.inserir", login=" maria ", senha=" s3nha ", nome="Maria Souza", email="m@x", troca_senha=True,
             cod_resp=4)
    assert (r["status"], r["message"]) == ("success", "Usuário criado com sucesso")
    cod = r["data"]["cod"]
    assert user_row(t, cod, "login, senha, nome, status, troca_senha, cod_resp, data = CURRENT_DATE") == \
        ("maria", md5("s3nha"), "Maria Souza", True, True, 4, True)
    assert sql(t, "SELECT cod_empresa, status FROM usuario.acesso_empresa WHERE cod_user = %s", (cod,)) == [(1, True)]
    # the new user signs in with the password as created (own session: adm stays the administrator)
    r = adm.call({"command": "auth.pdvlogin", "data": {"login": "maria", "senha": "s3nha", "empresa_cod": 1,
                                                       "dbuser": t["role"], "dbname": t["db"]}})
    assert (r["status"], r["data"]["usuario"]) == ("success", {"cod": cod, "nome": "Maria Souza"})

    r = call(adm, "usuario.inserir", login="MARIA", senha="x", nome="Outra")
    assert (r["status"], r["message"]) == ("error", 'Erro ao inserir usuário: Login "MARIA" já existe')
    for missing in ("login", "senha", "nome"):
        data = {"login": "novo", "senha": "x", "nome": "N"}
        data[missing] = "  "
        r = adm.call({"command": "usuario.inserir", "data": data})
        assert (r["status"], r["message"]) == ("error", f'Erro ao inserir usuário: Campo "{missing}" é obrigatório')

    r = call(adm, "usuario.buscar", cod=cod)
    assert (r["status"], r["message"]) == ("success", "Usuário encontrado")
    assert list(r["data"]["usuario"]) == USR_FIELDS
    r = call(adm, "usuario.buscar", cod=99999)
    assert (r["status"], r["message"]) == ("error", "Usuário não encontrado")
    r = call(adm, "usuario.buscar", cod="5")
    assert (r["status"], r["message"]) == ("error", "Erro ao buscar usuário: Código do usuário é obrigatório")

    r = call(adm, "usuario.listar", busca="souz")
    assert (r["status"], r["message"]) == ("success", "1 usuário(s) encontrado(s)")
    assert [u["cod"] for u in r["data"]["items"]] == [cod] and r["data"]["total"] == 1
    call(adm, "usuario.desativar", cod=cod)
    assert call(adm, "usuario.listar", busca="souz")["data"]["total"] == 0
    r = call(adm, "usuario.listar", ativo=False, orderby="login")
    assert [u["login"] for u in r["data"]["items"]] == ["maria"]
    r = call(adm, "usuario.listar", orderby="senha")
    assert (r["status"], r["message"]) == ("error", 'Erro ao listar usuários: Campo de ordenação "senha" não é permitido')


def test_atualizar_ativar_senhas(adm):
    t = adm.tenant
    cod = add_user(t, "joao", md5("a"), troca_senha=True)
    r = call(adm, "usuario.atualizar", cod=cod, login="", nome="João Silva", email="j@x")
    assert (r["status"], r["message"]) == ("success", "Usuário atualizado com sucesso")
    assert user_row(t, cod, "login, nome, email, troca_senha") == ("joao", "João Silva", "j@x", False)
    r = call(adm, "usuario.atualizar", cod=cod, login="ADMIN", nome="X")
    assert r["message"] == 'Erro ao atualizar usuário: Login "ADMIN" já está em uso por outro usuário'
    r = call(adm, "usuario.atualizar", cod=cod, login="jsilva", nome="João", troca_senha=True)
    assert user_row(t, cod, "login, nome, troca_senha") == ("jsilva", "João", True)
    assert call(adm, "usuario.atualizar", cod=0, nome="x")["message"] == \
        "Erro ao atualizar usuário: Código do usuário é obrigatório"

    assert call(adm, "usuario.desativar", cod=cod)["message"] == "Usuário desativado"
    assert user_row(t, cod, "status") == (False,)
    assert call(adm, "usuario.ativar", cod=cod)["message"] == "Usuário ativado"
    assert user_row(t, cod, "status") == (True,)
    assert call(adm, "usuario.ativar")["message"] == "Erro ao ativar: Código obrigatório"
    assert call(adm, "usuario.desativar", cod="x")["message"] == "Erro ao desativar: Código obrigatório"

    r = call(adm, "usuario.alterarsenha", cod=cod, senha_nova="nova")
    assert (r["status"], r["message"]) == ("success", "Senha alterada com sucesso")
    assert user_row(t, cod, "senha, troca_senha") == (md5("nova"), False)
    assert call(adm, "usuario.alterarsenha", cod=cod)["message"] == \
        'Erro ao alterar senha: Campo "senha_nova" é obrigatório'

    r = call(adm, "usuario.resetarsenha", cod=cod)
    assert (r["status"], r["message"], r["data"]) == (
        "success", 'Senha de "jsilva" resetada para 123. Troca obrigatória no próximo login.', {"login": "jsilva"})
    assert user_row(t, cod, "senha, troca_senha") == (md5("123"), True)
    r = call(adm, "usuario.resetarsenha", cod=99999)
    assert r["status"] == "error" and r["message"].startswith("Erro ao resetar senha: ")


def test_reset_password_from_ini(make_server, fresh_tenant):
    from conftest import _sign_in
    srv = make_server(for_tenant=fresh_tenant, ini={"Seguranca": {"SenhaReset": "Rz847q"}})
    c = _sign_in(srv, fresh_tenant)
    cod = add_user(fresh_tenant, "zeca", md5("a"))
    r = call(c, "usuario.resetarsenha", cod=cod)
    assert r["message"] == 'Senha de "zeca" resetada para Rz847q. Troca obrigatória no próximo login.'
    assert user_row(fresh_tenant, cod, "senha") == (md5("Rz847q"),)
    c.close()
    logs = "".join(p.read_text(errors="replace") for p in (srv.logs_dir).glob("*.log")) if srv.logs_dir.exists() else ""
    # Letters around the digits: a bare number could be part of a time stamp.
    assert "Rz847q" not in logs and "Rz847q" not in srv.stdout_text()


def test_modulos_e_funcoes(adm):
    t = adm.tenant
    cod = add_user(t, "mod", md5("a"))
    r = call(adm, "usuario.salvar_modulos", cod=cod, md_vendas=True)
    assert (r["status"], r["message"]) == ("success", "Módulos do usuário atualizados")
    assert user_row(t, cod, "md_compras, acesso_compras, md_estoque, acesso_estoque, md_financeiro, acesso_financeiro, "
                            "md_vendas, acesso_vendas, md_config, acesso_config") == \
        (False, False, False, False, False, False, True, True, False, False)
    call(adm, "usuario.salvar_modulos", cod=cod, md_compras=True, acesso_compras=False)
    assert user_row(t, cod, "md_compras, acesso_compras, md_vendas") == (True, False, False)

    r = call(adm, "usuario.salvar_funcao", cod_user=cod, nome_modulo="  vendas ", novo=True, consulta=True)
    assert (r["status"], r["message"]) == ("success", 'Permissão "VENDAS" salva')
    sql(t, "UPDATE usuario.funcao SET nome_modulo = ' Vendas' WHERE cod_user = %s", (cod,))
    call(adm, "usuario.salvar_funcao", cod_user=cod, nome_modulo="vendas", salvar=True)
    rows = sql(t, "SELECT nome_modulo, novo, salvar, consulta FROM usuario.funcao WHERE cod_user = %s", (cod,))
    assert rows == [(" Vendas", False, True, False)]  # the existing row was updated, not a second one added
    r = call(adm, "usuario.salvar_funcao", cod_user=cod, nome_modulo="o'brien; drop table x", deleta=True)
    assert r["message"] == "Permissão \"O'BRIEN; DROP TABLE X\" salva"
    assert sql(t, "SELECT COUNT(*) FROM usuario.funcao WHERE cod_user = %s AND nome_modulo = %s",
               (cod, "O'BRIEN; DROP TABLE X"))[0][0] == 1
    assert call(adm, "usuario.salvar_funcao", nome_modulo="X")["message"] == \
        "Erro ao salvar permissão: cod_user é obrigatório"
    assert call(adm, "usuario.salvar_funcao", cod_user=cod)["message"] == \
        'Erro ao salvar permissão: Campo "nome_modulo" é obrigatório'

    r = call(adm, "usuario.listarpermissoes", cod=cod)
    assert (r["status"], r["message"]) == ("success", "2 permissão(ões) encontrada(s)")
    assert [f["nome_modulo"] for f in r["data"]["funcoes"]] == [" Vendas", "O'BRIEN; DROP TABLE X"]
    r = call(adm, "usuario.buscarcompleto", cod=cod)
    assert (r["status"], r["message"]) == ("success", "Dados completos obtidos")
    assert list(r["data"]["dados"]) == ["usuario", "funcoes", "empresas_acesso"]
    assert r["data"]["dados"]["empresas_acesso"] == []
    r = call(adm, "usuario.buscarcompleto", cod=1)
    assert [(e["cod_empresa"], e["empresa_nome"]) for e in r["data"]["dados"]["empresas_acesso"]] == \
        [(2, "Velmar Demonstração Filial Ltda"), (1, "Velmar Demonstração Ltda")]


def test_empresa_modulos(adm):
    r = call(adm, "usuario.empresa_modulos")
    assert (r["status"], r["message"]) == ("success", "Módulos da empresa obtidos")
    assert list(r["data"]["modulos"]) == ["cod", "nome", "md_compras", "md_estoque", "md_financeiro", "md_vendas",
                                          "md_fiscal", "md_config"]
    assert r["data"]["modulos"]["cod"] == 1
    assert call(adm, "usuario.empresa_modulos", cod_empresa=2)["data"]["modulos"]["cod"] == 2
    # another company only for who may enter it (the sign-in rule, group included)
    t = adm.tenant
    outra = sql(t, "INSERT INTO public.empresa (nome, idcliente) VALUES ('Outro Grupo', 9) RETURNING cod")[0][0]
    grupo = sql(t, "INSERT INTO public.empresa (nome, idcliente) VALUES ('Mesmo Grupo', 1) RETURNING cod")[0][0]
    for empresa in (outra, 999):
        r = call(adm, "usuario.empresa_modulos", cod_empresa=empresa)
        assert (r["status"], r["message"], r["data"]) == ("error", "Usuário não possui acesso à empresa selecionada", {})
    assert call(adm, "usuario.empresa_modulos", cod_empresa=grupo)["data"]["modulos"]["cod"] == grupo
    # the check writes no access row
    assert sql(t, "SELECT COUNT(*) FROM usuario.acesso_empresa WHERE cod_empresa = %s", (grupo,))[0][0] == 0


def test_empresa_modulos_tenant_login(fresh):
    srv, t = fresh
    with srv.connect() as c:
        c.legacy_auth(t)
        r = call(c, "usuario.empresa_modulos")
        assert (r["status"], r["message"]) == ("error", "Erro ao obter módulos da empresa: Empresa não identificada na sessão")
        r = call(c, "usuario.empresa_modulos", cod_empresa=999)
        assert (r["status"], r["message"]) == ("error", "Empresa não encontrada")
        assert call(c, "usuario.empresa_modulos", cod_empresa=2)["data"]["modulos"]["cod"] == 2


def test_permission_rule(adm):
    t = adm.tenant
    comum = add_user(t, "comum", md5("c"))
    grant(t, comum, 1)
    alvo = add_user(t, "alvo", md5("a"))
    assert login(adm, "comum", "c")["status"] == "success"
    admin_cmds = [
        ("usuario.inserir", {"login": "x1", "senha": "x", "nome": "X"}),
        ("usuario.atualizar", {"cod": alvo, "nome": "Y"}),
        ("usuario.ativar", {"cod": alvo}),
        ("usuario.desativar", {"cod": alvo}),
        ("usuario.resetarsenha", {"cod": alvo}),
        ("usuario.salvar_modulos", {"cod": alvo, "md_config": True}),
        ("usuario.salvar_funcao", {"cod_user": comum, "nome_modulo": "CONFIG", "salvar": True}),
        ("usuario.alterarsenha", {"cod": alvo, "senha_nova": "z"}),
    ]
    before = sql(t, 'SELECT md5(string_agg(u::text, \'|\' ORDER BY cod)) FROM usuario."user" u')
    for command, data in admin_cmds:
        r = adm.call({"command": command, "data": data})
        assert (r["status"], r["message"]) == ("error", "Sem permissão para esta operação"), command
    assert sql(t, 'SELECT md5(string_agg(u::text, \'|\' ORDER BY cod)) FROM usuario."user" u') == before
    assert sql(t, "SELECT COUNT(*) FROM usuario.funcao WHERE cod_user = %s", (comum,))[0][0] == 0
    # reading is open, and everyone may change their own password
    assert call(adm, "usuario.listar")["status"] == "success"
    assert call(adm, "usuario.alterarsenha", cod=comum, senha_nova="minha")["status"] == "success"
    assert user_row(t, comum, "senha") == (md5("minha"),)

    # md_config grants it; a CONFIG row with salvar false takes it away again
    sql(t, 'UPDATE usuario."user" SET md_config = true WHERE cod = %s', (comum,))
    assert call(adm, "usuario.ativar", cod=alvo)["status"] == "success"
    sql(t, "INSERT INTO usuario.funcao (cod_user, nome_modulo, salvar) VALUES (%s, 'CONFIG', false)", (comum,))
    assert call(adm, "usuario.ativar", cod=alvo)["message"] == "Sem permissão para esta operação"


def test_tenant_login_keeps_full_access(fresh):
    srv, t = fresh
    with srv.connect() as c:
        c.legacy_auth(t)
        r = call(c, "usuario.inserir", login="semsessao", senha="x", nome="S")
        assert r["status"] == "success"
        # a session without a company creates the user without any access row
        assert sql(t, "SELECT COUNT(*) FROM usuario.acesso_empresa WHERE cod_user = %s", (r["data"]["cod"],))[0][0] == 0


def test_unknown_usuario_command(adm):
    r = call(adm, "usuario.Apagar")
    assert (r["status"], r["message"]) == ("invalid_command", "Comando não reconhecido: usuario.Apagar")


# --- one login per user ---------------------------------------------------------


@pytest.fixture
def two_admins(make_server, migrated_tenant):
    """Two sessions of the demo administrator on a server over a migrated tenant
    (the login's unique index in place)."""
    srv = make_server(for_tenant=migrated_tenant)
    a, b = velmar.sign_in(srv, migrated_tenant), velmar.sign_in(srv, migrated_tenant)
    a.tenant = migrated_tenant
    yield a, b
    a.close()
    b.close()


def send(c, command, **data):
    c.send({"command": command, "data": data, "token": c.token})


def at_once(t, *requests):
    """Sends each (client, command, data) while another transaction holds the
    users' table, then lets them go together; their replies' messages, sorted."""
    holder = velmar.pg_connect(dbname=t["db"])
    try:
        with holder.cursor() as cur:
            cur.execute("BEGIN")
            cur.execute('LOCK TABLE usuario."user" IN ACCESS EXCLUSIVE MODE')
            for c, command, data in requests:
                send(c, command, **data)
            velmar.wait_until(lambda: velmar.sql(t, "SELECT count(DISTINCT pid) FROM pg_locks WHERE NOT granted"
                                                    " AND relation = 'usuario.\"user\"'::regclass"
                                                    " AND database = (SELECT oid FROM pg_database"
                                                    " WHERE datname = current_database())")[0][0]
                              >= len(requests), what="every request waiting for the users' table")
            cur.execute("COMMIT")
    finally:
        holder.close()
    return sorted(c.recv(timeout=15)["message"] for c, _, _ in requests)


def logins_like(t, folded):
    return sql(t, 'SELECT count(*) FROM usuario."user" WHERE LOWER(login) = %s', (folded,))[0][0]


def test_concurrent_inserts_of_one_login_make_one_user(two_admins):
    a, b = two_admins
    t = a.tenant
    for i in range(15):
        replies = at_once(t, (a, "usuario.inserir", dict(login=f"Dup{i}", senha="a", nome="A")),
                          (b, "usuario.inserir", dict(login=f"dup{i}", senha="b", nome="B")))
        assert replies[1] == "Usuário criado com sucesso", replies
        assert replies[0] in ('Erro ao inserir usuário: Login "Dup%d" já existe' % i,
                              'Erro ao inserir usuário: Login "dup%d" já existe' % i), replies
        assert logins_like(t, f"dup{i}") == 1
    # the one user signs in with its own password
    senha = "a" if sql(t, 'SELECT login FROM usuario."user" WHERE LOWER(login) = %s', ("dup0",))[0][0] == "Dup0" else "b"
    r = a.call({"command": "auth.pdvlogin", "data": {"login": "DUP0", "senha": senha, "empresa_cod": 1,
                                                     "dbuser": t["role"], "dbname": t["db"]}})
    assert r["status"] == "success", r


def test_concurrent_renames_to_one_login_leave_one_holder(two_admins):
    a, b = two_admins
    t = a.tenant
    first, second = add_user(t, "primeiro", md5("a")), add_user(t, "segundo", md5("b"))
    for i in range(15):
        replies = at_once(t, (a, "usuario.atualizar", dict(cod=first, login=f"Novo{i}", nome="Primeiro")),
                          (b, "usuario.atualizar", dict(cod=second, login=f"novo{i}", nome="Segundo")))
        assert replies[1] == "Usuário atualizado com sucesso", replies
        assert replies[0] in ('Erro ao atualizar usuário: Login "Novo%d" já está em uso por outro usuário' % i,
                              'Erro ao atualizar usuário: Login "novo%d" já está em uso por outro usuário' % i), replies
        assert logins_like(t, f"novo{i}") == 1


def test_login_taken_by_a_writer_outside_the_server(two_admins):
    """The unique index on the login as sign-in folds it answers for a writer
    that took no lock: the second write gets the command's own refusal."""
    a, _ = two_admins
    t = a.tenant
    with pytest.raises(Exception, match="ux_user_login"):
        add_user(t, "ADMIN", md5("x"))
    outside = velmar.pg_connect(dbname=t["db"])
    try:
        with outside.cursor() as cur:
            cur.execute("BEGIN")
            cur.execute('INSERT INTO usuario."user" (login, senha, nome) VALUES (%s, %s, %s)', ("zed", md5("z"), "Zed"))
            send(a, "usuario.inserir", login="ZED", senha="x", nome="Outro")
            # The insert waits at the index for the open transaction.
            velmar.wait_until(lambda: velmar.sql(t, "SELECT 1 FROM pg_locks JOIN pg_stat_activity USING (pid)"
                                                    " WHERE NOT granted AND locktype = 'transactionid'"
                                                    " AND datname = current_database()"), what="the insert waiting")
            cur.execute("COMMIT")
    finally:
        outside.close()
    assert a.recv(timeout=15)["message"] == 'Erro ao inserir usuário: Login "ZED" já existe'
    assert logins_like(t, "zed") == 1
