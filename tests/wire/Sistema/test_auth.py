"""Sign-in: legacy "auth" then the "auth.*" commands, read back from the database."""

from acesso_fixtures import add_empresa, add_user, fresh, grant, login, md5, sql, tclient  # noqa: F401
from conftest import DEMO_LOGIN, DEMO_PASSWORD

BUNDLE = ["usuario", "empresa", "config", "funcoes", "empresas_acesso", "sessao"]


def test_login_binds_session_and_returns_bundle(server, tenant):
    c = server.connect()
    token = c.legacy_auth(tenant)
    r = login(c, DEMO_LOGIN, DEMO_PASSWORD)
    assert (r["status"], r["message"], r.get("code")) == ("success", "Login realizado com sucesso", None)
    assert list(r["data"]) == ["token"] + BUNDLE
    assert r["data"]["token"] == token
    u = r["data"]["usuario"]
    assert list(u)[:6] == ["cod", "login", "nome", "email", "status", "troca_senha"]
    assert "senha" not in u and u["login"] == "admin" and u["status"] is True
    e = r["data"]["empresa"]
    assert (e["cod"], e["ambiente_nfe"], list(e)[-1]) == (1, 2, "ambiente_nfe")
    assert [x["cod"] for x in r["data"]["empresas_acesso"]] == [2, 1]  # ordered by name
    s = r["data"]["sessao"]
    assert list(s) == ["data_login", "user_cod", "empresa_cod", "versao_sistema"]
    assert (s["user_cod"], s["empresa_cod"], s["versao_sistema"]) == (u["cod"], 1, "2.0")
    # The session now carries user and company: obterdadosusuario answers for them.
    d = c.call({"command": "auth.obterdadosusuario", "data": {}})
    assert (d["status"], d["message"]) == ("success", "Dados obtidos com sucesso")
    # the bundle's own order (the login reply moves "funcoes" ahead)
    assert list(d["data"]["dados"]) == ["usuario", "empresa", "config", "empresas_acesso", "funcoes", "sessao"]
    assert d["data"]["dados"]["empresa"]["cod"] == 1
    c.close()


def test_signed_client_fixture(signed_client):
    assert signed_client.empresa == 1 and signed_client.user_id == 1
    r = signed_client.call({"command": "auth.validarsessao", "data": {}})
    assert (r["status"], r["message"], r["data"]) == ("success", "Sessão válida", {"valido": True})


def test_login_refusals(tclient):
    t = tclient.tenant
    add_user(t, "plain", "  Texto Claro ")
    add_user(t, "digest", md5("certa"))
    inativo = add_user(t, "inativo", md5("certa"), status=False)
    grant(t, inativo, 1)
    semacesso = add_user(t, "semacesso", md5("certa"))
    grant(t, semacesso, 2, status=False)
    cases = [
        ({"login": "", "senha": "x", "empresa_cod": 1}, "Login é obrigatório"),
        ({"login": "admin", "senha": "  ", "empresa_cod": 1}, "Senha é obrigatória"),
        ({"login": "admin", "senha": "x", "empresa_cod": "1"}, "Empresa é obrigatória"),  # a text reads as 0
        ({"login": "ninguem", "senha": "x", "empresa_cod": 1}, "Usuário não encontrado"),
        ({"login": "admin", "senha": "errada", "empresa_cod": 1}, "Senha inválida"),
        # the stored digest itself is not a password
        ({"login": "digest", "senha": md5("certa"), "empresa_cod": 1}, "Senha inválida"),
        ({"login": "inativo", "senha": "errada", "empresa_cod": 1}, "Senha inválida"),
        ({"login": "inativo", "senha": "certa", "empresa_cod": 1}, "Usuário desativado"),
        # an inactive row blocks even inside the group
        ({"login": "semacesso", "senha": "certa", "empresa_cod": 2}, "Acesso à empresa desativado"),
        # no row at all and no active row in the group
        ({"login": "semacesso", "senha": "certa", "empresa_cod": 1}, "Usuário não possui acesso à empresa selecionada"),
        ({"login": "plain", "senha": "texto claro", "empresa_cod": 1}, "Usuário não possui acesso à empresa selecionada"),
    ]
    for data, message in cases:
        r = tclient.call({"command": "auth.login", "data": data})
        assert (r["status"], r["message"], r.get("code"), r["data"]) == ("error", message, "ERR_LOGIN", {}), data
    # nothing was bound to the session by the refusals
    r = tclient.call({"command": "auth.obterdadosusuario", "data": {}})
    assert (r["status"], r["message"]) == ("error", "Sessão inválida")
    assert sql(t, "SELECT COUNT(*) FROM usuario.acesso_empresa WHERE cod_user = %s", (semacesso,))[0][0] == 1


