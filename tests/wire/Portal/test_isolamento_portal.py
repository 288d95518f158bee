"""Customer portal isolation: the customer's views run only on the portal
session "portal.autenticar" opens, bound to tenant, company and customer;
the staff's access commands need the settings right; sign-in guessing is
limited and portal passwords have a minimum length."""

import pytest

import velmar
from isolamento_sessoes_fixtures import (SENHA_B, SENHA_CAIXA, SENHAS, USUARIOS, db, env, ok,  # noqa: F401
                                         pdv_sign_in, portal_sign_in, web_session)
from velmar import call, expect

pytestmark = pytest.mark.xdist_group("isolamento_portal")

NAO_AUTENTICADO = "Erro no Lupiva: Cliente do portal não autenticado"
SEM_PERMISSAO = "Sem permissão para esta operação"
MUITAS = "Muitas tentativas de login; tente novamente em alguns minutos"
DANFE = "/api/v1/nfe/danfe"

# Company 3's customer as the old form let any session name it.
TRES = {"slug": "loja3", "codcli": 9301}
CUSTOMER_COMMANDS = [
    ("portal.pedidos_listar", TRES),
    ("portal.os_listar", TRES),
    ("portal.os_obter", dict(TRES, cod=1)),
    ("portal.financeiro", TRES),
    ("portal.documentos", TRES),
    ("portal.documento_pdf", dict(TRES, id=0)),  # the NF-e id is filled in by the test
    ("portal.produtos_listar", dict(TRES, busca="a")),
    ("portal.pedido_criar", dict(TRES, itens=[{"codprd": 1, "quantidade": 1}])),
]


def acessos(env):
    return db(env.a, "SELECT idemp, codcli, usuario, senha_hash, senha_salt, ativo, ultimo_acesso"
                     " FROM integracao.portal_acesso ORDER BY idemp, codcli")


def test_customer_views_refused_on_user_pos_and_web_server_sessions(env):
    env.stub.reset()
    pedidos = db(env.a, "SELECT count(*) FROM vendas.vnd")
    for who in ("caixa", "pdv", "adm", "web"):
        c = getattr(env, who)
        for command, data in CUSTOMER_COMMANDS:
            if command == "portal.documento_pdf":
                data = dict(data, id=env.nfe3)
            expect(call(c, command, data, timeout=30), "unauthorized", NAO_AUTENTICADO)
    # Company 3's certificate never reached the fiscal service; no order was written.
    assert env.stub.count() == 0
    assert db(env.a, "SELECT count(*) FROM vendas.vnd") == pedidos


def test_portal_session_takes_company_and_customer_from_the_session(env):
    c = portal_sign_in(env.server, env.a, "loja1", USUARIOS[9101], SENHAS[9101])
    try:
        env.stub.reset()
        # "slug" and "codcli" of another company's customer are not read.
        r = call(c, "portal.financeiro", TRES)
        expect(r, "success", "Situação financeira carregada")
        assert [i["documento"] for i in r["data"]["items"]] == ["A-1"]
        assert call(c, "portal.documentos", TRES)["data"]["items"] == []
        expect(call(c, "portal.documento_pdf", dict(TRES, id=env.nfe3), timeout=30), "error",
               "Erro no Lupiva: Documento não encontrado ou não autorizado")
        assert env.stub.count() == 0
    finally:
        c.close()


def test_portal_session_belongs_to_its_tenant(env):
    # Tenant B's web server cannot sign in tenant A's customer ...
    expect(call(env.web_b, "portal.autenticar", slug="loja1", usuario=USUARIOS[9101], senha=SENHAS[9101]), "error",
           "Usuário ou senha inválidos")
    # ... and each tenant's portal session reads its own database.
    for tenant, senha, titulo in [(env.a, SENHAS[9101], "A-1"), (env.b, SENHA_B, "B-1")]:
        c = portal_sign_in(env.server, tenant, "loja1", USUARIOS[9101], senha)
        try:
            assert [i["documento"] for i in call(c, "portal.financeiro")["data"]["items"]] == [titulo]
        finally:
            c.close()


def test_portal_session_runs_portal_commands_only(env):
    c = portal_sign_in(env.server, env.a, "loja1", USUARIOS[9101], SENHAS[9101])
    try:
        antes = acessos(env)
        clientes = db(env.a, "SELECT * FROM geral.clientes ORDER BY cod")
        for command, data in [("cliente.listar", {}), ("cliente.alterar", {"cod": 9101, "nome": "X"}),
                              ("portal.acesso_salvar", {"codcli": 9101, "senha": "tomada-de-conta"}),
                              ("portal.acesso_bloquear", {"codcli": 9103}),
                              ("portal.configuracao_salvar", {"slug": "loja1", "nome_exibicao": "X"}),
                              ("auth.login", {"login": "caixa", "senha": "x", "empresa_cod": 1}),
                              ("parametros.obter", {})]:
            expect(call(c, command, data), "unauthorized", SEM_PERMISSAO)
        # Nor any legacy command: the server's state, tasks, client SQL, its log-off.
        for legacy in [{"command": "status"}, {"command": "task", "data": {"task_name": "x"}},
                       {"command": "query", "data": {"sql": "SELECT 1"}},
                       {"command": "execute", "data": {"sql": "UPDATE geral.clientes SET nome = 'x'"}},
                       {"command": "logoff"}]:
            r = c.call(legacy)
            assert (r["status"], r["message"], r["data"]) == ("unauthorized", SEM_PERMISSAO, {}), (legacy, r)
        assert acessos(env) == antes
        assert db(env.a, "SELECT * FROM geral.clientes ORDER BY cod") == clientes
        assert call(c, "auth.validarsessao")["data"] == {"valido": True}
        # Its own commands still run.
        assert call(c, "portal.pedidos_listar")["status"] == "success"
    finally:
        c.close()


def test_blocking_an_access_ends_its_portal_sessions(env):
    def entrar():
        c = portal_sign_in(env.server, env.a, "loja1", USUARIOS[9101], SENHAS[9101])
        abertos.append(c)
        return c

    abertos = []
    try:
        sessoes = [entrar(), entrar()]
        ok(call(env.adm, "portal.acesso_bloquear", codcli=9101))
        for c in sessoes:
            expect(call(c, "portal.financeiro"), "invalid_token", "Token inválido ou expirado")
        ok(call(env.adm, "portal.acesso_salvar", codcli=9101, senha=SENHAS[9101]))
        # An access switched off behind the server's back ends the session at its next request.
        c = entrar()
        db(env.a, "UPDATE integracao.portal_acesso SET ativo = false WHERE idemp = 1 AND codcli = 9101")
        expect(call(c, "portal.financeiro"), "unauthorized", NAO_AUTENTICADO)
        expect(call(c, "portal.financeiro"), "invalid_token", "Token inválido ou expirado")
    finally:
        ok(call(env.adm, "portal.acesso_salvar", codcli=9101, senha=SENHAS[9101]))
        for c in abertos:
            c.close()


def test_deactivated_customer_signs_in_no_more_and_its_sessions_end(env):
    usuario, senha = "33344455508", "cliente-inativo"
    db(env.a, "INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc, cpf, cmpemp)"
              " VALUES (9104, 1, 'Cliente Inativo', 'F', '', '333.444.555-08', false)")
    ok(call(env.adm, "portal.acesso_salvar", codcli=9104, senha=senha))
    abertos = [portal_sign_in(env.server, env.a, "loja1", usuario, senha) for _ in range(2)]
    try:
        expect(call(env.adm, "cliente.excluir", cod=9104), "success", "Cliente desativado com sucesso")
        assert db(env.a, "SELECT ativo FROM geral.clientes WHERE cod = 9104") == [(False,)]
        for c in abertos:
            expect(call(c, "portal.financeiro"), "invalid_token", "Token inválido ou expirado")
        antes = acessos(env)
        expect(call(env.web, "portal.autenticar", slug="loja1", usuario=usuario, senha=senha), "error",
               "Usuário ou senha inválidos")
        assert acessos(env) == antes  # no sign-in recorded
        # Reactivated, it signs in again; deactivated behind the server's back, its session ends at
        # the next request.
        db(env.a, "UPDATE geral.clientes SET ativo = true WHERE cod = 9104")
        c = portal_sign_in(env.server, env.a, "loja1", usuario, senha)
        abertos.append(c)
        db(env.a, "UPDATE geral.clientes SET ativo = false WHERE cod = 9104")
        expect(call(c, "portal.financeiro"), "unauthorized", NAO_AUTENTICADO)
        expect(call(c, "portal.financeiro"), "invalid_token", "Token inválido ou expirado")
    finally:
        for c in abertos:
            c.close()


def test_access_commands_need_the_settings_right(env):
    antes = acessos(env)
    for who in ("caixa", "pdv"):
        c = getattr(env, who)
        expect(call(c, "portal.acesso_salvar", codcli=9101, senha="nova-senha"), "error", SEM_PERMISSAO)
        expect(call(c, "portal.acesso_salvar", codcli=9101), "error", SEM_PERMISSAO)
        expect(call(c, "portal.acesso_bloquear", codcli=9101), "error", SEM_PERMISSAO)
    assert acessos(env) == antes


@pytest.mark.parametrize("senha, aceita", [("1234", False), ("12345 ", False), ("ação5", False),
                                            ("123456", True), ("açãoç6", True)])
def test_portal_password_minimum_on_save(env, senha, aceita):
    antes = acessos(env)
    r = call(env.adm, "portal.acesso_salvar", codcli=9103, senha=senha)
    try:
        if aceita:
            expect(r, "success", "Acesso ao Lupiva liberado")
            assert acessos(env) != antes
        else:
            expect(r, "error", "Erro no Lupiva: A senha do Lupiva deve ter pelo menos 6 caracteres")
            assert acessos(env) == antes
    finally:
        ok(call(env.adm, "portal.acesso_salvar", codcli=9103, senha=SENHAS[9103]))