def test_login_plain_and_digest_passwords(tclient):
    t = tclient.tenant
    plain = add_user(t, "Plain", "  Texto Claro ")
    grant(t, plain, 1)
    r = login(tclient, "PLAIN", " texto CLARO ")
    assert (r["status"], r["data"]["usuario"]["cod"]) == ("success", plain)
    dig = add_user(t, "dig", md5("Certa"))
    grant(t, dig, 1)
    assert login(tclient, "dig", "certa")["message"] == "Senha inválida"  # a digest keeps the letter case
    r = login(tclient, "dig", " Certa ")  # the sent password is trimmed
    assert (r["status"], r["data"]["usuario"]["cod"]) == ("success", dig)


def test_group_grant_and_isolated_company(tclient):
    t = tclient.tenant
    terceira = add_empresa(t, "Terceira do Grupo", 1, operacional="true")
    sozinha = add_empresa(t, "Sozinha", 0)
    semgrupo = add_empresa(t, "Sem Grupo", None)
    user = add_user(t, "grupo", md5("g"))
    grant(t, user, 1)
    for empresa in (sozinha, semgrupo):
        r = login(tclient, "grupo", "g", empresa)
        assert (r["status"], r["message"]) == ("error", "Usuário não possui acesso à empresa selecionada")
    # listed before the grant, by the group rule
    r = login(tclient, "grupo", "g", 1)
    assert [e["cod"] for e in r["data"]["empresas_acesso"]] == [terceira, 2, 1]
    r = login(tclient, "grupo", "g", terceira)
    assert r["status"] == "success"
    assert r["data"]["empresa"]["ambiente_nfe"] == 1
    rows = sql(t, "SELECT status FROM usuario.acesso_empresa WHERE cod_user = %s AND cod_empresa = %s",
               (user, terceira))
    assert rows == [(True,)]
    # the next login finds the row and does not insert another
    assert login(tclient, "grupo", "g", terceira)["status"] == "success"
    assert sql(t, "SELECT COUNT(*) FROM usuario.acesso_empresa WHERE cod_user = %s", (user,))[0][0] == 2


def test_login_without_token(fresh):
    srv, t = fresh
    with srv.connect() as c:
        r = login(c, DEMO_LOGIN, DEMO_PASSWORD)  # no token, no database named
        assert (r["status"], r["message"], r["code"]) == ("error", "Conexão não disponível", "ERR_LOGIN")
        r = login(c, DEMO_LOGIN, DEMO_PASSWORD, 2, dbuser=t["role"], dbname=t["db"])
        assert (r["status"], r["message"]) == ("success", "Login realizado com sucesso")
        token = r["data"]["token"]
        assert len(token) == 32 and r["data"]["sessao"]["empresa_cod"] == 2
        c.token = token
        v = c.call({"command": "auth.obterdadosusuario", "data": {}})
        assert (v["status"], v["data"]["dados"]["empresa"]["cod"]) == ("success", 2)


def test_login_with_dead_token_finds_no_connection(tclient):
    # on a connection that a live token authenticated (an unknown token on a
    # fresh connection closes it): the check fails before any session lookup
    assert tclient.call({"command": "auth.validarsessao", "data": {}})["data"] == {"valido": True}
    r = tclient.call({"command": "auth.login", "token": "0" * 32,
                      "data": {"login": DEMO_LOGIN, "senha": DEMO_PASSWORD, "empresa_cod": 1}})
    assert (r["status"], r["message"], r["code"]) == ("error", "Conexão não disponível", "ERR_LOGIN")
    r = tclient.call({"command": "auth.validarsessao", "data": {}})
    assert r["data"] == {"valido": True}


def test_pdvlogin(fresh):
    srv, t = fresh
    with srv.connect() as c:
        base = {"login": DEMO_LOGIN, "senha": DEMO_PASSWORD, "empresa_cod": 1, "dbuser": t["role"], "dbname": t["db"]}
        for missing, message in [("login", "Login é obrigatório"), ("senha", "Senha é obrigatória"),
                                 ("empresa_cod", "Empresa é obrigatória"),
                                 ("dbuser", "DBUser é obrigatório (token file ausente)"),
                                 ("dbname", "DBName é obrigatório (token file ausente)")]:
            data = {k: v for k, v in base.items() if k != missing}
            r = c.call({"command": "auth.pdvlogin", "data": data})
            assert (r["status"], r["message"], r["code"]) == ("error", message, "ERR_PDV_LOGIN")
        r = c.call({"command": "auth.pdvlogin", "data": dict(base, senha="x")})
        assert (r["status"], r["message"], r["code"]) == ("error", "Senha inválida", "ERR_PDV_LOGIN")
        r = c.call({"command": "auth.pdvlogin", "data": base})
        assert (r["status"], r["message"]) == ("success", "Login PDV realizado com sucesso")
        assert list(r["data"]) == ["token", "usuario"]
        assert r["data"]["usuario"] == {"cod": 1, "nome": "Administrador"}
        c.token = r["data"]["token"]
        v = c.call({"command": "auth.validarsessao", "data": {}})
        assert v["data"] == {"valido": True}
        # a second sign-in opens another session; the first stays
        c2_token = c.call({"command": "auth.pdvlogin", "token": c.token, "data": base})["data"]["token"]
        assert c2_token != c.token
        assert c.call({"command": "auth.validarsessao", "data": {}})["data"] == {"valido": True}


def test_trocar_empresa(tclient):
    t = tclient.tenant
    r = tclient.call({"command": "auth.trocar_empresa", "data": {"nova_empresa_cod": 2}})
    assert (r["status"], r["message"], r["code"]) == ("error", "Sessão inválida — faça login novamente",
                                                       "ERR_TROCAR_EMPRESA")
    user = add_user(t, "troca", md5("t"))
    grant(t, user, 1)
    bloqueada = add_empresa(t, "Bloqueada", 1)
    grant(t, user, bloqueada, status=False)
    fora = add_empresa(t, "Fora", 7)
    assert login(tclient, "troca", "t", 1)["status"] == "success"
    for data, message in [({}, "nova_empresa_cod é obrigatório"),
                          ({"nova_empresa_cod": bloqueada}, "Acesso à empresa desativado"),
                          ({"nova_empresa_cod": fora}, "Você não tem acesso à empresa selecionada")]:
        r = tclient.call({"command": "auth.trocar_empresa", "data": data})
        assert (r["status"], r["message"], r["code"]) == ("error", message, "ERR_TROCAR_EMPRESA")
    r = tclient.call({"command": "auth.trocar_empresa", "data": {"nova_empresa_cod": 2}})
    assert (r["status"], r["message"]) == ("success", "Empresa trocada com sucesso")
    assert list(r["data"]) == ["token", "usuario", "empresa", "config", "funcoes", "empresas_acesso"]
    assert r["data"]["token"] == tclient.token and r["data"]["empresa"]["cod"] == 2
    assert sql(t, "SELECT status FROM usuario.acesso_empresa WHERE cod_user = %s AND cod_empresa = 2",
               (user,)) == [(True,)]
    d = tclient.call({"command": "auth.obterdadosusuario", "data": {}})
    assert d["data"]["dados"]["sessao"]["empresa_cod"] == 2


def test_logout_validarsessao_listarempresas(tclient):
    r = tclient.call({"command": "auth.listarempresas", "data": {}})
    assert (r["status"], r["message"]) == ("success", "2 empresa(s) encontrada(s)")
    assert list(r["data"]) == ["items", "total"] and r["data"]["total"] == 2
    assert list(r["data"]["items"][0]) == ["cod", "nome", "cnpj", "fantazia", "uf", "cidade"]
    r = tclient.call({"command": "auth.validarsessao", "data": {}})
    assert (r["status"], r["message"], r["data"]) == ("success", "Sessão válida", {"valido": True})
    r = tclient.call({"command": "auth.logout", "data": {}})
    assert (r["status"], r["message"], r["data"]) == ("success", "Logout realizado com sucesso", {})
    r = tclient.call({"command": "auth.validarsessao", "data": {}})
    assert (r["status"], r["message"], r["data"]) == ("success", "Sessão inválida ou expirada", {"valido": False})
    r = tclient.call({"command": "auth.listarempresas", "data": {}})
    assert (r["status"], r["message"]) == ("error", "Erro ao listar empresas: Conexão não disponível")


def test_unknown_auth_command(tclient):
    r = tclient.call({"command": "auth.Qualquer", "data": {}})
    assert (r["status"], r["message"]) == ("invalid_command", "Comando não reconhecido: auth.Qualquer")


def test_config_row_and_empty_config(tclient):
    t = tclient.tenant
    user = add_user(t, "semconfig", md5("s"))
    grant(t, user, 1)
    r = login(tclient, "semconfig", "s")
    assert r["data"]["config"] == {} and r["data"]["funcoes"] == []
    sql(t, "INSERT INTO usuario.funcao (cod_user, nome_modulo, salvar) VALUES (%s, 'VENDAS', true), (%s, 'CONFIG', false)",
        (user, user))
    r = login(tclient, "semconfig", "s")
    assert [f["nome_modulo"] for f in r["data"]["funcoes"]] == ["CONFIG", "VENDAS"]
    assert list(r["data"]["funcoes"][0]) == ["cod", "nome_modulo", "cod_user", "novo", "salvar", "alterar", "consulta",
                                             "deleta", "imprimir", "cancelar", "desfaz", "dataretroativa"]
    r = login(tclient, DEMO_LOGIN, DEMO_PASSWORD)
    assert r["data"]["config"]["coduser"] == 1