def test_sign_in_guessing_limited_per_database_portal_and_login(env):
    def entrar(web, senha, usuario=USUARIOS[9103]):
        return call(web, "portal.autenticar", slug="loja1", usuario=usuario, senha=senha)

    web = web_session(env.server, env.a)
    try:
        for _ in range(3):
            expect(entrar(web, "errada"), "error", "Usuário ou senha inválidos")
        antes = acessos(env)
        # Blocked: the right password is not even checked, nothing is written.
        expect(entrar(web, SENHAS[9103]), "error", MUITAS)
        expect(entrar(web, SENHAS[9103], usuario=f"  {USUARIOS[9103]} "), "error", MUITAS)
        assert acessos(env) == antes
        # Another login of the portal, and the same login in another tenant database, still sign in.
        assert entrar(web, SENHAS[9101], usuario=USUARIOS[9101])["status"] == "success"
        assert call(env.web_b, "portal.autenticar", slug="loja1", usuario=USUARIOS[9101],
                    senha=SENHA_B)["status"] == "success"
    finally:
        web.close()


@pytest.mark.parametrize("limites", [{"LoginMaxFalhas": 1, "LoginMaxFalhasEndereco": 4}, {}],
                         ids=["login limit 1", "default limits"])
def test_portal_guessing_limits_portal_sign_ins_only(env, make_server, limites):
    srv = make_server(for_tenant=env.a, ini={"Seguranca": limites})
    web = web_session(srv, env.a)
    abertos = [web]
    # The web server's address is blocked for the portal after ten times the login's limit.
    por_endereco = 10 * limites.get("LoginMaxFalhas", 10)
    try:
        for i in range(por_endereco):
            expect(call(web, "portal.autenticar", slug="loja1", usuario=f"chute{i}", senha="x"), "error",
                   "Usuário ou senha inválidos")
        expect(call(web, "portal.autenticar", slug="loja1", usuario=USUARIOS[9101], senha=SENHAS[9101]), "error",
               MUITAS)
        # The staff's sign-ins from the web server's address are not the portal's: the users', the
        # point of sale's and the legacy "auth" all pass.
        r = call(web, "auth.login", login="admin", senha=velmar.DEMO_PASSWORD, empresa_cod=1)
        assert (r["status"], r["message"]) == ("success", "Login realizado com sucesso")
        abertos.append(pdv_sign_in(srv, env.a, "caixa", SENHA_CAIXA))
        abertos.append(web_session(srv, env.a))
    finally:
        for c in abertos:
            c.close()


def test_portal_guesses_throttle_the_customer_login_before_the_web_servers_address(env, make_server):
    # Thirty wrong passwords from the web server's address, as many as block
    # the staff's sign-ins there: the customers behind it still sign in.
    srv = make_server(for_tenant=env.a)
    web = web_session(srv, env.a)
    abertos = [web]
    try:
        for i in range(30):
            expect(call(web, "portal.autenticar", slug="loja1", usuario=f"chute{i % 3}", senha="x"), "error",
                   "Usuário ou senha inválidos")
        # Each guessed login met its own limit (ten failures) ...
        expect(call(web, "portal.autenticar", slug="loja1", usuario="chute0", senha="x"), "error", MUITAS)
        # ... and the customers behind the same address sign in.
        ok(call(web, "portal.autenticar", slug="loja1", usuario=USUARIOS[9101], senha=SENHAS[9101]))
        abertos.append(portal_sign_in(srv, env.a, "loja1", USUARIOS[9101], SENHAS[9101]))
    finally:
        for c in abertos:
            c.close()


def test_portal_guessing_on_one_tenant_leaves_the_other_tenants_sign_ins(env, make_server):
    # One web server fronts both tenants from one address.
    srv = make_server(for_tenant=env.a, ini={"Seguranca": {"LoginMaxFalhas": 1}})
    web_b = web_session(srv, env.b)
    abertos = [web_b]
    try:
        for i in range(10):
            expect(call(web_b, "portal.autenticar", slug="loja1", usuario=f"chute{i}", senha="x"), "error",
                   "Usuário ou senha inválidos")
        # The address is blocked towards tenant B, even for its right password ...
        expect(call(web_b, "portal.autenticar", slug="loja1", usuario=USUARIOS[9101], senha=SENHA_B), "error",
               MUITAS)
        # ... the staff's sign-ins are not the portal's ...
        r = call(web_b, "auth.login", login="admin", senha=velmar.DEMO_PASSWORD, empresa_cod=1)
        assert (r["status"], r["message"]) == ("success", "Login realizado com sucesso")
        # ... and tenant A's sign-ins from the same address pass: the point of sale, the legacy
        # "auth", the users' and the portal's.
        abertos.append(pdv_sign_in(srv, env.a, "caixa", SENHA_CAIXA))
        web_a = web_session(srv, env.a)
        abertos.append(web_a)
        r = call(web_a, "auth.login", login="admin", senha=velmar.DEMO_PASSWORD, empresa_cod=1)
        assert (r["status"], r["message"]) == ("success", "Login realizado com sucesso")
        abertos.append(portal_sign_in(srv, env.a, "loja1", USUARIOS[9101], SENHAS[9101]))
    finally:
        for c in abertos:
            c.close()

